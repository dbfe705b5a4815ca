#include "platform/clock.h"

#include <ctime>

#include "platform/syscalls.h"

namespace platform {

int64_t now() { return static_cast<int64_t>(syscalls().time(nullptr)); }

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

void load_time_zone() { tzset(); }

LocalDay local_day(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  LocalDay day{seconds, seconds};
  if (localtime_r(&t, &tm) == nullptr) return day;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  struct tm next = tm;
  day.start = static_cast<int64_t>(std::mktime(&tm));
  next.tm_mday += 1;
  day.end = static_cast<int64_t>(std::mktime(&next));
  return day;
}

}  // namespace platform
