#include "notifier/user_record.h"

#include "platform/clock.h"

namespace notifier {
namespace {

constexpr unsigned kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

}  // namespace

uint32_t parse_hex(const char* text) {
  uint32_t value = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
       *p != 0x00 && *p != 0x20; ++p) {
    value = value * 16 + (*p & 0x0F) + ((*p & 0x40) != 0 ? 9 : 0);
  }
  return value;
}

int is_leap_year(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 1 : 0;
}

unsigned day_of_year(unsigned day, unsigned month, unsigned year) {
  const unsigned before = month >= 1 && month <= 12 ? kDaysBefore[month - 1] : 0;
  return day + before + (month >= 3 && is_leap_year(year) ? 1 : 0);
}

namespace {

// Days from 1 January of year 0 to `d`: every year before it counted in
// full (leap years are those in [0, year) divisible by 4, not by 100 unless
// by 400), then its day of the year.
long day_count(const Date& d) {
  const long y = static_cast<long>(d.year);
  const long leap_years_before = (y + 3) / 4 - (y + 99) / 100 + (y + 399) / 400;
  return 365 * y + leap_years_before + static_cast<long>(day_of_year(d.day, d.month, d.year));
}

}  // namespace

long days_from(const Date& today, const Date& date) {
  return day_count(date) - day_count(today);
}

uint16_t day_distance(unsigned day1, unsigned month1, unsigned year1, unsigned day2,
                      unsigned month2, unsigned year2) {
  const long first_minus_second = days_from(Date{day2, month2, year2}, Date{day1, month1, year1});
  const bool first_later = year1 != year2 ? year1 > year2 : first_minus_second > 0;
  return static_cast<uint16_t>(first_later ? first_minus_second : -first_minus_second);
}

namespace {

// Converts every 0x03 in bytes [from, from + length) to 0. The span is fixed
// and a multiple of 16, and the conversion a select, so it compiles to a few
// vector operations.
template <size_t from, size_t length>
void end_texts(std::array<uint8_t, UserRecord::kSize>& bytes) {
  static_assert(from + length <= UserRecord::kSize && length % 16 == 0);
  for (size_t i = from; i < from + length; ++i) bytes[i] = bytes[i] == 0x03 ? 0 : bytes[i];
}

}  // namespace

namespace detail {

uint32_t ended_field_value(const uint8_t* field) {
  uint32_t value = 0;
  for (size_t i = 0; i < UserRecord::kDigits; ++i) {
    const uint8_t b = field[i];
    if (b == 0x00 || b == 0x20 || b == 0x03) break;
    value = value * 16 + (b & 0x0F) + ((b & 0x40) != 0 ? 9 : 0);
  }
  return value;
}

}  // namespace detail

void decode_user_record(UserRecord& record, uint32_t* flags, uint32_t* expiry) {
  // Only spans that hold the bytes the run reads are converted (the names
  // and the two fields): what is read is the same as after converting all
  // 834 bytes, at a fraction of the cost.
  static_assert(UserRecord::kRealName + UserRecord::kNameLength <= 64);
  static_assert(UserRecord::kExpiry >= 368 && UserRecord::kExpiry + UserRecord::kDigits <= 384);
  static_assert(UserRecord::kFlags >= 528 && UserRecord::kFlags + UserRecord::kDigits <= 560);
  end_texts<0, 64>(record.bytes);
  end_texts<368, 16>(record.bytes);
  end_texts<528, 32>(record.bytes);
  record.bytes[UserRecord::kFlags + UserRecord::kDigits] = 0;
  record.bytes[UserRecord::kExpiry + UserRecord::kDigits] = 0;
  *flags = parse_hex(reinterpret_cast<const char*>(&record.bytes[UserRecord::kFlags]));
  *expiry = parse_hex(reinterpret_cast<const char*>(&record.bytes[UserRecord::kExpiry]));
}

ExpiryCheck expiry_test(UserRecord& record, const Date& today, int16_t days) {
  uint32_t flags = 0, expiry = 0;
  decode_user_record(record, &flags, &expiry);
  return expiry_check(flags, expiry, today, days);
}

ExpiryCheck dated_expiry(uint32_t flags, uint32_t expiry, const Date& today) {
  ExpiryCheck check;
  if ((flags & USER_SKIP_MASK) != 0) return check;
  if (static_cast<int32_t>(expiry) <= 0) return check;
  const platform::LocalTime local = platform::local_time(expiry);
  if (!local.valid) return check;
  check.expiry = Date{local.day, local.month, local.year};
  check.distance = day_distance(check.expiry.day, check.expiry.month, check.expiry.year, today.day,
                                today.month, today.year);
  return check;
}

ExpiryCheck expiry_check(uint32_t flags, uint32_t expiry, const Date& today, int16_t days) {
  ExpiryCheck check = dated_expiry(flags, expiry, today);
  check.selected = check.expiry.month != 0 && selects_distance(days, check.distance);
  return check;
}

}  // namespace notifier
