// The header field types, in one table: for each type its name, the party it
// belongs to and what the reader does with it. The reader
// (read_message_header), `mbtool read` and mbtool's JSON all go through
// this table, so a new field type is one more row (and its HF_ name in
// format.h).
#pragma once

#include <cstdint>
#include <string>

#include "msgbase/format.h"
#include "msgbase/msgbase.h"

namespace msgbase {

enum class Party : uint8_t { sender, third, recipient, none };

// What the field holds.
enum class FieldKind : uint8_t {
  text,        // a name, extension or subject: sets a TextRef of the record
  value,       // a 16-bit value (its first two bytes, little-endian; missing bytes 0)
  route_kind,  // a 16-bit value: the route's kind
  route_data,  // the route's data: sets the RouteRef's pointer
  mark,        // no data of interest (the sender-end mark)
};

// How the reader applies a field of this type.
enum class ReadRule : uint8_t {
  set,                 // each occurrence sets the member (the last one wins)
  set_until_closed,    // sets it while the sender is open; ignored once closed
  first_then_close,    // the first occurrence sets it; a later one closes the sender
  close_sender,        // closes the sender: its code, route and extension are then ignored
};

struct FieldType {
  uint16_t type;
  const char* name;  // as `mbtool read` labels it
  const char* json;  // the member's key in mbtool's JSON message, or nullptr
  Party party;
  FieldKind kind;
  ReadRule rule;
  // The record member it sets; which one is used follows `kind`.
  TextRef MessageRecord::*text = nullptr;
  uint16_t MessageRecord::*value = nullptr;
  RouteRef MessageRecord::*route = nullptr;
};

// clang-format off
inline constexpr FieldType kFieldTypes[] = {
  {HF_SENDER,               "From",             "from",     Party::sender,    FieldKind::text,       ReadRule::first_then_close, &MessageRecord::from_name},
  {HF_SENDER_CODE,          "From code",        nullptr,    Party::sender,    FieldKind::value,      ReadRule::set_until_closed, nullptr, &MessageRecord::from_code},
  {HF_SENDER_ROUTE_KIND,    "From route kind",  nullptr,    Party::sender,    FieldKind::route_kind, ReadRule::set_until_closed, nullptr, nullptr, &MessageRecord::from_route},
  {HF_SENDER_ROUTE,         "From route",       nullptr,    Party::sender,    FieldKind::route_data, ReadRule::set_until_closed, nullptr, nullptr, &MessageRecord::from_route},
  {HF_SENDER_EXT,           "From ext",         "from_ext", Party::sender,    FieldKind::text,       ReadRule::set_until_closed, &MessageRecord::from_ext},
  {HF_THIRD,                "Third",            nullptr,    Party::third,     FieldKind::text,       ReadRule::set,              &MessageRecord::third_name},
  {HF_THIRD_CODE,           "Third code",       nullptr,    Party::third,     FieldKind::value,      ReadRule::set,              nullptr, &MessageRecord::third_code},
  {HF_THIRD_ROUTE_KIND,     "Third route kind", nullptr,    Party::third,     FieldKind::route_kind, ReadRule::set,              nullptr, nullptr, &MessageRecord::third_route},
  {HF_THIRD_ROUTE,          "Third route",      nullptr,    Party::third,     FieldKind::route_data, ReadRule::set,              nullptr, nullptr, &MessageRecord::third_route},
  {HF_THIRD_EXT,            "Third ext",        nullptr,    Party::third,     FieldKind::text,       ReadRule::set,              &MessageRecord::third_ext},
  {HF_RECIPIENT,            "To",               "to",       Party::recipient, FieldKind::text,       ReadRule::set,              &MessageRecord::to_name},
  {HF_RECIPIENT_CODE,       "To code",          nullptr,    Party::recipient, FieldKind::value,      ReadRule::set,              nullptr, &MessageRecord::to_code},
  {HF_RECIPIENT_ROUTE_KIND, "To route kind",    nullptr,    Party::recipient, FieldKind::route_kind, ReadRule::set,              nullptr, nullptr, &MessageRecord::to_route},
  {HF_RECIPIENT_ROUTE,      "To route",         nullptr,    Party::recipient, FieldKind::route_data, ReadRule::set,              nullptr, nullptr, &MessageRecord::to_route},
  {HF_RECIPIENT_EXT,        "To ext",           "to_ext",   Party::recipient, FieldKind::text,       ReadRule::set,              &MessageRecord::to_ext},
  {HF_SENDER_END,           "Sender end",       nullptr,    Party::none,      FieldKind::mark,       ReadRule::close_sender},
  {HF_SUBJECT,              "Subject",          "subject",  Party::none,      FieldKind::text,       ReadRule::set,              &MessageRecord::subject},
};
// clang-format on

// The row of `type`, or nullptr for a type the table does not know (the
// reader keeps such a field and sets nothing from it).
const FieldType* find_field_type(uint16_t type);

// The row's name, or "Field 0x7F" for an unknown type.
std::string field_type_name(uint16_t type);

// Whether a field of this type holds a 16-bit value rather than text.
bool is_value_field(uint16_t type);

// The 16-bit value of a field: its first two bytes, little-endian, bytes
// beyond its length counting as 0.
uint16_t field_value(const HeaderField& head, const uint8_t* data);

}  // namespace msgbase
