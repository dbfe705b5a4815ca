// The owner of a file descriptor, and the few descriptor and file calls the
// programs need besides the shared opens of platform/file.h. Every call goes through
// the system-call table (platform/syscalls.h); a failure leaves its errno as
// the layer's last error.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// Owns one descriptor: closes it when it goes away (silently; call close()
// to learn whether that worked) or when another is put in its place.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes the one held (if any) and holds `fd`.
  void reset(int fd = -1);
  // Closes it now (never retried): 0, or -1 when close(2) failed or none
  // was held.
  int close();

 private:
  int fd_ = -1;
};

// A new, empty, already unlinked file in `directory`, open for reading and
// writing (mode 0600); -1 when none can be made.
int make_temporary_file(const std::string& directory);

// read(2) at the descriptor's own position, EINTR retried: the bytes read
// (0 at the end), or -1.
ssize_t read_some(int fd, void* buf, size_t count);

enum class FileKind { regular, directory, other };
// What the open file is (fstat(2)); false when that can't be learnt.
bool file_kind(int fd, FileKind& kind);
// What the file at `path` is (stat(2): a link is followed; the name is
// used as given); false, with the cause as the last error, when there is
// none or it can't be learnt.
bool path_kind(const std::string& path, FileKind& kind);

// A close-on-exec copy of `fd` sharing its open file, or -1.
int duplicate(int fd);

}  // namespace platform
