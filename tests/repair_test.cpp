// mbtool repair end to end: bases with the leaks and lags an interrupted add
// leaves (built byte by byte, or made by killing posting writers), bases with
// damage repair must not touch, writers marked in flight, and repairs racing
// posting writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "msgbase/in_flight.h"
#include "msgbase/msgbase.h"
#include "msgbase/post.h"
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
using testing_support::mbtool;
using testing_support::parsed;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::sound_base;
using testing_support::TempDir;
using testing_support::text_message;
using testing_support::writer_body;
using testing_support::writer_message;

bool has_line(const json& list, const std::string& text) {
  for (const json& s : list) {
    if (s.get<std::string>().find(text) != std::string::npos) return true;
  }
  return false;
}

// Every message the index reaches, as read --json gives it (texts, keys,
// times, body bytes): what a repair must leave as it was.
json messages_of(const std::string& base, const std::string& dir) {
  const json list = parsed(mbtool({"list", base, "--json"}, dir));
  std::vector<std::string> args = {"read", base, "--json"};
  for (const json& m : list["messages"])
    args.push_back(std::to_string(m["number"].get<uint32_t>()));
  if (args.size() == 3) return json::array();
  const RunResult r = mbtool(args, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  return parsed(r)["messages"];
}

void nothing(BaseShape&) {}
void untouched(const std::string&) {}

struct MendCase {
  const char* name;
  std::function<void(BaseShape&)> shape;                // before building
  std::function<void(const std::string& base)> change;  // after building
  bool idle;
  std::vector<std::string> lines;  // each in one change line
  const char* kept;                // in a kept line, or nullptr
};

const MendCase kMendCases[] = {
    {"sound", nothing, untouched, false, {}, nullptr},
    {"data_blocks_unused_idle",
     [](BaseShape& s) { s.data_alloc = std::vector<uint16_t>{1, 1, 1, 1, 3, 1}; },
     untouched,
     true,
     {"freed data blocks 4 to 5 in MAIL.SDA (no message uses them)"},
     nullptr},
    {"data_blocks_unused_kept",
     [](BaseShape& s) { s.data_alloc = std::vector<uint16_t>{1, 1, 1, 1, 3, 1}; },
     untouched,
     false,
     {},
     "data blocks 4 to 5 in MAIL.SDA: marked used, but no message uses them, and no program marks "
     "them in flight"},
    {"data_count_too_high_idle",
     [](BaseShape& s) {
       s.data_alloc = std::vector<uint16_t>{2, 1, 1, 1};
     },
     untouched,
     true,
     {"lowered the count of data block 0 in MAIL.SDA from 2 to 1"},
     nullptr},
    {"data_count_too_low",
     [](BaseShape& s) {
       s.data_alloc = std::vector<uint16_t>{1, 0, 1, 1};
     },
     untouched,
     false,
     {"raised the count of data block 1 in MAIL.SDA from 0 to 1"},
     nullptr},
    {"data_beyond_table",
     [](BaseShape& s) {
       s.data_alloc = std::vector<uint16_t>{1, 1, 1};
     },
     untouched,
     false,
     {"added data block 3 to MAIL.SDA with the count 1"},
     nullptr},
    {"header_block_marked_free",
     [](BaseShape& s) {
       s.header_alloc = Bytes{1, 0, 1};
     },
     untouched,
     false,
     {"marked header block 1 used in MAIL.SHA"},
     nullptr},
    {"header_block_beyond_table",
     [](BaseShape& s) {
       s.header_alloc = Bytes{1, 1};
     },
     untouched,
     false,
     {"added header block 2 to MAIL.SHA"},
     nullptr},
    {"header_blocks_unused",
     [](BaseShape& s) { s.header_alloc = Bytes{1, 1, 1, 0, 1, 1}; },
     untouched,
     false,
     {"freed header blocks 4 to 5 in MAIL.SHA (no message uses them)"},
     nullptr},
    {"tables_missing",
     nothing,
     [](const std::string& b) {
       std::remove(base_file(b, "SDA").c_str());
       std::remove(base_file(b, "SHA").c_str());
     },
     false,
     {"added data blocks 0 to 3 to MAIL.SDA", "added header blocks 0 to 2 to MAIL.SHA"},
     nullptr},
    {"entry_beyond_count",
     [](BaseShape& s) { s.status = msgbase::BaseStatus{3, 2, 32, 0, 0, 0, 0}; },
     untouched,
     false,
     {"cut MAIL.SID from 60 bytes to 40: 20 bytes beyond the index count of 2",
      "freed header block 2 in MAIL.SHA"},
     "data block 3 in MAIL.SDA: marked used, but no message uses it"},
    {"partial_entry",
     nothing,
     [](const std::string& b) { testing_support::append_bytes(base_file(b, "SID"), Bytes(7, 1)); },
     false,
     {"cut MAIL.SID from 67 bytes to 60"},
     nullptr},
    // Half an entry at the end of P.SDA: an append of marks cut short by a
    // power cut or a full disk; the library allocates nothing until it goes.
    {"data_table_half_entry",
     nothing,
     [](const std::string& b) { testing_support::append_bytes(base_file(b, "SDA"), {1}); },
     false,
     {"cut MAIL.SDA from 9 bytes to 8: its last entry is incomplete"},
     nullptr},
    {"count_above_entries",
     [](BaseShape& s) { s.status = msgbase::BaseStatus{3, 5, 32, 0, 0, 0, 0}; },
     untouched,
     false,
     {"lowered the index count in MAIL.SHD from 5 to 3"},
     nullptr},
    {"last_number_behind",
     [](BaseShape& s) { s.status = msgbase::BaseStatus{2, 3, 32, 0, 0, 0, 0}; },
     untouched,
     false,
     {"raised the last number in MAIL.SHD from 2 to 3"},
     nullptr},
};

class MendTest : public ::testing::TestWithParam<MendCase> {
 protected:
  TempDir dir_;
  std::string base_ = dir_.file("MAIL");
};

// A dry run names every change and changes no byte; the repair then makes
// exactly those changes, check finds the base sound (no leaks, unless data
// blocks were kept for want of --idle), and every message is as before.
TEST_P(MendTest, RepairsWhatAnAddLeavesBehind) {
  const MendCase& c = GetParam();
  BaseShape shape = sound_base();
  c.shape(shape);
  testing_support::build_base(base_, shape);
  c.change(base_);
  const auto before = base_snapshot(base_);
  const json messages = messages_of(base_, dir_.path());
  std::vector<std::string> flags;
  if (c.idle) flags.push_back("--idle");

  std::vector<std::string> dry = {"repair", base_, "--dry-run", "--json"};
  dry.insert(dry.end(), flags.begin(), flags.end());
  RunResult r = mbtool(dry, dir_.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  json doc = parsed(r);
  EXPECT_EQ(doc["dry_run"], true);
  EXPECT_EQ(doc["changes"].size(), c.lines.size()) << doc.dump(2);
  for (const std::string& line : c.lines) {
    // The same sentence with "would free" for "freed" and so on.
    EXPECT_TRUE(has_line(doc["changes"], line.substr(line.find(' ')))) << line << "\n"
                                                                       << doc.dump(2);
  }
  for (const json& line : doc["changes"]) EXPECT_EQ(line.get<std::string>().rfind("would ", 0), 0u);
  EXPECT_EQ(base_snapshot(base_), before) << "a dry run changed the base";

  std::vector<std::string> real = {"repair", base_, "--json"};
  real.insert(real.end(), flags.begin(), flags.end());
  r = mbtool(real, dir_.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  doc = parsed(r);
  EXPECT_EQ(doc["changes"].size(), c.lines.size()) << doc.dump(2);
  for (const std::string& line : c.lines) {
    EXPECT_TRUE(has_line(doc["changes"], line)) << line << "\n" << doc.dump(2);
  }
  EXPECT_TRUE(doc["damage"].empty()) << doc.dump(2);
  if (c.kept == nullptr) {
    EXPECT_TRUE(doc["kept"].empty()) << doc.dump(2);
  } else {
    EXPECT_TRUE(has_line(doc["kept"], c.kept)) << doc.dump(2);
  }
  if (c.lines.empty()) {
    EXPECT_EQ(base_snapshot(base_), before);
  }

  r = mbtool({"check", base_, "--json"}, dir_.path());
  EXPECT_EQ(r.status, 0) << r.out;
  const json check = parsed(r);
  EXPECT_TRUE(check["damage"].empty()) << check.dump(2);
  EXPECT_EQ(check["leaks"].size(), c.kept == nullptr ? 0u : 1u) << check.dump(2);
  EXPECT_EQ(messages_of(base_, dir_.path()), messages);

  // A second repair finds nothing more to do.
  r = mbtool(real, dir_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(parsed(r)["changes"].empty()) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Bases, MendTest, ::testing::ValuesIn(kMendCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct DamageCase {
  const char* name;
  std::function<void(BaseShape&)> shape;
  std::function<void(const std::string& base)> damage;
  const char* says;
};

std::string shd(const std::string& b) {
  return base_file(b, "SHD");
}

const DamageCase kDamageCases[] = {
    {"unreadable_header", nothing,
     [](const std::string& b) { testing_support::set_byte(shd(b), 32 + 256, 'X'); },
     "its header at offset 288 of MAIL.SHD can't be read"},
    {"header_numbered_otherwise", nothing,
     [](const std::string& b) { testing_support::set_u32(shd(b), 32 + 256 + 32, 7); },
     "its header is numbered 7"},
    {"numbers_not_ascending",
     [](BaseShape& s) { std::swap(s.messages[1].number, s.messages[2].number); }, untouched,
     "numbers must ascend"},
    {"number_zero", [](BaseShape& s) { s.messages[0].number = 0; }, untouched, "has number 0"},
    {"shared_header_block", [](BaseShape& s) { s.messages[1].header_block = 0; }, untouched,
     "shares header block 0"},
    {"header_offset_off_block", nothing,
     [](const std::string& b) { testing_support::set_u32(base_file(b, "SID"), 20 + 8, 32 + 260); },
     "which is not header_base (32) plus a whole number of blocks"},
    {"data_past_end_of_file", nothing,
     [](const std::string& b) { testing_support::cut_file(base_file(b, "SDT"), 3 * 256 + 3); },
     "reaches past the end of MAIL.SDT"},
    {"data_offset_off_block", nothing,
     [](const std::string& b) { testing_support::set_u32(shd(b), 32 + 64, 8); },
     "is not a multiple of 256"},
    {"header_fill_not_zero", nothing,
     [](const std::string& b) { testing_support::set_byte(shd(b), 32 + 200, 0x55); },
     "the fill after its header holds non-zero bytes"},
    {"data_fill_not_zero", nothing,
     [](const std::string& b) { testing_support::set_byte(base_file(b, "SDT"), 100, 0x55); },
     "the fill after its data holds non-zero bytes"},
    {"fields_past_header_length", [](BaseShape& s) { s.messages[0].length = 100; }, untouched,
     "more than the header length of 100"},
    {"header_table_value",
     [](BaseShape& s) {
       s.header_alloc = Bytes{1, 2, 1};
     },
     untouched, "other than 0 and 1"},
    {"base_header_length", nothing,
     [](const std::string& b) { testing_support::set_u16(shd(b), 6, 40); }, "not 32"},
};

class DamageTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  TempDir dir_;
  std::string base_ = dir_.file("MAIL");
};

// Damage repair does not guess at: reported, exit 1, and no byte changed,
// not even for the leaks and lags it would otherwise mend.
TEST_P(DamageTest, IsReportedAndNothingChanges) {
  const DamageCase& c = GetParam();
  BaseShape shape = sound_base();
  shape.extra_header_entries = 0;
  c.shape(shape);
  testing_support::build_base(base_, shape);
  c.damage(base_);
  // Leaks and a lag that would be mended on a base without damage.
  testing_support::append_bytes(base_file(base_, "SHA"), {1});
  testing_support::append_bytes(base_file(base_, "SDA"), {1, 0});
  testing_support::append_bytes(base_file(base_, "SID"), Bytes(20, 0));
  const auto before = base_snapshot(base_);

  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, {"--idle"}, {"--dry-run", "--idle"}}) {
    std::vector<std::string> args = {"repair", base_, "--json"};
    args.insert(args.end(), flags.begin(), flags.end());
    const RunResult r = mbtool(args, dir_.path());
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    const json doc = parsed(r);
    EXPECT_TRUE(has_line(doc["damage"], c.says)) << doc.dump(2);
    EXPECT_TRUE(doc["changes"].empty()) << doc.dump(2);
    EXPECT_EQ(base_snapshot(base_), before) << "flags " << flags.size();
  }
  const RunResult plain = mbtool({"repair", base_}, dir_.path());
  EXPECT_EQ(plain.status, 3);
  EXPECT_NE(plain.out.find("damage: "), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("nothing changed"), std::string::npos) << plain.out;
}

INSTANTIATE_TEST_SUITE_P(Bases, DamageTest, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// mbtool repair run in this process (so the system-call table's faults
// reach it), its output kept apart.
int repair_here(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
  const int status = mbtool::cmd_repair(args);
  std::cout.rdbuf(saved);
  return status;
}

// A repair that fails at any write or cut (disk full, I/O error) stops with
// exit 1 (could not finish) and leaves a base that check reads with no
// problem it did not have before, every message as it was; a repair
// afterwards finishes the work.
TEST(RepairStoppedTest, AFailedWriteLeavesABaseCheckReads) {
  using testing_support::Call;
  using testing_support::InjectFault;
  TempDir dir;
  const std::string base = dir.file("MAIL");
  BaseShape shape = sound_base();
  shape.status = msgbase::BaseStatus{2, 2, 32, 0, 0, 0, 0};  // entry 3 unfinished, number lags
  shape.data_alloc = std::vector<uint16_t>{1, 0, 1, 1, 1, 1, 2};
  shape.header_alloc = Bytes{1, 0, 1, 1, 1};
  testing_support::build_base(base, shape);
  const auto original = base_snapshot(base);
  const json messages = messages_of(base, dir.path());
  const json damage_before = parsed(mbtool({"check", base, "--json"}, dir.path()))["damage"];
  ASSERT_FALSE(damage_before.empty());  // counts too low and a used block marked free

  int writes = 0;
  {
    InjectFault count(Call::pwrite, 1 << 30, EIO);
    ASSERT_EQ(repair_here({base, "--idle"}), 0);
    writes = count.calls();
  }
  ASSERT_GT(writes, 2);
  for (const Call call : {Call::pwrite, Call::ftruncate}) {
    for (int nth = 1; nth <= (call == Call::pwrite ? writes : 1); ++nth) {
      SCOPED_TRACE(testing::Message()
                   << testing_support::call_name(call) << " " << nth << " fails");
      for (const auto& [ext, bytes] : original)
        testing_support::write_file(base_file(base, ext), bytes);
      int status;
      {
        InjectFault fault(call, nth, EIO, /*sticky=*/true);
        status = repair_here({base, "--idle"});
        EXPECT_TRUE(fault.fired());
      }
      EXPECT_EQ(status, 1);
      RunResult r = mbtool({"check", base, "--json"}, dir.path());
      const json report = parsed(r);  // alive for the loop over its member
      for (const json& d : report["damage"]) {
        EXPECT_TRUE(has_line(damage_before, d.get<std::string>())) << "new damage: " << d;
      }
      EXPECT_EQ(messages_of(base, dir.path()), messages);
      ASSERT_EQ(repair_here({base, "--idle"}), 0);
      r = mbtool({"check", base, "--json"}, dir.path());
      EXPECT_TRUE(parsed(r)["leaks"].empty()) << r.out;
    }
  }
}

// ------------------------------------------------------------ writers

constexpr int16_t kTimeout = 10;

// A child that posts `count` messages (or, with count 0, until it is
// killed), each body from its own file. Exits 0 when all were posted, 3 when
// a posting failed.
[[noreturn]] void writer(const std::string& dir, const std::string& base, uint32_t id,
                         uint32_t count) {
  const std::string body_path = dir + "/body" + std::to_string(id);
  for (uint32_t seq = 1; count == 0 || seq <= count; ++seq) {
    testing_support::write_text(body_path, writer_body(id, seq));
    const int body = ::open(body_path.c_str(), O_RDONLY);
    if (body < 0) ::_exit(4);
    const msgbase::PostResult r =
        msgbase::post_text_message(base, writer_message(id, seq), body, kTimeout);
    ::close(body);
    if (!r.ok()) {
      testing_support::write_text(dir + "/writer" + std::to_string(id) + ".err",
                                  msgbase::describe(r.failure) + "\n");
      ::_exit(3);
    }
  }
  ::_exit(0);
}

pid_t start_writer(const std::string& dir, const std::string& base, uint32_t id, uint32_t count) {
  const pid_t pid = ::fork();
  if (pid == 0) writer(dir, base, id, count);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void create_base(const std::string& dir, const std::string& base) {
  ASSERT_EQ(mbtool({"create", base}, dir).status, 0);
}

// Checks that every message of the base reads back as its writer posted it:
// (writer, seq) from the subject, body bytes from body_for.
void expect_bodies_as_posted(const json& messages) {
  for (const json& m : messages) {
    uint32_t writer = 0, seq = 0;
    ASSERT_EQ(std::sscanf(m["subject"].get<std::string>().c_str(), "Post %u.%u", &writer, &seq), 2)
        << m.dump();
    EXPECT_EQ(m["body"], writer_body(writer, seq)) << m["subject"];
  }
}

// Writers killed at random moments leave leaks (and unfinished index
// entries); repair --idle frees them all, check then finds nothing, and every
// message is byte for byte as before. A dry run before changes no byte.
TEST(RepairWritersTest, KilledWritersLeaveLeaksThatRepairIdleFrees) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  create_base(dir.path(), base);
  std::mt19937 random(std::random_device{}());
  const int rounds = testing_support::full_size() ? 60 : 20;
  bool leaked = false;
  for (int round = 0; round < rounds; ++round) {
    const pid_t pid = start_writer(dir.path(), base, static_cast<uint32_t>(round % 4 + 1), 0);
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(random));
    ::kill(pid, SIGKILL);
    wait_for(pid);
    const RunResult r = mbtool({"check", base, "--json"}, dir.path());
    ASSERT_EQ(r.status, 0) << "round " << round << ": " << r.out;
    leaked = leaked || !parsed(r)["leaks"].empty();
  }
  const json messages = messages_of(base, dir.path());
  EXPECT_FALSE(messages.empty());
  expect_bodies_as_posted(messages);
  if (!leaked) GTEST_SKIP() << "no kill landed between reserving and adding";

  const auto before = base_snapshot(base);
  RunResult r = mbtool({"repair", base, "--dry-run", "--idle"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("would "), std::string::npos) << r.out;
  EXPECT_EQ(base_snapshot(base), before);

  r = mbtool({"repair", base, "--idle"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = mbtool({"check", base, "--json"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(parsed(r)["leaks"].empty()) << r.out;
  EXPECT_TRUE(parsed(r)["damage"].empty()) << r.out;
  EXPECT_EQ(messages_of(base, dir.path()), messages);
}

// Power cut at every step of a posting, with the disk keeping any subset of
// the unsynced writes (or tearing one): whatever leaks the cut leaves,
// repair --idle frees, check then finds nothing, and the messages posted
// before are byte for byte as they were (the cut one whole or absent).
TEST(RepairWritersTest, PowerCutsLeaveLeaksThatRepairIdleFrees) {
  using testing_support::PowerLoss;
  TempDir dir;
  const std::string base = dir.file("MAIL");
  const std::string body_path = dir.file("body");
  auto post = [&](uint32_t seq) {
    testing_support::write_text(body_path, writer_body(1, seq));
    const int body = ::open(body_path.c_str(), O_RDONLY);
    const bool ok = msgbase::post_text_message(base, writer_message(1, seq), body, kTimeout).ok();
    ::close(body);
    return ok;
  };
  auto fresh_base = [&] {
    for (const char* ext : kBaseExtensions) std::remove(base_file(base, ext).c_str());
    create_base(dir.path(), base);
    for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(post(seq));
  };
  fresh_base();
  long events = 0;
  {
    PowerLoss dry;
    ASSERT_TRUE(post(4));
    events = dry.events();
  }
  bool leaked = false;
  json before;
  bool reported = false;
  testing_support::sweep_power_cuts(
      events, events - 1,
      [&] {
        fresh_base();
        before = messages_of(base, dir.path());
      },
      [&](long) { reported = post(4); },
      [&](long) {
        EXPECT_FALSE(reported);
        RunResult r = mbtool({"check", base, "--json"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        leaked = leaked || !parsed(r)["leaks"].empty();
        const auto cut = base_snapshot(base);
        r = mbtool({"repair", base, "--idle", "--dry-run"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(base_snapshot(base), cut) << "a dry run changed the base";
        r = mbtool({"repair", base, "--idle"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = mbtool({"check", base, "--json"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(parsed(r)["leaks"].empty()) << r.out;
        json after = messages_of(base, dir.path());
        if (after.size() == before.size() + 1) after.erase(after.size() - 1);
        EXPECT_TRUE(after == before) << "the messages posted before the cut changed";
        expect_bodies_as_posted(messages_of(base, dir.path()));
      });
  EXPECT_TRUE(leaked) << "no cut left a leak to repair";
}

// A writer between reserving and adding holds its reservation marked in
// flight: repair --idle keeps it and says so; once the mark is gone the
// same blocks are freed.
TEST(RepairWritersTest, RepairKeepsReservationsMarkedInFlight) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  BaseShape shape = sound_base();
  shape.data_alloc = std::vector<uint16_t>{1, 1, 1, 1, 1, 1, 1};  // blocks 4 to 6 reserved
  testing_support::build_base(base, shape);

  msgbase::OpenBase writer;  // another program, between its two steps
  writer.path = base;
  ASSERT_EQ(msgbase::base_open(writer, 0), 0);
  ASSERT_EQ(msgbase::open_data_alloc(writer, 0), 0);
  msgbase::InFlightMark mark;
  ASSERT_TRUE(mark.place(writer, 5 * 256, 2 * 256));  // blocks 5 and 6
  ASSERT_EQ(msgbase::close_data_alloc(writer), 0);

  // A dry run (which opens the base read-only) sees the mark too.
  RunResult r = mbtool({"repair", base, "--idle", "--dry-run", "--json"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  json doc = parsed(r);
  EXPECT_TRUE(has_line(doc["changes"], "would free data block 4 in MAIL.SDA")) << doc.dump(2);
  EXPECT_TRUE(has_line(doc["kept"], "data blocks 5 to 6 in MAIL.SDA: reserved by a program"))
      << doc.dump(2);

  r = mbtool({"repair", base, "--idle", "--json"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  doc = parsed(r);
  EXPECT_TRUE(has_line(doc["changes"], "freed data block 4 in MAIL.SDA")) << doc.dump(2);
  EXPECT_TRUE(has_line(doc["kept"],
                       "data blocks 5 to 6 in MAIL.SDA: reserved by a program that is "
                       "still posting (marked in flight)"))
      << doc.dump(2);
  EXPECT_EQ(read_file(base_file(base, "SDA")), (Bytes{1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1, 0}));

  mark.release();
  r = mbtool({"repair", base, "--idle", "--json"}, dir.path());
  ASSERT_EQ(r.status, 0);
  doc = parsed(r);
  EXPECT_TRUE(has_line(doc["changes"], "freed data blocks 5 to 6 in MAIL.SDA")) << doc.dump(2);
  msgbase::base_close(writer);
}

// A reservation in flight is told as one by check (not as a leak) and kept
// by repair, down to the last block of an unused run.
TEST(RepairWritersTest, AReservationInFlightIsSeenToTheLastBlockOfItsRun) {
  const struct {
    const char* name;
    uint32_t first_marked, marked_blocks;
    const char* in_flight;  // check's line, repair's kept line
    const char* leak;       // check's leak line, repair's freed line
    Bytes table_after;
  } cases[] = {
      {"the last two", 5, 2, "data blocks 5 to 6 in MAIL.SDA", "data block 4",
       Bytes{1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1, 0}},
      {"the last alone", 6, 1, "data block 6 in MAIL.SDA", "data blocks 4 to 5",
       Bytes{1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir.file("MAIL");
    BaseShape shape = sound_base();
    shape.data_alloc = std::vector<uint16_t>{1, 1, 1, 1, 1, 1, 1};  // blocks 4 to 6 unused
    testing_support::build_base(base, shape);
    msgbase::OpenBase writer;  // another program, between reserving and adding
    writer.path = base;
    ASSERT_EQ(msgbase::base_open(writer, 0), 0);
    ASSERT_EQ(msgbase::open_data_alloc(writer, 0), 0);
    msgbase::InFlightMark mark;
    ASSERT_TRUE(mark.place(writer, c.first_marked * 256, c.marked_blocks * 256));
    ASSERT_EQ(msgbase::close_data_alloc(writer), 0);

    RunResult r = mbtool({"check", base, "--json"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    json doc = parsed(r);
    EXPECT_TRUE(has_line(doc["in_flight"], std::string(c.in_flight) +
                                               ": reserved by a program that is still posting"))
        << doc.dump(2);
    ASSERT_EQ(doc["leaks"].size(), 1u) << doc.dump(2);
    EXPECT_TRUE(has_line(doc["leaks"], c.leak)) << doc.dump(2);

    r = mbtool({"repair", base, "--idle", "--json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    doc = parsed(r);
    EXPECT_TRUE(has_line(doc["kept"], c.in_flight)) << doc.dump(2);
    EXPECT_TRUE(has_line(doc["changes"], std::string("freed ") + c.leak)) << doc.dump(2);
    EXPECT_EQ(read_file(base_file(base, "SDA")), c.table_after);
    msgbase::base_close(writer);
  }
}

// Repairs racing four posting writers, again and again: nothing lost, no
// damage, and check clean at the end. With --idle the writers' reservations
// are protected by their in-flight marks alone.
TEST(RepairWritersTest, RepairRacingWritersLosesNothing) {
  const uint32_t posts = testing_support::full_size() ? 80 : 25;
  const int runs = testing_support::full_size() ? 6 : 2;
  for (int run = 0; run < runs; ++run) {
    for (const bool idle : {false, true}) {
      SCOPED_TRACE(testing::Message() << "run " << run << (idle ? ", --idle" : ""));
      TempDir dir;
      const std::string base = dir.file("MAIL");
      create_base(dir.path(), base);
      std::vector<pid_t> writers;
      for (uint32_t id = 1; id <= 4; ++id)
        writers.push_back(start_writer(dir.path(), base, id, posts));
      int repairs = 0;
      bool running = true;
      while (running) {
        std::vector<std::string> args = {"repair", base, "--json"};
        if (idle) args.push_back("--idle");
        const RunResult r = mbtool(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Nothing is leaked or lagging while writers only post: a repair that
        // changes anything has freed (or now mends) a writer's blocks.
        const json doc = parsed(r);
        EXPECT_TRUE(doc["changes"].empty()) << doc.dump(2);
        EXPECT_TRUE(doc["damage"].empty()) << doc.dump(2);
        for (const json& kept : doc["kept"]) {
          EXPECT_NE(kept.get<std::string>().find("marked in flight"), std::string::npos) << kept;
        }
        ++repairs;
        running = false;
        for (pid_t& pid : writers) {
          if (pid == 0) continue;
          int status = 0;
          if (::waitpid(pid, &status, WNOHANG) == 0) {
            running = true;
          } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "writer status " << status;
            pid = 0;
          }
        }
      }
      for (uint32_t id = 1; id <= 4; ++id) {
        const std::string err = dir.file("writer" + std::to_string(id) + ".err");
        EXPECT_FALSE(testing_support::file_exists(err)) << testing_support::read_text(err);
      }
      RunResult r = mbtool({"check", base, "--json"}, dir.path());
      EXPECT_EQ(r.status, 0) << r.out;
      const json check = parsed(r);
      EXPECT_TRUE(check["damage"].empty()) << check.dump(2);
      EXPECT_TRUE(check["leaks"].empty()) << check.dump(2);
      const json messages = messages_of(base, dir.path());
      EXPECT_EQ(messages.size(), 4 * posts) << repairs << " repairs";
      expect_bodies_as_posted(messages);
    }
  }
}

}  // namespace
