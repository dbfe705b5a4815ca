// Block allocation and release in P.SDA (u16 reference counts) and P.SHA
// (one used/free byte per block). Every operation works entry by entry
// through the table stream the caller opened; none keeps state of its own.
#include <cstdio>
#include <limits>

#include "msgbase/msgbase.h"

namespace msgbase {
namespace {

using platform::Stream;

constexpr size_t kDataEntry = 2;
constexpr size_t kHeaderEntry = 1;
// Offsets are reported as i32: every block of a run must lie below 2^31.
constexpr uint64_t kMaxBlocks = (uint64_t{1} << 31) / kBlockSize;

// The table's length in bytes (pending writes flushed), or -1.
int64_t table_end(Stream& s) {
  s.clear();
  if (s.seek(0, SEEK_END) != 0) return -1;
  return s.tell();
}

void encode_entry(uint8_t* raw, size_t width, uint16_t value) {
  if (width == kDataEntry) {
    put_u16(raw, value);
  } else {
    raw[0] = static_cast<uint8_t>(value);
  }
}

// Writes `n` entries of `value` from entry `first` on, one at a time, and
// flushes them. Returns the byte offset of block `first`, or -1 when the run
// can't be expressed as an offset or any write, the positioning or the flush
// failed (entries written before stay as written).
int32_t mark_run(Stream& s, uint64_t first, uint32_t n, size_t width, uint16_t value) {
  if (first >= kMaxBlocks || first + n > kMaxBlocks) return -1;
  s.clear();
  if (s.seek(static_cast<int64_t>(first * width), SEEK_SET) != 0) return -1;
  uint8_t raw[kDataEntry];
  encode_entry(raw, width, value);
  for (uint32_t i = 0; i < n; ++i) {
    if (s.write(raw, width, 1) != 1) return -1;
  }
  if (s.flush() != 0) return -1;
  return static_cast<int32_t>(first * kBlockSize);
}

int32_t append(Stream* s, uint32_t n, size_t width, uint16_t value) {
  if (s == nullptr) return -1;
  const int64_t end = table_end(*s);
  if (end < 0 || end % static_cast<int64_t>(width) != 0) return -1;
  return mark_run(*s, static_cast<uint64_t>(end) / width, n, width, value);
}

// Scans from the start for the first run of `n` free entries; without one
// the entries go at the end. A read error during the scan fails the
// allocation before anything is written. Entries are read one by one through
// the stream's buffer and looked at where they lie in it (read_each).
template <size_t width>
int32_t first_fit(Stream* s, uint32_t n, uint16_t value) {
  if (s == nullptr) return -1;
  const int64_t end = table_end(*s);
  if (end < 0 || end % static_cast<int64_t>(width) != 0) return -1;
  s->rewind();
  uint64_t entries = 0;
  uint16_t run = 0;
  bool found = false;
  uint8_t scratch[kDataEntry];
  s->read_each(scratch, width, [&](const uint8_t* raw) {
    ++entries;
    const uint16_t entry = width == kDataEntry ? get_u16(raw) : raw[0];
    run = entry == 0 ? static_cast<uint16_t>(run + 1) : 0;
    found = n < 65536 && run == n;
    return !found;
  });
  if (s->error()) return -1;
  return mark_run(*s, found ? entries - n : entries, n, width, value);
}

}  // namespace

int32_t alloc_data_append(OpenBase& base, uint32_t length, uint16_t refs) {
  return append(base.data_alloc.get(), data_blocks(length), kDataEntry, refs);
}

int32_t alloc_data_first_fit(OpenBase& base, uint32_t length, uint16_t refs) {
  return first_fit<kDataEntry>(base.data_alloc.get(), data_blocks(length), refs);
}

int32_t alloc_header_append(OpenBase& base, uint32_t length) {
  return append(base.header_alloc.get(), header_blocks(length), kHeaderEntry, 1);
}

int32_t alloc_header_first_fit(OpenBase& base, uint32_t length) {
  return first_fit<kHeaderEntry>(base.header_alloc.get(), header_blocks(length), 1);
}

// Each entry is written back and flushed before the next one is read, so a
// failed write is reported as such (4), not as the next positioning.
int16_t free_data_blocks(OpenBase& base, uint32_t offset, uint32_t length, uint16_t refs) {
  Stream* s = base.data_alloc.get();
  if (s == nullptr) return 1;
  const uint32_t n = data_blocks(length);
  s->clear();
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t b = offset / kBlockSize + uint64_t{i};
    if (s->seek(static_cast<int64_t>(kDataEntry * b), SEEK_SET) != 0) return 1;
    uint8_t raw[kDataEntry];
    if (s->read(raw, kDataEntry, 1) != 1) return 2;
    const uint16_t entry = get_u16(raw);
    put_u16(raw, refs > entry ? 0 : static_cast<uint16_t>(entry - refs));
    if (s->seek(-static_cast<int64_t>(kDataEntry), SEEK_CUR) != 0) return 3;
    if (s->write(raw, kDataEntry, 1) != 1 || s->flush() != 0) return 4;
  }
  return 0;
}

// A failed positioning counts as the failure of the step it precedes: before
// the read 1, before the write 2. A sum above 65,535 is refused with 2 and
// leaves that entry as it was.
int16_t add_data_refs(OpenBase& base, uint32_t offset, uint32_t length, uint16_t refs) {
  Stream* s = base.data_alloc.get();
  if (s == nullptr) return 1;
  s->clear();
  const uint32_t n = data_blocks(length);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t b = offset / kBlockSize + uint64_t{i};
    if (s->seek(static_cast<int64_t>(kDataEntry * b), SEEK_SET) != 0) return 1;
    uint8_t raw[kDataEntry];
    if (s->read(raw, kDataEntry, 1) != 1) return 1;
    const uint32_t sum = uint32_t{get_u16(raw)} + refs;
    if (sum > std::numeric_limits<uint16_t>::max()) return 2;
    put_u16(raw, static_cast<uint16_t>(sum));
    if (s->seek(-static_cast<int64_t>(kDataEntry), SEEK_CUR) != 0) return 2;
    if (s->write(raw, kDataEntry, 1) != 1 || s->flush() != 0) return 2;
  }
  return 0;
}

// Entries past the end of P.SHA were never allocated: such a release is
// refused (1) rather than lengthening the table with zeros.
int16_t free_header_blocks(OpenBase& base, uint32_t offset, uint32_t length) {
  Stream* s = base.header_alloc.get();
  if (s == nullptr) return 1;
  const uint32_t n = header_blocks(length);
  const uint64_t first = offset / kBlockSize;
  const int64_t end = table_end(*s);
  if (end < 0 || first + n > static_cast<uint64_t>(end)) return 1;
  s->clear();
  if (s->seek(static_cast<int64_t>(first), SEEK_SET) != 0) return 1;
  const uint8_t zero = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (s->write(&zero, 1, 1) != 1) return 1;
  }
  return s->flush() == 0 ? 0 : 1;
}

// A descriptor missing from the record counts as an unreadable entry (2); a
// field whose offset passes 4 GiB, or a header below header_base, as a
// failed positioning (1).
int16_t free_message(OpenBase& base, const MessageRecord& msg, const BaseStatus& status) {
  for (size_t i = 0; i < msg.header.data_field_count; ++i) {
    if (i >= msg.data_fields.size()) return 2;
    const DataField& field = msg.data_fields[i];
    const uint64_t start = uint64_t{msg.header.data_offset} + field.offset;
    if (start > std::numeric_limits<uint32_t>::max()) return 1;
    const int16_t r = free_data_blocks(base, static_cast<uint32_t>(start), field.length, 1);
    if (r != 0) return r;
  }
  if (msg.index.header_offset < status.header_base) return 1;
  return free_header_blocks(base, msg.index.header_offset - status.header_base, msg.header.length);
}

}  // namespace msgbase
