// One run at a time in a run directory.
//
// A run holds an exclusive open-file-description lock over the whole of
// DUNMRK.LCK in its directory from before it cuts DUNMRK.SSS to its end. No
// other program uses that file, so the lock never meets the BBS, the base's
// locks or the user file's. The kernel drops the lock with the process
// however it ends (SIGKILL, a power cut), so nothing is left that blocks the
// next run; the file itself stays and is used again. The holder writes its
// process number into the file, only to name it to a run that gives up.
//
// Two run directories whose configurations post into one base are not kept
// apart by it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/descriptor.h"

namespace notifier {

constexpr char kRunLockFile[] = "DUNMRK.LCK";
// Seconds a run waits for another run of its directory (--wait).
constexpr int16_t kDefaultRunWait = 60;

class RunLock {
 public:
  enum class Outcome {
    taken,    // held until this object goes away
    busy,     // another run held it for the whole wait
    stopped,  // a stop signal (or `stop`) ended the wait
    failed,   // the lock file can't be opened or locked (failure())
  };

  // Opens (creating it when missing, see open_run_file) the lock file at
  // `path` and locks it, retrying under the one retry rule while another
  // run holds it, for up to `wait_seconds` (compared signed: 0 makes one
  // attempt). A stop signal (platform/signals.h) ends the wait at once, and
  // so does `stop`, when given, answering true before an attempt.
  Outcome take(int16_t wait_seconds, const std::function<bool()>& stop = {},
               const std::string& path = kRunLockFile);

  // After busy: the process number the holder wrote, when that process
  // still exists; 0 when it can't be known.
  long holder() const { return holder_; }
  // After failed: what failed, on which file and why; when the lock file
  // is there but can't be opened (a link, a FIFO, a directory, a file the
  // run may not write), also that it may be removed.
  const std::string& failure() const { return failure_; }

 private:
  platform::Descriptor fd_;
  long holder_ = 0;
  std::string failure_;
};

}  // namespace notifier
