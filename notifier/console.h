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
//
// When the console is the journal (systemd sets JOURNAL_STREAM to the
// device and inode of the stream it connects a service's output to, and it
// is this one), each line starts with its syslog priority as sd-daemon(3)
// reads it: "<3>" a fatal line, "<4>" a problem line, "<6>" any other line
// and every blank line; so `journalctl -p warning` shows exactly the
// failures. Anywhere else the text is printed as it is.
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
  // A line that leads to exit status 3 (a notice or the report not
  // delivered, a record not looked at).
  void problem(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // A line that ends the run or leads to exit status 1 (the configuration,
  // the user file or the report can't be used, a stop by a signal).
  void fatal(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  std::FILE* out() const { return out_; }
  // Whether problem lines are copied, and where names are shown.
  bool copies_problems() const { return copy_ != nullptr; }
  ConsoleKind kind() const { return kind_; }

 private:
  // Prints the formatted text, each line after `priority` in the journal,
  // and copies it to standard error when `copied`.
  void print(const char* priority, bool copied, const char* format, va_list args) const;

  std::FILE* out_;
  std::FILE* copy_ = nullptr;
  ConsoleKind kind_;
  bool journal_ = false;
};

}  // namespace notifier
