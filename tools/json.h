// mbtool's JSON: the document type, its printing, and a message as an object.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "msgbase/msgbase.h"

namespace mbtool {

using Json = nlohmann::ordered_json;

// The JSON object of a loaded message: number, position, header offset, its
// texts by the names the header field table gives them, keys, times and data
// length.
Json message_json(const msgbase::MessageRecord& msg);

// One JSON document on standard output.
void print_json(const Json& doc);

// A JSON object printed member by member as it is made, so an array of any
// length never has to be held whole: the bytes are exactly those print_json
// prints for the whole object.
//
//   JsonWriter out(std::cout);
//   out.member("status", status);
//   out.begin_array("messages");
//   for (...) out.element(message_json(msg));
//   out.end_array();
//   out.finish();
class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out);
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void member(const std::string& name, const Json& value);
  void begin_array(const std::string& name);
  void element(const Json& value);
  void end_array();
  // An element whose last member, `name`, is a string given afterwards in
  // pieces of UTF-8 (each whole characters), so the string is never held
  // whole: element_string_piece for each, then end_element_string. The
  // bytes are those element() prints for the object with the string in it.
  void begin_element_string(Json object, const std::string& name);
  void element_string_piece(const std::string& utf8);
  void end_element_string();
  // Closes the object and ends the line.
  void finish();

 private:
  void open_member(const std::string& name);

  std::ostream& out_;
  bool any_member_ = false;
  bool any_element_ = false;
  std::string string_tail_;  // what follows the streamed string's pieces
};

}  // namespace mbtool
