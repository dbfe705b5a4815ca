/*
 * Provides the small steps that upkeep operations are built from. Those in namespace upkeep report
 * trouble by throwing StepFailed or StopAsked, which guarded() turns into a result code. The two
 * base functions instead return false and leave the reason in base.failure, so their callers must
 * test the result.
 */
#include "msgbase/upkeep_steps.h"

#include <cerrno>

#include "platform/file.h"

namespace msgbase {

namespace upkeep {

void Progress::report(UpkeepPhase phase, uint64_t done, uint64_t total) {
  if (callback_ == nullptr) return;
  const uint64_t step = phase == PHASE_PACK_JOURNAL || phase == PHASE_BACKUP_COPY ? 1 << 20 : 1024;
  if (phase != phase_) {
    phase_ = phase;
    next_ = 0;
  }
  // The start and end of a phase always pass. With 5,000 messages, a report at 0 sets next_ to
  // 1,024, so 1,000 is dropped, 1,030 is passed on and moves next_ to 2,054.
  if (done != 0 && done != total && done < next_) return;
  next_ = done + step;
  UpkeepProgress progress;
  progress.phase = phase;
  progress.done = done;
  progress.total = total;
  if (callback_(&progress, user_) != 0) throw StopAsked{};
}

void read_exactly(int fd, const std::string& name, void* out, size_t count, uint64_t offset,
                  Step step) {
  const ssize_t got = platform::read_at(fd, out, count, static_cast<int64_t>(offset));
  if (got == static_cast<ssize_t>(count)) return;
  Failure failed = got < 0 ? Failure::system(step, name)
                           : Failure::because(step, name,
                                              "short read: only " + std::to_string(got) + " of " +
                                                  std::to_string(count) +
                                                  " bytes there (the file shrank meanwhile)");
  // This is where the read began, not where the bytes ran out.
  failed.offset = static_cast<int64_t>(offset);
  throw StepFailed{failed};
}

std::string short_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace upkeep

size_t CheckResult::count(CheckKind kind) const {
  size_t n = 0;
  for (const CheckItem& item : items) n += item.kind == kind ? 1 : 0;
  return n;
}

bool base_open_existing(OpenBase& base, int16_t timeout) {
  // All three files are checked before base_open, which would otherwise create a missing P.SDT or
  // P.SID.
  for (BaseFile file : {BaseFile::shd, BaseFile::sdt, BaseFile::sid}) {
    const std::string name = base_file_name(base.path, file);
    if (platform::stat_size(name) < 0) {
      base.failure = Failure::with_error(Step::open_file, name, ENOENT);
      return false;
    }
  }
  return base_open(base, timeout) == OPEN_OK;
}

bool base_read_status_briefly(OpenBase& base, BaseStatus& status, int16_t timeout) {
  if (base_lock_status(base, timeout) != LOCK_OK) return false;
  const bool read = base_read_status(base, status) == STATUS_OK;
  // Copied before the unlock, which works on the same `base` and could replace the reason for the
  // failed read.
  const Failure failure = base.failure;
  base_unlock_status(base);
  if (!read) base.failure = failure;
  return read;
}

}  // namespace msgbase
