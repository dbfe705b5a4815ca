// The days line: one distance or a list of up to eight, and the expiry test
// against every distance of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "notifier/days.h"
#include "notifier/user_builder.h"
#include "notifier/user_record.h"
#include "tests/support/local_zone.h"

namespace {

using notifier::DaysList;

// One days line and what parsing it must give. An empty `fault` marks a line that is accepted, so
// `values` counts only then.
struct LineCase {
  std::string text;
  std::vector<int16_t> values;  // when read
  std::string fault;            // when refused
};

TEST(DaysLine, SingleNumbersListsAndRefusals) {
  const LineCase cases[] = {
      // One number alone: read as before, whatever follows it.
      {"7", {7}, ""},
      {"7 days", {7}, ""},
      {"+7", {7}, ""},
      {"  7", {7}, ""},
      {"\t7", {7}, ""},
      {"007", {7}, ""},
      {"0", {0}, ""},
      {"-3", {-3}, ""},
      {"65543", {7}, ""},  // the low 16 bits
      {"32768", {-32768}, ""},
      {"7 days, 3", {7}, ""},  // no comma right after the number
      {"7;3", {7}, ""},
      // Lists.
      {"14,7,1", {14, 7, 1}, ""},
      {"14, 7 ,1", {14, 7, 1}, ""},
      {"14 ,7", {14, 7}, ""},
      {"14\t,\t7", {14, 7}, ""},
      {"7,7", {7, 7}, ""},
      {"30,0", {30, 0}, ""},
      {"+14,-1,65543", {14, -1, 7}, ""},
      {"14, 7, 1 days", {14, 7, 1}, ""},  // what follows the last number
      {"14, 7 days, 1", {14, 7}, ""},
      {"1,2,3,4,5,6,7,8", {1, 2, 3, 4, 5, 6, 7, 8}, ""},
      {"1, 2, 3, 4, 5, 6, 7, 8 days", {1, 2, 3, 4, 5, 6, 7, 8}, ""},
      // Empty entries and a separator at the end are left out.
      {"7, 14,", {7, 14}, ""},
      {"7, 14, \t", {7, 14}, ""},
      {"7,,14", {7, 14}, ""},
      {"7, , ,14", {7, 14}, ""},
      {"7,", {7}, ""},
      {"1,2,3,4,5,6,7,8,", {1, 2, 3, 4, 5, 6, 7, 8}, ""},
      {"1,,2,3,4,5,6,7,8", {1, 2, 3, 4, 5, 6, 7, 8}, ""},
      // Refused.
      {"", {}, "holds no number"},
      {"x", {}, "holds no number"},
      {"days 7", {}, "holds no number"},
      {"- 7", {}, "holds no number"},
      {",7", {}, "holds no number"},
      {"14, x", {}, "entry 2 is not a number"},
      {"14,,x", {}, "entry 2 is not a number"},
      {"14,7,, days", {}, "entry 3 is not a number"},
      {"14, 7, - 1", {}, "entry 3 is not a number"},
      {"1,2,3,4,5,6,7,8,9", {}, "holds more than 8 distances"},
      {"1,2,3,4,5,6,7,8,x", {}, "entry 9 is not a number"},
      {"1,2,3,4,5,6,7,8,,9", {}, "holds more than 8 distances"},
  };
  for (const LineCase& c : cases) {
    DaysList list;
    list.values = {99};  // left from before: replaced or cleared
    // The returned text is empty when the line was read and otherwise names the reason for
    // refusing it. One row such as "65543" therefore checks both an empty fault and the value 7,
    // since 65543 - 65536 = 7.
    const std::string fault = notifier::parse_days_line(c.text, &list);
    EXPECT_EQ(fault, c.fault) << "'" << c.text << "'";
    // A refused line is judged by its fault text alone; the list is compared only for accepted
    // lines.
    if (c.fault.empty()) {
      EXPECT_EQ(list.values, c.values) << "'" << c.text << "'";
    }
  }
}

// Distances are unsigned 16-bit while list entries are signed, so a negative entry must not match
// through its bit pattern: -3 has the bits of 65533 and -32768 those of 32768, and both stand
// under `passed_over`.
TEST(DaysLine, SelectsEveryDistanceOnceAndNoNegativeOne) {
  struct Case {
    std::vector<int16_t> values;
    std::vector<uint16_t> selected, passed_over;
  };
  const Case cases[] = {
      {{14, 7, 1}, {14, 7, 1}, {0, 2, 6, 8, 13, 15}},
      {{7, 7}, {7}, {0, 6, 8, 14}},
      {{30, 0}, {30, 0}, {1, 29, 31}},
      {{-3, 5}, {5}, {3, 0, 65533}},
      {{-32768}, {}, {0, 32768}},
  };
  for (const Case& c : cases) {
    DaysList list;
    // The list is filled directly, without the parser, so a failure here points at `selects`
    // alone.
    list.values = c.values;
    for (const uint16_t d : c.selected) EXPECT_TRUE(list.selects(d)) << d;
    for (const uint16_t d : c.passed_over) EXPECT_FALSE(list.selects(d)) << d;
  }
}

// Holds the zone at UTC for the whole test body, because the noon timestamp used below falls on
// the intended calendar day at 12:00 only there.
class DaysListExpiry : public ::testing::Test {
 protected:
  testing_support::LocalZone zone_{"UTC"};
};

// A record expiring at `expiry` (seconds since 1970) with `flags`.
notifier::UserRecord record(uint32_t expiry, uint32_t flags) {
  return notifier::UserRecordBuilder('Z').expiry(expiry).flags(flags).record();
}

TEST_F(DaysListExpiry, EachUserAtItsOwnDistanceEitherSide) {
  const notifier::Date today{3, 3, 2024};
  const uint32_t day = 86400, today_noon = 1709467200;  // 2024-03-03 12:00 UTC
  DaysList list;
  ASSERT_EQ(notifier::parse_days_line("14, 7, 1", &list), "");
  struct Case {
    int offset_days;
    uint32_t flags;
    bool selected;
  };
  // The list is 14, 7, 1, tried on both sides of today; 0, 2, 13 and 15 are near misses. The last
  // three rows keep a matching distance of 7 and vary only the flags: 0x01 and 0x40 exclude the
  // user, 0x02 does not.
  const Case cases[] = {
      {14, 0, true},    {7, 0, true},     {1, 0, true},    {-1, 0, true},  {-7, 0, true},
      {-14, 0, true},   {0, 0, false},    {2, 0, false},   {13, 0, false}, {15, 0, false},
      {7, 0x01, false}, {7, 0x40, false}, {7, 0x02, true},
  };
  for (const Case& c : cases) {
    // A negative offset wraps in the unsigned cast, and the wrap cancels in the sum: -14 gives
    // 1709467200 - 1209600 = 1708257600, noon 14 days earlier.
    notifier::UserRecord r =
        record(today_noon + static_cast<uint32_t>(c.offset_days) * day, c.flags);
    const notifier::ExpiryCheck check = notifier::expiry_test(r, today, list);
    EXPECT_EQ(check.selected, c.selected) << c.offset_days << " " << c.flags;
    // The distance carries no sign, so an expiry 14 days past reports 14. It is not checked for
    // users left out because of their flags.
    if (c.selected || c.flags == 0) {
      EXPECT_EQ(check.distance, std::abs(c.offset_days)) << c.offset_days;
    }
  }
  // No expiry: never selected, whatever the list holds.
  notifier::UserRecord none = record(0, 0);
  // 1709467200 / 86400 is 19785.5, so 1970-01-01 lies 19785 days before `today`. With that
  // distance listed, an expiry of 0 taken for a real date would be selected.
  ASSERT_EQ(notifier::parse_days_line("0, 19785", &list), "");
  EXPECT_FALSE(notifier::expiry_test(none, today, list).selected);
}

}  // namespace
