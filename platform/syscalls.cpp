/*
 * Keeps one live table of function pointers, copied at start from a constant table of the real
 * calls. syscalls() hands out a reference to the live one, so an entry assigned through it takes
 * effect at the next call made through the table, and reset_syscalls() undoes every replacement at
 * once by copying the constant back whole.
 */
#include "platform/syscalls.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace platform {
namespace {

// open(2) is declared with a variable argument list, so its address doesn't fit the table's
// three-argument pointer; fcntl needs a wrapper for the same reason.
int real_open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
int real_fcntl_lock(int fd, int cmd, struct flock* lock) {
  return ::fcntl(fd, cmd, lock);
}
int real_stat(const char* path, struct stat* st) {
  return ::stat(path, st);
}
int real_fstat(int fd, struct stat* st) {
  return ::fstat(fd, st);
}
int real_lstat(const char* path, struct stat* st) {
  return ::lstat(path, st);
}
// Sets close-on-exec in the same call, which plain dup can't do. The 0 asks for the lowest free
// descriptor.
int real_dup(int fd) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}
int real_mkstemp(char* name_template) {
  return ::mkostemp(name_template, O_CLOEXEC);
}
int real_statfs(const char* path, struct statfs* fs) {
  return ::statfs(path, fs);
}
// A file that can't be opened puts both iterators at the end, which gives the empty string.
std::string real_mount_info() {
  std::ifstream in("/proc/self/mountinfo");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr Syscalls kReal = {
    .open = real_open,
    .close = ::close,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .lseek = ::lseek,
    .ftruncate = ::ftruncate,
    .fcntl_lock = real_fcntl_lock,
    .flock = ::flock,
    .unlink = ::unlink,
    .stat = real_stat,
    .fstat = real_fstat,
    .time = ::time,
    .lstat = real_lstat,
    .fdatasync = ::fdatasync,
    .fsync = ::fsync,
    .fchmod = ::fchmod,
    .fchown = ::fchown,
    .read = ::read,
    .dup = real_dup,
    .mkstemp = real_mkstemp,
    .statfs = real_statfs,
    .mount_info = real_mount_info,
    .clock_gettime = ::clock_gettime,
    .nanosleep = ::nanosleep,
};

Syscalls g_table = kReal;

}  // namespace

Syscalls& syscalls() {
  return g_table;
}
void reset_syscalls() {
  g_table = kReal;
}

}  // namespace platform
