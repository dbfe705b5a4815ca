// The program's command line: the job without arguments, or options for a
// dry run, a preview of upcoming expiries, another directory, help and
// version.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "notifier/run.h"

namespace notifier {

struct CommandLine {
  enum class Action { run, upcoming, help, version };
  Action action = Action::run;
  std::vector<std::string> directories;  // -C, changed to in order
  RunOptions run;                        // --dry-run, --resend
  int upcoming_days = 0;                 // --upcoming DAYS
  bool json = false;                     // --json
  std::string error;                     // set: a usage error, saying what is wrong
};

// The largest DAYS --upcoming takes.
constexpr int kMaxUpcomingDays = 32767;

// Parses the arguments after the program name by the convention both
// programs share (cli/options.h): long options or their unambiguous
// prefixes, short options bundled (-nC DIR), a value as the next argument or
// attached (-CDIR, --directory=DIR, --upcoming=7), "--" ends the options; a
// repeated --upcoming takes the last value, each -C is kept in order.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The usage text --help prints.
const char* usage_text();

// The program: parses `argv`, then prints usage or the version, or changes
// directory and runs the job (or the preview). Returns the exit status.
int dunmark_main(int argc, char** argv, std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace notifier
