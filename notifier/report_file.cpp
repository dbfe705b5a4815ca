/*
 * Collects report lines in a buffer and writes them at an offset it tracks itself. The offset
 * moves on only when a write took every byte, so it marks the end of the last whole line in the
 * file. The first error stored turns later lines and flushes away until open() resets it.
 */
#include "notifier/report_file.h"

#include <cerrno>

#include "platform/error.h"
#include "platform/file.h"

namespace notifier {

ReportFile::~ReportFile() {
  close();
}

bool ReportFile::open(const std::string& path, const std::string& owner_reference) {
  close();
  error_ = 0;
  written_ = 0;
  platform::clear_last_error();
  fd_ = platform::open_for_rewrite(path, &owner_reference);
  if (fd_ < 0) {
    error_ = platform::last_error() != 0 ? platform::last_error() : EIO;
    return false;
  }
  return true;
}

void ReportFile::line(std::string_view text) {
  if (fd_ < 0 || failed()) return;
  // With 1000 bytes held, a 30-byte line would make 1032, over 1024, so the 1000 go out first. A
  // line longer than the buffer is held alone and written at once below.
  if (!pending_.empty() && pending_.size() + text.size() + 2 > kBuffer) flush();
  pending_.append(text);
  pending_.append("\r\n");
  if (pending_.size() >= kBuffer) flush();
}

bool ReportFile::flush() {
  if (fd_ < 0 || failed()) return !failed();
  if (pending_.empty()) return true;
  const ssize_t n = platform::write_at(fd_, pending_.data(), pending_.size(), written_);
  if (n == static_cast<ssize_t>(pending_.size())) {
    written_ += n;
    pending_.clear();
    return true;
  }
  // A short write may leave no error code; EIO then keeps error_ nonzero, which failed() relies
  // on.
  error_ = platform::last_error() != 0 ? platform::last_error() : EIO;
  // Part of the lines may have reached the file: cut back to the ones
  // before them.
  if (n > 0) platform::truncate_file(fd_, static_cast<uint64_t>(written_));
  pending_.clear();
  return false;
}

bool ReportFile::close() {
  if (fd_ < 0) return !failed();
  flush();
  // A failed close doesn't replace the cause of an earlier failed write.
  if (platform::close_fd(fd_) != 0 && !failed()) error_ = platform::last_error();
  fd_ = -1;
  return !failed();
}

}  // namespace notifier
