// Upkeep of a message base: check, repair, backup, restore, purge and pack,
// and the sentences of their refusals and failures.
//
// Each operation takes the base path P (the files are P.SHD, P.SDT, ...),
// an options structure and a result structure, and returns one of the
// UPKEEP_* codes. Nothing here prints or exits: what an operation found or
// did is in its result, and why it failed is in the result's `failure`
// (msgbase/failure.h; `describe` gives the sentence). The caller must not
// have the base open itself while an operation that rewrites it (repair,
// purge, pack) runs: another open of the base is another program using it.
//
// Options and selections begin with their size, which the caller leaves as
// the default (sizeof the structure it was built with): later fields can be
// added at the end without breaking callers built against an older header.
//
// Waits follow the library's rule (msgbase/msgbase.h): each wait for the
// status lock or a table lasts up to `timeout` seconds; an operation that
// runs out of time fails with the failure naming the file held.
//
// Progress: an operation that may take long calls `progress` (when set)
// with the phase it is in, how much of it is done and the total, at the
// start and end of each phase and, between, as the work goes on but not
// more often than every 1,024 messages (or entries) or 1 MiB. A callback that returns non-zero asks
// the operation to stop: it stops at once, leaves the base as it was before it began (or, where its
// comment says so, sound) and returns UPKEEP_STOPPED. The callback may not
// use the base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/failure.h"
#include "msgbase/msgbase.h"

namespace msgbase {

// ----------------------------------------------------------------- results

enum : int16_t {
  UPKEEP_OK = 0,
  UPKEEP_FAILED = 1,         // could not run, or failed part-way: `failure` says why
  UPKEEP_DAMAGED = 2,        // damage found (repair: left unmended; pack, purge: refused;
                             // backup: in the copy): the result's items list it
  UPKEEP_IN_USE = 3,         // refused: another program uses the base, or its absence
                             // can't be made sure of (`refusal` says which)
  UPKEEP_STOPPED = 4,        // the progress callback asked to stop
  UPKEEP_SAME_BASE = 5,      // backup: the destination is the base itself
  UPKEEP_DEST_EXISTS = 6,    // backup without `force`: `refusal` names the file there
  UPKEEP_NO_MEMORY = 7,      // ran out of memory (as UPKEEP_FAILED for what it leaves)
  UPKEEP_NETWORK_LOCKS = 8,  // repair, backup: the base's (backup: the destination's)
                             // directory lies on a network file system whose locks do
                             // not stay on this host; `refusal` says which; nothing written
  UPKEEP_NO_ROOM = 9,        // restore: the disk lacks the room for what it writes; nothing
                             // written (`needed` and `available` say how much)
};

// ---------------------------------------------------------------- progress

enum UpkeepPhase : uint32_t {
  PHASE_CHECK = 1,            // messages analysed, of those the status counts
  PHASE_PURGE_SELECT = 2,     // messages read to choose those that go
  PHASE_PURGE_JOURNAL = 3,    // index entries written to the journal
  PHASE_PACK_PLAN = 4,        // messages laid out
  PHASE_PACK_JOURNAL = 5,     // bytes written to the journal
  PHASE_BACKUP_COPY = 6,      // bytes copied
  PHASE_BACKUP_VERIFY = 7,    // messages of the copy read back
  PHASE_RESTORE_JOURNAL = 8,  // bytes of the copy written to the journal
  PHASE_INFO_READ = 9,        // messages read for their numbers and import times
};

struct UpkeepProgress {
  uint32_t size = sizeof(UpkeepProgress);
  uint32_t phase = 0;  // an UpkeepPhase
  uint64_t done = 0;
  uint64_t total = 0;
};

// Called with the progress and the caller's pointer; non-zero asks to stop.
using UpkeepProgressFn = int (*)(const UpkeepProgress* progress, void* user);

// ------------------------------------------------------------------- check

// What a problem is. Damage: something on disk lies or would be overwritten
// by the next add. Leak: blocks or index entries reserved that nothing
// counted refers to, as an interrupted or failed add leaves them; they waste
// space and nothing else. In flight: blocks a writer has reserved and is
// still writing into (msgbase/in_flight.h); they become a message's.
enum class CheckKind : uint8_t { damage, leak, in_flight };

// Stable codes of the problems: their values never change.
enum CheckCode : uint16_t {
  // damage
  CHECK_BASE_HEADER_LENGTH = 1,     // the base header's header length is not 32
  CHECK_HEADER_BASE = 2,            // header_base overlaps the status region
  CHECK_COUNT_PAST_INDEX = 3,       // the status counts more messages than P.SID holds
  CHECK_INDEX_UNREADABLE = 4,       // an index entry can't be read
  CHECK_NUMBER_ZERO = 5,            // a message numbered 0
  CHECK_NUMBER_PAST_LAST = 6,       // a number above the status's last number
  CHECK_NUMBERS_NOT_ASCENDING = 7,  // a number not above the one before it
  CHECK_HEADER_MISPLACED = 8,       // a header offset not on a header block
  CHECK_HEADER_UNREADABLE = 9,      // a header that can't be read
  CHECK_HEADER_NUMBER = 10,         // a header numbered otherwise than its index entry
  CHECK_HEADER_FIELDS_LONG = 11,    // header fields longer than the header's length
  CHECK_HEADER_MARKED_FREE = 12,    // header blocks in use marked free in P.SHA
  CHECK_HEADER_PAST_TABLE = 13,     // header blocks in use past the end of P.SHA
  CHECK_HEADER_SHARED = 14,         // header blocks two messages claim
  CHECK_HEADER_FILL = 15,           // non-zero bytes after a header in its last block
  CHECK_DATA_UNALIGNED = 16,        // a data offset not a multiple of 256
  CHECK_DATA_PAST_FILE = 17,        // a data field past the end of P.SDT
  CHECK_DATA_PAST_TABLE = 18,       // data blocks in use that P.SDA does not describe
  CHECK_DATA_TABLE_ODD = 19,        // P.SDA ends in half an entry
  CHECK_DATA_UNDERCOUNTED = 20,     // data blocks counted less often than used
  CHECK_DATA_FILL = 21,             // non-zero bytes after a message's data in its last block
  CHECK_HEADER_TABLE_VALUES = 22,   // P.SHA entries other than 0 and 1
  // leaks
  CHECK_INDEX_EXTRA = 101,       // P.SID entries beyond the index count
  CHECK_INDEX_PARTIAL = 102,     // a partial P.SID entry beyond the index count
  CHECK_DATA_UNUSED = 103,       // data blocks marked used that no message uses
  CHECK_DATA_OVERCOUNTED = 104,  // data blocks counted more often than used
  CHECK_HEADER_UNUSED = 105,     // header blocks marked used that no message uses
  // in flight
  CHECK_DATA_IN_FLIGHT = 201,  // data blocks a writer has reserved and marked in flight
};

// One problem. The positions and numbers are those of the message it
// concerns and, for a clash, of the other message (-1 and 0 where there is
// none); `first` and `last` the blocks, entries or byte offset it concerns,
// as its code says (its sentence says them in words).
struct CheckItem {
  CheckKind kind = CheckKind::damage;
  uint16_t code = 0;      // a CheckCode
  bool mendable = false;  // damage that repair's rebuild of the tables mends
  int64_t position = -1;  // index position of the message concerned
  uint32_t number = 0;    // its number
  int64_t other_position = -1;
  uint32_t other_number = 0;
  uint64_t first = 0, last = 0;
  std::string sentence;  // "message 7 (position 3): its header is numbered 9"
};

struct CheckOptions {
  uint32_t size = sizeof(CheckOptions);
  int16_t timeout = 10;
  UpkeepProgressFn progress = nullptr;
  void* user = nullptr;
};

struct CheckResult {
  uint32_t messages = 0;         // index entries checked: min(message_count, whole entries)
  std::vector<CheckItem> items;  // damage first, then leaks, then in-flight reservations
  Failure failure;

  size_t count(CheckKind kind) const;
  bool damaged() const { return count(CheckKind::damage) > 0; }
};

// A read-only check of the base at `path`: opened for reading only (read
// permission is enough; nothing is created or written). Reads the status,
// both tables and the files' lengths under a read lock of the status region
// with P.SDA and P.SHA open shared, lets them go, and analyses the messages
// that status counts without holding anything, so a writer waits only for
// those first reads; taken again (three times at most) when the base was
// rewritten meanwhile. UPKEEP_OK (damage found or not: see the items),
// UPKEEP_FAILED or UPKEEP_STOPPED.
//   Locks: the status region's read lock and P.SDA, P.SHA deny-write, only
//   for those reads. Waits: up to `timeout` seconds for each. On failure:
//   nothing was written; the result holds no items.
int16_t check_base(const std::string& path, const CheckOptions& options, CheckResult& result);

// ------------------------------------------------------------------ repair

struct RepairOptions {
  uint32_t size = sizeof(RepairOptions);
  int16_t timeout = 10;
  bool dry_run = false;  // only say what would change; reads only
  // The sysop's word that no other program writes the base: data blocks no
  // message uses and no writer marks in flight are freed (else kept, since
  // a writer that does not mark its reservations may be between its steps).
  bool idle = false;
  UpkeepProgressFn progress = nullptr;
  void* user = nullptr;
};

struct RepairResult {
  std::vector<std::string> finished;  // a pack or purge cut short, finished first
  std::vector<std::string> changes;   // made (dry run: that would be made), one sentence each
  std::vector<std::string> kept;      // excess counts left as they are, and why
  std::vector<CheckItem> damage;      // damage repair does not mend (nothing changed)
  std::string refusal;                // UPKEEP_NETWORK_LOCKS
  bool part_way = false;              // failed after it had begun to change the base
  Failure failure;
};

// Mends what the library's own order of writes can leave behind (leaked
// blocks, counts that differ from the headers, unfinished index entries, a
// status that lags behind the index) and nothing more. First finishes a
// pack or purge cut short during its switch. Holds the status lock and
// P.SDA and P.SHA deny-all for the whole repair (a dry run only while it
// reads a snapshot, as check) and rebuilds both tables from the headers.
// Other damage is listed and nothing is changed: UPKEEP_DAMAGED. Changes are
// written in place, in an order that leaves every state between them one
// that check reads as sound, each file synced before the locks go; a repair
// that fails part-way (`part_way`) leaves the base as check reads it, at
// worst with the leaks it had. A stop is honoured only before the first
// change. Unless a dry run, a base on a network file system whose locks do
// not stay on this host is refused first (UPKEEP_NETWORK_LOCKS). UPKEEP_OK,
// UPKEEP_DAMAGED, UPKEEP_FAILED or UPKEEP_STOPPED.
//   Locks: the status lock and P.SDA, P.SHA deny-all for the whole repair
//   (a dry run: as check_base). Waits: up to `timeout` seconds for each.
//   On failure: nothing changed, or (`part_way`) a base check reads as it
//   did, at worst with its leaks.
int16_t repair_base(const std::string& path, const RepairOptions& options, RepairResult& result);

// ------------------------------------------------------------------ backup

struct BackupOptions {
  uint32_t size = sizeof(BackupOptions);
  int16_t timeout = 10;
  bool force = false;  // replace a base at the destination
  UpkeepProgressFn progress = nullptr;
  void* user = nullptr;
};

struct BackupResult {
  uint32_t messages = 0;
  uint64_t bytes[6] = {};      // copied, per file in BaseFile order (SHD SDT SID SDA SHA SCH)
  double longest_hold_ms = 0;  // the longest hold of the base's locks
  int holds = 0;
  int attempts = 0;
  std::vector<CheckItem> copy_items;  // the check of the copy
  std::string refusal;       // UPKEEP_DEST_EXISTS: the file in the way; UPKEEP_NETWORK_LOCKS: why
  bool base_opened = false;  // a failure came after the base was opened
  // A failure of the copy: what became of the copy's files written so far,
  // to follow the failure's sentence (" (the partial copy was removed)").
  std::string discarded;
  Failure failure;
};

// A consistent copy of the base at `path`, which programs may be using,
// as the base `dest`. Takes the status region, both tables and which
// reservations are in flight under a read lock of the status region with
// P.SDA and P.SHA deny-all; copies the files without locks; then under the
// same locks compares the table entries of every block the copied messages
// use, starting again (three attempts in all) when one was released
// meanwhile. Each hold lasts as long as reading the tables takes, not the
// copy. The copy's files and directory are synced and the copy is checked
// (copy_items): UPKEEP_DAMAGED when that finds damage. Refuses a destination
// that is the base itself (UPKEEP_SAME_BASE), one on a network file system
// whose locks do not stay on this host (UPKEEP_NETWORK_LOCKS) and, without
// `force`, one where any file of a base exists (UPKEEP_DEST_EXISTS). On a failure or a stop the
// copy's files it wrote are removed; the base is never written.
//   Locks: the status region's read lock and P.SDA, P.SHA deny-all, twice
//   per attempt, each time for as long as the tables take to read; P.SCH
//   deny-all while it is copied. Waits: up to `timeout` seconds for each.
//   On failure: the base untouched, the copy's files removed (`discarded`).
int16_t backup_base(const std::string& path, const std::string& dest, const BackupOptions& options,
                    BackupResult& result);

// ------------------------------------------------------------- kept backups

// A kept copy of base P (its file name NAME) in directory D is the base
// D/NAME-YYYYMMDD-HHMMSSZ (the time of the copy in UTC) and, beside its
// files, D/NAME-YYYYMMDD-HHMMSSZ.ORG: one line, the absolute path of the base
// it was made from, ending in LF. Copies of one base are those whose .ORG
// names the same path; ordered by name, the oldest come first.

struct KeptBackupOptions {
  uint32_t size = sizeof(KeptBackupOptions);
  int16_t timeout = 10;
  uint32_t keep = 0;  // after a copy that checks clean, keep this many copies of
                      // the base (the new one included); 0 keeps every copy
  UpkeepProgressFn progress = nullptr;
  void* user = nullptr;
};

struct KeptBackupResult {
  std::string copy;                  // the new copy's base path (D/NAME-YYYYMMDD-HHMMSSZ)
  std::string origin;                // the absolute path of the base, as the copy records it
  BackupResult backup;               // what backup_base said of the copy
  std::vector<std::string> removed;  // copies of the same base removed, oldest first
  std::vector<std::string> kept;     // copies of the same base left, oldest first
  // Copies named like the base's that another base made (or that record no
  // base): left alone, "D/NAME-... (a copy of /other/NAME)".
  std::vector<std::string> others;
  std::string left;  // files of an old copy that could not be removed, and why
  Failure failure;   // UPKEEP_FAILED before or after backup_base
};

// Takes a copy of the base at `path` into `directory` (which must exist) as
// backup_base does, named by the calendar clock (platform::now): when a
// copy of that second exists it waits for the next (five seconds at most).
// Then records its origin (.ORG, synced). Only after a copy that checked
// clean, with `keep`, removes the oldest copies of the same base beyond
// `keep`, each file by name (a name that does not match the pattern exactly
// is never touched). A copy that fails, or whose check finds damage, removes
// none. Returns backup_base's code (UPKEEP_DAMAGED for an unclean copy), or
// UPKEEP_FAILED when naming or recording the copy or removing an old one
// failed (`failure`; the new copy stays when only a removal failed).
int16_t kept_backup(const std::string& path, const std::string& directory,
                    const KeptBackupOptions& options, KeptBackupResult& result);

// The absolute path of the base at `path` as a copy records it: its
// directory resolved (links followed), then its file name. "" when the
// directory can't be resolved.
std::string base_origin(const std::string& path);

// The origin a copy records (its .ORG), or "" when it records none.
std::string copy_origin(const std::string& copy);

// The kept copies of the base at `path` in `directory` (those whose .ORG
// names the base), oldest first, into `copies`: what kept_backup would
// count. Reads only. UPKEEP_OK, or UPKEEP_FAILED when the directory can't
// be read (`failure`).
int16_t kept_copies(const std::string& path, const std::string& directory,
                    std::vector<std::string>& copies, Failure& failure);

// ----------------------------------------------------------------- restore

struct RestoreOptions {
  uint32_t size = sizeof(RestoreOptions);
  int16_t timeout = 10;
  bool dry_run = false;  // check the copy and say what the restore would do; writes nothing
  bool idle = false;     // overrule doubts about other programs (none was found)
  bool discard = false;  // don't keep the replaced files
  UpkeepProgressFn progress = nullptr;
  void* user = nullptr;
};

struct RestoreResult {
  bool base_existed = false;   // P.SHD was there, at least as long as its status region
  bool copy_history = false;   // the copy has P.SCH (else the base's is removed)
  uint32_t copy_messages = 0;  // the messages the copy counts
  uint32_t copy_last_number = 0;
  uint32_t base_messages = 0;  // the index entries of the replaced base that were read
  bool base_readable = true;   // false: its index could not be read whole
  // Messages of the replaced base whose numbers the copy does not hold: how
  // many, the lowest and highest number, and how many of them are numbered
  // after the copy's last number (posted since the copy was taken).
  uint32_t lost = 0, lost_first = 0, lost_last = 0, lost_since_copy = 0;
  std::string copy_origin;             // what the copy records of its base, "" when nothing
  std::string replaced_copy;           // where the replaced files were kept (a base path), or ""
  uint64_t needed = 0, available = 0;  // bytes the restore writes beside the base; free
  std::vector<CheckItem> copy_items;   // the check of the copy
  std::vector<std::string> finished;   // a restore cut short earlier, finished first
  std::string refusal;                 // UPKEEP_IN_USE, UPKEEP_NETWORK_LOCKS
  bool mid_switch = false;             // failed during its switch: run repair to complete it
  std::string discarded;               // a failure before the switch: what became of its files
  Failure failure;
};

// Replaces the base at `path` (which need not exist: a P.SHD shorter than
// its status region counts as none) by the copy at `copy`.
// Checks the copy first (check_base) and refuses one with damage
// (UPKEEP_DAMAGED, copy_items). Refuses a base whose directory lies on a
// network file system whose locks do not stay on this host
// (UPKEEP_NETWORK_LOCKS). Unless a dry run, finishes a pack, purge or
// restore of the base cut short during its switch (`finished`; a journal
// that does not prove whole fails, nothing changed). Once it holds the
// status lock, both tables and P.SCH of the base deny-all (`timeout`
// seconds each), refuses a base another
// both tables of the base deny-all (`timeout` seconds each), a base another
// process has open (UPKEEP_IN_USE, decided as pack does; `idle` overrules
// mere doubts). Measures what it would lose (the lost figures) and the room
// it needs: the journal, the replaced files' copy and the growth of the base
// files, against the free space of the base's directory (UPKEEP_NO_ROOM).
// Unless `discard`, copies the base's files as they are to
// P-replaced-YYYYMMDD-HHMMSSZ (a base of its own, with its .ORG). Then
// switches the copy's files in through the journal of pack, P.SCH included
// (P.SCH removed when the copy has none): a cut leaves the old base or the
// restored one, or a marked base that repair completes. Existing base files
// keep their inode, owner, group and mode; files the base lacked get those
// of P.SHD (a base that did not exist: 0666 less the umask). A dry run holds
// no lock, writes nothing and stops after the figures. A failure before the
// switch removes what it wrote (`discarded` says so); one during it sets
// `mid_switch`. The caller must not have the base open. UPKEEP_OK,
// UPKEEP_DAMAGED, UPKEEP_IN_USE, UPKEEP_NO_ROOM, UPKEEP_SAME_BASE (the copy
// is the base), UPKEEP_NETWORK_LOCKS, UPKEEP_STOPPED or UPKEEP_FAILED.
int16_t restore_base(const std::string& copy, const std::string& path,
                     const RestoreOptions& options, RestoreResult& result);

// ------------------------------------------------------------------- purge

// An inclusive range of message numbers (a single number: first == last).
struct NumberRange {
  uint32_t first = 0, last = 0;
};

// Which messages go. Messages are first narrowed by key, subject and number
// (every criterion set must hold); of those, the ones imported before
// `imported_before` go (by_age), and the `keep_newest` newest (by imported
// time, then number) stay (by_count). At least one of by_age, by_count and
// the numbers must be set. Last, a message that a keep rule matches stays
// whatever the rest say: its sender is one of `keep_from`, its recipient one
// of `keep_to` or its subject one of `keep_subject` (exact code page 437
// bytes, as `subject`).
struct PurgeSelection {
  uint32_t size = sizeof(PurgeSelection);
  bool by_to_key = false;
  uint16_t to_key = 0;
  bool by_from_key = false;
  uint16_t from_key = 0;
  const char* subject = nullptr;  // code page 437 bytes, NUL-terminated; nullptr: any
  bool by_age = false;
  int64_t imported_before = 0;  // seconds since 1970 (UTC)
  bool by_count = false;
  uint64_t keep_newest = 0;
  // Only the messages whose number lies in one of these ranges (in any
  // order; overlaps allowed); none: any number.
  const NumberRange* numbers = nullptr;
  uint32_t number_ranges = 0;
  // Keep rules: arrays of NUL-terminated code page 437 texts.
  const char* const* keep_from = nullptr;
  uint32_t keep_from_count = 0;
  const char* const* keep_to = nullptr;
  uint32_t keep_to_count = 0;
  const char* const* keep_subject = nullptr;
  uint32_t keep_subject_count = 0;
};

struct PurgeOptions {
  uint32_t size = sizeof(PurgeOptions);
  int16_t timeout = 10;
  bool dry_run = false;  // only say what would go; reads only
  bool idle = false;     // overrule doubts about other programs (none was found)
  UpkeepProgressFn progress = nullptr;
  void* user = nullptr;
};

// A message that goes; its texts as stored (code page 437).
struct PurgedMessage {
  uint32_t position = 0;
  uint32_t number = 0;
  uint32_t imported_time = 0;
  std::string from, to, subject;
};

struct PurgeResult {
  std::vector<std::string> finished;  // a pack or purge cut short, finished first
  uint32_t messages_before = 0;
  std::vector<PurgedMessage> removed;  // (dry run: that would go) in index order
  uint64_t data_blocks_freed = 0, header_blocks_freed = 0;  // (dry run: that would be)
  std::vector<CheckItem> damage;  // UPKEEP_DAMAGED: what check calls damage
  std::string refusal;            // UPKEEP_IN_USE
  bool mid_switch = false;        // failed during its switch: run repair to complete it
  // A failure before the switch: what became of the journal files written so
  // far, to follow the failure's sentence (" (the base is as it was; ...)").
  std::string discarded;
  Failure failure;
  // The numbers asked for (PurgeSelection::numbers) that no message of the
  // base has, as ascending ranges.
  std::vector<NumberRange> numbers_absent;
  uint32_t kept_by_rule = 0;  // messages a keep rule kept that would else have gone
};

// Removes the selected messages from a base no other program has open. A
// selection by no age, no count and no numbers is refused before anything is
// opened (UPKEEP_FAILED, Step::empty_selection). See
// pack_base for what it finishes first, how it decides "in use", the locks
// and the refusal of damage. The kept index entries are written as a journal
// and switched in under the unfinished signature (P.SID rewritten in place,
// message_count set to the entries kept, last_number kept); only then are
// the removed messages' blocks released in the tables, so a cut before that
// leaves leaks that repair frees, never a block in use marked free. A
// failure or stop before the switch leaves the base as it was; one during
// it (`mid_switch`) leaves a base that repair, purge or pack completes.
//   Locks, waits: as pack_base. On failure: before the switch the base as
//   it was and the journal removed (`discarded`); during it (`mid_switch`)
//   a marked base that repair, purge or pack completes; after it the new
//   base, at worst with leaks.
int16_t purge_base(const std::string& path, const PurgeSelection& selection,
                   const PurgeOptions& options, PurgeResult& result);

// -------------------------------------------------------------------- pack

struct PackOptions {
  uint32_t size = sizeof(PackOptions);
  int16_t timeout = 10;
  bool dry_run = false;  // only say what would be given back; reads only
  bool idle = false;     // overrule doubts about other programs (none was found)
  UpkeepProgressFn progress = nullptr;
  void* user = nullptr;
};

struct PackResult {
  std::vector<std::string> finished;  // a pack or purge cut short, finished first
  uint32_t messages = 0;
  bool changes = false;  // the base was (dry run: would be) rewritten
  // Lengths before and after, per file in BaseFile order (SHD SDT SID SDA SHA).
  uint64_t old_length[5] = {}, new_length[5] = {};
  std::vector<CheckItem> damage;  // UPKEEP_DAMAGED: what check calls damage
  std::string refusal;            // UPKEEP_IN_USE
  bool mid_switch = false;        // failed during its switch: run repair to complete it
  // A failure before the switch: what became of the journal files written so
  // far, to follow the failure's sentence (" (the base is as it was; ...)").
  std::string discarded;
  Failure failure;
};

// Rewrites a base no other program has open so that P.SDT and P.SHD hold
// only the blocks of its messages, in index order, with no free block
// between. Unless a dry run, it first finishes a pack or purge cut short
// during its switch (`finished`), then holds every lock of the protocol for
// its whole run (the status lock, P.SDA and P.SHA deny-all, waiting
// `timeout` seconds for each; a dry run opens the base read-only and holds
// the tables deny-write) and refuses while another process has a file of
// the base open (UPKEEP_IN_USE; `idle` overrules mere doubts). It refuses
// exactly what check_base calls damage (UPKEEP_DAMAGED, nothing changed).
// The new files are written as a journal beside the base and switched in
// under the unfinished signature: the base files are rewritten in place and
// keep their inode, owner, group and mode. A base already packed is left
// alone, byte for byte. A failure or stop before the switch leaves the base
// as it was and removes the journal; one during it (`mid_switch`) leaves a
// base that repair, purge or pack completes.
//   Locks: every lock of the protocol (the status lock, P.SDA and P.SHA
//   deny-all; a dry run: the status region's read lock, the tables
//   deny-write) for the whole run. Waits: up to `timeout` seconds for each.
//   On failure: before the switch the base as it was and the journal
//   removed (`discarded`); during it (`mid_switch`) a marked base that
//   repair, purge or pack completes.
int16_t pack_base(const std::string& path, const PackOptions& options, PackResult& result);

// ------------------------------------------------------------------ in use

// Whether another program uses the base at `path`, judged as purge and pack
// judge it before they rewrite a base (the process table, and a write lease
// asked for on each file of the base): "" when nobody does or, with `idle`,
// when nobody was seen and only doubts remain; else the sentence purge and
// pack refuse with ("the base is in use: pid 412 (bbs) has MAIL.SDT open
// ..."). Opens the base's files only to ask for a lease; takes no lock,
// changes nothing and does not wait.
std::string base_users(const std::string& path, bool idle);
// -------------------------------------------------------------------- info

struct InfoOptions {
  uint32_t size = sizeof(InfoOptions);
  int16_t timeout = 10;
  UpkeepProgressFn progress = nullptr;
  void* user = nullptr;
};

struct InfoResult {
  // Per file in BaseFile order (SHD SDT SID SDA SHA SCH): whether it exists
  // and its length in bytes.
  bool exists[6] = {};
  uint64_t bytes[6] = {};
  // Marked unfinished: a pack or purge was cut short during its switch
  // (repair completes it). Nothing but the files' lengths is read then.
  bool part_way = false;
  uint32_t messages = 0;     // the status's message count
  uint32_t last_number = 0;  // the status's last number
  // Of the messages whose index entry and header could be read: the lowest
  // and highest number, the earliest and latest import time (seconds since
  // 1970, UTC); all 0 when there are none.
  uint32_t lowest_number = 0, highest_number = 0;
  uint32_t oldest_imported = 0, newest_imported = 0;
  // What pack would give back, per file (SHD SDT SID SDA SHA; negative
  // where a file would grow), and in all (the files that shrink), as
  // pack_base computes it; known only when check finds no damage.
  bool give_back_known = false;
  int64_t give_back[5] = {};
  uint64_t give_back_total = 0;
  std::vector<CheckItem> items;  // what check_base finds, in its order
  Failure failure;
};

// The facts of the base at `path`, read-only as pack's dry run: opened for
// reading only, holding the status read lock and P.SDA and P.SHA deny-write
// (so writers wait) while it checks the base, reads every message's index
// entry and header, and lays out a pack. Nothing is created or written.
// UPKEEP_OK (damage found or not: see the items), UPKEEP_FAILED or
// UPKEEP_STOPPED.
int16_t info_base(const std::string& path, const InfoOptions& options, InfoResult& result);

// --------------------------------------------------------------- sentences

// Who a refusal's sentence speaks to: a sysop at mbtool's command line
// (options named "--force") or a program through the C interface (members
// of its options named "force").
enum class Audience : uint8_t { command_line, program };

// Why check_base (code other than UPKEEP_OK) could not check `path`: "can't
// check P: <describe>", "can't check P: out of memory", "stopped checking P
// as the progress callback asked".
std::string check_not_done_sentence(const std::string& path, int16_t code,
                                    const CheckResult& result);

// Why repair_base (code other than UPKEEP_OK) did not repair `path`: "can't
// repair P: ..." (naming what a failure part-way leaves), for
// UPKEEP_DAMAGED "can't repair P: 2 problems of damage that repair does not
// mend; nothing changed".
std::string repair_not_done_sentence(const std::string& path, int16_t code,
                                     const RepairResult& result);

// Why purge_base or pack_base (`verb` "purge" or "pack"; code other than
// UPKEEP_OK) did not run on `path`, from its result's failure, refusal,
// mid_switch and discarded: "can't VERB P: <describe>" (naming repair when
// it stopped mid-switch), "can't VERB P: <refusal>", "won't VERB P: it is
// damaged (...)", "stopped VERBing P as the progress callback asked".
std::string rewrite_not_done_sentence(const std::string& verb, const std::string& path,
                                      int16_t code, const Failure& failure,
                                      const std::string& refusal, bool mid_switch,
                                      const std::string& discarded);

// Why backup_base (code other than UPKEEP_OK and UPKEEP_DAMAGED) did not
// take the copy of `path` at `dest`: "can't back up P onto itself", "won't
// back up to D: D.SHD exists (give --force ...)", "can't back up P to D:
// <describe> (the partial copy was removed)", ...
std::string backup_not_done_sentence(const std::string& path, const std::string& dest, int16_t code,
                                     const BackupResult& result, Audience audience);

// Why kept_backup (code other than UPKEEP_OK and UPKEEP_DAMAGED) made no
// copy, or failed after it: its own failure ("can't back up P into D: ...")
// or backup_base's.
std::string kept_backup_not_done_sentence(const std::string& path, const std::string& directory,
                                          int16_t code, const KeptBackupResult& result,
                                          Audience audience);

// The copy at `dest` checked unclean (UPKEEP_DAMAGED): "the copy at D is not
// sound: <first damage>", and " (and more, listed above)" (the command line)
// or " (and more, listed in the report)" (a program) when there is more.
std::string copy_damaged_sentence(const std::string& dest, const std::vector<CheckItem>& items,
                                  Audience audience);

// Why restore_base (code other than UPKEEP_OK) did not restore `path` from
// `copy`: "can't restore P from C: ..." or "won't restore P from C: the copy
// is damaged (...); nothing changed".
std::string restore_not_done_sentence(const std::string& copy, const std::string& path,
                                      int16_t code, const RestoreResult& result, Audience audience);

// What a restore of `path` loses against the base it replaces, to follow
// "the restore ": "loses no message of P", "loses 3 messages of P that the
// copy does not hold (numbers 8 to 10), ...", "P did not exist: ...".
std::string restore_loss_sentence(const std::string& path, const RestoreResult& result);

// ------------------------------------------------------------- opening

// Opens the existing base at base.path with base_open, after making sure
// that P.SHD, P.SDT and P.SID exist (base_open would create them). False
// with the failure in base.failure ("can't open /b/MAIL.SID: No such file
// or directory").
bool base_open_existing(OpenBase& base, int16_t timeout);

// Reads the status under the status lock, taken (waiting `timeout` seconds)
// and released here. False with the failure in base.failure.
bool base_read_status_briefly(OpenBase& base, BaseStatus& status, int16_t timeout);

}  // namespace msgbase
