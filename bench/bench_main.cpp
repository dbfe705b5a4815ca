// dunmark-bench: the Google Benchmark programs of bench/ in one binary, so
// that every measure and its floor run side by side in one process.
//
//   dunmark-bench --data=DIR [benchmark flags]
//   dunmark-bench --data=DIR --posts=SIDE --count=N
//   dunmark-bench --data=DIR --scan-floor=BYTES
//   dunmark-bench --data=DIR --scan-read-floor=BYTES
// The last three forms make N deliveries into the work copy of the base of
// 100,000 messages (SIDE: library, floor, library-durable, floor-durable,
// floor-bare), or one floor scan of the 65,535 users of the scan data set
// with reads of BYTES (decoding and dating every record, or reading only),
// and nothing else (for strace -c and whole-process timings).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "bench/post_runs.h"
#include "bench/support/context.h"
#include "bench/support/data.h"
#include "bench/support/floors.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string data, posts;
  int count = 0;
  long scan_buffer = 0, read_buffer = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--data=", 0) == 0) {
      data = arg.substr(7);
    } else if (arg.rfind("--posts=", 0) == 0) {
      posts = arg.substr(8);
    } else if (arg.rfind("--scan-floor=", 0) == 0) {
      scan_buffer = std::atol(arg.c_str() + 13);
    } else if (arg.rfind("--scan-read-floor=", 0) == 0) {
      read_buffer = std::atol(arg.c_str() + 18);
    } else if (arg.rfind("--count=", 0) == 0) {
      count = std::atoi(arg.c_str() + 8);
    } else {
      std::fprintf(stderr, "dunmark-bench: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (data.empty()) {
    std::fprintf(stderr,
                 "usage: dunmark-bench --data=DIR [--posts=SIDE --count=N | "
                 "--scan-floor=BYTES | --scan-read-floor=BYTES]\n");
    return 2;
  }
  bench::set_data_dir(data);
  bench::make_dirs(bench::work_dir());
  if (!posts.empty()) return bench::run_posts(posts, count);
  if (scan_buffer > 0) {
    const int64_t due = bench::scan_floor(
        bench::scan_dir(bench::kUserRecords) + "/data/USER.DAT", static_cast<size_t>(scan_buffer),
        bench::local_date(std::time(nullptr)), bench::kDaysBefore);
    return due == 0 ? 0 : 1;
  }
  if (read_buffer > 0) {
    const int64_t bytes = bench::read_floor(bench::scan_dir(bench::kUserRecords) + "/data/USER.DAT",
                                            static_cast<size_t>(read_buffer));
    return bytes > 0 ? 0 : 1;
  }
  bench::register_post_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
