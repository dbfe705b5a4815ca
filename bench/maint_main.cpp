// bench-maint DIR MBTOOL [MESSAGES]: the figures of mbtool's maintenance
// commands on big bases (not a test: nothing here asserts a time).
//   pack   a base of MESSAGES messages (default 1,000,000, one data block
//          each) of which the oldest tenth was purged, packed: wall time,
//          beside a plain copy of the same files (read, written, synced; the
//          medians of three runs each), and the pack's peak resident memory,
//          with the peak memory of a check of the whole base, of the purge
//          and of an info of the purged base;
//   backup a base of 1 GB (one data block and three more per message)
//          backed up: wall time and the longest hold of the locks, as
//          backup --json reports it.
// Prints one line per figure and a JSON document at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/data.h"

namespace {

struct Run {
  double seconds = 0;
  long peak_kib = 0;
  int status = -1;
  std::string out;
};

// Runs a program, its standard output captured; wall time and peak RSS.
Run run(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  Run r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_kib = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

void check(const Run& r, const char* what) {
  if (r.status != 0) throw std::runtime_error(std::string(what) + " failed: " + r.out);
}

// The plain copy a pack is held against: every file of the base read and
// written once through a 1 MB buffer, then synced, as dd conv=fdatasync
// copies (the pack syncs what it writes too).
double plain_copy(const std::string& from, const std::string& to) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<char> buffer(1 << 20);
  for (const char* ext : {".SHD", ".SDT", ".SID", ".SDA", ".SHA"}) {
    const int in = ::open((from + ext).c_str(), O_RDONLY);
    const int out = ::open((to + ext).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) throw std::runtime_error(std::string("can't copy ") + from + ext);
    ssize_t n;
    while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
      if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) {
        throw std::runtime_error(std::string("can't write ") + to + ext);
      }
    }
    ::fdatasync(out);
    ::close(in);
    ::close(out);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void drop_written(const std::string& base) {
  for (const char* ext : {".SHD", ".SDT", ".SID", ".SDA", ".SHA"}) {
    const int fd = ::open((base + ext).c_str(), O_RDWR);
    if (fd >= 0) {
      ::fdatasync(fd);
      ::close(fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench-maint DIR MBTOOL [MESSAGES]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string mbtool = argv[2];
  const uint32_t messages =
      argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 1000000u;
  try {
    bench::make_dirs(dir);
    // ---- pack
    const std::string pristine = dir + "/PACK";
    const std::string base = dir + "/WORK";
    std::fprintf(stderr, "bench-maint: writing a base of %u messages\n", messages);
    bench::write_base(pristine, messages, 1, 1);
    const Run checked = run({mbtool, "check", pristine});
    check(checked, "check");
    bench::copy_base(pristine, base);
    const Run purge = run({mbtool, "purge", base, "--keep-newest",
                           std::to_string(messages - messages / 10), "--idle"});
    check(purge, "purge");
    drop_written(base);
    bench::copy_base(base, pristine);  // the purged base, to copy and to pack
    drop_written(pristine);
    // Copy and pack in turn, three times each, on the same purged base;
    // the medians are compared.
    std::vector<double> copies, packs;
    Run pack;
    for (int round = 0; round < 3; ++round) {
      copies.push_back(plain_copy(pristine, dir + "/COPY"));
      bench::copy_base(pristine, base);
      drop_written(base);
      pack = run({mbtool, "pack", base, "--idle", "--json"});
      check(pack, "pack");
      packs.push_back(pack.seconds);
    }
    // info of the purged base: a check, a read of every header and pack's plan.
    const Run info = run({mbtool, "info", pristine, "--json"});
    check(info, "info");
    std::sort(copies.begin(), copies.end());
    std::sort(packs.begin(), packs.end());
    const double copy_seconds = copies[1];
    pack.seconds = packs[1];
    std::printf(
        "pack of %u messages (a tenth purged): %.2f s, a plain copy %.2f s, ratio %.2f; "
        "peak memory %.1f MiB\n",
        messages, pack.seconds, copy_seconds, pack.seconds / copy_seconds, pack.peak_kib / 1024.0);
    std::printf("purge of a tenth of %u messages: %.2f s, peak memory %.1f MiB\n", messages,
                purge.seconds, purge.peak_kib / 1024.0);
    std::printf("check of %u messages: %.2f s, peak memory %.1f MiB\n", messages, checked.seconds,
                checked.peak_kib / 1024.0);
    std::printf("info of %u messages (a tenth purged): %.2f s, peak memory %.1f MiB\n",
                messages - messages / 10, info.seconds, info.peak_kib / 1024.0);

    // ---- backup of 1 GB: 1,048,576 messages of three data blocks and one
    // header block, 1 KiB each.
    const std::string big = dir + "/BIG";
    const uint32_t big_messages = 1u << 20;
    std::fprintf(stderr, "bench-maint: writing a base of 1 GB\n");
    bench::write_base(big, big_messages, 3, 2);
    drop_written(big);
    const Run backup = run({mbtool, "backup", big, dir + "/BACKUP", "--json", "--force"});
    check(backup, "backup");
    const size_t at = backup.out.find("\"longest_hold_ms\":");
    const double hold =
        at == std::string::npos ? -1 : std::strtod(backup.out.c_str() + at + 18, nullptr);
    std::printf("backup of a 1 GB base (%u messages): %.2f s, longest hold of the locks %.1f ms\n",
                big_messages, backup.seconds, hold);
    std::printf(
        "{\"pack_seconds\": %.3f, \"copy_seconds\": %.3f, \"pack_ratio\": %.3f, "
        "\"pack_peak_mib\": %.1f, \"purge_peak_mib\": %.1f, \"check_peak_mib\": %.1f, "
        "\"info_seconds\": %.3f, \"info_peak_mib\": %.1f, "
        "\"backup_seconds\": %.3f, \"backup_longest_hold_ms\": %.3f}\n",
        pack.seconds, copy_seconds, pack.seconds / copy_seconds, pack.peak_kib / 1024.0,
        purge.peak_kib / 1024.0, checked.peak_kib / 1024.0, info.seconds, info.peak_kib / 1024.0,
        backup.seconds, hold);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-maint: %s\n", e.what());
    return 1;
  }
  return 0;
}
