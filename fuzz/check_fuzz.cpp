// `mbtool check` over a whole fuzzed base, run in-process through
// mbtool_core, and with flag bits `mbtool list` and `mbtool read` too.
// Input layout: a flags byte (bits 0-5: P.SHD ... P.SCH absent; bit 6: plain
// text instead of --json; bit 7: also list and read), five u16 lengths
// (P.SHD, P.SDT, P.SID, P.SDA, P.SHA), the five files one after the other
// (each cut short where the input ends), then P.SCH: the rest.
//
// Whatever the files hold: the exit status is 0, 1 or 3 (done, could not
// run, problems found; never a usage error); with --json the
// output is one JSON document whose "damage" list is empty exactly when the
// status is 0; no file is changed or made.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "fuzz/scratch.h"
#include "msgbase/format.h"
#include "tools/commands.h"

namespace {

// Runs one command with its standard output captured and its standard
// error dropped (the streams the commands write to).
int run_captured(int (*command)(const mbtool::Args&), const mbtool::Args& args, std::string& out) {
  std::ostringstream captured, dropped;
  std::streambuf* const old_out = std::cout.rdbuf(captured.rdbuf());
  std::streambuf* const old_err = std::cerr.rdbuf(dropped.rdbuf());
  const int status = command(args);
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  out = captured.str();
  return status;
}

void require_status(int status) {
  fuzzing::require(status == 0 || status == 1 || status == 3, "an exit status other than 0, 1, 3");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHead = 1 + 5 * 2;
  if (size < kHead || size > fuzzing::kMaxInput) return 0;
  static const std::string base = fuzzing::scratch_file("FUZZ");
  static const char* const kExtensions[6] = {".SHD", ".SDT", ".SID", ".SDA", ".SHA", ".SCH"};
  const uint8_t flags = data[0];
  size_t at = kHead;
  for (int k = 0; k < 6; ++k) {
    size_t length = size - at;
    if (k < 5 && msgbase::get_u16(data + 1 + 2 * k) < length) {
      length = msgbase::get_u16(data + 1 + 2 * k);
    }
    const std::string path = base + kExtensions[k];
    if (flags & (1u << k)) {
      ::unlink(path.c_str());
    } else {
      fuzzing::write_scratch(path, data + at, length);
    }
    at += length;
  }

  const bool json = (flags & 0x40) == 0;
  mbtool::Args args = {base};
  if (json) args.push_back("--json");
  std::string out;
  const int status = run_captured(mbtool::cmd_check, args, out);
  require_status(status);
  if (json && status != 1) {
    const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
    fuzzing::require(!doc.is_discarded(), "check --json printed no valid JSON");
    fuzzing::require(doc.contains("damage") && doc["damage"].is_array() && doc.contains("leaks") &&
                         doc["leaks"].is_array(),
                     "check --json without damage and leaks lists");
    fuzzing::require(doc["damage"].empty() == (status == 0), "exit status and damage disagree");
  }
  if (flags & 0x80) {
    require_status(run_captured(mbtool::cmd_list, args, out));
    mbtool::Args read = {base, "1", "2", "7", "4294967295"};
    if (json) read.push_back("--json");
    require_status(run_captured(mbtool::cmd_read, read, out));
  }

  // None of the three commands writes: every file is as it was written,
  // and none of those left out has been made.
  at = kHead;
  for (int k = 0; k < 6; ++k) {
    size_t length = size - at;
    if (k < 5 && msgbase::get_u16(data + 1 + 2 * k) < length) {
      length = msgbase::get_u16(data + 1 + 2 * k);
    }
    const std::string path = base + kExtensions[k];
    if (flags & (1u << k)) {
      fuzzing::require(::access(path.c_str(), F_OK) != 0, "a command made a missing file");
    } else {
      fuzzing::require(fuzzing::read_scratch(path) == std::string(data + at, data + at + length),
                       "a command changed a file");
    }
    at += length;
  }
  return 0;
}
