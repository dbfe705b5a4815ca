// How the commands reach a base: exit statuses, the time-out of every wait,
// base paths named on the command line, and opening an existing base.
#pragma once

#include <cstdint>
#include <string>

#include "cli/exit_status.h"
#include "msgbase/failure.h"
#include "msgbase/format.h"
#include "msgbase/msgbase.h"

namespace mbtool {

using cli::kExitFailed;
using cli::kExitOk;
using cli::kExitProblems;
using cli::kExitUsage;

// Seconds every wait for another program (status lock, tables) lasts.
constexpr int16_t kTimeout = 10;

// The base path named by a command-line argument: the argument itself, or
// the argument without one of the six extensions (any case). False when the
// argument names no base (empty, or a directory).
bool base_path_from(const std::string& arg, std::string& base);
std::string file_name(const std::string& base, msgbase::BaseFile file);
// The last component of a path ("/bbs/mail/MAIL.SHD" -> "MAIL.SHD").
std::string short_name(const std::string& path);

// Opens the existing base at base.path for reading only
// (base_open_read_only): read permission is enough, nothing is created, and
// the status lock becomes a read lock. False with the failure in
// base.failure.
bool open_base_read_only(msgbase::OpenBase& base);

// Reads the status under the status lock (taken and released here). False
// with the failure in base.failure.
bool read_status_briefly(msgbase::OpenBase& base, msgbase::BaseStatus& status);

}  // namespace mbtool
