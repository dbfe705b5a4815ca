// Command-line parsing shared by the commands: options may stand anywhere
// after the command, as "--name value" or "--name=value"; "--" ends them; a
// lone "-" is an operand.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace mbtool {

struct OptionSpec {
  std::string name;  // with the leading "--"
  bool takes_value = false;
};

struct ParsedArgs {
  std::vector<std::string> operands;
  std::map<std::string, std::string> values;  // options that take a value
  std::set<std::string> flags;                // options that don't

  bool has(const std::string& name) const { return flags.count(name) || values.count(name); }
  // The option's value, or nullptr when it was not given.
  const std::string* value(const std::string& name) const;
};

// Fills `out`; returns an empty string, or the reason the arguments are not
// usable ("unknown option --x", "option --to needs a value", "option --to
// given twice").
std::string parse_args(const std::vector<std::string>& args, const std::vector<OptionSpec>& shapes,
                       ParsedArgs& out);

// Whether "--help" or "-h" stands among the options of `args`.
bool wants_help(const std::vector<std::string>& args);

// Decimal digits only, without sign, within [min, max]; false otherwise.
bool parse_unsigned(const std::string& text, unsigned long long min, unsigned long long max,
                    unsigned long long& value);

}  // namespace mbtool
