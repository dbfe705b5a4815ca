// What every upkeep operation (msgbase/upkeep.h) is built from inside the
// library: the failure a step throws, the stop a progress callback asks
// for, the guard that turns both into a result code at the operation's
// edge, and the small helpers the steps share.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "msgbase/failure.h"
#include "msgbase/format.h"
#include "msgbase/upkeep.h"

namespace msgbase::upkeep {

// Thrown by any step of an operation that fails: why.
struct StepFailed {
  Failure why;
};

// Thrown when the progress callback asks the operation to stop.
struct StopAsked {};

// The caller's progress callback, called at the start and end of a phase
// and, between, no more often than every 1,024 messages (1 MiB in the
// phases that count bytes).
class Progress {
 public:
  Progress(UpkeepProgressFn callback, void* user) : callback_(callback), user_(user) {}

  // Reports `done` of `total` in `phase`. Throws StopAsked when the callback
  // returns non-zero.
  void report(UpkeepPhase phase, uint64_t done, uint64_t total);

 private:
  UpkeepProgressFn callback_;
  void* user_;
  uint32_t phase_ = 0;
  uint64_t next_ = 0;
};

// The options as the caller built them: the fields its `size` covers, the
// defaults for the rest (a caller built against an older, shorter form).
template <typename Options>
Options sized(const Options& given) {
  static_assert(std::is_trivially_copyable_v<Options>, "options are plain fields");
  Options options;
  const size_t n = given.size < sizeof(Options) ? given.size : sizeof(Options);
  if (n > sizeof(uint32_t)) {
    std::memcpy(reinterpret_cast<unsigned char*>(&options) + sizeof(uint32_t),
                reinterpret_cast<const unsigned char*>(&given) + sizeof(uint32_t),
                n - sizeof(uint32_t));
  }
  return options;
}

// Runs `work` (which returns an UPKEEP_* code), turning what it throws into
// the code: StepFailed into UPKEEP_FAILED with `failure` set, StopAsked into
// UPKEEP_STOPPED, running out of memory into UPKEEP_NO_MEMORY.
template <typename Work>
int16_t guarded(Failure& failure, Work&& work) {
  try {
    return work();
  } catch (const StepFailed& e) {
    failure = e.why;
    return UPKEEP_FAILED;
  } catch (const StopAsked&) {
    return UPKEEP_STOPPED;
  } catch (const std::bad_alloc&) {
    return UPKEEP_NO_MEMORY;
  }
}

// Reads exactly `count` bytes at `offset` of `fd` (the file `name`). Throws
// StepFailed with `step`: the call's error, or, when the file ended before
// them (it shrank meanwhile), a short read said as such.
void read_exactly(int fd, const std::string& name, void* out, size_t count, uint64_t offset,
                  Step step = Step::read_file);

// The file of base `path`: base_file_name.
inline std::string file_name(const std::string& path, BaseFile file) {
  return base_file_name(path, file);
}
// The last component of a path ("/bbs/mail/MAIL.SHD" -> "MAIL.SHD").
std::string short_name(const std::string& path);

}  // namespace msgbase::upkeep
