// The command-line convention of dunmark and mbtool, on getopt_long: long
// options and their unambiguous prefixes (--dry for --dry-run), "--opt
// value" and "--opt=value", short options alone or combined (-nj, -CDIR),
// "--" ends the options, a lone "-" is an operand. A flag may be repeated;
// an option with a value given twice takes the last value (unless its table
// entry collects every value).
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cli {

struct Option {
  std::string name;     // the long name, without "--"
  char short_name = 0;  // 0: no short form
  bool takes_value = false;
  // Called for each occurrence, in order, with its value ("" for a flag).
  std::function<void(const std::string&)> take;
};

// A flag: `*given` becomes true.
Option flag(const std::string& name, char short_name, bool* given);
// An option with a value: `*value` holds the last one given.
Option value(const std::string& name, char short_name, std::optional<std::string>* value);
// An option with a value, every one kept in order (-C DIR -C DIR).
Option each(const std::string& name, char short_name, std::vector<std::string>* values);

enum class Operands {
  anywhere,  // options and operands may be mixed (GNU order)
  end,       // the first operand ends the options (a command name follows)
};

// Parses `args` (what follows the program or command name) by `table`.
// Operands land in `operands`, in order. Returns an empty string, or the
// usage problem in one line ("unknown option '--x'", "option --to needs a
// value", "option '--d' is ambiguous (--directory, --dry-run)").
std::string parse(const std::vector<std::string>& args, const std::vector<Option>& table,
                  std::vector<std::string>& operands, Operands order = Operands::anywhere);

// Prints "<program>: <problem>" and "Try '<command> --help' for more
// information." to `err`; returns kExitUsage. `program` may name the
// command too ("mbtool: list"); `command` is what --help follows.
int usage_error(std::FILE* err, const std::string& program, const std::string& problem,
                const std::string& command);

// After output that must arrive in full (help, version, a listing): flushes
// `out`; returns `status` when all of it was written, else says so on `err`
// ("<program>: can't write to standard output: <reason>") and returns
// kExitFailed. A script must not take a cut text for the whole one.
int finish_output(const std::string& program, int status, std::FILE* out, std::FILE* err);

}  // namespace cli
