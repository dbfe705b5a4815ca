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

#include "platform/error.h"  // last_error, kNotRegularFile

namespace platform {

enum class Access { read_only, read_write };
enum class Share { deny_none, deny_write, deny_all };
// Whether an open may create a missing file, and how the new file is exposed
// until it has its final owner, group and mode (see open_shared).
//   yes          created with its final mode at once: for files another
//                program may open by name as soon as they exist (base files,
//                the run lock)
//   yes_private  created readable and writable by its creator alone, then
//                given its final mode: for files nobody else has a reason to
//                open before they are whole (journal and copy files, records)
enum class Create { no, yes, yes_private };

// How a file operation ended. `denied` means another open holds the file or
// the region (a sharing or lock conflict), the condition worth retrying;
// `failed` is any other error, with errno in `last_error()`.
enum class Result { ok, denied, failed };

// Which names the opens and the lookup may take. Every open that may create,
// truncate or write a file refuses a symbolic link as the file itself (the
// directories on the way may be links): such an open fails with ELOOP. Files
// opened only for reading may be links.
//
// Every open is made without blocking and must find a regular file: a
// directory, FIFO, device or socket is refused (closed again), with
// kNotRegularFile as the last error. So no open waits for the other end of a
// FIFO.
//
// A file is created with O_EXCL: the name as given is opened when it exists;
// only when it does not is it created, and when another program creates it
// meanwhile that file is opened instead (a few rounds, then EEXIST). A
// dangling link is never followed to create a file where it points.

// Opens `path` (resolved with `resolve_name`) in binary mode with a sharing
// mode. Access::read_write and Create::yes or yes_private open as for
// writing (no link), Access::read_only with Create::no as for reading.
//
// A new file is never wider open than it ends up. When `mode_reference`
// names an existing regular file, the new file ends with that file's
// permission bits, owner and group as `adopt_owner` gives them, and is
// created with those permission bits (Create::yes) or with no more than the
// creator's read and write bits of them (Create::yes_private) before it is
// given them. Without a reference it is created, and stays, with read and
// write permission for everybody the umask allows. An existing file is
// never changed.
// `*created` (when given) tells whether this open created the file, also
// when it then failed (the new name stays behind).
//
// Returns the descriptor, or -1 with `*why` telling a sharing conflict
// (denied) from other failures (failed, cause in `last_error()`).
int open_shared(const std::string& path, Access access, Share share, Create create, Result* why,
                const std::string* mode_reference = nullptr, bool* created = nullptr);

// Plain open without a sharing mode, read-only (links allowed); -1 on
// failure, cause in `last_error()`.
int open_plain_read(const std::string& path);

// Open without a sharing mode, read-only, that takes the name as an open
// for writing does: a symbolic link as the file is refused (ELOOP), only a
// regular file is opened. -1 on failure, cause in `last_error()`.
int open_no_link_read(const std::string& path);

// Opens `path` (resolved) for writing from the start, without a sharing
// mode: an existing regular file is emptied once it has been checked, a
// missing one created. No link is followed; -1 on failure, nothing emptied.
// A file this open creates is made as with Create::yes_private: readable by
// its creator alone, then given the permission bits, owner and group of
// `owner_reference` (when given and existing) as `adopt_owner` gives them;
// an existing file keeps its own. `*created` (when given) tells whether it
// was made.
int open_for_rewrite(const std::string& path, const std::string* owner_reference = nullptr,
                     bool* created = nullptr);

// Gives the open file `fd` the permission bits (0777) of the file at
// `reference_path` (resolved; not a link), and its owner and group where the
// process may set them: both when it may (root), else the group alone when
// it may (a member of the group), else neither (EPERM is not a failure).
// Nothing is done when the reference does not exist or is not a regular
// file. 0, or -1 when a change the process may make failed.
int adopt_owner(int fd, const std::string& reference_path);

// The mode a file is created with (before the umask) so that it is never
// wider open than `adopt_owner(fd, *reference)` leaves it: 0666 without a
// reference or when the reference is not an existing regular file; else the
// reference's permission bits, or only its owner read and write bits
// (0600 & bits) with Create::yes_private.
mode_t creation_mode(const std::string* reference, Create create);

// Puts the data written to `fd` on stable storage (fdatasync, EINTR
// retried). 0, or -1 with the cause in `last_error()`.
int sync_data(int fd);

// Puts the entries of `directory` (names created or removed in it) on
// stable storage (fsync of the directory). 0, or -1 with the cause in
// `last_error()`.
int sync_directory(const std::string& directory);

// Puts the entry of `path` (a name created or removed) on stable storage:
// sync_directory of the directory the path names it in ("." for a bare
// name). 0, or -1 with the cause in `last_error()`.
int sync_entry_of(const std::string& path);

// Closes a descriptor (never retried); 0 or -1.
int close_fd(int fd);

// Locks or unlocks `length` bytes at `offset`, failing at once when another
// open holds an overlapping lock.
Result lock_region(int fd, uint64_t offset, uint64_t length);
int unlock_region(int fd, uint64_t offset, uint64_t length);
// A read (shared) lock of the region: shared with other read locks,
// refused at once while another open holds a write lock over any of it.
// Needs `fd` open for reading only.
Result lock_region_shared(int fd, uint64_t offset, uint64_t length);
// Whether another open holds a lock (read or write) on any byte of the
// region: `denied` when one does, `ok` when none does, `failed` on an error.
// Locks `fd`'s own open holds don't count. Takes no lock.
Result probe_region(int fd, uint64_t offset, uint64_t length);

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

// How `resolve_name` treats symbolic links.
enum class Links {
  follow,  // for reads: any entry, links included
  refuse,  // for writes: a link is never chosen over a file that is not one
};

// `path` itself when it exists; otherwise the entry of its directory whose
// name equals the last component case-insensitively; otherwise `path`
// unchanged (so new files are created with the name as given).
//
// With Links::refuse, `path` counts as existing when it is a link (even a
// dangling one), and among entries of another case one that is not a link is
// taken first. A link is returned only when nothing else matches, so that
// the write open refusing links refuses it (ELOOP) instead of creating a
// second file beside it.
std::string resolve_name(const std::string& path, Links links = Links::follow);

// Positioned transfers that finish the whole count unless an error or the
// end of the file stops them; they retry EINTR. They return the number of
// bytes moved, or -1 when an error occurred before any byte moved.
ssize_t read_at(int fd, void* buf, size_t count, int64_t offset);
ssize_t write_at(int fd, const void* buf, size_t count, int64_t offset);

}  // namespace platform
