// The notifier as a sysop's host meets it: stopped by signals at any
// moment, beside a BBS that holds and rewrites user records, run as root
// before the BBS account, from cron with standard output in a log, on
// terminals of either locale, and with a report write that fails once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "notifier/command_line.h"
#include "notifier/run.h"
#include "notifier/user_builder.h"
#include "platform/syscalls.h"
#include "tests/support/base_builder.h"
#include "tests/support/config_file.h"
#include "tests/support/faults.h"
#include "tests/support/local_zone.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

constexpr size_t kRecord = 834;

// A user record whose expiry lies `days` from today at noon (UTC).
std::string user_due_in(const std::string& alias, int days, const std::string& real = "") {
  const time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  tm.tm_mday += days;
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  return notifier::UserRecordBuilder('.')
      .alias(alias)
      .real_name(real.empty() ? alias : real)
      .expiry(static_cast<uint32_t>(timegm(&tm)))
      .flags(0)
      .str();
}

// A BBS directory: DUNMRK.CFG (7 days, everything here), `users` in
// USER.DAT, a notice text and an empty base MAIL.
struct Board {
  TempDir dir;
  explicit Board(const std::vector<std::string>& users) {
    testing_support::ConfigValues config;
    write_text(file("DUNMRK.CFG"), testing_support::config_text(config));
    std::string all;
    for (const std::string& u : users) all += u;
    write_text(file("USER.DAT"), all);
    write_text(file("NOTICE.TXT"), "Please renew your account.\r\n");
    testing_support::build_base(file("MAIL"), testing_support::BaseShape{});
  }
  std::string file(const std::string& name) const { return dir.file(name); }
};

std::vector<std::string> due_users(int n) {
  std::vector<std::string> users;
  for (int i = 1; i <= n; ++i) users.push_back(user_due_in("User" + std::to_string(i), 7));
  return users;
}

// A started program; wait() gives its wait status.
struct Child {
  pid_t pid = -1;
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
};

// Starts `argv` in `cwd` with standard output to `out` and standard error
// to `err` (the same path: one open file for both), TZ=UTC and `env`.
Child start(const std::vector<std::string>& argv, const std::string& cwd, const std::string& out,
            const std::string& err, const std::vector<std::string>& env = {}) {
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int e = err == out ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::setenv("TZ", "UTC", 1);
    for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::alarm(60);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return child;
}

// The users the base holds a notice for (to_key), and the message count.
struct Posted {
  std::set<unsigned> users;
  size_t messages = 0;
  bool report = false;  // a message to the report recipient (number 3)
};
Posted posted(const Board& board) {
  const testing_support::RunResult r =
      testing_support::run_program({MBTOOL_BIN, "list", "MAIL", "--json"}, board.dir.path());
  Posted p;
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return p;
  const nlohmann::json list = nlohmann::json::parse(r.out);
  for (const auto& m : list["messages"]) {
    ++p.messages;
    if (m["to_ext"] == "3" && m["to"] == "Sysop") {
      p.report = true;
    } else {
      p.users.insert(m["to_key"].get<unsigned>());
    }
  }
  return p;
}

// The base reads back whole: no half-added message.
void expect_base_whole(const Board& board) {
  const testing_support::RunResult r =
      testing_support::run_program({MBTOOL_BIN, "check", "MAIL"}, board.dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Whole CR LF lines, no NUL byte.
void expect_whole_lines(const std::string& text) {
  EXPECT_EQ(text.find('\0'), std::string::npos);
  if (!text.empty()) {
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << text;
  }
  size_t at = 0;
  while ((at = text.find('\n', at)) != std::string::npos) {
    EXPECT_TRUE(at > 0 && text[at - 1] == '\r') << "a bare LF at " << at;
    ++at;
  }
}

// The users DUNMRK.SSS lists as sent.
std::set<unsigned> listed(const std::string& report) {
  std::set<unsigned> users;
  size_t at = 0;
  const std::string key = "Sent E-Mail to user: ";
  while ((at = report.find(key, at)) != std::string::npos) {
    at += key.size();
    users.insert(static_cast<unsigned>(std::strtoul(report.c_str() + at, nullptr, 10)));
  }
  return users;
}

// A child process that write-locks bytes [offset, offset + length) of
// `path` with a classic record lock until it is killed.
Child hold_lock(const std::string& path, off_t offset, off_t length) {
  Child child;
  child.pid = testing_support::fork_holder(
      [&] {
        const int fd = ::open(path.c_str(), O_RDWR);
        return fd >= 0 && testing_support::write_lock_now(fd, offset, length);
      },
      [] { ::pause(); });
  return child;
}

void stop(Child& child) {
  ::kill(child.pid, SIGKILL);
  child.wait();
}

// A run of the notifier in this process, in `board`'s directory.
struct InProcessRun {
  int status = -1;
  std::string out;
};
InProcessRun run_in_process(const Board& board, const notifier::RunOptions& options) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* console = open_memstream(&text, &size);
  InProcessRun r;
  char* cwd = ::getcwd(nullptr, 0);
  EXPECT_EQ(::chdir(board.dir.path().c_str()), 0);
  r.status = notifier::notify_main(options, console);
  EXPECT_EQ(::chdir(cwd), 0);
  std::free(cwd);
  std::fclose(console);
  r.out.assign(text, size);
  std::free(text);
  return r;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// "YYYY-MM-DD" of the UTC day `days` from today.
std::string utc_date(int days) {
  const time_t t = time(nullptr) + days * 86400;
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// The calendar clock a day ahead: the next day's run.
platform::Syscalls g_real_calls;
time_t tomorrow_time(time_t* out) {
  const time_t t = g_real_calls.time(nullptr) + 86400;
  if (out != nullptr) *out = t;
  return t;
}

// Another program holds the base's status region for the whole run: the
// first wait for it runs out after its 10 seconds, every later notice is
// tried once, and the report waits its 10 seconds once more: the run waits
// two time-outs however many users are due, each of them listed once as not
// delivered. Without --catch-up one line says that the next --catch-up run
// reaches them, and the next day's --catch-up run does.
TEST(HeldBase, OneWaitRunsOutThenEachNoticeIsTriedOnce) {
  testing_support::LocalZone utc("UTC");
  const struct {
    int users;
    bool catch_up;
  } cases[] = {{6, false}, {30, false}, {6, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.users << " users" << (c.catch_up ? ", --catch-up" : ""));
    Board board(due_users(c.users));
    write_text(board.file("DUNMRK.LST"), utc_date(-1) + "\n");
    Child holder = hold_lock(board.file("MAIL.SHD"), 0, msgbase::kStatusRegionLength);
    notifier::RunOptions options;
    options.catch_up = c.catch_up;
    InProcessRun held;
    int64_t waited = 0;
    {
      testing_support::FakeClock clock;
      held = run_in_process(board, options);
      waited = clock.paused_ns();
    }
    stop(holder);
    EXPECT_EQ(held.status, 3) << held.out;
    EXPECT_EQ(waited, int64_t{2} * notifier::kBaseTimeout * 1000000000) << held.out;
    EXPECT_EQ(occurrences(held.out, "held by another program for 10 seconds"), 2u) << held.out;
    for (int user = 1; user <= c.users; ++user) {
      EXPECT_EQ(occurrences(held.out, "Notice to user " + std::to_string(user) + " not delivered"),
                1u)
          << user;
    }
    EXPECT_EQ(occurrences(held.out, "still held by another program (not waited for again"),
              static_cast<size_t>(c.users - 1));
    EXPECT_EQ(occurrences(held.out, "Report not delivered: "), 1u);
    const std::string advice =
        "The users not delivered are reached by the next run if it is given --catch-up\r\n";
    EXPECT_EQ(occurrences(held.out, advice), c.catch_up ? 0u : 1u) << held.out;
    EXPECT_EQ(occurrences(read_text(board.file("DUNMRK.SSS")), advice), c.catch_up ? 0u : 1u);
    EXPECT_EQ(posted(board).messages, 0u);

    options.catch_up = true;
    InProcessRun next;
    {
      testing_support::SyscallOverride table;
      g_real_calls = table.real();
      table.table().time = tomorrow_time;
      next = run_in_process(board, options);
    }
    EXPECT_EQ(next.status, 0) << next.out;
    const Posted p = posted(board);
    EXPECT_EQ(p.users.size(), static_cast<size_t>(c.users));
    EXPECT_TRUE(p.report);
  }
}

// ------------------------------------------------------------ stopped runs

// A stop signal while the first notice waits for the status region that
// another program holds: the wait ends at once, that notice is not
// delivered, no further one is started, and the run ends killed by the
// signal with the stop line on the console and in DUNMRK.SSS; the report is
// not posted.
TEST(StoppedRun, SignalEndsTheWaitAndTheRunSaysWhereItStopped) {
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = signo == SIGTERM ? "SIGTERM" : signo == SIGINT ? "SIGINT" : "SIGHUP";
    SCOPED_TRACE(name);
    Board board(due_users(3));
    Child holder = hold_lock(board.file("MAIL.SHD"), 0, 32);
    const std::string out = board.file("out"), err = board.file("err");
    Child run = start({DUNMARK_BIN}, board.dir.path(), out, err);
    // Until the run waits on the base (its "Opening" line), then signal.
    for (int i = 0; i < 500 && read_text(out).find("Opening") == std::string::npos; ++i) {
      ::usleep(10000);
    }
    ::usleep(100000);
    ::kill(run.pid, signo);
    const int status = run.wait();
    stop(holder);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << status;
    const std::string console = read_text(out);
    const std::string stop_line =
        "Stopped by signal " + name + ": users from user 2 on were not looked at";
    EXPECT_NE(console.find("Notice to user 1 not delivered: can't lock the status region of "
                           "./MAIL.SHD: the run was stopped by " +
                           name + " while it waited\r\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find(stop_line + "\r\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("Done."), std::string::npos);
    EXPECT_EQ(console.find("Sending E-Mail to user: 2"), std::string::npos);
    const std::string report = read_text(board.file("DUNMRK.SSS"));
    expect_whole_lines(report);
    EXPECT_EQ(listed(report), (std::set<unsigned>{1}));
    EXPECT_NE(report.find(stop_line + "\r\n"), std::string::npos) << report;
    EXPECT_EQ(report.substr(report.size() - stop_line.size() - 2), stop_line + "\r\n");
    // Not a terminal, and standard error another file: the problem lines
    // are there too.
    EXPECT_NE(read_text(err).find(stop_line), std::string::npos);
    const Posted p = posted(board);
    EXPECT_EQ(p.messages, 0u);
    expect_base_whole(board);
  }
}

// The run's writes (pwrite through the system-call table) counted in a
// child process, which raises SIGTERM on itself at the `first` write and,
// when not 0, again at the `second`, each before that write is made.
int g_writes = 0;
int g_first_stop = 0, g_second_stop = 0;
platform::Syscalls g_unstopped;
ssize_t stopping_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  ++g_writes;
  if (g_writes == g_first_stop || g_writes == g_second_stop) ::raise(SIGTERM);
  return g_unstopped.pwrite(fd, buf, count, offset);
}

// Runs dunmark as the program runs (its stop handlers, ending killed by the
// signal) in a child process in `board`'s directory, standard output and
// error to `out`, stopped as stopping_pwrite says. Returns the wait status;
// `*writes` (when given) receives the writes the run made, once it ended by
// itself.
int run_stopped_at(const Board& board, const std::string& out, int first, int second,
                   int* writes = nullptr) {
  int counted[2];
  EXPECT_EQ(::pipe(counted), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(counted[0]);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || ::chdir(board.dir.path().c_str()) != 0) ::_exit(127);
    ::dup2(o, 1);
    ::dup2(o, 2);
    ::setenv("TZ", "UTC", 1);
    ::alarm(60);
    testing_support::SyscallOverride table;
    g_unstopped = table.real();
    g_writes = 0;
    g_first_stop = first;
    g_second_stop = second;
    table.table().pwrite = stopping_pwrite;
    char name[] = "dunmark";
    char* argv[] = {name, nullptr};
    const int status = notifier::dunmark_main(1, argv);
    std::fflush(nullptr);
    (void)!::write(counted[1], &g_writes, sizeof g_writes);
    ::_exit(status);
  }
  ::close(counted[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  int made = 0;
  const bool told = ::read(counted[0], &made, sizeof made) == sizeof made;
  ::close(counted[0]);
  if (writes != nullptr) *writes = told ? made : 0;
  return status;
}

// Stops at writes spread over the whole of runs that post many notices, the
// report's posting and the last-run record included, once or twice:
// DUNMRK.SSS holds only whole lines and lists every notice the base holds;
// after one signal the stop line is its last line and the report is not
// posted; a second signal ends the run at once, so only a first signal
// during the report's own posting lets the report through (every notice
// was posted before it). A stop that comes after the run's last delivery
// ends nothing: the run exits 0. The moments are writes of the run, not
// times, so every run of this test stops at the same places.
TEST(StoppedRun, SignalsAtEveryStageLeaveWholeFiles) {
  int writes = 0;
  {
    Board board(due_users(40));
    const int status = run_stopped_at(board, board.file("out"), 0, 0, &writes);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(board.file("out"));
    ASSERT_GT(writes, 40);
  }
  int stopped = 0, finished = 0;
  constexpr int kRounds = 24;
  // The last rounds stop among the final writes, counted back from the last
  // one (the last-run record; the report's posting makes the 7 before it):
  // in the report's posting and at the record, once, or in the report's
  // posting and again at the record, or at the last notice's status write
  // and again at the next write.
  const struct {
    int first, second;  // writes before the last; second -1: none
  } kFinal[] = {{7, 0}, {4, -1}, {0, -1}, {8, 7}};
  constexpr int kSpread = kRounds - 4;
  for (int round = 0; round < kRounds; ++round) {
    int first, second;
    if (round < kSpread) {
      first = 1 + round * (writes - 1) / kSpread;
      second = round % 3 == 2 ? first + 1 + round % 4 : 0;
    } else {
      first = writes - kFinal[round - kSpread].first;
      second = kFinal[round - kSpread].second < 0 ? 0 : writes - kFinal[round - kSpread].second;
    }
    const bool twice = second != 0;
    SCOPED_TRACE(testing::Message()
                 << "round " << round << ": stopped at write " << first
                 << (twice ? " and " + std::to_string(second) : "") << " of " << writes);
    Board board(due_users(40));
    const std::string out = board.file("out");
    const int status = run_stopped_at(board, out, first, second);
    const std::string report = read_text(board.file("DUNMRK.SSS"));
    const Posted p = posted(board);
    expect_base_whole(board);
    for (const unsigned u : p.users) EXPECT_EQ(listed(report).count(u), 1u) << u;
    if (WIFEXITED(status)) {
      // The stop came after the last delivery.
      EXPECT_EQ(WEXITSTATUS(status), 0) << read_text(out);
      EXPECT_TRUE(p.report);
      EXPECT_EQ(p.users.size(), 40u);
      ++finished;
      continue;
    }
    ++stopped;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    expect_whole_lines(report);
    if (p.report) {
      EXPECT_TRUE(twice) << "a single stop does not let the report through";
      EXPECT_EQ(p.users.size(), 40u);
    }
    if (twice) {
      // Lines not yet written may be missing: only whole ones are there.
      for (const unsigned u : listed(report)) EXPECT_TRUE(u >= 1 && u <= 40) << u;
    } else if (!report.empty()) {
      EXPECT_FALSE(p.report);
      EXPECT_EQ(listed(report), p.users) << report;
      const size_t last = report.rfind("\r\n", report.size() - 3);
      const std::string last_line = report.substr(last == std::string::npos ? 0 : last + 2);
      EXPECT_EQ(last_line.rfind("Stopped by signal SIGTERM: ", 0), 0u) << last_line;
    }
  }
  EXPECT_GT(stopped, kSpread / 2);
  EXPECT_GT(finished, 0);
}

// ------------------------------------------------------------ held records

// A record another program holds locked past the user file's 5 seconds is
// not looked at: a line on the console (and on standard error) and in the
// report, the other users are handled, and the run exits 3.
TEST(HeldRecord, IsNamedAndTheRunEndsWithStatus3) {
  Board board({user_due_in("One", 7), user_due_in("Two", 7), user_due_in("Three", 7)});
  Child holder = hold_lock(board.file("USER.DAT"), kRecord, kRecord);
  const std::string out = board.file("out"), err = board.file("err");
  Child run = start({DUNMARK_BIN}, board.dir.path(), out, err);
  const int status = run.wait();
  stop(holder);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  const std::string line = "User 2's record is held by another program: not looked at\r\n";
  const std::string console = read_text(out);
  EXPECT_NE(console.find(line), std::string::npos) << console;
  EXPECT_NE(read_text(err).find(line), std::string::npos);
  const std::string report = read_text(board.file("DUNMRK.SSS"));
  EXPECT_NE(report.find(line), std::string::npos) << report;
  EXPECT_EQ(listed(report), (std::set<unsigned>{1, 3}));
  const Posted p = posted(board);
  EXPECT_EQ(p.users, (std::set<unsigned>{1, 3}));
  EXPECT_TRUE(p.report);
}

// A BBS stand-in rewrites the records in place while dunmark scans, each in
// two writes under a write lock over the record (as a BBS updates a user):
// version A of every user is due, version B is not and has other names.
// Every user a run selects carries version A's names whole.
TEST(HeldRecord, RecordsRewrittenUnderLocksAreNeverReadTorn) {
  constexpr int kUsers = 200;
  std::vector<std::string> a, b;
  for (int i = 1; i <= kUsers; ++i) {
    a.push_back(user_due_in("Due" + std::to_string(i), 7, "Real Due" + std::to_string(i)));
    b.push_back(user_due_in("Later" + std::to_string(i), 30, "Real Later" + std::to_string(i)));
  }
  Board board(a);
  const std::string path = board.file("USER.DAT");
  Child writer;
  writer.pid = ::fork();
  if (writer.pid == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    std::mt19937 order(1);
    for (;;) {
      // A record at random, to either version, with a pause between records
      // (a reader is never left behind the writer seeing one version only).
      {
        const int i = static_cast<int>(order() % kUsers);
        const std::string& v = (order() % 2 == 0 ? b : a)[static_cast<size_t>(i)];
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(i * kRecord);
        lock.l_len = kRecord;
        if (::fcntl(fd, F_SETLKW, &lock) != 0) ::_exit(1);
        (void)!::pwrite(fd, v.data(), 60, lock.l_start);
        ::usleep(200);
        (void)!::pwrite(fd, v.data() + 60, kRecord - 60, lock.l_start + 60);
        lock.l_type = F_UNLCK;
        ::fcntl(fd, F_SETLK, &lock);
      }
      ::usleep(50);
    }
  }
  int torn = 0, selected = 0;
  for (int run = 0; run < 30; ++run) {
    const testing_support::RunResult r =
        testing_support::run_program({DUNMARK_BIN, "--dry-run"}, board.dir.path(), {"TZ=UTC"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    size_t at = 0;
    const std::string key = "Would send E-Mail to user: ";
    while ((at = r.out.find(key, at)) != std::string::npos) {
      at += key.size();
      const unsigned long user = std::strtoul(r.out.c_str() + at, nullptr, 10);
      const std::string n = std::to_string(user);
      const std::string expected = "\r\nReal Name: Real Due" + n + "\r\nAlias: Due" + n + "\r\n";
      ++selected;
      if (r.out.compare(r.out.find("\r\n", at), expected.size(), expected) != 0) ++torn;
    }
  }
  stop(writer);
  EXPECT_EQ(torn, 0) << "of " << selected << " selected";
  EXPECT_GT(selected, 0);
}

// ------------------------------------------------------------ accounts

// An account other than root that every Debian system has.
std::string other_account() {
  return ::getpwnam("nobody") != nullptr ? "nobody" : "";
}

// A run as root creates DUNMRK.SSS with DUNMRK.CFG's owner, group and mode,
// so the BBS account's next run can rewrite it; a report the account can't
// write is named with its owner and mode and the command that mends it.
TEST(Accounts, RootRunLeavesTheReportToTheBbsAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (another account)";
  const std::string account = other_account();
  if (account.empty()) GTEST_SKIP() << "no account nobody";
  const passwd* pw = ::getpwnam(account.c_str());
  Board board(due_users(2));
  // The board belongs to the BBS account, as the sysop set it up.
  ASSERT_EQ(::chmod(board.dir.path().c_str(), 0777), 0);
  const std::string tool = board.file("dunmark");
  std::filesystem::copy_file(DUNMARK_BIN, tool);
  ::chmod(tool.c_str(), 0755);
  for (const auto& entry : std::filesystem::directory_iterator(board.dir.path())) {
    ASSERT_EQ(::chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  ASSERT_EQ(::chmod(board.file("DUNMRK.CFG").c_str(), 0640), 0);

  const testing_support::RunResult as_root =
      testing_support::run_program({tool}, board.dir.path(), {"TZ=UTC"});
  EXPECT_EQ(as_root.status, 0) << as_root.out;
  struct stat st {};
  ASSERT_EQ(::stat(board.file("DUNMRK.SSS").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  EXPECT_EQ(st.st_gid, pw->pw_gid);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const std::vector<std::string> as_bbs = {"/usr/sbin/runuser", "-u", account, "--", tool,
                                           "--resend"};
  testing_support::RunResult r = testing_support::run_program(as_bbs, board.dir.path(), {"TZ=UTC"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // A report left root's own (a run of an older version, or by hand).
  ASSERT_EQ(::chown(board.file("DUNMRK.SSS").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(board.file("DUNMRK.SSS").c_str(), 0644), 0);
  r = testing_support::run_program(as_bbs, board.dir.path(), {"TZ=UTC"});
  EXPECT_EQ(r.status, 1);
  const std::string group = [&] {
    const testing_support::RunResult id =
        testing_support::run_program({"/usr/bin/id", "-gn", account}, "/");
    return id.out.substr(0, id.out.find('\n'));
  }();
  const std::string expected =
      "Error opening DUNMRK.SSS for write: Permission denied (working "
      "directory " +
      board.dir.path() +
      "); it is owned by root:root with mode -rw-r--r--; mend it with: "
      "chown " +
      account + ":" + group + " " + board.file("DUNMRK.SSS") + "\r\n";
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
}

// examples/demo/run-confined.sh from a build directory under /tmp, which
// the sandbox hides behind an empty /tmp: the board and the programs go
// where the sandbox shows them, and the confined job delivers.
TEST(ConfinedDemo, RunsFromABuildDirectoryTheSandboxHides) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, chroot)";
  if (testing_support::run_program({"/usr/bin/unshare", "--mount", "--pid", "--fork", "true"}, "/")
              .status != 0 ||
      ::getpwnam("nobody") == nullptr) {
    GTEST_SKIP() << "no mount namespaces or no account nobody here";
  }
  testing_support::TempDir build;  // under /tmp (or $TMPDIR)
  const std::filesystem::path programs = std::filesystem::path(DUNMARK_BIN).parent_path();
  std::filesystem::create_directory(build.file("bin"));
  for (const char* program : {"dunmark", "mbtool", "make-demo-users"}) {
    std::filesystem::copy_file(programs / program, build.file("bin/") + program);
  }
  const testing_support::RunResult r = testing_support::run_program(
      {"/bin/sh", std::string(SOURCE_DIR) + "/examples/demo/run-confined.sh", build.path()}, "/");
  std::filesystem::remove_all("/var/lib/dunmark-confined");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("lies under a directory the sandbox hides"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n(exit status 0)\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("(a second run, dry: exit status 0)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Your account expires soon"), std::string::npos) << r.out;
}

// ------------------------------------------------------------ standard error

// With standard output in a log (the cron line), every line that leads to
// exit 1 or 3 is on standard error too; a run with nothing wrong writes
// nothing there; with both in one file nothing is written twice.
TEST(CronLine, ProblemLinesAlsoGoToStandardError) {
  {
    Board board(due_users(2));
    const std::string log = board.file("dunmark.log"), err = board.file("err");
    Child run = start({DUNMARK_BIN}, board.dir.path(), log, err);
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_text(err), "");
  }
  {
    Board board(due_users(2));
    std::remove(board.file("NOTICE.TXT").c_str());
    const std::string log = board.file("dunmark.log"), err = board.file("err");
    Child run = start({DUNMARK_BIN}, board.dir.path(), log, err);
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    const std::string lines =
        "Notice to user 1 not delivered: can't open NOTICE.TXT: No such file or directory\r\n"
        "Notice to user 2 not delivered: can't open NOTICE.TXT: No such file or directory\r\n";
    EXPECT_EQ(read_text(err), lines);
    EXPECT_NE(read_text(log).find("Alias: User2\r\nWill expire on: "), std::string::npos);
    // One file for both (`>> log 2>&1`, the journal): each line once.
    Board again(due_users(2));
    std::remove(again.file("NOTICE.TXT").c_str());
    const std::string both = again.file("both.log");
    Child second = start({DUNMARK_BIN}, again.dir.path(), both, both);
    second.wait();
    const std::string text = read_text(both);
    EXPECT_EQ(text.find("Notice to user 1 not delivered"),
              text.rfind("Notice to user 1 not delivered"));
  }
  {
    // A fatal message: exit 1, on both.
    TempDir empty;
    const std::string log = empty.file("log"), err = empty.file("err");
    Child run = start({DUNMARK_BIN}, empty.path(), log, err);
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(read_text(err).find("Error opening DUNMRK.CFG: No such file or directory"),
              std::string::npos)
        << read_text(err);
    EXPECT_EQ(read_text(log).find("Dunmark v1.00"), 1u);
  }
}

// ------------------------------------------------------------ terminals

// The console of a run on a pseudo-terminal under `lang` (LANG; LC_ALL and
// LC_CTYPE unset).
std::string run_on_terminal(const std::string& cwd, const std::string& lang,
                            const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{DUNMARK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::run_on_terminal(argv, cwd, {"TZ=UTC", "LANG=" + lang},
                                          {"LC_ALL", "LC_CTYPE"});
}

// "J\x81rgen" and a 0x9B (a control introducer on an 8-bit terminal) in
// names: UTF-8 on a UTF-8 terminal, escaped on another, as stored in a
// pipe and in DUNMRK.SSS; --upcoming pads by the columns a name takes.
TEST(Terminal, NamesAreShownForTheTerminalsCharacterSet) {
  Board board({user_due_in("J\x81rgen", 7,
                           "Cost \x9B"
                           "5 \xDB")});
  std::remove(board.file("NOTICE.TXT").c_str());  // only the console matters

  const std::string utf8 = run_on_terminal(board.dir.path(), "C.UTF-8");
  EXPECT_NE(utf8.find("Real Name: Cost \xC2\xA2"
                      "5 \xE2\x96\x88\r"),
            std::string::npos)
      << utf8;
  EXPECT_NE(utf8.find("Alias: J\xC3\xBCrgen\r"), std::string::npos) << utf8;
  EXPECT_EQ(utf8.find('\x81'), std::string::npos);
  EXPECT_EQ(utf8.find('\x9B'), std::string::npos);

  const std::string latin = run_on_terminal(board.dir.path(), "de_DE.ISO-8859-1");
  EXPECT_NE(latin.find("Real Name: Cost \\x9B5 \xDB\r"), std::string::npos) << latin;
  EXPECT_NE(latin.find("Alias: J\\x81rgen\r"), std::string::npos) << latin;
  EXPECT_EQ(latin.find('\x9B'), std::string::npos);

  const testing_support::RunResult pipe =
      testing_support::run_program({DUNMARK_BIN}, board.dir.path(), {"TZ=UTC", "LANG=C.UTF-8"});
  EXPECT_NE(pipe.out.find("Alias: J\x81rgen\r\n"), std::string::npos);
  EXPECT_NE(pipe.out.find("Real Name: Cost \x9B"
                          "5 \xDB\r\n"),
            std::string::npos);
  const std::string report = read_text(board.file("DUNMRK.SSS"));
  EXPECT_NE(report.find("Alias: J\x81rgen\r\n"), std::string::npos);

  const std::string table = run_on_terminal(board.dir.path(), "C.UTF-8", {"--upcoming", "10"});
  EXPECT_NE(table.find("    1  J\xC3\xBCrgen" + std::string(19, ' ') +
                       "  Cost \xC2\xA2"
                       "5 \xE2\x96\x88" +
                       std::string(16, ' ') + "  "),
            std::string::npos)
      << table;
}

// ------------------------------------------------------------ report writes

// One write of DUNMRK.SSS fails in the middle of the run: the file then
// holds only whole lines and no NUL bytes, the run says the report could
// not be written, does not post it and exits 1, and the notices are posted.
TEST(ReportWrite, FailingOnceIsNotForgotten) {
  Board board(due_users(60));
  static int report_writes;
  report_writes = 0;
  static platform::Syscalls real;
  char* text = nullptr;
  size_t size = 0;
  std::FILE* console = open_memstream(&text, &size);
  int status = -1;
  {
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(board.dir.path().c_str()), 0);
    testing_support::SyscallOverride table;
    real = table.real();
    table.table().pwrite = [](int fd, const void* buf, size_t n, off_t at) -> ssize_t {
      char link[64], target[4096];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      const ssize_t len = ::readlink(link, target, sizeof target - 1);
      const bool report =
          len > 11 && std::string(target, static_cast<size_t>(len)).ends_with("/DUNMRK.SSS");
      if (report && ++report_writes == 3) {
        errno = EIO;
        return -1;
      }
      return real.pwrite(fd, buf, n, at);
    };
    status = notifier::notify_main(console);
    EXPECT_EQ(::chdir(cwd), 0);
    std::free(cwd);
  }
  std::fclose(console);
  const std::string out(text, size);
  std::free(text);
  EXPECT_GE(report_writes, 3);  // nothing is written after the failed write
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("Error writing DUNMRK.SSS: Input/output error"), std::string::npos) << out;
  EXPECT_NE(out.find("Report not posted: DUNMRK.SSS could not be written\r\n"), std::string::npos);
  const std::string report = read_text(board.file("DUNMRK.SSS"));
  expect_whole_lines(report);
  EXPECT_EQ(report.rfind("Sent by Dunmark v1.00\r\n\r\n", 0), 0u);
  const Posted p = posted(board);
  EXPECT_FALSE(p.report);
  EXPECT_EQ(p.users.size(), 60u);
  EXPECT_LT(listed(report).size(), 60u);  // the write failed in the middle of the run
}

}  // namespace

namespace {

// ------------------------------------------------------------ dry runs

// A dry run tells of a notice text that is not a regular file, as the real
// run would fail it, and never waits on a FIFO; nothing is posted.
TEST(DryRun, NoticeTextThatIsNotARegularFileIsReported) {
  const struct {
    const char* name;
    bool (*make)(const std::string& path);
  } cases[] = {
      {"FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
      {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; }},
      {"link to a device",
       [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(due_users(1));
    std::remove(board.file("NOTICE.TXT").c_str());
    ASSERT_TRUE(c.make(board.file("NOTICE.TXT")));
    const testing_support::RunResult r =
        testing_support::run_program({DUNMARK_BIN, "--dry-run"}, board.dir.path(), {"TZ=UTC"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("Notice to user 1 would not be delivered: can't open NOTICE.TXT: not a "
                         "regular file\r\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(posted(board).messages, 0u);
  }
}

}  // namespace
