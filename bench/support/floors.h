// The floors the benchmarks are compared with: the least work each job
// could do, written with bare system calls and no library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

struct LocalDate {
  unsigned day = 0, month = 0, year = 0;
};
LocalDate local_date(int64_t seconds);

// The scan of a user file with read(2) in pieces of `buffer` bytes: the
// flag and expiry fields of every 834-byte record are decoded, the expiry
// converted to a local date, and its distance in days from `today`
// compared with `days`. Returns the number of users selected, or -1 when
// the file can't be opened.
int64_t scan_floor(const std::string& path, size_t buffer, const LocalDate& today, int days);

// The least a scan can do: read(2) the user file in pieces of `buffer`
// bytes and decode nothing. Returns the bytes read, or -1 when the file
// can't be opened.
int64_t read_floor(const std::string& path, size_t buffer);

// One notice delivered with the bare system calls a delivery has to make:
// the same opens with their sharing locks, each open refusing what is not a
// regular file (one fstat), the same status locks, reads and writes
// (pread/pwrite/fcntl/flock), the reservation marked in flight (a read lock
// on its P.SDA entries through an open of its own, from the allocation
// until the message is added), writing the same message a delivery writes.
// Durable, it also makes the fdatasync calls that put the message on
// stable storage before it is published: P.SDA and P.SHA after their marks
// (before they are closed); P.SDT (the body), P.SHD (the header) and P.SID
// (the index entry) once the header and the entry are written, before the
// status write; then P.SHD again after it. Bare, it leaves out the file-type checks of the base
// files and the in-flight mark (the sequence before a delivery made them).
// Returns 0, or -1 when a step failed. `calls` (if given) is increased by
// the system calls made.
enum class FloorKind { plain, durable, bare };
struct FloorMessage {
  std::string to, to_ext, from, from_ext, subject;
  uint16_t to_key = 0, from_key = 0;
  uint16_t zone = 0;
};
struct FloorCalls {
  uint64_t total = 0;
  uint64_t syncs = 0;  // of total
};
int post_floor(const std::string& base, const std::string& text_path, const FloorMessage& message,
               FloorKind kind = FloorKind::plain, FloorCalls* calls = nullptr);

// Reads the u16 table open at `fd` from its start through a buffer of
// `buffer` bytes up to the first run of `n` zero entries; returns the index
// of that run's first entry, or the number of entries when there is none.
uint64_t first_fit_floor(int fd, size_t buffer, uint32_t n);

}  // namespace bench
