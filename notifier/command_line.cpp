#include "notifier/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dunmark_version.h"
#include "notifier/files.h"
#include "notifier/upcoming.h"
#include "platform/signals.h"

namespace notifier {
namespace {

constexpr char kUsage[] =
    "Usage: dunmark [-C DIR] [-n | --dry-run] [--resend] [--catch-up] [--wait SECONDS]\n"
    "       dunmark [-C DIR] --upcoming DAYS [--json]\n"
    "       dunmark -h | --help\n"
    "       dunmark -V | --version\n"
    "\n"
    "Without options, runs the expiry job in the current directory: reads\n"
    "DUNMRK.CFG and USER.DAT, posts a notice to every user whose account expires\n"
    "(or expired) the configured number of days from today, writes DUNMRK.SSS and\n"
    "posts it as the report.\n"
    "\n"
    "Options:\n"
    "  -C DIR, --directory DIR  change to DIR first (where DUNMRK.CFG lies)\n"
    "  -n, --dry-run            show whom the job would notify; post and write nothing\n"
    "      --resend             post notices again to users who got one today\n"
    "      --catch-up           also notify users whose reminder day fell after the\n"
    "                           last recorded run and before today (31 days at most)\n"
    "      --wait SECONDS       wait up to SECONDS (default 60, 0: not at all) for\n"
    "                           another run in the same directory to end\n"
    "      --upcoming DAYS      list the accounts that expire within the next DAYS days\n"
    "                           or expired within the last DAYS days; post and write\n"
    "                           nothing\n"
    "      --json               with --upcoming: print the list as a JSON array\n"
    "  -h, --help               print this help and exit\n"
    "  -V, --version            print the version and exit\n"
    "\n"
    "Exit status: 0 everything due was delivered, 1 the run could not start or\n"
    "finish, 2 usage error, 3 a notice or the report was not delivered.\n";

// DAYS for --upcoming: decimal digits only, 0 to kMaxUpcomingDays.
bool parse_days(const std::string& text, int* days) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > kMaxUpcomingDays) return false;
  *days = value;
  return true;
}

// SECONDS for --wait: decimal digits only, 0 to 32767.
bool parse_seconds(const std::string& text, int16_t* seconds) {
  int value = 0;
  if (!parse_days(text, &value)) return false;
  *seconds = static_cast<int16_t>(value);
  return true;
}

// After output the program prints in full (usage, version, the preview):
// whether all of it reached standard output. A script that reads it must
// not take a cut list for the whole one.
int finish_output(int status, std::FILE* out, std::FILE* err) {
  // A failed flush sets errno; after an earlier failed write (the stream's
  // error indicator) errno still holds that write's cause.
  const bool flushed = std::fflush(out) == 0;
  if (flushed && !std::ferror(out)) return status;
  const int error = errno;
  std::fprintf(err, "dunmark: can't write to standard output%s%s\n", error != 0 ? ": " : "",
               error != 0 ? std::strerror(error) : "");
  return kExitFailed;
}

}  // namespace

const char* usage_text() {
  return kUsage;
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  bool help = false, version = false, upcoming = false;
  auto fail = [&line](const std::string& message) {
    if (line.error.empty()) line.error = message;
  };
  // Takes the value of `option`: the attached text, else the next argument.
  size_t i = 0;
  auto value = [&](const std::string& option, const std::string* attached,
                   std::string* out) -> bool {
    if (attached != nullptr) {
      *out = *attached;
      return true;
    }
    if (i + 1 >= args.size()) {
      fail("option " + option + " needs a value");
      return false;
    }
    *out = args[++i];
    return true;
  };
  auto set_days = [&](const std::string& text) {
    if (!parse_days(text, &line.upcoming_days)) {
      fail("--upcoming needs a number of days from 0 to " + std::to_string(kMaxUpcomingDays) +
           ", not '" + text + "'");
    }
    upcoming = true;
  };

  bool options_end = false;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      fail("unexpected argument '" + arg + "'");
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg[1] == '-') {
      const size_t equals = arg.find('=');
      const std::string name = arg.substr(0, equals);
      const std::string attached_text = equals == std::string::npos ? "" : arg.substr(equals + 1);
      const std::string* attached = equals == std::string::npos ? nullptr : &attached_text;
      const bool takes_value = name == "--directory" || name == "--upcoming" || name == "--wait";
      if (!takes_value && attached != nullptr) {
        fail("option " + name + " takes no value");
        continue;
      }
      std::string text;
      if (name == "--directory") {
        if (value(name, attached, &text)) line.directories.push_back(text);
      } else if (name == "--upcoming") {
        if (value(name, attached, &text)) set_days(text);
      } else if (name == "--wait") {
        if (value(name, attached, &text) && !parse_seconds(text, &line.run.wait_seconds)) {
          fail("--wait needs a number of seconds from 0 to 32767, not '" + text + "'");
        }
      } else if (name == "--catch-up") {
        line.run.catch_up = true;
      } else if (name == "--dry-run") {
        line.run.dry_run = true;
      } else if (name == "--resend") {
        line.run.resend = true;
      } else if (name == "--json") {
        line.json = true;
      } else if (name == "--help") {
        help = true;
      } else if (name == "--version") {
        version = true;
      } else {
        fail("unknown option '" + name + "'");
      }
      continue;
    }
    // A bundle of short options; C takes the rest of the bundle or the next
    // argument as its value.
    for (size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      if (c == 'C') {
        const std::string rest = arg.substr(k + 1);
        std::string text;
        if (value("-C", rest.empty() ? nullptr : &rest, &text)) line.directories.push_back(text);
        break;
      }
      if (c == 'n') {
        line.run.dry_run = true;
      } else if (c == 'h') {
        help = true;
      } else if (c == 'V') {
        version = true;
      } else {
        fail(std::string("unknown option '-") + c + "'");
        break;
      }
    }
  }

  if (line.json && !upcoming) fail("--json goes with --upcoming");
  if (upcoming && (line.run.dry_run || line.run.resend)) {
    fail("--upcoming can't be combined with --dry-run or --resend");
  }
  if (upcoming && line.run.catch_up) fail("--upcoming can't be combined with --catch-up");
  if (help) {
    line.action = CommandLine::Action::help;
  } else if (version) {
    line.action = CommandLine::Action::version;
  } else if (upcoming) {
    line.action = CommandLine::Action::upcoming;
  }
  return line;
}

int dunmark_main(int argc, char** argv, std::FILE* out, std::FILE* err) {
  // Every line reaches the log as soon as it is printed, also when standard
  // output is a file, so the log of a killed run shows all it posted.
  if (out == stdout) std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const CommandLine line = parse_command_line(args);
  if (!line.error.empty()) {
    std::fprintf(err, "dunmark: %s\n\n%s", line.error.c_str(), kUsage);
    return kExitUsage;
  }
  switch (line.action) {
    case CommandLine::Action::help:
      std::fputs(kUsage, out);
      return finish_output(kExitOk, out, err);
    case CommandLine::Action::version:
      std::fputs("dunmark " DUNMARK_VERSION "\n", out);
      return finish_output(kExitOk, out, err);
    default:
      break;
  }
  for (const std::string& dir : line.directories) {
    if (::chdir(dir.c_str()) != 0) {
      std::fprintf(err, "dunmark: can't change to directory %s: %s%s\n", dir.c_str(),
                   error_text(errno).c_str(), working_directory_note(dir).c_str());
      return kExitFailed;
    }
  }
  if (line.action == CommandLine::Action::upcoming) {
    return finish_output(upcoming_main(line.upcoming_days, line.json, out, err), out, err);
  }
  // The program itself stops cleanly on SIGTERM, SIGINT and SIGHUP, and then
  // ends killed by that signal, as its callers expect of a stopped program.
  const bool program = out == stdout;
  if (program) platform::catch_stop_signals();
  const int status = notify_main(line.run, Console(out, err));
  const int signo = platform::stop_signal();
  if (program && signo != 0 && status == kExitSignalBase + signo) {
    platform::end_as_killed_by(signo);
  }
  return status;
}

}  // namespace notifier
