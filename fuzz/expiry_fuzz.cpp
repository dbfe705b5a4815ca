// expiry_test over fuzzed user records: the decoding against the plain one
// (every 0x03 of the record turned into 0), and day_distance against an
// independent count of days. Input: today's date and the days value (6
// bytes: day, month, year u16, days i16, mapped into valid dates), then the
// record (missing bytes are zero, extra bytes ignored).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzz/scratch.h"
#include "msgbase/format.h"
#include "notifier/user_record.h"

namespace {

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned days_in_month(unsigned m, unsigned y) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[m - 1] + (m == 2 && notifier::is_leap_year(y) ? 1 : 0);
}

notifier::Date date_of(const uint8_t* in) {
  notifier::Date d;
  d.year = 1900 + msgbase::get_u16(in + 2) % 300;
  d.month = 1 + in[1] % 12;
  d.day = 1 + in[0] % days_in_month(d.month, d.year);
  return d;
}

uint16_t expected_distance(const notifier::Date& a, const notifier::Date& b) {
  const int64_t diff =
      days_from_civil(a.year, a.month, a.day) - days_from_civil(b.year, b.month, b.day);
  return static_cast<uint16_t>(std::llabs(diff));
}

// The record decoded the plain way: every 0x03 of all 834 bytes becomes 0,
// bytes 546 and 378 end the fields, and each field is read digit by digit.
struct Reference {
  uint32_t flags = 0, expiry = 0;
  std::string alias, real_name;
};

uint32_t reference_hex(const uint8_t* p) {
  uint32_t value = 0;
  for (; *p != 0x00 && *p != 0x20; ++p) {
    value = value * 16 + (*p & 0x0F) + ((*p & 0x40) != 0 ? 9 : 0);
  }
  return value;
}

Reference reference_decode(notifier::UserRecord record) {
  for (uint8_t& b : record.bytes) {
    if (b == 0x03) b = 0;
  }
  record.bytes[546] = 0;
  record.bytes[378] = 0;
  Reference r;
  r.flags = reference_hex(&record.bytes[538]);
  r.expiry = reference_hex(&record.bytes[370]);
  r.alias = std::string(reinterpret_cast<const char*>(&record.bytes[0]),
                        strnlen(reinterpret_cast<const char*>(&record.bytes[0]), 25));
  r.real_name = std::string(reinterpret_cast<const char*>(&record.bytes[25]),
                            strnlen(reinterpret_cast<const char*>(&record.bytes[25]), 25));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool utc = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
  }();
  (void)utc;
  if (size < 6 || size > fuzzing::kMaxInput) return 0;
  const notifier::Date today = date_of(data);
  const int16_t days = static_cast<int16_t>(msgbase::get_u16(data + 4));

  notifier::UserRecord record;
  const size_t n = size - 6 < record.bytes.size() ? size - 6 : record.bytes.size();
  std::memcpy(record.bytes.data(), data + 6, n);
  notifier::UserRecord copy = record;
  const notifier::ExpiryCheck check = notifier::expiry_test(record, today, days);

  const Reference plain = reference_decode(copy);
  uint32_t flags = 0, expiry = 0;
  notifier::decode_user_record(copy, &flags, &expiry);
  fuzzing::require(copy.bytes == record.bytes, "expiry_test decodes the record as decode does");
  fuzzing::require(flags == plain.flags && expiry == plain.expiry,
                   "decoded fields differ from the plain decoding");
  fuzzing::require(
      std::string(copy.alias(), strnlen(copy.alias(), 25)) == plain.alias &&
          std::string(copy.real_name(), strnlen(copy.real_name(), 25)) == plain.real_name,
      "decoded names differ from the plain decoding");
  if ((flags & notifier::USER_SKIP_MASK) != 0 || static_cast<int32_t>(expiry) <= 0) {
    fuzzing::require(!check.selected, "a skipped or unexpiring user was selected");
    return 0;
  }
  const time_t t = static_cast<time_t>(expiry);
  struct tm tm {};
  gmtime_r(&t, &tm);
  const notifier::Date expires{static_cast<unsigned>(tm.tm_mday),
                               static_cast<unsigned>(tm.tm_mon + 1),
                               static_cast<unsigned>(tm.tm_year + 1900)};
  fuzzing::require(check.expiry.day == expires.day && check.expiry.month == expires.month &&
                       check.expiry.year == expires.year,
                   "expiry date");
  fuzzing::require(check.distance == expected_distance(expires, today), "day distance");
  fuzzing::require(check.selected == (days >= 0 && days == check.distance), "selection");

  // day_distance alone over any two valid dates, in both orders.
  if (size >= 12) {
    const notifier::Date a = date_of(data + size - 4);
    fuzzing::require(notifier::day_distance(a.day, a.month, a.year, today.day, today.month,
                                            today.year) == expected_distance(a, today),
                     "day_distance");
    fuzzing::require(notifier::day_distance(today.day, today.month, today.year, a.day, a.month,
                                            a.year) == expected_distance(a, today),
                     "day_distance, dates swapped");
  }
  return 0;
}
