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

// Prints why the restore did not run, and returns 1.
int restore_not_done(const std::string& copy, const std::string& path, int16_t code,
                     const msgbase::RestoreResult& result) {
  const std::string cant = "can't restore " + path + " from " + copy + ": ";
  switch (code) {
    case msgbase::UPKEEP_SAME_BASE:
      report_error(cant + "the copy is the base itself");
      break;
    case msgbase::UPKEEP_DAMAGED:
      for (const std::string& d : sentences(result.copy_items, msgbase::CheckKind::damage)) {
        std::cerr << "damage in the copy: " << d << '\n';
      }
      report_error("won't restore " + path + " from " + copy +
                   ": the copy is damaged (see mbtool check " + copy + "); nothing changed");
      break;
    case msgbase::UPKEEP_NO_ROOM:
      report_error(cant + "the disk has " + plural(result.available, "byte", "bytes") +
                   " free where the restore needs " + plural(result.needed, "byte", "bytes") +
                   " (give --discard not to keep the replaced files); nothing changed");
      break;
    case msgbase::UPKEEP_IN_USE:
    case msgbase::UPKEEP_NETWORK_LOCKS:
      report_error(cant + result.refusal);
      break;
    case msgbase::UPKEEP_NO_MEMORY:
      report_error(cant + "out of memory" + result.discarded);
      break;
    default:
      report_error(cant + msgbase::describe(result.failure) +
                   (result.mid_switch ? " (stopped during the switch: run 'mbtool repair " + path +
                                            "' to complete it)"
                                      : result.discarded));
      break;
  }
  return kExitFailed;
}

// What the restore loses against the base it replaces, in one sentence.
std::string loss_sentence(const std::string& path, const msgbase::RestoreResult& r) {
  if (!r.base_existed) return path + " did not exist: nothing of it is lost";
  std::string text;
  if (r.lost == 0) {
    text = "loses no message of " + path;
  } else {
    text = "loses " + plural(r.lost, "message", "messages") + " of " + path +
           " that the copy does not hold (" +
           (r.lost == 1 ? "number " + std::to_string(r.lost_first)
                        : "numbers " + std::to_string(r.lost_first) + " to " +
                              std::to_string(r.lost_last)) +
           "), " + std::to_string(r.lost_since_copy) + " of them posted since the copy; " +
           "notices posted since the copy will be posted again by a re-run that day or by the "
           "next --catch-up run";
  }
  if (!r.base_readable) text += " (the base's index could not be read whole: it may lose more)";
  return text;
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
  std::cout << "the restore " << loss_sentence(path, r) << '\n';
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
