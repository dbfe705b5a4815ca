// On-disk records against their exact little-endian bytes, and block counts.
#include "msgbase/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace msgbase {
namespace {

using Bytes = std::vector<uint8_t>;

// Compares encoded records with byte tables written out by hand, decodes those same tables again,
// and then checks block counts and file names. Most fields hold values whose little-endian bytes
// count upwards, so a field with the wrong place, width or byte order shows up at the very byte
// where the run breaks. The helper encodes a record into a buffer of exactly its on-disk size,
// which makes a wrong size fail the comparison too.
template <typename Record>
Bytes encoded(const Record& r) {
  // Filled with 0xEE, a value the expected tables don't contain, so a byte that `encode` skips
  // stands out instead of passing as a zero.
  Bytes out(Record::kSize, 0xEE);
  encode(r, out.data());
  return out;
}

TEST(Format, BaseHeaderBytes) {
  BaseHeader h;
  h.signature = kBaseSignature;
  h.version = 0x0110;
  h.header_length = 32;
  // The low byte comes first: version 0x0110 becomes 10 01 and length 32 becomes 20 00.
  const Bytes expect = {'S', 'M', 'B', 0x1A, 0x10, 0x01, 0x20, 0x00};
  EXPECT_EQ(encoded(h), expect);
  const BaseHeader back = decode_base_header(expect.data());
  EXPECT_EQ(back.signature, kBaseSignature);
  EXPECT_EQ(back.version, 0x0110);
  EXPECT_EQ(back.header_length, 32);
}

TEST(Format, BaseStatusBytes) {
  BaseStatus s;
  // The values give the bytes 1 to 24 in order: last_number 0x04030201 is stored as 01 02 03 04,
  // and limit3 0x1615 as bytes 21 and 22.
  s.last_number = 0x04030201;
  s.message_count = 0x08070605;
  s.header_base = 0x0C0B0A09;
  s.limit1 = 0x100F0E0D;
  s.limit2 = 0x14131211;
  s.limit3 = 0x1615;
  s.reserved = 0x1817;
  Bytes expect;
  for (uint8_t b = 1; b <= 24; ++b) expect.push_back(b);
  EXPECT_EQ(encoded(s), expect);
  // Covers all fields at once: `encode` was checked just above, so a field that
  // `decode_base_status` drops or swaps changes the bytes here.
  EXPECT_EQ(encoded(decode_base_status(expect.data())), expect);
  const BaseStatus back = decode_base_status(expect.data());
  EXPECT_EQ(back.last_number, 0x04030201u);
  EXPECT_EQ(back.header_base, 0x0C0B0A09u);
  EXPECT_EQ(back.limit3, 0x1615);
}

TEST(Format, FullMessageHeaderBytes) {
  MessageHeader h;
  h.signature = kHeaderSignature;
  // The run starts at `kind` with 01 and ends at data_field_count with 40 hex; only the signature
  // and the version stand outside it, which makes 4 + 2 + 64 = 70 bytes.
  h.kind = 0x0201;
  h.version = 0x0110;
  h.length = 0x0403;
  h.attr = 0x0605;
  h.attr2 = 0x0A090807;
  h.attr3 = 0x0E0D0C0B;
  h.written_time = 0x1211100F;
  h.written_zone = 0x1413;
  h.imported_time = 0x18171615;
  h.imported_zone = 0x1A19;
  h.number = 0x1E1D1C1B;
  h.link1 = 0x2221201F;
  h.link2 = 0x26252423;
  h.link3 = 0x2A292827;
  // Goes on from link3, which ends at 0x2A: the 16 bytes are 0x2B to 0x3A, and data_offset takes
  // over at 0x3B.
  for (uint8_t i = 0; i < 16; ++i) h.reserved[i] = static_cast<uint8_t>(0x2B + i);
  h.data_offset = 0x3E3D3C3B;
  h.data_field_count = 0x403F;
  const Bytes expect = {
      'S',  'H',  'D',  0x1A,                          // signature
      0x01, 0x02, 0x10, 0x01, 0x03, 0x04,              // kind, version, length
      0x05, 0x06,                                      // attr
      0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,  // attr2, attr3
      0x0F, 0x10, 0x11, 0x12, 0x13, 0x14,              // written time, zone
      0x15, 0x16, 0x17, 0x18, 0x19, 0x1A,              // imported time, zone
      0x1B, 0x1C, 0x1D, 0x1E,                          // number
      0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A,  // links
      0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32,                          // reserved
      0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E,
      0x3F, 0x40,  // data offset, data field count
  };
  // Fatal, because decoding below reads a whole header from this table and would run past the end
  // of a shorter one.
  ASSERT_EQ(expect.size(), MessageHeader::kSize);
  EXPECT_EQ(encoded(h), expect);
  const MessageHeader back = decode_message_header(expect.data());
  EXPECT_EQ(encoded(back), expect);
  EXPECT_EQ(back.imported_time, 0x18171615u);
  EXPECT_EQ(back.number, 0x1E1D1C1Bu);
  EXPECT_EQ(back.data_field_count, 0x403F);
}

TEST(Format, SmallRecordBytes) {
  // The 32-bit offset follows the 16-bit type directly, 10 bytes in all, so the record can't be
  // written as a plain copy of a struct that has padding there.
  const DataField d{0x0201, 0x06050403, 0x0A090807};
  const Bytes d_bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
  EXPECT_EQ(encoded(d), d_bytes);
  const DataField d_back = decode_data_field(d_bytes.data());
  EXPECT_EQ(d_back.type, 0x0201);
  EXPECT_EQ(d_back.offset, 0x06050403u);
  EXPECT_EQ(d_back.length, 0x0A090807u);

  const HeaderField f{HF_SUBJECT, 0x0102};
  const Bytes f_bytes = {0x60, 0x00, 0x02, 0x01};
  EXPECT_EQ(encoded(f), f_bytes);
  const HeaderField f_back = decode_header_field(f_bytes.data());
  EXPECT_EQ(f_back.type, HF_SUBJECT);
  EXPECT_EQ(f_back.length, 0x0102);

  IndexEntry e;
  e.to_key = 0x0201;
  e.from_key = 0x0403;
  e.subject_crc = 0x0605;
  e.attr = 0x0807;
  e.header_offset = 0x0C0B0A09;
  e.number = 0x100F0E0D;
  e.time = 0x14131211;
  Bytes e_bytes;
  for (uint8_t b = 1; b <= 20; ++b) e_bytes.push_back(b);
  EXPECT_EQ(encoded(e), e_bytes);
  EXPECT_EQ(encoded(decode_index_entry(e_bytes.data())), e_bytes);
}

TEST(Format, BlockCounts) {
  struct Case {
    uint32_t length, blocks;
  };
  // Lengths round up to blocks of 256 bytes: 256 still fits one, 257 needs two, and 0 takes none.
  // The largest length guards against overflow: adding 255 to 0xFFFFFFFF in 32 bits wraps to 254,
  // which would give 0 blocks instead of 0x1000000.
  const Case cases[] = {
      {0, 0}, {1, 1}, {255, 1}, {256, 1}, {257, 2}, {512, 2}, {0xFFFFFFFF, 0x1000000}};
  for (const Case& c : cases) {
    EXPECT_EQ(data_blocks(c.length), c.blocks) << c.length;
    EXPECT_EQ(header_blocks(c.length), c.blocks) << c.length;
  }
}

// The upper-case extension is added to the base path, and the path itself stays as given.
TEST(Format, FileNames) {
  EXPECT_EQ(base_file_name("/b/MAIL", BaseFile::shd), "/b/MAIL.SHD");
  EXPECT_EQ(base_file_name("/b/MAIL", BaseFile::sdt), "/b/MAIL.SDT");
  EXPECT_EQ(base_file_name("/b/MAIL", BaseFile::sid), "/b/MAIL.SID");
  EXPECT_EQ(base_file_name("/b/MAIL", BaseFile::sda), "/b/MAIL.SDA");
  EXPECT_EQ(base_file_name("/b/MAIL", BaseFile::sha), "/b/MAIL.SHA");
  EXPECT_EQ(base_file_name("/b/MAIL", BaseFile::sch), "/b/MAIL.SCH");
}

}  // namespace
}  // namespace msgbase
