/*
 * Works out which days went by without a run and whether a reminder fell on one of them.
 * plan_catch_up turns the last run's record into a number of missed days, and latest_missed_day
 * tries those days against the list of reminder distances.
 */
#include "notifier/catch_up.h"

#include <cstdio>

#include "notifier/user_record.h"

namespace notifier {

std::string mdy_text(const Date& date) {
  char text[32];
  std::snprintf(text, sizeof text, "%02u/%02u/%04u", date.month, date.day, date.year);
  return text;
}

Date days_before(const Date& date, long count) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  Date d = date;
  for (long i = 0; i < count; ++i) {
    if (d.day > 1) {
      --d.day;
      continue;
    }
    if (d.month > 1) {
      --d.month;
    } else {
      d.month = 12;
      --d.year;
    }
    // Needs the month and year already stepped back: from 03/01/2024 the month becomes 2, the year
    // is a leap year, and the day is 29.
    d.day = d.month == 2 && is_leap_year(d.year) ? 29 : kDays[d.month - 1];
  }
  return d;
}

CatchUpPlan plan_catch_up(const LastRun& last, const Date& today) {
  CatchUpPlan plan;
  switch (last.state) {
    case LastRun::State::none:
      plan.line = "No catch-up: no earlier run is recorded";
      return plan;
    case LastRun::State::unreadable:
      plan.line = std::string("No catch-up: ") + kLastRunFile + " can't be read: " + last.reason;
      return plan;
    case LastRun::State::recorded:
      break;
  }
  // The recorded day had its run and today is having one, so 5 days ago leaves 4 missed days, and
  // 1 or 0 leaves none.
  const long ago = days_from(last.date, today);
  if (ago < 0) {
    plan.line = "No catch-up: the last recorded run (" + mdy_text(last.date) + ") is after today";
  } else if (ago > kCatchUpReach) {
    // Days further back are left out; the look for notices sent since the
    // missed day keeps anyone reached meanwhile from a second one.
    plan.missed_days = kCatchUpReach;
    plan.line = "Catch-up limited to the last " + std::to_string(kCatchUpReach) +
                " days: the last recorded run (" + mdy_text(last.date) + ") is " +
                std::to_string(ago) + " days ago";
  } else if (ago > 1) {
    plan.missed_days = ago - 1;
  }
  return plan;
}

long latest_missed_day(const Date& expiry, const Date& today, const CatchUpPlan& plan,
                       const DaysList& days) {
  // Positive when the expiry date is still to come, as `ahead` expects.
  return latest_missed_day(days_from(today, expiry), plan, days);
}

long latest_missed_day(long ahead, const CatchUpPlan& plan, const DaysList& days) {
  // Goes from yesterday backwards, so the first hit is the latest missed day. With ahead 3, back 2
  // tests distance 5; with ahead -3, back 1 tests distance 2.
  for (long back = 1; back <= plan.missed_days; ++back) {
    // On the day `back` days before today the expiry date lay ahead + back
    // days away.
    const long distance = ahead + back < 0 ? -(ahead + back) : ahead + back;
    // The range check must precede the cast, which would turn 65,536 into 0 and match a reminder
    // for the expiry day itself.
    if (distance <= 0xFFFF && days.selects(static_cast<uint16_t>(distance))) return back;
  }
  return 0;
}

}  // namespace notifier
