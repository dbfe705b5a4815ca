// Text of a message base is code page 437; the terminal and JSON are UTF-8.
// Both directions go through iconv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mbtool {

// Every byte has a code point in code page 437, so this always succeeds; the
// result is valid UTF-8 (a byte the converter refuses becomes U+FFFD).
std::string cp437_to_utf8(const uint8_t* data, size_t size);
inline std::string cp437_to_utf8(const std::string& bytes) {
  return cp437_to_utf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// False when `text` is not valid UTF-8 or holds a character that code page
// 437 lacks; `out` is then unspecified.
bool utf8_to_cp437(const std::string& text, std::string& out);

}  // namespace mbtool
