/*
 * Prepares stored code page 437 bytes for the console. console_kind sorts the output by isatty and
 * the locale variables, shown_text converts byte by byte under that kind while counting columns,
 * and padded_to fills up by that count, because converted text can hold more bytes than the
 * columns it takes.
 */
#include "notifier/terminal_text.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msgbase/cp437.h"

namespace notifier {
namespace {

// The codeset runs from the first '.' to an '@' modifier or the end, so "de_DE.UTF-8@euro" gives
// "UTF-8". The length tests keep a longer name that merely starts with utf8 from matching.
bool names_utf8(const char* locale) {
  const char* codeset = std::strchr(locale, '.');
  if (codeset == nullptr) return false;
  ++codeset;
  const size_t length = std::strcspn(codeset, "@");
  return (length == 5 && ::strncasecmp(codeset, "utf-8", 5) == 0) ||
         (length == 4 && ::strncasecmp(codeset, "utf8", 4) == 0);
}

}  // namespace

ConsoleKind console_kind(int fd) {
  if (fd < 0 || ::isatty(fd) != 1) return ConsoleKind::plain;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      // The first variable that is set decides alone: LC_ALL=C gives other_terminal even when LANG
      // names UTF-8.
      return names_utf8(value) ? ConsoleKind::utf8_terminal : ConsoleKind::other_terminal;
    }
  }
  return ConsoleKind::other_terminal;
}

ShownText shown_text(std::string_view stored, ConsoleKind kind) {
  ShownText shown;
  if (kind == ConsoleKind::plain) {
    shown.text.assign(stored);
    shown.width = stored.size();
    return shown;
  }
  for (const char ch : stored) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      shown.text.push_back('^');
      // Flipping bit 0x40 gives the caret character: 0x1B becomes 0x5B '[', and 0x7F becomes 0x3F
      // '?'.
      shown.text.push_back(static_cast<char>(c ^ 0x40));
      shown.width += 2;
    } else if (c < 0x80) {
      shown.text.push_back(ch);
      shown.width += 1;
    } else if (kind == ConsoleKind::utf8_terminal) {
      shown.text += msgbase::cp437_to_utf8(&c, 1);
      shown.width += 1;  // every character of the code page takes one column
    } else if (c <= 0x9F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown.text += escaped;
      shown.width += 4;
    } else {
      shown.text.push_back(ch);
      shown.width += 1;
    }
  }
  return shown;
}

std::string padded_to(const ShownText& shown, size_t width) {
  if (shown.width >= width) return shown.text;
  return shown.text + std::string(width - shown.width, ' ');
}

}  // namespace notifier
