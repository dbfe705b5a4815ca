#include "notifier/files.h"

#include "platform/file.h"

namespace notifier {

int share_open(const std::string& path, OpenMode mode, std::FILE* console) {
  const bool read_only = mode == OpenMode::read_only;
  const platform::Access access =
      read_only ? platform::Access::read_only : platform::Access::read_write;
  const platform::Share share = read_only ? platform::Share::deny_write : platform::Share::deny_all;
  platform::Result why = platform::Result::failed;
  for (int attempt = 0; attempt < kShareOpenAttempts; ++attempt) {
    const int fd = platform::open_shared(path, access, share, platform::Create::no, &why);
    if (fd >= 0) return fd;
    if (why != platform::Result::denied) return -1;
  }
  std::fputs("\a\r\nDNOPEN: USER FILE ACCESS DENIED\r\n\a", console);
  std::fputs("\n", console);
  return -1;
}

int64_t file_size(const std::string& path) {
  return platform::stat_size(path);
}

std::string join_path(const std::string& dir, const std::string& name) {
  std::string path = dir;
  if (!path.empty()) {
    const char last = path.back();
    if (last != '/' && last != '\\' && last != ':') path += '/';
  }
  return path + name;
}

}  // namespace notifier
