// The record of the last run that delivered everything due: the file
// DUNMRK.LST in the run directory, one line with the run's local date
// ("2026-12-25"). --catch-up reaches back from it to the days no run looked
// at.
#pragma once

#include <string>

#include "notifier/user_record.h"

namespace notifier {

constexpr char kLastRunFile[] = "DUNMRK.LST";
// The new version, written in full and synced before it is renamed over
// DUNMRK.LST.
constexpr char kLastRunNewFile[] = "DUNMRK.NEW";

struct LastRun {
  enum class State {
    none,        // no record (DUNMRK.LST does not exist)
    recorded,    // `date` holds the recorded date
    unreadable,  // `reason` says why it can't be used
  };
  State state = State::none;
  Date date;
  std::string reason;
};

// Reads the record at `path`. A symbolic link is not followed (unreadable),
// nor is anything but a regular file read; a text that is not one valid date
// (YYYY-MM-DD, then an optional line end) is unreadable.
LastRun read_last_run(const std::string& path = kLastRunFile);

// Records `date`: writes it to `new_path` (opened by open_run_file: never
// through a link, created with DUNMRK.CFG's owner and mode), syncs it,
// renames it over `path` (a link standing there is replaced, not followed)
// and syncs the directory; a record that already holds `date` is left as it
// is. Returns empty, or what failed, on which file and why; on a failure the
// old record is left as it was.
std::string record_last_run(const Date& date, const std::string& path = kLastRunFile,
                            const std::string& new_path = kLastRunNewFile);

// "2026-12-25" for a date, as the record holds it.
std::string record_text(const Date& date);

}  // namespace notifier
