// How one run relates to other runs: the run lock of a directory, the record
// of the last run that delivered everything, and what --catch-up reaches
// from it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "notifier/catch_up.h"
#include "notifier/last_run.h"
#include "notifier/report_file.h"
#include "notifier/run_lock.h"
#include "tests/support/faults.h"
#include "tests/support/temp_dir.h"

namespace {

using notifier::Date;
using notifier::LastRun;
using notifier::RunLock;
using testing_support::TempDir;

// Makes `dir` the working directory for the object's lifetime.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

class RunLockTest : public ::testing::Test {
 protected:
  RunLockTest() : here_(dir_.path()) { testing_support::write_text(dir_.file("DUNMRK.CFG"), ""); }
  TempDir dir_;
  InDirectory here_;
};

// The mode each creating open asked for (07777: none was made), for the
// run's lock, its last-run record's new version and its report.
platform::Syscalls g_real_calls;
mode_t g_lock_mode, g_record_mode, g_report_mode;
int recording_open(const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0) {
    const std::string name = std::filesystem::path(path).filename();
    if (name == "DUNMRK.LCK") g_lock_mode = mode;
    if (name == "DUNMRK.NEW") g_record_mode = mode;
    if (name == "DUNMRK.SSS") g_report_mode = mode;
  }
  return g_real_calls.open(path, flags, mode);
}

// The run's files are never wider open than DUNMRK.CFG: the lock, which
// other runs open by name at once, is created with its mode; the last-run
// record's new version and the report for this account alone until they
// have it.
TEST_F(RunLockTest, RunFilesAreCreatedNoWiderThanTheConfiguration) {
  const mode_t saved_umask = ::umask(0);
  ASSERT_EQ(::chmod("DUNMRK.CFG", 0640), 0);
  g_lock_mode = g_record_mode = g_report_mode = 07777;
  {
    testing_support::SyscallOverride table;
    g_real_calls = table.real();
    table.table().open = recording_open;
    RunLock lock;
    EXPECT_EQ(lock.take(0), RunLock::Outcome::taken);
    EXPECT_EQ(notifier::record_last_run(Date{4, 1, 2027}), "");
    notifier::ReportFile report;
    EXPECT_TRUE(report.open("DUNMRK.SSS", "DUNMRK.CFG"));
  }
  ::umask(saved_umask);
  EXPECT_EQ(g_lock_mode, 0640u);
  EXPECT_EQ(g_record_mode, 0600u);
  EXPECT_EQ(g_report_mode, 0600u);
  for (const char* name : {"DUNMRK.LCK", "DUNMRK.LST", "DUNMRK.SSS"}) {
    struct stat st {};
    ASSERT_EQ(::stat(name, &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
  }
}

// Two holders conflict as two runs do (the lock belongs to the open), the
// second names the first's process, and the lock goes with its holder.
TEST_F(RunLockTest, OneHolderAtATime) {
  auto first = std::make_unique<RunLock>();
  ASSERT_EQ(first->take(0), RunLock::Outcome::taken);
  EXPECT_EQ(testing_support::read_text("DUNMRK.LCK"), std::to_string(::getpid()) + "\n");
  RunLock second;
  EXPECT_EQ(second.take(0), RunLock::Outcome::busy);
  EXPECT_EQ(second.holder(), static_cast<long>(::getpid()));
  EXPECT_EQ(second.take(1), RunLock::Outcome::busy);  // waited, still held
  first.reset();
  EXPECT_EQ(second.take(0), RunLock::Outcome::taken);
}

// A holder that is gone (killed) blocks nothing, and the number it left is
// not named.
TEST_F(RunLockTest, KilledHolderLeavesNothingThatBlocks) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RunLock lock;
    if (lock.take(0) != RunLock::Outcome::taken) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  RunLock waiting;
  // Until the child holds it.
  for (int i = 0; i < 2000 && testing_support::read_text("DUNMRK.LCK").empty(); ++i) ::usleep(1000);
  EXPECT_EQ(waiting.take(0), RunLock::Outcome::busy);
  EXPECT_EQ(waiting.holder(), static_cast<long>(child));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(waiting.take(0), RunLock::Outcome::taken);
  EXPECT_EQ(testing_support::read_text("DUNMRK.LCK"), std::to_string(::getpid()) + "\n");
}

// A run that gives up names the holder only by a number that is a live
// process: a number left by a process that is gone, or a text that is no
// number, names nobody.
TEST_F(RunLockTest, BusyNamesOnlyALiveHolder) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string me = std::to_string(::getpid());
  const struct {
    std::string text;
    long holder;
  } cases[] = {
      {me + "\n", static_cast<long>(::getpid())},
      {me, static_cast<long>(::getpid())},
      {std::to_string(gone) + "\n", 0},
      {"", 0},
      {"abc\n", 0},
      {"0\n", 0},
      {"99999999999999999999\n", 0},
  };
  RunLock first;
  ASSERT_EQ(first.take(0), RunLock::Outcome::taken);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing_support::write_text("DUNMRK.LCK", c.text);
    RunLock second;
    EXPECT_EQ(second.take(0), RunLock::Outcome::busy);
    EXPECT_EQ(second.holder(), c.holder);
  }
}

// A stop asked for (a signal) ends the wait at once.
TEST_F(RunLockTest, StopEndsTheWait) {
  RunLock first;
  ASSERT_EQ(first.take(0), RunLock::Outcome::taken);
  int asked = 0;
  RunLock second;
  EXPECT_EQ(second.take(30, [&asked] { return ++asked == 3; }), RunLock::Outcome::stopped);
  EXPECT_EQ(asked, 3);
}

// The lock file is never followed through a link, and a new one takes the
// configuration's mode.
TEST_F(RunLockTest, LockFileIsNoLinkAndTakesTheConfigurationsMode) {
  ASSERT_EQ(::chmod("DUNMRK.CFG", 0640), 0);
  {
    RunLock lock;
    ASSERT_EQ(lock.take(0), RunLock::Outcome::taken);
  }
  struct stat st {};
  ASSERT_EQ(::stat("DUNMRK.LCK", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::filesystem::remove("DUNMRK.LCK");
  ASSERT_EQ(::symlink("elsewhere", "DUNMRK.LCK"), 0);
  RunLock lock;
  EXPECT_EQ(lock.take(0), RunLock::Outcome::failed);
  EXPECT_EQ(lock.failure(),
            "can't open the run lock DUNMRK.LCK: is a symbolic link; DUNMRK.LCK holds nothing a "
            "run needs and may be removed (a run makes it again)");
  EXPECT_FALSE(std::filesystem::exists("elsewhere"));
}

// A lock file that can't be opened stops every run until it goes: the
// refusal says that it may be removed, and once it is, the next run takes
// the lock. A lock file that can't be made gets no such advice.
TEST_F(RunLockTest, LockFileInTheWaySaysItMayBeRemoved) {
  const std::string removable =
      "; DUNMRK.LCK holds nothing a run needs and may be removed (a run makes it again)";
  const struct {
    const char* name;
    std::function<void()> make;
    int open_error;  // made to fail the open of DUNMRK.LCK, or 0
    std::string failure;
  } cases[] = {
      {"a link", [] { ASSERT_EQ(::symlink("DUNMRK.CFG", "DUNMRK.LCK"), 0); }, 0,
       "is a symbolic link" + removable},
      {"a FIFO", [] { ASSERT_EQ(::mkfifo("DUNMRK.LCK", 0644), 0); }, 0,
       "not a regular file" + removable},
      {"a directory", [] { ASSERT_EQ(::mkdir("DUNMRK.LCK", 0755), 0); }, 0,
       "not a regular file" + removable},
      // A read-only file, as the open of an account that may not write it
      // sees it (root would open it).
      {"a read-only file", [] { testing_support::write_text("DUNMRK.LCK", "4711\n"); }, EACCES,
       "Permission denied" + removable},
      {"no file, none can be made", [] {}, EACCES, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    {
      std::optional<testing_support::InjectFault> refused;
      if (c.open_error != 0) {
        refused.emplace(testing_support::Call::open, 1, c.open_error, true, "DUNMRK.LCK");
      }
      RunLock lock;
      EXPECT_EQ(lock.take(0), RunLock::Outcome::failed);
      EXPECT_EQ(lock.failure(), "can't open the run lock DUNMRK.LCK: " + c.failure);
    }
    std::filesystem::remove("DUNMRK.LCK");
    RunLock lock;
    EXPECT_EQ(lock.take(0), RunLock::Outcome::taken);
    std::filesystem::remove("DUNMRK.LCK");
  }
}

class LastRunTest : public ::testing::Test {
 protected:
  LastRunTest() : here_(dir_.path()) { testing_support::write_text(dir_.file("DUNMRK.CFG"), ""); }
  TempDir dir_;
  InDirectory here_;
};

TEST_F(LastRunTest, RecordsAndReadsTheDate) {
  EXPECT_EQ(notifier::read_last_run().state, LastRun::State::none);
  ASSERT_EQ(::chmod("DUNMRK.CFG", 0604), 0);
  ASSERT_EQ(notifier::record_last_run(Date{25, 12, 2026}), "");
  EXPECT_EQ(testing_support::read_text("DUNMRK.LST"), "2026-12-25\n");
  EXPECT_FALSE(std::filesystem::exists("DUNMRK.NEW"));
  struct stat st {};
  ASSERT_EQ(::stat("DUNMRK.LST", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  const LastRun last = notifier::read_last_run();
  ASSERT_EQ(last.state, LastRun::State::recorded);
  EXPECT_EQ(last.date.day, 25u);
  EXPECT_EQ(last.date.month, 12u);
  EXPECT_EQ(last.date.year, 2026u);
  ASSERT_EQ(notifier::record_last_run(Date{1, 1, 2027}), "");
  EXPECT_EQ(testing_support::read_text("DUNMRK.LST"), "2027-01-01\n");
  // The same day again writes nothing (a link planted where the new
  // version goes would make a write fail).
  ASSERT_EQ(::symlink("elsewhere", "DUNMRK.NEW"), 0);
  EXPECT_EQ(notifier::record_last_run(Date{1, 1, 2027}), "");
  EXPECT_EQ(testing_support::read_text("DUNMRK.LST"), "2027-01-01\n");
}

TEST_F(LastRunTest, TextsThatAreNoDate) {
  const struct {
    const char* text;
    bool recorded;
  } cases[] = {
      {"2026-12-25", true},          {"2026-12-25\r\n", true}, {"2024-02-29\n", true},
      {"2026-02-29\n", false},       {"2026-13-01\n", false},  {"2026-12-00\n", false},
      {"2026-12-25 10:00\n", false}, {"12/25/2026\n", false},  {"", false},
      {"2026-1-25\n", false},        {"0000-01-01\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing_support::write_text("DUNMRK.LST", c.text);
    const LastRun last = notifier::read_last_run();
    EXPECT_EQ(last.state, c.recorded ? LastRun::State::recorded : LastRun::State::unreadable);
    if (!c.recorded) {
      EXPECT_EQ(last.reason, "it holds no date of the form YYYY-MM-DD");
    }
  }
}

// The record is never read or written through a link: a link is not read,
// and the rename replaces it without touching what it names.
TEST_F(LastRunTest, NeverThroughALink) {
  testing_support::write_text("target", "2026-12-20\n");
  ASSERT_EQ(::symlink("target", "DUNMRK.LST"), 0);
  const LastRun last = notifier::read_last_run();
  EXPECT_EQ(last.state, LastRun::State::unreadable);
  EXPECT_EQ(last.reason, "it is a symbolic link");
  ASSERT_EQ(notifier::record_last_run(Date{25, 12, 2026}), "");
  EXPECT_FALSE(std::filesystem::is_symlink("DUNMRK.LST"));
  EXPECT_EQ(testing_support::read_text("DUNMRK.LST"), "2026-12-25\n");
  EXPECT_EQ(testing_support::read_text("target"), "2026-12-20\n");
  // A link where the new version is written is refused; the record stays.
  ASSERT_EQ(::symlink("other", "DUNMRK.NEW"), 0);
  EXPECT_EQ(notifier::record_last_run(Date{26, 12, 2026}),
            "can't create DUNMRK.NEW: is a symbolic link");
  EXPECT_FALSE(std::filesystem::exists("other"));
  EXPECT_EQ(testing_support::read_text("DUNMRK.LST"), "2026-12-25\n");
}

// Each step of writing the new version that fails (cutting it, writing it,
// syncing it before the rename) is said and leaves the old record as it
// was: a step left out would go unnoticed here.
TEST_F(LastRunTest, FailedStepKeepsTheOldRecord) {
  using testing_support::Call;
  ASSERT_EQ(notifier::record_last_run(Date{25, 12, 2026}), "");
  const struct {
    Call call;
    int error;
    const char* said;
  } cases[] = {
      {Call::ftruncate, EIO, "can't cut DUNMRK.NEW: Input/output error"},
      {Call::pwrite, ENOSPC, "can't write DUNMRK.NEW: No space left on device"},
      {Call::fdatasync, EIO, "can't sync DUNMRK.NEW: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing_support::call_name(c.call));
    {
      testing_support::InjectFault fault(c.call, 1, c.error, false, "DUNMRK.NEW");
      EXPECT_EQ(notifier::record_last_run(Date{26, 12, 2026}), c.said);
    }
    EXPECT_EQ(testing_support::read_text("DUNMRK.LST"), "2026-12-25\n");
  }
}

// A new version left longer by an earlier run (killed before its rename, or
// written by hand) is cut first: the record holds the new date alone.
TEST_F(LastRunTest, LeftoverNewVersionIsCutFirst) {
  testing_support::write_text("DUNMRK.NEW", "2026-12-24\nleft by a run that was killed\n");
  ASSERT_EQ(notifier::record_last_run(Date{25, 12, 2026}), "");
  EXPECT_EQ(testing_support::read_text("DUNMRK.LST"), "2026-12-25\n");
  EXPECT_EQ(notifier::read_last_run().state, LastRun::State::recorded);
}

LastRun recorded(const Date& date) {
  LastRun last;
  last.state = LastRun::State::recorded;
  last.date = date;
  return last;
}

TEST(CatchUp, WhatTheLastRecordedRunReaches) {
  const Date today{10, 3, 2027};
  const struct {
    const char* name;
    LastRun last;
    long missed;
    std::string line;
  } cases[] = {
      {"none", LastRun{}, 0, "No catch-up: no earlier run is recorded"},
      {"today", recorded(today), 0, ""},
      {"yesterday", recorded(Date{9, 3, 2027}), 0, ""},
      {"3 days ago", recorded(Date{7, 3, 2027}), 2, ""},
      {"across February", recorded(Date{27, 2, 2027}), 10, ""},
      {"31 days ago", recorded(Date{7, 2, 2027}), 30, ""},
      {"32 days ago", recorded(Date{6, 2, 2027}), 31,
       "Catch-up limited to the last 31 days: the last recorded run (02/06/2027) is 32 days ago"},
      {"60 days ago", recorded(Date{9, 1, 2027}), 31,
       "Catch-up limited to the last 31 days: the last recorded run (01/09/2027) is 60 days ago"},
      {"years ago", recorded(Date{10, 3, 2001}), 31,
       "Catch-up limited to the last 31 days: the last recorded run (03/10/2001) is 9496 days "
       "ago"},
      {"tomorrow", recorded(Date{11, 3, 2027}), 0,
       "No catch-up: the last recorded run (03/11/2027) is after today"},
      {"unreadable", LastRun{LastRun::State::unreadable, {}, "it is a symbolic link"}, 0,
       "No catch-up: DUNMRK.LST can't be read: it is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const notifier::CatchUpPlan plan = notifier::plan_catch_up(c.last, today);
    EXPECT_EQ(plan.missed_days, c.missed);
    EXPECT_EQ(plan.line, c.line);
  }
}

// The latest missed day on which a distance fell, before or after the
// expiry date; none when every such day lies outside the missed days.
TEST(CatchUp, LatestMissedDay) {
  notifier::DaysList days;
  ASSERT_EQ(notifier::parse_days_line("14, 7, 1", &days), "");
  const Date today{20, 12, 2026};
  notifier::CatchUpPlan three;  // 12/17, 12/18, 12/19 missed
  three.missed_days = 3;
  const struct {
    const char* name;
    Date expiry;
    long back;
  } cases[] = {
      {"7 days away on the 18th", Date{25, 12, 2026}, 2},
      {"1 day away on the 19th", Date{20, 12, 2026}, 1},
      {"7 and 1 days away: the later", Date{18, 12, 2026}, 1},  // 1 after on the 19th
      {"14 days away on the 17th", Date{31, 12, 2026}, 3},
      {"7 days after expiry on the 19th", Date{12, 12, 2026}, 1},
      {"due today, nothing missed", Date{27, 12, 2026}, 0},
      {"no distance fell", Date{10, 1, 2027}, 0},
      {"14 days away across the year", Date{1, 1, 2027}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notifier::latest_missed_day(c.expiry, today, three, days), c.back);
  }
  EXPECT_EQ(notifier::latest_missed_day(Date{25, 12, 2026}, today, notifier::CatchUpPlan{}, days),
            0);
}

TEST(CatchUp, DaysBefore) {
  const struct {
    Date from;
    long count;
    Date to;
  } cases[] = {
      {{10, 3, 2027}, 0, {10, 3, 2027}}, {{1, 3, 2027}, 1, {28, 2, 2027}},
      {{1, 3, 2024}, 1, {29, 2, 2024}},  {{1, 1, 2027}, 1, {31, 12, 2026}},
      {{10, 3, 2027}, 31, {7, 2, 2027}},
  };
  for (const auto& c : cases) {
    const Date d = notifier::days_before(c.from, c.count);
    EXPECT_EQ(notifier::mdy_text(d), notifier::mdy_text(c.to));
  }
}

}  // namespace
