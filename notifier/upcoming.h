// The preview of upcoming expiries (--upcoming DAYS): the users whose
// accounts expire within the next DAYS days or expired within the last DAYS
// days, as a table or a JSON array. Nothing is posted or written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "notifier/already_sent.h"
#include "notifier/terminal_text.h"
#include "notifier/user_record.h"

namespace notifier {

struct UpcomingUser {
  unsigned long user = 0;  // record number + 1
  std::string alias;       // as stored, at most 25 bytes
  std::string real_name;
  Date expires;
  long days = 0;  // days_from(today, expires): negative for a date in the past
  // The newest notice the base holds for the user from the configured
  // sender with the configured subject, however old (JSON only).
  std::optional<SentNotice> last_notice = std::nullopt;
};

// Orders by expiry date, then user number.
void sort_upcoming(std::vector<UpcomingUser>& users);

// The table: a heading line, then per user the number, alias, real name,
// expiry date (MM/DD/YYYY), days from today and "expired" for a past date.
// Names are shown as a console of `console` shows them (shown_text), each
// padded to 25 columns by the width it takes there.
std::string upcoming_table(const std::vector<UpcomingUser>& users, ConsoleKind console);

// The JSON array: one object per user with "user", "alias", "real_name"
// (code page 437 turned into UTF-8), "expires" ("YYYY-MM-DD"), "days",
// "expired" and "last_notice" (the newest notice's "number" and local
// "date", or null when the base holds none).
std::string upcoming_json(const std::vector<UpcomingUser>& users);

// Reads DUNMRK.CFG and USER.DAT of the current directory and prints the
// users within `days` days of today on `out` (the table, or JSON when
// `json`; the JSON names each user's newest notice, read from the base
// without writing anything). Error messages go to `err`. Returns 0, or 1
// when the configuration, the user file or (for JSON) the base can't be
// used.
int upcoming_main(int days, bool json, std::FILE* out, std::FILE* err);

}  // namespace notifier
