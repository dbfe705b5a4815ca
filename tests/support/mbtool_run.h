// Running mbtool from a test and reading what it leaves. Header-only: it
// uses the MBTOOL_BIN path each suite is built with.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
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

// Starts mbtool with `args`, its standard output to /dev/null, kills it
// after a random wait of up to `longest_wait` microseconds, and reaps it.
inline void kill_mbtool_at_random(std::vector<const char*> args, useconds_t longest_wait,
                                  std::mt19937& random) {
  args.insert(args.begin(), MBTOOL_BIN);
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(MBTOOL_BIN, const_cast<char* const*>(args.data()));
    ::_exit(127);
  }
  ::usleep(std::uniform_int_distribution<useconds_t>(0, longest_wait)(random));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace testing_support
