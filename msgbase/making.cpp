#include "msgbase/making.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "msgbase/msgbase.h"
#include "platform/descriptor.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace msgbase {
namespace {

const BaseFile kAllFiles[] = {BaseFile::shd, BaseFile::sdt, BaseFile::sid,
                              BaseFile::sda, BaseFile::sha, BaseFile::sch};

std::string last_component(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The files of the base at `path` that exist and are not empty, by their
// names (links resolved).
std::vector<std::string> occupied_files(const std::string& path) {
  std::vector<std::string> occupied;
  for (BaseFile file : kAllFiles) {
    const std::string name = base_file_name(path, file);
    if (platform::stat_size(name) > 0) {
      occupied.push_back(last_component(platform::resolve_name(name)));
    }
  }
  return occupied;
}

// The message count of the base at `path`, when it opens as a base and its
// status can be read; else 0.
int64_t messages_of(const std::string& path, int16_t timeout) {
  OpenBase base;
  base.path = path;
  if (base_open_read_only(base, timeout) != OPEN_OK) return 0;
  ScopedBase closer(base);
  BaseStatus status;
  if (base_lock_status(base, timeout) != LOCK_OK) return 0;
  const bool read = base_read_status(base, status) == STATUS_OK;
  base_unlock_status(base);
  return read ? status.message_count : 0;
}

// Copies everything from `in` into a new unlinked temporary file; returns
// its descriptor, or -1 with the failure in `why`.
int spool(int in, const std::string& source, Failure& why) {
  const char* dir = std::getenv("TMPDIR");
  const std::string directory = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  platform::Descriptor fd(platform::make_temporary_file(directory));
  if (!fd.valid()) {
    why = Failure::system(Step::make_temporary, directory);
    return -1;
  }
  char buf[65536];
  int64_t written = 0;
  for (;;) {
    const ssize_t n = platform::read_some(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      why = Failure::system(Step::read_body, source);
      return -1;
    }
    if (platform::write_at(fd.get(), buf, static_cast<size_t>(n), written) != n) {
      why = Failure::system(Step::copy_input, source);
      return -1;
    }
    written += n;
  }
  return fd.release();
}

}  // namespace

int16_t make_base(const std::string& path, uint32_t limit1, uint32_t limit2, uint16_t limit3,
                  bool force, int16_t timeout, MakeResult& result) {
  result.refusal = platform::network_lock_refusal(base_directory(path));
  if (!result.refusal.empty()) return MAKE_NETWORK_LOCKS;
  if (!force) {
    result.occupied = occupied_files(path);
    if (!result.occupied.empty()) {
      result.messages = messages_of(path, timeout);
      return MAKE_OCCUPIED;
    }
  }
  OpenBase base;
  base.path = path;
  const int16_t opened = base_open(base, timeout);
  if (opened != OPEN_OK) {
    result.failure = base.failure;
    return opened == OPEN_BAD_SIGNATURE || opened == OPEN_OLD_VERSION ? MAKE_NOT_A_BASE
                                                                      : MAKE_FAILED;
  }
  ScopedBase closer(base);

  // A P.SHD shorter than the status region has no lock to take and no
  // status to look at.
  bool locked = false;
  if (platform::file_length(base.header->fd()) >= static_cast<int64_t>(kStatusRegionLength)) {
    if (base_lock_status(base, timeout) != LOCK_OK) {
      result.failure = base.failure;
      return MAKE_FAILED;
    }
    locked = true;
  }
  if (!force) {
    BaseStatus status;
    const bool has_status = locked && base_read_status(base, status) == STATUS_OK;
    const int64_t index_length = platform::file_length(base.index->fd());
    if ((has_status && status.message_count > 0) || index_length != 0) {
      if (locked) base_unlock_status(base);
      result.messages = has_status ? status.message_count : -1;
      return MAKE_HOLDS_MESSAGES;
    }
  }
  const int16_t rc = base_create(base, limit1, limit2, limit3, timeout);
  result.failure = base.failure;
  if (locked) base_unlock_status(base);
  if (rc == CREATE_NO_LOCK) return MAKE_FAILED;
  return rc == CREATE_OK ? MAKE_OK : MAKE_PART_EMPTIED;
}

int16_t post_text_file(const std::string& base_path, const TextMessage& message,
                       const std::string& body, int16_t timeout, bool sync, PostResult& result,
                       std::string& refusal) {
  const std::string shd = base_file_name(base_path, BaseFile::shd);
  if (platform::stat_size(shd) < 0) {
    result.failure = Failure::with_error(Step::open_file, shd, ENOENT);
    return POST_FILE_NO_BASE;
  }
  refusal = platform::network_lock_refusal(base_directory(base_path));
  if (!refusal.empty()) return POST_FILE_NETWORK_LOCKS;
  const bool from_stdin = body.empty() || body == "-";
  const std::string source = from_stdin ? "standard input" : body;
  platform::Descriptor fd;
  if (from_stdin) {
    fd.reset(spool(STDIN_FILENO, source, result.failure));
    if (!fd.valid()) return POST_FILE_FAILED;
  } else {
    // The body must be a regular file, whose open file gives its length (the
    // open refuses anything else without blocking on it, a FIFO included).
    fd.reset(platform::open_plain_read(body));
    if (!fd.valid()) {
      result.failure = Failure::system(Step::open_file, body);
      return POST_FILE_FAILED;
    }
  }
  result = post_text_message(base_path, message, fd.get(), timeout, source, sync);
  return result.ok() ? POST_FILE_OK : POST_FILE_FAILED;
}

}  // namespace msgbase
