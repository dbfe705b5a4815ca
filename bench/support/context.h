// What the benchmark programs share: where the data set lies, a counter of
// the system calls the platform layer makes, and small helpers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

// The data directory written by bench-gen (set once by main).
void set_data_dir(const std::string& dir);
const std::string& data_dir();
// data_dir() + "/work": scratch copies the benchmarks may change.
std::string work_dir();
// The parts of the data set (see data.h): the scan directory of `records`
// users, the job directory with `due` users due, the base path of the base
// of `messages` messages.
std::string scan_dir(uint32_t records);
std::string job_dir(uint32_t due);
std::string base_path(uint32_t messages);

// While an object lives, every call through the platform layer's system-call
// table is counted (the clock excepted: time() costs no system call).
class SyscallCount {
 public:
  SyscallCount();
  ~SyscallCount();
  SyscallCount(const SyscallCount&) = delete;
  SyscallCount& operator=(const SyscallCount&) = delete;
  uint64_t total() const;
  uint64_t preads() const;
  uint64_t syncs() const;  // fdatasync and fsync
};

// Changes the working directory for its lifetime; throws when it can't.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::string previous_;
};

// A console that swallows everything ("/dev/null", fully buffered).
std::FILE* null_console();

}  // namespace bench
