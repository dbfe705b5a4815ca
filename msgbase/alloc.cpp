// Block allocation and release in P.SDA (u16 reference counts) and P.SHA
// (one used/free byte per block), and AllocTable, the entries of both
// (alloc_table.h). Every operation works entry by entry through the table
// stream the caller opened; none keeps state of its own.
#include <cstdio>
#include <limits>

#include "msgbase/alloc_table.h"
#include "msgbase/msgbase.h"
#include "msgbase/record.h"

namespace msgbase {

// ---------------------------------------------------------------- entries

namespace {
constexpr const char* kEndsEarly = "the table is damaged (it ends early)";
constexpr size_t kRunChunk = 1024;  // entries read_run reads at a time
}  // namespace

AllocTable::AllocTable(OpenBase& base, TableKind kind, Step step)
    : base_(base),
      stream_(kind == TableKind::data ? base.data_alloc.get() : base.header_alloc.get()),
      kind_(kind),
      step_(step) {}

std::string AllocTable::name() const {
  return file_of(base_, file());
}

void AllocTable::record_stream_failure() {
  base_.failure = stream_failure(step_, name(), *stream_, kEndsEarly);
}

int64_t AllocTable::byte_length() {
  if (stream_ == nullptr) return refuse("the table is not open", int64_t{-1});
  stream_->clear();
  if (stream_->seek(0, SEEK_END) != 0) {
    record_stream_failure();
    return -1;
  }
  return stream_->tell();
}

int64_t AllocTable::whole_entries() {
  const int64_t end = byte_length();
  if (end < 0) return -1;
  const auto width = static_cast<int64_t>(entry_size());
  if (end % width != 0) {
    return refuse("the table is damaged (its length is not a whole number of entries)",
                  int64_t{-1});
  }
  return end / width;
}

bool AllocTable::seek_to(uint64_t entry) {
  if (stream_ == nullptr) return refuse("the table is not open", false);
  stream_->clear();
  if (stream_->seek(static_cast<int64_t>(entry * entry_size()), SEEK_SET) != 0) {
    record_stream_failure();
    return false;
  }
  return true;
}

TableIo AllocTable::read(uint64_t entry, uint16_t& value) {
  if (!seek_to(entry)) return TableIo::seek_failed;
  uint8_t raw[2];
  if (stream_->read(raw, entry_size(), 1) != 1) {
    record_stream_failure();
    return TableIo::transfer_failed;
  }
  value = kind_ == TableKind::data ? get_u16(raw) : raw[0];
  return TableIo::ok;
}

size_t AllocTable::read_run(uint64_t first, uint16_t* values, size_t count) {
  failed_read_ = false;
  if (count == 0) return 0;
  if (!seek_to(first)) {
    failed_read_ = true;
    return 0;
  }
  const size_t width = entry_size();
  uint8_t raw[kRunChunk * 2];
  size_t done = 0;
  while (done < count) {
    const size_t want = count - done < kRunChunk ? count - done : kRunChunk;
    const size_t got = stream_->read(raw, width, want);
    for (size_t i = 0; i < got; ++i) {
      values[done + i] = kind_ == TableKind::data ? get_u16(raw + 2 * i) : raw[i];
    }
    done += got;
    if (got < want) {
      failed_read_ = stream_->error();
      if (failed_read_) record_stream_failure();
      break;
    }
  }
  return done;
}

TableIo AllocTable::write(uint64_t entry, uint16_t value) {
  if (!seek_to(entry)) return TableIo::seek_failed;
  uint8_t raw[2];
  if (kind_ == TableKind::data) {
    put_u16(raw, value);
  } else {
    raw[0] = static_cast<uint8_t>(value);
  }
  base_.mark_unsynced(file());
  if (stream_->write(raw, entry_size(), 1) != 1) {
    record_stream_failure();
    return TableIo::transfer_failed;
  }
  return TableIo::ok;
}

bool AllocTable::fill(uint64_t first, uint64_t count, uint16_t value) {
  if (!seek_to(first)) return false;
  uint8_t raw[2];
  if (kind_ == TableKind::data) {
    put_u16(raw, value);
  } else {
    raw[0] = static_cast<uint8_t>(value);
  }
  base_.mark_unsynced(file());
  for (uint64_t i = 0; i < count; ++i) {
    if (stream_->write(raw, entry_size(), 1) != 1) {
      record_stream_failure();
      return false;
    }
  }
  return true;
}

bool AllocTable::flush() {
  if (stream_ == nullptr) return refuse("the table is not open", false);
  if (stream_->flush() != 0) {
    record_stream_failure();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- allocation

namespace {

// Offsets are reported as i32: every block of a run must lie below 2^31.
constexpr uint64_t kMaxBlocks = (uint64_t{1} << 31) / kBlockSize;

// Writes `n` entries of `value` from entry `first` on and flushes them.
// Returns the byte offset of block `first`, or ALLOC_NO_BLOCKS (recorded)
// when the run can't be expressed as an offset or any write, the
// positioning or the flush failed (entries written before stay as written).
int32_t mark_run(AllocTable& t, uint64_t first, uint32_t n, uint16_t value) {
  if (first >= kMaxBlocks || first + n > kMaxBlocks) {
    return t.refuse("the table is full (its blocks would lie beyond 2 GiB)", ALLOC_NO_BLOCKS);
  }
  if (!t.fill(first, n, value) || !t.flush()) return ALLOC_NO_BLOCKS;
  return static_cast<int32_t>(first * kBlockSize);
}

int32_t append(AllocTable t, uint32_t n, uint16_t value) {
  const int64_t entries = t.whole_entries();
  if (entries < 0) return ALLOC_NO_BLOCKS;
  return mark_run(t, static_cast<uint64_t>(entries), n, value);
}

// Scans from the start for the first run of `n` free entries; without one
// the entries go at the end. A read error during the scan fails the
// allocation before anything is written.
int32_t first_fit(AllocTable t, uint32_t n, uint16_t value) {
  const int64_t end = t.whole_entries();
  if (end < 0) return ALLOC_NO_BLOCKS;
  uint64_t entries = 0;
  uint16_t run = 0;
  bool found = false;
  uint16_t chunk[kRunChunk];
  while (!found) {
    const size_t got = t.read_run(entries, chunk, kRunChunk);
    for (size_t i = 0; i < got && !found; ++i) {
      ++entries;
      run = chunk[i] == 0 ? static_cast<uint16_t>(run + 1) : 0;
      found = n < 65536 && run == n;
    }
    if (t.is_failed_read()) return ALLOC_NO_BLOCKS;
    if (got < kRunChunk) break;
  }
  return mark_run(t, found ? entries - n : entries, n, value);
}

}  // namespace

int32_t alloc_data_append(OpenBase& base, uint32_t length, uint16_t refs) {
  base.failure = Failure{};
  return append(AllocTable(base, TableKind::data, Step::reserve_data), data_blocks(length), refs);
}

int32_t alloc_data_first_fit(OpenBase& base, uint32_t length, uint16_t refs) {
  base.failure = Failure{};
  return first_fit(AllocTable(base, TableKind::data, Step::reserve_data), data_blocks(length),
                   refs);
}

int32_t alloc_header_append(OpenBase& base, uint32_t length) {
  base.failure = Failure{};
  return append(AllocTable(base, TableKind::header, Step::reserve_header), header_blocks(length),
                1);
}

int32_t alloc_header_first_fit(OpenBase& base, uint32_t length) {
  base.failure = Failure{};
  return first_fit(AllocTable(base, TableKind::header, Step::reserve_header), header_blocks(length),
                   1);
}

// Each entry is written back and flushed before the next one is read, so a
// failed write is reported as such, not as the next positioning.
int16_t free_data_blocks(OpenBase& base, uint32_t offset, uint32_t length, uint16_t refs) {
  base.failure = Failure{};
  AllocTable t(base, TableKind::data, Step::release_data);
  if (!t.is_open()) return t.refuse("the table is not open", FREE_DATA_SEEK);
  const uint32_t n = data_blocks(length);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t b = offset / kBlockSize + uint64_t{i};
    uint16_t entry = 0;
    const TableIo got = t.read(b, entry);
    if (got != TableIo::ok) return got == TableIo::seek_failed ? FREE_DATA_SEEK : FREE_DATA_READ;
    const TableIo put = t.write(b, refs > entry ? 0 : static_cast<uint16_t>(entry - refs));
    if (put == TableIo::seek_failed) return FREE_DATA_SEEK_BACK;
    if (put != TableIo::ok || !t.flush()) return FREE_DATA_WRITE;
  }
  return FREE_OK;
}

// A failed positioning counts as the failure of the step it precedes: before
// the read ADD_REFS_READ, before the write ADD_REFS_WRITE. A sum above 65,535
// is refused with ADD_REFS_WRITE and leaves that entry as it was.
int16_t add_data_refs(OpenBase& base, uint32_t offset, uint32_t length, uint16_t refs) {
  base.failure = Failure{};
  AllocTable t(base, TableKind::data, Step::add_data_refs);
  if (!t.is_open()) return t.refuse("the table is not open", ADD_REFS_READ);
  const uint32_t n = data_blocks(length);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t b = offset / kBlockSize + uint64_t{i};
    uint16_t entry = 0;
    if (t.read(b, entry) != TableIo::ok) return ADD_REFS_READ;
    const uint32_t sum = uint32_t{entry} + refs;
    if (sum > std::numeric_limits<uint16_t>::max()) {
      return t.refuse("block " + std::to_string(b) + " would count more than 65,535 users",
                      ADD_REFS_WRITE);
    }
    if (t.write(b, static_cast<uint16_t>(sum)) != TableIo::ok || !t.flush()) {
      return ADD_REFS_WRITE;
    }
  }
  return ADD_REFS_OK;
}

// Entries past the end of P.SHA were never allocated: the part of a range
// that lies inside the table is released, the rest is not written (that
// would lengthen the table with zeros) but reported.
int16_t free_header_blocks(OpenBase& base, uint32_t offset, uint32_t length) {
  base.failure = Failure{};
  AllocTable t(base, TableKind::header, Step::release_header);
  if (!t.is_open()) return t.refuse("the table is not open", FREE_HEADER_FAILED);
  const uint32_t n = header_blocks(length);
  const uint64_t first = offset / kBlockSize;
  const int64_t end = t.byte_length();
  if (end < 0) return FREE_HEADER_FAILED;
  const uint64_t table = static_cast<uint64_t>(end);
  const uint64_t stop = first + n < table ? first + n : table;  // first entry not released
  if (first < stop && (!t.fill(first, stop - first, 0) || !t.flush())) return FREE_HEADER_FAILED;
  if (first + n > table) {
    auto blocks = [](uint64_t from, uint64_t to, const char* one, const char* many) {
      return from == to ? "block " + std::to_string(from) + one
                        : "blocks " + std::to_string(from) + " to " + std::to_string(to) + many;
    };
    std::string what = blocks(first > table ? first : table, first + n - 1, " lies", " lie") +
                       " beyond the table's end (" + std::to_string(table) +
                       " entries): never allocated";
    if (first < stop) what += "; " + blocks(first, stop - 1, " was", " were") + " released";
    return t.refuse(what, FREE_HEADER_FAILED);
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

void TableImage::assign(uint64_t entries, uint16_t value) {
  bytes_.assign(entries * entry_size(), 0);
  for (uint64_t e = 0; e < entries; ++e) set(e, value);
}

}  // namespace msgbase
