// Values on the command line that the commands read as numbers.
#pragma once

#include <string>

namespace mbtool {

// Decimal digits only, without sign, within [min, max]; false otherwise.
bool parse_unsigned(const std::string& text, unsigned long long min, unsigned long long max,
                    unsigned long long& value);

}  // namespace mbtool
