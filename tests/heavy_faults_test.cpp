// Fault injection over whole operations: for each kind of system call
// (pread, pwrite, lseek, ftruncate, fcntl, flock, and open and unlink too)
// and each of ENOSPC and EIO, the n-th call is made to fail (that one call,
// or every call of the kind from then on), n = 1, 2, ... until a run
// completes without the fault firing. Every run starts from a fresh base
// holding a few messages. After each run:
//   * the result reports the failure, or the operation's effect is complete
//     and correct (the new message reads back whole);
//   * a failed add leaves the status on disk as it was;
//   * every earlier message is byte for byte what it was (header blocks,
//     index entry, data blocks);
//   * `mbtool check` finds no damage (leaks allowed);
//   * the base still takes a new message, which checks clean too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "msgbase/post.h"
#include "tests/support/base_builder.h"
#include "tests/support/faults.h"
#include "tests/support/temp_dir.h"

namespace {

using msgbase::BaseStatus;
using msgbase::OpenBase;
using testing_support::BaseShape;
using testing_support::Bytes;
using testing_support::Call;
using testing_support::InjectFault;
using testing_support::read_file;
using testing_support::TempDir;

constexpr int kMaxRuns = 10000;  // a loop that never ends is a fault of its own
constexpr int16_t kTimeout = 1;
constexpr uint32_t kHistoryCapacity = 4;
const std::vector<uint32_t> kHistory = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
constexpr uint32_t kNewCrc = 0x55555555;

enum class Op { add_append, add_first_fit, post, create, history_full, history_partial };

const char* op_name(Op op) {
  switch (op) {
    case Op::add_append:
      return "AddAppend";
    case Op::add_first_fit:
      return "AddFirstFit";
    case Op::post:
      return "Post";
    case Op::create:
      return "Create";
    case Op::history_full:
      return "HistoryFull";
    case Op::history_partial:
      return "HistoryPartial";
  }
  return "?";
}

std::string text_for(uint32_t seq, size_t length) {
  std::string text(length, ' ');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (seq * 7 + i) % 26);
  return text;
}

// Three messages (numbers 1, 4, 7; last_number 9) with bodies of 0, 300 and
// 700 bytes, a free header block between the first two (first fit takes it),
// and a CRC history.
BaseShape fixture_spec(Op op) {
  BaseShape shape;
  shape.messages.push_back(testing_support::text_message(1, "Sysop", "Alice", "Welcome", ""));
  shape.messages.push_back(
      testing_support::text_message(4, "Alice", "Bob", "Second message", text_for(4, 300)));
  shape.messages.push_back(
      testing_support::text_message(7, "Bob", "Alice", "Third", text_for(7, 700)));
  shape.messages[1].header_block = 2;
  for (auto& m : shape.messages) {
    m.to_key = static_cast<uint16_t>(m.number + 10);
    m.from_key = static_cast<uint16_t>(m.number + 20);
    m.imported_time = m.written_time = 1700000000 + m.number;
  }
  BaseStatus status;
  status.last_number = 9;
  status.message_count = 3;
  status.header_base = msgbase::kStatusRegionLength;
  status.limit1 = 100;
  status.limit2 = 200;
  status.limit3 = 3;
  shape.status = status;
  if (op == Op::history_full) shape.history = kHistory;
  if (op == Op::history_partial)
    shape.history = std::vector<uint32_t>(kHistory.begin(), kHistory.end() - 1);
  return shape;
}

Bytes slice(const Bytes& file, uint64_t offset, uint64_t length) {
  if (offset >= file.size()) return {};
  const uint64_t end = std::min<uint64_t>(file.size(), offset + length);
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
               file.begin() + static_cast<std::ptrdiff_t>(end));
}

// The raw bytes of one message: its header blocks, index entry, data blocks.
struct RawMessage {
  Bytes header, index, body;
  bool operator==(const RawMessage&) const = default;
};

std::vector<RawMessage> raw_messages(const std::string& base, const BaseShape& shape) {
  const Bytes shd = read_file(base + ".SHD"), sid = read_file(base + ".SID"),
              sdt = read_file(base + ".SDT");
  std::vector<RawMessage> out;
  const auto places = testing_support::layout(shape);
  for (size_t i = 0; i < places.size(); ++i) {
    const auto& p = places[i];
    out.push_back({slice(shd, p.header_offset, uint64_t{p.header_blocks} * 256),
                   slice(sid, 20 * i, 20),
                   slice(sdt, p.data_offset, uint64_t{p.data_blocks} * 256)});
  }
  return out;
}

testing::AssertionResult checks_clean(const TempDir& dir, const std::string& base) {
  const testing_support::RunResult r =
      testing_support::run_program({MBTOOL_BIN, "check", base}, dir.path());
  if (r.status == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "mbtool check exit " << r.status << "\n" << r.out << r.err;
}

// A message as posted by this test: who, subject and text follow from `seq`.
msgbase::TextMessage message_for(uint32_t seq) {
  msgbase::TextMessage m;
  m.to = "Recipient " + std::to_string(seq);
  m.to_ext = std::to_string(seq);
  m.to_key = static_cast<uint16_t>(seq);
  m.from = "Poster";
  m.from_ext = "2";
  m.from_key = 2;
  m.subject = "Subject " + std::to_string(seq);
  m.zone = 0x412C;
  return m;
}

// Reads message `number` through the library and compares it with what
// message_for(seq) and `text` posted.
testing::AssertionResult reads_back(const std::string& base_path, uint32_t number, uint32_t seq,
                                    const std::string& text) {
  OpenBase base;
  base.path = base_path;
  if (msgbase::base_open(base, kTimeout) != msgbase::OPEN_OK) {
    return testing::AssertionFailure() << "base can't be opened";
  }
  BaseStatus status;
  msgbase::base_read_status(base, status);
  msgbase::MessageRecord msg;
  msg.header.number = number;
  testing::AssertionResult result = testing::AssertionSuccess();
  std::vector<uint8_t> body;
  const msgbase::TextMessage want = message_for(seq);
  if (msgbase::find_index_entry(base, msg) != 0) {
    result = testing::AssertionFailure() << "message " << number << " not in the index";
  } else if (msg.index_position >= status.message_count) {
    result = testing::AssertionFailure() << "message " << number << " beyond message_count";
  } else if (const int16_t r = msgbase::read_message_header(base, msg); r != 0) {
    result = testing::AssertionFailure() << "header of " << number << " unreadable: " << r;
  } else if (msg.header.number != number || std::string(msg.to_name) != want.to ||
             std::string(msg.from_name) != want.from || std::string(msg.subject) != want.subject ||
             msg.to_ext == nullptr || std::string(msg.to_ext) != want.to_ext ||
             msg.index.to_key != want.to_key || msg.index.from_key != want.from_key) {
    result = testing::AssertionFailure() << "header of " << number << " differs";
  } else if (msgbase::read_data_field(base, msg, 0, body) != 0) {
    result = testing::AssertionFailure() << "body of " << number << " unreadable";
  } else {
    std::vector<uint8_t> expected = {0, 0};
    expected.insert(expected.end(), text.begin(), text.end());
    if (body != expected)
      result = testing::AssertionFailure() << "body of " << number << " differs";
  }
  msgbase::msg_free(msg);
  msgbase::base_close(base);
  return result;
}

struct Outcome {
  bool fired = false;
  bool failed = false;  // the operation reported a failure
  std::string what;     // the result, for messages
};

// The body file of a posting; the descriptor is open until destruction.
class BodyFile {
 public:
  BodyFile(const std::string& path, const std::string& text) {
    testing_support::write_text(path, text);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~BodyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Writes `text` as a poster does (data blocks reserved, prefix word, text,
// zeros to the block end) and composes the record that base_add_message
// gets, as post_text_message composes it. False when a step failed (no
// fault is active here).
bool prepare_add(OpenBase& base, uint32_t seq, const std::string& text,
                 msgbase::MessageRecord& msg) {
  const uint32_t length = static_cast<uint32_t>(text.size() + 2);
  if (msgbase::open_data_alloc(base, kTimeout) != 0) return false;
  const int32_t at = msgbase::alloc_data_append(base, length, 1);
  if (msgbase::close_data_alloc(base) != 0 || at < 0) return false;
  Bytes blocks(msgbase::data_blocks(length) * msgbase::kBlockSize, 0);
  std::copy(text.begin(), text.end(), blocks.begin() + 2);
  platform::Stream& s = *base.data;
  s.clear();
  if (s.seek(at, SEEK_SET) != 0 || s.write(blocks.data(), blocks.size(), 1) != 1 ||
      s.flush() != 0) {
    return false;
  }
  return msgbase::compose_text_message(msg, message_for(seq), static_cast<uint32_t>(at), length) ==
         msgbase::COMPOSE_OK;
}

struct Case {
  Op op;
  Call call;
  int error;
  bool sticky;  // every call of the kind from the n-th on fails (a full disk)
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << op_name(c.op) << " with " << testing_support::call_name(c.call) << " failing with "
      << (c.error == ENOSPC ? "ENOSPC" : "EIO") << (c.sticky ? " from then on" : " once");
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  return std::string(op_name(info.param.op)) + "_" + testing_support::call_name(info.param.call) +
         "_" + (info.param.error == ENOSPC ? "ENOSPC" : "EIO") +
         (info.param.sticky ? "_sticky" : "");
}

class FaultLoop : public testing::TestWithParam<Case> {
 protected:
  static constexpr uint32_t kSeq = 10;  // the new message gets number 10
  static constexpr uint32_t kFollowUpSeq = 11;

  // One run with the n-th call failing; checks everything after it.
  // Returns whether the fault fired.
  bool run(int nth) {
    const Case& c = GetParam();
    TempDir dir;
    const std::string base = dir.file("MAIL");
    const BaseShape shape = fixture_spec(c.op);
    testing_support::build_base(base, shape);
    const std::vector<RawMessage> before = raw_messages(base, shape);
    const Bytes status_before = slice(read_file(base + ".SHD"), 0, msgbase::kStatusRegionLength);
    const std::string text = text_for(kSeq, 400);

    Outcome out;
    switch (c.op) {
      case Op::add_append:
      case Op::add_first_fit: {
        OpenBase b;
        b.path = base;
        EXPECT_EQ(msgbase::base_open(b, kTimeout), msgbase::OPEN_OK);
        msgbase::MessageRecord msg;
        EXPECT_TRUE(prepare_add(b, kSeq, text, msg));
        if (testing::Test::HasFailure()) return false;
        BaseStatus status;
        int16_t code;
        {
          InjectFault fault(c.call, nth, c.error, c.sticky);
          const int fast =
              c.op == Op::add_append ? msgbase::ADD_APPEND : msgbase::ADD_FIRST_FIT;
          code = msgbase::base_add_message(b, msg, status, fast, kTimeout);
          msgbase::base_close(b);
          out.fired = fault.fired();
        }
        msgbase::msg_free(msg);
        out.failed = code != 0;
        out.what = "base_add_message " + std::to_string(code);
        break;
      }
      case Op::post: {
        BodyFile body(dir.file("body.txt"), text);
        msgbase::PostResult r;
        {
          InjectFault fault(c.call, nth, c.error, c.sticky);
          r = msgbase::post_text_message(base, message_for(kSeq), body.fd(), kTimeout);
          out.fired = fault.fired();
        }
        out.failed = !r.ok();
        out.what = msgbase::describe(r.failure);
        if (r.ok()) {
          EXPECT_EQ(r.number, kSeq);
        }
        break;
      }
      case Op::create: {
        OpenBase b;
        b.path = base;
        EXPECT_EQ(msgbase::base_open(b, kTimeout), msgbase::OPEN_OK);
        int16_t code;
        {
          InjectFault fault(c.call, nth, c.error, c.sticky);
          code = msgbase::base_create(b, 11, 22, 33, kTimeout);
          msgbase::base_close(b);
          out.fired = fault.fired();
        }
        out.failed = code != 0;
        out.what = "base_create " + std::to_string(code);
        break;
      }
      case Op::history_full:
      case Op::history_partial: {
        OpenBase b;
        b.path = base;
        int16_t code;
        {
          InjectFault fault(c.call, nth, c.error, c.sticky);
          code = msgbase::crc_history_add(b, kHistoryCapacity, kNewCrc, kTimeout);
          out.fired = fault.fired();
        }
        out.failed = code != 0;
        out.what = "crc_history_add " + std::to_string(code);
        break;
      }
    }
    SCOPED_TRACE(testing::Message()
                 << "n = " << nth << ", fired " << out.fired << ", result: " << out.what);
    if (!out.fired) {
      EXPECT_FALSE(out.failed) << "failed without a fault";
    }

    if (c.op == Op::create) {
      verify_create(base, out);
    } else {
      if (c.op == Op::history_full || c.op == Op::history_partial) {
        verify_history(base, out, shape);
      } else {
        verify_add(base, out, status_before, text);
      }
      EXPECT_EQ(raw_messages(base, shape), before) << "an earlier message changed";
    }
    EXPECT_TRUE(checks_clean(dir, base));
    follow_up(dir, base);
    return out.fired;
  }

  void verify_add(const std::string& base, const Outcome& out, const Bytes& status_before,
                  const std::string& text) {
    if (!out.failed) {
      EXPECT_TRUE(reads_back(base, kSeq, kSeq, text));
      return;
    }
    EXPECT_EQ(slice(read_file(base + ".SHD"), 0, msgbase::kStatusRegionLength), status_before)
        << "a failed add changed the status";
  }

  // Afterwards the history is the old one or the new one, never a third.
  void verify_history(const std::string& base, const Outcome& out, const BaseShape& shape) {
    std::vector<uint32_t> now;
    const Bytes sch = read_file(base + ".SCH");
    for (size_t k = 0; k + 4 <= sch.size(); k += 4) now.push_back(msgbase::get_u32(&sch[k]));
    EXPECT_EQ(sch.size() % 4, 0u);
    std::vector<uint32_t> recorded = *shape.history;
    if (recorded.size() == kHistoryCapacity) recorded.erase(recorded.begin());
    recorded.push_back(kNewCrc);
    if (!out.failed) {
      EXPECT_EQ(now, recorded);
    } else {
      EXPECT_TRUE(now == *shape.history || now == recorded) << "history lost or mixed up";
    }
    // Recording the value again, without a fault, ends with the same history
    // whichever way the faulty call ended.
    OpenBase b;
    b.path = base;
    const int16_t again = msgbase::crc_history_add(b, kHistoryCapacity, kNewCrc, kTimeout);
    EXPECT_EQ(again, out.failed && now == *shape.history ? 0 : 1);
    now.clear();
    const Bytes after = read_file(base + ".SCH");
    for (size_t k = 0; k + 4 <= after.size(); k += 4) now.push_back(msgbase::get_u32(&after[k]));
    EXPECT_EQ(now, recorded);
  }

  // A create that succeeded leaves a base that is empty and sound; one that
  // failed says so and leaves a base without damage (the check below).
  void verify_create(const std::string& base, const Outcome& out) {
    if (out.failed) return;
    Bytes expected(msgbase::kStatusRegionLength, 0);
    msgbase::BaseHeader head{msgbase::kBaseSignature, msgbase::kBaseVersion, 32};
    BaseStatus status;
    status.header_base = 32;
    status.limit1 = 11;
    status.limit2 = 22;
    status.limit3 = 33;
    msgbase::encode(head, expected.data());
    msgbase::encode(status, expected.data() + msgbase::kStatusOffset);
    EXPECT_EQ(read_file(base + ".SHD"), expected);
    EXPECT_EQ(read_file(base + ".SDT").size(), 0u);
    EXPECT_EQ(read_file(base + ".SID").size(), 0u);
    for (const char* ext : {".SDA", ".SHA", ".SCH"}) {
      EXPECT_FALSE(testing_support::file_exists(base + ext)) << ext << " left behind";
    }
  }

  // The base takes one more message without a fault, which reads back and
  // leaves the base without damage.
  void follow_up(const TempDir& dir, const std::string& base) {
    const std::string text = text_for(kFollowUpSeq, 260);
    BodyFile body(dir.file("follow-up.txt"), text);
    const msgbase::PostResult r =
        msgbase::post_text_message(base, message_for(kFollowUpSeq), body.fd(), kTimeout);
    ASSERT_TRUE(r.ok()) << "follow-up post: " << msgbase::describe(r.failure);
    EXPECT_TRUE(reads_back(base, r.number, kFollowUpSeq, text));
    EXPECT_TRUE(checks_clean(dir, base)) << "after the follow-up post";
  }
};

TEST_P(FaultLoop, EveryCallFailsInTurn) {
  int nth = 1;
  for (; nth <= kMaxRuns; ++nth) {
    const bool fired = run(nth);
    if (HasFailure()) return;  // one failing run tells enough
    if (!fired) break;
  }
  EXPECT_LE(nth, kMaxRuns) << "the operation kept making calls";
  RecordProperty("runs", nth);
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (Op op : {Op::add_append, Op::add_first_fit, Op::post, Op::create, Op::history_full,
                Op::history_partial}) {
    for (Call call : {Call::pread, Call::pwrite, Call::lseek, Call::ftruncate, Call::fcntl,
                      Call::flock, Call::open, Call::unlink}) {
      for (int error : {ENOSPC, EIO}) {
        for (bool sticky : {false, true}) cases.push_back({op, call, error, sticky});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(HeavyFaults, FaultLoop, testing::ValuesIn(all_cases()), case_name);

}  // namespace
