// The system calls the platform layer makes, behind one replaceable table.
//
// Every file operation of the layer goes through `syscalls()`, so a test can
// swap one entry for a wrapper that fails the n-th call with ENOSPC or EIO and
// watch what the callers do; the clocks and the pause of every wait go
// through it as well, so a test can count attempts and pauses against a
// clock of its own. Production code never changes the table.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <ctime>
#include <string>

#include "platform/error.h"  // last_error

namespace platform {

struct Syscalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*ftruncate)(int fd, off_t length);
  int (*fcntl_lock)(int fd, int cmd, struct flock* lock);  // fcntl(fd, cmd, lock)
  int (*flock)(int fd, int operation);
  int (*unlink)(const char* path);
  int (*stat)(const char* path, struct stat* st);
  int (*fstat)(int fd, struct stat* st);
  time_t (*time)(time_t* out);
  int (*lstat)(const char* path, struct stat* st);
  int (*fdatasync)(int fd);
  int (*fsync)(int fd);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  ssize_t (*read)(int fd, void* buf, size_t count);  // at the descriptor's position
  int (*dup)(int fd);                                // close-on-exec copy
  int (*mkstemp)(char* name_template);               // close-on-exec, mode 0600
  int (*statfs)(const char* path, struct statfs* fs);
  // The text of /proc/self/mountinfo (the mounts this process sees, with
  // their options); empty when it can't be read.
  std::string (*mount_info)();
  // The clock every wait is measured on (called with CLOCK_MONOTONIC), and
  // the pause between two attempts of a wait.
  int (*clock_gettime)(clockid_t clock, struct timespec* out);
  int (*nanosleep)(const struct timespec* request, struct timespec* remaining);
};

// The live table. Tests may assign entries; `reset_syscalls` puts the real
// calls back.
Syscalls& syscalls();
void reset_syscalls();

}  // namespace platform
