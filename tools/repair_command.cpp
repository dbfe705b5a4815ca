// repair: the command line of repair_base (msgbase/upkeep.h): what was
// (or would be) changed, what was kept and why, damage it does not mend.
#include <iostream>

#include "msgbase/upkeep.h"
#include "tools/base_access.h"
#include "tools/commands.h"
#include "tools/json.h"
#include "tools/progress.h"
#include "tools/text.h"
#include "tools/upkeep_text.h"

namespace mbtool {
namespace {

// Prints why the repair did not run or stopped, and returns 1.
int repair_not_done(const std::string& path, int16_t code, const msgbase::RepairResult& result) {
  report_error(msgbase::repair_not_done_sentence(path, code, result));
  return kExitFailed;
}

void print_json_report(const msgbase::RepairResult& result, const std::vector<std::string>& changes,
                       bool dry_run) {
  Json doc;
  doc["dry_run"] = dry_run;
  doc["changes"] = changes;
  doc["kept"] = result.kept;
  doc["damage"] = sentences(result.damage, msgbase::CheckKind::damage);
  print_json(doc);
}

void print_text_report(const std::string& path, const msgbase::RepairResult& result,
                       const std::vector<std::string>& changes, bool dry_run) {
  for (const std::string& c : changes) std::cout << c << '\n';
  for (const std::string& k : result.kept) std::cout << "kept: " << k << '\n';
  for (const msgbase::CheckItem& d : result.damage) std::cout << "damage: " << d.sentence << '\n';
  std::cout << path << ": ";
  if (!result.damage.empty()) {
    std::cout << plural(result.damage.size(), "problem of damage", "problems of damage")
              << " that repair does not mend; nothing changed\n";
  } else if (changes.empty()) {
    std::cout << "nothing to repair" << (result.kept.empty() ? "" : " now") << '\n';
  } else if (dry_run) {
    std::cout << plural(changes.size(), "change", "changes")
              << " to make (dry run: nothing changed)\n";
  } else {
    std::cout << "repaired, " << plural(changes.size(), "change", "changes") << '\n';
  }
}

}  // namespace

int cmd_repair(const Args& args) {
  auto options = upkeep_options<msgbase::RepairOptions>();
  bool json = false;
  ProgressChoice shown;
  Args operands;
  if (const auto done =
          parse_command("repair", args,
                        with_progress_options(
                            {cli::flag("dry-run", 'n', &options.dry_run),
                             cli::flag("idle", 0, &options.idle), cli::flag("json", 'j', &json)},
                            shown),
                        operands)) {
    return *done;
  }
  std::string path;
  if (const auto bad = one_base_operand("repair", operands, path)) return *bad;

  msgbase::RepairResult result;
  ProgressDisplay progress(shown, json);
  progress.attach(options);
  const int16_t code = msgbase::repair_base(path, options, result);
  progress.finish();
  if (code != msgbase::UPKEEP_OK && code != msgbase::UPKEEP_DAMAGED) {
    return repair_not_done(path, code, result);
  }
  // What was finished first is told as the first changes.
  std::vector<std::string> changes = result.finished;
  changes.insert(changes.end(), result.changes.begin(), result.changes.end());
  if (json) {
    print_json_report(result, changes, options.dry_run);
  } else {
    print_text_report(path, result, changes, options.dry_run);
  }
  return code == msgbase::UPKEEP_OK ? kExitOk : kExitProblems;
}

}  // namespace mbtool
