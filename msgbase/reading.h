// Reading a base the way a tool does, in memory that does not grow with the
// base or the message: the headers in index order, one message by number,
// and a message's text in pieces.
//
// All of it works on an OpenBase that is open (base_open or
// base_open_read_only) and reads through its streams; nothing here writes.
// Only open_message takes a lock (the message's header lock, released again
// before it returns) and waits; the rest neither locks nor waits. A failure
// is recorded in base.failure, as everywhere in the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"

namespace msgbase {

// The number of whole 20-byte entries in P.SID (a torn tail does not
// count), or -1 when the base is not open or its length can't be learnt
// (recorded, Step::measure_file).
int64_t count_index_entries(OpenBase& base);

// The sentence for a status that counts more messages than P.SID holds
// entries: "the status of P.SHD counts 5 messages, but P.SID holds only 1
// entry (run mbtool check)".
std::string index_shortfall_sentence(const std::string& base_path, uint64_t counted,
                                     uint64_t entries);

// HeaderCursor::next results.
enum : int16_t {
  CURSOR_ENTRY = 0,            // record() holds the entry and its loaded header
  CURSOR_END = 1,              // every position was visited
  CURSOR_NO_INDEX_ENTRY = -1,  // the entry at position() could not be read (recorded);
                               // record() holds no entry
  CURSOR_NO_HEADER = -2,       // the entry was read but its header not (recorded):
                               // record().index is the entry, header_code() the
                               // read_message_header code
};

// Visits positions 0 to count - 1 of P.SID in order, reading the index 1,024
// entries at a time and loading each entry's header (read_message_header,
// without the header lock). A position that can't be read, or whose header
// can't be loaded, is reported and the walk goes on with the next one: a
// damaged entry never ends it. The cursor holds one chunk of the index and
// one record, whatever `count` is. The base must stay open while it is used.
class HeaderCursor {
 public:
  // `count` is the caller's bound, usually the smaller of the status's
  // message_count and count_index_entries.
  HeaderCursor(OpenBase& base, uint32_t count);
  HeaderCursor(const HeaderCursor&) = delete;
  HeaderCursor& operator=(const HeaderCursor&) = delete;
  ~HeaderCursor();

  // Moves to the next position: one of the CURSOR_* results above.
  int16_t next();
  // The position next() last moved to.
  uint32_t position() const { return position_; }
  // The entry with its loaded header (as CURSOR_* above says); valid until
  // the next call of next().
  const MessageRecord& record() const { return record_; }
  // After CURSOR_NO_HEADER: the read_message_header code (READ_*).
  int16_t header_code() const { return header_code_; }

 private:
  void load_chunk();

  static constexpr uint32_t kChunkEntries = 1024;
  OpenBase& base_;
  uint32_t count_;
  uint32_t next_ = 0;  // the position next() moves to
  uint32_t position_ = 0;
  uint32_t chunk_first_ = 0;  // position of chunk_[0]
  uint32_t chunk_whole_ = 0;  // whole entries read into chunk_
  uint32_t chunk_asked_ = 0;  // entries the chunk was to hold
  Failure chunk_failure_;     // why the chunk ended before chunk_asked_
  std::vector<uint8_t> chunk_;
  MessageRecord record_;
  int16_t header_code_ = READ_OK;
};

// open_message results.
enum : int16_t {
  MESSAGE_OK = 0,
  MESSAGE_NOT_FOUND = 1,   // find_index_entry's FIND_NOT_FOUND (recorded)
  MESSAGE_NO_LOCK = 2,     // the header lock was not obtained (recorded)
  MESSAGE_UNREADABLE = 3,  // read_message_header failed (recorded, Step::read_header)
};
// Finds message `number` in the index and loads its header under the
// message's header lock (a read lock on a read-only base), waiting up to
// `timeout` seconds for it (unsigned rule, as lock_message_header), and
// releases the lock again. `msg` then holds the entry, its position, the
// fixed header, the data field descriptors and every header field. After a
// failure the record holds no memory beyond what read_message_header leaves.
int16_t open_message(OpenBase& base, uint32_t number, MessageRecord& msg, int16_t timeout);

// The text of a loaded message: every DF_TEXT_BODY field in descriptor order,
// each without its 2-byte prefix word, with the bytes as stored. Read in the
// caller's pieces through one buffer of the caller's, so memory stays the
// same for a text of any size. The record and the base must outlive it.
class MessageText {
 public:
  // Checks every text field against P.SDT's length before anything is read.
  // DATA_OK, or the read_data_field code of the first field that fails
  // (DATA_OUTSIDE, DATA_UNREADABLE; recorded, Step::read_data or
  // Step::measure_file): read() then gives the text of the fields before it,
  // as read_data_field field by field would have.
  MessageText(OpenBase& base, const MessageRecord& msg);
  int16_t check() const { return check_; }

  // Copies up to `size` bytes of the text into `buffer`: the count, 0 once
  // the text (or the part before a failing field) is all given, or -1 when a
  // read failed or P.SDT ended early (recorded, Step::read_data, the cause
  // naming the short read when no call failed). Does not wait.
  int64_t read(void* buffer, size_t size);

 private:
  bool next_field();

  OpenBase& base_;
  const MessageRecord& msg_;
  int16_t check_ = DATA_OK;
  size_t readable_ = 0;  // descriptors before the first failing text field
  size_t field_ = 0;     // the next descriptor to look at
  uint64_t at_ = 0;      // where the rest of the current field starts in P.SDT
  uint64_t left_ = 0;    // bytes of the current field still to give
};

}  // namespace msgbase
