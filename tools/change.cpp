// create and post: the two commands that write to a base.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <tuple>

#include "msgbase/cp437.h"
#include "msgbase/post.h"
#include "platform/descriptor.h"
#include "platform/file.h"
#include "tools/args.h"
#include "tools/base_access.h"
#include "tools/commands.h"
#include "tools/text.h"

namespace mbtool {
namespace {

using msgbase::BaseFile;

// The zone word mbtool writes into the headers it posts.
constexpr msgbase::ZoneWord kZone = 0x412C;

// Parses "N,N,N" into the three creation arguments (u32, u32, u16).
bool parse_limits(const std::string& text, uint32_t& l1, uint32_t& l2, uint16_t& l3) {
  const size_t a = text.find(',');
  if (a == std::string::npos) return false;
  const size_t b = text.find(',', a + 1);
  if (b == std::string::npos) return false;
  unsigned long long v1, v2, v3;
  if (!parse_unsigned(text.substr(0, a), 0, 0xFFFFFFFFu, v1) ||
      !parse_unsigned(text.substr(a + 1, b - a - 1), 0, 0xFFFFFFFFu, v2) ||
      !parse_unsigned(text.substr(b + 1), 0, 0xFFFF, v3)) {
    return false;
  }
  l1 = static_cast<uint32_t>(v1);
  l2 = static_cast<uint32_t>(v2);
  l3 = static_cast<uint16_t>(v3);
  return true;
}

// Copies everything from `in` into a new unlinked temporary file; returns its
// descriptor, or -1 with the failure in `why`.
int spool(int in, const std::string& source, msgbase::Failure& why) {
  using msgbase::Failure;
  using msgbase::Step;
  const char* dir = std::getenv("TMPDIR");
  const std::string directory = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  platform::Descriptor fd(platform::make_temporary_file(directory));
  if (!fd.valid()) {
    why = Failure::system(Step::make_temporary, directory);
    return -1;
  }
  char buf[65536];
  int64_t written = 0;
  for (;;) {
    const ssize_t n = platform::read_some(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      why = Failure::system(Step::read_body, source);
      return -1;
    }
    if (platform::write_at(fd.get(), buf, static_cast<size_t>(n), written) != n) {
      why = Failure::system(Step::copy_input, source);
      return -1;
    }
    written += n;
  }
  return fd.release();
}

// `text`, given with `option`, converted from UTF-8 into `out`. Returns an
// empty string or the usage problem: text that is not UTF-8 at all ("\xC3\xC4"
// is no character) or holds a character code page 437 lacks.
std::string command_line_text(const std::string& option, const std::string& text,
                              std::string& out) {
  if (!msgbase::is_utf8(text)) return option + ": the text is not valid UTF-8";
  if (!msgbase::utf8_to_cp437(text, out)) {
    return option + ": the text can't be written in code page 437";
  }
  return "";
}

// One --set or --raw-set, in the order given.
struct Assignment {
  std::string text;  // NAME=VALUE
  bool raw = false;  // --raw-set: the bytes as given
};

// Puts each assignment into `placeholders` (a later NAME wins), a --set's
// NAME and VALUE converted from UTF-8 to code page 437 as the names and the
// subject are. Returns an empty string or the usage problem.
std::string set_placeholders(const std::vector<Assignment>& assignments,
                             msgbase::Placeholders& placeholders) {
  for (const Assignment& a : assignments) {
    const char* option = a.raw ? "--raw-set" : "--set";
    std::string text = a.text;
    if (!a.raw) {
      // Bytes that are no UTF-8 are not echoed; --raw-set would take them.
      const std::string shown = msgbase::is_utf8(a.text) ? " " + a.text : "";
      const std::string problem = command_line_text(option + shown, a.text, text);
      if (!problem.empty())
        return problem + (shown.empty() ? " (--raw-set takes bytes as given)" : "");
    }
    const size_t equals = text.find('=');
    if (equals == std::string::npos ||
        !placeholders.set(text.substr(0, equals), text.substr(equals + 1))) {
      return std::string(option) + " wants NAME=VALUE, NAME of 1 to " +
             std::to_string(msgbase::Placeholders::kMaxName) +
             " characters without braces or control characters, not '" + a.text + "'";
    }
  }
  return "";
}

// Why create refuses a base path where the files `occupied` (short names)
// are not empty: a base with messages says how many, anything else names
// the files.
std::string refusal(const std::string& base_path, const std::vector<std::string>& occupied) {
  msgbase::OpenBase base;
  base.path = base_path;
  msgbase::BaseStatus status;
  if (msgbase::base_open_read_only(base, kTimeout) == msgbase::OPEN_OK) {
    msgbase::ScopedBase closer(base);
    if (read_status_briefly(base, status) && status.message_count > 0) {
      return "not emptying " + base_path + ": it holds " +
             (status.message_count == 1 ? std::string("1 message")
                                        : std::to_string(status.message_count) + " messages") +
             " (use --force to empty it)";
    }
  }
  std::string names;
  for (size_t i = 0; i < occupied.size(); ++i) {
    names += (i == 0 ? "" : i + 1 == occupied.size() ? " and " : ", ") + occupied[i];
  }
  return "not creating a base at " + base_path + ": " + names +
         (occupied.size() == 1 ? " exists and is not empty" : " exist and are not empty") +
         " (use --force to empty a base that is there)";
}

}  // namespace

int cmd_create(const Args& args) {
  std::optional<std::string> limits;
  bool force = false;
  Args operands;
  if (const auto done = parse_command(
          "create", args, {cli::value("limits", 0, &limits), cli::flag("force", 0, &force)},
          operands)) {
    return *done;
  }
  msgbase::OpenBase base;
  if (const auto bad = one_base_operand("create", operands, base.path)) return *bad;
  uint32_t limit1 = 0, limit2 = 0;
  uint16_t limit3 = 0;
  if (limits && !parse_limits(*limits, limit1, limit2, limit3)) {
    return usage_error("create", "--limits wants N,N,N (two 32-bit and one 16-bit number)");
  }
  if (refused_on_network("create a base at", base.path)) return kExitFailed;
  const std::string shd = file_name(base.path, BaseFile::shd);
  const std::string sid = file_name(base.path, BaseFile::sid);

  // Without --force nothing that is there is emptied: any of the six files
  // that exists and is not empty, a base or not, refuses the create before
  // anything is opened (so a refused create makes no file either).
  if (!force) {
    std::vector<std::string> occupied;
    for (BaseFile file : {BaseFile::shd, BaseFile::sdt, BaseFile::sid, BaseFile::sda, BaseFile::sha,
                          BaseFile::sch}) {
      const std::string name = file_name(base.path, file);
      if (platform::stat_size(name) > 0) {
        occupied.push_back(short_name(platform::resolve_name(name)));
      }
    }
    if (!occupied.empty()) {
      report_error(refusal(base.path, occupied));
      return kExitFailed;
    }
  }

  const int16_t opened = msgbase::base_open(base, kTimeout);
  if (opened != msgbase::OPEN_OK) {
    if (opened == msgbase::OPEN_BAD_SIGNATURE || opened == msgbase::OPEN_OLD_VERSION) {
      report_error("can't create a base at " + base.path + ": " + shd +
                   " exists and is not a message base of this kind; remove it first");
    } else {
      report_failure(base.failure);
    }
    return kExitFailed;
  }
  msgbase::ScopedBase closer(base);

  // The status lock is held from the look at the base until base_create has
  // emptied it (it takes the same lock again and releases it), so no message
  // is added in between. A P.SHD shorter than the status region has no lock
  // to take and no status to look at.
  bool locked = false;
  if (platform::file_length(base.header->fd()) >=
      static_cast<int64_t>(msgbase::kStatusRegionLength)) {
    if (msgbase::base_lock_status(base, kTimeout) != msgbase::LOCK_OK) {
      report_failure(base.failure);
      return kExitFailed;
    }
    locked = true;
  }
  if (!force) {
    msgbase::BaseStatus status;
    const bool has_status = locked && msgbase::base_read_status(base, status) == msgbase::STATUS_OK;
    const int64_t index_length = platform::file_length(base.index->fd());
    if ((has_status && status.message_count > 0) || index_length != 0) {
      if (locked) msgbase::base_unlock_status(base);
      const std::string count = !has_status ? "messages"
                                : status.message_count == 1
                                    ? "1 message"
                                    : std::to_string(status.message_count) + " messages";
      report_error("not emptying " + base.path + ": it holds " + count +
                   " (use --force to empty it)");
      return kExitFailed;
    }
  }
  const int16_t rc = msgbase::base_create(base, limit1, limit2, limit3, kTimeout);
  const msgbase::Failure failure = base.failure;
  if (locked) msgbase::base_unlock_status(base);
  if (rc == msgbase::CREATE_NO_LOCK) {
    report_failure(failure);
    return kExitFailed;
  }
  if (rc != msgbase::CREATE_OK) {
    report_error("can't create the base " + base.path + ": " + msgbase::describe(failure) +
                 " (the base may be part-emptied)");
    return kExitFailed;
  }
  return kExitOk;
}

int cmd_post(const Args& args) {
  std::optional<std::string> to, to_number_text, from, from_number_text, subject, body;
  std::vector<Assignment> assignments;
  bool no_sync = false;
  auto assign = [&assignments](const char* name, bool raw) {
    return cli::Option{name, 0, true, [&assignments, raw](const std::string& text) {
                         assignments.push_back({text, raw});
                       }};
  };
  Args operands;
  if (const auto done = parse_command(
          "post", args,
          {cli::value("to", 0, &to), cli::value("to-number", 0, &to_number_text),
           cli::value("from", 0, &from), cli::value("from-number", 0, &from_number_text),
           cli::value("subject", 's', &subject), cli::value("body", 'b', &body),
           assign("set", false), assign("raw-set", true), cli::flag("no-sync", 0, &no_sync)},
          operands)) {
    return *done;
  }
  std::string base_path;
  if (const auto bad = one_base_operand("post", operands, base_path)) return *bad;
  const std::pair<const char*, const std::optional<std::string>*> required[] = {
      {"--to", &to},
      {"--to-number", &to_number_text},
      {"--from", &from},
      {"--from-number", &from_number_text},
      {"--subject", &subject}};
  for (const auto& [option, given] : required) {
    if (!given->has_value()) return usage_error("post", std::string("missing ") + option);
  }

  msgbase::TextMessage message;
  message.zone = kZone;
  const std::string set_problem = set_placeholders(assignments, message.placeholders);
  if (!set_problem.empty()) return usage_error("post", set_problem);
  unsigned long long to_number = 0, from_number = 0;
  if (!parse_unsigned(*to_number_text, 0, 0xFFFFFFFFu, to_number)) {
    return usage_error("post", "--to-number wants a user number (0 to 4294967295)");
  }
  if (!parse_unsigned(*from_number_text, 0, 0xFFFFFFFFu, from_number)) {
    return usage_error("post", "--from-number wants a user number (0 to 4294967295)");
  }
  message.to_ext = std::to_string(to_number);
  message.to_key = static_cast<uint16_t>(to_number);
  message.from_ext = std::to_string(from_number);
  message.from_key = static_cast<uint16_t>(from_number);
  const std::tuple<const char*, const std::string&, std::string*> texts[] = {
      {"--to", *to, &message.to},
      {"--from", *from, &message.from},
      {"--subject", *subject, &message.subject}};
  for (const auto& [option, text, target] : texts) {
    const std::string problem = command_line_text(option, text, *target);
    if (!problem.empty()) return usage_error("post", problem);
  }
  // The header length is a 16-bit count: the record as it would be posted
  // must fit (the body's place and length do not change it).
  {
    msgbase::MessageRecord draft;
    msgbase::ScopedRecord release(draft);
    if (msgbase::compose_text_message(draft, message, 0, 0) == msgbase::COMPOSE_TOO_LONG) {
      return usage_error("post", "names and subject together are too long for one header");
    }
  }

  // Posting would create the files of a missing base; a base must exist.
  const std::string shd = file_name(base_path, BaseFile::shd);
  if (platform::stat_size(shd) < 0) {
    report_error("can't post to " + base_path + ": " + shd +
                 " does not exist (make the base with mbtool create)");
    return kExitFailed;
  }
  if (refused_on_network("post to", base_path)) return kExitFailed;

  const bool from_stdin = !body || *body == "-";
  const std::string source = from_stdin ? "standard input" : *body;
  msgbase::Failure why;
  platform::Descriptor fd;
  if (from_stdin) {
    fd.reset(spool(STDIN_FILENO, source, why));
  } else {
    // The body must be a regular file, whose open file gives its length (the
    // open refuses anything else without blocking on it, a FIFO included).
    fd.reset(platform::open_plain_read(*body));
    if (!fd.valid()) {
      report_failure(msgbase::Failure::system(msgbase::Step::open_file, *body));
      return kExitFailed;
    }
  }
  if (!fd.valid()) {
    report_failure(why);
    return kExitFailed;
  }

  // --no-sync: the base's sync setting off, for bulk loads (mbtool(1) says
  // what a power cut may then cost).
  const msgbase::PostResult result =
      msgbase::post_text_message(base_path, message, fd.get(), kTimeout, source, !no_sync);
  if (!result.ok()) {
    report_failure(result.failure);
    return kExitFailed;
  }
  std::cout << result.number << '\n';
  return kExitOk;
}

}  // namespace mbtool
