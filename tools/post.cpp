// create and post: the two commands that write to a base.
#include "msgbase/post.h"

#include <iostream>
#include <optional>
#include <tuple>

#include "msgbase/cp437.h"
#include "msgbase/making.h"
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
// are not empty: a base with `messages` says how many, anything else names
// the files.
std::string refusal(const std::string& base_path, const std::vector<std::string>& occupied,
                    int64_t messages) {
  if (messages > 0) {
    return "not emptying " + base_path + ": it holds " + plural(messages, "message", "messages") +
           " (use --force to empty it)";
  }
  std::string names;
  for (size_t i = 0; i < occupied.size(); ++i) {
    names += (i == 0 ? "" : i + 1 == occupied.size() ? " and " : ", ") + occupied[i];
  }
  return "not creating a base at " + base_path + ": " + names +
         (occupied.size() == 1 ? " exists and is not empty" : " exist and are not empty") +
         " (use --force to empty a base that is there)";
}

// Prints why create did not make the base, as `code` and `result` say;
// returns 1.
int create_not_done(const std::string& path, int16_t code, const msgbase::MakeResult& result) {
  switch (code) {
    case msgbase::MAKE_OCCUPIED:
      report_error(refusal(path, result.occupied, result.messages));
      break;
    case msgbase::MAKE_HOLDS_MESSAGES:
      report_error("not emptying " + path + ": it holds " +
                   (result.messages < 0 ? std::string("messages")
                                        : plural(result.messages, "message", "messages")) +
                   " (use --force to empty it)");
      break;
    case msgbase::MAKE_NOT_A_BASE:
      report_error("can't create a base at " + path + ": " + file_name(path, BaseFile::shd) +
                   " exists and is not a message base of this kind; remove it first");
      break;
    case msgbase::MAKE_NETWORK_LOCKS:
      report_error("can't create a base at " + path + ": " + result.refusal);
      break;
    case msgbase::MAKE_PART_EMPTIED:
      report_error("can't create the base " + path + ": " + msgbase::describe(result.failure) +
                   " (the base may be part-emptied)");
      break;
    default:
      report_failure(result.failure);
      break;
  }
  return kExitFailed;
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
  std::string path;
  if (const auto bad = one_base_operand("create", operands, path)) return *bad;
  uint32_t limit1 = 0, limit2 = 0;
  uint16_t limit3 = 0;
  if (limits && !parse_limits(*limits, limit1, limit2, limit3)) {
    return usage_error("create", "--limits wants N,N,N (two 32-bit and one 16-bit number)");
  }
  msgbase::MakeResult result;
  const int16_t code = msgbase::make_base(path, limit1, limit2, limit3, force, kTimeout, result);
  return code == msgbase::MAKE_OK ? kExitOk : create_not_done(path, code, result);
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

  // --no-sync: the base's sync setting off, for bulk loads (mbtool(1) says
  // what a power cut may then cost).
  msgbase::PostResult result;
  std::string refusal;
  const int16_t code = msgbase::post_text_file(base_path, message, body.value_or(""), kTimeout,
                                               !no_sync, result, refusal);
  if (code == msgbase::POST_FILE_NO_BASE) {
    report_error("can't post to " + base_path + ": " + result.failure.file +
                 " does not exist (make the base with mbtool create)");
    return kExitFailed;
  }
  if (code == msgbase::POST_FILE_NETWORK_LOCKS) {
    report_error("can't post to " + base_path + ": " + refusal);
    return kExitFailed;
  }
  if (code != msgbase::POST_FILE_OK) {
    report_failure(result.failure);
    return kExitFailed;
  }
  std::cout << result.number << '\n';
  return kExitOk;
}

}  // namespace mbtool
