// The local time zone of the test process, set for a while.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace testing_support {

// Sets TZ to `tz` (and calls tzset) for the object's lifetime, then puts
// back the TZ there was before, or none. A program the test runs gets its
// zone from its own environment, not from this.
class LocalZone {
 public:
  explicit LocalZone(const std::string& tz);
  ~LocalZone();
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// hour:minute local time on the day `days` from today.
uint32_t day_from_today(int days, int hour, int minute);

}  // namespace testing_support
