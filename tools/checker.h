// The consistency analysis behind check and repair. A writer (repair) holds
// the locks (status lock, both tables held by a TableFile) for the whole
// analysis; a reader (check, repair --dry-run) holds them only while it
// takes a snapshot (read_snapshot) and analyses without them. The analysis
// reads headers only through the library and never writes.
//
// Problems are of two kinds. Damage: something on disk lies or would be
// overwritten by the next add. Leaks: blocks or index entries that are
// reserved but that nothing counted refers to, as an interrupted or failed
// add leaves them; they waste space and nothing else. Some damage is of a
// kind that repair mends by rebuilding the tables and the counts from the
// headers (marked `mendable`); the rest it does not guess at.
//
// Memory is bounded by the sizes of the files: per-block arrays (4 bytes a
// header block, 4 a data block) are sized from the table and file lengths;
// nothing is kept per message but what it is found to be wrong with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/failure.h"
#include "msgbase/msgbase.h"
#include "platform/descriptor.h"
#include "platform/file.h"

namespace mbtool {

// The analysis could not run: why.
struct CantCheck {
  msgbase::Failure why;
};

// The status lock (a read lock on a read-only base), taken and the status
// read on construction, waiting kTimeout seconds; released when the object
// goes. Throws CantCheck.
class StatusHold {
 public:
  explicit StatusHold(msgbase::OpenBase& base);
  ~StatusHold() { msgbase::base_unlock_status(base_); }
  StatusHold(const StatusHold&) = delete;
  StatusHold& operator=(const StatusHold&) = delete;

  const msgbase::BaseStatus& status() const { return status_; }

 private:
  msgbase::OpenBase& base_;
  msgbase::BaseStatus status_;
};

// An allocation table read whole, held open with a sharing mode for as long
// as the object lives. A missing table (opened without Create::yes) is empty,
// as the library takes it.
class TableFile {
 public:
  // Opens `name` and reads it, retrying while another program holds it
  // against `share`, for kTimeout seconds. With Create::yes a missing table
  // is made, taking the mode and owner of `shd`. Throws CantCheck.
  void load(const std::string& name, platform::Access access, platform::Share share,
            platform::Create create, const std::string& shd);

  // Reads the table again through the open it holds (or, when it holds
  // none, through a plain open: a missing table is empty). Throws CantCheck.
  void reload();
  // Holds `fd`, an open of the table made meanwhile, from now on.
  void adopt(int fd) { fd_.reset(fd); }
  // Closes the open it holds (the bytes read stay).
  void let_go() { fd_.reset(); }

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const std::string& name() const { return name_; }
  // The open table, or -1 when it does not exist.
  int fd() const { return fd_.get(); }

 private:
  std::string name_;
  platform::Descriptor fd_;
  std::vector<uint8_t> bytes_;
};

// The lengths of P.SHD, P.SDT and P.SID.
struct FileLengths {
  uint64_t shd = 0, sdt = 0, sid = 0;
};
// Measured through the base's streams. Throws CantCheck.
FileLengths measure_lengths(msgbase::OpenBase& base);

// What a reader's analysis needs to agree: the status, both tables and the
// lengths of the three files, read under the status lock (a read lock on a
// read-only base) with the tables open shared, then all let go at once, so a
// writer waits for no more than these reads. An add that ends meanwhile only
// appends beyond what the snapshot counts (index entries past
// message_count, blocks the tables gave as free or did not hold yet), which
// the analysis never reads. Throws CantCheck.
struct Snapshot {
  msgbase::BaseStatus status;
  FileLengths lengths;
  std::vector<bool> data_in_flight;  // per P.SDA entry: marked in flight by a writer
};
Snapshot read_snapshot(msgbase::OpenBase& base, TableFile& data_table, TableFile& header_table);

// Marks in `out` the blocks in [first, first + count) that another program
// holds in flight (msgbase/in_flight.h), asked through `fd`, an open of
// P.SDA (named `sda`), halving a marked range. Throws CantCheck.
void find_in_flight(int fd, const std::string& sda, uint64_t first, uint64_t count,
                    std::vector<bool>& out);

// "block 4" or "blocks 4 to 9".
std::string blocks_text(uint64_t first, uint64_t last);
// "1 message", "3 messages".
std::string plural(uint64_t n, const std::string& one, const std::string& many);

// Calls `emit(first, last, key)` for every run of consecutive indices in
// [0, n) whose `key(i)` is equal and not nullopt.
template <typename Key, typename Emit>
void for_each_run(uint64_t n, Key key, Emit emit) {
  uint64_t i = 0;
  while (i < n) {
    const auto k = key(i);
    if (!k) {
      ++i;
      continue;
    }
    uint64_t j = i + 1;
    while (j < n && key(j) == k) ++j;
    emit(i, j - 1, *k);
    i = j;
  }
}

struct Finding {
  std::string text;
  bool mendable = false;  // repair's rebuild mends it
};

class Checker {
 public:
  explicit Checker(msgbase::OpenBase& base);

  // Analyses the base with `status`, the two tables and the file lengths,
  // all read under one hold of the status lock (the caller's, or a
  // snapshot's). Forgets the findings of an earlier analysis. Blocks that
  // `data_in_flight` (when given, per P.SDA entry) marks as a writer's
  // reservation in flight are reported through in_flight(), not as leaks.
  // Throws CantCheck.
  void analyse(const msgbase::BaseStatus& status, const TableFile& data_table,
               const TableFile& header_table, const FileLengths& lengths,
               const std::vector<bool>* data_in_flight = nullptr);
  // analyse over read_snapshot, the locks let go meanwhile; taken and
  // analysed again (up to three times in all) when the base was rewritten
  // during the analysis (its status changed other than by adds).
  void analyse_snapshot(TableFile& data_table, TableFile& header_table);

  const std::vector<Finding>& damage() const { return damage_; }
  const std::vector<std::string>& leaks() const { return leaks_; }
  // Data blocks counted but not (or not yet all) used that a writer holds
  // in flight: the reservation of a message being added, no leak.
  const std::vector<std::string>& in_flight() const { return in_flight_; }
  // Damage that repair does not mend.
  bool unmendable_damage() const;

  const msgbase::BaseStatus& status() const { return status_; }
  // Index entries checked: min(message_count, whole entries of P.SID).
  uint32_t messages() const { return listed_; }
  uint64_t sid_length() const { return sid_length_; }
  uint64_t whole_entries() const { return sid_length_ / msgbase::IndexEntry::kSize; }
  // The highest number among the entries checked (0 for none).
  uint32_t highest_number() const { return highest_number_; }

  // How many messages use data block b (b below data_slots(): the blocks of
  // P.SDA and of P.SDT, whichever are more).
  uint64_t data_slots() const { return data_slots_; }
  int64_t data_users(uint64_t b) const { return data_users_[b]; }
  // Whether a message uses header block b (b below header_slots()).
  uint64_t header_slots() const { return header_owner_.size(); }
  bool header_used(uint64_t b) const { return header_owner_[b] != 0; }

 private:
  // A message whose last data block holds non-zero bytes after its data,
  // for the fill check once all counts are known.
  struct DirtyFill {
    uint32_t number = 0;
    uint32_t position = 0;
    uint64_t block = 0;  // the block holding the last data byte
    uint64_t where = 0;  // offset in P.SDT of the first non-zero fill byte
  };

  void add_damage(std::string text, bool mendable = false) {
    damage_.push_back(Finding{std::move(text), mendable});
  }
  void add_leak(std::string text) { leaks_.push_back(std::move(text)); }
  bool zero_bytes(platform::Stream& s, const std::string& name, uint64_t from, uint64_t to,
                  uint64_t file_length, uint64_t& where);
  void check_base_header();
  void check_index_count();
  void size_arrays();
  void check_message(uint32_t pos);
  void claim_header_blocks(const std::string& label, uint32_t pos, uint64_t first, uint64_t count);
  // The number of the index entry at `position`, read again (0 when it
  // can't be): only a finding about an earlier message needs it.
  uint32_t number_at(uint32_t position);
  void check_data(const std::string& label, const msgbase::MessageRecord& msg);
  void finish_data_counts();
  void check_data_fill();
  void check_header_table();

  msgbase::OpenBase& base_;
  std::string shd_, sdt_, sid_, sda_, sha_;
  msgbase::BaseStatus status_;
  const std::vector<uint8_t>* data_table_ = nullptr;
  const std::vector<uint8_t>* header_table_ = nullptr;
  uint64_t shd_length_ = 0, sdt_length_ = 0, sid_length_ = 0;
  uint32_t listed_ = 0;
  uint32_t highest_number_ = 0;
  uint64_t data_entries_ = 0;  // entries of P.SDA
  uint64_t data_slots_ = 0;
  std::optional<uint32_t> previous_number_;
  // Per header slot: the position + 1 of the message using it, or 0.
  std::vector<uint32_t> header_owner_;
  std::vector<int32_t> data_users_;  // per data slot, plus one
  std::vector<DirtyFill> dirty_fills_;
  std::vector<Finding> damage_;
  std::vector<std::string> leaks_;
  std::vector<std::string> in_flight_;
  const std::vector<bool>* data_in_flight_ = nullptr;  // during analyse()
};

}  // namespace mbtool
