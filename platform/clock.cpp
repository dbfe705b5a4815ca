/*
 * Reads the clocks through the system-call table and turns seconds into local dates and day
 * numbers by the C library's zone rules. LocalDays fills its offset table as days are met; where
 * the table can't settle a time, it goes through local_time and days_from_civil, so both routes
 * give the same day numbering.
 */
#include "platform/clock.h"

#include <ctime>

#include "platform/syscalls.h"

namespace platform {

int64_t now() {
  return static_cast<int64_t>(syscalls().time(nullptr));
}

int64_t monotonic_ns() {
  struct timespec t {};
  syscalls().clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

LocalTime local_time(int64_t seconds) {
  LocalTime out;
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return out;
  out.year = static_cast<unsigned>(tm.tm_year + 1900);
  out.month = static_cast<unsigned>(tm.tm_mon + 1);
  out.day = static_cast<unsigned>(tm.tm_mday);
  out.hour = static_cast<unsigned>(tm.tm_hour);
  out.minute = static_cast<unsigned>(tm.tm_min);
  out.second = static_cast<unsigned>(tm.tm_sec);
  out.valid = true;
  return out;
}

void load_time_zone() {
  tzset();
}

LocalDay local_day(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  LocalDay day{seconds, seconds};
  if (localtime_r(&t, &tm) == nullptr) return day;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Lets mktime decide whether summer time holds at midnight; the flag of `seconds` may differ on
  // a day the clocks change.
  tm.tm_isdst = -1;
  struct tm next = tm;
  day.start = static_cast<int64_t>(std::mktime(&tm));
  // mktime carries a day past the month's end into the next month, so 31 + 1 needs no special
  // case.
  next.tm_mday += 1;
  day.end = static_cast<int64_t>(std::mktime(&next));
  return day;
}

namespace {

int64_t floor_div(int64_t a, int64_t b) {
  // Division truncates towards zero, so a negative inexact quotient is lowered by one: -1 by 86400
  // gives -1, not 0.
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// Seconds east of UTC at `seconds`; false when it can't be converted.
bool utc_offset(int64_t seconds, int32_t* offset) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return false;
  *offset = static_cast<int32_t>(tm.tm_gmtoff);
  return true;
}

}  // namespace

// The day-number conversions of H. Hinnant's "chrono-compatible low-level
// date algorithms" (eras of 400 years, March-based years).
int64_t days_from_civil(const CivilDate& date) {
  const int64_t y = static_cast<int64_t>(date.year) - (date.month <= 2 ? 1 : 0);
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t m = date.month;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + date.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1 January 1970 counts in March-based year 1969: era 4, yoe 369, doy 306, doe 135080; 584388 +
  // 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Months 10 and 11 of the March-based year are January and February, which belong to the next
  // calendar year.
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilDate{static_cast<unsigned>(y), static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

LocalDays::LocalDays() : starts_(static_cast<size_t>(kDaysOf32BitTimes) + 1, kUnknown) {}

int32_t LocalDays::start_offset(int64_t utc_day) {
  int32_t& known = starts_[static_cast<size_t>(utc_day)];
  // A failed look-up is stored as kFailed, so that day isn't looked up again.
  if (known == kUnknown && !utc_offset(utc_day * kDay, &known)) known = kFailed;
  return known;
}

bool LocalDays::day_of_looked_up(int64_t seconds, int64_t* day) {
  const int64_t utc_day = floor_div(seconds, kDay);
  if (utc_day >= 0 && utc_day < kDaysOf32BitTimes) {
    const int32_t offset = start_offset(utc_day);
    // The table's extra entry keeps utc_day + 1 in range on the last day. With offset 3600 at both
    // ends, second 84600 becomes 88200, which is local day 1.
    if (offset != kFailed && offset == start_offset(utc_day + 1)) {
      *day = floor_div(seconds + offset, kDay);
      return true;
    }
  }
  const LocalTime local = local_time(seconds);
  if (!local.valid) return false;
  *day = days_from_civil(CivilDate{local.year, local.month, local.day});
  return true;
}

}  // namespace platform
