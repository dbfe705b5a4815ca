// The benchmark data set: user files, a job directory, and message bases of
// any size, written directly (the library is not used to build them, so a
// base of a million messages takes seconds, not minutes).
//
// Layout under the data directory D (what `bench-gen D` writes):
//   D/scan-R/DUNMRK.CFG, D/scan-R/data/USER.DAT  R users, nobody due, for
//                                                every R of kScanSizes and 0
//   D/job-U/DUNMRK.CFG, D/job-U/data/USER.DAT    65,535 users, U of them due,
//   D/job-U/NOTICE.TXT                           for every U of kDueSizes
//   D/base-N/MAIL.*                              a base of N messages, for
//                                                every N of kBaseSizes
// The configurations name relative directories ("data", "mail"), so a job
// directory works wherever it lies; the scan directories' mail stays empty
// because nobody is due there.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace bench {

constexpr uint32_t kUserRecords = 65535;
constexpr uint32_t kDueUsers = 1000;
constexpr int kDaysBefore = 7;
constexpr uint32_t kSmallBase = 100000;
constexpr uint32_t kLargeBase = 1000000;

// The sizes of the growth series: records scanned, messages in the base a
// notice is delivered into, entries of the P.SDA first fit runs over,
// messages of the base looked up by number, users due in a whole job. The
// whole job runs on 65,535 users and a copy of the kSmallBase base.
inline constexpr uint32_t kScanSizes[] = {1000, 4000, 16000, 65535};
inline constexpr uint32_t kDeliverySizes[] = {1000, 10000, 100000, 1000000};
inline constexpr uint32_t kTableSizes[] = {10000, 30000, 100000, 300000, 1000000};
inline constexpr uint32_t kLookupSizes[] = {10, 100, 1000, 10000, 100000, 1000000};
inline constexpr uint32_t kDueSizes[] = {0, 10, 100, 1000};
// Every base written: the union of kDeliverySizes and kLookupSizes.
inline constexpr uint32_t kBaseSizes[] = {10, 100, 1000, 10000, 100000, 1000000};

// What a user file holds.
struct UserFileCounts {
  uint32_t records = 0;
  uint32_t due = 0;        // selected by a run today with kDaysBefore
  uint32_t skipped = 0;    // a skip flag set (some of them would be due)
  uint32_t no_expiry = 0;  // expiry 0, negative or missing digits
};

// Writes `records` user records to `path`; `due` of them, spread evenly over
// the file, expire exactly `days` days from (or before) the local date of
// `today`. Every other record either has a skip flag, no expiry, or an
// expiry at another distance. Deterministic for a given seed and day.
// Throws std::runtime_error when the file can't be written.
UserFileCounts write_user_file(const std::string& path, uint32_t records, uint32_t due, int days,
                               time_t today, uint64_t seed);

// Writes DUNMRK.CFG into `dir` naming "data", "mail", `days` and NOTICE.TXT.
void write_config(const std::string& dir, int days);

// Writes the notice text file `path` (a few hundred bytes of CR LF lines).
void write_notice(const std::string& path);

// Writes the five files of a base of `messages` messages at base path `base`
// (P.SHD, P.SDT, P.SID, P.SDA, P.SHA), numbered 1 to `messages`, each with
// one header block and a body of `body_blocks` blocks (0: one to three,
// varying). The base is consistent: status, index, headers and both tables
// agree.
void write_base(const std::string& base, uint32_t messages, uint32_t body_blocks, uint64_t seed);

// Writes a P.SDA of `entries` entries at `path`: all used (1) but the last
// `free_at_end`, which are free (0).
void write_table(const std::string& path, uint32_t entries, uint32_t free_at_end);

// Makes the base at base path `copy` hold exactly what the base at
// `pristine` holds, where `copy` is a copy of `pristine` that only had
// messages appended since (a delivery appends to every file and rewrites the
// status): every file is cut back to the pristine length, files the pristine
// base lacks are removed, and the status region is written back. A file that
// is missing or shorter is copied whole. Every file is then synced, so that
// no write-back of the restore falls into a measurement. Throws
// std::runtime_error on failure.
void restore_base(const std::string& pristine, const std::string& copy);

// Copies a whole file; throws std::runtime_error on failure.
void copy_file(const std::string& from, const std::string& to);
// Copies the five files of the base at `from` to base path `to`.
void copy_base(const std::string& from, const std::string& to);

// mkdir -p; throws on failure.
void make_dirs(const std::string& path);

}  // namespace bench
