/*
 * Keeps the date of a run in a one-line file and replaces it as a whole. read_last_run turns every
 * outcome into a state, with a reason when the record is unusable. record_last_run reads the old
 * record first, then writes, syncs and closes a second file before renaming it into place; this
 * order keeps a half-written date from ever standing under the record's name. parse_record and
 * record_text must agree on the format.
 */
#include "notifier/last_run.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "notifier/files.h"
#include "platform/descriptor.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/syscalls.h"

namespace notifier {
namespace {

unsigned days_in_month(unsigned month, unsigned year) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12, as it indexes the table; parse_record tests that before it calls.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Exactly "YYYY-MM-DD", then nothing, "\n" or "\r\n".
bool parse_record(const std::string& text, Date* date) {
  std::string body = text;
  // The "\n" has to go first, since it hides the "\r" of a "\r\n" ending. A second line end stays
  // in the body and fails the length test.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  if (!body.empty() && body.back() == '\r') body.pop_back();
  if (body.size() != 10 || body[4] != '-' || body[7] != '-') return false;
  unsigned parts[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int k = 0; k < 3; ++k) {
    for (size_t i = starts[k]; i < starts[k] + lengths[k]; ++i) {
      if (body[i] < '0' || body[i] > '9') return false;
      parts[k] = parts[k] * 10 + static_cast<unsigned>(body[i] - '0');
    }
  }
  const unsigned year = parts[0], month = parts[1], day = parts[2];
  // 2025-02-29 is refused here, as that February has 28 days. `date` is written only after this
  // test, so a refused text leaves it untouched.
  if (year == 0 || month < 1 || month > 12 || day < 1 || day > days_in_month(month, year)) {
    return false;
  }
  *date = Date{day, month, year};
  return true;
}

}  // namespace

std::string record_text(const Date& date) {
  char text[32];
  // The zero padding gives the fixed columns parse_record expects: 7 March 2026 becomes
  // "2026-03-07".
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", date.year, date.month, date.day);
  return text;
}

LastRun read_last_run(const std::string& path) {
  LastRun last;
  int fd;
  do {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from hanging
    // on a FIFO without a writer.
    fd = platform::syscalls().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return last;
    last.state = LastRun::State::unreadable;
    last.reason = error == ELOOP ? "it is a symbolic link" : error_text(error);
    return last;
  }
  const platform::Descriptor owned(fd);
  platform::FileKind kind;
  // Asked of the open descriptor, so the answer holds for the very file that is read, even if the
  // name is replaced meanwhile.
  if (!platform::file_kind(fd, kind) || kind != platform::FileKind::regular) {
    last.state = LastRun::State::unreadable;
    last.reason = error_text(platform::kNotRegularFile);
    return last;
  }
  // A valid record has at most 12 bytes, so a longer file still fails the length test although
  // only its first 64 bytes are read. An empty file fails it too.
  char text[64];
  const ssize_t got = platform::read_at(fd, text, sizeof text, 0);
  if (got < 0) {
    last.state = LastRun::State::unreadable;
    last.reason = error_text(platform::last_error());
    return last;
  }
  if (!parse_record(std::string(text, static_cast<size_t>(got)), &last.date)) {
    last.state = LastRun::State::unreadable;
    last.reason = "it holds no date of the form YYYY-MM-DD";
    return last;
  }
  last.state = LastRun::State::recorded;
  return last;
}

std::string record_last_run(const Date& date, const std::string& path,
                            const std::string& new_path) {
  const auto failed = [](const std::string& what, const std::string& file) {
    return "can't " + what + " " + file + ": " + error_text(platform::last_error());
  };
  // Recorded already (a second run of the day): nothing to write or sync.
  const LastRun last = read_last_run(path);
  if (last.state == LastRun::State::recorded && last.date.day == date.day &&
      last.date.month == date.month && last.date.year == date.year) {
    return "";
  }
  const std::string text = record_text(date) + "\n";
  // Cleared so that a zero after a short write means that no error was recorded.
  platform::clear_last_error();
  platform::Descriptor fd(open_run_file(new_path, RunFile::record));
  if (!fd.valid()) return failed("create", new_path);
  // A run that broke off may have left a longer text in this file, whose tail would otherwise
  // follow the new date.
  if (platform::truncate_file(fd.get(), 0) != platform::Result::ok) return failed("cut", new_path);
  if (platform::write_at(fd.get(), text.data(), text.size(), 0) !=
      static_cast<ssize_t>(text.size())) {
    if (platform::last_error() == 0) platform::set_last_error(ENOSPC);
    return failed("write", new_path);
  }
  // The data must be on disk before the rename, or a crash could leave the record's name on an
  // empty file.
  if (platform::sync_data(fd.get()) != 0) return failed("sync", new_path);
  // Closed by hand so that an error still prevents the rename.
  if (fd.close() != 0) return failed("close", new_path);
  if (std::rename(new_path.c_str(), path.c_str()) != 0) {
    platform::set_last_error(errno);
    return "can't rename " + new_path + " to " + path + ": " + error_text(errno);
  }
  // The rename changes the directory, which needs its own sync to outlast a crash.
  if (platform::sync_entry_of(path) != 0) return failed("sync the directory of", path);
  return "";
}

}  // namespace notifier
