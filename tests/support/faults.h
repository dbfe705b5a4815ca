// Fault injection through the platform layer's system-call table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/syscalls.h"

namespace testing_support {

// While alive, tests may replace entries of the system-call table through
// `table()`; the destructor puts back the table as it was. Only one may be
// alive at a time (a second one aborts the test program), so two overrides
// never restore each other's entries in the wrong order.
class SyscallOverride {
 public:
  SyscallOverride();
  ~SyscallOverride();
  SyscallOverride(const SyscallOverride&) = delete;
  SyscallOverride& operator=(const SyscallOverride&) = delete;

  platform::Syscalls& table();
  // The entries as they were when the override began.
  const platform::Syscalls& real() const { return saved_; }

 private:
  platform::Syscalls saved_;
};

enum class Call { pread, pwrite, lseek, ftruncate, fcntl, flock, open, unlink, close, fdatasync };
const char* call_name(Call call);

// While alive, the `nth` call (counting from 1) of `call` fails with `error`
// instead of running; with `sticky`, that call and every later one fail.
// With `file`, only the calls on a file of that name (the last component of
// the open file's path, or of the path an open or unlink is given) count
// and fail; calls on other files run. It holds a SyscallOverride, so it may
// not be alive together with another override. The destructor restores the
// table.
class InjectFault {
 public:
  InjectFault(Call call, int nth, int error, bool sticky = false, std::string file = "");
  ~InjectFault();
  InjectFault(const InjectFault&) = delete;
  InjectFault& operator=(const InjectFault&) = delete;

  bool fired() const;  // whether a call was made to fail
  int calls() const;   // calls of `call` seen so far

 private:
  SyscallOverride override_;
};

// The magic number statfs(2) gives for NFS.
constexpr unsigned long kNfsMagic = 0x6969;

// While alive, every path lies on a file system of type `magic` (statfs's
// f_type) and the mount table shows one mount of the device of `path` (an
// existing file or directory), of that type, with the super-options
// `options` ("rw,vers=4.2,local_lock=all"). It holds a SyscallOverride, so
// it may not be alive together with another override.
class FakeMount {
 public:
  FakeMount(unsigned long magic, const std::string& path, const std::string& options);
  ~FakeMount();
  FakeMount(const FakeMount&) = delete;
  FakeMount& operator=(const FakeMount&) = delete;

 private:
  SyscallOverride override_;
};

// While alive, the system-call table's monotonic clock is a counter that
// moves only when a wait pauses or the test advances it: each pause asked
// for is noted and moves the clock by its length at once, so a wait of 10
// seconds runs its whole course without sleeping. The calendar clock stays
// real. It replaces only those two entries (and puts them back), so it may
// be alive together with one SyscallOverride or InjectFault. One at a time.
class FakeClock {
 public:
  FakeClock();
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // The pauses asked for so far, each in nanoseconds, in order.
  const std::vector<int64_t>& pauses() const;
  // Their sum: how long the waits would have slept.
  int64_t paused_ns() const;
  // Moves the clock as an attempt that takes `ns` would.
  void advance(int64_t ns);
  // Forgets the pauses noted so far (the clock keeps its time).
  void clear_pauses();
  // How far the clock has moved since the fake clock began.
  int64_t elapsed_ns() const;
  // Calls `hook` after each pause (a peer that lets go after a while of
  // the waiter's clock); an empty one calls nothing.
  void after_pause(std::function<void()> hook);
};

}  // namespace testing_support
