// The local time zone of the test process, set for a while.
#pragma once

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

}  // namespace testing_support
