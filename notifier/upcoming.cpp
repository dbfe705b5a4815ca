/*
 * Lists the users whose expiry date lies within a number of days of today, on either side.
 * upcoming_main reads the configuration, walks the user file record by record and gathers the
 * matching users in one vector. For JSON, that vector then gets its last notices from the message
 * base; it is sorted and turned into a single string, which is written at the very end, so a
 * failure on the way prints its message and no partial list.
 */
#include "notifier/upcoming.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>

#include "msgbase/cp437.h"
#include "notifier/config.h"
#include "notifier/delivery.h"
#include "notifier/files.h"
#include "notifier/run.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/stream.h"

namespace notifier {
namespace {

// A name may fill its field with no NUL behind it; strnlen stops at the field's 25 bytes and so
// does not run on into what follows.
std::string field_text(const char* field) {
  return std::string(field, strnlen(field, UserRecord::kNameLength));
}

std::string padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Sets each user's newest notice from the base of `config` (read once, for
// reading only). Empty, or why the base can't be read.
std::string find_last_notices(const NotifierConfig& config, std::vector<UpcomingUser>& users) {
  if (users.empty()) return "";
  std::vector<uint16_t> keys;
  // Keys are 16-bit, so a higher user number wraps here (65537 becomes 1) and merely adds a key to
  // load. The loop below passes over such users, which keeps them from being given the notice of
  // the user whose number they wrap to.
  for (const UpcomingUser& u : users) keys.push_back(static_cast<uint16_t>(u.user));
  SentNotices sent(notice_message(config, Recipient{}));
  const std::string base = join_path(config.mail_dir, "MAIL");
  const std::string failure = sent.load_all(base, keys, kBaseTimeout);
  if (!failure.empty()) return failure;
  for (UpcomingUser& u : users) {
    if (u.user > kMaxUserNumber) continue;
    Recipient to;
    to.user = u.user;
    to.user_number = static_cast<uint16_t>(u.user);
    to.alias = u.alias;
    u.last_notice =
        sent.newest(notice_message(config, to), kWholeBase, std::numeric_limits<int64_t>::max());
  }
  return "";
}

}  // namespace

void sort_upcoming(std::vector<UpcomingUser>& users) {
  std::stable_sort(users.begin(), users.end(), [](const UpcomingUser& a, const UpcomingUser& b) {
    // The count runs from b to a, so it is negative when a expires first: 3 March against 5 March
    // gives -2, and a goes ahead. Equal dates fall back to the user number.
    const long apart = days_from(b.expires, a.expires);
    return apart != 0 ? apart < 0 : a.user < b.user;
  });
}

std::string upcoming_table(const std::vector<UpcomingUser>& users, ConsoleKind console) {
  constexpr size_t kName = UserRecord::kNameLength;
  // The heading's widths must match the row formats below: 5 columns for the number, 10 for the
  // date, then a blank and 6 for the days.
  std::string out = " User  " + padded("Alias", kName) + "  " + padded("Real name", kName) +
                    "  Expires      Days\n";
  for (const UpcomingUser& u : users) {
    char number[24], date[16], days[24];
    std::snprintf(number, sizeof number, "%5lu", u.user);
    std::snprintf(date, sizeof date, "%02u/%02u/%04u", u.expires.month, u.expires.day,
                  u.expires.year);
    std::snprintf(days, sizeof days, "%6ld", u.days);
    // Names are padded by shown columns, not bytes: a character that takes two or three bytes in
    // UTF-8 still fills one column, and padding by size would shift the columns after it.
    out += std::string(number) + "  " + padded_to(shown_text(u.alias, console), kName) + "  " +
           padded_to(shown_text(u.real_name, console), kName) + "  " + date + " " + days +
           (u.days < 0 ? "  expired" : "") + "\n";
  }
  return out;
}

std::string upcoming_json(const std::vector<UpcomingUser>& users) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const UpcomingUser& u : users) {
    char date[16];
    std::snprintf(date, sizeof date, "%04u-%02u-%02u", u.expires.year, u.expires.month,
                  u.expires.day);
    // The ordered type writes the keys in the order they are set here; the plain json type would
    // sort them by name.
    nlohmann::ordered_json entry;
    entry["user"] = u.user;
    // Names must be turned into UTF-8 before they go in, because dump throws on a string that is
    // not valid UTF-8.
    entry["alias"] = msgbase::cp437_to_utf8(u.alias);
    entry["real_name"] = msgbase::cp437_to_utf8(u.real_name);
    entry["expires"] = date;
    entry["days"] = u.days;
    entry["expired"] = u.days < 0;
    if (u.last_notice) {
      const platform::LocalTime sent = platform::local_time(u.last_notice->time);
      // entry["expires"] already holds its own copy of the text, so the buffer can be filled
      // again.
      std::snprintf(date, sizeof date, "%04u-%02u-%02u", sent.year, sent.month, sent.day);
      entry["last_notice"] = {{"number", u.last_notice->number}, {"date", date}};
    } else {
      entry["last_notice"] = nullptr;
    }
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
      // When the stream was not made, the descriptor still belongs to this function and is closed
      // here. When only set_buffer threw, the stream exists, the check below passes, and the scan
      // goes on without that buffer.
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
  // Today is taken once, so a scan that runs past midnight still counts every user's days from the
  // same date.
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
    // A short read, such as a partial record at the end of the file, ends the scan and keeps the
    // users found so far. Only a stream error makes it a failure.
    if (!stream->read_item(record.bytes.data(), UserRecord::kSize)) {
      read_failed = stream->error();
      break;
    }
    uint32_t flags = 0, expiry = 0;
    decode_user_record(record, &flags, &expiry);
    // The expiry is judged as a signed 32-bit number: 0 and values from 0x80000000 up, which turn
    // negative, count as no expiry date.
    if ((flags & USER_SKIP_MASK) != 0 || static_cast<int32_t>(expiry) <= 0) continue;
    const platform::LocalTime local = platform::local_time(expiry);
    if (!local.valid) continue;
    UpcomingUser u;
    u.expires = Date{local.day, local.month, local.year};
    u.days = days_from(today, u.expires);
    // Both ends are included: with 7 days, users from -7 to 7 are kept and 8 is dropped.
    if (u.days > days || u.days < -days) continue;
    // User numbers start at 1: the record at offset 0 is user 1, the one at 1668 (2 * 834) is user
    // 3.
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
  // Only the JSON output shows the last notice, so the table can be printed even when the message
  // base can't be read.
  if (json) {
    const std::string failure = find_last_notices(config, users);
    if (!failure.empty()) {
      std::fprintf(err, "\nError reading the message base: %s\n", failure.c_str());
      return kExitFailed;
    }
  }
  sort_upcoming(users);
  const std::string text =
      json ? upcoming_json(users) : upcoming_table(users, console_kind(fileno(out)));
  std::fputs(text.c_str(), out);
  // The text may still sit in the output buffer, so a full disk may show only at this flush; the
  // result is then kExitFailed.
  return std::fflush(out) == 0 ? kExitOk : kExitFailed;
}

}  // namespace notifier
