// The failure record: what `describe` makes of one, and that an add records
// the step that really failed, also where the result codes overlap.
#include "msgbase/failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "msgbase/msgbase.h"
#include "msgbase/post.h"
#include "tests/support/base_builder.h"
#include "tests/support/faults.h"
#include "tests/support/temp_dir.h"

namespace msgbase {
namespace {

using testing_support::Call;
using testing_support::InjectFault;

// Checks the sentences made from a failure record, first for records built by hand, then for those
// that adds and releases leave in `base_.failure`. The fixture builds a base on disk, opens it
// through two handles and composes one message. A test then makes `base_` fail by holding a lock
// or table through `other_`, by injecting a failing system call, by cutting a file or by passing
// arguments that a release refuses. The table tests run all their cases on one base, so whatever a
// case holds or opens has to be given back before the next one starts.
TEST(Failure, Sentences) {
  Failure with_offset = Failure::because(Step::read_header, "/b/MAIL.SHD", "wrong signature");
  // The offset is set on the finished record, and the step decides where it goes in the sentence:
  // 288 with read_header gives "at offset 288 of /b/MAIL.SHD", 512 with read_file gives
  // "/b/MAIL.SDT at offset 512".
  with_offset.offset = 288;
  Failure withdrawn = Failure::with_error(Step::write_status, "/b/MAIL.SHD", EIO);
  // The aftermath ends up in parentheses behind the cause, so the reader learns both the error and
  // what became of the message.
  withdrawn.aftermath = "the message was withdrawn";
  Failure read_at = Failure::with_error(Step::read_file, "/b/MAIL.SDT", EIO);
  read_at.offset = 512;
  // Edge cases among these: an empty record gives an empty sentence, 1 is written "1 second", and
  // error number 0 gives "unknown error". A cause normally follows a colon, but bad_signature and
  // damaged_status put it in parentheses and old_version leaves it out. The wording for ENOSPC and
  // EIO is that of glibc's strerror.
  const struct {
    Failure failure;
    const char* sentence;
  } cases[] = {
      {Failure{}, ""},
      {Failure::with_error(Step::reserve_data, "/bbs/mail/MAIL.SDA", ENOSPC),
       "can't reserve data blocks in /bbs/mail/MAIL.SDA: No space left on device"},
      {Failure::held(Step::lock_status, "./MAIL.SHD", 10),
       "can't lock the status region of ./MAIL.SHD: held by another program for 10 seconds"},
      {Failure::held(Step::open_file, "/b/MAIL.SHA", 1),
       "can't open /b/MAIL.SHA: held by another program for 1 second"},
      {Failure::because(Step::read_status, "./MAIL.SHD",
                        "the file is too short (not a message base)"),
       "can't read the base status of ./MAIL.SHD: the file is too short (not a message base)"},
      {Failure::because(Step::bad_signature, "./MAIL.SHD", "wrong signature"),
       "./MAIL.SHD is not a message base (wrong signature)"},
      {Failure::because(Step::old_version, "./MAIL.SHD", "base version below 0x110"),
       "./MAIL.SHD belongs to a message base older than version 0x110"},
      {Failure::because(Step::damaged_status, "./MAIL.SHD", "headers would overlap it"),
       "the base status in ./MAIL.SHD is damaged (headers would overlap it)"},
      {Failure::because(Step::compose, "", "out of memory"),
       "can't compose the message header: out of memory"},
      {with_offset, "can't read the message header at offset 288 of /b/MAIL.SHD: wrong signature"},
      {withdrawn,
       "can't write the base status of /b/MAIL.SHD: Input/output error (the message was "
       "withdrawn)"},
      {read_at, "can't read /b/MAIL.SDT at offset 512: Input/output error"},
      {Failure::with_error(Step::write_body, "/b/MAIL.SDT", 0),
       "can't write the message text to /b/MAIL.SDT: unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.failure), c.sentence);
  // cause_text gives the cause alone, so neither the step nor the file name "x" appears.
  EXPECT_EQ(cause_text(Failure::held(Step::lock_status, "x", 3)),
            "held by another program for 3 seconds");
}

// `base_` is the handle under test; `other_` is a second handle on the same files and plays the
// other program. This needs locks that shut out two handles of one process, which classic
// per-process fcntl locks would not do.
class AddFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("MAIL");
    testing_support::build_base(path_, testing_support::BaseShape{});
    base_.path = other_.path = path_;
    ASSERT_EQ(base_open(base_, 0), OPEN_OK);
    ASSERT_EQ(base_open(other_, 0), OPEN_OK);
    TextMessage message;
    message.to = "Sysop";
    message.from = "Writer";
    message.subject = "Hello";
    // Offset 0 and length 2 describe a body of nothing but the two-byte prefix word. No data
    // blocks are reserved for it, as the tests only look at how the add fails.
    ASSERT_EQ(compose_text_message(msg_, message, 0, 2), COMPOSE_OK);
  }
  // gtest calls this after a fatal failure in SetUp or in a test body too. The header table of
  // `other_` is closed only if it is still open, and before the base it belongs to.
  void TearDown() override {
    msg_free(msg_);
    if (other_.header_alloc) close_header_alloc(other_);
    base_close(other_);
    base_close(base_);
  }
  // Takes the extension without a dot and gives the full path, since the sentences name the file
  // with the temporary directory in front.
  std::string file(const char* ext) const { return testing_support::base_file(path_, ext); }

  testing_support::TempDir dir_;
  std::string path_;
  OpenBase base_, other_;
  MessageRecord msg_;
};

// Each add fails at one step; the codes alone overlap (1 is both the status
// lock and the index entry, -2 both a busy P.SHA and a failed fixed header),
// the records do not.
TEST_F(AddFailureTest, RecordsTheStepThatFailed) {
  // A case fails either through something `other_` holds or through `fault`, with `nth` saying
  // which call of that kind fails. Without a fault `nth` is not used.
  struct Case {
    const char* name;
    bool hold_status, hold_table;
    std::optional<Call> fault;
    int nth;
    int16_t code;
    std::string sentence;
  };
  // The pwrite numbers follow the order of an appending add: 1 the header table entry, 2 the
  // message header, 3 the index entry, 4 the base status. A further pwrite in the add would shift
  // them, and these cases would then hit the wrong step.
  const Case cases[] = {
      {"status lock held", true, false, std::nullopt, 0, ADD_NO_LOCK,
       "can't lock the status region of " + file("SHD") + ": held by another program for 0 seconds"},
      {"status lock fails", false, false, Call::fcntl, 1, ADD_NO_LOCK,
       "can't lock the status region of " + file("SHD") + ": Input/output error"},
      {"header table held", false, true, std::nullopt, 0, ALLOC_OPEN_TIMEOUT,
       "can't open " + file("SHA") + ": held by another program for 0 seconds"},
      {"header table entry not written", false, false, Call::pwrite, 1, ADD_NO_HEADER_BLOCKS,
       "can't reserve header blocks in " + file("SHA") + ": Input/output error"},
      {"header not written", false, false, Call::pwrite, 2, WRITE_HEADER_FILL,
       "can't write the message header to " + file("SHD") + ": Input/output error"},
      {"index entry not written", false, false, Call::pwrite, 3, WRITE_INDEX_FAILED,
       "can't write the index entry to " + file("SID") + ": Input/output error"},
      {"status not written", false, false, Call::pwrite, 4, ADD_STATUS_NOT_WRITTEN,
       "can't write the base status of " + file("SHD") +
           ": Input/output error (the message was withdrawn)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The add below waits 0 seconds for what is held here, so it gives up without slowing the
    // test, and the sentence says "for 0 seconds".
    if (c.hold_status) {
      ASSERT_EQ(base_lock_status(other_, 0), LOCK_OK);
    }
    if (c.hold_table) {
      ASSERT_EQ(open_header_alloc(other_, 0), ALLOC_OPEN_OK);
    }
    BaseStatus status;
    int16_t code;
    {
      // The fault lives only inside these braces, so calls are counted from the start of the add,
      // and the unlocking and closing further down run without it.
      std::optional<InjectFault> fault;
      if (c.fault) fault.emplace(*c.fault, c.nth, EIO);
      code = base_add_message(base_, msg_, status, ADD_APPEND, 0);
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(describe(base_.failure), c.sentence);
    // Let go before the next case: with the status lock still held, the "header table held" case
    // would stop at the lock and never reach the table.
    if (c.hold_status) base_unlock_status(other_);
    if (c.hold_table) close_header_alloc(other_);
  }
}

// The values base_add_message shares between its tables (1: ADD_NO_LOCK and
// WRITE_INDEX_FAILED; -1: ADD_NO_HEADER_BLOCKS, ALLOC_OPEN_FAILED) come
// with sentences of their own, one for each step that can give them.
TEST_F(AddFailureTest, SharedCodesOfAnAddHaveSentencesOfTheirOwn) {
  // `file` limits the fault to calls on that file, so the first matching call is the right one and
  // the cases don't depend on how many calls the add makes elsewhere.
  struct Case {
    const char* name;
    Call call;
    const char* file;
    int16_t code;
    std::string sentence;
  };
  // ADD_NO_HEADER_BLOCKS appears three times, for reserving, syncing and closing the header table;
  // only the sentence tells these apart.
  const Case cases[] = {
      {"index entry not written", Call::pwrite, "MAIL.SID", WRITE_INDEX_FAILED,
       "can't write the index entry to " + file("SID") + ": Input/output error"},
      {"index entry not synced", Call::fdatasync, "MAIL.SID", WRITE_INDEX_FAILED,
       "can't sync " + file("SID") + ": Input/output error"},
      {"status lock not taken", Call::fcntl, "MAIL.SHD", ADD_NO_LOCK,
       "can't lock the status region of " + file("SHD") + ": Input/output error"},
      {"header table not opened", Call::open, "MAIL.SHA", ALLOC_OPEN_FAILED,
       "can't open " + file("SHA") + ": Input/output error"},
      {"header blocks not reserved", Call::pwrite, "MAIL.SHA", ADD_NO_HEADER_BLOCKS,
       "can't reserve header blocks in " + file("SHA") + ": Input/output error"},
      {"header table not synced", Call::fdatasync, "MAIL.SHA", ADD_NO_HEADER_BLOCKS,
       "can't sync " + file("SHA") + ": Input/output error"},
      {"header table not closed", Call::close, "MAIL.SHA", ADD_NO_HEADER_BLOCKS,
       "can't close " + file("SHA") + ": Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseStatus status;
    int16_t code;
    {
      InjectFault fault(c.call, 1, EIO, false, c.file);
      code = base_add_message(base_, msg_, status, ADD_APPEND, 0);
      // Shows that the file name matched a call the add really made. It has to be asked inside the
      // braces, while the fault still exists.
      EXPECT_TRUE(fault.fired());
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(describe(base_.failure), c.sentence);
  }
}

// Value 1 of the release tables: FREE_DATA_SEEK, FREE_HEADER_FAILED and
// ADD_REFS_READ each come with a sentence of its own.
TEST_F(AddFailureTest, SharedCodesOfTheReleasesHaveSentencesOfTheirOwn) {
  BaseStatus status;
  status.header_base = kStatusRegionLength;
  MessageRecord huge;  // data fields adding up to more than 4 GiB
  // Together the two lengths make 0x100000001, which cut to 32 bits would be 1, so a wrapped sum
  // would pass for a message with a single byte of data.
  ASSERT_EQ(msg_add_data_field(huge, DF_TEXT_BODY, 0xFFFFFFFFu), 0);
  ASSERT_EQ(msg_add_data_field(huge, DF_TEXT_BODY, 2), 0);
  MessageRecord early;  // a header before header_base
  early.index.header_offset = 8;
  early.header.length = 80;
  const ScopedRecord huge_guard(huge), early_guard(early);
  struct Case {
    const char* name;
    bool tables_open;
    std::optional<Call> fault;
    std::function<int16_t(OpenBase&)> release;
    std::string sentence;
  };
  // The free_message cases inject no fault: the record itself is refused. Their tables are open,
  // so that "the table is not open" can't be the cause reported instead. Their lambdas capture the
  // records and `status` by reference, which is sound as these outlive the loop.
  const Case cases[] = {
      {"free_data_blocks, table not open", false, std::nullopt,
       [](OpenBase& b) { return free_data_blocks(b, 0, 1, 1); },
       "can't release data blocks in " + file("SDA") + ": the table is not open"},
      {"free_header_blocks, table not open", false, std::nullopt,
       [](OpenBase& b) { return free_header_blocks(b, 0, 1); },
       "can't release header blocks in " + file("SHA") + ": the table is not open"},
      {"add_data_refs, table not open", false, std::nullopt,
       [](OpenBase& b) { return add_data_refs(b, 0, 1, 1); },
       "can't count further users of data blocks in " + file("SDA") + ": the table is not open"},
      {"add_data_refs, entry not read", true, Call::pread,
       [](OpenBase& b) { return add_data_refs(b, 0, 1, 1); },
       "can't count further users of data blocks in " + file("SDA") + ": Input/output error"},
      {"free_message, data beyond 4 GiB", true, std::nullopt,
       [&](OpenBase& b) { return free_message(b, huge, status); },
       "can't release data blocks in " + file("SDA") +
           ": the message's data fields add up to more than 4 GiB"},
      {"free_message, header before header_base", true, std::nullopt,
       [&](OpenBase& b) { return free_message(b, early, status); },
       "can't release header blocks in " + file("SHA") + ": the header lies before header_base"},
  };
  // The loop compares every code with a plain 1, so a changed value stops the build here.
  static_assert(FREE_DATA_SEEK == 1 && FREE_HEADER_FAILED == 1 && ADD_REFS_READ == 1);
  testing_support::write_file(file("SDA"), testing_support::Bytes{1, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tables_open) {
      ASSERT_EQ(open_data_alloc(base_, 0), ALLOC_OPEN_OK);
      ASSERT_EQ(open_header_alloc(base_, 0), ALLOC_OPEN_OK);
    }
    int16_t code;
    {
      std::optional<InjectFault> fault;
      // Set up after the tables were opened, so that a pread made while opening them is not the
      // one that fails.
      if (c.fault) fault.emplace(*c.fault, 1, EIO, false, "MAIL.SDA");
      code = c.release(base_);
    }
    // Copied before the tables are closed, so the comparison sees what the release recorded,
    // whatever the closes do to the record.
    const std::string sentence = describe(base_.failure);
    if (c.tables_open) {
      ASSERT_EQ(close_data_alloc(base_), ALLOC_CLOSE_OK);
      ASSERT_EQ(close_header_alloc(base_), ALLOC_CLOSE_OK);
    }
    EXPECT_EQ(code, 1);
    EXPECT_EQ(sentence, c.sentence);
  }
}

// Clean-up after a failure (releasing the status lock) does not replace the
// record of the failure with its own.
TEST_F(AddFailureTest, CleanUpKeepsTheRecord) {
  // The status can't be read: the file holds only the base header.
  testing_support::cut_file(file("SHD"), 8);
  BaseStatus status;
  InjectFault unlock_fails(Call::fcntl, 2, EIO);  // 1: lock, 2: unlock
  // The lock is taken, reading the status from the 8 bytes left fails, and the unlock then fails
  // as well; the code returned is still that of the read.
  EXPECT_EQ(base_add_message(base_, msg_, status, ADD_APPEND, 0), ADD_NO_STATUS);
  EXPECT_EQ(base_.failure.step, Step::read_status);
  // Without this the test would also pass if the unlock never failed, and would prove nothing
  // about keeping the first record.
  EXPECT_TRUE(unlock_fails.fired());
}

}  // namespace
}  // namespace msgbase
