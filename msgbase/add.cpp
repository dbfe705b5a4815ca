// Adding a message: header blocks, numbering, header, index entry, status.
#include <cstdio>
#include <limits>

#include "msgbase/msgbase.h"
#include "platform/file.h"

namespace msgbase {
namespace {

// The header length counted without 16-bit wrap-around.
uint32_t true_header_length(const MessageRecord& msg) {
  uint32_t length = MessageHeader::kSize + DataField::kSize * uint32_t{msg.header.data_field_count};
  const size_t fields = std::min<size_t>(msg.header_field_count, msg.field_heads.size());
  for (size_t i = 0; i < fields; ++i) length += HeaderField::kSize + msg.field_heads[i].length;
  return length;
}

// The code write_message_header gives a record it can't write as it stands,
// or 0: every descriptor, head and field buffer the counts name must exist,
// and the header's `length` must be the true length of what is written.
int16_t check_writable(const MessageRecord& msg) {
  if (msg.data_fields.size() < msg.header.data_field_count) return WRITE_HEADER_DATA_FIELD;
  if (msg.field_heads.size() < msg.header_field_count) return WRITE_HEADER_FIELD_HEAD;
  if (msg.field_data.size() < msg.header_field_count) return WRITE_HEADER_FIELD_DATA;
  for (size_t i = 0; i < msg.header_field_count; ++i) {
    if (msg.field_data[i].size() < msg.field_heads[i].length) return WRITE_HEADER_FIELD_DATA;
  }
  if (true_header_length(msg) != msg.header.length) return WRITE_HEADER_FIXED;
  return 0;
}

}  // namespace

// Touches P.SHD from index.header_offset for header_blocks(length) blocks.
// A record that check_writable refuses writes nothing.
int16_t write_message_header(OpenBase& base, const MessageRecord& msg) {
  if (!base.header) return WRITE_HEADER_SEEK;
  const int16_t refused = check_writable(msg);
  if (refused != 0) return refused;
  platform::Stream& s = *base.header;
  s.clear();
  if (s.seek(msg.index.header_offset, SEEK_SET) != 0) return WRITE_HEADER_SEEK;
  uint8_t fixed[MessageHeader::kSize];
  encode(msg.header, fixed);
  if (s.write(fixed, sizeof fixed, 1) != 1) return WRITE_HEADER_FIXED;
  for (size_t i = 0; i < msg.header.data_field_count; ++i) {
    uint8_t raw[DataField::kSize];
    encode(msg.data_fields[i], raw);
    if (s.write(raw, sizeof raw, 1) != 1) return WRITE_HEADER_DATA_FIELD;
  }
  for (size_t i = 0; i < msg.header_field_count; ++i) {
    const HeaderField& head = msg.field_heads[i];
    uint8_t raw[HeaderField::kSize];
    encode(head, raw);
    if (s.write(raw, sizeof raw, 1) != 1) return WRITE_HEADER_FIELD_HEAD;
    if (head.length > 0 && s.write(msg.field_data[i].data(), head.length, 1) != 1) {
      return WRITE_HEADER_FIELD_DATA;
    }
  }
  const uint8_t zero = 0;
  for (uint32_t filled = msg_header_length(msg); filled % kBlockSize != 0; ++filled) {
    if (s.write(&zero, 1, 1) != 1) return WRITE_HEADER_FILL;
  }
  return s.flush() == 0 ? 0 : WRITE_HEADER_FILL;
}

// Touches the 20 bytes at 20 * index_position of P.SID.
int16_t write_index_entry(OpenBase& base, const MessageRecord& msg) {
  if (!base.index) return WRITE_INDEX_FAILED;
  platform::Stream& s = *base.index;
  s.clear();
  const int64_t at = int64_t{IndexEntry::kSize} * msg.index_position;
  if (s.seek(at, SEEK_SET) != 0) return WRITE_INDEX_FAILED;
  uint8_t raw[IndexEntry::kSize];
  encode(msg.index, raw);
  const bool written = s.write(raw, sizeof raw, 1) == 1;
  const bool flushed = s.flush() == 0;
  return written && flushed ? 0 : WRITE_INDEX_FAILED;
}

int16_t write_message(OpenBase& base, const MessageRecord& msg) {
  const int16_t r = write_message_header(base, msg);
  return r != 0 ? r : write_index_entry(base, msg);
}

// Order under the status lock: header blocks are reserved (and on disk),
// then header and index entry are written, and only then the status that
// makes them count. A failure before the status write leaves the status as
// it was (at worst reserved header blocks nobody uses); a failed status
// write withdraws the index entry again by cutting P.SID back.
int16_t base_add_message(OpenBase& base, MessageRecord& msg, BaseStatus& status, int fast,
                         int16_t timeout) {
  if (base_lock_status(base, timeout) != 0) return ADD_NO_LOCK;
  if (base_read_status(base, status) != 0) {
    base_unlock_status(base);
    return ADD_NO_STATUS;
  }
  const int16_t opened = open_header_alloc(base, timeout);
  if (opened != 0) {
    base_unlock_status(base);
    return opened;
  }
  const uint32_t length = true_header_length(msg);
  int32_t offset = -1;
  if (length <= std::numeric_limits<uint16_t>::max()) {
    msg.header.length = static_cast<uint16_t>(length);
    offset = fast != 0 ? alloc_header_append(base, length) : alloc_header_first_fit(base, length);
  }
  const bool closed = close_header_alloc(base) == 0;
  // The header must be addressable by a 32-bit offset of P.SHD.
  const uint64_t header_end = uint64_t{status.header_base} + static_cast<uint32_t>(offset) +
                              uint64_t{kBlockSize} * header_blocks(length);
  const bool addressable = offset >= 0 && header_end <= std::numeric_limits<uint32_t>::max();
  if (offset < 0 || !closed || !addressable) {
    base_unlock_status(base);
    return ADD_NO_HEADER_BLOCKS;
  }

  BaseStatus next = status;
  next.last_number += 1;
  msg.header.number = msg.index.number = next.last_number;
  msg.index.header_offset = status.header_base + static_cast<uint32_t>(offset);
  msg.index.time = msg.header.imported_time;
  msg.index.attr = msg.header.attr;
  msg.index_position = status.message_count;
  next.message_count += 1;

  const int16_t written = write_message(base, msg);
  if (written != 0) {
    base_unlock_status(base);
    return written;
  }
  if (base_write_status(base, next) != 0) {
    base.index->flush();
    platform::truncate_file(base.index->fd(), uint64_t{IndexEntry::kSize} * msg.index_position);
    base_unlock_status(base);
    return ADD_STATUS_NOT_WRITTEN;
  }
  status = next;
  base_unlock_status(base);
  return ADD_OK;
}

}  // namespace msgbase
