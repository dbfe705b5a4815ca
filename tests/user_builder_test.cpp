// The user-record builder that the demo, the benchmarks, the fuzz seeds and
// the tests write their user files with: exact bytes, and what the run's
// reader makes of them.
#include "notifier/user_builder.h"

#include <gtest/gtest.h>

#include <string>

#include "notifier/user_record.h"

namespace {

using notifier::UserRecord;
using notifier::UserRecordBuilder;

std::string at(const std::string& record, size_t offset, size_t n) {
  return record.substr(offset, n);
}

TEST(UserRecordBuilder, WritesTheFieldsWhereTheRunReadsThem) {
  // Exactly as long as the alias field, so this name leaves no room for the 0x03 end mark.
  const std::string name25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  const struct {
    std::string alias, alias_bytes;  // the alias field's 25 bytes
    uint32_t expiry, flags;
    bool lower;
    std::string expiry_digits, flags_digits;
  } cases[] = {
      {"Ann", std::string("Ann\x03") + std::string(21, '.'), 0x30E72400, 0x41, false, "30E72400",
       "00000041"},
      {"", std::string("\x03") + std::string(24, '.'), 0, 0, false, "00000000", "00000000"},
      {name25, name25, 0xABCDEF01, 0x0F3E, true, "abcdef01", "00000f3e"},  // no end mark
      {name25 + "Z", name25, 1, 2, false, "00000001", "00000002"},         // cut to 25
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    const std::string r = UserRecordBuilder('.')
                              .alias(c.alias)
                              .real_name("R")
                              .expiry(c.expiry, c.lower)
                              .flags(c.flags, c.lower)
                              .str();
    ASSERT_EQ(r.size(), UserRecord::kSize);
    EXPECT_EQ(at(r, 0, 25), c.alias_bytes);
    // The real name starts at 25, right behind the alias: one letter, its end mark, then fill.
    EXPECT_EQ(at(r, 25, 3), "R\x03.");
    // Ten bytes from one before the field: the fill on both sides shows that eight digits were
    // written and nothing right next to them.
    EXPECT_EQ(at(r, UserRecord::kExpiry - 1, 10), "." + c.expiry_digits + ".");
    EXPECT_EQ(at(r, UserRecord::kFlags - 1, 10), "." + c.flags_digits + ".");
    // Everything else keeps the fill.
    EXPECT_EQ(r.find_first_not_of('.', 28), UserRecord::kExpiry);

    // The same values, now as a record for the decoder; both digit cases must give back the
    // numbers written, abcdef01 as 0xABCDEF01.
    UserRecord record = UserRecordBuilder('.')
                            .alias(c.alias)
                            .expiry(c.expiry, c.lower)
                            .flags(c.flags, c.lower)
                            .record();
    uint32_t flags = 0, expiry = 0;
    // Flags come first and expiry second; both are uint32_t pointers, so swapped arguments would
    // still compile.
    notifier::decode_user_record(record, &flags, &expiry);
    EXPECT_EQ(expiry, c.expiry);
    EXPECT_EQ(flags, c.flags);
  }
}

TEST(UserRecordBuilder, RawBytesStandAsGivenAndStopAtTheRecordsEnd) {
  const std::string r = UserRecordBuilder(' ')
                            .expiry_text(" 1234567")
                            .flags_text("\x03")
                            .bytes(UserRecord::kSize - 2, "xyz")
                            .str();
  ASSERT_EQ(r.size(), UserRecord::kSize);
  EXPECT_EQ(at(r, UserRecord::kExpiry, 8), " 1234567");
  // The one byte given replaces only the first of the field; the next still holds the fill.
  EXPECT_EQ(at(r, UserRecord::kFlags, 2), "\x03 ");
  EXPECT_EQ(at(r, UserRecord::kSize - 3, 3), " xy");
}

}  // namespace
