// --catch-up: the reminders whose day fell while no run looked (the machine
// was down, a run failed). From the last recorded run (notifier/last_run.h)
// up to today, each day in between is a missed day.
#pragma once

#include <string>

#include "notifier/days.h"
#include "notifier/last_run.h"

namespace notifier {

// The farthest back a catch-up reaches, in days before today: a last
// recorded run further back is caught up for these days only.
constexpr long kCatchUpReach = 31;

struct CatchUpPlan {
  // Missed days: 1 .. missed_days days before today (0: none).
  long missed_days = 0;
  // The line the run prints about it: why there is nothing to reach back
  // to ("No catch-up: no earlier run is recorded"), or that the catch-up
  // reaches back kCatchUpReach days only ("Catch-up limited to the last 31
  // days: ..."); empty otherwise (also for a run recorded today or
  // yesterday, which left no day out).
  std::string line;
};

// What a catch-up on `today` reaches, given the record read.
CatchUpPlan plan_catch_up(const LastRun& last, const Date& today);

// For a user whose expiry date lies `ahead` days after today (negative:
// before): how many days before today lies the latest missed day on which a
// distance of `days` fell (before or after the expiry date, as the daily
// selection counts it), or 0 when none did.
long latest_missed_day(long ahead, const CatchUpPlan& plan, const DaysList& days);
// The same for an expiry date and today's date.
long latest_missed_day(const Date& expiry, const Date& today, const CatchUpPlan& plan,
                       const DaysList& days);

// The date `count` days before `date` (count from 0 to a few hundred).
Date days_before(const Date& date, long count);

// "MM/DD/YYYY".
std::string mdy_text(const Date& date);

}  // namespace notifier
