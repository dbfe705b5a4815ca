// list and read: a base's messages as a table, or whole messages with their
// text. Both read through the library only and never write.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>

#include "msgbase/cp437.h"
#include "msgbase/fields.h"
#include "platform/file.h"
#include "tools/args.h"
#include "tools/base_access.h"
#include "tools/checker.h"
#include "tools/commands.h"
#include "tools/json.h"
#include "tools/text.h"

namespace mbtool {
namespace {

using msgbase::BaseFile;
using msgbase::MessageRecord;

// A row of the table: six cells, or a number and a note for a message that
// could not be shown.
struct Row {
  std::string cells[6];
  bool note = false;
};

// The table of list, printed a row at a time: its column widths are
// measured over all rows first (measure), then the rows are printed
// (print_head, print), so no row has to be kept.
class Table {
 public:
  Table() {
    for (int c = 0; c < 6; ++c) width_[c] = display_width(kHeads[c]);
  }
  void measure(const Row& row) {
    if (row.note) {
      width_[0] = std::max(width_[0], display_width(row.cells[0]));
      return;
    }
    for (int c = 0; c < 6; ++c) width_[c] = std::max(width_[c], display_width(row.cells[c]));
  }
  void print_head() const {
    std::string heads[6];
    for (int c = 0; c < 6; ++c) heads[c] = kHeads[c];
    line(heads);
  }
  void print(const Row& row) const {
    if (row.note) {
      std::cout << pad(row.cells[0], width_[0]) << row.cells[0] << "  " << row.cells[1] << '\n';
    } else {
      line(row.cells);
    }
  }

 private:
  static constexpr const char* kHeads[6] = {"Number", "Date", "From", "To", "Subject", "Length"};

  static std::string pad(const std::string& text, size_t w) {
    return std::string(w - std::min(w, display_width(text)), ' ');
  }
  // Numbers right-aligned, texts left-aligned; no trailing blanks.
  void line(const std::string* cells) const {
    std::string out = pad(cells[0], width_[0]) + cells[0];
    for (int c = 1; c < 5; ++c) out += "  " + cells[c] + pad(cells[c], width_[c]);
    out += "  " + pad(cells[5], width_[5]) + cells[5];
    std::cout << out << '\n';
  }

  size_t width_[6];
};

std::string shown(const msgbase::TextRef& text) {
  return printable(msgbase::cp437_to_utf8(std::string(text.view())), false);
}

Json status_json(const msgbase::BaseStatus& s) {
  Json j;
  j["last_number"] = s.last_number;
  j["message_count"] = s.message_count;
  j["header_base"] = s.header_base;
  j["limit1"] = s.limit1;
  j["limit2"] = s.limit2;
  j["limit3"] = s.limit3;
  j["reserved"] = s.reserved;
  return j;
}

// Number of whole index entries in P.SID.
uint64_t index_entries(msgbase::OpenBase& base) {
  base.index->flush();
  const int64_t length = platform::file_length(base.index->fd());
  return length < 0 ? 0 : static_cast<uint64_t>(length) / msgbase::IndexEntry::kSize;
}

// CR LF and a lone CR become LF.
std::string unix_line_ends(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string zone_text(uint16_t zone) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(zone));
  return text;
}

// The text of a loaded message: every DF_TEXT_BODY field after its prefix
// word, with the line ends as stored. False (the failure in base.failure)
// when a field could not be read; the text then holds what was read before.
bool message_text(msgbase::OpenBase& base, const MessageRecord& msg, std::string& text) {
  text.clear();
  for (size_t i = 0; i < msg.data_fields.size() && i < msg.header.data_field_count; ++i) {
    if (msg.data_fields[i].type != msgbase::DF_TEXT_BODY) continue;
    std::vector<uint8_t> bytes;
    if (msgbase::read_data_field(base, msg, i, bytes) != msgbase::DATA_OK) return false;
    if (bytes.size() > 2) text.append(bytes.begin() + 2, bytes.end());
  }
  return true;
}

void print_message(const MessageRecord& msg, const std::string& text) {
  constexpr size_t kLabel = 18;
  auto label = [&](const std::string& name) {
    std::string l = name + ":";
    l.resize(std::max(kLabel, l.size()), ' ');
    return l;
  };
  std::cout << "Message " << msg.index.number << " (position " << msg.index_position
            << ", header at offset " << msg.index.header_offset << ")\n";
  for (size_t i = 0; i < msg.field_heads.size() && i < msg.field_data.size(); ++i) {
    const msgbase::HeaderField& head = msg.field_heads[i];
    const std::vector<uint8_t>& data = msg.field_data[i];
    std::string value;
    if (msgbase::is_value_field(head.type)) {
      value = std::to_string(msgbase::field_value(head, data.data()));
    } else {
      value = printable(
          msgbase::cp437_to_utf8(data.data(), std::min<size_t>(head.length, data.size())), false);
    }
    std::cout << label(msgbase::field_type_name(head.type)) << value << '\n';
  }
  std::cout << label("Written") << local_stamp(msg.header.written_time, true) << ", zone "
            << zone_text(msg.header.written_zone) << '\n';
  std::cout << label("Imported") << local_stamp(msg.header.imported_time, true) << ", zone "
            << zone_text(msg.header.imported_zone) << '\n';
  std::cout << label("Keys") << "to " << msg.index.to_key << ", from " << msg.index.from_key
            << '\n';
  std::cout << label("Length") << plural(msgbase::msg_data_length(msg), "byte", "bytes") << '\n';
  std::cout << '\n';
  std::string body = printable(msgbase::cp437_to_utf8(unix_line_ends(text)), true);
  if (!body.empty() && body.back() != '\n') body.push_back('\n');
  std::cout << body;
}

// What list shows of the message at position `pos`: its JSON object (into
// `object`) or its table row (into `row`), or a note saying why it can't
// be read. False when it can't.
bool list_entry(msgbase::OpenBase& base, uint32_t pos, const std::string& shd, Json* object,
                Row* row) {
  MessageRecord msg;
  msgbase::ScopedRecord guard(msg);
  msg.index_position = pos;
  if (msgbase::find_index_entry(base, msg) != msgbase::FIND_OK) {
    const std::string note = "index entry at position " + std::to_string(pos) + " can't be read";
    if (object) *object = Json{{"position", pos}, {"error", note}};
    if (row) *row = Row{{"?", note}, true};
    return false;
  }
  if (msgbase::read_message_header(base, msg) != msgbase::READ_OK) {
    const std::string note = "header at offset " + std::to_string(msg.index.header_offset) +
                             " of " + shd + " can't be read: " + msgbase::cause_text(base.failure);
    if (object) {
      *object = Json{{"number", msg.index.number},
                     {"position", pos},
                     {"header_offset", msg.index.header_offset},
                     {"error", note}};
    }
    if (row) *row = Row{{std::to_string(msg.index.number), "(" + note + ")"}, true};
    return false;
  }
  if (object) *object = message_json(msg);
  if (row) {
    *row = Row{{std::to_string(msg.index.number), local_stamp(msg.header.imported_time, false),
                shown(msg.from_name), shown(msg.to_name), shown(msg.subject),
                std::to_string(msgbase::msg_data_length(msg))},
               false};
  }
  return true;
}

}  // namespace

int cmd_list(const Args& args) {
  bool json = false;
  Args operands;
  if (const auto done = parse_command("list", args, {cli::flag("json", 'j', &json)}, operands)) {
    return *done;
  }
  msgbase::OpenBase base;
  if (const auto bad = one_base_operand("list", operands, base.path)) return *bad;

  if (!open_base_read_only(base)) {
    report_failure(base.failure);
    return kExitFailed;
  }
  msgbase::ScopedBase closer(base);
  msgbase::BaseStatus status;
  if (!read_status_briefly(base, status)) {
    report_failure(base.failure);
    return kExitFailed;
  }

  int exit_code = kExitOk;
  const uint64_t entries = index_entries(base);
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(status.message_count, entries));
  const std::string shd = short_name(file_name(base.path, BaseFile::shd));
  auto entry = [&](uint32_t pos, Json* object, Row* row) {
    if (!list_entry(base, pos, shd, object, row)) exit_code = kExitProblems;
  };
  if (json) {
    JsonWriter out(std::cout);
    out.member("status", status_json(status));
    out.begin_array("messages");
    for (uint32_t pos = 0; pos < count; ++pos) {
      Json object;
      entry(pos, &object, nullptr);
      out.element(object);
    }
    out.end_array();
    out.finish();
  } else {
    // Twice through the messages: the widths, then the rows.
    Table table;
    for (uint32_t pos = 0; pos < count; ++pos) {
      Row row;
      entry(pos, nullptr, &row);
      table.measure(row);
    }
    exit_code = kExitOk;  // the pass that prints tells
    table.print_head();
    for (uint32_t pos = 0; pos < count; ++pos) {
      Row row;
      entry(pos, nullptr, &row);
      table.print(row);
    }
  }
  if (status.message_count > entries) {
    report_error("the status of " + file_name(base.path, BaseFile::shd) + " counts " +
                 plural(status.message_count, "message", "messages") + ", but " +
                 file_name(base.path, BaseFile::sid) + " holds only " +
                 plural(entries, "entry", "entries") + " (run mbtool check)");
    exit_code = kExitProblems;
  }
  return exit_code;
}

int cmd_read(const Args& args) {
  bool json = false;
  Args operands;
  if (const auto done = parse_command("read", args, {cli::flag("json", 'j', &json)}, operands)) {
    return *done;
  }
  if (operands.size() < 2) return usage_error("read", "expected BASE and NUMBER...");
  msgbase::OpenBase base;
  if (!base_path_from(operands[0], base.path)) {
    return usage_error("read", "not a base path: " + operands[0]);
  }
  std::vector<uint32_t> numbers;
  for (size_t i = 1; i < operands.size(); ++i) {
    unsigned long long n = 0;
    if (!parse_unsigned(operands[i], 1, 0xFFFFFFFFu, n)) {
      return usage_error("read", "not a message number: " + operands[i]);
    }
    numbers.push_back(static_cast<uint32_t>(n));
  }

  if (!open_base_read_only(base)) {
    report_failure(base.failure);
    return kExitFailed;
  }
  msgbase::ScopedBase closer(base);
  const std::string sid = file_name(base.path, BaseFile::sid);

  int exit_code = kExitOk;
  bool first = true;
  std::optional<JsonWriter> out;
  if (json) {
    out.emplace(std::cout);
    out->begin_array("messages");
  }
  for (uint32_t number : numbers) {
    const std::string name = "message " + std::to_string(number);
    MessageRecord msg;
    msgbase::ScopedRecord guard(msg);
    msg.header.number = number;
    if (msgbase::find_index_entry(base, msg) != msgbase::FIND_OK) {
      report_error(name + ": not found in " + sid);
      exit_code = kExitProblems;
      continue;
    }
    if (msgbase::lock_message_header(base, msg, kTimeout) != msgbase::HEADER_LOCK_OK) {
      report_error(name + ": " + msgbase::describe(base.failure));
      exit_code = kExitProblems;
      continue;
    }
    const int16_t rc = msgbase::read_message_header(base, msg);
    const msgbase::Failure read_failure = base.failure;
    msgbase::unlock_message_header(base, msg);
    if (rc != msgbase::READ_OK) {
      report_error(name + ": " + msgbase::describe(read_failure));
      exit_code = kExitProblems;
      continue;
    }
    std::string text;
    if (!message_text(base, msg, text)) {
      report_error(name + ": " + msgbase::describe(base.failure));
      exit_code = kExitProblems;
    }
    if (json) {
      Json m = message_json(msg);
      Json fields = Json::array();
      for (size_t i = 0; i < msg.field_heads.size() && i < msg.field_data.size(); ++i) {
        const std::vector<uint8_t>& data = msg.field_data[i];
        const size_t length = std::min<size_t>(msg.field_heads[i].length, data.size());
        fields.push_back(Json{{"type", msg.field_heads[i].type},
                              {"data", msgbase::cp437_to_utf8(data.data(), length)}});
      }
      m["fields"] = std::move(fields);
      m["body"] = msgbase::cp437_to_utf8(text);  // exactly as stored, CRs included
      out->element(m);
    } else {
      if (!first) std::cout << '\n';
      first = false;
      print_message(msg, text);
    }
  }
  if (json) {
    out->end_array();
    out->finish();
  }
  return exit_code;
}

}  // namespace mbtool
