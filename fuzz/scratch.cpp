/*
 * Gives the fuzz targets files to work on, in a directory private to the process. The first
 * request for a path creates the directory, and a normal exit removes it. A target writes its
 * input to a path and then opens that path as a stream. System call failures while setting up,
 * writing or opening a stream end in fail, which aborts so that the fuzzer records the input.
 */
#include "fuzz/scratch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fuzzing {
namespace {

std::string make_dir() {
  std::string root = "/dev/shm";
  if (::access(root.c_str(), W_OK) != 0) {
    const char* tmp = std::getenv("TMPDIR");
    root = tmp && *tmp ? tmp : "/tmp";
  }
  std::string pattern = root + "/dunmark-fuzz-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) fail("can't make the scratch directory");
  return pattern;
}

void remove_dir() {
  // With an error code, a failed removal doesn't throw during exit.
  std::error_code ec;
  std::filesystem::remove_all(scratch_dir(), ec);
}

}  // namespace

const std::string& scratch_dir() {
  static const std::string dir = make_dir();
  // Registered after dir is constructed, so the handler runs before dir is destroyed and can still
  // use it.
  static const bool registered = std::atexit(remove_dir) == 0;
  (void)registered;
  return dir;
}

std::string scratch_file(const std::string& name) {
  return scratch_dir() + "/" + name;
}

void write_scratch(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("can't create a scratch file");
  size_t done = 0;
  while (done < size) {
    // write may take only part of the data, so the loop goes on from done.
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) fail("can't write a scratch file");
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string read_scratch(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that can't be opened gives the same empty string as an empty file.
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::shared_ptr<platform::Stream> open_stream(const std::string& path, size_t buffer) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) fail("can't open a scratch file");
  auto stream = std::make_shared<platform::Stream>(fd, platform::Stream::Mode::binary);
  stream->set_buffer(buffer);
  return stream;
}

void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  // abort skips atexit handlers, so the scratch directory stays behind.
  std::abort();
}

}  // namespace fuzzing
