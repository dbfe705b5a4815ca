// Repair: mends what this library's own order of writes can leave behind
// (leaked blocks, counts that differ from the headers, unfinished index
// entries, a status that lags behind the index), and nothing more.
//
// It holds the status lock and P.SDA and P.SHA deny-all for the whole
// repair, so no writer allocates or adds meanwhile, and rebuilds both
// tables from the headers the index reaches (msgbase/checker.h does the
// reading). A dry run only reads: it holds them only while it reads a
// snapshot of the status and the tables, as check does. Damage of any
// other kind is reported and nothing at all is changed. Data blocks that
// no header uses are freed only when no writer marks them in flight
// (msgbase/in_flight.h), and only with --idle, the sysop's word that no
// other program writes the base: a program that does not mark its
// reservations may be between reserving and adding.
//
// Changes are written in place through the descriptors that hold the locks
// (never by renaming a new file over the old, which would leave a peer
// waiting on the old file), in an order that keeps every intermediate state
// one that check reads: counts raised and blocks freed only where no header
// refers to them, the status, then the index cut; each file is synced
// before the locks are released.
#include <algorithm>
#include <optional>
#include <tuple>

#include "msgbase/checker.h"
#include "msgbase/in_flight.h"
#include "msgbase/maintenance.h"
#include "msgbase/upkeep.h"
#include "platform/file_system.h"
#include "platform/retry.h"

namespace msgbase::upkeep {
namespace {

using msgbase::BaseFile;
using msgbase::Failure;
using msgbase::Step;

// The lines of the result. A change is said as done or, in a dry run, as
// what would be done.
struct Report {
  RepairResult& result;
  bool dry_run = false;

  void change(const std::string& done, const std::string& would, const std::string& rest) {
    result.changes.push_back((dry_run ? would : done) + " " + rest);
  }
  bool unchanged() const { return result.changes.empty(); }
};

std::string range_text(const char* kind, uint64_t first, uint64_t last) {
  return std::string(kind) + " " + blocks_text(first, last);
}
const char* them(uint64_t first, uint64_t last) {
  return first == last ? "it" : "them";
}
const char* uses(uint64_t n) {
  return n == 1 ? "message uses" : "messages use";
}

// What becomes of a header block's entry.
enum class HeaderChange : uint8_t { marked_used, freed, added /* beyond the table's end */ };
// What becomes of a data block's count.
enum class DataAction : uint8_t { none, raise, lower, kept_in_flight, kept_not_idle };

class Repairer {
 public:
  Repairer(msgbase::OpenBase& base, const RepairOptions& options, Report& report,
           Progress& progress)
      : base_(base), options_(options), report_(report), progress_(progress) {
    shd_ = file_name(base.path, BaseFile::shd);
    sid_ = file_name(base.path, BaseFile::sid);
    sda_ = file_name(base.path, BaseFile::sda);
    sha_ = file_name(base.path, BaseFile::sha);
  }

  // The whole repair under the locks: UPKEEP_OK or UPKEEP_DAMAGED. Throws
  // StepFailed when it could not run or stopped part-way, StopAsked when
  // the callback asked to stop during the analysis (before any change).
  int16_t run() {
    Checker checker(base_, options_.timeout, &progress_);
    std::optional<StatusHold> hold;
    if (options_.dry_run) {
      // A reader: the locks are held only while the snapshot is read.
      checker.analyse_snapshot(data_table_, header_table_);
    } else {
      hold.emplace(base_, options_.timeout);
      data_table_.load(sda_, platform::Access::read_write, platform::Share::deny_all,
                       platform::Create::no, shd_, options_.timeout);
      header_table_.load(sha_, platform::Access::read_write, platform::Share::deny_all,
                         platform::Create::no, shd_, options_.timeout);
      checker.analyse(hold->status(), data_table_, header_table_, measure_lengths(base_));
    }
    if (checker.unmendable_damage()) {
      report_.result.damage = checker.damage();
      return UPKEEP_DAMAGED;
    }
    plan_status(checker);
    plan_header_table(checker);
    plan_data_table(checker);
    if (options_.dry_run || report_.unchanged()) return UPKEEP_OK;

    write_table(data_table_, next_data_.bytes());
    write_table(header_table_, next_header_.bytes());
    write_status(hold->status());
    cut_index(checker);

    // What is there now must be sound.
    data_table_.reload();
    header_table_.reload();
    msgbase::BaseStatus now;
    if (msgbase::base_read_status(base_, now) != msgbase::STATUS_OK)
      throw StepFailed{base_.failure};
    Checker after(base_, options_.timeout);
    after.analyse(now, data_table_, header_table_, measure_lengths(base_));
    if (!after.damage().empty()) {
      report_.result.damage = after.damage();
      return UPKEEP_DAMAGED;
    }
    return UPKEEP_OK;
  }

 private:
  void plan_status(const Checker& checker) {
    const msgbase::BaseStatus& s = checker.status();
    next_status_ = s;
    const uint64_t entries = checker.whole_entries();
    if (s.message_count > entries) {
      next_status_.message_count = static_cast<uint32_t>(entries);
      report_.change("lowered", "would lower",
                     "the index count in " + short_name(shd_) + " from " +
                         std::to_string(s.message_count) + " to " + std::to_string(entries) +
                         ", the whole entries " + short_name(sid_) + " holds");
    }
    if (s.last_number < checker.highest_number()) {
      next_status_.last_number = checker.highest_number();
      report_.change("raised", "would raise",
                     "the last number in " + short_name(shd_) + " from " +
                         std::to_string(s.last_number) + " to " +
                         std::to_string(checker.highest_number()) +
                         ", the highest number in the index");
    }
    index_length_ = uint64_t{next_status_.message_count} * msgbase::IndexEntry::kSize;
    if (checker.sid_length() > index_length_) {
      const uint64_t extra = checker.sid_length() - index_length_;
      report_.change("cut", "would cut",
                     short_name(sid_) + " from " + plural(checker.sid_length(), "byte", "bytes") +
                         " to " + std::to_string(index_length_) + ": " +
                         plural(extra, "byte", "bytes") + " beyond the index count of " +
                         std::to_string(next_status_.message_count) +
                         " (an add that did not finish)");
    }
  }

  void plan_header_table(const Checker& checker) {
    const TableImage& table = header_table_.image();
    uint64_t length = table.entries();
    for (uint64_t b = 0; b < checker.header_slots(); ++b) {
      if (checker.header_used(b)) length = std::max(length, b + 1);
    }
    next_header_.assign(length, 0);
    for (uint64_t b = 0; b < length; ++b) {
      next_header_.set(b, b < checker.header_slots() && checker.header_used(b) ? 1 : 0);
    }
    const std::string sha = short_name(sha_);
    for_each_run(
        length,
        [&](uint64_t b) -> std::optional<HeaderChange> {
          const bool used = next_header_.get(b) != 0;
          if (b >= table.entries()) {
            return used ? std::optional(HeaderChange::added) : std::nullopt;
          }
          if (table.get(b) == next_header_.get(b)) return std::nullopt;
          return used ? HeaderChange::marked_used : HeaderChange::freed;
        },
        [&](uint64_t first, uint64_t last, HeaderChange change) {
          const std::string range = range_text("header", first, last);
          switch (change) {
            case HeaderChange::marked_used:
              report_.change("marked", "would mark",
                             range + " used in " + sha + " (a message's header lies there)");
              break;
            case HeaderChange::freed:
              report_.change("freed", "would free",
                             range + " in " + sha + " (no message uses " + them(first, last) + ")");
              break;
            case HeaderChange::added:
              report_.change(
                  "added", "would add",
                  range + " to " + sha + ", marked used (a message's header lies there)");
              break;
          }
        });
  }

  // Every block's count as the table holds it (0 past its end) beside the
  // number of messages that use it (0 past the checked blocks).
  struct DataCounts {
    const TableImage& table;
    const Checker& checker;

    uint64_t entries() const { return table.entries(); }
    int64_t count(uint64_t b) const { return b < entries() ? table.get(b) : 0; }
    int64_t users(uint64_t b) const { return b < checker.data_slots() ? checker.data_users(b) : 0; }
  };

  // The data table in four steps: what becomes of each block's count, which
  // excess counts stay, the new table, and the report of what changes.
  void plan_data_table(const Checker& checker) {
    const DataCounts counts{data_table_.image(), checker};
    std::vector<DataAction> actions = decide_data_actions(counts);
    settle_excess_runs(actions);
    build_data_bytes(counts, actions);
    report_data_changes(counts, actions);
  }

  // Raise where more messages use a block than it counts (or a used block
  // lies past the table's end), lower where fewer do. The table grows to the
  // last block in use.
  std::vector<DataAction> decide_data_actions(const DataCounts& counts) const {
    uint64_t length = counts.entries();
    for (uint64_t b = 0; b < counts.checker.data_slots(); ++b) {
      if (counts.checker.data_users(b) > 0) length = std::max(length, b + 1);
    }
    std::vector<DataAction> actions(length, DataAction::none);
    for (uint64_t b = 0; b < length; ++b) {
      const int64_t users = counts.users(b), count = counts.count(b);
      if (users > 0xFFFF) {
        throw StepFailed{Failure::because(
            Step::read_file, sda_,
            "data block " + std::to_string(b) + " is used by more than 65,535 messages")};
      }
      if (users > count || (b >= counts.entries() && users > 0)) actions[b] = DataAction::raise;
      if (users < count) actions[b] = DataAction::lower;
    }
    return actions;
  }

  // Excess counts marked in flight stay; the others only with --idle.
  void settle_excess_runs(std::vector<DataAction>& actions) {
    for_each_run(
        actions.size(),
        [&](uint64_t b) -> std::optional<bool> {
          if (actions[b] != DataAction::lower) return std::nullopt;
          return true;
        },
        [&](uint64_t first, uint64_t last, bool) { settle_excess(actions, first, last); });
  }

  // The table as it is to be: the users' count where it is raised or
  // lowered, the old count elsewhere.
  void build_data_bytes(const DataCounts& counts, const std::vector<DataAction>& actions) {
    next_data_.assign(actions.size(), 0);
    for (uint64_t b = 0; b < actions.size(); ++b) {
      const bool set = actions[b] == DataAction::raise || actions[b] == DataAction::lower;
      next_data_.set(b, static_cast<uint16_t>(set ? counts.users(b) : counts.count(b)));
    }
  }

  void report_data_changes(const DataCounts& counts, const std::vector<DataAction>& actions) {
    const std::string sda = short_name(sda_);
    if (next_data_.bytes().size() < counts.table.bytes().size()) {
      // Only a write cut short (a power cut, a full disk) leaves half an
      // entry; no writer is between its steps there, as the table is held.
      report_.change("cut", "would cut",
                     sda + " from " + plural(counts.table.bytes().size(), "byte", "bytes") +
                         " to " + std::to_string(next_data_.bytes().size()) +
                         ": its last entry is incomplete (a write that did not finish)");
    }
    using Key = std::tuple<DataAction, int64_t, int64_t>;
    for_each_run(
        actions.size(),
        [&](uint64_t b) -> std::optional<Key> {
          if (actions[b] == DataAction::none) return std::nullopt;
          // Unused blocks are one run whatever their counts.
          const int64_t count = counts.users(b) == 0 ? -1 : counts.count(b);
          return Key{actions[b], count, counts.users(b)};
        },
        [&](uint64_t first, uint64_t last, const Key& key) {
          const auto& [action, count, users] = key;
          report_data_run(counts, first, last, action, count, users);
        });
  }

  // The line of a run of data blocks [first, last] alike in what becomes of
  // them, their count (-1: unused blocks) and their users.
  void report_data_run(const DataCounts& counts, uint64_t first, uint64_t last, DataAction action,
                       int64_t count, int64_t users) {
    const std::string sda = short_name(sda_);
    const std::string range = range_text("data", first, last);
    const std::string it = them(first, last);
    switch (action) {
      case DataAction::raise:
        if (first >= counts.entries()) {
          report_.change("added", "would add",
                         range + " to " + sda + " with the count " + std::to_string(users) + " (" +
                             plural(users, uses(users), uses(users)) + " " + it + ")");
        } else {
          report_.change("raised", "would raise",
                         "the count of " + range + " in " + sda + " from " + std::to_string(count) +
                             " to " + std::to_string(users) + " (" +
                             plural(users, uses(users), uses(users)) + " " + it + ")");
        }
        break;
      case DataAction::lower:
        if (users == 0) {
          report_.change("freed", "would free",
                         range + " in " + sda + " (no message uses " + it + ")");
        } else {
          report_.change("lowered", "would lower",
                         "the count of " + range + " in " + sda + " from " + std::to_string(count) +
                             " to " + std::to_string(users) + " (only " +
                             plural(users, uses(users), uses(users)) + " " + it + ")");
        }
        break;
      case DataAction::kept_in_flight:
        report_.result.kept.push_back(range + " in " + sda + ": reserved by a program that is " +
                                      "still posting (marked in flight); left as " +
                                      (first == last ? "it is" : "they are"));
        break;
      case DataAction::kept_not_idle:
        report_.result.kept.push_back(
            range + " in " + sda + ": " +
            (users == 0 ? "marked used, but no message uses " + it
                        : "counted more often than messages use " + it) +
            ", and no program marks " + it +
            " in flight; a program that does not mark its reservations (the BBS) may "
            "still be writing " +
            it + ". Run mbtool repair --idle while no other program writes the base");
        break;
      case DataAction::none:
        break;
    }
  }

  // Decides blocks [first, last] that are counted more often than used: kept
  // when marked in flight, else lowered with --idle and kept without.
  void settle_excess(std::vector<DataAction>& actions, uint64_t first, uint64_t last) {
    const DataAction unmarked = options_.idle ? DataAction::lower : DataAction::kept_not_idle;
    // A dry run holds no open of the table by now: it asks through one of
    // its own.
    platform::Descriptor own;
    int fd = data_table_.fd();
    if (fd < 0) {
      own.reset(platform::open_plain_read(sda_));
      fd = own.get();
    }
    auto marked = [&](uint64_t from, uint64_t count) {
      if (fd < 0) return false;
      const platform::Result r = msgbase::data_blocks_in_flight(fd, from, count);
      if (r == platform::Result::failed) throw StepFailed{Failure::system(Step::read_file, sda_)};
      return r == platform::Result::denied;
    };
    if (!marked(first, last - first + 1)) {
      for (uint64_t b = first; b <= last; ++b) actions[b] = unmarked;
      return;
    }
    for (uint64_t b = first; b <= last; ++b) {
      actions[b] = marked(b, 1) ? DataAction::kept_in_flight : unmarked;
    }
  }

  // Writes the entries of `table` that differ from `wanted` (and what
  // `wanted` adds at its end) in place, cuts what lies past `wanted`'s end
  // (half an entry), then syncs the table.
  void write_table(TableFile& table, const std::vector<uint8_t>& wanted) {
    const std::vector<uint8_t>& old = table.image().bytes();
    if (wanted.size() == old.size() && std::equal(wanted.begin(), wanted.end(), old.begin())) {
      return;
    }
    int fd = table.fd();
    platform::Descriptor made;
    if (fd < 0) {
      // A table that did not exist: made now, and it must still be empty
      // (no program may have allocated into it meanwhile).
      platform::Result why;
      made.reset(platform::open_shared_waiting(
          table.name(), platform::Access::read_write, platform::Share::deny_all,
          platform::Create::yes, options_.timeout, platform::Timeout::signed_seconds, &why, &shd_));
      if (!made.valid()) {
        throw StepFailed{why == platform::Result::denied
                             ? Failure::held(Step::open_file, table.name(), options_.timeout)
                             : Failure::system(Step::open_file, table.name())};
      }
      if (platform::file_length(made.get()) != 0) {
        throw StepFailed{Failure::because(Step::write_file, table.name(),
                                          "another program made it meanwhile; run repair again")};
      }
      fd = made.get();
    }
    size_t i = 0;
    while (i < wanted.size()) {
      if (i < old.size() && wanted[i] == old[i]) {
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < wanted.size() && !(j < old.size() && wanted[j] == old[j])) ++j;
      if (platform::write_at(fd, wanted.data() + i, j - i, static_cast<int64_t>(i)) !=
          static_cast<ssize_t>(j - i)) {
        throw StepFailed{Failure::system(Step::write_file, table.name())};
      }
      i = j;
    }
    if (wanted.size() < old.size() &&
        platform::truncate_file(fd, wanted.size()) != platform::Result::ok) {
      throw StepFailed{Failure::system(Step::cut_file, table.name())};
    }
    if (platform::sync_data(fd) != 0)
      throw StepFailed{Failure::system(Step::sync_file, table.name())};
    if (made.valid()) {
      if (platform::sync_entry_of(table.name()) != 0) {
        throw StepFailed{Failure::system(Step::sync_file, table.name())};
      }
      table.adopt(made.release());  // held deny-all until the repair ends
    }
  }

  void write_status(const msgbase::BaseStatus& status) {
    const msgbase::BaseStatus& n = next_status_;
    if (n.message_count == status.message_count && n.last_number == status.last_number) return;
    if (msgbase::base_write_status(base_, n) != msgbase::STATUS_OK) throw StepFailed{base_.failure};
    if (platform::sync_data(base_.header->fd()) != 0) {
      throw StepFailed{Failure::system(Step::sync_file, shd_)};
    }
  }

  void cut_index(const Checker& checker) {
    if (checker.sid_length() <= index_length_) return;
    base_.index->flush();
    const platform::Result r = platform::truncate_file(base_.index->fd(), index_length_);
    if (r != platform::Result::ok) {
      throw StepFailed{
          r == platform::Result::denied
              ? Failure::because(Step::cut_file, sid_, "another program holds a lock on its end")
              : Failure::system(Step::cut_file, sid_)};
    }
    if (platform::sync_data(base_.index->fd()) != 0) {
      throw StepFailed{Failure::system(Step::sync_file, sid_)};
    }
  }

  msgbase::OpenBase& base_;
  const RepairOptions& options_;
  Report& report_;
  Progress& progress_;
  std::string shd_, sid_, sda_, sha_;
  TableFile data_table_{TableKind::data}, header_table_{TableKind::header};
  msgbase::BaseStatus next_status_;
  uint64_t index_length_ = 0;
  TableImage next_data_{TableKind::data}, next_header_{TableKind::header};  // the tables to be
};

}  // namespace

}  // namespace msgbase::upkeep

namespace msgbase {

int16_t repair_base(const std::string& path, const RepairOptions& given, RepairResult& result) {
  using namespace upkeep;
  const RepairOptions options = sized(given);
  Report report{result, options.dry_run};
  if (!options.dry_run) {
    result.refusal = platform::network_lock_refusal(base_directory(path));
    if (!result.refusal.empty()) return UPKEEP_NETWORK_LOCKS;
  }
  const int16_t code = guarded(result.failure, [&]() -> int16_t {
    // A pack or purge cut short during its switch is finished first.
    if (!options.dry_run) result.finished = finish_interrupted(path, options.timeout);
    OpenBase base;
    base.path = path;
    // A dry run reads only: it works where the base can only be read.
    const bool opened = options.dry_run ? base_open_read_only(base, options.timeout) == OPEN_OK
                                        : base_open_existing(base, options.timeout);
    if (!opened) {
      result.failure = base.failure;
      return UPKEEP_FAILED;
    }
    ScopedBase closer(base);
    Progress progress(options.progress, options.user);
    Repairer repairer(base, options, report, progress);
    try {
      return repairer.run();
    } catch (const StepFailed&) {
      result.part_way = !options.dry_run && (!result.finished.empty() || !result.changes.empty());
      throw;
    }
  });
  return code;
}

}  // namespace msgbase
