// The one rule for waiting on another program: try, and while the attempt
// is refused because another program holds the file or region, try again
// until a time-out in whole seconds has passed. At least one attempt is
// always made.
//
// The time-out is measured on the monotonic clock (platform/clock.h) from
// the wait's start: a wait that times out has lasted at least its seconds,
// and its last attempt is made once they are over. Between attempts the
// caller sleeps, 1 ms after the first refusal and twice as long after each
// further one, up to 32 ms (or a fixed pause of the caller's), never past
// the end of the time-out: a peer that lets go is seen within a few tens of
// milliseconds, and a wait of ten seconds costs a few hundred attempts, not
// a busy processor.
//
// A stop signal (platform/signals.h) ends every wait at once: again()
// returns false, and stopped() tells the caller that no time-out ran out.
//
//   platform::RetryWait wait(timeout, platform::Timeout::unsigned_widened);
//   do {
//     r = lock_region(fd, 0, 32);
//   } while (r == Result::denied && wait.again());
#pragma once

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace platform {

// How the seconds elapsed are held against the time-out.
enum class Timeout {
  // The time-out is widened to 32 bits with its sign, then both are compared
  // unsigned: a negative time-out (-1 is 4,294,967,295 s) never runs out.
  unsigned_widened,
  // Both are compared as signed 32-bit numbers: a time-out of 0 or below
  // gives up after the first refused attempt.
  signed_seconds,
};

class RetryWait {
 public:
  // Notes the start time (the monotonic clock). `fixed_pause_ms`, when not
  // 0, is the pause after every refusal in place of the growing one.
  RetryWait(int16_t timeout, Timeout rule, unsigned fixed_pause_ms = 0);

  // Called after a refused attempt. False when the time-out has passed or a
  // stop signal has arrived (give up); otherwise sleeps the next pause (cut
  // to what is left of the time-out) and returns true.
  bool again();

  // Refused attempts seen so far.
  unsigned refusals() const { return refusals_; }

  // Whether the wait was given up because a stop signal arrived.
  bool stopped() const { return stopped_; }

 private:
  int64_t start_ns_;
  int64_t limit_ns_;
  unsigned fixed_pause_ms_;
  unsigned refusals_ = 0;
  bool stopped_ = false;
};

// How long a wait of `timeout` seconds under `rule` lasts, in nanoseconds:
// 0 (one attempt) for a signed time-out of 0 or below.
int64_t timeout_ns(int16_t timeout, Timeout rule);

// The pause after the n-th refusal (n from 1), in milliseconds: 1, 2, 4, 8,
// 16, then 32 for every later one.
unsigned retry_pause_ms(unsigned refusal);

// open_shared, retried under `rule` while another program holds the file
// with a conflicting sharing mode. The descriptor, or -1 with `*why`:
// `denied` when the time-out passed, `failed` at once on any other error and
// when a stop signal ended the wait (EINTR in `last_error()`).
// `mode_reference` and `created` as for open_shared: `*created` tells
// whether one of the attempts made the file (one refused after making it
// leaves the name behind for the next).
int open_shared_waiting(const std::string& path, Access access, Share share, Create create,
                        int16_t timeout, Timeout rule, Result* why,
                        const std::string* mode_reference = nullptr, bool* created = nullptr);

}  // namespace platform
