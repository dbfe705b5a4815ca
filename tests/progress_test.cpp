// Progress of mbtool's long work: where it is shown (a terminal, not a pipe,
// a file or the journal; --progress, --no-progress, --json), its timing on
// the fake monotonic clock (nothing in the first second, at most four
// redraws a second, cleared at the end), its text, and whole commands on a
// pseudo-terminal and on pipes.
#include "tools/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/base_builder.h"
#include "tests/support/faults.h"
#include "tests/support/mbtool_run.h"
#include "tests/support/temp_dir.h"

namespace {

using mbtool::ProgressChoice;
using mbtool::ProgressDisplay;
using mbtool::ProgressMode;
using testing_support::FakeClock;
using testing_support::mbtool;
using testing_support::RunResult;
using testing_support::TempDir;

constexpr int64_t kMs = 1000000;

// A descriptor of each kind standard error may be.
enum class Stream { pipe, file, null_device, terminal, journal_terminal };

struct ModeCase {
  Stream stream;
  bool force, off, json;
  ProgressMode mode;
};

const ModeCase kModeCases[] = {
    {Stream::terminal, false, false, false, ProgressMode::redraw},
    {Stream::terminal, false, false, true, ProgressMode::off},
    {Stream::terminal, true, false, true, ProgressMode::redraw},
    {Stream::terminal, false, true, false, ProgressMode::off},
    {Stream::terminal, true, true, false, ProgressMode::off},
    {Stream::journal_terminal, false, false, false, ProgressMode::off},
    {Stream::journal_terminal, true, false, false, ProgressMode::lines},
    {Stream::pipe, false, false, false, ProgressMode::off},
    {Stream::pipe, true, false, false, ProgressMode::lines},
    {Stream::pipe, true, false, true, ProgressMode::lines},
    {Stream::file, false, false, false, ProgressMode::off},
    {Stream::file, true, false, false, ProgressMode::lines},
    {Stream::file, true, true, false, ProgressMode::off},
    {Stream::null_device, false, false, false, ProgressMode::off},
};

// Opens a descriptor of `stream` (JOURNAL_STREAM set to name it for
// journal_terminal); the others it opens are closed by the caller too.
int open_stream(Stream stream, const TempDir& dir, std::vector<int>& opened) {
  int fd = -1;
  switch (stream) {
    case Stream::pipe: {
      int ends[2];
      EXPECT_EQ(::pipe(ends), 0);
      opened.push_back(ends[0]);
      fd = ends[1];
      break;
    }
    case Stream::file:
      fd = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT, 0600);
      break;
    case Stream::null_device:
      fd = ::open("/dev/null", O_WRONLY);
      break;
    case Stream::terminal:
    case Stream::journal_terminal: {
      const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(master, 0);
      EXPECT_EQ(::grantpt(master), 0);
      EXPECT_EQ(::unlockpt(master), 0);
      opened.push_back(master);
      fd = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
      if (stream == Stream::journal_terminal) {
        struct stat st {};
        EXPECT_EQ(::fstat(fd, &st), 0);
        const std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        ::setenv("JOURNAL_STREAM", id.c_str(), 1);
      }
      break;
    }
  }
  EXPECT_GE(fd, 0);
  opened.push_back(fd);
  return fd;
}

TEST(ProgressModeTest, ShownOnATerminalUnlessJsonJournalOrTurnedOff) {
  TempDir dir;
  for (const ModeCase& c : kModeCases) {
    SCOPED_TRACE(testing::Message() << "stream " << static_cast<int>(c.stream) << " force "
                                    << c.force << " off " << c.off << " json " << c.json);
    ::unsetenv("JOURNAL_STREAM");
    std::vector<int> opened;
    const int fd = open_stream(c.stream, dir, opened);
    EXPECT_EQ(mbtool::progress_mode(ProgressChoice{c.force, c.off}, c.json, fd), c.mode);
    for (int f : opened) ::close(f);
  }
  ::unsetenv("JOURNAL_STREAM");
}

// What a display wrote to its stream.
class Written {
 public:
  Written() : file_(std::tmpfile()) {}
  ~Written() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  std::FILE* file_;
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

msgbase::UpkeepProgress report(uint32_t phase, uint64_t done, uint64_t total) {
  msgbase::UpkeepProgress p;
  p.phase = phase;
  p.done = done;
  p.total = total;
  return p;
}

struct TimingCase {
  const char* name;
  int64_t length_ms;  // the work, reported every `step_ms`
  int64_t step_ms;
  bool wait_first;
  size_t draws;  // lines drawn ("\r" then text)
};

const TimingCase kTimingCases[] = {
    {"under_a_second", 990, 10, true, 0},
    // First at 1 s, then every 250 ms at most: 1000, 1250, ..., 3000.
    {"three_seconds", 3000, 10, true, 9},
    // Reports rarer than the redraw limit are each drawn.
    {"sparse_reports", 3000, 400, true, 5},
    // --progress on a terminal: from the start.
    {"forced", 990, 10, false, 4},
};

// Counts of redraws on the fake clock: nothing before a second, at most
// four a second, each line cleared before the next and once at the end.
TEST(ProgressDisplayTest, RedrawsAtMostFourTimesASecondAfterTheFirst) {
  for (const TimingCase& c : kTimingCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Written out;
    {
      ProgressDisplay display(ProgressMode::redraw, out.file(), c.wait_first);
      for (int64_t t = 0; t <= c.length_ms; t += c.step_ms) {
        display.update(report(msgbase::PHASE_CHECK, static_cast<uint64_t>(t),
                              static_cast<uint64_t>(c.length_ms)));
        clock.advance(c.step_ms * kMs);
      }
      display.finish();
      display.finish();  // a second finish adds nothing
    }
    const std::string text = out.text();
    const size_t clears = c.draws > 0 ? 1 : 0;
    EXPECT_EQ(count_of(text, "\rchecking: "), c.draws) << text;
    EXPECT_EQ(count_of(text, "\r\033[K"), clears) << text;
    EXPECT_EQ(count_of(text, "\033[K"), c.draws + clears) << text;
    if (c.draws > 0) {
      EXPECT_EQ(text.substr(text.size() - 4), "\r\033[K");
    }
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

// Off a terminal (--progress): one line per phase as it ends, whatever the
// time, nothing redrawn; a phase reported again after another is a new one.
TEST(ProgressDisplayTest, OneLinePerPhaseOffATerminal) {
  FakeClock clock;
  Written out;
  {
    ProgressDisplay display(ProgressMode::lines, out.file());
    for (uint32_t phase : {msgbase::PHASE_CHECK, msgbase::PHASE_PACK_PLAN, msgbase::PHASE_CHECK}) {
      for (uint64_t done = 0; done <= 2048; done += 1024) {
        display.update(report(phase, done, 2048));
        clock.advance(500 * kMs);
      }
      display.update(report(phase, 2048, 2048));  // the end told twice
    }
    display.update(report(msgbase::PHASE_INFO_READ, 0, 0));  // nothing to do: ends at once
  }
  EXPECT_EQ(out.text(),
            "checking: 2048 of 2048 messages, 2048 messages/s\n"
            "laying out: 2048 of 2048 messages, 2048 messages/s\n"
            "checking: 2048 of 2048 messages, 2048 messages/s\n"
            "reading: 0 messages\n");
}

TEST(ProgressDisplayTest, OffWritesNothing) {
  FakeClock clock;
  Written out;
  {
    ProgressDisplay display(ProgressMode::off, out.file(), false);
    msgbase::CheckOptions options;
    display.attach(options);
    EXPECT_EQ(options.progress, nullptr);
    for (uint64_t done = 0; done <= 10; ++done) {
      display.update(report(msgbase::PHASE_CHECK, done, 10));
      clock.advance(1000 * kMs);
    }
  }
  EXPECT_EQ(out.text(), "");
}

struct TextCase {
  uint32_t phase;
  uint64_t done, total;
  int64_t elapsed_ms;
  const char* text;
};

const TextCase kTextCases[] = {
    {msgbase::PHASE_CHECK, 0, 1000000, 0, "checking: 0 of 1000000 messages"},
    {msgbase::PHASE_CHECK, 250000, 1000000, 2000, "checking: 250000 of 1000000 messages, 6 s left"},
    {msgbase::PHASE_BACKUP_COPY, 1 << 20, 1 << 22, 500,
     "copying: 1048576 of 4194304 bytes, 2 s left"},
    {msgbase::PHASE_PACK_JOURNAL, 3000, 3000, 1500,
     "writing the packed files: 3000 of 3000 bytes, 2000 bytes/s"},
    {msgbase::PHASE_PURGE_JOURNAL, 10, 40, 0, "writing the new index: 10 of 40 entries"},
    {msgbase::PHASE_BACKUP_VERIFY, 5, 0, 1000, "verifying the copy: 5 messages, 5 messages/s"},
    {99, 1, 2, 1000, "working: 1 of 2 steps, 1 s left"},
};

TEST(ProgressTextTest, PhaseDoneTotalAndTimeLeftOrRate) {
  for (const TextCase& c : kTextCases) {
    EXPECT_EQ(mbtool::progress_text(report(c.phase, c.done, c.total), c.elapsed_ms * kMs), c.text);
  }
}

// A base of three messages, and the directory KEPT for kept copies.
std::string small_base(const TempDir& dir) {
  EXPECT_EQ(::mkdir(dir.file("KEPT").c_str(), 0700), 0);
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, testing_support::sound_base());
  return base;
}

// Each command that runs long, as a test runs it on `base` (a copy goes
// to `dir`/COPY, kept copies into `dir`/KEPT; the copy is restored in a
// dry run).
std::vector<std::vector<std::string>> long_commands(const std::string& base, const TempDir& dir) {
  return {{"check", base},
          {"repair", base, "--dry-run"},
          {"backup", base, dir.file("COPY"), "--force"},
          {"backup", base, dir.file("KEPT") + "/", "--keep", "1"},
          {"restore", dir.file("COPY"), base, "--dry-run"},
          {"purge", base, "--dry-run", "--keep-newest", "1"},
          {"pack", base, "--dry-run"},
          {"info", base}};
}

// On pipes, without --progress: not one byte of progress on standard
// error, text or JSON; with it, one line per phase and the JSON whole.
TEST(ProgressCommandTest, NothingOnPipesUnlessAsked) {
  TempDir dir;
  const std::string base = small_base(dir);
  for (std::vector<std::string> args : long_commands(base, dir)) {
    SCOPED_TRACE(args[0]);
    for (bool json : {false, true}) {
      std::vector<std::string> run = args;
      if (json) run.push_back("--json");
      RunResult r = mbtool(run, dir.path());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      run.push_back("--progress");
      r = mbtool(run, dir.path());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find(" of "), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
      EXPECT_EQ(r.err.back(), '\n');
      if (json) testing_support::parsed(r);
      run.push_back("--no-progress");
      EXPECT_EQ(mbtool(run, dir.path()).err, "");
    }
  }
}

// Standard error to a file (a cron job's log): nothing.
TEST(ProgressCommandTest, NothingInAFile) {
  TempDir dir;
  const std::string base = small_base(dir);
  const RunResult r = testing_support::run_program(
      {"/bin/sh", "-c", std::string(MBTOOL_BIN) + " check " + base + " 2>" + dir.file("log")},
      dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testing_support::read_text(dir.file("log")), "");
}

// On a terminal with --progress: the line is drawn in place and cleared
// before the outcome is printed; --no-progress wins. (That work shorter than
// a second shows nothing by itself is held on the fake clock above.)
TEST(ProgressCommandTest, DrawnAndClearedOnATerminal) {
  TempDir dir;
  const std::string base = small_base(dir);
  for (std::vector<std::string> args : long_commands(base, dir)) {
    SCOPED_TRACE(args[0]);
    args.insert(args.begin(), MBTOOL_BIN);
    std::vector<std::string> forced = args;
    forced.push_back("--progress");
    const std::string shown =
        testing_support::run_on_terminal(forced, dir.path(), {"TZ=UTC"}, {"JOURNAL_STREAM"}, true);
    EXPECT_NE(shown.find("\r"), std::string::npos) << shown;
    const size_t cleared = shown.rfind("\r\033[K");
    ASSERT_NE(cleared, std::string::npos) << shown;
    EXPECT_EQ(shown.find('\n'), shown.find("\r\n", cleared + 4) + 1)
        << "the outcome follows the cleared line: " << shown;
    forced.push_back("--no-progress");
    const std::string off =
        testing_support::run_on_terminal(forced, dir.path(), {"TZ=UTC"}, {"JOURNAL_STREAM"}, true);
    EXPECT_EQ(off.find('\033'), std::string::npos) << off;
  }
}

}  // namespace
