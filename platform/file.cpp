#include "platform/file.h"

#include <dirent.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/syscalls.h"

namespace platform {
namespace {

// Records errno as the layer's last error and returns `value`.
template <typename T>
T fail(T value) {
  set_last_error(errno);
  return value;
}

bool is_conflict(int error) { return error == EWOULDBLOCK || error == EAGAIN || error == EACCES; }

struct flock region(short type, uint64_t offset, uint64_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  lock.l_pid = 0;  // required for open-file-description locks
  return lock;
}

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = syscalls().open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens the file resolve_name(path) names, with `flags`. The name as given
// is tried first without O_CREAT: when it exists (the common case) that open
// is the only system call. Only a missing name is resolved and then opened
// (and created, with O_CREAT) as resolve_name says. -1 with errno set.
int open_resolved(const std::string& path, int flags, mode_t mode) {
  const int fd = open_retrying(path.c_str(), flags & ~O_CREAT, mode);
  if (fd >= 0 || errno != ENOENT) return fd;
  return open_retrying(resolve_name(path).c_str(), flags, mode);
}

}  // namespace

int open_shared(const std::string& path, Access access, Share share, Create create, Result* why) {
  int flags = O_CLOEXEC | (access == Access::read_only ? O_RDONLY : O_RDWR);
  if (create == Create::yes) flags |= O_CREAT;
  const int fd = open_resolved(path, flags, 0666);
  if (fd < 0) {
    *why = Result::failed;
    return fail(-1);
  }
  const int operation = (share == Share::deny_all ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc;
  do {
    rc = syscalls().flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    syscalls().close(fd);
    errno = error;
    *why = error == EWOULDBLOCK ? Result::denied : Result::failed;
    return fail(-1);
  }
  *why = Result::ok;
  return fd;
}

int open_plain_read(const std::string& path) {
  const int fd = open_resolved(path, O_RDONLY | O_CLOEXEC, 0);
  return fd < 0 ? fail(-1) : fd;
}

int open_for_rewrite(const std::string& path) {
  const int fd = open_resolved(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd < 0 ? fail(-1) : fd;
}

int close_fd(int fd) { return syscalls().close(fd) == 0 ? 0 : fail(-1); }

Result lock_region(int fd, uint64_t offset, uint64_t length) {
  struct flock lock = region(F_WRLCK, offset, length);
  int rc;
  do {
    rc = syscalls().fcntl_lock(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Result::ok;
  return fail(is_conflict(errno) ? Result::denied : Result::failed);
}

int unlock_region(int fd, uint64_t offset, uint64_t length) {
  struct flock lock = region(F_UNLCK, offset, length);
  return syscalls().fcntl_lock(fd, F_OFD_SETLK, &lock) == 0 ? 0 : fail(-1);
}

int64_t file_length(int fd) {
  struct stat st {};
  if (syscalls().fstat(fd, &st) != 0) return fail(int64_t{-1});
  return st.st_size;
}

int64_t stat_size(const std::string& path) {
  struct stat st {};
  if (syscalls().stat(path.c_str(), &st) != 0) {
    // Only a missing name is looked for case-insensitively.
    if (errno != ENOENT) return -1;
    const std::string name = resolve_name(path);
    if (name == path || syscalls().stat(name.c_str(), &st) != 0) return -1;
  }
  return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

Result truncate_file(int fd, uint64_t length) {
  struct flock probe = region(F_WRLCK, length, 0);  // length 0: to the end and beyond
  if (syscalls().fcntl_lock(fd, F_OFD_GETLK, &probe) != 0) return fail(Result::failed);
  if (probe.l_type != F_UNLCK) {
    set_last_error(EACCES);
    return Result::denied;
  }
  int rc;
  do {
    rc = syscalls().ftruncate(fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? Result::ok : fail(Result::failed);
}

Result remove_file(const std::string& path) {
  const std::string name = resolve_name(path);
  const int fd = syscalls().open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) {
    // A link or a file we may not read: fall back to a plain deletion.
    if (errno != ELOOP && errno != EACCES) return fail(Result::failed);
    return syscalls().unlink(name.c_str()) == 0 ? Result::ok : fail(Result::failed);
  }
  if (syscalls().flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    syscalls().close(fd);
    errno = error;
    return fail(error == EWOULDBLOCK ? Result::denied : Result::failed);
  }
  const Result result = syscalls().unlink(name.c_str()) == 0 ? Result::ok : fail(Result::failed);
  syscalls().close(fd);
  return result;
}

std::string resolve_name(const std::string& path) {
  struct stat st {};
  if (path.empty() || syscalls().stat(path.c_str(), &st) == 0 || errno != ENOENT) return path;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (leaf.empty()) return path;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return path;
  std::string found = path;
  while (const dirent* entry = ::readdir(d)) {
    if (::strcasecmp(entry->d_name, leaf.c_str()) == 0) {
      found = (slash == std::string::npos ? std::string() : dir) + entry->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

ssize_t read_at(int fd, void* buf, size_t count, int64_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n =
        syscalls().pread(fd, static_cast<char*>(buf) + done, count - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      set_last_error(errno);
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t write_at(int fd, const void* buf, size_t count, int64_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n =
        syscalls().pwrite(fd, static_cast<const char*>(buf) + done, count - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      set_last_error(errno);
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    if (n == 0) {
      set_last_error(ENOSPC);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace platform
