/*
 * Turns the arguments into a CommandLine and carries it out: help, version, the preview or the
 * job. Parsing prints nothing; a mistake travels as text in the error field, which has to be
 * looked at before the action, because the action still says run then. Directory changes come
 * before the preview or the job, so both work in the directory reached last.
 */
#include "notifier/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "cli/options.h"
#include "dunmark_version.h"
#include "notifier/files.h"
#include "notifier/upcoming.h"
#include "platform/signals.h"

namespace notifier {
namespace {

// The limits in this text are written out by hand; the 31 days, for one, have to be kept equal to
// kCatchUpReach.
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
    "Long options may be shortened to a prefix that names one option (--dry).\n"
    "\n"
    "Exit status: 0 everything due was delivered, 1 the run could not start or\n"
    "finish, 2 usage error, 3 a notice or the report was not delivered.\n";

// DAYS for --upcoming: decimal digits only, 0 to kMaxUpcomingDays.
bool parse_days(const std::string& text, int* days) {
  // Five digits give at most 99999, so the sum can't overflow an int before the range test.
  // Leading zeros count too: "000007" is refused.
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
  // Relies on kMaxUpcomingDays being 32767, also the largest int16_t. With a higher limit there,
  // the cast below could change the value.
  if (!parse_days(text, &value)) return false;
  *seconds = static_cast<int16_t>(value);
  return true;
}

}  // namespace

const char* usage_text() {
  return kUsage;
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  bool help = false, version = false;
  // Kept as text at first: an empty optional tells "not given" from a given 0, and a bad value can
  // be quoted in the error.
  std::optional<std::string> days, wait;
  // The table holds pointers into line and these locals, and cli::parse stores its results through
  // them.
  const std::vector<cli::Option> table = {
      cli::each("directory", 'C', &line.directories),
      cli::flag("dry-run", 'n', &line.run.dry_run),
      cli::flag("resend", 0, &line.run.resend),
      cli::flag("catch-up", 0, &line.run.catch_up),
      cli::value("wait", 0, &wait),
      cli::value("upcoming", 0, &days),
      cli::flag("json", 0, &line.json),
      cli::flag("help", 'h', &help),
      cli::flag("version", 'V', &version),
  };
  std::vector<std::string> operands;
  line.error = cli::parse(args, table, operands);
  if (!line.error.empty()) return line;
  // The first matching branch wins. Errors stand before the actions, so --help with --json alone
  // is still a usage error, while --upcoming 7 --help shows the help. Help goes before version,
  // and version before the preview.
  if (!operands.empty()) {
    line.error = "unexpected argument '" + operands.front() + "'";
  } else if (days && !parse_days(*days, &line.upcoming_days)) {
    line.error = "--upcoming needs a number of days from 0 to " + std::to_string(kMaxUpcomingDays) +
                 ", not '" + *days + "'";
  } else if (wait && !parse_seconds(*wait, &line.run.wait_seconds)) {
    line.error = "--wait needs a number of seconds from 0 to 32767, not '" + *wait + "'";
  } else if (line.json && !days) {
    line.error = "--json goes with --upcoming";
  } else if (days && (line.run.dry_run || line.run.resend)) {
    line.error = "--upcoming can't be combined with --dry-run or --resend";
  } else if (days && line.run.catch_up) {
    line.error = "--upcoming can't be combined with --catch-up";
  } else if (help) {
    line.action = CommandLine::Action::help;
  } else if (version) {
    line.action = CommandLine::Action::version;
  } else if (days) {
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
  if (!line.error.empty()) return cli::usage_error(err, "dunmark", line.error, "dunmark");
  // Help and version return before any directory change, so a -C that can't be entered doesn't
  // stop them.
  switch (line.action) {
    case CommandLine::Action::help:
      std::fputs(kUsage, out);
      return cli::finish_output("dunmark", kExitOk, out, err);
    case CommandLine::Action::version:
      std::fputs("dunmark " DUNMARK_VERSION "\n", out);
      return cli::finish_output("dunmark", kExitOk, out, err);
    default:
      break;
  }
  // Each change starts from where the previous one ended: -C a -C b ends in a/b. At the first
  // failure the program ends without running the job.
  for (const std::string& dir : line.directories) {
    if (::chdir(dir.c_str()) != 0) {
      // Saved at once, because the calls that build and print the message may change errno.
      const int error = errno;
      Console(err).fatal("dunmark: can't change to directory %s: %s%s\n", dir.c_str(),
                         error_text(error).c_str(), working_directory_note(dir).c_str());
      return kExitFailed;
    }
  }
  // The preview returns before the stop signals are caught, so a signal acts on it as it did at
  // program start.
  if (line.action == CommandLine::Action::upcoming) {
    return cli::finish_output("dunmark", upcoming_main(line.upcoming_days, line.json, out, err),
                              out, err);
  }
  // The program itself stops cleanly on SIGTERM, SIGINT and SIGHUP, and then
  // ends killed by that signal, as its callers expect of a stopped program.
  const bool program = out == stdout;
  // A caller that passes another output stream keeps its own signal handling and gets the job's
  // status back as a plain return value.
  if (program) platform::catch_stop_signals();
  const int status = notify_main(line.run, Console(out, err));
  const int signo = platform::stop_signal();
  // Both conditions are needed: a signal may arrive when the job has already finished with an
  // ordinary status, and that status is then returned. Only a status of kExitSignalBase plus the
  // signal's number, such as base + 15 for SIGTERM, shows that the signal ended the job.
  if (program && signo != 0 && status == kExitSignalBase + signo) {
    platform::end_as_killed_by(signo);
  }
  return status;
}

}  // namespace notifier
