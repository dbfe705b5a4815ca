// The notifier's configuration file DUNMRK.CFG for tests: 24 lines, a value
// on the lines the program reads and a comment on every other one. Tests
// change single lines (overlong, cut, odd) through config_lines.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct ConfigValues {
  std::string zone = "LON";                      // line 3
  std::string spare_dir = "/unused";             // line 5
  std::string data_dir = ".";                    // line 7
  std::string mail_dir = ".";                    // line 9
  std::string days = "7";                        // line 12
  std::string sender = "System Operator";        // line 14
  std::string sender_number = "1";               // line 16
  std::string report_name = "Sysop";             // line 18
  std::string report_number = "3";               // line 20
  std::string subject = "Your Account Expires";  // line 22
  std::string notice = "NOTICE.TXT";             // line 24
};

// The 24 lines holding `values`, without their line ends.
std::vector<std::string> config_lines(const ConfigValues& values);
// Values of their own on every value line (no line holds what another
// does), in zone `zone` with `days` days' warning.
ConfigValues distinct_values(const std::string& zone, const std::string& days);
// `lines`, each followed by `end`.
std::string join_lines(const std::vector<std::string>& lines, const std::string& end = "\r\n");
// The whole file, lines ending in CR LF.
std::string config_text(const ConfigValues& values);

}  // namespace testing_support
