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
#include "notifier/already_sent.h"
#include "notifier/delivery.h"
#include "notifier/files.h"
#include "platform/clock.h"
#include "platform/descriptor.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/stream_buffer.h"

namespace notifier {
namespace {

constexpr size_t kReportBuffer = 1024;
constexpr int kNamePrecision = static_cast<int>(UserRecord::kNameLength);

// Takes ownership of `fd`; null (fd closed) when no memory.
std::unique_ptr<platform::Stream> make_stream(int fd, platform::Stream::Mode mode, size_t buffer) {
  std::unique_ptr<platform::Stream> stream;
  try {
    stream = std::make_unique<platform::Stream>(fd, mode);
    stream->set_buffer(buffer);
  } catch (const std::bad_alloc&) {
    if (!stream) platform::close_fd(fd);
    return nullptr;
  }
  return stream;
}

// A name field as the console shows it: cut at 25 bytes or its end, and
// terminal-safe when the console is a terminal.
std::string shown_name(const RunState& run, const char* field) {
  const std::string name(field, strnlen(field, UserRecord::kNameLength));
  return run.console_is_terminal ? terminal_safe(name) : name;
}

// Prints and logs the five lines of a selected user; returns it as the
// recipient of its notice.
Recipient log_user(RunState& run, const UserRecord& record, const ExpiryCheck& check) {
  Recipient to;
  to.user = static_cast<unsigned long>(run.record_offset / UserRecord::kSize + 1);
  to.user_number = static_cast<uint16_t>(to.user);
  to.alias.assign(record.alias(), strnlen(record.alias(), UserRecord::kNameLength));
  to.real_name.assign(record.real_name(), strnlen(record.real_name(), UserRecord::kNameLength));
  to.expiry = check.expiry;
  to.distance = check.distance;
  std::fprintf(run.console, "%s E-Mail to user: %lu\r\n",
               run.options.dry_run ? "Would send" : "Sending", to.user);
  report_line(run, "Sent E-Mail to user: %lu", to.user);
  std::fprintf(run.console, "Real Name: %s\r\n", shown_name(run, record.real_name()).c_str());
  report_line(run, "Real Name: %.*s", kNamePrecision, record.real_name());
  std::fprintf(run.console, "Alias: %s\r\n", shown_name(run, record.alias()).c_str());
  report_line(run, "Alias: %.*s", kNamePrecision, record.alias());
  std::fprintf(run.console, "Will expire on: %02u/%02u/%04u in %u days\r\n\r\n", check.expiry.month,
               check.expiry.day, check.expiry.year, unsigned{check.distance});
  report_line(run, "Will expire on: %02u/%02u/%04u in %u days", check.expiry.month,
              check.expiry.day, check.expiry.year, unsigned{check.distance});
  report_line(run, "%s", "");
  return to;
}

// Console and report: the notice to `to` was not delivered.
void not_delivered(RunState& run, const Recipient& to, const std::string& reason) {
  run.undelivered = true;
  const char* would = run.options.dry_run ? "would not be" : "not";
  std::fprintf(run.console, "Notice to user %lu %s delivered: %s\r\n", to.user, would,
               reason.c_str());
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

// Delivers (or, in a dry run, checks) the notice to `to`.
void handle_notice(RunState& run, const Recipient& to) {
  if (to.user > kMaxUserNumber) {
    not_delivered(run, to, "user number above 65535");
    return;
  }
  if (run.options.dry_run) {
    const std::string obstacle = dry_run_obstacle(run);
    if (!obstacle.empty()) not_delivered(run, to, obstacle);
    return;
  }
  const Delivery sent = deliver_notice(run, to);
  if (!sent.ok) {
    not_delivered(run, to, sent.reason);
  } else if (sent.already_sent) {
    ++run.already_sent;
    const unsigned long number = *sent.already_sent;
    std::fprintf(run.console, "Notice to user %lu already sent today (message %lu)\r\n", to.user,
                 number);
    report_line(run, "Notice to user %lu already sent today (message %lu)", to.user, number);
  }
}

// Scans USER.DAT from the start; a record that can't be read whole ends the
// scan. Returns false when the scan ended on a read error.
//
// Records are visited where they lie in the stream's 64 KiB buffer (as the
// seek to each record's offset and the read of it would give them); due_check
// decides on the two fields read there, and only a due record is copied and
// decoded for its names.
bool scan_users(RunState& run) {
  platform::Stream& users = *run.users;
  if (run.user_length < static_cast<int64_t>(UserRecord::kSize)) {
    return true;  // not one whole record: the scan would end at the short read
  }
  if (users.seek(0, SEEK_SET) != 0) return false;
  UserRecord record;
  uint8_t scratch[UserRecord::kSize];
  run.record_offset = 0;
  platform::read_each(users, scratch, UserRecord::kSize, [&run, &record](const uint8_t* item) {
    uint32_t flags = 0, expiry = 0;
    read_user_fields(item, &flags, &expiry);
    const ExpiryCheck check = due_check(run.days_list, flags, expiry, run.today);
    if (check.selected) {
      std::memcpy(record.bytes.data(), item, UserRecord::kSize);
      decode_user_record(record, &flags, &expiry);
      run.notice_sent = true;
      ++run.selected;
      handle_notice(run, log_user(run, record, check));
    }
    run.record_offset += UserRecord::kSize;
    return run.record_offset < run.user_length;
  });
  return !users.error();
}

// After the scan: posts the report unless there is nothing new to report
// or it could not be written.
void finish_report(RunState& run, bool report_written) {
  if (!run.notice_sent || run.options.dry_run) return;
  if (!report_written) {
    std::fputs("Report not posted: DUNMRK.SSS could not be written\r\n", run.console);
    run.undelivered = true;
    return;
  }
  if (run.already_sent == run.selected) {
    std::fputs("Report not posted again: every notice was already sent today\r\n", run.console);
    return;
  }
  const Delivery sent = deliver_report(run);
  if (!sent.ok) {
    std::fprintf(run.console, "Report not delivered: %s\r\n", sent.reason.c_str());
    run.undelivered = true;
  }
}

// Configuration lines the run can't do without, the days line and the two
// paths. False when one is missing or wrong (the reason is printed).
bool read_setup(RunState& run) {
  std::FILE* console = run.console;
  if (!read_config(run.config, console)) return false;
  if (run.config.data_dir.empty() || run.config.mail_dir.empty()) {
    std::fputs("\nFile path(s) not specified DUNMRK.CFG\n", console);
    return false;
  }
  const std::string days_fault = parse_days_line(run.config.days, &run.days_list);
  if (!days_fault.empty()) {
    std::fprintf(console, "\nError in DUNMRK.CFG: line 12 (days before expiry) %s: \"%s\"\r\n",
                 days_fault.c_str(), run.config.days.c_str());
    return false;
  }
  run.user_path = join_path(run.config.data_dir, "USER.DAT");
  run.mail_path = join_path(run.config.mail_dir, "MAIL");
  return true;
}

// Opens USER.DAT for the scan. False when it can't (the reason is printed).
bool open_user_file(RunState& run) {
  std::FILE* console = run.console;
  std::string reason;
  const int fd = share_open(run.user_path, OpenMode::read_only, console, &reason);
  if (fd >= 0) {
    run.users = make_stream(fd, platform::Stream::Mode::binary, kUserStreamBuffer);
    if (!run.users) reason = "no memory for its buffer";
  }
  if (!run.users) {
    std::fprintf(console, "\nError opening %s: %s%s\n", run.user_path.c_str(), reason.c_str(),
                 working_directory_note(run.user_path).c_str());
    return false;
  }
  run.user_length = platform::file_length(run.users->fd());
  std::fputs("\n", console);
  return true;
}

// Reads the clock once: today's date for every expiry test, the start time
// for the look for today's notices.
void read_date(RunState& run) {
  run.started = platform::now();
  const platform::LocalTime now = platform::local_time(run.started);
  run.today = Date{now.day, now.month, now.year};
  std::fprintf(run.console, "Todays Date: %02u/%02u/%04u %02u:%02u\r\n\r\n", now.month, now.day,
               now.year, now.hour, now.minute);
}

// Creates (or empties) DUNMRK.SSS and writes its heading; a dry run writes
// nothing. False when it can't be opened (the reason is printed).
bool open_report_file(RunState& run) {
  if (run.options.dry_run) return true;
  std::FILE* console = run.console;
  const int report_fd = platform::open_for_rewrite(run.report_path);
  if (report_fd >= 0) {
    run.report = make_stream(report_fd, platform::Stream::Mode::text, kReportBuffer);
  }
  if (!run.report) {
    const int error = report_fd >= 0 ? ENOMEM : platform::last_error();
    std::fprintf(console, "Error opening DUNMRK.SSS for write: %s%s\r\n", error_text(error).c_str(),
                 working_directory_note(run.report_path, true).c_str());
    return false;
  }
  report_line(run, "Sent by Dunmark v1.00");
  report_line(run, "%s", "");
  return true;
}

// The start of a run: banner, configuration, paths, user file, date and
// report file. False when the run can't start (the reason is printed).
bool start_run(RunState& run, const RunOptions& options, std::FILE* console) {
  platform::load_time_zone();
  run.console = console;
  run.options = options;
  run.resend = options.resend;
  const int console_fd = fileno(console);
  run.console_is_terminal = console_fd >= 0 && ::isatty(console_fd) == 1;
  std::fputs("\nDunmark v1.00\n", console);
  if (!read_setup(run) || !open_user_file(run)) return false;
  read_date(run);
  return open_report_file(run);
}

// The scan of USER.DAT, each due user's notice delivered on the way; closes
// the user file. False when a read failed (the reason is printed).
bool scan(RunState& run) {
  bool read_whole = true;
  if (!scan_users(run)) {
    std::fprintf(run.console, "\nError reading %s: %s%s\n", run.user_path.c_str(),
                 error_text(run.users->error_code()).c_str(),
                 working_directory_note(run.user_path).c_str());
    read_whole = false;
  }
  run.users->close();
  run.users.reset();
  return read_whole;
}

// Closes DUNMRK.SSS and posts it as the report when there is one to post.
// False when the report file could not be written (the reason is printed).
bool deliver_the_report(RunState& run) {
  bool report_written = true;
  if (run.report) {
    platform::Stream& report = *run.report;
    // A write that failed is the cause named, also when the close worked
    // or failed after it: its bytes are the ones lost.
    const bool report_failed = report.error();
    const int write_error = report.error_code();
    report_written = report.close() == 0 && !report_failed;
    const int cause = report_failed ? write_error : report.error_code();
    run.report.reset();
    if (!report_written) {
      std::fprintf(run.console, "Error writing DUNMRK.SSS: %s%s\r\n", error_text(cause).c_str(),
                   working_directory_note(run.report_path, true).c_str());
    }
  }
  finish_report(run, report_written);
  return report_written;
}

// The closing line and the exit status; `completed`: the scan read USER.DAT
// whole and DUNMRK.SSS was written.
int finish_run(RunState& run, bool completed) {
  if (run.options.dry_run) {
    std::fputs("\nDry run: nothing was posted, DUNMRK.SSS was not written.\n", run.console);
  } else {
    std::fputs("\nDone.\n", run.console);
  }
  std::fflush(run.console);
  if (!completed) return kExitFailed;
  return run.undelivered ? kExitUndelivered : kExitOk;
}

}  // namespace

void report_line(RunState& run, const char* format, ...) {
  if (!run.report) return;
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n >= 0) {
    std::vector<char> line(static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data(), line.size(), format, again);
    line[static_cast<size_t>(n)] = '\n';
    run.report->write(line.data(), 1, line.size());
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
  return notify_main(RunOptions{}, console);
}

int notify_main(const RunOptions& options, std::FILE* console) {
  RunState run;
  if (!start_run(run, options, console)) return kExitFailed;
  const bool scanned = scan(run);
  const bool report_written = deliver_the_report(run);
  return finish_run(run, scanned && report_written);
}

}  // namespace notifier
