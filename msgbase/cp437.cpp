/*
 * Converts text between code page 437 and UTF-8 through one table for the upper 128 bytes; the
 * lower 128 are the same in both. Going to UTF-8, each byte is looked up and encoded. Going back,
 * next_code_point decodes and checks one character at a time, and cp437_byte searches the same
 * table in reverse. is_utf8 uses that decoder too, so both functions agree on what is valid.
 */
#include "msgbase/cp437.h"

namespace msgbase {
namespace {

// Code points of bytes 0x80-0xFF in code page 437.
constexpr uint16_t kHighHalf[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

constexpr uint32_t kTagFirst = 0xE0000, kTagLast = 0xE007F;

// Writes three bytes at most, so `cp` must not exceed 0xFFFF; the 16-bit table entries keep to
// that. U+00E9 becomes C3 A9 and U+2591 becomes E2 96 91.
void append_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads one code point of strict UTF-8 at text[i] (no overlong form, no
// surrogate, nothing above U+10FFFF) and moves `i` past it; false when the
// bytes there are no such character.
bool next_code_point(const std::string& text, size_t& i, uint32_t& cp) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
  // break the range tests.
  const auto byte = [&text](size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  uint32_t least = 0;
  if (lead < 0x80) {
    cp = lead;
    ++i;
    // Leads 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could start only overlong forms,
    // and 0xF5 upwards would pass U+10FFFF; all of them end in the last branch.
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, least = 0x80, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, least = 0x800, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, least = 0x10000, cp = lead & 0x07;
  } else {
    return false;
  }
  // `i` is below the size here, so the subtraction can't wrap, and the loop below stays inside the
  // text.
  if (text.size() - i < length) return false;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (next & 0x3F);
  }
  // The lead byte alone doesn't rule these out: E0 80 80 decodes to 0, under the least value
  // 0x800, and ED A0 80 to the surrogate 0xD800. On failure `i` has not moved, but `cp` may have
  // changed.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += length;
  return true;
}

// The byte of code page 437 that stands for `cp`; false when there is none.
bool cp437_byte(uint32_t cp, char& byte) {
  if (cp < 0x80) {
    byte = static_cast<char>(cp);
    return true;
  }
  // The table's code points are all different, so the first match is the sole one: U+00E9 is at
  // index 2 and gives byte 0x82.
  for (size_t k = 0; k < 128; ++k) {
    if (kHighHalf[k] == cp) {
      byte = static_cast<char>(0x80 + k);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string cp437_to_utf8(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    const uint8_t c = data[i];
    append_utf8(c < 0x80 ? c : kHighHalf[c - 0x80], out);
  }
  return out;
}

bool is_utf8(const std::string& text) {
  size_t i = 0;
  uint32_t cp = 0;
  while (i < text.size()) {
    if (!next_code_point(text, i, cp)) return false;
  }
  return true;
}

bool utf8_to_cp437(const std::string& text, std::string& out) {
  // `text` and `out` must be different strings, or this would empty the input before it is read.
  out.clear();
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    if (!next_code_point(text, i, cp)) return false;
    // Has to come before the lookup, which would refuse these characters as missing from the code
    // page.
    if (cp >= kTagFirst && cp <= kTagLast) continue;
    char byte = 0;
    if (!cp437_byte(cp, byte)) return false;
    out.push_back(byte);
  }
  return true;
}

}  // namespace msgbase
