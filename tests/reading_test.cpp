// Reading the way a tool does: the header cursor, open_message and the
// streamed text, and posting with extra header fields.
#include "msgbase/reading.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "msgbase/post.h"
#include "tests/support/base_builder.h"
#include "tests/support/temp_dir.h"

namespace msgbase {
namespace {

using testing_support::BaseShape;
using testing_support::Bytes;
using testing_support::bytes_of;
using testing_support::DataFieldSpec;
using testing_support::FieldSpec;
using testing_support::text_message;

class ReadingTest : public ::testing::Test {
 protected:
  void TearDown() override { base_close(base_); }
  void open(const BaseShape& shape) {
    testing_support::build_base(path_, shape);
    base_.path = path_;
    ASSERT_EQ(base_open_read_only(base_, 0), OPEN_OK);
  }
  std::string file(const char* ext) const { return testing_support::base_file(path_, ext); }

  testing_support::TempDir dir_;
  std::string path_ = dir_.file("MAIL");
  OpenBase base_;
};

// What one position gives: the outcome, the number and the cause.
struct Seen {
  int16_t outcome;
  uint32_t number;
  std::string cause;
  bool operator==(const Seen& o) const {
    return outcome == o.outcome && number == o.number && cause == o.cause;
  }
};

// Each position looked up on its own, as a tool did before the cursor.
std::vector<Seen> one_by_one(OpenBase& base, uint32_t count) {
  std::vector<Seen> out;
  for (uint32_t pos = 0; pos < count; ++pos) {
    MessageRecord msg;
    ScopedRecord guard(msg);
    msg.index_position = pos;
    if (find_index_entry(base, msg) != FIND_OK) {
      out.push_back({CURSOR_NO_INDEX_ENTRY, 0, cause_text(base.failure)});
    } else if (read_message_header(base, msg) != READ_OK) {
      out.push_back({CURSOR_NO_HEADER, msg.index.number, cause_text(base.failure)});
    } else {
      out.push_back({CURSOR_ENTRY, msg.index.number, ""});
    }
  }
  return out;
}

std::vector<Seen> by_cursor(OpenBase& base, uint32_t count) {
  std::vector<Seen> out;
  HeaderCursor cursor(base, count);
  for (int16_t r; (r = cursor.next()) != CURSOR_END;) {
    EXPECT_EQ(cursor.position(), out.size());
    out.push_back({r, r == CURSOR_NO_INDEX_ENTRY ? 0 : cursor.record().index.number,
                   r == CURSOR_ENTRY ? "" : cause_text(base.failure)});
    if (r == CURSOR_ENTRY) {
      EXPECT_NE(cursor.record().subject.data, nullptr);
    }
  }
  return out;
}

BaseShape numbered(uint32_t count) {
  BaseShape shape;
  for (uint32_t n = 1; n <= count; ++n) {
    // Holes in the numbering: every third number is missing.
    const uint32_t number = n + n / 2;
    shape.messages.push_back(text_message(number, "From", "To", "S" + std::to_string(n), "x"));
  }
  return shape;
}

// The cursor gives, position by position, what looking each one up gives,
// across chunk boundaries, damaged headers and an index that ends early.
TEST_F(ReadingTest, CursorMatchesLookupsOneByOne) {
  struct Case {
    const char* name;
    uint32_t messages;
    uint32_t damaged;    // a message whose header signature is broken (0: none)
    uint64_t cut_index;  // P.SID cut to this many bytes (0: whole)
    uint32_t extra;      // positions asked beyond the messages
  };
  const Case cases[] = {
      {"sound with holes", 5, 0, 0, 0},
      {"across chunks, damage in the second", 2100, 1500, 0, 0},
      {"torn entry in the second chunk", 1030, 0, 20 * 1027 + 7, 0},
      {"count beyond the index", 3, 2, 0, 2},
      {"empty", 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseShape shape = numbered(c.messages);
    open(shape);
    base_close(base_);
    if (c.damaged != 0) {
      const auto at = testing_support::layout(shape)[c.damaged - 1].header_offset;
      testing_support::set_byte(file("SHD"), at, 0x00);
    }
    if (c.cut_index != 0) testing_support::cut_file(file("SID"), c.cut_index);
    ASSERT_EQ(base_open_read_only(base_, 0), OPEN_OK);
    const uint32_t count = c.messages + c.extra;
    const std::vector<Seen> expected = one_by_one(base_, count);
    EXPECT_EQ(by_cursor(base_, count), expected);
    size_t problems = 0;
    for (const Seen& s : expected) problems += s.outcome != CURSOR_ENTRY;
    EXPECT_EQ(problems, (c.damaged != 0) + c.extra + (c.cut_index != 0 ? c.messages - 1027 : 0));
  }
}

// The text a field-by-field read of the record gives.
std::string text_by_fields(OpenBase& base, const MessageRecord& msg) {
  std::string text;
  for (size_t i = 0; i < msg.data_fields.size(); ++i) {
    if (msg.data_fields[i].type != DF_TEXT_BODY) continue;
    std::vector<uint8_t> bytes;
    if (read_data_field(base, msg, i, bytes) != DATA_OK) break;
    if (bytes.size() > 2) text.append(bytes.begin() + 2, bytes.end());
  }
  return text;
}

std::string streamed(MessageText& text, size_t piece, int64_t* last = nullptr) {
  std::string out;
  std::vector<char> buffer(piece);
  int64_t n;
  while ((n = text.read(buffer.data(), buffer.size())) > 0) out.append(buffer.data(), n);
  if (last) *last = n;
  return out;
}

// A message with several text fields among others, one of them large, read
// in pieces of odd sizes, gives the bytes a field-by-field read gives; a
// field outside P.SDT stops the text before it, as such a read does.
TEST_F(ReadingTest, StreamedTextEqualsTheStoredFields) {
  Bytes body;
  auto add = [&body](const std::string& text) {
    const uint32_t at = static_cast<uint32_t>(body.size());
    body.push_back(0);
    body.push_back(0);
    body.insert(body.end(), text.begin(), text.end());
    return DataFieldSpec{DF_TEXT_BODY, at, static_cast<uint32_t>(text.size() + 2)};
  };
  std::string large(3 * 1000 * 1000 + 17, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 + i / 977);
  const DataFieldSpec first = add("first part\r\n");
  const DataFieldSpec big = add(large);
  const DataFieldSpec other{0x1234, 0, 40};  // not text: left out
  const DataFieldSpec last = add("\x01the end\xff");
  const DataFieldSpec prefix_only{DF_TEXT_BODY, 0, 2};

  struct Case {
    const char* name;
    std::vector<DataFieldSpec> fields;
    int16_t check;
  };
  const DataFieldSpec outside{DF_TEXT_BODY, 0x70000000, 10};
  const Case cases[] = {
      {"several fields", {first, other, big, prefix_only, last}, DATA_OK},
      {"a field outside the file", {first, last, outside, big}, DATA_OUTSIDE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseShape shape;
    shape.messages.push_back(text_message(7, "From", "To", "Subject", ""));
    shape.messages[0].data_fields = c.fields;
    shape.messages[0].body = body;
    open(shape);
    MessageRecord msg;
    ScopedRecord guard(msg);
    ASSERT_EQ(open_message(base_, 7, msg, 0), MESSAGE_OK);
    const std::string expected = text_by_fields(base_, msg);
    for (size_t piece : {size_t{1} << 16, size_t{997}}) {
      MessageText text(base_, msg);
      EXPECT_EQ(text.check(), c.check);
      int64_t end = 1;
      EXPECT_TRUE(streamed(text, piece, &end) == expected);
      EXPECT_EQ(end, 0);
    }
    base_close(base_);
  }
}

// P.SDT shrinking between the check and the read is a short read, named so.
TEST_F(ReadingTest, TextCutShortAfterTheCheckIsAShortRead) {
  BaseShape shape;
  shape.messages.push_back(text_message(1, "From", "To", "Subject", std::string(5000, 'a')));
  open(shape);
  MessageRecord msg;
  ScopedRecord guard(msg);
  ASSERT_EQ(open_message(base_, 1, msg, 0), MESSAGE_OK);
  MessageText text(base_, msg);
  ASSERT_EQ(text.check(), DATA_OK);
  testing_support::cut_file(file("SDT"), 1000);
  int64_t end = 0;
  EXPECT_EQ(streamed(text, 4096, &end).size(), 0u);
  EXPECT_EQ(end, -1);
  EXPECT_EQ(base_.failure.step, Step::read_data);
  EXPECT_NE(describe(base_.failure).find("short read"), std::string::npos)
      << describe(base_.failure);
}

TEST_F(ReadingTest, OpenMessageTellsMissingFromUnreadable) {
  BaseShape shape = numbered(3);
  open(shape);
  base_close(base_);
  testing_support::set_byte(file("SHD"), testing_support::layout(shape)[1].header_offset, 0);
  ASSERT_EQ(base_open_read_only(base_, 0), OPEN_OK);
  MessageRecord msg;
  ScopedRecord guard(msg);
  EXPECT_EQ(open_message(base_, 2, msg, 0), MESSAGE_NOT_FOUND);  // a hole
  EXPECT_EQ(open_message(base_, 3, msg, 0), MESSAGE_UNREADABLE);
  EXPECT_EQ(base_.failure.step, Step::read_header);
  EXPECT_EQ(open_message(base_, 4, msg, 0), MESSAGE_OK);
  EXPECT_EQ(msg.index_position, 2u);
  EXPECT_EQ(count_index_entries(base_), 3);
}

// Extra fields follow the five of every text message, in order, and read
// back as written; one too long is refused before anything is reserved.
TEST_F(ReadingTest, PostedExtraFieldsReadBack) {
  BaseShape empty;
  testing_support::build_base(path_, empty);
  testing_support::write_text(dir_.file("body"), "Hello\r\n");
  const int fd = ::open(dir_.file("body").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  TextMessage m;
  m.to = "User";
  m.from = "Sysop";
  m.subject = "Notice";
  m.extra_fields = {{0x7F00, "seen-by 1"}, {0x7F01, std::string("\0\x01\xfe", 3)}, {0x7F02, ""}};
  const PostResult posted = post_text_message(path_, m, fd, 0);
  ASSERT_TRUE(posted.ok()) << describe(posted.failure);

  const size_t table = testing_support::read_file(file("SDA")).size();
  m.extra_fields.push_back({0x7F03, std::string(70000, 'x')});
  const PostResult refused = post_text_message(path_, m, fd, 0);
  ::close(fd);
  EXPECT_EQ(refused.failure.step, Step::compose);
  EXPECT_EQ(testing_support::read_file(file("SDA")).size(), table);  // nothing reserved

  base_.path = path_;
  ASSERT_EQ(base_open_read_only(base_, 0), OPEN_OK);
  EXPECT_EQ(count_index_entries(base_), 1);
  MessageRecord msg;
  ScopedRecord guard(msg);
  ASSERT_EQ(open_message(base_, posted.number, msg, 0), MESSAGE_OK);
  ASSERT_EQ(msg.field_heads.size(), 8u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ExtraField& want = m.extra_fields[i];
    EXPECT_EQ(msg.field_heads[5 + i].type, want.type);
    EXPECT_EQ(std::string(msg.field_data[5 + i].begin(), msg.field_data[5 + i].end() - 1),
              want.data);
  }
  EXPECT_EQ(msg.subject.view(), "Notice");
  MessageText text(base_, msg);
  EXPECT_EQ(streamed(text, 3), "Hello\r\n");
}

}  // namespace
}  // namespace msgbase
