// The exit statuses of dunmark and mbtool: one table for both programs, in
// which every number means one thing.
#pragma once

namespace cli {

enum ExitStatus : int {
  // Done: everything due was delivered, the command did all it was asked.
  kExitOk = 0,
  // Could not run or could not finish: a file or base that can't be opened,
  // locked, read or written, a refusal to overwrite, output that could not
  // be written in full. The message on standard error says what and why.
  kExitFailed = 1,
  // Usage error: the command line was wrong; nothing was read or written.
  kExitUsage = 2,
  // Finished, but not everything was right: a notice or the report not
  // delivered (dunmark); damage found or left, a message that can't be
  // found or read (mbtool).
  kExitProblems = 3,
};

}  // namespace cli
