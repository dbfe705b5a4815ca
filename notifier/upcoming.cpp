#include "notifier/upcoming.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>

#include "notifier/config.h"
#include "notifier/files.h"
#include "notifier/run.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/stream.h"

namespace notifier {
namespace {

// Code points of bytes 0x80-0xFF in code page 437.
constexpr uint16_t kHighHalf[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Days since 1 January of year 1 (proleptic Gregorian), for differences.
long day_number(const Date& d) {
  const long y = static_cast<long>(d.year) - 1;
  return y * 365 + y / 4 - y / 100 + y / 400 +
         static_cast<long>(day_of_year(d.day, d.month, d.year));
}

std::string field_text(const char* field) {
  return std::string(field, strnlen(field, UserRecord::kNameLength));
}

std::string padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

long days_from(const Date& today, const Date& date) {
  return day_number(date) - day_number(today);
}

void sort_upcoming(std::vector<UpcomingUser>& users) {
  std::stable_sort(users.begin(), users.end(), [](const UpcomingUser& a, const UpcomingUser& b) {
    const long da = day_number(a.expires), db = day_number(b.expires);
    return da != db ? da < db : a.user < b.user;
  });
}

std::string cp437_to_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const uint32_t cp = c < 0x80 ? c : kHighHalf[c - 0x80];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string upcoming_table(const std::vector<UpcomingUser>& users, bool terminal) {
  constexpr size_t kName = UserRecord::kNameLength;
  std::string out = " User  " + padded("Alias", kName) + "  " + padded("Real name", kName) +
                    "  Expires      Days\n";
  for (const UpcomingUser& u : users) {
    char number[24], date[16], days[24];
    std::snprintf(number, sizeof number, "%5lu", u.user);
    std::snprintf(date, sizeof date, "%02u/%02u/%04u", u.expires.month, u.expires.day,
                  u.expires.year);
    std::snprintf(days, sizeof days, "%6ld", u.days);
    const std::string alias = terminal ? terminal_safe(u.alias) : u.alias;
    const std::string real = terminal ? terminal_safe(u.real_name) : u.real_name;
    out += std::string(number) + "  " + padded(alias, kName) + "  " + padded(real, kName) + "  " +
           date + " " + days + (u.days < 0 ? "  expired" : "") + "\n";
  }
  return out;
}

std::string upcoming_json(const std::vector<UpcomingUser>& users) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const UpcomingUser& u : users) {
    char date[16];
    std::snprintf(date, sizeof date, "%04u-%02u-%02u", u.expires.year, u.expires.month,
                  u.expires.day);
    nlohmann::ordered_json entry;
    entry["user"] = u.user;
    entry["alias"] = cp437_to_utf8(u.alias);
    entry["real_name"] = cp437_to_utf8(u.real_name);
    entry["expires"] = date;
    entry["days"] = u.days;
    entry["expired"] = u.days < 0;
    list.push_back(std::move(entry));
  }
  return list.dump(2) + "\n";
}

int upcoming_main(int days, bool json, std::FILE* out, std::FILE* err) {
  platform::load_time_zone();
  NotifierConfig config;
  if (!read_config(config, err)) return kExitFailed;
  if (config.data_dir.empty()) {
    std::fputs("\nFile path(s) not specified DUNMRK.CFG\n", err);
    return kExitFailed;
  }
  const std::string user_path = join_path(config.data_dir, "USER.DAT");
  std::string reason;
  const int fd = share_open(user_path, OpenMode::read_only, err, &reason);
  std::unique_ptr<platform::Stream> stream;
  if (fd >= 0) {
    try {
      stream = std::make_unique<platform::Stream>(fd, platform::Stream::Mode::binary);
      stream->set_buffer(kUserStreamBuffer);
    } catch (const std::bad_alloc&) {
      if (!stream) platform::close_fd(fd);
      reason = "no memory for its buffer";
    }
  }
  if (!stream) {
    std::fprintf(err, "\nError opening %s: %s%s\n", user_path.c_str(), reason.c_str(),
                 working_directory_note(user_path).c_str());
    return kExitFailed;
  }
  const int64_t length = platform::file_length(stream->fd());
  const platform::LocalTime now = platform::local_time(platform::now());
  const Date today{now.day, now.month, now.year};

  std::vector<UpcomingUser> users;
  UserRecord record;
  bool read_failed = false;
  for (int64_t offset = 0; offset < length; offset += UserRecord::kSize) {
    if (stream->seek(offset, SEEK_SET) != 0) {
      read_failed = true;
      break;
    }
    if (!stream->read_item(record.bytes.data(), UserRecord::kSize)) {
      read_failed = stream->error();
      break;
    }
    uint32_t flags = 0, expiry = 0;
    decode_user_record(record, &flags, &expiry);
    if ((flags & USER_SKIP_MASK) != 0 || static_cast<int32_t>(expiry) <= 0) continue;
    const platform::LocalTime local = platform::local_time(expiry);
    if (!local.valid) continue;
    UpcomingUser u;
    u.expires = Date{local.day, local.month, local.year};
    u.days = days_from(today, u.expires);
    if (u.days > days || u.days < -days) continue;
    u.user = static_cast<unsigned long>(offset / UserRecord::kSize + 1);
    u.alias = field_text(record.alias());
    u.real_name = field_text(record.real_name());
    users.push_back(std::move(u));
  }
  if (read_failed) {
    std::fprintf(err, "\nError reading %s: %s%s\n", user_path.c_str(),
                 error_text(stream->error_code()).c_str(),
                 working_directory_note(user_path).c_str());
    return kExitFailed;
  }
  stream->close();
  sort_upcoming(users);
  const int out_fd = fileno(out);
  const std::string text =
      json ? upcoming_json(users) : upcoming_table(users, out_fd >= 0 && ::isatty(out_fd) == 1);
  std::fputs(text.c_str(), out);
  return std::fflush(out) == 0 ? kExitOk : kExitFailed;
}

}  // namespace notifier
