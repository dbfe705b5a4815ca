/*
 * Makes chosen system calls fail, and fakes a mount table or a clock, by swapping entries in the
 * table that platform::syscalls() returns. The replacements are plain functions with no object to
 * reach, so their data sits in file-level variables that the constructors fill before installing
 * them. InjectFault and FakeMount hold a SyscallOverride, which copies the whole table and writes
 * it all back; FakeClock saves and restores just its two entries. A FakeClock begun before an
 * override must outlive it, or the override's copy puts the fake clock entries back.
 */
#include "tests/support/faults.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "platform/syscalls.h"

namespace testing_support {
namespace {

struct State {
  Call call = Call::pread;
  // Compared after the count has gone up, so 1 is the first call; 0 fails no call, or every
  // counted one when sticky is set.
  int nth = 0;
  int error = 0;
  bool sticky = false;
  int calls = 0;
  bool fired = false;
  std::string file;  // empty: every call counts
  // The table as it was before the injection. The f_ functions forward through it, because the
  // live table leads back to them.
  platform::Syscalls real{};
};
State g;
bool g_override_alive = false;

// "/tmp/x/A.DAT" gives "A.DAT"; a path without a slash comes back whole.
std::string last_component(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a call on `path` counts.
bool counts(const char* path) {
  return g.file.empty() || last_component(path) == g.file;
}

// Whether a call on descriptor `fd` counts.
bool counts(int fd) {
  if (g.file.empty()) return true;
  char link[64], target[4096];
  // The link names the path of the open file. readlink adds no terminating null, hence the length
  // n below. A failed readlink counts as no match, and so does an unlinked file, whose link text
  // ends in " (deleted)".
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 && last_component(std::string(target, static_cast<size_t>(n))) == g.file;
}

// True when this call is to fail (errno set).
template <typename Target>
bool should_fail(Target target) {
  // Calls on other files leave the counter alone, so nth counts matching calls only.
  if (!counts(target)) return false;
  ++g.calls;
  // With nth 3, call 3 alone fails; with sticky, calls 3, 4, 5 and so on do.
  if (g.calls == g.nth || (g.sticky && g.calls > g.nth)) {
    g.fired = true;
    errno = g.error;
    return true;
  }
  return false;
}

// A failing call returns -1 with the errno should_fail set and never reaches the real entry; the
// wrappers below do the same, apart from f_close.
ssize_t f_pread(int fd, void* b, size_t n, off_t o) {
  return should_fail(fd) ? -1 : g.real.pread(fd, b, n, o);
}
ssize_t f_pwrite(int fd, const void* b, size_t n, off_t o) {
  return should_fail(fd) ? -1 : g.real.pwrite(fd, b, n, o);
}
off_t f_lseek(int fd, off_t o, int w) {
  return should_fail(fd) ? -1 : g.real.lseek(fd, o, w);
}
int f_ftruncate(int fd, off_t l) {
  return should_fail(fd) ? -1 : g.real.ftruncate(fd, l);
}
int f_fcntl(int fd, int cmd, struct flock* l) {
  return should_fail(fd) ? -1 : g.real.fcntl_lock(fd, cmd, l);
}
int f_flock(int fd, int op) {
  return should_fail(fd) ? -1 : g.real.flock(fd, op);
}
int f_open(const char* p, int f, mode_t m) {
  return should_fail(p) ? -1 : g.real.open(p, f, m);
}
int f_unlink(const char* p) {
  return should_fail(p) ? -1 : g.real.unlink(p);
}
// A close that fails has still let the descriptor go, as close(2) does on
// Linux: nothing is left open.
int f_close(int fd) {
  if (!should_fail(fd)) return g.real.close(fd);
  // The real close may overwrite errno, so the injected value is kept across it.
  const int error = errno;
  g.real.close(fd);
  errno = error;
  return -1;
}
int f_fdatasync(int fd) {
  return should_fail(fd) ? -1 : g.real.fdatasync(fd);
}

}  // namespace

SyscallOverride::SyscallOverride() : saved_(platform::syscalls()) {
  if (g_override_alive) {
    std::fputs("a second system-call override while one is alive\n", stderr);
    std::abort();
  }
  g_override_alive = true;
}

SyscallOverride::~SyscallOverride() {
  platform::syscalls() = saved_;
  g_override_alive = false;
}

platform::Syscalls& SyscallOverride::table() {
  return platform::syscalls();
}

const char* call_name(Call call) {
  switch (call) {
    case Call::pread:
      return "read";
    case Call::pwrite:
      return "write";
    case Call::lseek:
      return "lseek";
    case Call::ftruncate:
      return "ftruncate";
    case Call::fcntl:
      return "fcntl";
    case Call::flock:
      return "flock";
    case Call::open:
      return "open";
    case Call::unlink:
      return "unlink";
    case Call::close:
      return "close";
    case Call::fdatasync:
      return "fdatasync";
  }
  return "?";
}

InjectFault::InjectFault(Call call, int nth, int error, bool sticky, std::string file) {
  // override_ is already built here, so a second injection has aborted before it could wipe the
  // first one's state. The reset clears the count and fired flag left by an earlier one.
  g = State{};
  g.call = call;
  g.nth = nth;
  g.error = error;
  g.sticky = sticky;
  g.file = std::move(file);
  g.real = override_.real();
  platform::Syscalls& t = override_.table();
  // Only the entry for `call` is replaced; other system calls run directly and are not counted.
  switch (call) {
    case Call::pread:
      t.pread = f_pread;
      break;
    case Call::pwrite:
      t.pwrite = f_pwrite;
      break;
    case Call::lseek:
      t.lseek = f_lseek;
      break;
    case Call::ftruncate:
      t.ftruncate = f_ftruncate;
      break;
    case Call::fcntl:
      t.fcntl_lock = f_fcntl;
      break;
    case Call::flock:
      t.flock = f_flock;
      break;
    case Call::open:
      t.open = f_open;
      break;
    case Call::unlink:
      t.unlink = f_unlink;
      break;
    case Call::close:
      t.close = f_close;
      break;
    case Call::fdatasync:
      t.fdatasync = f_fdatasync;
      break;
  }
}

// The table comes back through override_'s destructor.
InjectFault::~InjectFault() = default;
bool InjectFault::fired() const {
  return g.fired;
}
int InjectFault::calls() const {
  return g.calls;
}

namespace {

unsigned long g_mount_magic = 0;
std::string g_mount_info;

// The path is ignored, and every field but f_type is zero.
int fake_statfs(const char*, struct statfs* fs) {
  *fs = {};
  fs->f_type = static_cast<decltype(fs->f_type)>(g_mount_magic);
  return 0;
}

std::string fake_mount_info() {
  return g_mount_info;
}

struct ClockState {
  bool alive = false;
  int64_t now_ns = 0;
  int64_t start_ns = 0;
  std::vector<int64_t> pauses;
  std::function<void()> after_pause;
  int (*real_clock_gettime)(clockid_t, struct timespec*) = nullptr;
  int (*real_nanosleep)(const struct timespec*, struct timespec*) = nullptr;
};
ClockState g_clock;

int fake_clock_gettime(clockid_t clock, struct timespec* out) {
  // Other clocks, the calendar one among them, go to the saved entry.
  if (clock != CLOCK_MONOTONIC) return g_clock.real_clock_gettime(clock, out);
  // A now_ns of 1000250000000 becomes 1000 s and 250000000 ns.
  out->tv_sec = static_cast<time_t>(g_clock.now_ns / 1000000000);
  out->tv_nsec = static_cast<long>(g_clock.now_ns % 1000000000);
  return 0;
}

int fake_nanosleep(const struct timespec* request, struct timespec* remaining) {
  const int64_t ns = static_cast<int64_t>(request->tv_sec) * 1000000000 + request->tv_nsec;
  g_clock.pauses.push_back(ns);
  // The clock moves before the hook runs, so the hook sees the time at the end of the pause.
  g_clock.now_ns += ns;
  if (remaining != nullptr) *remaining = timespec{};
  if (g_clock.after_pause) g_clock.after_pause();
  return 0;
}

}  // namespace

FakeMount::FakeMount(unsigned long magic, const std::string& path, const std::string& options) {
  struct stat st {};
  // `path` must exist, since its device number goes into the mount line.
  if (::stat(path.c_str(), &st) != 0) std::abort();
  // Both variables are set before the fake entries go in. The major:minor field ties the second
  // line to `path`; its mount point is a fixed text, so a lookup has to go by device.
  g_mount_magic = magic;
  // One unrelated mount first, then the one that holds `path`.
  g_mount_info =
      "21 1 0:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "36 21 " +
      std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
      " / /srv/bbs rw,relatime shared:7 - nfs4 " + "host:/export " + options + "\n";
  override_.table().statfs = fake_statfs;
  override_.table().mount_info = fake_mount_info;
}

FakeMount::~FakeMount() = default;

FakeClock::FakeClock() {
  if (g_clock.alive) {
    std::fputs("a second fake clock while one is alive\n", stderr);
    std::abort();
  }
  platform::Syscalls& t = platform::syscalls();
  g_clock = ClockState{};
  g_clock.alive = true;
  g_clock.now_ns = int64_t{1000} * 1000000000;  // any start: only differences count
  g_clock.start_ns = g_clock.now_ns;
  // Whatever the table holds now is saved, before the fakes replace it.
  g_clock.real_clock_gettime = t.clock_gettime;
  g_clock.real_nanosleep = t.nanosleep;
  t.clock_gettime = fake_clock_gettime;
  t.nanosleep = fake_nanosleep;
}

FakeClock::~FakeClock() {
  platform::Syscalls& t = platform::syscalls();
  t.clock_gettime = g_clock.real_clock_gettime;
  t.nanosleep = g_clock.real_nanosleep;
  g_clock.alive = false;
  // Drops the hook, along with anything it captured from the test.
  g_clock.after_pause = nullptr;
}

// A reference to the live list: later pauses extend it and clear_pauses empties it.
const std::vector<int64_t>& FakeClock::pauses() const {
  return g_clock.pauses;
}

// Time added by advance is left out: pauses of 2 ms and 3 ms with an advance of 1 ms give 5 ms
// here and 6 ms from elapsed_ns.
int64_t FakeClock::paused_ns() const {
  int64_t sum = 0;
  for (const int64_t ns : g_clock.pauses) sum += ns;
  return sum;
}

void FakeClock::advance(int64_t ns) {
  g_clock.now_ns += ns;
}

void FakeClock::clear_pauses() {
  g_clock.pauses.clear();
}

int64_t FakeClock::elapsed_ns() const {
  return g_clock.now_ns - g_clock.start_ns;
}

void FakeClock::after_pause(std::function<void()> hook) {
  g_clock.after_pause = std::move(hook);
}

}  // namespace testing_support
