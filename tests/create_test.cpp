// Creating a base, cutting P.SHD, the CRC history and the saved-state stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
using testing_support::Call;
using testing_support::file_exists;
using testing_support::InjectFault;
using testing_support::read_file;
using testing_support::text_message;

// Runs base creation, header file cutting, the CRC history and the state stack against real files
// in a temporary directory. The fixture opens the same path twice: base_ makes the calls under
// test, while locks taken through other_ are what those calls run into. Failures come from faults
// injected into the system call table, and results are mostly judged by reading the raw files
// back, so a test sees the bytes on disk and not just the return code. Tests that need a filled
// base call build_full_base first, and a holder must let go before a retry can succeed.
const char* const kExtensions[] = {"SHD", "SDT", "SID", "SDA", "SHA", "SCH"};

class CreateTest : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT left the test early, so neither an open base nor a replaced
  // system call reaches the next test.
  void TearDown() override {
    base_close(other_);
    base_close(base_);
    platform::reset_syscalls();
  }

  std::string file(const char* ext) const { return testing_support::base_file(path_, ext); }

  // A base of three messages, a history, and both tables, opened as base_.
  void build_full_base() {
    // Each of the three messages takes one 256-byte header block, so P.SHD is 32 + 3 * 256 = 800
    // bytes long. Later checks and lock offsets count on that.
    BaseShape shape;
    shape.messages = {text_message(1, "A", "B", "one", "first"),
                     text_message(2, "C", "D", "two", "second"),
                     text_message(3, "E", "F", "three", "third")};
    shape.history = std::vector<uint32_t>{7, 8, 9};
    testing_support::build_base(path_, shape);
    open(base_);
  }
  // A failed ASSERT_EQ returns from this helper only; the calling test goes on with b as the
  // failed open left it.
  void open(OpenBase& b) {
    b.path = path_;
    ASSERT_EQ(base_open(b, 0), OPEN_OK);
  }

  // Files are collected in the order of kExtensions, so two snapshots compare file by file.
  std::vector<Bytes> snapshot() const {
    std::vector<Bytes> files;
    for (const char* ext : kExtensions) files.push_back(read_file(file(ext)));
    return files;
  }

  // The 32 bytes a fresh base holds.
  static Bytes fresh_region(uint32_t l1, uint32_t l2, uint16_t l3) {
    // Bytes 8 to 15 stay zero: they hold the last number and the message count. The limits follow
    // header_base at offsets 20, 24 and 28, the third one only 16 bits wide.
    Bytes b = {'S', 'M', 'B', 0x1A, 0x10, 0x01, 32, 0};
    b.resize(32, 0);
    b[16] = 32;  // header_base
    put_u32(b.data() + 20, l1);
    put_u32(b.data() + 24, l2);
    put_u16(b.data() + 28, l3);
    return b;
  }

  // The base is empty and consistent, as base_create leaves it.
  void expect_empty_base(uint32_t l1, uint32_t l2, uint16_t l3) {
    // An empty file and a missing one are different outcomes here: P.SDT and P.SID must exist with
    // no bytes, while both tables and the history must be gone.
    EXPECT_EQ(read_file(file("SHD")), fresh_region(l1, l2, l3));
    EXPECT_TRUE(file_exists(file("SDT")));
    EXPECT_TRUE(read_file(file("SDT")).empty());
    EXPECT_TRUE(file_exists(file("SID")));
    EXPECT_TRUE(read_file(file("SID")).empty());
    EXPECT_FALSE(file_exists(file("SDA")));
    EXPECT_FALSE(file_exists(file("SHA")));
    EXPECT_FALSE(file_exists(file("SCH")));
  }

  // Members are built in this order and destroyed in reverse: path_ needs dir_ for its initial
  // value, and the directory must outlive both bases.
  testing_support::TempDir dir_;
  std::string path_ = dir_.file("MAIL");
  OpenBase base_;
  OpenBase other_;  // another program
};

// -------------------------------------------------------------- base_create

TEST_F(CreateTest, CreatesANewBase) {
  open(base_);  // three empty files
  // A P.SHD shorter than the status region is not locked: another
  // program's status lock doesn't stop the creation.
  open(other_);
  ASSERT_EQ(base_lock_status(other_, 0), 0);
  ASSERT_EQ(base_create(base_, 0x11223344, 0x55667788, 0x99AA, 0), 0);
  expect_empty_base(0x11223344, 0x55667788, 0x99AA);
  base_unlock_status(other_);
  base_close(other_);

  base_close(base_);
  // Opening again proves that the region just written passes the checks of base_open, and the
  // status is then read through the library instead of as raw bytes.
  open(base_);
  BaseStatus status;
  ASSERT_EQ(base_read_status(base_, status), 0);
  EXPECT_EQ(status.last_number, 0u);
  EXPECT_EQ(status.message_count, 0u);
  EXPECT_EQ(status.header_base, 32u);
  EXPECT_EQ(status.limit1, 0x11223344u);
  EXPECT_EQ(status.limit2, 0x55667788u);
  EXPECT_EQ(status.limit3, 0x99AA);
}

TEST_F(CreateTest, EmptiesABaseThatHoldsMessages) {
  build_full_base();
  ASSERT_EQ(base_create(base_, 1, 2, 3, 0), 0);
  expect_empty_base(1, 2, 3);

  // The next message gets number 1, position 0 and header block 0.
  MessageRecord msg;
  msg.header.signature = kHeaderSignature;
  msg.header.version = kHeaderVersion;
  ASSERT_EQ(msg_add_header_field(msg, HF_SENDER, 3, "Eve"), 0);
  ASSERT_EQ(msg_add_header_field(msg, HF_RECIPIENT, 3, "Ann"), 0);
  ASSERT_EQ(msg_add_header_field(msg, HF_SUBJECT, 2, "Hi"), 0);
  BaseStatus status;
  ASSERT_EQ(base_add_message(base_, msg, status, ADD_APPEND, 0), ADD_OK);
  EXPECT_EQ(msg.header.number, 1u);
  EXPECT_EQ(msg.index_position, 0u);
  EXPECT_EQ(msg.index.header_offset, 32u);
  msg_free(msg);

  // Only the number is filled in. The lookup by number comes first, because the header is then
  // read from the place the index gives.
  MessageRecord back;
  back.header.number = 1;
  ASSERT_EQ(find_index_entry(base_, back), 0);
  ASSERT_EQ(read_message_header(base_, back), READ_OK);
  EXPECT_STREQ(back.from_name, "Eve");
  // One header block follows the 32-byte status region, and the block table holds a single entry
  // in use. Anything longer would mean that blocks of the three old messages survived the
  // creation.
  EXPECT_EQ(read_file(file("SHD")).size(), 32u + 256u);
  EXPECT_EQ(read_file(file("SHA")), Bytes{1});
}

TEST_F(CreateTest, RefusedWhileAnotherProgramHoldsTheStatus) {
  build_full_base();
  open(other_);
  ASSERT_EQ(base_lock_status(other_, 0), 0);
  const std::vector<Bytes> before = snapshot();
  // Result 1 means the status lock was denied, which is not the same as CREATE_FAILED. The
  // snapshot shows that the refusal comes before any file is touched, and the call after the
  // unlock shows that base_ can still be used.
  EXPECT_EQ(base_create(base_, 1, 2, 3, 0), 1);
  EXPECT_EQ(snapshot(), before);
  base_unlock_status(other_);
  EXPECT_EQ(base_create(base_, 1, 2, 3, 0), 0);
}

// A step that fails is reported, and the other steps still run.
TEST_F(CreateTest, FailedStepsAreReported) {
  struct Case {
    const char* name;
    void (*hold)(OpenBase& other);  // what another program holds
    std::optional<Call> fault;      // a system call that fails
    // Counts calls of the chosen kind from 1; rows without a fault leave it at 0.
    int nth;
    std::vector<std::string_view> left;  // files not emptied or deleted
  };
  // The counts depend on the order of steps in base_create. The second ftruncate hits P.SDT
  // because P.SHD is cut first, and the second unlink hits P.SHA because P.SDA goes first.
  // Reordering those steps means changing these rows.
  const Case cases[] = {
      {"a reader locks a message header",
       [](OpenBase& other) {
         MessageRecord msg;
         // The second message's header: the 32-byte status region, then one block of 256 bytes for
         // the first message.
         msg.index.header_offset = 32 + 256;
         ASSERT_EQ(lock_message_header(other, msg, 0), 0);
       },
       std::nullopt,
       0,
       {"SHD"}},
      {"another program allocates data blocks",
       [](OpenBase& other) { ASSERT_EQ(open_data_alloc(other, 0), 0); },
       std::nullopt,
       0,
       {"SDA"}},
      // Nothing is emptied while the old status, which counts the messages,
      // is still what the base says.
      {"the status write fails",
       nullptr,
       Call::pwrite,
       1,
       {"SHD", "SDT", "SID", "SDA", "SHA", "SCH"}},
      {"cutting P.SDT fails", nullptr, Call::ftruncate, 2, {"SDT"}},
      {"deleting P.SHA fails", nullptr, Call::unlink, 2, {"SHA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build_full_base();
    open(other_);
    if (c.hold) c.hold(other_);
    int16_t result;
    {
      // The fault lives only in this block, so the checks below read and lock through working
      // system calls. It is optional because the rows with a lock holder inject nothing.
      std::optional<InjectFault> fault;
      if (c.fault) fault.emplace(*c.fault, c.nth, EIO);
      result = base_create(base_, 1, 2, 3, 0);
    }
    EXPECT_EQ(result, CREATE_FAILED);
    auto left = [&c](std::string_view ext) {
      return std::find(c.left.begin(), c.left.end(), ext) != c.left.end();
    };
    // For P.SHD, being left means any size but 32, since even a successful creation keeps the
    // status region. The other files are judged by being empty or absent.
    EXPECT_EQ(read_file(file("SHD")).size() != 32, left("SHD"));
    for (const char* ext : {"SDT", "SID"})
      EXPECT_EQ(!read_file(file(ext)).empty(), left(ext)) << ext;
    for (const char* ext : {"SDA", "SHA", "SCH"})
      EXPECT_EQ(file_exists(file(ext)), left(ext)) << ext;
    EXPECT_EQ(base_lock_status(other_, 0), 0);  // the status was unlocked
    close_data_alloc(other_);
    base_close(other_);
    base_close(base_);
  }
}

// -------------------------------------------------------------- cutting P.SHD

TEST_F(CreateTest, TruncatesTheHeaderFile) {
  build_full_base();
  ASSERT_EQ(base_truncate_header_file(base_, 0), 0);
  EXPECT_TRUE(file_exists(file("SHD")));
  EXPECT_TRUE(read_file(file("SHD")).empty());
  base_close(base_);
  open(base_);  // an empty P.SHD is accepted unchecked
  EXPECT_EQ(base_create(base_, 0, 0, 0, 0), 0);
  EXPECT_EQ(read_file(file("SHD")).size(), 32u);
}

TEST_F(CreateTest, TruncationDeniedMakesOneAttemptWithoutTimeout) {
  build_full_base();
  open(other_);
  ASSERT_EQ(base_lock_status(other_, 0), 0);
  // Zero and a negative timeout must behave alike: try once and give up with -2.
  for (int16_t timeout : {int16_t{0}, int16_t{-1}}) {
    SCOPED_TRACE(timeout);
    InjectFault counter(Call::fcntl, 1 << 30, EIO);  // counts, never fires
    EXPECT_EQ(base_truncate_header_file(base_, timeout), -2);
    EXPECT_EQ(counter.calls(), 1);  // one probe of the locks: one attempt
  }
  EXPECT_EQ(read_file(file("SHD")).size(), 32u + 3 * 256);
  {
    // The lock has to go first. While it is held the call ends with -2 and never reaches the
    // ftruncate that is meant to fail; once free, the failed cut gives -1.
    base_unlock_status(other_);
    InjectFault fault(Call::ftruncate, 1, EIO);
    EXPECT_EQ(base_truncate_header_file(base_, 5), -1);
  }
}

TEST_F(CreateTest, TruncationWaitsForTheHolder) {
  build_full_base();
  open(other_);
  ASSERT_EQ(base_lock_status(other_, 0), 0);
  // The lock is released from a second thread while the main one is inside the call, so a result
  // of 0 can only come from trying again. The join comes before TearDown, which also works on
  // other_.
  std::thread holder([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    base_unlock_status(other_);
  });
  EXPECT_EQ(base_truncate_header_file(base_, 30), 0);
  holder.join();
  EXPECT_TRUE(read_file(file("SHD")).empty());
}

// -------------------------------------------------------------- CRC history

Bytes entries(std::vector<uint32_t> values) {
  // Four bytes for each value, oldest first, as P.SCH stores them.
  Bytes b(4 * values.size());
  for (size_t k = 0; k < values.size(); ++k) put_u32(b.data() + 4 * k, values[k]);
  return b;
}
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// All sixteen bytes differ, so a history read one to three bytes out of step can't match one of
// these values by chance.
constexpr uint32_t A = 0xA1A2A3A4, B = 0xB1B2B3B4, C = 0xC1C2C3C4, D = 0xD1D2D3D4;

TEST_F(CreateTest, HistoryRecordsAndFindsValues) {
  struct Step {
    uint32_t capacity, crc;
    // 1 when the value was already held, 0 when it was not, and negative when the call was
    // refused.
    int16_t result;
  };
  struct Case {
    const char* name;
    std::optional<Bytes> before;  // nullopt: no P.SCH
    std::vector<Step> steps;
    std::optional<Bytes> after;
  };
  // In the row that grows to capacity 2, A and B fill the file and A is found. C then drops A,
  // leaving B, C; A is new again and drops B, leaving C, A. A hit therefore doesn't renew an
  // entry's age. In the overfull row, capacity 2 compares only A and B, so C counts as new
  // although it is stored third; the file ends as B, C. A file shorter than one entry keeps its
  // stray bytes, and the value is appended after them.
  const Case cases[] = {
      {"capacity 0 touches nothing", std::nullopt, {{0, A, 0}}, std::nullopt},
      {"first value creates the history", std::nullopt, {{3, A, 0}, {3, A, 1}}, entries({A})},
      {"grows to capacity, then drops the oldest",
       std::nullopt,
       {{2, A, 0}, {2, B, 0}, {2, A, 1}, {2, C, 0}, {2, A, 0}, {2, C, 1}},
       entries({C, A})},
      {"full: a new value drops the oldest", entries({A, B, C}), {{3, D, 0}}, entries({B, C, D})},
      {"full: a held value changes nothing", entries({A, B, C}), {{3, B, 1}}, entries({A, B, C})},
      {"capacity 1", entries({A}), {{1, A, 1}, {1, B, 0}}, entries({B})},
      {"overfull: only the first entries count",
       entries({A, B, C, D}),
       {{2, C, 0}},
       entries({B, C})},
      {"overfull: a value among the first is found",
       entries({A, B, C, D}),
       {{2, B, 1}},
       entries({A, B, C, D})},
      {"one byte: nothing compared", Bytes{0x11}, {{3, A, 0}}, concat({0x11}, entries({A}))},
      {"three bytes: nothing compared",
       Bytes{1, 2, 3},
       {{3, A, 0}},
       concat({1, 2, 3}, entries({A}))},
      {"largest capacity",
       entries({A}),
       {{kMaxHistory, A, 1}, {kMaxHistory, B, 0}},
       entries({A, B})},
      {"capacity above the largest", entries({A}), {{kMaxHistory + 1, B, -3}}, entries({A})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sch = file("SCH");
    // Clears what the row before left, so that a row without a starting history really begins with
    // no P.SCH.
    std::remove(sch.c_str());
    if (c.before) testing_support::write_file(sch, *c.before);
    OpenBase base;
    base.path = path_;  // the history needs only the path
    for (const Step& s : c.steps) {
      EXPECT_EQ(crc_history_add(base, s.capacity, s.crc, 0), s.result) << std::hex << s.crc;
    }
    EXPECT_EQ(file_exists(sch), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(read_file(sch), *c.after);
    }
  }
}

TEST_F(CreateTest, HistoryHeldByAnotherProgram) {
  OpenBase base;
  base.path = path_;
  const std::string sch = file("SCH");
  testing_support::write_file(sch, entries({A}));
  platform::Result why;
  // An flock belongs to the open file and not to the process, so this second open in the same
  // process blocks crc_history_add just as another program would.
  int holder = platform::open_shared(sch, platform::Access::read_write, platform::Share::deny_all,
                                     platform::Create::no, &why);
  ASSERT_GE(holder, 0);
  for (int16_t timeout : {int16_t{0}, int16_t{-1}}) {
    SCOPED_TRACE(timeout);
    InjectFault counter(Call::flock, 1 << 30, EIO);  // counts, never fires
    EXPECT_EQ(crc_history_add(base, 3, B, timeout), -2);
    EXPECT_EQ(counter.calls(), 1);
  }
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    platform::close_fd(holder);
  });
  EXPECT_EQ(crc_history_add(base, 3, B, 30), 0);
  release.join();
  // B appears once: the two refused attempts recorded nothing, and only the call that waited for
  // the close did.
  EXPECT_EQ(read_file(sch), entries({A, B}));

  OpenBase nowhere;
  // A directory that doesn't exist gives -1, so a caller can tell it from a file that is held,
  // which gives -2.
  nowhere.path = dir_.file("missing/MAIL");
  EXPECT_EQ(crc_history_add(nowhere, 3, B, 0), -1);
}

TEST_F(CreateTest, HistoryFailuresAreNotReportedAsRecorded) {
  OpenBase base;
  base.path = path_;
  const std::string sch = file("SCH");
  struct Case {
    const char* name;
    Bytes before;
    std::optional<Call> fault;
    bool changed;  // whether the file may differ afterwards
  };
  // The calls use capacity 2, and the length chooses the path: one entry means an append, two mean
  // a read and a rewrite, three also need a cut. By the time that cut fails the first entries may
  // have been rewritten, so only this row allows a changed file.
  const Case cases[] = {
      {"full history can't be read", entries({A, B}), Call::pread, false},
      {"full history can't be rewritten", entries({A, B}), Call::pwrite, false},
      {"history can't be read", entries({A}), Call::pread, false},
      {"value can't be appended", entries({A}), Call::pwrite, false},
      {"cutting a long history fails", entries({A, B, D}), Call::ftruncate, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::write_file(sch, c.before);
    {
      InjectFault fault(*c.fault, 1, EIO);
      EXPECT_EQ(crc_history_add(base, 2, C, 0), -5);
    }
    if (!c.changed) {
      EXPECT_EQ(read_file(sch), c.before);
    }
    // The file was closed: the next call gets it.
    EXPECT_NE(crc_history_add(base, 2, C, 0), -2);
  }

  testing_support::write_file(sch, entries({A}));
  // The open's own look at the file passes; its length can't be learnt.
  static int fstat_calls;
  // A static can be used in the lambda without a capture. It is set back here because it would
  // otherwise keep its count when the test is repeated in one process.
  fstat_calls = 0;
  {
    testing_support::SyscallOverride table;
    table.table().fstat = [](int fd, struct stat* st) {
      if (++fstat_calls == 1) return ::fstat(fd, st);
      errno = EIO;
      return -1;
    };
    EXPECT_EQ(crc_history_add(base, 2, C, 0), -4);
  }
  EXPECT_EQ(read_file(sch), entries({A}));
}

// -------------------------------------------------------------- state stack

TEST_F(CreateTest, StateStackSavesFourStates) {
  BaseStateStack stack;
  OpenBase empty;
  EXPECT_EQ(stack.base_state_stack(empty, 1), 0);  // nothing open: nothing saved
  EXPECT_EQ(stack.depth(), 0);
  EXPECT_EQ(stack.base_state_stack(empty, 0), 0);  // empty stack: nothing changes
  EXPECT_EQ(empty.path, "");
  EXPECT_EQ(empty.header, nullptr);

  // These copies share ownership of the streams, so each stays alive until the end and equal
  // pointers really mean the same stream, not a reused address.
  struct Saved {
    std::string path;
    std::shared_ptr<platform::Stream> header, data, index, data_alloc;
  };
  std::vector<Saved> saved;
  OpenBase b;
  // The fifth push finds the stack full: it returns 1 and the depth stays 4.
  for (int i = 0; i < 5; ++i) {
    b.path = dir_.file("BASE" + std::to_string(i));
    ASSERT_EQ(base_open(b, 0), OPEN_OK);
    if (i == 1) {
      ASSERT_EQ(open_data_alloc(b, 0), 0);
    }
    saved.push_back({b.path, b.header, b.data, b.index, b.data_alloc});
    EXPECT_EQ(stack.base_state_stack(b, 1), i < 4 ? 0 : 1) << i;
    EXPECT_EQ(b.header, saved.back().header);  // a push leaves the base open
    // Only the second state carries an allocation stream. Without this reset the later pushes
    // would save it as well.
    if (i == 1) b.data_alloc.reset();
  }
  EXPECT_EQ(stack.depth(), 4);
  base_close(b);  // the fifth base

  // States come back last in, first out, and i is also the depth left after each pop. Popping
  // state 0 must clear data_alloc again, since it was saved without one.
  for (int i = 3; i >= 0; --i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stack.base_state_stack(b, 0), 0);
    EXPECT_EQ(stack.depth(), i);
    EXPECT_EQ(b.path, saved[i].path);
    EXPECT_EQ(b.header, saved[i].header);
    EXPECT_EQ(b.data, saved[i].data);
    EXPECT_EQ(b.index, saved[i].index);
    EXPECT_EQ(b.data_alloc, saved[i].data_alloc);
    EXPECT_EQ(base_lock_status(b, 0), 0);  // the restored stream is usable
    base_unlock_status(b);
    close_data_alloc(b);
    base_close(b);
  }
  EXPECT_EQ(stack.base_state_stack(b, 0), 0);
  EXPECT_EQ(stack.depth(), 0);
}

// A pop gives back the base's settings and never forgets a file written but
// not yet synced: a message added after the pop must still sync it before
// the status publishes it.
TEST_F(CreateTest, StateStackKeepsSettingsAndUnsyncedMarks) {
  BaseStateStack stack;
  OpenBase b;
  b.path = dir_.file("FIRST");
  ASSERT_EQ(base_open(b, 0), OPEN_OK);
  b.mark_unsynced(BaseFile::sdt);  // a body written, not yet synced
  ASSERT_EQ(stack.base_state_stack(b, 1), 0);
  b.mark_unsynced(BaseFile::sid);  // written through the same streams after the push

  // Another base used in between, with other settings.
  const auto first_header = b.header;
  // Both fields now differ from what was pushed, so the values checked after the pop can't be ones
  // that simply stayed in b.
  b.sync = false;
  b.unsynced = 0;
  b.path = dir_.file("SECOND");
  ASSERT_EQ(base_open(b, 0), OPEN_OK);
  base_close(b);

  ASSERT_EQ(stack.base_state_stack(b, 0), 0);
  EXPECT_EQ(b.header, first_header);
  EXPECT_TRUE(b.sync);
  EXPECT_FALSE(b.read_only);
  EXPECT_TRUE(b.is_unsynced(BaseFile::sdt));
  base_close(b);
}

}  // namespace
}  // namespace msgbase
