// The calendar clock and local dates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// Seconds since 1970-01-01 00:00 UTC, from the system-call table's clock.
int64_t now();

// Nanoseconds on the system-call table's monotonic clock (CLOCK_MONOTONIC:
// never set back, not moved by a change of the calendar clock), from an
// arbitrary start. Only differences mean anything; every wait is measured
// with them.
int64_t monotonic_ns();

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

// Calendar dates as day numbers: day 0 is 1 January 1970, in the
// proleptic Gregorian calendar.
struct CivilDate {
  unsigned year = 0, month = 0, day = 0;
};
int64_t days_from_civil(const CivilDate& date);
CivilDate civil_from_days(int64_t days);

// The local days of many times, without a look-up of the zone's rules for
// each: the offset from UTC at the start of each UTC day met is looked up
// once and kept, and where a day starts with the offset the next day
// starts with, a time of that day has its local day from its time plus that
// offset, counted in days. A UTC day at whose end the offset differs is
// converted time by time, so the result is the day local_time gives for
// every time, across every change of the zone, as long as no zone changes
// its offset and back within one UTC day (the zone database holds no such
// pair from 1970 to 2038: its shortest stretch of one offset lasts about 7
// days). Times outside 1970 to 2038 are converted one by one as well.
//
// Reads the zone in force (load_time_zone) when a day is first met: make one
// after the zone is loaded, for one scan.
class LocalDays {
 public:
  LocalDays();

  // The local day number of `seconds`; false when it can't be converted.
  // Inline: a scan calls it once per record; a day met before whose start
  // and end have the same offset costs two table reads.
  bool day_of(int64_t seconds, int64_t* day) {
    if (seconds >= 0 && seconds < kDaysOf32BitTimes * kDay) {
      const size_t utc_day = static_cast<size_t>(seconds) / kDay;
      const int32_t offset = starts_[utc_day];
      if (offset > kFailed && offset == starts_[utc_day + 1]) {
        const int64_t local = seconds + offset;
        *day = (local >= 0 ? local : local - (kDay - 1)) / kDay;  // rounded down
        return true;
      }
    }
    return day_of_looked_up(seconds, day);
  }

 private:
  static constexpr int64_t kDay = 86400;
  // UTC days of the 32-bit times from 1970 on, up to 2038-01-19.
  static constexpr int64_t kDaysOf32BitTimes = (int64_t{1} << 31) / kDay + 1;
  static constexpr int32_t kUnknown = INT32_MIN;     // not looked up yet
  static constexpr int32_t kFailed = INT32_MIN + 1;  // no local time at that second
  int32_t start_offset(int64_t utc_day);
  // day_of for a day not met before, a day the offset changes in, and a
  // time outside the table.
  bool day_of_looked_up(int64_t seconds, int64_t* day);
  // Per UTC day from 1970 (and the day after the last): seconds east of UTC
  // at its first second.
  std::vector<int32_t> starts_;
};

}  // namespace platform
