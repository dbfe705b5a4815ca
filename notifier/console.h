// The one place the notifier's console lines go through.
//
// Every line goes to the console stream (standard output for the program).
// A problem line, one that leads to exit status 1 or 3 (a fatal message, a
// notice or report not delivered, a record not looked at, a stopped run),
// is also copied to standard error when the console is not a terminal and
// standard error is not the same file (device and inode: the journal,
// `>> log 2>&1`): so cron, which mails standard error, mails what went
// wrong, a terminal shows nothing twice, and a run with nothing wrong
// writes nothing to standard error.
#pragma once

#include <cstdio>

#include "notifier/terminal_text.h"

namespace notifier {

class Console {
 public:
  // Lines to `out` alone, problem lines included.
  Console(std::FILE* out = stdout);  // NOLINT: a stream is a console without copies
  // Lines to `out`; problem lines also to `err` under the rule above.
  Console(std::FILE* out, std::FILE* err);

  // An ordinary line (the text carries its own line ends).
  void line(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // A line that leads to exit status 1 or 3.
  void problem(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  std::FILE* out() const { return out_; }
  // Whether problem lines are copied, and where names are shown.
  bool copies_problems() const { return copy_ != nullptr; }
  ConsoleKind kind() const { return kind_; }

 private:
  std::FILE* out_;
  std::FILE* copy_ = nullptr;
  ConsoleKind kind_;
};

}  // namespace notifier
