// The platform layer: sharing modes and region locks between opens and
// between processes, truncation and deletion that respect them, names, the
// buffered stream and the clock.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/descriptor.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/stream.h"
#include "platform/stream_buffer.h"
#include "platform/syscalls.h"
#include "tests/support/faults.h"
#include "tests/support/local_zone.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::Access;
using platform::Create;
using platform::Result;
using platform::Share;
using platform::Stream;
using testing_support::TempDir;

// Lets a failed comparison print a word where the enum itself would print no readable name. There
// is no default label, so a compiler can warn when an enumerator is added without a name here; the
// "?" is reached only for a value outside the three.
const char* result_name(Result r) {
  switch (r) {
    case Result::ok:
      return "ok";
    case Result::denied:
      return "denied";
    case Result::failed:
      return "failed";
  }
  return "?";
}

// A descriptor closed when the object goes away.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  // Ownership moves through release(), which leaves the source at -1, so exactly one of the two
  // objects closes the descriptor. Declaring the move operations also removes the copying ones, so
  // two objects can't end up with the same number by accident.
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without the self-check, reset() would close the descriptor and release() would then hand
    // back -1, losing the file.
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives the number away without closing it: the caller must close it, and the destructor will
  // then do nothing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    // Any negative value means "holds nothing", so a failed open can be stored as it is. Going
    // back to -1 afterwards makes a second reset(), or the destructor after it, harmless.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// open_shared that reports its result alongside the descriptor.
struct Opened {
  Fd fd;
  Result why = Result::failed;
};
// The result is written straight into the object that is returned, so `fd` and `why` come from the
// same call. Opened can be moved but not copied because of its Fd; a test that keeps it in a local
// holds the file open until the end of that scope or until fd.reset().
Opened open_with(const std::string& path, Access access, Share share, Create create = Create::no) {
  Opened o;
  o.fd = Fd(platform::open_shared(path, access, share, create, &o.why));
  return o;
}

// While alive, tests replace entries of the system-call table; it is put
// back when the guard goes away (one guard at a time).
using TableGuard = testing_support::SyscallOverride;

// A forked child that opens `path` itself, takes a lock of `kind` and holds
// it until the object goes away (the child is then released and reaped).
class LockingChild {
 public:
  // The three kinds differ in who owns the lock: the open file description, the process, or (for
  // flock) the description again but over the whole file. A classic record lock never conflicts
  // within its own process, which is why a second process is needed to show one.
  enum class Kind { ofd_region, posix_region, flock_exclusive };

  // Two pipes tie parent and child together: the child sends one byte on `ready` once it has tried
  // the lock, then waits on `release` until the parent closes its end. A `length` of 0 means up to
  // the end of the file, however far it grows. If no pipe can be made, ready() stays false and
  // stop() has nothing to wait for.
  LockingChild(const std::string& path, Kind kind, off_t offset = 0, off_t length = 0) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      ::close(ready[0]);
      ::close(release[1]);
      // The child must open the file itself. A descriptor inherited through fork() shares the
      // parent's open file description, and flock and open-file-description locks would then
      // belong to both sides and conflict with neither.
      const int fd = ::open(path.c_str(), O_RDWR);
      bool ok = fd >= 0;
      if (ok && kind == Kind::flock_exclusive) {
        // LOCK_NB makes a lock that can't be had come back as 'n'. A blocking call would leave the
        // parent waiting for an answer in its read.
        ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      } else if (ok) {
        // The structure starts zeroed because F_OFD_SETLK rejects a request whose l_pid is not 0.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = offset;
        lock.l_len = length;
        // Both commands are the non-waiting forms, for the same reason as LOCK_NB above. The two
        // lock types take the same request and differ only in the command.
        ok = ::fcntl(fd, kind == Kind::ofd_region ? F_OFD_SETLK : F_SETLK, &lock) == 0;
      }
      const char answer = ok ? 'y' : 'n';
      if (::write(ready[1], &answer, 1) != 1) ::_exit(2);
      char c;
      // The parent never writes to this pipe; the read returns 0 once no write end is open. That
      // is why the child closed its own copy of release[1] first: with it open the loop would
      // never end. Leaving the loop ends the process, and that drops the lock.
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = Fd(release[1]);
    char answer = 'n';
    // The read blocks until the child has answered, so when the constructor returns the lock is
    // either held or reported as not held. A child that dies early gives end of file rather than a
    // byte, and ready_ stays false; this relies on the parent having closed its own write end just
    // before.
    if (pid_ > 0 && ::read(ready[0], &answer, 1) == 1) ready_ = answer == 'y';
    ::close(ready[0]);
  }

  ~LockingChild() { stop(); }

  // Releases the lock by letting the child exit; waits for it.
  void stop() {
    // The pipe has to be closed before the wait. The child exits only when it sees the end of that
    // pipe, so waiting first would block both processes for good.
    release_.reset();
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // Marks the child as reaped, so that the destructor running after an explicit stop() does
      // not wait for the same process id again.
      pid_ = -1;
    }
  }

  // Tests assert this before they rely on the lock; otherwise a child that failed to lock would
  // look like a layer that ignores locks.
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  Fd release_;
  bool ready_ = false;
};

// Fills the file with the alphabet over and over, so byte i is 'a' + i % 26: byte 25 is 'z' and
// byte 26 is 'a' again. A length of 0 makes an empty file. Returns the full path.
std::string make_file(const TempDir& dir, const std::string& name, size_t length) {
  const std::string path = dir.file(name);
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  testing_support::write_text(path, bytes);
  return path;
}

// ---------------------------------------------------------------------------
// Sharing modes

TEST(SharingModes, SecondOpenInTheSameProcessConflictsLikeAnotherProgram) {
  struct Case {
    Share first;
    Access first_access;
    Share second;
    Access second_access;
    Result expected;
  };
  // Deny_none and deny_write live side by side in either order, even when one of them writes;
  // deny_all conflicts with whatever else is open, on whichever side it stands. The last row shows
  // that two read-only opens conflict too when both ask for deny_all, so the access asked for does
  // not soften the mode.
  const Case cases[] = {
      {Share::deny_none, Access::read_write, Share::deny_none, Access::read_write, Result::ok},
      {Share::deny_none, Access::read_write, Share::deny_write, Access::read_only, Result::ok},
      {Share::deny_write, Access::read_only, Share::deny_write, Access::read_only, Result::ok},
      {Share::deny_write, Access::read_only, Share::deny_none, Access::read_write, Result::ok},
      {Share::deny_none, Access::read_write, Share::deny_all, Access::read_write, Result::denied},
      {Share::deny_write, Access::read_only, Share::deny_all, Access::read_write, Result::denied},
      {Share::deny_all, Access::read_write, Share::deny_none, Access::read_only, Result::denied},
      {Share::deny_all, Access::read_write, Share::deny_write, Access::read_only, Result::denied},
      {Share::deny_all, Access::read_only, Share::deny_all, Access::read_only, Result::denied},
  };
  TempDir dir;
  const std::string path = make_file(dir, "SHARE.DAT", 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "first " << int(c.first) << " second " << int(c.second));
    Opened first = open_with(path, c.first_access, c.first);
    ASSERT_EQ(first.why, Result::ok);
    ASSERT_GE(first.fd.get(), 0);
    Opened second = open_with(path, c.second_access, c.second);
    EXPECT_STREQ(result_name(second.why), result_name(c.expected));
    // The descriptor and the reported result have to agree: a refused open must not hand back a
    // usable descriptor, nor a granted one a negative number.
    EXPECT_EQ(second.fd.get() >= 0, c.expected == Result::ok);

    // Closing the first holder lets the second mode in.
    first.fd.reset();
    second.fd.reset();
    // Both opens are closed by now, so this open meets no holder. It would be denied if closing a
    // descriptor left its sharing mode behind.
    Opened again = open_with(path, c.second_access, c.second);
    EXPECT_EQ(again.why, Result::ok);
  }
}

TEST(SharingModes, OpenFailuresOtherThanConflictsAreFailed) {
  TempDir dir;
  // The last error is cleared first so that the ENOENT checked below can only come from this open.
  platform::clear_last_error();
  Opened missing = open_with(dir.file("NONE.DAT"), Access::read_only, Share::deny_write);
  EXPECT_EQ(missing.fd.get(), -1);
  EXPECT_EQ(missing.why, Result::failed);
  EXPECT_EQ(platform::last_error(), ENOENT);

  // The same kind of missing name succeeds once creation is asked for, and the strictest sharing
  // mode is no obstacle on a file nobody else has open.
  Opened created = open_with(dir.file("NEW.DAT"), Access::read_write, Share::deny_all, Create::yes);
  EXPECT_EQ(created.why, Result::ok);
  EXPECT_TRUE(testing_support::file_exists(dir.file("NEW.DAT")));
}

TEST(SharingModes, PermissionErrorIsFailedNotDenied) {
  // Root may open a file whatever its mode bits, so the failure set up below would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores file permissions";
  TempDir dir;
  const std::string path = make_file(dir, "LOCKED.DAT", 10);
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  for (Access access : {Access::read_only, Access::read_write}) {
    platform::clear_last_error();
    Opened o = open_with(path, access, Share::deny_write);
    EXPECT_EQ(o.fd.get(), -1);
    // Callers may wait and try again on "denied" but gain nothing by it here, so a missing
    // permission must come out as "failed". The error number can't tell the two apart: a
    // truncation denied because of a lock leaves EACCES as well.
    EXPECT_STREQ(result_name(o.why), "failed");
    EXPECT_EQ(platform::last_error(), EACCES);
  }
}

// ---------------------------------------------------------------------------
// Region locks

TEST(RegionLocks, TwoOpensOfOneFileConflictOnOverlapOnly) {
  TempDir dir;
  const std::string path = make_file(dir, "LOCK.DAT", 200);
  Opened a = open_with(path, Access::read_write, Share::deny_none);
  Opened b = open_with(path, Access::read_write, Share::deny_none);
  ASSERT_EQ(a.why, Result::ok);
  ASSERT_EQ(b.why, Result::ok);
  // `a` now holds bytes 100..109. Both opens are in one process, where classic record locks would
  // not conflict at all, so the denials below need locks that belong to the open and not to the
  // process.
  ASSERT_EQ(platform::lock_region(a.fd.get(), 100, 10), Result::ok);

  struct Case {
    uint64_t offset, length;
    Result expected;
  };
  // A region covers offset to offset + length - 1. 95+10 is 95..104 and hits the held 100..109,
  // while 90+10 is 90..99 and only touches it, as does 110+5 on the other side. Bytes past the end
  // of the 200-byte file can be locked like any others.
  const Case cases[] = {
      {100, 10, Result::denied},                         // the same region
      {105, 20, Result::denied},                         // overlaps the end
      {95, 10, Result::denied},                          // overlaps the start
      {109, 1, Result::denied},                          // the last byte
      {50, 100, Result::denied},                         // covers it
      {90, 10, Result::ok},                              // ends just before
      {110, 5, Result::ok},                              // starts just after
      {0, 1, Result::ok},        {1000, 4, Result::ok},  // beyond the end of the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    EXPECT_STREQ(result_name(platform::lock_region(b.fd.get(), c.offset, c.length)),
                 result_name(c.expected));
    if (c.expected == Result::ok) {
      // Giving each granted region back leaves `b` with no locks, so the later cases and the
      // checks after the loop depend on the lock of `a` alone.
      EXPECT_EQ(platform::unlock_region(b.fd.get(), c.offset, c.length), 0);
    }
  }

  // The holder may lock its own region again; a third descriptor of the file
  // being closed does not drop the lock.
  EXPECT_EQ(platform::lock_region(a.fd.get(), 100, 10), Result::ok);
  { Opened c = open_with(path, Access::read_only, Share::deny_none); }
  // A process loses its classic record locks on a file as soon as it closes any descriptor of that
  // file. The denial shows that closing the third open just above did not cost `a` its region.
  EXPECT_EQ(platform::lock_region(b.fd.get(), 100, 10), Result::denied);

  EXPECT_EQ(platform::unlock_region(a.fd.get(), 100, 10), 0);
  EXPECT_EQ(platform::lock_region(b.fd.get(), 100, 10), Result::ok);
  // The roles are now swapped: `b` holds 100..109, and byte 105 lies inside it, so the former
  // holder is refused like anyone else.
  EXPECT_EQ(platform::lock_region(a.fd.get(), 105, 1), Result::denied);
}

TEST(RegionLocks, ClosingTheHolderFreesItsLocks) {
  TempDir dir;
  const std::string path = make_file(dir, "LOCK.DAT", 20);
  Opened a = open_with(path, Access::read_write, Share::deny_none);
  Opened b = open_with(path, Access::read_write, Share::deny_none);
  ASSERT_EQ(platform::lock_region(a.fd.get(), 0, 20), Result::ok);
  ASSERT_EQ(platform::lock_region(b.fd.get(), 5, 1), Result::denied);
  // release() passes the number on to close_fd(). If `a` kept it, its destructor would close the
  // same number a second time, by then perhaps belonging to another file.
  ASSERT_EQ(platform::close_fd(a.fd.release()), 0);
  EXPECT_EQ(platform::lock_region(b.fd.get(), 5, 1), Result::ok);
}

TEST(RegionLocks, BadDescriptorIsFailed) {
  platform::clear_last_error();
  // An invalid descriptor is a failure and not a conflict. Note the two styles of report:
  // lock_region() returns a Result, while unlock_region() returns 0 or -1.
  EXPECT_EQ(platform::lock_region(-1, 0, 1), Result::failed);
  EXPECT_EQ(platform::last_error(), EBADF);
  EXPECT_EQ(platform::unlock_region(-1, 0, 1), -1);
}

// ---------------------------------------------------------------------------
// Locks held by other processes

TEST(OtherProcesses, RegionLockOfAChildIsHonoured) {
  using Kind = LockingChild::Kind;
  const struct {
    Kind kind;
    const char* name;
  } cases[] = {{Kind::ofd_region, "open-file-description lock"},
               {Kind::posix_region, "classic record lock"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = make_file(dir, "BASE.SDT", 300);
    LockingChild child(path, c.kind, 100, 50);  // holds bytes 100..149
    ASSERT_TRUE(child.ready());
    Opened o = open_with(path, Access::read_write, Share::deny_none);
    ASSERT_EQ(o.why, Result::ok);

    // Bytes 140..159 overlap the child's 100..149 in their first ten bytes.
    EXPECT_STREQ(result_name(platform::lock_region(o.fd.get(), 140, 20)), "denied");
    // Bytes 0..99 end right before the child's region, so they are granted even while the child
    // holds its lock.
    EXPECT_STREQ(result_name(platform::lock_region(o.fd.get(), 0, 100)), "ok");
    // Cutting to 120 would remove bytes 120..299, among them the child's 120..149. The refusal has
    // to leave the file untouched, hence the length check that follows; cutting to 200 removes
    // only bytes the child does not hold.
    EXPECT_STREQ(result_name(platform::truncate_file(o.fd.get(), 120)), "denied");
    EXPECT_EQ(platform::file_length(o.fd.get()), 300);
    EXPECT_STREQ(result_name(platform::truncate_file(o.fd.get(), 200)), "ok");
    EXPECT_EQ(platform::file_length(o.fd.get()), 200);

    // stop() returns only after the child has been reaped, so its lock is certainly gone when the
    // next line asks for the same region again.
    child.stop();
    EXPECT_STREQ(result_name(platform::lock_region(o.fd.get(), 140, 20)), "ok");
  }
}

TEST(OtherProcesses, ExclusiveFlockOfAChildDeniesOpenAndRemoval) {
  TempDir dir;
  const std::string path = make_file(dir, "USER.DAT", 10);
  LockingChild child(path, LockingChild::Kind::flock_exclusive);
  ASSERT_TRUE(child.ready());
  // Even deny_none is refused: an exclusive flock taken by a program that knows nothing of the
  // sharing modes counts against each of the three.
  for (Share share : {Share::deny_none, Share::deny_write, Share::deny_all}) {
    SCOPED_TRACE(int(share));
    Opened o = open_with(path, Access::read_only, share);
    EXPECT_EQ(o.fd.get(), -1);
    EXPECT_STREQ(result_name(o.why), "denied");
  }
  EXPECT_STREQ(result_name(platform::remove_file(path)), "denied");
  EXPECT_TRUE(testing_support::file_exists(path));

  child.stop();
  // The temporary Opened closes its descriptor at the end of the statement; only the result is
  // kept for the check.
  EXPECT_EQ(open_with(path, Access::read_only, Share::deny_write).why, Result::ok);
}

// ---------------------------------------------------------------------------
// Truncation, deletion, sizes and names

TEST(Truncation, DeniedOnlyWhenAnotherOpenLocksThePartCutOff) {
  // `cut` is the new length asked for. `by_holder` chooses whether the open that owns the lock or
  // the other one does the cutting, and `length_after` is the size expected afterwards, which is
  // the old 1,000 when the call is denied.
  struct Case {
    const char* name;
    uint64_t cut;
    bool by_holder;
    Result expected;
    int64_t length_after;
  };
  // Another open holds bytes 600..609 of a 1,000-byte file.
  const Case cases[] = {
      {"lock before the cut", 800, false, Result::ok, 800},
      {"lock ends just before the cut", 610, false, Result::ok, 610},
      {"cut takes the last locked byte", 609, false, Result::denied, 1000},
      {"cut below the lock", 500, false, Result::denied, 1000},
      {"holder cuts its own lock", 500, true, Result::ok, 500},
      {"growing past the lock", 2000, false, Result::ok, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = make_file(dir, "BASE.SDT", 1000);
    Opened holder = open_with(path, Access::read_write, Share::deny_none);
    Opened other = open_with(path, Access::read_write, Share::deny_none);
    ASSERT_EQ(platform::lock_region(holder.fd.get(), 600, 10), Result::ok);
    platform::clear_last_error();
    // Both descriptors refer to the same file in the same process; only the open that owns the
    // lock may cut through it.
    const int fd = c.by_holder ? holder.fd.get() : other.fd.get();
    EXPECT_STREQ(result_name(platform::truncate_file(fd, c.cut)), result_name(c.expected));
    EXPECT_EQ(platform::file_length(fd), c.length_after);
    if (c.expected == Result::denied) {
      // A denial by a lock leaves EACCES, the number a missing permission also gives, so callers
      // must go by the Result to tell a conflict from a failure.
      EXPECT_EQ(platform::last_error(), EACCES);
    }
  }
}

TEST(Removal, DeniedWhileHeldWithASharingMode) {
  TempDir dir;
  const std::string path = make_file(dir, "MAIL.SHD", 10);
  for (Share share : {Share::deny_none, Share::deny_write, Share::deny_all}) {
    SCOPED_TRACE(int(share));
    // `held` closes at the end of each pass, so every mode is tried as the only holder. Even
    // deny_none, which lets others open and write the file, keeps it from being removed.
    Opened held = open_with(path, Access::read_only, share);
    ASSERT_EQ(held.why, Result::ok);
    EXPECT_STREQ(result_name(platform::remove_file(path)), "denied");
    EXPECT_TRUE(testing_support::file_exists(path));
  }
  // The loop's opens are closed by now, so nothing prevents the removal. The lower-case name shows
  // that deletion finds a file of another case, as opening does.
  EXPECT_STREQ(result_name(platform::remove_file(dir.file("mail.shd"))), "ok");
  EXPECT_FALSE(testing_support::file_exists(path));

  platform::clear_last_error();
  // With the file gone the same call has nothing to delete. That is reported as failed with
  // ENOENT, not as denied.
  EXPECT_STREQ(result_name(platform::remove_file(path)), "failed");
  EXPECT_EQ(platform::last_error(), ENOENT);
}

TEST(Names, StatSizeAndResolveName) {
  TempDir dir;
  make_file(dir, "USER.DAT", 834 * 3);
  make_file(dir, "EMPTY", 0);
  ASSERT_EQ(::mkdir(dir.file("SUB").c_str(), 0755), 0);

  // A size of -1 stands both for a missing name and for a directory, so stat_size() alone can't
  // tell them apart. A name with no match comes back from resolve_name() as it was given, and
  // "USER.DA" shows that the start of an existing name is not a match.
  const struct {
    const char* name;
    int64_t size;
    const char* resolved;  // last component after resolution
  } cases[] = {
      {"USER.DAT", 834 * 3, "USER.DAT"},  // exact name
      {"user.dat", 834 * 3, "USER.DAT"},  // other case found
      {"User.Dat", 834 * 3, "USER.DAT"},
      {"EMPTY", 0, "EMPTY"},
      {"SUB", -1, "SUB"},  // a directory has no size
      {"sub", -1, "SUB"},
      {"MISSING.DAT", -1, "MISSING.DAT"},  // unchanged
      {"USER.DA", -1, "USER.DA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::stat_size(dir.file(c.name)), c.size);
    EXPECT_EQ(platform::resolve_name(dir.file(c.name)), dir.file(c.resolved));
  }
}

TEST(Names, CreatingOpenFindsAFileOfAnotherCase) {
  TempDir dir;
  make_file(dir, "MAIL.SHD", 5);
  Opened o = open_with(dir.file("mail.shd"), Access::read_write, Share::deny_all, Create::yes);
  ASSERT_EQ(o.why, Result::ok);
  // The length of 5 proves that the existing MAIL.SHD was opened; a newly created file would be
  // empty. The next line checks that no second file appeared under the lower-case spelling.
  EXPECT_EQ(platform::file_length(o.fd.get()), 5);
  EXPECT_FALSE(testing_support::file_exists(dir.file("mail.shd")));

  // A new file is created with the name as given.
  Opened n = open_with(dir.file("New.Sdt"), Access::read_write, Share::deny_all, Create::yes);
  ASSERT_EQ(n.why, Result::ok);
  EXPECT_EQ(platform::resolve_name(dir.file("New.Sdt")), dir.file("New.Sdt"));
}

// ---------------------------------------------------------------------------
// Positioned transfers

ssize_t g_short_limit = 0;
// Entries of the system-call table are plain function pointers and can't carry state, so the
// replacements below find the real calls through this copy and take their instructions from the
// globals beside it.
platform::Syscalls g_real_table{};
bool g_interrupted_once = false;

ssize_t short_pwrite(int fd, const void* b, size_t n, off_t o) {
  // Passes on at most g_short_limit bytes, a short count that the caller has to complete. With a
  // limit of 3, a transfer of 16 bytes takes six calls: five of 3 bytes and one of 1.
  return g_real_table.pwrite(fd, b, n < size_t(g_short_limit) ? n : size_t(g_short_limit), o);
}
ssize_t short_pread(int fd, void* b, size_t n, off_t o) {
  return g_real_table.pread(fd, b, n < size_t(g_short_limit) ? n : size_t(g_short_limit), o);
}
ssize_t eintr_pwrite(int fd, const void* b, size_t n, off_t o) {
  // Fails the first call with EINTR before a single byte has moved and lets the later ones
  // through. A caller that treated this as an error would report a failure although nothing is
  // wrong.
  if (!g_interrupted_once) {
    g_interrupted_once = true;
    errno = EINTR;
    return -1;
  }
  return g_real_table.pwrite(fd, b, n, o);
}
ssize_t eintr_pread(int fd, void* b, size_t n, off_t o) {
  if (!g_interrupted_once) {
    g_interrupted_once = true;
    errno = EINTR;
    return -1;
  }
  return g_real_table.pread(fd, b, n, o);
}

TEST(Transfers, ShortAndInterruptedCallsStillMoveTheWholeCount) {
  const struct {
    const char* name;
    decltype(platform::Syscalls::pread) pread;
    decltype(platform::Syscalls::pwrite) pwrite;
  } cases[] = {{"short", short_pread, short_pwrite}, {"interrupted", eintr_pread, eintr_pwrite}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Opened o = open_with(dir.file("T.BIN"), Access::read_write, Share::deny_all, Create::yes);
    ASSERT_EQ(o.why, Result::ok);
    TableGuard guard;
    // The copy must be taken before a replacement runs, because each one calls the real function
    // through it.
    g_real_table = guard.real();
    g_short_limit = 3;
    g_interrupted_once = false;
    guard.table().pread = c.pread;
    guard.table().pwrite = c.pwrite;
    const std::string text = "0123456789abcdef";
    // Starting at offset 4 makes a wrong offset visible: after a short write the next piece has to
    // go to 4 plus what has been written, not back to 4.
    EXPECT_EQ(platform::write_at(o.fd.get(), text.data(), text.size(), 4), ssize_t(text.size()));
    // The write used up the one interruption; setting the flag back gives the read an interruption
    // of its own.
    g_interrupted_once = false;
    char back[32] = {};
    // 32 bytes are asked for and 16 are there. Reaching the end of the file gives the smaller
    // count and not an error, so only there may the result fall short of the request.
    EXPECT_EQ(platform::read_at(o.fd.get(), back, sizeof back, 4), ssize_t(text.size()));
    EXPECT_EQ(std::string(back, text.size()), text);
  }
}

// ---------------------------------------------------------------------------
// Streams

// A stream over a file of the temporary directory, opened read/write.
struct StreamFile {
  // The file has to exist with its contents before the open, which does not create it. That is why
  // the stream sits in an optional and is built last, inside the body.
  explicit StreamFile(const std::string& contents, Stream::Mode mode = Stream::Mode::binary)
      : path(dir.file("S.DAT")) {
    testing_support::write_text(path, contents);
    Result why;
    const int fd =
        platform::open_shared(path, Access::read_write, Share::deny_none, Create::no, &why);
    stream.emplace(fd, mode);
  }
  // Reads the file by its path and not through the stream, so it shows what has really reached the
  // file and leaves out bytes still waiting in the stream's buffer.
  std::string contents() const { return testing_support::read_text(path); }

  // The order of these members matters. `path` is made from `dir`, so `dir` must come first, and
  // since members are destroyed in reverse, the stream is gone before the directory that holds its
  // file.
  TempDir dir;
  std::string path;
  std::optional<Stream> stream;
};

std::string read_string(Stream& s, size_t n) {
  std::string out(n, '\0');
  // An item size of 1 makes the returned count a number of bytes. At the end of the file or after
  // an error the string is simply shorter, possibly empty.
  const size_t got = s.read(out.data(), 1, n);
  out.resize(got);
  return out;
}

TEST(Streams, UnbufferedWritesAreVisibleAtOnceBufferedOnlyAfterFlush) {
  for (size_t buffer : {size_t{0}, size_t{4096}}) {
    SCOPED_TRACE(buffer);
    StreamFile f("");
    Stream& s = *f.stream;
    ASSERT_EQ(s.set_buffer(buffer), 0);
    ASSERT_TRUE(s.write_item("hello", 5));
    // With a 4,096-byte buffer the five bytes stay in memory and the file is still empty. tell()
    // reports 5 in both cases, since the position counts bytes that are pending.
    EXPECT_EQ(f.contents(), buffer == 0 ? "hello" : "");
    EXPECT_EQ(s.tell(), 5);
    ASSERT_EQ(s.flush(), 0);
    EXPECT_EQ(f.contents(), "hello");
  }
}

TEST(Streams, TextModeWritesLineEndsAsCrLf) {
  const struct {
    Stream::Mode mode;
    size_t buffer;
    const char* expected;
  } cases[] = {
      {Stream::Mode::text, 0, "one\r\ntwo\r\n\r\nend"},
      {Stream::Mode::text, 3, "one\r\ntwo\r\n\r\nend"},  // CR LF split across buffer fills
      {Stream::Mode::text, 4096, "one\r\ntwo\r\n\r\nend"},
      {Stream::Mode::binary, 3, "one\ntwo\n\nend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.mode) << " buffer " << c.buffer);
    // In one write, and in one write per line (later writes of a stream that
    // is already writing take another path through the buffer).
    const std::vector<std::vector<std::string>> writes = {{"one\ntwo\n\nend"},
                                                          {"one\n", "two\n", "\n", "end"}};
    for (const std::vector<std::string>& pieces : writes) {
      SCOPED_TRACE(testing::Message() << pieces.size() << " writes");
      StreamFile f("", c.mode);
      Stream& s = *f.stream;
      s.set_buffer(c.buffer);
      for (const std::string& piece : pieces) {
        // The return value counts the caller's items, not the bytes stored: "one\n" gives 4
        // although five bytes go out in text mode.
        EXPECT_EQ(s.write(piece.data(), 1, piece.size()), piece.size());
      }
      // The position counts converted bytes. The 12 characters hold three line ends, each stored
      // as two bytes, so a text stream stands at 15 and a binary one at 12.
      EXPECT_EQ(s.tell(), int64_t(std::strlen(c.expected)));
      // close() writes out what is still buffered, so the contents are compared only after it.
      ASSERT_EQ(s.close(), 0);
      EXPECT_EQ(f.contents(), c.expected);
    }
  }
}

TEST(Streams, SeeksFromStartCurrentAndEnd) {
  // `start` is where the stream stands before the seek under test. After a refused seek,
  // `position` must equal `start`: a failure leaves the stream where it was.
  struct Case {
    int64_t start;  // SEEK_SET first
    int64_t offset;
    int whence;
    int rc;
    int64_t position;  // after the seek
  };
  // From 6, -3 relative to the current position gives 3. From the end of the 10-byte file, +5
  // gives 15, which is allowed, while -11 would give -1 and is refused with the position still at
  // 5. An unknown whence such as 42 is refused in the same way.
  const Case cases[] = {
      {0, 3, SEEK_SET, 0, 3},    {4, 2, SEEK_CUR, 0, 6},   {6, -3, SEEK_CUR, 0, 3},
      {2, 0, SEEK_CUR, 0, 2},    {0, -1, SEEK_END, 0, 9},  {0, 0, SEEK_END, 0, 10},
      {0, 5, SEEK_END, 0, 15},   {5, -1, SEEK_SET, -1, 5}, {5, -6, SEEK_CUR, -1, 5},
      {5, -11, SEEK_END, -1, 5}, {5, 1, 42, -1, 5},
  };
  for (size_t buffer : {size_t{0}, size_t{4}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "buffer " << buffer << " from " << c.start << " "
                                      << c.offset << "/" << c.whence);
      StreamFile f("0123456789");
      Stream& s = *f.stream;
      s.set_buffer(buffer);
      ASSERT_EQ(s.seek(c.start, SEEK_SET), 0);
      EXPECT_EQ(s.seek(c.offset, c.whence), c.rc);
      EXPECT_EQ(s.tell(), c.position);
      // Reading one character proves that the stream really stands where tell() says, since each
      // digit in the file equals its own offset. At 10 or beyond the read gives nothing and sets
      // end-of-file; the seek past the end did not itself fail.
      const std::string next = read_string(s, 1);
      if (c.position < 10) {
        EXPECT_EQ(next, std::string(1, char('0' + c.position)));
      } else {
        EXPECT_EQ(next, "");
        EXPECT_TRUE(s.eof());
      }
    }
  }
}

TEST(Streams, RewindReturnsToTheStartAndClearsIndicators) {
  StreamFile f("abc");
  Stream& s = *f.stream;
  s.set_buffer(16);
  // Ten bytes are asked for and three exist, so the read returns what there is and sets the
  // end-of-file indicator.
  EXPECT_EQ(read_string(s, 10), "abc");
  EXPECT_TRUE(s.eof());
  {
    testing_support::InjectFault fault(testing_support::Call::pwrite, 1, EIO);
    // The stream is made unbuffered so that the write reaches pwrite, and the injected fault, at
    // once. With the 16-byte buffer it would succeed in memory and fail only when flushed.
    s.set_buffer(0);
    EXPECT_FALSE(s.write_item("x", 1));
  }
  EXPECT_TRUE(s.error());
  // Both indicators are set at this point, and rewind() has to clear the two of them as well as
  // move to the start, unlike a plain seek, which reports on the move alone.
  s.rewind();
  EXPECT_EQ(s.tell(), 0);
  EXPECT_FALSE(s.eof());
  EXPECT_FALSE(s.error());
  EXPECT_EQ(read_string(s, 3), "abc");
}

TEST(Streams, ItemReadsCountWholeItemsAndSetEndOfFile) {
  // End-of-file is set only when more bytes are asked for than the file still holds: 4x3 wants 12
  // of 10 and sets it, 5x2 ends exactly at the last byte and does not. An item that can't be
  // completed is not counted, so 11x1 returns 0.
  const struct {
    size_t size, count, items;
    bool eof;
  } cases[] = {
      {4, 3, 2, true},   // 10 bytes: two whole items, a partial third
      {5, 2, 2, false},  // exactly to the end: no end-of-file yet
      {10, 1, 1, false}, {11, 1, 0, true}, {1, 20, 10, true},
  };
  for (size_t buffer : {size_t{0}, size_t{3}, size_t{64}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "buffer " << buffer << " " << c.size << "x" << c.count);
      StreamFile f("0123456789");
      Stream& s = *f.stream;
      s.set_buffer(buffer);
      std::vector<char> out(c.size * c.count);
      EXPECT_EQ(s.read(out.data(), c.size, c.count), c.items);
      // Only the whole items are compared. What a partial last item leaves behind in the buffer is
      // not something callers may use.
      EXPECT_EQ(std::string(out.data(), c.items * c.size),
                std::string("0123456789").substr(0, c.items * c.size));
      EXPECT_EQ(s.eof(), c.eof);
      EXPECT_FALSE(s.error());
      // At the end nothing more is read, and end-of-file is then set.
      s.seek(0, SEEK_END);
      EXPECT_FALSE(s.read_item(out.data(), 1));
      EXPECT_TRUE(s.eof());
      s.clear();
      EXPECT_FALSE(s.eof());
    }
  }
}

// read_each visits exactly the items a loop over read_item reads, and leaves
// the position and indicators as that loop would, whatever the buffering and
// wherever the visitor stops.
TEST(Streams, ReadEachVisitsWhatAReadItemLoopReads) {
  // Items of 2 bytes give 13 whole ones and a lone 'q' at the end. A buffer of 5 makes items
  // straddle its edge (bytes 4 and 5 fall into different fills), 4 holds exactly two items, and 64
  // takes the whole text.
  const std::string text = "0123456789abcdefghijklmnopq";  // 27 bytes: a partial last item
  for (size_t buffer : {size_t{0}, size_t{4}, size_t{5}, size_t{64}}) {
    // Stops after the first item, after a few, or never: 100 is more than the 13 items there are,
    // so that run goes on to the partial one at the end.
    for (size_t stop_after : {size_t{1}, size_t{3}, size_t{100}}) {
      SCOPED_TRACE(testing::Message() << "buffer " << buffer << " stop after " << stop_after);
      StreamFile looped(text), visited(text);
      looped.stream->set_buffer(buffer);
      visited.stream->set_buffer(buffer);
      std::vector<std::string> expected, seen;
      char item[2];
      // The count is checked before the read. The other way round the loop would read one item too
      // many after the last wanted one, and its position would no longer be a fair reference.
      while (expected.size() < stop_after && looped.stream->read_item(item, 2)) {
        expected.emplace_back(item, 2);
      }
      uint8_t scratch[2];
      platform::read_each(*visited.stream, scratch, 2, [&](const uint8_t* raw) {
        seen.emplace_back(reinterpret_cast<const char*>(raw), 2);
        // Returning false ends the visit after the item just delivered, which counts as read. With
        // a limit of 3 the third call returns false and the stream must stand at 6, as the loop
        // does.
        return seen.size() < stop_after;
      });
      EXPECT_EQ(seen, expected);
      EXPECT_EQ(visited.stream->tell(), looped.stream->tell());
      EXPECT_EQ(visited.stream->eof(), looped.stream->eof());
      EXPECT_FALSE(visited.stream->error());
    }
  }
}

TEST(Streams, FailingWriteSetsTheErrorIndicatorUntilCleared) {
  using testing_support::Call;
  using testing_support::InjectFault;
  // Names the call in which the fault comes to light, which depends on the buffering and not on
  // where the bytes were handed over.
  enum class Step { write, flush, close };
  const struct {
    const char* name;
    size_t buffer;
    Step fails;
  } cases[] = {{"unbuffered write", 0, Step::write},
               {"buffered write at flush", 64, Step::flush},
               {"buffered write at close", 64, Step::close}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFile f("");
    Stream& s = *f.stream;
    s.set_buffer(c.buffer);
    platform::clear_last_error();
    {
      InjectFault fault(Call::pwrite, 1, ENOSPC);
      // An unbuffered write meets the fault itself and counts no items. A buffered one only copies
      // three bytes into memory and reports success, so a caller has to check flush() or close()
      // to learn that the data was not stored.
      EXPECT_EQ(s.write("abc", 1, 3), c.fails == Step::write ? 0u : 3u);
      if (c.fails == Step::flush) {
        EXPECT_EQ(s.flush(), -1);
      }
      if (c.fails == Step::close) {
        EXPECT_EQ(s.close(), -1);
      }
      EXPECT_TRUE(fault.fired());
    }
    EXPECT_EQ(platform::last_error(), ENOSPC);
    // After close() there is no stream left to recover, so the steps below apply only to the other
    // two cases.
    if (c.fails == Step::close) continue;
    EXPECT_TRUE(s.error());
    s.clear();
    EXPECT_FALSE(s.error());
    // The fault has ended with its scope. Once the indicator is cleared, the same stream must
    // accept and store data again.
    EXPECT_EQ(s.write("xyz", 1, 3), 3u);
    EXPECT_FALSE(s.error());
    EXPECT_EQ(s.close(), 0);
  }
}

TEST(Streams, FailingReadSetsErrorNotEndOfFile) {
  for (size_t buffer : {size_t{0}, size_t{64}}) {
    SCOPED_TRACE(buffer);
    StreamFile f("0123456789");
    Stream& s = *f.stream;
    s.set_buffer(buffer);
    char out[4];
    {
      testing_support::InjectFault fault(testing_support::Call::pread, 1, EIO);
      EXPECT_FALSE(s.read_item(out, 4));
    }
    EXPECT_TRUE(s.error());
    // A failed read and the end of the file both return no item. The two indicators are the only
    // way to tell them apart, so a read error must not set end-of-file.
    EXPECT_FALSE(s.eof());
    s.clear();
    // The failed read did not move the position: after clear() the stream delivers the first four
    // bytes, not later ones.
    EXPECT_TRUE(s.read_item(out, 4));
    EXPECT_EQ(std::string(out, 4), "0123");
  }
}

// Every call that fails records its own cause in the stream, also those
// that fail before any system call (a closed stream, a bad whence, a target
// before the start) and close(); an unrelated last error of the layer,
// left by an earlier call, is never taken for it.
TEST(Streams, EveryFailingCallRecordsItsOwnCause) {
  using testing_support::Call;
  using testing_support::InjectFault;
  // `cause` is the number the stream must record, whether it comes from the injected fault or from
  // the stream's own checks. `call` turns differing return styles into one: -1 for a failure, so a
  // single check after the loop's call fits them all.
  struct Case {
    const char* name;
    size_t buffer;
    std::optional<Call> fault;  // fails its first call with `cause`
    int cause;
    bool closed_first;
    bool sets_indicator;
    int (*call)(Stream&);
  };
  // The lambdas below are stored as plain function pointers and so can't capture a local; a static
  // variable can be used without capturing it.
  static char out[1];  // where the reads go
  // In rows where a write comes before the call under test, 99 is returned if that write fails. It
  // matches neither success nor -1, so a failure in the wrong step can't pass for the expected
  // one.
  const Case cases[] = {
      {"read", 0, Call::pread, EIO, false, true,
       [](Stream& s) { return s.read_item(out, 1) ? 0 : -1; }},
      {"write", 0, Call::pwrite, EDQUOT, false, true,
       [](Stream& s) { return s.write_item("y", 1) ? 0 : -1; }},
      {"flush", 64, Call::pwrite, EFBIG, false, true,
       [](Stream& s) { return s.write_item("y", 1) ? s.flush() : 99; }},
      {"sync", 0, Call::fdatasync, EROFS, false, true, [](Stream& s) { return s.sync(); }},
      {"seek to the end", 0, Call::lseek, EOVERFLOW, false, false,
       [](Stream& s) { return s.seek(0, SEEK_END); }},
      {"seek with a bad whence", 0, std::nullopt, EINVAL, false, false,
       [](Stream& s) { return s.seek(0, 99); }},
      {"seek before the start", 0, std::nullopt, EINVAL, false, false,
       [](Stream& s) { return s.seek(-1, SEEK_CUR); }},
      {"close", 0, Call::close, EIO, false, false, [](Stream& s) { return s.close(); }},
      {"close with bytes pending", 64, Call::pwrite, ENOSPC, false, true,
       [](Stream& s) { return s.write_item("y", 1) ? s.close() : 99; }},
      {"read when closed", 0, std::nullopt, EBADF, true, true,
       [](Stream& s) { return s.read_item(out, 1) ? 0 : -1; }},
      {"write when closed", 0, std::nullopt, EBADF, true, true,
       [](Stream& s) { return s.write_item("y", 1) ? 0 : -1; }},
      {"flush when closed", 0, std::nullopt, EBADF, true, true,
       [](Stream& s) { return s.flush(); }},
      {"seek when closed", 0, std::nullopt, EBADF, true, false,
       [](Stream& s) { return s.seek(3, SEEK_SET); }},
      {"close when closed", 0, std::nullopt, EBADF, true, false,
       [](Stream& s) { return s.close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFile f("0123456789");
    Stream& s = *f.stream;
    s.set_buffer(c.buffer);
    if (c.closed_first) {
      ASSERT_EQ(s.close(), 0);
    }
    // ENOTTY is not the cause in any row. If a stream copied the layer's last error without
    // setting its own, as could happen in calls that fail before a system call, this number would
    // show up.
    platform::set_last_error(ENOTTY);  // what some earlier call left
    int rc;
    {
      // The fault lives only around the call under test, so that opening the stream before it and
      // tearing it down afterwards use the real system calls.
      std::optional<InjectFault> fault;
      if (c.fault) fault.emplace(*c.fault, 1, c.cause);
      rc = c.call(s);
      if (fault) {
        EXPECT_TRUE(fault->fired());
      }
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(s.error_code(), c.cause) << platform::error_text(s.error_code());
    // Failed seeks, and closes that lose no pending bytes, record their cause without setting the
    // error indicator. A caller that looks at error() alone would miss them and has to check the
    // return value or error_code().
    EXPECT_EQ(s.error(), c.sets_indicator);
    s.clear();
    EXPECT_EQ(s.error_code(), 0);
  }
}

TEST(Streams, ChangingTheBufferMidStreamKeepsTheData) {
  StreamFile f("0123456789");
  Stream& s = *f.stream;
  s.set_buffer(4);
  // The stream may have read four bytes ahead, but only two were delivered. Changing the buffer
  // must continue at offset 2; going on from where the file was read to would skip "23".
  EXPECT_EQ(read_string(s, 2), "01");
  EXPECT_EQ(s.set_buffer(8), 0);
  EXPECT_EQ(read_string(s, 3), "234");
  EXPECT_EQ(s.set_buffer(0), 0);
  EXPECT_EQ(read_string(s, 1), "5");

  // Pending writes reach the file when the buffer changes.
  EXPECT_EQ(s.set_buffer(16), 0);
  // Six bytes have been read (2 + 3 + 1), so "ab" belongs at offsets 6 and 7. With 16 bytes of
  // buffer it stays in memory, which the next line confirms by finding the file unchanged.
  EXPECT_TRUE(s.write_item("ab", 2));
  EXPECT_EQ(f.contents(), "0123456789");
  // Switching to no buffer must write the pending bytes out first; if they were dropped with the
  // old buffer, the data would be lost without an error.
  EXPECT_EQ(s.set_buffer(0), 0);
  EXPECT_EQ(f.contents(), "012345ab89");
  EXPECT_TRUE(s.write_item("c", 1));
  EXPECT_EQ(f.contents(), "012345abc9");
  EXPECT_EQ(s.tell(), 9);
}

TEST(Streams, ReadsSeeTheStreamsOwnWrites) {
  for (size_t buffer : {size_t{0}, size_t{4}, size_t{16}}) {
    SCOPED_TRACE(buffer);
    StreamFile f("0123456789");
    Stream& s = *f.stream;
    s.set_buffer(buffer);
    EXPECT_EQ(read_string(s, 2), "01");
    // The write belongs at offset 2, where the reader stands, even if the buffer has been filled
    // beyond it. No seek is made between reading and writing, which C's own streams would require,
    // so the stream has to sort out its buffer by itself.
    EXPECT_TRUE(s.write_item("ab", 2));
    // After writing offsets 2 and 3, reading goes on at 4. The single "c" then replaces the '6',
    // which gives the final "01ab45c789".
    EXPECT_EQ(read_string(s, 2), "45");
    EXPECT_TRUE(s.write_item("c", 1));
    ASSERT_EQ(s.seek(0, SEEK_SET), 0);
    EXPECT_EQ(read_string(s, 10), "01ab45c789");
  }
}

TEST(Streams, GetsReadsLinesLikeFgets) {
  StreamFile f("ab\ncdefg\n\nxyz");
  Stream& s = *f.stream;
  s.set_buffer(5);
  // Room for three characters and the terminating zero. The line "cdefg\n" therefore arrives in
  // two pieces, "cde" and "fg\n", and a caller knows a line is complete by its newline.
  char line[4];
  const char* expected[] = {"ab\n", "cde", "fg\n", "\n", "xyz"};
  for (const char* e : expected) {
    SCOPED_TRACE(e);
    ASSERT_EQ(s.gets(line, sizeof line), line);
    EXPECT_STREQ(line, e);
  }
  // The last line, "xyz", filled the array without needing to look further. Only this call finds
  // nothing left, so it returns null and sets end-of-file.
  EXPECT_EQ(s.gets(line, sizeof line), nullptr);
  EXPECT_TRUE(s.eof());
}

// Counts the preads the layer makes.
int g_preads = 0;
// Counts the call and passes it on unchanged, so the stream behaves as usual while it is measured.
ssize_t counting_pread(int fd, void* b, size_t n, off_t o) {
  ++g_preads;
  return g_real_table.pread(fd, b, n, o);
}

TEST(Streams, SeekToTheCurrentPositionKeepsTheBuffer) {
  // 1,024 records of 834 bytes are exactly 417 blocks of 2,048 bytes.
  constexpr size_t kRecord = 834, kRecords = 1024, kBuffer = 2048;
  std::string data(kRecord * kRecords, '\0');
  for (size_t r = 0; r < kRecords; ++r) {
    // Each record begins with its own number, so reading the wrong record would show up at once
    // and the low count of reads can't come from stale data.
    std::memcpy(&data[r * kRecord], &r, sizeof r);
  }
  StreamFile f(data);
  Stream& s = *f.stream;
  s.set_buffer(kBuffer);

  // Installed after the stream's file has been set up, so that work is not counted. Being declared
  // later, the guard also goes away first, and the stream is destroyed with the real table back in
  // place.
  TableGuard guard;
  g_real_table = guard.real();
  g_preads = 0;
  guard.table().pread = counting_pread;
  std::vector<char> record(kRecord);
  for (size_t r = 0; r < kRecords; ++r) {
    // Each seek goes to where the previous read ended. Programs that address records by number do
    // this all the time, and it must cost nothing.
    ASSERT_EQ(s.seek(int64_t(r * kRecord), SEEK_SET), 0);
    ASSERT_TRUE(s.read_item(record.data(), kRecord));
    size_t number;
    std::memcpy(&number, record.data(), sizeof number);
    ASSERT_EQ(number, r);
  }
  // 1,024 records of 834 bytes make 854,016 bytes, read in 417 fills of 2,048. If these seeks
  // emptied the buffer, each record would need at least one read of its own, more than 1,024 in
  // place of 417.
  EXPECT_EQ(g_preads, int(kRecords * kRecord / kBuffer));
}

// A seek that does not move keeps the buffered bytes and so can't be used to pick up another
// program's changes; a seek that does move reads the file afresh, even when the target lies inside
// the buffer.
TEST(Streams, AnyOtherSeekDropsTheBuffer) {
  const struct {
    const char* name;
    int64_t offset;
    int whence;
    bool sees_new;
  } cases[] = {
      {"SEEK_SET to the current position", 1, SEEK_SET, false},
      {"SEEK_CUR by 0", 0, SEEK_CUR, false},
      {"SEEK_SET elsewhere", 0, SEEK_SET, true},
      {"SEEK_CUR forward", 1, SEEK_CUR, true},
      {"SEEK_END back", -6, SEEK_END, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFile f("AAAAAAAA");
    Stream& s = *f.stream;
    s.set_buffer(16);
    EXPECT_EQ(read_string(s, 1), "A");  // the buffer now holds the whole file

    Fd other(::open(f.path.c_str(), O_RDWR));
    // The change is made through a separate descriptor, behind the stream's back, after the stream
    // has filled its buffer with the old letters.
    ASSERT_EQ(::pwrite(other.get(), "BBBBBBBB", 8, 0), 8);

    ASSERT_EQ(s.seek(c.offset, c.whence), 0);
    // Which letters come back tells whether the buffer survived: "AAA" can only come from memory,
    // "BBB" only from the file. Three bytes fit after every target, the furthest being offset 2 of
    // 8.
    const std::string rest = read_string(s, 3);
    EXPECT_EQ(rest, c.sees_new ? "BBB" : "AAA");
  }
}

// ---------------------------------------------------------------------------
// Clock

using testing_support::LocalZone;

TEST(Clock, LocalTimeFollowsTheZone) {
  // In a TZ string the sign counts hours west of Greenwich, so "IST-5:30" is ahead of UTC and
  // "NST3:30" behind it. 22:13:20 UTC plus 5:30 is 03:43:20 on the next day, and second 0 minus
  // 3:30 falls on the last evening of 1969.
  const struct {
    const char* tz;
    int64_t seconds;
    unsigned year, month, day, hour, minute, second;
  } cases[] = {
      {"UTC", 0, 1970, 1, 1, 0, 0, 0},
      {"UTC", 1700000000, 2023, 11, 14, 22, 13, 20},
      {"UTC", 951782400, 2000, 2, 29, 0, 0, 0},
      {"IST-5:30", 0, 1970, 1, 1, 5, 30, 0},              // half an hour past the hour, east
      {"IST-5:30", 1700000000, 2023, 11, 15, 3, 43, 20},  // and the date moves on
      {"NST3:30", 0, 1969, 12, 31, 20, 30, 0},            // and west
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tz << " " << c.seconds);
    LocalZone zone(c.tz);
    const platform::LocalTime t = platform::local_time(c.seconds);
    ASSERT_TRUE(t.valid);
    EXPECT_EQ(t.year, c.year);
    EXPECT_EQ(t.month, c.month);
    EXPECT_EQ(t.day, c.day);
    EXPECT_EQ(t.hour, c.hour);
    EXPECT_EQ(t.minute, c.minute);
    EXPECT_EQ(t.second, c.second);
  }
}

// The local day runs from midnight to midnight: 24 hours, or 23 and 25 on
// the days the clocks change.
TEST(Clock, LocalDayRunsFromMidnightToMidnight) {
  // 1700000000 is 80,000 seconds (22:13:20) after midnight UTC. In the zone 5:30 ahead the day has
  // already changed, and its midnight is 18:30 UTC, 66,600 seconds after the UTC one. In the last
  // two rows the local day loses or gains the hour by which the clocks move.
  const struct {
    const char* tz;
    int64_t seconds, start, length;
  } cases[] = {
      {"UTC", 1700000000, 1699920000, 86400},
      {"IST-5:30", 1700000000, 1699986600, 86400},
      {"GMT0BST,M3.5.0/1,M10.5.0", 1711886400, 1711843200, 23 * 3600},  // 31 March 2024
      {"GMT0BST,M3.5.0/1,M10.5.0", 1730030400, 1729983600, 25 * 3600},  // 27 October 2024
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    LocalZone zone("UTC");
    ::setenv("TZ", c.tz, 1);
    // TZ has been changed directly in the environment just before, so the new zone counts only
    // once load_time_zone() has picked it up; it must run before local_day() is asked.
    platform::load_time_zone();
    const platform::LocalDay day = platform::local_day(c.seconds);
    EXPECT_EQ(day.start, c.start);
    // The length is taken from the two ends. Code that adds 86,400 to the start instead would be
    // an hour off on the days the clocks change.
    EXPECT_EQ(day.end - day.start, c.length);
  }
}

time_t fixed_time(time_t* out) {
  const time_t t = 4102444800;  // 2100-01-01, past 32 bits signed
  // Behaves like time(), which also stores its result through the pointer when one is given, so it
  // can stand in the table for callers of either style.
  if (out != nullptr) *out = t;
  return t;
}

TEST(Clock, NowReadsTheTablesClock) {
  TableGuard guard;
  guard.table().time = fixed_time;
  // The value is larger than 2,147,483,647, so it survives only if the time is not squeezed
  // through a signed 32-bit number on its way out.
  EXPECT_EQ(platform::now(), 4102444800);
}

// ---------------------------------------------------------------------------
// Symbolic links, creation, ownership, odd files and syncs

mode_t mode_of(const std::string& path) {
  struct stat st {};
  // Masks off the file type and keeps the permission bits with setuid, setgid and sticky. It
  // follows links, and it returns 0 when the file can't be examined, which looks the same as a
  // file of mode 0.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool is_link(const std::string& path) {
  struct stat st {};
  // lstat() looks at the link itself, so this also works for a link that points to nothing, where
  // stat() would fail.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The ways of opening a file for writing, each returning the descriptor and
// the Result it reported (`ok` for the plain opens that have none).
struct WriteOpen {
  // More than a label for messages: later tests compare this text to skip "rewrite" or to find the
  // one open that does not create, so a changed name has to be changed there too.
  const char* name;
  int (*open)(const std::string& path, Result* why);
};
// Tests run through the whole table, so an opening function added here is checked against links,
// odd files and linked directories as well. The read-only open belongs here because it may create
// the file, and a link could then lead the new file elsewhere.
const WriteOpen kWriteOpens[] = {
    {"shared, created when missing",
     [](const std::string& p, Result* why) {
       return platform::open_shared(p, Access::read_write, Share::deny_none, Create::yes, why);
     }},
    {"shared deny-all, existing only",
     [](const std::string& p, Result* why) {
       return platform::open_shared(p, Access::read_write, Share::deny_all, Create::no, why);
     }},
    {"shared read-only, created when missing",
     [](const std::string& p, Result* why) {
       return platform::open_shared(p, Access::read_only, Share::deny_write, Create::yes, why);
     }},
    {"rewrite",
     [](const std::string& p, Result* why) {
       // This open reports no Result of its own, so one is derived from the descriptor; it can
       // therefore never say "denied".
       const int fd = platform::open_for_rewrite(p);
       *why = fd >= 0 ? Result::ok : Result::failed;
       return fd;
     }},
};

struct ReadOpen {
  const char* name;
  int (*open)(const std::string& path, Result* why);
};
// These opens neither create nor change anything, so they may follow a link to a file elsewhere.
const ReadOpen kReadOpens[] = {
    {"shared read-only",
     [](const std::string& p, Result* why) {
       return platform::open_shared(p, Access::read_only, Share::deny_write, Create::no, why);
     }},
    {"plain read",
     [](const std::string& p, Result* why) {
       const int fd = platform::open_plain_read(p);
       *why = fd >= 0 ? Result::ok : Result::failed;
       return fd;
     }},
};

TEST(Links, WriteOpensRefuseALinkAsTheFileReadOpensFollowIt) {
  const struct {
    const char* link;       // name of the link in the directory
    const char* requested;  // name the open is given
    bool dangling;          // the link points where nothing is
  } cases[] = {
      {"MAIL.SDA", "MAIL.SDA", false},  // at the exact name
      {"mail.sda", "MAIL.SDA", false},  // found by the case-insensitive lookup
      {"MAIL.SDT", "MAIL.SDT", true},
      {"mail.sdt", "MAIL.SDT", true},
  };
  for (const auto& c : cases) {
    for (const WriteOpen& w : kWriteOpens) {
      SCOPED_TRACE(testing::Message() << c.link << " as " << c.requested << ", " << w.name
                                      << (c.dangling ? ", dangling" : ""));
      TempDir dir;
      const std::string target = dir.file("secret");
      if (!c.dangling) testing_support::write_text(target, "keep me");
      ASSERT_EQ(::symlink(target.c_str(), dir.file(c.link).c_str()), 0);

      platform::clear_last_error();
      // Starts as ok so that the "failed" checked below must have been written by the open itself.
      Result why = Result::ok;
      Fd fd(w.open(dir.file(c.requested), &why));
      EXPECT_EQ(fd.get(), -1);
      EXPECT_STREQ(result_name(why), "failed");
      // ELOOP is what the system gives for a link opened with O_NOFOLLOW. The layer shows it as
      // "is a symbolic link", which tells the user more than the system's usual text about too
      // many levels of links.
      EXPECT_EQ(platform::last_error(), ELOOP);
      EXPECT_EQ(platform::error_text(platform::last_error()), "is a symbolic link");

      // Nothing written, emptied or created, here or where the link points.
      if (c.dangling) {
        // Opening a dangling link with plain creation flags would create the file it points to.
        // Its absence shows that the refusal came before anything was made.
        EXPECT_FALSE(testing_support::file_exists(target));
      } else {
        EXPECT_EQ(testing_support::read_text(target), "keep me");
      }
      EXPECT_TRUE(is_link(dir.file(c.link)));
      if (std::string(c.link) != c.requested) {
        // When the link was found under another case, the open must stop there. Treating the
        // requested name as free would create a second file beside the link.
        EXPECT_FALSE(testing_support::file_exists(dir.file(c.requested)));
      }
    }
    for (const ReadOpen& r : kReadOpens) {
      // Following a link that leads nowhere can only fail, so there is nothing for a reading open
      // to show.
      if (c.dangling) continue;
      SCOPED_TRACE(testing::Message() << c.link << " as " << c.requested << ", " << r.name);
      TempDir dir;
      const std::string target = dir.file("shared.txt");
      testing_support::write_text(target, "read me");
      ASSERT_EQ(::symlink(target.c_str(), dir.file(c.link).c_str()), 0);
      Result why = Result::failed;
      Fd fd(r.open(dir.file(c.requested), &why));
      ASSERT_GE(fd.get(), 0);
      EXPECT_EQ(why, Result::ok);
      // Zeroed so that the seven bytes read are followed by a terminator and can be compared as a
      // string.
      char back[16] = {};
      EXPECT_EQ(platform::read_at(fd.get(), back, sizeof back, 0), 7);
      EXPECT_STREQ(back, "read me");
    }
  }
}

TEST(Links, AFileOfAnotherCaseIsTakenOverALink) {
  TempDir dir;
  // Links of other cases made before and after the file, so that directory
  // order (creation order, its reverse or a hash) can't hide a lookup that
  // takes the first match.
  auto variant = [](unsigned bits) {
    std::string name = "mail.sda";
    for (size_t i = 0, letter = 0; i < name.size(); ++i) {
      if (name[i] == '.') continue;
      // Each bit of `bits` decides the case of one letter, with the dot skipped, so seven bits
      // describe all spellings. For example 2 sets only the second letter and gives "mAil.sda".
      if ((bits >> letter++) & 1) name[i] = char(name[i] - 'a' + 'A');
    }
    return name;
  };
  for (unsigned bits = 0; bits < 16; ++bits) {
    if (bits == 8) make_file(dir, "MaIL.sdA", 4);
    // The values run from 2 to 107 in steps of 7, which gives sixteen different spellings. The
    // real file's spelling would be 77 and the requested one 127; neither is among them, so no
    // link collides with the file or matches the request exactly.
    const std::string link = variant(bits * 7 + 2);
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file(link).c_str()), 0);
  }
  // With links refused, the lookup has to pass over the sixteen links of other cases and settle on
  // the one regular file, wherever the directory lists it.
  EXPECT_EQ(platform::resolve_name(dir.file("MAIL.SDA"), platform::Links::refuse),
            dir.file("MaIL.sdA"));
  for (const WriteOpen& w : kWriteOpens) {
    SCOPED_TRACE(w.name);
    if (std::string(w.name) == "rewrite") continue;  // it would empty the file
    Result why = Result::failed;
    Fd fd(w.open(dir.file("MAIL.SDA"), &why));
    ASSERT_GE(fd.get(), 0);
    // Four bytes is the size of the file made above, so the open took that file and did not create
    // an empty one.
    EXPECT_EQ(platform::file_length(fd.get()), 4);
  }
  EXPECT_FALSE(testing_support::file_exists(dir.file("elsewhere")));
}

TEST(Links, ADirectoryOnThePathMayBeALink) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("mail").c_str()), 0);
  make_file(dir, "real/MAIL.SHD", 32);

  for (const WriteOpen& w : kWriteOpens) {
    SCOPED_TRACE(w.name);
    Result why = Result::failed;
    // The one open that does not create has nothing to show for a missing name and is left out of
    // the second half.
    const bool creates = std::string(w.name) != "shared deny-all, existing only";
    // Only the last part of a path is barred from being a link; a mail directory that is itself a
    // link keeps working, including the search for a name of another case inside it.
    Fd existing(w.open(dir.file("mail/mail.shd"), &why));
    EXPECT_GE(existing.get(), 0);
    EXPECT_EQ(why, Result::ok);
    if (creates) {
      Fd made(w.open(dir.file("mail/NEW.SDT"), &why));
      EXPECT_GE(made.get(), 0);
      // The new file is checked under the real directory's name, which proves that it landed
      // behind the link. It is removed right after, so that the next open has to create it again.
      EXPECT_TRUE(testing_support::file_exists(dir.file("real/NEW.SDT")));
      ::unlink(dir.file("real/NEW.SDT").c_str());
    }
  }
}

// The open entry that plays another program creating the file between the
// open that found nothing and the creating open.
platform::Syscalls g_race_real{};
int g_exclusive_opens = 0;
int racing_open(const char* path, int flags, mode_t mode) {
  // O_EXCL marks the creating open. Only the first one plays the other program: the peer's file is
  // made just before the real call, which then fails with EEXIST as in a true race.
  if ((flags & O_EXCL) != 0 && ++g_exclusive_opens == 1) {
    const int peer = g_race_real.open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (peer >= 0) {
      g_race_real.pwrite(peer, "peer", 4, 0);
      g_race_real.close(peer);
    }
  }
  return g_race_real.open(path, flags, mode);
}
// Another program that creates and deletes the name without end.
int flickering_open(const char* path, int flags, mode_t mode) {
  // Creation always finds the name taken, while the non-creating open below always finds it
  // missing. The two answers together keep the caller going back and forth, so only a limit of its
  // own can end it.
  if ((flags & O_EXCL) != 0) {
    ++g_exclusive_opens;
    errno = EEXIST;
    return -1;
  }
  // Only the name under test flickers; other paths go to the real call, so whatever else the layer
  // opens still works.
  if ((flags & O_NOFOLLOW) != 0 && std::string(path).find("FLICKER") != std::string::npos) {
    errno = ENOENT;
    return -1;
  }
  return g_race_real.open(path, flags, mode);
}

TEST(Creation, AFileMadeByAnotherProgramMeanwhileIsOpenedNotReplaced) {
  TempDir dir;
  const std::string reference = make_file(dir, "MAIL.SHD", 32);
  ASSERT_EQ(::chmod(reference.c_str(), 0664), 0);
  const std::string path = dir.file("MAIL.SDA");
  {
    TableGuard guard;
    g_race_real = guard.real();
    g_exclusive_opens = 0;
    guard.table().open = racing_open;
    Result why = Result::failed;
    // Starts as true so that the false checked below must have been set by the open.
    bool created = true;
    Fd fd(platform::open_shared(path, Access::read_write, Share::deny_all, Create::yes, &why,
                                &reference, &created));
    ASSERT_GE(fd.get(), 0);
    EXPECT_EQ(why, Result::ok);
    EXPECT_FALSE(created);
    // One creating attempt was enough: after EEXIST the file is opened as an existing one, with
    // the peer's bytes still in it.
    EXPECT_EQ(g_exclusive_opens, 1);
  }
  EXPECT_EQ(testing_support::read_text(path), "peer");
  EXPECT_EQ(mode_of(path), 0600u);  // not this open's file: its mode stays

  TableGuard guard;
  g_race_real = guard.real();
  g_exclusive_opens = 0;
  guard.table().open = flickering_open;
  Result why = Result::ok;
  platform::clear_last_error();
  EXPECT_EQ(platform::open_shared(dir.file("FLICKER"), Access::read_write, Share::deny_none,
                                  Create::yes, &why),
            -1);
  EXPECT_EQ(why, Result::failed);
  EXPECT_EQ(platform::last_error(), EEXIST);
  // The open tried more than once but did come back, with the last cause, EEXIST, left for the
  // caller. A loop without a limit would hang here.
  EXPECT_GT(g_exclusive_opens, 1);
}

// Sets the umask for the life of the object.
class Umask {
 public:
  // umask() returns the previous mask as it sets the new one. The mask belongs to the whole
  // process, so it has to be put back or later tests would create files with other modes.
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(Ownership, ANewFileTakesTheReferencesModeAndOwner) {
  // A known mask makes the expected modes certain. Without a reference a new file gets 0666 less
  // 022, which is 0644; beside a reference of 0660 it gets exactly 0660, since the mask does not
  // apply to a mode copied afterwards.
  Umask umask(022);
  // Only root may give a file to another user. Other accounts still check the mode, and then the
  // owner has to be the one running the test.
  const bool root = ::geteuid() == 0;
  const uid_t other_uid = 4321;
  const gid_t other_gid = 4322;
  const struct {
    const char* name;
    bool reference_exists;
    bool file_exists;  // the file is there before the open
    mode_t expected_mode;
    bool takes_owner;
  } cases[] = {
      {"new file beside the reference", true, false, 0660, true},
      {"existing file left alone", true, true, 0600, false},
      {"no reference: the umask rules", false, false, 0644, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string reference = dir.file("MAIL.SHD");
    if (c.reference_exists) {
      make_file(dir, "MAIL.SHD", 32);
      ASSERT_EQ(::chmod(reference.c_str(), 0660), 0);
      if (root) {
        ASSERT_EQ(::chown(reference.c_str(), other_uid, other_gid), 0);
      }
    }
    const std::string path = dir.file("MAIL.SHA");
    if (c.file_exists) {
      make_file(dir, "MAIL.SHA", 3);
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }
    Result why = Result::failed;
    bool created = !c.file_exists;
    Fd fd(platform::open_shared(path, Access::read_write, Share::deny_all, Create::yes, &why,
                                &reference, &created));
    ASSERT_GE(fd.get(), 0);
    EXPECT_EQ(created, !c.file_exists);
    EXPECT_EQ(mode_of(path), c.expected_mode);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (root && c.takes_owner) {
      EXPECT_EQ(st.st_uid, other_uid);
      EXPECT_EQ(st.st_gid, other_gid);
    } else {
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
  }
}

int eperm_fchown(int, uid_t, gid_t) {
  errno = EPERM;
  return -1;
}
int eio_fchmod(int, mode_t) {
  errno = EIO;
  return -1;
}

TEST(Ownership, OwnerThatMayNotBeSetIsNoFailureAFailedModeChangeIs) {
  Umask umask(022);
  TempDir dir;
  const std::string reference = make_file(dir, "MAIL.SHD", 32);
  ASSERT_EQ(::chmod(reference.c_str(), 0666), 0);
  // A reference of another owner, so that the owner is to change.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(reference.c_str(), 4321, 4322), 0);
  }
  {
    TableGuard guard;
    guard.table().fchown = eperm_fchown;
    // The file is made by a plain open with mode 0600, so that the change to 0666 checked below
    // can only be the work of adopt_owner().
    Fd fd(::open(dir.file("A.SDA").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    ASSERT_GE(fd.get(), 0);
    // An ordinary user may not give files away, so EPERM from fchown is expected in daily use and
    // must not count as a failure. The mode has to be taken over all the same.
    EXPECT_EQ(platform::adopt_owner(fd.get(), reference), 0);
    EXPECT_EQ(mode_of(dir.file("A.SDA")), 0666u);
  }
  TableGuard guard;
  // Here the mode can't be set. A file with the wrong permissions could lock out its peers or
  // admit strangers, so the whole open fails and passes on the cause.
  guard.table().fchmod = eio_fchmod;
  Result why = Result::ok;
  platform::clear_last_error();
  EXPECT_EQ(platform::open_shared(dir.file("B.SDA"), Access::read_write, Share::deny_all,
                                  Create::yes, &why, &reference),
            -1);
  EXPECT_EQ(why, Result::failed);
  EXPECT_EQ(platform::last_error(), EIO);
}

// The mode the last creating open (O_CREAT) asked for, before the umask.
platform::Syscalls g_mode_real;
mode_t g_created_mode = 07777;
int recording_open(const char* path, int flags, mode_t mode) {
  // The mode argument has a meaning only when O_CREAT is given. Opens without it are passed on
  // unrecorded, so a lookup of the directory or the reference can't overwrite the value.
  if ((flags & O_CREAT) != 0) g_created_mode = mode;
  return g_mode_real.open(path, flags, mode);
}

// A new file never has a moment in which another account may open it that
// its final mode would keep out: a private file is created for its creator
// alone, a file peers open by name with its final mode itself.
TEST(Ownership, ANewFileIsNeverWiderOpenThanItEnds) {
  Umask umask(0);  // the umask narrows nothing here
  // With `private_at_first` the creating call may carry no bit for group or others, and the final
  // mode is set afterwards. In the other rows the file must be created with its final mode
  // directly, since other programs may open it by name the moment it exists.
  const struct {
    const char* name;
    bool rewrite;  // open_for_rewrite, else open_shared with `create`
    Create create;
    mode_t reference_mode;  // 0: no reference file
    mode_t final_mode;
    bool private_at_first;  // created with no bit for group or others
  } cases[] = {
      {"private beside a 0600 reference", false, Create::yes_private, 0600, 0600, true},
      {"private beside a 0640 reference", false, Create::yes_private, 0640, 0640, true},
      {"private beside a 0444 reference", false, Create::yes_private, 0444, 0444, true},
      {"shared beside a 0600 reference", false, Create::yes, 0600, 0600, true},
      {"shared beside a 0664 reference", false, Create::yes, 0664, 0664, false},
      {"rewrite beside a 0600 reference", true, Create::yes_private, 0600, 0600, true},
      {"rewrite beside a 0644 reference", true, Create::yes_private, 0644, 0644, true},
      {"private, no reference: the umask rules", false, Create::yes_private, 0, 0666, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string reference = dir.file("MAIL.SHD");
    if (c.reference_mode != 0) {
      make_file(dir, "MAIL.SHD", 32);
      ASSERT_EQ(::chmod(reference.c_str(), c.reference_mode), 0);
    }
    const std::string path = dir.file("MAIL.NDT");
    {
      TableGuard guard;
      g_mode_real = guard.real();
      g_created_mode = 07777;
      guard.table().open = recording_open;
      Result why = Result::failed;
      Fd fd(c.rewrite ? platform::open_for_rewrite(path, &reference)
                      : platform::open_shared(path, Access::read_write, Share::deny_all, c.create,
                                              &why, &reference));
      ASSERT_GE(fd.get(), 0);
    }
    EXPECT_EQ(mode_of(path), c.final_mode);
    // Any bit in the creating mode that the final mode lacks would open a gap. For a final 0640,
    // 0600 passes and 0644 leaves 04. For the 0444 reference even the owner's write bit, 0200,
    // would count.
    EXPECT_EQ(g_created_mode & ~c.final_mode, 0u) << std::oct << g_created_mode;
    if (c.private_at_first) {
      EXPECT_EQ(g_created_mode & 077, 0u) << std::oct << g_created_mode;
    } else {
      EXPECT_EQ(g_created_mode, c.final_mode) << std::oct << g_created_mode;
    }
  }
}

// Runs `body` in a child process that an alarm ends if it blocks, so that an
// open waiting on a FIFO fails the test instead of hanging it. Returns what
// `body` returned, or a note of the signal that ended the child.
std::string in_guarded_child(std::string (*body)(const std::string&), const std::string& arg) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  // The child has to leave through _exit(): a normal return or exit would run the rest of the
  // tests or the clean-up, and remove the temporary directory that the parent still uses. Its
  // answer travels back through the pipe as plain text.
  if (pid == 0) {
    ::close(out[0]);
    ::alarm(20);
    const std::string result = body(arg);
    const ssize_t n = ::write(out[1], result.data(), result.size());
    ::_exit(n == ssize_t(result.size()) ? 0 : 1);
  }
  ::close(out[1]);
  // The pipe is emptied before the wait. A child with more to say than the pipe holds would
  // otherwise block in its write while the parent waits for it to end.
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child stopped by the alarm has sent nothing, so the note makes the comparison fail and names
  // the signal rather than showing an empty string.
  if (WIFSIGNALED(status))
    got += " [child ended by signal " + std::to_string(WTERMSIG(status)) + "]";
  return got;
}

// For each open, "y" when it refused `path` as not a regular file, else a
// note of what it did.
std::string refusals_of(const std::string& path) {
  std::string verdicts;
  auto note = [&](const char* name, int fd, Result why) {
    // All three signs must agree: no descriptor, "failed" rather than "denied", and the layer's
    // own error number. Anything else is written out with its name and error for the message.
    const bool refused =
        fd < 0 && why == Result::failed && platform::last_error() == platform::kNotRegularFile;
    verdicts += refused ? std::string("y")
                        : std::string(" [") + name + ": fd " + std::to_string(fd) + " error " +
                              std::to_string(platform::last_error()) + "] ";
    // An open that wrongly succeeded is closed here, so that its sharing mode does not disturb the
    // opens tried after it.
    if (fd >= 0) ::close(fd);
  };
  for (const WriteOpen& w : kWriteOpens) {
    Result why = Result::ok;
    // Cleared before each open, because the previous refusal left the very number that is being
    // looked for.
    platform::clear_last_error();
    const int fd = w.open(path, &why);
    note(w.name, fd, why);
  }
  for (const ReadOpen& r : kReadOpens) {
    Result why = Result::ok;
    platform::clear_last_error();
    const int fd = r.open(path, &why);
    note(r.name, fd, why);
  }
  return verdicts;
}

TEST(OddFiles, EveryOpenRefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("FIFO").c_str(), 0666), 0);
  ASSERT_EQ(::mkdir(dir.file("DIR").c_str(), 0755), 0);
  // One 'y' for each entry of the two tables, at present four and two, so the expected text grows
  // by itself when an open is added.
  const std::string expected(std::size(kWriteOpens) + std::size(kReadOpens), 'y');
  for (const std::string& path :
       {dir.file("FIFO"), dir.file("fifo"), dir.file("DIR"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    // Opening a FIFO normally waits until another program opens its other end, and no such program
    // exists here. That is why the opens run in a guarded child. The lower-case name sends the
    // same FIFO through the search for another case.
    EXPECT_EQ(in_guarded_child(refusals_of, path), expected);
  }
  EXPECT_EQ(platform::error_text(platform::kNotRegularFile), "not a regular file");

  // Deleting a FIFO does not wait on it either.
  EXPECT_EQ(
      in_guarded_child(
          [](const std::string& p) { return std::string(result_name(platform::remove_file(p))); },
          dir.file("FIFO")),
      "ok");
  EXPECT_FALSE(testing_support::file_exists(dir.file("FIFO")));
}

TEST(ErrorText, NamesTheLayersOwnCausesAndDefersToStrerror) {
  // ELOOP has a text of its own in place of the system's, while ordinary numbers keep the wording
  // of strerror(). Zero means that no error was recorded, so it must not come out as "Success".
  const struct {
    int error;
    std::string text;
  } cases[] = {
      {platform::kNotRegularFile, "not a regular file"},
      {ELOOP, "is a symbolic link"},
      {ENOENT, std::strerror(ENOENT)},
      {EACCES, std::strerror(EACCES)},
      {0, "unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::error_text(c.error), c.text) << c.error;
}

int g_sync_calls = 0;
int g_sync_errors_left = 0;
int g_sync_error = 0;
// Fails as many times as g_sync_errors_left says, then succeeds, and counts each call. It takes
// only the descriptor, so it can serve for both fdatasync and fsync.
int scripted_sync(int) {
  ++g_sync_calls;
  if (g_sync_errors_left > 0) {
    --g_sync_errors_left;
    errno = g_sync_error;
    return -1;
  }
  return 0;
}

TEST(Syncs, FailuresAreReportedInterruptionsRetried) {
  TempDir dir;
  Opened o = open_with(dir.file("S.DAT"), Access::read_write, Share::deny_none, Create::yes);
  ASSERT_GE(o.fd.get(), 0);
  EXPECT_EQ(platform::sync_data(o.fd.get()), 0);  // the real calls
  EXPECT_EQ(platform::sync_directory(dir.path()), 0);

  // Two interruptions and then a success make three calls and a result of 0. A real error ends
  // after a single call: a sync tried again after a failure may succeed although the data was
  // lost, so the first failure must be the answer.
  const struct {
    const char* name;
    int error;
    int failures;
    int result;
    int calls;
  } cases[] = {
      {"interrupted", EINTR, 2, 0, 3},
      {"I/O error", EIO, 1, -1, 1},
      {"no space", ENOSPC, 1, -1, 1},
  };
  for (const auto& c : cases) {
    for (bool directory : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (directory ? ", directory" : ", file"));
      TableGuard guard;
      g_sync_calls = 0;
      g_sync_errors_left = c.failures;
      g_sync_error = c.error;
      // Both entries are replaced because the loop covers files and directories; the same script
      // and the same counts then hold for either call.
      guard.table().fdatasync = scripted_sync;
      guard.table().fsync = scripted_sync;
      platform::clear_last_error();
      EXPECT_EQ(directory ? platform::sync_directory(dir.path()) : platform::sync_data(o.fd.get()),
                c.result);
      EXPECT_EQ(g_sync_calls, c.calls);
      // A call that succeeded after interruptions must not leave EINTR behind as the last error.
      EXPECT_EQ(platform::last_error(), c.result == 0 ? 0 : c.error);
    }
  }
}

// ---------------------------------------------------------------------------
// Descriptor and file calls of the programs

// What a file is, by descriptor and by name, for each kind the programs
// meet; a missing name gives ENOENT as the last error.
TEST(FileKinds, ByDescriptorAndByName) {
  TempDir dir;
  const std::string regular = make_file(dir, "USER.DAT", 834);
  const std::string directory = dir.file("sub");
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    platform::FileKind kind;
  } cases[] = {{regular, platform::FileKind::regular},
               {directory, platform::FileKind::directory},
               {fifo, platform::FileKind::other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    platform::FileKind kind = platform::FileKind::other;
    ASSERT_TRUE(platform::path_kind(c.path, kind));
    EXPECT_EQ(kind, c.kind);
    // O_NONBLOCK lets the read-only open of the FIFO return at once; without it the test would
    // wait for a writer that never comes.
    Fd fd(::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    // Sets the variable to a kind other than the expected one, so that the check passes only if
    // file_kind() has really filled it in.
    kind = c.kind == platform::FileKind::regular ? platform::FileKind::other
                                                 : platform::FileKind::regular;
    ASSERT_TRUE(platform::file_kind(fd.get(), kind));
    EXPECT_EQ(kind, c.kind);
  }
  platform::clear_last_error();
  platform::FileKind kind;
  EXPECT_FALSE(platform::path_kind(dir.file("missing"), kind));
  EXPECT_EQ(platform::last_error(), ENOENT);
}

// A temporary file has no name from the start; its copy shares the open
// file (and so its position); reads at the position see what was written.
TEST(TemporaryFiles, UnnamedSharedByItsCopyAndReadAtThePosition) {
  TempDir dir;
  platform::Descriptor fd(platform::make_temporary_file(dir.path()));
  ASSERT_TRUE(fd.valid());
  // The directory is empty while the file is open, so no name is left behind even if the program
  // is killed before it closes the descriptor.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  ASSERT_EQ(::write(fd.get(), "abcdef", 6), 6);
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  platform::Descriptor copy(platform::duplicate(fd.get()));
  ASSERT_TRUE(copy.valid());
  // A plain dup() clears the close-on-exec flag on the copy. duplicate() has to keep it set, or
  // programs started later would inherit the file.
  EXPECT_NE(::fcntl(copy.get(), F_GETFD) & FD_CLOEXEC, 0);
  char buf[4] = {};
  EXPECT_EQ(platform::read_some(fd.get(), buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // Four of the six bytes were read through the first descriptor, so the copy gets the remaining
  // two and then 0 for the end. Code that hands a copy to someone else must expect its own
  // position to move with it.
  EXPECT_EQ(platform::read_some(copy.get(), buf, 4), 2);  // the shared position moved
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(platform::read_some(copy.get(), buf, 4), 0);

  platform::clear_last_error();
  EXPECT_EQ(platform::make_temporary_file(dir.file("missing")), -1);
  EXPECT_EQ(platform::last_error(), ENOENT);
}

// A base directory on a network file system is refused for writing, in one
// sentence that names the type, unless it is NFS mounted with
// local_lock=all (its locks then stay on this host); a local file system
// never is.
TEST(NetworkFileSystem, RefusedUnlessItsLocksStayOnThisHost) {
  TempDir dir;
  const std::string local =
      "), where the locks that keep the BBS and other programs from each "
      "other's changes do not hold; use a base on a local file system";
  const std::string nfs_advice =
      " (or, when only this host uses the base, mount it with local_lock=all)";
  // `local_locks` and `refusal` are separate on purpose. The CIFS row has the option that keeps
  // locks local and is still refused, because only NFS gives that option its meaning. The NFS rows
  // with other settings also get the advice on how to mount it.
  const struct {
    const char* name;
    unsigned long magic;  // 0: the real file system of the directory
    std::string options;
    const char* type;  // network_file_system
    bool local_locks;  // locks_stay_on_this_host
    std::string refusal;
  } cases[] = {
      {"a local file system", 0, "", nullptr, false, ""},
      {"NFS", testing_support::kNfsMagic, "rw,vers=4.2,local_lock=none", "NFS", false,
       "NFS" + local + nfs_advice},
      {"NFS with local flocks only", testing_support::kNfsMagic, "rw,local_lock=flock", "NFS",
       false, "NFS" + local + nfs_advice},
      {"NFS with local_lock=all", testing_support::kNfsMagic, "rw,vers=3,local_lock=all,addr=1",
       "NFS", true, ""},
      {"NFS with local_lock=all last", testing_support::kNfsMagic, "rw,local_lock=all", "NFS", true,
       ""},
      {"CIFS, whatever its options", 0xFF534D42, "rw,local_lock=all", "CIFS", true, "CIFS" + local},
      {"FUSE", 0x65735546, "rw", "FUSE", false, "FUSE" + local},
      {"ext4", 0xEF53, "rw", nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing_support::FakeMount> mount;
    // For the rows with no magic the directory's real file system is examined; the others see the
    // pretended mount until the end of the pass.
    if (c.magic != 0) mount.emplace(c.magic, dir.path(), c.options);
    const char* type = platform::network_file_system(dir.path());
    // EXPECT_STREQ treats two null pointers as equal, so a null `type` demands that the function
    // found no network file system.
    EXPECT_STREQ(type, c.type);
    if (c.magic != 0) {
      // Asked only under a pretended mount, since the answer for the real one depends on the
      // machine that runs the test.
      EXPECT_EQ(platform::locks_stay_on_this_host(dir.path()), c.local_locks);
    }
    const std::string refusal = platform::network_lock_refusal(dir.path());
    EXPECT_EQ(refusal,
              c.refusal.empty() ? "" : dir.path() + " lies on a network file system (" + c.refusal);
  }
  // local_lock=all on another device's mount does not count.
  testing_support::FakeMount mount(testing_support::kNfsMagic, "/proc", "rw,local_lock=all");
  // The option belongs to a mount on /proc, which is not the device of the directory. It must
  // therefore not excuse the base, and the refusal stands.
  EXPECT_FALSE(platform::locks_stay_on_this_host(dir.path()));
  EXPECT_NE(platform::network_lock_refusal(dir.path()), "");
}

}  // namespace
