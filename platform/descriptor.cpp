/*
 * Moves ownership of a file descriptor between objects through release and reset, with a negative
 * value meaning none is held, and wraps a few calls of the system-call table. The wrappers copy
 * errno into the layer's last error as soon as a call fails, before another call can change it.
 */
#include "platform/descriptor.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/syscalls.h"

namespace platform {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // `other` gives its descriptor up before the old one here is closed, so the two objects never
  // own the same one.
  if (this != &other) reset(other.release());
  return *this;
}

int Descriptor::release() { return std::exchange(fd_, -1); }

void Descriptor::reset(int fd) {
  // Resetting to the descriptor already held must not close it, or the object would keep a closed
  // number.
  if (fd_ >= 0 && fd_ != fd) close_fd(fd_);
  fd_ = fd;
}

int Descriptor::close() {
  if (fd_ < 0) return -1;
  // Released first, so the destructor can't close the same number again, even when this close
  // fails.
  return close_fd(release());
}

int make_temporary_file(const std::string& directory) {
  std::string name = directory;
  if (name.empty() || name.back() != '/') name += '/';
  name += "tmpXXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs a writable buffer ending in a zero
  // byte.
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  const int fd = syscalls().mkstemp(buf.data());
  if (fd < 0) {
    set_last_error(errno);
    return -1;
  }
  // Unnamed from the start: nothing is left behind, whatever happens next.
  syscalls().unlink(buf.data());
  return fd;
}

ssize_t read_some(int fd, void* buf, size_t count) {
  for (;;) {
    const ssize_t n = syscalls().read(fd, buf, count);
    if (n >= 0) return n;
    // EINTR means nothing was read yet, so repeating the call loses no data.
    if (errno != EINTR) {
      set_last_error(errno);
      return -1;
    }
  }
}

namespace {

FileKind kind_of(const struct stat& st) {
  return S_ISREG(st.st_mode)   ? FileKind::regular
         : S_ISDIR(st.st_mode) ? FileKind::directory
                               : FileKind::other;
}

}  // namespace

bool file_kind(int fd, FileKind& kind) {
  struct stat st {};
  if (syscalls().fstat(fd, &st) != 0) {
    set_last_error(errno);
    return false;
  }
  kind = kind_of(st);
  return true;
}

bool path_kind(const std::string& path, FileKind& kind) {
  struct stat st {};
  if (syscalls().stat(path.c_str(), &st) != 0) {
    set_last_error(errno);
    return false;
  }
  kind = kind_of(st);
  return true;
}

int duplicate(int fd) {
  const int copy = syscalls().dup(fd);
  if (copy < 0) set_last_error(errno);
  return copy;
}

}  // namespace platform
