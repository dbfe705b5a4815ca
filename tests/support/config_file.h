// The notifier's configuration file DUNMRK.CFG for tests: the 24 lines (CR LF)
// with a comment on every line the program does not read.
#pragma once

#include <string>

namespace testing_support {

struct ConfigValues {
  std::string zone = "LON";
  std::string data_dir = ".";
  std::string mail_dir = ".";
  std::string days = "7";
  std::string sender = "System Operator";
  std::string sender_number = "1";
  std::string report_name = "Sysop";
  std::string report_number = "3";
  std::string subject = "Your Account Expires";
  std::string notice = "NOTICE.TXT";
};

std::string config_text(const ConfigValues& values);

}  // namespace testing_support
