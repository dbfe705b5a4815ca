// USER.DAT read under record locks: every whole record in order, a held
// record waited for and then reported, and a writer that updates records
// under write locks never giving the reader a torn record.
#include "notifier/user_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "notifier/user_builder.h"
#include "platform/signals.h"
#include "tests/support/faults.h"
#include "tests/support/temp_dir.h"

namespace {

using notifier::UserFileReader;
using notifier::UserRecord;
using Next = UserFileReader::Next;
using testing_support::TempDir;

constexpr size_t kRecord = UserRecord::kSize;

std::string record_of(size_t index, char version = 'A') {
  const std::string name = std::string(1, version) + "-user-" + std::to_string(index);
  return notifier::UserRecordBuilder('.')
      .alias(name)
      .real_name(name)
      .expiry(static_cast<uint32_t>(1000000 + index + (version == 'A' ? 0 : 500000)))
      .str();
}

std::string user_file(size_t records, size_t tail = 0) {
  std::string all;
  for (size_t i = 0; i < records; ++i) all += record_of(i);
  return all + std::string(tail, 'x');
}

struct Read {
  std::vector<Next::Kind> kinds;  // per record handed out or held
  std::vector<std::string> records;
  Next last;
};

Read read_all(int fd, int64_t length, int16_t wait) {
  UserFileReader reader(fd, length, wait);
  Read r;
  for (;;) {
    const Next n = reader.next();
    if (n.kind == Next::record) {
      EXPECT_EQ(n.index, r.records.size());
      r.records.emplace_back(reinterpret_cast<const char*>(n.bytes), kRecord);
      r.kinds.push_back(n.kind);
      continue;
    }
    if (n.kind == Next::held) {
      EXPECT_EQ(n.index, r.records.size());
      r.records.emplace_back();
      r.kinds.push_back(n.kind);
      continue;
    }
    r.last = n;
    return r;
  }
}

// Opens `path` for reading; closed with the object.
struct ReadOpen {
  explicit ReadOpen(const std::string& path) : fd(::open(path.c_str(), O_RDONLY)) {}
  ~ReadOpen() { ::close(fd); }
  int fd;
};

TEST(UserFileReader, ReadsEveryWholeRecordInOrder) {
  const struct {
    size_t records, tail;
  } cases[] = {{0, 0}, {0, 833}, {1, 0}, {77, 0}, {78, 0}, {78, 833}, {79, 0}, {157, 5}, {400, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records + " + std::to_string(c.tail));
    TempDir dir;
    const std::string text = user_file(c.records, c.tail);
    testing_support::write_text(dir.file("USER.DAT"), text);
    ReadOpen file(dir.file("USER.DAT"));
    const Read r = read_all(file.fd, static_cast<int64_t>(text.size()), 5);
    EXPECT_EQ(r.last.kind, Next::end);
    EXPECT_EQ(r.last.index, c.records);
    ASSERT_EQ(r.records.size(), c.records);
    for (size_t i = 0; i < c.records; ++i) EXPECT_EQ(r.records[i], record_of(i)) << i;
  }
}

// A child process that takes a classic write lock on records [first, first +
// count) of `path`, says so, holds it `ms` milliseconds, and exits.
pid_t hold_records(const std::string& path, size_t first, size_t count, unsigned ms) {
  return testing_support::fork_holder(
      [&] {
        const int fd = ::open(path.c_str(), O_RDWR);
        return fd >= 0 && testing_support::write_lock_now(fd, static_cast<off_t>(first * kRecord),
                                                          static_cast<off_t>(count * kRecord));
      },
      [ms] { ::usleep(ms * 1000); });
}

// Records held past the wait are reported, one by one, and every other
// record of their pieces is read; a record held briefly is waited for.
TEST(UserFileReader, HeldRecordIsWaitedForThenReported) {
  TempDir dir;
  const std::string path = dir.file("USER.DAT");
  const std::string text = user_file(200);
  testing_support::write_text(path, text);
  {
    // Held for far longer than a wait of 0 seconds (one attempt).
    const pid_t holder = hold_records(path, 80, 2, 3000);
    ReadOpen file(path);
    const Read r = read_all(file.fd, static_cast<int64_t>(text.size()), 0);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.last.kind, Next::end);
    ASSERT_EQ(r.kinds.size(), 200u);
    for (size_t i = 0; i < 200; ++i) {
      const bool held = i == 80 || i == 81;
      EXPECT_EQ(r.kinds[i], held ? Next::held : Next::record) << i;
      if (!held) {
        EXPECT_EQ(r.records[i], record_of(i)) << i;
      }
    }
  }
  {
    // Held for a fraction of the 5 seconds: read once it is let go.
    const pid_t holder = hold_records(path, 3, 1, 200);
    ReadOpen file(path);
    const Read r = read_all(file.fd, static_cast<int64_t>(text.size()), 5);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.last.kind, Next::end);
    ASSERT_EQ(r.kinds.size(), 200u);
    for (size_t i = 0; i < 200; ++i) EXPECT_EQ(r.kinds[i], Next::record) << i;
  }
}

// A record held past the wait is waited for its whole time-out on the
// monotonic clock, never less (a BBS that holds a record for 4.5 of 5
// seconds gets it read), and no longer than one pause more; 0 is one
// attempt without a pause.
TEST(UserFileReader, HeldRecordIsWaitedForTheWholeTimeout) {
  TempDir dir;
  const std::string path = dir.file("USER.DAT");
  const std::string text = user_file(100);
  testing_support::write_text(path, text);
  const pid_t holder = hold_records(path, 40, 1, 60000);
  for (const int16_t wait : {int16_t{0}, int16_t{1}, int16_t{5}}) {
    SCOPED_TRACE(testing::Message() << wait << " s");
    testing_support::FakeClock clock;
    ReadOpen file(path);
    const Read r = read_all(file.fd, static_cast<int64_t>(text.size()), wait);
    ASSERT_EQ(r.kinds.size(), 100u);
    EXPECT_EQ(r.kinds[40], Next::held);
    EXPECT_EQ(clock.paused_ns(), int64_t{wait} * 1000000000);
    for (const int64_t pause : clock.pauses()) EXPECT_LE(pause, 32000000);
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// A stop signal ends the wait for a held record: the reader stops there.
TEST(UserFileReader, StopSignalEndsTheWaitForAHeldRecord) {
  TempDir dir;
  const std::string path = dir.file("USER.DAT");
  const std::string text = user_file(100);
  testing_support::write_text(path, text);
  const pid_t holder = hold_records(path, 90, 1, 60000);
  platform::catch_stop_signals();
  const pid_t parent = ::getpid();
  const pid_t sender = ::fork();
  if (sender == 0) {
    ::usleep(200 * 1000);
    ::kill(parent, SIGTERM);
    ::_exit(0);
  }
  ReadOpen file(path);
  const Read r = read_all(file.fd, static_cast<int64_t>(text.size()), 30);
  ::waitpid(sender, nullptr, 0);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  platform::release_stop_signals();
  EXPECT_EQ(r.last.kind, Next::stopped);
  EXPECT_EQ(r.last.index, 90u);
  EXPECT_EQ(r.records.size(), 90u);
}

TEST(UserFileReader, ReadErrorEndsTheReadingWithItsCause) {
  TempDir dir;
  const std::string text = user_file(200);
  testing_support::write_text(dir.file("USER.DAT"), text);
  ReadOpen file(dir.file("USER.DAT"));
  testing_support::InjectFault fault(testing_support::Call::pread, 2, EIO);
  const Read r = read_all(file.fd, static_cast<int64_t>(text.size()), 5);
  EXPECT_EQ(r.last.kind, Next::failed);
  EXPECT_EQ(r.last.error, EIO);
  EXPECT_EQ(r.records.size(), UserFileReader::kRecordsPerPiece);
}

// A writer in another process rewrites records in place in two writes each
// (the names, then the expiry), holding a write lock over the record while
// it does, as a BBS updates a user (and pausing between the writes). Every record read is one
// version or the other, never half of each.
TEST(UserFileReader, WriterUnderRecordLocksNeverTearsARecord) {
  TempDir dir;
  const std::string path = dir.file("USER.DAT");
  constexpr size_t kRecords = 300;
  const std::string text = user_file(kRecords);
  testing_support::write_text(path, text);
  const pid_t writer = ::fork();
  if (writer == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    for (unsigned round = 0;; ++round) {
      for (size_t i = 0; i < kRecords; ++i) {
        const std::string version = record_of(i, round % 2 == 0 ? 'B' : 'A');
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(i * kRecord);
        lock.l_len = kRecord;
        if (::fcntl(fd, F_SETLKW, &lock) != 0) ::_exit(1);
        const off_t at = static_cast<off_t>(i * kRecord);
        (void)!::pwrite(fd, version.data(), 100, at);
        ::usleep(20);  // a reader that ignores the lock sees half of each
        (void)!::pwrite(fd, version.data() + 100, kRecord - 100, at + 100);
        lock.l_type = F_UNLCK;
        ::fcntl(fd, F_SETLK, &lock);
      }
    }
  }
  size_t torn = 0, changed = 0;
  ReadOpen file(path);
  for (int scan = 0; scan < 100; ++scan) {
    const Read r = read_all(file.fd, static_cast<int64_t>(text.size()), 5);
    EXPECT_EQ(r.last.kind, Next::end);
    ASSERT_EQ(r.records.size(), kRecords);
    for (size_t i = 0; i < kRecords; ++i) {
      if (r.records[i] == record_of(i, 'A')) continue;
      if (r.records[i] == record_of(i, 'B')) {
        ++changed;
      } else {
        ++torn;
      }
    }
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  EXPECT_EQ(torn, 0u) << changed;
  EXPECT_GT(changed, 0u);  // the writer did run meanwhile
}

}  // namespace
