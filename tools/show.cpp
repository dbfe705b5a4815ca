// list and read: a base's messages as a table, or whole messages with their
// text. Both read through the library only and never write.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>

#include "msgbase/cp437.h"
#include "msgbase/fields.h"
#include "msgbase/reading.h"
#include "tools/args.h"
#include "tools/base_access.h"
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
  // A note row uses only the first two cells, the number (or "?") and the note itself; the other
  // four stay empty.
  std::string cells[6];
  bool note = false;
};

// The table of list, printed a row at a time: its column widths are
// measured over all rows first (measure), then the rows are printed
// (print_head, print), so no row has to be kept.
class Table {
 public:
  // The widths start at those of the heads, so the head line lines up even when no row follows.
  Table() {
    for (int c = 0; c < 6; ++c) width_[c] = display_width(kHeads[c]);
  }
  void measure(const Row& row) {
    // A note runs across the columns, so only its number counts here; otherwise one long error
    // would widen the Date column for the whole table.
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

  // The blanks that bring `text` up to `w` columns: "42" in a column of 6 gets 4. The min keeps
  // the unsigned subtraction from wrapping when the text is wider than the column, which can
  // happen because the printing pass reads the messages anew after the widths were measured.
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

// The status goes out as read: message_count here can be higher than the number of elements in
// "messages", which cmd_list caps at the entries the index holds.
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

std::string zone_text(uint16_t zone) {
  // "0x", four digits and the terminating NUL take 7 bytes, and a 16-bit value never needs more
  // than four digits: 60 gives "0x003C".
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(zone));
  return text;
}

// The size of the pieces a message's text is read and printed in.
constexpr size_t kTextPiece = 65536;

// The lines before a message's text, ending with the blank line.
void print_message_head(const MessageRecord& msg) {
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
}

// Prints a message's text for a terminal, piece by piece: CR LF and a lone
// CR become LF, control characters other than LF and tab are shown as ^X,
// and a text that does not end with a line end gets one.
class TextPrinter {
 public:
  void piece(const char* bytes, size_t size) {
    std::string lines;
    lines.reserve(size);
    for (size_t i = 0; i < size; ++i) {
      const char c = bytes[i];
      const bool lf_of_crlf = after_cr_ && c == '\n';
      after_cr_ = c == '\r';
      if (lf_of_crlf) continue;
      lines.push_back(after_cr_ ? '\n' : c);
    }
    const std::string shown = printable(msgbase::cp437_to_utf8(lines), true);
    if (shown.empty()) return;
    std::cout << shown;
    last_ = shown.back();
  }
  void finish() {
    if (last_ != '\0' && last_ != '\n') std::cout << '\n';
  }

 private:
  bool after_cr_ = false;
  char last_ = '\0';  // the last byte printed, NUL before any
};

// Passes the text to `take_piece(const char* bytes, size_t size)` piece by
// piece. False (the failure in base.failure) when a read failed; what was
// read before has been passed on.
template <typename TakePiece>
bool stream_text(msgbase::MessageText& text, TakePiece take_piece) {
  std::vector<char> buffer(kTextPiece);
  for (;;) {
    const int64_t n = text.read(buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) return true;
    take_piece(buffer.data(), static_cast<size_t>(n));
  }
}

// What list shows of the entry the cursor stands on: its JSON object (into
// `object`) or its table row (into `row`), or a note saying why it can't
// be read. False when it can't.
bool list_entry(const msgbase::HeaderCursor& cursor, int16_t found, const msgbase::Failure& failure,
                const std::string& shd, Json* object, Row* row) {
  const uint32_t pos = cursor.position();
  const MessageRecord& msg = cursor.record();
  if (found == msgbase::CURSOR_NO_INDEX_ENTRY) {
    const std::string note = "index entry at position " + std::to_string(pos) + " can't be read";
    if (object) *object = Json{{"position", pos}, {"error", note}};
    if (row) *row = Row{{"?", note}, true};
    return false;
  }
  if (found == msgbase::CURSOR_NO_HEADER) {
    const std::string note = "header at offset " + std::to_string(msg.index.header_offset) +
                             " of " + shd + " can't be read: " + msgbase::cause_text(failure);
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
  const int64_t measured = msgbase::count_index_entries(base);
  const uint64_t entries = measured < 0 ? 0 : static_cast<uint64_t>(measured);
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(status.message_count, entries));
  const std::string shd = short_name(file_name(base.path, BaseFile::shd));
  // One walk through the index in order, each entry shown by `show`.
  auto walk = [&](auto show) {
    msgbase::HeaderCursor cursor(base, count);
    for (int16_t found; (found = cursor.next()) != msgbase::CURSOR_END;) {
      if (!show(cursor, found)) exit_code = kExitProblems;
    }
  };
  if (json) {
    JsonWriter out(std::cout);
    out.member("status", status_json(status));
    out.begin_array("messages");
    walk([&](const msgbase::HeaderCursor& cursor, int16_t found) {
      Json object;
      const bool shown_whole = list_entry(cursor, found, base.failure, shd, &object, nullptr);
      out.element(object);
      return shown_whole;
    });
    out.end_array();
    out.finish();
  } else {
    // Twice through the messages: the widths, then the rows.
    Table table;
    walk([&](const msgbase::HeaderCursor& cursor, int16_t found) {
      Row row;
      const bool shown_whole = list_entry(cursor, found, base.failure, shd, nullptr, &row);
      table.measure(row);
      return shown_whole;
    });
    exit_code = kExitOk;  // the pass that prints tells
    table.print_head();
    walk([&](const msgbase::HeaderCursor& cursor, int16_t found) {
      Row row;
      const bool shown_whole = list_entry(cursor, found, base.failure, shd, nullptr, &row);
      table.print(row);
      return shown_whole;
    });
  }
  if (status.message_count > entries) {
    report_error(msgbase::index_shortfall_sentence(base.path, status.message_count, entries));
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
    const int16_t opened = msgbase::open_message(base, number, msg, kTimeout);
    if (opened == msgbase::MESSAGE_NOT_FOUND) {
      report_error(name + ": not found in " + sid);
      exit_code = kExitProblems;
      continue;
    }
    if (opened != msgbase::MESSAGE_OK) {
      report_error(name + ": " + msgbase::describe(base.failure));
      exit_code = kExitProblems;
      continue;
    }
    // A text field that can't be read is named before the message is shown
    // with the text of the fields before it.
    msgbase::MessageText text(base, msg);
    if (text.check() != msgbase::DATA_OK) {
      report_error(name + ": " + msgbase::describe(base.failure));
      exit_code = kExitProblems;
    }
    bool read_whole = true;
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
      // The body exactly as stored, CRs included.
      out->begin_element_string(std::move(m), "body");
      read_whole = stream_text(text, [&](const char* bytes, size_t size) {
        out->element_string_piece(
            msgbase::cp437_to_utf8(reinterpret_cast<const uint8_t*>(bytes), size));
      });
      out->end_element_string();
    } else {
      if (!first) std::cout << '\n';
      first = false;
      print_message_head(msg);
      TextPrinter printer;
      read_whole =
          stream_text(text, [&](const char* bytes, size_t size) { printer.piece(bytes, size); });
      printer.finish();
    }
    if (!read_whole) {
      report_error(name + ": " + msgbase::describe(base.failure));
      exit_code = kExitProblems;
    }
  }
  if (json) {
    out->end_array();
    out->finish();
  }
  return exit_code;
}

}  // namespace mbtool
