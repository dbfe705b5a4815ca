// The days line of DUNMRK.CFG (line 12): one distance in days from the
// expiry date, or a list of up to eight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "notifier/user_record.h"

namespace notifier {

constexpr size_t kMaxDistances = 8;

struct DaysList {
  std::vector<int16_t> values;  // as written; one value for a single number

  // Whether a user at `distance` days from its expiry date is due: some
  // value is not negative and equals it.
  bool selects(uint16_t distance) const {
    for (const int16_t value : values) {
      if (selects_distance(value, distance)) return true;
    }
    return false;
  }
};

// Reads the days line into `list`. One number alone is read as to_int16
// reads it: white space, an optional sign, digits, and whatever follows is
// ignored ("7", "7 days", "+7"). When a comma follows the first number
// (blanks between them allowed), the line is a list: every comma is
// followed by a number in the same form, another comma (an empty entry,
// left out) or the end of the line, and the list ends at the first number
// that no comma follows; what follows that number is ignored. Returns an
// empty string, or what is wrong with the line ("holds no number", "holds
// more than 8 distances", "entry 2 is not a number", counting the numbers
// before it; the caller names the line).
std::string parse_days_line(const std::string& text, DaysList* list);

// Who is due: the user whose flag word and expiry time (as read_user_fields
// or decode_user_record give them) are `flags` and `expiry` is selected
// when it is not skipped, has an expiry date, and `days` selects its
// distance from `today`. The run's scan and its dry run decide by this
// alone.
ExpiryCheck due_check(const DaysList& days, uint32_t flags, uint32_t expiry, const Date& today);
// The same decision on the scan's local days: the same users, dates and
// distances, without a zone look-up per record. Inline: the scan calls it
// once per record.
inline ExpiryCheck due_check(const DaysList& days, uint32_t flags, uint32_t expiry,
                             ScanDays& scan_days) {
  ExpiryCheck check;
  int64_t day = 0;
  if (!expiry_distance(flags, expiry, scan_days, &check.distance, &day) ||
      !days.selects(check.distance)) {
    return check;
  }
  const platform::CivilDate date = platform::civil_from_days(day);
  check.expiry = Date{date.day, date.month, date.year};
  check.selected = true;
  return check;
}

// Decodes `record` in place (decode_user_record) and decides by due_check.
ExpiryCheck expiry_test(UserRecord& record, const Date& today, const DaysList& days);

}  // namespace notifier
