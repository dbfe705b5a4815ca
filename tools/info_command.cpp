// info: the command line of info_base (msgbase/upkeep.h), the facts of a
// base at a glance.
#include <algorithm>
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

using msgbase::BaseFile;

// Indexed by the same f as the exists and bytes arrays of InfoResult, and by the BaseFile values
// that print_text_report casts f to, so the order must match that enum. The give_back loop stops
// after five entries and so leaves SCH out.
const char* const kExtensions[] = {"SHD", "SDT", "SID", "SDA", "SHA", "SCH"};

// "name:" padded to the width of the longest label.
std::string label(const std::string& name) {
  std::string text = name + ":";
  // The text only ever grows here. "Base:" has 5 characters and is filled to 18, while a name that
  // reaches 18 or more still gets one space before its value.
  text.resize(std::max<size_t>(text.size() + 1, 18), ' ');
  return text;
}

// A highest number of 0 stands for a base without messages. Both reports ask this before they show
// the lowest number or the import times, which would mean nothing then.
bool any_message(const msgbase::InfoResult& r) {
  return r.highest_number != 0;
}

void print_json_report(const std::string& path, const msgbase::InfoResult& r) {
  Json doc;
  doc["base"] = path;
  doc["part_way"] = r.part_way;
  Json bytes;
  // A default Json is null, so a missing file shows as null and an empty one as 0.
  for (int f = 0; f < 6; ++f) bytes[kExtensions[f]] = r.exists[f] ? Json(r.bytes[f]) : Json();
  doc["bytes"] = bytes;
  // For a base caught part-way the members below are left out altogether, not set to null, so a
  // consumer has to look at part_way first.
  if (!r.part_way) {
    doc["messages"] = r.messages;
    doc["last_number"] = r.last_number;
    const bool any = any_message(r);
    doc["lowest_number"] = any ? Json(r.lowest_number) : Json();
    doc["highest_number"] = any ? Json(r.highest_number) : Json();
    doc["oldest_imported_time"] = any ? Json(r.oldest_imported) : Json();
    doc["oldest_imported_date"] = any ? Json(local_stamp(r.oldest_imported, true)) : Json();
    doc["newest_imported_time"] = any ? Json(r.newest_imported) : Json();
    doc["newest_imported_date"] = any ? Json(local_stamp(r.newest_imported, true)) : Json();
    // Filled in any case, but printed only when give_back_known is set; otherwise the total and
    // the per-file figures are both null.
    Json back;
    for (int f = 0; f < 5; ++f) back[kExtensions[f]] = r.give_back[f];
    doc["pack_gives_back"] = r.give_back_known ? Json(r.give_back_total) : Json();
    doc["pack_gives_back_per_file"] = r.give_back_known ? back : Json();
    doc["damage"] = sentences(r.items, msgbase::CheckKind::damage);
    doc["leaks"] = sentences(r.items, msgbase::CheckKind::leak);
    doc["in_flight"] = sentences(r.items, msgbase::CheckKind::in_flight);
  }
  print_json(doc);
}

void print_text_report(const std::string& path, const msgbase::InfoResult& r) {
  std::cout << label("Base") << path << '\n';
  for (int f = 0; f < 6; ++f) {
    std::cout << label(short_name(file_name(path, static_cast<BaseFile>(f))));
    if (r.exists[f]) {
      std::cout << plural(r.bytes[f], "byte", "bytes") << '\n';
    } else {
      std::cout << "none\n";
    }
  }
  // Nothing that was counted from the contents is shown for a part-way base, so the report ends
  // here, as the JSON one does.
  if (r.part_way) {
    std::cout << label("Part-way") << "yes: a pack or purge was cut short; run 'mbtool repair "
              << path << "' to complete it\n";
    return;
  }
  std::cout << label("Part-way") << "no\n";
  std::cout << label("Messages") << r.messages << '\n';
  if (any_message(r)) {
    std::cout << label("Numbers") << r.lowest_number << " to " << r.highest_number << '\n';
  } else {
    std::cout << label("Numbers") << "none\n";
  }
  std::cout << label("Last number") << r.last_number << '\n';
  if (any_message(r)) {
    std::cout << label("Oldest imported") << local_stamp(r.oldest_imported, true) << '\n';
    std::cout << label("Newest imported") << local_stamp(r.newest_imported, true) << '\n';
  }
  // Only the numbers of findings are shown in this report; the JSON report carries their
  // sentences.
  const size_t damage = sentences(r.items, msgbase::CheckKind::damage).size();
  const size_t leaks = sentences(r.items, msgbase::CheckKind::leak).size();
  std::cout << label("Pack gives back");
  if (r.give_back_known) {
    std::cout << plural(r.give_back_total, "byte", "bytes") << '\n';
  } else {
    std::cout << "unknown: pack refuses a damaged base\n";
  }
  std::cout << label("Leaks") << leaks << (leaks > 0 ? " (see mbtool check)" : "") << '\n';
  std::cout << label("Damage") << damage << (damage > 0 ? " (see mbtool check)" : "") << '\n';
}

}  // namespace

int cmd_info(const Args& args) {
  bool json = false;
  ProgressChoice shown;
  Args operands;
  // A value here means that the help or a usage error has already been printed, and the command
  // ends with that status.
  if (const auto done = parse_command(
          "info", args, with_progress_options({cli::flag("json", 'j', &json)}, shown), operands)) {
    return *done;
  }
  std::string path;
  if (const auto bad = one_base_operand("info", operands, path)) return *bad;

  auto options = upkeep_options<msgbase::InfoOptions>();
  ProgressDisplay progress(shown, json);
  progress.attach(options);
  msgbase::InfoResult result;
  const int16_t code = msgbase::info_base(path, options, result);
  // The progress display is ended before anything else is printed, on the failure path as well as
  // before the report.
  progress.finish();
  if (code != msgbase::UPKEEP_OK) {
    report_error("can't read the facts of " + path + ": " +
                 (code == msgbase::UPKEEP_NO_MEMORY ? std::string("out of memory")
                                                    : msgbase::describe(result.failure)));
    return kExitFailed;
  }
  if (json) {
    print_json_report(path, result);
  } else {
    print_text_report(path, result);
  }
  // The report is printed in full first. Damage or a part-way base then makes the status
  // kExitProblems; leaks and reservations in flight alone leave it at kExitOk.
  const bool damaged = !sentences(result.items, msgbase::CheckKind::damage).empty();
  return result.part_way || damaged ? kExitProblems : kExitOk;
}

}  // namespace mbtool
