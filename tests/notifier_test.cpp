// The notifier's pure routines: configuration lines, zone codes, decimal
// and hexadecimal conversion, dates, the expiry test and the shared open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/cp437.h"
#include "notifier/already_sent.h"
#include "notifier/command_line.h"
#include "notifier/config.h"
#include "notifier/console.h"
#include "notifier/files.h"
#include "notifier/upcoming.h"
#include "notifier/user_builder.h"
#include "notifier/user_record.h"
#include "platform/file.h"
#include "platform/stream.h"
#include "tests/support/base_builder.h"
#include "tests/support/config_file.h"
#include "tests/support/faults.h"
#include "tests/support/local_zone.h"
#include "tests/support/temp_dir.h"

namespace {

using notifier::Date;
using testing_support::Call;
using testing_support::InjectFault;
using testing_support::TempDir;

// Console output captured in memory.
class Console {
 public:
  // open_memstream keeps the addresses of data_ and size_ and writes through them at each flush,
  // so a Console must stay where it was built: a copy would free the same buffer twice. The name
  // also exists in the notifier namespace; an unqualified Console in these tests is this capture.
  Console() : file_(open_memstream(&data_, &size_)) {}
  // Closing comes first because fclose may still grow the buffer and store a new address in data_.
  // The buffer belongs to the caller of open_memstream, so it is freed here.
  ~Console() {
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() const { return file_; }
  // data_ and size_ are up to date only after a flush. The string is built from pointer and
  // length, so NUL bytes in the output survive, and writing may go on after the call.
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  // data_ and size_ must stay declared before file_. Members are initialised in this order, and if
  // file_ came first, these initialisers would run after open_memstream and wipe out what it had
  // stored.
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

// The result has no sign: 20 December 1995 to 3 January 1996 is 11 days to the end of December
// plus 3, so 14, and the same pair the other way round gives 14 too.
TEST(DayDistance, CountsDaysEitherWay) {
  struct Case {
    Date a, b;
    uint16_t days;
  };
  // Dates are written day, month, year. A span of several years must ask the leap rule for each
  // year it crosses: 1995 to 1998 is 365 + 366 + 365 = 1096, while 1899 to 1902 is 3 * 365 = 1095.
  const Case cases[] = {
      {{1, 1, 1996}, {25, 12, 1995}, 7},    {{3, 1, 1996}, {20, 12, 1995}, 14},
      {{20, 12, 1995}, {3, 1, 1996}, 14},   {{1, 3, 2000}, {28, 2, 2000}, 2},
      {{1, 3, 1900}, {28, 2, 1900}, 1},     {{5, 6, 2024}, {5, 6, 2024}, 0},
      {{31, 12, 2024}, {1, 1, 2024}, 365},  {{1, 1, 1995}, {1, 1, 1998}, 1096},  // 1996 counts 366
      {{1, 1, 1999}, {1, 1, 2002}, 1096},                                        // 2000 counts 366
      {{1, 1, 1899}, {1, 1, 1902}, 1095},  // 1900 is no leap year
      {{1, 1, 1970}, {19, 1, 2038}, 24855},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notifier::day_distance(c.a.day, c.a.month, c.a.year, c.b.day, c.b.month, c.b.year),
              c.days)
        << c.a.day << "." << c.a.month << "." << c.a.year << " - " << c.b.day << "." << c.b.month
        << "." << c.b.year;
  }
}

// One count of days: the signed count days_from gives and the 16-bit
// distance agree on real dates, year 0 (a leap year) and leap days
// included, and the count turns its sign with the order of the dates.
TEST(DayDistance, IsTheSignedCountsMagnitude) {
  // The list is filled in calendar order, which the rising check below relies on. Nine years give
  // five dates each, less 29 February in the five common years, so 40 dates, and all 1600 ordered
  // pairs of them are compared.
  std::vector<Date> dates;
  for (const unsigned year : {0u, 1u, 4u, 1899u, 1900u, 1999u, 2000u, 2024u, 2038u}) {
    for (const Date d : {Date{1, 1, year}, Date{28, 2, year}, Date{29, 2, year}, Date{1, 3, year},
                         Date{31, 12, year}}) {
      // In a common year 29 February would count as the same day as 1 March and break the strictly
      // rising order.
      if (d.day == 29 && notifier::is_leap_year(year) == 0) continue;
      dates.push_back(d);
    }
  }
  long previous = 0;
  for (size_t i = 0; i < dates.size(); ++i) {
    const long from_first = notifier::days_from(dates[0], dates[i]);
    // For the first date the count is 0, so the bound is -1; from then on each count must be
    // greater than the one before.
    EXPECT_GT(from_first, i == 0 ? -1 : previous) << i;  // the dates are in calendar order
    previous = from_first;
    for (const Date& b : dates) {
      const Date& a = dates[i];
      const long count = notifier::days_from(a, b);
      // This covers a date paired with itself as well, where both counts are 0.
      EXPECT_EQ(notifier::days_from(b, a), -count);
      // The cast matters for the long spans. From 1 January 0 to 31 December 2038 there are 744729
      // days; day_distance keeps the low 16 bits, 744729 - 11 * 65536 = 23833, and the signed
      // count must be cut the same way before the two can be compared.
      EXPECT_EQ(notifier::day_distance(a.day, a.month, a.year, b.day, b.month, b.year),
                static_cast<uint16_t>(count < 0 ? -count : count))
          << a.day << "." << a.month << "." << a.year << " - " << b.day << "." << b.month << "."
          << b.year;
    }
  }
  EXPECT_EQ(notifier::days_from({31, 12, 0}, {1, 1, 1}), 1);  // year 0 ends, year 1 begins
  EXPECT_EQ(notifier::days_from({1, 1, 0}, {1, 1, 1}), 366);
}

// The years 1900 and 2100 divide by 100 but not by 400 and are common; 2000 and 2400 divide by 400
// and are leap years. Days of the year count from 1, so 1 March is 31 + 28 + 1 = 60 in 1999 and 61
// in 2000.
TEST(Calendar, LeapYearsAndDayOfYear) {
  const std::pair<unsigned, int> leap[] = {{1900, 0}, {1995, 0}, {1996, 1}, {2000, 1},
                                           {2023, 0}, {2024, 1}, {2100, 0}, {2400, 1}};
  for (const auto& [year, expected] : leap)
    EXPECT_EQ(notifier::is_leap_year(year), expected) << year;
  EXPECT_EQ(notifier::day_of_year(1, 1, 1999), 1u);
  EXPECT_EQ(notifier::day_of_year(1, 3, 1999), 60u);
  EXPECT_EQ(notifier::day_of_year(29, 2, 2000), 60u);
  EXPECT_EQ(notifier::day_of_year(1, 3, 2000), 61u);
  EXPECT_EQ(notifier::day_of_year(31, 12, 2000), 366u);
  EXPECT_EQ(notifier::day_of_year(31, 12, 1900), 365u);
}

TEST(ParseHex, DigitsAndOtherBytes) {
  struct Case {
    const char* text;
    uint32_t value;
  };
  // Letters count as their low four bits plus 9, with no check that they are hexadecimal: 'A' is
  // 0x41, so 1 + 9 = 10, and 'G' becomes 16 by the same sum. The text with 0x80 in the middle is
  // written as two literals because a \x escape takes in every hexadecimal digit that follows it.
  const Case cases[] = {
      {"0000001A", 0x1A},
      {"0000001a", 0x1A},
      {"DeadBeef", 0xDEADBEEF},
      {"FFFFFFFF", 0xFFFFFFFF},
      {"12 34", 0x12},  // a space ends the digits
      {" 1234567", 0},  // so does one in front
      {"", 0},
      {"123456789", 0x23456789},  // wraps in 32 bits
      {"G", 16},                  // (0x47 & 0x0F) + 9
      {"\x80", 0},                // 0x80 does not end the scan ...
      {"1\x80"
       "1",
       0x101},       // ... and counts as 0
      {"\xC1", 10},  // 1 + 9
  };
  for (const Case& c : cases) EXPECT_EQ(notifier::parse_hex(c.text), c.value) << c.text;
}

// Bytes are compared as signed char, so 0x80 to 0xFF are negative and fall below 33 like blanks
// do. A trailing 0xE9 is therefore cut, while 0x7F, which is 127, stays.
TEST(TrimRight, DropsBytesBelow33AsSigned) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"abc \t\r\n", "abc"},
      {"  abc", "  abc"},
      {"a b", "a b"},
      {"abc\xE9", "abc"},
      {"abc\xFF \xA0", "abc"},
      {"a\x7F", "a\x7F"},
      {"\r\n", ""},
      {"", ""},
      {"!", "!"},
  };
  for (const Case& c : cases) {
    // trim_right shortens the text where it lies, so it gets a writable copy and the table entry
    // stays whole.
    std::string buf = c.in;
    char* result = notifier::trim_right(buf.data());
    // The returned pointer is the start of the buffer even when there are leading blanks; those
    // are kept.
    EXPECT_EQ(result, buf.data());
    // Building a string from the bare pointer stops at the first NUL, which shows where the text
    // was ended.
    EXPECT_EQ(std::string(result), c.out) << c.in;
  }
}

// The whole text must equal the code, so one blank before or after it is enough to miss. A caller
// that reads codes from a file has to trim them first, as the configuration values are.
TEST(ZoneWord, ExactCaseSensitiveCodes) {
  struct Case {
    const char* code;
    bool found;
    uint16_t word;
  };
  const Case cases[] = {
      {"AST", true, 0x40F0}, {"EST", true, 0x412C}, {"BST", true, 0x4294}, {"ADT", true, 0xC0F0},
      {"BDT", true, 0xC294}, {"MID", true, 0x2294}, {"AZO", true, 0x203C}, {"LON", true, 0x1000},
      {"KAB", true, 0x110E}, {"BOM", true, 0x114A}, {"KAT", true, 0x1159}, {"WEL", true, 0x12D0},
      {"est", false, 0},     {"EST ", false, 0},    {" EST", false, 0},    {"", false, 0},
      {"GMT", false, 0},
  };
  for (const Case& c : cases) {
    msgbase::ZoneWord word = 0;
    EXPECT_EQ(notifier::zone_word(c.code, &word), c.found) << c.code;
    // On a miss only the return value counts here; the word is not looked at.
    if (c.found) {
      EXPECT_EQ(word, c.word) << c.code;
    }
  }
}

// to_long skips white space, takes one sign and then digits, stops at the first other byte and
// holds the value at the 32-bit limits. Text without digits gives 0, which looks the same as a
// real zero; holds_number tells the two apart.
TEST(ToLong, BehavesAsA32BitLong) {
  struct Case {
    const char* text;
    int32_t value;
    int16_t low16;
  };
  // to_int16 takes the low 16 bits after the value is held at the limits: 70000 - 65536 = 4464,
  // and 2147483648 first becomes 0x7FFFFFFF, whose low half 0xFFFF is -1. Without the limit its
  // low half would be 0.
  const Case cases[] = {
      {"7", 7, 7},
      {"  -12x", -12, -12},
      {"+5", 5, 5},
      {"\t\v\f 42", 42, 42},
      {"abc", 0, 0},
      {"", 0, 0},
      {"- 5", 0, 0},
      {"70000", 70000, 4464},
      {"65535", 65535, -1},
      {"32768", 32768, -32768},
      {"2147483647", INT32_MAX, -1},
      {"2147483648", INT32_MAX, -1},
      {"99999999999999999999999", INT32_MAX, -1},
      {"-2147483648", INT32_MIN, 0},
      {"-99999999999", INT32_MIN, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notifier::to_long(c.text), c.value) << c.text;
    EXPECT_EQ(notifier::to_int16(c.text), c.low16) << c.text;
  }
}

// A slash, a backslash or a colon at the end counts as a separator; otherwise a slash is added.
// After "C:" nothing is added, because "C:/MAIL" would name the root of the drive and not its
// current directory.
TEST(JoinPath, SeparatorUnlessPresent) {
  EXPECT_EQ(notifier::join_path("/bbs", "USER.DAT"), "/bbs/USER.DAT");
  EXPECT_EQ(notifier::join_path("/bbs/", "USER.DAT"), "/bbs/USER.DAT");
  EXPECT_EQ(notifier::join_path(".", "MAIL"), "./MAIL");
  EXPECT_EQ(notifier::join_path("C:\\BBS\\", "MAIL"), "C:\\BBS\\MAIL");
  EXPECT_EQ(notifier::join_path("C:", "MAIL"), "C:MAIL");
}

// Parses `text` as DUNMRK.CFG and returns the console output.
std::string parse(const std::string& text, notifier::NotifierConfig& config) {
  // The directory has to outlive the stream that reads from it, so it is declared first and
  // destroyed last.
  TempDir dir;
  testing_support::write_text(dir.file("DUNMRK.CFG"), text);
  const int fd = platform::open_plain_read(dir.file("DUNMRK.CFG"));
  EXPECT_GE(fd, 0);
  platform::Stream stream(fd);
  Console console;
  notifier::parse_config(stream, config, console.file());
  return console.text();
}

// The lines of a configuration with a value of its own on every value line
// (zone PST, days 7).
std::vector<std::string> sample_lines() {
  return testing_support::config_lines(testing_support::distinct_values("PST", "7"));
}

using testing_support::join_lines;

// Because no two value lines share a value, a value stored in the wrong field shows up here. The
// zone word is not in the file; it comes from looking up the code PST.
void expect_sample(const notifier::NotifierConfig& c) {
  EXPECT_EQ(c.zone_code, "PST");
  EXPECT_EQ(c.zone, 0x41E0);
  EXPECT_EQ(c.spare_dir, "/spare");
  EXPECT_EQ(c.data_dir, "/data");
  EXPECT_EQ(c.mail_dir, "/mail");
  EXPECT_EQ(c.days, "7");
  EXPECT_EQ(c.sender_name, "Sysop");
  EXPECT_EQ(c.sender_number, "1");
  EXPECT_EQ(c.report_name, "Reporter");
  EXPECT_EQ(c.report_number, "2");
  EXPECT_EQ(c.subject, "Your account expires");
  EXPECT_EQ(c.notice_file, "NOTICE.TXT");
}

// The empty console text shows that ordinary lines give no warning, and the exact comparisons show
// that no CR is left at the end of a value.
TEST(ParseConfig, ValuesByLineNumberWithEitherLineEnd) {
  for (const std::string end : {"\r\n", "\n"}) {
    notifier::NotifierConfig config;
    EXPECT_EQ(parse(join_lines(sample_lines(), end), config), "");
    expect_sample(config);
  }
}

TEST(ParseConfig, TrimsTrailingBlanksKeepsLeadingOnes) {
  std::vector<std::string> lines = sample_lines();
  lines[13] = "  Sysop \t ";
  // The byte 0xE9 at the end goes because trailing bytes are compared as signed values, just as in
  // trim_right.
  lines[21] = "Subject\xE9";
  lines[2] = "est";
  notifier::NotifierConfig config;
  parse(join_lines(lines, "\r\n"), config);
  EXPECT_EQ(config.sender_name, "  Sysop");
  EXPECT_EQ(config.subject, "Subject");
  EXPECT_EQ(config.zone_code, "est");
  // A code that is not in the table leaves its text in zone_code and puts the default word in
  // zone, with no failure reported through parse_config.
  EXPECT_EQ(config.zone, notifier::kDefaultZone);
}

TEST(ParseConfig, MissingLinesLeaveValuesEmpty) {
  std::vector<std::string> lines = sample_lines();
  lines.resize(10);
  notifier::NotifierConfig config;
  parse(join_lines(lines, "\r\n"), config);
  EXPECT_EQ(config.mail_dir, "/mail");
  EXPECT_EQ(config.days, "");
  EXPECT_EQ(config.notice_file, "");
  EXPECT_EQ(config.zone, 0x41E0);
  notifier::NotifierConfig empty;
  parse("", empty);
  EXPECT_EQ(empty.data_dir, "");
  // Even a file with no lines at all leaves a usable zone word, though the code itself was never
  // read.
  EXPECT_EQ(empty.zone, notifier::kDefaultZone);
}

// Overlong lines keep their first (buffer - 1) bytes; the rest of the line
// is dropped so every later line keeps its number. Only a value line that
// lost text warns.
TEST(ParseConfig, OverlongLinesKeepLineNumbers) {
  std::vector<std::string> lines = sample_lines();
  lines[0] = std::string(300, 'c');                  // comment: silent
  lines[13] = std::string(80, 's') + "TAIL";         // value of 81 bytes
  lines[6] = "/" + std::string(126, 'd') + "/more";  // directory of 132 bytes
  lines[17] = std::string(80, 'r') + " \t ";         // only blanks lost: silent
  lines[21] = std::string(79, 'u');                  // fits with its LF
  notifier::NotifierConfig config;
  const std::string console = parse(join_lines(lines, "\r\n"), config);
  EXPECT_EQ(console,
            "Warning: line 7 of DUNMRK.CFG is longer than 127 characters; the rest of the line was "
            "ignored\r\n"
            "Warning: line 14 of DUNMRK.CFG is longer than 80 characters; the rest of the line was "
            "ignored\r\n");
  EXPECT_EQ(config.data_dir, "/" + std::string(126, 'd'));
  EXPECT_EQ(config.sender_name, std::string(80, 's'));
  EXPECT_EQ(config.report_name, std::string(80, 'r'));
  EXPECT_EQ(config.subject, std::string(79, 'u'));
  EXPECT_EQ(config.zone, 0x41E0);
  EXPECT_EQ(config.days, "7");
  EXPECT_EQ(config.sender_number, "1");
  EXPECT_EQ(config.notice_file, "NOTICE.TXT");
}

TEST(ParseConfig, EightyCharactersBeforeCrLfAreKeptWhole) {
  std::vector<std::string> lines = sample_lines();
  // The 80 characters use up the room for the line, and what is left over is just its CR LF.
  // Nothing of the value is lost, so no warning is printed and the next value still comes from its
  // own line.
  lines[13] = std::string(80, 'x');
  notifier::NotifierConfig config;
  EXPECT_EQ(parse(join_lines(lines, "\r\n"), config), "");
  EXPECT_EQ(config.sender_name, std::string(80, 'x'));
  EXPECT_EQ(config.sender_number, "1");
}

TEST(ReadConfig, MissingFileIsReported) {
  TempDir dir;
  notifier::NotifierConfig config;
  Console console;
  // The message names DUNMRK.CFG alone even though a full path was passed in, so the expected text
  // does not depend on the temporary directory.
  EXPECT_FALSE(notifier::read_config(config, console.file(), dir.file("DUNMRK.CFG")));
  EXPECT_EQ(console.text(), "\nError opening DUNMRK.CFG: No such file or directory\r\n");
}

// A read that fails part-way ends the run: what came before it is not the
// configuration.
TEST(ReadConfig, ReadErrorIsReported) {
  TempDir dir;
  std::vector<std::string> lines = sample_lines();
  // These indexes are the 13 lines that hold no value. Padding them by 70 characters adds 910
  // bytes, enough for the file to take several reads, without touching a value.
  for (int i : {0, 1, 3, 5, 7, 9, 10, 12, 14, 16, 18, 20, 22}) lines[i] += std::string(70, '.');
  testing_support::write_text(dir.file("DUNMRK.CFG"), join_lines(lines, "\r\n"));  // several reads
  // The failure is placed on the first, second and third read in turn. The later ones leave some
  // lines already parsed, and the answer must still be false with the same message.
  for (const int nth : {1, 2, 3}) {
    SCOPED_TRACE(nth);
    notifier::NotifierConfig config;
    Console console;
    {
      // The fault lasts to the end of the inner block, so it can't reach the check that follows.
      InjectFault fault(Call::pread, nth, EIO);
      EXPECT_FALSE(notifier::read_config(config, console.file(), dir.file("DUNMRK.CFG")));
    }
    EXPECT_EQ(console.text(), "\nError reading DUNMRK.CFG: Input/output error\r\n");
  }
}

TEST(ReadConfig, OnlyRegularFiles) {
  TempDir dir;
  // Opening a FIFO for reading normally waits until a writer turns up. There is none here, so the
  // test would hang if the open waited or if the FIFO were read as a configuration.
  ASSERT_EQ(::mkfifo(dir.file("DUNMRK.CFG").c_str(), 0644), 0);
  notifier::NotifierConfig config;
  Console console;
  EXPECT_FALSE(notifier::read_config(config, console.file(), dir.file("DUNMRK.CFG")));
  EXPECT_EQ(console.text(), "\nError opening DUNMRK.CFG: not a regular file\r\n");
}

// The accepted texts are those from which to_long reads at least one digit. It returns 0 for "abc"
// as well as for "+0", so a setting has to be tested here before its value is used.
TEST(HoldsNumber, DigitsAfterBlanksAndASign) {
  const std::pair<const char*, bool> cases[] = {
      {"7", true},    {"7 days", true}, {"  -7", true},    {"+0", true},
      {"\t12", true}, {"", false},      {"abc", false},    {"- 7", false},
      {"+", false},   {"  ", false},    {"days 7", false}, {"--7", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(notifier::holds_number(text), expected) << text;
}

// The record of `alias` with `expiry` and `flags` as 8 hexadecimal bytes.
notifier::UserRecord record(const std::string& expiry, const std::string& flags) {
  // The texts go into the record as given, so a test can store blanks, control bytes or too many
  // digits where a program would write eight hexadecimal ones.
  return notifier::UserRecordBuilder('Z')
      .alias("Alias")
      .expiry_text(expiry)
      .flags_text(flags)
      .record();
}

// Eight digits and the closing NUL make nine bytes. Small values are filled with zeros on the
// left: 0x1A becomes "0000001A".
std::string hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

class ExpiryTest : public ::testing::Test {
 protected:
  // The expiry is turned into a local date, so the zone must be fixed. With the machine's own
  // zone, 00:01 or 23:59 UTC could fall on the day before or after and change the distance.
  testing_support::LocalZone zone_{"UTC"};
};

TEST_F(ExpiryTest, FlagsExpiryAndDistance) {
  // 2024-03-10 00:01 UTC and 23:59 the same day; today 2024-03-03.
  const uint32_t early = 1710028860, late = 1710115140;
  const Date today{3, 3, 2024};
  struct Case {
    std::string expiry, flags;
    int16_t days;
    bool selected;
  };
  // Bit 0x01 or bit 0x40 in the flags rules a user out; 0x02 does not. The rows without an expiry
  // ask for the very distance their value would give as a time: 0 is 1 January 1970, 19785 days
  // before 3 March 2024, and 0x80000001 falls in January 2038, 5070 days after it. They would be
  // selected if the value were taken as a date.
  const Case cases[] = {
      {hex8(early), "00000000", 7, true},
      {hex8(late), "00000000", 7, true},
      {hex8(early), "00000002", 7, true},
      {hex8(early), "00000001", 7, false},
      {hex8(early), "00000040", 7, false},
      {hex8(early), "0000004F", 7, false},
      {hex8(early), "00000000", 6, false},
      {hex8(early), "00000000", -7, false},
      // No expiry, even at the distance the value would give as a time.
      {"00000000", "00000000", 19785, false},
      {"80000001", "00000000", 5070, false},
      {" 65ECF83", "00000000", 19785, false},
      {"\x03"
       "65ECF83",
       "00000000", 19785, false},
      {"65ecf83c", "00000000", 7, true},  // lower case: `early`
  };
  for (const Case& c : cases) {
    notifier::UserRecord r = record(c.expiry, c.flags);
    const notifier::ExpiryCheck check = notifier::expiry_test(r, today, c.days);
    EXPECT_EQ(check.selected, c.selected) << c.expiry << " " << c.flags << " " << c.days;
    // Distance and date are compared just for selected users; the table says nothing about them in
    // a refused check.
    if (c.selected) {
      EXPECT_EQ(check.distance, 7);
      EXPECT_EQ(check.expiry.day, 10u);
      EXPECT_EQ(check.expiry.month, 3u);
      EXPECT_EQ(check.expiry.year, 2024u);
    }
  }
}

TEST_F(ExpiryTest, PastDateAtTheSameDistanceIsSelected) {
  notifier::UserRecord r = record(hex8(1710028860), "00000000");  // 2024-03-10
  // Today is 17 March and the account expired on the 10th. The distance has no sign, so 7 days
  // past matches a setting of 7 exactly as 7 days ahead does.
  const notifier::ExpiryCheck check = notifier::expiry_test(r, Date{17, 3, 2024}, 7);
  EXPECT_TRUE(check.selected);
  EXPECT_EQ(check.distance, 7);
}

TEST_F(ExpiryTest, DecodingEndsFieldsAndTexts) {
  // Nine digits: the ninth (a flag byte after the field) is cut off.
  notifier::UserRecord r = record(hex8(1710028860), "000000011");
  uint32_t flags = 0, expiry = 0;
  notifier::decode_user_record(r, &flags, &expiry);
  EXPECT_EQ(flags, 1u);
  EXPECT_EQ(expiry, 1710028860u);
  EXPECT_STREQ(r.alias(), "Alias");
}

// The scan reads the two fields where they lie in the stream's buffer; what
// it reads is what the decoding of a record copy gives, whatever bytes the
// fields hold, and the decision is the one expiry_test makes.
TEST_F(ExpiryTest, FieldsReadInPlaceAgreeWithTheDecoding) {
  const Date today{3, 3, 2024};
  // The NUL is built with an explicit length because a C string would end before it. Keeping ETX
  // in a string of its own stops the \x03 escape from swallowing the hexadecimal digits that
  // follow it in the fields.
  const std::string etx = "\x03", nul("\0", 1);
  const std::string fields[] = {
      "65ECF83C",
      "65ecf83c",
      " 65ECF83",
      etx + "65ECF83",
      "65E" + etx + "F83C",
      "65E" + nul + "F83C",
      "65EC F83",
      "000000011",
      "0000000",
      "\x80\xFF" + std::string("12ABCD"),
      "ZZZZ@@@@",
      "00000040",
      "00000002",
      "7FFFFFFF",
      "80000000",
      "",
  };
  for (const std::string& expiry : fields) {
    // Putting the same text in the flags as well makes both fields go through the odd bytes, short
    // texts and overlong digits.
    for (const std::string& flags : {std::string("00000000"), expiry}) {
      SCOPED_TRACE(testing::PrintToString(expiry) + " " + testing::PrintToString(flags));
      const notifier::UserRecord stored = notifier::UserRecordBuilder('Z')
                                              .alias("Alias")
                                              .expiry_text(expiry)
                                              .flags_text(flags)
                                              .record();
      uint32_t in_place_flags = 0, in_place_expiry = 0;
      notifier::read_user_fields(stored.bytes.data(), &in_place_flags, &in_place_expiry);
      // The decoding and expiry_test work on their own copies, so a change either makes to its
      // record can't reach the bytes that were read in place.
      notifier::UserRecord copy = stored;
      uint32_t decoded_flags = 0, decoded_expiry = 0;
      notifier::decode_user_record(copy, &decoded_flags, &decoded_expiry);
      EXPECT_EQ(in_place_flags, decoded_flags);
      EXPECT_EQ(in_place_expiry, decoded_expiry);
      // With 7 days the plain text 65ECF83C is a match, since it stands for 10 March 2024; with -1
      // the comparison is also made for a negative setting.
      for (const int16_t days : {int16_t{7}, int16_t{-1}}) {
        notifier::UserRecord tested = stored;
        const notifier::ExpiryCheck a = notifier::expiry_test(tested, today, days);
        // expiry_check takes the two numbers already read, while expiry_test starts from a record.
        // Both must come to the same decision.
        const notifier::ExpiryCheck b =
            notifier::expiry_check(in_place_flags, in_place_expiry, today, days);
        EXPECT_EQ(a.selected, b.selected);
        EXPECT_EQ(a.distance, b.distance);
        EXPECT_EQ(a.expiry.month, b.expiry.month);
      }
    }
  }
}

// 51 attempts 100 ms apart, over 5 seconds of the monotonic clock.
TEST(ShareOpen, RetriesSharingConflicts51Times) {
  TempDir dir;
  const std::string path = dir.file("USER.DAT");
  testing_support::write_text(path, "x");
  Console console;
  {
    // The clock is replaced for the whole block, so the five seconds of waiting are recorded as
    // pauses and do not slow the test down.
    testing_support::FakeClock clock;
    InjectFault fault(Call::flock, 1, EWOULDBLOCK, /*sticky=*/true);
    EXPECT_EQ(notifier::share_open(path, notifier::OpenMode::read_only, console.file()), -1);
    EXPECT_EQ(fault.calls(), 51);
    // There is a pause between attempts but none after the last: 51 attempts, 50 pauses, 50 * 100
    // ms = 5 s.
    ASSERT_EQ(clock.pauses().size(), 50u);
    for (const int64_t pause : clock.pauses()) EXPECT_EQ(pause, 100000000);
  }
  // The message appears once, after the last attempt, and not at each conflict.
  EXPECT_EQ(console.text(), "\a\r\nDNOPEN: USER FILE ACCESS DENIED\r\n\a\n");
}

TEST(ShareOpen, SucceedsWhenTheConflictEnds) {
  TempDir dir;
  const std::string path = dir.file("USER.DAT");
  testing_support::write_text(path, "x");
  Console console;
  // Without sticky the fault fires at the first flock alone, so the second attempt gets the lock.
  // A conflict that clears up leaves nothing on the console.
  InjectFault fault(Call::flock, 1, EWOULDBLOCK, /*sticky=*/false);
  const int fd = notifier::share_open(path, notifier::OpenMode::read_only, console.file());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(fault.calls(), 2);
  if (fd >= 0) platform::close_fd(fd);
  EXPECT_EQ(console.text(), "");
}

TEST(ShareOpen, OtherFailuresAreSilentAndNotRetried) {
  TempDir dir;
  Console console;
  const std::string path = dir.file("USER.DAT");
  // The file does not exist yet, which is the first of the two failures; the second, a refused
  // open, needs the file to be there.
  EXPECT_EQ(notifier::share_open(path, notifier::OpenMode::read_only, console.file()), -1);
  testing_support::write_text(path, "x");
  {
    InjectFault fault(Call::open, 1, EACCES);
    EXPECT_EQ(notifier::share_open(path, notifier::OpenMode::read_only, console.file()), -1);
    // One open shows that waiting is kept for lock conflicts. A missing file or a refused
    // permission would not change by trying again.
    EXPECT_EQ(fault.calls(), 1);
  }
  EXPECT_EQ(console.text(), "");
}

TEST(ShareOpen, ReadOnlyDeniesWritersReadWriteDeniesAll) {
  TempDir dir;
  const std::string path = dir.file("user.dat");
  testing_support::write_text(path, "x");
  Console console;
  // The upper-case name finds the lower-case file.
  const int reader =
      notifier::share_open(dir.file("USER.DAT"), notifier::OpenMode::read_only, console.file());
  ASSERT_GE(reader, 0);
  // flock locks belong to the open file description, so a second open in the same process
  // conflicts just as another program's would.
  const int other = ::open(path.c_str(), O_RDONLY);
  // A shared lock beside the reader is allowed. It is given back at once, because if `other` kept
  // it, the read_write open further down would meet a conflict.
  EXPECT_EQ(::flock(other, LOCK_SH | LOCK_NB), 0);
  ::flock(other, LOCK_UN);
  // LOCK_NB makes the call fail immediately where it would otherwise wait for the reader, which
  // this same thread has yet to close.
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  platform::close_fd(reader);
  // Read and write access takes the exclusive lock, so even a shared request from `other` is
  // refused until the writer is closed.
  const int writer = notifier::share_open(path, notifier::OpenMode::read_write, console.file());
  ASSERT_GE(writer, 0);
  EXPECT_NE(::flock(other, LOCK_SH | LOCK_NB), 0);
  platform::close_fd(writer);
  ::close(other);
}

TEST(FileSize, RegularFilesOnly) {
  TempDir dir;
  testing_support::write_text(dir.file("notice.txt"), "12345");
  // The file is found although its name is in the other case. A directory gives -1 just like a
  // missing name, so a caller can't tell the two apart from the size.
  EXPECT_EQ(notifier::file_size(dir.file("NOTICE.TXT")), 5);
  EXPECT_EQ(notifier::file_size(dir.file("MISSING")), -1);
  EXPECT_EQ(notifier::file_size(dir.path()), -1);
}

TEST(ShareOpen, RefusesWhatIsNotARegularFileAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("FIFO").c_str(), 0644), 0);  // no writer: a blocking open would hang
  ASSERT_EQ(::mkdir(dir.file("DIR").c_str(), 0755), 0);
  for (const std::string& path : {dir.file("FIFO"), dir.file("DIR"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    Console console;
    std::string reason;
    InjectFault counting(Call::open, 1000, EIO);  // counts the attempts, never fires
    // The cause is handed back through the optional last argument and not printed, which leaves
    // the wording of the message to the caller.
    EXPECT_EQ(notifier::share_open(path, notifier::OpenMode::read_only, console.file(), &reason),
              -1);
    EXPECT_EQ(reason, "not a regular file");
    // A single open means the refusal does not go through the retry loop.
    EXPECT_EQ(counting.calls(), 1);
    EXPECT_EQ(console.text(), "");
  }
}

// ---------------------------------------------------------------- console

// "DEVICE:INODE" of the open stream, as systemd names a journal stream.
std::string stream_id(std::FILE* stream) {
  // Device and inode together identify the open file whatever name it was opened by.
  struct stat st {};
  EXPECT_EQ(::fstat(fileno(stream), &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Problem and fatal lines are copied to standard error only where nobody
// sees them already: not when the console is a terminal, not when standard
// error is the same file; ordinary lines never are.
TEST(ConsoleLines, ProblemLinesAreCopiedOnlyWhereNotSeenAlready) {
  // A pseudo-terminal gives the test a real terminal even where none is attached. O_NOCTTY keeps
  // it from becoming the controlling terminal of the test, and the master stays open until the
  // loop is done so that the other end remains usable.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // ptsname returns a buffer it may reuse, so the name is copied. It can be opened only after
  // grantpt and unlockpt.
  const std::string terminal = ::ptsname(master);
  enum class Out { file, terminal, same_file };
  const struct {
    const char* name;
    Out out;
    std::string err;  // what standard error's file holds afterwards
  } cases[] = {
      {"a log file", Out::file, "wrong\r\nended\r\n"},
      {"a terminal", Out::terminal, ""},
      {"standard error's own file", Out::same_file, "ordinary\r\nwrong\r\nended\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Both streams append. In the last case they have the same file open, and opening it with "w"
    // would let one stream overwrite what the other wrote.
    std::FILE* err = std::fopen(dir.file("err").c_str(), "a");
    ASSERT_NE(err, nullptr);
    const std::string out_path = c.out == Out::terminal ? terminal
                                 : c.out == Out::file   ? dir.file("log")
                                                        : dir.file("err");
    std::FILE* out = std::fopen(out_path.c_str(), "a");
    ASSERT_NE(out, nullptr);
    {
      const notifier::Console console(out, err);
      EXPECT_EQ(console.copies_problems(), c.out == Out::file);
      console.line("ordinary\r\n");
      console.problem("wrong\r\n");
      console.fatal("ended\r\n");
    }
    std::fclose(out);
    std::fclose(err);
    // The file is read after both streams are closed, when nothing is left in their buffers.
    EXPECT_EQ(testing_support::read_text(dir.file("err")), c.err);
  }
  ::close(master);
}

// Lines carry syslog priorities only when JOURNAL_STREAM names this very
// stream, "DEVICE:INODE" and nothing more.
TEST(ConsoleLines, JournalOnlyWhenJournalStreamNamesThisStream) {
  const char* saved = std::getenv("JOURNAL_STREAM");
  // The value is copied before the loop because setenv may invalidate the pointer getenv returned.
  // An empty optional records that the variable was not set, which is different from being set to
  // nothing.
  const std::optional<std::string> before =
      saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  // The suffix "0" turns the inode into another number that begins with the same digits, so
  // comparing just the start would wrongly accept it.
  const struct {
    const char* suffix;  // after this stream's DEVICE:INODE
    bool journal;
  } cases[] = {
      {"", true},    {"x", false}, {" ", false},  {"\n", false},
      {":7", false}, {"0", false}, {".5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("suffix \"") + c.suffix + "\"");
    TempDir dir;
    std::FILE* out = std::fopen(dir.file("journal").c_str(), "w");
    ASSERT_NE(out, nullptr);
    ::setenv("JOURNAL_STREAM", (stream_id(out) + c.suffix).c_str(), 1);
    {
      // JOURNAL_STREAM has to be set before the console is built on the stream. In the log, <4> is
      // the syslog priority for a warning and <6> the one for information.
      const notifier::Console console(out);
      console.problem("wrong\r\n");
      console.line("said\r\n");
    }
    std::fclose(out);
    EXPECT_EQ(testing_support::read_text(dir.file("journal")),
              c.journal ? "<4>wrong\r\n<6>said\r\n" : "wrong\r\nsaid\r\n");
  }
  // The variable is put back as it was found, or removed if it was not set, so that tests run
  // later in this process see the same environment.
  if (before) {
    ::setenv("JOURNAL_STREAM", before->c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
}

// ---------------------------------------------------------------- command line

TEST(CommandLine, ActionsOptionsAndValues) {
  using Action = notifier::CommandLine::Action;
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::vector<std::string> dirs;
    bool dry_run, resend, json;
    int days;
  };
  // Directories pile up in the order given, while a repeated --upcoming keeps its last value; the
  // "x" before the "4" is not even complained about. Help wins over version in either order, and
  // -n still counts beside them. In "-nC" the second letter takes the next argument as its value,
  // even one that looks like an option.
  const Case cases[] = {
      {{}, Action::run, {}, false, false, false, 0},
      {{"-n"}, Action::run, {}, true, false, false, 0},
      {{"--dry-run", "--resend"}, Action::run, {}, true, true, false, 0},
      {{"--resend"}, Action::run, {}, false, true, false, 0},
      {{"-C", "/bbs"}, Action::run, {"/bbs"}, false, false, false, 0},
      {{"-C/bbs", "--directory", "d", "--directory=e"},
       Action::run,
       {"/bbs", "d", "e"},
       false,
       false,
       false,
       0},
      {{"-nC", "/bbs"}, Action::run, {"/bbs"}, true, false, false, 0},
      {{"--upcoming", "14"}, Action::upcoming, {}, false, false, false, 14},
      {{"--upcoming=0", "--json", "-C", "x"}, Action::upcoming, {"x"}, false, false, true, 0},
      {{"--upcoming", "32767"}, Action::upcoming, {}, false, false, false, 32767},
      {{"-h"}, Action::help, {}, false, false, false, 0},
      {{"--version", "-n"}, Action::version, {}, true, false, false, 0},
      {{"-V", "--help"}, Action::help, {}, false, false, false, 0},
      {{"-C", "--help"}, Action::run, {"--help"}, false, false, false, 0},  // a value, not an
                                                                            // option
      // Prefixes, repeated flags, the last of repeated values.
      {{"--dry", "--res", "--dir=a", "--di", "b"}, Action::run, {"a", "b"}, true, true, false, 0},
      {{"-n", "-n", "--dry-run"}, Action::run, {}, true, false, false, 0},
      {{"--up", "3", "--upcoming=9", "--js", "--json"},
       Action::upcoming,
       {},
       false,
       false,
       true,
       9},
      {{"--upcoming", "x", "--upcoming", "4"}, Action::upcoming, {}, false, false, false, 4},
      {{"--vers"}, Action::version, {}, false, false, false, 0},
      {{"-nhV"}, Action::help, {}, true, false, false, 0},
  };
  for (const Case& c : cases) {
    // The arguments are given without the program name. An empty error text is the sign of
    // success, so it is checked before the other fields.
    const notifier::CommandLine line = notifier::parse_command_line(c.args);
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    EXPECT_EQ(line.error, "");
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.directories, c.dirs);
    EXPECT_EQ(line.run.dry_run, c.dry_run);
    EXPECT_EQ(line.run.resend, c.resend);
    EXPECT_EQ(line.json, c.json);
    EXPECT_EQ(line.upcoming_days, c.days);
  }
}

// --wait takes 0 to 32767 seconds (60 unless given); --catch-up goes with
// the job and the dry run.
TEST(CommandLine, WaitAndCatchUp) {
  // Both ends of the range are accepted, 0 and 32767, the largest 16-bit signed number.
  const struct {
    std::vector<std::string> args;
    int16_t wait;
    bool catch_up;
  } cases[] = {
      {{}, 60, false},
      {{"--wait", "0"}, 0, false},
      {{"--wait=15", "--catch-up"}, 15, true},
      {{"--catch-up", "-n", "--wait", "32767"}, 32767, true},
  };
  for (const auto& c : cases) {
    const notifier::CommandLine line = notifier::parse_command_line(c.args);
    EXPECT_EQ(line.error, "");
    EXPECT_EQ(line.run.wait_seconds, c.wait);
    EXPECT_EQ(line.run.catch_up, c.catch_up);
  }
  // A value must be a number from its first to its last character: "1m" is refused, where to_long
  // would read 1. "-1" is taken as the value of --wait and then found out of range, not treated as
  // an option.
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"--wait"}, "option --wait needs a value"},
      {{"--wait", "-1"}, "--wait needs a number of seconds from 0 to 32767, not '-1'"},
      {{"--wait=32768"}, "--wait needs a number of seconds from 0 to 32767, not '32768'"},
      {{"--wait", "1m"}, "--wait needs a number of seconds from 0 to 32767, not '1m'"},
      {{"--catch-up=yes"}, "option --catch-up takes no value"},
      {{"--upcoming", "7", "--catch-up"}, "--upcoming can't be combined with --catch-up"},
  };
  for (const auto& [args, error] : errors) {
    SCOPED_TRACE(error);
    EXPECT_EQ(notifier::parse_command_line(args).error, error);
  }
}

TEST(CommandLine, UsageErrorsSayWhatIsWrong) {
  // An abbreviation is settled before anything else is checked, so "--r=1" is reported as
  // --resend, while "--d" fits two options and is refused. After "--" the rest are plain
  // arguments, and the program takes none. "--upcoming=" has a value that is empty, which is a
  // different error from having no value.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-nq"}, "unknown option '-q'"},
      {{"job"}, "unexpected argument 'job'"},
      {{"-"}, "unexpected argument '-'"},
      {{"--", "--help"}, "unexpected argument '--help'"},
      {{"-C"}, "option -C needs a value"},
      {{"-n", "--directory"}, "option --directory needs a value"},
      {{"--upcoming"}, "option --upcoming needs a value"},
      {{"--upcoming", "-1"}, "--upcoming needs a number of days from 0 to 32767, not '-1'"},
      {{"--upcoming", "32768"}, "--upcoming needs a number of days from 0 to 32767, not '32768'"},
      {{"--upcoming", "7d"}, "--upcoming needs a number of days from 0 to 32767, not '7d'"},
      {{"--upcoming="}, "--upcoming needs a number of days from 0 to 32767, not ''"},
      {{"--json"}, "--json goes with --upcoming"},
      {{"--upcoming", "3", "--resend"}, "--upcoming can't be combined with --dry-run or --resend"},
      {{"--help=me"}, "option --help takes no value"},
      {{"--d"}, "option '--d' is ambiguous (--directory, --dry-run)"},
      {{"--r=1"}, "option --resend takes no value"},
      {{"--upcomingx"}, "unknown option '--upcomingx'"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(error);
    EXPECT_EQ(notifier::parse_command_line(args).error, error);
  }
}

TEST(TerminalSafe, ControlCharactersBecomeCaretForms) {
  // A control byte is shown as a caret and the character 64 places away: ESC, 0x1B, becomes "^["
  // and NUL becomes "^@", while 0x7F goes the other way to "^?".
  EXPECT_EQ(notifier::terminal_safe("plain"), "plain");
  EXPECT_EQ(notifier::terminal_safe("\x1b[31mred"), "^[[31mred");
  // The length is passed because the text holds a NUL, at which a plain C string would end: a,
  // NUL, b, 0x7F, 0x1F and tab make six bytes.
  EXPECT_EQ(notifier::terminal_safe(std::string("a\0b\x7f\x1f\t", 6)), "a^@b^?^_^I");
  EXPECT_EQ(notifier::terminal_safe("caf\x82\xff"), "caf\x82\xff");  // code page 437 stays
}

// ------------------------------------------------------------ upcoming list

TEST(Upcoming, DaysFromTodayAcrossMonthsAndYears) {
  const Date today{24, 12, 2026};
  EXPECT_EQ(notifier::days_from(today, {24, 12, 2026}), 0);
  EXPECT_EQ(notifier::days_from(today, {31, 12, 2026}), 7);
  EXPECT_EQ(notifier::days_from(today, {7, 1, 2027}), 14);
  EXPECT_EQ(notifier::days_from(today, {17, 12, 2026}), -7);
  EXPECT_EQ(notifier::days_from({1, 3, 2024}, {28, 2, 2024}), -2);  // 2024 is a leap year
  // One day to reach 1 January 2000 and the 366 days of that leap year make 367.
  EXPECT_EQ(notifier::days_from({31, 12, 1999}, {1, 1, 2001}), 367);
}

TEST(Upcoming, TableAndJson) {
  // The rows are given out of order, and three share a date. Sorting puts the earlier expiry first
  // and, on the same date, the lower user number: 3, then 2, 12 and 65537.
  std::vector<notifier::UpcomingUser> users = {
      {12, "Late", "Lou Late", {31, 12, 2026}, 7, {}},
      {3, "Past", "Pat \x1b[0m", {17, 12, 2026}, -7, {}},
      {65537, "Far", "Fa\x82", {31, 12, 2026}, 7, {}},
      {2, "Early", "Ed", {31, 12, 2026}, 7, {}},
  };
  notifier::sort_upcoming(users);
  std::vector<unsigned long> order;
  for (const auto& u : users) order.push_back(u.user);
  EXPECT_EQ(order, (std::vector<unsigned long>{3, 2, 12, 65537}));
  const std::string heading =
      " User  Alias                      Real name                  Expires      Days\n";
  // A plain console gets the bytes of the names as they are stored, the escape sequence included.
  // A row whose days are negative is marked as expired.
  EXPECT_EQ(
      notifier::upcoming_table(users, notifier::ConsoleKind::plain),
      heading +
          "    3  Past                       Pat \x1b[0m                   12/17/2026     -7  "
          "expired\n"
          "    2  Early                      Ed                         12/31/2026      7\n"
          "   12  Late                       Lou Late                   12/31/2026      7\n"
          "65537  Far                        Fa\x82                        12/31/2026      7\n");
  // On a UTF-8 terminal the escape byte is written in caret form, so a name can't change colours
  // or move the cursor.
  EXPECT_NE(notifier::upcoming_table(users, notifier::ConsoleKind::utf8_terminal).find("Pat ^[[0m"),
            std::string::npos);
  EXPECT_EQ(notifier::upcoming_json({users[0]}),
            "[\n  {\n    \"user\": 3,\n    \"alias\": \"Past\",\n    \"real_name\": \"Pat "
            "\\u001b[0m\",\n    \"expires\": \"2026-12-17\",\n    \"days\": -7,\n    \"expired\": "
            "true,\n    \"last_notice\": null\n  }\n]\n");
  // The newest notice the base holds for the user, with its local date.
  users[0].last_notice = notifier::SentNotice{52, 1798070400 + 43200};  // local noon, 12/24/2026
  // After the sort, users[0] is user 3. The time given is noon UTC on 24 December 2026, so the
  // date also holds in zones less than 12 hours away from UTC.
  EXPECT_NE(
      notifier::upcoming_json({users[0]})
          .find("\"last_notice\": {\n      \"number\": 52,\n      \"date\": \"2026-12-24\"\n    }"),
      std::string::npos)
      << notifier::upcoming_json({users[0]});
  EXPECT_EQ(notifier::upcoming_json({}), "[]\n");
}

TEST(Upcoming, CodePage437ToUtf8) {
  EXPECT_EQ(msgbase::cp437_to_utf8("abc"), "abc");
  // One byte can grow to two or three: 0x82 becomes C3 A9, and 0x9E, the peseta sign, becomes E2
  // 82 A7. Widths must therefore be counted before the conversion or in characters, not in UTF-8
  // bytes.
  EXPECT_EQ(msgbase::cp437_to_utf8("\x80\x82\x9e\xe1"), "\xC3\x87\xC3\xA9\xE2\x82\xA7\xC3\x9F");
  EXPECT_EQ(msgbase::cp437_to_utf8("\xb3\xc4\xdb\xff"),
            "\xE2\x94\x82\xE2\x94\x80\xE2\x96\x88\xC2\xA0");
}

// --------------------------------------------------- notices already sent

// A notice as the run posts it to user `to` (keys, extensions, times).
testing_support::MessageShape notice_shape(uint32_t number, uint16_t to, uint16_t from,
                                           const std::string& subject, uint32_t time) {
  testing_support::MessageShape m =
      testing_support::text_message(number, "Sysop", "User", subject, "text");
  // The order of these two matters: text_message has already put in three fields, so the
  // recipient's number becomes fields[3], which a test below replaces by index.
  m.fields.push_back({msgbase::HF_RECIPIENT_EXT, testing_support::bytes_of(std::to_string(to))});
  m.fields.push_back({msgbase::HF_SENDER_EXT, testing_support::bytes_of(std::to_string(from))});
  m.to_key = to;
  m.from_key = from;
  // Both times are set alike, so the result is the same whichever of them a lookup goes by.
  m.written_time = m.imported_time = time;
  return m;
}

// The look a run makes for today's notice to the recipient of `notice`: the
// base read once, then the recipient looked up.
struct SentLookup {
  // An empty number means that no notice was found; it is meaningful only when failure is empty
  // too, since a base that could not be read also leaves it unset.
  std::optional<uint32_t> number;
  std::string failure;
};
SentLookup find_sent_today(const std::string& base, const msgbase::TextMessage& notice,
                           const notifier::LocalDay& day, int16_t timeout) {
  // The notice given here stands for the sender and subject that a run's notices share; the
  // recipient is named anew in each lookup. load must come before newest, which answers from
  // memory.
  notifier::SentNotices sent(notice);
  SentLookup found;
  found.failure = sent.load(base, day.start, day.end, timeout);
  if (const auto newest = sent.newest(notice, day.start, day.end)) found.number = newest->number;
  return found;
}

class AlreadySent : public ::testing::Test {
 protected:
  static constexpr uint32_t kDay = 1798070400;  // a local midnight, taken as "today"
  // The start belongs to the day and the end does not: a notice stamped exactly kDay counts as
  // today's, one stamped kDay + 86400 as tomorrow's.
  const notifier::LocalDay today_{kDay, kDay + 86400};
  const std::string subject_ = "Your Account Expires";

  // The names, numbers and keys repeat what notice_shape writes for sender 1, so a message made
  // there for the same user is a match until a test alters one of them.
  msgbase::TextMessage notice(uint16_t to) const {
    msgbase::TextMessage m;
    m.to = "User";
    m.to_ext = std::to_string(to);
    m.to_key = to;
    m.from = "Sysop";
    m.from_ext = "1";
    m.from_key = 1;
    m.subject = subject_;
    return m;
  }
  std::string base() const { return dir_.file("MAIL"); }
  std::optional<uint32_t> find(const std::vector<testing_support::MessageShape>& messages,
                               uint16_t to = 5) {
    testing_support::BaseShape shape;
    shape.messages = messages;
    // The base is built anew at the same path on each call, so a loop over cases does not see
    // messages of the case before.
    testing_support::build_base(base(), shape);
    const SentLookup found = find_sent_today(base(), notice(to), today_, 10);
    EXPECT_EQ(found.failure, "");
    return found.number;
  }
  TempDir dir_;
};

TEST_F(AlreadySent, TodaysNoticeFromTheSenderWithTheSubject) {
  const uint32_t noon = kDay + 43200, yesterday = kDay - 3600;
  const std::string other_case = "YOUR ACCOUNT EXPIRES";  // same CRC, other text
  // This message carries the checksum of the wanted subject but another text. A lookup that
  // trusted the checksum would take it for the notice, so the subject in the header has to be
  // compared as well.
  testing_support::MessageShape forged = notice_shape(9, 5, 1, "Something else", noon);
  forged.subject_crc = notice_shape(9, 5, 1, subject_, noon).subject_crc;
  // The 16-bit key still says user 5 while the number in the header says 6; both have to agree.
  testing_support::MessageShape other_ext = notice_shape(9, 5, 1, subject_, noon);
  other_ext.fields[3].bytes = testing_support::bytes_of("6");
  // The report to a recipient whose number is the user's.
  testing_support::MessageShape report = notice_shape(9, 5, 1, subject_, noon);
  // Name and number are separate tests: the key and number fit user 5 here, and just the
  // recipient's name differs.
  report.fields[1].bytes = testing_support::bytes_of("Sysop Report");
  testing_support::MessageShape longer_subject = notice_shape(9, 5, 1, subject_, noon);
  // Adding a NUL makes the field one byte longer than the subject. Comparing it as a C string
  // would miss that; the lengths have to be equal too.
  longer_subject.fields[2].bytes.push_back(0);  // the subject and a NUL after it
  struct Case {
    const char* name;
    std::vector<testing_support::MessageShape> messages;
    std::optional<uint32_t> found;
  };
  const Case cases[] = {
      {"sent today", {notice_shape(7, 5, 1, subject_, noon)}, 7},
      {"sent at midnight", {notice_shape(7, 5, 1, subject_, kDay)}, 7},
      {"among later messages",
       {notice_shape(7, 5, 1, subject_, noon), notice_shape(8, 6, 1, subject_, noon + 1),
        notice_shape(9, 5, 2, "Hello", noon + 2)},
       7},
      {"another recipient", {notice_shape(7, 6, 1, subject_, noon)}, std::nullopt},
      {"another sender", {notice_shape(7, 5, 2, subject_, noon)}, std::nullopt},
      {"another subject", {notice_shape(7, 5, 1, "Welcome", noon)}, std::nullopt},
      {"subject in other case", {notice_shape(7, 5, 1, other_case, noon)}, std::nullopt},
      {"same CRC, other subject", {forged}, std::nullopt},
      {"other recipient number in the header", {other_ext}, std::nullopt},
      {"other recipient name in the header", {report}, std::nullopt},
      {"subject field longer than the subject", {longer_subject}, std::nullopt},
      {"sent yesterday", {notice_shape(7, 5, 1, subject_, yesterday)}, std::nullopt},
      {"sent tomorrow", {notice_shape(7, 5, 1, subject_, kDay + 86400)}, std::nullopt},
      // Index times out of order (a clock stepped back): an older entry
      // among today's does not end the look.
      {"behind an older entry",
       {notice_shape(7, 5, 1, subject_, noon), notice_shape(8, 6, 1, subject_, yesterday),
        notice_shape(9, 6, 1, subject_, noon)},
       7},
      {"behind an entry two days old",
       {notice_shape(7, 5, 1, subject_, noon), notice_shape(8, 6, 1, subject_, kDay - 2 * 86400),
        notice_shape(9, 6, 1, subject_, noon)},
       7},
      {"empty base", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find(c.messages), c.found);
  }
}

// Only today's entries are read, from the end: a long history costs no
// more reads than a short one.
TEST_F(AlreadySent, ReadsOnlyTodaysEntries) {
  std::vector<testing_support::MessageShape> messages;
  // These 3000 notices to user 5 are stamped between 99999 and 97000 seconds before today's
  // midnight, more than a day earlier, so none may be found. The one message of today goes to user
  // 6.
  for (uint32_t i = 1; i <= 3000; ++i) {
    messages.push_back(notice_shape(i, 5, 1, subject_, kDay - 100000 + i));
  }
  messages.push_back(notice_shape(3001, 6, 1, subject_, kDay + 10));
  testing_support::BaseShape shape;
  shape.messages = messages;
  testing_support::build_base(base(), shape);
  for (const uint16_t to : {5, 6}) {
    InjectFault counting(Call::pread, 1000000, EIO);  // counts the reads, never fires
    const SentLookup found = find_sent_today(base(), notice(to), today_, 10);
    EXPECT_EQ(found.number, to == 6 ? std::optional<uint32_t>(3001) : std::nullopt);
    // Reading entry by entry would take over 3000 reads. The limit of 20 leaves room for headers
    // and status without allowing that.
    EXPECT_LT(counting.calls(), 20);
  }
}

// A run reads the base once: today's entries many to a read (an entry is
// found on either side of a piece's edge) and each candidate's header once;
// every lookup after that reads nothing.
TEST_F(AlreadySent, ManyEntriesOfTodayAreReadInPiecesOnce) {
  constexpr uint32_t kMessages = 7001;
  // This is how many index entries of 20 bytes go into a read of 65536 bytes: 3276. The 7001
  // entries therefore need three pieces, two full ones and one of 449.
  constexpr uint32_t kPiece = 65536 / 20;
  std::vector<testing_support::MessageShape> messages;
  messages.push_back(notice_shape(1, 9, 1, subject_, kDay - 10));
  for (uint32_t i = 2; i <= kMessages; ++i) {
    // Users are numbered 100 + i, so a lookup by recipient points to exactly one message and can't
    // hit users 5 or 9.
    messages.push_back(notice_shape(i, static_cast<uint16_t>(100 + i), 1, subject_, kDay + i));
  }
  messages[1] = notice_shape(2, 5, 1, subject_, kDay + 2);  // the first of today's entries
  testing_support::BaseShape shape;
  shape.messages = messages;
  testing_support::build_base(base(), shape);
  notifier::SentNotices sent(notice(5));
  {
    InjectFault counting(Call::pread, 100000000, EIO);  // counts the reads, never fires
    EXPECT_EQ(sent.load(base(), today_.start, today_.end, 10), "");
    // The base header and the status, three pieces of the index, and one
    // read per candidate's header.
    EXPECT_LE(counting.calls(), static_cast<int>(2 + 3 + kMessages - 1));
  }
  // Pieces are counted from the end of the index: 7001 - 3276 + 1 = 3726 is the first entry of the
  // last piece and 3725 the last entry of the one before. An entry lost or read twice at the edge
  // would show up in these two lookups.
  const uint32_t edge = kMessages - kPiece + 1;  // the number at the last piece's first entry
  const struct {
    uint16_t to;
    std::optional<uint32_t> found;
  } cases[] = {{5, 2},
               {static_cast<uint16_t>(100 + edge), edge},
               {static_cast<uint16_t>(100 + edge - 1), edge - 1},
               {100 + kMessages, kMessages},
               {9, std::nullopt}};  // yesterday's
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    InjectFault counting(Call::pread, 1000000, EIO);
    const auto found = sent.newest(notice(c.to), today_.start, today_.end);
    EXPECT_EQ(found ? std::optional<uint32_t>(found->number) : std::nullopt, c.found);
    EXPECT_EQ(counting.calls(), 0);
  }
}

// Only published messages count: an index entry an interrupted add left
// beyond the status's message_count (its header written, its status not) is
// never taken for today's notice.
TEST_F(AlreadySent, EntryBeyondTheStatusCountIsNotSent) {
  testing_support::BaseShape shape;
  shape.messages = {notice_shape(1, 6, 1, subject_, kDay + 60),
                    notice_shape(2, 5, 1, subject_, kDay + 120)};
  testing_support::build_base(base(), shape);
  // Before the count is changed the notice is found, which shows that the count alone makes the
  // difference later.
  EXPECT_EQ(find_sent_today(base(), notice(5), today_, 10).number, 2u);
  testing_support::Bytes header = testing_support::read_file(base() + ".SHD");
  ASSERT_GE(header.size(), 16u);
  // The count is stored low byte first in bytes 12 to 15, so 1, 0, 0, 0 means one message. The
  // index still holds both entries.
  header[12] = 1;  // message_count 1: the second entry was never published
  header[13] = header[14] = header[15] = 0;
  testing_support::write_file(base() + ".SHD", header);
  const SentLookup found = find_sent_today(base(), notice(5), today_, 10);
  EXPECT_EQ(found.failure, "");
  EXPECT_EQ(found.number, std::nullopt);
  EXPECT_EQ(find_sent_today(base(), notice(6), today_, 10).number, 1u);
}

// The look reads back past today by the margin and ends only at a run of
// entries older than that, so stamps out of order never hide today's notice,
// and a long history is not read to its start.
TEST_F(AlreadySent, LookEndsOnlyAtARunOfEntriesOlderThanTheMargin) {
  const uint32_t inside = kDay - 6 * 86400;   // within the margin
  const uint32_t outside = kDay - 8 * 86400;  // older than the margin
  // Today's notice is number 1 and stands at the front, behind `count` entries to another user.
  // The index is read from the end, so the old entries are met first and the look has to pass them
  // to reach it.
  const auto after_todays_notice = [&](uint32_t time, uint32_t count) {
    std::vector<testing_support::MessageShape> messages = {
        notice_shape(1, 5, 1, subject_, kDay + 60)};
    for (uint32_t i = 0; i < count; ++i) {
      messages.push_back(notice_shape(2 + i, 6, 1, subject_, time));
    }
    return messages;
  };
  // Taking the limit from the notifier's own constant keeps the two boundary cases right if it is
  // changed: one entry fewer still reaches the notice, the full run stops before it.
  const uint32_t ends = notifier::kOldEntriesThatEndTheLook;
  const struct {
    const char* name;
    std::vector<testing_support::MessageShape> messages;
    std::optional<uint32_t> found;
  } cases[] = {
      {"a week of entries within the margin", after_todays_notice(inside, 500), 1},
      {"one short of the run that ends the look", after_todays_notice(outside, ends - 1), 1},
      {"the run that ends the look", after_todays_notice(outside, ends), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find(c.messages), c.found);
  }
}

// What the run posts is added; lookups take the newest in the window asked.
TEST_F(AlreadySent, PostedNoticesAreAddedAndTheNewestIsFound) {
  testing_support::BaseShape shape;
  shape.messages = {notice_shape(1, 5, 1, subject_, kDay - 3 * 86400),
                    notice_shape(2, 5, 1, subject_, kDay + 60)};
  testing_support::build_base(base(), shape);
  notifier::SentNotices sent(notice(5));
  // The window loaded must cover the widest one asked for later. It starts five days back, so the
  // notice of three days ago is held as well as today's.
  ASSERT_EQ(sent.load(base(), kDay - 5 * 86400, today_.end, 10), "");
  EXPECT_TRUE(sent.loaded());
  const auto number = [&](int64_t since, int64_t until) -> std::optional<uint32_t> {
    const auto found = sent.newest(notice(5), since, until);
    return found ? std::optional<uint32_t>(found->number) : std::nullopt;
  };
  EXPECT_EQ(number(kDay - 5 * 86400, today_.end), 2u);
  // The end of the window is left out, so today's message at kDay + 60 is not considered and the
  // older one is the newest. Starting two days back leaves out that one too.
  EXPECT_EQ(number(kDay - 5 * 86400, kDay), 1u);
  EXPECT_EQ(number(kDay - 2 * 86400, kDay), std::nullopt);
  // The new notice is added in memory and found without another load. It is an hour after midnight
  // and so newer than message 2, which was stamped one minute after.
  sent.add(notice(5), 9, kDay + 3600);
  EXPECT_EQ(number(today_.start, today_.end), 9u);
  msgbase::TextMessage other = notice(5);
  other.to = "Someone else";  // the same key, another recipient name
  EXPECT_EQ(sent.newest(other, today_.start, today_.end), std::nullopt);
}

// A status that counts more entries than P.SID holds: only whole entries
// in the file are read (a P.SID never made is made, as the posting would).
TEST_F(AlreadySent, BaseWithoutAnIndexHoldsNoNotice) {
  testing_support::BaseShape shape;
  shape.messages = {notice_shape(1, 5, 1, subject_, kDay + 60)};
  testing_support::build_base(base(), shape);
  // The status still counts one message, yet there is no index to find it in. This is treated as a
  // base without notices and not as a failure.
  std::filesystem::remove(base() + ".SID");
  const SentLookup found = find_sent_today(base(), notice(5), today_, 10);
  EXPECT_EQ(found.failure, "");
  EXPECT_EQ(found.number, std::nullopt);
  EXPECT_EQ(std::filesystem::file_size(base() + ".SID"), 0u);
}

TEST_F(AlreadySent, MissingOrUnusableBase) {
  const SentLookup missing = find_sent_today(base(), notice(5), today_, 10);
  EXPECT_EQ(missing.failure, "there is no message base at " + base() + " (" + base() +
                                 ".SHD does not exist); make one with: mbtool create " + base());
  EXPECT_FALSE(missing.number);
  // Looking for a base that does not exist must not leave new files behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  // The text is 27 bytes, so the refusal comes from the wrong signature and not from a file that
  // is too short.
  testing_support::write_text(base() + ".SHD", "not a base, and long enough");
  const SentLookup not_base = find_sent_today(base(), notice(5), today_, 10);
  EXPECT_EQ(not_base.failure, base() + ".SHD is not a message base (wrong signature)");
  // The name is found case-insensitively, as the library finds it.
  TempDir lower;
  testing_support::BaseShape shape;
  shape.messages = {notice_shape(4, 5, 1, subject_, kDay + 5)};
  testing_support::build_base(lower.file("mail"), shape);
  // The files are named "mail" and asked for as "MAIL". An empty reason means that the base is
  // there.
  EXPECT_EQ(notifier::missing_base_reason(lower.file("MAIL")), "");
}

}  // namespace
