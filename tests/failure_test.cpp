// The failure record: what `describe` makes of one, and that an add records
// the step that really failed, also where the result codes overlap.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "msgbase/failure.h"
#include "msgbase/msgbase.h"
#include "msgbase/post.h"
#include "tests/support/base_builder.h"
#include "tests/support/faults.h"
#include "tests/support/temp_dir.h"

namespace msgbase {
namespace {

using testing_support::Call;
using testing_support::InjectFault;

TEST(Failure, Sentences) {
  Failure with_offset = Failure::because(Step::read_header, "/b/MAIL.SHD", "wrong signature");
  with_offset.offset = 288;
  Failure withdrawn = Failure::with_error(Step::write_status, "/b/MAIL.SHD", EIO);
  withdrawn.aftermath = "the message was withdrawn";
  Failure read_at = Failure::with_error(Step::read_file, "/b/MAIL.SDT", EIO);
  read_at.offset = 512;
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
  EXPECT_EQ(cause_text(Failure::held(Step::lock_status, "x", 3)),
            "held by another program for 3 seconds");
}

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
    ASSERT_EQ(compose_text_message(msg_, message, 0, 2), COMPOSE_OK);
  }
  void TearDown() override {
    msg_free(msg_);
    if (other_.header_alloc) close_header_alloc(other_);
    base_close(other_);
    base_close(base_);
  }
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
  struct Case {
    const char* name;
    bool hold_status, hold_table;
    std::optional<Call> fault;
    int nth;
    int16_t code;
    std::string sentence;
  };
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
    if (c.hold_status) {
      ASSERT_EQ(base_lock_status(other_, 0), LOCK_OK);
    }
    if (c.hold_table) {
      ASSERT_EQ(open_header_alloc(other_, 0), ALLOC_OPEN_OK);
    }
    BaseStatus status;
    int16_t code;
    {
      std::optional<InjectFault> fault;
      if (c.fault) fault.emplace(*c.fault, c.nth, EIO);
      code = base_add_message(base_, msg_, status, ADD_APPEND, 0);
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(describe(base_.failure), c.sentence);
    if (c.hold_status) base_unlock_status(other_);
    if (c.hold_table) close_header_alloc(other_);
  }
}

// Clean-up after a failure (releasing the status lock) does not replace the
// record of the failure with its own.
TEST_F(AddFailureTest, CleanUpKeepsTheRecord) {
  // The status can't be read: the file holds only the base header.
  testing_support::cut_file(file("SHD"), 8);
  BaseStatus status;
  InjectFault unlock_fails(Call::fcntl, 2, EIO);  // 1: lock, 2: unlock
  EXPECT_EQ(base_add_message(base_, msg_, status, ADD_APPEND, 0), ADD_NO_STATUS);
  EXPECT_EQ(base_.failure.step, Step::read_status);
  EXPECT_TRUE(unlock_fails.fired());
}

}  // namespace
}  // namespace msgbase
