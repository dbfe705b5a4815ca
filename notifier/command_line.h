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

// Parses the arguments after the program name. Short options may be
// bundled (-nC DIR); an option's value may follow it as the next argument or
// be attached (-CDIR, --directory=DIR, --upcoming=7); "--" ends the options.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The usage text --help prints.
const char* usage_text();

// The program: parses `argv`, then prints usage or the version, or changes
// directory and runs the job (or the preview). Returns the exit status.
int dunmark_main(int argc, char** argv, std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace notifier
