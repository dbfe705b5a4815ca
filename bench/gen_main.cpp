// bench-gen DIR: writes the benchmark data set into DIR (see
// bench/support/data.h). The user files depend on today's date and are
// written on every call; a base is written only when DIR does not already
// hold one made by this version of the generator.
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench/support/data.h"

namespace {

constexpr const char* kBaseStamp = "bench-gen base v2";

bool stamped(const std::string& dir, const std::string& what) {
  std::ifstream in(dir + "/STAMP");
  std::string line;
  return std::getline(in, line) && line == what;
}

void stamp(const std::string& dir, const std::string& what) {
  std::ofstream out(dir + "/STAMP");
  out << what << "\n";
}

// Every body one block long, so that a base of N messages has exactly N
// entries in its P.SDA and the bases differ only in their size.
void make_base(const std::string& dir, uint32_t messages, uint64_t seed) {
  const std::string what =
      std::string(kBaseStamp) + " " + std::to_string(messages) + " 1 " + std::to_string(seed);
  if (stamped(dir, what)) return;
  bench::make_dirs(dir);
  std::fprintf(stderr, "bench-gen: writing a base of %u messages in %s\n", messages, dir.c_str());
  bench::write_base(dir + "/MAIL", messages, 1, seed);
  stamp(dir, what);
}

void make_job(const std::string& dir, uint32_t records, uint32_t due, time_t today,
              uint64_t seed) {
  bench::make_dirs(dir + "/data");
  bench::make_dirs(dir + "/mail");
  bench::write_config(dir, bench::kDaysBefore);
  bench::write_notice(dir + "/NOTICE.TXT");
  const bench::UserFileCounts counts = bench::write_user_file(
      dir + "/data/USER.DAT", records, due, bench::kDaysBefore, today, seed);
  if (counts.due != due) throw std::runtime_error(dir + ": the user file has the wrong users due");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench-gen DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  try {
    // The layout of earlier versions.
    for (const char* old : {"scan", "job", "base100k", "base1m"}) {
      std::filesystem::remove_all(dir + "/" + old);
    }
    const time_t today = std::time(nullptr);
    uint64_t seed = 1;
    // An empty user file too: what a run costs besides its records.
    make_job(dir + "/scan-0", 0, 0, today, seed++);
    for (uint32_t records : bench::kScanSizes) {
      make_job(dir + "/scan-" + std::to_string(records), records, 0, today, seed++);
    }
    for (uint32_t due : bench::kDueSizes) {
      make_job(dir + "/job-" + std::to_string(due), bench::kUserRecords, due, today, seed++);
    }
    std::fprintf(stderr, "bench-gen: user files of %u to %u users written\n",
                 bench::kScanSizes[0], bench::kUserRecords);
    for (uint32_t messages : bench::kBaseSizes) {
      make_base(dir + "/base-" + std::to_string(messages), messages, seed++);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
