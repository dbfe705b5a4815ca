// Running mbtool from a test and reading what it leaves. Header-only: it
// uses the MBTOOL_BIN path each suite is built with.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/base_builder.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

inline const char* const kBaseExtensions[] = {"SHD", "SDT", "SID", "SDA", "SHA", "SCH"};

// Every file of a base by extension, missing ones as absent.
inline std::map<std::string, Bytes> base_snapshot(const std::string& base) {
  std::map<std::string, Bytes> files;
  for (const char* ext : kBaseExtensions) {
    if (file_exists(base_file(base, ext))) files[ext] = read_file(base_file(base, ext));
  }
  return files;
}

// Runs mbtool with `args` in `dir`, with TZ=UTC.
inline RunResult mbtool(std::vector<std::string> args, const std::string& dir) {
  args.insert(args.begin(), MBTOOL_BIN);
  return run_program(args, dir, {"TZ=UTC"});
}

// mbtool's standard output as JSON; a failure (with both outputs) and null
// when it isn't.
inline nlohmann::json parsed(const RunResult& r) {
  try {
    return nlohmann::json::parse(r.out);
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << "not JSON: " << e.what() << "\n" << r.out << r.err;
    return nlohmann::json();
  }
}

}  // namespace testing_support
