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

// Prints and logs the five lines of a selected user and makes it the
// current user.
void log_user(RunState& run, const UserRecord& record, const ExpiryCheck& check) {
  const unsigned long number =
      static_cast<unsigned long>(run.record_offset / UserRecord::kSize + 1);
  std::fprintf(run.console, "%s E-Mail to user: %lu\r\n",
               run.options.dry_run ? "Would send" : "Sending", number);
  report_line(run, "Sent E-Mail to user: %lu", number);
  run.user = number;
  run.user_number = static_cast<uint16_t>(number);
  std::fprintf(run.console, "Real Name: %s\r\n", shown_name(run, record.real_name()).c_str());
  report_line(run, "Real Name: %.*s", kNamePrecision, record.real_name());
  std::fprintf(run.console, "Alias: %s\r\n", shown_name(run, record.alias()).c_str());
  report_line(run, "Alias: %.*s", kNamePrecision, record.alias());
  run.recipient.assign(record.alias(), strnlen(record.alias(), UserRecord::kNameLength));
  run.real_name.assign(record.real_name(), strnlen(record.real_name(), UserRecord::kNameLength));
  run.expiry = check.expiry;
  run.distance = check.distance;
  std::fprintf(run.console, "Will expire on: %02u/%02u/%04u in %u days\r\n\r\n", check.expiry.month,
               check.expiry.day, check.expiry.year, unsigned{check.distance});
  report_line(run, "Will expire on: %02u/%02u/%04u in %u days", check.expiry.month,
              check.expiry.day, check.expiry.year, unsigned{check.distance});
  report_line(run, "%s", "");
}

// Console and report: the notice to the current user was not delivered.
void not_delivered(RunState& run, const std::string& reason) {
  run.undelivered = true;
  const char* would = run.options.dry_run ? "would not be" : "not";
  std::fprintf(run.console, "Notice to user %lu %s delivered: %s\r\n", run.user, would,
               reason.c_str());
  report_line(run, "Notice to user %lu %s delivered: %s", run.user, would, reason.c_str());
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

// Delivers (or, in a dry run, checks) the notice to the current user.
void handle_notice(RunState& run) {
  if (run.user > kMaxUserNumber) {
    not_delivered(run, "user number above 65535");
    return;
  }
  if (run.options.dry_run) {
    const std::string obstacle = dry_run_obstacle(run);
    if (!obstacle.empty()) not_delivered(run, obstacle);
    return;
  }
  const Delivery sent = deliver_notice(run);
  if (!sent.ok) {
    not_delivered(run, sent.reason);
  } else if (sent.already_sent) {
    ++run.already_sent;
    const unsigned long number = *sent.already_sent;
    std::fprintf(run.console, "Notice to user %lu already sent today (message %lu)\r\n", run.user,
                 number);
    report_line(run, "Notice to user %lu already sent today (message %lu)", run.user, number);
  }
}

// Scans USER.DAT from the start; a record that can't be read whole ends the
// scan. Returns false when the scan ended on a read error.
//
// Records are visited where they lie in the stream's 64 KiB buffer (as the
// seek to each record's offset and the read of it would give them); only a
// record whose flags and expiry date make it due by the days list is copied
// and put through expiry_test, which decodes its names and decides.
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
    // What expiry_test(record, today, days_list) decides, on the two fields.
    const ExpiryCheck dated = expiry_check(flags, expiry, run.today, int16_t{-1});
    if (dated.expiry.month != 0 && run.days_list.selects(dated.distance)) {
      std::memcpy(record.bytes.data(), item, UserRecord::kSize);
      const ExpiryCheck check = expiry_test(record, run.today, run.days_list);
      if (check.selected) {
        run.notice_sent = true;
        ++run.selected;
        log_user(run, record, check);
        handle_notice(run);
      }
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
  platform::load_time_zone();
  RunState run;
  run.console = console;
  run.options = options;
  const int console_fd = fileno(console);
  run.console_is_terminal = console_fd >= 0 && ::isatty(console_fd) == 1;
  std::fputs("\nDunmark v1.00\n", console);
  if (!read_config(run.config, console)) return kExitFailed;
  run.days = to_int16(run.config.days.c_str());
  if (run.config.data_dir.empty() || run.config.mail_dir.empty()) {
    std::fputs("\nFile path(s) not specified DUNMRK.CFG\n", console);
    return kExitFailed;
  }
  const std::string days_fault = parse_days_line(run.config.days, &run.days_list);
  if (!days_fault.empty()) {
    std::fprintf(console, "\nError in DUNMRK.CFG: line 12 (days before expiry) %s: \"%s\"\r\n",
                 days_fault.c_str(), run.config.days.c_str());
    return kExitFailed;
  }
  run.user_path = join_path(run.config.data_dir, "USER.DAT");
  run.mail_path = join_path(run.config.mail_dir, "MAIL");

  std::string reason;
  const int fd = share_open(run.user_path, OpenMode::read_only, console, &reason);
  if (fd >= 0) {
    run.users = make_stream(fd, platform::Stream::Mode::binary, kUserStreamBuffer);
    if (!run.users) reason = "no memory for its buffer";
  }
  if (!run.users) {
    std::fprintf(console, "\nError opening %s: %s%s\n", run.user_path.c_str(), reason.c_str(),
                 working_directory_note(run.user_path).c_str());
    return kExitFailed;
  }
  run.user_length = platform::file_length(run.users->fd());
  std::fputs("\n", console);

  run.started = platform::now();
  const platform::LocalTime now = platform::local_time(run.started);
  run.today = Date{now.day, now.month, now.year};
  run.hour = now.hour;
  run.minute = now.minute;
  std::fprintf(console, "Todays Date: %02u/%02u/%04u %02u:%02u\r\n\r\n", now.month, now.day,
               now.year, now.hour, now.minute);

  if (!options.dry_run) {
    platform::clear_last_error();
    const int report_fd = platform::open_for_rewrite(run.report_path);
    if (report_fd >= 0) {
      run.report = make_stream(report_fd, platform::Stream::Mode::text, kReportBuffer);
    }
    if (!run.report) {
      const int error = report_fd >= 0 ? ENOMEM : platform::last_error();
      std::fprintf(console, "Error opening DUNMRK.SSS for write: %s%s\r\n",
                   error_text(error).c_str(),
                   working_directory_note(run.report_path, true).c_str());
      return kExitFailed;
    }
    report_line(run, "Sent by Dunmark v1.00");
    report_line(run, "%s", "");
  }

  int status = kExitOk;
  if (!scan_users(run)) {
    std::fprintf(console, "\nError reading %s: %s%s\n", run.user_path.c_str(),
                 error_text(run.users->error_code()).c_str(),
                 working_directory_note(run.user_path).c_str());
    status = kExitFailed;
  }
  run.users->close();
  run.users.reset();
  bool report_written = true;
  if (run.report) {
    const bool report_failed = run.report->error();
    report_written = run.report->close() == 0 && !report_failed;
    run.report.reset();
    if (!report_written) {
      std::fprintf(console, "Error writing DUNMRK.SSS: %s%s\r\n",
                   error_text(platform::last_error()).c_str(),
                   working_directory_note(run.report_path, true).c_str());
      status = kExitFailed;
    }
  }

  finish_report(run, report_written);
  if (options.dry_run) {
    std::fputs("\nDry run: nothing was posted, DUNMRK.SSS was not written.\n", console);
  } else {
    std::fputs("\nDone.\n", console);
  }
  std::fflush(console);
  if (status != kExitOk) return status;
  return run.undelivered ? kExitUndelivered : kExitOk;
}

}  // namespace notifier
