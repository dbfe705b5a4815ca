// Local days without a zone look-up per time: the day numbers of the
// calendar, and LocalDays against localtime_r in zones whose offset changes
// in every way the zone database knows (daylight saving time by an hour, by
// half an hour and by two, at midnight, negative, a day skipped).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/local_zone.h"

namespace {

using platform::CivilDate;

using Zone = testing_support::LocalZone;

int64_t localtime_day(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  EXPECT_NE(localtime_r(&tt, &tm), nullptr);
  return platform::days_from_civil(CivilDate{static_cast<unsigned>(tm.tm_year + 1900),
                                             static_cast<unsigned>(tm.tm_mon + 1),
                                             static_cast<unsigned>(tm.tm_mday)});
}

long offset_at(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

// Every time in [0, 2^31) at which the zone's offset changes (found in steps
// of six hours, then to the second).
std::vector<int64_t> changes_of_offset() {
  std::vector<int64_t> changes;
  const int64_t step = 6 * 3600, end = int64_t{1} << 31;
  long before = offset_at(0);
  for (int64_t t = step; t < end + step; t += step) {
    const int64_t at = t < end ? t : end - 1;
    const long now = offset_at(at);
    if (now == before) continue;
    int64_t lo = at - step, hi = at;  // offset(lo) == before, offset(hi) != before
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      (offset_at(mid) == before ? lo : hi) = mid;
    }
    changes.push_back(hi);
    before = now;
  }
  return changes;
}

TEST(LocalDays, DayNumbersOfTheCalendar) {
  const struct {
    CivilDate date;
    int64_t day;
  } cases[] = {
      {{1970, 1, 1}, 0},      {{1969, 12, 31}, -1},  {{1972, 2, 29}, 789},   {{1972, 3, 1}, 790},
      {{2000, 2, 29}, 11016}, {{2000, 3, 1}, 11017}, {{1900, 3, 1}, -25508}, {{2038, 1, 19}, 24855},
      {{1, 1, 1}, -719162},   {{2100, 3, 1}, 47541}, {{1995, 12, 25}, 9489}, {{1996, 1, 1}, 9496},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::days_from_civil(c.date), c.day) << c.date.year << "-" << c.date.month;
    const CivilDate back = platform::civil_from_days(c.day);
    EXPECT_EQ(back.year, c.date.year);
    EXPECT_EQ(back.month, c.date.month);
    EXPECT_EQ(back.day, c.date.day);
  }
  // Every day from 1900 to 2100 follows the one before.
  int64_t day = platform::days_from_civil({1900, 1, 1});
  for (unsigned y = 1900; y <= 2100; ++y) {
    for (unsigned m = 1; m <= 12; ++m) {
      static const unsigned kLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
      const unsigned length = kLength[m - 1] + (m == 2 && leap ? 1 : 0);
      for (unsigned d = 1; d <= length; ++d, ++day) {
        ASSERT_EQ(platform::days_from_civil({y, m, d}), day) << y << "-" << m << "-" << d;
        const CivilDate back = platform::civil_from_days(day);
        ASSERT_TRUE(back.year == y && back.month == m && back.day == d) << day;
      }
    }
  }
}

class LocalDaysInZone : public ::testing::TestWithParam<const char*> {};

// Around every change of the zone's offset (to the second, and every ten
// minutes for a day either side) and at times spread over 1970 to 2038, the
// day is the one localtime_r gives.
TEST_P(LocalDaysInZone, AgreesWithLocaltimeAcrossEveryChange) {
  Zone zone(GetParam());
  const std::vector<int64_t> changes = changes_of_offset();
  platform::LocalDays days;
  size_t compared = 0;
  const auto expect_same = [&](int64_t t) {
    if (t < 0 || t >= (int64_t{1} << 31)) return;
    int64_t day = 0;
    ASSERT_TRUE(days.day_of(t, &day)) << t;
    ASSERT_EQ(day, localtime_day(t)) << GetParam() << " at " << t;
    ++compared;
  };
  for (const int64_t change : changes) {
    for (int64_t d = -2; d <= 2; ++d) expect_same(change + d);
    for (int64_t d = -86400; d <= 86400; d += 600) expect_same(change + d);
  }
  std::mt19937_64 random(20261225);
  std::uniform_int_distribution<int64_t> any(1, (int64_t{1} << 31) - 1);
  for (int i = 0; i < 200000; ++i) expect_same(any(random));
  // Times met again, once their day's offset is known, give the same days.
  for (const int64_t change : changes) expect_same(change - 1), expect_same(change);
  EXPECT_GE(compared, 200000u);
  EXPECT_EQ(changes.empty(), std::string(GetParam()) == "UTC") << changes.size();
}

INSTANTIATE_TEST_SUITE_P(
    Zones, LocalDaysInZone,
    ::testing::Values("UTC", "America/New_York", "Europe/Berlin", "Australia/Lord_Howe",
                      "America/Sao_Paulo", "Europe/Dublin", "Africa/Casablanca", "Antarctica/Troll",
                      "Pacific/Apia", "Asia/Kathmandu", "America/St_Johns", "Pacific/Kiritimati",
                      "EST5EDT,M3.2.0,M11.1.0", "<-03>3<-02>,M10.3.0/0,M2.3.0/0"),
    [](const ::testing::TestParamInfo<const char*>& info) {
      std::string name;
      for (const char* p = info.param; *p != '\0'; ++p) {
        const char c = *p;
        name +=
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
      }
      return name + "_" + std::to_string(info.index);
    });

}  // namespace
