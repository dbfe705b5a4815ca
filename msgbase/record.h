// Inside the library: recording a failure in the OpenBase at the failing
// call (see failure.h). Not installed.
//
// An error path takes one of three forms: a failure found by the function
// itself is recorded where it is found, `return fail(base, Failure..., code)`;
// one that a step it called has recorded is passed on, `return code`; and
// clean-up after a failure goes through a call that keeps the record,
// `return unlock_after_failure(base, code)` (open_base.cpp likewise
// `close_after_failure`), or KeepFailure around it.
#pragma once

#include <string>
#include <utility>

#include "msgbase/failure.h"
#include "msgbase/msgbase.h"
#include "platform/stream.h"

namespace msgbase {

// Records `failure` as the base's failure and returns `code`.
template <typename T>
T fail(OpenBase& base, Failure failure, T code) {
  base.failure = std::move(failure);
  return code;
}

// The failure of a transfer, flush or seek of `s` on `file`: the stream's
// errno, or `at_end` (no system call failed) when it stopped at the end of
// the file.
inline Failure stream_failure(Step step, std::string file, const platform::Stream& s,
                              const char* at_end) {
  if (s.error_code() != 0) return Failure::with_error(step, std::move(file), s.error_code());
  return Failure::because(step, std::move(file), at_end);
}

inline std::string file_of(const OpenBase& base, BaseFile file) {
  return base_file_name(base.path, file);
}

// When `base.sync` is on and `file` is marked unsynced, flushes `s` and puts
// the file's data on stable storage, then clears the mark. True when that
// succeeded or nothing was to be done; false with the failure recorded
// (Step::sync_file, the mark kept).
inline bool sync_if_unsynced(OpenBase& base, BaseFile file, platform::Stream& s) {
  if (!base.sync || !base.is_unsynced(file)) return true;
  s.clear();
  if (s.sync() != 0) {
    base.failure = stream_failure(Step::sync_file, file_of(base, file), s, "");
    return false;
  }
  base.mark_synced(file);
  return true;
}

// While alive, whatever runs (clean-up after a failure, such as releasing a
// lock) can't replace the failure recorded before it.
class KeepFailure {
 public:
  explicit KeepFailure(OpenBase& base) : base_(base), kept_(base.failure) {}
  ~KeepFailure() { base_.failure = std::move(kept_); }
  KeepFailure(const KeepFailure&) = delete;
  KeepFailure& operator=(const KeepFailure&) = delete;

 private:
  OpenBase& base_;
  Failure kept_;
};

// Opens base file `file` read-write and deny-all, created when missing (a
// new file takes P.SHD's mode and owner), retrying while another program
// holds it, up to `timeout` seconds compared signed. The descriptor, or -1
// with the failure recorded and `*held` set when the wait ran out. `*created`
// tells whether the file was made here.
int open_deny_all_waiting(OpenBase& base, BaseFile file, int16_t timeout, bool* held,
                          bool* created);

// Why `status` leaves no number or no index place for a new message, or no
// failure when it leaves both: last_number or message_count at 0xFFFFFFFF,
// or a last_number below the number of the last entry counted (a torn
// status write: the next number was given already). Reads that one entry of
// P.SID (the base open); a posting asks before it reserves anything, the
// add again under the status lock.
Failure numbering_failure(const OpenBase& base, const BaseStatus& status);

// The aftermath of a failed status write that put the status back and
// withdrew the entry: nothing of the message is published.
inline constexpr char kMessageWithdrawn[] = "the message was withdrawn";

// Releases the status lock after a failure, keeping the failure's record
// (with `aftermath`, what undoing the failure left, when given), and
// returns `code`.
template <typename T>
T unlock_after_failure(OpenBase& base, T code, std::string aftermath = "") {
  if (!aftermath.empty()) base.failure.aftermath = std::move(aftermath);
  KeepFailure keep(base);
  base_unlock_status(base);
  return code;
}

}  // namespace msgbase
