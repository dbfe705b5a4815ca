/*
 * Compares what a base's messages use with what its tables, index and status say, and reports each
 * difference as damage, leak or in flight. read_snapshot takes status, tables and file lengths
 * together under the status lock; analyse then walks the messages without it, claiming header
 * blocks and counting users of data blocks. Only after that walk can the totals be held against
 * the tables and shared blocks be given an owner. analyse_snapshot repeats both steps when the
 * base changed by more than adds. Failed steps travel as StepFailed; findings gather in three
 * lists that items() joins.
 */
#include <algorithm>
#include <cerrno>
#include <map>
#include <new>
#include <tuple>

#include "msgbase/checker.h"
#include "msgbase/in_flight.h"
#include "msgbase/maintenance.h"
#include "msgbase/reading.h"
#include "platform/retry.h"

namespace msgbase::upkeep {

// Throws StepFailed when the lock or the status can't be had, so a StatusHold that exists has
// both.
StatusHold::StatusHold(msgbase::OpenBase& base, int16_t timeout) : base_(base) {
  if (msgbase::base_lock_status(base_, timeout) != msgbase::LOCK_OK) {
    throw StepFailed{base_.failure};
  }
  if (msgbase::base_read_status(base_, status_) != msgbase::STATUS_OK) {
    // The failure is copied before the unlock, which works on the same base and could replace it.
    // The unlock has to be done here because a destructor does not run for an object whose
    // constructor throws.
    const StepFailed why{base_.failure};
    msgbase::base_unlock_status(base_);
    throw why;
  }
}

using msgbase::BaseFile;
using msgbase::Failure;
using msgbase::kBlockSize;
using msgbase::MessageRecord;
using msgbase::Step;

// Opens the table under the given sharing, waiting up to `timeout`, and reads it whole into the
// image. The descriptor stays in fd_ until it is let go, so the sharing lasts beyond this call.
// With Create::no a missing table is no error: the image is left empty and no descriptor is set.
void TableFile::load(const std::string& name, platform::Access access, platform::Share share,
                     platform::Create create, const std::string& shd, int16_t timeout) {
  name_ = name;
  platform::Result why;
  const int fd = platform::open_shared_waiting(name, access, share, create, timeout,
                                               platform::Timeout::signed_seconds, &why, &shd);
  if (fd < 0) {
    if (why == platform::Result::denied) {
      throw StepFailed{Failure::held(Step::open_file, name, timeout)};
    }
    // Taken straight after the open, before another call can change errno; its error then decides
    // between a missing table and a real failure.
    const Failure failed = Failure::system(Step::open_file, name);
    if (failed.error == ENOENT && create == platform::Create::no) {
      image_.bytes().clear();
      return;
    }
    throw StepFailed{failed};
  }
  fd_.reset(fd);
  reload();
}

// Reads the table again from its start, through the descriptor load() kept, or, when none is held,
// through a plain open that ends with this call and holds no sharing. A file that is gone gives an
// empty image, as in load().
void TableFile::reload() {
  platform::Descriptor plain;
  int fd = fd_.get();
  if (fd < 0) {
    plain.reset(platform::open_plain_read(name_));
    if (!plain.valid()) {
      const Failure failed = Failure::system(Step::open_file, name_);
      if (failed.error != ENOENT) throw StepFailed{failed};
      image_.bytes().clear();
      return;
    }
    fd = plain.get();
  }
  const int64_t length = platform::file_length(fd);
  if (length < 0) throw StepFailed{Failure::system(Step::measure_file, name_)};
  // The size comes from the file, so a huge table can exhaust memory; that becomes a StepFailed
  // naming the table, like the other failures here.
  try {
    image_.bytes().resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    throw StepFailed{Failure::because(Step::read_file, name_, "out of memory")};
  }
  // An empty table skips the read: there is nothing to fetch, and data() of an empty vector may be
  // null.
  if (length > 0) read_exactly(fd, name_, image_.bytes().data(), image_.bytes().size(), 0);
}

// Lengths come from the descriptors, which don't see bytes still buffered in a stream, so each
// stream is flushed first. read_snapshot calls this with the status lock held, so that the lengths
// belong to the status read with them.
FileLengths measure_lengths(msgbase::OpenBase& base) {
  auto length_of = [&](platform::Stream& s, BaseFile file) {
    s.flush();
    const int64_t length = platform::file_length(s.fd());
    if (length < 0) {
      throw StepFailed{Failure::system(Step::measure_file, file_name(base.path, file))};
    }
    return static_cast<uint64_t>(length);
  };
  FileLengths lengths;
  lengths.shd = length_of(*base.header, BaseFile::shd);
  lengths.sdt = length_of(*base.data, BaseFile::sdt);
  lengths.sid = length_of(*base.index, BaseFile::sid);
  return lengths;
}

// Finds marked blocks by halving: a range with no mark costs one probe, and a range that has one
// is split until single blocks remain. With only block 5 of 0 to 7 marked, the probes are 0-7,
// 0-3, 4-7, 4-5, 4, 5 and 6-7, and out[5] is set. `count` must be at least 1, as half of an empty
// range is empty again and the splitting would not end; `out` must reach past the last block.
void find_in_flight(int fd, const std::string& sda, uint64_t first, uint64_t count,
                    std::vector<bool>& out) {
  const platform::Result r = msgbase::data_blocks_in_flight(fd, first, count);
  if (r == platform::Result::failed) throw StepFailed{Failure::system(Step::read_file, sda)};
  if (r == platform::Result::ok) return;
  if (count == 1) {
    out[first] = true;
    return;
  }
  find_in_flight(fd, sda, first, count / 2, out);
  find_in_flight(fd, sda, first + count / 2, count - count / 2, out);
}

// The hold lives to the end of the function, so both tables, the status and the lengths are taken
// under one status lock. The caller gets them after the lock is released; the messages are read
// without it.
Snapshot read_snapshot(msgbase::OpenBase& base, TableFile& data_table, TableFile& header_table,
                       int16_t timeout) {
  const StatusHold hold(base, timeout);
  const std::string shd = file_name(base.path, BaseFile::shd);
  Snapshot snapshot;
  for (auto [table, file] :
       {std::pair{&data_table, BaseFile::sda}, {&header_table, BaseFile::sha}}) {
    // deny_write keeps the table from being changed by programs that honour the sharing while it
    // is read and its marks are probed.
    table->load(file_name(base.path, file), platform::Access::read_only,
                platform::Share::deny_write, platform::Create::no, shd, timeout);
    if (file == BaseFile::sda) {
      const uint64_t entries = table->image().entries();
      snapshot.data_in_flight.assign(entries, false);
      // A missing table has no descriptor to probe, and find_in_flight must not be given an empty
      // range.
      if (table->fd() >= 0 && entries > 0) {
        find_in_flight(table->fd(), table->name(), 0, entries, snapshot.data_in_flight);
      }
    }
    // Let go before the next table is opened, so the two are not held at once; the image stays in
    // memory.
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
  // A status that went from 10 messages and last number 12 to 11 and 13 passes. A count that fell
  // to 9, or a changed header_base or limit, does not: blocks may then have been released or moved
  // under the analysis.
  return now.header_base == then.header_base && now.limit1 == then.limit1 &&
         now.limit2 == then.limit2 && now.limit3 == then.limit3 &&
         now.last_number >= then.last_number && now.message_count >= then.message_count;
}

}  // namespace

// Messages are read after the status lock is gone, so another program may release blocks while
// they are being checked, and the findings would then describe a mixture. Reading the status again
// tells: after adds alone the counted messages are still the ones analysed and the findings stand,
// otherwise a new snapshot is taken and analysed from the beginning.
void Checker::analyse_snapshot(TableFile& data_table, TableFile& header_table) {
  constexpr int kRounds = 3;
  for (int round = 1;; ++round) {
    const Snapshot snapshot = read_snapshot(base_, data_table, header_table, timeout_);
    analyse(snapshot.status, data_table, header_table, snapshot.lengths, &snapshot.data_in_flight);
    // The third round's findings are kept without looking at the status again, so a base that
    // changes all the time still gets an answer.
    if (round == kRounds) return;
    msgbase::BaseStatus now;
    if (!base_read_status_briefly(base_, now, timeout_)) throw StepFailed{base_.failure};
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

Checker::Checker(msgbase::OpenBase& base, int16_t timeout, Progress* progress)
    : base_(base), timeout_(timeout), progress_(progress) {
  shd_ = file_name(base.path, BaseFile::shd);
  sdt_ = file_name(base.path, BaseFile::sdt);
  sid_ = file_name(base.path, BaseFile::sid);
  sda_ = file_name(base.path, BaseFile::sda);
  sha_ = file_name(base.path, BaseFile::sha);
}

// The tables are kept by pointer, not copied, so the caller's TableFile objects must stay alive
// and unchanged while this runs. `data_in_flight` may be null, in which case no difference is put
// down to a program still posting.
void Checker::analyse(const msgbase::BaseStatus& status, const TableFile& data_table,
                      const TableFile& header_table, const FileLengths& lengths,
                      const std::vector<bool>* data_in_flight) {
  status_ = status;
  data_in_flight_ = data_in_flight;
  data_table_ = &data_table.image();
  header_table_ = &header_table.image();
  shd_length_ = lengths.shd;
  sdt_length_ = lengths.sdt;
  sid_length_ = lengths.sid;
  // Everything an earlier run left is cleared, since analyse_snapshot calls this up to three times
  // on one Checker and only the last run may show. size_arrays clears the block arrays and
  // shares_.
  highest_number_ = 0;
  previous_number_.reset();
  concern_position_ = -1;
  concern_number_ = 0;
  dirty_fills_.clear();
  damage_.clear();
  leaks_.clear();
  in_flight_.clear();

  check_base_header();
  // Sets listed_, which bounds the walk below. Together with size_arrays it must come before the
  // first message is checked, as claims and counts are written into the arrays sized there.
  check_index_count();
  size_arrays();
  HeaderCursor cursor(base_, listed_);
  for (int16_t read = cursor.next(); read != CURSOR_END; read = cursor.next()) {
    if (progress_ != nullptr) progress_->report(PHASE_CHECK, cursor.position(), listed_);
    check_message(cursor, read);
  }
  // The findings from here on concern the tables, so they must not carry the position and number
  // of the last message walked.
  concern_position_ = -1;
  concern_number_ = 0;
  if (progress_ != nullptr) progress_->report(PHASE_CHECK, listed_, listed_);
  // From here on the order matters less among the steps than that the walk is over: an owner, a
  // user count or an unclaimed block is certain only when every listed message has been seen.
  name_sharers();
  finish_data_counts();
  check_data_fill();
  check_header_table();
  // The vector belongs to the caller, in analyse_snapshot to a snapshot that ends with the round,
  // so the pointer must not outlast this call.
  data_in_flight_ = nullptr;
}

bool Checker::unmendable_damage() const {
  return std::any_of(damage_.begin(), damage_.end(),
                     [](const CheckItem& f) { return !f.mendable; });
}

// Damage comes first, then leaks, then blocks in flight, each in the order found. The lists are
// copied, so the result doesn't depend on the Checker afterwards.
std::vector<CheckItem> Checker::items() const {
  std::vector<CheckItem> all = damage_;
  all.insert(all.end(), leaks_.begin(), leaks_.end());
  all.insert(all.end(), in_flight_.begin(), in_flight_.end());
  return all;
}

// Stamps the finding with the message in concern_position_ and concern_number_, so callers set
// those first. The reference returned is good only until the next finding goes into the same list,
// which may move its elements.
CheckItem& Checker::add(std::vector<CheckItem>& list, CheckKind kind, CheckCode code,
                        std::string sentence) {
  CheckItem& found = list.emplace_back();
  found.kind = kind;
  found.code = code;
  found.position = concern_position_;
  found.number = concern_number_;
  found.sentence = std::move(sentence);
  return found;
}

CheckItem& Checker::add_damage(CheckCode code, std::string sentence, bool mendable) {
  CheckItem& found = add(damage_, CheckKind::damage, code, std::move(sentence));
  found.mendable = mendable;
  return found;
}

CheckItem& Checker::add_leak(CheckCode code, std::string sentence) {
  return add(leaks_, CheckKind::leak, code, std::move(sentence));
}

// Tests the bytes from `from` up to but not including `to`. The range is cut at the end of the
// file, and bytes the file doesn't have count as zero: 300 to 512 in a file of 400 bytes reads 100
// bytes. `where` is set only when the result is false, to the offset of the first non-zero byte.
bool Checker::zero_bytes(platform::Stream& s, const std::string& name, uint64_t from, uint64_t to,
                         uint64_t file_length, uint64_t& where) {
  to = std::min(to, file_length);
  uint8_t buf[kBlockSize];
  while (from < to) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, to - from));
    read_exactly(s.fd(), name, buf, n, from);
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
  // Read from the descriptor and decoded afresh, so the header length tested is the one on disk
  // and not taken from the status.
  read_exactly(base_.header->fd(), shd_, raw, sizeof raw, 0, Step::read_base_header);
  const msgbase::BaseHeader head = msgbase::decode_base_header(raw);
  if (head.header_length != msgbase::kStatusRegionLength) {
    add_damage(CHECK_BASE_HEADER_LENGTH, "the base header of " + short_name(shd_) +
                                             " gives a header length of " +
                                             std::to_string(head.header_length) + ", not 32");
  }
  if (status_.header_base < msgbase::kStatusRegionLength) {
    add_damage(CHECK_HEADER_BASE, "the status gives header_base " +
                                      std::to_string(status_.header_base) +
                                      ": message headers would overlap the 32-byte status region");
  }
}

// Decides how many messages can be walked. An index shorter than the count is damage, as counted
// messages are missing; a longer one is only a leak, since entries past the count belong to no
// message.
void Checker::check_index_count() {
  const uint64_t entries = sid_length_ / msgbase::IndexEntry::kSize;
  const uint64_t partial = sid_length_ % msgbase::IndexEntry::kSize;
  const uint64_t count = status_.message_count;
  // The smaller of the two keeps the walk inside the index: with 10 messages counted and 8 whole
  // entries, positions 0 to 7 are checked. The cast loses nothing, as the result is never above
  // message_count.
  listed_ = static_cast<uint32_t>(std::min<uint64_t>(count, entries));
  const std::string sid = short_name(sid_);
  if (count > entries) {
    add_damage(CHECK_COUNT_PAST_INDEX,
               "the status counts " + plural(count, "message", "messages") + " but " + sid +
                   " holds only " + plural(entries, "whole entry", "whole entries"),
               true);
  } else {
    if (entries > count) {
      CheckItem& extra = add_leak(CHECK_INDEX_EXTRA,
                                  sid + " holds " + plural(entries - count, "entry", "entries") +
                                      " beyond the index count of " + std::to_string(count) +
                                      " (an add that did not finish; the next "
                                      "add overwrites them)");
      // Entries count from 0, so the first one beyond the count has the count itself as its
      // position: 8 counted and 10 present gives 8 to 9.
      extra.first = count;
      extra.last = entries - 1;
    }
    if (partial != 0) {
      add_leak(CHECK_INDEX_PARTIAL, sid + " ends in a partial entry of " +
                                        plural(partial, "byte", "bytes") +
                                        " beyond the index count (the next add overwrites it)");
    }
  }
}

void Checker::size_arrays() {
  const uint64_t base = status_.header_base;
  // Rounds up, so a last block cut short counts too: with header_base 32, a P.SHD of 800 bytes has
  // 3 blocks and one of 801 has 4. The comparison first keeps the unsigned subtraction from
  // wrapping when the file ends before header_base.
  const uint64_t shd_blocks =
      shd_length_ > base ? (shd_length_ - base + kBlockSize - 1) / kBlockSize : 0;
  // A readable header starts inside P.SHD and spans fewer than 520 blocks.
  const uint64_t header_slots = std::max<uint64_t>(header_table_->entries(), shd_blocks) + 520;
  // Kept apart from data_slots_: blocks below data_entries_ can be compared with a count in P.SDA,
  // those from there up to data_slots_ can only have their users counted.
  data_entries_ = data_table_->entries();
  // Blocks of P.SDT beyond the table may be used too (the rebuild counts them).
  data_slots_ = std::max<uint64_t>(data_entries_, (sdt_length_ + kBlockSize - 1) / kBlockSize);
  try {
    // At least as long as the table, which check_header_table relies on when it looks up every
    // table entry here without a bounds test.
    header_claimed_.assign(header_slots, false);
    data_users_.assign(data_slots_, 0);
    more_users_.clear();
    shares_.clear();
  } catch (const std::bad_alloc&) {
    throw StepFailed{
        Failure::because(Step::read_file, base_.path, "out of memory for the block tables")};
  }
}

// Goes as far as the message can be read. Without an index entry nothing more can be said; without
// a header the number and the offset are still checked; only a readable header leads on to its
// blocks and data. A message that stops early claims and counts nothing, so the blocks it used may
// show up as unused.
void Checker::check_message(const HeaderCursor& cursor, int16_t read) {
  const uint32_t pos = cursor.position();
  const MessageRecord& msg = cursor.record();
  concern_position_ = pos;
  // The number isn't known until the index entry is read; 0 keeps the previous message's number
  // off a finding made before that.
  concern_number_ = 0;
  if (read == CURSOR_NO_INDEX_ENTRY) {
    add_damage(CHECK_INDEX_UNREADABLE, "the index entry at position " + std::to_string(pos) +
                                           " of " + short_name(sid_) + " can't be read");
    return;
  }
  const msgbase::IndexEntry entry = msg.index;
  const std::string label = message_label(entry.number, pos);
  concern_number_ = entry.number;
  check_number(label, pos, entry.number);

  const uint64_t offset = entry.header_offset;
  const uint64_t base = status_.header_base;
  // The order of the two tests matters, as an offset below header_base would wrap in the
  // subtraction. With header_base 32, offset 544 is 512 bytes on and fits; 600 is 568 bytes on, 56
  // past a block boundary, and doesn't.
  const bool placed = offset >= base && (offset - base) % kBlockSize == 0;
  if (!placed) {
    add_damage(CHECK_HEADER_MISPLACED, label + " has its header at offset " +
                                           std::to_string(offset) + ", which is not header_base (" +
                                           std::to_string(base) +
                                           ") plus a whole number of blocks");
  }

  if (read == CURSOR_NO_HEADER) {
    add_damage(CHECK_HEADER_UNREADABLE,
               label + ": its header at offset " + std::to_string(offset) + " of " +
                   short_name(shd_) + " can't be read: " + msgbase::cause_text(base_.failure));
    return;
  }
  check_header(label, msg, placed);
}

void Checker::check_number(const std::string& label, uint32_t pos, uint32_t number) {
  if (number == 0) {
    add_damage(CHECK_NUMBER_ZERO, label + " has number 0");
  } else if (number > status_.last_number) {
    add_damage(
        CHECK_NUMBER_PAST_LAST,
        label + " is numbered above the last number given, " + std::to_string(status_.last_number),
        true);
  }
  // An equal number fails as well, so duplicates are found here.
  if (previous_number_ && number <= *previous_number_) {
    CheckItem& found = add_damage(
        CHECK_NUMBERS_NOT_ASCENDING,
        label + " follows message " + std::to_string(*previous_number_) + ": numbers must ascend");
    found.other_position = int64_t{pos} - 1;
    found.other_number = *previous_number_;
  }
  // Set even when the number was out of order, so each message is compared with the last one
  // numbered before it: 5, 9, 3, 4 gives one finding, for 3, and not a second for 4.
  previous_number_ = number;
  highest_number_ = std::max(highest_number_, number);
}

void Checker::check_header(const std::string& label, const MessageRecord& msg, bool placed) {
  const uint64_t offset = msg.index.header_offset;
  const uint64_t base = status_.header_base;
  if (msg.header.number != msg.index.number) {
    add_damage(CHECK_HEADER_NUMBER,
               label + ": its header is numbered " + std::to_string(msg.header.number));
  }

  // What the fields really take; the reader stops at the first field that
  // ends at or beyond `length`, so this is never below it.
  const uint64_t content = header_content_length(msg);
  if (content != msg.header.length) {
    add_damage(CHECK_HEADER_FIELDS_LONG,
               label + ": its header fields take " + std::to_string(content) +
                   " bytes, more than the header length of " + std::to_string(msg.header.length));
  }
  // Whole blocks are taken for what the fields really need, not for the length the header gives:
  // 256 bytes are 1 block, 300 are 2.
  const uint64_t blocks = (content + kBlockSize - 1) / kBlockSize;
  // A misplaced header has no block number of its own, and one below header_base would wrap here,
  // so it claims nothing.
  if (placed) claim_header_blocks(label, (offset - base) / kBlockSize, blocks);

  uint64_t where = 0;
  // The fill runs from the end of the fields to the end of the last block: bytes 300 to 511
  // counted from the header's offset when the content is 300. It is measured from that offset, so
  // it works for a misplaced header too.
  if (!zero_bytes(*base_.header, shd_, offset + content, offset + blocks * kBlockSize, shd_length_,
                  where)) {
    add_damage(CHECK_HEADER_FILL,
               label + ": the fill after its header holds non-zero bytes (from offset " +
                   std::to_string(where) + " of " + short_name(shd_) + ")");
  }
  check_data(label, msg);
}

// Marks the blocks as claimed by this message and reports those that the table doesn't mark used
// or that an earlier message claimed. The states are collected first and reported afterwards,
// because a run can be worded only once its end is known.
void Checker::claim_header_blocks(const std::string& label, uint64_t first, uint64_t count) {
  const TableImage& table = *header_table_;
  // Per block: whether the table marks it, and whether a message claimed it
  // before. Consecutive blocks alike make one sentence.
  enum class Marking : uint8_t { used, marked_free, beyond_table };
  struct State {
    Marking marking = Marking::used;
    bool claimed_before = false;
  };
  std::vector<State> states(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t b = first + i;
    states[i].marking = b >= table.entries() ? Marking::beyond_table
                        : table.get(b) == 0  ? Marking::marked_free
                                             : Marking::used;
    // Blocks beyond the array have no claim to look up or set; their marking is still reported.
    if (b >= header_claimed_.size()) continue;
    states[i].claimed_before = header_claimed_[b];
    header_claimed_[b] = true;
  }
  // Blocks marked used give no key and so break a run. For blocks 4 to 7 found used, free, free
  // and beyond the table, there are two findings: 5 to 6 marked free, and 7 past the end.
  for_each_run(
      count,
      [&](uint64_t i) -> std::optional<Marking> {
        if (states[i].marking == Marking::used) return std::nullopt;
        return states[i].marking;
      },
      [&](uint64_t a, uint64_t b, Marking marking) {
        const std::string range = blocks_text(first + a, first + b);
        const std::string verb = a == b ? " is" : " are";
        const bool marked_free = marking == Marking::marked_free;
        CheckItem& found = add_damage(
            marked_free ? CHECK_HEADER_MARKED_FREE : CHECK_HEADER_PAST_TABLE,
            label + ": its header " + range + verb +
                (marked_free ? " marked free in " : " beyond the end of ") + short_name(sha_) +
                (marked_free ? " (the next add may overwrite " : " (the next add overwrites ") +
                (a == b ? "it" : "them") + ")",
            true);
        // Runs count from the message's first block, while the finding gives block numbers of the
        // table.
        found.first = first + a;
        found.last = first + b;
      });
  // Which message claimed them is found once all are checked (name_sharers):
  // an item is kept in its place meanwhile.
  for_each_run(
      count,
      [&](uint64_t i) -> std::optional<bool> {
        if (!states[i].claimed_before) return std::nullopt;
        return true;
      },
      [&](uint64_t a, uint64_t b, bool) {
        // Only the label goes in for now; name_sharers builds the sentence on it.
        CheckItem& found = add_damage(CHECK_HEADER_SHARED, label);
        found.first = first + a;
        found.last = first + b;
        // An index rather than a pointer, as damage_ may move its elements when it grows. Items
        // are only appended during the walk, so shares_ ascends, which name_sharers depends on.
        shares_.push_back(damage_.size() - 1);
      });
}

// Works out a message's header blocks again from the files, with the same tests and rounding that
// check_message and check_header use before claiming, so a message that claimed nothing gives
// false here. `first` and `count` are set only on true.
bool Checker::claimed_blocks(uint32_t position, uint64_t& first, uint64_t& count) {
  MessageRecord msg;
  msgbase::ScopedRecord guard(msg);
  msg.index_position = position;
  if (msgbase::find_index_entry(base_, msg) != msgbase::FIND_OK) return false;
  const uint64_t offset = msg.index.header_offset;
  const uint64_t base = status_.header_base;
  if (offset < base || (offset - base) % kBlockSize != 0) return false;
  if (msgbase::read_message_header(base_, msg) != msgbase::READ_OK) return false;
  first = (offset - base) / kBlockSize;
  count = (header_content_length(msg) + kBlockSize - 1) / kBlockSize;
  return true;
}

// Walks the messages a second time to find who claimed each shared block first, which the walk
// itself doesn't record as it keeps one bit per block. The cost arises only when something is
// shared, and the walk stops as soon as every shared block has an owner.
void Checker::name_sharers() {
  if (shares_.empty()) return;
  // Each shared block with the first message that claims it.
  std::map<uint64_t, std::optional<uint32_t>> owners;
  for (size_t i : shares_) {
    // The bare lookup creates an entry with no owner yet. A block shared by several messages is in
    // the map once, so `unowned` counts blocks and not findings.
    for (uint64_t b = damage_[i].first; b <= damage_[i].last; ++b) owners[b];
  }
  size_t unowned = owners.size();
  for (uint32_t pos = 0; pos < listed_ && unowned > 0; ++pos) {
    uint64_t first = 0, count = 0;
    if (!claimed_blocks(pos, first, count)) continue;
    for (uint64_t b = first; b < first + count; ++b) {
      const auto owner = owners.find(b);
      // Positions ascend, so the first message to reach a block keeps it and later ones leave it
      // alone.
      if (owner != owners.end() && !owner->second) {
        owner->second = pos;
        --unowned;
      }
    }
  }
  // Each kept item becomes one per run of blocks that one message claimed
  // first, where it stood.
  std::vector<CheckItem> named;
  size_t next_share = 0;
  for (size_t i = 0; i < damage_.size(); ++i) {
    // Both lists ascend, so one step along shares_ per kept item is enough; other findings move
    // over unchanged and keep their order.
    if (next_share == shares_.size() || shares_[next_share] != i) {
      named.push_back(std::move(damage_[i]));
      continue;
    }
    ++next_share;
    const CheckItem kept = damage_[i];
    // One item can split: if blocks 10 to 13 are shared, 10 and 11 first claimed at position 2 and
    // the others at position 4, two findings take its place. Each is a copy of the kept item and
    // so still carries the message it was found on.
    for_each_run(
        kept.last - kept.first + 1, [&](uint64_t k) { return owners[kept.first + k]; },
        [&](uint64_t a, uint64_t b, uint32_t other) {
          CheckItem& found = named.emplace_back(kept);
          found.first = kept.first + a;
          found.last = kept.first + b;
          found.other_position = other;
          found.other_number = number_at(other);
          found.sentence = kept.sentence + " shares header " +
                           blocks_text(found.first, found.last) + " with " +
                           message_label(found.other_number, other);
        });
  }
  damage_ = std::move(named);
  shares_.clear();
}

// Gives 0 when the index entry can't be read, the same number check_message uses while it knows
// none.
uint32_t Checker::number_at(uint32_t position) {
  MessageRecord msg;
  msgbase::ScopedRecord guard(msg);
  msg.index_position = position;
  return msgbase::find_index_entry(base_, msg) == msgbase::FIND_OK ? msg.index.number : 0;
}

// Checks where each data field lies and counts this message as a user of the blocks it covers.
// Findings about the file or the table don't stop the counting, so finish_data_counts sees all use
// that fits in the arrays.
void Checker::check_data(const std::string& label, const MessageRecord& msg) {
  const uint64_t data_offset = msg.header.data_offset;
  const size_t fields = std::min<size_t>(msg.header.data_field_count, msg.data_fields.size());
  if (fields == 0) return;
  if (data_offset % kBlockSize != 0) {
    add_damage(CHECK_DATA_UNALIGNED, label + ": its data offset " + std::to_string(data_offset) +
                                         " is not a multiple of 256");
  }
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // blocks counted, inclusive
  uint64_t data_end = 0;
  for (size_t i = 0; i < fields; ++i) {
    const msgbase::DataField& field = msg.data_fields[i];
    // An empty field uses no block, and its last byte, end - 1, would lie before its start.
    if (field.length == 0) continue;
    const uint64_t start = data_offset + field.offset;
    const uint64_t end = start + field.length;
    const std::string name = label + ": data field " + std::to_string(i) + " (bytes " +
                             std::to_string(start) + " to " + std::to_string(end - 1) + ")";
    // Past the end of P.SDT or of P.SDA, the blocks it does lie in still
    // count as used by it.
    if (end > sdt_length_) {
      add_damage(CHECK_DATA_PAST_FILE, name + " reaches past the end of " + short_name(sdt_) +
                                           " (" + plural(sdt_length_, "byte", "bytes") + ")");
    }
    const uint64_t first = start / kBlockSize;
    // Taken from the last byte, not from `end`, so a field that stops on a boundary doesn't reach
    // into the next block: bytes 200 to 299 lie in blocks 0 to 1, bytes 0 to 255 in block 0 alone.
    const uint64_t last = (end - 1) / kBlockSize;
    if (last >= data_entries_) {
      CheckItem& found = add_damage(
          CHECK_DATA_PAST_TABLE,
          name + " lies in data " + blocks_text(std::max(first, data_entries_), last) + ", which " +
              short_name(sda_) + " does not describe (the next add may overwrite " +
              (std::max(first, data_entries_) == last ? "it)" : "them)"),
          true);
      // Only the part beyond the table is named: with 10 entries, a field in blocks 8 to 11 is
      // reported for 10 to 11.
      found.first = std::max(first, data_entries_);
      found.last = last;
    }
    // Cut to the slots there are, since count_user indexes without a test. `first` being below
    // data_slots_ means there is at least one slot, so the subtraction can't wrap.
    if (first < data_slots_) spans.emplace_back(first, std::min(last, data_slots_ - 1));
    data_end = std::max(data_end, end);
  }
  // A message counts once in every block that any of its fields covers.
  std::sort(spans.begin(), spans.end());
  // Sorted spans need only this one mark to count a block once. For 0-3, 2-5 and 5-5, the first
  // counts 0 to 3, the second 4 and 5, and the third nothing.
  uint64_t covered_to = 0;  // blocks below this are counted already
  for (const auto& [first, last] : spans) {
    for (uint64_t b = std::max(first, covered_to); b <= last; ++b) count_user(b);
    covered_to = std::max(covered_to, last + 1);
  }
  // The fill after the data, read now; whether it counts (its block used by
  // this message alone) is known only once every message is counted.
  const uint64_t block = (data_end - 1) / kBlockSize;
  uint64_t where = 0;
  // data_end is 0 when every field is empty; `block` has wrapped then, and this test comes first
  // so that it isn't used. With data ending at 300, the fill checked is bytes 300 to 511.
  if (data_end > 0 && block < data_entries_ &&
      !zero_bytes(*base_.data, sdt_, data_end, (block + 1) * kBlockSize, sdt_length_, where)) {
    dirty_fills_.push_back(DirtyFill{msg.index.number, msg.index_position, block, where});
  }
}

// Keeps the array at 16 bits per block: up to kManyUsers the count is there, and what goes beyond
// is in the map. A block with kManyUsers + 2 users has kManyUsers in the array and 2 in
// more_users_; data_users() adds the two.
void Checker::count_user(uint64_t b) {
  uint16_t& users = data_users_[b];
  if (users < kManyUsers) {
    ++users;
  } else {
    ++more_users_[b];
  }
}

int64_t Checker::data_users(uint64_t b) const {
  const uint16_t users = data_users_[b];
  if (users < kManyUsers) return users;
  const auto more = more_users_.find(b);
  return kManyUsers + (more == more_users_.end() ? 0 : more->second);
}

// Holds the users counted in the walk against P.SDA. A count too low is damage, as a release would
// free a block still in use; one too high only wastes space and is a leak. Blocks past the table's
// end have no count to compare and were reported by check_data.
void Checker::finish_data_counts() {
  const TableImage& table = *data_table_;
  const std::string sda = short_name(sda_);
  // A table of 7 bytes has 3 entries and 1 byte over. That byte is no entry, so the comparison
  // below leaves it out.
  if (table.torn()) {
    add_damage(CHECK_DATA_TABLE_ODD,
               sda + " has an odd length (" + plural(table.bytes().size(), "byte", "bytes") +
                   "): its last entry is incomplete (a write that did not finish)",
               true);
  }
  auto count_of = [&](uint64_t b) { return table.get(b); };
  // Runs with the same count, the same number of users and alike in whether
  // a writer holds the blocks in flight.
  using Key = std::tuple<uint32_t, int64_t, bool>;
  auto in_flight = [&](uint64_t b) {
    return data_in_flight_ != nullptr && b < data_in_flight_->size() && (*data_in_flight_)[b];
  };
  for_each_run(
      data_entries_,
      [&](uint64_t b) -> std::optional<Key> {
        const int64_t users = data_users(b);
        if (count_of(b) == users) return std::nullopt;
        // Unused blocks are one leak whatever their counts.
        if (users == 0) return Key{0xFFFFFFFFu, 0, in_flight(b)};
        return Key{count_of(b), users, in_flight(b)};
      },
      [&](uint64_t first, uint64_t last, const Key& run) {
        const std::string range = "data " + blocks_text(first, last);
        const std::pair<uint32_t, int64_t> key{std::get<0>(run), std::get<1>(run)};
        if (std::get<2>(run) && key.first > key.second) {
          CheckItem& found =
              add(in_flight_, CheckKind::in_flight, CHECK_DATA_IN_FLIGHT,
                  range + " in " + sda +
                      ": reserved by a program that is still posting (marked in flight)");
          found.first = first;
          found.last = last;
        } else if (key.second == 0) {
          CheckItem& found =
              add_leak(CHECK_DATA_UNUSED, range + (first == last ? " is" : " are") +
                                              " marked used in " + sda + " but no message uses " +
                                              (first == last ? "it" : "them"));
          found.first = first;
          found.last = last;
        } else if (key.first < key.second) {
          CheckItem& found =
              add_damage(CHECK_DATA_UNDERCOUNTED,
                         sda + " counts " + range + " " + plural(key.first, "time", "times") +
                             ", but " + plural(key.second, "message uses", "messages use") +
                             (first == last ? " it" : " them") + " (a release would free " +
                             (first == last ? "it" : "them") + " too early)",
                         true);
          found.first = first;
          found.last = last;
        } else {
          CheckItem& found =
              add_leak(CHECK_DATA_OVERCOUNTED,
                       sda + " counts " + range + " " + plural(key.first, "time", "times") +
                           ", but only " + plural(key.second, "message uses", "messages use") +
                           (first == last ? " it" : " them"));
          found.first = first;
          found.last = last;
        }
      });
}

// Runs after all messages are counted, since only then is it known whether a block has a single
// user. The message is put back as the concern for each finding, as the walk that set it is over,
// and is cleared again at the end.
void Checker::check_data_fill() {
  for (const DirtyFill& d : dirty_fills_) {
    // A block that another message shares may hold that message's data.
    if (data_users(d.block) != 1) continue;
    concern_position_ = d.position;
    concern_number_ = d.number;
    add_damage(CHECK_DATA_FILL, message_label(d.number, d.position) +
                                    ": the fill after its data holds non-zero bytes (from offset " +
                                    std::to_string(d.where) + " of " + short_name(sdt_) + ")");
  }
  concern_position_ = -1;
  concern_number_ = 0;
}

void Checker::check_header_table() {
  const TableImage& table = *header_table_;
  const std::string sha = short_name(sha_);
  uint64_t odd = 0, first_odd = 0;
  for (uint64_t b = 0; b < table.entries(); ++b) {
    // The counter goes up only for values above 1, the left test being done first, and its first
    // step notes the entry: for 1, 0, 2, 5 there are 2 such entries and the first is entry 2.
    if (table.get(b) > 1 && odd++ == 0) first_odd = b;
  }
  if (odd > 0) {
    CheckItem& found =
        add_damage(CHECK_HEADER_TABLE_VALUES, sha + " holds " + plural(odd, "entry", "entries") +
                                                  " other than 0 and 1 (the first is entry " +
                                                  std::to_string(first_odd) + ", holding " +
                                                  std::to_string(table.get(first_odd)) + ")");
    found.first = first_odd;
    found.last = first_odd;
  }
  for_each_run(
      table.entries(),
      [&](uint64_t b) -> std::optional<bool> {
        // Any value but 0 counts as used here, so an entry holding 2 that no message claims is
        // reported both for its value and as a leak.
        if (table.get(b) != 0 && !header_claimed_[b]) return true;
        return std::nullopt;
      },
      [&](uint64_t first, uint64_t last, bool) {
        CheckItem& found = add_leak(
            CHECK_HEADER_UNUSED, "header " + blocks_text(first, last) +
                                     (first == last ? " is" : " are") + " marked used in " + sha +
                                     " but no message uses " + (first == last ? "it" : "them"));
        found.first = first;
        found.last = last;
      });
}

}  // namespace msgbase::upkeep

namespace msgbase {

// Returns UPKEEP_OK when the check ran to its end, whatever it found: damage is told by
// result.items, not by the return code. UPKEEP_FAILED is returned when the base can't be opened,
// with the cause in result.failure; a StepFailed thrown later is left to guarded.
int16_t check_base(const std::string& path, const CheckOptions& given, CheckResult& result) {
  const CheckOptions options = upkeep::sized(given);
  return upkeep::guarded(result.failure, [&]() -> int16_t {
    OpenBase base;
    base.path = path;
    if (base_open_read_only(base, options.timeout) != OPEN_OK) {
      result.failure = base.failure;
      return UPKEEP_FAILED;
    }
    ScopedBase closer(base);
    upkeep::Progress progress(options.progress, options.user);
    upkeep::Checker checker(base, options.timeout, &progress);
    upkeep::TableFile data_table(TableKind::data), header_table(TableKind::header);
    checker.analyse_snapshot(data_table, header_table);
    result.messages = checker.messages();
    result.items = checker.items();
    return UPKEEP_OK;
  });
}

}  // namespace msgbase
