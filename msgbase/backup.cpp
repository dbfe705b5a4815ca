// Backup: a consistent copy of a base that programs are using.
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

#include "msgbase/checker.h"
#include "msgbase/maintenance.h"
#include "msgbase/upkeep.h"
#include "platform/file_system.h"
#include "platform/retry.h"

namespace msgbase::upkeep {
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
  TableImage data_table{TableKind::data}, header_table{TableKind::header};
  std::vector<bool> in_flight;  // per data block
};

class Backup {
 public:
  Backup(msgbase::OpenBase& source, std::string dest, const BackupOptions& options,
         BackupResult& figures, Progress& progress)
      : source_(source),
        dest_(std::move(dest)),
        timeout_(options.timeout),
        figures_(figures),
        progress_(progress) {}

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

  // Takes the copy (the attempts it needs). Throws StepFailed, StopAsked.
  void run() {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      figures_.attempts = attempt;
      take_snapshot();
      copy_files();
      const std::string changed = verify();
      if (changed.empty()) {
        write_tables();
        sync_copy();
        figures_.messages = snapshot_.status.message_count;
        return;
      }
      if (attempt == kAttempts) {
        throw StepFailed{Failure::because(
            Step::read_file, source_.path,
            "the base kept changing under the copy (" + changed +
                "): a program released blocks of counted messages; try again when it is done")};
      }
    }
  }

 private:
  void note_hold(double ms) {
    figures_.longest_hold_ms = std::max(figures_.longest_hold_ms, ms);
    ++figures_.holds;
  }

  void take_snapshot() {
    snapshot_ = Snapshot{};
    BaseHold hold(source_, platform::Access::read_only, platform::Share::deny_all,
                  platform::Create::no, timeout_);
    snapshot_.status = hold.status();
    read_exactly(source_.header->fd(), file_name(source_.path, BaseFile::shd), snapshot_.region,
                 sizeof snapshot_.region, 0, Step::read_status);
    snapshot_.data_table = hold.data_table().image();
    snapshot_.header_table = hold.header_table().image();
    const uint64_t entries = snapshot_.data_table.entries();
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
      throw StepFailed{why == platform::Result::denied
                           ? Failure::because(Step::open_file, name, "another program holds it")
                           : Failure::system(Step::open_file, name)};
    }
    platform::Descriptor d(fd);
    if (platform::truncate_file(fd, 0) != platform::Result::ok) {
      throw StepFailed{Failure::system(Step::cut_file, name)};
    }
    return d;
  }

  uint64_t copy_file(int in, BaseFile file, uint64_t length) {
    const int64_t have = platform::file_length(in);
    const std::string in_name = file_name(source_.path, file);
    if (have < 0) throw StepFailed{Failure::system(Step::measure_file, in_name)};
    length = std::min<uint64_t>(length, static_cast<uint64_t>(have));
    platform::Descriptor out = open_copy(file);
    for (uint64_t at = 0; at < length; at += kCopyPiece) {
      const uint64_t n = std::min<uint64_t>(kCopyPiece, length - at);
      copy_range(in, in_name, at, out.get(), file_name(dest_, file), at, n, buffer_);
      // The history is copied under a hold of its own, its length unknown
      // until then: it is not counted.
      if (file == BaseFile::sch) continue;
      copied_ += n;
      progress_.report(PHASE_BACKUP_COPY, copied_, to_copy_);
    }
    return length;
  }

  void copy_files() {
    const msgbase::BaseStatus& s = snapshot_.status;
    const uint64_t data_extent = uint64_t{kBlockSize} * snapshot_.data_table.entries();
    const uint64_t header_extent =
        uint64_t{s.header_base} + uint64_t{kBlockSize} * snapshot_.header_table.entries();
    // At most this much: the files may be shorter than the tables describe.
    to_copy_ = data_extent + uint64_t{s.message_count} * msgbase::IndexEntry::kSize +
               std::max<uint64_t>(header_extent, sizeof snapshot_.region);
    copied_ = 0;
    progress_.report(PHASE_BACKUP_COPY, 0, to_copy_);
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
        throw StepFailed{Failure::system(Step::write_file, file_name(dest_, BaseFile::shd))};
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
        throw StepFailed{Failure::system(Step::remove_file, copy)};
      }
      figures_.bytes[5] = 0;
      return;
    }
    const auto since = std::chrono::steady_clock::now();
    platform::Result why;
    platform::Descriptor in(platform::open_shared_waiting(
        name, platform::Access::read_only, platform::Share::deny_all, platform::Create::no,
        timeout_, platform::Timeout::signed_seconds, &why));
    if (!in.valid()) {
      throw StepFailed{why == platform::Result::denied
                           ? Failure::held(Step::open_file, name, timeout_)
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
    std::vector<bool> data_used(snapshot_.data_table.entries(), false);
    std::vector<bool> header_used(snapshot_.header_table.entries(), false);
    {
      msgbase::OpenBase copy;
      copy.path = dest_;
      if (msgbase::base_open_read_only(copy, timeout_) != msgbase::OPEN_OK) {
        throw StepFailed{copy.failure};
      }
      msgbase::ScopedBase closer(copy);
      const msgbase::BaseStatus& s = snapshot_.status;
      for (uint32_t pos = 0; pos < s.message_count; ++pos) {
        progress_.report(PHASE_BACKUP_VERIFY, pos, s.message_count);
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
    progress_.report(PHASE_BACKUP_VERIFY, snapshot_.status.message_count,
                     snapshot_.status.message_count);
    data_used_ = data_used;
    BaseHold hold(source_, platform::Access::read_only, platform::Share::deny_all,
                  platform::Create::no, timeout_);
    std::string changed;
    const TableImage& data = hold.data_table().image();
    const TableImage& header = hold.header_table().image();
    for (uint64_t b = 0; b < data_used.size() && changed.empty(); ++b) {
      if (!data_used[b]) continue;
      // A count that rose is a message that shares the run since; the copy
      // keeps the count it took, which its messages agree with.
      if (b >= data.entries() || data.get(b) < snapshot_.data_table.get(b)) {
        changed = "data block " + std::to_string(b) + " was released";
      }
    }
    for (uint64_t b = 0; b < header_used.size() && changed.empty(); ++b) {
      if (header_used[b] &&
          (b >= header.entries() || header.get(b) != snapshot_.header_table.get(b))) {
        changed = "header block " + std::to_string(b) + " was released";
      }
    }
    note_hold(hold.held_ms());
    return changed;
  }

  void write_tables() {
    TableImage data = snapshot_.data_table;
    for (uint64_t b = 0; b < snapshot_.in_flight.size(); ++b) {
      if (snapshot_.in_flight[b] && !data_used_[b]) data.set(b, 0);
    }
    const std::pair<BaseFile, const std::vector<uint8_t>*> tables[] = {
        {BaseFile::sda, &data.bytes()}, {BaseFile::sha, &snapshot_.header_table.bytes()}};
    for (const auto& [file, bytes] : tables) {
      const std::string name = file_name(dest_, file);
      platform::Descriptor out = open_copy(file);
      if (!bytes->empty() && platform::write_at(out.get(), bytes->data(), bytes->size(), 0) !=
                                 static_cast<ssize_t>(bytes->size())) {
        throw StepFailed{Failure::system(Step::write_file, name)};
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
      if (!fd.valid()) throw StepFailed{Failure::system(Step::open_file, name)};
      if (platform::sync_data(fd.get()) != 0) {
        throw StepFailed{Failure::system(Step::sync_file, name)};
      }
    }
    if (platform::sync_entry_of(file_name(dest_, BaseFile::shd)) != 0) {
      throw StepFailed{Failure::system(Step::sync_file, file_name(dest_, BaseFile::shd))};
    }
  }

  static constexpr uint64_t kCopyPiece = 1 << 20;

  msgbase::OpenBase& source_;
  std::string dest_;
  int16_t timeout_;
  BackupResult& figures_;
  Progress& progress_;
  std::vector<std::string> written_;  // the copy's files this run created or emptied
  uint64_t copied_ = 0, to_copy_ = 0;
  Snapshot snapshot_;
  std::vector<bool> data_used_;
  std::vector<uint8_t> buffer_;
};

// The check of the copy, as check_base runs it.
std::vector<CheckItem> check_copy(const std::string& dest, int16_t timeout) {
  msgbase::OpenBase copy;
  copy.path = dest;
  if (msgbase::base_open_read_only(copy, timeout) != msgbase::OPEN_OK) {
    throw StepFailed{copy.failure};
  }
  msgbase::ScopedBase closer(copy);
  TableFile data_table(TableKind::data), header_table(TableKind::header);
  Checker checker(copy, timeout);
  checker.analyse_snapshot(data_table, header_table);
  return checker.items();
}

// Whether P.SHD of `dest` is P.SHD of the base at `path`.
bool same_base(const std::string& path, const std::string& dest) {
  struct stat source_shd {
  }, dest_shd{};
  return ::stat(file_name(path, BaseFile::shd).c_str(), &source_shd) == 0 &&
         ::stat(file_name(dest, BaseFile::shd).c_str(), &dest_shd) == 0 &&
         source_shd.st_dev == dest_shd.st_dev && source_shd.st_ino == dest_shd.st_ino;
}

// The first file of a base at `dest` that exists (a link counts), or "".
std::string existing_file(const std::string& dest) {
  for (BaseFile file : kFiles) {
    const std::string name = file_name(dest, file);
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) return name;
  }
  return "";
}

}  // namespace
}  // namespace msgbase::upkeep

namespace msgbase {

int16_t backup_base(const std::string& path, const std::string& dest, const BackupOptions& given,
                    BackupResult& result) {
  using namespace upkeep;
  const BackupOptions options = sized(given);
  if (same_base(path, dest)) return UPKEEP_SAME_BASE;
  result.refusal = platform::network_lock_refusal(base_directory(dest));
  if (!result.refusal.empty()) return UPKEEP_NETWORK_LOCKS;
  if (!options.force) {
    result.refusal = existing_file(dest);
    if (!result.refusal.empty()) return UPKEEP_DEST_EXISTS;
  }
  return guarded(result.failure, [&]() -> int16_t {
    OpenBase base;
    base.path = path;
    if (base_open_read_only(base, options.timeout) != OPEN_OK) {
      result.failure = base.failure;
      return UPKEEP_FAILED;
    }
    {
      ScopedBase closer(base);
      Progress progress(options.progress, options.user);
      Backup backup(base, dest, options, result, progress);
      result.base_opened = true;
      try {
        backup.run();
      } catch (...) {
        result.discarded = backup.discard();
        throw;
      }
    }
    result.copy_items = check_copy(dest, options.timeout);
    for (const CheckItem& item : result.copy_items) {
      if (item.kind == CheckKind::damage) return UPKEEP_DAMAGED;
    }
    return UPKEEP_OK;
  });
}

}  // namespace msgbase
