// Files shared with other programs: sharing modes, byte-range locks,
// truncation and deletion that respect them, and case-insensitive names.
//
// Locking protocol (what every program that shares the files must follow):
//   sharing mode deny-none / deny-write  open(2), then flock(LOCK_SH | LOCK_NB)
//   sharing mode deny-all                open(2), then flock(LOCK_EX | LOCK_NB)
//   byte-range lock                      fcntl(F_OFD_SETLK, F_WRLCK) over the region
//   truncation                           refused while another open holds a lock on
//                                        the part cut off (F_OFD_GETLK)
//   deletion                             refused while another open holds the file
//                                        with a sharing mode (flock probe)
// Open-file-description locks belong to the open, not the process: two opens in
// one process conflict exactly as two programs do, and they conflict with
// classic POSIX record locks taken by other programs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform {

enum class Access { read_only, read_write };
enum class Share { deny_none, deny_write, deny_all };
enum class Create { no, yes };

// How a file operation ended. `denied` means another open holds the file or
// the region (a sharing or lock conflict), the condition worth retrying;
// `failed` is any other error, with errno in `last_error()`.
enum class Result { ok, denied, failed };

// Opens `path` (resolved with `resolve_name`) in binary mode with a sharing
// mode. With Create::yes a missing file is created with read and write
// permission for everybody the umask allows. Returns the descriptor, or -1
// with `*why` telling a sharing conflict from other failures.
int open_shared(const std::string& path, Access access, Share share, Create create, Result* why);

// Plain open without a sharing mode (read-only), or create-and-truncate for
// writing; -1 on failure.
int open_plain_read(const std::string& path);
int open_for_rewrite(const std::string& path);

// Closes a descriptor (never retried); 0 or -1.
int close_fd(int fd);

// Locks or unlocks `length` bytes at `offset`, failing at once when another
// open holds an overlapping lock.
Result lock_region(int fd, uint64_t offset, uint64_t length);
int unlock_region(int fd, uint64_t offset, uint64_t length);

// Length of an open file in bytes, or -1.
int64_t file_length(int fd);

// Size of the regular file at `path` (resolved), or -1 when there is none.
int64_t stat_size(const std::string& path);

// Cuts an open file to `length` bytes; `denied` when another open holds a
// lock on any byte at or after `length`.
Result truncate_file(int fd, uint64_t length);

// Deletes a file by name; `denied` while another open holds it with a sharing
// mode, `failed` (errno ENOENT among others) when it can't be deleted.
Result remove_file(const std::string& path);

// `path` itself when it exists; otherwise the entry of its directory whose
// name equals the last component case-insensitively; otherwise `path`
// unchanged (so new files are created with the name as given).
std::string resolve_name(const std::string& path);

// Positioned transfers that finish the whole count unless an error or the
// end of the file stops them; they retry EINTR. They return the number of
// bytes moved, or -1 when an error occurred before any byte moved.
ssize_t read_at(int fd, void* buf, size_t count, int64_t offset);
ssize_t write_at(int fd, const void* buf, size_t count, int64_t offset);

}  // namespace platform
