/*
 * Compares a message base's index, headers and data with its two block tables and sorts the
 * differences into damage, leaks and blocks in flight. read_snapshot copies the status, tables and
 * lengths under the status lock; Checker::analyse then reads the messages against that copy, and
 * analyse_snapshot repeats both if the base changed by more than adds. Each message claims its
 * blocks in header_owner_ and data_users_, which the later steps compare with the tables, so the
 * messages must be walked first. Findings are collected and the walk goes on, whereas a failure of
 * the check itself is thrown as CantCheck.
 */
#include "tools/checker.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <tuple>

#include "msgbase/in_flight.h"
#include "platform/retry.h"
#include "tools/base_access.h"

namespace mbtool {

// Ends either with the lock held and status_ filled, or with an exception and no lock. The failed
// read unlocks by hand because a destructor does not run for an object whose constructor threw.
StatusHold::StatusHold(msgbase::OpenBase& base) : base_(base) {
  if (msgbase::base_lock_status(base_, kTimeout) != msgbase::LOCK_OK) {
    throw CantCheck{base_.failure};
  }
  if (msgbase::base_read_status(base_, status_) != msgbase::STATUS_OK) {
    // Taken before the unlock, so that the report tells of the failed read whatever the unlock
    // does to base_.failure.
    const CantCheck why{base_.failure};
    msgbase::base_unlock_status(base_);
    throw why;
  }
}

using msgbase::BaseFile;
using msgbase::Failure;
using msgbase::kBlockSize;
using msgbase::MessageRecord;
using msgbase::Step;

// Opens the table with the given access and sharing, then reads it whole through reload. With
// Create::no a missing file is not an error: it becomes an empty table, and the blocks that
// messages use then show up as lying beyond its end.
void TableFile::load(const std::string& name, platform::Access access, platform::Share share,
                     platform::Create create, const std::string& shd) {
  name_ = name;
  platform::Result why;
  const int fd = platform::open_shared_waiting(name, access, share, create, kTimeout,
                                               platform::Timeout::signed_seconds, &why, &shd);
  if (fd < 0) {
    // Still denied after the wait means that someone else holds the file, which gets its own kind
    // of failure; other results are reported from the system error.
    if (why == platform::Result::denied) {
      throw CantCheck{Failure::held(Step::open_file, name, kTimeout)};
    }
    const Failure failed = Failure::system(Step::open_file, name);
    if (failed.error == ENOENT && create == platform::Create::no) {
      bytes_.clear();
      return;
    }
    throw CantCheck{failed};
  }
  fd_.reset(fd);
  reload();
}

// Reads the whole table again, through the held descriptor if there is one, otherwise through one
// opened by name for this call. As in load, a file that doesn't exist gives an empty table.
void TableFile::reload() {
  platform::Descriptor plain;
  int fd = fd_.get();
  if (fd < 0) {
    plain.reset(platform::open_plain_read(name_));
    if (!plain.valid()) {
      const Failure failed = Failure::system(Step::open_file, name_);
      if (failed.error != ENOENT) throw CantCheck{failed};
      bytes_.clear();
      return;
    }
    fd = plain.get();
  }
  const int64_t length = platform::file_length(fd);
  if (length < 0) throw CantCheck{Failure::system(Step::measure_file, name_)};
  // The size comes from the file, so a huge one can exhaust memory; it is turned into a CantCheck
  // like the other failures here.
  try {
    bytes_.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    throw CantCheck{Failure::because(Step::read_file, name_, "out of memory")};
  }
  // An empty file needs no read. A short read is a failure, because a table with its tail missing
  // would be taken for one that lacks those entries.
  if (length > 0 && platform::read_at(fd, bytes_.data(), bytes_.size(), 0) != length) {
    throw CantCheck{Failure::system(Step::read_file, name_)};
  }
}

// Takes no lock itself: read_snapshot calls it while its StatusHold lives, so that the lengths
// belong to the same moment as the status.
FileLengths measure_lengths(msgbase::OpenBase& base) {
  auto length_of = [&](platform::Stream& s, BaseFile file) {
    // Bytes still buffered in the stream are not yet in the file, and the length is taken from the
    // descriptor, so they must be written out first.
    s.flush();
    const int64_t length = platform::file_length(s.fd());
    if (length < 0) {
      throw CantCheck{Failure::system(Step::measure_file, file_name(base.path, file))};
    }
    return static_cast<uint64_t>(length);
  };
  FileLengths lengths;
  lengths.shd = length_of(*base.header, BaseFile::shd);
  lengths.sdt = length_of(*base.data, BaseFile::sdt);
  lengths.sid = length_of(*base.index, BaseFile::sid);
  return lengths;
}

// Marks blocks in flight by halving: a range that is wholly free is settled by one query, and a
// busy one is split until single blocks remain. With 8 blocks and block 5 in flight it asks about
// 0-7, 0-3, 4-7, 4-5, 4, 5 and 6-7. The count must be at least 1, since halving 0 gives 0 again
// and the splitting would not end.
void find_in_flight(int fd, const std::string& sda, uint64_t first, uint64_t count,
                    std::vector<bool>& out) {
  const platform::Result r = msgbase::data_blocks_in_flight(fd, first, count);
  if (r == platform::Result::failed) throw CantCheck{Failure::system(Step::read_file, sda)};
  if (r == platform::Result::ok) return;
  if (count == 1) {
    out[first] = true;
    return;
  }
  find_in_flight(fd, sda, first, count / 2, out);
  // The second half takes the odd block: 5 blocks split into 2 and 3.
  find_in_flight(fd, sda, first + count / 2, count - count / 2, out);
}

// The hold is declared first and lives to the end of the function, so the tables, status and
// lengths are all taken under one lock. The table bytes stay in the caller's two TableFile
// objects, where analyse reads them after let_go.
Snapshot read_snapshot(msgbase::OpenBase& base, TableFile& data_table, TableFile& header_table) {
  const StatusHold hold(base);
  const std::string shd = file_name(base.path, BaseFile::shd);
  Snapshot snapshot;
  for (auto [table, file] :
       {std::pair{&data_table, BaseFile::sda}, {&header_table, BaseFile::sha}}) {
    table->load(file_name(base.path, file), platform::Access::read_only,
                platform::Share::deny_write, platform::Create::no, shd);
    if (file == BaseFile::sda) {
      // An entry takes two bytes, and the division drops an odd last byte: 7 bytes give 3 entries.
      // finish_data_counts reports the odd length.
      const uint64_t entries = table->bytes().size() / 2;
      snapshot.data_in_flight.assign(entries, false);
      // A missing table has no entries to ask about, and find_in_flight must not be given an empty
      // range.
      if (table->fd() >= 0 && entries > 0) {
        find_in_flight(table->fd(), table->name(), 0, entries, snapshot.data_in_flight);
      }
    }
    table->let_go();
  }
  snapshot.status = hold.status();
  snapshot.lengths = measure_lengths(base);
  return snapshot;
}

namespace {

// "message 7 (position 3)": how every finding names a message.
std::string message_label(uint32_t number, uint32_t position) {
  return "message " + std::to_string(number) + " (position " + std::to_string(position) + ")";
}

// Whether `now` follows from `then` by adds alone.
bool only_added_since(const msgbase::BaseStatus& then, const msgbase::BaseStatus& now) {
  // header_base and the three limits must be equal, while the last number and the count may stay
  // or grow. Going from 10 messages to 12 passes; going from 10 to 9 does not.
  return now.header_base == then.header_base && now.limit1 == then.limit1 &&
         now.limit2 == then.limit2 && now.limit3 == then.limit3 &&
         now.last_number >= then.last_number && now.message_count >= then.message_count;
}

}  // namespace

// The messages are read after the status lock is gone, so another program's change could look like
// damage. The snapshot and analysis are therefore repeated, up to three rounds, until the status
// differs by adds alone; adds do no harm because the walk stops at the snapshot's message count.
void Checker::analyse_snapshot(TableFile& data_table, TableFile& header_table) {
  constexpr int kRounds = 3;
  for (int round = 1;; ++round) {
    const Snapshot snapshot = read_snapshot(base_, data_table, header_table);
    analyse(snapshot.status, data_table, header_table, snapshot.lengths, &snapshot.data_in_flight);
    // The last round's findings stand without another look at the status, so a busy base can't
    // keep the check going for ever.
    if (round == kRounds) return;
    msgbase::BaseStatus now;
    if (!read_status_briefly(base_, now)) throw CantCheck{base_.failure};
    if (only_added_since(snapshot.status, now)) return;
  }
}

std::string blocks_text(uint64_t first, uint64_t last) {
  if (first == last) return "block " + std::to_string(first);
  return "blocks " + std::to_string(first) + " to " + std::to_string(last);
}

std::string plural(uint64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

Checker::Checker(msgbase::OpenBase& base) : base_(base) {
  shd_ = file_name(base.path, BaseFile::shd);
  sdt_ = file_name(base.path, BaseFile::sdt);
  sid_ = file_name(base.path, BaseFile::sid);
  sda_ = file_name(base.path, BaseFile::sda);
  sha_ = file_name(base.path, BaseFile::sha);
}

// Keeps pointers to the tables' bytes instead of copies, so both tables must stay unchanged during
// the call. data_in_flight may be null, in which case no block counts as in flight.
void Checker::analyse(const msgbase::BaseStatus& status, const TableFile& data_table,
                      const TableFile& header_table, const FileLengths& lengths,
                      const std::vector<bool>* data_in_flight) {
  status_ = status;
  data_in_flight_ = data_in_flight;
  data_table_ = &data_table.bytes();
  header_table_ = &header_table.bytes();
  shd_length_ = lengths.shd;
  sdt_length_ = lengths.sdt;
  sid_length_ = lengths.sid;
  // Results of an earlier run are dropped here, which lets analyse_snapshot use the same Checker
  // for each round.
  highest_number_ = 0;
  previous_number_.reset();
  dirty_fills_.clear();
  damage_.clear();
  leaks_.clear();
  in_flight_.clear();

  // The order matters: check_index_count sets listed_, size_arrays makes the arrays that
  // check_message writes to, and finish_data_counts turns data_users_ into the counts that
  // check_data_fill needs. check_header_table needs the header claims of all the messages.
  check_base_header();
  check_index_count();
  size_arrays();
  for (uint32_t pos = 0; pos < listed_; ++pos) check_message(pos);
  finish_data_counts();
  check_data_fill();
  check_header_table();
  // The vector belongs to the caller's snapshot, which is gone after the round, so the pointer is
  // not kept.
  data_in_flight_ = nullptr;
}

// One finding without the mendable mark is enough; an empty damage list gives false.
bool Checker::unmendable_damage() const {
  return std::any_of(damage_.begin(), damage_.end(), [](const Finding& f) { return !f.mendable; });
}

// Looks for a non-zero byte in [from, to), at most one block per read, and sets `where` only when
// it returns false. An empty range counts as zero.
bool Checker::zero_bytes(platform::Stream& s, const std::string& name, uint64_t from, uint64_t to,
                         uint64_t file_length, uint64_t& where) {
  // Fill that the file doesn't reach counts as zero: for 300 to 512 in a file of 400 bytes, bytes
  // 300 to 399 are read.
  to = std::min(to, file_length);
  uint8_t buf[kBlockSize];
  while (from < to) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, to - from));
    // The range lies within the measured length, so a short read is an error, for instance when
    // the file has shrunk since; it must not pass as zero bytes.
    if (platform::read_at(s.fd(), buf, n, static_cast<int64_t>(from)) != static_cast<ssize_t>(n)) {
      Failure failed = Failure::system(Step::read_file, name);
      failed.offset = static_cast<int64_t>(from);
      throw CantCheck{failed};
    }
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] != 0) {
        where = from + i;
        return false;
      }
    }
    from += n;
  }
  return true;
}

void Checker::check_base_header() {
  uint8_t raw[msgbase::BaseHeader::kSize] = {};
  if (platform::read_at(base_.header->fd(), raw, sizeof raw, 0) != sizeof raw) {
    throw CantCheck{Failure::system(Step::read_base_header, shd_)};
  }
  const msgbase::BaseHeader head = msgbase::decode_base_header(raw);
  if (head.header_length != msgbase::kStatusRegionLength) {
    add_damage("the base header of " + short_name(shd_) + " gives a header length of " +
               std::to_string(head.header_length) + ", not 32");
  }
  // The smallest good value equals the region length: 32 passes and 31 is reported. This value
  // comes from the snapshot, while the header length above is read from the file now.
  if (status_.header_base < msgbase::kStatusRegionLength) {
    add_damage("the status gives header_base " + std::to_string(status_.header_base) +
               ": message headers would overlap the 32-byte status region");
  }
}

void Checker::check_index_count() {
  const uint64_t entries = sid_length_ / msgbase::IndexEntry::kSize;
  const uint64_t partial = sid_length_ % msgbase::IndexEntry::kSize;
  const uint64_t count = status_.message_count;
  // The walk covers the smaller of the two, so it looks up no position beyond the index file. A
  // count of 10 with 8 whole entries lists 8 and is damage; a count of 10 with 12 entries lists 10
  // and reports 2 as a leak.
  listed_ = static_cast<uint32_t>(std::min<uint64_t>(count, entries));
  const std::string sid = short_name(sid_);
  if (count > entries) {
    add_damage("the status counts " + plural(count, "message", "messages") + " but " + sid +
                   " holds only " + plural(entries, "whole entry", "whole entries"),
               true);
  } else {
    if (entries > count) {
      add_leak(sid + " holds " + plural(entries - count, "entry", "entries") +
               " beyond the index count of " + std::to_string(count) +
               " (an add that did not finish; the next add overwrites them)");
    }
    if (partial != 0) {
      add_leak(sid + " ends in a partial entry of " + plural(partial, "byte", "bytes") +
               " beyond the index count (the next add overwrites it)");
    }
  }
}

void Checker::size_arrays() {
  const uint64_t base = status_.header_base;
  // Rounded up so that a partial last block counts: base 32 and length 1000 leave 968 bytes, which
  // is 4 blocks. The comparison keeps the unsigned subtraction from wrapping when the file ends
  // before header_base.
  const uint64_t shd_blocks =
      shd_length_ > base ? (shd_length_ - base + kBlockSize - 1) / kBlockSize : 0;
  // A readable header starts inside P.SHD and spans fewer than 520 blocks.
  const uint64_t header_slots = std::max<uint64_t>(header_table_->size(), shd_blocks) + 520;
  data_entries_ = data_table_->size() / 2;
  // Blocks of P.SDT beyond the table may be used too (the rebuild counts them).
  data_slots_ = std::max<uint64_t>(data_entries_, (sdt_length_ + kBlockSize - 1) / kBlockSize);
  try {
    header_owner_.assign(header_slots, 0);
    // The extra slot takes the -1 that check_data writes one past the last block of a span, which
    // can be block data_slots_ - 1.
    data_users_.assign(data_slots_ + 1, 0);
  } catch (const std::bad_alloc&) {
    throw CantCheck{
        Failure::because(Step::read_file, base_.path, "out of memory for the block tables")};
  }
}

// Checks one index position: its entry, then its header, then its data. An entry or header that
// can't be read ends the work early, so that message claims no blocks, and those it uses may also
// be listed later as leaks.
void Checker::check_message(uint32_t pos) {
  MessageRecord msg;
  msgbase::ScopedRecord guard(msg);
  msg.index_position = pos;
  if (msgbase::find_index_entry(base_, msg) != msgbase::FIND_OK) {
    add_damage("the index entry at position " + std::to_string(pos) + " of " + short_name(sid_) +
               " can't be read");
    return;
  }
  const msgbase::IndexEntry entry = msg.index;
  const std::string label = message_label(entry.number, pos);
  if (entry.number == 0) {
    add_damage(label + " has number 0");
  } else if (entry.number > status_.last_number) {
    add_damage(
        label + " is numbered above the last number given, " + std::to_string(status_.last_number),
        true);
  }
  if (previous_number_ && entry.number <= *previous_number_) {
    add_damage(label + " follows message " + std::to_string(*previous_number_) +
               ": numbers must ascend");
  }
  // Updated even after a number out of order, so each entry is compared with its direct neighbour:
  // 5, 3, 4 gives one finding, for 3. Equal numbers are reported as well.
  previous_number_ = entry.number;
  highest_number_ = std::max(highest_number_, entry.number);

  const uint64_t offset = entry.header_offset;
  const uint64_t base = status_.header_base;
  // The first test guards the unsigned subtraction. With base 32, offset 544 is placed (512 is two
  // blocks) and offset 500 is not (468 leaves 212).
  const bool placed = offset >= base && (offset - base) % kBlockSize == 0;
  if (!placed) {
    add_damage(label + " has its header at offset " + std::to_string(offset) +
               ", which is not header_base (" + std::to_string(base) +
               ") plus a whole number of blocks");
  }

  if (msgbase::read_message_header(base_, msg) != msgbase::READ_OK) {
    add_damage(label + ": its header at offset " + std::to_string(offset) + " of " +
               short_name(shd_) + " can't be read: " + msgbase::cause_text(base_.failure));
    return;
  }
  if (msg.header.number != entry.number) {
    add_damage(label + ": its header is numbered " + std::to_string(msg.header.number));
  }

  // What the fields really take; the reader stops at the first field that
  // ends at or beyond `length`, so this is never below it.
  uint64_t content = msgbase::MessageHeader::kSize +
                     uint64_t{msgbase::DataField::kSize} * msg.header.data_field_count;
  for (const msgbase::HeaderField& head : msg.field_heads) {
    content += msgbase::HeaderField::kSize + head.length;
  }
  if (content != msg.header.length) {
    add_damage(label + ": its header fields take " + std::to_string(content) +
               " bytes, more than the header length of " + std::to_string(msg.header.length));
  }
  // Counted from what the fields take, not from the stated length, so blocks that an overlong
  // header runs into are claimed too. A content of 300 bytes makes 2 blocks.
  const uint64_t blocks = (content + kBlockSize - 1) / kBlockSize;
  // A header off the block grid has no block number to claim; its place is already reported as
  // damage.
  if (placed) claim_header_blocks(label, pos, (offset - base) / kBlockSize, blocks);

  uint64_t where = 0;
  if (!zero_bytes(*base_.header, shd_, offset + content, offset + blocks * kBlockSize, shd_length_,
                  where)) {
    add_damage(label + ": the fill after its header holds non-zero bytes (from offset " +
               std::to_string(where) + " of " + short_name(shd_) + ")");
  }
  check_data(label, msg);
}

// Records the message as owner of its header blocks and reports those that the table doesn't mark
// used or that an earlier message has claimed. `first` is a block number counted from header_base.
void Checker::claim_header_blocks(const std::string& label, uint32_t pos, uint64_t first,
                                  uint64_t count) {
  const std::vector<uint8_t>& table = *header_table_;
  // Per block: whether the table marks it, and the message that claimed it
  // before (if any). Consecutive blocks alike in both make one sentence.
  enum class Marking : uint8_t { used, marked_free, beyond_table };
  struct State {
    Marking marking = Marking::used;
    std::optional<uint32_t> earlier;
  };
  std::vector<State> states(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t b = first + i;
    states[i].marking = b >= table.size() ? Marking::beyond_table
                        : table[b] == 0   ? Marking::marked_free
                                          : Marking::used;
    // Blocks past the sized array still get their marking reported, but no owner can be kept for
    // them.
    if (b >= header_owner_.size()) continue;
    // Holds the position plus 1, so that 0 can mean unclaimed and position 0 is stored as 1. The
    // first claimant stays, so a third message on the same block is also reported against the
    // first.
    uint32_t& owner = header_owner_[b];
    if (owner != 0) {
      states[i].earlier = owner - 1;
    } else {
      owner = pos + 1;
    }
  }
  // The markings and the earlier owners are grouped in separate passes, as their runs can differ:
  // of blocks 4 to 6, two may be marked free and another two shared. The callbacks get offsets, to
  // which `first` is added for the sentence.
  for_each_run(
      count,
      [&](uint64_t i) -> std::optional<Marking> {
        if (states[i].marking == Marking::used) return std::nullopt;
        return states[i].marking;
      },
      [&](uint64_t a, uint64_t b, Marking marking) {
        const std::string range = blocks_text(first + a, first + b);
        const std::string verb = a == b ? " is" : " are";
        if (marking == Marking::marked_free) {
          add_damage(label + ": its header " + range + verb + " marked free in " +
                         short_name(sha_) + " (the next add may overwrite " +
                         (a == b ? "it" : "them") + ")",
                     true);
        } else {
          add_damage(label + ": its header " + range + verb + " beyond the end of " +
                         short_name(sha_) + " (the next add overwrites " +
                         (a == b ? "it" : "them") + ")",
                     true);
        }
      });
  for_each_run(
      count, [&](uint64_t i) -> std::optional<uint32_t> { return states[i].earlier; },
      [&](uint64_t a, uint64_t b, uint32_t other) {
        add_damage(label + " shares header " + blocks_text(first + a, first + b) + " with " +
                   message_label(number_at(other), other));
      });
}

// header_owner_ keeps positions, so the number for a sentence is looked up in the index again. An
// entry that can't be read gives 0 and does not stop the check.
uint32_t Checker::number_at(uint32_t position) {
  MessageRecord msg;
  msgbase::ScopedRecord guard(msg);
  msg.index_position = position;
  return msgbase::find_index_entry(base_, msg) == msgbase::FIND_OK ? msg.index.number : 0;
}

// Reports fields that lie outside P.SDT or the table, and adds this message to data_users_ as
// differences at the edges of its block ranges. The counts are not usable until finish_data_counts
// has summed them.
void Checker::check_data(const std::string& label, const MessageRecord& msg) {
  const uint64_t data_offset = msg.header.data_offset;
  // The smaller of the two keeps the loop inside data_fields when the header states more fields
  // than were read.
  const size_t fields = std::min<size_t>(msg.header.data_field_count, msg.data_fields.size());
  if (fields == 0) return;
  if (data_offset % kBlockSize != 0) {
    add_damage(label + ": its data offset " + std::to_string(data_offset) +
               " is not a multiple of 256");
  }
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // blocks counted, inclusive
  uint64_t data_end = 0;
  for (size_t i = 0; i < fields; ++i) {
    const msgbase::DataField& field = msg.data_fields[i];
    // An empty field covers no block, and end - 1 below would fall before its start.
    if (field.length == 0) continue;
    const uint64_t start = data_offset + field.offset;
    const uint64_t end = start + field.length;
    const std::string name = label + ": data field " + std::to_string(i) + " (bytes " +
                             std::to_string(start) + " to " + std::to_string(end - 1) + ")";
    // Past the end of P.SDT or of P.SDA, the blocks it does lie in still
    // count as used by it.
    if (end > sdt_length_) {
      add_damage(name + " reaches past the end of " + short_name(sdt_) + " (" +
                 plural(sdt_length_, "byte", "bytes") + ")");
    }
    // Both ends are inclusive: bytes 500 to 519 touch blocks 1 and 2.
    const uint64_t first = start / kBlockSize;
    const uint64_t last = (end - 1) / kBlockSize;
    if (last >= data_entries_) {
      add_damage(name + " lies in data " + blocks_text(std::max(first, data_entries_), last) +
                     ", which " + short_name(sda_) +
                     " does not describe (the next add may overwrite " +
                     (std::max(first, data_entries_) == last ? "it)" : "them)"),
                 true);
    }
    // Cut to the array; a span wholly beyond it isn't counted. With no slots the test fails first,
    // so data_slots_ - 1 can't wrap.
    if (first < data_slots_) spans.emplace_back(first, std::min(last, data_slots_ - 1));
    data_end = std::max(data_end, end);
  }
  // A message counts once in every block that any of its fields covers.
  std::sort(spans.begin(), spans.end());
  // A single mark is enough because the spans are sorted by first block. Spans 2-4 and 4-6 give +1
  // at 2 and -1 at 5, then +1 at 5 and -1 at 7, so block 4 counts once.
  uint64_t covered_to = 0;  // blocks below this are counted already
  for (const auto& [first, last] : spans) {
    const uint64_t from = std::max(first, covered_to);
    if (from > last) continue;
    ++data_users_[from];
    --data_users_[last + 1];
    covered_to = last + 1;
  }
  // The fill after the data, read now; whether it counts (its block used by
  // this message alone) is known only once every message is counted.
  const uint64_t block = (data_end - 1) / kBlockSize;
  uint64_t where = 0;
  if (data_end > 0 && block < data_entries_ &&
      !zero_bytes(*base_.data, sdt_, data_end, (block + 1) * kBlockSize, sdt_length_, where)) {
    dirty_fills_.push_back(DirtyFill{msg.index.number, msg.index_position, block, where});
  }
}

void Checker::finish_data_counts() {
  // data_users_ holds differences; turn them into counts per block.
  int32_t running = 0;
  for (uint64_t b = 0; b < data_slots_; ++b) {
    running += data_users_[b];
    data_users_[b] = running;
  }
  const std::vector<uint8_t>& table = *data_table_;
  const std::string sda = short_name(sda_);
  if (table.size() % 2 != 0) {
    add_damage(sda + " has an odd length (" + plural(table.size(), "byte", "bytes") +
                   "): its last entry is incomplete (a write that did not finish)",
               true);
  }
  auto count_of = [&](uint64_t b) { return msgbase::get_u16(table.data() + 2 * b); };
  // Runs with the same count and the same number of users.
  // Count, users and whether a writer holds the blocks in flight.
  using Key = std::tuple<uint32_t, int64_t, bool>;
  auto in_flight = [&](uint64_t b) {
    return data_in_flight_ != nullptr && b < data_in_flight_->size() && (*data_in_flight_)[b];
  };
  // Covers the blocks that the table describes; used blocks beyond it were reported by check_data
  // for each field.
  for_each_run(
      data_entries_,
      [&](uint64_t b) -> std::optional<Key> {
        const int64_t users = data_users_[b];
        if (count_of(b) == users) return std::nullopt;
        // Unused blocks are one leak whatever their counts.
        if (users == 0) return Key{0xFFFFFFFFu, 0, in_flight(b)};
        // The in-flight flag is part of the key, so a run breaks where it changes and reserved
        // blocks are not mixed with leaked ones. The special value for unused blocks lies above
        // any 16-bit count, so it also passes the greater-than test below.
        return Key{count_of(b), users, in_flight(b)};
      },
      [&](uint64_t first, uint64_t last, const Key& run) {
        const std::string range = "data " + blocks_text(first, last);
        const std::pair<uint32_t, int64_t> key{std::get<0>(run), std::get<1>(run)};
        // Being in flight excuses a count that is too high, not one that is too low. Count 1 with
        // no users is in flight if marked so and otherwise a leak; count 3 with 2 users likewise;
        // count 1 with 2 users is damage either way.
        if (std::get<2>(run) && key.first > key.second) {
          in_flight_.push_back(range + " in " + sda +
                               ": reserved by a program that is still posting (marked in flight)");
        } else if (key.second == 0) {
          add_leak(range + (first == last ? " is" : " are") + " marked used in " + sda +
                   " but no message uses " + (first == last ? "it" : "them"));
        } else if (key.first < key.second) {
          add_damage(sda + " counts " + range + " " + plural(key.first, "time", "times") +
                         ", but " + plural(key.second, "message uses", "messages use") +
                         (first == last ? " it" : " them") + " (a release would free " +
                         (first == last ? "it" : "them") + " too early)",
                     true);
        } else {
          add_leak(sda + " counts " + range + " " + plural(key.first, "time", "times") +
                   ", but only " + plural(key.second, "message uses", "messages use") +
                   (first == last ? " it" : " them"));
        }
      });
}

// Settles the candidates that check_data stored, so it must come after finish_data_counts. Their
// blocks are all below data_entries_, which keeps the index into data_users_ in range.
void Checker::check_data_fill() {
  for (const DirtyFill& d : dirty_fills_) {
    // A block that another message shares may hold that message's data.
    if (data_users_[d.block] != 1) continue;
    add_damage(message_label(d.number, d.position) +
               ": the fill after its data holds non-zero bytes (from offset " +
               std::to_string(d.where) + " of " + short_name(sdt_) + ")");
  }
}

void Checker::check_header_table() {
  const std::vector<uint8_t>& table = *header_table_;
  const std::string sha = short_name(sha_);
  uint64_t odd = 0, first_odd = 0;
  for (uint64_t b = 0; b < table.size(); ++b) {
    // The counter goes up only for entries above 1, and its old value of 0 picks out the first.
    // Entries 0, 1, 7, 3 give two odd ones, the first being entry 2, holding 7.
    if (table[b] > 1 && odd++ == 0) first_odd = b;
  }
  if (odd > 0) {
    add_damage(sha + " holds " + plural(odd, "entry", "entries") +
               " other than 0 and 1 (the first is entry " + std::to_string(first_odd) +
               ", holding " + std::to_string(table[first_odd]) + ")");
  }
  for_each_run(
      table.size(),
      [&](uint64_t b) -> std::optional<bool> {
        // An odd value such as 7 counts as used here too. size_arrays gave header_owner_ at least
        // as many slots as the table has entries, so the index needs no test, and an owner of 0
        // means that no message claimed the block.
        if (table[b] != 0 && header_owner_[b] == 0) return true;
        return std::nullopt;
      },
      [&](uint64_t first, uint64_t last, bool) {
        add_leak("header " + blocks_text(first, last) + (first == last ? " is" : " are") +
                 " marked used in " + sha + " but no message uses " +
                 (first == last ? "it" : "them"));
      });
}

}  // namespace mbtool
