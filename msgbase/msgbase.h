// The message-base library: open a base, lock its status, build messages,
// allocate blocks, add messages, read them back, create a base, keep a CRC
// history. Nothing here prints; every operation returns a small code.
//
// Lock protocol towards other programs (see platform/file.h for the forms):
//   * P.SHD, P.SDT and P.SID are opened deny-none;
//   * the status region (bytes 0-31 of P.SHD) is locked around every status
//     change, and `base_add_message` holds it for the whole add;
//   * P.SDA and P.SHA are opened deny-all around an allocation, so only one
//     program allocates at a time;
//   * P.SCH is opened deny-all while the history is looked up and updated;
//   * a reader may lock the 70-byte fixed header of one message.
// Waits retry at once until a time-out in whole seconds has passed; at least
// one attempt is always made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/format.h"
#include "platform/stream.h"

namespace msgbase {

// ---------------------------------------------------------------- open base

// A message base as one program has it open. One process may hold several;
// each conflicts with the others exactly as separate programs do.
struct OpenBase {
  std::string path;  // the base path P, set before base_open
  std::shared_ptr<platform::Stream> header;        // P.SHD
  std::shared_ptr<platform::Stream> data;          // P.SDT
  std::shared_ptr<platform::Stream> index;         // P.SID
  std::shared_ptr<platform::Stream> data_alloc;    // P.SDA, only around an allocation
  std::shared_ptr<platform::Stream> header_alloc;  // P.SHA, only around an allocation
};

// base_open results.
enum : int16_t {
  OPEN_OK = 0,
  OPEN_NO_DATA = 1,      // P.SDT can't be opened
  OPEN_NO_HEADER = 2,    // P.SHD can't be opened
  OPEN_NO_INDEX = 3,     // P.SID can't be opened
  OPEN_NO_LOCK = -1,     // status lock not obtained
  OPEN_BAD_SIGNATURE = -2,
  OPEN_OLD_VERSION = -3,  // base version below 0x110
};

// Opens P.SHD, P.SDT and P.SID (deny-none, created when missing). A P.SHD of
// at least 8 bytes is checked under the status lock (which is released
// again); a shorter one is accepted unchecked. After a non-zero result no
// stream of `base` is open.
int16_t base_open(OpenBase& base, int16_t timeout);
// Closes the index, header and data streams. The allocation streams are left
// to their users.
void base_close(OpenBase& base);

// Locks bytes 0-31 of P.SHD: 0, or -1 after `timeout` seconds (the elapsed
// time compared unsigned with the time-out widened with its sign, so a
// negative time-out never runs out).
int16_t base_lock_status(OpenBase& base, int16_t timeout);
int base_unlock_status(OpenBase& base);  // 0 or -1
// Read or write the 24 status bytes at offset 8 of P.SHD: 0, or 1 when not
// all 24 moved. The write is flushed to the file before it returns.
int16_t base_read_status(OpenBase& base, BaseStatus& status);
int16_t base_write_status(OpenBase& base, const BaseStatus& status);

// open_data_alloc / open_header_alloc results.
enum : int16_t {
  ALLOC_OPEN_OK = 0,
  ALLOC_OPEN_FAILED = -1,   // the open failed for another reason than a sharing conflict
  ALLOC_OPEN_TIMEOUT = -2,  // another program held the table for `timeout` seconds
  ALLOC_OPEN_NO_STREAM = -3,
};
// Opens P.SDA (resp. P.SHA) deny-all, created when missing, with a 2,048-byte
// buffer. The elapsed time is compared signed: a negative time-out gives up
// after the first refused attempt. The caller closes the stream
// (close_data_alloc / close_header_alloc).
int16_t open_data_alloc(OpenBase& base, int16_t timeout);
int16_t open_header_alloc(OpenBase& base, int16_t timeout);
// Close the allocation stream; 0, or -1 when its last bytes could not be written.
int close_data_alloc(OpenBase& base);
int close_header_alloc(OpenBase& base);

// ----------------------------------------------------------- message record

struct RouteRef {
  uint16_t kind = 0;
  const uint8_t* data = nullptr;  // into a header field buffer; owns nothing
};

// A message in memory. Built field by field for writing, or filled by
// read_message_header. The record owns its arrays and field buffers; the
// text and route references point into those buffers.
struct MessageRecord {
  IndexEntry index;
  MessageHeader header;
  const char* to_name = nullptr;
  const char* to_ext = nullptr;
  const char* from_name = nullptr;
  const char* from_ext = nullptr;
  const char* third_name = nullptr;
  const char* third_ext = nullptr;
  const char* subject = nullptr;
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

// 0; 1 heads array can't grow; 2 data array can't grow; 4 no memory for the copy.
int16_t msg_add_header_field(MessageRecord& msg, uint16_t type, uint16_t length, const void* data);
// 0; 1 the data field array can't grow. The new field's offset is the sum of
// the lengths before it.
int16_t msg_add_data_field(MessageRecord& msg, uint16_t type, uint32_t length);
// 70 + 10 * data fields + sum of (4 + length) over the header fields, in 16 bits.
uint16_t msg_header_length(const MessageRecord& msg);
// Sum of the lengths of the first header.data_field_count data fields (32 bits).
uint32_t msg_data_length(const MessageRecord& msg);
// Releases every array and buffer and clears the references; the record is
// then as a zeroed one, apart from its index, header and index_position.
void msg_free(MessageRecord& msg);
// CRC-16 (polynomial 0x1021, initial 0) of a NUL-terminated text.
uint16_t crc16_text(const char* text);

// --------------------------------------------------------------- allocation
// The caller holds the table open (open_data_alloc / open_header_alloc).
// Allocations return the byte offset of the first block reserved (absolute in
// P.SDT, relative to header_base in P.SHA), or -1. An offset is returned only
// after its entries were written and flushed to the table at that place.

int32_t alloc_data_append(OpenBase& base, uint32_t length, uint16_t refs);
int32_t alloc_data_first_fit(OpenBase& base, uint32_t length, uint16_t refs);
int32_t alloc_header_append(OpenBase& base, uint32_t length);
int32_t alloc_header_first_fit(OpenBase& base, uint32_t length);

// 0; 1 positioning failed; 2 reading an entry failed; 3 moving back failed;
// 4 writing an entry back failed.
int16_t free_data_blocks(OpenBase& base, uint32_t offset, uint32_t length, uint16_t refs);
// 0; 1 reading an entry failed; 2 writing it back failed, or the count would
// pass 65,535 (that entry is left as it was).
int16_t add_data_refs(OpenBase& base, uint32_t offset, uint32_t length, uint16_t refs);
// 0; 1 writing an entry failed.
int16_t free_header_blocks(OpenBase& base, uint32_t offset, uint32_t length);
// 0, or the code of the first data field whose release failed (1-4), else
// the header release's code.
int16_t free_message(OpenBase& base, const MessageRecord& msg, const BaseStatus& status);

// --------------------------------------------------------------- adding

enum : int16_t {
  ADD_OK = 0,
  ADD_NO_LOCK = 1,               // status lock not obtained
  ADD_NO_STATUS = 2,             // status can't be read
  ADD_STATUS_NOT_WRITTEN = 3,    // header and index entry were written but the status was
                                 // not: the entry is withdrawn and the add failed
  ADD_NO_HEADER_BLOCKS = -1,     // (also -1..-3 from open_header_alloc)
};
// write_message_header results.
enum : int16_t {
  WRITE_HEADER_SEEK = -1,
  WRITE_HEADER_FIXED = -2,
  WRITE_HEADER_DATA_FIELD = -3,
  WRITE_HEADER_FIELD_HEAD = -4,
  WRITE_HEADER_FIELD_DATA = -5,
  WRITE_HEADER_FILL = -6,  // a fill byte, or the flush of the header, failed
};
constexpr int16_t WRITE_INDEX_FAILED = 1;

// Stores `msg`, whose data are already in P.SDT, under the status lock:
// allocates header blocks (append when `fast`, else first fit), numbers the
// message, writes header, index entry and status. `status` receives the
// updated status. Results: ADD_* above, open_header_alloc's codes, or
// write_message's code. On any failure the status on disk is unchanged.
int16_t base_add_message(OpenBase& base, MessageRecord& msg, BaseStatus& status, int fast,
                         int16_t timeout);
// write_message_header, then (when it returned 0) write_index_entry.
int16_t write_message(OpenBase& base, const MessageRecord& msg);
int16_t write_message_header(OpenBase& base, const MessageRecord& msg);
int16_t write_index_entry(OpenBase& base, const MessageRecord& msg);

// --------------------------------------------------------------- reading

// By number (header.number != 0, binary search over P.SID's length from the
// file system) or by position (header.number == 0, index_position): 0 found,
// 1 not found or a read failed.
int16_t find_index_entry(OpenBase& base, MessageRecord& msg);
// 0; -1 P.SID shorter than 20 bytes or of unknown length; -2 the read failed.
int16_t read_last_index_entry(OpenBase& base, IndexEntry& entry);
// Lock / unlock the 70-byte fixed header at msg.index.header_offset: 0 or -1.
int16_t lock_message_header(OpenBase& base, const MessageRecord& msg, int16_t timeout);
int16_t unlock_message_header(OpenBase& base, const MessageRecord& msg);

// read_message_header results, in the order they are tested.
enum : int16_t {
  READ_OK = 0,
  READ_SHORT_HEADER = -1,
  READ_BAD_SIGNATURE = -2,
  READ_OLD_VERSION = -9,
  READ_NO_MEMORY = -3,
  READ_DATA_FIELD = -4,
  READ_LENGTH_USED_UP = -8,
  READ_FIELD_HEAD = -5,
  READ_FIELD_DATA = -6,
  READ_MISSING_FIELDS = -7,  // from name, to name or subject missing
};
// Loads the header at msg.index.header_offset with its data field
// descriptors and header fields. After any code but -1, -2 and -9 the record
// holds no memory.
int16_t read_message_header(OpenBase& base, MessageRecord& msg);

// Reads data field `i` of a loaded record from P.SDT into `out`.
// 0; -1 the field lies outside P.SDT; -2 the read failed; -3 no memory.
int16_t read_data_field(OpenBase& base, const MessageRecord& msg, size_t i,
                        std::vector<uint8_t>& out);

// ------------------------------------------------- creation, history, states

// Writes a fresh status region and empties the base: P.SHD cut to 32 bytes,
// P.SDT and P.SID to 0, P.SDA, P.SHA and P.SCH deleted. 0; 1 the status lock
// was not obtained (nothing changed); CREATE_FAILED when a write, truncation
// or deletion failed (the base may be part-emptied; run it again).
constexpr int16_t CREATE_FAILED = 2;
int16_t base_create(OpenBase& base, uint32_t limit1, uint32_t limit2, uint16_t limit3,
                    int16_t timeout);
// 0; -1 truncation failed for another reason than access denied; -2 still
// denied after `timeout` seconds (compared signed).
int16_t base_truncate_header_file(OpenBase& base, int16_t timeout);

// 0 recorded (or capacity 0); 1 already in the history; -1 P.SCH can't be
// opened; -2 still denied after `timeout`; -3 no memory (capacity above
// kMaxHistory included); -4 its length can't be determined; -5 it could not
// be read or rewritten.
constexpr uint32_t kMaxHistory = 16383;
int16_t crc_history_add(OpenBase& base, uint32_t capacity, uint32_t crc, int16_t timeout);

// Saved states of an open base: a stack of four per program. Slots hold
// references to the streams; a push leaves the base open as it was.
class BaseStateStack {
 public:
  // Push (non-zero) or pop (zero): 0; 1 push refused, all four slots in use.
  int16_t base_state_stack(OpenBase& base, int push);
  uint16_t depth() const { return depth_; }

 private:
  struct Slot {
    std::string path;
    std::shared_ptr<platform::Stream> data, header, index, data_alloc, header_alloc;
  };
  Slot slots_[4];
  uint16_t depth_ = 0;
};

}  // namespace msgbase
