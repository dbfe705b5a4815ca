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
#include "tools/progress.h"
#include "tools/text.h"
#include "tools/upkeep_text.h"

namespace mbtool {
namespace {

// A stored text as the listing shows it.
std::string text_of(const std::string& stored) {
  return printable(msgbase::cp437_to_utf8(stored), false);
}

// Prints the outcome; `quiet` leaves out the line per message (text only).
// The JSON has "numbers_absent" only when `selection` names numbers, and
// "kept_by_rule" only when it has a keep rule.
void print_report(const std::string& path, const msgbase::PurgeSelection& selection,
                  const msgbase::PurgeResult& result, bool dry_run, bool json, bool quiet) {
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
    if (selection.keep_from_count + selection.keep_to_count + selection.keep_subject_count > 0) {
      doc["kept_by_rule"] = result.kept_by_rule;
    }
    if (selection.number_ranges > 0) {
      Json absent = Json::array();
      for (const msgbase::NumberRange& r : result.numbers_absent) {
        absent.push_back(Json::array({r.first, r.last}));
      }
      doc["numbers_absent"] = absent;
    }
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
  if (result.kept_by_rule > 0) {
    std::cout << plural(result.kept_by_rule, "message", "messages")
              << " selected but kept by a keep rule\n";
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

// The values of the selecting options as given (the last of each; every
// --number and keep rule).
struct SelectionText {
  std::optional<std::string> to_key, from_key, subject, older_than, keep_newest;
  std::vector<std::string> numbers, keep_from, keep_to, keep_subject;
};

// What read_selection keeps for the selection's pointers to refer to.
struct SelectionStore {
  std::string subject;
  std::vector<msgbase::NumberRange> numbers;
  std::vector<std::string> keep_from, keep_to, keep_subject;
  std::vector<const char*> keep_from_c, keep_to_c, keep_subject_c;
};

// Reads "7,12,20-25" into `ranges`; false when it is not such a list.
bool parse_number_list(const std::string& list, std::vector<msgbase::NumberRange>& ranges) {
  size_t at = 0;
  for (;;) {
    const size_t comma = list.find(',', at);
    const std::string item = list.substr(at, comma == std::string::npos ? comma : comma - at);
    const size_t dash = item.find('-');
    unsigned long long first = 0, last = 0;
    if (!parse_unsigned(item.substr(0, dash), 1, 0xFFFFFFFFu, first)) return false;
    last = first;
    if (dash != std::string::npos &&
        (!parse_unsigned(item.substr(dash + 1), 1, 0xFFFFFFFFu, last) || last < first)) {
      return false;
    }
    ranges.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(last)});
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

// Converts the texts of one keep rule (`option` names it in the problem);
// "" or the usage problem.
std::string read_keep_rule(const std::string& option, const std::vector<std::string>& given,
                           std::vector<std::string>& stored, std::vector<const char*>& pointers,
                           const char* const*& texts, uint32_t& count) {
  for (const std::string& g : given) {
    std::string cp437;
    if (!msgbase::utf8_to_cp437(g, cp437))
      return option + ": the text can't be written in code page 437";
    stored.push_back(std::move(cp437));
  }
  for (const std::string& s : stored) pointers.push_back(s.c_str());
  texts = pointers.data();
  count = static_cast<uint32_t>(pointers.size());
  return "";
}

// Reads `text` into `selection`, the texts and ranges it points to kept in
// `store`; "" or the usage problem.
std::string read_selection(const SelectionText& text, msgbase::PurgeSelection& selection,
                           SelectionStore& store) {
  std::string& subject = store.subject;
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
  for (const std::string& list : text.numbers) {
    if (!parse_number_list(list, store.numbers))
      return "--number wants numbers and ranges of numbers (7,12,20-25), not '" + list + "'";
  }
  selection.numbers = store.numbers.data();
  selection.number_ranges = static_cast<uint32_t>(store.numbers.size());
  for (const std::string& problem :
       {read_keep_rule("--keep-from", text.keep_from, store.keep_from, store.keep_from_c,
                       selection.keep_from, selection.keep_from_count),
        read_keep_rule("--keep-to", text.keep_to, store.keep_to, store.keep_to_c, selection.keep_to,
                       selection.keep_to_count),
        read_keep_rule("--keep-subject", text.keep_subject, store.keep_subject,
                       store.keep_subject_c, selection.keep_subject,
                       selection.keep_subject_count)}) {
    if (!problem.empty()) return problem;
  }
  if (!selection.by_age && !selection.by_count && store.numbers.empty()) {
    return "give --older-than DAYS, --keep-newest N or --number LIST";
  }
  return "";
}

// "number 9", "numbers 30 to 40".
std::string range_text(const msgbase::NumberRange& r) {
  if (r.first == r.last) return "number " + std::to_string(r.first);
  return "numbers " + std::to_string(r.first) + " to " + std::to_string(r.last);
}

}  // namespace

int cmd_purge(const Args& args) {
  SelectionText text;
  auto options = upkeep_options<msgbase::PurgeOptions>();
  bool json = false, quiet = false;
  ProgressChoice shown;
  Args operands;
  if (const auto done = parse_command(
          "purge", args,
          with_progress_options(
              {cli::value("to-key", 0, &text.to_key), cli::value("from-key", 0, &text.from_key),
               cli::value("subject", 's', &text.subject),
               cli::value("older-than", 0, &text.older_than),
               cli::value("keep-newest", 0, &text.keep_newest),
               cli::each("number", 0, &text.numbers), cli::each("keep-from", 0, &text.keep_from),
               cli::each("keep-to", 0, &text.keep_to),
               cli::each("keep-subject", 0, &text.keep_subject),
               cli::flag("dry-run", 'n', &options.dry_run), cli::flag("idle", 0, &options.idle),
               cli::flag("quiet", 'q', &quiet), cli::flag("json", 'j', &json)},
              shown),
          operands)) {
    return *done;
  }
  std::string path;
  if (const auto bad = one_base_operand("purge", operands, path)) return *bad;
  msgbase::PurgeSelection selection;
  SelectionStore store;
  const std::string problem = read_selection(text, selection, store);
  if (!problem.empty()) return usage_error("purge", problem);

  msgbase::PurgeResult result;
  ProgressDisplay progress(shown, json);
  progress.attach(options);
  const int16_t code = msgbase::purge_base(path, selection, options, result);
  progress.finish();
  if (code != msgbase::UPKEEP_OK) {
    return rewrite_not_done("purge", path, code, result.failure, result.refusal, result.damage,
                            result.mid_switch, result.discarded);
  }
  for (const msgbase::NumberRange& r : result.numbers_absent) {
    report_error("purge: warning: no message of " + path + " has " + range_text(r));
  }
  print_report(path, selection, result, options.dry_run, json, quiet);
  return kExitOk;
}

}  // namespace mbtool
