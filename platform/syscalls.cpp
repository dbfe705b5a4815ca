#include "platform/syscalls.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int real_fcntl_lock(int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); }
int real_stat(const char* path, struct stat* st) { return ::stat(path, st); }
int real_fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

constexpr Syscalls kReal = {
    real_open, ::close,  ::pread,     ::pwrite, ::lseek,     ::ftruncate,
    real_fcntl_lock, ::flock, ::unlink, real_stat, real_fstat, ::time,
};

Syscalls g_table = kReal;
thread_local int g_last_error = 0;

}  // namespace

Syscalls& syscalls() { return g_table; }
void reset_syscalls() { g_table = kReal; }

int last_error() { return g_last_error; }
void set_last_error(int error) { g_last_error = error; }
void clear_last_error() { g_last_error = 0; }

}  // namespace platform
