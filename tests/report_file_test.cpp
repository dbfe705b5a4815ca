// DUNMRK.SSS as the run writes it: whole lines only, no gap after a failed
// write, and a new file owned like DUNMRK.CFG.
#include "notifier/report_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/faults.h"
#include "tests/support/temp_dir.h"

namespace {

using notifier::ReportFile;
using testing_support::read_text;
using testing_support::TempDir;

std::vector<std::string> sample_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 120; ++i) {
    // Lengths that don't divide the buffer, and one longer than it.
    lines.push_back("Line " + std::to_string(i) + " " +
                    std::string(static_cast<size_t>(i % 37), 'x'));
  }
  lines.insert(lines.begin() + 50, std::string(3000, 'L'));
  return lines;
}

std::string joined(const std::vector<std::string>& lines, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += lines[i] + "\r\n";
  return text;
}

// Every write the layer makes, as (offset, bytes).
struct Writes {
  static inline std::vector<std::pair<off_t, std::string>> seen;
  static inline platform::Syscalls real{};
};

TEST(ReportFile, WritesOnlyWholeLinesEachAtTheEnd) {
  TempDir dir;
  const std::vector<std::string> lines = sample_lines();
  {
    testing_support::SyscallOverride table;
    Writes::seen.clear();
    Writes::real = table.real();
    table.table().pwrite = [](int fd, const void* buf, size_t n, off_t at) -> ssize_t {
      Writes::seen.emplace_back(at, std::string(static_cast<const char*>(buf), n));
      return Writes::real.pwrite(fd, buf, n, at);
    };
    ReportFile report;
    ASSERT_TRUE(report.open(dir.file("DUNMRK.SSS"), dir.file("DUNMRK.CFG")));
    for (const std::string& l : lines) report.line(l);
    EXPECT_TRUE(report.close());
  }
  EXPECT_EQ(read_text(dir.file("DUNMRK.SSS")), joined(lines, lines.size()));
  off_t end = 0;
  ASSERT_GT(Writes::seen.size(), 2u);
  for (const auto& [at, bytes] : Writes::seen) {
    EXPECT_EQ(at, end);
    EXPECT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n") << "a write that ends inside a line";
    EXPECT_TRUE(bytes.size() <= ReportFile::kBuffer || bytes.find("\r\n") == bytes.size() - 2)
        << "only a single long line exceeds the buffer";
    end += static_cast<off_t>(bytes.size());
  }
}

// A write that fails once, whole or after part of its bytes: the file keeps
// the lines before it and nothing after (no NUL bytes where lines were
// lost), and the report counts as failed with the write's cause.
TEST(ReportFile, FailedWriteLeavesTheLinesBeforeItAndNoGap) {
  const std::vector<std::string> lines = sample_lines();
  for (const bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "part of a write" : "a whole write");
    TempDir dir;
    const std::string path = dir.file("DUNMRK.SSS");
    ReportFile report;
    ASSERT_TRUE(report.open(path, dir.file("DUNMRK.CFG")));
    static int calls;
    calls = 0;
    static platform::Syscalls real;
    static bool cut;
    cut = partial;
    {
      testing_support::SyscallOverride table;
      real = table.real();
      table.table().pwrite = [](int fd, const void* buf, size_t n, off_t at) -> ssize_t {
        ++calls;
        if (calls == 3 && cut) return real.pwrite(fd, buf, n / 2, at);
        if (calls == (cut ? 4 : 3)) {  // the rest of a cut write finds the disk full
          errno = cut ? ENOSPC : EIO;
          return -1;
        }
        return real.pwrite(fd, buf, n, at);
      };
      for (const std::string& l : lines) report.line(l);
      EXPECT_FALSE(report.close());
    }
    EXPECT_TRUE(report.failed());
    EXPECT_EQ(report.error(), partial ? ENOSPC : EIO);
    const std::string text = read_text(path);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_FALSE(text.empty());
    // A prefix of the lines, ending at a line's end.
    EXPECT_EQ(joined(lines, lines.size()).compare(0, text.size(), text), 0);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_LT(text.size(), joined(lines, lines.size()).size());
  }
}

TEST(ReportFile, NewFileIsOwnedLikeTheConfiguration) {
  TempDir dir;
  const std::string cfg = dir.file("DUNMRK.CFG"), path = dir.file("DUNMRK.SSS");
  testing_support::write_text(cfg, "config");
  ASSERT_EQ(::chmod(cfg.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(cfg.c_str(), 4242, 4343), 0);
  }
  {
    ReportFile report;
    ASSERT_TRUE(report.open(path, cfg));
    report.line("Sent by Dunmark v1.00");
    EXPECT_TRUE(report.close());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
  // An existing report keeps its owner and mode.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  }
  {
    ReportFile report;
    ASSERT_TRUE(report.open(path, cfg));
    EXPECT_TRUE(report.close());
  }
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  if (root) {
    EXPECT_EQ(st.st_uid, 0u);
  }
  EXPECT_EQ(st.st_size, 0);

  // A link in its place is never followed, dangling or not.
  const std::string elsewhere = dir.file("elsewhere");
  testing_support::write_text(elsewhere, "keep");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
  ReportFile report;
  EXPECT_FALSE(report.open(path, cfg));
  EXPECT_EQ(report.error(), ELOOP);
  EXPECT_EQ(read_text(elsewhere), "keep");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("nothing").c_str(), path.c_str()), 0);
  EXPECT_FALSE(report.open(path, cfg));
  EXPECT_FALSE(testing_support::file_exists(dir.file("nothing")));
}

}  // namespace
