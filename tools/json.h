// mbtool's JSON: the document type, its printing, and a message as an object.
#pragma once

#include <nlohmann/json.hpp>

#include "msgbase/msgbase.h"

namespace mbtool {

using Json = nlohmann::ordered_json;

// The JSON object of a loaded message: number, position, header offset, its
// texts by the names the header field table gives them, keys, times and data
// length.
Json message_json(const msgbase::MessageRecord& msg);

// One JSON document on standard output.
void print_json(const Json& doc);

}  // namespace mbtool
