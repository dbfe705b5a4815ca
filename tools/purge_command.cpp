// purge: the command line of purge_base (msgbase/upkeep.h): the selecting
// options, the listing of what goes and the figures.
#include <iostream>
#include <optional>

#include "msgbase/cp437.h"
#include "msgbase/upkeep.h"
#include "platform/clock.h"
#include "tools/args.h"
#include "tools/base_access.h"
#include "tools/commands.h"
#include "tools/json.h"
#include "tools/text.h"
#include "tools/upkeep_text.h"

namespace mbtool {
namespace {

// A stored text as the listing shows it.
std::string text_of(const std::string& stored) {
  return printable(msgbase::cp437_to_utf8(stored), false);
}

// Prints the outcome; `quiet` leaves out the line per message (text only).
void print_report(const std::string& path, const msgbase::PurgeResult& result, bool dry_run,
                  bool json, bool quiet) {
  if (json) {
    Json doc;
    doc["dry_run"] = dry_run;
    doc["finished"] = result.finished;
    Json list = Json::array();
    for (const msgbase::PurgedMessage& r : result.removed) {
      Json m;
      m["number"] = r.number;
      m["imported_time"] = r.imported_time;
      m["date"] = local_stamp(r.imported_time, false);
      m["from"] = text_of(r.from);
      m["to"] = text_of(r.to);
      m["subject"] = text_of(r.subject);
      list.push_back(m);
    }
    doc["removed"] = list;
    doc["messages_before"] = result.messages_before;
    doc["messages_after"] = result.messages_before - result.removed.size();
    if (!dry_run) {
      doc["data_blocks_freed"] = result.data_blocks_freed;
      doc["header_blocks_freed"] = result.header_blocks_freed;
    }
    print_json(doc);
    return;
  }
  for (const std::string& f : result.finished) std::cout << f << '\n';
  for (const msgbase::PurgedMessage& r : result.removed) {
    if (quiet) break;
    std::cout << (dry_run ? "would remove " : "removed ") << r.number << "  "
              << local_stamp(r.imported_time, false) << "  " << text_of(r.from) << " -> "
              << text_of(r.to) << "  " << text_of(r.subject) << '\n';
  }
  std::cout << path << ": ";
  if (result.removed.empty()) {
    std::cout << "no message selected, nothing changed\n";
  } else if (dry_run) {
    std::cout << plural(result.removed.size(), "message", "messages") << " of "
              << result.messages_before << " would go (dry run: nothing changed)\n";
  } else {
    std::cout << plural(result.removed.size(), "message", "messages") << " removed, "
              << result.messages_before - result.removed.size() << " kept; "
              << plural(result.data_blocks_freed, "data block", "data blocks") << " and "
              << plural(result.header_blocks_freed, "header block", "header blocks")
              << " freed (mbtool pack gives the space back)\n";
  }
}

// The values of the selecting options as given (the last of each).
struct SelectionText {
  std::optional<std::string> to_key, from_key, subject, older_than, keep_newest;
};

// Reads `text` into `selection`, the subject's bytes kept in `subject`; ""
// or the usage problem.
std::string read_selection(const SelectionText& text, msgbase::PurgeSelection& selection,
                           std::string& subject) {
  unsigned long long n = 0;
  if (text.to_key) {
    if (!parse_unsigned(*text.to_key, 0, 0xFFFF, n)) return "--to-key wants a key (0 to 65535)";
    selection.by_to_key = true;
    selection.to_key = static_cast<uint16_t>(n);
  }
  if (text.from_key) {
    if (!parse_unsigned(*text.from_key, 0, 0xFFFF, n)) return "--from-key wants a key (0 to 65535)";
    selection.by_from_key = true;
    selection.from_key = static_cast<uint16_t>(n);
  }
  if (text.subject) {
    if (!msgbase::utf8_to_cp437(*text.subject, subject))
      return "--subject: the text can't be written in code page 437";
    selection.subject = subject.c_str();
  }
  if (text.older_than) {
    if (!parse_unsigned(*text.older_than, 0, 100000, n))
      return "--older-than wants a number of days (0 to 100000)";
    selection.by_age = true;
    selection.imported_before = platform::now() - static_cast<int64_t>(n) * 86400;
  }
  if (text.keep_newest) {
    if (!parse_unsigned(*text.keep_newest, 0, 0xFFFFFFFFu, n))
      return "--keep-newest wants a count of messages";
    selection.by_count = true;
    selection.keep_newest = n;
  }
  if (!selection.by_age && !selection.by_count) {
    return "give --older-than DAYS or --keep-newest N (or both)";
  }
  return "";
}

}  // namespace

int cmd_purge(const Args& args) {
  SelectionText text;
  auto options = upkeep_options<msgbase::PurgeOptions>();
  bool json = false, quiet = false;
  Args operands;
  if (const auto done = parse_command(
          "purge", args,
          {cli::value("to-key", 0, &text.to_key), cli::value("from-key", 0, &text.from_key),
           cli::value("subject", 's', &text.subject), cli::value("older-than", 0, &text.older_than),
           cli::value("keep-newest", 0, &text.keep_newest),
           cli::flag("dry-run", 'n', &options.dry_run), cli::flag("idle", 0, &options.idle),
           cli::flag("quiet", 'q', &quiet), cli::flag("json", 'j', &json)},
          operands)) {
    return *done;
  }
  std::string path;
  if (const auto bad = one_base_operand("purge", operands, path)) return *bad;
  msgbase::PurgeSelection selection;
  std::string subject;
  const std::string problem = read_selection(text, selection, subject);
  if (!problem.empty()) return usage_error("purge", problem);

  msgbase::PurgeResult result;
  const int16_t code = msgbase::purge_base(path, selection, options, result);
  if (code != msgbase::UPKEEP_OK) {
    return rewrite_not_done("purge", path, code, result.failure, result.refusal, result.damage,
                            result.mid_switch, result.discarded);
  }
  print_report(path, result, options.dry_run, json, quiet);
  return kExitOk;
}

}  // namespace mbtool
