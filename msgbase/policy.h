// The upkeep policy: which bases to back up, purge and pack, and by what rules.
//
// A policy is a small text file, one section per base:
//
//   # comment lines begin with '#'
//   [PATH]                  the base path P (relative: from the policy's directory)
//   KEY = VALUE             one setting of that base
//
// The keys: older-than DAYS, keep-newest N, to-key N, from-key N, subject TEXT
// (the purge rule, as mbtool purge takes it: older-than, keep-newest or both
// select what goes, the others narrow it); keep-from NAME, keep-to NAME,
// keep-subject TEXT (repeatable: messages kept whatever the rule); pack-when
// 10% (of the base's data and header files) or 50M (MiB a pack would give
// back); backup-dir DIR (relative: from the policy's directory) and
// keep-backups N; wait-idle SECONDS (default 0); idle yes|no (the sysop's
// word that nothing else uses the base). A PATH ends at the line's last ']';
// a '#' other than at the start of a line belongs to the value. Texts are
// UTF-8 and are kept as code page 437 bytes, as the base stores them.
//
// Parsing either accepts the whole policy or refuses it with the first fault,
// its line and what the line should hold; nothing here touches a base.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace msgbase {

// When a pack is due: a share of the base's data and header files (P.SDT
// and P.SHD) or an amount, in MiB, that the pack would give back.
struct PackWhen {
  enum class Unit : uint8_t { percent, mebibytes };
  Unit unit = Unit::percent;
  uint64_t amount = 0;

  // Whether a pack that gives back `give_back` bytes of data and header
  // files `files_length` bytes long is due. Never when it gives back nothing.
  bool due(uint64_t give_back, uint64_t files_length) const;
};

// The settings of one base. Filters and keep texts are code page 437 bytes.
struct BasePolicy {
  std::string path;  // the base path P, joined to the policy's directory
  int line = 0;      // the line of its [PATH]
  std::optional<uint32_t> older_than_days;
  std::optional<uint32_t> keep_newest;
  std::optional<uint16_t> to_key, from_key;
  std::optional<std::string> subject;
  std::vector<std::string> keep_from, keep_to, keep_subject;
  std::optional<PackWhen> pack_when;
  std::optional<std::string> backup_dir;  // joined to the policy's directory
  std::optional<uint32_t> keep_backups;
  uint32_t wait_idle_seconds = 0;
  bool idle = false;

  // Whether the section purges: it has older-than, keep-newest or both.
  bool purges() const { return older_than_days || keep_newest; }
};

struct Policy {
  std::vector<BasePolicy> bases;  // in the order of the file
};

// Why a policy was refused: `line` (1-based; 0 when about the file as a
// whole) and a sentence saying what is wrong and what the line should hold.
struct PolicyError {
  int line = 0;
  std::string message;
};

// Parses the text of a policy. Relative paths are joined to `directory`
// (nothing joined when it is empty). False, with `error` and `policy` left
// empty, when the policy is malformed: a line that is not a section, a
// setting or a comment; a setting before any section; a section without a
// path, or naming a base an earlier section names; an unknown key or a bad
// value; a key other than the keep texts given twice in a section; filters
// or keep texts without older-than or keep-newest; keep-backups without
// backup-dir; a policy without a section.
bool parse_policy(std::string_view text, const std::string& directory, Policy& policy,
                  PolicyError& error);

// Reads and parses the policy file at `file` (a regular file of at most
// 1 MiB), relative paths taken from the file's directory. False, with
// `error`, when the file can't be read (line 0, "can't read F: why") or is
// malformed as for parse_policy. Reads only.
bool read_policy(const std::string& file, Policy& policy, PolicyError& error);

// Refuses two sections whose P.SHD is one file (the same base reached by two
// spellings of its path, or through a link): false, with `error` naming the
// later section's line and the earlier one. A base whose P.SHD is missing is
// not compared. Reads file metadata only.
bool check_distinct_bases(const Policy& policy, PolicyError& error);

}  // namespace msgbase
