/*
 * Builds one user record in memory through setters that return the builder and so can be chained.
 * The names and the hexadecimal fields all go through bytes, which cuts at the record's end.
 * Nothing is checked for overlap: a later call overwrites what an earlier one put there.
 */
#include "notifier/user_builder.h"

#include <cstdio>
#include <cstring>

namespace notifier {

UserRecordBuilder::UserRecordBuilder(uint8_t fill) {
  record_.bytes.fill(fill);
}

UserRecordBuilder& UserRecordBuilder::bytes(size_t offset, std::string_view text) {
  // This test must come before the subtraction below, which is unsigned and would wrap for an
  // offset past the end. At offset 830, a text of 10 bytes is cut to 4.
  if (offset >= UserRecord::kSize) return *this;
  const size_t n =
      text.size() < UserRecord::kSize - offset ? text.size() : UserRecord::kSize - offset;
  std::memcpy(record_.bytes.data() + offset, text.data(), n);
  return *this;
}

UserRecordBuilder& UserRecordBuilder::name(size_t offset, std::string_view text) {
  const std::string_view cut = text.substr(0, UserRecord::kNameLength);
  bytes(offset, cut);
  // The bytes behind the end mark keep what they held, so a short name set over a longer one
  // leaves the longer one's tail there.
  if (cut.size() < UserRecord::kNameLength) record_.bytes[offset + cut.size()] = 0x03;
  return *this;
}

UserRecordBuilder& UserRecordBuilder::hex(size_t offset, uint32_t value, bool lower_case) {
  // The extra byte takes snprintf's NUL, which is not copied into the record: 255 gives the 8
  // digits "000000FF".
  char digits[UserRecord::kDigits + 1];
  std::snprintf(digits, sizeof digits, lower_case ? "%08x" : "%08X", static_cast<unsigned>(value));
  return bytes(offset, std::string_view(digits, UserRecord::kDigits));
}

UserRecordBuilder& UserRecordBuilder::alias(std::string_view text) {
  return name(UserRecord::kAlias, text);
}
UserRecordBuilder& UserRecordBuilder::real_name(std::string_view text) {
  return name(UserRecord::kRealName, text);
}
UserRecordBuilder& UserRecordBuilder::expiry(uint32_t seconds, bool lower_case) {
  return hex(UserRecord::kExpiry, seconds, lower_case);
}
UserRecordBuilder& UserRecordBuilder::flags(uint32_t bits, bool lower_case) {
  return hex(UserRecord::kFlags, bits, lower_case);
}

std::string UserRecordBuilder::str() const {
  return std::string(reinterpret_cast<const char*>(record_.bytes.data()), record_.bytes.size());
}

}  // namespace notifier
