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

}  // namespace testing_support
