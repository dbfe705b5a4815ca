/*
 * Opens the files a run works with and words the messages about them. share_open competes with
 * other programs for a file and retries while it is denied; open_run_file makes one attempt at the
 * run's own files. The remaining functions build paths and message texts. The two note functions
 * return text to be appended as it stands, or an empty string, so callers add it without a test.
 * Nothing is kept between calls here; causes of failure come through the platform layer's last
 * error.
 */
#include "notifier/files.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "msgbase/failure.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/retry.h"
#include "platform/signals.h"
#include "platform/syscalls.h"

namespace notifier {

int share_open(const std::string& path, OpenMode mode, const Console& console,
               std::string* reason) {
  const bool read_only = mode == OpenMode::read_only;
  const platform::Access access =
      read_only ? platform::Access::read_only : platform::Access::read_write;
  // Deny-write lets several readers hold the file together, while an opening for writing needs it
  // alone.
  const platform::Share share = read_only ? platform::Share::deny_write : platform::Share::deny_all;
  platform::Result why = platform::Result::failed;
  platform::RetryWait wait(kShareOpenSeconds, platform::Timeout::signed_seconds, kShareOpenPauseMs);
  int fd;
  do {
    fd = platform::open_shared(path, access, share, platform::Create::no, &why);
  } while (fd < 0 && why == platform::Result::denied && wait.again());
  if (fd >= 0) return fd;
  if (why != platform::Result::denied) {
    if (reason != nullptr) *reason = error_text(platform::last_error());
    return -1;
  }
  // A stopped wait also ends with `why` still denied, so it has to be told apart here, before the
  // DNOPEN line is printed.
  if (wait.stopped()) {
    if (reason != nullptr) {
      *reason = std::string("the wait for it was ended by ") +
                platform::signal_name(platform::stop_signal());
    }
    return -1;
  }
  console.fatal("\a\r\nDNOPEN: USER FILE ACCESS DENIED\r\n\a\n");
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
    // An empty `dir` gets no slash, since that would turn a relative name into one under the root.
    // "C:" and "USER.DAT" give "C:USER.DAT".
    if (last != '/' && last != '\\' && last != ':') path += '/';
  }
  return path + name;
}

std::string error_text(int error) {
  return platform::error_text(error);
}

std::string shell_word(const std::string& word) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("_-+.,/:@%=", c) != nullptr);
  };
  // An empty word must be quoted too, or it would vanish from the command line.
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return word;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string current_directory() {
  // With a null buffer getcwd allocates the result itself, which is why it is freed here.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return "";
  std::string dir = cwd;
  std::free(cwd);
  return dir;
}

std::string working_directory_note(const std::string& path, bool always) {
  if (!always && !path.empty() && path[0] == '/') return "";
  const std::string cwd = current_directory();
  if (cwd.empty()) return "";
  return " (working directory " + cwd + ")";
}

namespace {

std::string user_name(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  // An id without an account entry is shown as its number, which chown accepts as well.
  return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
  const group* gr = ::getgrgid(gid);
  return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

// "-rw-r--r--" for the permission bits of `mode`.
std::string mode_text(mode_t mode) {
  std::string text = "-";
  const char* letters = "rwxrwxrwx";
  // Bit 0 tests the owner's read permission and bit 8 execution by others: 0644 gives "rw-r--r--"
  // after the leading dash.
  for (int bit = 0; bit < 9; ++bit) text += (mode & (0400 >> bit)) != 0 ? letters[bit] : '-';
  return text;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return path;
  std::string full = std::string(cwd) + "/" + path;
  std::free(cwd);
  return full;
}

}  // namespace

std::string unwritable_file_note(const std::string& path, int error) {
  if (error != EACCES && error != EPERM) return "";
  struct stat st {};
  const std::string name = platform::resolve_name(path, platform::Links::refuse);
  // lstat looks at the name itself, so a symbolic link is not a regular file here and gets no
  // note.
  if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Only where its owner and mode are what keeps the run out.
  if (::access(name.c_str(), W_OK) == 0 || errno != EACCES) return "";
  std::string note = "; it is owned by " + user_name(st.st_uid) + ":" + group_name(st.st_gid) +
                     " with mode " + mode_text(st.st_mode);
  const uid_t me = ::geteuid();
  std::string mend;
  const std::string full = absolute(name);
  if (st.st_uid != me) {
    mend = "chown " + user_name(me) + ":" + group_name(::getegid()) + " " + full;
  }
  // Tested even when the file has another owner, because the chown before it makes the run's
  // account the owner. A file of root with mode 0444 gets both commands, joined by "&&".
  if ((st.st_mode & S_IWUSR) == 0) {
    mend += (mend.empty() ? "" : " && ") + std::string("chmod u+w ") + full;
  }
  if (!mend.empty()) note += "; mend it with: " + mend;
  return note;
}

int open_run_file(const std::string& path, RunFile kind) {
  platform::Result why = platform::Result::failed;
  return platform::open_shared(
      path, platform::Access::read_write, platform::Share::deny_none,
      kind == RunFile::lock ? platform::Create::yes : platform::Create::yes_private, &why,
      &kConfigPath);
}

}  // namespace notifier
