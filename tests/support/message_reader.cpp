/*
 * Decodes one message from the raw little-endian bytes of a base's files. read_stored_message
 * starts at the index entry, follows its offset to the header in .SHD, and goes from there to the
 * body blocks in .SDT and their counts in .SDA. The StoredMessage methods then work on the copied
 * blocks alone.
 */
#include "tests/support/message_reader.h"

#include <stdexcept>

namespace testing_support {
namespace {

constexpr size_t kBlock = 256;
constexpr size_t kIndexEntry = 20;
constexpr size_t kFixedHeader = 70;
constexpr size_t kDescriptor = 10;

// Low byte first: bytes 34 12 give 0x1234. The check comes before the access, so a short file
// throws.
uint16_t u16(const Bytes& b, size_t at, const std::string& what) {
  if (at + 2 > b.size()) throw std::runtime_error(what + " too short at " + std::to_string(at));
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t u32(const Bytes& b, size_t at, const std::string& what) {
  return u16(b, at, what) | (uint32_t{u16(b, at + 2, what)} << 16);
}

}  // namespace

std::string StoredMessage::text() const {
  if (data_fields.empty() || data_fields[0].length < 2) return "";
  const size_t end = data_fields[0].length;
  return std::string(blocks.begin() + 2, blocks.begin() + static_cast<long>(end));
}

bool StoredMessage::prefix_and_fill_zero() const {
  if (data_fields.empty() || blocks.size() < 2) return false;
  if (blocks[0] != 0 || blocks[1] != 0) return false;
  for (size_t i = data_fields[0].length; i < blocks.size(); ++i) {
    if (blocks[i] != 0) return false;
  }
  return true;
}

StoredMessage read_stored_message(const std::string& base, size_t position) {
  const Bytes sid = read_file(base + ".SID"), shd = read_file(base + ".SHD");
  const Bytes sdt = read_file(base + ".SDT"), sda = read_file(base + ".SDA");
  StoredMessage m;
  const size_t e = kIndexEntry * position;
  m.to_key = u16(sid, e, "P.SID");
  m.from_key = u16(sid, e + 2, "P.SID");
  m.subject_crc = u16(sid, e + 4, "P.SID");
  m.header_offset = u32(sid, e + 8, "P.SID");
  m.number = u32(sid, e + 12, "P.SID");

  const size_t h = m.header_offset;
  m.header_length = u16(shd, h + 8, "P.SHD");
  m.data_offset = u32(shd, h + 64, "P.SHD");
  const uint16_t descriptors = u16(shd, h + 68, "P.SHD");
  // Fields follow the descriptors: with two of them the first field is at h + 90.
  size_t at = h + kFixedHeader;
  for (uint16_t i = 0; i < descriptors; ++i, at += kDescriptor) {
    m.data_fields.push_back(
        {u16(shd, at, "P.SHD"), u32(shd, at + 2, "P.SHD"), u32(shd, at + 6, "P.SHD")});
  }
  // header_length counts from h, so it includes the fixed part and the descriptors.
  while (at < h + m.header_length) {
    const uint16_t type = u16(shd, at, "P.SHD"), length = u16(shd, at + 2, "P.SHD");
    if (at + 4 + length > shd.size()) throw std::runtime_error("P.SHD field past the end");
    m.fields.emplace_back(type, std::string(shd.begin() + static_cast<long>(at + 4),
                                            shd.begin() + static_cast<long>(at + 4 + length)));
    at += 4 + length;
  }

  if (!m.data_fields.empty()) {
    // Rounds up to whole blocks: length 256 gives 1, 257 gives 2 and 0 gives none.
    const size_t count = (m.data_fields[0].length + kBlock - 1) / kBlock;
    const size_t d = m.data_offset;
    if (d + count * kBlock > sdt.size()) throw std::runtime_error("P.SDT too short for the body");
    m.blocks.assign(sdt.begin() + static_cast<long>(d),
                    sdt.begin() + static_cast<long>(d + count * kBlock));
    for (size_t b = 0; b < count; ++b) {
      // One 16-bit entry per block: body offset 512 is block 2, whose entry is at byte 4.
      m.block_counts.push_back(u16(sda, 2 * (d / kBlock + b), "P.SDA"));
    }
  }
  return m;
}

}  // namespace testing_support
