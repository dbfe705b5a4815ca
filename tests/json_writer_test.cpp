// mbtool's JSON printed member by member: the same bytes as the whole
// document printed at once.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tools/json.h"

namespace {

using mbtool::Json;
using mbtool::JsonWriter;

// `doc` printed by a JsonWriter, every array member element by element.
std::string streamed(const Json& doc) {
  std::ostringstream out;
  JsonWriter writer(out);
  for (const auto& [name, value] : doc.items()) {
    // Only top-level arrays are streamed; an array deeper down, such as nested["fields"], is
    // printed whole as part of its element.
    if (!value.is_array()) {
      writer.member(name, value);
      continue;
    }
    writer.begin_array(name);
    for (const Json& element : value) writer.element(element);
    writer.end_array();
  }
  // Comes before the text is read, since the expected text ends in a closing brace and a newline.
  writer.finish();
  return out.str();
}

TEST(JsonWriter, PrintsWhatTheWholeDocumentPrints) {
  Json nested;
  nested["number"] = 7;
  nested["to"] = "J\xC3\xBCrgen";
  nested["body"] = "two\r\nlines \"quoted\" \\ and \x01";
  nested["bad"] = "\x81 not UTF-8";  // replaced, as print_json does
  nested["none"] = nullptr;
  nested["fields"] = Json::array({Json{{"type", 48}, {"data", "x"}}, Json::object()});
  nested["empty"] = Json::array();
  // Shapes where commas and line breaks differ: no member at all, an empty array alone or after an
  // object, one element, two elements, and two arrays in a row.
  const Json docs[] = {
      Json::object(),
      Json{{"messages", Json::array()}},
      Json{{"status", Json{{"last_number", 3}, {"message_count", 0}}}, {"messages", Json::array()}},
      Json{{"status", Json{{"last_number", 3}}}, {"messages", Json::array({nested})}},
      Json{{"messages", Json::array({nested, Json{{"position", 1}, {"error", "unreadable"}}})}},
      Json{{"damage", Json::array({"one", "two"})}, {"leaks", Json::array()}},
      Json{{"damage", Json::array()}, {"leaks", Json::array({"a leak"})}},
  };
  for (const Json& doc : docs) {
    // The replace handler is needed because dump's default throws on the stray \x81 byte; the
    // false leaves the two UTF-8 bytes \xC3\xBC unescaped.
    const std::string whole = doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    EXPECT_EQ(streamed(doc), whole);
  }
}

}  // namespace
