#include "notifier/run.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "notifier/delivery.h"
#include "notifier/files.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/syscalls.h"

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

// Prints and logs the five lines of a selected user and makes it the
// current user.
void log_user(RunState& run, const UserRecord& record, const ExpiryCheck& check) {
  const unsigned long number =
      static_cast<unsigned long>(run.record_offset / UserRecord::kSize + 1);
  std::fprintf(run.console, "Sending E-Mail to user: %lu\r\n", number);
  report_line(run, "Sent E-Mail to user: %lu", number);
  run.user_number = static_cast<uint16_t>(number);
  std::fprintf(run.console, "Real Name: %.*s\r\n", kNamePrecision, record.real_name());
  report_line(run, "Real Name: %.*s", kNamePrecision, record.real_name());
  std::fprintf(run.console, "Alias: %.*s\r\n", kNamePrecision, record.alias());
  report_line(run, "Alias: %.*s", kNamePrecision, record.alias());
  run.recipient.assign(record.alias(), strnlen(record.alias(), UserRecord::kNameLength));
  std::fprintf(run.console, "Will expire on: %02u/%02u/%04u in %u days\r\n\r\n", check.expiry.month,
               check.expiry.day, check.expiry.year, unsigned{check.distance});
  report_line(run, "Will expire on: %02u/%02u/%04u in %u days", check.expiry.month,
              check.expiry.day, check.expiry.year, unsigned{check.distance});
  report_line(run, "%s", "");
}

// Scans USER.DAT from the start; a record that can't be read whole ends the
// scan. Returns false when the scan ended on a read error.
bool scan_users(RunState& run) {
  UserRecord record;
  for (run.record_offset = 0; run.record_offset < run.user_length;
       run.record_offset += UserRecord::kSize) {
    platform::Stream& users = *run.users;
    if (users.seek(run.record_offset, SEEK_SET) != 0) return false;
    if (!users.read_item(record.bytes.data(), UserRecord::kSize)) return !users.error();
    const ExpiryCheck check = expiry_test(record, run.today, run.days);
    if (!check.selected) continue;
    run.notice_sent = true;
    log_user(run, record, check);
    const Delivery sent = deliver_notice(run);
    if (!sent.ok) {
      std::fprintf(run.console, "Notice to user %u not delivered: %s\r\n",
                   unsigned{run.user_number}, sent.reason.c_str());
      report_line(run, "Notice to user %u not delivered: %s", unsigned{run.user_number},
                  sent.reason.c_str());
    }
  }
  return true;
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

int notify_main(std::FILE* console) {
  tzset();
  RunState run;
  run.console = console;
  std::fputs("\nDunmark v1.00\n", console);
  if (!read_config(run.config, console)) return 1;
  run.days = to_int16(run.config.days.c_str());
  if (run.config.data_dir.empty() || run.config.mail_dir.empty()) {
    std::fputs("\nFile path(s) not specified DUNMRK.CFG\n", console);
    return 1;
  }
  run.user_path = join_path(run.config.data_dir, "USER.DAT");
  run.mail_path = join_path(run.config.mail_dir, "MAIL");

  const int fd = share_open(run.user_path, OpenMode::read_only, console);
  if (fd >= 0) run.users = make_stream(fd, platform::Stream::Mode::binary, kUserStreamBuffer);
  if (!run.users) {
    std::fprintf(console, "\nError opening %s\n", run.user_path.c_str());
    return 1;
  }
  run.user_length = platform::file_length(run.users->fd());
  std::fputs("\n", console);

  const platform::LocalTime now = platform::local_time(platform::now());
  run.today = Date{now.day, now.month, now.year};
  run.hour = now.hour;
  run.minute = now.minute;
  std::fprintf(console, "Todays Date: %02u/%02u/%04u %02u:%02u\r\n\r\n", now.month, now.day,
               now.year, now.hour, now.minute);

  const int report_fd = platform::open_for_rewrite(run.report_path);
  if (report_fd >= 0) {
    run.report = make_stream(report_fd, platform::Stream::Mode::text, kReportBuffer);
  }
  if (!run.report) {
    std::fputs("Error opening DUNMRK.SSS for write\r\n", console);
    return 1;
  }
  report_line(run, "Sent by Dunmark v1.00");
  report_line(run, "%s", "");

  int status = 0;
  if (!scan_users(run)) {
    std::fprintf(console, "\nError reading %s: %s\n", run.user_path.c_str(),
                 std::strerror(platform::last_error()));
    status = 1;
  }
  run.users->close();
  run.users.reset();
  const bool report_failed = run.report->error();
  const bool report_written = run.report->close() == 0 && !report_failed;
  run.report.reset();
  if (!report_written) {
    std::fprintf(console, "Error writing DUNMRK.SSS: %s\r\n",
                 std::strerror(platform::last_error()));
    status = 1;
  }

  if (run.notice_sent) {
    const Delivery sent = deliver_report(run);
    if (!sent.ok) std::fprintf(console, "Report not delivered: %s\r\n", sent.reason.c_str());
  }
  std::fputs("\nDone.\n", console);
  std::fflush(console);
  return status;
}

}  // namespace notifier
