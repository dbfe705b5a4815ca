// The notifier's run: banner, configuration, the scan of USER.DAT, one
// notice per selected user, the report file DUNMRK.SSS and the report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "notifier/days.h"
#include "notifier/delivery.h"
#include "platform/stream.h"

namespace notifier {

// USER.DAT is read in pieces of this size; a seek to the next record stays
// inside the buffer, so the scan makes one read per piece.
constexpr size_t kUserStreamBuffer = 64 * 1024;

// Exit status of the program.
constexpr int kExitOk = 0;           // every notice and the report that were due delivered
constexpr int kExitFailed = 1;       // the run could not start or could not finish
constexpr int kExitUsage = 2;        // the command line was wrong
constexpr int kExitUndelivered = 3;  // the run finished, a notice or the report was not delivered

// The highest user number a message can carry (keys are 16-bit).
constexpr unsigned long kMaxUserNumber = 65535;

struct RunOptions {
  // Show what the run would do: no message-base file is opened or created,
  // DUNMRK.SSS is not written.
  bool dry_run = false;
  // Post a notice even when one was already posted to that user today.
  bool resend = false;
};

// Everything the run holds from start to end: what its deliveries read
// (the console, the configuration, the base and report paths, the clock),
// and the scan's own state. The user being handled is a Recipient of the
// scan, not part of the run.
struct RunState : DeliverySetup {
  bool console_is_terminal = false;  // names are then shown with ^X for control characters
  RunOptions options;
  std::string user_path;  // data directory + USER.DAT
  DaysList days_list;     // every distance of the days line
  std::unique_ptr<platform::Stream> users;
  int64_t user_length = 0;
  int64_t record_offset = 0;
  Date today;
  std::unique_ptr<platform::Stream> report;
  bool notice_sent = false;        // a user was selected
  unsigned long selected = 0;      // users selected
  unsigned long already_sent = 0;  // of them, users whose notice was posted earlier today
  bool undelivered = false;        // a notice or the report was not delivered
};

// Writes one line to the report (text mode: the line ends in CR LF). Does
// nothing when the report is not open.
void report_line(RunState& run, const char* format, ...) __attribute__((format(printf, 2, 3)));

// `text` as it may go to a terminal: every control character (below 0x20,
// and 0x7F) shown as ^X.
std::string terminal_safe(const std::string& text);

// Runs the whole job in the current directory, writing console lines to
// `console`. Returns kExitOk after a run that delivered everything due,
// kExitUndelivered after a run in which a notice or the report was not
// delivered, kExitFailed when the configuration, the user file or the
// report file can't be used (the reason is printed).
int notify_main(std::FILE* console = stdout);
int notify_main(const RunOptions& options, std::FILE* console = stdout);

}  // namespace notifier
