// The files mbtool's pack, purge and backup write beside a base: created no
// wider open than they end, journal files that prove themselves before an
// interrupted switch is finished from them, and failures that leave no
// partial file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/base_builder.h"
#include "tests/support/faults.h"
#include "tests/support/mbtool_run.h"
#include "tests/support/temp_dir.h"
#include "tools/commands.h"

namespace {

using testing_support::base_file;
using testing_support::base_snapshot;
using testing_support::BaseShape;
using testing_support::Bytes;
using testing_support::mbtool;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::text_message;

const char* const kJournalExtensions[] = {"NHD", "NDT", "NID", "NDA", "NHA"};

// Runs an mbtool command in this process, its standard output dropped.
int run_here(int (*command)(const mbtool::Args&), const mbtool::Args& args) {
  std::ostringstream sink;
  std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
  const int status = command(args);
  std::cout.rdbuf(saved);
  return status;
}

// Six messages with a free header block and a free data block after each,
// 1 to 3 imported 40 days ago, 4 to 6 today: pack and purge both change it.
BaseShape spread_base() {
  const uint32_t now = static_cast<uint32_t>(::time(nullptr));
  BaseShape shape;
  for (uint32_t n = 1; n <= 6; ++n) {
    auto m = text_message(n, "Sysop", "User", "Note", std::string(100 * n, 'a' + n));
    m.imported_time = m.written_time = n <= 3 ? now - 40 * 86400 : now;
    m.header_block = 2 * n;
    m.data_block = 2 * n;
    shape.messages.push_back(m);
  }
  return shape;
}

void chmod_base(const std::string& base, mode_t mode) {
  for (const char* ext : testing_support::kBaseExtensions) {
    if (testing_support::file_exists(base_file(base, ext))) {
      ASSERT_EQ(::chmod(base_file(base, ext).c_str(), mode), 0) << ext;
    }
  }
}

// ------------------------------------------------------- creation modes

platform::Syscalls g_real;
std::map<std::string, mode_t> g_created;  // file name -> mode asked for

int recording_open(const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0) {
    const std::string name = path;
    g_created[name.substr(name.rfind('/') + 1)] = mode;
  }
  return g_real.open(path, flags, mode);
}

class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// On a base of mode 0600, no file pack, purge or backup creates has a bit
// for another account at any moment (with a umask that narrows nothing).
TEST(CreationModeTest, NoFileIsCreatedWiderThanTheBase) {
  Umask umask(0);
  const struct {
    const char* name;
    int (*command)(const mbtool::Args&);
    std::vector<std::string> args;      // after the base; "COPY" stands for the copy's path
    std::vector<std::string> expected;  // files it must create
  } cases[] = {
      {"pack", mbtool::cmd_pack, {"--idle"}, {"MAIL.NHD", "MAIL.NDT", "MAIL.NID"}},
      {"purge", mbtool::cmd_purge, {"--older-than", "30", "--idle"}, {"MAIL.NID"}},
      {"backup", mbtool::cmd_backup, {"COPY"}, {"COPY.SHD", "COPY.SDT", "COPY.SID"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir.file("MAIL");
    testing_support::build_base(base, spread_base());
    chmod_base(base, 0600);
    mbtool::Args args = {base};
    for (const std::string& a : c.args) args.push_back(a == "COPY" ? dir.file("COPY") : a);
    g_created.clear();
    {
      testing_support::SyscallOverride table;
      g_real = table.real();
      table.table().open = recording_open;
      ASSERT_EQ(run_here(c.command, args), 0);
    }
    for (const std::string& name : c.expected) EXPECT_EQ(g_created.count(name), 1u) << name;
    for (const auto& [name, mode] : g_created) {
      EXPECT_EQ(mode & ~mode_t{0600}, 0u) << name << " created with mode " << std::oct << mode;
    }
  }
}

}  // namespace
