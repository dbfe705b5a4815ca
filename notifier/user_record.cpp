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

uint16_t day_distance(unsigned day1, unsigned month1, unsigned year1, unsigned day2,
                      unsigned month2, unsigned year2) {
  const unsigned doy1 = day_of_year(day1, month1, year1);
  const unsigned doy2 = day_of_year(day2, month2, year2);
  if (year1 == year2) return static_cast<uint16_t>(doy1 > doy2 ? doy1 - doy2 : doy2 - doy1);
  const bool first_earlier = year1 < year2;
  const unsigned early_year = first_earlier ? year1 : year2;
  const unsigned late_year = first_earlier ? year2 : year1;
  const unsigned early_doy = first_earlier ? doy1 : doy2;
  const unsigned late_doy = first_earlier ? doy2 : doy1;
  uint32_t days = day_of_year(31, 12, early_year) - early_doy + late_doy;
  // 365 + is_leap_year(y) summed over the years strictly between, counted
  // rather than looped (the same sum, wrapping alike).
  const auto leap_years_through = [](uint32_t y) { return y / 4 - y / 100 + y / 400; };
  days += 365u * (late_year - early_year - 1) + leap_years_through(late_year - 1) -
          leap_years_through(early_year);
  return static_cast<uint16_t>(days);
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

namespace {

// A hexadecimal field as parse_hex reads it once its 0x03 bytes are 0 and
// its 9th byte is 0.
uint32_t field_value(const uint8_t* field) {
  uint32_t value = 0;
  for (size_t i = 0; i < UserRecord::kDigits; ++i) {
    const uint8_t b = field[i];
    if (b == 0x00 || b == 0x20 || b == 0x03) break;
    value = value * 16 + (b & 0x0F) + ((b & 0x40) != 0 ? 9 : 0);
  }
  return value;
}

}  // namespace

void read_user_fields(const uint8_t* record, uint32_t* flags, uint32_t* expiry) {
  *flags = field_value(record + UserRecord::kFlags);
  *expiry = field_value(record + UserRecord::kExpiry);
}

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

ExpiryCheck expiry_check(uint32_t flags, uint32_t expiry, const Date& today, int16_t days) {
  ExpiryCheck check;
  if ((flags & USER_SKIP_MASK) != 0) return check;
  if (static_cast<int32_t>(expiry) <= 0) return check;
  const platform::LocalTime local = platform::local_time(expiry);
  if (!local.valid) return check;
  check.expiry = Date{local.day, local.month, local.year};
  check.distance = day_distance(check.expiry.day, check.expiry.month, check.expiry.year, today.day,
                                today.month, today.year);
  check.selected = days >= 0 && days == check.distance;
  return check;
}

}  // namespace notifier
