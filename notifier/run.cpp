#include "notifier/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "msgbase/failure.h"
#include "msgbase/format.h"
#include "notifier/already_sent.h"
#include "notifier/delivery.h"
#include "notifier/files.h"
#include "notifier/last_run.h"
#include "notifier/user_file.h"
#include "platform/clock.h"
#include "platform/descriptor.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/signals.h"

namespace notifier {
namespace {

constexpr int kNamePrecision = static_cast<int>(UserRecord::kNameLength);

// A name field as the console shows it: cut at 25 bytes or its end, then
// as the kind of console shows stored text (notifier/terminal_text.h).
std::string shown_name(const RunState& run, const char* field) {
  return shown_text(std::string_view(field, strnlen(field, UserRecord::kNameLength)),
                    run.console.kind())
      .text;
}

// The local midnight that starts the day `back` days before today.
int64_t day_start(const RunState& run, long back) {
  // From today's noon, so a change of the clocks in between never lands on
  // another date.
  return local_day(today_of(run).start + 12 * 3600 - back * 86400).start;
}

// Logs the five lines of a selected user (six with `missed`, the latest
// missed reminder day in days before today, not 0) in the report and puts
// their console form in `lines`; returns the user as the recipient of its
// notice.
Recipient log_user(RunState& run, uint64_t index, const UserRecord& record,
                   const ExpiryCheck& check, long missed, std::string& lines) {
  Recipient to;
  to.user = static_cast<unsigned long>(index + 1);
  to.user_number = static_cast<uint16_t>(to.user);
  to.alias.assign(record.alias(), strnlen(record.alias(), UserRecord::kNameLength));
  to.real_name.assign(record.real_name(), strnlen(record.real_name(), UserRecord::kNameLength));
  to.expiry = check.expiry;
  to.distance = check.distance;
  char date[40];
  std::snprintf(date, sizeof date, "%02u/%02u/%04u in %u days", check.expiry.month,
                check.expiry.day, check.expiry.year, unsigned{check.distance});
  lines = std::string(run.options.dry_run ? "Would send" : "Sending") +
          " E-Mail to user: " + std::to_string(to.user) + "\r\n" +
          "Real Name: " + shown_name(run, record.real_name()) + "\r\n" +
          "Alias: " + shown_name(run, record.alias()) + "\r\n" + "Will expire on: " + date + "\r\n";
  report_line(run, "Sent E-Mail to user: %lu", to.user);
  report_line(run, "Real Name: %.*s", kNamePrecision, record.real_name());
  report_line(run, "Alias: %.*s", kNamePrecision, record.alias());
  report_line(run, "Will expire on: %s", date);
  if (missed != 0) {
    const std::string day = mdy_text(days_before(run.today, missed));
    lines += "Missed reminder of " + day + "\r\n";
    report_line(run, "Missed reminder of %s", day.c_str());
  }
  report_line(run, "%s", "");
  lines += "\r\n";
  return to;
}

// Console and report: the notice to `to` was not delivered.
void not_delivered(RunState& run, const Recipient& to, const std::string& reason) {
  run.undelivered = true;
  const char* would = run.options.dry_run ? "would not be" : "not";
  run.console.problem("Notice to user %lu %s delivered: %s\r\n", to.user, would, reason.c_str());
  report_line(run, "Notice to user %lu %s delivered: %s", to.user, would, reason.c_str());
}

// What a dry run can tell without opening a base file: why no notice could
// be posted, or empty.
std::string dry_run_obstacle(const RunState& run) {
  const std::string missing = missing_base_reason(run.mail_path);
  if (!missing.empty()) return missing;
  const std::string& text = run.config.notice_file;
  const auto cant_open = [&text](int error) {
    return msgbase::describe(msgbase::Failure::with_error(msgbase::Step::open_file, text, error));
  };
  const std::string name = platform::resolve_name(text);
  platform::FileKind kind;
  if (!platform::path_kind(name, kind)) return cant_open(platform::last_error());
  if (kind != platform::FileKind::regular) return cant_open(platform::kNotRegularFile);
  // Readable when the open the posting makes succeeds (closed again at once).
  const int fd = platform::open_plain_read(name);
  if (fd < 0) return cant_open(platform::last_error());
  platform::close_fd(fd);
  return "";
}

// Prints the user's console `lines`, then delivers (or, in a dry run,
// checks) the notice to `to`. The lines go out in one write, with the
// delivery's "Opening" line when there is one.
void handle_notice(RunState& run, const Recipient& to, const std::string& lines) {
  if (to.user > kMaxUserNumber || run.options.dry_run) run.console.line("%s", lines.c_str());
  if (to.user > kMaxUserNumber) {
    not_delivered(run, to, "user number above 65535");
    return;
  }
  if (run.options.dry_run) {
    const std::string obstacle = dry_run_obstacle(run);
    if (!obstacle.empty()) not_delivered(run, to, obstacle);
    return;
  }
  const Delivery sent = deliver_notice(run, to, lines);
  // Once a wait for the base has run out, the rest of the notices try once.
  if (sent.base_held) run.notice_wait = 0;
  if (!sent.ok) {
    run.notice_failed = true;
    not_delivered(run, to, sent.reason);
  } else if (sent.already_sent) {
    ++run.already_sent;
    const unsigned long number = *sent.already_sent;
    run.console.line("Notice to user %lu already sent today (message %lu)\r\n", to.user, number);
    report_line(run, "Notice to user %lu already sent today (message %lu)", to.user, number);
  }
}

// Whether a notice from the sender with the subject reached user `index +
// 1` (its decoded `record`) since the day `missed` days before today (looked
// up among the notices already sent). A dry run opens no base file, so
// nobody counts as reached there; nor does anybody when the base can't be
// read (the delivery then says why).
bool reached_since(RunState& run, uint64_t index, const UserRecord& record, long missed) {
  if (run.options.dry_run || !missing_base_reason(run.mail_path).empty()) return false;
  if (!read_sent_notices(run).empty()) {
    if (run.sent->failure().held_for >= 0) run.notice_wait = 0;
    return false;
  }
  Recipient to;
  to.user = static_cast<unsigned long>(index + 1);
  to.user_number = static_cast<uint16_t>(to.user);
  to.alias.assign(record.alias(), strnlen(record.alias(), UserRecord::kNameLength));
  const int64_t since = day_start(run, missed);
  return run.sent->newest(notice_message(run.config, to), since, today_of(run).end).has_value();
}

// How a scan ended.
enum class ScanEnd { whole, read_failed, stopped };

// Console and report: user `index + 1`'s record could not be read.
void record_held(RunState& run, uint64_t index) {
  run.records_held = true;
  const unsigned long user = static_cast<unsigned long>(index + 1);
  run.console.problem("User %lu's record is held by another program: not looked at\r\n", user);
  report_line(run, "User %lu's record is held by another program: not looked at", user);
}

// Console and report: the run stops on `signo`; users from `first_user` on
// were not looked at.
void stopped_line(RunState& run, int signo, unsigned long first_user) {
  run.stopped_by = signo;
  const char* name = platform::signal_name(signo);
  run.console.fatal("Stopped by signal %s: users from user %lu on were not looked at\r\n", name,
                    first_user);
  report_line(run, "Stopped by signal %s: users from user %lu on were not looked at", name,
              first_user);
}

// Scans USER.DAT from the start (notifier/user_file.h: pieces of whole
// records under record locks); a record that can't be read whole ends the
// scan. due_check decides on the two fields read in place, with the local
// days of the expiry times from one LocalDays, and only a due record is
// copied and decoded for its names. Before each record the scan looks for a
// stop signal: the record it would read is where the stop line says the
// users not looked at begin. `*error` tells why a read failed.
ScanEnd scan_users(RunState& run, int* error) {
  UserFileReader reader(run.users.get(), run.user_length, kShareOpenSeconds);
  ScanDays scan_days(run.today);
  UserRecord record;
  uint64_t next_index = 0;
  for (;;) {
    if (const int signo = platform::stop_signal(); signo != 0) {
      const bool none_left =
          static_cast<int64_t>((next_index + 1) * UserRecord::kSize) > run.user_length;
      if (none_left) return ScanEnd::whole;  // every user was looked at
      stopped_line(run, signo, static_cast<unsigned long>(next_index + 1));
      return ScanEnd::stopped;
    }
    const UserFileReader::Next next = reader.next();
    switch (next.kind) {
      case UserFileReader::Next::record: {
        uint32_t flags = 0, expiry = 0;
        read_user_fields(next.bytes, &flags, &expiry);
        const ExpiryCheck check = due_check(run.days_list, flags, expiry, scan_days);
        long missed = 0;
        uint16_t distance = 0;
        int64_t day = 0;
        if (run.catch_up.missed_days != 0 &&
            expiry_distance(flags, expiry, scan_days, &distance, &day)) {
          missed = latest_missed_day(static_cast<long>(day - scan_days.today_number), run.catch_up,
                                     run.days_list);
        }
        if (check.selected || missed != 0) {
          std::memcpy(record.bytes.data(), next.bytes, UserRecord::kSize);
          decode_user_record(record, &flags, &expiry);
          if (missed != 0 && reached_since(run, next.index, record, missed)) missed = 0;
        }
        // A user due only by a missed day: dated as the daily selection dates it.
        const ExpiryCheck shown =
            check.selected || missed == 0 ? check : dated_expiry(flags, expiry, run.today);
        if (check.selected || missed != 0) {
          run.notice_sent = true;
          ++run.selected;
          std::string lines;
          const Recipient to = log_user(run, next.index, record, shown, missed, lines);
          // The user's lines are in DUNMRK.SSS before the notice is posted,
          // so even a run killed outright lists every notice it posted.
          run.report.flush();
          handle_notice(run, to, lines);
        }
        break;
      }
      case UserFileReader::Next::held:
        record_held(run, next.index);
        break;
      case UserFileReader::Next::end:
        return ScanEnd::whole;
      case UserFileReader::Next::failed:
        *error = next.error;
        return ScanEnd::read_failed;
      case UserFileReader::Next::stopped:
        stopped_line(run, platform::stop_signal(), static_cast<unsigned long>(next.index + 1));
        return ScanEnd::stopped;
    }
    next_index = next.index + 1;
  }
}

// After the scan of a run without --catch-up in which a notice was not
// delivered: the line that says the next --catch-up run reaches those users
// (the run is not recorded, so the day is a missed day then). Not said when
// no earlier run is recorded: a catch-up would have nothing to reach from.
void catch_up_advice(RunState& run) {
  if (!run.notice_failed || run.options.catch_up || run.options.dry_run || run.stopped_by != 0) {
    return;
  }
  if (read_last_run().state != LastRun::State::recorded) return;
  static const char kAdvice[] =
      "The users not delivered are reached by the next run if it is given --catch-up";
  run.console.line("\n%s\r\n", kAdvice);
  report_line(run, "%s", kAdvice);
}

// After the scan: posts the report unless there is nothing new to report
// or it could not be written.
void finish_report(RunState& run, bool report_written) {
  if (!run.notice_sent || run.options.dry_run || run.stopped_by != 0) return;
  if (!report_written) {
    run.console.problem("Report not posted: DUNMRK.SSS could not be written\r\n");
    run.undelivered = true;
    return;
  }
  if (run.already_sent == run.selected) {
    run.console.line("Report not posted again: every notice was already sent today\r\n");
    return;
  }
  const Delivery sent = deliver_report(run);
  if (!sent.ok) {
    run.console.problem("Report not delivered: %s\r\n", sent.reason.c_str());
    run.undelivered = true;
  }
}

// The fatal line for a mail directory (line 9) that does not exist, with
// the commands that make it and the base, or that is no directory; empty
// when it is there (or can't be looked at: each delivery then says why).
std::string mail_directory_fault(const RunState& run) {
  const std::string dir = msgbase::base_directory(run.mail_path);
  const std::string heading = "\nError in DUNMRK.CFG: line 9 (mail directory): " + dir;
  platform::FileKind kind;
  const bool found = platform::path_kind(dir, kind);
  if (found && kind == platform::FileKind::directory) return "";
  if (found || platform::last_error() == ENOTDIR) {
    return heading + " is not a directory" + working_directory_note(dir) + "\r\n";
  }
  if (platform::last_error() != ENOENT) return "";
  return heading + " does not exist" + working_directory_note(dir) +
         "; make it and the base with: mkdir -p " + shell_word(dir) + " && mbtool create " +
         shell_word(run.mail_path) + "\r\n";
}

// Configuration lines the run can't do without, the days line and the two
// paths. False when one is missing or wrong (the reason is printed).
bool read_setup(RunState& run) {
  if (!read_config(run.config, run.console)) return false;
  const std::string refusal = config_refusal(run.config);
  if (!refusal.empty()) {
    run.console.fatal("\nError in DUNMRK.CFG: %s\r\n", refusal.c_str());
    return false;
  }
  run.config_warning = empty_values_warning(run.config);
  if (!run.config_warning.empty()) {
    run.console.line("Warning: %s\r\n", run.config_warning.c_str());
  }
  if (run.config.data_dir.empty() || run.config.mail_dir.empty()) {
    run.console.fatal("\nFile path(s) not specified DUNMRK.CFG\n");
    return false;
  }
  const std::string days_fault = parse_days_line(run.config.days, &run.days_list);
  if (!days_fault.empty()) {
    run.console.fatal("\nError in DUNMRK.CFG: line 12 (days before expiry) %s: \"%s\"\r\n",
                      days_fault.c_str(), run.config.days.c_str());
    return false;
  }
  run.user_path = join_path(run.config.data_dir, "USER.DAT");
  run.mail_path = join_path(run.config.mail_dir, "MAIL");
  const std::string mail_fault = mail_directory_fault(run);
  if (!mail_fault.empty()) {
    run.console.fatal("%s", mail_fault.c_str());
    return false;
  }
  const std::string mail_dir = msgbase::base_directory(run.mail_path);
  const std::string network = platform::network_lock_refusal(mail_dir);
  if (!network.empty()) {
    run.console.fatal("\nError: can't post into the message base %s%s: %s\r\n",
                      run.mail_path.c_str(), working_directory_note(mail_dir).c_str(),
                      network.c_str());
    return false;
  }
  return true;
}

// Opens USER.DAT for the scan. False when it can't (the reason is printed).
bool open_user_file(RunState& run) {
  std::string reason;
  run.users.reset(share_open(run.user_path, OpenMode::read_only, run.console, &reason));
  if (!run.users.valid()) {
    run.console.fatal("\nError opening %s: %s%s\n", run.user_path.c_str(), reason.c_str(),
                      working_directory_note(run.user_path).c_str());
    return false;
  }
  run.user_length = platform::file_length(run.users.get());
  run.console.line("\n");
  return true;
}

// Takes the run lock of the current directory (a dry run takes none),
// waiting as the options say. False when another run kept it, a stop
// signal ended the wait, or it can't be taken (the reason is printed; a
// stop is told by the caller).
bool lock_directory(RunState& run, RunLock& lock) {
  if (run.options.dry_run) return true;
  switch (lock.take(run.options.wait_seconds)) {
    case RunLock::Outcome::taken:
      return true;
    case RunLock::Outcome::busy: {
      const std::string dir = current_directory();
      const std::string holder =
          lock.holder() != 0 ? " (process " + std::to_string(lock.holder()) + ")" : "";
      run.console.problem("\nAnother dunmark run is using %s%s\n", dir.empty() ? "." : dir.c_str(),
                          holder.c_str());
      return false;
    }
    case RunLock::Outcome::stopped:
      return false;
    case RunLock::Outcome::failed:
      run.console.problem("\nError: %s%s\n", lock.failure().c_str(),
                          working_directory_note(kRunLockFile, true).c_str());
      return false;
  }
  return false;
}

// Reads the clock once: today's date for every expiry test, the start time
// for the look for today's notices.
void read_date(RunState& run) {
  run.started = platform::now();
  run.day = local_day(run.started);
  const platform::LocalTime now = platform::local_time(run.started);
  run.today = Date{now.day, now.month, now.year};
  run.console.line("Todays Date: %02u/%02u/%04u %02u:%02u\r\n\r\n", now.month, now.day, now.year,
                   now.hour, now.minute);
}

// Creates (or empties) DUNMRK.SSS and writes its heading; a dry run writes
// nothing. False when it can't be opened (the reason is printed).
bool open_report_file(RunState& run) {
  if (run.options.dry_run) return true;
  if (!run.report.open(run.report_path, kConfigPath)) {
    run.console.fatal("Error opening DUNMRK.SSS for write: %s%s%s\r\n",
                      error_text(run.report.error()).c_str(),
                      working_directory_note(run.report_path, true).c_str(),
                      unwritable_file_note(run.report_path, run.report.error()).c_str());
    return false;
  }
  report_line(run, "Sent by Dunmark v1.00");
  report_line(run, "%s", "");
  if (!run.config_warning.empty()) {
    report_line(run, "Warning: %s", run.config_warning.c_str());
    report_line(run, "%s", "");
  }
  return true;
}

// The look for notices already sent, and with --catch-up the missed days
// it reaches back to, or the line that says why there are none.
void plan_the_look(RunState& run) {
  if (!run.options.dry_run) {
    run.sent_notices = std::make_unique<SentNotices>(notice_message(run.config, Recipient{}));
    run.sent = run.sent_notices.get();
  }
  if (!run.options.catch_up) return;
  run.catch_up = plan_catch_up(read_last_run(), run.today);
  if (!run.catch_up.line.empty()) {
    run.console.line("%s\r\n\r\n", run.catch_up.line.c_str());
    report_line(run, "%s", run.catch_up.line.c_str());
    report_line(run, "%s", "");
  }
  if (run.catch_up.missed_days != 0) run.look_since = day_start(run, run.catch_up.missed_days);
}

// Console and report: USER.DAT holds no record, or ends in part of one
// (which the scan leaves out). Nothing for a file of whole records.
void note_user_file_end(RunState& run) {
  const int64_t whole = run.user_length / static_cast<int64_t>(UserRecord::kSize);
  const int64_t rest = run.user_length % static_cast<int64_t>(UserRecord::kSize);
  std::string note;
  if (run.user_length == 0) {
    note = run.user_path + " is empty: there is no user to look at";
  } else if (rest != 0 && whole == 0) {
    note = run.user_path + " holds only a partial record (" + std::to_string(rest) +
           " bytes), which was not looked at";
  } else if (rest != 0) {
    note = run.user_path + " ends in a partial record (" + std::to_string(rest) +
           " bytes after user " + std::to_string(whole) + "), which was not looked at";
  } else {
    return;
  }
  run.console.line("%s\r\n\r\n", note.c_str());
  report_line(run, "%s", note.c_str());
  report_line(run, "%s", "");
}

// The start of a run: banner, configuration, paths, user file, date and
// report file. False when the run can't start (the reason is printed).
bool start_run(RunState& run, const RunOptions& options, const Console& console, RunLock& lock) {
  platform::load_time_zone();
  run.console = console;
  run.options = options;
  run.resend = options.resend;
  run.console.line("\nDunmark v1.00\n");
  if (!read_setup(run) || !lock_directory(run, lock) || !open_user_file(run)) return false;
  read_date(run);
  if (!open_report_file(run)) return false;
  plan_the_look(run);
  note_user_file_end(run);
  return true;
}

// The scan of USER.DAT, each due user's notice delivered on the way; closes
// the user file. False when a read failed (the reason is printed).
bool scan(RunState& run) {
  int error = 0;
  const ScanEnd end = scan_users(run, &error);
  if (end == ScanEnd::read_failed) {
    run.console.fatal("\nError reading %s: %s%s\n", run.user_path.c_str(),
                      error_text(error).c_str(), working_directory_note(run.user_path).c_str());
  }
  run.users.close();
  return end != ScanEnd::read_failed;
}

// Closes DUNMRK.SSS and posts it as the report when there is one to post.
// False when the report file could not be written (the reason is printed).
bool deliver_the_report(RunState& run) {
  bool report_written = true;
  if (run.report.is_open()) {
    report_written = run.report.close();
    if (!report_written) {
      run.console.fatal("Error writing DUNMRK.SSS: %s%s\r\n",
                        error_text(run.report.error()).c_str(),
                        working_directory_note(run.report_path, true).c_str());
    }
  }
  finish_report(run, report_written);
  return report_written;
}

// The closing line and the exit status; `completed`: the scan read USER.DAT
// whole and DUNMRK.SSS was written. A stopped run has no closing line: its
// stop line is its last.
int finish_run(RunState& run, bool completed) {
  if (run.stopped_by != 0) {
    std::fflush(run.console.out());
    return kExitSignalBase + run.stopped_by;
  }
  // What the next --catch-up reaches back to: only a run that delivered
  // everything due is recorded.
  if (completed && !run.undelivered && !run.records_held && !run.options.dry_run) {
    const std::string failure = record_last_run(run.today);
    if (!failure.empty()) {
      run.console.problem("Error recording this run in %s: %s%s\r\n", kLastRunFile, failure.c_str(),
                          working_directory_note(kLastRunFile, true).c_str());
      completed = false;
    }
  }
  if (run.options.dry_run) {
    run.console.line("\nDry run: nothing was posted, DUNMRK.SSS was not written.\n");
  } else {
    run.console.line("\nDone.\n");
  }
  std::fflush(run.console.out());
  if (!completed) return kExitFailed;
  return run.undelivered || run.records_held ? kExitUndelivered : kExitOk;
}

}  // namespace

void report_line(RunState& run, const char* format, ...) {
  if (!run.report.is_open()) return;
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n >= 0) {
    std::vector<char> line(static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data(), line.size(), format, again);
    run.report.line(std::string_view(line.data(), static_cast<size_t>(n)));
  }
  va_end(again);
}

std::string terminal_safe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out.push_back('^');
      out.push_back(static_cast<char>(c ^ 0x40));
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

int notify_main(std::FILE* console) {
  return notify_main(RunOptions{}, Console(console));
}

int notify_main(const RunOptions& options, std::FILE* console) {
  return notify_main(options, Console(console));
}

int notify_main(const RunOptions& options, const Console& console) {
  RunState run;
  RunLock lock;  // held to the end of the run
  if (!start_run(run, options, console, lock)) {
    // A stop signal that ended a wait of the start.
    if (const int signo = platform::stop_signal(); signo != 0) {
      stopped_line(run, signo, 1);
      return finish_run(run, false);
    }
    return kExitFailed;
  }
  const bool scanned = scan(run);
  if (run.stopped_by == 0 && platform::stop_signal() != 0 && run.notice_sent &&
      !run.options.dry_run) {
    // Stopped after the last record: everything was looked at, the report
    // is not posted.
    run.stopped_by = platform::stop_signal();
    const char* name = platform::signal_name(run.stopped_by);
    run.console.fatal(
        "Stopped by signal %s: every user was looked at; the report was not posted\r\n", name);
    report_line(run, "Stopped by signal %s: every user was looked at; the report was not posted",
                name);
  }
  if (scanned) catch_up_advice(run);
  const bool report_written = deliver_the_report(run);
  return finish_run(run, scanned && report_written);
}

}  // namespace notifier
