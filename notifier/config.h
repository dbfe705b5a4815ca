// The configuration file DUNMRK.CFG: 24 lines in a fixed order, values
// recognised by their line number alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "msgbase/format.h"
#include "notifier/console.h"

namespace platform {
class Stream;
}

namespace notifier {

constexpr int kConfigLines = 24;
constexpr msgbase::ZoneWord kDefaultZone = 0x412C;  // EST

// Values as read and right-trimmed; empty when their line is missing.
struct NotifierConfig {
  std::string zone_code;      // line 3
  std::string spare_dir;      // line 5, kept but not used by the run
  std::string data_dir;       // line 7, where USER.DAT lies
  std::string mail_dir;       // line 9, where the MAIL base lies
  std::string days;           // line 12, days before expiry
  std::string sender_name;    // line 14
  std::string sender_number;  // line 16
  std::string report_name;    // line 18
  std::string report_number;  // line 20
  std::string subject;        // line 22
  std::string notice_file;    // line 24
  msgbase::ZoneWord zone = kDefaultZone;
  int lines = 0;  // lines the file holds, up to 24 (a last line without a line end counts)
};

// Why the run can't go on with `config` although it was read: the file
// ends before line 24, or line 24 (the notice text) is empty. Names the
// first value line missing and what it should hold ("the file ends after
// line 16: line 18 should hold the name of the user who receives the
// report"); empty when the configuration is whole.
std::string config_refusal(const NotifierConfig& config);

// For a whole configuration with empty values the messages are posted with
// (sender name and number, report recipient's name and number, subject):
// "line 14 (sender name), line 22 (subject) of DUNMRK.CFG are empty";
// empty when none is. A 0 on a number line is a value.
std::string empty_values_warning(const NotifierConfig& config);

// Removes every trailing byte whose value as a signed 8-bit number is below
// 33 (blanks, control characters, bytes 0x80-0xFF); returns `text`.
char* trim_right(char* text);

// The zone word of a zone code (exact, case-sensitive), or false.
bool zone_word(const char* code, msgbase::ZoneWord* word);

// The decimal conversion of a C `long` of 32 bits: white space skipped, an
// optional sign, digits up to the first non-digit; saturates at the 32-bit
// limits; 0 when there are no digits.
int32_t to_long(const char* text);

// to_long, keeping the low 16 bits (the days value, user numbers as keys).
inline int16_t to_int16(const char* text) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(to_long(text))));
}

// Whether `text` holds a number for to_long: after white space and an
// optional sign, at least one digit ("7 days" does, "", "abc" and "- 7" do
// not).
bool holds_number(const char* text);

// Reads the 24 lines from `stream`. A line longer than its buffer keeps its
// first (buffer size - 1) bytes and the rest of that physical line is
// skipped, so later lines keep their numbers; a cut value line that lost
// more than blanks gives a warning on `console`. Returns false when a read
// failed (the stream's error indicator is set): what was read is then not
// the file.
bool parse_config(platform::Stream& stream, NotifierConfig& config, const Console& console);

// Opens and reads `path` (DUNMRK.CFG of the current directory). On failure
// prints the error line on `console` ("Error opening DUNMRK.CFG: <reason>",
// "Error reading DUNMRK.CFG: <reason>", each with the working directory) and
// returns false: the run can't go on.
bool read_config(NotifierConfig& config, const Console& console = Console(),
                 const std::string& path = "DUNMRK.CFG");

}  // namespace notifier
