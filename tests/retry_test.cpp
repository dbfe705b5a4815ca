// The retry rule: the two ways a time-out is compared, at least one attempt,
// and the growing pause between attempts.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>

#include "platform/retry.h"
#include "tests/support/faults.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::RetryWait;
using platform::Timeout;

TEST(Retry, TimeoutComparisons) {
  const struct {
    int64_t elapsed;
    int16_t timeout;
    Timeout rule;
    bool out;
  } cases[] = {
      {0, 0, Timeout::unsigned_widened, true},
      {9, 10, Timeout::unsigned_widened, false},
      {10, 10, Timeout::unsigned_widened, true},
      // -1 widens to 0xFFFFFFFF seconds: never reached in practice.
      {1000000, -1, Timeout::unsigned_widened, false},
      {0xFFFFFFFFll, -1, Timeout::unsigned_widened, true},
      {32767, -32768, Timeout::unsigned_widened, false},
      {0, 0, Timeout::signed_seconds, true},
      {9, 10, Timeout::signed_seconds, false},
      {10, 10, Timeout::signed_seconds, true},
      // A negative time-out is used up at once.
      {0, -1, Timeout::signed_seconds, true},
      {0, -32768, Timeout::signed_seconds, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::timed_out(c.elapsed, c.timeout, c.rule), c.out)
        << c.elapsed << " s against " << c.timeout
        << (c.rule == Timeout::signed_seconds ? " signed" : " unsigned");
  }
}

TEST(Retry, PausesGrowToThirtyTwoMilliseconds) {
  const unsigned expected[] = {1, 2, 4, 8, 16, 32, 32, 32};
  for (unsigned n = 1; n <= 8; ++n) EXPECT_EQ(platform::retry_pause_ms(n), expected[n - 1]) << n;
  EXPECT_EQ(platform::retry_pause_ms(1000000), 32u);
}

// A clock that moves one second each time it is read.
time_t g_clock = 0;
time_t ticking_time(time_t* out) {
  const time_t t = g_clock++;
  if (out != nullptr) *out = t;
  return t;
}

TEST(Retry, GivesUpWhenTheTimeoutHasPassed) {
  const struct {
    int16_t timeout;
    Timeout rule;
    unsigned attempts;
  } cases[] = {
      {0, Timeout::unsigned_widened, 1},
      {0, Timeout::signed_seconds, 1},
      {-5, Timeout::signed_seconds, 1},
      {3, Timeout::unsigned_widened, 3},
      {3, Timeout::signed_seconds, 3},
  };
  for (const auto& c : cases) {
    testing_support::SyscallOverride table;
    table.table().time = ticking_time;
    g_clock = 100;
    RetryWait wait(c.timeout, c.rule);
    unsigned attempts = 0;
    do {
      ++attempts;
    } while (wait.again());
    EXPECT_EQ(attempts, c.attempts) << "timeout " << c.timeout;
    EXPECT_EQ(wait.refusals(), c.attempts);
  }
}

// flock refused (another program's hold) for the first `g_refusals` calls.
int g_refusals = 0;
int (*g_real_flock)(int, int) = nullptr;
int refusing_flock(int fd, int operation) {
  if (g_refusals > 0) {
    --g_refusals;
    errno = EWOULDBLOCK;
    return -1;
  }
  return g_real_flock(fd, operation);
}

// The first attempt creates the file and is refused; the later ones find
// the file there. The wait still tells that it made the file, whether a
// later attempt gets it or the time-out ends the wait.
TEST(Retry, AFileMadeByARefusedAttemptCountsAsMade) {
  const struct {
    int refusals;
    int16_t timeout;
    bool opened;
  } cases[] = {{1, 5, true}, {3, 5, true}, {1000000, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.refusals << " refusals");
    testing_support::TempDir dir;
    const std::string name = dir.file("MAIL.SDA");
    testing_support::SyscallOverride table;
    g_real_flock = table.real().flock;
    table.table().flock = refusing_flock;
    g_refusals = c.refusals;
    platform::Result why = platform::Result::failed;
    bool created = false;
    const int fd = platform::open_shared_waiting(
        name, platform::Access::read_write, platform::Share::deny_all, platform::Create::yes,
        c.timeout, Timeout::signed_seconds, &why, nullptr, &created);
    EXPECT_EQ(fd >= 0, c.opened);
    EXPECT_TRUE(created);
    EXPECT_TRUE(testing_support::file_exists(name));
    if (fd >= 0) platform::close_fd(fd);
  }
}

}  // namespace
