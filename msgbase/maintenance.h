// What backup, purge and pack share inside the library: holding every lock of the protocol,
// walking the messages, finding other programs that use a base, and the
// journal through which purge and pack switch a base to its new contents.
//
// The switch. Purge and pack first write the new contents of each file they
// change beside it, as a journal file of the same base path with the
// extension's first letter N (MAIL.NID for MAIL.SID, MAIL.NDT for MAIL.SDT,
// ...), then its proof P.NCK, and put the journal on stable storage. Then
// one byte of P.SHD's
// signature is written (msgbase::kUnfinishedSignature): from then on the
// library refuses to open the base and says what to run, and a peer that
// checks the signature refuses it too. Each journal file is copied over its
// base file in place (the base files keep their inode, owner, group and
// mode; no link is followed or made), P.SHD last, the index count is set to
// the whole entries of P.SID, and the signature byte is written back. Only
// then are the journal files removed. A cut before the signature byte leaves
// the old base (and stale journal files, removed by the next run); a cut
// after it leaves a base that finish_interrupted (repair, pack or purge)
// completes from the journal, once the journal proves whole.
//
// A restore's journal also covers P.SCH: the journal file P.NCH, or, when
// the restored base has no P.SCH, the proof's line "NCH removed" (the switch
// removes P.SCH).
//
// The proof, P.NCK, is text: one line per journal file it covers,
//   EXT LENGTH CHECKSUM
// (EXT the journal file's extension, NHD, NDT, NID, NDA, NHA or NCH; LENGTH its
// length in bytes, decimal; CHECKSUM the CRC-32 of its bytes (reflected
// polynomial 0xEDB88320, initial and final value 0xFFFFFFFF) in 8
// lower-case hexadecimal digits), then the line
//   end CHECKSUM
// with the CRC-32 of every byte before that line. Each line ends in LF.
//
// Finishing trusts nothing it did not write: every journal file is opened
// without following a link and must be a regular file with one link, owned
// by the base file's owner or by the account finishing it. It applies the
// files P.NCK lists only when each has the length and checksum recorded.
// A journal without P.NCK (as earlier versions leave it) is applied only
// when it is P.NID alone (a purge's) or all five files (a pack's) with
// lengths that agree with one another and with the marked base. Any other
// journal is refused: the base, its mark and the journal stay as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/checker.h"
#include "msgbase/msgbase.h"
#include "platform/descriptor.h"

namespace msgbase::upkeep {

// ------------------------------------------------------------------ locks

// Every lock of the protocol on an open base, taken on construction in the
// protocol's order and released when the object goes (tables first): the
// status lock (a read lock on a read-only base) with the status read, then
// P.SDA and P.SHA opened with `share` (deny-all shuts out allocators) and
// read whole (a missing table is made with Create::yes, else taken as
// empty). Waits `timeout` seconds for each. Throws StepFailed.
class BaseHold {
 public:
  BaseHold(msgbase::OpenBase& base, platform::Access access, platform::Share share,
           platform::Create create, int16_t timeout);

  const msgbase::BaseStatus& status() const { return status_.status(); }
  TableFile& data_table() { return data_table_; }
  TableFile& header_table() { return header_table_; }
  // Milliseconds since the status lock was taken.
  double held_ms() const;

 private:
  std::chrono::steady_clock::time_point since_;
  StatusHold status_;
  TableFile data_table_{TableKind::data}, header_table_{TableKind::header};
};

// ------------------------------------------------------------ messages

// An inclusive range of blocks.
using BlockSpan = std::pair<uint64_t, uint64_t>;

// Reads the index entry at `pos` and the header it names into `msg` (which
// should be empty). Throws StepFailed naming the message when either can't be
// read.
void load_message(msgbase::OpenBase& base, uint32_t pos, msgbase::MessageRecord& msg);
// The bytes a loaded header's fields take: 70 + 10 per data field + 4 plus
// the length of each header field.
uint64_t header_content_length(const msgbase::MessageRecord& msg);
// The data blocks a loaded message uses, as check counts them: every block
// that one of its fields covers, once; merged spans in ascending order.
std::vector<BlockSpan> data_spans(const msgbase::MessageRecord& msg);

// ------------------------------------------------- other programs

// Whether another process has one of a base's six files open.
class OtherUsers {
 public:
  // Asks the kernel for a write lease on each existing file of the base,
  // which it grants only while no other open of the file exists (in any
  // process, any PID namespace), and lets go of it at once. A file this
  // process has open is asked about through `own` (its descriptors; -1s
  // are skipped), which must hold this process's only open of it; any other
  // file through an open of its own.
  void probe_leases(const std::string& base_path, const std::vector<int>& own);
  // Looks through the process table (/proc/PID/fd) for other processes with
  // one of the files open, and notes where the look can't be sure.
  void scan_processes(const std::string& base_path);

  // Empty when nobody else uses the base (or, with `idle`, when nobody was
  // found and the doubts are overruled); else the sentence of the refusal.
  std::string refusal(bool idle) const;

 private:
  std::vector<std::string> users_;        // "pid 412 (dunmark) has MAIL.SDT open"
  std::vector<std::string> held_unseen_;  // files the lease probe found open elsewhere
  std::vector<std::string> doubts_;
  bool leases_all_granted_ = false;
};

// ------------------------------------------------------------ journal

// The journal file of a base file: P.NHD for P.SHD and so on.
std::string journal_name(const std::string& base_path, msgbase::BaseFile file);

// The proof file of a base's journal: P.NCK.
std::string journal_proof_name(const std::string& base_path);

// One whole journal file: open for reading, with its length and checksum.
struct JournalPiece {
  msgbase::BaseFile file = msgbase::BaseFile::shd;
  bool remove = false;  // P.SCH only: the switch removes the base file (no fd)
  platform::Descriptor fd;
  uint64_t length = 0;
  uint32_t checksum = 0;  // CRC-32 of its bytes
};
using Journal = std::vector<JournalPiece>;

// A journal file being written: created fresh (a stale one is removed),
// readable by this account alone until it has the mode, owner and group of
// the base file it stands for, written from the start through a buffer.
// Throws StepFailed.
class JournalWriter {
 public:
  JournalWriter(const std::string& base_path, msgbase::BaseFile file);
  // The file `name`, taking its mode, owner and group from `original`;
  // finish() tags the piece with `file`.
  JournalWriter(std::string name, const std::string& original, msgbase::BaseFile file);
  void append(const void* bytes, size_t count);
  // Writes the buffer out, puts the file on stable storage and hands it
  // over, still open.
  JournalPiece finish();
  uint64_t length() const { return length_; }

 private:
  void drain();
  msgbase::BaseFile file_;
  std::string name_;
  platform::Descriptor fd_;
  std::vector<uint8_t> buffer_;
  uint64_t length_ = 0, written_ = 0;
  uint32_t checksum_ = 0;
};

// Writes P.NCK for the finished journal files of `journal`, puts it on
// stable storage, then the directory's entries (every journal name). Call
// before the base is marked. Throws StepFailed.
void write_journal_proof(const std::string& base_path, const Journal& journal);

// Opens the journal of a marked base for finishing and proves it (see the
// top of this file). Throws JournalRefused when it does not prove whole or
// a file of it is not to be trusted, StepFailed when a file can't be read.
// `marked` is the status in the marked P.SHD, `sid_length` P.SID's length.
Journal open_proven_journal(const std::string& base_path, const msgbase::BaseStatus& marked,
                            uint64_t sid_length);

// A journal that finishing refused: nothing was changed.
struct JournalRefused : StepFailed {};

// The open base files a switch writes through.
struct SwitchFiles {
  std::string base_path;
  int shd = -1, sdt = -1, sid = -1, sda = -1, sha = -1;
  int sch = -1;  // -1 when the base has no P.SCH (a switch that brings one creates it)
};

// The files of `base` a switch writes through, its tables as `hold` has them.
SwitchFiles switch_files(msgbase::OpenBase& base, BaseHold& hold);

// Puts the unfinished signature into P.SHD (or the proper one back) with a
// one-byte write, and syncs it. Throws StepFailed.
void mark_unfinished(const SwitchFiles& files, bool unfinished);
// Copies every file of `journal` over its base file (P.SHD last), sets
// message_count to the whole entries of P.SID, syncs each file, clears the
// unfinished signature, closes the journal, then removes the journal files
// and the proof and syncs the directory. The caller holds every lock and has
// marked the base. Throws StepFailed.
void apply_journal(const SwitchFiles& files, Journal& journal);
// Removes journal files (and the proof) left by a run cut short before its
// switch began.
void remove_stale_journal(const std::string& base_path);

// Removes what a run that failed before its switch wrote of the journal.
// Returns the note for its message: " (the base is as it was; ... were
// removed)", the files left and the command that removes them when a
// removal failed, or "" when there was nothing.
std::string discard_journal(const std::string& base_path);

// Whether P.SHD carries the unfinished signature (false when it can't be read).
bool marked_unfinished(const std::string& base_path);

// Takes the status lock (a write lock of the status region) through the
// open P.SHD `shd_fd` (named `shd`), waiting `timeout` seconds. Throws
// StepFailed. The lock goes with the descriptor.
void lock_status_waiting(int shd_fd, const std::string& shd, int16_t timeout);

// Finishes a pack, purge or restore cut short during its switch: when P.SHD carries
// the unfinished signature, takes the status lock and both tables
// (`timeout` seconds each), applies the journal once it proves whole and
// lets go again; otherwise removes stale journal files. Returns what it
// did, one line each (none when there was nothing). Throws JournalRefused
// (nothing changed) or StepFailed.
std::vector<std::string> finish_interrupted(const std::string& base_path, int16_t timeout);

// ---------------------------------------------------------- rewriting

// What purge and pack tell of reaching the base they rewrite: the fields
// of their results.
struct RewriteReport {
  std::vector<std::string>& finished;
  std::string& refusal;
  std::vector<CheckItem>& damage;
  bool& mid_switch;
  std::string& discarded;
  Failure& failure;
};

// How purge and pack reach the base they rewrite (a dry run only reads it).
// Unless a dry run: finishes a switch an earlier run was cut short in (its
// lines go to `finished`) and probes for other programs before opening.
// Opens the base and holds every lock (dry run: read-only, deny-write;
// else read-write, deny-all, tables made with `create`), waiting `timeout`
// seconds for each; unless a dry run, refuses when another program uses it,
// decided once every lock is held (UPKEEP_IN_USE; `idle` overrules mere
// doubts). Then runs the check of the held base and refuses what it calls
// damage (UPKEEP_DAMAGED), and returns what `work` returns. A failure, a
// stop or running out of memory becomes its code; one before the switch
// first removes the journal files written so far, still holding every lock
// (`discarded` says so), one during it sets `mid_switch`.
int16_t rewrite_held_base(msgbase::OpenBase& base, bool dry_run, bool idle, platform::Create create,
                          int16_t timeout, Progress& progress, const RewriteReport& report,
                          const std::function<int16_t(BaseHold&)>& work);

// ------------------------------------------------------------ packing

// What a pack of a base would change: each file's length before and after
// (SHD SDT SID SDA SHA) and whether anything at all changes.
struct PackFigures {
  uint64_t old_length[5] = {}, new_length[5] = {};
  bool changes = false;
};

// Lays out the packed base as pack does, reading the held base (which the
// check has passed) and writing nothing. Throws StepFailed.
PackFigures pack_figures(msgbase::OpenBase& base, BaseHold& hold, Progress& progress);

// ------------------------------------------------------------ copying

// Copies `length` bytes from offset `from` of `in` to offset `to` of `out`
// through `buffer`. Throws StepFailed naming the file that failed.
void copy_range(int in, const std::string& in_name, uint64_t from, int out,
                const std::string& out_name, uint64_t to, uint64_t length,
                std::vector<uint8_t>& buffer);

}  // namespace msgbase::upkeep
