/*
 * Retries a refused attempt until a time-out or a stop signal ends the wait. The constructor fixes
 * the start and the limit in nanoseconds, and again() measures each refusal against them and
 * sleeps before the next attempt. open_shared_waiting runs that loop around open_shared and
 * retries only a denied result.
 */
#include "platform/retry.h"

#include <cerrno>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/signals.h"

namespace platform {
namespace {

constexpr unsigned kLongestPauseShift = 5;  // 32 ms
constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerMs = 1000000;

}  // namespace

int64_t timeout_ns(int16_t timeout, Timeout rule) {
  if (rule == Timeout::unsigned_widened) {
    // The sign extension comes first: -1 becomes 0xFFFFFFFF, or 4,294,967,295 s. In nanoseconds
    // that is about 4.3e18, which still fits in int64_t.
    const uint32_t seconds = static_cast<uint32_t>(static_cast<int32_t>(timeout));
    return static_cast<int64_t>(seconds) * kNsPerSecond;
  }
  return timeout <= 0 ? 0 : int64_t{timeout} * kNsPerSecond;
}

unsigned retry_pause_ms(unsigned refusal) {
  const unsigned shift = refusal == 0 ? 0 : refusal - 1;
  return 1u << (shift < kLongestPauseShift ? shift : kLongestPauseShift);
}

RetryWait::RetryWait(int16_t timeout, Timeout rule, unsigned fixed_pause_ms)
    : start_ns_(monotonic_ns()),
      limit_ns_(timeout_ns(timeout, rule)),
      fixed_pause_ms_(fixed_pause_ms) {}

bool RetryWait::again() {
  ++refusals_;
  if (stop_signal() != 0) {
    stopped_ = true;
    return false;
  }
  const int64_t left_ns = limit_ns_ - (monotonic_ns() - start_ns_);
  if (left_ns <= 0) return false;
  unsigned pause_ms = fixed_pause_ms_ != 0 ? fixed_pause_ms_ : retry_pause_ms(refusals_);
  if (int64_t{pause_ms} * kNsPerMs > left_ns) {
    // With 2.3 ms left and a 4 ms pause this gives 3 ms. Rounding down would wake before the limit
    // and add a short extra round.
    pause_ms = static_cast<unsigned>((left_ns + kNsPerMs - 1) / kNsPerMs);  // rounded up
  }
  if (!pause_unless_stopped(pause_ms)) {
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
    // An attempt after the one that made the file finds it there and reports false, so the flag is
    // gathered over all attempts.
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
