// upkeep: every base of a policy (msgbase/policy.h) in turn backed up,
// purged by its rule and packed when due. Each step is the library's own
// backup, purge or pack (msgbase/upkeep.h), with the guarantees it has alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <thread>

#include "msgbase/policy.h"
#include "msgbase/upkeep.h"
#include "tools/base_access.h"
#include "tools/commands.h"
#include "tools/json.h"
#include "tools/progress.h"
#include "tools/text.h"
#include "tools/upkeep_text.h"

namespace mbtool {
namespace {

using msgbase::BasePolicy;

enum class Outcome { done, in_use, left };

const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::done:
      return "done";
    case Outcome::in_use:
      return "in_use";
    case Outcome::left:
      return "left";
  }
  return "";
}

// What the run says of one base: a line on standard output as each step
// ends ("PATH: ..."; none with --json), and the same in one JSON object.
class BaseReport {
 public:
  BaseReport(const BasePolicy& policy, bool json, ProgressDisplay& progress)
      : policy_(policy), json_(json), progress_(progress) {}

  // The display of the steps' progress, cleared before each line.
  ProgressDisplay& progress() { return progress_; }
  void say(const std::string& text) const {
    progress_.finish();
    // Paths and texts come from the policy: shown terminal-safe.
    if (!json_) std::cout << printable(policy_.path + ": " + text, false) << '\n';
  }
  // The JSON object of step `name` ("backup", "purge", "pack"); the
  // reference stays valid for the report's life.
  Json& step(const std::string& name) { return steps_[name]; }
  // What a step finished first of a pack or purge cut short, into its object.
  void finished(Json& step, const std::vector<std::string>& lines) const {
    for (const std::string& line : lines) say(line);
    if (!lines.empty()) step["finished"] = lines;
  }

  // Purge and pack are left for the next run: another program uses the base.
  void in_use(const std::string& who, const std::string& line) {
    outcome_ = Outcome::in_use;
    who_ = who;
    say(line);
  }
  // The base is left as it is, for `why`; `damage` lists what check calls damage.
  void left(const std::string& why, const std::vector<msgbase::CheckItem>& damage = {}) {
    outcome_ = Outcome::left;
    problem_ = why;
    damage_ = sentences(damage, msgbase::CheckKind::damage);
    for (const std::string& d : damage_) say("damage: " + d);
    say("left as it is: " + why);
  }

  Outcome outcome() const { return outcome_; }
  Json json() const {
    Json doc;
    doc["base"] = policy_.path;
    doc["line"] = policy_.line;
    for (const char* name : {"backup", "purge", "pack"}) {
      const auto found = steps_.find(name);
      if (found != steps_.end()) doc[name] = found->second;
    }
    if (!who_.empty()) doc["in_use"] = who_;
    if (!problem_.empty()) doc["problem"] = problem_;
    if (!damage_.empty()) doc["damage"] = damage_;
    doc["outcome"] = outcome_name(outcome_);
    return doc;
  }

 private:
  const BasePolicy& policy_;
  bool json_;
  ProgressDisplay& progress_;
  Outcome outcome_ = Outcome::done;
  std::map<std::string, Json> steps_;
  std::string who_, problem_;
  std::vector<std::string> damage_;
};

// The refusal's advice in the words of a policy rather than of the command line.
std::string in_policy_words(std::string refusal) {
  const std::string option = "give --idle";
  const size_t at = refusal.find(option);
  if (at != std::string::npos) refusal.replace(at, option.size(), "set idle = yes");
  return refusal;
}

// The line of a base left in use: `who` uses it, and what was done.
std::string in_use_line(const BasePolicy& policy, const std::string& who) {
  return in_policy_words(who) + (policy.backup_dir ? "; backed up only, " : "; ") +
         "purge and pack left for the next run";
}

// The line of a dry run on a base in use: what a run now would do.
std::string dry_run_in_use_line(const BasePolicy& policy, const std::string& who) {
  std::string line = in_policy_words(who) + "; a run now would ";
  if (policy.wait_idle_seconds > 0) {
    line += "wait up to " + plural(policy.wait_idle_seconds, "second", "seconds") + ", then ";
  }
  return line + (policy.backup_dir ? "back it up only" : "leave it for the next run");
}

// Waits up to the base's wait-idle for no other program to use it, asking
// once a second. "" when nobody does; else the sentence of who does.
std::string wait_until_idle(const BasePolicy& policy) {
  using std::chrono::steady_clock;
  const steady_clock::time_point until =
      steady_clock::now() + std::chrono::seconds(policy.wait_idle_seconds);
  for (;;) {
    std::string who = msgbase::base_users(policy.path, policy.idle);
    const steady_clock::time_point now = steady_clock::now();
    if (who.empty() || now >= until) return who;
    std::this_thread::sleep_for(
        std::min<steady_clock::duration>(std::chrono::seconds(1), until - now));
  }
}

// ------------------------------------------------------------------ backup

// What a backup now would do: the copies of the base it would remove (the
// oldest beyond keep-backups, the new copy counted). False when the base is
// left as it is (the directory can't be read).
bool plan_back_up(const BasePolicy& policy, BaseReport& report) {
  std::vector<std::string> copies;
  msgbase::Failure failure;
  if (msgbase::kept_copies(policy.path, *policy.backup_dir, copies, failure) !=
      msgbase::UPKEEP_OK) {
    report.left("can't back it up into " + *policy.backup_dir + ": " + msgbase::describe(failure));
    return false;
  }
  const size_t keep = policy.keep_backups.value_or(0);
  const size_t surplus = keep > 0 && copies.size() + 1 > keep ? copies.size() + 1 - keep : 0;
  Json& doc = report.step("backup");
  doc["would_remove"] = std::vector<std::string>(copies.begin(), copies.begin() + surplus);
  report.say("backup: would copy the base into " + *policy.backup_dir + " (" +
             plural(copies.size(), "copy", "copies") + " there) and remove " +
             (surplus == 0 ? std::string("none") : plural(surplus, "older copy", "older copies")));
  for (size_t i = 0; i < surplus; ++i) report.say("backup: would remove " + copies[i]);
  return true;
}

// Backs the base up into its backup-dir as a kept copy, removing the oldest
// beyond keep-backups. False when the base is left as it is (the report says
// why).
bool back_up(const BasePolicy& policy, bool dry_run, BaseReport& report) {
  if (dry_run) return plan_back_up(policy, report);
  auto options = upkeep_options<msgbase::KeptBackupOptions>();
  report.progress().attach(options);
  options.keep = policy.keep_backups.value_or(0);
  msgbase::KeptBackupResult result;
  const int16_t code = msgbase::kept_backup(policy.path, *policy.backup_dir, options, result);
  Json& doc = report.step("backup");
  doc["copy"] = result.copy;
  doc["removed"] = result.removed;
  if (!result.others.empty()) doc["others"] = result.others;
  for (const std::string& other : result.others) report.say("backup: left alone " + other);
  uint64_t bytes = 0;
  for (uint64_t b : result.backup.bytes) bytes += b;
  switch (code) {
    case msgbase::UPKEEP_OK:
      doc["messages"] = result.backup.messages;
      doc["bytes"] = bytes;
      report.say("backed up to " + result.copy + ": " +
                 plural(result.backup.messages, "message", "messages") + ", " +
                 plural(bytes, "byte", "bytes") + "; the copy checks clean; " +
                 (result.removed.empty()
                      ? std::string("no older copy removed")
                      : plural(result.removed.size(), "older copy", "older copies") + " removed"));
      return true;
    case msgbase::UPKEEP_DAMAGED:
      report.left("its copy at " + result.copy + " is not sound, so purge and pack were not " +
                      "tried (see mbtool check " + policy.path + ")",
                  result.backup.copy_items);
      return false;
    case msgbase::UPKEEP_NO_MEMORY:
      report.left("can't back it up: out of memory");
      return false;
    default:
      report.left("can't back it up into " + *policy.backup_dir + ": " +
                  msgbase::describe(result.failure.step != msgbase::Step::none
                                        ? result.failure
                                        : result.backup.failure));
      return false;
  }
}

// ------------------------------------------------------- purge and pack

// Records why purge or pack (`verb`) did not run: in use, or the base left.
void note_not_done(BaseReport& report, const std::string& verb, const BasePolicy& policy,
                   int16_t code, const msgbase::Failure& failure, const std::string& refusal,
                   const std::vector<msgbase::CheckItem>& damage, bool mid_switch) {
  switch (code) {
    case msgbase::UPKEEP_IN_USE:
      // Opened by another program since the wait; a purge may be done by then.
      report.in_use(refusal, verb == "pack" && policy.purges()
                                 ? in_policy_words(refusal) + "; pack left for the next run"
                                 : in_use_line(policy, refusal));
      break;
    case msgbase::UPKEEP_DAMAGED:
      report.left("it is damaged (see mbtool check " + policy.path +
                      "; mbtool repair mends what an " + "interrupted add leaves)",
                  damage);
      break;
    case msgbase::UPKEEP_NO_MEMORY:
      report.left("can't " + verb + " it: out of memory");
      break;
    default:
      report.left("can't " + verb + " it: " + msgbase::describe(failure) +
                  (mid_switch ? " (stopped during the switch: run 'mbtool repair " + policy.path +
                                    "' to complete it)"
                              : ""));
      break;
  }
}

// The purge rule of a section as purge_base takes it, with the arrays its
// keep rules point to. Its texts point into the section, which must outlive
// it; it is filled in place (its selection points into its own arrays).
struct Rule {
  msgbase::PurgeSelection selection;
  std::vector<const char*> keep_from, keep_to, keep_subject;
};

// Points `array` and `count` at `texts`, through `pointers`.
void point_to(const std::vector<std::string>& texts, std::vector<const char*>& pointers,
              const char* const*& array, uint32_t& count) {
  for (const std::string& t : texts) pointers.push_back(t.c_str());
  array = pointers.data();
  count = static_cast<uint32_t>(pointers.size());
}

void rule_of(const BasePolicy& policy, std::time_t now, Rule& rule) {
  msgbase::PurgeSelection& selection = rule.selection;
  if (policy.to_key) {
    selection.by_to_key = true;
    selection.to_key = *policy.to_key;
  }
  if (policy.from_key) {
    selection.by_from_key = true;
    selection.from_key = *policy.from_key;
  }
  if (policy.subject) selection.subject = policy.subject->c_str();
  if (policy.older_than_days) {
    selection.by_age = true;
    selection.imported_before =
        static_cast<int64_t>(now) - static_cast<int64_t>(*policy.older_than_days) * 86400;
  }
  if (policy.keep_newest) {
    selection.by_count = true;
    selection.keep_newest = *policy.keep_newest;
  }
  point_to(policy.keep_from, rule.keep_from, selection.keep_from, selection.keep_from_count);
  point_to(policy.keep_to, rule.keep_to, selection.keep_to, selection.keep_to_count);
  point_to(policy.keep_subject, rule.keep_subject, selection.keep_subject,
           selection.keep_subject_count);
}

// What a purge removed (a dry run: would remove).
struct Purged {
  size_t messages = 0;
  uint64_t data_blocks = 0, header_blocks = 0;  // freed
};

// Purges the base by its rule. Nothing when the base is in use or left (the
// report says so).
std::optional<Purged> purge(const BasePolicy& policy, bool dry_run, BaseReport& report) {
  auto options = upkeep_options<msgbase::PurgeOptions>();
  report.progress().attach(options);
  options.dry_run = dry_run;
  options.idle = policy.idle;
  Rule rule;
  rule_of(policy, std::time(nullptr), rule);
  msgbase::PurgeResult result;
  const int16_t code = msgbase::purge_base(policy.path, rule.selection, options, result);
  if (code != msgbase::UPKEEP_OK) {
    note_not_done(report, "purge", policy, code, result.failure, result.refusal, result.damage,
                  result.mid_switch);
    return std::nullopt;
  }
  Json& doc = report.step("purge");
  report.finished(doc, result.finished);
  doc["messages_before"] = result.messages_before;
  Json numbers = Json::array();
  for (const msgbase::PurgedMessage& m : result.removed) numbers.push_back(m.number);
  doc["removed"] = numbers;
  doc["kept_by_rule"] = result.kept_by_rule;
  const std::string kept =
      result.kept_by_rule > 0
          ? "; " + plural(result.kept_by_rule, "message", "messages") + " kept by keep rules"
          : "";
  const std::string of = std::to_string(result.removed.size()) + " of " +
                         plural(result.messages_before, "message", "messages");
  if (dry_run) {
    report.say("purge: would remove " + of + kept);
  } else if (result.removed.empty()) {
    report.say("purge: no message selected");
  } else {
    doc["data_blocks_freed"] = result.data_blocks_freed;
    doc["header_blocks_freed"] = result.header_blocks_freed;
    report.say("purged: " + of + " removed, " +
               plural(result.data_blocks_freed, "data block", "data blocks") + " and " +
               plural(result.header_blocks_freed, "header block", "header blocks") + " freed" +
               kept);
  }
  return Purged{result.removed.size(), result.data_blocks_freed, result.header_blocks_freed};
}

std::string pack_when_text(const msgbase::PackWhen& when) {
  return std::to_string(when.amount) +
         (when.unit == msgbase::PackWhen::Unit::percent ? "%" : " MiB");
}

// "12.5% of the data and header files"
std::string share_text(uint64_t give_back, uint64_t files_length) {
  char share[32];
  std::snprintf(share, sizeof share, "%.1f%%",
                files_length == 0
                    ? 0.0
                    : 100.0 * static_cast<double>(give_back) / static_cast<double>(files_length));
  return std::string(share) + " of the data and header files";
}

// The bytes a pack gives back (a dry run: would give back), all files.
uint64_t given_back(const msgbase::PackResult& result) {
  uint64_t total = 0;
  for (int f = 0; f < 5; ++f) {
    if (result.old_length[f] > result.new_length[f]) {
      total += result.old_length[f] - result.new_length[f];
    }
  }
  return total;
}

// Runs pack_base on the base (`dry_run`: its plan only) into `result`.
// False when the base is in use or left (the report says so).
bool run_pack(const BasePolicy& policy, bool dry_run, BaseReport& report,
              msgbase::PackResult& result) {
  auto options = upkeep_options<msgbase::PackOptions>();
  report.progress().attach(options);
  options.dry_run = dry_run;
  options.idle = policy.idle;
  const int16_t code = msgbase::pack_base(policy.path, options, result);
  if (code == msgbase::UPKEEP_OK) return true;
  note_not_done(report, "pack", policy, code, result.failure, result.refusal, result.damage,
                result.mid_switch);
  return false;
}

// What a pack would give back and of how much (P.SDT and P.SHD), as pack's
// own plan (a dry run of pack) measures it. In a dry run `pending` is the
// purge that would come first: the blocks it would free are added (each with
// its entry in P.SDA or P.SHA), since a pack after it gives them back too.
// Nothing when the base is in use or left (the report says so).
struct PackFigures {
  uint64_t give_back = 0, files_length = 0;
};
std::optional<PackFigures> measure_pack(const BasePolicy& policy, bool dry_run,
                                        const Purged& pending, BaseReport& report) {
  msgbase::PackResult plan;
  if (!run_pack(policy, true, report, plan)) return std::nullopt;
  PackFigures figures{given_back(plan), plan.old_length[0] + plan.old_length[1]};
  if (dry_run) {
    figures.give_back += pending.data_blocks * (msgbase::kBlockSize + 2) +
                         pending.header_blocks * (msgbase::kBlockSize + 1);
  }
  return figures;
}

// Packs the base when its pack-when is reached (a dry run: says whether it
// would).
void pack(const BasePolicy& policy, bool dry_run, const Purged& pending, BaseReport& report) {
  const std::optional<PackFigures> measured = measure_pack(policy, dry_run, pending, report);
  if (!measured) return;
  const bool due = policy.pack_when->due(measured->give_back, measured->files_length);
  Json& doc = report.step("pack");
  doc["give_back"] = measured->give_back;
  doc["files_length"] = measured->files_length;
  doc["due"] = due;
  doc["packed"] = false;
  const std::string figures = plural(measured->give_back, "byte", "bytes") + " to give back (" +
                              share_text(measured->give_back, measured->files_length) +
                              (dry_run && pending.messages > 0 ? ", after the purge" : "") +
                              "); due at " + pack_when_text(*policy.pack_when);
  if (!due || dry_run) {
    report.say(due ? "pack: would pack, " + figures : "pack: not due: " + figures);
    return;
  }
  msgbase::PackResult result;
  if (!run_pack(policy, false, report, result)) return;
  report.finished(doc, result.finished);
  doc["packed"] = result.changes;
  doc["give_back"] = given_back(result);
  report.say("packed: " + plural(given_back(result), "byte", "bytes") + " given back (" +
             share_text(given_back(result), measured->files_length) + ")");
}

// ------------------------------------------------------------- the run

// One base, its steps in turn.
void keep_up(const BasePolicy& policy, bool dry_run, BaseReport& report) {
  const bool rewrites = policy.purges() || policy.pack_when;
  if (!policy.backup_dir && !rewrites) {
    report.say("nothing to do (no backup-dir, purge rule or pack-when)");
    return;
  }
  std::string who;
  if (rewrites) {
    who = dry_run ? msgbase::base_users(policy.path, policy.idle) : wait_until_idle(policy);
  }
  if (policy.backup_dir && !back_up(policy, dry_run, report)) return;
  if (!who.empty()) {
    if (dry_run) {
      report.in_use(who, dry_run_in_use_line(policy, who));
    } else {
      report.in_use(who, in_use_line(policy, who));
      return;
    }
  }
  Purged purged;
  if (policy.purges()) {
    const std::optional<Purged> done = purge(policy, dry_run, report);
    if (!done) return;
    purged = *done;
  }
  if (policy.pack_when) pack(policy, dry_run, purged, report);
}

// How many bases came out how.
struct Tally {
  size_t done = 0, in_use = 0, left = 0;
};

// "upkeep: 3 bases: 1 done, 1 in use (left for the next run), 1 left as it is"
void print_tally(const Tally& tally, bool dry_run) {
  std::string parts;
  const auto count = [&](size_t n, const std::string& what) {
    if (n > 0) parts += (parts.empty() ? "" : ", ") + std::to_string(n) + " " + what;
  };
  count(tally.done, "done");
  count(tally.in_use, "in use (left for the next run)");
  count(tally.left, tally.left == 1 ? "left as it is" : "left as they are");
  std::cout << "upkeep: " << plural(tally.done + tally.in_use + tally.left, "base", "bases") << ": "
            << parts << (dry_run ? " (dry run: nothing changed)" : "") << '\n';
}

}  // namespace

int cmd_upkeep(const Args& args) {
  bool dry_run = false, json = false;
  ProgressChoice shown;
  Args operands;
  if (const auto done = parse_command(
          "upkeep", args,
          with_progress_options(
              {cli::flag("dry-run", 'n', &dry_run), cli::flag("json", 'j', &json)}, shown),
          operands)) {
    return *done;
  }
  if (operands.size() != 1) return usage_error("upkeep", "expected one POLICY");
  const std::string& file = operands[0];

  msgbase::Policy policy;
  msgbase::PolicyError error;
  if (!msgbase::read_policy(file, policy, error) || !msgbase::check_distinct_bases(policy, error)) {
    // The sentence quotes the line: shown terminal-safe.
    report_error("upkeep: " + printable(error.line == 0
                                            ? error.message
                                            : file + ", line " + std::to_string(error.line) + ": " +
                                                  error.message,
                                        false));
    return kExitFailed;
  }

  Json bases = Json::array();
  std::vector<std::string> left;
  size_t in_use = 0;
  ProgressDisplay progress(shown, json);
  for (const BasePolicy& base : policy.bases) {
    BaseReport report(base, json, progress);
    keep_up(base, dry_run, report);
    if (report.outcome() == Outcome::left) left.push_back(base.path);
    if (report.outcome() == Outcome::in_use) ++in_use;
    bases.push_back(report.json());
    std::cout.flush();
  }
  progress.finish();
  const Tally tally{policy.bases.size() - left.size() - in_use, in_use, left.size()};
  if (json) {
    Json doc;
    doc["policy"] = file;
    doc["dry_run"] = dry_run;
    doc["bases"] = bases;
    doc["done"] = tally.done;
    doc["in_use"] = tally.in_use;
    doc["left"] = tally.left;
    print_json(doc);
  } else {
    print_tally(tally, dry_run);
  }
  if (left.empty()) return kExitOk;
  std::cout.flush();
  std::string names;
  for (const std::string& path : left) names += (names.empty() ? "" : ", ") + path;
  report_error(printable("upkeep: " + plural(left.size(), "base", "bases") + " left as " +
                             (left.size() == 1 ? "it is: " : "they are: ") + names,
                         false));
  return kExitProblems;
}

}  // namespace mbtool
