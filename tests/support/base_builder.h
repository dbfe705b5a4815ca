// Writes message bases byte by byte from given tables, independently of the
// library, so tests can hand it bases of any shape (holes, damage, gaps).
//
// A BaseShape describes a base; build_base writes its files at a base path P:
//   P.SHD  base header, status, zeros up to header_base, then every message
//          header at header_base + 256 * header block, zero-filled to whole
//          blocks
//   P.SDT  every body at 256 * data block, zero-filled to whole blocks
//   P.SID  one entry per message, in the order of `messages`
//   P.SDA  reference counts per data block, P.SHA 1 per used header block
//          (computed from the messages unless given)
//   P.SCH  only when a history is given
// Whatever is left unset is what a sound base holds. Damage is made by the
// shape's overrides or, after building, with the raw file helpers below.
// Only record structs and constants of msgbase/format.h are used: nothing
// here calls the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/format.h"
#include "msgbase/post.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// A header field: its type and data bytes (the length is their count).
struct FieldSpec {
  uint16_t type = 0;
  Bytes bytes;
};

// A data field descriptor, written as given.
struct DataFieldSpec {
  uint16_t type = 0;
  uint32_t offset = 0;  // relative to the message's data offset
  uint32_t length = 0;
};

struct MessageShape {
  uint32_t number = 0;
  std::vector<FieldSpec> fields;           // header fields, in this order
  std::vector<DataFieldSpec> data_fields;  // descriptors, in this order
  Bytes body;                              // P.SDT bytes at the data offset
  // First header block (relative to header_base) and first data block.
  // Unset: the block after the highest one used by the messages before.
  std::optional<uint32_t> header_block;
  std::optional<uint32_t> data_block;
  uint16_t to_key = 0, from_key = 0, subject_crc = 0, attr = 0;  // attr: header and index
  uint32_t written_time = 0, imported_time = 0;  // imported_time is the index's time too
  uint16_t written_zone = 0, imported_zone = 0;
  // Written instead of the true header length / descriptor count when set.
  std::optional<uint16_t> length;
  std::optional<uint16_t> data_field_count;
};

struct BaseShape {
  msgbase::BaseHeader head{msgbase::kBaseSignature, msgbase::kBaseVersion, 32};
  // Unset: last_number = highest message number, message_count = number of
  // messages, header_base = 32, limits and reserved 0.
  std::optional<msgbase::BaseStatus> status;
  std::vector<MessageShape> messages;
  // Table entries written as given. Unset: computed from the messages (data
  // blocks counted once per message that covers them, header blocks 1), with
  // `extra_*_entries` free entries appended.
  std::optional<std::vector<uint16_t>> data_alloc;
  std::optional<Bytes> header_alloc;
  uint32_t extra_data_entries = 0;
  uint32_t extra_header_entries = 0;
  std::optional<std::vector<uint32_t>> history;  // P.SCH; unset: no file
};

// Where build_base puts message i.
struct Placement {
  uint32_t header_offset = 0;  // absolute in P.SHD, as in the index entry
  uint32_t header_blocks = 0;  // blocks the written header occupies
  uint32_t data_offset = 0;    // absolute in P.SDT, as in the header
  uint32_t data_blocks = 0;    // blocks of max(sum of field lengths, body size)
};
std::vector<Placement> layout(const BaseShape& shape);

// Writes the files of `shape` at base path `base`, replacing what is there
// (a P.SCH is removed when no history is given). Throws std::runtime_error
// when a file can't be written.
void build_base(const std::string& base, const BaseShape& shape);

// base + "." + extension, e.g. base_file(p, "SHD").
std::string base_file(const std::string& base, const std::string& extension);

// A message as a program posts it: sender, recipient and subject fields, and
// one text body field holding the prefix word 0 and `text`. subject_crc is
// the CRC-16 (0x1021, initial 0) of the lower-cased subject.
MessageShape text_message(uint32_t number, const std::string& from, const std::string& to,
                          const std::string& subject, const std::string& text);
Bytes bytes_of(const std::string& text);

// Three text messages, one header block each (blocks 0, 1, 2); data in
// block 0, blocks 1 and 2, and block 3.
BaseShape sound_base();

// The 32-byte status region of a base: signature, `version`, header length
// 32, then `status`.
Bytes status_region(const msgbase::BaseStatus& status, uint16_t version = msgbase::kBaseVersion);

// Raw overrides on any file; each throws std::runtime_error on failure.
void set_byte(const std::string& path, uint64_t offset, uint8_t value);
void set_u16(const std::string& path, uint64_t offset, uint16_t value);  // little-endian
void set_u32(const std::string& path, uint64_t offset, uint32_t value);
void cut_file(const std::string& path, uint64_t length);  // truncate or extend with zeros
void append_bytes(const std::string& path, const Bytes& bytes);

// Post `seq` of writer `writer` in the tests where several writers post at
// once: keys, names and subject follow from both numbers.
msgbase::TextMessage writer_message(uint32_t writer, uint32_t seq);
// Its body: 0 to 2,999 bytes whose bytes follow from writer and sequence.
std::string writer_body(uint32_t writer, uint32_t seq);

}  // namespace testing_support
