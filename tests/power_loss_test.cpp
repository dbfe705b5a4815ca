// The power-loss simulator on the platform layer's own writes: what a sync
// makes durable, what a cut takes back, how a disk may keep or tear what
// was not synced, and where the machine stops. Then the library under it:
// a power cut at every point of a delivery, of a base creation and of a
// history update leaves a base the check finds undamaged (leaks allowed),
// in which everything the operation acknowledged is whole.
#include "tests/support/power_loss.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "msgbase/msgbase.h"
#include "msgbase/post.h"
#include "notifier/delivery.h"
#include "notifier/run.h"
#include "platform/file.h"
#include "tests/support/base_builder.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::Access;
using platform::Create;
using platform::Result;
using platform::Share;
using testing_support::Crash;
using testing_support::NewNames;
using testing_support::PowerLoss;
using testing_support::TempDir;

// What a file holds after the cut; nullopt when it is not there.
std::optional<std::string> contents(const std::string& path) {
  if (!testing_support::file_exists(path)) return std::nullopt;
  return testing_support::read_text(path);
}

// A directory with OLD.DAT ("old-content") on stable storage, and the steps
// of a case working on it through the platform layer.
class Disk {
 public:
  Disk() { testing_support::write_text(old_path(), "old-content"); }
  std::string old_path() const { return dir_.file("OLD.DAT"); }
  std::string new_path() const { return dir_.file("NEW.DAT"); }
  const std::string& dir() const { return dir_.path(); }

  int open(const std::string& path) {
    Result why;
    const int fd =
        platform::open_shared(path, Access::read_write, Share::deny_none, Create::yes, &why);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  static bool write(int fd, const std::string& text, int64_t at) {
    return platform::write_at(fd, text.data(), text.size(), at) == ssize_t(text.size());
  }
  void close_all() {
    for (int fd : fds_) platform::close_fd(fd);
    fds_.clear();
  }
  ~Disk() { close_all(); }

 private:
  TempDir dir_;
  std::vector<int> fds_;
};

TEST(PowerLoss, OnlyWhatWasSyncedSurvivesACut) {
  const struct {
    const char* name;
    std::function<void(Disk&)> steps;
    std::optional<std::string> old_file;  // OLD.DAT after the cut
    std::optional<std::string> new_file;  // NEW.DAT after the cut
  } cases[] = {
      {"unsynced write lost", [](Disk& d) { Disk::write(d.open(d.old_path()), "NEW", 0); },
       "old-content", std::nullopt},
      {"synced write kept, the write after it lost",
       [](Disk& d) {
         const int fd = d.open(d.old_path());
         Disk::write(fd, "NEW", 0);
         platform::sync_data(fd);
         Disk::write(fd, "XYZ", 4);
       },
       "NEW-content", std::nullopt},
      {"write past the end, synced",
       [](Disk& d) {
         const int fd = d.open(d.old_path());
         Disk::write(fd, "+more", 11);
         platform::sync_data(fd);
       },
       "old-content+more", std::nullopt},
      {"unsynced truncation undone",
       [](Disk& d) { platform::truncate_file(d.open(d.old_path()), 3); }, "old-content",
       std::nullopt},
      {"synced truncation kept",
       [](Disk& d) {
         const int fd = d.open(d.old_path());
         platform::truncate_file(fd, 3);
         platform::sync_data(fd);
       },
       "old", std::nullopt},
      {"new file, data synced but not its directory: gone",
       [](Disk& d) {
         const int fd = d.open(d.new_path());
         Disk::write(fd, "data", 0);
         platform::sync_data(fd);
       },
       "old-content", std::nullopt},
      {"new file, directory synced but not its data: empty",
       [](Disk& d) {
         Disk::write(d.open(d.new_path()), "data", 0);
         platform::sync_directory(d.dir());
       },
       "old-content", ""},
      {"new file, data and directory synced",
       [](Disk& d) {
         const int fd = d.open(d.new_path());
         Disk::write(fd, "data", 0);
         platform::sync_data(fd);
         platform::sync_directory(d.dir());
       },
       "old-content", "data"},
      {"removal without a directory sync undone, with its synced content",
       [](Disk& d) {
         Disk::write(d.open(d.old_path()), "NEW", 0);
         d.close_all();
         platform::remove_file(d.old_path());
       },
       "old-content", std::nullopt},
      {"removal with a directory sync",
       [](Disk& d) {
         platform::remove_file(d.old_path());
         platform::sync_directory(d.dir());
       },
       std::nullopt, std::nullopt},
      {"removed, made again and synced, directory not synced: the old file",
       [](Disk& d) {
         platform::remove_file(d.old_path());
         const int fd = d.open(d.old_path());
         Disk::write(fd, "second", 0);
         platform::sync_data(fd);
       },
       "old-content", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Disk disk;
    PowerLoss sim;
    c.steps(disk);
    ASSERT_FALSE(sim.stopped());
    const std::string what = sim.crash(Crash::drop_all());
    SCOPED_TRACE(what);
    EXPECT_EQ(contents(disk.old_path()), c.old_file);
    EXPECT_EQ(contents(disk.new_path()), c.new_file);
  }
}

TEST(PowerLoss, ANewNameCanBeMadeDurableByTheFilesOwnSync) {
  Disk disk;
  PowerLoss sim(NewNames::durable_with_file_sync);
  const int fd = disk.open(disk.new_path());
  ASSERT_TRUE(Disk::write(fd, "data", 0));
  ASSERT_EQ(platform::sync_data(fd), 0);
  ASSERT_TRUE(Disk::write(fd, "more", 4));
  sim.crash(Crash::drop_all());
  EXPECT_EQ(contents(disk.new_path()), "data");
}

TEST(PowerLoss, TheMachineStopsAfterTheChosenEvent) {
  Disk disk;
  // Held from before the simulator began: adopted on its first change.
  const int early = disk.open(disk.old_path());
  ASSERT_GE(early, 0);
  PowerLoss sim;
  sim.stop_after(2);
  EXPECT_TRUE(Disk::write(early, "A", 0));
  EXPECT_TRUE(Disk::write(early, "B", 1));
  EXPECT_EQ(sim.events(), 2);
  EXPECT_FALSE(sim.stopped());

  platform::clear_last_error();
  EXPECT_FALSE(Disk::write(early, "C", 2));
  EXPECT_TRUE(sim.stopped());
  EXPECT_EQ(platform::last_error(), EIO);
  EXPECT_EQ(contents(disk.old_path()), "ABd-content");  // the refused write never landed
  // Nothing else changes either, not even a sync or a new file; reads work.
  EXPECT_EQ(platform::sync_data(early), -1);
  EXPECT_EQ(disk.open(disk.new_path()), -1);
  EXPECT_FALSE(testing_support::file_exists(disk.new_path()));
  char back[3] = {};
  EXPECT_EQ(platform::read_at(early, back, 2, 0), 2);
  EXPECT_EQ(sim.events(), 2);

  sim.crash(Crash::drop_all());
  EXPECT_EQ(contents(disk.old_path()), "old-content");
  // The file is put back under the program's open descriptor, which can't
  // change it any more.
  EXPECT_EQ(platform::read_at(early, back, 3, 0), 3);
  EXPECT_EQ(std::string(back, 3), "old");
  EXPECT_FALSE(Disk::write(early, "Z", 0));
  EXPECT_EQ(contents(disk.old_path()), "old-content");
}

TEST(PowerLoss, ADiskMayKeepAnySubsetOfUnsyncedWrites) {
  std::set<std::string> seen;
  for (uint32_t seed = 0; seed < 64; ++seed) {
    Disk disk;
    testing_support::write_text(disk.old_path(), "0000000000");
    PowerLoss sim;
    const int fd = disk.open(disk.old_path());
    ASSERT_TRUE(Disk::write(fd, "A", 0));
    ASSERT_TRUE(Disk::write(fd, "B", 3));
    ASSERT_TRUE(Disk::write(fd, "C", 6));
    sim.crash(Crash::keep_some(seed));
    const std::string after = testing_support::read_text(disk.old_path());
    ASSERT_EQ(after.size(), 10u) << seed;
    for (size_t i = 0; i < after.size(); ++i) {
      const char written = i == 0 ? 'A' : i == 3 ? 'B' : i == 6 ? 'C' : '0';
      EXPECT_TRUE(after[i] == '0' || after[i] == written) << seed << ": " << after;
    }
    seen.insert(after);
  }
  EXPECT_EQ(seen.size(), 8u);  // every combination occurs over the seeds
}

TEST(PowerLoss, ATornWriteKeepsAPrefix) {
  const struct {
    const char* name;
    std::string before;
    std::string write;
    int64_t at;
  } cases[] = {
      {"inside the file", "0000000000000000", "ABCDEFGH", 4},
      {"at its end", "abc", "DEFG", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<size_t> prefixes;
    for (uint32_t seed = 0; seed < 32; ++seed) {
      Disk disk;
      testing_support::write_text(disk.old_path(), c.before);
      PowerLoss sim;
      ASSERT_TRUE(Disk::write(disk.open(disk.old_path()), c.write, c.at));
      const std::string what = sim.crash(Crash::tear(seed));
      const std::string after = testing_support::read_text(disk.old_path());
      // The bytes before the write as they were, then 1 to n-1 bytes of it,
      // then what was there before (nothing, past the old end).
      ASSERT_GE(after.size(), size_t(c.at) + 1) << what;
      EXPECT_EQ(after.substr(0, size_t(c.at)), c.before.substr(0, size_t(c.at)));
      size_t kept = 0;
      while (kept < c.write.size() && size_t(c.at) + kept < after.size() &&
             after[size_t(c.at) + kept] == c.write[kept]) {
        ++kept;
      }
      EXPECT_GE(kept, 1u) << what;
      EXPECT_LT(kept, c.write.size()) << what;
      const size_t rest = size_t(c.at) + kept;
      EXPECT_EQ(after.substr(rest), rest < c.before.size() ? c.before.substr(rest) : "") << what;
      prefixes.insert(kept);
    }
    EXPECT_GT(prefixes.size(), 1u);
  }
}

// ------------------------------------------------ power cuts in the library

using testing_support::base_file;
using testing_support::BaseShape;

// What an operation told its caller before the machine stopped.
struct Acknowledged {
  std::map<uint32_t, std::string> messages;  // number → text of every post that succeeded
  bool created = false;                      // a base creation returned CREATE_OK
  std::optional<uint32_t> recorded;          // a history value reported as recorded
};

// A base at <dir>/MAIL as a sysop's box holds it: two messages and room in
// the tables; and a notice text beside it.
const char kNoticeText[] =
    "Your account on this board runs out soon. Call the sysop to renew it before the date "
    "in the header of this message, or your access falls back to a guest's and your mail "
    "is kept for thirty days only. Thank you for calling, and see you on the board!\r\n";

// As existing_base, with numbers that need three bytes: the next one
// carries into the fourth, so a torn status write leaves last_number below
// the index's numbers.
void base_of_high_numbers(const std::string& dir) {
  BaseShape shape;
  shape.messages.push_back(testing_support::text_message(0xFFFFFE, "Sysop", "One", "Hello", "a"));
  shape.messages.push_back(testing_support::text_message(0xFFFFFF, "Sysop", "Two", "Again", "b"));
  shape.extra_data_entries = 2;
  shape.extra_header_entries = 1;
  testing_support::build_base(dir + "/MAIL", shape);
}

void existing_base(const std::string& dir) {
  BaseShape shape;
  shape.messages.push_back(testing_support::text_message(1, "Sysop", "One", "Hello", "first"));
  shape.messages.push_back(testing_support::text_message(2, "Sysop", "Two", "Again", "second"));
  shape.extra_data_entries = 2;
  shape.extra_header_entries = 1;
  shape.history = std::vector<uint32_t>{0x11111111, 0x22222222};
  testing_support::build_base(dir + "/MAIL", shape);
  testing_support::write_text(dir + "/NOTICE.TXT", kNoticeText);
}

// Posts `text` (through a file) as mbtool post does; records the number on
// success.
void post(const std::string& dir, const std::string& to, const std::string& text,
          Acknowledged& ack) {
  const std::string body = dir + "/BODY-" + to + ".TXT";
  testing_support::write_text(body, text);
  const int fd = platform::open_plain_read(body);
  ASSERT_GE(fd, 0);
  msgbase::TextMessage message;
  message.to = to;
  message.from = "Sysop";
  message.subject = "Power";
  const msgbase::PostResult r = msgbase::post_text_message(dir + "/MAIL", message, fd, 1, body);
  platform::close_fd(fd);
  if (r.ok()) ack.messages[r.number] = text;
}

// Delivers a notice to user 7 and then the report, as a notifier run does.
void deliver(const std::string& dir, Acknowledged& ack) {
  std::FILE* console = std::fopen("/dev/null", "w");
  ASSERT_NE(console, nullptr);
  notifier::DeliverySetup setup;
  setup.console = console;
  setup.mail_path = dir + "/MAIL";
  setup.report_path = dir + "/NOTICE.TXT";  // any text will do for the report
  setup.config.notice_file = dir + "/NOTICE.TXT";
  setup.config.sender_name = "System Operator";
  setup.config.sender_number = "1";
  setup.config.report_name = "Sysop";
  setup.config.report_number = "3";
  setup.config.subject = "Your Account Expires";
  setup.resend = true;
  notifier::Recipient to;
  to.user = to.user_number = 7;
  to.alias = "Seven";
  uint32_t next = 3;  // the base holds messages 1 and 2
  for (const bool notice : {true, false}) {
    const notifier::Delivery d =
        notice ? notifier::deliver_notice(setup, to) : notifier::deliver_report(setup);
    // A failed delivery uses no number the next one would be told about:
    // numbers are handed out under the status lock and only published ones
    // count, so the acknowledged message is the newest one.
    if (d.ok) {
      msgbase::OpenBase base;
      base.path = setup.mail_path;
      msgbase::ScopedBase guard(base);
      msgbase::BaseStatus status;
      if (msgbase::base_open(base, 1) == 0 && msgbase::base_read_status(base, status) == 0) {
        next = status.last_number;
      }
      ack.messages[next] = kNoticeText;
    }
  }
  std::fclose(console);
}

// Creates (empties) the base as mbtool create does.
void create(const std::string& dir, Acknowledged& ack) {
  msgbase::OpenBase base;
  base.path = dir + "/MAIL";
  msgbase::ScopedBase guard(base);
  if (msgbase::base_open(base, 1) != msgbase::OPEN_OK) return;
  ack.created = msgbase::base_create(base, 500, 30, 7, 1) == msgbase::CREATE_OK;
}

void add_to_history(const std::string& dir, uint32_t capacity, uint32_t crc, Acknowledged& ack) {
  msgbase::OpenBase base;
  base.path = dir + "/MAIL";
  if (msgbase::crc_history_add(base, capacity, crc, 1) == msgbase::HISTORY_RECORDED) {
    ack.recorded = crc;
  }
}

// The text of message `number` as the library reads it back, or why not.
std::string read_back(const std::string& base_path, uint32_t number) {
  msgbase::OpenBase base;
  base.path = base_path;
  msgbase::ScopedBase guard(base);
  if (msgbase::base_open(base, 1) != msgbase::OPEN_OK) return "(base not opened)";
  msgbase::MessageRecord msg;
  msgbase::ScopedRecord release(msg);
  msg.header.number = number;
  if (msgbase::find_index_entry(base, msg) != msgbase::FIND_OK) return "(not in the index)";
  const int16_t read = msgbase::read_message_header(base, msg);
  if (read != msgbase::READ_OK) return "(header unreadable: " + std::to_string(read) + ")";
  if (msg.header.number != number) return "(header of another number)";
  std::vector<uint8_t> body;
  if (msgbase::read_data_field(base, msg, 0, body) != msgbase::DATA_OK || body.size() < 2) {
    return "(body unreadable)";
  }
  return std::string(body.begin() + 2, body.end());
}

uint32_t u32_at(const testing_support::Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

// Cuts after which the check's only finding of damage was a torn last
// entry of P.SDA, or a torn status write (see below).
long torn_last_data_entries = 0;
long torn_last_numbers = 0;

// Whether every line of damage in the check's report holds all of `words`
// (and there is one).
bool only_damage_saying(const std::string& report, std::initializer_list<const char*> words) {
  size_t damage = 0, matching = 0;
  for (size_t at = 0; (at = report.find("damage: ", at)) != std::string::npos; ++at) {
    ++damage;
    const size_t end = report.find('\n', at);
    const std::string line = report.substr(at, end - at);
    bool all = true;
    for (const char* w : words) all = all && line.find(w) != std::string::npos;
    if (all) ++matching;
  }
  return damage > 0 && damage == matching;
}

// A disk that tears the append of a run's entries leaves an incomplete last
// entry of P.SDA: the run was never published (its entries are synced before
// the status write that would publish it), so no message uses its blocks and
// none is lost; but the library refuses to allocate from a table of that
// length, and the check counts that as damage until repair cuts the half
// entry.
bool only_a_torn_last_data_entry(const std::string& report) {
  return only_damage_saying(report, {"MAIL.SDA has an odd length", "its last entry is incomplete"});
}

// A disk that tears the status write keeps the first bytes of last_number
// only: the low byte new, the higher ones old, so last_number may fall below
// the numbers the index counts. The check names it; the next add must refuse
// (it would give a number again) until repair raises it.
bool only_a_torn_last_number(const std::string& report) {
  return only_damage_saying(report, {"is numbered above the last number given"});
}

// The base after the cut: the check finds no damage, and everything
// acknowledged is there and whole.
void expect_sound(const std::string& dir, const Acknowledged& ack, bool base_may_be_missing) {
  const std::string base = dir + "/MAIL";
  const testing_support::Bytes shd = testing_support::read_file(base_file(base, "SHD"));
  if (base_may_be_missing && !ack.created && shd.size() < 32) return;  // never made
  const testing_support::RunResult check =
      testing_support::run_program({MBTOOL_BIN, "check", base}, dir);
  const bool torn_entry = check.status != 0 && only_a_torn_last_data_entry(check.out);
  const bool torn_number = check.status != 0 && only_a_torn_last_number(check.out);
  if (torn_entry || torn_number) {
    ++(torn_entry ? torn_last_data_entries : torn_last_numbers);
    // Until it is repaired, the next post is refused, saying why.
    const std::vector<std::string> post_args = {
        MBTOOL_BIN, "post",          base, "--to",      "A", "--to-number", "1", "--from",
        "B",        "--from-number", "2",  "--subject", "S"};
    const testing_support::RunResult refused =
        testing_support::run_program(post_args, dir, {}, "refused");
    EXPECT_EQ(refused.status, 1) << refused.out;
    const char* reason = torn_entry ? "MAIL.SDA: the table is damaged" : "the index counts";
    EXPECT_NE(refused.err.find(reason), std::string::npos) << refused.err;
    // Repair cuts the half entry or raises last_number (no --idle needed);
    // then the base is sound and takes posts again.
    const testing_support::RunResult repaired =
        testing_support::run_program({MBTOOL_BIN, "repair", base}, dir);
    EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
    const testing_support::RunResult again =
        testing_support::run_program({MBTOOL_BIN, "check", base}, dir);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    const testing_support::RunResult posted =
        testing_support::run_program(post_args, dir, {}, "posted");
    EXPECT_EQ(posted.status, 0) << posted.err;
  } else {
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
  for (const auto& [number, text] : ack.messages) {
    EXPECT_EQ(read_back(base, number), text) << "message " << number;
  }
  if (ack.created) {
    ASSERT_GE(shd.size(), 32u);
    EXPECT_EQ(u32_at(shd, 12), 0u) << "messages counted after the creation";
    EXPECT_EQ(u32_at(shd, 20), 500u) << "limit1 of the creation";
  }
  if (ack.recorded) {
    const testing_support::Bytes sch = testing_support::read_file(base_file(base, "SCH"));
    bool found = false;
    for (size_t at = 0; at + 4 <= sch.size(); at += 4)
      found = found || u32_at(sch, at) == *ack.recorded;
    EXPECT_TRUE(found) << "the recorded value is not in the history";
  }
}

TEST(PowerLossSweep, EveryPointOfADeliveryACreationAndAHistoryUpdate) {
  const std::string long_text(600, 'x');  // three data blocks
  const struct {
    const char* name;
    std::function<void(const std::string&)> arrange;  // on stable storage before the cut
    std::function<void(const std::string&, Acknowledged&)> act;
    bool base_may_be_missing;
    int tears = 2;  // torn crashes per point, with seeds of their own
  } scenarios[] = {
      {"one post into an existing base", existing_base,
       [&](const std::string& d, Acknowledged& a) { post(d, "Alice", long_text, a); }, false},
      // Enough tears that the status write is cut after its first bytes.
      {"one post carrying last_number into its fourth byte", base_of_high_numbers,
       [&](const std::string& d, Acknowledged& a) { post(d, "Alice", "high", a); }, false, 24},
      {"two posts into an empty base, the first making its tables",
       [](const std::string& d) {
         testing_support::build_base(d + "/MAIL", BaseShape{});
         std::remove((d + "/MAIL.SDA").c_str());
         std::remove((d + "/MAIL.SHA").c_str());
       },
       [](const std::string& d, Acknowledged& a) {
         post(d, "Alice", "short", a);
         post(d, "Bob", "also short", a);
       },
       false},
      {"the notifier's notice and report", existing_base, deliver, false},
      {"emptying a base that holds messages", existing_base, create, false},
      {"creating a new base", [](const std::string&) {}, create, true},
      {"a value appended to the history", existing_base,
       [](const std::string& d, Acknowledged& a) { add_to_history(d, 8, 0x33333333, a); }, false},
      {"a value pushing the oldest out of a full history", existing_base,
       [](const std::string& d, Acknowledged& a) { add_to_history(d, 2, 0x33333333, a); }, false},
      {"the first value of a new history",
       [](const std::string& d) {
         existing_base(d);
         std::remove((d + "/MAIL.SCH").c_str());
       },
       [](const std::string& d, Acknowledged& a) { add_to_history(d, 8, 0x33333333, a); }, false},
  };
  long points = 0;
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    long events = 0;
    {
      TempDir dir;
      s.arrange(dir.path());
      Acknowledged ack;
      {
        PowerLoss dry;
        s.act(dir.path(), ack);
        events = dry.events();
      }
      // Without a cut everything is acknowledged.
      ASSERT_TRUE(!ack.messages.empty() || ack.created || ack.recorded);
    }
    ASSERT_GT(events, 0);
    const long torn_numbers_before = torn_last_numbers;
    for (long k = 0; k <= events; ++k) {
      std::vector<Crash> crashes = {Crash::drop_all(), Crash::keep_some(uint32_t(2 * k + 1)),
                                    Crash::keep_some(uint32_t(2 * k + 2))};
      for (int t = 0; t < s.tears; ++t) {
        crashes.push_back(Crash::tear(uint32_t(t < 2 ? 2 * k + 1 + t : 1000 * k + t)));
      }
      for (const Crash& how : crashes) {
        TempDir dir;
        s.arrange(dir.path());
        Acknowledged ack;
        std::string what;
        {
          PowerLoss sim;
          sim.stop_after(k);
          s.act(dir.path(), ack);
          what = sim.crash(how);
        }
        SCOPED_TRACE("stopped after event " + std::to_string(k) + " of " + std::to_string(events) +
                     ", crash kind " + std::to_string(int(how.kind)) + ": " + what);
        expect_sound(dir.path(), ack, s.base_may_be_missing);
        ++points;
        if (HasFailure()) return;
      }
    }
    if (s.tears > 2) {
      EXPECT_GT(torn_last_numbers, torn_numbers_before) << "no cut tore the status write";
    }
  }
  RecordProperty("points", std::to_string(points));
  RecordProperty("torn_last_data_entries", std::to_string(torn_last_data_entries));
  RecordProperty("torn_last_numbers", std::to_string(torn_last_numbers));
}

// ---------------------------------------- the order of writes and syncs

// Every change of a file and every sync, in the order the library made
// them, recorded through the system-call table.
struct Trace {
  enum class Kind { write, truncate, sync };
  struct Event {
    Kind kind;
    std::string file;  // the last component of the file's path
    int64_t offset = 0;
    size_t length = 0;
  };
  std::vector<Event> events;
};
Trace* g_trace = nullptr;
platform::Syscalls g_real;

std::string name_of_fd(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return "?";
  const std::string path(target, size_t(n));
  return path.substr(path.rfind('/') + 1);
}

ssize_t traced_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  g_trace->events.push_back({Trace::Kind::write, name_of_fd(fd), offset, count});
  return g_real.pwrite(fd, buf, count, offset);
}
int traced_ftruncate(int fd, off_t length) {
  g_trace->events.push_back({Trace::Kind::truncate, name_of_fd(fd), length, 0});
  return g_real.ftruncate(fd, length);
}
int traced_fdatasync(int fd) {
  g_trace->events.push_back({Trace::Kind::sync, name_of_fd(fd), 0, 0});
  return g_real.fdatasync(fd);
}
int traced_fsync(int fd) {
  g_trace->events.push_back({Trace::Kind::sync, name_of_fd(fd), 0, 0});
  return g_real.fsync(fd);
}

class Tracing {
 public:
  explicit Tracing(Trace& trace) {
    g_trace = &trace;
    g_real = override_.real();
    platform::Syscalls& t = override_.table();
    t.pwrite = traced_pwrite;
    t.ftruncate = traced_ftruncate;
    t.fdatasync = traced_fdatasync;
    t.fsync = traced_fsync;
  }
  ~Tracing() { g_trace = nullptr; }

 private:
  testing_support::SyscallOverride override_;  // puts the table back
};

bool is_status_write(const Trace::Event& e) {
  return e.kind == Trace::Kind::write && e.file == "MAIL.SHD" &&
         e.offset == msgbase::kStatusOffset && e.length == msgbase::BaseStatus::kSize;
}

std::string show(const Trace& trace) {
  std::string text;
  for (const Trace::Event& e : trace.events) {
    text += e.kind == Trace::Kind::sync       ? "sync "
            : e.kind == Trace::Kind::truncate ? "cut "
                                              : "write ";
    text += e.file + " " + std::to_string(e.offset) + "+" + std::to_string(e.length) + "\n";
  }
  return text;
}

// The notifier's deliveries (a notice, then the report) into a base whose
// tables a creation removed: every file written for a message is synced
// after its last write and before the status write that publishes the
// message; P.SHD is synced after that write, before the next message's
// first write.
TEST(SyncOrder, EachFileIsSyncedBeforeTheStatusPublishesAndTheHeaderFileAfter) {
  TempDir dir;
  existing_base(dir.path());  // for the notice text
  testing_support::build_base(dir.file("MAIL"), BaseShape{});
  std::remove(dir.file("MAIL.SDA").c_str());
  std::remove(dir.file("MAIL.SHA").c_str());
  Trace trace;
  Acknowledged ack;
  {
    Tracing tracing(trace);
    deliver(dir.path(), ack);
  }
  ASSERT_EQ(ack.messages.size(), 2u);
  SCOPED_TRACE(show(trace));
  std::set<std::string> unsynced;  // written since their last sync
  size_t published = 0;
  bool header_synced_since_publish = true;
  for (const Trace::Event& e : trace.events) {
    if (e.kind == Trace::Kind::sync) {
      unsynced.erase(e.file);
      if (e.file == "MAIL.SHD") header_synced_since_publish = true;
      continue;
    }
    if (is_status_write(e)) {
      EXPECT_TRUE(unsynced.empty())
          << "status write " << published + 1 << " before a sync of " << *unsynced.begin();
      ++published;
      header_synced_since_publish = false;
      unsynced.insert(e.file);
      continue;
    }
    EXPECT_TRUE(header_synced_since_publish)
        << e.file << " written after status write " << published << " before MAIL.SHD's sync";
    unsynced.insert(e.file);
  }
  EXPECT_EQ(published, 2u);
  EXPECT_TRUE(header_synced_since_publish) << "the last status write is never synced";
  // Each message wrote all five files.
  std::set<std::string> written;
  for (const Trace::Event& e : trace.events) {
    if (e.kind != Trace::Kind::sync) written.insert(e.file);
  }
  EXPECT_EQ(written,
            (std::set<std::string>{"MAIL.SDA", "MAIL.SDT", "MAIL.SHA", "MAIL.SHD", "MAIL.SID"}));
}

// Off, the sync setting makes a post sync nothing; mbtool post --no-sync
// turns it off and still posts.
TEST(SyncOrder, WithTheSettingOffAPostSyncsNothing) {
  for (const bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "on" : "off");
    TempDir dir;
    existing_base(dir.path());
    testing_support::write_text(dir.file("BODY.TXT"), "text");
    Trace trace;
    msgbase::PostResult result;
    {
      Tracing tracing(trace);
      const int fd = platform::open_plain_read(dir.file("BODY.TXT"));
      msgbase::TextMessage message;
      message.to = message.from = message.subject = "x";
      result = msgbase::post_text_message(dir.file("MAIL"), message, fd, 1, "BODY.TXT", sync);
      platform::close_fd(fd);
    }
    ASSERT_TRUE(result.ok()) << msgbase::describe(result.failure);
    std::set<std::string> synced;
    for (const Trace::Event& e : trace.events) {
      if (e.kind == Trace::Kind::sync) synced.insert(e.file);
    }
    if (sync) {
      EXPECT_EQ(synced, (std::set<std::string>{"MAIL.SDA", "MAIL.SDT", "MAIL.SHA", "MAIL.SHD",
                                               "MAIL.SID"}));
    } else {
      EXPECT_TRUE(synced.empty()) << show(trace);
    }
  }
  TempDir dir;
  existing_base(dir.path());
  const testing_support::RunResult posted = testing_support::run_program(
      {MBTOOL_BIN, "post", dir.file("MAIL"), "--to", "A", "--to-number", "1", "--from", "B",
       "--from-number", "2", "--subject", "S", "--no-sync"},
      dir.path(), {}, "bulk text");
  EXPECT_EQ(posted.status, 0) << posted.err;
  EXPECT_EQ(posted.out, "3\n");
  EXPECT_EQ(read_back(dir.file("MAIL"), 3), "bulk text");
}

}  // namespace
