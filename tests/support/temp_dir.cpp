/*
 * Gives tests a scratch directory, whole-file reads and writes, and ways to run a program or a
 * helper process. run_program passes the child's streams through files in a TempDir of its own,
 * run_on_terminal gives it a pseudo-terminal, and fork_holder runs callbacks in a forked child.
 * The children end through exec or _exit, so a copied TempDir does not delete the parent's
 * directory.
 */
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so `pattern` then holds
  // the real name.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/dunmark-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as empty; file_exists tells the two apart.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
  const Bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void write_text(const std::string& path, const std::string& text) {
  write_file(path, Bytes(text.begin(), text.end()));
}

// stat follows symbolic links, so a directory counts and a dangling link does not.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool full_size() {
  const char* mode = std::getenv("DUNMARK_STRESS");
  return mode != nullptr && std::string(mode) == "full";
}

namespace {

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::vector<std::string>& env, const std::string& input) {
  // Files rather than pipes let the child write any amount to both outputs while the parent just
  // waits. They go when this function returns.
  TempDir capture;
  const std::string out_path = capture.file("out"), err_path = capture.file("err"),
                    in_path = capture.file("in");
  write_text(in_path, input);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Comes before the opens and the exec, so relative paths, argv[0] included, are resolved from
    // `cwd`.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // putenv keeps the pointer itself; the strings in `env` last until exec, which is long enough.
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  RunResult result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 means a signal ended the program; 127 can also mean that chdir or exec failed.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const int out = ::open(out_path.c_str(), O_RDONLY), err = ::open(err_path.c_str(), O_RDONLY);
  result.out = drain(out);
  result.err = drain(err);
  ::close(out);
  ::close(err);
  return result;
}

std::string run_on_terminal(const std::vector<std::string>& argv, const std::string& cwd,
                            const std::vector<std::string>& env,
                            const std::vector<std::string>& unset, bool error_too) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "";
  const std::string slave_name = ::ptsname(master);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // After setsid the child has no controlling terminal, so on Linux this open makes the slave
    // its own. Standard input stays as inherited.
    const int slave = ::open(slave_name.c_str(), O_RDWR);
    if (slave < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(slave, 1);
    if (error_too) ::dup2(slave, 2);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    for (const std::string& name : unset) ::unsetenv(name.c_str());
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The alarm set next survives exec, so a program that hangs is killed after 60 seconds and the
    // parent's read loop ends.
    args.push_back(nullptr);
    ::alarm(60);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  std::string out;
  char buf[4096];
  // Reading comes before waitpid, as a child facing a full terminal buffer would block and never
  // exit. The terminal's default settings turn each "\n" into "\r\n" in what is read.
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program closed the terminal
    out.append(buf, static_cast<size_t>(n));
  }
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  return out;
}

// `take` runs in the child, so record locks it takes belong to another process than the test. The
// byte on the pipe holds the parent back until `take` has returned; the caller has to reap the
// returned pid.
pid_t fork_holder(const std::function<bool()>& take, const std::function<void()>& hold) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const char ok = take() ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    hold();
    ::_exit(0);
  }
  char ok = 0;
  EXPECT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  ::close(ready[0]);
  ::close(ready[1]);
  return child;
}

// F_SETLK does not wait: a conflicting lock gives false, as does any other error. On success the
// lock stays held, and a `length` of 0 reaches to the end of the file however far it grows.
bool write_lock_now(int fd, off_t offset, off_t length) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

}  // namespace testing_support
