// Tables of cases for the notifier's calendar across year ends, the zone
// codes, configuration lines that exactly fill their buffer, and the fields
// of a notice and of the report.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "notifier/config.h"
#include "notifier/delivery.h"
#include "notifier/run.h"
#include "notifier/user_builder.h"
#include "notifier/user_record.h"
#include "platform/file.h"
#include "platform/stream.h"
#include "tests/support/config_file.h"
#include "tests/support/local_zone.h"
#include "tests/support/temp_dir.h"

namespace {

using notifier::Date;
using testing_support::TempDir;

std::string show(const Date& d) {
  return std::to_string(d.day) + "." + std::to_string(d.month) + "." + std::to_string(d.year);
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar,
// counted by 400-year eras: a count of its own, independent of day_of_year.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + doe - 719468;
}

uint16_t distance(const Date& a, const Date& b) {
  return notifier::day_distance(a.day, a.month, a.year, b.day, b.month, b.year);
}

// Each pair is checked in both orders. The earlier years include leap years
// (1996, 2000, 2020, 2024, 2096), common years and the century 1900.
TEST(CalendarAcrossYearEnds, DistancesAcrossLeapAndCommonYearEnds) {
  struct Case {
    Date earlier, later;
    uint16_t days;
  };
  const Case cases[] = {
      {{20, 12, 2024}, {3, 1, 2025}, 14},    {{31, 12, 2024}, {1, 1, 2025}, 1},
      {{1, 1, 2024}, {1, 1, 2025}, 366},     {{20, 12, 2023}, {3, 1, 2024}, 14},
      {{31, 12, 2023}, {1, 1, 2024}, 1},     {{1, 1, 2023}, {1, 1, 2024}, 365},
      {{1, 1, 1996}, {1, 1, 1999}, 1096},    {{31, 12, 1996}, {1, 1, 1997}, 1},
      {{29, 2, 1996}, {1, 1, 1997}, 307},    {{1, 3, 1996}, {28, 2, 1997}, 364},
      {{31, 12, 2000}, {1, 1, 2001}, 1},     {{15, 12, 2000}, {15, 1, 2001}, 31},
      {{31, 12, 1900}, {1, 1, 1901}, 1},     {{25, 12, 1899}, {7, 1, 1901}, 378},
      {{28, 12, 2020}, {5, 1, 2029}, 2930},  {{30, 12, 2096}, {2, 1, 2104}, 2558},
      {{1, 1, 1970}, {31, 12, 2099}, 47481},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(distance(c.earlier, c.later), c.days) << show(c.earlier) << " to " << show(c.later);
    EXPECT_EQ(distance(c.later, c.earlier), c.days) << show(c.later) << " to " << show(c.earlier);
  }
}

// Every date of the last two weeks of a year against every date of the first
// two weeks of the next two years, for each year end from 1896 to 2104.
TEST(CalendarAcrossYearEnds, EveryYearEndAgreesWithACivilDayCount) {
  for (unsigned year = 1896; year <= 2104; ++year) {
    for (unsigned d1 = 18; d1 <= 31; ++d1) {
      const Date a{d1, 12, year};
      for (unsigned gap = 1; gap <= 2; ++gap) {
        for (unsigned d2 = 1; d2 <= 14; ++d2) {
          const Date b{d2, 1, year + gap};
          const int64_t expected =
              days_from_civil(b.year, b.month, b.day) - days_from_civil(a.year, a.month, a.day);
          ASSERT_EQ(distance(a, b), expected) << show(a) << " to " << show(b);
          ASSERT_EQ(distance(b, a), expected) << show(b) << " to " << show(a);
        }
      }
    }
    EXPECT_EQ(notifier::day_of_year(31, 12, year),
              days_from_civil(year, 12, 31) - days_from_civil(year, 1, 1) + 1)
        << year;
  }
}

// A user due on 3 January 2025 is found at 14 days on 20 December 2024.
TEST(CalendarAcrossYearEnds, UserDueAfterALeapYearEndIsSelected) {
  const testing_support::LocalZone zone("UTC");
  notifier::UserRecord record = notifier::UserRecordBuilder('Z')
                                    .alias("Alias")
                                    .expiry(0x6777D140)  // 2025-01-03 12:00
                                    .flags(0)
                                    .record();
  const notifier::ExpiryCheck check = notifier::expiry_test(record, Date{20, 12, 2024}, 14);
  EXPECT_TRUE(check.selected);
  EXPECT_EQ(check.distance, 14);
  EXPECT_EQ(show(check.expiry), "3.1.2025");
}

// The whole table of zone codes, in its own layout (three columns read row
// by row), each code with its zone word.
TEST(ZoneTable, EveryCodeGivesItsZoneWord) {
  struct Row {
    const char* code;
    uint16_t word;
  };
  const Row rows[] = {
      {"AST", 0x40F0}, {"ADT", 0xC0F0}, {"MID", 0x2294},  //
      {"EST", 0x412C}, {"EDT", 0xC12C}, {"VAN", 0x21E0},  //
      {"CST", 0x4168}, {"CDT", 0xC168}, {"EDM", 0x21A4},  //
      {"MST", 0x41A4}, {"MDT", 0xC1A4}, {"WIN", 0x2168},  //
      {"PST", 0x41E0}, {"PDT", 0xC1E0}, {"BOG", 0x212C},  //
      {"YST", 0x421C}, {"YDT", 0xC21C}, {"CAR", 0x20F0},  //
      {"HST", 0x4258}, {"HDT", 0xC258}, {"RIO", 0x20B4},  //
      {"BST", 0x4294}, {"BDT", 0xC294}, {"FER", 0x2078},  //
      {"LON", 0x1000}, {"BER", 0x103C}, {"AZO", 0x203C},  //
      {"ATH", 0x1078}, {"MOS", 0x10B4}, {"DUB", 0x10F0},  //
      {"KAB", 0x110E}, {"KAR", 0x112C}, {"BOM", 0x114A},  //
      {"KAT", 0x1159}, {"DHA", 0x1168}, {"BAN", 0x11A4},  //
      {"HON", 0x11E0}, {"TOK", 0x121C}, {"SYD", 0x1258},  //
      {"NOU", 0x1294}, {"WEL", 0x12D0},
  };
  std::set<std::string> codes;
  for (const Row& row : rows) {
    codes.insert(row.code);
    msgbase::ZoneWord word = 0;
    EXPECT_TRUE(notifier::zone_word(row.code, &word)) << row.code;
    EXPECT_EQ(word, row.word) << row.code;
    // Codes match exactly: the same letters in lower case are no code.
    std::string lower = row.code;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    msgbase::ZoneWord untouched = 0x5A5A;
    EXPECT_FALSE(notifier::zone_word(lower.c_str(), &untouched)) << lower;
    EXPECT_EQ(untouched, 0x5A5A) << lower;
  }
  EXPECT_EQ(codes.size(), 41u);
}

// --- Configuration lines -------------------------------------------------

// The lines of a configuration with a value of its own on every value line.
std::vector<std::string> sample_lines() {
  return testing_support::config_lines(testing_support::distinct_values("PDT", "14"));
}

using Field = std::string notifier::NotifierConfig::*;

// The value lines and their fields (line numbers from 1).
const std::pair<int, Field> kValueLines[] = {
    {3, &notifier::NotifierConfig::zone_code},      {5, &notifier::NotifierConfig::spare_dir},
    {7, &notifier::NotifierConfig::data_dir},       {9, &notifier::NotifierConfig::mail_dir},
    {12, &notifier::NotifierConfig::days},          {14, &notifier::NotifierConfig::sender_name},
    {16, &notifier::NotifierConfig::sender_number}, {18, &notifier::NotifierConfig::report_name},
    {20, &notifier::NotifierConfig::report_number}, {22, &notifier::NotifierConfig::subject},
    {24, &notifier::NotifierConfig::notice_file},
};

// Parses `text` as DUNMRK.CFG; returns what was printed.
std::string parse(const std::string& text, notifier::NotifierConfig& config) {
  TempDir dir;
  testing_support::write_text(dir.file("DUNMRK.CFG"), text);
  const int fd = platform::open_plain_read(dir.file("DUNMRK.CFG"));
  EXPECT_GE(fd, 0);
  platform::Stream stream(fd);
  char* data = nullptr;
  size_t size = 0;
  std::FILE* console = open_memstream(&data, &size);
  notifier::parse_config(stream, config, console);
  std::fclose(console);
  std::string printed(data, size);
  std::free(data);
  return printed;
}

// A line whose line end is the last byte its buffer takes (80 bytes for a
// comment or value line, 127 for a directory line) is a whole line: nothing
// is cut, no warning, and the next line is read as the next line.
TEST(ConfigExactFit, LineEndAsTheLastByteReadIsAWholeLine) {
  struct Case {
    int line;  // from 1
    size_t length;
    const char* end;
  };
  const Case cases[] = {
      {14, 78, "\r\n"}, {14, 79, "\n"},  // value line, followed by a comment
      {22, 78, "\r\n"}, {22, 79, "\n"},  // value line
      {13, 78, "\r\n"}, {13, 79, "\n"},  // comment line, followed by a value
      {10, 78, "\r\n"}, {11, 79, "\n"},  // the two comments before the days
      {1, 78, "\r\n"},  {1, 79, "\n"},   // the first line
      {7, 126, "\r\n"}, {7, 127, "\n"},  // directory line
      {24, 78, "\r\n"}, {24, 79, "\n"},  // the last line
  };
  for (const Case& c : cases) {
    const std::string where = "line " + std::to_string(c.line) + ", " + std::to_string(c.length) +
                              " characters + " + (c.end[0] == '\r' ? "CR LF" : "LF");
    std::vector<std::string> lines = sample_lines();
    std::string filled;
    for (size_t i = 0; i < c.length; ++i) filled += static_cast<char>('a' + i % 26);
    filled.back() = '!';
    lines[c.line - 1] = filled;
    const std::string text = testing_support::join_lines(lines, c.end);

    notifier::NotifierConfig config;
    EXPECT_EQ(parse(text, config), "") << where;
    const std::vector<std::string> expected = lines;
    for (const auto& [number, field] : kValueLines) {
      EXPECT_EQ(config.*field, expected[number - 1]) << where << ": value of line " << number;
    }
    EXPECT_EQ(config.zone, 0xC1E0) << where;
  }
}

// --- Messages ------------------------------------------------------------

notifier::NotifierConfig config_with_numbers(const std::string& sender_number,
                                             const std::string& report_number) {
  notifier::NotifierConfig config;
  config.sender_name = "Sysop";
  config.sender_number = sender_number;
  config.report_name = "Reporter";
  config.report_number = report_number;
  config.subject = "Your account expires";
  config.zone = 0xC1E0;
  return config;
}

// The recipient number text is the signed decimal form of the 16-bit user
// number; the key is the number itself. The sender's key is its number text
// converted (white space, sign, digits) to its low 16 bits.
TEST(NoticeMessage, SignedUserNumberTextAndKeys) {
  struct Case {
    uint16_t user;
    const char* user_text;
    const char* sender_text;
    uint16_t sender_key;
  };
  const Case cases[] = {
      {1, "1", "1", 1},
      {32767, "32767", "  42", 42},
      {32768, "-32768", "-1", 65535},
      {40000, "-25536", "40000", 40000},
      {65535, "-1", "70000", 4464},
      {2, "2", "+7 Sysop", 7},
      {3, "3", "", 0},
      {4, "4", "none", 0},
  };
  for (const Case& c : cases) {
    const notifier::NotifierConfig config = config_with_numbers(c.sender_text, "2");
    notifier::Recipient to;
    to.user_number = c.user;
    to.alias = "Alias Of User";
    const msgbase::TextMessage m = notifier::notice_message(config, to);
    EXPECT_EQ(m.to, "Alias Of User") << c.user;
    EXPECT_EQ(m.to_ext, c.user_text) << c.user;
    EXPECT_EQ(m.to_key, c.user) << c.user;
    EXPECT_EQ(m.from, "Sysop") << c.user;
    EXPECT_EQ(m.from_ext, c.sender_text) << c.user;
    EXPECT_EQ(m.from_key, c.sender_key) << c.sender_text;
    EXPECT_EQ(m.subject, "Your account expires") << c.user;
    EXPECT_EQ(m.zone, 0xC1E0) << c.user;
  }
}

// The report is addressed to the report recipient and sent in its name:
// both names, both number texts and both keys are the recipient's, whoever
// the notices' sender is (no user goes into it).
TEST(ReportMessage, SenderIsTheRecipient) {
  struct Case {
    const char* number_text;
    uint16_t key;
  };
  const Case cases[] = {
      {"2", 2},      {"40000", 40000}, {"-1", 65535}, {"70000", 4464},
      {" \t9 x", 9}, {"", 0},          {"Sysop", 0},  {"32768", 32768},
  };
  for (const Case& c : cases) {
    const notifier::NotifierConfig config = config_with_numbers("1", c.number_text);
    const msgbase::TextMessage m = notifier::report_message(config);
    EXPECT_EQ(m.to, "Reporter") << c.number_text;
    EXPECT_EQ(m.from, "Reporter") << c.number_text;
    EXPECT_EQ(m.to_ext, c.number_text);
    EXPECT_EQ(m.from_ext, c.number_text);
    EXPECT_EQ(m.to_key, c.key) << c.number_text;
    EXPECT_EQ(m.from_key, c.key) << c.number_text;
    EXPECT_EQ(m.subject, "Your account expires") << c.number_text;
    EXPECT_EQ(m.zone, 0xC1E0) << c.number_text;
  }
}

}  // namespace
