#include "notifier/run_lock.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "notifier/files.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/retry.h"
#include "platform/signals.h"

namespace notifier {
namespace {

// The process number at the start of the lock file, when that process
// exists; else 0.
long read_holder(int fd) {
  char text[24] = {};
  const ssize_t got = platform::read_at(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  long pid = 0;
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
    pid = pid * 10 + (text[i] - '0');
    if (pid > 0x3FFFFFFF) return 0;
  }
  if (pid <= 0) return 0;
  const bool exists = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  return exists ? pid : 0;
}

}  // namespace

RunLock::Outcome RunLock::take(int16_t wait_seconds, const std::function<bool()>& stop,
                               const std::string& path) {
  holder_ = 0;
  failure_.clear();
  platform::clear_last_error();
  fd_.reset(open_run_file(path, RunFile::lock));
  if (!fd_.valid()) {
    const int error = platform::last_error();
    failure_ = "can't open the run lock " + path + ": " + error_text(error);
    // Only the lock on the file counts, never what it holds: whatever is
    // in its place may go.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      failure_ +=
          "; " + path + " holds nothing a run needs and may be removed (a run makes it again)";
    }
    return Outcome::failed;
  }
  platform::RetryWait wait(wait_seconds, platform::Timeout::signed_seconds);
  platform::Result locked;
  do {
    if ((stop && stop()) || platform::stop_signal() != 0) {
      fd_.reset();
      return Outcome::stopped;
    }
    locked = platform::lock_region(fd_.get(), 0, 0);  // length 0: the whole file
  } while (locked == platform::Result::denied && wait.again());
  if (locked == platform::Result::denied && wait.stopped()) {
    fd_.reset();
    return Outcome::stopped;
  }
  if (locked == platform::Result::denied) {
    holder_ = read_holder(fd_.get());
    fd_.reset();
    return Outcome::busy;
  }
  if (locked != platform::Result::ok) {
    failure_ = "can't lock the run lock " + path + ": " + error_text(platform::last_error());
    fd_.reset();
    return Outcome::failed;
  }
  // The number only names the holder to a run that gives up waiting; a
  // failure to write it leaves the lock as good.
  const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
  if (platform::truncate_file(fd_.get(), 0) == platform::Result::ok) {
    platform::write_at(fd_.get(), pid.data(), pid.size(), 0);
  }
  return Outcome::taken;
}

}  // namespace notifier
