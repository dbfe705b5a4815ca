// Adding a message: header blocks, numbering, header, index entry, status.
#include <cstdio>
#include <limits>
#include <utility>

#include "msgbase/msgbase.h"
#include "msgbase/record.h"
#include "platform/file.h"

namespace msgbase {
namespace {

// The code write_message_header gives a record it can't write as it stands
// (recorded), or 0: every descriptor, head and field buffer the counts name
// must exist, and the header's `length` must be the true length of what is
// written.
int16_t check_writable(OpenBase& base, const MessageRecord& msg) {
  const std::string shd = file_of(base, BaseFile::shd);
  auto refuse = [&](const char* what, int16_t code) {
    return fail(base, Failure::because(Step::write_header, shd, what), code);
  };
  if (msg.data_fields.size() < msg.header.data_field_count) {
    return refuse("the record lacks data field descriptors its count names",
                  WRITE_HEADER_DATA_FIELD);
  }
  if (msg.field_heads.size() < msg.header_field_count) {
    return refuse("the record lacks header fields its count names", WRITE_HEADER_FIELD_HEAD);
  }
  if (msg.field_data.size() < msg.header_field_count) {
    return refuse("the record lacks header field data", WRITE_HEADER_FIELD_DATA);
  }
  for (size_t i = 0; i < msg.header_field_count; ++i) {
    if (msg.field_data[i].size() < msg.field_heads[i].length) {
      return refuse("a header field holds fewer bytes than its length", WRITE_HEADER_FIELD_DATA);
    }
  }
  if (msg_true_header_length(msg) != msg.header.length) {
    return refuse("the header length is not the length of its parts", WRITE_HEADER_FIXED);
  }
  return 0;
}

}  // namespace

// Touches P.SHD from index.header_offset for header_blocks(length) blocks.
// A record that check_writable refuses writes nothing.
int16_t write_message_header(OpenBase& base, const MessageRecord& msg) {
  base.failure = Failure{};
  const std::string shd = file_of(base, BaseFile::shd);
  if (!base.header) {
    return fail(base, Failure::because(Step::write_header, shd, "the base is not open"),
                WRITE_HEADER_SEEK);
  }
  const int16_t refused = check_writable(base, msg);
  if (refused != 0) return refused;
  platform::Stream& s = *base.header;
  s.clear();
  auto failed = [&](int16_t code) {
    return fail(base, stream_failure(Step::write_header, shd, s, ""), code);
  };
  if (s.seek(msg.index.header_offset, SEEK_SET) != 0) return failed(WRITE_HEADER_SEEK);
  uint8_t fixed[MessageHeader::kSize];
  encode(msg.header, fixed);
  if (s.write(fixed, sizeof fixed, 1) != 1) return failed(WRITE_HEADER_FIXED);
  for (size_t i = 0; i < msg.header.data_field_count; ++i) {
    uint8_t raw[DataField::kSize];
    encode(msg.data_fields[i], raw);
    if (s.write(raw, sizeof raw, 1) != 1) return failed(WRITE_HEADER_DATA_FIELD);
  }
  for (size_t i = 0; i < msg.header_field_count; ++i) {
    const HeaderField& head = msg.field_heads[i];
    uint8_t raw[HeaderField::kSize];
    encode(head, raw);
    if (s.write(raw, sizeof raw, 1) != 1) return failed(WRITE_HEADER_FIELD_HEAD);
    if (head.length > 0 && s.write(msg.field_data[i].data(), head.length, 1) != 1) {
      return failed(WRITE_HEADER_FIELD_DATA);
    }
  }
  const uint8_t zero = 0;
  for (uint32_t filled = msg_header_length(msg); filled % kBlockSize != 0; ++filled) {
    if (s.write(&zero, 1, 1) != 1) return failed(WRITE_HEADER_FILL);
  }
  return s.flush() == 0 ? 0 : failed(WRITE_HEADER_FILL);
}

// Touches the 20 bytes at 20 * index_position of P.SID.
int16_t write_index_entry(OpenBase& base, const MessageRecord& msg) {
  base.failure = Failure{};
  const std::string sid = file_of(base, BaseFile::sid);
  if (!base.index) {
    return fail(base, Failure::because(Step::write_index, sid, "the base is not open"),
                WRITE_INDEX_FAILED);
  }
  platform::Stream& s = *base.index;
  s.clear();
  const int64_t at = int64_t{IndexEntry::kSize} * msg.index_position;
  if (s.seek(at, SEEK_SET) != 0) {
    return fail(base, stream_failure(Step::write_index, sid, s, ""), WRITE_INDEX_FAILED);
  }
  uint8_t raw[IndexEntry::kSize];
  encode(msg.index, raw);
  const bool written = s.write(raw, sizeof raw, 1) == 1;
  const bool flushed = s.flush() == 0;
  if (!written || !flushed) {
    return fail(base, stream_failure(Step::write_index, sid, s, ""), WRITE_INDEX_FAILED);
  }
  return 0;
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
  base.failure = Failure{};
  if (base_lock_status(base, timeout) != 0) return ADD_NO_LOCK;
  if (base_read_status(base, status) != 0) {
    unlock_after_failure(base);
    return ADD_NO_STATUS;
  }
  const int16_t opened = open_header_alloc(base, timeout);
  if (opened != 0) {
    unlock_after_failure(base);
    return opened;
  }
  const std::string sha = file_of(base, BaseFile::sha);
  const uint32_t length = msg_true_header_length(msg);
  int32_t offset = -1;
  if (length <= std::numeric_limits<uint16_t>::max()) {
    msg.header.length = static_cast<uint16_t>(length);
    offset = fast != 0 ? alloc_header_append(base, length) : alloc_header_first_fit(base, length);
  } else {
    base.failure = Failure::because(Step::reserve_header, sha,
                                    "the header is longer than 65,535 bytes (" +
                                        std::to_string(length) + ")");
  }
  Failure reserving = base.failure;
  const bool closed = close_header_alloc(base) == 0;
  if (offset < 0) base.failure = std::move(reserving);
  // The header must be addressable by a 32-bit offset of P.SHD.
  const uint64_t header_end = uint64_t{status.header_base} + static_cast<uint32_t>(offset) +
                              uint64_t{kBlockSize} * header_blocks(length);
  const bool addressable = offset >= 0 && header_end <= std::numeric_limits<uint32_t>::max();
  if (offset >= 0 && closed && !addressable) {
    base.failure = Failure::because(Step::reserve_header, sha,
                                    "the header would end beyond 4 GiB of " +
                                        file_of(base, BaseFile::shd));
  }
  if (offset < 0 || !closed || !addressable) {
    unlock_after_failure(base);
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
    unlock_after_failure(base);
    return written;
  }
  if (base_write_status(base, next) != 0) {
    // The record is the status write's; what it left behind is said with it.
    Failure failure = base.failure;
    base.index->flush();
    const bool withdrawn =
        platform::truncate_file(base.index->fd(),
                                uint64_t{IndexEntry::kSize} * msg.index_position) ==
        platform::Result::ok;
    base_unlock_status(base);
    failure.aftermath = withdrawn ? "the message was withdrawn"
                                  : "its index entry could not be withdrawn from " +
                                        file_of(base, BaseFile::sid);
    return fail(base, std::move(failure), ADD_STATUS_NOT_WRITTEN);
  }
  status = next;
  base_unlock_status(base);
  return ADD_OK;
}

}  // namespace msgbase
