// The retry rule: the two ways a time-out is compared, at least one attempt,
// the growing pause between attempts, and waits measured on the monotonic
// clock (a fake one here: attempts and pauses are counted, nothing sleeps).
#include "platform/retry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/clock.h"
#include "tests/support/faults.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::RetryWait;
using platform::Timeout;

constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000 * kMs;

// One refusal after `elapsed` on the monotonic clock: whether the wait goes
// on. A wait gives up only once its whole time-out has passed.
TEST(Retry, GoesOnUntilTheWholeTimeoutHasPassed) {
  const struct {
    int64_t elapsed;
    int16_t timeout;
    Timeout rule;
    bool again;
  } cases[] = {
      {0, 0, Timeout::unsigned_widened, false},
      {9 * kSecond, 10, Timeout::unsigned_widened, true},
      {10 * kSecond - 1, 10, Timeout::unsigned_widened, true},
      {10 * kSecond, 10, Timeout::unsigned_widened, false},
      // -1 widens to 0xFFFFFFFF seconds: never reached in practice.
      {1000000 * kSecond, -1, Timeout::unsigned_widened, true},
      {0xFFFFFFFFll * kSecond, -1, Timeout::unsigned_widened, false},
      {32767 * kSecond, -32768, Timeout::unsigned_widened, true},
      {0, 0, Timeout::signed_seconds, false},
      {1 * kSecond - 1, 1, Timeout::signed_seconds, true},
      {10 * kSecond, 10, Timeout::signed_seconds, false},
      // A negative time-out is used up at once.
      {0, -1, Timeout::signed_seconds, false},
      {0, -32768, Timeout::signed_seconds, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.elapsed << " ns against " << c.timeout
                 << (c.rule == Timeout::signed_seconds ? " signed" : " unsigned"));
    testing_support::FakeClock clock;
    RetryWait wait(c.timeout, c.rule);
    clock.advance(c.elapsed);
    EXPECT_EQ(wait.again(), c.again);
    EXPECT_EQ(clock.pauses().size(), c.again ? 1u : 0u);
  }
}

TEST(Retry, PausesGrowToThirtyTwoMilliseconds) {
  const unsigned expected[] = {1, 2, 4, 8, 16, 32, 32, 32};
  for (unsigned n = 1; n <= 8; ++n) EXPECT_EQ(platform::retry_pause_ms(n), expected[n - 1]) << n;
  EXPECT_EQ(platform::retry_pause_ms(1000000), 32u);
}

// Whole waits on the fake clock: the attempts made, the pauses slept (each
// as long as the rule says, the last one cut to the time left), and the
// wait's length, which is never below its time-out and never beyond it by
// more than one attempt and one pause.
TEST(Retry, WaitsAtLeastTheTimeoutAndAtMostOnePauseMore) {
  const struct {
    int16_t timeout;
    Timeout rule;
    unsigned fixed_pause_ms;
    int64_t attempt_takes;  // how far each attempt moves the clock
    unsigned attempts;
    std::vector<int64_t> first_pauses;
  } cases[] = {
      {0, Timeout::unsigned_widened, 0, 0, 1, {}},
      {0, Timeout::signed_seconds, 0, 0, 1, {}},
      {-5, Timeout::signed_seconds, 0, 0, 1, {}},
      // 1+2+4+8+16 ms, 30 pauses of 32 ms, then the 9 ms left.
      {1,
       Timeout::signed_seconds,
       0,
       0,
       37,
       {1 * kMs, 2 * kMs, 4 * kMs, 8 * kMs, 16 * kMs, 32 * kMs}},
      {1, Timeout::unsigned_widened, 0, 0, 37, {1 * kMs, 2 * kMs, 4 * kMs}},
      {10, Timeout::unsigned_widened, 0, 0, 318, {1 * kMs, 2 * kMs}},
      // The user file's wait: 51 attempts 100 ms apart over 5 seconds.
      {5, Timeout::signed_seconds, 100, 0, 51, {100 * kMs, 100 * kMs}},
      // Slow attempts: the time they take counts against the time-out.
      {1, Timeout::signed_seconds, 0, 300 * kMs, 4, {1 * kMs, 2 * kMs, 4 * kMs}},
      {2, Timeout::signed_seconds, 100, 700 * kMs, 3, {100 * kMs, 100 * kMs}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "timeout " << c.timeout << ", pause " << c.fixed_pause_ms
                                    << ", attempts of " << c.attempt_takes << " ns");
    testing_support::FakeClock clock;
    const int64_t start = platform::monotonic_ns();
    RetryWait wait(c.timeout, c.rule, c.fixed_pause_ms);
    unsigned attempts = 0;
    do {
      ++attempts;
      clock.advance(c.attempt_takes);
    } while (wait.again());
    const int64_t lasted = platform::monotonic_ns() - start;
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(wait.refusals(), c.attempts);
    EXPECT_EQ(clock.pauses().size(), c.attempts - 1);
    ASSERT_GE(clock.pauses().size(), c.first_pauses.size());
    for (size_t i = 0; i < c.first_pauses.size(); ++i) {
      EXPECT_EQ(clock.pauses()[i], c.first_pauses[i]) << "pause " << i + 1;
    }
    const int64_t limit = c.timeout > 0 ? c.timeout * kSecond : 0;
    EXPECT_GE(lasted, limit);
    const int64_t longest_pause = c.fixed_pause_ms != 0 ? c.fixed_pause_ms * kMs : 32 * kMs;
    EXPECT_LE(lasted, limit + c.attempt_takes + longest_pause);
    if (c.attempt_takes == 0) {
      EXPECT_EQ(clock.paused_ns(), limit);
    }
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
    testing_support::FakeClock clock;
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
