// The scan of USER.DAT: a whole run of the notifier over 65,535 users of
// whom nobody is due, against bare read(2) loops doing the same decoding
// with 2,048-byte and 64 KiB reads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "bench/support/context.h"
#include "bench/support/data.h"
#include "bench/support/floors.h"
#include "notifier/run.h"

namespace {

constexpr int64_t kRecordSize = 834;

std::string scan_dir() {
  return bench::data_dir() + "/scan";
}

// One run with its console kept, to check that it scanned and chose nobody.
bool run_checked(std::string* why) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* console = open_memstream(&text, &size);
  const int rc = notifier::notify_main(console);
  std::fclose(console);
  const std::string out(text, size);
  std::free(text);
  if (rc != 0 || out.find("\nDone.\n") == std::string::npos) {
    *why = "the run failed: " + out;
    return false;
  }
  if (out.find("Sending E-Mail") != std::string::npos) {
    *why = "somebody is due in the scan data set";
    return false;
  }
  return true;
}

void BM_ScanDunmark(benchmark::State& state) {
  bench::WorkingDirectory cwd(scan_dir());
  std::string why;
  if (!run_checked(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::FILE* console = bench::null_console();
  for (auto _ : state) {
    benchmark::DoNotOptimize(notifier::notify_main(console));
  }
  state.SetItemsProcessed(state.iterations() * bench::kUserRecords);
  state.SetBytesProcessed(state.iterations() * bench::kUserRecords * kRecordSize);
}
BENCHMARK(BM_ScanDunmark)->Unit(benchmark::kMillisecond);

void BM_ScanFloor(benchmark::State& state) {
  const std::string path = scan_dir() + "/data/USER.DAT";
  const size_t buffer = static_cast<size_t>(state.range(0));
  const bench::LocalDate today = bench::local_date(std::time(nullptr));
  const std::string job = bench::data_dir() + "/job/data/USER.DAT";
  if (bench::scan_floor(path, buffer, today, bench::kDaysBefore) != 0 ||
      bench::scan_floor(job, buffer, today, bench::kDaysBefore) != bench::kDueUsers) {
    state.SkipWithError("the floor does not select the users the data set makes due");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench::scan_floor(path, buffer, today, bench::kDaysBefore));
  }
  state.SetItemsProcessed(state.iterations() * bench::kUserRecords);
  state.SetBytesProcessed(state.iterations() * bench::kUserRecords * kRecordSize);
}
BENCHMARK(BM_ScanFloor)->Arg(2048)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
