// Lookup by number in the index of bases of 10 to 1,000,000 messages, its
// entry reads against the bound ceil(log2 n) + 1; and first fit over P.SDA
// tables of 10,000 to 1,000,000 entries whose only free run is at the end,
// against reading the same table through the same 2,048-byte buffer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "bench/support/context.h"
#include "bench/support/data.h"
#include "bench/support/floors.h"
#include "msgbase/msgbase.h"

namespace bench {
namespace {

constexpr uint32_t kKeys = 4096;  // a power of two
constexpr uint32_t kCountedKeys = 20000;
constexpr uint32_t kFreeRun = 4;
constexpr size_t kTableBuffer = 2048;


std::vector<uint32_t> random_numbers(uint32_t count, uint32_t high, uint64_t seed) {
  std::vector<uint32_t> keys(count);
  for (uint32_t& key : keys) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    key = 1 + static_cast<uint32_t>((seed >> 33) % high);
  }
  return keys;
}

// Entry reads of lookups: the index stream is unbuffered while they are
// counted, so every entry read is one pread of 20 bytes.
struct ReadCounts {
  double mean = 0;
  uint64_t max = 0;
  uint64_t failed = 0;
};
ReadCounts count_entry_reads(msgbase::OpenBase& base, const std::vector<uint32_t>& keys) {
  ReadCounts counts;
  uint64_t total = 0;
  base.index->set_buffer(0);
  for (uint32_t key : keys) {
    msgbase::MessageRecord msg;
    msg.header.number = key;
    SyscallCount count;
    if (msgbase::find_index_entry(base, msg) != 0 || msg.index.number != key) ++counts.failed;
    total += count.preads();
    counts.max = std::max(counts.max, count.preads());
  }
  base.index->set_buffer(kTableBuffer);
  counts.mean = static_cast<double>(total) / static_cast<double>(keys.size());
  return counts;
}

// The numbers whose lookups are counted: every number of a small base;
// random numbers and the first, the last and the middle ones of a large one.
std::vector<uint32_t> counted_numbers(uint32_t messages) {
  std::vector<uint32_t> numbers;
  if (messages <= kCountedKeys) {
    for (uint32_t n = 1; n <= messages; ++n) numbers.push_back(n);
    return numbers;
  }
  numbers = random_numbers(kCountedKeys, messages, 7);
  for (uint32_t edge : {1u, messages, messages / 2, messages / 2 + 1, messages - 1}) {
    numbers.push_back(edge);
  }
  return numbers;
}

void BM_Lookup(benchmark::State& state) {
  const uint32_t messages = static_cast<uint32_t>(state.range(0));
  msgbase::OpenBase base;
  base.path = base_path(messages);
  if (msgbase::base_open(base, 10) != 0) {
    state.SkipWithError("can't open the base");
    return;
  }
  // Counted in the first call for each size only.
  static std::map<uint32_t, ReadCounts> counts;
  if (counts.count(messages) == 0) counts[messages] = count_entry_reads(base, counted_numbers(messages));
  const ReadCounts reads = counts[messages];
  if (reads.failed != 0) {
    state.SkipWithError("a lookup did not find its number");
    msgbase::base_close(base);
    return;
  }
  uint64_t calls = 0;
  const std::vector<uint32_t> keys = random_numbers(kKeys, messages, 11);
  {
    SyscallCount count;
    for (uint32_t key : keys) {
      msgbase::MessageRecord msg;
      msg.header.number = key;
      msgbase::find_index_entry(base, msg);
    }
    calls = count.total();
  }
  uint32_t i = 0;
  for (auto _ : state) {
    msgbase::MessageRecord msg;
    msg.header.number = keys[i++ & (kKeys - 1)];
    benchmark::DoNotOptimize(msgbase::find_index_entry(base, msg));
  }
  msgbase::base_close(base);
  state.counters["entry_reads"] = reads.mean;
  state.counters["entry_reads_max"] = static_cast<double>(reads.max);
  state.counters["bound"] = std::ceil(std::log2(static_cast<double>(messages))) + 1;
  state.counters["syscalls"] = static_cast<double>(calls) / kKeys;
  state.counters["messages"] = messages;
}
BENCHMARK(BM_Lookup)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (uint32_t messages : kLookupSizes) b->Arg(messages);
    })
    ->Unit(benchmark::kMicrosecond);

// A P.SDA of `entries` entries, all used but the last kFreeRun, as after the
// newest messages were deleted.
struct FreeRunTable {
  msgbase::OpenBase base;
  uint64_t entries = 0;
  bool ok = false;
  explicit FreeRunTable(uint32_t size) {
    const std::string dir = work_dir() + "/first-fit-" + std::to_string(size);
    make_dirs(dir);
    base.path = dir + "/MAIL";
    const std::string sda = msgbase::base_file_name(base.path, msgbase::BaseFile::sda);
    write_table(sda, size, kFreeRun);
    if (msgbase::open_data_alloc(base, 10) != 0) return;
    const int64_t length = ::lseek(fd(), 0, SEEK_END);
    entries = static_cast<uint64_t>(length) / 2;
    ok = entries > kFreeRun && release();
  }
  ~FreeRunTable() { msgbase::close_data_alloc(base); }
  int fd() const { return base.data_alloc->fd(); }
  uint64_t run_start() const { return entries - kFreeRun; }
  bool release() {
    const uint8_t zeros[2 * kFreeRun] = {};
    return ::pwrite(fd(), zeros, sizeof zeros, static_cast<off_t>(run_start() * 2)) == sizeof zeros;
  }
};

void table_sizes(benchmark::internal::Benchmark* b) {
  for (uint32_t entries : kTableSizes) b->Arg(entries);
}

void BM_FirstFit(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  FreeRunTable table(size);
  if (!table.ok || table.entries != size) {
    state.SkipWithError("can't make the table");
    return;
  }
  const int32_t expected = static_cast<int32_t>(table.run_start() * msgbase::kBlockSize);
  for (auto _ : state) {
    const int32_t r = msgbase::alloc_data_first_fit(table.base, kFreeRun * msgbase::kBlockSize, 1);
    state.PauseTiming();
    if (r != expected) state.SkipWithError("first fit did not take the free run at the end");
    table.release();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * table.entries);
  state.counters["entries"] = size;
}
BENCHMARK(BM_FirstFit)->Apply(table_sizes)->Unit(benchmark::kMicrosecond);

void BM_FirstFitFloor(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  FreeRunTable table(size);
  if (!table.ok || table.entries != size) {
    state.SkipWithError("can't make the table");
    return;
  }
  for (auto _ : state) {
    if (first_fit_floor(table.fd(), kTableBuffer, kFreeRun) != table.run_start()) {
      state.SkipWithError("the floor did not find the free run at the end");
    }
  }
  state.SetItemsProcessed(state.iterations() * table.entries);
  state.counters["entries"] = size;
}
BENCHMARK(BM_FirstFitFloor)->Apply(table_sizes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench
