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

// Reads the host's time-zone rules (TZ, else the system's) for the local
// times that follow (tzset(3)); a program calls it once at its start.
void load_time_zone();

// The local day that holds `seconds`: from its local midnight up to the next
// one (a day of 23 or 25 hours where the clocks change). Both `seconds`
// when the date can't be converted.
struct LocalDay {
  int64_t start = 0;
  int64_t end = 0;
};
LocalDay local_day(int64_t seconds);

}  // namespace platform
