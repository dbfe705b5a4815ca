// The notifier as a program with a list of distances on the days line and a
// notice text with placeholders: who is selected, what the console and the
// report say, every byte of the notices (read back independently of the
// library), a second run the same day, the dry run, the preview, and the
// lines that are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "notifier/user_builder.h"
#include "tests/support/base_builder.h"
#include "tests/support/config_file.h"
#include "tests/support/message_reader.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::read_text;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_text;

// Runs use TZ=UTC; the dates below are computed in UTC alike.
time_t noon_in(int days) {
  // The day offset may push tm_mday outside the month, for instance to 45 or -3; timegm normalizes
  // it into the right month and year. Noon keeps the time twelve hours from either midnight, so
  // the UTC date is the intended one.
  const time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  tm.tm_mday += days;
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  return timegm(&tm);
}

// tm_mon counts from 0 and tm_year from 1900, hence the two additions. The buffer has room for
// three ints of full width.
std::string mdy(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
  return buf;
}

// A record's place in USER.DAT gives the user number the tests expect, so the order in which these
// strings are joined matters. The expiry is narrowed to 32 bits.
std::string user_record(const std::string& alias, const std::string& real, time_t expiry,
                        uint32_t flags = 0) {
  return notifier::UserRecordBuilder('.')
      .alias(alias)
      .real_name(real)
      .expiry(static_cast<uint32_t>(expiry))
      .flags(flags)
      .str();
}

// Sets the days line alone; the other settings keep the defaults of ConfigValues.
std::string config_text(const std::string& days) {
  testing_support::ConfigValues values;
  values.days = days;
  return testing_support::config_text(values);
}

// What a test expects of one selected user. `days` is the distance without sign: an account that
// ran out seven days ago has 7 here.
struct User {
  unsigned number;
  std::string alias, real;
  time_t expiry;
  unsigned days;
};

// Text shared by console, report and dry run, which differ in the opening word: "Sending", "Sent"
// or "Would send". It stops after the expiry line; callers append the blank line and whatever
// follows.
std::string five_lines(const User& u, const char* first) {
  return std::string(first) + " E-Mail to user: " + std::to_string(u.number) +
         "\r\nReal Name: " + u.real + "\r\nAlias: " + u.alias +
         "\r\nWill expire on: " + mdy(u.expiry) + " in " + std::to_string(u.days) + " days\r\n";
}

// The notice text: every placeholder, unknown braces, and a {days} split by
// the 254-byte first chunk of the body.
const std::string kNotice =
    "Dear {alias} ({real_name}), user {user}:\r\nyour account expires on {expires}, in {days} "
    "days.\r\n{unknown} {ALIAS} {alias\r\n" +
    std::string(140, '-') + "{days}" + std::string(300, '=') + "\r\n-- {sender}, {subject}\r\n";

// kNotice as user `u` gets it, written out by hand.
std::string notice_for(const User& u) {
  // No token is the beginning of another, as each ends in its own brace, so the order of this
  // table does not affect the result.
  const std::pair<std::string, std::string> values[] = {{"{alias}", u.alias},
                                                        {"{real_name}", u.real},
                                                        {"{user}", std::to_string(u.number)},
                                                        {"{expires}", mdy(u.expiry)},
                                                        {"{days}", std::to_string(u.days)},
                                                        {"{sender}", "System Operator"},
                                                        {"{subject}", "Your Account Expires"}};
  std::string out;
  // A single pass from left to right. An inserted value is not scanned again, so a real name of
  // "{alias} {days}" comes out literally. Where no token matches, one character is copied, which
  // leaves {unknown}, {ALIAS} and the unclosed {alias as they are.
  for (size_t i = 0; i < kNotice.size();) {
    bool done = false;
    for (const auto& [token, value] : values) {
      if (kNotice.compare(i, token.size(), token) == 0) {
        out += value;
        i += token.size();
        done = true;
        break;
      }
    }
    if (!done) out += kNotice[i++];
  }
  return out;
}

// Keyed by file name, so two snapshots compare equal whatever order the directory is listed in,
// and a file added, removed or altered makes them differ. Contents are compared, not timestamps.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    files[item.path().filename().string()] = read_text(item.path().string());
  }
  return files;
}

class DunmarkList : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {DUNMARK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = testing_support::run_program(argv, dir_.path(), {"TZ=UTC"});
    // Expected dates are computed from the clock in the test, so passing midnight would make them
    // disagree with the program's. The flag is not reset, so it also covers earlier runs of the
    // same test.
    if (mdy(noon_in(0)) != today_) day_changed_ = true;
    return r;
  }
  // Reads the count as a little-endian 32-bit number at offset 12: bytes 05 00 00 00 give 5. A
  // file too short to hold it counts as 0. The cast keeps the top byte's shift out of signed int.
  uint32_t message_count() {
    const testing_support::Bytes shd = testing_support::read_file(dir_.file("MAIL.SHD"));
    return shd.size() < 16 ? 0 : shd[12] | shd[13] << 8 | shd[14] << 16 | uint32_t{shd[15]} << 24;
  }

  TempDir dir_;
  std::string today_ = mdy(noon_in(0));
  bool day_changed_ = false;
};

TEST_F(DunmarkList, EachUserOnceAtItsOwnDistanceWithItsOwnNotice) {
  // Besides the repeated 7, this line has blanks around an entry and a word after the last number;
  // both must be accepted.
  write_text(dir_.file("DUNMRK.CFG"), config_text("14, 7 ,1,7 days"));
  write_text(dir_.file("NOTICE.TXT"), kNotice);
  testing_support::build_base(dir_.file("MAIL"), testing_support::BaseShape{});
  const std::string alias25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  const std::vector<User> due = {
      {1, "Fortnight", "Fay Far", noon_in(14), 14},
      {2, "Past Due", "Pat Past", noon_in(-7), 7},
      {3, "Tomorrow", "Tom Morrow", noon_in(1), 1},
      // Seven is on the list twice: one notice. A value that holds a token
      // goes in as it is, and the report shows it unchanged.
      {6, alias25, "{alias} {days}", noon_in(7), 7},
  };
  // Records 4, 5, 7 and 8 must not be served: distances 2, 0 and 13 are not listed, and record 7
  // is at 7 days but carries flag 1. They also leave gaps, so user numbers cannot be confused with
  // message numbers.
  write_text(dir_.file("USER.DAT"), user_record(due[0].alias, due[0].real, due[0].expiry) +
                                        user_record(due[1].alias, due[1].real, due[1].expiry) +
                                        user_record(due[2].alias, due[2].real, due[2].expiry) +
                                        user_record("Two Days", "Tess Two", noon_in(2)) +
                                        user_record("Today", "Ted Day", noon_in(0)) +
                                        user_record(due[3].alias, due[3].real, due[3].expiry) +
                                        user_record("Deleted", "Del Gone", noon_in(7), 1) +
                                        user_record("Thirteen", "Thea Teen", noon_in(-13)));

  const RunResult r = run();
  if (day_changed_) GTEST_SKIP() << "the day changed during the run";
  ASSERT_EQ(r.status, 0) << r.out;
  std::string console, report = "Sent by Dunmark v1.00\r\n\r\n";
  for (const User& u : due) {
    // The base is opened once for each notice, and once more for the report, which accounts for
    // the extra line in the comparison below.
    console += five_lines(u, "Sending") + "\r\nOpening ./MAIL\r\n";
    report += five_lines(u, "Sent") + "\r\n";
  }
  const size_t start = r.out.find("Sending");
  ASSERT_NE(start, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(start), console + "Opening ./MAIL\r\n\nDone.\n");
  EXPECT_EQ(read_text(dir_.file("DUNMRK.SSS")), report);

  // One message per user plus the report. This is an ASSERT because the loop reads messages by
  // index.
  ASSERT_EQ(message_count(), due.size() + 1);
  for (size_t i = 0; i < due.size(); ++i) {
    SCOPED_TRACE("notice to user " + std::to_string(due[i].number));
    const testing_support::StoredMessage m =
        testing_support::read_stored_message(dir_.file("MAIL"), i);
    EXPECT_EQ(m.to_key, due[i].number);
    ASSERT_EQ(m.fields.size(), 5u);
    EXPECT_EQ(m.fields[0].second, due[i].alias);
    const std::string text = notice_for(due[i]);
    EXPECT_EQ(m.text(), text);
    // The stored length is two bytes more than the text, and the blocks round that up to a
    // multiple of 256. User 1's text has 596 bytes, so the length is 598 and the blocks take 768.
    EXPECT_EQ(m.data_fields.at(0).length, text.size() + 2);
    EXPECT_EQ(m.blocks.size(), (text.size() + 2 + 255) / 256 * 256);
    EXPECT_TRUE(m.prefix_and_fill_zero());
  }
  const testing_support::StoredMessage posted_report =
      testing_support::read_stored_message(dir_.file("MAIL"), due.size());
  EXPECT_EQ(posted_report.text(), report);  // posted as it stands
  EXPECT_TRUE(posted_report.prefix_and_fill_zero());

  // The same day again: every user of the list is found served.
  const RunResult again = run();
  if (day_changed_) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(message_count(), due.size() + 1);
  for (size_t i = 0; i < due.size(); ++i) {
    // The program numbers messages from 1, while read_stored_message counts from 0, hence i + 1.
    EXPECT_NE(again.out.find("Notice to user " + std::to_string(due[i].number) +
                             " already sent today (message " + std::to_string(i + 1) + ")\r\n"),
              std::string::npos)
        << again.out;
  }
  EXPECT_NE(again.out.find("Report not posted again"), std::string::npos) << again.out;

  // A dry run names the same users and changes nothing.
  const auto before_dry = snapshot(dir_.path());
  const RunResult dry = run({"--dry-run"});
  if (day_changed_) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(dry.status, 0) << dry.out;
  std::string would;
  for (const User& u : due) would += five_lines(u, "Would send") + "\r\n";
  EXPECT_EQ(dry.out.substr(dry.out.find("Would send")),
            would + "\nDry run: nothing was posted, DUNMRK.SSS was not written.\n");
  EXPECT_EQ(snapshot(dir_.path()), before_dry);

  // The preview takes its own span; the list does not get in its way.
  const RunResult upcoming = run({"--upcoming", "14", "--json"});
  EXPECT_EQ(upcoming.status, 0) << upcoming.err;
  // With exceptions turned off, malformed output yields a discarded value, which fails the array
  // check and prints the output.
  const nlohmann::json list = nlohmann::json::parse(upcoming.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << upcoming.out;
  std::vector<std::pair<unsigned, int>> shown;
  for (const auto& entry : list) shown.emplace_back(entry["user"], entry["days"]);
  // Ordered by signed days, overdue accounts first. Users 8, 5 and 4 appear although their
  // distances are not on the list; deleted user 7 does not.
  const std::vector<std::pair<unsigned, int>> expected = {{8, -13}, {2, -7}, {5, 0}, {3, 1},
                                                          {4, 2},   {6, 7},  {1, 14}};
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(snapshot(dir_.path()), before_dry);
}

TEST_F(DunmarkList, RefusedDaysLinesEndTheRunAndChangeNothing) {
  write_text(dir_.file("NOTICE.TXT"), "Dear {alias}");
  // This user expires today, so the refused line that includes 0 would select them if it were
  // accepted.
  write_text(dir_.file("USER.DAT"), user_record("Now", "Noah Now", noon_in(0)));
  testing_support::build_base(dir_.file("MAIL"), testing_support::BaseShape{});
  const std::pair<std::string, std::string> refused[] = {
      {"x", "holds no number"},
      {"14, x", "entry 2 is not a number"},
      {"14,7,,x", "entry 3 is not a number"},
      {"0,1,2,3,4,5,6,7,8", "holds more than 8 distances"},
  };
  for (const auto& [line, fault] : refused) {
    SCOPED_TRACE(line);
    write_text(dir_.file("DUNMRK.CFG"), config_text(line));
    // Taken after the configuration is written, so any difference comes from the run itself.
    const auto before = snapshot(dir_.path());
    const RunResult r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\nDunmark v1.00\n\nError in DUNMRK.CFG: line 12 (days before expiry) " +
                         fault + ": \"" + line + "\"\r\n");
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
  // Eight distances are taken; 0 among them selects today's user.
  write_text(dir_.file("DUNMRK.CFG"), config_text("7,6,5,4,3,2,1,0"));
  const RunResult eight = run();
  if (day_changed_) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(eight.status, 0) << eight.out;
  EXPECT_NE(eight.out.find(" in 0 days\r\n"), std::string::npos) << eight.out;
  // One notice and the report, which also confirms that the refused runs posted nothing to this
  // base.
  ASSERT_EQ(message_count(), 2u);
  EXPECT_EQ(testing_support::read_stored_message(dir_.file("MAIL"), 0).text(), "Dear Now");
}

}  // namespace
