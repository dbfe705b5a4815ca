// The message-base library: open a base, lock its status, build messages,
// allocate blocks, add messages, read them back, create a base, keep a CRC
// history. Nothing here prints; every operation returns a small code, and
// one that fails also leaves the reason in `OpenBase::failure`
// (msgbase/failure.h), which `describe` turns into a sentence.
//
// Each table of codes below belongs to the operations its comment names,
// and tables share values (1 is FREE_DATA_SEEK, FREE_HEADER_FAILED and
// ADD_REFS_READ alike). An operation whose result may come from more than
// one table says which in its own comment; where two of them give one value
// the failure record tells them apart: its step differs, so `describe`
// always gives a sentence of its own to each.
//
// Lock protocol towards other programs (see platform/file.h for the forms):
//   * P.SHD, P.SDT and P.SID are opened deny-none;
//   * the status region (bytes 0-31 of P.SHD) is locked around every status
//     change, and `base_add_message` holds it for the whole add;
//   * P.SDA and P.SHA are opened deny-all around an allocation, so only one
//     program allocates at a time;
//   * P.SCH is opened deny-all while the history is looked up and updated;
//   * a reader may lock the 70-byte fixed header of one message.
// Waits follow one rule (platform/retry.h): retry while another program
// holds the file or region, sleeping 1 ms, then twice as long each time up to
// 32 ms, until a time-out in whole seconds has passed; at least one attempt
// is always made. Any other error ends the wait at once.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/failure.h"
#include "msgbase/format.h"
#include "platform/stream.h"

namespace msgbase {

// ---------------------------------------------------------------- open base

// A message base as one program has it open. One process may hold several;
// each conflicts with the others exactly as separate programs do.
struct OpenBase {
  std::string path;                                // the base path P, set before base_open
  std::shared_ptr<platform::Stream> header;        // P.SHD
  std::shared_ptr<platform::Stream> data;          // P.SDT
  std::shared_ptr<platform::Stream> index;         // P.SID
  std::shared_ptr<platform::Stream> data_alloc;    // P.SDA, only around an allocation
  std::shared_ptr<platform::Stream> header_alloc;  // P.SHA, only around an allocation
  // Set by base_open_read_only: the three main files are open for reading
  // only, and the status and header locks are read (shared) locks.
  bool read_only = false;
  // Why the last operation on this base that failed did so; read it after a
  // failing result (a success does not clear it).
  Failure failure;

  // Whether adding a message makes it durable. On (the default), before the
  // status write that publishes a message every base file written for it
  // since its last sync (P.SDT, P.SHD, P.SID, and P.SDA and P.SHA when their
  // tables are closed) is put on stable storage with fdatasync, and P.SHD
  // again after that write, before the add reports success; a sync that
  // fails fails the add. So a power cut at any moment leaves at worst
  // reserved blocks nobody uses, and every message reported as added is
  // whole afterwards. Base creation, the CRC history and the creation of
  // base files follow the same setting (base_open, base_create,
  // crc_history_add).
  //
  // Off, nothing is synced: much faster for bulk work, but a power cut (or
  // a crash of the machine, not only of the program) may then lose or damage
  // recently added messages: a status that counts a message whose header,
  // index entry or body never reached the disk, or lost allocation marks
  // that let a later add overwrite a message. A program that turns it off
  // should sync the files itself when the bulk work is done.
  bool sync = true;

  // The base files written through this OpenBase since they were last
  // synced, one bit per BaseFile. The library keeps it; a program that
  // writes a message's data into P.SDT through `data` itself marks P.SDT,
  // so that base_add_message syncs it before publishing the message.
  uint8_t unsynced = 0;
  void mark_unsynced(BaseFile file) { unsynced |= bit(file); }
  bool is_unsynced(BaseFile file) const { return (unsynced & bit(file)) != 0; }
  void mark_synced(BaseFile file) { unsynced &= static_cast<uint8_t>(~bit(file)); }

 private:
  static uint8_t bit(BaseFile file) { return static_cast<uint8_t>(1u << static_cast<int>(file)); }
};

// base_open results.
enum : int16_t {
  OPEN_OK = 0,
  OPEN_NO_DATA = 1,         // P.SDT can't be opened
  OPEN_NO_HEADER = 2,       // P.SHD can't be opened
  OPEN_NO_INDEX = 3,        // P.SID can't be opened
  OPEN_NO_LOCK = -1,        // status lock not obtained (or not released again)
  OPEN_BAD_SIGNATURE = -2,  // also: the base is part-way through mbtool pack or purge
                            // (kUnfinishedSignature; the record says what to run)
  OPEN_OLD_VERSION = -3,    // base version below 0x110
};

// Opens P.SHD, P.SDT and P.SID (deny-none, created when missing). A P.SHD of
// at least 8 bytes (or of unknown length) is checked under the status lock,
// waiting up to `timeout` seconds for it (unsigned rule, as
// base_lock_status), and the lock is released again; a shorter one is
// accepted unchecked. After a non-zero result no stream of `base` is open
// and no lock is held. A P.SDT or P.SID created here (and the tables
// open_data_alloc / open_header_alloc create) takes P.SHD's permission bits
// and, where the process may, its owner and group; with `base.sync` on, the
// directory is synced after a file is created.
int16_t base_open(OpenBase& base, int16_t timeout);
// Opens P.SHD, P.SDT and P.SID of an existing base for reading only
// (deny-none), for a program that never writes: needs read permission
// alone, works on a read-only file system and never creates a file (a
// missing one fails the open with the code base_open gives for it, the
// cause ENOENT). The base header is checked as by base_open, under a read
// lock of the status region. From then on base_lock_status and
// lock_message_header take read (shared) locks: shared with other readers,
// excluded by a writer's lock and excluding it. Results and the state after
// a failure as for base_open.
int16_t base_open_read_only(OpenBase& base, int16_t timeout);
// Closes the index, header and data streams (their locks go with them).
// The allocation streams are left to their users.
void base_close(OpenBase& base);

// Status lock and status record results.
enum : int16_t {
  LOCK_OK = 0,
  LOCK_FAILED = -1,
  STATUS_OK = 0,
  STATUS_IO_FAILED = 1,  // not all 24 bytes moved (or the base is not open)
};
// Locks bytes 0-31 of P.SHD (a read lock on a base opened read-only, else a
// write lock): LOCK_OK, or LOCK_FAILED at once on an error
// other than a conflict, or after `timeout` seconds of conflicts (the elapsed
// time compared unsigned with the time-out widened with its sign, so a
// negative time-out never runs out). After LOCK_OK the region stays locked
// until base_unlock_status or base_close; after LOCK_FAILED nothing is held.
int16_t base_lock_status(OpenBase& base, int16_t timeout);
// Releases the status region, at once: LOCK_OK or LOCK_FAILED (the lock may
// then still be held; closing the base drops it).
int base_unlock_status(OpenBase& base);
// Read or write the 24 status bytes at offset 8 of P.SHD: STATUS_OK or
// STATUS_IO_FAILED. They take no lock (the caller holds the status lock).
// The write is flushed to the file before it returns; a failed write may have
// changed some of the 24 bytes.
int16_t base_read_status(OpenBase& base, BaseStatus& status);
int16_t base_write_status(OpenBase& base, const BaseStatus& status);

// open_data_alloc / open_header_alloc results.
enum : int16_t {
  ALLOC_OPEN_OK = 0,
  ALLOC_OPEN_FAILED = -1,     // the open failed for another reason than a sharing conflict
  ALLOC_OPEN_TIMEOUT = -2,    // another program held the table for `timeout` seconds
  ALLOC_OPEN_NO_STREAM = -3,  // no memory for the stream (the file is closed again)
};
// Opens P.SDA (resp. P.SHA) deny-all, created when missing, with a 2,048-byte
// buffer, retrying while another program holds it. The elapsed time is
// compared signed: a time-out of 0 or below gives up after the first refused
// attempt. On success the caller holds the table until close_data_alloc /
// close_header_alloc; on failure nothing is open.
int16_t open_data_alloc(OpenBase& base, int16_t timeout);
int16_t open_header_alloc(OpenBase& base, int16_t timeout);
// close_data_alloc / close_header_alloc results.
enum : int {
  ALLOC_CLOSE_OK = 0,
  ALLOC_CLOSE_FAILED = -1,
};
// Close the allocation stream (also when it fails, so the table is let go
// either way): ALLOC_CLOSE_OK, or ALLOC_CLOSE_FAILED when its last bytes
// could not be written, could not be synced (with `sync` on, a table written
// since its last sync is synced first) or it was not open. Does not wait.
int close_data_alloc(OpenBase& base);
int close_header_alloc(OpenBase& base);

// ----------------------------------------------------------- message record

struct RouteRef {
  uint16_t kind = 0;
  const uint8_t* data = nullptr;  // into a header field buffer; owns nothing
};

// A text of the record: where it lies in a header field buffer (owns
// nothing) and its length, the field's length. Records read from disk keep a
// NUL after the field, so `data` is also the text as a C string (cut at the
// first NUL the field may hold); `view()` is all of it.
struct TextRef {
  const char* data = nullptr;
  uint16_t length = 0;

  TextRef() = default;
  TextRef(const char* text, uint16_t size) : data(text), length(size) {}
  // A C string: its length is where its NUL is (cut to 65,535).
  TextRef(const char* text)  // NOLINT(google-explicit-constructor)
      : data(text), length(text ? static_cast<uint16_t>(strnlen(text, 0xFFFF)) : 0) {}
  operator const char*() const { return data; }  // NOLINT(google-explicit-constructor)
  std::string_view view() const {
    return data ? std::string_view(data, length) : std::string_view();
  }
};

// A message in memory. Built field by field for writing, or filled by
// read_message_header. The record owns its arrays and field buffers; the
// text and route references point into those buffers.
struct MessageRecord {
  IndexEntry index;
  MessageHeader header;
  TextRef to_name, to_ext;
  TextRef from_name, from_ext;
  TextRef third_name, third_ext;
  TextRef subject;
  uint16_t to_code = 0, from_code = 0, third_code = 0;
  RouteRef to_route, from_route, third_route;
  uint16_t header_field_count = 0;
  std::vector<HeaderField> field_heads;
  // Parallel to field_heads. Written records: exactly `length` bytes, empty
  // for a field of length 0. Records read from disk: length + 1 bytes, the
  // last one NUL.
  std::vector<std::vector<uint8_t>> field_data;
  std::vector<DataField> data_fields;  // header.data_field_count entries
  uint32_t index_position = 0;
};

// msg_add_header_field / msg_add_data_field results. On any failure the
// record is as it was.
enum : int16_t {
  FIELD_OK = 0,
  FIELD_NO_HEADS = 1,  // the heads array can't grow (or is full at 65,535)
  FIELD_NO_DATA = 2,   // the header data array (resp. the data field array) can't grow
  FIELD_NO_COPY = 4,   // no memory for the copy of the data, or no data given
  DATA_FIELD_NO_ROOM = 1,
};
int16_t msg_add_header_field(MessageRecord& msg, uint16_t type, uint16_t length, const void* data);
// The new field's offset is the sum of the lengths before it.
int16_t msg_add_data_field(MessageRecord& msg, uint16_t type, uint32_t length);
// 70 + 10 * data fields + sum of (4 + length) over the header fields, in 16
// bits (what the header's `length` field can hold).
uint16_t msg_header_length(const MessageRecord& msg);
// The same sum without 16-bit wrap-around: the header's true length. A
// record whose true length passes 65,535 can't be written.
uint32_t msg_true_header_length(const MessageRecord& msg);
// Sum of the lengths of the first header.data_field_count data fields (32 bits).
uint32_t msg_data_length(const MessageRecord& msg);
// Releases every array and buffer and clears the references; the record is
// then as a zeroed one, apart from its index, header and index_position.
void msg_free(MessageRecord& msg);
// CRC-16 (polynomial 0x1021, initial 0) of a NUL-terminated text.
uint16_t crc16_text(const char* text);

// --------------------------------------------------------------- allocation
// The caller holds the table open (open_data_alloc / open_header_alloc); no
// status lock is needed, and none waits. Allocations return the byte offset
// of the first block reserved (absolute in P.SDT, relative to header_base in
// P.SHA), or ALLOC_NO_BLOCKS. An offset is returned only after its entries
// were written and flushed to the table at that place. A failed allocation
// may have written some of the run's entries (reserved blocks nobody uses: a
// leak, never a block in use given out twice). A table whose length is not
// a whole number of entries is refused.
constexpr int32_t ALLOC_NO_BLOCKS = -1;

int32_t alloc_data_append(OpenBase& base, uint32_t length, uint16_t refs);
int32_t alloc_data_first_fit(OpenBase& base, uint32_t length, uint16_t refs);
int32_t alloc_header_append(OpenBase& base, uint32_t length);
int32_t alloc_header_first_fit(OpenBase& base, uint32_t length);

// Release results, three tables of one enum. The caller holds the table
// open; nothing waits. Entries before the failing one stay released (resp.
// keep the references added); the failing one is as it was, or as its
// failed write left it.
enum : int16_t {
  // free_data_blocks (Step::release_data in the record)
  FREE_OK = 0,
  FREE_DATA_SEEK = 1,       // positioning on an entry failed
  FREE_DATA_READ = 2,       // reading an entry failed
  FREE_DATA_SEEK_BACK = 3,  // moving back to it failed
  FREE_DATA_WRITE = 4,      // writing it back (or its flush) failed
  // free_header_blocks (Step::release_header): FREE_OK or
  FREE_HEADER_FAILED = 1,
  // add_data_refs (Step::add_data_refs)
  ADD_REFS_OK = 0,
  ADD_REFS_READ = 1,   // positioning on or reading an entry failed
  ADD_REFS_WRITE = 2,  // writing it back failed, or the count would pass 65,535
};
// Takes `refs` from the count of each block (not below 0). Results: the
// free_data_blocks table (FREE_OK, FREE_DATA_*).
int16_t free_data_blocks(OpenBase& base, uint32_t offset, uint32_t length, uint16_t refs);
// Adds `refs` to the count of each block; an entry whose count would pass
// 65,535 is left as it was (ADD_REFS_WRITE). Results: the add_data_refs
// table (ADD_REFS_*).
int16_t add_data_refs(OpenBase& base, uint32_t offset, uint32_t length, uint16_t refs);
// Marks the blocks free: FREE_OK, or FREE_HEADER_FAILED when a write or the
// flush failed, or when the range passes the table's end: the part inside
// the table is released, the entries past its end (never allocated) are not
// written, and the record names both.
int16_t free_header_blocks(OpenBase& base, uint32_t offset, uint32_t length);
// Releases the record's data blocks, the run reserved for it
// (data_blocks of the sum of its field lengths from header.data_offset, one
// reference each, once however the fields share blocks), then its header
// blocks (both tables open). Results from two tables: FREE_OK, or the
// free_data_blocks table for the data run (a descriptor missing from the
// record counts as FREE_DATA_READ, fields adding up to more than 4 GiB as
// FREE_DATA_SEEK), else free_header_blocks' FREE_HEADER_FAILED (also for a
// header below header_base). 1 is FREE_DATA_SEEK or FREE_HEADER_FAILED: the
// record's step (release_data or release_header) says which.
int16_t free_message(OpenBase& base, const MessageRecord& msg, const BaseStatus& status);

// --------------------------------------------------------------- adding

enum : int16_t {
  ADD_OK = 0,
  ADD_NO_LOCK = 1,             // status lock not obtained
  ADD_NO_STATUS = 2,           // status can't be read, does not describe the files, or
                               // leaves no number for the message (last_number or
                               // message_count 0xFFFFFFFF, or last_number below the last
                               // entry counted); nothing written, the record names the value
  ADD_STATUS_NOT_WRITTEN = 3,  // header and index entry were written but the status was
                               // not (or could not be synced): the status is put back as
                               // read, the entry withdrawn, and the add failed
  ADD_NO_HEADER_BLOCKS = -1,   // (also -1..-3 from open_header_alloc)
};
// How base_add_message reserves header blocks (its `fast` argument).
enum : int {
  ADD_FIRST_FIT = 0,  // the first run of free blocks, else at the end
  ADD_APPEND = 1,     // any other value: at the end of the table
};
// write_message_header results.
enum : int16_t {
  WRITE_HEADER_OK = 0,
  WRITE_HEADER_SEEK = -1,
  WRITE_HEADER_FIXED = -2,       // also: `length` is not the record's true length
  WRITE_HEADER_DATA_FIELD = -3,  // also: fewer descriptors than data_field_count
  WRITE_HEADER_FIELD_HEAD = -4,  // also: fewer heads than header_field_count
  WRITE_HEADER_FIELD_DATA = -5,  // also: a field buffer shorter than its length
  WRITE_HEADER_FILL = -6,        // a fill byte, or the flush of the header, failed; from
                                 // base_add_message also: P.SDT or P.SHD could not be synced
};
constexpr int16_t WRITE_INDEX_OK = 0;
constexpr int16_t WRITE_INDEX_FAILED = 1;  // from base_add_message also: P.SID not synced

// Stores `msg`, whose data are already in P.SDT, under the status lock:
// checks the status against the files (header_base from 32 up to P.SHD's
// length, message_count entries inside P.SID, a number left above
// last_number and the last entry counted: one read), allocates header blocks
// (ADD_APPEND or ADD_FIRST_FIT), numbers the message, writes header and
// index entry, syncs every file written for the message (OpenBase::sync),
// writes the status that publishes it and syncs P.SHD again. `status`
// receives the status read (and, after ADD_OK, the updated one). Waits up to
// `timeout` seconds for the status lock (unsigned rule) and again for P.SHA
// (signed rule). Results from three tables: ADD_* above, open_header_alloc's
// ALLOC_OPEN_* (P.SHA not opened), or write_message's WRITE_HEADER_* and
// WRITE_INDEX_FAILED. Values they share, told apart by the record's step:
//   1   ADD_NO_LOCK (lock_status) or WRITE_INDEX_FAILED (write_index, or
//       sync_file of P.SID)
//   -1  ADD_NO_HEADER_BLOCKS (reserve_header, close_table or sync_file of
//       P.SHA), ALLOC_OPEN_FAILED (open_file) or WRITE_HEADER_SEEK
//       (write_header)
//   -2  ALLOC_OPEN_TIMEOUT (open_file, held) or WRITE_HEADER_FIXED
//   -3  ALLOC_OPEN_NO_STREAM (open_file) or WRITE_HEADER_DATA_FIELD
// On any failure the status on disk is as read, the
// index is as it was (a written or torn entry is cut off again), and header
// blocks reserved are given back (P.SHA opened again, waiting as above; when
// that fails they stay reserved, a leak, and the aftermath says so); when
// the status or the entry can't be put back, the record's aftermath says so
// (the base then needs repair) and the header blocks stay reserved.
// The status lock and P.SHA are released before it returns, whatever the
// result.
int16_t base_add_message(OpenBase& base, MessageRecord& msg, BaseStatus& status, int fast,
                         int16_t timeout);
// write_message_header, then (when it returned 0) write_index_entry: a
// WRITE_HEADER_* code of the first, or WRITE_INDEX_OK / WRITE_INDEX_FAILED
// of the second (their values do not meet). None of the three takes a lock
// or waits: base_add_message calls them under the
// status lock, which a program calling them itself must hold.
int16_t write_message(OpenBase& base, const MessageRecord& msg);
// Writes the header at index.header_offset of P.SHD with its descriptors,
// fields and zero fill to the end of its last block, and flushes it
// (results: the write_message_header table, WRITE_HEADER_*). A record
// whose arrays lack what its counts name, or whose `length` is not its true
// length, is refused before anything is written (codes above); a failed
// write may leave part of the header written.
int16_t write_message_header(OpenBase& base, const MessageRecord& msg);
// Writes the 20 bytes at 20 * index_position of P.SID and flushes them:
// WRITE_INDEX_OK or WRITE_INDEX_FAILED. A failed write may leave part of the
// entry written (base_add_message cuts it off again).
int16_t write_index_entry(OpenBase& base, const MessageRecord& msg);

// --------------------------------------------------------------- reading
// No reading function takes a lock or waits, except lock_message_header.

enum : int16_t {
  FIND_OK = 0,
  FIND_NOT_FOUND = 1,  // not found, or a read failed
  LAST_ENTRY_OK = 0,
  LAST_ENTRY_NONE = -1,        // P.SID holds no whole entry or is of unknown length
  LAST_ENTRY_UNREADABLE = -2,  // the read failed
  HEADER_LOCK_OK = 0,
  HEADER_LOCK_FAILED = -1,
};
// By number (header.number != 0, binary search over P.SID's length from the
// file system; msg.index and index_position are set only when it is found)
// or by position (header.number == 0, index_position; a short read replaces
// only the start of msg.index with the bytes read). FIND_OK or
// FIND_NOT_FOUND (recorded: a number not there, or a read that failed).
int16_t find_index_entry(OpenBase& base, MessageRecord& msg);
// The last whole entry: a torn tail (P.SID's length not a multiple of 20)
// is not an entry. `entry` is set only on LAST_ENTRY_OK.
int16_t read_last_index_entry(OpenBase& base, IndexEntry& entry);
// Lock / unlock the 70-byte fixed header at msg.index.header_offset. The lock
// waits up to `timeout` seconds for another holder (unsigned rule, as
// base_lock_status); it stays held until unlocked or the base is closed.
// After HEADER_LOCK_FAILED nothing is held. The unlock does not wait.
int16_t lock_message_header(OpenBase& base, const MessageRecord& msg, int16_t timeout);
int16_t unlock_message_header(OpenBase& base, const MessageRecord& msg);

// read_message_header results, in the order they are tested.
enum : int16_t {
  READ_OK = 0,
  READ_SHORT_HEADER = -1,
  READ_BAD_SIGNATURE = -2,
  READ_OLD_VERSION = -9,
  READ_NO_MEMORY = -3,  // also: a field declaring 65,535 bytes
  READ_DATA_FIELD = -4,
  READ_LENGTH_USED_UP = -8,
  READ_FIELD_HEAD = -5,
  READ_FIELD_DATA = -6,
  READ_MISSING_FIELDS = -7,  // from name, to name or subject missing
};
// Loads the header at msg.index.header_offset with its data field
// descriptors and header fields (the header types table in
// msgbase/fields.h says what each field sets). The record is emptied first
// (its index and index_position kept). After any code but -1, -2 and -9 the
// record holds no memory; after those three it holds the fixed header as read.
int16_t read_message_header(OpenBase& base, MessageRecord& msg);

// read_data_field results.
enum : int16_t {
  DATA_OK = 0,
  DATA_OUTSIDE = -1,     // the field lies outside P.SDT (or the record has no field i)
  DATA_UNREADABLE = -2,  // the read failed, or P.SDT's length is unknown
  DATA_NO_MEMORY = -3,
};
// Reads data field `i` of a loaded record from P.SDT into `out` (empty after
// a failure).
int16_t read_data_field(OpenBase& base, const MessageRecord& msg, size_t i,
                        std::vector<uint8_t>& out);

// ------------------------------------------------- creation, history, states

// base_create results.
enum : int16_t {
  CREATE_OK = 0,
  CREATE_NO_LOCK = 1,  // the status lock was not obtained (or no base is open): nothing changed
  CREATE_FAILED = 2,   // a write, truncation or deletion failed
};
// Writes a fresh status region and empties the base: P.SHD cut to 32 bytes,
// P.SDT and P.SID to 0, P.SDA, P.SHA and P.SCH deleted. Takes the status lock
// when P.SHD holds one (waiting up to `timeout` seconds, unsigned rule) and
// releases it again. CREATE_FAILED after the status region could not be
// written leaves everything as it was; after a later step the status is
// fresh and the files may be part-emptied (run it again). The failure
// record names the first step that failed.
// With `base.sync` on, the fresh status is synced before anything is cut
// (a sync that fails is CREATE_FAILED with nothing cut), and the cut files
// and the directory are synced before CREATE_OK: a power cut leaves the
// old base or the empty one, at worst with leaks.
int16_t base_create(OpenBase& base, uint32_t limit1, uint32_t limit2, uint16_t limit3,
                    int16_t timeout);
// base_truncate_header_file results.
enum : int16_t {
  TRUNCATE_OK = 0,
  TRUNCATE_FAILED = -1,  // truncation failed for another reason than access denied
  TRUNCATE_DENIED = -2,  // still denied after `timeout` seconds (compared signed)
};
// Cuts P.SHD to 0 bytes, retrying while another open holds a lock on it
// (sleeping between attempts, see platform/retry.h). Takes no lock; after a
// failure P.SHD is as it was.
int16_t base_truncate_header_file(OpenBase& base, int16_t timeout);

// crc_history_add results.
enum : int16_t {
  HISTORY_RECORDED = 0,       // recorded (or capacity 0)
  HISTORY_ALREADY_THERE = 1,  // already in the history (nothing written)
  HISTORY_OPEN_FAILED = -1,   // P.SCH can't be opened
  HISTORY_DENIED = -2,        // still held by another program after `timeout` (signed rule)
  HISTORY_NO_MEMORY = -3,     // no memory (capacity above kMaxHistory included)
  HISTORY_NO_LENGTH = -4,     // its length can't be determined
  HISTORY_IO_FAILED = -5,     // it could not be read or rewritten
};
// Looks `crc` up among the last `capacity` values of P.SCH and appends it
// when it is not there, dropping the oldest once `capacity` are held. Holds
// P.SCH deny-all from open to close. A rewrite that fails leaves the old
// history whole; a failed cut of a longer file may leave it longer. With
// `base.sync` on, HISTORY_RECORDED comes only after P.SCH (and, when it was
// made here, its directory) is synced; a failed sync is HISTORY_IO_FAILED.
// A P.SCH made here takes P.SHD's mode and owner.
constexpr uint32_t kMaxHistory = 16383;
int16_t crc_history_add(OpenBase& base, uint32_t capacity, uint32_t crc, int16_t timeout);

// base_state_stack's `push` argument and results.
enum : int {
  STATE_POP = 0,
  STATE_PUSH = 1,  // any non-zero value
};
enum : int16_t {
  STATE_OK = 0,
  STATE_STACK_FULL = 1,  // push refused, all four slots in use
};
// Saved states of an open base: a stack of four per program. Slots hold
// references to the streams and the base's settings (read-only, sync, and
// the files written since their last sync); a push leaves the base open as
// it was (a push with nothing open saves nothing), a pop of an empty stack
// changes nothing. A pop keeps the marks of files written since the push,
// so a message added after it still syncs everything it wrote.
class BaseStateStack {
 public:
  int16_t base_state_stack(OpenBase& base, int push);
  uint16_t depth() const { return depth_; }

 private:
  static constexpr uint16_t kSlots = 4;
  struct Slot {
    std::string path;
    std::shared_ptr<platform::Stream> data, header, index, data_alloc, header_alloc;
    bool read_only = false;
    bool sync = true;
    uint8_t unsynced = 0;  // restored together with the marks set since
  };
  Slot slots_[kSlots];
  uint16_t depth_ = 0;
};

// Closes the base (and an allocation table left open) when it goes away.
class ScopedBase {
 public:
  explicit ScopedBase(OpenBase& base) : base_(base) {}
  ~ScopedBase();
  ScopedBase(const ScopedBase&) = delete;
  ScopedBase& operator=(const ScopedBase&) = delete;

 private:
  OpenBase& base_;
};

// Releases a record's arrays when it goes away.
class ScopedRecord {
 public:
  explicit ScopedRecord(MessageRecord& msg) : msg_(msg) {}
  ~ScopedRecord() { msg_free(msg_); }
  ScopedRecord(const ScopedRecord&) = delete;
  ScopedRecord& operator=(const ScopedRecord&) = delete;

 private:
  MessageRecord& msg_;
};

}  // namespace msgbase
