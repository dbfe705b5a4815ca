#include "tools/text.h"

#include <cstdio>
#include <iostream>

#include "platform/clock.h"

namespace mbtool {

void report_error(const std::string& text) {
  std::cerr << "mbtool: " << text << '\n';
}

void report_failure(const msgbase::Failure& failure) {
  report_error(msgbase::describe(failure));
}

std::string local_stamp(uint32_t seconds, bool with_seconds) {
  const platform::LocalTime t = platform::local_time(seconds);
  char text[40];
  if (!t.valid) {
    return "unknown time";
  } else if (with_seconds) {
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
  } else {
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", t.year, t.month, t.day, t.hour,
                  t.minute);
  }
  return text;
}

std::string printable(const std::string& utf8, bool keep_line_ends) {
  std::string out;
  out.reserve(utf8.size());
  for (char ch : utf8) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Carriage return isn't exempt, so it still becomes ^M.
    if (keep_line_ends && (c == '\n' || c == '\t')) {
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      out.push_back('^');
      // Flipping bit 6 gives the caret letter: 0x1B becomes '[' and 0x7F becomes '?'.
      out.push_back(static_cast<char>(c ^ 0x40));
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

size_t display_width(const std::string& utf8) {
  size_t width = 0;
  for (char c : utf8) {
    // Skips UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9 count once; double-width
    // characters also count as one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  }
  return width;
}

std::string plural(uint64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace mbtool
