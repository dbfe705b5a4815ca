// backup: the command line of backup_base (msgbase/upkeep.h): the figures
// of the copy and the check of it.
#include <iostream>
#include <optional>

#include "msgbase/upkeep.h"
#include "tools/args.h"
#include "tools/base_access.h"
#include "tools/commands.h"
#include "tools/json.h"
#include "tools/progress.h"
#include "tools/text.h"
#include "tools/upkeep_text.h"

namespace mbtool {
namespace {

using msgbase::BaseFile;

// The order is tied to the bytes array of the result: backup_document labels bytes[i] with the
// extension of kFiles[i], so entry 0 is the size of P.SHD and entry 5 that of P.SCH. Reordering
// this list alone would put sizes under the wrong keys.
const BaseFile kFiles[] = {BaseFile::shd, BaseFile::sdt, BaseFile::sid,
                           BaseFile::sda, BaseFile::sha, BaseFile::sch};

// Prints why the copy was not taken, and returns 1.
int backup_not_done(const std::string& path, const std::string& dest, int16_t code,
                    const msgbase::BackupResult& result) {
  report_error(
      msgbase::backup_not_done_sentence(path, dest, code, result, msgbase::Audience::command_line));
  return kExitFailed;
}

// The JSON document of a copy.
Json backup_document(const msgbase::BackupResult& result, const std::vector<std::string>& damage) {
  Json doc;
  doc["messages"] = result.messages;
  Json bytes;
  for (size_t i = 0; i < 6; ++i) {
    bytes[msgbase::base_file_extension(kFiles[i])] = result.bytes[i];
  }
  doc["bytes"] = bytes;
  doc["longest_hold_ms"] = result.longest_hold_ms;
  doc["holds"] = result.holds;
  doc["attempts"] = result.attempts;
  doc["damage"] = damage;
  // The damage comes in ready-made because the callers also need it for the exit status; the leaks
  // are picked here from the same copy_items.
  doc["leaks"] = sentences(result.copy_items, msgbase::CheckKind::leak);
  return doc;
}

void print_report(const std::string& path, const std::string& dest,
                  const msgbase::BackupResult& result, const std::vector<std::string>& damage,
                  bool json) {
  const std::vector<std::string> leaks = sentences(result.copy_items, msgbase::CheckKind::leak);
  // With --json the document is all this prints, so standard output stays parseable.
  if (json) {
    print_json(backup_document(result, damage));
    return;
  }
  for (const std::string& d : damage) std::cout << "damage in the copy: " << d << '\n';
  for (const std::string& l : leaks) std::cout << "leak in the copy: " << l << '\n';
  uint64_t total = 0;
  for (uint64_t b : result.bytes) total += b;
  // Adding 0.5 before the cast, which cuts off the fraction, rounds to the nearest millisecond:
  // 1.6 shows as 2, 0.4 as 0.
  std::cout << path << " -> " << dest << ": " << plural(result.messages, "message", "messages")
            << ", " << plural(total, "byte", "bytes") << "; the locks were held at most "
            << static_cast<uint64_t>(result.longest_hold_ms + 0.5) << " ms at a time; "
            << (damage.empty() ? "the copy checks clean" : "THE COPY IS DAMAGED") << '\n';
}

// The kept copy: its report as print_report gives it, then what became of
// the older copies.
int kept_backup_command(const std::string& path, const std::string& directory, uint32_t keep,
                        bool json, const ProgressChoice& shown) {
  auto options = upkeep_options<msgbase::KeptBackupOptions>();
  options.keep = keep;
  msgbase::KeptBackupResult result;
  ProgressDisplay progress(shown, json);
  // The display must be attached before the options are handed to kept_backup, and finished before
  // a report or an error is written.
  progress.attach(options);
  const int16_t code = msgbase::kept_backup(path, directory, options, result);
  progress.finish();
  // UPKEEP_DAMAGED goes on like UPKEEP_OK: a copy exists and its report is still due. Any other
  // code means there is no result to report.
  if (code != msgbase::UPKEEP_OK && code != msgbase::UPKEEP_DAMAGED) {
    report_error(msgbase::kept_backup_not_done_sentence(path, directory, code, result,
                                                        msgbase::Audience::command_line));
    return kExitFailed;
  }
  const std::vector<std::string> damage =
      sentences(result.backup.copy_items, msgbase::CheckKind::damage);
  // The document is extended here and printed once, instead of through print_report, which would
  // print its own; that is why the call below passes false.
  if (json) {
    Json doc = backup_document(result.backup, damage);
    doc["copy"] = result.copy;
    doc["origin"] = result.origin;
    doc["removed"] = result.removed;
    doc["kept"] = result.kept;
    doc["others"] = result.others;
    print_json(doc);
  } else {
    print_report(path, result.copy, result.backup, damage, false);
    for (const std::string& r : result.removed) std::cout << "removed the older copy " << r << '\n';
    for (const std::string& o : result.others) {
      std::cout << "left alone, another base's: " << o << '\n';
    }
  }
  if (!damage.empty()) {
    report_error(msgbase::copy_damaged_sentence(result.copy, result.backup.copy_items,
                                                msgbase::Audience::command_line) +
                 "; no older copy was removed");
    return kExitProblems;
  }
  return kExitOk;
}

}  // namespace

// Parses the options, then takes one of two ways: a kept copy in a directory, handed to
// kept_backup_command, or a single copy at a base path, made here by backup_base. Usage problems
// return before either library call.
int cmd_backup(const Args& args) {
  auto options = upkeep_options<msgbase::BackupOptions>();
  bool json = false;
  std::optional<std::string> keep_text;
  ProgressChoice shown;
  Args operands;
  if (const auto done = parse_command("backup", args,
                                      with_progress_options({cli::flag("json", 'j', &json),
                                                             cli::flag("force", 0, &options.force),
                                                             cli::value("keep", 0, &keep_text)},
                                                            shown),
                                      operands)) {
    return *done;
  }
  if (operands.size() != 2) return usage_error("backup", "expected BASE and DEST");
  std::string path, dest;
  if (!base_path_from(operands[0], path)) {
    return usage_error("backup", "not a base path: " + operands[0]);
  }
  unsigned long long keep = 0;
  // The upper limit makes the later cast to uint32_t lossless. Since 0 is refused, a keep of 0
  // further down can only mean that --keep was not given.
  if (keep_text && !parse_unsigned(*keep_text, 1, 0xFFFFFFFFu, keep)) {
    return usage_error("backup", "--keep wants a count of copies, 1 or more");
  }
  // Either sign is enough: "copies/" is a directory without --keep, and with --keep so is
  // "copies". Without both, "copies" is the path of the new base. This has to be settled before
  // base_path_from sees DEST, as that refuses a trailing slash.
  const bool into_directory = keep_text || (!operands[1].empty() && operands[1].back() == '/');
  if (into_directory) {
    if (options.force) return usage_error("backup", "--force replaces a base, not a kept copy");
    return kept_backup_command(path, operands[1], static_cast<uint32_t>(keep), json, shown);
  }
  // Only a single copy has its extension stripped, so "new/MAIL.SHD" becomes "new/MAIL"; a
  // directory is passed on as typed.
  if (!base_path_from(operands[1], dest)) {
    return usage_error("backup", "not a base path: " + operands[1]);
  }

  msgbase::BackupResult result;
  ProgressDisplay progress(shown, json);
  progress.attach(options);
  const int16_t code = msgbase::backup_base(path, dest, options, result);
  progress.finish();
  if (code != msgbase::UPKEEP_OK && code != msgbase::UPKEEP_DAMAGED) {
    return backup_not_done(path, dest, code, result);
  }
  const std::vector<std::string> damage = sentences(result.copy_items, msgbase::CheckKind::damage);
  print_report(path, dest, result, damage, json);
  // Damage turns the exit status into kExitProblems, after the full report. Leaks alone are listed
  // but leave it at kExitOk.
  if (!damage.empty()) {
    report_error(
        msgbase::copy_damaged_sentence(dest, result.copy_items, msgbase::Audience::command_line));
    return kExitProblems;
  }
  return kExitOk;
}

}  // namespace mbtool
