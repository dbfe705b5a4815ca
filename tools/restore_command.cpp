// restore: the command line of restore_base (msgbase/upkeep.h): the check of
// the copy, what the restore loses, and where the replaced files went.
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

// Prints why the restore did not run (the copy's damage first, one line
// each), and returns 1.
int restore_not_done(const std::string& copy, const std::string& path, int16_t code,
                     const msgbase::RestoreResult& result) {
  if (code == msgbase::UPKEEP_DAMAGED) {
    for (const std::string& d : sentences(result.copy_items, msgbase::CheckKind::damage)) {
      std::cerr << "damage in the copy: " << d << '\n';
    }
  }
  report_error(msgbase::restore_not_done_sentence(copy, path, code, result,
                                                  msgbase::Audience::command_line));
  return kExitFailed;
}

void print_report(const std::string& copy, const std::string& path, const msgbase::RestoreResult& r,
                  bool dry_run, bool discard, bool json) {
  if (json) {
    Json doc;
    doc["dry_run"] = dry_run;
    doc["copy"] = copy;
    doc["base"] = path;
    doc["finished"] = r.finished;
    doc["copy_origin"] = r.copy_origin;
    doc["copy_messages"] = r.copy_messages;
    doc["base_existed"] = r.base_existed;
    doc["base_messages"] = r.base_messages;
    doc["base_readable"] = r.base_readable;
    Json lost;
    lost["messages"] = r.lost;
    lost["first"] = r.lost_first;
    lost["last"] = r.lost_last;
    lost["since_copy"] = r.lost_since_copy;
    doc["lost"] = lost;
    doc["history"] = r.copy_history;
    doc["replaced_copy"] = r.replaced_copy;
    doc["bytes_needed"] = r.needed;
    doc["bytes_free"] = r.available;
    doc["leaks"] = sentences(r.copy_items, msgbase::CheckKind::leak);
    print_json(doc);
    return;
  }
  for (const std::string& f : r.finished) std::cout << f << '\n';
  for (const std::string& l : sentences(r.copy_items, msgbase::CheckKind::leak)) {
    std::cout << "leak in the copy: " << l << '\n';
  }
  std::cout << (dry_run ? "would restore " : "restored ") << path << " from " << copy << ": "
            << plural(r.copy_messages, "message", "messages") << ", the copy checks clean"
            << (r.copy_history
                    ? ""
                    : "; it has no " + short_name(file_name(copy, msgbase::BaseFile::sch)) +
                          ", so the base's goes")
            << '\n';
  if (!r.copy_origin.empty() && r.copy_origin != msgbase::base_origin(path)) {
    std::cout << "note: the copy was made from " << r.copy_origin << ", not from " << path << '\n';
  }
  std::cout << "the restore " << msgbase::restore_loss_sentence(path, r) << '\n';
  if (!r.replaced_copy.empty()) {
    std::cout << "the replaced files are kept as " << r.replaced_copy << '\n';
  } else if (r.base_existed) {
    std::cout << "the replaced files " << (dry_run ? "would be " : "were ")
              << (discard ? "discarded" : "kept as " + path + "-replaced-YYYYMMDD-HHMMSSZ") << '\n';
  }
  if (dry_run) std::cout << "dry run: nothing changed\n";
}

}  // namespace

int cmd_restore(const Args& args) {
  auto options = upkeep_options<msgbase::RestoreOptions>();
  bool json = false;
  ProgressChoice shown;
  Args operands;
  if (const auto done = parse_command(
          "restore", args,
          with_progress_options(
              {cli::flag("dry-run", 'n', &options.dry_run), cli::flag("idle", 0, &options.idle),
               cli::flag("discard", 0, &options.discard), cli::flag("json", 'j', &json)},
              shown),
          operands)) {
    return *done;
  }
  if (operands.size() != 2) return usage_error("restore", "expected COPY and BASE");
  std::string copy, path;
  if (!base_path_from(operands[0], copy)) {
    return usage_error("restore", "not a base path: " + operands[0]);
  }
  if (!base_path_from(operands[1], path)) {
    return usage_error("restore", "not a base path: " + operands[1]);
  }
  msgbase::RestoreResult result;
  ProgressDisplay progress(shown, json);
  progress.attach(options);
  const int16_t code = msgbase::restore_base(copy, path, options, result);
  progress.finish();
  if (code != msgbase::UPKEEP_OK) return restore_not_done(copy, path, code, result);
  print_report(copy, path, result, options.dry_run, options.discard, json);
  return kExitOk;
}

}  // namespace mbtool
