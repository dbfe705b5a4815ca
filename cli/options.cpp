#include "cli/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstring>

#include "cli/exit_status.h"

namespace cli {

Option flag(const std::string& name, char short_name, bool* given) {
  return {name, short_name, false, [given](const std::string&) { *given = true; }};
}

Option value(const std::string& name, char short_name, std::optional<std::string>* value) {
  return {name, short_name, true, [value](const std::string& text) { *value = text; }};
}

Option each(const std::string& name, char short_name, std::vector<std::string>* values) {
  return {name, short_name, true, [values](const std::string& text) { values->push_back(text); }};
}

namespace {

// getopt_long's code for table entry `i`: its short form, or a number above
// every character for a long-only option.
int code_of(const std::vector<Option>& table, size_t i) {
  return table[i].short_name != 0 ? static_cast<unsigned char>(table[i].short_name)
                                  : 256 + static_cast<int>(i);
}

const Option* entry_for(const std::vector<Option>& table, int code) {
  for (size_t i = 0; i < table.size(); ++i) {
    if (code_of(table, i) == code) return &table[i];
  }
  return nullptr;
}

// Why getopt_long refused the long option `arg` ("--name" or "--name=x")
// that matches no entry or more than one.
std::string unknown_long(const std::vector<Option>& table, const std::string& arg) {
  const std::string given = arg.substr(0, arg.find('='));
  std::string candidates;
  int matches = 0;
  for (const Option& o : table) {
    if (o.name.compare(0, given.size() - 2, given, 2) == 0) {
      candidates += (matches++ == 0 ? "--" : ", --") + o.name;
    }
  }
  if (matches > 1) return "option '" + given + "' is ambiguous (" + candidates + ")";
  return "unknown option '" + given + "'";
}

}  // namespace

std::string parse(const std::vector<std::string>& args, const std::vector<Option>& table,
                  std::vector<std::string>& operands, Operands order) {
  // "-": operands are returned in place (code 1), whatever POSIXLY_CORRECT
  // says; "+": the first operand stops the scan. ":": a missing value is
  // told apart from an unknown option, and getopt prints nothing itself.
  std::string short_options = order == Operands::anywhere ? "-:" : "+:";
  std::vector<struct option> long_options;
  for (size_t i = 0; i < table.size(); ++i) {
    const Option& o = table[i];
    long_options.push_back({o.name.c_str(), o.takes_value ? required_argument : no_argument,
                            nullptr, code_of(table, i)});
    if (o.short_name != 0) {
      short_options += o.short_name;
      if (o.takes_value) short_options += ':';
    }
  }
  long_options.push_back({nullptr, 0, nullptr, 0});

  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.emplace_back("program");
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  optind = 0;  // a fresh scan, also after an earlier one in this process
  opterr = 0;
  for (;;) {
    const int code =
        getopt_long(argc, argv.data(), short_options.c_str(), long_options.data(), nullptr);
    if (code == -1) break;
    // The word getopt_long last finished: where a long option or a short
    // option's missing value was.
    const std::string last = optind >= 1 && optind <= argc ? words[optind - 1] : "";
    if (code == 1) {
      operands.emplace_back(optarg);
    } else if (code == '?') {
      if (optopt == 0) return unknown_long(table, last);
      if (const Option* o = entry_for(table, optopt))
        return "option --" + o->name + " takes no value";
      return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
    } else if (code == ':') {
      const Option* o = entry_for(table, optopt);
      if (o == nullptr) return "a value is missing";
      if (last.rfind("--", 0) == 0) return "option --" + o->name + " needs a value";
      return std::string("option -") + o->short_name + " needs a value";
    } else if (const Option* o = entry_for(table, code)) {
      o->take(optarg != nullptr ? optarg : "");
    }
  }
  for (int i = optind; i < argc; ++i) operands.push_back(words[i]);
  return "";
}

int usage_error(std::FILE* err, const std::string& program, const std::string& problem,
                const std::string& command) {
  std::fprintf(err, "%s: %s\nTry '%s --help' for more information.\n", program.c_str(),
               problem.c_str(), command.c_str());
  return kExitUsage;
}

int finish_output(const std::string& program, int status, std::FILE* out, std::FILE* err) {
  // A failed flush sets errno; after an earlier failed write (the stream's
  // error indicator) errno still holds that write's cause.
  const bool flushed = std::fflush(out) == 0;
  if (flushed && !std::ferror(out)) return status;
  const int error = errno;
  std::fprintf(err, "%s: can't write to standard output%s%s\n", program.c_str(),
               error != 0 ? ": " : "", error != 0 ? std::strerror(error) : "");
  return kExitFailed;
}

}  // namespace cli
