// bench/dunmark.py, the Python peer that `make bench` times the whole job
// against, restates the zone table, the configuration's layout, the
// calendar and the file formats. Here both do the same job on the same
// small board, and everything they write must be the same byte for byte:
// the console (the minute of the date line aside), DUNMRK.SSS and every base
// file (the clock fields of the messages aside), run after run.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "notifier/user_builder.h"
#include "notifier/user_record.h"
#include "tests/support/base_builder.h"
#include "tests/support/config_file.h"
#include "tests/support/local_zone.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::Bytes;
using testing_support::ConfigValues;
using testing_support::read_file;
using testing_support::read_text;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_text;

const std::string kPeer = std::string(SOURCE_DIR) + "/bench/dunmark.py";
const char* const kBaseFiles[] = {".SHD", ".SDT", ".SID", ".SDA", ".SHA", ".SCH"};

using testing_support::day_from_today;

std::string local_date(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string user(const std::string& alias, const std::string& real, uint32_t expiry,
                 uint32_t flags = 0) {
  return notifier::UserRecordBuilder('.')
      .alias(alias)
      .real_name(real)
      .expiry(expiry)
      .flags(flags)
      .str();
}

std::string hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// The console with the hour and minute of "Todays Date: MM/DD/YYYY HH:MM"
// left out: the two programs do not run in the same minute.
std::string without_clock(std::string console) {
  const std::string date = "Todays Date: ";
  const size_t at = console.find(date);
  if (at != std::string::npos && console.size() >= at + date.size() + 16) {
    console.replace(at + date.size() + 11, 5, "hh:mm");
  }
  return console;
}

uint32_t u32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}
// Where `a` and `b` first differ, as a sentence.
std::string first_difference(const Bytes& a, const Bytes& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  return "from offset " + std::to_string(at) + " (lengths " + std::to_string(a.size()) + " and " +
         std::to_string(b.size()) + ")";
}
void zero(Bytes& b, size_t at, size_t n) {
  for (size_t i = at; i < at + n && i < b.size(); ++i) b[i] = 0;
}

// The base files at `base`, with the clock fields of every message zeroed:
// the index entry's time and the header's written and imported times.
std::vector<Bytes> masked_base(const std::string& base) {
  std::vector<Bytes> files;
  for (const char* ext : kBaseFiles) files.push_back(read_file(base + ext));
  Bytes& shd = files[0];
  Bytes& sid = files[2];
  for (size_t e = 0; e + 20 <= sid.size(); e += 20) {
    const uint32_t header = u32(sid, e + 8);
    zero(sid, e + 16, 4);
    zero(shd, size_t{header} + 20, 4);
    zero(shd, size_t{header} + 26, 4);
  }
  return files;
}

// Two copies of one board, one for each program.
class BenchPeer : public ::testing::Test {
 protected:
  BenchPeer() { set_zone("UTC"); }

  // Writes the same board into both copies: DUNMRK.CFG, NOTICE.TXT,
  // data/USER.DAT and the base mail/MAIL with two messages.
  void make_board(const ConfigValues& config, const std::vector<std::string>& users,
                  const std::string& tail = "") {
    for (const TempDir* dir : {&ours_, &peer_}) {
      std::filesystem::create_directories(dir->file("data"));
      std::filesystem::create_directories(dir->file("mail"));
      write_text(dir->file("NOTICE.TXT"), notice_);
      testing_support::BaseShape shape;
      shape.messages = {
          testing_support::text_message(1, "Sysop", "All", "Welcome", std::string(300, 'w')),
          testing_support::text_message(2, "Caller", "Sysop", "Hello", "short")};
      testing_support::build_base(dir->file("mail/MAIL"), shape);
    }
    write_config(config);
    write_users(users, tail);
  }
  void write_config(const ConfigValues& config) {
    for (const TempDir* dir : {&ours_, &peer_}) {
      write_text(dir->file("DUNMRK.CFG"), testing_support::config_text(config));
    }
  }
  void write_users(const std::vector<std::string>& users, const std::string& tail = "") {
    std::string all;
    for (const std::string& u : users) all += u;
    for (const TempDir* dir : {&ours_, &peer_}) write_text(dir->file("data/USER.DAT"), all + tail);
  }

  // Runs dunmark in one copy and the peer in the other in the zone of
  // set_zone, and expects the same of both. False when the day changed
  // meanwhile (the two would then rightly differ).
  bool run_both(const std::string& what) {
    SCOPED_TRACE(what);
    const time_t start = time(nullptr);
    const RunResult ours = testing_support::run_program({DUNMARK_BIN}, ours_.path(), {env_});
    const RunResult peer = testing_support::run_program({PYTHON3_BIN, kPeer}, peer_.path(), {env_});
    if (local_date(start) != local_date(time(nullptr))) return false;
    EXPECT_EQ(ours.status, 0) << ours.out;  // every board here is a job that goes well
    EXPECT_EQ(peer.err, "");
    EXPECT_EQ(peer.status, ours.status);
    EXPECT_EQ(without_clock(peer.out), without_clock(ours.out));
    EXPECT_EQ(read_text(peer_.file("DUNMRK.SSS")), read_text(ours_.file("DUNMRK.SSS")));
    const std::vector<Bytes> peer_base = masked_base(peer_.file("mail/MAIL"));
    const std::vector<Bytes> our_base = masked_base(ours_.file("mail/MAIL"));
    for (size_t i = 0; i < std::size(kBaseFiles); ++i) {
      EXPECT_TRUE(peer_base[i] == our_base[i])
          << "MAIL" << kBaseFiles[i] << " differs " << first_difference(peer_base[i], our_base[i]);
    }
    return true;
  }

  // The messages dunmark's copy of the base holds (the board starts with 2).
  uint32_t messages() const {
    const Bytes shd = read_file(ours_.file("mail/MAIL.SHD"));
    return shd.size() < 16 ? 0 : u32(shd, 12);
  }

  // The zone both programs run in, and the test's own dates are in.
  void set_zone(const std::string& tz) {
    env_ = "TZ=" + tz;
    zone_.reset();
    zone_.emplace(tz);
  }

  TempDir ours_, peer_;
  std::string env_;
  std::optional<testing_support::LocalZone> zone_;
  std::string notice_ =
      "Dear caller,\r\n\r\nyour subscription to this board runs out soon. Please leave the "
      "sysop a message to renew it before the date in the header of this message; after it "
      "your account falls back to guest access.\r\n\r\nThank you for calling!\r\n";
};

// A day of the board: the users due (and those passed over), the second
// run that finds every notice sent, and a user who became due meanwhile.
TEST_F(BenchPeer, SameJobRunAfterRun) {
  set_zone("America/St_Johns");  // half an hour off the hour, with summer time
  ConfigValues config;
  config.zone = "PDT";
  config.data_dir = "./data";
  config.mail_dir = "./mail";
  make_board(config, {});
  const uint32_t plus7_early = day_from_today(7, 0, 1), plus7_late = day_from_today(7, 23, 59);
  const uint32_t minus7 = day_from_today(-7, 0, 1);
  std::vector<std::string> users = {
      user("Early Bird", "Alice Early", plus7_early), user("Late Owl", "Bob Late", plus7_late),
      user("Past Due", "Carol Past", minus7),
      user("Too Soon", "Dan Soon", day_from_today(6, 23, 59)),
      user("Too Late", "Eve Late", day_from_today(8, 0, 1)),
      user("Deleted", "Fay Gone", plus7_early, 0x01),
      user("Inactive", "Gus Idle", plus7_early, 0x40),
      user("Flag Two", "Ida Two", plus7_late, 0x02), user("No Expiry", "Jo None", 0),
      user("Negative", "Kim Neg", 0x80000001),
      notifier::UserRecordBuilder('.')
          .alias("Lower Case")
          .real_name("Lou Lower")
          .expiry(plus7_early, true)
          .flags(0, true)
          .str(),
      user("ABCDEFGHIJKLMNOPQRSTUVWXY", "abcdefghijklmnopqrstuvwxy", plus7_early),
      // A blank or a field end (0x03) ends the digits: read as 0 (no
      // expiry) and as the due time over 16 (not due), not as the due time.
      notifier::UserRecordBuilder('.')
          .alias("Spaced")
          .real_name("Sue Space")
          .expiry_text(" " + hex8(plus7_early).substr(1))
          .flags(0)
          .str(),
      notifier::UserRecordBuilder('.')
          .alias("Cut Short")
          .real_name("Cy Short")
          .expiry_text(hex8(plus7_late & ~0xFu).substr(0, 7) + " ")
          .flags(0)
          .str(),
      notifier::UserRecordBuilder('.')
          .alias("Cut By End")
          .real_name("Cy End")
          .expiry_text(hex8(plus7_late & ~0xFu).substr(0, 7) + "\x03")
          .flags(0)
          .str(),
      user("Later", "Max Later", day_from_today(9, 12, 0)),  // due in the last run
  };
  const std::string partial = user("Partial", "Pat Part", plus7_early).substr(0, 700);
  write_users(users, partial);
  if (!run_both("first run")) GTEST_SKIP() << "the day changed during the run";
  if (!run_both("second run, the same day")) GTEST_SKIP() << "the day changed during the run";
  users.back() = user("Later", "Max Later", day_from_today(7, 12, 0));
  write_users(users, partial);
  if (!run_both("a user due since")) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(messages(), 2u + 6 + 1 + 1 + 1);  // 6 notices and the report, then 1 and the report
}

// Distances across year ends and leap days, either way, one distance a
// run; the first days line is a number followed by words. Dates 200 days
// apart from 1400 days back to 1400 days ahead: whatever today is, some
// fall in a leap year after February and some years apart hold a leap day.
TEST_F(BenchPeer, SameCalendarAcrossYears) {
  ConfigValues config;
  config.data_dir = "./data";
  config.mail_dir = "./mail";
  std::vector<std::string> users;
  const int distances[] = {400, 600, 800, 1000, 1200, 1400};
  for (const int days : distances) {
    const std::string n = std::to_string(days);
    users.push_back(user("Ahead " + n, "Al Ahead", day_from_today(days, 8, 0)));
    users.push_back(user("Behind " + n, "Bo Behind", day_from_today(-days, 20, 0)));
    users.push_back(user("Short " + n, "Sy Short", day_from_today(days - 1, 12, 0)));
    users.push_back(user("Long " + n, "Lo Long", day_from_today(days + 1, 12, 0)));
  }
  make_board(config, users);
  for (const int days : distances) {
    config.days = days == 400 ? " +400 days" : std::to_string(days);
    write_config(config);
    if (!run_both("days " + config.days)) GTEST_SKIP() << "the day changed during the run";
  }
  EXPECT_EQ(messages(), 2u + 6 * 3);  // each run: the users ahead and behind, and the report
}

// Every zone code, and a code that is none, in the headers of the postings.
TEST_F(BenchPeer, SameZoneWords) {
  const char* const codes[] = {"AST", "ADT", "MID", "EST", "EDT", "VAN", "CST", "CDT", "EDM",
                               "MST", "MDT", "WIN", "PST", "PDT", "BOG", "YST", "YDT", "CAR",
                               "HST", "HDT", "RIO", "BST", "BDT", "FER", "LON", "BER", "AZO",
                               "ATH", "MOS", "DUB", "KAB", "KAR", "BOM", "KAT", "DHA", "BAN",
                               "HON", "TOK", "SYD", "NOU", "WEL", "est"};
  ConfigValues config;
  config.data_dir = "./data";
  config.mail_dir = "./mail";
  config.days = "0";
  make_board(config, {user("Today", "Ty Day", day_from_today(0, 12, 0))});
  for (const char* code : codes) {
    config.zone = code;
    config.subject = std::string("Zone ") + code;  // a notice of its own every run
    write_config(config);
    if (!run_both(code)) GTEST_SKIP() << "the day changed during the run";
  }
  EXPECT_EQ(messages(), 2u + 42 * 2);
}

}  // namespace
