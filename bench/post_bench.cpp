// Posting: one whole notice delivery into a base of 100,000 messages (open
// base, status, data allocation, body, add, close), against the bare
// system-call sequence a delivery has to make. Each side posts into its own
// copy of the same base.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include "bench/post_runs.h"
#include "bench/support/context.h"
#include "bench/support/data.h"
#include "bench/support/floors.h"
#include "notifier/config.h"
#include "notifier/delivery.h"
#include "notifier/run.h"

namespace bench {
namespace {

constexpr uint16_t kUser = 1234;
constexpr int kCountedPosts = 50;

std::string library_base() {
  return work_dir() + "/post-library/MAIL";
}
std::string floor_base() {
  return work_dir() + "/post-floor/MAIL";
}
std::string notice_path() {
  return data_dir() + "/job/NOTICE.TXT";
}

// Fresh copies of the 100,000-message base, made once per process.
void prepare_bases() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const std::string& base : {library_base(), floor_base()}) {
      make_dirs(base.substr(0, base.rfind('/')));
      copy_base(data_dir() + "/base100k/MAIL", base);
    }
  });
}

// The run state a delivery reads: the job's configuration, user 1234.
struct Notice {
  notifier::RunState run;
  explicit Notice(const std::string& base) {
    run.console = null_console();
    if (!notifier::read_config(run.config, run.console, data_dir() + "/job/DUNMRK.CFG")) {
      throw std::runtime_error("can't read the job's DUNMRK.CFG");
    }
    run.config.notice_file = notice_path();
    run.mail_path = base;
    run.user_number = kUser;
    run.recipient = "Alice" + std::to_string(kUser);
  }
};

FloorMessage floor_message(const notifier::RunState& run) {
  const msgbase::TextMessage m = notifier::notice_message(run);
  FloorMessage f;
  f.to = m.to;
  f.to_ext = m.to_ext;
  f.to_key = m.to_key;
  f.from = m.from;
  f.from_ext = m.from_ext;
  f.from_key = m.from_key;
  f.subject = m.subject;
  f.zone = m.zone;
  return f;
}

void BM_PostDelivery(benchmark::State& state) {
  prepare_bases();
  Notice notice(library_base());
  uint64_t calls = 0;
  {
    SyscallCount count;
    for (int i = 0; i < kCountedPosts; ++i) {
      if (!notifier::deliver_notice(notice.run).ok) {
        state.SkipWithError("a delivery failed");
        return;
      }
    }
    calls = count.total();
  }
  for (auto _ : state) {
    if (!notifier::deliver_notice(notice.run).ok) state.SkipWithError("a delivery failed");
  }
  state.counters["syscalls"] = static_cast<double>(calls) / kCountedPosts;
}
BENCHMARK(BM_PostDelivery)->Unit(benchmark::kMicrosecond);

void BM_PostFloor(benchmark::State& state) {
  prepare_bases();
  Notice notice(floor_base());
  const FloorMessage message = floor_message(notice.run);
  uint64_t calls = 0;
  for (int i = 0; i < kCountedPosts; ++i) {
    if (post_floor(floor_base(), notice_path(), message, &calls) != 0) {
      state.SkipWithError("a floor delivery failed");
      return;
    }
  }
  for (auto _ : state) {
    if (post_floor(floor_base(), notice_path(), message) != 0) {
      state.SkipWithError("a floor delivery failed");
    }
  }
  state.counters["syscalls"] = static_cast<double>(calls) / kCountedPosts;
}
BENCHMARK(BM_PostFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

int run_posts(const std::string& side, int count) {
  prepare_bases();
  const bool library = side == "library";
  if (!library && side != "floor") {
    std::fprintf(stderr, "unknown side %s (library or floor)\n", side.c_str());
    return 2;
  }
  Notice notice(library ? library_base() : floor_base());
  const FloorMessage message = floor_message(notice.run);
  for (int i = 0; i < count; ++i) {
    const bool ok = library ? notifier::deliver_notice(notice.run).ok
                            : post_floor(floor_base(), notice_path(), message) == 0;
    if (!ok) {
      std::fprintf(stderr, "delivery %d failed\n", i + 1);
      return 1;
    }
  }
  return 0;
}

}  // namespace bench
