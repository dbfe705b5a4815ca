// Text in a message base and in USER.DAT is code page 437; terminals and
// JSON are UTF-8. The one conversion between them, both ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace msgbase {

// Every byte has a code point in code page 437, so this always succeeds and
// the result is valid UTF-8. Bytes below 0x80 stay as they are.
std::string cp437_to_utf8(const uint8_t* data, size_t size);
inline std::string cp437_to_utf8(const std::string& bytes) {
  return cp437_to_utf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Whether `text` is strict UTF-8: no stray or missing continuation byte, no
// overlong form, no surrogate, nothing above U+10FFFF.
bool is_utf8(const std::string& text);

// False when `text` is not valid UTF-8 (is_utf8) or holds a character that
// code page 437 lacks; `out` is then unspecified. Tag characters (U+E0000 to
// U+E007F) carry no text and are dropped.
bool utf8_to_cp437(const std::string& text, std::string& out);

}  // namespace msgbase
