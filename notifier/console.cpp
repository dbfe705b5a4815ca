/*
 * Formats the notifier's messages and writes them to the console stream, with a second copy of
 * problem and fatal messages where one is wanted. The constructors settle once where text goes and
 * whether it needs journal priorities; line, problem and fatal differ only in the priority and
 * copy flag they pass to print, which does the writing.
 */
#include "notifier/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "cli/stream_kind.h"

namespace notifier {
namespace {

// A failed fstat counts as different files, so a doubtful case yields a duplicate message, not a
// lost one.
bool same_file(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// `text` with `priority` before each line, "<6>" before a blank one.
std::string with_priorities(const std::string& text, const char* priority) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t newline = text.find('\n', start);
    const size_t end = newline == std::string::npos ? text.size() : newline + 1;
    // Line ends alone make a line blank: "\nError\r\n" with "<3>" becomes "<6>\n<3>Error\r\n".
    const bool blank = text.find_first_not_of("\r\n", start) >= end;
    out.append(blank ? "<6>" : priority).append(text, start, end - start);
    start = end;
  }
  return out;
}

}  // namespace

Console::Console(std::FILE* out)
    : out_(out), kind_(console_kind(fileno(out))), journal_(cli::is_journal(fileno(out))) {}

// Each early return leaves copy_ null, which is what turns copying off.
Console::Console(std::FILE* out, std::FILE* err) : Console(out) {
  const int out_fd = fileno(out), err_fd = err != nullptr ? fileno(err) : -1;
  if (err == nullptr || err == out) return;
  if (out_fd >= 0 && ::isatty(out_fd) == 1) return;
  if (out_fd >= 0 && err_fd >= 0 && same_file(out_fd, err_fd)) return;
  copy_ = err;
}

void Console::print(const char* priority, bool copied, const char* format, va_list args) const {
  va_list again;
  // The measuring pass uses up `args`, so the pass that fills the string needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  const std::string shown = journal_ ? with_priorities(text, priority) : text;
  std::fwrite(shown.data(), 1, shown.size(), out_);
  // The copy is taken from `text`, so it carries no priority prefixes even when the console is the
  // journal.
  if (copied && copy_ != nullptr) {
    std::fflush(out_);  // in the order they happened, where both reach one reader
    std::fwrite(text.data(), 1, text.size(), copy_);
    std::fflush(copy_);
  }
}

void Console::line(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  print("<6>", false, format, args);
  va_end(args);
}

void Console::problem(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  print("<4>", true, format, args);
  va_end(args);
}

void Console::fatal(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  print("<3>", true, format, args);
  va_end(args);
}

}  // namespace notifier
