// backup: a consistent copy of a base that programs are using.
//
// A message counted by the status is whole on disk (every writer writes
// its data, header and index entry before the status that counts it, under
// the status lock) and stays as it is while it is counted: appends never
// touch it, and purge and pack refuse while this program has the base open.
// So the copy is taken in three steps, each short:
//   1. under the locks of a reader and an allocator (a read lock on the
//      status region, P.SDA and P.SHA deny-all): the status region, both
//      tables and which reservations are marked in flight;
//   2. without locks: P.SID up to the counted entries, P.SHD and P.SDT up to
//      what the tables describe, and P.SCH under its own deny-all open;
//   3. under the same locks again: the table entries of every block the
//      copied messages use are compared with those of step 1. A block
//      released meanwhile (its count lower, or a header block marked free:
//      a program that does not follow the protocol) makes the whole copy
//      start again, up to three times.
// The locks are held for the time it takes to read the tables (about 8 MB
// per GB of messages), not to copy the base; with 32-bit offsets the tables
// can't pass 32 MB and 16 MB, so a hold stays far below a second whatever
// the base's size. The copy's P.SDA leaves out
// reservations that writers still had in flight (no copied message uses
// them). Every file of the copy and its directory are synced, then the copy
// is checked as mbtool check does.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <new>

#include "platform/retry.h"
#include "tools/args.h"
#include "tools/base_access.h"
#include "tools/checker.h"
#include "tools/commands.h"
#include "tools/json.h"
#include "tools/maintenance.h"
#include "tools/text.h"

namespace mbtool {
namespace {

using msgbase::BaseFile;
using msgbase::Failure;
using msgbase::kBlockSize;
using msgbase::Step;

constexpr int kAttempts = 3;

const BaseFile kFiles[] = {BaseFile::shd, BaseFile::sdt, BaseFile::sid,
                           BaseFile::sda, BaseFile::sha, BaseFile::sch};

// What step 1 saw.
struct Snapshot {
  uint8_t region[msgbase::kStatusRegionLength] = {};
  msgbase::BaseStatus status;
  std::vector<uint8_t> data_table, header_table;
  std::vector<bool> in_flight;  // per data block
};

struct Figures {
  uint32_t messages = 0;
  uint64_t bytes[6] = {};
  double longest_hold_ms = 0;
  int holds = 0;
  int attempts = 0;
};

class Backup {
 public:
  Backup(msgbase::OpenBase& source, std::string dest) : source_(source), dest_(std::move(dest)) {}

  // Removes the files of the copy this run wrote, after a failure of run().
  // Returns the note for its message: that they were removed, or the files
  // left and the command that removes them; "" when it wrote none.
  std::string discard() {
    std::string left;
    for (const std::string& name : written_) {
      if (platform::remove_file(name) != platform::Result::ok && platform::last_error() != ENOENT) {
        left += " " + name;
      }
    }
    if (written_.empty()) return "";
    platform::sync_entry_of(written_.front());
    if (!left.empty()) return " (the partial copy is left: remove it with 'rm -f" + left + "')";
    return " (the partial copy was removed)";
  }

  Figures run() {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      figures_.attempts = attempt;
      take_snapshot();
      copy_files();
      const std::string changed = verify();
      if (changed.empty()) {
        write_tables();
        sync_copy();
        figures_.messages = snapshot_.status.message_count;
        return figures_;
      }
      if (attempt == kAttempts) {
        throw CantCheck{Failure::because(
            Step::read_file, source_.path,
            "the base kept changing under the copy (" + changed +
                "): a program released blocks of counted messages; try again when it is done")};
      }
    }
    return figures_;
  }

 private:
  void note_hold(double ms) {
    figures_.longest_hold_ms = std::max(figures_.longest_hold_ms, ms);
    ++figures_.holds;
  }

  void take_snapshot() {
    snapshot_ = Snapshot{};
    BaseHold hold(source_, platform::Access::read_only, platform::Share::deny_all);
    snapshot_.status = hold.status();
    if (platform::read_at(source_.header->fd(), snapshot_.region, sizeof snapshot_.region, 0) !=
        static_cast<ssize_t>(sizeof snapshot_.region)) {
      throw CantCheck{Failure::system(Step::read_status, file_name(source_.path, BaseFile::shd))};
    }
    snapshot_.data_table = hold.data_table().bytes();
    snapshot_.header_table = hold.header_table().bytes();
    const uint64_t entries = snapshot_.data_table.size() / 2;
    snapshot_.in_flight.assign(entries, false);
    if (hold.data_table().fd() >= 0 && entries > 0) {
      find_in_flight(hold.data_table().fd(), hold.data_table().name(), 0, entries,
                     snapshot_.in_flight);
    }
    note_hold(hold.held_ms());
  }

  // Opens (creating, or emptying with --force) the copy's file.
  platform::Descriptor open_copy(BaseFile file) {
    const std::string name = file_name(dest_, file);
    const std::string reference = file_name(source_.path, file);
    platform::Result why;
    bool created = false;
    const int fd =
        platform::open_shared(name, platform::Access::read_write, platform::Share::deny_all,
                              platform::Create::yes_private, &why, &reference, &created);
    if (fd >= 0 || created) written_.push_back(name);
    if (fd < 0) {
      throw CantCheck{why == platform::Result::denied
                          ? Failure::because(Step::open_file, name, "another program holds it")
                          : Failure::system(Step::open_file, name)};
    }
    platform::Descriptor d(fd);
    if (platform::truncate_file(fd, 0) != platform::Result::ok) {
      throw CantCheck{Failure::system(Step::cut_file, name)};
    }
    return d;
  }

  uint64_t copy_file(int in, BaseFile file, uint64_t length) {
    const int64_t have = platform::file_length(in);
    const std::string in_name = file_name(source_.path, file);
    if (have < 0) throw CantCheck{Failure::system(Step::measure_file, in_name)};
    length = std::min<uint64_t>(length, static_cast<uint64_t>(have));
    platform::Descriptor out = open_copy(file);
    copy_range(in, in_name, 0, out.get(), file_name(dest_, file), 0, length, buffer_);
    return length;
  }

  void copy_files() {
    const msgbase::BaseStatus& s = snapshot_.status;
    const uint64_t data_extent = uint64_t{kBlockSize} * (snapshot_.data_table.size() / 2);
    const uint64_t header_extent =
        uint64_t{s.header_base} + uint64_t{kBlockSize} * snapshot_.header_table.size();
    figures_.bytes[1] = copy_file(source_.data->fd(), BaseFile::sdt, data_extent);
    figures_.bytes[2] = copy_file(source_.index->fd(), BaseFile::sid,
                                  uint64_t{s.message_count} * msgbase::IndexEntry::kSize);
    figures_.bytes[0] = copy_file(source_.header->fd(), BaseFile::shd,
                                  std::max<uint64_t>(header_extent, sizeof snapshot_.region));
    {
      // The status region as step 1 read it, whatever was added since.
      platform::Result why;
      platform::Descriptor shd(
          platform::open_shared(file_name(dest_, BaseFile::shd), platform::Access::read_write,
                                platform::Share::deny_all, platform::Create::no, &why));
      if (!shd.valid() || platform::write_at(shd.get(), snapshot_.region, sizeof snapshot_.region,
                                             0) != static_cast<ssize_t>(sizeof snapshot_.region)) {
        throw CantCheck{Failure::system(Step::write_file, file_name(dest_, BaseFile::shd))};
      }
    }
    copy_history();
  }

  void copy_history() {
    const std::string name = file_name(source_.path, BaseFile::sch);
    if (platform::stat_size(name) < 0) {
      // The copy has a P.SCH exactly when the base has one.
      const std::string copy = file_name(dest_, BaseFile::sch);
      if (platform::remove_file(copy) == platform::Result::failed &&
          platform::last_error() != ENOENT) {
        throw CantCheck{Failure::system(Step::remove_file, copy)};
      }
      figures_.bytes[5] = 0;
      return;
    }
    const auto since = std::chrono::steady_clock::now();
    platform::Result why;
    platform::Descriptor in(platform::open_shared_waiting(
        name, platform::Access::read_only, platform::Share::deny_all, platform::Create::no,
        kTimeout, platform::Timeout::signed_seconds, &why));
    if (!in.valid()) {
      throw CantCheck{why == platform::Result::denied
                          ? Failure::held(Step::open_file, name, kTimeout)
                          : Failure::system(Step::open_file, name)};
    }
    figures_.bytes[5] = copy_file(in.get(), BaseFile::sch, UINT64_MAX);
    in.reset();
    note_hold(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
                  .count());
  }

  // The blocks the copied messages use, read from the copy; then step 3.
  // "" when the tables agree, else what changed.
  std::string verify() {
    std::vector<bool> data_used(snapshot_.data_table.size() / 2, false);
    std::vector<bool> header_used(snapshot_.header_table.size(), false);
    {
      msgbase::OpenBase copy;
      copy.path = dest_;
      if (msgbase::base_open_read_only(copy, kTimeout) != msgbase::OPEN_OK) {
        throw CantCheck{copy.failure};
      }
      msgbase::ScopedBase closer(copy);
      const msgbase::BaseStatus& s = snapshot_.status;
      for (uint32_t pos = 0; pos < s.message_count; ++pos) {
        msgbase::MessageRecord msg;
        msgbase::ScopedRecord guard(msg);
        load_message(copy, pos, msg);
        const uint64_t first = (msg.index.header_offset - s.header_base) / kBlockSize;
        const uint64_t blocks = (header_content_length(msg) + kBlockSize - 1) / kBlockSize;
        for (uint64_t b = first; b < first + blocks && b < header_used.size(); ++b) {
          header_used[b] = true;
        }
        for (const auto& [a, z] : data_spans(msg)) {
          for (uint64_t b = a; b <= z && b < data_used.size(); ++b) data_used[b] = true;
        }
      }
    }
    data_used_ = data_used;
    BaseHold hold(source_, platform::Access::read_only, platform::Share::deny_all);
    std::string changed;
    const std::vector<uint8_t>& data = hold.data_table().bytes();
    const std::vector<uint8_t>& header = hold.header_table().bytes();
    for (uint64_t b = 0; b < data_used.size() && changed.empty(); ++b) {
      if (!data_used[b]) continue;
      // A count that rose is a message that shares the run since; the copy
      // keeps the count it took, which its messages agree with.
      if (2 * b + 1 >= data.size() || msgbase::get_u16(data.data() + 2 * b) <
                                          msgbase::get_u16(snapshot_.data_table.data() + 2 * b)) {
        changed = "data block " + std::to_string(b) + " was released";
      }
    }
    for (uint64_t b = 0; b < header_used.size() && changed.empty(); ++b) {
      if (header_used[b] && (b >= header.size() || header[b] != snapshot_.header_table[b])) {
        changed = "header block " + std::to_string(b) + " was released";
      }
    }
    note_hold(hold.held_ms());
    return changed;
  }

  void write_tables() {
    std::vector<uint8_t> data = snapshot_.data_table;
    for (uint64_t b = 0; b < snapshot_.in_flight.size(); ++b) {
      if (snapshot_.in_flight[b] && !data_used_[b]) msgbase::put_u16(data.data() + 2 * b, 0);
    }
    const std::pair<BaseFile, const std::vector<uint8_t>*> tables[] = {
        {BaseFile::sda, &data}, {BaseFile::sha, &snapshot_.header_table}};
    for (const auto& [file, bytes] : tables) {
      const std::string name = file_name(dest_, file);
      platform::Descriptor out = open_copy(file);
      if (!bytes->empty() && platform::write_at(out.get(), bytes->data(), bytes->size(), 0) !=
                                 static_cast<ssize_t>(bytes->size())) {
        throw CantCheck{Failure::system(Step::write_file, name)};
      }
      figures_.bytes[file == BaseFile::sda ? 3 : 4] = bytes->size();
    }
  }

  void sync_copy() {
    for (BaseFile file : kFiles) {
      const std::string name = file_name(dest_, file);
      if (platform::stat_size(name) < 0) continue;
      platform::Result why;
      platform::Descriptor fd(platform::open_shared(name, platform::Access::read_write,
                                                    platform::Share::deny_none,
                                                    platform::Create::no, &why));
      if (!fd.valid()) throw CantCheck{Failure::system(Step::open_file, name)};
      if (platform::sync_data(fd.get()) != 0) {
        throw CantCheck{Failure::system(Step::sync_file, name)};
      }
    }
    if (platform::sync_entry_of(file_name(dest_, BaseFile::shd)) != 0) {
      throw CantCheck{Failure::system(Step::sync_file, file_name(dest_, BaseFile::shd))};
    }
  }

  msgbase::OpenBase& source_;
  std::string dest_;
  std::vector<std::string> written_;  // the copy's files this run created or emptied
  Snapshot snapshot_;
  Figures figures_;
  std::vector<bool> data_used_;
  std::vector<uint8_t> buffer_;
};

// The check of the copy, as mbtool check runs it.
void check_copy(const std::string& dest, std::vector<std::string>& damage,
                std::vector<std::string>& leaks) {
  msgbase::OpenBase copy;
  copy.path = dest;
  if (msgbase::base_open_read_only(copy, kTimeout) != msgbase::OPEN_OK) {
    throw CantCheck{copy.failure};
  }
  msgbase::ScopedBase closer(copy);
  TableFile data_table, header_table;
  Checker checker(copy);
  checker.analyse_snapshot(data_table, header_table);
  for (const Finding& d : checker.damage()) damage.push_back(d.text);
  leaks = checker.leaks();
}

}  // namespace

int cmd_backup(const Args& args) {
  bool json = false, force = false;
  Args operands;
  if (const auto done =
          parse_command("backup", args,
                        {cli::flag("json", 'j', &json), cli::flag("force", 0, &force)}, operands)) {
    return *done;
  }
  if (operands.size() != 2) return usage_error("backup", "expected BASE and DEST");
  msgbase::OpenBase base;
  std::string dest;
  if (!base_path_from(operands[0], base.path)) {
    return usage_error("backup", "not a base path: " + operands[0]);
  }
  if (!base_path_from(operands[1], dest)) {
    return usage_error("backup", "not a base path: " + operands[1]);
  }

  struct stat source_shd {
  }, dest_shd{};
  const bool same = ::stat(file_name(base.path, BaseFile::shd).c_str(), &source_shd) == 0 &&
                    ::stat(file_name(dest, BaseFile::shd).c_str(), &dest_shd) == 0 &&
                    source_shd.st_dev == dest_shd.st_dev && source_shd.st_ino == dest_shd.st_ino;
  if (same) {
    report_error("can't back up " + base.path + " onto itself");
    return kExitFailed;
  }
  if (refused_on_network("back up to", dest)) return kExitFailed;
  if (!force) {
    for (BaseFile file : kFiles) {
      const std::string name = file_name(dest, file);
      struct stat st {};
      if (::lstat(name.c_str(), &st) == 0) {
        report_error("won't back up to " + dest + ": " + name +
                     " exists (give --force to replace the base there)");
        return kExitFailed;
      }
    }
  }

  if (!open_base_read_only(base)) {
    report_error("can't back up " + base.path + ": " + msgbase::describe(base.failure));
    return kExitFailed;
  }
  Figures figures;
  std::vector<std::string> damage, leaks;
  std::string discarded;  // what a failed copy did with the files it wrote
  try {
    {
      msgbase::ScopedBase closer(base);
      Backup backup(base, dest);
      try {
        figures = backup.run();
      } catch (...) {
        discarded = backup.discard();
        throw;
      }
    }
    check_copy(dest, damage, leaks);
  } catch (const CantCheck& e) {
    report_error("can't back up " + base.path + " to " + dest + ": " + msgbase::describe(e.why) +
                 discarded);
    return kExitFailed;
  } catch (const std::bad_alloc&) {
    report_error("can't back up " + base.path + ": out of memory" + discarded);
    return kExitFailed;
  }

  if (json) {
    Json doc;
    doc["messages"] = figures.messages;
    Json bytes;
    for (size_t i = 0; i < 6; ++i)
      bytes[msgbase::base_file_extension(kFiles[i])] = figures.bytes[i];
    doc["bytes"] = bytes;
    doc["longest_hold_ms"] = figures.longest_hold_ms;
    doc["holds"] = figures.holds;
    doc["attempts"] = figures.attempts;
    doc["damage"] = damage;
    doc["leaks"] = leaks;
    print_json(doc);
  } else {
    for (const std::string& d : damage) std::cout << "damage in the copy: " << d << '\n';
    for (const std::string& l : leaks) std::cout << "leak in the copy: " << l << '\n';
    uint64_t total = 0;
    for (uint64_t b : figures.bytes) total += b;
    std::cout << base.path << " -> " << dest << ": "
              << plural(figures.messages, "message", "messages") << ", "
              << plural(total, "byte", "bytes") << "; the locks were held at most "
              << static_cast<uint64_t>(figures.longest_hold_ms + 0.5) << " ms at a time; "
              << (damage.empty() ? "the copy checks clean" : "THE COPY IS DAMAGED") << '\n';
  }
  if (!damage.empty()) {
    report_error("the copy at " + dest + " is not sound: " + damage.front() +
                 (damage.size() > 1 ? " (and more, listed above)" : ""));
    return kExitProblems;
  }
  return kExitOk;
}

}  // namespace mbtool
