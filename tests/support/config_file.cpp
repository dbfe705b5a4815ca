/*
 * Builds configuration text by filling all 24 lines with numbered comments, overwriting the value
 * lines from a ConfigValues, and joining the result with line ends.
 */
#include "tests/support/config_file.h"

namespace testing_support {

std::vector<std::string> config_lines(const ConfigValues& v) {
  std::vector<std::string> lines(24);
  for (int i = 0; i < 24; ++i) lines[i] = "; comment line " + std::to_string(i + 1);
  lines[2] = v.zone;
  lines[4] = v.spare_dir;
  lines[6] = v.data_dir;
  lines[8] = v.mail_dir;
  lines[11] = v.days;
  lines[13] = v.sender;
  lines[15] = v.sender_number;
  lines[17] = v.report_name;
  lines[19] = v.report_number;
  lines[21] = v.subject;
  lines[23] = v.notice;
  return lines;
}

ConfigValues distinct_values(const std::string& zone, const std::string& days) {
  ConfigValues values;
  values.zone = zone;
  values.spare_dir = "/spare";
  values.data_dir = "/data";
  values.mail_dir = "/mail";
  values.days = days;
  values.sender = "Sysop";
  values.sender_number = "1";
  values.report_name = "Reporter";
  values.report_number = "2";
  values.subject = "Your account expires";
  values.notice = "NOTICE.TXT";
  return values;
}

std::string join_lines(const std::vector<std::string>& lines, const std::string& end) {
  std::string text;
  // The last line gets its end too, and an empty list gives empty text.
  for (const std::string& line : lines) text += line + end;
  return text;
}

std::string config_text(const ConfigValues& values) {
  return join_lines(config_lines(values));
}

}  // namespace testing_support
