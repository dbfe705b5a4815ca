#include "tools/args.h"

namespace mbtool {

const std::string* ParsedArgs::value(const std::string& name) const {
  const auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

std::string parse_args(const std::vector<std::string>& args, const std::vector<OptionSpec>& shapes,
                       ParsedArgs& out) {
  out = ParsedArgs{};
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      out.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const OptionSpec* shape = nullptr;
    for (const OptionSpec& s : shapes) {
      if (s.name == name) shape = &s;
    }
    if (shape == nullptr) return "unknown option " + name;
    if (out.has(name)) return "option " + name + " given twice";
    if (!shape->takes_value) {
      if (equals != std::string::npos) return "option " + name + " takes no value";
      out.flags.insert(name);
    } else if (equals != std::string::npos) {
      out.values[name] = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      out.values[name] = args[++i];
    } else {
      return "option " + name + " needs a value";
    }
  }
  return "";
}

bool wants_help(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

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
  value = v;
  return true;
}

}  // namespace mbtool
