// The consistency analysis behind check, repair and the gate of purge and
// pack (inside the library; msgbase/upkeep.h is the interface). A writer (repair) holds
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
// Memory is bounded by the sizes of the files: per-block arrays (a bit a
// header block, 2 bytes a data block) are sized from the table and file
// lengths; nothing is kept per message but what it is found to be wrong
// with.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/alloc_table.h"
#include "msgbase/failure.h"
#include "msgbase/msgbase.h"
#include "msgbase/reading.h"
#include "msgbase/upkeep.h"
#include "msgbase/upkeep_steps.h"
#include "platform/descriptor.h"
#include "platform/file.h"

namespace msgbase::upkeep {

// The status lock (a read lock on a read-only base), taken and the status
// read on construction, waiting `timeout` seconds; released when the object
// goes. Throws StepFailed.
class StatusHold {
 public:
  StatusHold(msgbase::OpenBase& base, int16_t timeout);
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
  explicit TableFile(TableKind kind) : image_(kind) {}

  // Opens `name` and reads it, retrying while another program holds it
  // against `share`, for `timeout` seconds. With Create::yes a missing table
  // is made, taking the mode and owner of `shd`. Throws StepFailed.
  void load(const std::string& name, platform::Access access, platform::Share share,
            platform::Create create, const std::string& shd, int16_t timeout);

  // Reads the table again through the open it holds (or, when it holds
  // none, through a plain open: a missing table is empty). Throws StepFailed.
  void reload();
  // Holds `fd`, an open of the table made meanwhile, from now on.
  void adopt(int fd) { fd_.reset(fd); }
  // Closes the open it holds (the entries read stay).
  void let_go() { fd_.reset(); }

  const TableImage& image() const { return image_; }
  const std::string& name() const { return name_; }
  // The open table, or -1 when it does not exist.
  int fd() const { return fd_.get(); }

 private:
  std::string name_;
  platform::Descriptor fd_;
  TableImage image_;
};

// The lengths of P.SHD, P.SDT and P.SID.
struct FileLengths {
  uint64_t shd = 0, sdt = 0, sid = 0;
};
// Measured through the base's streams. Throws StepFailed.
FileLengths measure_lengths(msgbase::OpenBase& base);

// What a reader's analysis needs to agree: the status, both tables and the
// lengths of the three files, read under the status lock (a read lock on a
// read-only base) with the tables open shared, then all let go at once, so a
// writer waits for no more than these reads. An add that ends meanwhile only
// appends beyond what the snapshot counts (index entries past
// message_count, blocks the tables gave as free or did not hold yet), which
// the analysis never reads. Throws StepFailed.
struct Snapshot {
  msgbase::BaseStatus status;
  FileLengths lengths;
  std::vector<bool> data_in_flight;  // per P.SDA entry: marked in flight by a writer
};
Snapshot read_snapshot(msgbase::OpenBase& base, TableFile& data_table, TableFile& header_table,
                       int16_t timeout);

// Marks in `out` the blocks in [first, first + count) that another program
// holds in flight (msgbase/in_flight.h), asked through `fd`, an open of
// P.SDA (named `sda`), halving a marked range. Throws StepFailed.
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

class Checker {
 public:
  // Waits `timeout` seconds for each lock a snapshot takes; reports the
  // messages analysed through `progress` when given (a stop is thrown).
  Checker(msgbase::OpenBase& base, int16_t timeout, Progress* progress = nullptr);

  // Analyses the base with `status`, the two tables and the file lengths,
  // all read under one hold of the status lock (the caller's, or a
  // snapshot's). Forgets the findings of an earlier analysis. Blocks that
  // `data_in_flight` (when given, per P.SDA entry) marks as a writer's
  // reservation in flight are reported as such (CheckKind::in_flight), not
  // as leaks. Throws StepFailed.
  void analyse(const msgbase::BaseStatus& status, const TableFile& data_table,
               const TableFile& header_table, const FileLengths& lengths,
               const std::vector<bool>* data_in_flight = nullptr);
  // analyse over read_snapshot, the locks let go meanwhile; taken and
  // analysed again (up to three times in all) when the base was rewritten
  // during the analysis (its status changed other than by adds).
  void analyse_snapshot(TableFile& data_table, TableFile& header_table);

  const std::vector<CheckItem>& damage() const { return damage_; }
  const std::vector<CheckItem>& leaks() const { return leaks_; }
  // Data blocks counted but not (or not yet all) used that a writer holds
  // in flight: the reservation of a message being added, no leak.
  const std::vector<CheckItem>& in_flight() const { return in_flight_; }
  // Every item: damage, then leaks, then reservations in flight.
  std::vector<CheckItem> items() const;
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
  int64_t data_users(uint64_t b) const;
  // Whether a message uses header block b (b below header_slots()).
  uint64_t header_slots() const { return header_claimed_.size(); }
  bool header_used(uint64_t b) const { return header_claimed_[b]; }

 private:
  // A message whose last data block holds non-zero bytes after its data,
  // for the fill check once all counts are known.
  struct DirtyFill {
    uint32_t number = 0;
    uint32_t position = 0;
    uint64_t block = 0;  // the block holding the last data byte
    uint64_t where = 0;  // offset in P.SDT of the first non-zero fill byte
  };

  // Records a problem about the message being checked (if any: see
  // concern_); the caller may fill in the blocks or the other message.
  CheckItem& add_damage(CheckCode code, std::string sentence, bool mendable = false);
  CheckItem& add_leak(CheckCode code, std::string sentence);
  CheckItem& add(std::vector<CheckItem>& list, CheckKind kind, CheckCode code,
                 std::string sentence);
  bool zero_bytes(platform::Stream& s, const std::string& name, uint64_t from, uint64_t to,
                  uint64_t file_length, uint64_t& where);
  void check_base_header();
  void check_index_count();
  void size_arrays();
  // The message the cursor has just read (`read`, its next() result).
  void check_message(const HeaderCursor& cursor, int16_t read);
  // The parts of check_message: the entry's number (against the last
  // number and the one before), then the loaded header, its blocks and its
  // data.
  void check_number(const std::string& label, uint32_t pos, uint32_t number);
  void check_header(const std::string& label, const msgbase::MessageRecord& msg, bool placed);
  void claim_header_blocks(const std::string& label, uint64_t first, uint64_t count);
  // The number of the index entry at `position`, read again (0 when it
  // can't be): only a finding about an earlier message needs it.
  uint32_t number_at(uint32_t position);
  // The header blocks the message at `position` claims, read again: false
  // when it claims none (its entry or header can't be read, or misplaced).
  bool claimed_blocks(uint32_t position, uint64_t& first, uint64_t& count);
  // Names the message each shared header block was claimed by first, in the
  // items claim_header_blocks kept (one more pass over the messages, made
  // only when a block is shared).
  void name_sharers();
  void count_user(uint64_t b);
  void check_data(const std::string& label, const msgbase::MessageRecord& msg);
  void finish_data_counts();
  void check_data_fill();
  void check_header_table();

  msgbase::OpenBase& base_;
  int16_t timeout_;
  Progress* progress_;
  std::string shd_, sdt_, sid_, sda_, sha_;
  msgbase::BaseStatus status_;
  const TableImage* data_table_ = nullptr;
  const TableImage* header_table_ = nullptr;
  uint64_t shd_length_ = 0, sdt_length_ = 0, sid_length_ = 0;
  uint32_t listed_ = 0;
  uint32_t highest_number_ = 0;
  uint64_t data_entries_ = 0;  // entries of P.SDA
  uint64_t data_slots_ = 0;
  std::optional<uint32_t> previous_number_;
  // The message that problems found now concern: position (-1: none), number.
  int64_t concern_position_ = -1;
  uint32_t concern_number_ = 0;
  // Per header slot: whether a message uses it.
  std::vector<bool> header_claimed_;
  // Per data slot: how many messages use it; from kManyUsers on, the rest
  // are counted in more_users_.
  static constexpr uint16_t kManyUsers = 0xFFFF;
  std::vector<uint16_t> data_users_;
  std::map<uint64_t, uint32_t> more_users_;
  // Indices in damage_ of the shared-header items name_sharers completes.
  std::vector<size_t> shares_;
  std::vector<DirtyFill> dirty_fills_;
  std::vector<CheckItem> damage_;
  std::vector<CheckItem> leaks_;
  std::vector<CheckItem> in_flight_;
  const std::vector<bool>* data_in_flight_ = nullptr;  // during analyse()
};

}  // namespace msgbase::upkeep
