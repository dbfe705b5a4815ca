/*
 * Switches the process's TZ variable for an object's lifetime and turns local clock times into
 * Unix seconds.
 */
#include "tests/support/local_zone.h"

#include <cstdlib>
#include <ctime>

namespace testing_support {

LocalZone::LocalZone(const std::string& tz) {
  const char* old = std::getenv("TZ");
  if (old != nullptr) saved_ = old;
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
}

LocalZone::~LocalZone() {
  if (saved_) {
    ::setenv("TZ", saved_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

uint32_t day_from_today(int days, int hour, int minute) {
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  tm.tm_mday += days;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  // -1 lets mktime decide whether daylight saving holds on the target day, which may differ from
  // today.
  tm.tm_isdst = -1;
  return static_cast<uint32_t>(mktime(&tm));
}

}  // namespace testing_support
