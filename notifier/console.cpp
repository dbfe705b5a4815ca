#include "notifier/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>

namespace notifier {
namespace {

bool same_file(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

Console::Console(std::FILE* out) : out_(out), kind_(console_kind(fileno(out))) {}

Console::Console(std::FILE* out, std::FILE* err) : Console(out) {
  const int out_fd = fileno(out), err_fd = err != nullptr ? fileno(err) : -1;
  if (err == nullptr || err == out) return;
  if (out_fd >= 0 && ::isatty(out_fd) == 1) return;
  if (out_fd >= 0 && err_fd >= 0 && same_file(out_fd, err_fd)) return;
  copy_ = err;
}

void Console::line(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  std::vfprintf(out_, format, args);
  va_end(args);
}

void Console::problem(const char* format, ...) const {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  std::vfprintf(out_, format, args);
  va_end(args);
  if (copy_ != nullptr) {
    std::fflush(out_);  // in the order they happened, where both reach one reader
    std::vfprintf(copy_, format, again);
    std::fflush(copy_);
  }
  va_end(again);
}

}  // namespace notifier
