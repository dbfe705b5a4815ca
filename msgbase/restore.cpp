// Restore: a base replaced by a copy of it, through the journal of pack.
//
// The order: the copy is checked; an interrupted switch of the base is
// finished; the base's files are opened and every lock of the protocol taken
// (the status lock, P.SDA and P.SHA deny-all, P.SCH deny-all), and nobody
// else may have the base open; what the restore loses and the room it needs
// are measured; the base's files are kept as a copy of their own (unless
// discarded); the copy's files are written as the journal with its proof;
// the base is marked unfinished (a base that did not exist is created
// marked) and the journal applied. A cut before the mark leaves the old base
// (and a stale journal that the next run removes); after it, a marked base
// that repair completes from the journal.
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "msgbase/checker.h"
#include "msgbase/copies.h"
#include "msgbase/maintenance.h"
#include "msgbase/upkeep.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/retry.h"
#include "platform/syscalls.h"

namespace msgbase::upkeep {
namespace {

using msgbase::BaseFile;
using msgbase::Failure;
using msgbase::Step;

const BaseFile kFiles[] = {BaseFile::shd, BaseFile::sdt, BaseFile::sid,
                           BaseFile::sda, BaseFile::sha, BaseFile::sch};
constexpr size_t kPiece = 1 << 20;

size_t index_of(BaseFile file) {
  return static_cast<size_t>(file);
}

// The copy's files, open for reading, and how much of each is restored.
struct Source {
  platform::Descriptor fd[6];
  uint64_t length[6] = {};
  msgbase::BaseStatus status;
};

Source open_source(const std::string& copy) {
  Source source;
  for (BaseFile file : kFiles) {
    const std::string name = file_name(copy, file);
    source.fd[index_of(file)].reset(platform::open_no_link_read(name));
    if (!source.fd[index_of(file)].valid()) {
      // The check found the copy sound; only the tables and P.SCH may be missing.
      if (platform::last_error() == ENOENT && file != BaseFile::shd && file != BaseFile::sdt &&
          file != BaseFile::sid) {
        continue;
      }
      throw StepFailed{Failure::system(Step::open_file, name)};
    }
    const int64_t length = platform::file_length(source.fd[index_of(file)].get());
    if (length < 0) throw StepFailed{Failure::system(Step::measure_file, name)};
    source.length[index_of(file)] = static_cast<uint64_t>(length);
  }
  uint8_t raw[msgbase::BaseStatus::kSize];
  read_exactly(source.fd[0].get(), file_name(copy, BaseFile::shd), raw, sizeof raw,
               msgbase::kStatusOffset, Step::read_status);
  source.status = msgbase::decode_base_status(raw);
  // Index entries past the count are not the copy's messages: left out.
  uint64_t& sid = source.length[index_of(BaseFile::sid)];
  sid = std::min<uint64_t>(sid, uint64_t{source.status.message_count} * msgbase::IndexEntry::kSize);
  return source;
}

// The numbers of the first `count` index entries of `fd` (stops at the
// file's end or a failed read: `whole` false).
std::vector<uint32_t> index_numbers(int fd, uint64_t count, bool& whole) {
  std::vector<uint32_t> numbers;
  std::vector<uint8_t> piece(4096 * msgbase::IndexEntry::kSize);
  whole = true;
  for (uint64_t at = 0; at < count;) {
    const uint64_t n = std::min<uint64_t>(count - at, 4096);
    const ssize_t got = platform::read_at(fd, piece.data(), n * msgbase::IndexEntry::kSize,
                                          static_cast<int64_t>(at * msgbase::IndexEntry::kSize));
    if (got < 0) {
      whole = false;
      break;
    }
    const uint64_t entries = static_cast<uint64_t>(got) / msgbase::IndexEntry::kSize;
    for (uint64_t i = 0; i < entries; ++i) {
      numbers.push_back(
          msgbase::decode_index_entry(piece.data() + i * msgbase::IndexEntry::kSize).number);
    }
    if (entries < n) {
      whole = false;
      break;
    }
    at += n;
  }
  return numbers;
}

// What the base holds that the copy does not: the lost figures.
void measure_loss(const std::string& path, const Source& source, RestoreResult& result) {
  bool whole = true;
  const std::vector<uint32_t> kept =
      index_numbers(source.fd[index_of(BaseFile::sid)].get(),
                    source.length[index_of(BaseFile::sid)] / msgbase::IndexEntry::kSize, whole);
  result.copy_messages = static_cast<uint32_t>(kept.size());
  result.copy_last_number = source.status.last_number;
  if (!result.base_existed) return;
  platform::Descriptor shd(platform::open_no_link_read(file_name(path, BaseFile::shd)));
  platform::Descriptor sid(platform::open_no_link_read(file_name(path, BaseFile::sid)));
  uint8_t raw[msgbase::BaseStatus::kSize];
  uint64_t count = UINT64_MAX;  // the index's whole entries when the status can't be read
  if (shd.valid() && platform::read_at(shd.get(), raw, sizeof raw, msgbase::kStatusOffset) ==
                         static_cast<ssize_t>(sizeof raw)) {
    count = msgbase::decode_base_status(raw).message_count;
  } else {
    result.base_readable = false;
  }
  if (!sid.valid()) {
    result.base_readable = false;
    return;
  }
  const int64_t sid_length = platform::file_length(sid.get());
  count = std::min<uint64_t>(count, sid_length < 0 ? 0 : sid_length / msgbase::IndexEntry::kSize);
  const std::vector<uint32_t> held = index_numbers(sid.get(), count, whole);
  result.base_readable = result.base_readable && whole;
  result.base_messages = static_cast<uint32_t>(held.size());
  const std::unordered_set<uint32_t> in_copy(kept.begin(), kept.end());
  for (uint32_t number : held) {
    if (in_copy.count(number)) continue;
    result.lost_first = result.lost == 0 ? number : std::min(result.lost_first, number);
    result.lost_last = std::max(result.lost_last, number);
    ++result.lost;
    if (number > source.status.last_number) ++result.lost_since_copy;
  }
}

// The base's files a restore holds: every lock of the protocol.
struct HeldBase {
  platform::Descriptor shd, sdt, sid, sch;
  TableFile data_table{TableKind::data}, header_table{TableKind::header};

  SwitchFiles files(const std::string& path) const {
    SwitchFiles f;
    f.base_path = path;
    f.shd = shd.get();
    f.sdt = sdt.get();
    f.sid = sid.get();
    f.sda = data_table.fd();
    f.sha = header_table.fd();
    f.sch = sch.get();
    return f;
  }
};

// Opens the base's files read-write (P.SDT and P.SID made when missing,
// with P.SHD's mode and owner) and takes the status lock, both tables and
// P.SCH deny-all, `timeout` seconds each. Throws StepFailed.
void hold_base(const std::string& path, int16_t timeout, HeldBase& held) {
  const std::string shd = file_name(path, BaseFile::shd);
  platform::Result why;
  auto open = [&](BaseFile file, platform::Create create) {
    const std::string name = file_name(path, file);
    const int fd = platform::open_shared(name, platform::Access::read_write,
                                         platform::Share::deny_none, create, &why, &shd);
    if (fd < 0) throw StepFailed{Failure::system(Step::open_file, name)};
    return platform::Descriptor(fd);
  };
  held.shd = open(BaseFile::shd, platform::Create::no);
  lock_status_waiting(held.shd.get(), shd, timeout);
  held.sdt = open(BaseFile::sdt, platform::Create::yes);
  held.sid = open(BaseFile::sid, platform::Create::yes);
  held.data_table.load(file_name(path, BaseFile::sda), platform::Access::read_write,
                       platform::Share::deny_all, platform::Create::yes, shd, timeout);
  held.header_table.load(file_name(path, BaseFile::sha), platform::Access::read_write,
                         platform::Share::deny_all, platform::Create::yes, shd, timeout);
  const std::string sch = file_name(path, BaseFile::sch);
  if (platform::stat_size(sch) >= 0) {
    held.sch.reset(platform::open_shared_waiting(sch, platform::Access::read_write,
                                                 platform::Share::deny_all, platform::Create::no,
                                                 timeout, platform::Timeout::signed_seconds, &why));
    if (!held.sch.valid()) {
      throw StepFailed{why == platform::Result::denied
                           ? Failure::held(Step::open_file, sch, timeout)
                           : Failure::system(Step::open_file, sch)};
    }
  }
}

// The refusal when another process has the held base open ("" when none).
std::string others_using(const std::string& path, const HeldBase& held, bool idle) {
  OtherUsers others;
  others.probe_leases(path, {held.shd.get(), held.sdt.get(), held.sid.get(), held.data_table.fd(),
                             held.header_table.fd(), held.sch.get()});
  others.scan_processes(path);
  return others.refusal(idle);
}

uint64_t rounded(uint64_t bytes, uint64_t block) {
  return (bytes + block - 1) / block * block;
}

// The bytes the restore writes beside what the base holds now, and the
// free space of its directory.
void measure_room(const std::string& path, const Source& source, bool keep_replaced,
                  RestoreResult& result) {
  struct statfs fs {};
  const std::string dir = base_directory(path);
  if (platform::syscalls().statfs(dir.c_str(), &fs) != 0) {
    throw StepFailed{Failure::system(Step::measure_file, dir)};
  }
  const uint64_t block = fs.f_bsize > 0 ? static_cast<uint64_t>(fs.f_bsize) : 4096;
  result.available = static_cast<uint64_t>(fs.f_bavail) * block;
  result.needed = block;  // the proof
  for (BaseFile file : kFiles) {
    const int64_t now = platform::stat_size(file_name(path, file));
    const uint64_t old_length = now < 0 ? 0 : static_cast<uint64_t>(now);
    const uint64_t new_length = source.length[index_of(file)];
    result.needed += rounded(new_length, block);  // its journal file
    if (keep_replaced) result.needed += rounded(old_length, block);
    if (new_length > old_length) result.needed += rounded(new_length - old_length, block);
  }
}

// Writes the copy's files as the base's journal, and its proof.
Journal write_journal(const std::string& path, const std::string& copy, Source& source,
                      Progress& progress) {
  uint64_t total = 0, written = 0;
  for (uint64_t length : source.length) total += length;
  progress.report(PHASE_RESTORE_JOURNAL, 0, total);
  Journal journal;
  std::vector<uint8_t> piece(kPiece);
  const std::string shd = file_name(path, BaseFile::shd);
  for (BaseFile file : kFiles) {
    const size_t i = index_of(file);
    if (file == BaseFile::sch && !source.fd[i].valid()) {
      JournalPiece removal;
      removal.file = file;
      removal.remove = true;
      journal.push_back(std::move(removal));
      continue;
    }
    const std::string existing = file_name(path, file);
    JournalWriter out(journal_name(path, file), platform::stat_size(existing) >= 0 ? existing : shd,
                      file);
    const std::string name = file_name(copy, file);
    for (uint64_t at = 0; at < source.length[i];) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, source.length[i] - at));
      read_exactly(source.fd[i].get(), name, piece.data(), n, at);
      if (file == BaseFile::shd && at == 0) {
        std::copy(msgbase::kUnfinishedSignature.begin(), msgbase::kUnfinishedSignature.end(),
                  piece.begin());
      }
      out.append(piece.data(), n);
      at += n;
      written += n;
      progress.report(PHASE_RESTORE_JOURNAL, written, total);
    }
    journal.push_back(out.finish());
  }
  write_journal_proof(path, journal);
  return journal;
}

// A base that does not exist, made marked: empty files, their names synced,
// then P.SHD holding the journal's status region (marked unfinished), synced
// with the directory, so that from then on the base is one that repair
// completes.
void create_marked_base(const std::string& path, const Journal& journal) {
  platform::Result why;
  for (BaseFile file : {BaseFile::sdt, BaseFile::sid, BaseFile::sda, BaseFile::sha}) {
    const std::string name = file_name(path, file);
    platform::Descriptor fd(platform::open_shared(name, platform::Access::read_write,
                                                  platform::Share::deny_none, platform::Create::yes,
                                                  &why));
    if (!fd.valid()) throw StepFailed{Failure::system(Step::open_file, name)};
  }
  const std::string shd = file_name(path, BaseFile::shd);
  // Their names first: P.SHD must not reach the disk without them.
  if (platform::sync_entry_of(shd) != 0) throw StepFailed{Failure::system(Step::sync_file, shd)};
  uint8_t region[msgbase::kStatusRegionLength];
  for (const JournalPiece& piece : journal) {
    if (piece.file == BaseFile::shd) {
      read_exactly(piece.fd.get(), journal_name(path, BaseFile::shd), region, sizeof region, 0);
    }
  }
  platform::Descriptor fd(platform::open_shared(
      shd, platform::Access::read_write, platform::Share::deny_none, platform::Create::yes, &why));
  if (!fd.valid()) throw StepFailed{Failure::system(Step::open_file, shd)};
  if (platform::write_at(fd.get(), region, sizeof region, 0) != sizeof region ||
      platform::sync_data(fd.get()) != 0) {
    throw StepFailed{Failure::system(Step::write_file, shd)};
  }
  if (platform::sync_entry_of(shd) != 0) throw StepFailed{Failure::system(Step::sync_file, shd)};
}

// Keeps the base's files as they are as P-replaced-YYYYMMDD-HHMMSSZ; the
// files it made go to `written`. On a failure removes them again.
void keep_replaced(const std::string& path, RestoreResult& result,
                   std::vector<std::string>& written) {
  const std::string kept = free_stamped_path(path + "-replaced-");
  try {
    copy_base_files(path, kept, written);
    write_origin(kept, base_origin(path));
    written.push_back(origin_file(kept));
  } catch (const StepFailed& e) {
    StepFailed failed = e;
    failed.why.aftermath = remove_written(written, "copy of the replaced files");
    throw failed;
  }
  result.replaced_copy = kept;
}

// Finishes a switch of the base that was cut short. A journal that does not
// prove whole is what a restore is for: it is said, and removed (with its
// directory entries synced) so that none of it can mix with the restore's.
void finish_or_replace(const std::string& path, int16_t timeout, RestoreResult& result) {
  try {
    result.finished = finish_interrupted(path, timeout);
  } catch (const JournalRefused& refused) {
    Failure why = refused.why;
    why.aftermath.clear();  // its advice is this restore
    result.finished.push_back(describe(why) + "; the restore replaces the base and that journal");
    remove_stale_journal(path);
  }
}

// The restore once the copy checked sound.
int16_t restore_checked(const std::string& copy, const std::string& path,
                        const RestoreOptions& options, Progress& progress, RestoreResult& result) {
  Source source = open_source(copy);
  result.copy_history = source.fd[index_of(BaseFile::sch)].valid();
  result.copy_origin = copy_origin(copy);
  // A P.SHD shorter than its status region holds no base: what a cut while
  // a missing base was made may leave.
  result.base_existed =
      platform::stat_size(file_name(path, BaseFile::shd)) >= int64_t{msgbase::kStatusRegionLength};
  if (!options.dry_run) {
    result.refusal = platform::network_lock_refusal(base_directory(path));
    if (!result.refusal.empty()) return UPKEEP_NETWORK_LOCKS;
    if (result.base_existed) finish_or_replace(path, options.timeout, result);
  }
  measure_loss(path, source, result);
  HeldBase held;
  if (result.base_existed && !options.dry_run) {
    hold_base(path, options.timeout, held);
    result.refusal = others_using(path, held, options.idle);
    if (!result.refusal.empty()) return UPKEEP_IN_USE;
  }
  const bool keep = result.base_existed && !options.discard;
  measure_room(path, source, keep, result);
  if (result.needed > result.available) return UPKEEP_NO_ROOM;
  if (options.dry_run) return UPKEEP_OK;
  std::vector<std::string> replaced;
  if (keep) keep_replaced(path, result, replaced);
  try {
    Journal journal = write_journal(path, copy, source, progress);
    if (!result.base_existed) {
      create_marked_base(path, journal);
      hold_base(path, options.timeout, held);
    } else {
      mark_unfinished(held.files(path), true);
    }
    apply_journal(held.files(path), journal);
  } catch (...) {
    // Before the switch the base is as it was: what was written goes.
    if (!marked_unfinished(path)) {
      result.discarded = discard_journal(path);
      if (!replaced.empty()) {
        result.discarded += remove_written(replaced, "copy of the replaced files");
        result.replaced_copy.clear();
      }
    }
    throw;
  }
  return UPKEEP_OK;
}

}  // namespace
}  // namespace msgbase::upkeep

namespace msgbase {

int16_t restore_base(const std::string& copy, const std::string& path, const RestoreOptions& given,
                     RestoreResult& result) {
  using namespace upkeep;
  const RestoreOptions options = sized(given);
  if (same_base_file(copy, path)) return UPKEEP_SAME_BASE;
  Progress progress(options.progress, options.user);
  bool step_failed = false;
  const int16_t code = guarded(result.failure, [&]() -> int16_t {
    CheckOptions check;
    check.timeout = options.timeout;
    check.progress = options.progress;
    check.user = options.user;
    CheckResult checked;
    const int16_t checked_code = check_base(copy, check, checked);
    result.copy_items = checked.items;
    if (checked_code != UPKEEP_OK) {
      result.failure = checked.failure;
      return checked_code;
    }
    if (checked.damaged()) return UPKEEP_DAMAGED;
    try {
      return restore_checked(copy, path, options, progress, result);
    } catch (const JournalRefused&) {
      throw;  // nothing was changed
    } catch (const StepFailed&) {
      step_failed = true;
      throw;
    }
  });
  result.mid_switch = step_failed && !options.dry_run && marked_unfinished(path);
  return code;
}

}  // namespace msgbase
