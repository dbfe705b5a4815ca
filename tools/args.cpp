/*
 * Turns a string of decimal digits into a bounded number, one digit at a time.
 */
#include "tools/args.h"

namespace mbtool {

bool parse_unsigned(const std::string& text, unsigned long long min, unsigned long long max,
                    unsigned long long& value) {
  if (text.empty() || text.size() > 20) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (v < min) return false;
  // Every refusal returns earlier, so value then keeps what the caller had.
  value = v;
  return true;
}

}  // namespace mbtool
