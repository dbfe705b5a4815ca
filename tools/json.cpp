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

void print_json(const Json& doc) {
  std::cout << doc.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace mbtool
