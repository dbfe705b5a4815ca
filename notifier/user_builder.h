// Writing user records as the BBS writes them: the one builder behind the
// demo board's user file, the benchmark data, the fuzz seeds and the tests'
// user files. (The run only reads records: notifier/user_record.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "notifier/user_record.h"

namespace notifier {

class UserRecordBuilder {
 public:
  // A record whose 834 bytes are all `fill` (what the rest of a BBS record
  // holds does not matter to the run).
  explicit UserRecordBuilder(uint8_t fill = ' ');

  // A name field: `name` cut to 25 bytes, followed by 0x03 when shorter.
  UserRecordBuilder& alias(std::string_view name);
  UserRecordBuilder& real_name(std::string_view name);
  // The 8 hexadecimal digits of the expiry time (seconds since 1970) or of
  // the flag bits, upper-case unless `lower_case`.
  UserRecordBuilder& expiry(uint32_t seconds, bool lower_case = false);
  UserRecordBuilder& flags(uint32_t bits, bool lower_case = false);
  // `text` as it stands at the expiry or flags field (odd digits, spaces,
  // field ends), and any bytes at `offset` (cut at the record's end).
  UserRecordBuilder& expiry_text(std::string_view text) { return bytes(UserRecord::kExpiry, text); }
  UserRecordBuilder& flags_text(std::string_view text) { return bytes(UserRecord::kFlags, text); }
  UserRecordBuilder& bytes(size_t offset, std::string_view text);

  const UserRecord& record() const { return record_; }
  // The record's 834 bytes.
  std::string str() const;

 private:
  UserRecordBuilder& name(size_t offset, std::string_view name);
  UserRecordBuilder& hex(size_t offset, uint32_t value, bool lower_case);

  UserRecord record_;
};

}  // namespace notifier
