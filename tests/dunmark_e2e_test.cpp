// The notifier as a program: a scratch BBS directory with DUNMRK.CFG,
// USER.DAT, a notice text and an e-mail base; the console, DUNMRK.SSS and
// every byte added to the base are checked against what the run must do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "msgbase/format.h"
#include "notifier/delivery.h"
#include "notifier/run.h"
#include "tests/support/base_builder.h"
#include "tests/support/faults.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::Bytes;
using testing_support::read_file;
using testing_support::read_text;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;
using testing_support::write_text;

constexpr size_t kRecord = 834;
const std::string kSubject = "Your Account Expires";
const std::string kNotice =
    "Dear user,\r\n\r\nyour subscription to this board runs out soon. Please call the sysop "
    "to renew it before the date shown in the header of this message; after it your "
    "account falls back to guest access and your mail is kept for thirty days.\r\n\r\n"
    "Thank you for calling!\r\n";  // > 254 bytes: two data blocks

// ---------------------------------------------------------------- local time

// Sets TZ in this process for its lifetime (the program gets it by env).
class LocalZone {
 public:
  explicit LocalZone(const std::string& tz) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved_ = old;
    setenv("TZ", tz.c_str(), 1);
    tzset();
  }
  ~LocalZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

struct tm local(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

// hour:minute local time on the day `days` from today.
uint32_t day_from_today(int days, int hour, int minute) {
  struct tm tm = local(time(nullptr));
  tm.tm_mday += days;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<uint32_t>(mktime(&tm));
}

std::string mdy(time_t t) {
  const struct tm tm = local(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
  return buf;
}

std::string todays_date_line(time_t t) {
  const struct tm tm = local(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "Todays Date: %s %02d:%02d\r\n\r\n", mdy(t).c_str(), tm.tm_hour,
                tm.tm_min);
  return buf;
}

std::string hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// ---------------------------------------------------------------- the files

std::string user_record(const std::string& alias, const std::string& real,
                        const std::string& expiry, const std::string& flags) {
  std::string r(kRecord, '.');
  auto put = [&r](size_t at, const std::string& text) { r.replace(at, text.size(), text); };
  put(0, alias.size() < 25 ? alias + "\x03" : alias);
  put(25, real.size() < 25 ? real + "\x03" : real);
  put(370, expiry);
  put(378, "99");  // after the 8 digits: never part of the value
  put(538, flags);
  put(546, "77");
  return r;
}

struct ConfigValues {
  std::string zone = "LON";
  std::string data_dir = ".";
  std::string mail_dir = ".";
  std::string days = "7";
  std::string sender = "System Operator";
  std::string sender_number = "1";
  std::string report_name = "Sysop";
  std::string report_number = "3";
  std::string subject = kSubject;
  std::string notice = "NOTICE.TXT";
};

std::string config_text(const ConfigValues& v) {
  std::vector<std::string> lines(24);
  for (int i = 0; i < 24; ++i) lines[i] = "; comment line " + std::to_string(i + 1);
  lines[2] = v.zone;
  lines[4] = "/unused";
  lines[6] = v.data_dir;
  lines[8] = v.mail_dir;
  lines[11] = v.days;
  lines[13] = v.sender;
  lines[15] = v.sender_number;
  lines[17] = v.report_name;
  lines[19] = v.report_number;
  lines[21] = v.subject;
  lines[23] = v.notice;
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::string user_lines(unsigned number, const std::string& real, const std::string& alias,
                       const std::string& date, unsigned days, const std::string& end) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "Sent E-Mail to user: %u%sReal Name: %s%sAlias: %s%sWill expire on: %s in %u "
                "days%s",
                number, end.c_str(), real.c_str(), end.c_str(), alias.c_str(), end.c_str(),
                date.c_str(), days, end.c_str());
  return buf;
}

// The five console lines of a selected user.
std::string console_user(unsigned number, const std::string& real, const std::string& alias,
                         const std::string& date, unsigned days) {
  std::string text = user_lines(number, real, alias, date, days, "\r\n");
  return "Sending" + text.substr(4) + "\r\n";
}

// The five report lines of a selected user.
std::string report_user(unsigned number, const std::string& real, const std::string& alias,
                        const std::string& date, unsigned days) {
  return user_lines(number, real, alias, date, days, "\r\n") + "\r\n";
}

const char kCredit[] = "Sent by Dunmark v1.00\r\n\r\n";
const char kBanner[] = "\nDunmark v1.00\n";

// ---------------------------------------------------------------- the base

uint16_t u16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
uint32_t u32(const Bytes& b, size_t at) {
  return u16(b, at) | (uint32_t{u16(b, at + 2)} << 16);
}

uint16_t crc_xmodem(const std::string& text) {
  uint16_t crc = 0;
  for (unsigned char c : text) {
    crc ^= static_cast<uint16_t>(c << 8);
    for (int i = 0; i < 8; ++i) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct Files {
  Bytes shd, sdt, sid, sda, sha;
  bool sch = false;
};

Files load(const std::string& base) {
  Files f;
  f.shd = read_file(base + ".SHD");
  f.sdt = read_file(base + ".SDT");
  f.sid = read_file(base + ".SID");
  f.sda = read_file(base + ".SDA");
  f.sha = read_file(base + ".SHA");
  f.sch = testing_support::file_exists(base + ".SCH");
  return f;
}

struct Posted {
  std::string to, to_ext, from, from_ext, subject;
  uint16_t to_key = 0, from_key = 0;
  std::string text;
};

// Checks index entry `position` and the header and data it points to, down
// to the fill bytes; `zone` is the configured zone word and the times lie
// in [t0, t1]. Returns the data blocks and header blocks used.
std::pair<uint32_t, uint32_t> expect_message(const Files& f, size_t position, uint32_t number,
                                             const Posted& p, uint16_t zone, uint32_t t0,
                                             uint32_t t1) {
  SCOPED_TRACE("message " + std::to_string(number));
  const size_t e = 20 * position;
  EXPECT_GE(f.sid.size(), e + 20);
  if (f.sid.size() < e + 20) return {0, 0};
  EXPECT_EQ(u16(f.sid, e + 0), p.to_key);
  EXPECT_EQ(u16(f.sid, e + 2), p.from_key);
  EXPECT_EQ(u16(f.sid, e + 4), crc_xmodem(lower(p.subject)));
  EXPECT_EQ(u16(f.sid, e + 6), 0);
  const uint32_t h = u32(f.sid, e + 8);
  EXPECT_EQ(u32(f.sid, e + 12), number);
  const uint32_t index_time = u32(f.sid, e + 16);

  const std::vector<std::pair<uint16_t, std::string>> fields = {
      {0x30, p.to}, {0x34, p.to_ext}, {0x00, p.from}, {0x04, p.from_ext}, {0x60, p.subject}};
  uint32_t length = 70 + 10;
  for (const auto& field : fields) length += 4 + static_cast<uint32_t>(field.second.size());
  const uint32_t header_blocks = (length + 255) / 256;
  EXPECT_EQ((h - 32) % 256, 0u);
  EXPECT_GE(f.shd.size(), size_t{h} + 256 * header_blocks);
  if (f.shd.size() < size_t{h} + 256 * header_blocks) return {0, 0};
  EXPECT_EQ(Bytes(f.shd.begin() + h, f.shd.begin() + h + 4), (Bytes{'S', 'H', 'D', 0x1A}));
  EXPECT_EQ(u16(f.shd, h + 4), 0);      // kind
  EXPECT_EQ(u16(f.shd, h + 6), 0x110);  // version
  EXPECT_EQ(u16(f.shd, h + 8), length);
  EXPECT_EQ(u16(f.shd, h + 10), 0);  // attr
  EXPECT_EQ(u32(f.shd, h + 12), 0u);
  EXPECT_EQ(u32(f.shd, h + 16), 0u);
  const uint32_t written = u32(f.shd, h + 20), imported = u32(f.shd, h + 26);
  EXPECT_GE(written, t0);
  EXPECT_LE(written, imported);
  EXPECT_LE(imported, t1);
  EXPECT_EQ(index_time, imported);
  EXPECT_EQ(u16(f.shd, h + 24), zone);
  EXPECT_EQ(u16(f.shd, h + 30), zone);
  EXPECT_EQ(u32(f.shd, h + 32), number);
  for (size_t i = 36; i < 64; ++i) EXPECT_EQ(f.shd[h + i], 0) << "header byte " << i;
  const uint32_t d = u32(f.shd, h + 64);
  EXPECT_EQ(u16(f.shd, h + 68), 1);  // one data field
  EXPECT_EQ(u16(f.shd, h + 70), 0);  // DF_TEXT_BODY
  EXPECT_EQ(u32(f.shd, h + 72), 0u);
  const uint32_t body_length = static_cast<uint32_t>(p.text.size()) + 2;
  EXPECT_EQ(u32(f.shd, h + 76), body_length);
  size_t at = h + 80;
  for (const auto& [type, text] : fields) {
    EXPECT_EQ(u16(f.shd, at), type);
    EXPECT_EQ(u16(f.shd, at + 2), text.size());
    EXPECT_EQ(std::string(f.shd.begin() + at + 4, f.shd.begin() + at + 4 + text.size()), text);
    at += 4 + text.size();
  }
  for (; at < h + 256 * header_blocks; ++at) EXPECT_EQ(f.shd[at], 0) << "fill at " << at;
  for (uint32_t b = 0; b < header_blocks; ++b) {
    EXPECT_EQ(f.sha.at((h - 32) / 256 + b), 1);
  }

  const uint32_t data_blocks = (body_length + 255) / 256;
  EXPECT_EQ(d % 256, 0u);
  EXPECT_GE(f.sdt.size(), size_t{d} + 256 * data_blocks);
  if (f.sdt.size() < size_t{d} + 256 * data_blocks) return {0, 0};
  Bytes expected(256 * data_blocks, 0);
  std::copy(p.text.begin(), p.text.end(), expected.begin() + 2);
  EXPECT_EQ(Bytes(f.sdt.begin() + d, f.sdt.begin() + d + expected.size()), expected);
  for (uint32_t b = 0; b < data_blocks; ++b) EXPECT_EQ(u16(f.sda, 2 * (d / 256 + b)), 1);
  return {data_blocks, header_blocks};
}

// The status of P.SHD: last_number and message_count.
std::pair<uint32_t, uint32_t> counts(const Files& f) {
  return {u32(f.shd, 8), u32(f.shd, 12)};
}

// ---------------------------------------------------------------- fixture

class Dunmark : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.file(name); }
  std::string base() const { return dir_.file("MAIL"); }

  void write_config(const ConfigValues& v) { write_text(path("DUNMRK.CFG"), config_text(v)); }
  void write_users(const std::vector<std::string>& records, const std::string& tail = "") {
    std::string all;
    for (const std::string& r : records) all += r;
    write_text(path("USER.DAT"), all + tail);
  }
  // An empty base as a base creation leaves it (limits carried along).
  void create_base() {
    testing_support::BaseShape shape;
    msgbase::BaseStatus status;
    status.header_base = 32;
    status.limit1 = 500;
    status.limit2 = 30;
    status.limit3 = 7;
    shape.status = status;
    testing_support::build_base(base(), shape);
  }

  // Runs the program under `tz`; t0 and t1 bracket the run.
  RunResult run(const std::string& tz) {
    t0_ = static_cast<uint32_t>(time(nullptr));
    RunResult r = testing_support::run_program({DUNMARK_BIN}, dir_.path(), {"TZ=" + tz});
    t1_ = static_cast<uint32_t>(time(nullptr));
    return r;
  }

  // The console with its date line checked and replaced by "<date>".
  std::string console_without_date(const std::string& out) {
    const size_t at = out.find("Todays Date: ");
    if (at == std::string::npos) return out;
    const size_t end = out.find("\r\n\r\n", at);
    EXPECT_NE(end, std::string::npos);
    const std::string line = out.substr(at, end + 4 - at);
    EXPECT_TRUE(line == todays_date_line(t0_) || line == todays_date_line(t1_)) << line;
    return out.substr(0, at) + "<date>" + out.substr(end + 4);
  }

  // True when the local day changed during the run (dates would disagree).
  bool crossed_midnight() const { return mdy(t0_) != mdy(t1_) || mdy(start_) != mdy(t1_); }

  TempDir dir_;
  time_t start_ = time(nullptr);
  uint32_t t0_ = 0, t1_ = 0;
};

// ------------------------------------------------ selection and the postings

struct Zone {
  const char* tz;
  const char* code;
  uint16_t word;
};

void PrintTo(const Zone& zone, std::ostream* os) {
  *os << zone.tz << " " << zone.code;
}

class DunmarkZones : public Dunmark, public ::testing::WithParamInterface<Zone> {};

TEST_P(DunmarkZones, SelectsExactDistancesAndPostsEveryMessage) {
  const Zone zone = GetParam();
  LocalZone local_zone(zone.tz);
  ConfigValues config;
  config.zone = zone.code;
  write_config(config);
  write_text(path("NOTICE.TXT"), kNotice);
  create_base();

  const uint32_t plus7_early = day_from_today(7, 0, 1), plus7_late = day_from_today(7, 23, 59);
  const uint32_t minus7 = day_from_today(-7, 0, 1);
  const std::string name25 = "ABCDEFGHIJKLMNOPQRSTUVWXY", real25 = "abcdefghijklmnopqrstuvwxy";
  write_users(
      {
          user_record("Early Bird", "Alice Early", hex8(plus7_early), "00000000"),  // 1
          user_record("Late Owl", "Bob Late", hex8(plus7_late), "00000000"),        // 2
          user_record("Past Due", "Carol Past", hex8(minus7), "00000000"),          // 3
          user_record("Too Soon", "Dan Soon", hex8(day_from_today(6, 23, 59)), "00000000"),
          user_record("Too Late", "Eve Late", hex8(day_from_today(8, 0, 1)), "00000000"),
          user_record("Deleted", "Fay Gone", hex8(plus7_early), "00000001"),
          user_record("Inactive", "Gus Idle", hex8(plus7_early), "00000040"),
          user_record("Both", "Hal Both", hex8(plus7_early), "0000004F"),
          user_record("Flag Two", "Ida Two", hex8(plus7_late), "00000002"),  // 9
          user_record("No Expiry", "Jo None", "00000000", "00000000"),
          user_record("Negative", "Kim Neg", "80000001", "00000000"),
          user_record("Spaced", "Lou Space", " " + hex8(plus7_early).substr(1), "00000000"),
          user_record(name25, real25, hex8(plus7_early), "00000000"),  // 13
      },
      user_record("Partial", "Max Part", hex8(plus7_early), "00000000").substr(0, 700));

  const RunResult r = run(zone.tz);
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  const std::string later = mdy(plus7_early), earlier = mdy(minus7);
  const std::string opening = "Opening ./MAIL\r\n";
  EXPECT_EQ(console_without_date(r.out),
            std::string(kBanner) + "\n" + "<date>" +
                console_user(1, "Alice Early", "Early Bird", later, 7) + opening +
                console_user(2, "Bob Late", "Late Owl", later, 7) + opening +
                console_user(3, "Carol Past", "Past Due", earlier, 7) + opening +
                console_user(9, "Ida Two", "Flag Two", later, 7) + opening +
                console_user(13, real25, name25, later, 7) + opening + opening + "\nDone.\n");
  const std::string report =
      std::string(kCredit) + report_user(1, "Alice Early", "Early Bird", later, 7) +
      report_user(2, "Bob Late", "Late Owl", later, 7) +
      report_user(3, "Carol Past", "Past Due", earlier, 7) +
      report_user(9, "Ida Two", "Flag Two", later, 7) + report_user(13, real25, name25, later, 7);
  EXPECT_EQ(read_text(path("DUNMRK.SSS")), report);

  const Files f = load(base());
  EXPECT_EQ(counts(f), (std::pair<uint32_t, uint32_t>{6, 6}));
  EXPECT_EQ(Bytes(f.shd.begin(), f.shd.begin() + 8),
            (Bytes{'S', 'M', 'B', 0x1A, 0x10, 0x01, 32, 0}));
  EXPECT_EQ(u32(f.shd, 16), 32u);
  EXPECT_EQ(u32(f.shd, 20), 500u);
  EXPECT_EQ(u32(f.shd, 24), 30u);
  EXPECT_EQ(u16(f.shd, 28), 7u);
  EXPECT_EQ(u16(f.shd, 30), 0u);
  EXPECT_EQ(f.sid.size(), 6u * 20);
  EXPECT_FALSE(f.sch);

  const std::pair<unsigned, std::string> notices[] = {
      {1, "Early Bird"}, {2, "Late Owl"}, {3, "Past Due"}, {9, "Flag Two"}, {13, name25}};
  uint32_t data_blocks = 0, header_blocks = 0, number = 0;
  for (const auto& [user, alias] : notices) {
    const Posted p{alias,
                   std::to_string(user),
                   "System Operator",
                   "1",
                   kSubject,
                   static_cast<uint16_t>(user),
                   1,
                   kNotice};
    const auto [d, h] = expect_message(f, number, number + 1, p, zone.word, t0_, t1_);
    data_blocks += d;
    header_blocks += h;
    ++number;
  }
  const Posted report_message{"Sysop", "3", "Sysop", "3", kSubject, 3, 3, report};
  const auto [d, h] = expect_message(f, number, number + 1, report_message, zone.word, t0_, t1_);
  data_blocks += d;
  header_blocks += h;
  // Everything appended, nothing else: the tables and files end where the
  // messages end.
  EXPECT_EQ(f.sda.size(), 2u * data_blocks);
  EXPECT_EQ(f.sha.size(), header_blocks);
  EXPECT_EQ(f.sdt.size(), 256u * data_blocks);
  EXPECT_EQ(f.shd.size(), 32u + 256u * header_blocks);
}

INSTANTIATE_TEST_SUITE_P(Zones, DunmarkZones,
                         ::testing::Values(Zone{"UTC", "LON", 0x1000},
                                           Zone{"Asia/Kolkata", "BOM", 0x114A},
                                           Zone{"America/St_Johns", "est", 0x412C}),
                         [](const auto& info) { return std::string(info.param.code); });

TEST_F(Dunmark, AppendsAfterTheMessagesOfAnExistingBase) {
  LocalZone local_zone("UTC");
  ConfigValues config;
  config.days = "0";
  write_config(config);
  write_text(path("NOTICE.TXT"), "");
  testing_support::BaseShape shape;
  shape.messages = {
      testing_support::text_message(40, "Someone", "Else", "Hello", std::string(300, 'h')),
      testing_support::text_message(41, "Else", "Someone", "Re: Hello", "short"),
  };
  shape.extra_header_entries = 2;  // freed blocks at the end stay unused
  testing_support::build_base(base(), shape);
  const Files before = load(base());
  write_users({user_record("Today", "Tess Today", hex8(day_from_today(0, 0, 1)), "00000000")});

  const RunResult r = run("UTC");
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(r.status, 0);
  const Files f = load(base());
  EXPECT_EQ(counts(f), (std::pair<uint32_t, uint32_t>{43, 4}));
  // Bytes of existing messages are untouched; only the status changed.
  auto same_prefix = [](const Bytes& now, const Bytes& old, size_t from) {
    ASSERT_GE(now.size(), old.size());
    EXPECT_TRUE(std::equal(old.begin() + from, old.end(), now.begin() + from));
  };
  same_prefix(f.shd, before.shd, 32);
  EXPECT_TRUE(std::equal(before.shd.begin(), before.shd.begin() + 8, f.shd.begin()));
  same_prefix(f.sdt, before.sdt, 0);
  same_prefix(f.sid, before.sid, 0);
  same_prefix(f.sda, before.sda, 0);
  same_prefix(f.sha, before.sha, 0);

  const Posted notice{"Today", "1", "System Operator", "1", kSubject, 1, 1, ""};
  expect_message(f, 2, 42, notice, 0x1000, t0_, t1_);
  // The empty text is one block: the prefix word and 254 zeros, placed
  // after the table's end, as is the header after the free entries.
  EXPECT_EQ(u32(f.shd, u32(f.sid, 40 + 8) + 64), before.sda.size() / 2 * 256);
  EXPECT_EQ(u32(f.sid, 40 + 8), 32 + 256 * before.sha.size());
  EXPECT_EQ(u32(f.sid, 60 + 12), 43u);
}

TEST_F(Dunmark, NegativeDaysSelectNobodyAndLeaveTheBaseAlone) {
  LocalZone local_zone("UTC");
  ConfigValues config;
  config.days = "-7";
  write_config(config);
  write_users({user_record("Past", "Pat", hex8(day_from_today(-7, 12, 0)), "00000000"),
               user_record("Future", "Fu", hex8(day_from_today(7, 12, 0)), "00000000")});
  const RunResult r = run("UTC");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(console_without_date(r.out), std::string(kBanner) + "\n<date>\nDone.\n");
  EXPECT_EQ(read_text(path("DUNMRK.SSS")), kCredit);
  EXPECT_FALSE(testing_support::file_exists(base() + ".SHD"));
}

// ------------------------------------------------------- conditions that stop

TEST_F(Dunmark, ConditionsThatEndTheRun) {
  struct Case {
    const char* name;
    std::optional<ConfigValues> config;
    bool users;
    std::string console;
  };
  ConfigValues no_dirs;
  no_dirs.mail_dir = "";
  ConfigValues missing_dir;
  missing_dir.data_dir = "./nowhere";
  const Case cases[] = {
      {"missing config", std::nullopt, true,
       std::string(kBanner) + "\nError opening DUNMRK.CFG\r\n"},
      {"empty directory", no_dirs, true,
       std::string(kBanner) + "\nFile path(s) not specified DUNMRK.CFG\n"},
      {"missing user file", ConfigValues{}, false,
       std::string(kBanner) + "\nError opening ./USER.DAT\n"},
      {"user file in a missing directory", missing_dir, true,
       std::string(kBanner) + "\nError opening ./nowhere/USER.DAT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.config) write_text(dir.file("DUNMRK.CFG"), config_text(*c.config));
    if (c.users) write_text(dir.file("USER.DAT"), "");
    const RunResult r = testing_support::run_program({DUNMARK_BIN}, dir.path(), {"TZ=UTC"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.console);
    EXPECT_FALSE(testing_support::file_exists(dir.file("DUNMRK.SSS")));
  }
}

TEST_F(Dunmark, UserFileHeldByAnotherProgram) {
  write_config(ConfigValues{});
  write_users({user_record("A", "B", "00000000", "00000000")});
  const int holder = ::open(path("USER.DAT").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  const RunResult r = run("UTC");
  ::close(holder);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "\a\r\nDNOPEN: USER FILE ACCESS DENIED\r\n\a\n\nError opening ./USER.DAT\n");
}

// A user file that can't be read, or a report that can't be written, is not
// a run that went well: the run still finishes, but says so and exits 1.
TEST_F(Dunmark, UnreadableUserFileEndsTheRunWithStatus1) {
  write_config(ConfigValues{});
  ASSERT_EQ(::mkdir(path("USER.DAT").c_str(), 0755), 0);
  const RunResult r = run("UTC");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(console_without_date(r.out),
            std::string(kBanner) + "\n<date>\nError reading ./USER.DAT: Is a directory\n\nDone.\n");
  EXPECT_EQ(read_text(path("DUNMRK.SSS")), kCredit);
}

TEST_F(Dunmark, UnwritableReportEndsTheRunWithStatus1) {
  if (!testing_support::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  write_config(ConfigValues{});
  write_users({user_record("A", "B", "00000000", "00000000")});
  ASSERT_EQ(::symlink("/dev/full", path("DUNMRK.SSS").c_str()), 0);
  const RunResult r = run("UTC");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(console_without_date(r.out),
            std::string(kBanner) +
                "\n<date>Error writing DUNMRK.SSS: No space left on device\r\n\nDone.\n");
}

TEST_F(Dunmark, LowerCaseFileNamesAreFound) {
  LocalZone local_zone("UTC");
  write_text(path("dunmrk.cfg"), config_text(ConfigValues{}));
  write_text(path("user.dat"), user_record("A", "B", "00000000", "00000000"));
  const RunResult r = run("UTC");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(console_without_date(r.out), std::string(kBanner) + "\n<date>\nDone.\n");
}

// ------------------------------------------------------- failed deliveries

TEST_F(Dunmark, MissingNoticeTextFailsEveryNoticeWithOneCause) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  create_base();
  const uint32_t due = day_from_today(7, 12, 0);
  write_users({user_record("One", "Una", hex8(due), "00000000"),
               user_record("Two", "Duo", hex8(due), "00000000")});
  const RunResult r = run("UTC");
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(r.status, 0);
  const std::string cause = "can't open NOTICE.TXT: No such file or directory";
  const std::string date = mdy(due);
  EXPECT_EQ(console_without_date(r.out),
            std::string(kBanner) + "\n<date>" + console_user(1, "Una", "One", date, 7) +
                "Opening ./MAIL\r\nNotice to user 1 not delivered: " + cause + "\r\n" +
                console_user(2, "Duo", "Two", date, 7) +
                "Opening ./MAIL\r\nNotice to user 2 not delivered: " + cause + "\r\n" +
                "Opening ./MAIL\r\n\nDone.\n");
  const std::string report = std::string(kCredit) + report_user(1, "Una", "One", date, 7) +
                             "Notice to user 1 not delivered: " + cause + "\r\n" +
                             report_user(2, "Duo", "Two", date, 7) +
                             "Notice to user 2 not delivered: " + cause + "\r\n";
  EXPECT_EQ(read_text(path("DUNMRK.SSS")), report);
  // Only the report was posted, and nothing was reserved for the notices.
  const Files f = load(base());
  EXPECT_EQ(counts(f), (std::pair<uint32_t, uint32_t>{1, 1}));
  const auto [d, h] = expect_message(f, 0, 1, {"Sysop", "3", "Sysop", "3", kSubject, 3, 3, report},
                                     0x1000, t0_, t1_);
  EXPECT_EQ(f.sda.size(), 2u * d);
  EXPECT_EQ(f.sha.size(), h);
}

TEST_F(Dunmark, MissingBaseGetsNothingPosted) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  write_text(path("NOTICE.TXT"), kNotice);
  const uint32_t due = day_from_today(7, 12, 0);
  write_users({user_record("One", "Una", hex8(due), "00000000")});
  const RunResult r = run("UTC");
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(r.status, 0);
  const std::string cause =
      "can't read the base status of ./MAIL.SHD: the file is too short (not a message base)";
  EXPECT_EQ(console_without_date(r.out),
            std::string(kBanner) + "\n<date>" + console_user(1, "Una", "One", mdy(due), 7) +
                "Opening ./MAIL\r\nNotice to user 1 not delivered: " + cause + "\r\n" +
                "Opening ./MAIL\r\nReport not delivered: " + cause + "\r\n\nDone.\n");
  EXPECT_EQ(read_text(path("DUNMRK.SSS")), std::string(kCredit) +
                                               report_user(1, "Una", "One", mdy(due), 7) +
                                               "Notice to user 1 not delivered: " + cause + "\r\n");
  const Files f = load(base());
  EXPECT_TRUE(f.shd.empty() && f.sdt.empty() && f.sid.empty());
  EXPECT_FALSE(testing_support::file_exists(base() + ".SDA"));
  EXPECT_FALSE(testing_support::file_exists(base() + ".SHA"));
}

TEST_F(Dunmark, NotABaseGetsNothingPosted) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  write_text(path("NOTICE.TXT"), kNotice);
  write_text(path("MAIL.SHD"), "This is not a message base at all.");
  write_users({user_record("One", "Una", hex8(day_from_today(7, 12, 0)), "00000000")});
  const RunResult r = run("UTC");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Notice to user 1 not delivered: ./MAIL.SHD is not a message base (wrong "
                       "signature)\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_text(path("MAIL.SHD")), "This is not a message base at all.");
  EXPECT_FALSE(testing_support::file_exists(base() + ".SDA"));
}

// Another program holds the status region for 15 seconds: the notice gives
// up after 10, the report (which starts about then) gets through once the
// region is free.
TEST_F(Dunmark, StatusRegionHeldPastTheTimeOut) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  write_text(path("NOTICE.TXT"), kNotice);
  create_base();
  const uint32_t due = day_from_today(7, 12, 0);
  write_users({user_record("One", "Una", hex8(due), "00000000")});

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open((base() + ".SHD").c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 32;
    const char ok = ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::sleep(15);
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  const RunResult r = run("UTC");
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";

  const std::string failed =
      "Notice to user 1 not delivered: can't lock the status region of ./MAIL.SHD: held by "
      "another program for 10 seconds";
  EXPECT_EQ(console_without_date(r.out),
            std::string(kBanner) + "\n<date>" + console_user(1, "Una", "One", mdy(due), 7) +
                "Opening ./MAIL\r\n" + failed + "\r\nOpening ./MAIL\r\n\nDone.\n");
  const std::string report =
      std::string(kCredit) + report_user(1, "Una", "One", mdy(due), 7) + failed + "\r\n";
  const Files f = load(base());
  EXPECT_EQ(counts(f), (std::pair<uint32_t, uint32_t>{1, 1}));
  const auto [d, h] = expect_message(f, 0, 1, {"Sysop", "3", "Sysop", "3", kSubject, 3, 3, report},
                                     0x1000, t0_, t1_);
  EXPECT_EQ(f.sda.size(), 2u * d);
  EXPECT_EQ(f.sha.size(), h);
}

// ------------------------------------------------ a write that fails midway

// Console output captured in memory.
struct Console {
  Console() : file(open_memstream(&data, &size)) {}
  ~Console() {
    std::fclose(file);
    std::free(data);
  }
  std::string text() {
    std::fflush(file);
    return std::string(data, size);
  }
  char* data = nullptr;
  size_t size = 0;
  std::FILE* file;
};

// Every write of the posting fails in turn with ENOSPC: the notice is then
// not delivered, the reason names the cause, and the base still reads back
// whole: status, index and the existing messages as they were.
TEST_F(Dunmark, FailingWriteLeavesTheBaseWhole) {
  testing_support::BaseShape shape;
  shape.messages = {testing_support::text_message(7, "Someone", "Else", "Hi", "existing text")};
  const std::string notice(5000, 'n');  // a body of several stream buffers
  write_text(path("NOTICE.TXT"), notice);

  Console console;
  notifier::RunState run;
  run.console = console.file;
  run.config.sender_name = "System Operator";
  run.config.sender_number = "1";
  run.config.subject = kSubject;
  run.config.notice_file = path("NOTICE.TXT");
  run.mail_path = base();
  run.user_number = 5;
  run.recipient = "Five";

  int body_failures = 0;
  bool delivered = false;
  for (int n = 1; n < 200 && !delivered; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    testing_support::build_base(base(), shape);
    const Files before = load(base());
    notifier::Delivery sent;
    bool fired = false;
    {
      testing_support::InjectFault fault(testing_support::Call::pwrite, n, ENOSPC);
      sent = notifier::deliver_notice(run);
      fired = fault.fired();
    }
    if (!fired) {
      EXPECT_TRUE(sent.ok) << sent.reason;
      delivered = true;
      break;
    }
    EXPECT_FALSE(sent.ok);
    EXPECT_NE(sent.reason.find("No space left on device"), std::string::npos) << sent.reason;
    if (sent.reason ==
        "can't write the message text to " + base() + ".SDT: No space left on device") {
      ++body_failures;
    }
    const Files f = load(base());
    EXPECT_EQ(counts(f), counts(before));
    EXPECT_EQ(f.sid, before.sid);
    EXPECT_TRUE(std::equal(before.shd.begin(), before.shd.end(), f.shd.begin()));
    EXPECT_TRUE(std::equal(before.sdt.begin(), before.sdt.end(), f.sdt.begin()));
    // Reserved blocks may stay reserved, never released or overwritten.
    EXPECT_TRUE(std::equal(before.sda.begin(), before.sda.end(), f.sda.begin()));
    EXPECT_TRUE(std::equal(before.sha.begin(), before.sha.end(), f.sha.begin()));
  }
  EXPECT_TRUE(delivered);
  EXPECT_GE(body_failures, 2);  // the first body write and at least one after it
  const Files f = load(base());
  EXPECT_EQ(counts(f), (std::pair<uint32_t, uint32_t>{8, 2}));
  expect_message(f, 1, 8, {"Five", "5", "System Operator", "1", kSubject, 5, 1, notice},
                 notifier::kDefaultZone, 0, 0xFFFFFFFF);
  EXPECT_NE(console.text().find("Opening " + base() + "\r\n"), std::string::npos);
}

}  // namespace
