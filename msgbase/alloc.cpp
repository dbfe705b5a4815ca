// Block allocation and release in P.SDA (u16 reference counts) and P.SHA
// (one used/free byte per block). Every operation works entry by entry
// through the table stream the caller opened; none keeps state of its own.
#include <cstdio>
#include <limits>

#include "msgbase/msgbase.h"
#include "msgbase/record.h"
#include "platform/stream_buffer.h"

namespace msgbase {
namespace {

using platform::Stream;

constexpr size_t kDataEntry = 2;
constexpr size_t kHeaderEntry = 1;
// Offsets are reported as i32: every block of a run must lie below 2^31.
constexpr uint64_t kMaxBlocks = (uint64_t{1} << 31) / kBlockSize;

// The table an operation works on, and how its failures are recorded.
struct Table {
  OpenBase& base;
  Stream* s;
  size_t width;
  BaseFile file;
  Step step;

  Table(OpenBase& b, size_t w, Step st)
      : base(b),
        s(w == kDataEntry ? b.data_alloc.get() : b.header_alloc.get()),
        width(w),
        file(w == kDataEntry ? BaseFile::sda : BaseFile::sha),
        step(st) {
    base.failure = Failure{};
  }
  std::string name() const { return file_of(base, file); }
  // A failed transfer or seek of the table's stream.
  template <typename T>
  T io_failed(T code) {
    return fail(base, stream_failure(step, name(), *s, "the table is damaged (it ends early)"), code);
  }
  template <typename T>
  T refused(const std::string& what, T code) {
    return fail(base, Failure::because(step, name(), what), code);
  }
};

// The table's length in bytes (pending writes flushed), or -1 (recorded).
int64_t table_end(Table& t) {
  Stream& s = *t.s;
  s.clear();
  if (s.seek(0, SEEK_END) != 0) return t.io_failed(int64_t{-1});
  return s.tell();
}

// The table's length when it is a whole number of entries, or -1 (recorded).
int64_t whole_table_end(Table& t) {
  const int64_t end = table_end(t);
  if (end < 0) return -1;
  if (end % static_cast<int64_t>(t.width) != 0) {
    return t.refused("the table is damaged (its length is not a whole number of entries)", int64_t{-1});
  }
  return end;
}

void encode_entry(uint8_t* raw, size_t width, uint16_t value) {
  if (width == kDataEntry) {
    put_u16(raw, value);
  } else {
    raw[0] = static_cast<uint8_t>(value);
  }
}

// Writes `n` entries of `value` from entry `first` on, one at a time, and
// flushes them. Returns the byte offset of block `first`, or ALLOC_NO_BLOCKS
// (recorded) when the run can't be expressed as an offset or any write, the
// positioning or the flush failed (entries written before stay as written).
int32_t mark_run(Table& t, uint64_t first, uint32_t n, uint16_t value) {
  if (first >= kMaxBlocks || first + n > kMaxBlocks) {
    return t.refused("the table is full (its blocks would lie beyond 2 GiB)", ALLOC_NO_BLOCKS);
  }
  Stream& s = *t.s;
  s.clear();
  if (s.seek(static_cast<int64_t>(first * t.width), SEEK_SET) != 0) return t.io_failed(ALLOC_NO_BLOCKS);
  uint8_t raw[kDataEntry];
  encode_entry(raw, t.width, value);
  t.base.mark_unsynced(t.file);
  for (uint32_t i = 0; i < n; ++i) {
    if (s.write(raw, t.width, 1) != 1) return t.io_failed(ALLOC_NO_BLOCKS);
  }
  if (s.flush() != 0) return t.io_failed(ALLOC_NO_BLOCKS);
  return static_cast<int32_t>(first * kBlockSize);
}

int32_t append(Table t, uint32_t n, uint16_t value) {
  if (t.s == nullptr) return t.refused("the table is not open", ALLOC_NO_BLOCKS);
  const int64_t end = whole_table_end(t);
  if (end < 0) return ALLOC_NO_BLOCKS;
  return mark_run(t, static_cast<uint64_t>(end) / t.width, n, value);
}

// Scans from the start for the first run of `n` free entries; without one
// the entries go at the end. A read error during the scan fails the
// allocation before anything is written. Entries are read one by one through
// the stream's buffer and looked at where they lie in it (read_each).
template <size_t width>
int32_t first_fit(Table t, uint32_t n, uint16_t value) {
  if (t.s == nullptr) return t.refused("the table is not open", ALLOC_NO_BLOCKS);
  const int64_t end = whole_table_end(t);
  if (end < 0) return ALLOC_NO_BLOCKS;
  Stream* s = t.s;
  s->rewind();
  uint64_t entries = 0;
  uint16_t run = 0;
  bool found = false;
  uint8_t scratch[kDataEntry];
  platform::read_each(*s, scratch, width, [&](const uint8_t* raw) {
    ++entries;
    const uint16_t entry = width == kDataEntry ? get_u16(raw) : raw[0];
    run = entry == 0 ? static_cast<uint16_t>(run + 1) : 0;
    found = n < 65536 && run == n;
    return !found;
  });
  if (s->error()) return t.io_failed(ALLOC_NO_BLOCKS);
  return mark_run(t, found ? entries - n : entries, n, value);
}

}  // namespace

int32_t alloc_data_append(OpenBase& base, uint32_t length, uint16_t refs) {
  return append(Table(base, kDataEntry, Step::reserve_data), data_blocks(length), refs);
}

int32_t alloc_data_first_fit(OpenBase& base, uint32_t length, uint16_t refs) {
  return first_fit<kDataEntry>(Table(base, kDataEntry, Step::reserve_data), data_blocks(length),
                               refs);
}

int32_t alloc_header_append(OpenBase& base, uint32_t length) {
  return append(Table(base, kHeaderEntry, Step::reserve_header), header_blocks(length), 1);
}

int32_t alloc_header_first_fit(OpenBase& base, uint32_t length) {
  return first_fit<kHeaderEntry>(Table(base, kHeaderEntry, Step::reserve_header),
                                 header_blocks(length), 1);
}

// Each entry is written back and flushed before the next one is read, so a
// failed write is reported as such, not as the next positioning.
int16_t free_data_blocks(OpenBase& base, uint32_t offset, uint32_t length, uint16_t refs) {
  Table t(base, kDataEntry, Step::release_data);
  if (t.s == nullptr) return t.refused("the table is not open", FREE_DATA_SEEK);
  Stream* s = t.s;
  const uint32_t n = data_blocks(length);
  s->clear();
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t b = offset / kBlockSize + uint64_t{i};
    if (s->seek(static_cast<int64_t>(kDataEntry * b), SEEK_SET) != 0) {
      return t.io_failed(FREE_DATA_SEEK);
    }
    uint8_t raw[kDataEntry];
    if (s->read(raw, kDataEntry, 1) != 1) return t.io_failed(FREE_DATA_READ);
    const uint16_t entry = get_u16(raw);
    put_u16(raw, refs > entry ? 0 : static_cast<uint16_t>(entry - refs));
    if (s->seek(-static_cast<int64_t>(kDataEntry), SEEK_CUR) != 0) {
      return t.io_failed(FREE_DATA_SEEK_BACK);
    }
    base.mark_unsynced(BaseFile::sda);
    if (s->write(raw, kDataEntry, 1) != 1 || s->flush() != 0) return t.io_failed(FREE_DATA_WRITE);
  }
  return FREE_OK;
}

// A failed positioning counts as the failure of the step it precedes: before
// the read ADD_REFS_READ, before the write ADD_REFS_WRITE. A sum above 65,535
// is refused with ADD_REFS_WRITE and leaves that entry as it was.
int16_t add_data_refs(OpenBase& base, uint32_t offset, uint32_t length, uint16_t refs) {
  Table t(base, kDataEntry, Step::add_data_refs);
  if (t.s == nullptr) return t.refused("the table is not open", ADD_REFS_READ);
  Stream* s = t.s;
  s->clear();
  const uint32_t n = data_blocks(length);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t b = offset / kBlockSize + uint64_t{i};
    if (s->seek(static_cast<int64_t>(kDataEntry * b), SEEK_SET) != 0) {
      return t.io_failed(ADD_REFS_READ);
    }
    uint8_t raw[kDataEntry];
    if (s->read(raw, kDataEntry, 1) != 1) return t.io_failed(ADD_REFS_READ);
    const uint32_t sum = uint32_t{get_u16(raw)} + refs;
    if (sum > std::numeric_limits<uint16_t>::max()) {
      return t.refused("block " + std::to_string(b) + " would count more than 65,535 users",
                       ADD_REFS_WRITE);
    }
    put_u16(raw, static_cast<uint16_t>(sum));
    if (s->seek(-static_cast<int64_t>(kDataEntry), SEEK_CUR) != 0) {
      return t.io_failed(ADD_REFS_WRITE);
    }
    base.mark_unsynced(BaseFile::sda);
    if (s->write(raw, kDataEntry, 1) != 1 || s->flush() != 0) return t.io_failed(ADD_REFS_WRITE);
  }
  return ADD_REFS_OK;
}

// Entries past the end of P.SHA were never allocated: the part of a range
// that lies inside the table is released, the rest is not written (that
// would lengthen the table with zeros) but reported.
int16_t free_header_blocks(OpenBase& base, uint32_t offset, uint32_t length) {
  Table t(base, kHeaderEntry, Step::release_header);
  if (t.s == nullptr) return t.refused("the table is not open", FREE_HEADER_FAILED);
  Stream* s = t.s;
  const uint32_t n = header_blocks(length);
  const uint64_t first = offset / kBlockSize;
  const int64_t end = table_end(t);
  if (end < 0) return FREE_HEADER_FAILED;
  const uint64_t table = static_cast<uint64_t>(end);
  const uint64_t stop = first + n < table ? first + n : table;  // first entry not released
  if (first < stop) {
    s->clear();
    if (s->seek(static_cast<int64_t>(first), SEEK_SET) != 0) {
      return t.io_failed(FREE_HEADER_FAILED);
    }
    const uint8_t zero = 0;
    base.mark_unsynced(BaseFile::sha);
    for (uint64_t b = first; b < stop; ++b) {
      if (s->write(&zero, 1, 1) != 1) return t.io_failed(FREE_HEADER_FAILED);
    }
    if (s->flush() != 0) return t.io_failed(FREE_HEADER_FAILED);
  }
  if (first + n > table) {
    auto blocks = [](uint64_t from, uint64_t to, const char* one, const char* many) {
      return from == to ? "block " + std::to_string(from) + one
                        : "blocks " + std::to_string(from) + " to " + std::to_string(to) + many;
    };
    std::string what = blocks(first > table ? first : table, first + n - 1, " lies", " lie") +
                       " beyond the table's end (" + std::to_string(table) +
                       " entries): never allocated";
    if (first < stop) what += "; " + blocks(first, stop - 1, " was", " were") + " released";
    return t.refused(what, FREE_HEADER_FAILED);
  }
  return FREE_OK;
}

// The data blocks of a message are the one run reserved for it:
// data_blocks(sum of its field lengths) from data_offset, released once
// (fields that share a block must not drop its count twice). A descriptor
// missing from the record counts as an unreadable entry; data reaching past
// 4 GiB, or a header below header_base, as a failed positioning.
int16_t free_message(OpenBase& base, const MessageRecord& msg, const BaseStatus& status) {
  base.failure = Failure{};
  const std::string sda = file_of(base, BaseFile::sda);
  if (msg.data_fields.size() < msg.header.data_field_count) {
    return fail(base,
                Failure::because(Step::release_data, sda,
                                 "the record lacks data field descriptors its count names"),
                FREE_DATA_READ);
  }
  uint64_t total = 0;
  for (size_t i = 0; i < msg.header.data_field_count; ++i) total += msg.data_fields[i].length;
  if (total > std::numeric_limits<uint32_t>::max()) {
    return fail(base,
                Failure::because(Step::release_data, sda,
                                 "the message's data fields add up to more than 4 GiB"),
                FREE_DATA_SEEK);
  }
  if (total > 0) {
    const int16_t r =
        free_data_blocks(base, msg.header.data_offset, static_cast<uint32_t>(total), 1);
    if (r != 0) return r;
  }
  if (msg.index.header_offset < status.header_base) {
    return fail(base,
                Failure::because(Step::release_header, file_of(base, BaseFile::sha),
                                 "the header lies before header_base"),
                FREE_HEADER_FAILED);
  }
  return free_header_blocks(base, msg.index.header_offset - status.header_base, msg.header.length);
}

}  // namespace msgbase
