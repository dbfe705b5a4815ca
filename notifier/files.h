// The notifier's small file routines: the shared open of the user and
// configuration files, a file's size by name, and the directory rule for
// composing paths.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "notifier/console.h"

namespace notifier {

enum class OpenMode { read_only, read_write };

// How long share_open waits while another program holds the file, and the
// pause after each refused attempt: 51 attempts over 5 seconds.
constexpr int16_t kShareOpenSeconds = 5;
constexpr unsigned kShareOpenPauseMs = 100;

// Opens `path` in binary mode without creating it: deny-write when
// `mode` is read-only, deny-all otherwise. A read-only open does not block
// and refuses anything but a regular file. A sharing conflict is retried
// every 100 ms until 5 seconds have passed on the monotonic clock (51
// attempts; the last one once the 5 seconds are over); when it is still
// refused the DNOPEN line goes to `console`. A stop signal ends the
// wait at once (no DNOPEN line). Returns the descriptor, or -1 with
// `*reason` (when given) saying why: "held by another program for 5
// seconds", "the wait for it was ended by SIGTERM" or the system's text.
int share_open(const std::string& path, OpenMode mode, const Console& console = Console(),
               std::string* reason = nullptr);

// Size in bytes of the regular file at `path` (name resolved
// case-insensitively), or -1 when there is none.
int64_t file_size(const std::string& path);

// `dir`, a "/" unless it already ends in "/", "\" or ":", then `name`.
std::string join_path(const std::string& dir, const std::string& name);

// The text of an error number the platform layer recorded ("No such file
// or directory", "not a regular file").
std::string error_text(int error);

// The configuration file, in the current directory. A DUNMRK.SSS the run
// creates takes its owner, group and mode where the process may set them.
inline const std::string kConfigPath = "DUNMRK.CFG";

// For a file the run could not open for writing (`error` EACCES or EPERM):
// "; it is owned by root:root with mode -rw-r--r--; mend it with: chown
// bbs:bbs /bbs/dunmark/DUNMRK.SSS" (the account and group the run has, the
// path made absolute; chmod u+w when the owner may not write). Empty for
// other errors, when the file can't be looked at, and when its owner and
// mode would let the run write it.
std::string unwritable_file_note(const std::string& path, int error);

// `word` as one word of a shell command a sysop may paste: as it is when it
// holds only letters, digits and "_-+.,/:@%=", else in single quotes.
std::string shell_word(const std::string& word);

// The working directory's path; empty when it can't be learnt.
std::string current_directory();

// " (working directory /bbs/dunmark)" for a relative `path`, or for every
// path when `always`; empty when the path is absolute or the directory is
// unknown.
std::string working_directory_note(const std::string& path, bool always = false);

// Opens a file the run keeps in its directory (the run lock, the last-run
// record's new version) for reading and writing, deny-none, creating it when
// missing. A symbolic link is never followed (ELOOP), only a regular file is
// taken, and a file this open creates takes DUNMRK.CFG's permission bits,
// and its owner and group where the process may set them. The run lock,
// which other runs open by name at once, is created with those bits; a
// record is created readable by this account alone until it has them.
// Returns the descriptor, or -1 with the cause in platform::last_error().
enum class RunFile { lock, record };
int open_run_file(const std::string& path, RunFile kind);

}  // namespace notifier
