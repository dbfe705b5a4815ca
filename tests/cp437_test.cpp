// The one conversion between code page 437 and UTF-8 (msgbase/cp437.h),
// used by the notifier's JSON and by mbtool both ways.
#include "msgbase/cp437.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every byte has its own character: to UTF-8 and back gives the byte again,
// and no two bytes share a character.
TEST(Cp437, EveryByteComesBackFromItsCharacter) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string utf8 = msgbase::cp437_to_utf8(all);
  std::string back;
  ASSERT_TRUE(msgbase::utf8_to_cp437(utf8, back));
  EXPECT_EQ(back, all);
  for (int b = 0; b < 256; ++b) {
    std::string one;
    ASSERT_TRUE(
        msgbase::utf8_to_cp437(msgbase::cp437_to_utf8(std::string(1, static_cast<char>(b))), one));
    EXPECT_EQ(one, std::string(1, static_cast<char>(b))) << b;
  }
}

TEST(Cp437, Utf8ToCp437) {
  struct Case {
    const char* utf8;
    bool ok;
    const char* cp437;  // when ok
  };
  const Case cases[] = {
      {"plain ASCII\r\n", true, "plain ASCII\r\n"},
      {"\xC3\x87\xC3\xA9\xE2\x82\xA7\xC3\x9F", true, "\x80\x82\x9e\xe1"},  // Ç é ₧ ß
      {"\xE2\x94\x82\xE2\x96\x88\xC2\xA0", true, "\xb3\xdb\xff"},          // │ █ NBSP
      {"\xF3\xA0\x80\x81"
       "A\xF3\xA0\x81\xBF",
       true, "A"},  // tag characters carry no text
      {"", true, ""},
      {"\xE2\x82\xAC", false, nullptr},      // the euro sign is not in the code page
      {"\xF0\x9F\x98\x80", false, nullptr},  // nor is an emoji
      {"\xC0\x80", false, nullptr},          // overlong NUL
      {"\xC1\x81", false, nullptr},          // overlong 'A'
      {"\xE0\x81\x81", false, nullptr},      // overlong, three bytes
      {"\xED\xA0\x80", false, nullptr},      // a surrogate
      {"\xF4\x90\x80\x80", false, nullptr},  // above U+10FFFF
      {"\x80", false, nullptr},              // a continuation byte alone
      {"A\xE2\x94", false, nullptr},         // cut short at the end
      {"\xE2(\x82", false, nullptr},         // a lead byte without its continuation
      {"\xC3\xC4", false, nullptr},          // two lead bytes, no character (not Ä)
      {"\xC3\xC4\x8E", false, nullptr},      // nor with a continuation after them
      {"\xE2\x94\xC2\xA0", false, nullptr},  // a three-byte character cut short inside
      {"\xEF\xBB\xBF"
       "A",
       false, nullptr},  // a byte-order mark is a character too
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(msgbase::utf8_to_cp437(c.utf8, out), c.ok) << c.utf8;
    // Only the characters outside the code page are UTF-8 that is refused.
    const std::string text = c.utf8;
    const bool outside = text == "\xE2\x82\xAC" || text == "\xF0\x9F\x98\x80" ||
                         text ==
                             "\xEF\xBB\xBF"
                             "A";
    EXPECT_EQ(msgbase::is_utf8(c.utf8), c.ok || outside) << c.utf8;
    if (c.ok) {
      EXPECT_EQ(out, c.cp437) << c.utf8;
    }
  }
}

}  // namespace
