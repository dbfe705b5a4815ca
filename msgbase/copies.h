// What kept backups and restore share inside the library: names stamped with
// the time in UTC, the origin file a copy records, and copying a base's
// files as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/format.h"

namespace msgbase::upkeep {

// "YYYYMMDD-HHMMSSZ" of `seconds` since 1970 (UTC).
std::string utc_stamp(int64_t seconds);

// `prefix` + utc_stamp(now) for the first second, from now on, at which no
// file of a base of that path (nor its .ORG) exists: waits for the next
// second while one does, five seconds at most. Throws StepFailed when the
// name stays taken.
std::string free_stamped_path(const std::string& prefix);

// The origin file of copy `copy`: copy + ".ORG".
std::string origin_file(const std::string& copy);

// Writes `origin` and LF as the origin file of `copy`, with the mode, owner
// and group of the copy's P.SHD, synced with its directory entry. Throws
// StepFailed (the file removed again).
void write_origin(const std::string& copy, const std::string& origin);

// Whether P.SHD of `a` and of `b` are one file.
bool same_base_file(const std::string& a, const std::string& b);

// The first file of a base at `path` that exists (a link counts), or "".
std::string existing_base_file(const std::string& path);

// Copies each file of the base at `from` that exists, as it is, to the base
// `to` (files created readable by this account alone, then given the mode,
// owner and group of the file copied), each synced, then the directory.
// Appends every file it created to `written`. Returns the bytes copied.
// Throws StepFailed.
uint64_t copy_base_files(const std::string& from, const std::string& to,
                         std::vector<std::string>& written);

// Removes the files `names` (a missing one is no failure) and syncs the
// directory of the first. Returns the note for a failure's message:
// " (the partial copy was removed)", the files left and the command that
// removes them, or "" when `names` is empty.
std::string remove_written(const std::vector<std::string>& names, const std::string& what);

}  // namespace msgbase::upkeep
