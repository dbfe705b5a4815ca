/*
 * Turns the library's progress reports into text on a stream, either one line redrawn in place or
 * one line per finished phase. The mode is settled once, when the display is built; after that
 * each report passes through the static callback into the update method, which tracks the phase,
 * decides whether anything is due and formats it. Rates and time left are measured from the first
 * report of the current phase, while the initial quiet second counts from the display's
 * construction. The callback carries a bare pointer to the display, so the display must outlive
 * the work it is attached to.
 */
#include "tools/progress.h"

#include "cli/stream_kind.h"
#include "platform/clock.h"

namespace mbtool {
namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kFirstShown = kSecond;       // work shorter than this shows nothing
constexpr int64_t kRedrawEvery = kSecond / 4;  // at most four redraws a second

struct PhaseWords {
  const char* doing;
  const char* unit;
};

PhaseWords words_of(uint32_t phase) {
  switch (phase) {
    case msgbase::PHASE_CHECK:
      return {"checking", "messages"};
    case msgbase::PHASE_PURGE_SELECT:
      return {"selecting", "messages"};
    case msgbase::PHASE_PURGE_JOURNAL:
      return {"writing the new index", "entries"};
    case msgbase::PHASE_PACK_PLAN:
      return {"laying out", "messages"};
    case msgbase::PHASE_PACK_JOURNAL:
      return {"writing the packed files", "bytes"};
    case msgbase::PHASE_BACKUP_COPY:
      return {"copying", "bytes"};
    case msgbase::PHASE_BACKUP_VERIFY:
      return {"verifying the copy", "messages"};
    case msgbase::PHASE_RESTORE_JOURNAL:
      return {"writing the restored files", "bytes"};
    case msgbase::PHASE_INFO_READ:
      return {"reading", "messages"};
    default:
      return {"working", "steps"};
  }
}

}  // namespace

// The added options hold pointers into `choice`, so it must stay alive until the table has been
// parsed.
std::vector<cli::Option> with_progress_options(std::vector<cli::Option> table,
                                               ProgressChoice& choice) {
  table.push_back(cli::flag("progress", 0, &choice.force));
  table.push_back(cli::flag("no-progress", 0, &choice.off));
  return table;
}

ProgressMode progress_mode(const ProgressChoice& choice, bool json, int fd) {
  if (choice.off) return ProgressMode::off;
  const bool terminal = cli::is_terminal(fd) && !cli::is_journal(fd);
  // Tested before `json`, so --progress shows progress even when the command prints JSON.
  if (choice.force) return terminal ? ProgressMode::redraw : ProgressMode::lines;
  return terminal && !json ? ProgressMode::redraw : ProgressMode::off;
}

std::string progress_text(const msgbase::UpkeepProgress& p, int64_t elapsed_ns) {
  const PhaseWords words = words_of(p.phase);
  std::string text = std::string(words.doing) + ": " + std::to_string(p.done);
  if (p.total > 0) text += " of " + std::to_string(p.total);
  text += std::string(" ") + words.unit;
  // Without elapsed time or finished work there is nothing to divide by, so only the counts are
  // given.
  if (elapsed_ns <= 0 || p.done == 0) return text;
  const double seconds = static_cast<double>(elapsed_ns) / kSecond;
  if (p.total > p.done) {
    // Assumes the rest goes at the pace so far: 250 of 1000 done in 2 s gives 2 * 750 / 250 = 6 s
    // left.
    const double left =
        seconds * static_cast<double>(p.total - p.done) / static_cast<double>(p.done);
    return text + ", " + std::to_string(static_cast<uint64_t>(left + 0.5)) + " s left";
  }
  const double rate = static_cast<double>(p.done) / seconds;
  // Adding 0.5 rounds to the nearest whole number, since the cast truncates.
  return text + ", " + std::to_string(static_cast<uint64_t>(rate + 0.5)) + " " + words.unit + "/s";
}

ProgressDisplay::ProgressDisplay(ProgressMode mode, std::FILE* out, bool wait_first)
    : mode_(mode), out_(out), started_(platform::monotonic_ns()), wait_first_(wait_first) {}

ProgressDisplay::ProgressDisplay(const ProgressChoice& choice, bool json)
    : ProgressDisplay(progress_mode(choice, json, fileno(stderr)), stderr, !choice.force) {}

int ProgressDisplay::called(const msgbase::UpkeepProgress* progress, void* user) {
  static_cast<ProgressDisplay*>(user)->update(*progress);
  return 0;
}

void ProgressDisplay::update(const msgbase::UpkeepProgress& progress) {
  if (mode_ == ProgressMode::off) return;
  const int64_t now = platform::monotonic_ns();
  if (progress.phase != phase_) {
    phase_ = progress.phase;
    printed_phase_ = 0;
    phase_started_ = now;
  }
  if (mode_ == ProgressMode::lines) {
    // A total of 0 counts as ended at the first report; `printed_phase_` stops further reports of
    // the phase from repeating the line.
    if (progress.done < progress.total || printed_phase_ == phase_) return;
    printed_phase_ = phase_;
    const std::string text = progress_text(progress, now - phase_started_);
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
    return;
  }
  if (wait_first_ && now - started_ < kFirstShown) return;
  // Applies across phase changes too, so a new phase may wait up to a quarter second to appear.
  if (drawn_ && now - drawn_at_ < kRedrawEvery) return;
  const std::string text = progress_text(progress, now - phase_started_);
  // Back to the line's start, the text, the rest of the line erased.
  std::fprintf(out_, "\r%s\033[K", text.c_str());
  std::fflush(out_);
  drawn_ = true;
  drawn_at_ = now;
}

// Clearing `drawn_` makes a second call, such as the destructor's, write nothing.
void ProgressDisplay::finish() {
  if (!drawn_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  drawn_ = false;
}

}  // namespace mbtool
