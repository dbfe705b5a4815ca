// The notifier's run: banner, configuration, the scan of USER.DAT, one
// notice per selected user, the report file DUNMRK.SSS and the report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "notifier/config.h"
#include "notifier/user_record.h"
#include "platform/stream.h"

namespace notifier {

constexpr size_t kUserStreamBuffer = 2048;

// Everything the run holds from start to end. Delivery reads the paths, the
// configuration, the current user and the report path.
struct RunState {
  std::FILE* console = stdout;
  NotifierConfig config;
  std::string user_path;                   // data directory + USER.DAT
  std::string mail_path;                   // mail directory + MAIL, the base path
  std::string report_path = "DUNMRK.SSS";  // in the current directory
  int16_t days = 0;
  std::unique_ptr<platform::Stream> users;
  int64_t user_length = 0;
  int64_t record_offset = 0;
  Date today;
  unsigned hour = 0, minute = 0;
  std::unique_ptr<platform::Stream> report;
  bool notice_sent = false;
  uint16_t user_number = 0;
  std::string recipient;  // the current user's alias, at most 25 characters
};

// Writes one line to the report (text mode: the line ends in CR LF). Does
// nothing when the report is not open.
void report_line(RunState& run, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Runs the whole job in the current directory, writing console lines to
// `console`. Returns 0 after a run, 1 when the configuration, the user file
// or the report file can't be used (the reason is printed).
int notify_main(std::FILE* console = stdout);

}  // namespace notifier
