// Text the commands print: messages on standard error, terminal-safe text,
// widths and local time stamps.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase/failure.h"

namespace mbtool {

// "mbtool: <text>" on standard error.
void report_error(const std::string& text);
// "mbtool: <describe(failure)>" on standard error.
void report_failure(const msgbase::Failure& failure);

// "2024-05-01 13:45" (or with ":SS"), local time; "unknown time" when the
// time can't be converted.
std::string local_stamp(uint32_t seconds, bool with_seconds);

// Terminal-safe text: control characters shown as ^X (tab and line feed
// kept when `keep_line_ends`).
std::string printable(const std::string& utf8, bool keep_line_ends);
// "1 message", "3 messages".
std::string plural(uint64_t n, const std::string& one, const std::string& many);
// Characters (code points) of a UTF-8 text.
size_t display_width(const std::string& utf8);

}  // namespace mbtool
