// Writes the demo board's user file: a dozen 834-byte records whose expiry
// dates lie at chosen distances from today (local time), so that a run with
// a days value of 7 selects some users and passes over the others.
//
//   make-demo-users [path]     (default USER.DAT in the current directory)
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "notifier/user_builder.h"

namespace {

struct DemoUser {
  const char* alias;
  const char* real_name;
  bool expires;    // false: the account never expires
  int days;        // expiry date, days from today
  uint32_t flags;  // 0x01 deleted, 0x40 inactive
  const char* note;
};

constexpr DemoUser kUsers[] = {
    {"SysOp", "Sam Sysop", false, 0, 0, "never expires"},
    {"NightOwl", "Nina Nightingale", true, 7, 0, "due"},
    {"Modem Max", "Max Baudot", true, 7, 0, "due"},
    {"Lurker", "Lou Quiet", true, -7, 0, "due (expired a week ago)"},
    {"Newbie", "Ned Newcomer", true, 30, 0, "not due"},
    {"Gamer", "Gail Doorway", true, 6, 0, "not due"},
    {"Poster", "Pete Message", true, 8, 0, "not due"},
    {"Ghost", "Gina Gone", true, 7, 0x01, "deleted, passed over"},
    {"Sleeper", "Sly Dozer", true, 7, 0x40, "inactive, passed over"},
    {"Veteran", "Vera Longtimer", true, 365, 0, "not due"},
    {"ShortCut", "Sid Hotkey", true, 7, 0x02, "due"},
    {"Visitor", "Vic Guest", false, 0, 0, "never expires"},
};

// Noon local time, `days` from today.
std::time_t noon_in(int days) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday += days;
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "USER.DAT";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "make-demo-users: can't create %s\n", path.c_str());
    return 1;
  }
  unsigned number = 0;
  for (const DemoUser& user : kUsers) {
    const std::time_t expiry = user.expires ? noon_in(user.days) : 0;
    const std::string record = notifier::UserRecordBuilder(' ')
                                   .alias(user.alias)
                                   .real_name(user.real_name)
                                   .expiry(static_cast<uint32_t>(expiry))
                                   .flags(user.flags)
                                   .str();
    out.write(record.data(), static_cast<std::streamsize>(record.size()));

    char date[16] = "-";
    if (user.expires) {
      std::tm tm{};
      localtime_r(&expiry, &tm);
      std::strftime(date, sizeof date, "%m/%d/%Y", &tm);
    }
    std::printf("user %2u  %-10s %-18s expires %-10s  %s\n", ++number, user.alias, user.real_name,
                date, user.note);
  }
  out.close();
  if (!out) {
    std::fprintf(stderr, "make-demo-users: can't write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
