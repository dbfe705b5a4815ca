// The calendar clock and local dates.
#pragma once

#include <cstdint>

namespace platform {

// Seconds since 1970-01-01 00:00 UTC, from the system-call table's clock.
int64_t now();

struct LocalTime {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool valid = false;
};

// The local calendar date and time of `seconds` under the host's time-zone
// rules (TZ honoured); `valid` is false when it can't be converted.
LocalTime local_time(int64_t seconds);

}  // namespace platform
