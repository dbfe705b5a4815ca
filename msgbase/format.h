// On-disk records of a message base and their codecs.
//
// A base is six files sharing one base path P:
//   P.SHD  base header (8 bytes), base status (24), then message headers in
//          256-byte blocks from `header_base`
//   P.SDT  message data in 256-byte blocks
//   P.SID  the index: one 20-byte entry per message, in the order added
//   P.SDA  data allocation table: one u16 reference count per data block
//   P.SHA  header allocation table: one byte (1 used, 0 free) per header block
//   P.SCH  CRC history: u32 values, oldest first
// All integers are little-endian. Records are encoded and decoded byte by
// byte, so the layout below is the layout on disk whatever the compiler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace msgbase {

constexpr uint32_t kBlockSize = 256;
constexpr uint16_t kBaseVersion = 0x110;
constexpr uint16_t kHeaderVersion = 0x110;
constexpr uint32_t kStatusRegionLength = 32;  // base header + status, the unit of locking
constexpr uint32_t kStatusOffset = 8;

// Little-endian helpers.
inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v) {
  put_u16(p, static_cast<uint16_t>(v));
  put_u16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(get_u16(p)) | (static_cast<uint32_t>(get_u16(p + 2)) << 16);
}

using Signature = std::array<uint8_t, 4>;
constexpr Signature kBaseSignature = {'S', 'M', 'B', 0x1A};
constexpr Signature kHeaderSignature = {'S', 'H', 'D', 0x1A};
// The base signature while mbtool pack or purge switches a base to its new
// contents: the last byte, 0x1A, becomes 0x00 (one byte written, so a cut
// can't tear it). The library refuses to open such a base and says what
// finishes the switch; a peer that checks the signature refuses it too.
constexpr Signature kUnfinishedSignature = {'S', 'M', 'B', 0x00};
constexpr size_t kUnfinishedByte = 3;  // offset in P.SHD of the byte that differs

// P.SHD offset 0.
struct BaseHeader {
  static constexpr size_t kSize = 8;
  Signature signature{};
  uint16_t version = 0;
  uint16_t header_length = 0;
};

// P.SHD offset 8.
struct BaseStatus {
  static constexpr size_t kSize = 24;
  uint32_t last_number = 0;    // newest number ever given
  uint32_t message_count = 0;  // entries in P.SID
  uint32_t header_base = 0;    // offset of header block 0 in P.SHD
  uint32_t limit1 = 0;
  uint32_t limit2 = 0;
  uint16_t limit3 = 0;
  uint16_t reserved = 0;
};

// Fixed part of a message header, at header_base + 256 * (first block).
struct MessageHeader {
  static constexpr size_t kSize = 70;
  Signature signature{};
  uint16_t kind = 0;
  uint16_t version = 0;
  uint16_t length = 0;  // 70 + 10 * data_field_count + sum of (4 + field length)
  uint16_t attr = 0;
  uint32_t attr2 = 0;
  uint32_t attr3 = 0;
  uint32_t written_time = 0;
  uint16_t written_zone = 0;
  uint32_t imported_time = 0;
  uint16_t imported_zone = 0;
  uint32_t number = 0;
  uint32_t link1 = 0;
  uint32_t link2 = 0;
  uint32_t link3 = 0;
  std::array<uint8_t, 16> reserved{};
  uint32_t data_offset = 0;  // byte offset in P.SDT of the first data block
  uint16_t data_field_count = 0;
};

// Data field descriptor, 10 bytes, after the fixed header.
struct DataField {
  static constexpr size_t kSize = 10;
  uint16_t type = 0;
  uint32_t offset = 0;  // relative to the header's data_offset
  uint32_t length = 0;
};

// Head of a header field, 4 bytes, followed by `length` data bytes.
struct HeaderField {
  static constexpr size_t kSize = 4;
  uint16_t type = 0;
  uint16_t length = 0;
};

// Index entry, 20 bytes, entry k at 20 * k of P.SID.
struct IndexEntry {
  static constexpr size_t kSize = 20;
  uint16_t to_key = 0;
  uint16_t from_key = 0;
  uint16_t subject_crc = 0;
  uint16_t attr = 0;
  uint32_t header_offset = 0;  // absolute offset of the header in P.SHD
  uint32_t number = 0;
  uint32_t time = 0;  // the header's imported_time
};

void encode(const BaseHeader& r, uint8_t* out);
void encode(const BaseStatus& r, uint8_t* out);
void encode(const MessageHeader& r, uint8_t* out);
void encode(const DataField& r, uint8_t* out);
void encode(const HeaderField& r, uint8_t* out);
void encode(const IndexEntry& r, uint8_t* out);
BaseHeader decode_base_header(const uint8_t* in);
BaseStatus decode_base_status(const uint8_t* in);
MessageHeader decode_message_header(const uint8_t* in);
DataField decode_data_field(const uint8_t* in);
HeaderField decode_header_field(const uint8_t* in);
IndexEntry decode_index_entry(const uint8_t* in);

// Header field types: three groups of five per party (base + 0 name, + 1 code,
// + 2 route kind, + 3 route data, + 4 extension), then the sender-end mark and
// the subject.
enum : uint16_t {
  HF_SENDER = 0x00,
  HF_SENDER_CODE = 0x01,
  HF_SENDER_ROUTE_KIND = 0x02,
  HF_SENDER_ROUTE = 0x03,
  HF_SENDER_EXT = 0x04,
  HF_THIRD = 0x20,
  HF_THIRD_CODE = 0x21,
  HF_THIRD_ROUTE_KIND = 0x22,
  HF_THIRD_ROUTE = 0x23,
  HF_THIRD_EXT = 0x24,
  HF_RECIPIENT = 0x30,
  HF_RECIPIENT_CODE = 0x31,
  HF_RECIPIENT_ROUTE_KIND = 0x32,
  HF_RECIPIENT_ROUTE = 0x33,
  HF_RECIPIENT_EXT = 0x34,
  HF_SENDER_END = 0x48,
  HF_SUBJECT = 0x60,
};

// Data field types.
enum : uint16_t { DF_TEXT_BODY = 0x00 };

// The time-zone word of message headers: bits 0-11 minutes from UTC, 0x1000
// east, 0x2000 west (other zones), 0x4000 one of the eight North American
// zones, 0x8000 daylight saving time.
using ZoneWord = uint16_t;
constexpr ZoneWord ZONE_EAST = 0x1000;
constexpr ZoneWord ZONE_WEST = 0x2000;
constexpr ZoneWord ZONE_US = 0x4000;
constexpr ZoneWord ZONE_DAYLIGHT = 0x8000;

// The files of a base.
enum class BaseFile { shd, sdt, sid, sda, sha, sch };
const char* base_file_extension(BaseFile file);  // "SHD" ...
std::string base_file_name(const std::string& base_path, BaseFile file);  // P + ".SHD" ...
// The directory the files of a base lie in: what precedes the last "/" of
// its path ("/" for "/MAIL", "." when there is none).
std::string base_directory(const std::string& base_path);

// Blocks of 256 bytes that hold `length` bytes (0 for 0).
constexpr uint32_t data_blocks(uint32_t length) { return (length >> 8) + ((length & 0xFF) ? 1 : 0); }
constexpr uint32_t header_blocks(uint32_t length) {
  return (length >> 8) + ((length & 0xFF) ? 1 : 0);
}

}  // namespace msgbase
