// pack: the command line of pack_base (msgbase/upkeep.h).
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

// The position in this array is also the index into old_length and new_length, and print_report
// casts it to BaseFile, so all of them must keep the same order.
const char* const kPackedNames[] = {"SHD", "SDT", "SID", "SDA", "SHA"};

void print_report(const std::string& path, const msgbase::PackResult& result, bool dry_run,
                  bool json) {
  if (json) {
    Json doc;
    doc["dry_run"] = dry_run;
    doc["finished"] = result.finished;
    doc["messages"] = result.messages;
    // A dry run gives false here even when there is work to do; bytes_given_back still carries the
    // figures it worked out.
    doc["changed"] = result.changes && !dry_run;
    Json back;
    for (int f = 0; f < 5; ++f) {
      back[kPackedNames[f]] =
          static_cast<int64_t>(result.old_length[f]) - static_cast<int64_t>(result.new_length[f]);
    }
    doc["bytes_given_back"] = back;
    print_json(doc);
    return;
  }
  for (const std::string& f : result.finished) std::cout << f << '\n';
  uint64_t total = 0;
  for (int f = 0; f < 5; ++f) {
    // Both lengths become signed before the subtraction, so a file that grows gives a negative
    // number: 100 bytes before and 160 after give -60, not a huge unsigned value.
    const int64_t back =
        static_cast<int64_t>(result.old_length[f]) - static_cast<int64_t>(result.new_length[f]);
    if (back != 0) {
      std::cout << (dry_run ? "would give back " : "gave back ") << back
                << (back == 1 ? " byte of " : " bytes of ")
                << short_name(file_name(path, static_cast<BaseFile>(f))) << '\n';
    }
    // Growth counts as zero: files giving back 500 and -60 add 500 to the total, not 440.
    total += static_cast<uint64_t>(std::max<int64_t>(back, 0));
  }
  std::cout << path << ": " << plural(result.messages, "message", "messages") << ", ";
  // Tested before dry_run, so a dry run on a packed base also says that it is already packed.
  if (!result.changes) {
    std::cout << "already packed, nothing changed\n";
  } else if (dry_run) {
    std::cout << plural(total, "byte", "bytes") << " to give back (dry run: nothing changed)\n";
  } else {
    std::cout << "packed, " << plural(total, "byte", "bytes") << " given back\n";
  }
}

}  // namespace

int cmd_pack(const Args& args) {
  auto options = upkeep_options<msgbase::PackOptions>();
  bool json = false;
  ProgressChoice shown;
  Args operands;
  // The flags write through these pointers, so options is complete only once parsing returns
  // without a status.
  if (const auto done =
          parse_command("pack", args,
                        with_progress_options(
                            {cli::flag("dry-run", 'n', &options.dry_run),
                             cli::flag("idle", 0, &options.idle), cli::flag("json", 'j', &json)},
                            shown),
                        operands)) {
    return *done;
  }
  std::string path;
  if (const auto bad = one_base_operand("pack", operands, path)) return *bad;

  msgbase::PackResult result;
  ProgressDisplay progress(shown, json);
  progress.attach(options);
  const int16_t code = msgbase::pack_base(path, options, result);
  // Comes before both outcomes below, so that the progress display ends before an error or the
  // report is printed.
  progress.finish();
  if (code != msgbase::UPKEEP_OK) {
    return rewrite_not_done("pack", path, code, result.failure, result.refusal, result.damage,
                            result.mid_switch, result.discarded);
  }
  print_report(path, result, options.dry_run, json);
  return kExitOk;
}

}  // namespace mbtool
