// The notifier's run: banner, configuration, the scan of USER.DAT, one
// notice per selected user, the report file DUNMRK.SSS and the report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/exit_status.h"
#include "notifier/already_sent.h"
#include "notifier/catch_up.h"
#include "notifier/console.h"
#include "notifier/days.h"
#include "notifier/delivery.h"
#include "notifier/report_file.h"
#include "notifier/run_lock.h"
#include "platform/descriptor.h"

namespace notifier {

// USER.DAT is read in pieces of this size (notifier/user_file.h).
constexpr size_t kUserStreamBuffer = 64 * 1024;

// Exit status of the program (cli/exit_status.h): 0 every notice and the
// report that were due delivered, 1 the run could not start or finish, 2
// usage error, 3 the run finished, a notice or the report was not delivered,
// or a user's record was held and not looked at.
using cli::kExitFailed;
using cli::kExitOk;
using cli::kExitUsage;
constexpr int kExitUndelivered = cli::kExitProblems;
// A run stopped by a signal: notify_main returns kExitSignalBase + the
// signal's number, and the program then ends itself killed by that signal
// (platform::end_as_killed_by), which a shell reports as the same number.
constexpr int kExitSignalBase = 128;

// The highest user number a message can carry (keys are 16-bit).
constexpr unsigned long kMaxUserNumber = 65535;

struct RunOptions {
  // Show what the run would do: no message-base file is opened or created,
  // DUNMRK.SSS is not written.
  bool dry_run = false;
  // Post a notice even when one was already posted to that user today.
  bool resend = false;
  // Seconds to wait for another run of the same directory (0: do not
  // wait); a dry run takes no run lock.
  int16_t wait_seconds = kDefaultRunWait;
  // Also notify the users whose reminder day fell after the last recorded
  // run and before today (notifier/catch_up.h).
  bool catch_up = false;
};

// Everything the run holds from start to end: what its deliveries read
// (the console, the configuration, the base and report paths, the clock),
// and the scan's own state. The user being handled is a Recipient of the
// scan, not part of the run.
struct RunState : DeliverySetup {
  RunOptions options;
  std::string user_path;  // data directory + USER.DAT
  DaysList days_list;     // every distance of the days line
  platform::Descriptor users;
  int64_t user_length = 0;
  Date today;
  ReportFile report;
  bool notice_sent = false;        // a user was selected
  unsigned long selected = 0;      // users selected
  unsigned long already_sent = 0;  // of them, users whose notice was posted earlier today
  bool undelivered = false;        // a notice or the report was not delivered
  bool notice_failed = false;      // a notice's delivery was tried and failed
  bool records_held = false;       // a user's record was held by another program: not looked at
  int stopped_by = 0;              // the stop signal the run ended on, or 0
  // What DeliverySetup::sent points to: the notices already sent, read at
  // the first notice due (never in a dry run).
  std::unique_ptr<SentNotices> sent_notices;
  CatchUpPlan catch_up;        // with --catch-up: the missed days
  std::string config_warning;  // the configuration's empty values, or empty
};

// Writes one line to the report (it ends in CR LF). Does nothing when the
// report is not open.
void report_line(RunState& run, const char* format, ...) __attribute__((format(printf, 2, 3)));

// `text` as it may go to a terminal: every control character (below 0x20,
// and 0x7F) shown as ^X.
std::string terminal_safe(const std::string& text);

// Runs the whole job in the current directory, writing console lines to
// `console`. Returns kExitOk after a run that delivered everything due,
// kExitUndelivered after a run in which a notice or the report was not
// delivered or a record was held, kExitFailed when the configuration, the
// user file or the report file can't be used (the reason is printed).
//
// A stop signal (platform/signals.h, caught by the program) ends the run
// early: the delivery in progress finishes, no further one starts, every
// report line of what was done is written with "Stopped by signal SIGTERM:
// users from user N on were not looked at" (also on the console), and the
// report is not posted. The result is then kExitSignalBase + the signal's
// number, unless the run had nothing left to do.
int notify_main(std::FILE* console = stdout);
int notify_main(const RunOptions& options, std::FILE* console = stdout);
int notify_main(const RunOptions& options, const Console& console);

}  // namespace notifier
