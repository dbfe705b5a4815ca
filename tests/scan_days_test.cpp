// The scan's own way to its decisions: the two fields read in place (eight
// digits at once) and the local days counted from day numbers give what
// the decoding of a record copy and the local-time conversion give.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "notifier/days.h"
#include "notifier/user_builder.h"
#include "notifier/user_record.h"
#include "tests/support/local_zone.h"

namespace {

using Zone = testing_support::LocalZone;

// Random bytes at both fields, digits most of the time: what the fields
// give read in place is what decode_user_record gives.
TEST(ScanDays, FieldsReadInPlaceAgreeWithTheDecodingForAnyBytes) {
  std::mt19937_64 random(834);
  const char digits[] = "0123456789ABCDEFabcdef";
  for (int i = 0; i < 200000; ++i) {
    notifier::UserRecordBuilder builder('.');
    for (const size_t at : {notifier::UserRecord::kExpiry, notifier::UserRecord::kFlags}) {
      std::string field(9, '0');
      for (char& c : field) {
        const uint64_t r = random();
        c = r % 8 != 0 ? digits[(r >> 8) % 22] : static_cast<char>((r >> 16) & 0xFF);
      }
      builder.bytes(at, field);
    }
    const notifier::UserRecord stored = builder.record();
    uint32_t flags = 0, expiry = 0, decoded_flags = 0, decoded_expiry = 0;
    notifier::read_user_fields(stored.bytes.data(), &flags, &expiry);
    notifier::UserRecord copy = stored;
    notifier::decode_user_record(copy, &decoded_flags, &decoded_expiry);
    ASSERT_EQ(flags, decoded_flags) << i;
    ASSERT_EQ(expiry, decoded_expiry) << i;
  }
}

// Expiry times an hour apart over two years around today in zones whose
// clocks change, against several days lists: the scan's decision, date and
// distance are those of the one due decision on the local-time conversion.
TEST(ScanDays, DecideAsTheLocalTimeConversion) {
  for (const char* tz : {"Europe/Berlin", "America/Sao_Paulo", "Australia/Lord_Howe",
                         "Pacific/Apia", "UTC"}) {
    SCOPED_TRACE(tz);
    Zone zone(tz);
    for (const notifier::Date today : {notifier::Date{25, 12, 2026}, notifier::Date{29, 3, 2026},
                                       notifier::Date{1, 1, 2012}}) {
      notifier::ScanDays scan(today);
      notifier::DaysList days;
      ASSERT_EQ(notifier::parse_days_line("0, 1, 7, 30, 365", &days), "");
      struct tm tm {};
      tm.tm_year = static_cast<int>(today.year) - 1900 - 1;
      tm.tm_mon = static_cast<int>(today.month) - 1;
      tm.tm_mday = static_cast<int>(today.day);
      tm.tm_isdst = -1;
      const int64_t from = static_cast<int64_t>(mktime(&tm));
      size_t selected = 0;
      for (int64_t t = from; t < from + 2 * 366 * 86400; t += 3600 + 7) {
        const uint32_t expiry = static_cast<uint32_t>(t);
        const notifier::ExpiryCheck slow = notifier::due_check(days, 0, expiry, today);
        const notifier::ExpiryCheck fast = notifier::due_check(days, 0, expiry, scan);
        ASSERT_EQ(fast.selected, slow.selected) << t;
        if (!slow.selected) continue;
        ++selected;
        ASSERT_EQ(fast.distance, slow.distance) << t;
        ASSERT_TRUE(fast.expiry.day == slow.expiry.day && fast.expiry.month == slow.expiry.month &&
                    fast.expiry.year == slow.expiry.year)
            << t;
      }
      EXPECT_GT(selected, 0u);
    }
  }
}

}  // namespace
