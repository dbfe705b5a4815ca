// Posting: one whole notice delivery (open base, status, data allocation,
// body, add, close) into bases of 1,000 to 1,000,000 messages, against the
// bare system-call sequence a delivery has to make into the same base; and
// a durable delivery (the notifier's own posting, which syncs) into the
// base of 100,000 messages against the same sequence with the same
// fdatasync points. The non-durable deliveries take the same steps with
// the base's sync setting off, as the library behaved before it synced.
//
// Both sides post into one work copy of each base, which is cut back to the
// pristine base every kRestoreEvery deliveries (outside the timing), so the
// base keeps its size through a measurement.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include "bench/post_runs.h"
#include "bench/support/context.h"
#include "bench/support/data.h"
#include "bench/support/floors.h"
#include "bench/support/syncs.h"
#include "notifier/config.h"
#include "notifier/delivery.h"
#include "platform/file.h"

namespace bench {
namespace {

constexpr uint16_t kUser = 1234;
constexpr int kCountedPosts = 50;
constexpr int kRestoreEvery = 100;

std::string notice_path() {
  return job_dir(kDueUsers) + "/NOTICE.TXT";
}

// The work copy of the base of `messages` messages, as the pristine base;
// copied whole only when it is not a copy of the current pristine base.
std::string post_base(uint32_t messages) {
  const std::string pristine = base_path(messages);
  const std::string dir = work_dir() + "/post-" + std::to_string(messages);
  const std::string copy = dir + "/MAIL";
  const std::string pristine_stamp = pristine.substr(0, pristine.rfind('/')) + "/STAMP";
  auto read_stamp = [](const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
      char line[256];
      if (std::fgets(line, sizeof line, f)) text = line;
      std::fclose(f);
    }
    return text;
  };
  if (read_stamp(dir + "/STAMP") != read_stamp(pristine_stamp) ||
      read_stamp(pristine_stamp).empty()) {
    make_dirs(dir);
    std::remove((dir + "/STAMP").c_str());
    copy_base(pristine, copy);
    copy_file(pristine_stamp, dir + "/STAMP");
  }
  restore_base(pristine, copy);
  return copy;
}

// What a delivery reads: the job's configuration, user 1234.
struct Notice {
  notifier::DeliverySetup setup;
  notifier::Recipient to;
  explicit Notice(const std::string& base) {
    setup.console = null_console();
    if (!notifier::read_config(setup.config, setup.console, job_dir(kDueUsers) + "/DUNMRK.CFG")) {
      throw std::runtime_error("can't read the job's DUNMRK.CFG");
    }
    setup.config.notice_file = notice_path();
    setup.mail_path = base;
    to.user_number = kUser;
    to.alias = "Alice" + std::to_string(kUser);
  }
};

// One notice posted as the notifier posts it (notifier::post_notice: the
// notice text opened, posted into the base, closed), the syncs as
// set_library_syncs last set them. The notifier's look for today's notice
// is left out, as the floor leaves it out: after the first delivery it
// would find one and post nothing.
bool deliver(const Notice& notice) {
  const notifier::DeliverySetup& setup = notice.setup;
  if (library_syncs()) return notifier::post_notice(setup, notice.to).ok();
  const int fd = platform::open_plain_read(setup.config.notice_file);
  if (fd < 0) return false;
  const bool ok =
      msgbase::post_text_message(setup.mail_path, notifier::notice_message(setup.config, notice.to),
                                 fd, notifier::kBaseTimeout, setup.config.notice_file,
                                 /*sync=*/false)
          .ok();
  platform::close_fd(fd);
  return ok;
}

FloorMessage floor_message(const Notice& notice) {
  const msgbase::TextMessage m = notifier::notice_message(notice.setup.config, notice.to);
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

// The system calls and syncs of kCountedPosts deliveries, per delivery.
struct Counted {
  double calls = 0, syncs = 0;
};

void BM_Delivery(benchmark::State& state) {
  const uint32_t messages = static_cast<uint32_t>(state.range(0));
  const bool durable = state.range(1) != 0;
  set_library_syncs(durable);
  const std::string pristine = base_path(messages);
  const std::string base = post_base(messages);
  Notice notice(base);
  Counted counted;
  {
    SyscallCount count;
    for (int i = 0; i < kCountedPosts; ++i) {
      if (!deliver(notice)) {
        state.SkipWithError("a delivery failed");
        return;
      }
    }
    counted = {static_cast<double>(count.total()) / kCountedPosts,
               static_cast<double>(count.syncs()) / kCountedPosts};
  }
  restore_base(pristine, base);
  int since = 0;
  for (auto _ : state) {
    if (!deliver(notice)) state.SkipWithError("a delivery failed");
    if (++since == kRestoreEvery) {
      state.PauseTiming();
      restore_base(pristine, base);
      since = 0;
      state.ResumeTiming();
    }
  }
  restore_base(pristine, base);
  set_library_syncs(true);
  state.counters["messages"] = messages;
  state.counters["syscalls"] = counted.calls;
  state.counters["syncs"] = counted.syncs;
}

// range(1): 0 plain, 1 durable, 2 bare (FloorKind).
void BM_DeliveryFloor(benchmark::State& state) {
  const uint32_t messages = static_cast<uint32_t>(state.range(0));
  const FloorKind kind = static_cast<FloorKind>(state.range(1));
  const std::string pristine = base_path(messages);
  const std::string base = post_base(messages);
  Notice notice(base);
  const FloorMessage message = floor_message(notice);
  FloorCalls calls;
  for (int i = 0; i < kCountedPosts; ++i) {
    if (post_floor(base, notice_path(), message, kind, &calls) != 0) {
      state.SkipWithError("a floor delivery failed");
      return;
    }
  }
  restore_base(pristine, base);
  int since = 0;
  for (auto _ : state) {
    if (post_floor(base, notice_path(), message, kind) != 0) {
      state.SkipWithError("a floor delivery failed");
    }
    if (++since == kRestoreEvery) {
      state.PauseTiming();
      restore_base(pristine, base);
      since = 0;
      state.ResumeTiming();
    }
  }
  restore_base(pristine, base);
  state.counters["messages"] = messages;
  state.counters["syscalls"] = static_cast<double>(calls.total) / kCountedPosts;
  state.counters["syncs"] = static_cast<double>(calls.syncs) / kCountedPosts;
}

}  // namespace

void register_post_benchmarks() {
  auto* plain = benchmark::RegisterBenchmark("BM_Delivery", BM_Delivery);
  auto* floor = benchmark::RegisterBenchmark("BM_DeliveryFloor", BM_DeliveryFloor);
  for (uint32_t messages : kDeliverySizes) {
    plain->Args({messages, 0});
    floor->Args({messages, 0});
  }
  floor->Args({kSmallBase, 1});
  floor->Args({kSmallBase, 2});
  plain->Args({kSmallBase, 1});
  plain->Unit(benchmark::kMicrosecond);
  floor->Unit(benchmark::kMicrosecond);
}

int run_posts(const std::string& side, int count) {
  const bool library = side == "library" || side == "library-durable";
  const bool durable = side == "library-durable" || side == "floor-durable";
  const FloorKind kind = durable                ? FloorKind::durable
                         : side == "floor-bare" ? FloorKind::bare
                                                : FloorKind::plain;
  if (!library && side != "floor" && side != "floor-durable" && side != "floor-bare") {
    std::fprintf(stderr,
                 "unknown side %s (library, floor, library-durable, floor-durable, floor-bare)\n",
                 side.c_str());
    return 2;
  }
  set_library_syncs(durable);
  const std::string base = post_base(kSmallBase);
  Notice notice(base);
  const FloorMessage message = floor_message(notice);
  for (int i = 0; i < count; ++i) {
    const bool ok = library ? deliver(notice) : post_floor(base, notice_path(), message, kind) == 0;
    if (!ok) {
      std::fprintf(stderr, "delivery %d failed\n", i + 1);
      return 1;
    }
  }
  return 0;
}

}  // namespace bench
