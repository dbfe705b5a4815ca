// The allocation tables entry by entry: P.SDA holds one 16-bit reference
// count per data block, P.SHA one used (1) / free (0) byte per header block.
// AllocTable is the one place that knows how an entry is laid out in its
// file; everything else reads and writes entries through it, as counts.
//
// It works through the table stream the caller holds open (open_data_alloc /
// open_header_alloc, or a stream put into base.data_alloc /
// base.header_alloc by a program of its own); it takes no lock, never waits
// and keeps no state beyond the base. A failure is recorded in base.failure
// under the step given at construction, on the table's file; a read that
// meets the end of the table first says so ("the table is damaged (it ends
// early)") rather than leaving a cause nobody set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "msgbase/failure.h"
#include "msgbase/format.h"
#include "msgbase/msgbase.h"

namespace msgbase {

enum class TableKind : uint8_t {
  data,    // P.SDA, 2-byte little-endian reference counts
  header,  // P.SHA, 1-byte used marks
};

// How an entry transfer went: the positioning and the transfer are told
// apart, since the release codes name them separately.
enum class TableIo : uint8_t {
  ok,
  seek_failed,      // positioning on the entry failed
  transfer_failed,  // the read or write failed, or the read met the end of the table
};

class AllocTable {
 public:
  // `step` names what a failure stopped (Step::reserve_data, ...).
  AllocTable(OpenBase& base, TableKind kind, Step step);

  bool is_open() const { return stream_ != nullptr; }
  size_t entry_size() const { return kind_ == TableKind::data ? 2 : 1; }
  BaseFile file() const { return kind_ == TableKind::data ? BaseFile::sda : BaseFile::sha; }

  // The table's length in bytes, pending writes counted, or -1 (recorded).
  int64_t byte_length();
  // The number of entries when the length is a whole number of them, else
  // -1 (recorded: a failure, or "not a whole number of entries").
  int64_t whole_entries();

  // One entry's count. `value` is set only on TableIo::ok.
  TableIo read(uint64_t entry, uint16_t& value);
  // Up to `count` entries from `first` on into `values`: the number read. A
  // number below `count` means the table ended there (no failure recorded)
  // or a read failed (recorded; is_failed_read() tells).
  size_t read_run(uint64_t first, uint16_t* values, size_t count);
  // Whether the last read_run stopped on a failed read rather than the end.
  bool is_failed_read() const { return failed_read_; }

  // Writes one entry (a header mark is the low byte of `value`); not
  // flushed. The table is marked unsynced (OpenBase::mark_unsynced).
  TableIo write(uint64_t entry, uint16_t value);
  // Writes `count` entries of `value` from `first` on, one at a time; not
  // flushed. False (recorded) when positioning or a write failed: the entries
  // before stay written.
  bool fill(uint64_t first, uint64_t count, uint16_t value);
  // Flushes pending writes to the file: false (recorded) when that failed.
  bool flush();

  // Records a failure of this table that no call caused (`what` says why)
  // and returns `code`.
  template <typename T>
  T refuse(const std::string& what, T code) {
    base_.failure = Failure::because(step_, name(), what);
    return code;
  }
  // The table's file, as failures name it.
  std::string name() const;

 private:
  bool seek_to(uint64_t entry);
  void record_stream_failure();

  OpenBase& base_;
  platform::Stream* stream_;
  TableKind kind_;
  Step step_;
  bool failed_read_ = false;
};

// A whole table in memory, entry by entry, for the programs that read or
// rewrite a table at once (check, repair, backup, purge, pack). It holds the
// file's bytes and knows their layout; a last entry cut short (P.SDA of an
// odd length) is kept as the bytes it has and is no entry. Nothing here
// reads or writes a file.
class TableImage {
 public:
  explicit TableImage(TableKind kind = TableKind::data) : kind_(kind) {}

  TableKind kind() const { return kind_; }
  size_t entry_size() const { return kind_ == TableKind::data ? 2 : 1; }
  // Whole entries.
  uint64_t entries() const { return bytes_.size() / entry_size(); }
  // Whether the bytes end in part of an entry.
  bool torn() const { return bytes_.size() % entry_size() != 0; }
  // The entry's count (a header entry's mark); `entry` below entries().
  uint16_t get(uint64_t entry) const {
    const uint8_t* p = bytes_.data() + entry * entry_size();
    return kind_ == TableKind::data ? get_u16(p) : p[0];
  }
  // Sets the entry (a header mark is the low byte of `value`).
  void set(uint64_t entry, uint16_t value) {
    uint8_t* p = bytes_.data() + entry * entry_size();
    if (kind_ == TableKind::data) {
      put_u16(p, value);
    } else {
      p[0] = static_cast<uint8_t>(value);
    }
  }
  // `entries` entries of `value` (the bytes of a torn entry go).
  void assign(uint64_t entries, uint16_t value);

  // The file's bytes, as read or to be written.
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  bool operator==(const TableImage& other) const {
    return kind_ == other.kind_ && bytes_ == other.bytes_;
  }
  bool operator!=(const TableImage& other) const { return !(*this == other); }

 private:
  TableKind kind_;
  std::vector<uint8_t> bytes_;
};

}  // namespace msgbase
