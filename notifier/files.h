// The notifier's small file routines: the shared open of the user and
// configuration files, a file's size by name, and the directory rule for
// composing paths.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace notifier {

enum class OpenMode { read_only, read_write };

// Attempts made by share_open while another program holds the file.
constexpr int kShareOpenAttempts = 51;

// Opens `path` in binary mode without creating it: deny-write when
// `mode` is read-only, deny-all otherwise. A sharing conflict is retried at
// once, 51 attempts in all; when the last attempt is still refused the
// DNOPEN line goes to `console`. Returns the descriptor, or -1 (other
// failures are silent).
int share_open(const std::string& path, OpenMode mode, std::FILE* console = stdout);

// Size in bytes of the regular file at `path` (name resolved
// case-insensitively), or -1 when there is none.
int64_t file_size(const std::string& path);

// `dir`, a "/" unless it already ends in "/", "\" or ":", then `name`.
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace notifier
