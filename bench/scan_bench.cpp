// The scan of USER.DAT: a whole run of the notifier over user files of
// 1,000 to 65,535 users of whom nobody is due, each against bare read(2)
// loops doing the same decoding with 2,048-byte and 64 KiB reads on the same
// file, and against a 64 KiB read loop that decodes nothing. Before the runs
// are timed, the local dates the scan takes from platform::LocalDays are
// checked against localtime_r for every record of the data set.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "bench/support/context.h"
#include "bench/support/data.h"
#include "bench/support/floors.h"
#include "notifier/run.h"
#include "notifier/user_record.h"
#include "platform/clock.h"

namespace {

constexpr int64_t kRecordSize = 834;

// Each size, and an empty user file: what a run costs besides its records
// (the banner, the configuration, rewriting the report file).
void scan_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(0);
  for (uint32_t records : bench::kScanSizes) b->Arg(records);
}

void floor_sizes(benchmark::internal::Benchmark* b) {
  b->Args({0, 65536});
  for (uint32_t records : bench::kScanSizes) {
    b->Args({records, 2048});
    b->Args({records, 65536});
  }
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

// Puts DUNMRK.SSS of the working directory on the disk.
void settle_report() {
  const int fd = ::open("DUNMRK.SSS", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fdatasync(fd);
    ::close(fd);
  }
}

// Whether LocalDays gives every expiry time of the user file at `path` the
// day localtime_r gives it; `*checked` counts the times compared.
bool local_days_agree(const std::string& path, uint64_t* checked) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  platform::LocalDays days;
  uint8_t record[kRecordSize];
  bool same = true;
  while (std::fread(record, 1, sizeof record, file) == sizeof record) {
    uint32_t flags = 0, expiry = 0;
    notifier::read_user_fields(record, &flags, &expiry);
    if (static_cast<int32_t>(expiry) <= 0) continue;
    int64_t day = 0;
    const platform::LocalTime local = platform::local_time(expiry);
    if (!days.day_of(expiry, &day) || !local.valid ||
        day != platform::days_from_civil({local.year, local.month, local.day})) {
      same = false;
    }
    ++*checked;
  }
  std::fclose(file);
  return same;
}

void BM_ScanDunmark(benchmark::State& state) {
  const uint32_t records = static_cast<uint32_t>(state.range(0));
  bench::WorkingDirectory cwd(bench::scan_dir(records));
  uint64_t checked = 0;
  if (!local_days_agree("data/USER.DAT", &checked)) {
    state.SkipWithError("LocalDays and localtime_r disagree on a record of the data set");
    return;
  }
  std::string why;
  uint64_t preads = 0;
  {
    bench::SyscallCount count;
    if (!run_checked(&why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    preads = count.preads();
  }
  std::FILE* console = bench::null_console();
  for (auto _ : state) {
    benchmark::DoNotOptimize(notifier::notify_main(console));
    // The report a run rewrites goes to the disk before the next run, as a
    // day's run finds it: otherwise the next run's truncation of DUNMRK.SSS
    // waits for the write-back that this run's close started.
    state.PauseTiming();
    settle_report();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * records * kRecordSize);
  state.counters["records"] = records;
  state.counters["preads"] = static_cast<double>(preads);
  state.counters["dates_checked"] = static_cast<double>(checked);
}
BENCHMARK(BM_ScanDunmark)->Apply(scan_sizes)->Unit(benchmark::kMicrosecond);

void BM_ScanFloor(benchmark::State& state) {
  const uint32_t records = static_cast<uint32_t>(state.range(0));
  const std::string path = bench::scan_dir(records) + "/data/USER.DAT";
  const size_t buffer = static_cast<size_t>(state.range(1));
  const bench::LocalDate today = bench::local_date(std::time(nullptr));
  const uint32_t due = bench::kDueSizes[std::size(bench::kDueSizes) - 1];
  const std::string job = bench::job_dir(due) + "/data/USER.DAT";
  if (bench::scan_floor(path, buffer, today, bench::kDaysBefore) != 0 ||
      bench::scan_floor(job, buffer, today, bench::kDaysBefore) != due) {
    state.SkipWithError("the floor does not select the users the data set makes due");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench::scan_floor(path, buffer, today, bench::kDaysBefore));
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * records * kRecordSize);
  state.counters["records"] = records;
}
BENCHMARK(BM_ScanFloor)->Apply(floor_sizes)->Unit(benchmark::kMicrosecond);

void BM_ScanReadFloor(benchmark::State& state) {
  const uint32_t records = static_cast<uint32_t>(state.range(0));
  const std::string path = bench::scan_dir(records) + "/data/USER.DAT";
  if (bench::read_floor(path, 65536) != int64_t{records} * kRecordSize) {
    state.SkipWithError("the read floor does not read the whole user file");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(bench::read_floor(path, 65536));
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * records * kRecordSize);
  state.counters["records"] = records;
}
BENCHMARK(BM_ScanReadFloor)->Apply(scan_sizes)->Unit(benchmark::kMicrosecond);

}  // namespace
