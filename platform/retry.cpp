/*
 * Repeats a refused attempt with growing pauses until it is no longer refused, the time-out is
 * used up or a stop signal arrives. The clock starts when a RetryWait is built, so build it just
 * before the first attempt. Call again() once per refusal, since each call counts one and so sets
 * the next pause.
 */
#include "platform/retry.h"

#include <cerrno>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/signals.h"

namespace platform {
namespace {

constexpr unsigned kLongestPauseShift = 5;  // 32 ms

}  // namespace

bool timed_out(int64_t elapsed, int16_t timeout, Timeout rule) {
  if (rule == Timeout::unsigned_widened) {
    const uint32_t limit = static_cast<uint32_t>(static_cast<int32_t>(timeout));
    return static_cast<uint32_t>(elapsed) >= limit;
  }
  return static_cast<int32_t>(elapsed) >= static_cast<int32_t>(timeout);
}

unsigned retry_pause_ms(unsigned refusal) {
  const unsigned shift = refusal == 0 ? 0 : refusal - 1;
  // The shift is capped before use, so a large count can't shift past the type's width: refusal 3
  // gives 1 << 2 = 4 ms.
  return 1u << (shift < kLongestPauseShift ? shift : kLongestPauseShift);
}

RetryWait::RetryWait(int16_t timeout, Timeout rule)
    : start_(now()), timeout_(timeout), rule_(rule) {}

bool RetryWait::again() {
  ++refusals_;
  if (stop_signal() != 0) {
    stopped_ = true;
    return false;
  }
  if (timed_out(now() - start_, timeout_, rule_)) return false;
  if (!pause_unless_stopped(retry_pause_ms(refusals_))) {
    stopped_ = true;
    return false;
  }
  return true;
}

int open_shared_waiting(const std::string& path, Access access, Share share, Create create,
                        int16_t timeout, Timeout rule, Result* why,
                        const std::string* mode_reference, bool* created) {
  RetryWait wait(timeout, rule);
  bool made_any = false;
  int fd;
  do {
    bool made = false;
    fd = open_shared(path, access, share, create, why, mode_reference, &made);
    // An attempt may create the file and still be refused; the next one finds it there and reports
    // false, so the flag must stick.
    made_any = made_any || made;
  } while (fd < 0 && *why == Result::denied && wait.again());
  if (wait.stopped()) {
    *why = Result::failed;
    set_last_error(EINTR);
  }
  if (created != nullptr) *created = made_any;
  return fd;
}

}  // namespace platform
