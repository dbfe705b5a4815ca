// Reading a base: index lookups, the header lock, loading headers and data.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "platform/file.h"
#include "platform/syscalls.h"
#include "tests/support/base_builder.h"
#include "tests/support/faults.h"
#include "tests/support/temp_dir.h"

namespace msgbase {
namespace {

using testing_support::BaseShape;
using testing_support::Bytes;
using testing_support::bytes_of;
using testing_support::FieldSpec;
using testing_support::MessageShape;
using testing_support::text_message;

// Records the offsets of every pread made on one descriptor while alive.
class PreadLog {
 public:
  // Installs the hook and starts with an empty list of offsets. The hook is a lambda without
  // captures, since the table holds a plain function pointer, so what it needs lives in static
  // members. These are shared by all PreadLog objects: keep one alive at a time.
  explicit PreadLog(int fd) {
    fd_ = fd;
    offsets_.clear();
    real_ = override_.real().pread;
    override_.table().pread = [](int f, void* b, size_t n, off_t o) -> ssize_t {
      if (f == fd_) offsets_.push_back(o);
      return real_(f, b, n, o);
    };
  }
  // Probe positions: offsets in 20-byte entries.
  std::vector<int64_t> entries() const {
    // Whole division names the entry a read starts in: offset 40 gives entry 2, and so would any
    // offset up to 59.
    std::vector<int64_t> out;
    for (off_t o : offsets_) out.push_back(o / 20);
    return out;
  }

 private:
  testing_support::SyscallOverride override_;  // puts pread back
  static inline int fd_ = -1;
  static inline std::vector<off_t> offsets_;
  static inline ssize_t (*real_)(int, void*, size_t, off_t) = nullptr;
};

// Holds one base at a path in a fresh temporary directory. A test may call open() more than once;
// each call builds the new shape at the same path and opens it again.
class ReadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    base_close(base_);
    platform::reset_syscalls();
  }

  // Builds `shape` at P and opens it.
  void open(const BaseShape& shape) {
    // Kept so that record_for() and the tests can ask layout() where each header and data block of
    // the base now on disk lies.
    spec_ = shape;
    testing_support::build_base(path_, shape);
    reopen();
  }
  void reopen() {
    // Runs before the first base_open too, when base_ has not been opened yet, so base_close has
    // to accept a base in that state.
    base_close(base_);
    base_.path = path_;
    ASSERT_EQ(base_open(base_, 0), OPEN_OK);
  }
  std::string file(const char* ext) const { return testing_support::base_file(path_, ext); }

  // A record whose index entry names message `i` of the shape.
  MessageRecord record_for(size_t i) const {
    // Only the header offset is filled in, because that is what the header lock and
    // read_message_header go by here. The index position stays at its default unless a test sets
    // it.
    MessageRecord msg;
    msg.index.header_offset = testing_support::layout(spec_)[i].header_offset;
    return msg;
  }

  // Gives one small message per number, in the order passed. The numbers must ascend, since the
  // lookup by number halves its way through the index and relies on sorted entries.
  static BaseShape numbered(std::vector<uint32_t> numbers) {
    BaseShape shape;
    for (uint32_t n : numbers) {
      shape.messages.push_back(text_message(n, "From " + std::to_string(n), "To", "Subj", "x"));
    }
    return shape;
  }

  testing_support::TempDir dir_;
  std::string path_ = dir_.file("MAIL");
  BaseShape spec_;
  OpenBase base_;
};

// Checks capacity, not size: a vector that was only cleared still owns its block and would fail
// here. The text and route pointers must be null as well, since they would otherwise point into
// released field data.
bool holds_no_memory(const MessageRecord& m) {
  return m.field_heads.capacity() == 0 && m.field_data.capacity() == 0 &&
         m.data_fields.capacity() == 0 && m.header_field_count == 0 && m.to_name == nullptr &&
         m.to_ext == nullptr && m.from_name == nullptr && m.from_ext == nullptr &&
         m.third_name == nullptr && m.third_ext == nullptr && m.subject == nullptr &&
         m.to_route.data == nullptr && m.from_route.data == nullptr &&
         m.third_route.data == nullptr;
}

// ------------------------------------------------------------ index lookups

TEST_F(ReadTest, LookupByNumberProbesInHalvingSteps) {
  open(numbered({1, 2, 4}));
  base_.index->set_buffer(0);  // every probe is one read of the file
  struct Case {
    uint32_t key;
    int16_t result;
    std::vector<int64_t> probes;
    uint32_t position;
  };
  // The entries 1, 2, 4 sit at positions 0, 1, 2. Key 3 probes position 1 (2, too small), then 2
  // (4, too large), then 1 again before giving up. Key 5 goes 1, 2, 3, where 3 lies past the end
  // and reads nothing. Key 0xFFFFFFFF must take the same path as 5; compared as signed it would be
  // -1 and turn down to position 0.
  const Case cases[] = {
      {3, 1, {1, 2, 1}, 0}, {5, 1, {1, 2, 3}, 0}, {4, 0, {1, 2}, 2},
      {2, 0, {1}, 1},       {1, 0, {1, 0}, 0},    {0xFFFFFFFF, 1, {1, 2, 3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    MessageRecord msg;
    msg.header.number = c.key;
    // Marker values: a lookup that fails must leave both as they are, and one that succeeds must
    // overwrite the position.
    msg.index_position = 77;
    msg.index.to_key = 0xBEEF;
    PreadLog log(base_.index->fd());
    EXPECT_EQ(find_index_entry(base_, msg), c.result);
    EXPECT_EQ(log.entries(), c.probes);
    if (c.result == 0) {
      EXPECT_EQ(msg.index_position, c.position);
      EXPECT_EQ(msg.index.number, c.key);
      EXPECT_EQ(msg.index.header_offset, testing_support::layout(spec_)[c.position].header_offset);
    } else {
      EXPECT_EQ(msg.index_position, 77u);  // a failed lookup leaves the record alone
      EXPECT_EQ(msg.index.to_key, 0xBEEF);
    }
  }
}

TEST_F(ReadTest, LookupByNumberFindsEveryEntryOfALargerIndex) {
  std::vector<uint32_t> numbers;
  // Gives 66 entries, 3 to 198, so the count is not a power of two and the halving steps do not
  // divide evenly.
  for (uint32_t n = 3; n < 200; n += 3) numbers.push_back(n);
  open(numbered(numbers));
  for (uint32_t key = 1; key < 203; ++key) {
    MessageRecord msg;
    msg.header.number = key;
    const int16_t r = find_index_entry(base_, msg);
    // Number 9 is the third entry, at position 9 / 3 - 1 = 2. The keys tried also fall below the
    // first entry, between entries and past the last one; 201 is a multiple of 3 but was never
    // added, hence the second condition.
    if (key % 3 == 0 && key < 200) {
      ASSERT_EQ(r, 0) << key;
      EXPECT_EQ(msg.index_position, key / 3 - 1);
      EXPECT_EQ(msg.index.number, key);
    } else {
      ASSERT_EQ(r, 1) << key;
    }
  }
}

TEST_F(ReadTest, LookupByPosition) {
  open(numbered({10, 20, 30}));
  for (uint32_t pos = 0; pos < 3; ++pos) {
    // The message number is left at its default, which makes find_index_entry go by index_position
    // instead of searching.
    MessageRecord msg;
    msg.index_position = pos;
    ASSERT_EQ(find_index_entry(base_, msg), 0);
    EXPECT_EQ(msg.index.number, 10 * (pos + 1));
    EXPECT_EQ(msg.index_position, pos);
  }
  MessageRecord past;
  // Three entries have positions 0 to 2, so 3 is the first position with nothing to read.
  past.index_position = 3;
  EXPECT_EQ(find_index_entry(base_, past), 1);
}

// 45 bytes are two entries of 20 and a tail of 5. A search by number and the read of the last
// entry must disregard the tail, while a lookup by position fails on it but still hands over the
// bytes it got.
TEST_F(ReadTest, IndexOf45BytesHoldsTwoSearchableEntries) {
  BaseShape shape = numbered({1, 2, 3});
  shape.messages[2].to_key = 0x1111;
  shape.messages[2].from_key = 0x2222;
  shape.messages[2].subject_crc = 0x3344;
  open(shape);
  testing_support::cut_file(file("SID"), 45);

  for (uint32_t key : {1u, 2u}) {
    MessageRecord msg;
    msg.header.number = key;
    EXPECT_EQ(find_index_entry(base_, msg), 0) << key;
  }
  MessageRecord third;
  // The third entry starts at byte 40 and its number at byte 52, past the cut, so the search
  // cannot match it.
  third.header.number = 3;
  EXPECT_EQ(find_index_entry(base_, third), 1);

  // By position, a short read replaces only the bytes it got.
  MessageRecord partial;
  partial.index_position = 2;
  // The five bytes of the tail are both keys and the low byte of subject_crc. Of 0x3344, stored
  // low byte first, only 0x44 arrives and the high byte keeps its 0xAA, which gives 0xAA44. The
  // number lies further on and keeps its marker.
  partial.index.subject_crc = 0xAAAA;
  partial.index.number = 0xCCCC;
  EXPECT_EQ(find_index_entry(base_, partial), 1);
  EXPECT_EQ(partial.index.to_key, 0x1111);
  EXPECT_EQ(partial.index.from_key, 0x2222);
  EXPECT_EQ(partial.index.subject_crc, 0xAA44);
  EXPECT_EQ(partial.index.number, 0xCCCCu);

  // The last whole entry, bytes 20 to 39: the 5-byte tail is no entry.
  IndexEntry last;
  ASSERT_EQ(read_last_index_entry(base_, last), 0);
  const Bytes sid = testing_support::read_file(file("SID"));
  const IndexEntry expected = decode_index_entry(sid.data() + 20);
  EXPECT_EQ(last.header_offset, expected.header_offset);
  EXPECT_EQ(last.number, expected.number);
  EXPECT_EQ(last.time, expected.time);
  EXPECT_EQ(last.to_key, expected.to_key);
}

TEST_F(ReadTest, ShortIndexes) {
  open(numbered({5}));
  struct Case {
    uint64_t length;
    int16_t last_result;
    int16_t lookup_result;
  };
  // The lengths only go down, because each cut works on the file the previous case left. At 20
  // bytes the single entry is whole; at 19 there is no entry, which read_last_index_entry reports
  // as -1 and the lookup as 1.
  for (const Case& c : {Case{20, 0, 0}, Case{19, -1, 1}, Case{0, -1, 1}}) {
    SCOPED_TRACE(c.length);
    testing_support::cut_file(file("SID"), c.length);
    IndexEntry last;
    EXPECT_EQ(read_last_index_entry(base_, last), c.last_result);
    MessageRecord msg;
    msg.header.number = 5;
    EXPECT_EQ(find_index_entry(base_, msg), c.lookup_result);
    if (c.lookup_result == 0) {
      EXPECT_EQ(msg.index_position, 0u);
      EXPECT_EQ(last.number, 5u);
      EXPECT_EQ(last.header_offset, 32u);
    }
  }
}

TEST_F(ReadTest, FailedReadsOfTheIndex) {
  open(numbered({1, 2, 3}));
  {
    // Makes the first pread from here on fail with EIO. read_last_index_entry answers -2 for this,
    // apart from the -1 it gives for an index without a whole entry.
    testing_support::InjectFault fault(testing_support::Call::pread, 1, EIO);
    IndexEntry last;
    EXPECT_EQ(read_last_index_entry(base_, last), -2);
  }
  {
    testing_support::InjectFault fault(testing_support::Call::pread, 1, EIO);
    MessageRecord msg;
    msg.header.number = 2;
    // The lookup has no separate result for a failed read: 1 also means that the number was not
    // found.
    EXPECT_EQ(find_index_entry(base_, msg), 1);
  }
  // The error left on the stream does not spoil the next call.
  MessageRecord msg;
  msg.header.number = 2;
  EXPECT_EQ(find_index_entry(base_, msg), 0);
  IndexEntry last;
  EXPECT_EQ(read_last_index_entry(base_, last), 0);
  EXPECT_EQ(last.number, 3u);
}

TEST_F(ReadTest, LookupSeesEntriesWrittenByAnotherProgram) {
  open(numbered({1}));
  MessageRecord msg;
  msg.header.number = 2;
  EXPECT_EQ(find_index_entry(base_, msg), 1);
  // A zeroed entry with only its number set, at byte 12. It is appended straight to the file and
  // not through base_, so the second lookup succeeds only if it does not rely on the contents or
  // length seen by the first.
  Bytes entry(20, 0);
  put_u32(entry.data() + 12, 2);
  testing_support::append_bytes(file("SID"), entry);
  EXPECT_EQ(find_index_entry(base_, msg), 0);
  EXPECT_EQ(msg.index_position, 1u);
}

// ------------------------------------------------------------ header lock

TEST_F(ReadTest, HeaderLockCoversTheFixedHeaderOnly) {
  open(numbered({1, 2}));
  // A second open of the same base in the same process. The two must refuse each other's locks,
  // which ordinary POSIX record locks would not do, since those belong to the process as a whole.
  OpenBase other;
  other.path = path_;
  ASSERT_EQ(base_open(other, 0), OPEN_OK);
  // The second message is used so that the byte before its header belongs to the file as well and
  // can be tried for a lock.
  const MessageRecord msg = record_for(1);
  const uint32_t at = msg.index.header_offset;

  ASSERT_EQ(lock_message_header(base_, msg, 0), 0);
  EXPECT_EQ(lock_message_header(other, msg, 0), -1);
  const int fd = other.header->fd();
  // The fixed header is 70 bytes, at + 0 to at + 69. Its first and last bytes must be refused,
  // while its neighbours at - 1 and at + 70 must be free.
  EXPECT_EQ(platform::lock_region(fd, at + 69, 1), platform::Result::denied);
  EXPECT_EQ(platform::lock_region(fd, at, 1), platform::Result::denied);
  EXPECT_EQ(platform::lock_region(fd, at + 70, 1), platform::Result::ok);
  EXPECT_EQ(platform::lock_region(fd, at - 1, 1), platform::Result::ok);
  EXPECT_EQ(base_lock_status(other, 0), 0);  // the status region stays free
  base_unlock_status(other);
  platform::unlock_region(fd, at + 70, 1);
  platform::unlock_region(fd, at - 1, 1);

  EXPECT_EQ(unlock_message_header(base_, msg), 0);
  EXPECT_EQ(lock_message_header(other, msg, 0), 0);
  EXPECT_EQ(unlock_message_header(other, msg), 0);
  // TearDown closes only base_, so a test that opens a second base closes it itself.
  base_close(other);
}

TEST_F(ReadTest, NegativeTimeoutKeepsWaitingForTheHeaderLock) {
  open(numbered({1}));
  OpenBase other;
  other.path = path_;
  ASSERT_EQ(base_open(other, 0), OPEN_OK);
  const MessageRecord msg = record_for(0);
  ASSERT_EQ(lock_message_header(base_, msg, 0), 0);
  // A time-out of -1 compared signed would give up at once; widened
  // unsigned it lasts 4,294,967,295 seconds, past a day of the fake clock.
  constexpr int64_t kDay = int64_t{86400} * 1000000000;
  // Takes the place of real time, so a wait of more than a day ends at once. The callback runs
  // after each pause of the waiting lock call and is the only thing that can release the lock, as
  // both bases belong to this one thread.
  testing_support::FakeClock clock;
  bool released = false;
  clock.after_pause([&] {
    clock.advance(kDay / 24);  // each attempt an hour after the one before
    if (!released && clock.elapsed_ns() > kDay) released = unlock_message_header(base_, msg) == 0;
  });
  EXPECT_EQ(lock_message_header(other, msg, -1), 0);
  // Shows that the lock was granted only after base_ gave it up, and so that the waiter was still
  // trying after a full day.
  EXPECT_TRUE(released);
  unlock_message_header(other, msg);
  base_close(other);
}

// ------------------------------------------------------------ headers

Bytes u16_bytes(uint16_t v) {
  // Low byte first, as the base stores its numbers: 0x1234 becomes 0x34, 0x12.
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

TEST_F(ReadTest, EveryHeaderFieldTypeIsReadBack) {
  MessageShape m;
  m.number = 7;
  m.attr = 0x0102;
  m.written_time = 1000000001;
  m.imported_time = 1000000002;
  m.written_zone = ZONE_EAST | 60;
  m.imported_zone = ZONE_US | ZONE_DAYLIGHT | 300;
  m.fields = {
      {HF_SENDER, bytes_of("Alice")},
      {HF_SENDER_CODE, u16_bytes(0x1234)},
      {HF_SENDER_ROUTE_KIND, u16_bytes(0x0005)},
      {HF_SENDER_ROUTE, bytes_of("srt")},
      {HF_SENDER_EXT, bytes_of("17")},
      {HF_THIRD, bytes_of("Carol")},
      {HF_THIRD_CODE, u16_bytes(0x2345)},
      {HF_THIRD_ROUTE_KIND, u16_bytes(0x0006)},
      {HF_THIRD_ROUTE, bytes_of("trt")},
      {HF_THIRD_EXT, bytes_of("33")},
      {0x0099, bytes_of("unknown")},
      {HF_RECIPIENT, bytes_of("Bob")},
      {HF_RECIPIENT_CODE, u16_bytes(0x3456)},
      {HF_RECIPIENT_ROUTE_KIND, u16_bytes(0x0007)},
      {HF_RECIPIENT_ROUTE, bytes_of("rrt")},
      {HF_RECIPIENT_EXT, bytes_of("42")},
      {HF_SENDER_END, {}},
      {HF_SUBJECT, bytes_of("Hello")},
      {0xFFFF, {}},
  };
  // The length is given because the text starts with NULs and would otherwise end up empty. Two
  // NULs and "first part" make 12 bytes, ", second" makes 8; the two descriptors below split the
  // 20 bytes at 12.
  m.body = bytes_of(std::string("\0\0first part, second", 20));
  m.data_fields = {{DF_TEXT_BODY, 0, 12}, {0x55, 12, 8}};
  BaseShape shape;
  // The message under test comes second, so its header and data offsets differ from those of the
  // first, and a reader that ignored them would return the wrong message.
  shape.messages = {text_message(1, "a", "b", "c", "d"), m};
  open(shape);

  MessageRecord msg = record_for(1);
  msg.index_position = 1;
  ASSERT_EQ(read_message_header(base_, msg), READ_OK);
  const testing_support::Placement at = testing_support::layout(shape)[1];
  EXPECT_EQ(msg.index.header_offset, at.header_offset);
  EXPECT_EQ(msg.index_position, 1u);
  EXPECT_EQ(msg.header.signature, kHeaderSignature);
  EXPECT_EQ(msg.header.version, kHeaderVersion);
  EXPECT_EQ(msg.header.number, 7u);
  EXPECT_EQ(msg.header.attr, 0x0102);
  EXPECT_EQ(msg.header.written_time, 1000000001u);
  EXPECT_EQ(msg.header.imported_time, 1000000002u);
  EXPECT_EQ(msg.header.written_zone, ZONE_EAST | 60);
  EXPECT_EQ(msg.header.imported_zone, ZONE_US | ZONE_DAYLIGHT | 300);
  EXPECT_EQ(msg.header.data_offset, at.data_offset);

  EXPECT_STREQ(msg.from_name, "Alice");
  EXPECT_EQ(msg.from_code, 0x1234);
  EXPECT_EQ(msg.from_route.kind, 5);
  EXPECT_STREQ(reinterpret_cast<const char*>(msg.from_route.data), "srt");
  EXPECT_STREQ(msg.from_ext, "17");
  EXPECT_STREQ(msg.third_name, "Carol");
  EXPECT_EQ(msg.third_code, 0x2345);
  EXPECT_EQ(msg.third_route.kind, 6);
  EXPECT_STREQ(reinterpret_cast<const char*>(msg.third_route.data), "trt");
  EXPECT_STREQ(msg.third_ext, "33");
  EXPECT_STREQ(msg.to_name, "Bob");
  EXPECT_EQ(msg.to_code, 0x3456);
  EXPECT_EQ(msg.to_route.kind, 7);
  EXPECT_STREQ(reinterpret_cast<const char*>(msg.to_route.data), "rrt");
  EXPECT_STREQ(msg.to_ext, "42");
  EXPECT_STREQ(msg.subject, "Hello");

  // Every field, known or not, in disk order with a NUL after its bytes.
  ASSERT_EQ(msg.header_field_count, m.fields.size());
  ASSERT_EQ(msg.field_heads.size(), m.fields.size());
  ASSERT_EQ(msg.field_data.size(), m.fields.size());
  for (size_t i = 0; i < m.fields.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(msg.field_heads[i].type, m.fields[i].type);
    EXPECT_EQ(msg.field_heads[i].length, m.fields[i].bytes.size());
    Bytes expected = m.fields[i].bytes;
    expected.push_back(0);
    EXPECT_EQ(msg.field_data[i], expected);
  }
  // The subject is field 17 counted from 0. The text member points at the bytes held in field_data
  // and has no copy of its own, so it is valid only as long as that array is left alone.
  EXPECT_EQ(msg.subject, reinterpret_cast<const char*>(msg.field_data[17].data()));

  ASSERT_EQ(msg.header.data_field_count, 2);
  ASSERT_EQ(msg.data_fields.size(), 2u);
  EXPECT_EQ(msg.data_fields[1].type, 0x55);
  EXPECT_EQ(msg.data_fields[1].offset, 12u);
  EXPECT_EQ(msg.data_fields[1].length, 8u);
  EXPECT_EQ(msg_data_length(msg), 20u);

  std::vector<uint8_t> data;
  ASSERT_EQ(read_data_field(base_, msg, 1, data), 0);
  EXPECT_EQ(data, bytes_of(", second"));
  ASSERT_EQ(read_data_field(base_, msg, 0, data), 0);
  EXPECT_EQ(data, bytes_of(std::string("\0\0first part", 12)));

  // Reading into a record that holds arrays replaces them.
  ASSERT_EQ(read_message_header(base_, msg), READ_OK);
  EXPECT_EQ(msg.header_field_count, m.fields.size());
  msg_free(msg);
  EXPECT_TRUE(holds_no_memory(msg));
}

// Text members read from a header carry the field's length: a text that
// holds a NUL (where its C string ends) and an empty one read back whole.
TEST_F(ReadTest, TextsCarryTheirFieldLength) {
  // Both lengths are explicit. "Sub", a NUL and "ject" are 8 bytes, of which a C string shows only
  // the first 3.
  const std::string with_nul("Sub\0ject", 8), with_end("To\x03", 3);
  BaseShape shape;
  shape.messages = {text_message(1, "", with_end, with_nul, "x")};
  open(shape);
  MessageRecord msg = record_for(0);
  ASSERT_EQ(read_message_header(base_, msg), READ_OK);
  EXPECT_EQ(msg.subject.view(), with_nul);
  EXPECT_EQ(msg.subject.length, 8);
  EXPECT_STREQ(msg.subject, "Sub");
  EXPECT_EQ(msg.to_name.view(), with_end);
  // An empty field that is present has a non-null pointer. The view alone cannot tell it from a
  // missing field, whose view is empty too.
  ASSERT_NE(msg.from_name, nullptr);
  EXPECT_EQ(msg.from_name.view(), "");
  EXPECT_EQ(msg.to_ext.view(), "");  // not in the header
  msg_free(msg);
}

// The sender's group is open from the start of the header and is closed by HF_SENDER_END or by a
// second HF_SENDER. While open it takes code, route and extension, a later extension replacing an
// earlier one; once closed it ignores them. The name is the first HF_SENDER, even when that comes
// after the group was closed.
TEST_F(ReadTest, SenderGroupAndRepeatedFields) {
  const FieldSpec to{HF_RECIPIENT, bytes_of("Bob")};
  const FieldSpec subject{HF_SUBJECT, bytes_of("S")};
  struct Case {
    const char* name;
    std::vector<FieldSpec> fields;
    const char* from_name;
    const char* from_ext;  // nullptr: not set
    uint16_t from_code;
    uint16_t from_route_kind;
    bool from_route_set;
  };
  const std::vector<Case> cases = {
      {"ext between two senders is taken, after the second ignored",
       {{HF_SENDER, bytes_of("A")},
        {HF_SENDER_EXT, bytes_of("1")},
        {HF_SENDER, bytes_of("B")},
        {HF_SENDER_EXT, bytes_of("2")},
        {HF_SENDER_CODE, u16_bytes(9)}},
       "A",
       "1",
       0,
       0,
       false},
      {"sender end first closes the group but not the name",
       {{HF_SENDER_END, {}},
        {HF_SENDER_CODE, u16_bytes(9)},
        {HF_SENDER_ROUTE_KIND, u16_bytes(3)},
        {HF_SENDER_ROUTE, bytes_of("r")},
        {HF_SENDER_EXT, bytes_of("1")},
        {HF_SENDER, bytes_of("A")},
        {HF_SENDER, bytes_of("B")}},
       "A",
       nullptr,
       0,
       0,
       false},
      {"open group takes code, route and the last extension",
       {{HF_SENDER_CODE, u16_bytes(9)},
        {HF_SENDER_ROUTE_KIND, u16_bytes(3)},
        {HF_SENDER_ROUTE, bytes_of("r")},
        {HF_SENDER_EXT, bytes_of("1")},
        {HF_SENDER_EXT, bytes_of("2")},
        {HF_SENDER, bytes_of("A")},
        {HF_SENDER_END, {}},
        {HF_SENDER_EXT, bytes_of("3")}},
       "A",
       "2",
       9,
       3,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageShape m;
    m.number = 1;
    m.fields = c.fields;
    // Added to every case because read_message_header refuses a header that lacks its required
    // fields with READ_MISSING_FIELDS.
    m.fields.push_back(to);
    m.fields.push_back(subject);
    BaseShape shape;
    shape.messages = {m};
    open(shape);
    MessageRecord msg = record_for(0);
    ASSERT_EQ(read_message_header(base_, msg), READ_OK);
    EXPECT_STREQ(msg.from_name, c.from_name);
    if (c.from_ext == nullptr) {
      EXPECT_EQ(msg.from_ext, nullptr);
    } else {
      EXPECT_STREQ(msg.from_ext, c.from_ext);
    }
    EXPECT_EQ(msg.from_code, c.from_code);
    EXPECT_EQ(msg.from_route.kind, c.from_route_kind);
    EXPECT_EQ(msg.from_route.data != nullptr, c.from_route_set);
    // The ignored sender fields are still counted and kept; the 2 are the recipient and the
    // subject added above.
    EXPECT_EQ(msg.header_field_count, c.fields.size() + 2);
  }
}

TEST_F(ReadTest, LaterFieldsReplaceEarlierOnesAndCodesOfAnyLength) {
  MessageShape m;
  m.number = 1;
  // Recipient and subject take the last field of their type, unlike the sender, which keeps the
  // first. Codes and route kinds use at most two bytes, low byte first, with missing ones as zero:
  // {0x7F} gives 0x007F, {1, 2, 3} gives 0x0201, and an empty field sets the earlier 0x1111 back
  // to 0.
  m.fields = {
      {HF_SENDER, bytes_of("A")},
      {HF_RECIPIENT, bytes_of("first")},
      {HF_RECIPIENT, bytes_of("second")},
      {HF_SUBJECT, bytes_of("one")},
      {HF_SUBJECT, {}},  // an empty subject is present
      {HF_RECIPIENT_CODE, {0x7F}},
      {HF_THIRD_CODE, u16_bytes(0x1111)},
      {HF_THIRD_CODE, {}},
      {HF_THIRD_ROUTE_KIND, {1, 2, 3}},
      {HF_RECIPIENT_ROUTE_KIND, {0xEE}},
  };
  BaseShape shape;
  shape.messages = {m};
  open(shape);
  MessageRecord msg = record_for(0);
  ASSERT_EQ(read_message_header(base_, msg), READ_OK);
  EXPECT_STREQ(msg.to_name, "second");
  ASSERT_NE(msg.subject, nullptr);
  EXPECT_STREQ(msg.subject, "");
  EXPECT_EQ(msg.to_code, 0x7F);
  EXPECT_EQ(msg.third_code, 0);
  EXPECT_EQ(msg.third_route.kind, 0x0201);
  EXPECT_EQ(msg.to_route.kind, 0xEE);
  EXPECT_EQ(msg.field_data[4], Bytes{0});  // length 0: one zero byte, not empty
}

// A damaged header, made from a sound two-message base.
struct Damage {
  // Either function may be null. apply changes the shape, so the builder writes a consistent file
  // around the damage; patch changes bytes of the finished header file, with `at` as the start of
  // the second message's header.
  const char* name;
  int16_t result;
  void (*apply)(MessageShape& m);                      // before building
  void (*patch)(const std::string& shd, uint32_t at);  // after building
};

TEST_F(ReadTest, DamagedHeaders) {
  using namespace testing_support;
  const Damage cases[] = {
      {"cut inside the fixed header", READ_SHORT_HEADER, nullptr,
       [](const std::string& shd, uint32_t at) { cut_file(shd, at + 69); }},
      {"offset past the end", READ_SHORT_HEADER, nullptr,
       [](const std::string& shd, uint32_t) { cut_file(shd, 200); }},
      {"wrong signature", READ_BAD_SIGNATURE, nullptr,
       [](const std::string& shd, uint32_t at) { set_byte(shd, at + 2, 'X'); }},
      {"version 0x10F", READ_OLD_VERSION, nullptr,
       [](const std::string& shd, uint32_t at) { set_u16(shd, at + 6, 0x10F); }},
      {"length 70, no fields", READ_MISSING_FIELDS,
       [](MessageShape& m) {
         // Without fields and descriptors only the 70 bytes of the fixed header remain, which is a
         // legal length but holds none of the required fields.
         m.fields.clear();
         m.data_fields.clear();
       },
       nullptr},
      {"length smaller than 70", READ_MISSING_FIELDS, [](MessageShape& m) { m.length = 10; },
       [](const std::string& shd, uint32_t at) { set_u16(shd, at + 68, 0); }},
      {"length smaller than 70 with a descriptor", READ_LENGTH_USED_UP,
       [](MessageShape& m) { m.length = 10; }, nullptr},
      {"two descriptors in length 80", READ_LENGTH_USED_UP,
       [](MessageShape& m) {
         // Each descriptor takes 10 bytes, so two need a length of 70 + 20 = 90. With 80 the
         // second no longer fits.
         m.data_fields.push_back({DF_TEXT_BODY, 0, 1});
         m.length = 80;
       },
       nullptr},
      {"65535 descriptors in a short length", READ_LENGTH_USED_UP,
       [](MessageShape& m) { m.data_field_count = 0xFFFF; }, nullptr},
      {"descriptors past the end of the file", READ_DATA_FIELD,
       [](MessageShape& m) {
         // Count and length are both raised so that the length is not what stops the reader. It
         // has room for (65535 - 70) / 10 = 6546 descriptors, and the file ends long before that.
         m.data_field_count = 0xFFFF;
         m.length = 0xFFFF;
       },
       nullptr},
      {"missing subject", READ_MISSING_FIELDS, [](MessageShape& m) { m.fields.pop_back(); },
       nullptr},
      {"field of 65535 bytes", READ_NO_MEMORY,
       [](MessageShape& m) {
         // Puts an empty field first, so its head is at a known place: 70 bytes of fixed header
         // and one descriptor of 10 make at + 80, with the length 2 bytes into the head. The patch
         // then sets that length to 0xFFFF, which gets its own result, unlike the 5000 of the next
         // case.
         m.fields.insert(m.fields.begin(), FieldSpec{0x77, {}});
       },
       [](const std::string& shd, uint32_t at) { set_u16(shd, at + 80 + 2, 0xFFFF); }},
      {"field past the end of the file", READ_FIELD_DATA, nullptr,
       [](const std::string& shd, uint32_t at) { set_u16(shd, at + 80 + 2, 5000); }},
      {"heads past the end of the file", READ_FIELD_HEAD,
       [](MessageShape& m) { m.length = 0xFFFE; }, nullptr},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    BaseShape shape;
    shape.messages = {text_message(1, "Alice", "Bob", "Hi", "body"),
                      text_message(2, "Carol", "Dave", "Yo", "text")};
    if (c.apply) c.apply(shape.messages[1]);
    open(shape);
    const uint32_t at = layout(shape)[1].header_offset;
    // Runs after the base was opened, so the damage has to be picked up through a stream that is
    // already open.
    if (c.patch) c.patch(file("SHD"), at);
    MessageRecord msg = record_for(1);
    msg.index_position = 5;
    EXPECT_EQ(read_message_header(base_, msg), c.result);
    // A failed read must leave the record owning nothing, with its offset and position untouched,
    // so the caller can use it again. Freeing it once more below must do no harm.
    EXPECT_TRUE(holds_no_memory(msg));
    EXPECT_EQ(msg.index.header_offset, at);
    EXPECT_EQ(msg.index_position, 5u);
    msg_free(msg);
  }
}

TEST_F(ReadTest, FailedReadsOfAHeader) {
  open(numbered({1}));
  // The fixed header, the descriptor, each head and each field's data are
  // separate reads of an unbuffered stream.
  base_.header->set_buffer(0);
  // Indexed by nth - 1. With the buffer on, one pread could serve several of these steps and the
  // later faults would never be reached.
  const int16_t expected[] = {READ_SHORT_HEADER, READ_DATA_FIELD, READ_FIELD_HEAD, READ_FIELD_DATA};
  for (int nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    MessageRecord msg = record_for(0);
    {
      testing_support::InjectFault fault(testing_support::Call::pread, nth, EIO);
      EXPECT_EQ(read_message_header(base_, msg), expected[nth - 1]);
    }
    EXPECT_TRUE(holds_no_memory(msg));
  }
  // The stream must recover: the error left by the last fault may not make this read fail.
  MessageRecord msg = record_for(0);
  EXPECT_EQ(read_message_header(base_, msg), READ_OK);
}

TEST_F(ReadTest, DataFieldsOutsideTheDataFile) {
  open(numbered({1}));
  MessageRecord msg = record_for(0);
  ASSERT_EQ(read_message_header(base_, msg), READ_OK);
  std::vector<uint8_t> out;
  ASSERT_EQ(read_data_field(base_, msg, 0, out), 0);
  EXPECT_EQ(out, (Bytes{0, 0, 'x'}));
  EXPECT_EQ(read_data_field(base_, msg, 1, out), -1);  // no such field

  // The damage goes into a separate record, so msg still describes the sound field for the last
  // two reads.
  MessageRecord bad = msg;
  bad.data_fields[0].length = 257;  // one past the block written
  EXPECT_EQ(read_data_field(base_, bad, 0, out), -1);
  // The vector held three bytes from the read above; a refused field must empty it, so that no old
  // data passes for the field's.
  EXPECT_TRUE(out.empty());
  // The message has only 3 bytes of data, but the whole block of 256 is in the file. The limit is
  // the end of the file, not the text's own length.
  bad.data_fields[0].length = 256;
  EXPECT_EQ(read_data_field(base_, bad, 0, out), 0);
  EXPECT_EQ(out.size(), 256u);
  // 0x100 + 0xFFFFFF00 is 0x100000000. Cut to 32 bits that is 0, and 16 bytes from there lie
  // inside the file, so the sum has to be made in a wider type for the field to be refused.
  bad.header.data_offset = 0x100;
  bad.data_fields[0].offset = 0xFFFFFF00;  // in 32 bits the field would start at 0
  bad.data_fields[0].length = 0x10;
  EXPECT_EQ(read_data_field(base_, bad, 0, out), -1);

  {
    testing_support::InjectFault fault(testing_support::Call::pread, 1, EIO);
    // A failed read gives -2, apart from the -1 for a field that does not exist or lies outside
    // the file.
    EXPECT_EQ(read_data_field(base_, msg, 0, out), -2);
  }
  EXPECT_EQ(read_data_field(base_, msg, 0, out), 0);
}

}  // namespace
}  // namespace msgbase
