/*
 * Looks up header field types by a linear search of `kFieldTypes` and decodes 16-bit field values;
 * the name and kind queries both rest on that search and cope with an unknown type.
 */
#include "msgbase/fields.h"

#include <cstdio>

namespace msgbase {

const FieldType* find_field_type(uint16_t type) {
  for (const FieldType& row : kFieldTypes) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

std::string field_type_name(uint16_t type) {
  if (const FieldType* row = find_field_type(type)) return row->name;
  char text[24];
  std::snprintf(text, sizeof text, "Field 0x%02X", static_cast<unsigned>(type));
  return text;
}

bool is_value_field(uint16_t type) {
  const FieldType* row = find_field_type(type);
  return row != nullptr && (row->kind == FieldKind::value || row->kind == FieldKind::route_kind);
}

uint16_t field_value(const HeaderField& head, const uint8_t* data) {
  // `length` is tested before each access, so an empty field never touches `data`. Bytes 34 12
  // give 0x1234.
  const uint16_t low = head.length >= 1 ? data[0] : 0;
  const uint16_t high = head.length >= 2 ? data[1] : 0;
  return static_cast<uint16_t>(low | (high << 8));
}

}  // namespace msgbase
