/*
 * Supplies the paths of the data set, counts system calls and holds two process-wide helpers.
 * SyscallCount counts by swapping entries of the platform layer's table: its constructor saves the
 * table in g_saved and installs wrappers that bump global counters and forward to the saved
 * entries, and its destructor puts the table back. Only one object may live at a time: a second
 * would save the wrappers themselves, and each would then call itself without end. The counters
 * are plain integers, so the counted calls must come from one thread.
 */
#include "bench/support/context.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/syscalls.h"

namespace bench {
namespace {

std::string g_data_dir = ".";

platform::Syscalls g_saved;
// Every wrapper adds to g_calls; the pread and sync wrappers add to a counter of their own as
// well, so total() includes both.
uint64_t g_calls = 0;
uint64_t g_preads = 0;
uint64_t g_syncs = 0;

int count_open(const char* path, int flags, mode_t mode) {
  ++g_calls;
  return g_saved.open(path, flags, mode);
}
int count_close(int fd) {
  ++g_calls;
  return g_saved.close(fd);
}
ssize_t count_pread(int fd, void* buf, size_t n, off_t offset) {
  ++g_calls;
  ++g_preads;
  return g_saved.pread(fd, buf, n, offset);
}
ssize_t count_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  ++g_calls;
  return g_saved.pwrite(fd, buf, n, offset);
}
off_t count_lseek(int fd, off_t offset, int whence) {
  ++g_calls;
  return g_saved.lseek(fd, offset, whence);
}
int count_ftruncate(int fd, off_t length) {
  ++g_calls;
  return g_saved.ftruncate(fd, length);
}
int count_fcntl_lock(int fd, int cmd, struct flock* lock) {
  ++g_calls;
  return g_saved.fcntl_lock(fd, cmd, lock);
}
int count_flock(int fd, int operation) {
  ++g_calls;
  return g_saved.flock(fd, operation);
}
int count_unlink(const char* path) {
  ++g_calls;
  return g_saved.unlink(path);
}
int count_stat(const char* path, struct stat* st) {
  ++g_calls;
  return g_saved.stat(path, st);
}
int count_fstat(int fd, struct stat* st) {
  ++g_calls;
  return g_saved.fstat(fd, st);
}
// The entries that not every version of the table has are hooked only
// where it has them.
template <typename T>
int count_lstat(const char* path, struct stat* st) {
  ++g_calls;
  // The cast makes the member depend on T, so its name is looked up only on instantiation and a
  // table without lstat still compiles.
  return static_cast<T&>(g_saved).lstat(path, st);
}
template <typename T>
int count_fdatasync(int fd) {
  ++g_calls;
  ++g_syncs;
  return static_cast<T&>(g_saved).fdatasync(fd);
}
template <typename T>
int count_fsync(int fd) {
  ++g_calls;
  ++g_syncs;
  return static_cast<T&>(g_saved).fsync(fd);
}
template <typename T>
int count_fchmod(int fd, mode_t mode) {
  ++g_calls;
  return static_cast<T&>(g_saved).fchmod(fd, mode);
}
template <typename T>
int count_fchown(int fd, uid_t owner, gid_t group) {
  ++g_calls;
  return static_cast<T&>(g_saved).fchown(fd, owner, group);
}

template <typename T>
void hook_optional(T& table) {
  // Only because T is a template parameter does an absent member make the test false instead of
  // stopping the compiler.
  if constexpr (requires { table.lstat; }) table.lstat = count_lstat<T>;
  if constexpr (requires { table.fdatasync; }) table.fdatasync = count_fdatasync<T>;
  if constexpr (requires { table.fsync; }) table.fsync = count_fsync<T>;
  if constexpr (requires { table.fchmod; }) table.fchmod = count_fchmod<T>;
  if constexpr (requires { table.fchown; }) table.fchown = count_fchown<T>;
}

}  // namespace

void set_data_dir(const std::string& dir) {
  g_data_dir = dir;
}
const std::string& data_dir() {
  return g_data_dir;
}
std::string work_dir() {
  return g_data_dir + "/work";
}
// With the default directory, scan_dir(4000) is "./scan-4000".
std::string scan_dir(uint32_t records) {
  return g_data_dir + "/scan-" + std::to_string(records);
}
std::string job_dir(uint32_t due) {
  return g_data_dir + "/job-" + std::to_string(due);
}
std::string base_path(uint32_t messages) {
  return g_data_dir + "/base-" + std::to_string(messages) + "/MAIL";
}

SyscallCount::SyscallCount() {
  platform::Syscalls& table = platform::syscalls();
  // Saved before the first entry is replaced, or the wrappers would forward to themselves.
  g_saved = table;
  g_calls = g_preads = g_syncs = 0;
  table.open = count_open;
  table.close = count_close;
  table.pread = count_pread;
  table.pwrite = count_pwrite;
  table.lseek = count_lseek;
  table.ftruncate = count_ftruncate;
  table.fcntl_lock = count_fcntl_lock;
  table.flock = count_flock;
  table.unlink = count_unlink;
  table.stat = count_stat;
  table.fstat = count_fstat;
  hook_optional(table);
}

SyscallCount::~SyscallCount() {
  platform::syscalls() = g_saved;
}
uint64_t SyscallCount::total() const {
  return g_calls;
}
uint64_t SyscallCount::preads() const {
  return g_preads;
}
uint64_t SyscallCount::syncs() const {
  return g_syncs;
}

WorkingDirectory::WorkingDirectory(const std::string& dir) {
  char here[4096];
  if (::getcwd(here, sizeof here) == nullptr) throw std::runtime_error("getcwd failed");
  previous_ = here;
  // previous_ is set first; if this fails, the constructor throws, the destructor never runs and
  // the process stays where it was.
  if (::chdir(dir.c_str()) != 0) {
    throw std::runtime_error("can't enter " + dir + ": " + std::strerror(errno));
  }
}

WorkingDirectory::~WorkingDirectory() {
  // A destructor must not throw, so a failed return is only reported.
  if (::chdir(previous_.c_str()) != 0) std::perror("chdir");
}

std::FILE* null_console() {
  // Opened on the first call and shared by all later ones, so callers must not close it; null if
  // the open failed.
  static std::FILE* console = std::fopen("/dev/null", "w");
  return console;
}

}  // namespace bench
