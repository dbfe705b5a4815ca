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

bool is_conflict(int error) {
  return error == EWOULDBLOCK || error == EAGAIN || error == EACCES;
}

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

// Rounds of "open, else create" before a name that keeps appearing and
// vanishing is given up on (EEXIST).
constexpr int kCreateRounds = 8;

// How an open is to treat the name: as for reading (links followed) or as
// for writing (no link as the file, created with O_EXCL when asked).
enum class Use { read, write };

// The cause of a failed open as the layer reports it: an open that must not
// block finds a FIFO without a peer, a device without a driver or a socket
// with ENXIO, and a directory opened for writing gives EISDIR.
int open_error(int error) {
  return error == ENXIO || error == EISDIR ? kNotRegularFile : error;
}

// Opens the file resolve_name(path) names, with `flags` (O_CREAT among them
// when a missing file is to be created), never blocking, and refuses what is
// not a regular file. The name as given is tried first without O_CREAT: when
// it exists (the common case) that open and an fstat are the only system
// calls. Only a missing name is resolved and then opened, or created with
// O_EXCL. Returns the descriptor, or -1 with the cause recorded as the last
// error. `*created` tells whether this open made the file.
int open_file(const std::string& path, int flags, mode_t mode, Use use, bool* created) {
  *created = false;
  const bool create = (flags & O_CREAT) != 0;
  flags = (flags & ~O_CREAT) | O_NONBLOCK | O_CLOEXEC | (use == Use::write ? O_NOFOLLOW : 0);
  const Links links = use == Use::write ? Links::refuse : Links::follow;
  int fd = -1;
  for (int round = 0; fd < 0; ++round) {
    if (round == kCreateRounds) {
      set_last_error(EEXIST);
      return -1;
    }
    fd = open_retrying(path.c_str(), flags, 0);
    if (fd >= 0) break;
    if (errno != ENOENT) {
      set_last_error(open_error(errno));
      return -1;
    }
    const std::string name = resolve_name(path, links);
    if (name != path) {
      fd = open_retrying(name.c_str(), flags, 0);
      if (fd >= 0) break;
      if (errno != ENOENT || !create) {
        set_last_error(open_error(errno));
        return -1;
      }
      continue;  // gone between the lookup and the open: look again
    }
    if (!create) {
      set_last_error(ENOENT);
      return -1;
    }
    fd = open_retrying(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      *created = true;
      break;
    }
    // EEXIST: another program made it since the first open (or a link, even
    // a dangling one, stands there): open what is there now.
    if (errno != EEXIST) {
      set_last_error(open_error(errno));
      return -1;
    }
  }
  struct stat st {};
  const bool known = syscalls().fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    const int error = known ? kNotRegularFile : errno;
    syscalls().close(fd);
    set_last_error(error);
    return -1;
  }
  return fd;
}

// Closes `fd` after a failure, keeping the last error.
int close_failed(int fd) {
  const int error = last_error();
  syscalls().close(fd);
  set_last_error(error);
  return -1;
}

}  // namespace

int open_shared(const std::string& path, Access access, Share share, Create create, Result* why,
                const std::string* mode_reference, bool* created) {
  int flags = access == Access::read_only ? O_RDONLY : O_RDWR;
  if (create != Create::no) flags |= O_CREAT;
  const Use use = access == Access::read_only && create == Create::no ? Use::read : Use::write;
  bool made = false;
  if (created != nullptr) *created = false;
  const mode_t mode = create == Create::no ? 0 : creation_mode(mode_reference, create);
  const int fd = open_file(path, flags, mode, use, &made);
  *why = Result::failed;
  if (fd < 0) return -1;
  // Told also when a later step fails: the new name stays behind.
  if (created != nullptr) *created = made;
  if (made && mode_reference != nullptr && adopt_owner(fd, *mode_reference) != 0) {
    return close_failed(fd);
  }
  const int operation = (share == Share::deny_all ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc;
  do {
    rc = syscalls().flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    syscalls().close(fd);
    set_last_error(error);
    *why = error == EWOULDBLOCK ? Result::denied : Result::failed;
    return -1;
  }
  *why = Result::ok;
  return fd;
}

int open_plain_read(const std::string& path) {
  bool made = false;
  return open_file(path, O_RDONLY, 0, Use::read, &made);
}

int open_no_link_read(const std::string& path) {
  bool made = false;
  return open_file(path, O_RDONLY, 0, Use::write, &made);
}

int open_for_rewrite(const std::string& path, const std::string* owner_reference, bool* created) {
  bool made = false;
  const int fd = open_file(path, O_WRONLY | O_CREAT,
                           creation_mode(owner_reference, Create::yes_private), Use::write, &made);
  if (created != nullptr) *created = made;
  if (fd >= 0 && made && owner_reference != nullptr && adopt_owner(fd, *owner_reference) != 0) {
    return close_failed(fd);
  }
  if (fd < 0 || made) return fd;
  // Emptied only now that it is known to be a regular file of its own name.
  int rc;
  do {
    rc = syscalls().ftruncate(fd, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    set_last_error(errno);
    return close_failed(fd);
  }
  return fd;
}

mode_t creation_mode(const std::string* reference, Create create) {
  if (reference == nullptr) return 0666;
  struct stat ref {};
  const std::string name = resolve_name(*reference, Links::refuse);
  if (syscalls().lstat(name.c_str(), &ref) != 0 || !S_ISREG(ref.st_mode)) return 0666;
  const mode_t bits = ref.st_mode & 0777;
  return create == Create::yes_private ? (bits & 0600) : bits;
}

int adopt_owner(int fd, const std::string& reference_path) {
  struct stat ref {};
  const std::string name = resolve_name(reference_path, Links::refuse);
  if (syscalls().lstat(name.c_str(), &ref) != 0) return errno == ENOENT ? 0 : fail(-1);
  if (!S_ISREG(ref.st_mode)) return 0;
  struct stat own {};
  if (syscalls().fstat(fd, &own) != 0) return fail(-1);
  if (own.st_uid != ref.st_uid || own.st_gid != ref.st_gid) {
    // Owner and group where the process may (root); else the group alone
    // where it may (a member of it); else neither.
    if (syscalls().fchown(fd, ref.st_uid, ref.st_gid) != 0) {
      if (errno != EPERM) return fail(-1);
      if (own.st_gid != ref.st_gid &&
          syscalls().fchown(fd, static_cast<uid_t>(-1), ref.st_gid) != 0 && errno != EPERM) {
        return fail(-1);
      }
    }
  }
  // After the change of owner, which may clear set-id bits.
  return syscalls().fchmod(fd, ref.st_mode & 0777) == 0 ? 0 : fail(-1);
}

int sync_data(int fd) {
  int rc;
  do {
    rc = syscalls().fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : fail(-1);
}

int sync_directory(const std::string& directory) {
  const int fd = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return fail(-1);
  int rc;
  do {
    rc = syscalls().fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    set_last_error(errno);
    return close_failed(fd);
  }
  return syscalls().close(fd) == 0 ? 0 : fail(-1);
}

int sync_entry_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return sync_directory(".");
  return sync_directory(slash == 0 ? "/" : path.substr(0, slash));
}

int close_fd(int fd) {
  return syscalls().close(fd) == 0 ? 0 : fail(-1);
}

// Takes a lock of `type` (F_WRLCK, F_RDLCK) on the region without waiting.
static Result set_region_lock(int fd, short type, uint64_t offset, uint64_t length) {
  struct flock lock = region(type, offset, length);
  int rc;
  do {
    rc = syscalls().fcntl_lock(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Result::ok;
  return fail(is_conflict(errno) ? Result::denied : Result::failed);
}

Result lock_region(int fd, uint64_t offset, uint64_t length) {
  return set_region_lock(fd, F_WRLCK, offset, length);
}

int unlock_region(int fd, uint64_t offset, uint64_t length) {
  struct flock lock = region(F_UNLCK, offset, length);
  return syscalls().fcntl_lock(fd, F_OFD_SETLK, &lock) == 0 ? 0 : fail(-1);
}

Result lock_region_shared(int fd, uint64_t offset, uint64_t length) {
  return set_region_lock(fd, F_RDLCK, offset, length);
}

Result probe_region(int fd, uint64_t offset, uint64_t length) {
  // A write lock conflicts with every lock another open holds.
  struct flock probe = region(F_WRLCK, offset, length);
  if (syscalls().fcntl_lock(fd, F_OFD_GETLK, &probe) != 0) return fail(Result::failed);
  return probe.l_type == F_UNLCK ? Result::ok : Result::denied;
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
  // Without blocking: a FIFO by that name is probed, not waited on.
  const int fd = syscalls().open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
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

std::string resolve_name(const std::string& path, Links links) {
  struct stat st {};
  if (path.empty()) return path;
  const int rc = links == Links::refuse ? syscalls().lstat(path.c_str(), &st)
                                        : syscalls().stat(path.c_str(), &st);
  if (rc == 0 || errno != ENOENT) return path;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (leaf.empty()) return path;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return path;
  const std::string prefix = slash == std::string::npos ? std::string() : dir;
  std::string found = path;
  while (const dirent* entry = ::readdir(d)) {
    if (::strcasecmp(entry->d_name, leaf.c_str()) != 0) continue;
    const std::string name = prefix + entry->d_name;
    if (links == Links::follow) {
      found = name;
      break;
    }
    bool is_link = entry->d_type == DT_LNK;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat entry_st {};
      is_link = syscalls().lstat(name.c_str(), &entry_st) != 0 || S_ISLNK(entry_st.st_mode);
    }
    if (!is_link) {
      found = name;
      break;
    }
    if (found == path) found = name;  // a link, if nothing better turns up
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
