// The message record: field appends, lengths, release, subject checksum.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "msgbase/msgbase.h"

namespace msgbase {
namespace {

// Tests build a MessageRecord through the two append calls and check the lengths and offsets it
// reports. Header fields pass through add_text or msg_add_header_field, which keep field_heads,
// field_data and header_field_count in step; data fields only declare a length and get a running
// offset. Header length starts at 70 and grows by 10 for a data field and by 4 plus its bytes for
// a header field. msg_free then empties the record apart from its index, header and position.
int16_t add_text(MessageRecord& msg, uint16_t type, const std::string& text) {
  return msg_add_header_field(msg, type, static_cast<uint16_t>(text.size()), text.data());
}

TEST(Message, NoticeHeaderLength) {
  MessageRecord msg;
  ASSERT_EQ(msg_add_data_field(msg, DF_TEXT_BODY, 502), 0);
  const std::string texts[] = {"Sysop", "1", "Jane Doe", "42", "Your account expires"};
  const uint16_t types[] = {HF_SENDER, HF_SENDER_EXT, HF_RECIPIENT, HF_RECIPIENT_EXT, HF_SUBJECT};
  size_t sum = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(add_text(msg, types[i], texts[i]), 0);
    sum += texts[i].size();
  }
  // 100 is 70 + 10 for the data field + 5 * 4 for the field heads. The texts add 5 + 1 + 8 + 2 +
  // 20 = 36, so the length is 136.
  EXPECT_EQ(msg_header_length(msg), 100 + sum);
  EXPECT_EQ(msg.header_field_count, 5);
  ASSERT_EQ(msg.field_heads.size(), 5u);
  EXPECT_EQ(msg.field_heads[2].type, HF_RECIPIENT);
  EXPECT_EQ(msg.field_heads[2].length, 8);
  EXPECT_EQ(std::string(msg.field_data[2].begin(), msg.field_data[2].end()), "Jane Doe");
  EXPECT_EQ(msg.field_data[2].size(), 8u) << "no terminator is stored";
}

TEST(Message, FieldDataIsCopied) {
  MessageRecord msg;
  char buf[] = {'a', 0, 'b'};
  ASSERT_EQ(msg_add_header_field(msg, 0x99, 3, buf), 0);
  buf[0] = 'z';
  const std::vector<uint8_t> expect = {'a', 0, 'b'};
  EXPECT_EQ(msg.field_data[0], expect);
}

TEST(Message, EmptyFieldIsHeadOnly) {
  MessageRecord msg;
  ASSERT_EQ(msg_add_header_field(msg, HF_SUBJECT, 0, nullptr), 0);
  EXPECT_EQ(msg.header_field_count, 1);
  EXPECT_TRUE(msg.field_data[0].empty());
  EXPECT_EQ(msg_header_length(msg), 74);
}

TEST(Message, MissingDataIsRefusedAndRecordUnchanged) {
  MessageRecord msg;
  ASSERT_EQ(add_text(msg, HF_SENDER, "a"), 0);
  // A length of 5 with a null pointer gives 4, while the empty field above may pass null because
  // there is nothing to copy.
  EXPECT_EQ(msg_add_header_field(msg, HF_SUBJECT, 5, nullptr), 4);
  EXPECT_EQ(msg.header_field_count, 1);
  EXPECT_EQ(msg.field_heads.size(), 1u);
  EXPECT_EQ(msg.field_data.size(), 1u);
  EXPECT_EQ(msg_header_length(msg), 75);
}

TEST(Message, DataFieldOffsetsAreRunningSums) {
  MessageRecord msg;
  for (uint32_t len : {10u, 20u, 30u}) ASSERT_EQ(msg_add_data_field(msg, DF_TEXT_BODY, len), 0);
  EXPECT_EQ(msg.header.data_field_count, 3);
  ASSERT_EQ(msg.data_fields.size(), 3u);
  EXPECT_EQ(msg.data_fields[0].offset, 0u);
  EXPECT_EQ(msg.data_fields[1].offset, 10u);
  EXPECT_EQ(msg.data_fields[2].offset, 30u);
  EXPECT_EQ(msg.data_fields[2].length, 30u);
  EXPECT_EQ(msg_data_length(msg), 60u);
  EXPECT_EQ(msg_header_length(msg), 100);
}

TEST(Message, HeaderLengthIsSixteenBits) {
  MessageRecord msg;
  const std::string big(40000, 'x');
  ASSERT_EQ(add_text(msg, 1, big), 0);
  ASSERT_EQ(add_text(msg, 2, big), 0);
  // The sum is 70 + 80008 = 80078, which wraps at 65536 to 14542.
  EXPECT_EQ(msg_header_length(msg), static_cast<uint16_t>(70 + 2 * (4 + 40000)));
}

TEST(Message, FreeKeepsOnlyIndexHeaderAndPosition) {
  MessageRecord msg;
  msg.index.number = 7;
  msg.header.number = 7;
  msg.header.data_offset = 512;
  msg.index_position = 3;
  ASSERT_EQ(msg_add_data_field(msg, DF_TEXT_BODY, 10), 0);
  ASSERT_EQ(add_text(msg, HF_SUBJECT, "s"), 0);
  msg.subject = "s";
  msg.to_code = 5;
  msg.from_route.kind = 2;
  msg_free(msg);
  EXPECT_EQ(msg.header_field_count, 0);
  EXPECT_TRUE(msg.field_heads.empty());
  EXPECT_TRUE(msg.field_data.empty());
  EXPECT_TRUE(msg.data_fields.empty());
  // Zero capacity means the storage itself was given back; a plain clear() would normally keep it.
  EXPECT_EQ(msg.field_heads.capacity(), 0u);
  EXPECT_EQ(msg.subject, nullptr);
  EXPECT_EQ(msg.to_code, 0);
  EXPECT_EQ(msg.from_route.kind, 0);
  EXPECT_EQ(msg.index.number, 7u);
  EXPECT_EQ(msg.header.data_offset, 512u);
  EXPECT_EQ(msg.index_position, 3u);
}

TEST(Message, Crc16Text) {
  struct Case {
    const char* text;
    uint16_t crc;
  };
  const Case cases[] = {{"", 0x0000}, {"abc", 0x9DD6}, {"123456789", 0x31C3}, {"a", 0x7C87}};
  for (const Case& c : cases) EXPECT_EQ(crc16_text(c.text), c.crc) << c.text;
}

}  // namespace
}  // namespace msgbase
