// Stop signals: the first is noted and ends every wait at once, a second
// ends the process, an ignored one stays ignored.
#include "platform/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/retry.h"
#include "tests/support/temp_dir.h"

namespace {

// Stop handlers installed for one test, released after it.
class StopSignals : public ::testing::Test {
 protected:
  void SetUp() override { platform::catch_stop_signals(); }
  void TearDown() override { platform::release_stop_signals(); }
};

// A child process that sends `signo` to this one after `ms` milliseconds.
pid_t signal_me_later(int signo, unsigned ms) {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::usleep(ms * 1000);
    ::kill(parent, signo);
    ::_exit(0);
  }
  return child;
}

TEST_F(StopSignals, FirstSignalIsNotedAndEndsEveryWait) {
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(platform::signal_name(signo));
    platform::release_stop_signals();
    platform::catch_stop_signals();
    EXPECT_EQ(platform::stop_signal(), 0);
    ASSERT_EQ(::raise(signo), 0);  // the process goes on
    EXPECT_EQ(platform::stop_signal(), signo);
    // A wait of 10 seconds gives up at its first refusal, not by time-out.
    platform::RetryWait wait(10, platform::Timeout::unsigned_widened);
    EXPECT_FALSE(wait.again());
    EXPECT_TRUE(wait.stopped());
    EXPECT_FALSE(platform::pause_unless_stopped(60000));
  }
  EXPECT_STREQ(platform::signal_name(SIGTERM), "SIGTERM");
  EXPECT_STREQ(platform::signal_name(SIGINT), "SIGINT");
  EXPECT_STREQ(platform::signal_name(SIGHUP), "SIGHUP");
}

// A signal that arrives during a pause or a wait ends it: without that the
// pause would last a minute and the wait 10 seconds, then give up by
// time-out (stopped() false).
TEST_F(StopSignals, SignalDuringAWaitEndsIt) {
  pid_t sender = signal_me_later(SIGTERM, 100);
  EXPECT_FALSE(platform::pause_unless_stopped(60000));
  ::waitpid(sender, nullptr, 0);
  EXPECT_EQ(platform::stop_signal(), SIGTERM);

  // An open that waits for another program's deny-all hold.
  platform::release_stop_signals();
  platform::catch_stop_signals();
  testing_support::TempDir dir;
  const std::string path = dir.file("HELD");
  testing_support::write_text(path, "x");
  const int holder = ::open(path.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  sender = signal_me_later(SIGINT, 100);
  platform::Result why = platform::Result::ok;
  const int fd = platform::open_shared_waiting(path, platform::Access::read_only,
                                               platform::Share::deny_write, platform::Create::no,
                                               10, platform::Timeout::signed_seconds, &why);
  ::waitpid(sender, nullptr, 0);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(why, platform::Result::failed);  // not `denied`: no time-out ran out
  EXPECT_EQ(platform::last_error(), EINTR);
  EXPECT_EQ(platform::stop_signal(), SIGINT);
  ::close(holder);
}

TEST_F(StopSignals, SecondSignalEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        platform::catch_stop_signals();
        ::raise(SIGTERM);
        ::raise(SIGINT);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EXIT(
      {
        platform::catch_stop_signals();
        ::raise(SIGHUP);
        ::raise(SIGHUP);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGHUP), "");
}

TEST_F(StopSignals, EndsAsKilledByTheSignal) {
  EXPECT_EXIT(
      {
        ::raise(SIGTERM);
        platform::end_as_killed_by(platform::stop_signal());
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(StopSignalsIgnored, SignalIgnoredAtTheStartStaysIgnored) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old), 0);
  platform::catch_stop_signals();
  ::raise(SIGHUP);
  EXPECT_EQ(platform::stop_signal(), 0);
  platform::release_stop_signals();
  ::sigaction(SIGHUP, &old, nullptr);
}

}  // namespace
