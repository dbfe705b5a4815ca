#include "notifier/files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "msgbase/failure.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/signals.h"
#include "platform/syscalls.h"

namespace notifier {

int share_open(const std::string& path, OpenMode mode, std::FILE* console, std::string* reason) {
  const bool read_only = mode == OpenMode::read_only;
  const platform::Access access =
      read_only ? platform::Access::read_only : platform::Access::read_write;
  const platform::Share share = read_only ? platform::Share::deny_write : platform::Share::deny_all;
  platform::Result why = platform::Result::failed;
  for (int attempt = 0; attempt < kShareOpenAttempts; ++attempt) {
    if (attempt > 0 && !platform::pause_unless_stopped(kShareOpenPauseMs)) {
      if (reason != nullptr) {
        *reason = std::string("the wait for it was ended by ") +
                  platform::signal_name(platform::stop_signal());
      }
      return -1;
    }
    const int fd = platform::open_shared(path, access, share, platform::Create::no, &why);
    if (fd >= 0) return fd;
    if (why != platform::Result::denied) {
      if (reason != nullptr) *reason = error_text(platform::last_error());
      return -1;
    }
  }
  std::fputs("\a\r\nDNOPEN: USER FILE ACCESS DENIED\r\n\a", console);
  std::fputs("\n", console);
  if (reason != nullptr) {
    *reason = msgbase::cause_text(
        msgbase::Failure::held(msgbase::Step::open_file, path, kShareOpenSeconds));
  }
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

std::string error_text(int error) {
  return platform::error_text(error);
}

std::string working_directory_note(const std::string& path, bool always) {
  if (!always && !path.empty() && path[0] == '/') return "";
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return "";
  std::string note = std::string(" (working directory ") + cwd + ")";
  std::free(cwd);
  return note;
}

}  // namespace notifier
