/*
 * Turns policy text into a list of per-base settings, stopping at the first fault. read_policy
 * loads a file and hands its text to parse_policy, which feeds a Parser line by line; a [PATH]
 * line appends a section, and a KEY = VALUE line looks up its key in a table and lets that entry's
 * setter fill the last section. Setters and checks report through strings: empty means accepted,
 * otherwise the text ends up in the error. Faults that depend on several keys are looked for once
 * a section is complete. check_distinct_bases is a separate step on a parsed policy, as it needs
 * the file system.
 */
#include "msgbase/policy.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "msgbase/cp437.h"
#include "msgbase/format.h"
#include "platform/descriptor.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/syscalls.h"

namespace msgbase {
namespace {

constexpr uint64_t kMaxPolicyBytes = 1 << 20;
constexpr uint64_t kMebibyte = 1 << 20;

// Strips spaces and tabs only, so a carriage return has to be removed beforehand. The result is a
// view into `text` and lives no longer than its bytes.
std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Accepts plain decimal digits, leading zeros included ("007" is 7), with no sign or blank.
// `value` may hold a partial number after a refusal, so callers use it only on true. `max` has to
// be at least 9, or `max - digit` could wrap below zero.
bool digits_within(std::string_view text, uint64_t max, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit > max before computing it, so nothing overflows. With max 100,
    // "100" passes (10 > 100 / 10 is false), while "101" is refused at its last digit (10 > 99 /
    // 10, which is 9).
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// `path` without empty and "." components: "./a//b/./C" -> "a/b/C". ".." is
// kept as it is (which directory it leaves depends on links).
std::string tidy_path(const std::string& path) {
  // front() needs a non-empty path; joined() passes one because empty values and empty section
  // paths are refused earlier.
  std::string out = path.front() == '/' ? "/" : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      // No separator is added right after the root's own slash: "/a" stays "/a" and does not
      // become "//a".
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    start = end + 1;
  }
  // A relative path made only of dropped components, such as "./", still names a directory.
  return out.empty() ? "." : out;
}

// An absolute `path` ignores `directory`. With directory "/etc/bbs", "./mail//MAIL" gives
// "/etc/bbs/mail/MAIL"; with "/", the doubled slash of the join is tidied away.
std::string joined(const std::string& directory, std::string_view path) {
  std::string full(path);
  if (full.front() != '/' && !directory.empty()) full = directory + "/" + full;
  return tidy_path(full);
}

// What one key does with its value: "" when the value is taken, else what
// the value should be ("a number of days (0 to 100000)").
using Setter = std::string (*)(BasePolicy& base, std::string_view value,
                               const std::string& directory);

// `max` has to fit in T, since the cast would silently drop higher bits. A refused value leaves
// `field` as it was.
template <typename T>
std::string set_number(std::optional<T>& field, std::string_view value, uint64_t max,
                       const char* should) {
  uint64_t n = 0;
  if (!digits_within(value, max, n)) return should;
  field = static_cast<T>(n);
  return "";
}

std::string set_text(std::optional<std::string>& field, std::string_view value) {
  std::string bytes;
  if (!utf8_to_cp437(std::string(value), bytes)) return "a text that code page 437 can write";
  field = std::move(bytes);
  return "";
}

// Converts into a scratch optional first, so a text that can't be converted adds no entry to the
// list.
std::string add_text(std::vector<std::string>& field, std::string_view value) {
  std::optional<std::string> bytes;
  std::string problem = set_text(bytes, value);
  if (problem.empty()) field.push_back(std::move(*bytes));
  return problem;
}

// The last character picks the unit and what precedes it is the amount: "10%" becomes 10 percent,
// "50M" becomes 50 mebibytes. Blanks before the unit are allowed ("10 %"), a lower-case "m" is
// not.
std::string set_pack_when(BasePolicy& base, std::string_view value, const std::string&) {
  const char* const should =
      "a share of the base's data and header files (10%) or the MiB a pack would give back "
      "(50M)";
  if (value.size() < 2) return should;
  PackWhen when;
  const char unit = value.back();
  uint64_t max = 0;
  if (unit == '%') {
    when.unit = PackWhen::Unit::percent;
    max = 100;
  } else if (unit == 'M') {
    when.unit = PackWhen::Unit::mebibytes;
    // Keeps the product in PackWhen::due within 64 bits: 2^30 MiB times 2^20 is 2^50 bytes.
    max = 1u << 30;
  } else {
    return should;
  }
  if (!digits_within(trimmed(value.substr(0, value.size() - 1)), max, when.amount)) return should;
  base.pack_when = when;
  return "";
}

std::string set_idle(BasePolicy& base, std::string_view value, const std::string&) {
  if (value == "yes") {
    base.idle = true;
  } else if (value == "no") {
    base.idle = false;
  } else {
    return "yes or no";
  }
  return "";
}

// One row of the key table. `repeatable` lets a key occur again in the same section; its setter
// then has to append instead of overwrite, as add_text does.
struct Key {
  const char* name;
  bool repeatable;
  Setter set;
};

// The single list of known keys: lookup, the repeat check and the unknown-key message all read it.
// The lambdas capture nothing, which is what lets them convert to the plain function pointer
// Setter.
const Key kKeys[] = {
    {"older-than", false,
     [](BasePolicy& b, std::string_view v, const std::string&) {
       return set_number(b.older_than_days, v, 100000, "a number of days (0 to 100000)");
     }},
    {"keep-newest", false,
     [](BasePolicy& b, std::string_view v, const std::string&) {
       return set_number(b.keep_newest, v, 0xFFFFFFFFu, "a count of messages");
     }},
    {"to-key", false,
     [](BasePolicy& b, std::string_view v, const std::string&) {
       return set_number(b.to_key, v, 0xFFFF, "a key (0 to 65535)");
     }},
    {"from-key", false,
     [](BasePolicy& b, std::string_view v, const std::string&) {
       return set_number(b.from_key, v, 0xFFFF, "a key (0 to 65535)");
     }},
    {"subject", false,
     [](BasePolicy& b, std::string_view v, const std::string&) { return set_text(b.subject, v); }},
    {"keep-from", true,
     [](BasePolicy& b, std::string_view v, const std::string&) {
       return add_text(b.keep_from, v);
     }},
    {"keep-to", true,
     [](BasePolicy& b, std::string_view v, const std::string&) { return add_text(b.keep_to, v); }},
    {"keep-subject", true,
     [](BasePolicy& b, std::string_view v, const std::string&) {
       return add_text(b.keep_subject, v);
     }},
    {"pack-when", false, set_pack_when},
    {"backup-dir", false,
     [](BasePolicy& b, std::string_view v, const std::string& directory) {
       b.backup_dir = joined(directory, v);
       return std::string();
     }},
    {"keep-backups", false,
     [](BasePolicy& b, std::string_view v, const std::string&) {
       const char* const should = "a count of copies (1 to 100000)";
       std::string problem = set_number(b.keep_backups, v, 100000, should);
       if (problem.empty() && *b.keep_backups == 0) {
         // set_number has no lower bound and has already stored the 0, so the field is emptied
         // again before the value is refused.
         b.keep_backups.reset();
         return std::string(should);
       }
       return problem;
     }},
    {"wait-idle", false,
     [](BasePolicy& b, std::string_view v, const std::string&) {
       // wait_idle_seconds is a plain number with a default, while set_number fills an optional;
       // the local one bridges the two.
       std::optional<uint32_t> seconds;
       std::string problem = set_number(seconds, v, 86400, "a number of seconds (0 to 86400)");
       if (problem.empty()) b.wait_idle_seconds = *seconds;
       return problem;
     }},
    {"idle", false, set_idle},
};

std::string key_names() {
  std::string names;
  for (const Key& k : kKeys) names += std::string(names.empty() ? "" : ", ") + k.name;
  return names;
}

std::string quoted(std::string_view line) {
  return "\"" + std::string(trimmed(line)) + "\"";
}

// The faults of a finished section that no single line shows; "" when none.
std::string section_fault(const BasePolicy& base) {
  const std::string opening = "section [" + base.path + "] ";
  if (!base.purges()) {
    const char* filter = base.to_key                  ? "to-key"
                         : base.from_key              ? "from-key"
                         : base.subject               ? "subject"
                         : !base.keep_from.empty()    ? "keep-from"
                         : !base.keep_to.empty()      ? "keep-to"
                         : !base.keep_subject.empty() ? "keep-subject"
                                                      : nullptr;
    if (filter != nullptr) {
      return opening + "has " + filter +
             " but neither older-than nor keep-newest: a purge rule should hold one of them or "
             "both (a section without one is only backed up and packed)";
    }
  }
  if (base.keep_backups && !base.backup_dir) {
    return opening +
           "has keep-backups but no backup-dir: it should name the directory of the "
           "copies";
  }
  return "";
}

// Holds the state between lines: the line number, the keys given so far in the open section, and
// the policy being built, whose last base is the open section. `directory` and `policy` are kept
// by reference and must outlive the parser. The caller advances line() before each take() and
// calls finish_section() after the last line; it should stop at the first fault, when line() is
// the line to report.
class Parser {
 public:
  Parser(const std::string& directory, Policy& policy) : directory_(directory), policy_(policy) {}

  // "" when the line is taken, else the sentence of its fault.
  std::string take(std::string_view raw) {
    // Lets files with CRLF line ends parse like those with LF, as the text is split at '\n' only.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Checked before comments are skipped, so a NUL in a comment refuses the policy too.
    if (raw.find('\0') != std::string_view::npos) {
      return "the line holds a NUL byte: a policy should be text";
    }
    const std::string_view line = trimmed(raw);
    if (line.empty() || line.front() == '#') return "";
    if (line.front() == '[') return open_section(line);
    return set(line);
  }

  // The fault of the last section; "" when none. `line_` is then its line.
  std::string finish_section() {
    if (policy_.bases.empty()) return "";
    // The fault belongs to the section as a whole, so it is reported at its [PATH] line and not at
    // the line where parsing stands.
    line_ = policy_.bases.back().line;
    return section_fault(policy_.bases.back());
  }

  int& line() { return line_; }

 private:
  std::string open_section(std::string_view line) {
    // Searching from the end lets a path contain ']': "[a]b]" names "a]b".
    const size_t close = line.rfind(']');
    if (close == std::string_view::npos) {
      return quoted(line) + ": a section should be [PATH], the base's path between [ and ]";
    }
    if (!trimmed(line.substr(close + 1)).empty()) {
      return quoted(line) + ": a section line should hold only [PATH], with nothing after the ]";
    }
    // The line begins with '[', so `close` is at least 1 and the count can't wrap; "[]" gives an
    // empty view.
    const std::string_view written = trimmed(line.substr(1, close - 1));
    if (written.empty()) {
      return quoted(line) + ": a section should hold the path of a base between [ and ]";
    }
    // Without a slash, rfind returns npos and npos + 1 wraps to 0, so the whole path is taken as
    // the last component.
    const std::string_view last = written.substr(written.rfind('/') + 1);
    if (last.empty() || last == "." || last == "..") {
      return quoted(line) + ": a section should name a base (/bbs/mail/MAIL), not a directory";
    }
    // finish_section moves line_ back to the previous section. On a fault it stays there for the
    // report; otherwise this line's number is restored for the new section and its own faults.
    const int here = line_;
    const std::string fault = finish_section();
    if (!fault.empty()) return fault;
    line_ = here;
    BasePolicy base;
    base.path = joined(directory_, written);
    base.line = line_;
    // Compares tidied spellings only, so "a//b" and "./a/b" match. Two paths that meet through a
    // link are left to check_distinct_bases.
    for (const BasePolicy& earlier : policy_.bases) {
      if (earlier.path == base.path) {
        return quoted(line) + " names the base of line " + std::to_string(earlier.line) +
               " again: a base should have one section";
      }
    }
    policy_.bases.push_back(std::move(base));
    // Repeats are counted per section, so the new one starts with no keys given.
    given_.clear();
    return "";
  }

  std::string set(std::string_view line) {
    // Splits at the first '=', so a value may contain more of them: "subject = a=b" gives "a=b".
    const size_t equals = line.find('=');
    const std::string_view key =
        equals == std::string_view::npos ? std::string_view() : trimmed(line.substr(0, equals));
    if (key.empty()) {
      return quoted(line) + ": a line should hold [PATH], KEY = VALUE or a # comment";
    }
    const Key* found = nullptr;
    for (const Key& k : kKeys) {
      if (key == k.name) found = &k;
    }
    if (found == nullptr) {
      return "unknown key \"" + std::string(key) + "\": a key should be one of " + key_names();
    }
    if (policy_.bases.empty()) {
      return quoted(line) + " comes before any section: a policy should open each base's " +
             "settings with a [PATH] line";
    }
    for (const auto& [name, at] : given_) {
      if (name == found->name && !found->repeatable) {
        return quoted(line) + " repeats " + name + " of line " + std::to_string(at) +
               ": it should be given once in a section";
      }
    }
    const std::string_view value = trimmed(line.substr(equals + 1));
    // An empty value is refused before the setter runs; joined() relies on this when it looks at
    // the first character.
    std::string should = value.empty() ? std::string("a value")
                                       : found->set(policy_.bases.back(), value, directory_);
    if (!should.empty()) return quoted(line) + ": " + found->name + " should hold " + should;
    given_.emplace_back(found->name, line_);
    return "";
  }

  const std::string& directory_;
  Policy& policy_;
  int line_ = 0;
  std::vector<std::pair<std::string, int>> given_;  // keys of the open section, their lines
};

}  // namespace

bool PackWhen::due(uint64_t give_back, uint64_t files_length) const {
  if (give_back == 0) return false;
  if (unit == Unit::mebibytes) return give_back >= amount * kMebibyte;
  // give_back * 100 >= amount * files_length, without rounding or overflow:
  // amount * files_length = 100 * whole + part, with part below 10,000.
  const uint64_t whole = amount * (files_length / 100), part = amount * (files_length % 100);
  if (give_back < whole) return false;
  const uint64_t over = give_back - whole;
  // With over at 100 or more, over * 100 is at least 10,000 and so beyond part; answering early
  // also keeps that product from overflowing.
  return over >= 100 || over * 100 >= part;
}

// Builds into a local policy and moves it out only once the whole text is accepted, so the caller
// does not see a half-filled one. `error` is written only on refusal.
bool parse_policy(std::string_view text, const std::string& directory, Policy& policy,
                  PolicyError& error) {
  Policy parsed;
  Parser parser(directory, parsed);
  // A byte order mark, as some editors write one, is not part of the first line.
  size_t start = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  std::string fault;
  // A newline at the very end starts no further line, because the loop stops when `start` reaches
  // the size.
  while (fault.empty() && start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++parser.line();
    fault = parser.take(text.substr(start, end - start));
    start = end + 1;
  }
  // Opening a section checks the one before it; the last has no successor and is checked here.
  if (fault.empty()) fault = parser.finish_section();
  if (fault.empty() && parsed.bases.empty()) {
    parser.line() = 0;
    fault = "the policy names no base: it should hold a [PATH] section for each base";
  }
  if (!fault.empty()) {
    policy = Policy();
    error = PolicyError{parser.line(), fault};
    return false;
  }
  policy = std::move(parsed);
  return true;
}

bool read_policy(const std::string& file, Policy& policy, PolicyError& error) {
  // Gives failures to read the same outcome as a malformed policy: an emptied policy, a filled
  // error and false.
  const auto refuse = [&](const std::string& why) {
    policy = Policy();
    error = PolicyError{0, "can't read " + file + ": " + why};
    return false;
  };
  platform::Descriptor fd(platform::open_plain_read(file));
  if (fd.get() < 0) return refuse(platform::error_text(platform::last_error()));
  const int64_t length = platform::file_length(fd.get());
  if (length < 0) return refuse(platform::error_text(platform::last_error()));
  if (static_cast<uint64_t>(length) > kMaxPolicyBytes) {
    return refuse("it is longer than a policy may be (1 MiB)");
  }
  std::string text(static_cast<size_t>(length), '\0');
  const ssize_t got = platform::read_at(fd.get(), text.data(), text.size(), 0);
  if (got < 0) return refuse(platform::error_text(platform::last_error()));
  // The string was sized and zero-filled from the measured length, so after a short read its tail
  // would be NUL bytes that are not in the file.
  if (static_cast<size_t>(got) != text.size()) return refuse("it shrank while it was read");
  const size_t slash = file.rfind('/');
  // "conf/policy" gives "conf". "/policy" needs its own case, since an empty directory means
  // nothing is joined and relative paths would then depend on the working directory. A bare file
  // name does leave it empty.
  const std::string directory = slash == std::string::npos ? ""
                                : slash == 0               ? "/"
                                                           : file.substr(0, slash);
  return parse_policy(text, directory, policy, error);
}

// Two paths are the same file when device and inode numbers both match, however they are spelled.
// `seen` points into policy.bases, which stays unchanged during the loop.
bool check_distinct_bases(const Policy& policy, PolicyError& error) {
  std::vector<std::pair<struct stat, const BasePolicy*>> seen;
  for (const BasePolicy& base : policy.bases) {
    struct stat st {};
    const std::string shd = platform::resolve_name(base_file_name(base.path, BaseFile::shd));
    // Any stat failure skips the base, not only a missing file, so true does not prove that the
    // skipped ones are distinct.
    if (platform::syscalls().stat(shd.c_str(), &st) != 0) continue;
    for (const auto& [other, earlier] : seen) {
      if (other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
        error = PolicyError{base.line, "section [" + base.path + "] names the base of line " +
                                           std::to_string(earlier->line) + " ([" + earlier->path +
                                           "]) by another path: a base should have one section"};
        return false;
      }
    }
    seen.emplace_back(st, &base);
  }
  return true;
}

}  // namespace msgbase
