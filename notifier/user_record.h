// Records of the BBS user file USER.DAT and the expiry test with its
// calendar arithmetic.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/clock.h"

namespace notifier {

// One 834-byte record; record k (from 0) lies at 834 * k and belongs to user
// k + 1. Text fields end with 0x03 when shorter than their field.
struct UserRecord {
  static constexpr size_t kSize = 834;
  static constexpr size_t kAlias = 0;      // 25 bytes
  static constexpr size_t kRealName = 25;  // 25 bytes
  static constexpr size_t kNameLength = 25;
  static constexpr size_t kExpiry = 370;  // 8 hexadecimal digits, seconds since 1970
  static constexpr size_t kFlags = 538;   // 8 hexadecimal digits
  static constexpr size_t kDigits = 8;
  std::array<uint8_t, kSize> bytes{};

  const char* alias() const { return reinterpret_cast<const char*>(&bytes[kAlias]); }
  const char* real_name() const { return reinterpret_cast<const char*>(&bytes[kRealName]); }
};

// Flag bits that keep a user from ever being selected.
constexpr uint32_t USER_SKIP_MASK = 0x41;

struct Date {
  unsigned day = 0, month = 0, year = 0;
};

// Hexadecimal digits up to a 0x00 or 0x20 byte; every other byte b counts as
// (b & 0x0F) + (9 when b & 0x40), in wrapping 32-bit arithmetic.
uint32_t parse_hex(const char* text);

int is_leap_year(unsigned year);
// 1 for 1 January.
unsigned day_of_year(unsigned day, unsigned month, unsigned year);
// The one count of days between two dates (proleptic Gregorian calendar):
// from `today` to `date`, positive when `date` is later. Months outside
// 1-12 and days past a month's end count as day_of_year counts them.
long days_from(const Date& today, const Date& date);
// Days between the two dates, whichever is earlier, in 16 bits: days_from
// the date of the earlier year to the other (of one year, its magnitude),
// wrapped to its low 16 bits. Day and month fields beyond the calendar's
// can make that count negative; it wraps all the same.
uint16_t day_distance(unsigned day1, unsigned month1, unsigned year1, unsigned day2,
                      unsigned month2, unsigned year2);

// Replaces every 0x03 by 0 in the parts of the record the run reads (alias,
// real name and the two hexadecimal fields; no other byte is ever looked
// at), ends both fields after 8 digits and returns the two values.
void decode_user_record(UserRecord& record, uint32_t* flags, uint32_t* expiry);

namespace detail {

// Eight bytes of a field as a little-endian word: byte i of the word is the
// field's byte i.
inline uint64_t field_word(const uint8_t* field) {
  uint64_t v = 0;
  std::memcpy(&v, field, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The words below are one field's (uint64_t) or both fields' at once
// (Lanes, two 64-bit lanes of the compiler's vectors).
using Lanes = uint64_t __attribute__((vector_size(16)));

// Not 0 where a byte of the field ends it: 0x00 or 0x20 (b & 0xDF is 0) or
// 0x03 (b ^ 0x03 is 0).
template <typename Word>
Word field_ends(Word v) {
  const Word spaces = v & 0xDFDFDFDFDFDFDFDFull, threes = v ^ 0x0303030303030303ull;
  return (((spaces - 0x0101010101010101ull) & ~spaces) |
          ((threes - 0x0101010101010101ull) & ~threes)) &
         0x8080808080808080ull;
}

// The value of eight bytes none of which ends the field: each byte's digit
// value, then pairs, fours and all eight summed with their weights, which
// is the same sum modulo 2^32 (the low 32 bits) that digit after digit
// gives.
template <typename Word>
Word field_digits(Word v) {
  // Byte i holds the i-th digit's value (0 to 24); the first digit weighs most.
  Word x = (v & 0x0F0F0F0F0F0F0F0Full) + ((v >> 6) & 0x0101010101010101ull) * 9;
  x = ((x & 0x00FF00FF00FF00FFull) << 4) + ((x >> 8) & 0x00FF00FF00FF00FFull);
  x = ((x & 0x0000FFFF0000FFFFull) << 8) + ((x >> 16) & 0x0000FFFF0000FFFFull);
  return ((x & 0xFFFFFFFFull) << 16) + (x >> 32);
}

// A field that holds a byte that ends it, read digit after digit up to it.
uint32_t ended_field_value(const uint8_t* field);

// A hexadecimal field as decode_user_record reads it.
inline uint32_t field_value(const uint8_t* field) {
  const uint64_t v = field_word(field);
  if (field_ends(v) != 0) return ended_field_value(field);
  return static_cast<uint32_t>(field_digits(v));
}

}  // namespace detail

// The flag word and the expiry time of the 834 bytes at `record`, read where
// they lie and left unchanged: the values decode_user_record gives (each
// field ends at its 8th digit or at a 0x00, 0x20 or 0x03 byte). Inline: the
// scan calls it once per record, and both fields of eight digits (the usual
// case) are read at once.
inline void read_user_fields(const uint8_t* record, uint32_t* flags, uint32_t* expiry) {
  const detail::Lanes v = {detail::field_word(record + UserRecord::kFlags),
                           detail::field_word(record + UserRecord::kExpiry)};
  const detail::Lanes ends = detail::field_ends(v);
  if ((ends[0] | ends[1]) != 0) {
    *flags = detail::field_value(record + UserRecord::kFlags);
    *expiry = detail::field_value(record + UserRecord::kExpiry);
    return;
  }
  const detail::Lanes values = detail::field_digits(v);
  *flags = static_cast<uint32_t>(values[0]);
  *expiry = static_cast<uint32_t>(values[1]);
}

// Whether one days value selects a user at `distance` days from its expiry
// date: the value is not negative and equals the distance.
inline bool selects_distance(int16_t days, uint16_t distance) {
  return days >= 0 && days == distance;
}

struct ExpiryCheck {
  bool selected = false;
  Date expiry;            // set when the record has a usable expiry time
  uint16_t distance = 0;  // day_distance(expiry, today)
};

// The expiry date of the two fields and its distance from `today`, or an
// empty date (month 0) when a skip flag is set, the expiry time is 0 or
// below (as signed 32 bits) or has no local date. Never selects.
ExpiryCheck dated_expiry(uint32_t flags, uint32_t expiry, const Date& today);

// The local days a scan of many records counts with: today's day number and
// the local days of the expiry times (platform::LocalDays), which give the
// dates local_time gives.
struct ScanDays {
  explicit ScanDays(const Date& today)
      : today(today),
        today_number(platform::days_from_civil({today.year, today.month, today.day})) {}
  Date today;
  int64_t today_number;
  platform::LocalDays local;
};

// The distance in days of the two fields' expiry date from the scan's
// today (what day_distance gives for the date dated_expiry gives), or false
// where dated_expiry gives an empty date. `*day` is the expiry's day number.
inline bool expiry_distance(uint32_t flags, uint32_t expiry, ScanDays& days, uint16_t* distance,
                            int64_t* day) {
  if ((flags & USER_SKIP_MASK) != 0) return false;
  if (static_cast<int32_t>(expiry) <= 0) return false;
  if (!days.local.day_of(expiry, day)) return false;
  // day_distance counts the days between the two dates exactly, in 16 bits.
  const int64_t apart =
      *day > days.today_number ? *day - days.today_number : days.today_number - *day;
  *distance = static_cast<uint16_t>(apart);
  return true;
}

// Decodes `record` in place and tests it: a skip flag or an expiry time of 0
// or below (as signed 32 bits) never selects; otherwise the user is
// selected when `days` is not negative and equals the distance in days
// between the local expiry date and `today`.
ExpiryCheck expiry_test(UserRecord& record, const Date& today, int16_t days);

// The same test on the two values decode_user_record (or read_user_fields)
// gives.
ExpiryCheck expiry_check(uint32_t flags, uint32_t expiry, const Date& today, int16_t days);

}  // namespace notifier
