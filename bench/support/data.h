// The benchmark data set: user files, a job directory, and message bases of
// any size, written directly (the library is not used to build them, so a
// base of a million messages takes seconds, not minutes).
//
// Layout under the data directory D (what `bench-gen D` writes):
//   D/scan/DUNMRK.CFG, D/scan/data/USER.DAT   65,535 users, nobody due
//   D/job/DUNMRK.CFG, D/job/data/USER.DAT     65,535 users, 1,000 due
//   D/job/NOTICE.TXT                          the notice text
//   D/base100k/MAIL.*                         a base of 100,000 messages
//   D/base1m/MAIL.*                           a base of 1,000,000 messages
// Both configurations name relative directories ("data", "mail"), so a job
// directory works wherever it lies; D/scan/mail stays empty because nobody
// is due there.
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

// Copies a whole file; throws std::runtime_error on failure.
void copy_file(const std::string& from, const std::string& to);
// Copies the five files of the base at `from` to base path `to`.
void copy_base(const std::string& from, const std::string& to);

// mkdir -p; throws on failure.
void make_dirs(const std::string& path);

}  // namespace bench
