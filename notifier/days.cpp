#include "notifier/days.h"

#include "notifier/config.h"

namespace notifier {
namespace {

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Past the number to_long reads at `p` (white space, sign, digits).
const char* number_end(const char* p) {
  while (is_c_space(*p)) ++p;
  if (*p == '+' || *p == '-') ++p;
  while (*p >= '0' && *p <= '9') ++p;
  return p;
}

// At the comma that follows the number ending at `p`, or null.
const char* comma_after(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return *p == ',' ? p : nullptr;
}

// Whether only blanks are left at `p`.
bool at_line_end(const char* p) {
  while (is_c_space(*p)) ++p;
  return *p == '\0';
}

}  // namespace

std::string parse_days_line(const std::string& text, DaysList* list) {
  list->values.clear();
  const char* p = text.c_str();
  if (!holds_number(p)) return "holds no number";
  for (;;) {
    if (list->values.size() == kMaxDistances) {
      return "holds more than " + std::to_string(kMaxDistances) + " distances";
    }
    list->values.push_back(to_int16(p));
    const char* comma = comma_after(number_end(p));
    if (comma == nullptr) return "";
    // Empty entries (",,") and a separator that ends the line are left out.
    while (comma != nullptr) {
      p = comma + 1;
      comma = comma_after(p);
    }
    if (at_line_end(p)) return "";
    if (!holds_number(p)) {
      return "entry " + std::to_string(list->values.size() + 1) + " is not a number";
    }
  }
}

ExpiryCheck due_check(const DaysList& days, uint32_t flags, uint32_t expiry, const Date& today) {
  ExpiryCheck check = dated_expiry(flags, expiry, today);
  // Month 0 stands for no expiry date; without this test a days value of 0 could match such a
  // record.
  check.selected = check.expiry.month != 0 && days.selects(check.distance);
  return check;
}

ExpiryCheck expiry_test(UserRecord& record, const Date& today, const DaysList& days) {
  uint32_t flags = 0, expiry = 0;
  decode_user_record(record, &flags, &expiry);
  return due_check(days, flags, expiry, today);
}

}  // namespace notifier
