/*
 * Builds the JSON form of a message and prints JSON either as one finished document or member by
 * member. Both ways send values through the same dump, and the writer then shifts the lines to the
 * depth where the value sits. JsonWriter keeps no document, only whether a comma is due and the
 * tail of an object whose string is being streamed. The caller must therefore keep the order
 * itself: an array is ended before the next member, a streamed string before the next element, and
 * finish comes last.
 */
#include "tools/json.h"

#include <iostream>

#include "msgbase/cp437.h"
#include "msgbase/fields.h"

namespace mbtool {

Json message_json(const msgbase::MessageRecord& msg) {
  Json m;
  m["number"] = msg.index.number;
  m["position"] = msg.index_position;
  m["header_offset"] = msg.index.header_offset;
  for (const msgbase::FieldType& row : msgbase::kFieldTypes) {
    // The kind is tested before row.text is used, since only text rows are read through that
    // member pointer. A text the message lacks becomes null, which keeps it apart from an empty
    // one.
    if (row.json == nullptr || row.kind != msgbase::FieldKind::text) continue;
    const msgbase::TextRef& text = msg.*row.text;
    if (text.data == nullptr) {
      m[row.json] = nullptr;
    } else {
      m[row.json] = msgbase::cp437_to_utf8(std::string(text.view()));
    }
  }
  m["to_key"] = msg.index.to_key;
  m["from_key"] = msg.index.from_key;
  m["subject_crc"] = msg.index.subject_crc;
  m["attr"] = msg.header.attr;
  m["written_time"] = msg.header.written_time;
  m["written_zone"] = msg.header.written_zone;
  m["imported_time"] = msg.header.imported_time;
  m["imported_zone"] = msg.header.imported_zone;
  m["data_length"] = msgbase::msg_data_length(msg);
  return m;
}

namespace {

constexpr int kIndent = 2;

// With the replace handler, invalid UTF-8 becomes U+FFFD; the library's default would throw in the
// middle of the output.
std::string dumped(const Json& value) {
  return value.dump(kIndent, ' ', false, Json::error_handler_t::replace);
}

// `value` as print_json prints it `depth` levels down: every line after the
// first indented further (a dumped string never holds a raw line end).
std::string dumped_at(const Json& value, int depth) {
  const std::string text = dumped(value);
  // At depth 2 each line end is followed by four extra spaces, on top of the indent that the dump
  // gave the line.
  const std::string line_end = "\n" + std::string(static_cast<size_t>(depth * kIndent), ' ');
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += line_end;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void print_json(const Json& doc) {
  std::cout << dumped(doc) << '\n';
}

JsonWriter::JsonWriter(std::ostream& out) : out_(out) {
  out_ << '{';
}

void JsonWriter::open_member(const std::string& name) {
  // The line break comes with the member and not with the opening brace, so an object without
  // members prints as {}.
  out_ << (any_member_ ? ",\n" : "\n") << std::string(kIndent, ' ') << dumped(Json(name)) << ": ";
  any_member_ = true;
}

void JsonWriter::member(const std::string& name, const Json& value) {
  open_member(name);
  out_ << dumped_at(value, 1);
}

void JsonWriter::begin_array(const std::string& name) {
  open_member(name);
  out_ << '[';
  // There is one flag for all arrays, so it is reset here and arrays can't be nested through the
  // writer.
  any_element_ = false;
}

void JsonWriter::element(const Json& value) {
  out_ << (any_element_ ? ",\n" : "\n") << std::string(2 * kIndent, ' ') << dumped_at(value, 2);
  any_element_ = true;
}

void JsonWriter::begin_element_string(Json object, const std::string& name) {
  // A new key goes to the end of an ordered object, which the search below relies on. The object
  // must not hold `name` already, or the key would keep its earlier place.
  object[name] = "";
  const std::string text = dumped_at(object, 2);
  // The string is the object's last member: its empty value is the last
  // pair of quotes in the text.
  const size_t quotes = text.rfind("\"\"");
  out_ << (any_element_ ? ",\n" : "\n") << std::string(2 * kIndent, ' ')
       << text.substr(0, quotes + 1);
  // The first part ended with the opening quote; the tail is the closing quote, a line end, four
  // spaces and the closing brace.
  string_tail_ = text.substr(quotes + 1);
  any_element_ = true;
}

void JsonWriter::element_string_piece(const std::string& utf8) {
  // Each piece is escaped on its own and loses the quotes around it, so an empty piece writes
  // nothing. A character split over two pieces would be replaced in both.
  const std::string quoted = dumped(Json(utf8));
  out_.write(quoted.data() + 1, static_cast<std::streamsize>(quoted.size() - 2));
}

void JsonWriter::end_element_string() {
  out_ << string_tail_;
  string_tail_.clear();
}

void JsonWriter::end_array() {
  if (any_element_) out_ << '\n' << std::string(kIndent, ' ');
  out_ << ']';
}

void JsonWriter::finish() {
  if (any_member_) out_ << '\n';
  out_ << "}\n";
}

}  // namespace mbtool
