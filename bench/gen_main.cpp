// bench-gen DIR: writes the benchmark data set into DIR (see
// bench/support/data.h). The user files depend on today's date and are
// written on every call; a base is written only when DIR does not already
// hold one made by this version of the generator.
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <string>

#include "bench/support/data.h"

namespace {

constexpr const char* kBaseStamp = "bench-gen base v1";

bool stamped(const std::string& dir, const std::string& what) {
  std::ifstream in(dir + "/STAMP");
  std::string line;
  return std::getline(in, line) && line == what;
}

void stamp(const std::string& dir, const std::string& what) {
  std::ofstream out(dir + "/STAMP");
  out << what << "\n";
}

void make_base(const std::string& dir, uint32_t messages, uint32_t body_blocks, uint64_t seed) {
  const std::string what = std::string(kBaseStamp) + " " + std::to_string(messages) + " " +
                           std::to_string(body_blocks) + " " + std::to_string(seed);
  if (stamped(dir, what)) return;
  bench::make_dirs(dir);
  std::fprintf(stderr, "bench-gen: writing a base of %u messages in %s\n", messages, dir.c_str());
  bench::write_base(dir + "/MAIL", messages, body_blocks, seed);
  stamp(dir, what);
}

void make_job(const std::string& dir, uint32_t due, time_t today, uint64_t seed) {
  bench::make_dirs(dir + "/data");
  bench::make_dirs(dir + "/mail");
  bench::write_config(dir, bench::kDaysBefore);
  bench::write_notice(dir + "/NOTICE.TXT");
  const bench::UserFileCounts counts = bench::write_user_file(
      dir + "/data/USER.DAT", bench::kUserRecords, due, bench::kDaysBefore, today, seed);
  std::fprintf(stderr,
               "bench-gen: %s/data/USER.DAT: %u users, %u due, %u skipped, %u without expiry\n",
               dir.c_str(), counts.records, counts.due, counts.skipped, counts.no_expiry);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench-gen DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  try {
    const time_t today = std::time(nullptr);
    make_job(dir + "/scan", 0, today, 1);
    make_job(dir + "/job", bench::kDueUsers, today, 2);
    make_base(dir + "/base100k", bench::kSmallBase, 0, 3);
    // One block per body, so its P.SDA has exactly one entry per message.
    make_base(dir + "/base1m", bench::kLargeBase, 1, 4);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
