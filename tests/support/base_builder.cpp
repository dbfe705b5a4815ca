/*
 * Turns a description of messages into the byte images of a message base and writes them out.
 * Status and placements are worked out first. A single pass over the messages then fills the
 * header, data, index and allocation images in memory, and these go to disk one file after
 * another. Because placement depends on the shape alone, a test can call layout to find the offset
 * of a byte and then damage it with the raw setters. Failures surface as exceptions carrying the
 * errno text.
 */
#include "tests/support/base_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testing_support {
namespace {

constexpr uint64_t kBlock = 256;

// Little-endian stores into a growable image; the image grows with zeros.
void put(Bytes& image, uint64_t offset, const uint8_t* data, size_t n) {
  // Growing on demand lets callers write at offsets in whatever order they like: a gap reads as
  // zeros, and a write inside the image overwrites what is there without shortening it.
  if (image.size() < offset + n) image.resize(offset + n, 0);
  std::memcpy(image.data() + offset, data, n);
}
void put16(Bytes& image, uint64_t offset, uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  put(image, offset, b, 2);
}
void put32(Bytes& image, uint64_t offset, uint32_t v) {
  put16(image, offset, static_cast<uint16_t>(v));
  put16(image, offset + 2, static_cast<uint16_t>(v >> 16));
}
void grow(Bytes& image, uint64_t size) {
  if (image.size() < size) image.resize(size, 0);
}

// Rounds up to whole blocks: 0 bytes take 0 blocks, 256 take 1 and 257 take 2.
uint64_t blocks_for(uint64_t length) {
  return (length + kBlock - 1) / kBlock;
}

// Bytes the header of `m` really has: fixed part, descriptors, fields.
uint64_t header_content(const MessageShape& m) {
  // The sizes must match what build_base writes: 70 fixed bytes, 10 per descriptor, and 4 bytes of
  // type and length before each field's data. One descriptor and three 5-byte fields give 70 + 10
  // + 27 = 107. The length and count overrides play no part here.
  uint64_t n = 70 + 10 * uint64_t{m.data_fields.size()};
  for (const FieldSpec& f : m.fields) n += 4 + f.bytes.size();
  return n;
}

uint64_t data_length(const MessageShape& m) {
  uint64_t sum = 0;
  for (const DataFieldSpec& d : m.data_fields) sum += d.length;
  // Descriptors may claim more than the body holds, or less; the larger figure sets the space.
  // Descriptor offsets are not considered.
  return std::max<uint64_t>(sum, m.body.size());
}

msgbase::BaseStatus status_of(const BaseShape& shape) {
  // A given status is taken whole, so its numbers need not agree with the messages.
  if (shape.status) return *shape.status;
  msgbase::BaseStatus s;
  // Takes the maximum rather than the last message's number, since messages may be listed out of
  // order. With no messages it keeps the struct's default.
  for (const MessageShape& m : shape.messages) s.last_number = std::max(s.last_number, m.number);
  s.message_count = static_cast<uint32_t>(shape.messages.size());
  s.header_base = 32;
  return s;
}

// Reads errno when called, so a caller that does cleanup after a failed call has to restore errno
// first.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

void write_whole(const std::string& path, const Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail("can't create", path);
  size_t done = 0;
  // write may accept only part of the buffer, so the loop resumes at the first unwritten byte. An
  // empty image skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      fail("can't write", path);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) fail("can't close", path);
}

// Writes `n` bytes at `offset` of an existing file.
void patch(const std::string& path, uint64_t offset, const uint8_t* data, size_t n) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail("can't open", path);
  const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
  // close can change errno, which fail would then report instead of the pwrite error.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (w != static_cast<ssize_t>(n)) fail("can't write", path);
}

uint16_t crc16(const std::string& text) {
  uint16_t crc = 0;
  for (unsigned char c : text) {
    // Bytes enter at the high end and bits leave from the top; the casts to 16 bits drop what is
    // shifted out. Empty text gives 0, and "123456789" gives 0x31C3.
    crc = static_cast<uint16_t>(crc ^ (c << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

}  // namespace

std::vector<Placement> layout(const BaseShape& shape) {
  const uint64_t header_base = status_of(shape).header_base;
  std::vector<Placement> out;
  // These are the first blocks past everything placed so far, counted separately for headers and
  // data.
  uint64_t next_header = 0, next_data = 0;
  for (const MessageShape& m : shape.messages) {
    const uint64_t hb = m.header_block.value_or(static_cast<uint32_t>(next_header));
    const uint64_t db = m.data_block.value_or(static_cast<uint32_t>(next_data));
    Placement p;
    p.header_offset = static_cast<uint32_t>(header_base + kBlock * hb);
    p.header_blocks = static_cast<uint32_t>(blocks_for(header_content(m)));
    p.data_offset = static_cast<uint32_t>(kBlock * db);
    p.data_blocks = static_cast<uint32_t>(blocks_for(data_length(m)));
    // The maximum keeps defaults clear of earlier messages even when one is pinned low. After a
    // message pinned to data block 10 with 2 blocks, the next default is 12, and a later one
    // pinned to block 0 leaves it at 12. Pinned blocks themselves may overlap others.
    next_header = std::max(next_header, hb + p.header_blocks);
    next_data = std::max(next_data, db + p.data_blocks);
    out.push_back(p);
  }
  return out;
}

// Base header and status, the first 32 bytes of P.SHD.
static Bytes region_of(const msgbase::BaseHeader& head, const msgbase::BaseStatus& status) {
  Bytes shd;
  put(shd, 0, head.signature.data(), 4);
  put16(shd, 4, head.version);
  put16(shd, 6, head.header_length);
  put32(shd, 8, status.last_number);
  put32(shd, 12, status.message_count);
  put32(shd, 16, status.header_base);
  put32(shd, 20, status.limit1);
  put32(shd, 24, status.limit2);
  put16(shd, 28, status.limit3);
  put16(shd, 30, status.reserved);
  return shd;
}

void build_base(const std::string& base, const BaseShape& shape) {
  const msgbase::BaseStatus status = status_of(shape);
  const std::vector<Placement> places = layout(shape);

  Bytes shd = region_of(shape.head, status), sdt, sid;
  // Fills the gap when header_base lies beyond the 32 bytes already there; with 32 it adds
  // nothing.
  grow(shd, status.header_base);

  std::vector<uint16_t> sda;
  Bytes sha;
  for (size_t i = 0; i < shape.messages.size(); ++i) {
    const MessageShape& m = shape.messages[i];
    const Placement& p = places[i];
    const uint64_t content = header_content(m);

    const uint64_t h = p.header_offset;
    put(shd, h, msgbase::kHeaderSignature.data(), 4);
    put16(shd, h + 4, 0);
    put16(shd, h + 6, msgbase::kHeaderVersion);
    // An override changes just this stored number; the space and the fields written below still
    // follow the true content.
    put16(shd, h + 8, m.length.value_or(static_cast<uint16_t>(content)));
    put16(shd, h + 10, m.attr);
    put32(shd, h + 20, m.written_time);
    put16(shd, h + 24, m.written_zone);
    put32(shd, h + 26, m.imported_time);
    put16(shd, h + 30, m.imported_zone);
    put32(shd, h + 32, m.number);
    put32(shd, h + 64, p.data_offset);
    put16(shd, h + 68, m.data_field_count.value_or(static_cast<uint16_t>(m.data_fields.size())));
    // Descriptors start right after the fixed part and the fields follow the last descriptor
    // without padding, so one running offset serves both loops.
    uint64_t at = h + 70;
    for (const DataFieldSpec& d : m.data_fields) {
      put16(shd, at, d.type);
      put32(shd, at + 2, d.offset);
      put32(shd, at + 6, d.length);
      at += 10;
    }
    for (const FieldSpec& f : m.fields) {
      put16(shd, at, f.type);
      put16(shd, at + 2, static_cast<uint16_t>(f.bytes.size()));
      if (!f.bytes.empty()) put(shd, at + 4, f.bytes.data(), f.bytes.size());
      at += 4 + f.bytes.size();
    }
    // Pads the last block, and never shortens the image, so headers already placed in higher
    // blocks survive.
    grow(shd, h + kBlock * blocks_for(content));

    if (!m.body.empty()) put(sdt, p.data_offset, m.body.data(), m.body.size());
    // Also supplies zeros where descriptors claim more than the body: 2 body bytes with a claimed
    // length of 300 leave 512 bytes here.
    grow(sdt, uint64_t{p.data_offset} + kBlock * p.data_blocks);

    // Entries are 20 bytes and placed by position in the list, not by message number.
    const uint64_t e = 20 * uint64_t{i};
    put16(sid, e, m.to_key);
    put16(sid, e + 2, m.from_key);
    put16(sid, e + 4, m.subject_crc);
    put16(sid, e + 6, m.attr);
    put32(sid, e + 8, p.header_offset);
    put32(sid, e + 12, m.number);
    put32(sid, e + 16, m.imported_time);

    const uint64_t first_data = p.data_offset / kBlock;
    if (sda.size() < first_data + p.data_blocks) sda.resize(first_data + p.data_blocks, 0);
    // Counts instead of marking, so a block shared by two messages ends up at 2. Blocks skipped by
    // a pinned placement stay 0.
    for (uint64_t b = first_data; b < first_data + p.data_blocks; ++b) ++sda[b];
    // Header offsets are absolute, so the base comes off before dividing: 288 with a header_base
    // of 32 is block 1.
    const uint64_t first_header = (p.header_offset - status.header_base) / kBlock;
    if (sha.size() < first_header + p.header_blocks) sha.resize(first_header + p.header_blocks, 0);
    for (uint64_t b = first_header; b < first_header + p.header_blocks; ++b) sha[b] = 1;
  }
  sda.resize(sda.size() + shape.extra_data_entries, 0);
  sha.resize(sha.size() + shape.extra_header_entries, 0);
  // Given tables replace the computed ones after the extra entries were appended, so those extras
  // have no effect on a given table.
  if (shape.data_alloc) sda = *shape.data_alloc;
  if (shape.header_alloc) sha = *shape.header_alloc;

  Bytes sda_bytes;
  for (size_t b = 0; b < sda.size(); ++b) put16(sda_bytes, 2 * b, sda[b]);

  write_whole(base_file(base, "SHD"), shd);
  write_whole(base_file(base, "SDT"), sdt);
  write_whole(base_file(base, "SID"), sid);
  write_whole(base_file(base, "SDA"), sda_bytes);
  write_whole(base_file(base, "SHA"), sha);
  const std::string sch = base_file(base, "SCH");
  if (shape.history) {
    Bytes history;
    for (size_t k = 0; k < shape.history->size(); ++k) put32(history, 4 * k, (*shape.history)[k]);
    // A history file left from an earlier build at this path must go; its absence is fine, hence
    // ENOENT is accepted.
    write_whole(sch, history);
  } else if (::unlink(sch.c_str()) != 0 && errno != ENOENT) {
    fail("can't remove", sch);
  }
}

std::string base_file(const std::string& base, const std::string& extension) {
  return base + "." + extension;
}

BaseShape sound_base() {
  BaseShape shape;
  shape.messages.push_back(text_message(1, "Sysop", "Alice", "Hello", "short"));
  // With the 2-byte prefix the body is 302 bytes, which makes this the message that spans two data
  // blocks.
  shape.messages.push_back(text_message(2, "Sysop", "Bob", "Long", std::string(300, 'x')));
  shape.messages.push_back(text_message(3, "Sysop", "Carol", "Third", "end"));
  return shape;
}

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

MessageShape text_message(uint32_t number, const std::string& from, const std::string& to,
                          const std::string& subject, const std::string& text) {
  MessageShape m;
  m.number = number;
  m.fields = {{msgbase::HF_SENDER, bytes_of(from)},
              {msgbase::HF_RECIPIENT, bytes_of(to)},
              {msgbase::HF_SUBJECT, bytes_of(subject)}};
  // The prefix is part of the body, so the descriptor below starts at offset 0 and counts it:
  // "end" gives a length of 5.
  m.body = {0, 0};
  m.body.insert(m.body.end(), text.begin(), text.end());
  m.data_fields = {{msgbase::DF_TEXT_BODY, 0, static_cast<uint32_t>(m.body.size())}};
  std::string lower = subject;
  // tolower is undefined for negative values other than EOF, which a plain char above 127 could
  // become.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  m.subject_crc = crc16(lower);
  return m;
}

void set_byte(const std::string& path, uint64_t offset, uint8_t value) {
  patch(path, offset, &value, 1);
}

void set_u16(const std::string& path, uint64_t offset, uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  patch(path, offset, b, 2);
}

void set_u32(const std::string& path, uint64_t offset, uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  patch(path, offset, b, 4);
}

void cut_file(const std::string& path, uint64_t length) {
  if (::truncate(path.c_str(), static_cast<off_t>(length)) != 0) fail("can't cut", path);
}

void append_bytes(const std::string& path, const Bytes& bytes) {
  // Without O_CREAT a missing file is an error, so a mistyped path can't quietly create a new one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) fail("can't open", path);
  const ssize_t w = ::write(fd, bytes.data(), bytes.size());
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (w != static_cast<ssize_t>(bytes.size())) fail("can't append to", path);
}

Bytes status_region(const msgbase::BaseStatus& status, uint16_t version) {
  return region_of({msgbase::kBaseSignature, version, 32}, status);
}

// The keys keep the low 16 bits of the numbers, while names and subject use them in full. Writer 2
// with sequence 5 gives "Post 2.5", to "User 5".
msgbase::TextMessage writer_message(uint32_t writer, uint32_t seq) {
  msgbase::TextMessage m;
  m.to = "User " + std::to_string(seq);
  m.to_ext = std::to_string(seq);
  m.to_key = static_cast<uint16_t>(seq);
  m.from = "Writer " + std::to_string(writer);
  m.from_ext = std::to_string(writer);
  m.from_key = static_cast<uint16_t>(writer);
  m.subject = "Post " + std::to_string(writer) + "." + std::to_string(seq);
  m.zone = 0x412C;
  return m;
}

std::string writer_body(uint32_t writer, uint32_t seq) {
  // Writer 1 with sequence 8 gives 3112 + 97 = 3209, so 209 bytes; writer 0 with sequence 0 gives
  // an empty body.
  const size_t length = (seq * 389u + writer * 97u) % 3000u;
  std::string text;
  // Characters run from '!' to 'z' and wrap around, so the text has no spaces, line breaks or zero
  // bytes. The start shifts with both numbers, and a reader can recompute the body to compare it.
  for (size_t i = 0; i < length; ++i)
    text += static_cast<char>('!' + (seq * 31u + writer + i) % 90u);
  return text;
}

}  // namespace testing_support
