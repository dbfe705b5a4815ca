// How text read from USER.DAT (code page 437 bytes) is shown on the
// console: converted for a terminal, as stored anywhere else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace notifier {

enum class ConsoleKind {
  plain,           // a file or a pipe: the bytes as stored
  utf8_terminal,   // a terminal whose locale's character set is UTF-8
  other_terminal,  // a terminal of any other locale
};

// What the console at `fd` is. A terminal counts as UTF-8 when the first of
// LC_ALL, LC_CTYPE and LANG that is set and not empty names the character
// set UTF-8 ("de_DE.UTF-8", "C.utf8").
ConsoleKind console_kind(int fd);

struct ShownText {
  std::string text;
  size_t width = 0;  // columns it takes on the console
};

// `stored` as a console of `kind` shows it. On a terminal every control
// character (below 0x20, and 0x7F) is shown as ^X (escape as ^[); on a
// UTF-8 terminal the bytes from 0x80 on are their code page 437 characters
// in UTF-8, on any other terminal the bytes 0x80 to 0x9F (controls on an
// 8-bit terminal) are shown as \xHH. Plain consoles get the bytes as
// stored.
ShownText shown_text(std::string_view stored, ConsoleKind kind);

// `shown` followed by blanks up to `width` columns (none when it is as wide
// or wider).
std::string padded_to(const ShownText& shown, size_t width);

}  // namespace notifier
