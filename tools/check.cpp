// check: the command line of check_base (msgbase/upkeep.h), a read-only
// consistency check: the problems found, one line each, and the figures.
#include <iostream>

#include "msgbase/upkeep.h"
#include "tools/base_access.h"
#include "tools/commands.h"
#include "tools/json.h"
#include "tools/progress.h"
#include "tools/text.h"
#include "tools/upkeep_text.h"

namespace mbtool {

// Checks one message base and prints what was found. After the options and the single path operand
// are parsed, check_base fills a CheckResult, whose items are split by kind into damage, leaks and
// in-flight notes and written as JSON or as prefixed lines with a summary. Once the check has run,
// damage alone decides the exit status: leaks and in-flight blocks still give kExitOk.
int cmd_check(const Args& args) {
  bool json = false;
  ProgressChoice shown;
  Args operands;
  if (const auto done = parse_command(
          "check", args, with_progress_options({cli::flag("json", 'j', &json)}, shown), operands)) {
    return *done;
  }
  std::string path;
  if (const auto bad = one_base_operand("check", operands, path)) return *bad;

  msgbase::CheckResult result;
  auto options = upkeep_options<msgbase::CheckOptions>();
  ProgressDisplay progress(shown, json);
  progress.attach(options);
  const int16_t code = msgbase::check_base(path, options, result);
  // The display ends before the result code is looked at, so neither the error sentence nor the
  // findings are printed while it is still running.
  progress.finish();
  if (code != msgbase::UPKEEP_OK) {
    report_error(msgbase::check_not_done_sentence(path, code, result));
    return kExitFailed;
  }

  const std::vector<std::string> damage = sentences(result.items, msgbase::CheckKind::damage);
  const std::vector<std::string> leaks = sentences(result.items, msgbase::CheckKind::leak);
  const std::vector<std::string> in_flight = sentences(result.items, msgbase::CheckKind::in_flight);
  if (json) {
    JsonWriter out(std::cout);
    out.begin_array("damage");
    for (const std::string& d : damage) out.element(d);
    out.end_array();
    out.begin_array("leaks");
    for (const std::string& l : leaks) out.element(l);
    out.end_array();
    // Unlike damage and leaks, which are written even when empty, this array is left out when it
    // has no elements, so a reader of the JSON must accept its absence.
    if (!in_flight.empty()) {
      out.begin_array("in_flight");
      for (const std::string& f : in_flight) out.element(f);
      out.end_array();
    }
    out.finish();
  } else {
    for (const std::string& d : damage) std::cout << "damage: " << d << '\n';
    for (const std::string& l : leaks) std::cout << "leak: " << l << '\n';
    for (const std::string& f : in_flight) std::cout << "in flight: " << f << '\n';
    std::cout << path << ": " << plural(result.messages, "message", "messages") << ", ";
    // In-flight blocks don't count as problems: a base with two of them and nothing else still
    // reports "no problems found".
    if (damage.empty() && leaks.empty()) {
      std::cout << "no problems found\n";
    } else {
      std::cout << (damage.empty()
                        ? std::string("no damage")
                        : plural(damage.size(), "problem of damage", "problems of damage"))
                << ", " << plural(leaks.size(), "leak", "leaks") << '\n';
    }
  }
  return damage.empty() ? kExitOk : kExitProblems;
}

}  // namespace mbtool
