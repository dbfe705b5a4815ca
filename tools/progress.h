// Progress of long work on standard error, fed by the library's progress
// callbacks (msgbase/upkeep.h).
//
// Shown by itself only while standard error is a terminal (not a pipe, a
// file or the journal) and the command does not print JSON, once the work
// has run for a second: one line, "checking: 52,000 of 1,000,000 messages,
// 3 s left", redrawn in place at most four times a second and cleared at the
// end. --progress forces it: on a terminal from the start, elsewhere as one
// line per phase as each phase ends. --no-progress turns it off.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "msgbase/upkeep.h"

namespace mbtool {

struct ProgressChoice {
  bool force = false;  // --progress
  bool off = false;    // --no-progress
};

// `table` with --progress and --no-progress added, setting `choice`.
std::vector<cli::Option> with_progress_options(std::vector<cli::Option> table,
                                               ProgressChoice& choice);

enum class ProgressMode {
  off,
  redraw,  // one line redrawn in place (a terminal)
  lines,   // one line per phase, as it ends
};

// How progress is shown on descriptor `fd` for `choice`; `json` when the
// command prints JSON. --no-progress wins over --progress.
ProgressMode progress_mode(const ProgressChoice& choice, bool json, int fd);

// "checking: 52000 of 1000000 messages, 3 s left", or with the rate where
// the time left is not known yet; `elapsed_ns` is how long the phase has
// run.
std::string progress_text(const msgbase::UpkeepProgress& progress, int64_t elapsed_ns);

// The display of one command's work. Time is read from the monotonic clock
// of the system-call table (platform/clock.h).
class ProgressDisplay {
 public:
  ProgressDisplay(ProgressMode mode, std::FILE* out, bool wait_first = true);
  // The mode progress_mode gives for standard error; with --progress on a
  // terminal, shown from the start.
  ProgressDisplay(const ProgressChoice& choice, bool json);
  ~ProgressDisplay() { finish(); }
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Sets the options' callback to this display (none when it is off).
  template <typename Options>
  void attach(Options& options) {
    if (mode_ == ProgressMode::off) return;
    options.progress = &ProgressDisplay::called;
    options.user = this;
  }
  // Takes one report of the library's.
  void update(const msgbase::UpkeepProgress& progress);
  // Clears the line drawn, if any. Call before printing the outcome.
  void finish();

 private:
  static int called(const msgbase::UpkeepProgress* progress, void* user);

  ProgressMode mode_;
  std::FILE* out_;
  int64_t started_ = 0;        // when the display was made
  int64_t phase_started_ = 0;  // when the current phase was first reported
  int64_t drawn_at_ = 0;       // when the line was last drawn
  uint32_t phase_ = 0;
  uint32_t printed_phase_ = 0;  // lines: the phase whose line is printed
  bool wait_first_ = true;      // nothing during the first second
  bool drawn_ = false;          // a line is on the terminal
};

}  // namespace mbtool
