// Opening a base, the status lock and its time-outs, the status record and
// the exclusive opens of the allocation tables. Two OpenBase objects play two
// programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "msgbase/msgbase.h"
#include "platform/file.h"
#include "tests/support/base_builder.h"
#include "tests/support/faults.h"
#include "tests/support/temp_dir.h"

namespace msgbase {
namespace {

using testing_support::Bytes;
using testing_support::Call;
using testing_support::InjectFault;
using testing_support::status_region;

constexpr int kNever = 1 << 30;  // an injector that only counts calls

// header_base points just past the status region, 32 in the round-trip test; the other fields keep
// their defaults.
BaseStatus fresh_status() {
  BaseStatus s;
  s.header_base = kStatusRegionLength;
  return s;
}

// Both objects get the same path in a fresh directory, so they compete for the same files and
// locks.
class OpenBaseTest : public ::testing::Test {
 protected:
  void SetUp() override { a.path = b.path = dir.file("MAIL"); }
  // Runs after failed assertions and after tests that closed things themselves, so the close calls
  // must accept objects with nothing open.
  void TearDown() override {
    base_close(a);
    base_close(b);
    close_data_alloc(a);
    close_data_alloc(b);
    close_header_alloc(a);
    close_header_alloc(b);
  }
  // The name is built from a.path at the time of the call, so a test that reassigns a.path gets
  // the files of the new base.
  std::string file(BaseFile f) const { return base_file_name(a.path, f); }
  void write_shd(const Bytes& raw) { testing_support::write_file(file(BaseFile::shd), raw); }

  // Whether another program could lock the status region right now.
  bool status_region_free() {
    // The probe uses a descriptor of its own. Closing it gives back a lock it obtained, so the
    // probe leaves the region as it found it. A P.SHD that cannot be opened also counts as not
    // free.
    platform::Result why;
    const int fd = platform::open_shared(file(BaseFile::shd), platform::Access::read_write,
                                         platform::Share::deny_none, platform::Create::no, &why);
    if (fd < 0) return false;
    const bool free = platform::lock_region(fd, 0, kStatusRegionLength) == platform::Result::ok;
    platform::close_fd(fd);
    return free;
  }
  // Whether no stream of the base holds P.SHD (a deny-all open succeeds).
  bool shd_released() {
    platform::Result why;
    const int fd = platform::open_shared(file(BaseFile::shd), platform::Access::read_write,
                                         platform::Share::deny_all, platform::Create::no, &why);
    if (fd < 0) return false;
    platform::close_fd(fd);
    return true;
  }

  // Declared before the two bases, so it is destroyed after them.
  testing_support::TempDir dir;
  OpenBase a, b;
};

TEST_F(OpenBaseTest, NewBaseCreatesThreeEmptyFiles) {
  ASSERT_EQ(base_open(a, 0), OPEN_OK);
  for (BaseFile f : {BaseFile::shd, BaseFile::sdt, BaseFile::sid}) {
    EXPECT_TRUE(testing_support::file_exists(file(f)));
    EXPECT_TRUE(testing_support::read_file(file(f)).empty());
  }
  // The allocation tables are created by their own open calls, not by base_open.
  EXPECT_FALSE(testing_support::file_exists(file(BaseFile::sda)));
  EXPECT_FALSE(testing_support::file_exists(file(BaseFile::sha)));
  BaseStatus status;
  status.last_number = 99;
  // An empty P.SHD has no record to give, so the read reports 1; the 99 set beforehand would show
  // any field overwritten on the way.
  EXPECT_EQ(base_read_status(a, status), 1);
  EXPECT_EQ(status.last_number, 99u) << "a failed read leaves the record alone";
  base_close(a);
  EXPECT_EQ(a.header, nullptr);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.index, nullptr);
  EXPECT_TRUE(shd_released());
}

TEST_F(OpenBaseTest, BaseHeaderChecks) {
  struct Case {
    const char* what;
    Bytes shd;
    int16_t result;
  };
  const Bytes good = status_region(fresh_status());
  Bytes old_version = good;
  // The version is stored low byte first at offsets 4 and 5. The good header holds 0x10 0x01, that
  // is 0x110; changing byte 4 to 0x0F gives 0x10F, and changing byte 5 to 0x02 gives 0x210.
  old_version[4] = 0x0F;
  Bytes newer = good;
  newer[5] = 0x02;
  Bytes bad_mark = good;
  // Byte 3 belongs to the signature, ahead of the version, so the version stays acceptable and the
  // signature alone decides the result.
  bad_mark[3] = 0x1B;
  // The check starts at 8 bytes: seven x's pass as too short to judge, eight are refused. A
  // version below 0x110 is refused, a later one accepted.
  const Case cases[] = {
      {"7 bytes are not examined", {'x', 'x', 'x', 'x', 'x', 'x', 'x'}, OPEN_OK},
      {"8 bytes are", {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'}, OPEN_BAD_SIGNATURE},
      {"only a base header", Bytes(good.begin(), good.begin() + 8), OPEN_OK},
      {"a whole status region", good, OPEN_OK},
      {"version 0x10F", old_version, OPEN_OLD_VERSION},
      {"version 0x210", newer, OPEN_OK},
      {"wrong signature", bad_mark, OPEN_BAD_SIGNATURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_shd(c.shd);
    EXPECT_EQ(base_open(a, 0), c.result);
    // The object is still open here after a success, so this shows that opening does not keep the
    // status lock.
    EXPECT_TRUE(status_region_free());
    if (c.result != OPEN_OK) {
      EXPECT_EQ(a.header, nullptr);
      EXPECT_EQ(a.data, nullptr);
      EXPECT_EQ(a.index, nullptr);
    }
    base_close(a);
    EXPECT_TRUE(shd_released());
    EXPECT_EQ(testing_support::read_file(file(BaseFile::shd)), c.shd) << "opening writes nothing";
  }
}

TEST_F(OpenBaseTest, FilesThatCannotBeOpened) {
  struct Case {
    BaseFile blocked;
    int16_t result;
  };
  for (const Case& c : {Case{BaseFile::shd, OPEN_NO_HEADER}, Case{BaseFile::sdt, OPEN_NO_DATA},
                        Case{BaseFile::sid, OPEN_NO_INDEX}}) {
    // A directory per case keeps files created by the previous case from affecting this one.
    testing_support::TempDir own;
    a.path = own.file("MAIL");
    // A directory bearing the file's name makes the read-write open fail, even for a user whom
    // permission bits would not stop.
    ASSERT_EQ(::mkdir(file(c.blocked).c_str(), 0700), 0);
    EXPECT_EQ(base_open(a, 0), c.result);
    EXPECT_EQ(a.header, nullptr);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.index, nullptr);
    // When P.SHD is itself the directory, the probe's own open would fail whatever the base had
    // released.
    if (c.blocked != BaseFile::shd) {
      EXPECT_TRUE(shd_released());
    }
  }
  a.path = dir.file("missing/MAIL");
  EXPECT_EQ(base_open(a, 0), OPEN_NO_HEADER);
}

TEST_F(OpenBaseTest, OpenWaitsForTheStatusLock) {
  write_shd(status_region(fresh_status()));
  ASSERT_EQ(base_open(b, 0), OPEN_OK);
  ASSERT_EQ(base_lock_status(b, 0), 0);
  EXPECT_EQ(base_open(a, 0), OPEN_NO_LOCK);
  EXPECT_EQ(a.header, nullptr);
  ASSERT_EQ(base_unlock_status(b), 0);
  // The same object opens after its earlier refusal, so a failed open leaves it reusable.
  EXPECT_EQ(base_open(a, 0), OPEN_OK);
}

TEST_F(OpenBaseTest, StatusRoundTripAndNoStaleRead) {
  write_shd(status_region(fresh_status()));
  ASSERT_EQ(base_open(a, 0), OPEN_OK);
  ASSERT_EQ(base_open(b, 0), OPEN_OK);
  BaseStatus seen;
  // This first read gives a's stream a chance to buffer the old record; without it the later read
  // could not expose stale data.
  ASSERT_EQ(base_read_status(a, seen), 0);
  EXPECT_EQ(seen.header_base, 32u);

  BaseStatus next = fresh_status();
  // Four different bytes, so a swapped or lost byte shows up against the independently built
  // region.
  next.last_number = 0x01020304;
  next.message_count = 7;
  next.limit1 = 500;
  next.limit3 = 9;
  ASSERT_EQ(base_write_status(b, next), 0);
  // Read while b is still open, so closing the stream cannot be what brought the bytes to disk.
  const Bytes on_disk = testing_support::read_file(file(BaseFile::shd));
  EXPECT_EQ(on_disk, status_region(next)) << "written through before returning";

  ASSERT_EQ(base_read_status(a, seen), 0);
  EXPECT_EQ(seen.last_number, 0x01020304u) << "the read goes to the file, not a buffer";
  EXPECT_EQ(seen.message_count, 7u);
  EXPECT_EQ(seen.limit1, 500u);
  EXPECT_EQ(seen.limit3, 9);
}

TEST_F(OpenBaseTest, FailedStatusWriteIsReported) {
  const Bytes region = status_region(fresh_status());
  write_shd(region);
  ASSERT_EQ(base_open(a, 0), OPEN_OK);
  BaseStatus next = fresh_status();
  next.last_number = 5;
  {
    // The fault lives in this block alone, so the second write below runs without it.
    InjectFault fault(Call::pwrite, 1, ENOSPC);
    EXPECT_EQ(base_write_status(a, next), 1);
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_EQ(testing_support::read_file(file(BaseFile::shd)), region);
  EXPECT_EQ(base_write_status(a, next), 0) << "the failure is not left on the stream";
}

TEST_F(OpenBaseTest, ZeroTimeoutTriesTheLockOnce) {
  ASSERT_EQ(base_open(a, 0), OPEN_OK);
  ASSERT_EQ(base_open(b, 0), OPEN_OK);
  ASSERT_EQ(base_lock_status(a, 0), 0);
  {
    // With kNever the error is not injected; the counter shows that a zero timeout makes a single
    // fcntl call.
    InjectFault counter(Call::fcntl, kNever, EIO);
    EXPECT_EQ(base_lock_status(b, 0), -1);
    EXPECT_EQ(counter.calls(), 1);
  }
  EXPECT_EQ(base_lock_status(b, 1), -1);
  ASSERT_EQ(base_unlock_status(a), 0);
  EXPECT_EQ(base_lock_status(b, 0), 0);
  // The roles are now reversed: b holds the lock and a is refused.
  EXPECT_EQ(base_lock_status(a, 0), -1);
}

// -1 widened unsigned is 4,294,967,295 seconds: the wait goes on past a
// day of the (fake) monotonic clock until the holder lets go.
TEST_F(OpenBaseTest, NegativeTimeoutKeepsTryingForTheLock) {
  ASSERT_EQ(base_open(a, 0), OPEN_OK);
  ASSERT_EQ(base_open(b, 0), OPEN_OK);
  ASSERT_EQ(base_lock_status(a, 0), 0);
  constexpr int64_t kDay = int64_t{86400} * 1000000000;
  testing_support::FakeClock clock;
  bool released = false;
  // The waiting call and the holder share one thread, so the lock has to be released from inside
  // the pause callback. Time moves an hour per pause, and the release comes once more than 24
  // hours have passed; if unlocking fails, the next pause tries again.
  clock.after_pause([&] {
    clock.advance(kDay / 24);  // each attempt an hour after the one before
    if (!released && clock.elapsed_ns() > kDay) released = base_unlock_status(a) == 0;
  });
  EXPECT_EQ(base_lock_status(b, -1), 0);
  EXPECT_TRUE(released);
  EXPECT_GT(clock.elapsed_ns(), kDay);
}

TEST_F(OpenBaseTest, ExclusiveOpensOfTheTables) {
  using Open = int16_t (*)(OpenBase&, int16_t);
  using Close = int (*)(OpenBase&);
  struct Table {
    BaseFile file;
    Open open;
    Close close;
  };
  for (const Table& t : {Table{BaseFile::sda, open_data_alloc, close_data_alloc},
                         Table{BaseFile::sha, open_header_alloc, close_header_alloc}}) {
    SCOPED_TRACE(file(t.file));
    // The tables are opened without base_open; the path is enough.
    ASSERT_EQ(t.open(a, 0), ALLOC_OPEN_OK);
    EXPECT_TRUE(testing_support::file_exists(file(t.file)));
    // Here -1 behaves like 0 and makes one attempt, unlike the status lock, where -1 keeps
    // waiting.
    for (int16_t timeout : {0, -1}) {
      InjectFault counter(Call::open, kNever, EIO);
      EXPECT_EQ(t.open(b, timeout), ALLOC_OPEN_TIMEOUT);
      EXPECT_EQ(counter.calls(), 1) << "timeout " << timeout;
    }
    EXPECT_EQ(t.open(b, 1), ALLOC_OPEN_TIMEOUT);
    EXPECT_EQ(t.close(a), 0);
    EXPECT_EQ(t.close(a), -1) << "nothing left to close";
    EXPECT_EQ(t.open(b, 0), ALLOC_OPEN_OK);
    EXPECT_EQ(t.close(b), 0);
  }
}

TEST_F(OpenBaseTest, TableOpenFailureIsNotRetried) {
  a.path = dir.file("missing/MAIL");
  // A missing directory gets its own result, distinct from the time-out reported when another
  // object holds the table.
  EXPECT_EQ(open_data_alloc(a, 5), ALLOC_OPEN_FAILED);
  EXPECT_EQ(open_header_alloc(a, -1), ALLOC_OPEN_FAILED);
  EXPECT_EQ(a.data_alloc, nullptr);
}

TEST_F(OpenBaseTest, CloseLeavesTheTablesToTheirUsers) {
  ASSERT_EQ(base_open(a, 0), OPEN_OK);
  ASSERT_EQ(open_data_alloc(a, 0), ALLOC_OPEN_OK);
  base_close(a);
  EXPECT_EQ(a.header, nullptr);
  ASSERT_NE(a.data_alloc, nullptr);
  // The table is still held exclusively after base_close, so b is refused until a closes it
  // explicitly.
  EXPECT_EQ(open_data_alloc(b, 0), ALLOC_OPEN_TIMEOUT);
  EXPECT_EQ(close_data_alloc(a), 0);
}

}  // namespace
}  // namespace msgbase
