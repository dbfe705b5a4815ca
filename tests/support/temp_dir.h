// Scratch directories and whole-file helpers for tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string& path);  // empty when missing
std::string read_text(const std::string& path);
void write_file(const std::string& path, const Bytes& bytes);
void write_text(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);

// Whether the heavy tests run at full size (DUNMARK_STRESS=full, as
// `make stress` sets it) rather than at the size `make test` uses.
bool full_size();

// Runs `argv` (argv[0] is the program path) in directory `cwd` with extra
// environment entries ("TZ=UTC"), capturing standard output and error.
struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};
RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::vector<std::string>& env = {}, const std::string& input = "");

// Runs `argv` like run_program, but with standard output on a new
// pseudo-terminal (in a session of its own), the extra environment `env`
// set and the variables named in `unset` removed; killed after 60 seconds.
// With `error_too`, standard error goes to the same terminal. Returns what
// the terminal received ("" when none could be opened).
std::string run_on_terminal(const std::vector<std::string>& argv, const std::string& cwd,
                            const std::vector<std::string>& env,
                            const std::vector<std::string>& unset = {}, bool error_too = false);

// Forks a child that runs `take` (true: it holds what it took, a lock say),
// tells the parent, runs `hold` and exits 0. Returns the child's pid once
// `take` is done; a test failure when it did not take it.
pid_t fork_holder(const std::function<bool()>& take, const std::function<void()>& hold);

// Takes a classic (fcntl) write lock on bytes [offset, offset + length) of
// the file open as `fd`, without waiting; whether it got it.
bool write_lock_now(int fd, off_t offset, off_t length);

}  // namespace testing_support
