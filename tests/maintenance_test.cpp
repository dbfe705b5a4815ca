// mbtool backup, purge and pack end to end, on bases built byte by byte:
// what purge and pack leave compared message by message (and byte by byte)
// with what should remain, both refused while another process has the base
// open or where purge can't be sure, power cuts at every write and sync of
// a purge and a pack and kills during them, the library's refusal of a base
// marked unfinished, and backups taken while four writers post.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "msgbase/post.h"
#include "msgbase/upkeep.h"
#include "tests/support/base_builder.h"
#include "tests/support/faults.h"
#include "tests/support/mbtool_run.h"
#include "tests/support/power_loss.h"
#include "tests/support/temp_dir.h"
#include "tools/commands.h"

namespace {

using nlohmann::json;
using testing_support::base_file;
using testing_support::base_snapshot;
using testing_support::BaseShape;
using testing_support::Bytes;
using testing_support::kBaseExtensions;
using testing_support::kill_mbtool_at_random;
using testing_support::mbtool;
using testing_support::parsed;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::text_message;
using testing_support::writer_body;
using testing_support::writer_message;

// Every message the index reaches, by number, as read --json gives it.
std::map<uint32_t, json> messages_of(const std::string& base, const std::string& dir) {
  std::map<uint32_t, json> out;
  const json list = parsed(mbtool({"list", base, "--json"}, dir));
  std::vector<std::string> args = {"read", base, "--json"};
  for (const json& m : list["messages"])
    args.push_back(std::to_string(m["number"].get<uint32_t>()));
  if (args.size() == 3) return out;
  const RunResult r = mbtool(args, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  const json doc = parsed(r);  // alive for the loop over its member
  for (json m : doc["messages"]) {
    m.erase("position");  // positions move when messages before go
    m.erase("header_offset");
    out[m["number"].get<uint32_t>()] = m;
  }
  return out;
}

std::set<uint32_t> numbers_of(const std::map<uint32_t, json>& messages) {
  std::set<uint32_t> numbers;
  for (const auto& [n, m] : messages) numbers.insert(n);
  return numbers;
}

// check --json with no damage and no leaks.
void expect_clean(const std::string& base, const std::string& dir) {
  const RunResult r = mbtool({"check", base, "--json"}, dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const json doc = parsed(r);
  EXPECT_TRUE(doc["damage"].empty()) << doc.dump(2);
  EXPECT_TRUE(doc["leaks"].empty()) << doc.dump(2);
}

// Eight messages: 1 to 4 imported 40 days ago, 5 to 8 one day ago; keys 7
// and 9 alternate; messages 3 and 6 share one data run (block 2, count 2).
BaseShape purge_base() {
  static const uint32_t now = static_cast<uint32_t>(::time(nullptr));  // the same every build
  BaseShape shape;
  for (uint32_t n = 1; n <= 8; ++n) {
    const std::string subject = n % 3 == 0 ? "Hello" : "Note " + std::to_string(n);
    const std::string text = n == 6 ? "body 3" : "body " + std::to_string(n);
    auto m = text_message(n, "Sysop", "User " + std::to_string(n), subject, text);
    m.to_key = n % 2 == 0 ? 7 : 9;
    m.imported_time = m.written_time = n <= 4 ? now - 40 * 86400 + n : now - 86400 + n;
    m.data_block = n < 6 ? n - 1 : n == 6 ? 2 : n - 2;
    shape.messages.push_back(m);
  }
  return shape;
}

struct PurgeCase {
  const char* name;
  std::vector<std::string> selection;
  std::set<uint32_t> kept;
};

const PurgeCase kPurgeCases[] = {
    {"older_than", {"--older-than", "30"}, {5, 6, 7, 8}},
    {"keep_newest", {"--keep-newest", "3"}, {6, 7, 8}},
    {"both_must_select", {"--older-than", "30", "--keep-newest", "6"}, {3, 4, 5, 6, 7, 8}},
    {"to_key", {"--to-key", "7", "--older-than", "0"}, {1, 3, 5, 7}},
    {"from_key_none", {"--from-key", "5", "--older-than", "0"}, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"subject", {"--subject", "Hello", "--keep-newest", "1"}, {1, 2, 4, 5, 6, 7, 8}},
    {"shared_run_both_go", {"--subject", "Hello", "--older-than", "0"}, {1, 2, 4, 5, 7, 8}},
    {"everything", {"--keep-newest", "0"}, {}},
    {"number_alone", {"--number", "2,5-6"}, {1, 3, 4, 7, 8}},
    {"number_lists_add_up", {"--number", "2", "--number", "5-6,1-2"}, {3, 4, 7, 8}},
    {"number_and_age", {"--number", "3-6", "--older-than", "30"}, {1, 2, 5, 6, 7, 8}},
    {"number_then_newest", {"--number", "1-4", "--keep-newest", "1"}, {4, 5, 6, 7, 8}},
    {"number_and_key", {"--number", "1-6", "--to-key", "7"}, {1, 3, 5, 7, 8}},
    {"keep_to", {"--older-than", "30", "--keep-to", "User 2"}, {2, 5, 6, 7, 8}},
    {"keep_subjects",
     {"--keep-newest", "0", "--keep-subject", "Hello", "--keep-subject", "Note 8"},
     {3, 6, 8}},
    {"keep_from", {"--keep-newest", "0", "--keep-from", "Sysop"}, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"keep_is_exact", {"--older-than", "0", "--keep-subject", "hello", "--keep-to", "User"}, {}},
    {"keep_over_number", {"--number", "1-8", "--keep-to", "User 7"}, {7}},
    // A kept message still counts among the newest: 6 goes.
    {"keep_among_newest", {"--keep-newest", "2", "--keep-subject", "Note 8"}, {7, 8}},
};

class PurgeTest : public ::testing::TestWithParam<PurgeCase> {};

// What remains is exactly the messages not selected, each byte for byte as
// before, in the same order with the same numbers; the last number stays;
// the tables are what the remaining headers use (check: no leaks). A dry
// run before lists exactly the messages that go and changes no byte.
TEST_P(PurgeTest, LeavesExactlyTheMessagesNotSelected) {
  const PurgeCase& c = GetParam();
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, purge_base());
  const auto before = messages_of(base, dir.path());
  const auto files = base_snapshot(base);

  std::vector<std::string> args = {"purge", base, "--json"};
  args.insert(args.end(), c.selection.begin(), c.selection.end());
  std::vector<std::string> dry_run = args;
  dry_run.push_back("--dry-run");
  RunResult r = mbtool(dry_run, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::set<uint32_t> listed;
  const json dry_doc = parsed(r);
  for (const json& m : dry_doc["removed"]) listed.insert(m["number"].get<uint32_t>());
  EXPECT_EQ(base_snapshot(base), files) << "a dry run changed the base";

  r = mbtool(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto after = messages_of(base, dir.path());
  EXPECT_EQ(numbers_of(after), c.kept);
  for (const auto& [n, m] : after) EXPECT_EQ(m, before.at(n)) << "message " << n;
  std::set<uint32_t> gone;
  for (const auto& [n, m] : before) {
    if (!c.kept.count(n)) gone.insert(n);
  }
  EXPECT_EQ(listed, gone);
  expect_clean(base, dir.path());

  const Bytes shd = read_file(base_file(base, "SHD"));
  EXPECT_EQ(msgbase::get_u32(shd.data() + 8), 8u) << "last_number must stay";
  EXPECT_EQ(msgbase::get_u32(shd.data() + 12), c.kept.size());
  EXPECT_EQ(read_file(base_file(base, "SID")).size(), 20 * c.kept.size());
  // The shared run keeps one reference per remaining user.
  const Bytes sda = read_file(base_file(base, "SDA"));
  ASSERT_GE(sda.size(), 6u);
  EXPECT_EQ(msgbase::get_u16(sda.data() + 4), c.kept.count(3) + c.kept.count(6));
  EXPECT_FALSE(testing_support::file_exists(base_file(base, "NID")));

  // A new message still gets the next number.
  r = mbtool({"post", base, "--to", "A", "--to-number", "1", "--from", "B", "--from-number", "2",
              "--subject", "after"},
             dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("9"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Selections, PurgeTest, ::testing::ValuesIn(kPurgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PurgeUsageTest, NeedsAnAgeOrACount) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, purge_base());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"purge", base},
        std::vector<std::string>{"purge", base, "--to-key", "7"},
        std::vector<std::string>{"purge", base, "--older-than", "x"},
        std::vector<std::string>{"purge", base, "--to-key", "70000", "--keep-newest", "1"},
        std::vector<std::string>{"purge", base, "--keep-from", "Sysop"},
        std::vector<std::string>{"purge", base, "--number", ""},
        std::vector<std::string>{"purge", base, "--number", "0"},
        std::vector<std::string>{"purge", base, "--number", "5-3"},
        std::vector<std::string>{"purge", base, "--number", "1,,2"},
        std::vector<std::string>{"purge", base, "--number", "2,"},
        std::vector<std::string>{"purge", base, "--number", "1-2-3"},
        std::vector<std::string>{"purge", base, "--number", "-4"},
        std::vector<std::string>{"purge", base, "--number", "4294967296"}}) {
    const RunResult r = mbtool(args, dir.path());
    EXPECT_EQ(r.status, 2) << r.err;
  }
  EXPECT_EQ(base_snapshot(base).size(), 5u);
}

// Keep rules match the stored code page 437 bytes of the UTF-8 given, as
// --subject does; a text code page 437 can't hold is a usage error.
TEST(PurgeKeepTest, MatchesAfterTheCodePageConversion) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  BaseShape shape;
  shape.messages.push_back(text_message(1, "J\x84rg", "Sysop",
                                        "Gr\x81\xE1"
                                        "e",
                                        "a"));
  shape.messages.push_back(text_message(2, "Jorg", "Sysop", "Grusse", "b"));
  shape.messages.push_back(text_message(3, "Sysop", "J\x84rg", "x", "c"));
  testing_support::build_base(base, shape);
  struct Case {
    std::vector<std::string> rule;
    std::set<uint32_t> kept;
  };
  const Case cases[] = {
      {{"--keep-from", "J\xC3\xA4rg"}, {1}},
      {{"--keep-subject",
        "Gr\xC3\xBC\xC3\x9F"
        "e"},
       {1}},
      {{"--keep-to", "J\xC3\xA4rg", "--keep-subject", "Grusse"}, {2, 3}},
      {{"--keep-from", "j\xC3\xA4rg"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"purge", base, "--keep-newest", "0", "--dry-run", "--json"};
    args.insert(args.end(), c.rule.begin(), c.rule.end());
    const RunResult r = mbtool(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<uint32_t> kept = {1, 2, 3};
    const json doc = parsed(r);  // alive for the loop over its member
    for (const json& m : doc["removed"]) kept.erase(m["number"].get<uint32_t>());
    EXPECT_EQ(kept, c.kept) << c.rule[1];
    EXPECT_EQ(doc["kept_by_rule"], c.kept.size());
  }
  const RunResult text =
      mbtool({"purge", base, "--keep-newest", "0", "-nq", "--keep-to", "Sysop"}, dir.path());
  EXPECT_EQ(text.out, "2 messages selected but kept by a keep rule\n" + base +
                          ": 1 message of 3 would go (dry run: nothing changed)\n");
  for (const char* option : {"--keep-from", "--keep-to", "--keep-subject"}) {
    const RunResult r =
        mbtool({"purge", base, "--keep-newest", "0", option, "\xE2\x82\xAC"}, dir.path());
    EXPECT_EQ(r.status, 2) << option;
    EXPECT_NE(r.err.find(option), std::string::npos) << r.err;
  }
}

// Numbers asked for that the base lacks are named in one warning each (a
// run of them as a range), in the JSON too; the others still go.
TEST(PurgeNumberTest, NamesTheNumbersNotInTheBase) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, purge_base());
  ASSERT_EQ(mbtool({"purge", base, "--number", "3"}, dir.path()).status, 0);
  struct Case {
    std::string list, warnings;
    json absent;
  };
  const Case cases[] = {
      {"2", "", json::array()},
      {"3,20", "number 3\nnumber 20", json::array({{3, 3}, {20, 20}})},
      {"1-12", "number 3\nnumbers 9 to 12", json::array({{3, 3}, {9, 12}})},
      {"4294967295", "number 4294967295", json::array({{4294967295u, 4294967295u}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    for (bool as_json : {false, true}) {
      std::vector<std::string> args = {"purge", base, "--dry-run", "--number", c.list};
      if (as_json) args.push_back("--json");
      const RunResult r = mbtool(args, dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      std::string warnings;
      for (size_t at = 0; (at = r.err.find(" has ", at)) != std::string::npos; at += 5) {
        EXPECT_EQ(r.err.rfind("mbtool: purge: warning: no message of " + base, at),
                  r.err.rfind('\n', at) + 1);
        warnings +=
            (warnings.empty() ? "" : "\n") + r.err.substr(at + 5, r.err.find('\n', at) - at - 5);
      }
      EXPECT_EQ(warnings, c.warnings) << r.err;
      if (as_json) {
        EXPECT_EQ(parsed(r)["numbers_absent"], c.absent) << r.out;
      }
    }
  }
}

// Another process with any base file open (here: this test's own process)
// makes purge refuse, naming it; nothing changes. A dry run still works.
TEST(PurgeInUseTest, RefusedWhileAnotherProcessHasAFileOpen) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, purge_base());
  const auto files = base_snapshot(base);
  for (const char* ext : {"SDT", "SID", "SHA"}) {
    SCOPED_TRACE(ext);
    const int fd = ::open(base_file(base, ext).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    RunResult r = mbtool({"purge", base, "--older-than", "30"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("pid " + std::to_string(::getpid())), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("MAIL.") + ext + " open"), std::string::npos) << r.err;
    r = mbtool({"purge", base, "--older-than", "30", "--idle"}, dir.path());
    EXPECT_EQ(r.status, 1) << "--idle overrules doubts, not a process seen";
    r = mbtool({"purge", base, "--older-than", "30", "--dry-run"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    ::close(fd);
    EXPECT_EQ(base_snapshot(base), files);
  }
  EXPECT_EQ(mbtool({"purge", base, "--older-than", "30"}, dir.path()).status, 0);
}

// Run as another account on files it may write but does not own, purge
// can't look at root's processes nor take a lease: it says it can't be
// sure and refuses, and goes ahead with --idle.
TEST(PurgeInUseTest, RefusesWhereItCantBeSureUnlessIdle) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (another account)";
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no account nobody";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, purge_base());
  for (const char* ext : {"SHD", "SDT", "SID", "SDA", "SHA"}) {
    ASSERT_EQ(::chmod(base_file(base, ext).c_str(), 0666), 0);
  }
  // The other account may not reach the build tree: a copy beside the base.
  const std::string tool = dir.file("mbtool");
  std::filesystem::copy_file(MBTOOL_BIN, tool);
  ::chmod(tool.c_str(), 0755);
  const auto files = base_snapshot(base);
  auto purge_as_nobody = [&](bool idle) {
    std::vector<std::string> args = {"/usr/sbin/runuser", "-u", "nobody", "--", tool, "purge", base,
                                     "--older-than",      "30"};
    if (idle) args.push_back("--idle");
    return testing_support::run_program(args, dir.path(), {"TZ=UTC"});
  };
  RunResult r = purge_as_nobody(false);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("can't be sure"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--idle"), std::string::npos) << r.err;
  EXPECT_EQ(base_snapshot(base), files);
  r = purge_as_nobody(true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(numbers_of(messages_of(base, dir.path())), (std::set<uint32_t>{5, 6, 7, 8}));
}

// On a network file system a lease speaks only for this host's opens, not
// for programs on other hosts: purge and pack refuse, changing nothing,
// even where every lease is granted, and go ahead with --idle.
TEST(PurgeInUseTest, RefusesANetworkFileSystemUnlessIdle) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, purge_base());
  const auto files = base_snapshot(base);
  msgbase::PurgeSelection keep_four;
  keep_four.by_count = true;
  keep_four.keep_newest = 4;
  for (const bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "idle" : "not idle");
    msgbase::PurgeOptions purge_options;
    purge_options.idle = idle;
    msgbase::PackOptions pack_options;
    pack_options.idle = idle;
    msgbase::PurgeResult purged;
    msgbase::PackResult packed;
    int purge_status = -1, pack_status = -1;
    {
      testing_support::FakeMount nfs(testing_support::kNfsMagic, dir.path(), "rw,vers=4.2");
      purge_status = msgbase::purge_base(base, keep_four, purge_options, purged);
      pack_status = msgbase::pack_base(base, pack_options, packed);
    }
    if (idle) {
      EXPECT_EQ(purge_status, msgbase::UPKEEP_OK) << msgbase::describe(purged.failure);
      EXPECT_EQ(pack_status, msgbase::UPKEEP_OK) << msgbase::describe(packed.failure);
      EXPECT_EQ(numbers_of(messages_of(base, dir.path())), (std::set<uint32_t>{5, 6, 7, 8}));
      continue;
    }
    EXPECT_EQ(purge_status, msgbase::UPKEEP_IN_USE);
    EXPECT_NE(purged.refusal.find("network file system (NFS)"), std::string::npos)
        << purged.refusal;
    EXPECT_EQ(pack_status, msgbase::UPKEEP_IN_USE);
    EXPECT_NE(packed.refusal.find("network file system (NFS)"), std::string::npos)
        << packed.refusal;
    EXPECT_EQ(base_snapshot(base), files);
  }
}

// A damaged base is neither purged nor packed.
TEST(PurgeInUseTest, RefusesADamagedBase) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  BaseShape shape = purge_base();
  shape.header_alloc = Bytes{1, 1, 0, 1, 1, 1, 1, 1};  // message 3's header marked free
  testing_support::build_base(base, shape);
  const auto files = base_snapshot(base);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"purge", base, "--keep-newest", "1"},
        std::vector<std::string>{"pack", base}}) {
    const RunResult r = mbtool(args, dir.path());
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
    EXPECT_EQ(base_snapshot(base), files);
  }
}

// The library refuses a base whose signature says a switch is unfinished,
// for writing and for reading, and says what to run.
TEST(UnfinishedTest, TheLibraryRefusesAMarkedBase) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, purge_base());
  testing_support::set_byte(base_file(base, "SHD"), msgbase::kUnfinishedByte, 0);
  for (const bool read_only : {false, true}) {
    msgbase::OpenBase b;
    b.path = base;
    const int16_t rc = read_only ? msgbase::base_open_read_only(b, 0) : msgbase::base_open(b, 0);
    EXPECT_EQ(rc, msgbase::OPEN_BAD_SIGNATURE);
    EXPECT_NE(msgbase::describe(b.failure).find("mbtool repair " + base), std::string::npos)
        << msgbase::describe(b.failure);
  }
  const RunResult r = mbtool({"list", base}, dir.path());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("part-way through mbtool pack or purge"), std::string::npos) << r.err;
}

int purge_here(std::vector<std::string> args) {
  std::ostringstream sink;
  std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
  const int status = mbtool::cmd_purge(args);
  std::cout.rdbuf(saved);
  return status;
}

// After a cut: repair --idle (which finishes a switch the cut interrupted)
// leaves a clean base holding either every old message or exactly the kept
// ones, each byte for byte as before.
void expect_old_or_new(const std::string& base, const std::string& dir,
                       const std::map<uint32_t, json>& before, const std::set<uint32_t>& kept) {
  const RunResult r = mbtool({"repair", base, "--idle"}, dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expect_clean(base, dir);
  const auto after = messages_of(base, dir);
  const std::set<uint32_t> numbers = numbers_of(after);
  EXPECT_TRUE(numbers == numbers_of(before) || numbers == kept) << "holds " << json(numbers).dump();
  for (const auto& [n, m] : after) EXPECT_EQ(m, before.at(n)) << "message " << n;
  EXPECT_FALSE(testing_support::file_exists(base_file(base, "NID")));
}

// A power cut after every write and sync of a purge, the disk keeping none,
// some or a torn part of what was not synced.
TEST(PurgeCrashTest, PowerCutAtEveryPoint) {
  using testing_support::PowerLoss;
  TempDir dir;
  const std::string base = dir.file("MAIL");
  const std::vector<std::string> args = {base, "--older-than", "30", "--idle"};
  const std::set<uint32_t> kept = {5, 6, 7, 8};
  testing_support::build_base(base, purge_base());
  const auto before = messages_of(base, dir.path());
  ASSERT_EQ(before.size(), 8u);
  long events = 0;
  {
    PowerLoss dry;
    ASSERT_EQ(purge_here(args), 0);
    events = dry.events();
  }
  ASSERT_GT(events, 8);
  bool marked = false;
  testing_support::sweep_power_cuts(
      events, events,
      [&] {
        testing_support::build_base(base, purge_base());
        std::remove(base_file(base, "NID").c_str());
      },
      [&](long k) {
        const int status = purge_here(args);
        if (k < events) {
          EXPECT_EQ(status, 1);
        }
      },
      [&](long) {
        const Bytes shd = read_file(base_file(base, "SHD"));
        marked = marked || (shd.size() > 3 && shd[3] == 0);
        expect_old_or_new(base, dir.path(), before, kept);
      });
  EXPECT_TRUE(marked) << "no cut landed inside the switch";
}

// Purges killed at random moments, on a base big enough for a kill to land
// part-way.
TEST(PurgeCrashTest, KilledAtRandomMoments) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  BaseShape shape;
  const uint32_t now = static_cast<uint32_t>(::time(nullptr));
  std::set<uint32_t> kept;
  for (uint32_t n = 1; n <= 3000; ++n) {
    auto m = text_message(n, "Sysop", "User", "Note", std::string(n % 700, 'a' + n % 26));
    m.imported_time = n % 3 == 0 ? now - 86400 : now - 90 * 86400;
    if (n % 3 == 0) kept.insert(n);
    shape.messages.push_back(m);
  }
  testing_support::build_base(base, shape);
  const auto before = messages_of(base, dir.path());
  ASSERT_EQ(before.size(), 3000u);
  std::mt19937 random(std::random_device{}());
  const int rounds = testing_support::full_size() ? 40 : 12;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    testing_support::build_base(base, shape);
    kill_mbtool_at_random({"purge", base.c_str(), "--older-than", "30", "--idle"}, 60000, random);
    expect_old_or_new(base, dir.path(), before, kept);
  }
}

// ------------------------------------------------------------ backup

constexpr int16_t kTimeout = 10;

// Backups taken again and again while four writers post: each copy checks
// clean, every message it counts is byte for byte the source's, and every
// post succeeds.
TEST(BackupTest, ConsistentWhileFourWritersPost) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  const std::string stop = dir.file("STOP");
  ASSERT_EQ(mbtool({"create", base}, dir.path()).status, 0);
  // Each writer posts until STOP exists (or it has posted `most`, to keep
  // the base small under the sanitizers), then leaves its count of posts.
  const uint32_t most = testing_support::full_size() ? 400 : 100;
  std::vector<pid_t> writers;
  for (uint32_t id = 1; id <= 4; ++id) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string body_path = dir.file("body" + std::to_string(id));
      uint32_t seq = 0;
      while (!testing_support::file_exists(stop)) {
        if (seq == most) {
          ::usleep(10000);
          continue;
        }
        ++seq;
        testing_support::write_text(body_path, writer_body(id, seq));
        const int body = ::open(body_path.c_str(), O_RDONLY);
        const bool ok =
            msgbase::post_text_message(base, writer_message(id, seq), body, kTimeout).ok();
        ::close(body);
        if (!ok) ::_exit(3);
      }
      testing_support::write_text(dir.file("count" + std::to_string(id)), std::to_string(seq));
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  const int copies = testing_support::full_size() ? 12 : 5;
  size_t first_copy = 0;
  for (int c = 0; c < copies; ++c) {
    SCOPED_TRACE(testing::Message() << "copy " << c);
    const std::string copy = dir.file("COPY" + std::to_string(c));
    const RunResult r = mbtool({"backup", base, copy, "--json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json doc = parsed(r);
    EXPECT_TRUE(doc["damage"].empty()) << doc.dump(2);
    EXPECT_TRUE(doc["leaks"].empty()) << doc.dump(2);
    EXPECT_TRUE(doc["longest_hold_ms"].is_number()) << doc.dump(2);
    EXPECT_GE(doc["holds"].get<int>(), 2) << "the locks are taken before and after the copy";
    expect_clean(copy, dir.path());
    const auto copied = messages_of(copy, dir.path());
    EXPECT_EQ(copied.size(), doc["messages"].get<size_t>());
    if (c == 0) first_copy = copied.size();
    const auto source = messages_of(base, dir.path());
    for (const auto& [n, m] : copied) {
      ASSERT_TRUE(source.count(n)) << "message " << n;
      EXPECT_EQ(m, source.at(n)) << "message " << n;
    }
  }
  // The writers are still there (they stop only when told to).
  for (const pid_t pid : writers)
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "a writer ended";
  testing_support::write_text(stop, "");
  uint32_t posted = 0;
  for (uint32_t id = 1; id <= 4; ++id) {
    int status = 0;
    ::waitpid(writers[id - 1], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    posted += static_cast<uint32_t>(
        std::stoul(testing_support::read_text(dir.file("count" + std::to_string(id)))));
  }
  // A backup of the finished base holds every message.
  const RunResult r = mbtool({"backup", base, dir.file("FINAL"), "--json"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parsed(r)["messages"].get<uint32_t>(), posted);
  EXPECT_LT(first_copy, posted) << "the first copy was taken while the writers posted";
  EXPECT_EQ(messages_of(dir.file("FINAL"), dir.path()), messages_of(base, dir.path()));
}

// The copy is refused over existing files without --force, and onto the
// base itself always; with --force it replaces them.
TEST(BackupTest, RefusesToOverwriteWithoutForce) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, purge_base());
  const std::string copy = dir.file("COPY");
  testing_support::write_text(base_file(copy, "SDT"), "old");
  RunResult r = mbtool({"backup", base, copy}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testing_support::read_text(base_file(copy, "SDT")), "old");
  r = mbtool({"backup", base, base, "--force"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  r = mbtool({"backup", base, copy, "--force"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(base_snapshot(copy), base_snapshot(base));
}

// ------------------------------------------------------------ pack

int pack_here(std::vector<std::string> args) {
  std::ostringstream sink;
  std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
  const int status = mbtool::cmd_pack(args);
  std::cout.rdbuf(saved);
  return status;
}

// Sixteen bytes of a file from `offset`, or what there is.
Bytes bytes_at(const Bytes& file, uint64_t offset, uint64_t count) {
  if (offset >= file.size()) return {};
  return Bytes(file.begin() + static_cast<long>(offset),
               file.begin() + static_cast<long>(std::min<uint64_t>(file.size(), offset + count)));
}

struct PackCase {
  const char* name;
  std::function<void(BaseShape&)> shape;
};

void sound(BaseShape&) {}

// Five messages of one to three blocks, spread out with free blocks
// between; leaks, an entry beyond the count, a shared run, a history.
BaseShape pack_base(const PackCase& c) {
  BaseShape shape;
  shape.messages.push_back(text_message(1, "Sysop", "Alice", "One", "first"));
  shape.messages.push_back(
      text_message(2, "Sysop", "Bob", std::string(300, 's'), std::string(600, 'b')));
  shape.messages.push_back(text_message(3, "Sysop", "Carol", "Three", "third"));
  shape.messages.push_back(text_message(5, "Sysop", "Dave", "Five", std::string(254, 'd')));
  shape.messages.push_back(text_message(9, "Sysop", "Eve", "Nine", "last"));
  shape.history = std::vector<uint32_t>{7, 8, 9};
  c.shape(shape);
  return shape;
}

const PackCase kPackCases[] = {
    {"already_packed", sound},
    {"holes",
     [](BaseShape& s) {
       const uint32_t header[] = {1, 3, 7, 8, 12}, data[] = {2, 4, 9, 12, 20};
       for (size_t i = 0; i < 5; ++i) {
         s.messages[i].header_block = header[i];
         s.messages[i].data_block = data[i];
       }
       s.extra_data_entries = 5;
       s.extra_header_entries = 3;
     }},
    {"data_out_of_index_order",
     [](BaseShape& s) {
       const uint32_t data[] = {10, 4, 0, 7, 1};
       for (size_t i = 0; i < 5; ++i) s.messages[i].data_block = data[i];
     }},
    {"shared_run",
     [](BaseShape& s) {
       s.messages[3].body = s.messages[0].body;
       s.messages[3].data_fields = s.messages[0].data_fields;
       s.messages[0].data_block = 3;
       s.messages[1].data_block = 5;
       s.messages[2].data_block = 9;
       s.messages[3].data_block = 3;
       s.messages[4].data_block = 10;
     }},
    {"leaks_and_an_unfinished_entry",
     [](BaseShape& s) {
       s.status = msgbase::BaseStatus{9, 4, 32, 11, 22, 33, 0};  // message 9 not counted
       s.messages[1].header_block = 4;
       s.messages[1].data_block = 6;
       s.extra_data_entries = 2;
     }},
    {"header_base_64",
     [](BaseShape& s) {
       s.status = msgbase::BaseStatus{9, 5, 64, 0, 0, 0, 0};
       s.messages[2].header_block = 6;
     }},
};

class PackTest : public ::testing::TestWithParam<PackCase> {};

// After a pack: the same messages byte for byte (every header byte but
// data_offset, every data byte), headers and data runs packed in index
// order from header_base and block 0 with nothing between them, tables
// that count exactly what the messages use, P.SCH untouched, check clean;
// a dry run before and a second pack after change nothing.
TEST_P(PackTest, PacksInIndexOrderAndKeepsEveryByte) {
  const BaseShape shape = pack_base(GetParam());
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, shape);
  if (std::string(GetParam().name) == "header_base_64") {
    testing_support::set_byte(base_file(base, "SHD"), 40, 0xAB);  // in the status's limits
    testing_support::set_byte(base_file(base, "SHD"), 50, 0xCD);  // before header_base
  }
  const auto before = messages_of(base, dir.path());
  const auto files = base_snapshot(base);
  const auto places = testing_support::layout(shape);
  const msgbase::BaseStatus status = msgbase::decode_base_status(files.at("SHD").data() + 8);

  RunResult r = mbtool({"pack", base, "--dry-run", "--json"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(base_snapshot(base), files) << "a dry run changed the base";
  const json dry = parsed(r);
  r = mbtool({"pack", base, "--json"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(parsed(r)["bytes_given_back"], dry["bytes_given_back"]);
  const auto after_files = base_snapshot(base);
  EXPECT_EQ(messages_of(base, dir.path()), before);
  expect_clean(base, dir.path());
  EXPECT_EQ(after_files.at("SCH"), files.at("SCH"));
  EXPECT_EQ(bytes_at(after_files.at("SHD"), 0, status.header_base),
            bytes_at(files.at("SHD"), 0, status.header_base));

  // The expected layout, worked out from the shape.
  uint64_t header_block = 0, data_block = 0;
  std::map<uint32_t, uint64_t> run_at;  // old first data block -> new
  const Bytes& old_shd = files.at("SHD");
  const Bytes& new_shd = after_files.at("SHD");
  const Bytes& new_sid = after_files.at("SID");
  ASSERT_EQ(new_sid.size(), 20u * status.message_count);
  for (uint32_t pos = 0; pos < status.message_count; ++pos) {
    SCOPED_TRACE(testing::Message() << "message at position " << pos);
    const auto& p = places[pos];
    const uint64_t header_offset = status.header_base + 256 * header_block;
    EXPECT_EQ(msgbase::get_u32(new_sid.data() + 20 * pos + 8), header_offset);
    const uint32_t old_first = p.data_offset / 256;
    if (!run_at.count(old_first)) {
      run_at[old_first] = data_block;
      data_block += p.data_blocks;
    }
    Bytes old_header = bytes_at(old_shd, p.header_offset, 256 * p.header_blocks);
    Bytes new_header = bytes_at(new_shd, header_offset, 256 * p.header_blocks);
    ASSERT_EQ(new_header.size(), old_header.size());
    EXPECT_EQ(msgbase::get_u32(new_header.data() + 64), 256 * run_at[old_first]);
    msgbase::put_u32(new_header.data() + 64, p.data_offset);
    EXPECT_EQ(new_header, old_header) << "a header byte other than data_offset changed";
    EXPECT_EQ(bytes_at(after_files.at("SDT"), 256 * run_at[old_first], 256 * p.data_blocks),
              bytes_at(files.at("SDT"), p.data_offset, 256 * p.data_blocks));
    header_block += p.header_blocks;
  }
  EXPECT_EQ(new_shd.size(), status.header_base + 256 * header_block);
  EXPECT_EQ(after_files.at("SDT").size(), 256 * data_block);
  EXPECT_EQ(after_files.at("SHA"), Bytes(header_block, 1));
  EXPECT_EQ(after_files.at("SDA").size(), 2 * data_block);
  if (std::string(GetParam().name) == "shared_run") {
    EXPECT_EQ(msgbase::get_u16(after_files.at("SDA").data()), 2) << "the shared run's count";
  }
  if (std::string(GetParam().name) == "already_packed") {
    EXPECT_EQ(after_files, files) << "a packed base must stay byte for byte";
  }

  r = mbtool({"pack", base}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(base_snapshot(base), after_files) << "a second pack changed something";
  for (const char* ext : {"NHD", "NDT", "NID", "NDA", "NHA"}) {
    EXPECT_FALSE(testing_support::file_exists(base_file(base, ext))) << ext;
  }
}

INSTANTIATE_TEST_SUITE_P(Bases, PackTest, ::testing::ValuesIn(kPackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The base files keep their inode, mode and owner; a journal file that is
// a link is removed, not followed; a base file that is a link is refused.
TEST(PackFilesTest, KeepsTheFilesAndFollowsNoLink) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, pack_base(kPackCases[1]));
  std::map<std::string, struct stat> stats;
  for (const char* ext : {"SHD", "SDT", "SID", "SDA", "SHA"}) {
    ASSERT_EQ(::chmod(base_file(base, ext).c_str(), 0640), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(base_file(base, ext).c_str(), 1, 1), 0);
    }
    ASSERT_EQ(::stat(base_file(base, ext).c_str(), &stats[ext]), 0);
  }
  const std::string victim = dir.file("victim");
  testing_support::write_text(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), base_file(base, "NDT").c_str()), 0);
  RunResult r = mbtool({"pack", base}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::read_text(victim), "keep");
  for (const auto& [ext, st] : stats) {
    struct stat now {};
    ASSERT_EQ(::stat(base_file(base, ext).c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, st.st_ino) << ext;
    EXPECT_EQ(now.st_mode, st.st_mode) << ext;
    EXPECT_EQ(now.st_uid, st.st_uid) << ext;
    EXPECT_EQ(now.st_gid, st.st_gid) << ext;
  }

  testing_support::build_base(base, pack_base(kPackCases[1]));
  const std::string elsewhere = dir.file("elsewhere.SDT");
  ASSERT_EQ(::rename(base_file(base, "SDT").c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), base_file(base, "SDT").c_str()), 0);
  const Bytes kept = read_file(elsewhere);
  r = mbtool({"pack", base}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(elsewhere), kept);
}

TEST(PackFilesTest, RefusedWhileAnotherProcessHasAFileOpen) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, pack_base(kPackCases[1]));
  const auto files = base_snapshot(base);
  const int fd = ::open(base_file(base, "SHD").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  RunResult r = mbtool({"pack", base}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pid " + std::to_string(::getpid())), std::string::npos) << r.err;
  r = mbtool({"pack", base, "--dry-run"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  ::close(fd);
  EXPECT_EQ(base_snapshot(base), files);
}

// What a cut pack leaves: the old base or the packed one, each clean with
// the same messages, or a base the library refuses (saying what to run)
// that `finisher` (repair, or pack again) completes to the packed one.
void expect_old_packed_or_refused(const std::string& base, const std::string& dir,
                                  const std::map<uint32_t, json>& before, bool& saw_marked,
                                  const char* finisher = "repair") {
  const Bytes shd = read_file(base_file(base, "SHD"));
  if (shd.size() > 3 && shd[3] == 0) {
    saw_marked = true;
    const RunResult r = mbtool({"list", base}, dir);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("mbtool repair"), std::string::npos) << r.err;
  } else {
    const RunResult r = mbtool({"check", base, "--json"}, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(parsed(r)["damage"].empty()) << r.out;
    EXPECT_EQ(messages_of(base, dir), before);
  }
  const RunResult r = mbtool({finisher, base, "--idle"}, dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expect_clean(base, dir);
  EXPECT_EQ(messages_of(base, dir), before);
  for (const char* ext : {"NHD", "NDT", "NID", "NDA", "NHA"}) {
    EXPECT_FALSE(testing_support::file_exists(base_file(base, ext))) << ext;
  }
}

TEST(PackCrashTest, PowerCutAtEveryPoint) {
  using testing_support::PowerLoss;
  TempDir dir;
  const std::string base = dir.file("MAIL");
  const BaseShape shape = pack_base(kPackCases[1]);
  testing_support::build_base(base, shape);
  const auto before = messages_of(base, dir.path());
  ASSERT_EQ(before.size(), 5u);
  long events = 0;
  {
    PowerLoss dry;
    ASSERT_EQ(pack_here({base, "--idle"}), 0);
    events = dry.events();
  }
  ASSERT_GT(events, 10);
  bool marked = false;
  testing_support::sweep_power_cuts(
      events, events,
      [&] {
        testing_support::build_base(base, shape);
        for (const char* ext : {"NHD", "NDT", "NID", "NDA", "NHA"})
          std::remove(base_file(base, ext).c_str());
      },
      [&](long) {
        pack_here({base, "--idle"});
      },
      // repair, or pack run again, completes what the cut left.
      [&](long k) {
        expect_old_packed_or_refused(base, dir.path(), before, marked, k % 2 ? "pack" : "repair");
      });
  EXPECT_TRUE(marked) << "no cut landed inside the switch";
}

TEST(PackCrashTest, KilledAtRandomMoments) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  BaseShape shape;
  for (uint32_t n = 1; n <= 3000; ++n) {
    auto m = text_message(n, "Sysop", "User", "Note", std::string(n % 700, 'a' + n % 26));
    m.header_block = 2 * n;  // a free block after every header
    m.data_block = 4 * n;    // and at least one after every body
    shape.messages.push_back(m);
  }
  testing_support::build_base(base, shape);
  const auto before = messages_of(base, dir.path());
  ASSERT_EQ(before.size(), 3000u);
  std::mt19937 random(std::random_device{}());
  const int rounds = testing_support::full_size() ? 40 : 12;
  bool marked = false;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    testing_support::build_base(base, shape);
    kill_mbtool_at_random({"pack", base.c_str(), "--idle"}, 80000, random);
    expect_old_packed_or_refused(base, dir.path(), before, marked);
  }
}

}  // namespace
