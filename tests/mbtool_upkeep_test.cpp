// mbtool upkeep end to end: one policy over several bases (a sound one with
// a purge rule and a pack due, one whose pack is not due, one another
// process holds open, a damaged one), what each is left as compared with
// what its rules give, dry runs and malformed policies changing no byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/base_builder.h"
#include "tests/support/mbtool_run.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
using testing_support::base_file;
using testing_support::BaseShape;
using testing_support::Bytes;
using testing_support::mbtool;
using testing_support::parsed;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::text_message;
using testing_support::write_text;

constexpr uint32_t kDay = 86400;

// `count` one-block messages numbered from 1; those up to `old` imported 40
// days ago, the rest one day ago.
BaseShape aged_base(uint32_t count, uint32_t old) {
  static const uint32_t now = static_cast<uint32_t>(::time(nullptr));
  BaseShape shape;
  for (uint32_t n = 1; n <= count; ++n) {
    auto m = text_message(n, "Sysop", "User " + std::to_string(n), "Note " + std::to_string(n),
                          "body " + std::to_string(n));
    m.imported_time = m.written_time = n <= old ? now - 40 * kDay + n : now - kDay + n;
    shape.messages.push_back(m);
  }
  return shape;
}

// The numbers of the messages of the base at `base`, as list --json gives them.
std::set<uint32_t> numbers_in(const std::string& base, const std::string& dir) {
  const RunResult r = mbtool({"list", base, "--json"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<uint32_t> numbers;
  const json doc = parsed(r);
  for (const json& m : doc["messages"]) numbers.insert(m["number"].get<uint32_t>());
  return numbers;
}

// Every file under `dir` with its bytes.
std::map<std::string, Bytes> tree(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().string()] = read_file(entry.path().string());
  }
  return files;
}

// The copies in `dir` of the base named `name`: their base paths.
std::vector<std::string> copies_of(const std::string& dir, const std::string& name) {
  const std::regex pattern(name + "-[0-9]{8}-[0-9]{6}Z\\.SHD");
  std::vector<std::string> copies;
  if (!std::filesystem::exists(dir)) return copies;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (std::regex_match(file, pattern)) {
      copies.push_back(dir + "/" + file.substr(0, file.size() - 4));
    }
  }
  return copies;
}

// Four bases under one policy in `dir`:
//   SOUND   8 messages, 1-4 old: purged to 5-8, then packed (due at 10%)
//   NOTDUE  20 messages, 1 old: purged to 2-20, pack not due (at 50%)
//   BUSY    as SOUND, held open by the test: backed up only
//   BROKEN  as SOUND with a header in use marked free: left as it is
//   MISSING no such base: left as it is
// All but MISSING are backed up into copies/.
class UpkeepBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::build_base(base("SOUND"), aged_base(8, 4));
    testing_support::build_base(base("NOTDUE"), aged_base(20, 1));
    testing_support::build_base(base("BUSY"), aged_base(8, 4));
    BaseShape broken = aged_base(8, 4);
    broken.header_alloc = Bytes{1, 1, 0, 1, 1, 1, 1, 1};
    testing_support::build_base(base("BROKEN"), broken);
    write_text(dir_.file("upkeep.conf"),
               "# the board's nightly upkeep\n"
               "[SOUND]\n"
               "older-than = 30\n"
               "pack-when = 10%\n"
               "backup-dir = copies\n"
               "\n"
               "[NOTDUE]\n"
               "older-than = 30\n"
               "pack-when = 50%\n"
               "backup-dir = copies\n"
               "\n"
               "[BUSY]\n"
               "older-than = 30\n"
               "pack-when = 10%\n"
               "backup-dir = copies\n"
               "\n"
               "[BROKEN]\n"
               "older-than = 30\n"
               "pack-when = 10%\n"
               "backup-dir = copies\n"
               "\n"
               "[MISSING]\n"
               "keep-newest = 1\n");
  }

  std::string base(const std::string& name) const { return dir_.file(name); }
  std::string copies() const { return dir_.file("copies"); }
  RunResult upkeep(std::vector<std::string> options = {}) const {
    options.insert(options.begin(), {"upkeep", dir_.file("upkeep.conf")});
    return mbtool(options, dir_.path());
  }
  // Holds BUSY.SDT open in this process, as the BBS would.
  int hold_busy() const { return ::open(base_file(base("BUSY"), "SDT").c_str(), O_RDONLY); }

  TempDir dir_;
};

TEST_F(UpkeepBoard, EachBaseIsLeftAsItsRulesSay) {
  std::filesystem::create_directory(copies());
  const auto busy_before = testing_support::base_snapshot(base("BUSY"));
  const auto broken_before = testing_support::base_snapshot(base("BROKEN"));
  const int held = hold_busy();
  ASSERT_GE(held, 0);
  const RunResult r = upkeep({"--json"});
  ::close(held);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("2 bases left as they are: " + base("BROKEN") + ", " + base("MISSING")),
            std::string::npos)
      << r.err;

  const json doc = parsed(r);
  ASSERT_EQ(doc["bases"].size(), 5u);
  std::map<std::string, json> by_name;
  for (const json& b : doc["bases"]) by_name[b["base"].get<std::string>()] = b;
  EXPECT_EQ(by_name[base("SOUND")]["outcome"], "done");
  EXPECT_EQ(by_name[base("NOTDUE")]["outcome"], "done");
  EXPECT_EQ(by_name[base("BUSY")]["outcome"], "in_use");
  EXPECT_EQ(by_name[base("BROKEN")]["outcome"], "left");
  EXPECT_EQ(doc["done"], 2);
  EXPECT_EQ(doc["in_use"], 1);
  EXPECT_EQ(doc["left"], 2);

  // SOUND: the old four gone, then packed down to the blocks of the rest.
  EXPECT_EQ(numbers_in(base("SOUND"), dir_.path()), (std::set<uint32_t>{5, 6, 7, 8}));
  EXPECT_EQ(by_name[base("SOUND")]["purge"]["removed"], json({1, 2, 3, 4}));
  EXPECT_EQ(by_name[base("SOUND")]["pack"]["packed"], true);
  EXPECT_EQ(read_file(base_file(base("SOUND"), "SDT")).size(), 4u * 256);
  EXPECT_EQ(read_file(base_file(base("SOUND"), "SHD")).size(), 32u + 4 * 256);
  EXPECT_EQ(mbtool({"check", base("SOUND")}, dir_.path()).status, 0);

  // NOTDUE: purged, but one block of twenty is 5%: not packed.
  EXPECT_EQ(numbers_in(base("NOTDUE"), dir_.path()).size(), 19u);
  EXPECT_EQ(by_name[base("NOTDUE")]["pack"]["due"], false);
  EXPECT_EQ(read_file(base_file(base("NOTDUE"), "SDT")).size(), 20u * 256);

  // BUSY: backed up, named with the process that holds it, not changed.
  EXPECT_NE(
      by_name[base("BUSY")]["in_use"].get<std::string>().find("pid " + std::to_string(::getpid())),
      std::string::npos);
  EXPECT_EQ(testing_support::base_snapshot(base("BUSY")), busy_before);
  EXPECT_FALSE(by_name[base("BUSY")].contains("purge"));

  // BROKEN: its damage named, not a byte changed.
  EXPECT_FALSE(by_name[base("BROKEN")]["damage"].empty());
  EXPECT_EQ(testing_support::base_snapshot(base("BROKEN")), broken_before);

  // MISSING: named with what could not be done, and nothing made in its place.
  EXPECT_EQ(by_name[base("MISSING")]["outcome"], "left");
  EXPECT_EQ(by_name[base("MISSING")]["problem"],
            "can't purge it: can't open " + base("MISSING") + ".SHD: No such file or directory");
  EXPECT_TRUE(testing_support::base_snapshot(base("MISSING")).empty());

  // A copy of each sound base as it was before the purge.
  for (const char* name : {"SOUND", "NOTDUE", "BUSY"}) {
    const std::vector<std::string> found = copies_of(copies(), name);
    ASSERT_EQ(found.size(), 1u) << name;
    EXPECT_EQ(by_name[base(name)]["backup"]["copy"], found[0]);
    EXPECT_EQ(numbers_in(found[0], dir_.path()).size(), std::string(name) == "NOTDUE" ? 20u : 8u);
  }
}

// Without another base left as it is, a base in use is not a failure.
TEST_F(UpkeepBoard, ABaseInUseAloneIsNotAFailure) {
  write_text(dir_.file("upkeep.conf"),
             "[BUSY]\nolder-than = 30\npack-when = 10%\nbackup-dir = copies\n");
  std::filesystem::create_directory(copies());
  const int held = hold_busy();
  ASSERT_GE(held, 0);
  const RunResult r = upkeep();
  ::close(held);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(base("BUSY") + ": the base is in use: pid " + std::to_string(::getpid())),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("backed up only, purge and pack left for the next run"), std::string::npos)
      << r.out;
  EXPECT_EQ(numbers_in(base("BUSY"), dir_.path()).size(), 8u);
  EXPECT_EQ(copies_of(copies(), "BUSY").size(), 1u);

  // Run again once the other program lets go: purged and packed.
  EXPECT_EQ(upkeep().status, 0);
  EXPECT_EQ(numbers_in(base("BUSY"), dir_.path()), (std::set<uint32_t>{5, 6, 7, 8}));
}

// A base released while upkeep waits for it (within its wait-idle) is kept
// up in the same run.
TEST_F(UpkeepBoard, WaitsForABaseToBecomeIdle) {
  write_text(dir_.file("upkeep.conf"), "[BUSY]\nolder-than = 30\nwait-idle = 120\n");
  const std::string sdt = base_file(base("BUSY"), "SDT");
  int fd = -1;
  const pid_t holder = testing_support::fork_holder(
      [&] {
        fd = ::open(sdt.c_str(), O_RDONLY);
        return fd >= 0;
      },
      [] { ::sleep(1); });
  const RunResult r = upkeep({"--json"});
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(parsed(r)["bases"][0]["outcome"], "done");
  EXPECT_EQ(numbers_in(base("BUSY"), dir_.path()), (std::set<uint32_t>{5, 6, 7, 8}));
}

// Run as another account on files it may write but does not own, upkeep
// can't see root's processes nor get a lease: it can't be sure the base is
// idle, says so, and leaves purge and pack to the next run (exit 0); with
// idle = yes it goes ahead.
TEST_F(UpkeepBoard, ABaseWhoseUseCantBeSeenWaitsForIdleYes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (another account)";
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no account nobody";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  for (const char* ext : {"SHD", "SDT", "SID", "SDA", "SHA"}) {
    ASSERT_EQ(::chmod(base_file(base("SOUND"), ext).c_str(), 0666), 0);
  }
  // The other account may not reach the build tree: a copy beside the base.
  const std::string tool = dir_.file("mbtool");
  std::filesystem::copy_file(MBTOOL_BIN, tool);
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  const auto upkeep_as_nobody = [&](const std::string& policy) {
    write_text(dir_.file("upkeep.conf"), policy);
    return testing_support::run_program(
        {"/usr/sbin/runuser", "-u", "nobody", "--", tool, "upkeep", dir_.file("upkeep.conf")},
        dir_.path(), {"TZ=UTC"});
  };
  const auto before = testing_support::base_snapshot(base("SOUND"));
  RunResult r = upkeep_as_nobody("[SOUND]\nolder-than = 30\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("can't be sure"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("set idle = yes"), std::string::npos) << r.out;
  EXPECT_EQ(testing_support::base_snapshot(base("SOUND")), before);

  r = upkeep_as_nobody("[SOUND]\nolder-than = 30\nidle = yes\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(numbers_in(base("SOUND"), dir_.path()), (std::set<uint32_t>{5, 6, 7, 8}));
}

// Keep rules keep messages whatever the purge rule says.
TEST_F(UpkeepBoard, KeepRulesKeepMessagesTheRuleWouldRemove) {
  write_text(dir_.file("upkeep.conf"),
             "[SOUND]\nolder-than = 30\nkeep-to = User 1\nkeep-subject = Note 3\n");
  const RunResult r = upkeep({"--json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(parsed(r)["bases"][0]["purge"]["kept_by_rule"], 2);
  EXPECT_EQ(numbers_in(base("SOUND"), dir_.path()), (std::set<uint32_t>{1, 3, 5, 6, 7, 8}));
}

// Progress goes to standard error only when asked for off a terminal.
TEST_F(UpkeepBoard, ProgressOnlyWhenAskedForOffATerminal) {
  write_text(dir_.file("upkeep.conf"), "[SOUND]\nolder-than = 30\npack-when = 10%\n");
  RunResult r = upkeep({"--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = upkeep({"--dry-run", "--progress"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err, "");
}

// Over several runs, keep-backups copies of each base stay, the oldest
// going first; a copy of another base of the same name is left alone; a dry
// run names the copy a run would remove.
TEST_F(UpkeepBoard, KeepsTheNewestCopiesOfEachBase) {
  std::filesystem::create_directory(copies());
  std::filesystem::create_directory(dir_.file("other"));
  testing_support::build_base(dir_.file("other/SOUND"), aged_base(2, 0));
  write_text(dir_.file("other.conf"), "[other/SOUND]\nbackup-dir = copies\n");
  ASSERT_EQ(mbtool({"upkeep", dir_.file("other.conf")}, dir_.path()).status, 0);
  const std::vector<std::string> foreign = copies_of(copies(), "SOUND");
  ASSERT_EQ(foreign.size(), 1u);

  write_text(dir_.file("upkeep.conf"), "[SOUND]\nbackup-dir = copies\nkeep-backups = 2\n");
  std::vector<std::string> made;
  for (int run = 0; run < 3; ++run) {
    const RunResult r = upkeep({"--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    made.push_back(parsed(r)["bases"][0]["backup"]["copy"].get<std::string>());
  }
  std::vector<std::string> found = copies_of(copies(), "SOUND");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{foreign[0], made[1], made[2]}));

  const RunResult dry = upkeep({"--dry-run", "--json"});
  EXPECT_EQ(parsed(dry)["bases"][0]["backup"]["would_remove"], json({made[1]}));
  EXPECT_EQ(copies_of(copies(), "SOUND").size(), 3u);
}

// A dry run changes no byte of any base or directory, makes no copy, and
// gives the figures of each step.
TEST_F(UpkeepBoard, DryRunChangesNothingAndGivesTheFigures) {
  std::filesystem::create_directory(copies());
  const auto before = tree(dir_.path());
  const int held = hold_busy();
  ASSERT_GE(held, 0);
  RunResult r = upkeep({"--dry-run"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;  // BROKEN: a pack or purge would refuse it
  EXPECT_NE(r.out.find(base("SOUND") + ": purge: would remove 4 of 8 messages"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(base("SOUND") + ": backup: would copy the base into " + copies() +
                       " (0 copies there) and remove none"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(base("BROKEN") + ": left as it is: it is damaged"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("has BUSY.SDT open (stop the programs that use it); a run now would back "
                       "it up only"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(tree(dir_.path()), before);

  r = upkeep({"--dry-run", "--json"});
  ::close(held);
  EXPECT_EQ(tree(dir_.path()), before);
  const json doc = parsed(r);
  EXPECT_EQ(doc["bases"][2]["outcome"], "in_use");
  EXPECT_EQ(doc["dry_run"], true);
  const json& sound = doc["bases"][0];
  EXPECT_EQ(sound["purge"]["removed"], json({1, 2, 3, 4}));
  // The pack's figure once the purge has freed four data and four header
  // blocks (each 256 bytes, with their entries in the tables).
  EXPECT_EQ(sound["pack"]["give_back"], 4 * (256 + 2) + 4 * (256 + 1)) << sound.dump(2);
  EXPECT_EQ(sound["pack"]["due"], true);
  EXPECT_EQ(doc["bases"][1]["pack"]["due"], false);
}

struct RefusedPolicy {
  const char* name;
  const char* later_section;  // after a sound first section
  const char* says;
};

class UpkeepRefusesPolicy : public ::testing::TestWithParam<RefusedPolicy> {};

// A policy refused anywhere is refused before its first base is touched.
TEST_P(UpkeepRefusesPolicy, BeforeAnyBaseIsTouched) {
  TempDir dir;
  testing_support::build_base(dir.file("SOUND"), aged_base(8, 4));
  testing_support::build_base(dir.file("OTHER"), aged_base(8, 4));
  std::filesystem::create_symlink(dir.path(), dir.file("link"));
  write_text(dir.file("upkeep.conf"), std::string("[SOUND]\nolder-than = 30\npack-when = 0%\n"
                                                  "backup-dir = .\n\n") +
                                          GetParam().later_section);
  const auto before = tree(dir.path());
  const RunResult r = mbtool({"upkeep", dir.file("upkeep.conf")}, dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tree(dir.path()), before);
}

const RefusedPolicy kRefused[] = {
    {"UnknownKey", "[OTHER]\nolder-then = 3\n", "upkeep.conf, line 7: unknown key \"older-then\""},
    {"BadValue", "[OTHER]\npack-when = lots\n", "line 7: \"pack-when = lots\": pack-when should"},
    {"SameBaseTwice", "[./SOUND]\n", "line 6: \"[./SOUND]\" names the base of line 1 again"},
    {"SameBaseByLink", "[link/SOUND]\n", "line 6: section ["},
    {"EmptyPath", "[ ]\n", "line 6: \"[ ]\": a section should hold the path of a base"},
    {"FilterWithoutRule", "[OTHER]\nto-key = 3\n", "line 6: section ["},
    {"ControlCharactersShownSafely", "[OTHER]\nolder-than = \x1b[2J\n", "\"older-than = ^[[2J\""},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpkeepRefusesPolicy, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UpkeepUsage, NeedsOnePolicyThatCanBeRead) {
  TempDir dir;
  EXPECT_EQ(mbtool({"upkeep"}, dir.path()).status, 2);
  EXPECT_EQ(mbtool({"upkeep", "a", "b"}, dir.path()).status, 2);
  const RunResult r = mbtool({"upkeep", dir.file("none.conf")}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mbtool: upkeep: can't read " + dir.file("none.conf") +
                       ": No such file or directory\n");
}

}  // namespace
