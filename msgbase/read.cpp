// Reading a base: index lookups, the per-message header lock, loading a
// header with its descriptors and fields, and reading a data field.
//
// Everything read from P.SHD, P.SID and P.SDT is untrusted: every count and
// offset is checked against the file's length before memory is allocated for
// it or data are read through it.
#include <cstdio>
#include <new>

#include "msgbase/msgbase.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace msgbase {
namespace {

// Reads the 20-byte entry at `position` of P.SID into `entry`; false (entry
// unchanged) when not all 20 bytes could be read.
bool read_entry_at(platform::Stream& s, uint64_t position, IndexEntry& entry) {
  uint8_t raw[IndexEntry::kSize];
  if (s.seek(static_cast<int64_t>(position * IndexEntry::kSize), SEEK_SET) != 0) return false;
  if (s.read(raw, 1, sizeof raw) != sizeof raw) return false;
  entry = decode_index_entry(raw);
  return true;
}

// The u16 value of a field: its first two bytes, little-endian, bytes beyond
// the field's length counting as 0.
uint16_t field_value(const HeaderField& head, const std::vector<uint8_t>& data) {
  const uint16_t low = head.length >= 1 ? data[0] : 0;
  const uint16_t high = head.length >= 2 ? data[1] : 0;
  return static_cast<uint16_t>(low | (high << 8));
}

// Sets the record member that a field of this type fills. `sender_closed` is
// the reader's flag: once set, sender code, route and extension are ignored.
void apply_field(MessageRecord& msg, const HeaderField& head, const std::vector<uint8_t>& data,
                 bool& sender_closed) {
  const char* text = reinterpret_cast<const char*>(data.data());
  const uint16_t value = field_value(head, data);
  switch (head.type) {
    case HF_SENDER:
      if (msg.from_name == nullptr) {
        msg.from_name = text;
      } else {
        sender_closed = true;
      }
      break;
    case HF_SENDER_CODE:
      if (!sender_closed) msg.from_code = value;
      break;
    case HF_SENDER_ROUTE_KIND:
      if (!sender_closed) msg.from_route.kind = value;
      break;
    case HF_SENDER_ROUTE:
      if (!sender_closed) msg.from_route.data = data.data();
      break;
    case HF_SENDER_EXT:
      if (!sender_closed) msg.from_ext = text;
      break;
    case HF_THIRD:
      msg.third_name = text;
      break;
    case HF_THIRD_CODE:
      msg.third_code = value;
      break;
    case HF_THIRD_ROUTE_KIND:
      msg.third_route.kind = value;
      break;
    case HF_THIRD_ROUTE:
      msg.third_route.data = data.data();
      break;
    case HF_THIRD_EXT:
      msg.third_ext = text;
      break;
    case HF_RECIPIENT:
      msg.to_name = text;
      break;
    case HF_RECIPIENT_CODE:
      msg.to_code = value;
      break;
    case HF_RECIPIENT_ROUTE_KIND:
      msg.to_route.kind = value;
      break;
    case HF_RECIPIENT_ROUTE:
      msg.to_route.data = data.data();
      break;
    case HF_RECIPIENT_EXT:
      msg.to_ext = text;
      break;
    case HF_SENDER_END:
      sender_closed = true;
      break;
    case HF_SUBJECT:
      msg.subject = text;
      break;
    default:
      break;
  }
}

// Reads the descriptors and header fields after the fixed header, which the
// stream has just read. `file_end` is the length of P.SHD (-1 unknown: no
// byte beyond the fixed header counts as present). Returns 0 or the reader's
// negative code; on a code the caller releases what the record holds.
int16_t read_header_body(platform::Stream& s, int64_t file_end, MessageRecord& msg) {
  const uint32_t length = msg.header.length;
  const uint32_t count = msg.header.data_field_count;
  uint32_t consumed = MessageHeader::kSize;

  // Descriptors the loop reads before `length` is used up: one per 10 bytes
  // begun while the running count is below the length.
  uint32_t within_length = 0;
  if (length > consumed) {
    within_length = (length - consumed + DataField::kSize - 1) / DataField::kSize;
  }
  const uint32_t to_read = count < within_length ? count : within_length;
  const int64_t available = file_end < 0 ? 0 : file_end - s.tell();
  if (available < int64_t{to_read} * int64_t{DataField::kSize}) return READ_DATA_FIELD;
  try {
    msg.data_fields.resize(to_read);
  } catch (const std::bad_alloc&) {
    return READ_NO_MEMORY;
  }
  for (uint32_t i = 0; i < to_read; ++i) {
    uint8_t raw[DataField::kSize];
    if (s.read(raw, 1, sizeof raw) != sizeof raw) return READ_DATA_FIELD;
    msg.data_fields[i] = decode_data_field(raw);
    consumed += DataField::kSize;
  }
  if (to_read < count) return READ_LENGTH_USED_UP;

  bool sender_closed = false;
  while (consumed < length) {
    try {
      msg.field_data.emplace_back();
      msg.field_heads.emplace_back();
    } catch (const std::bad_alloc&) {
      return READ_NO_MEMORY;
    }
    ++msg.header_field_count;
    uint8_t raw[HeaderField::kSize];
    if (s.read(raw, 1, sizeof raw) != sizeof raw) return READ_FIELD_HEAD;
    const HeaderField head = decode_header_field(raw);
    msg.field_heads.back() = head;
    consumed += HeaderField::kSize;
    // The buffer size is length + 1 in 16 bits: 65535 wraps to 0, no buffer.
    if (head.length == 0xFFFF) return READ_NO_MEMORY;
    if (file_end < 0 || file_end - s.tell() < int64_t{head.length}) return READ_FIELD_DATA;
    std::vector<uint8_t>& data = msg.field_data.back();
    try {
      data.assign(size_t{head.length} + 1, 0);
    } catch (const std::bad_alloc&) {
      return READ_NO_MEMORY;
    }
    if (head.length != 0 && s.read(data.data(), 1, head.length) != head.length) {
      return READ_FIELD_DATA;
    }
    apply_field(msg, head, data, sender_closed);
    consumed += head.length;
  }
  if (msg.from_name == nullptr || msg.to_name == nullptr || msg.subject == nullptr) {
    return READ_MISSING_FIELDS;
  }
  return READ_OK;
}

}  // namespace

int16_t find_index_entry(OpenBase& base, MessageRecord& msg) {
  if (!base.index) return 1;
  platform::Stream& s = *base.index;
  s.clear();
  if (msg.header.number == 0) {
    // A short read replaces only the start of the entry with the bytes read.
    uint8_t raw[IndexEntry::kSize];
    encode(msg.index, raw);
    const int64_t at = int64_t{IndexEntry::kSize} * msg.index_position;
    const size_t got = s.seek(at, SEEK_SET) == 0 ? s.read(raw, 1, sizeof raw) : 0;
    msg.index = decode_index_entry(raw);
    return got == sizeof raw ? 0 : 1;
  }

  s.flush();  // pending writes of this stream count in the length
  const int64_t length = platform::file_length(s.fd());
  if (length <= 0) return 1;
  const uint64_t entries = static_cast<uint64_t>(length) / IndexEntry::kSize;
  const uint32_t count = entries > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(entries);
  if (count == 0) return 1;

  const uint32_t key = msg.header.number;
  uint32_t low = 0, high = count, probe = count / 2;
  // Terminates whatever the index holds: while high - low >= 2 every probe
  // lies strictly inside (low, high) and the interval shrinks; at
  // high - low == 1 the next probe either matches or ends the search.
  for (;;) {
    IndexEntry scratch;
    if (!read_entry_at(s, probe, scratch)) return 1;
    if (high - 1 == low && scratch.number != key) return 1;
    if (key < scratch.number) {
      high = probe;
      probe = low + (high - low) / 2;
    } else if (key > scratch.number) {
      low = probe;
      probe = high - (high - low) / 2;
    } else {
      msg.index = scratch;
      msg.index_position = probe;
      return 0;
    }
  }
}

int16_t read_last_index_entry(OpenBase& base, IndexEntry& entry) {
  if (!base.index) return -1;
  platform::Stream& s = *base.index;
  s.clear();
  s.flush();
  const int64_t length = platform::file_length(s.fd());
  if (length < static_cast<int64_t>(IndexEntry::kSize)) return -1;
  uint8_t raw[IndexEntry::kSize];
  if (s.seek(length - IndexEntry::kSize, SEEK_SET) != 0) return -2;
  if (s.read(raw, 1, sizeof raw) != sizeof raw) return -2;
  entry = decode_index_entry(raw);
  return 0;
}

int16_t lock_message_header(OpenBase& base, const MessageRecord& msg, int16_t timeout) {
  if (!base.header) return -1;
  // Widened with its sign, then unsigned: -1 becomes 0xFFFFFFFF seconds.
  const uint32_t limit = static_cast<uint32_t>(static_cast<int32_t>(timeout));
  const int64_t start = platform::now();
  for (;;) {
    const platform::Result r =
        platform::lock_region(base.header->fd(), msg.index.header_offset, MessageHeader::kSize);
    if (r == platform::Result::ok) return 0;
    // Only a conflict with another holder is worth waiting for.
    if (r != platform::Result::denied) return -1;
    const uint32_t elapsed = static_cast<uint32_t>(platform::now() - start);
    if (elapsed >= limit) return -1;
    platform::retry_pause();
  }
}

int16_t unlock_message_header(OpenBase& base, const MessageRecord& msg) {
  if (!base.header) return -1;
  return platform::unlock_region(base.header->fd(), msg.index.header_offset,
                                 MessageHeader::kSize) == 0
             ? 0
             : -1;
}

int16_t read_message_header(OpenBase& base, MessageRecord& msg) {
  const IndexEntry index = msg.index;
  const uint32_t index_position = msg.index_position;
  msg = MessageRecord{};
  msg.index = index;
  msg.index_position = index_position;
  if (!base.header) return READ_SHORT_HEADER;

  platform::Stream& s = *base.header;
  s.clear();
  uint8_t raw[MessageHeader::kSize] = {};
  size_t got = 0;
  if (s.seek(index.header_offset, SEEK_SET) == 0) got = s.read(raw, 1, sizeof raw);
  msg.header = decode_message_header(raw);
  if (got != sizeof raw) return READ_SHORT_HEADER;
  if (msg.header.signature != kHeaderSignature) return READ_BAD_SIGNATURE;
  if (msg.header.version < kHeaderVersion) return READ_OLD_VERSION;

  const int16_t result = read_header_body(s, platform::file_length(s.fd()), msg);
  if (result != READ_OK) msg_free(msg);
  return result;
}

int16_t read_data_field(OpenBase& base, const MessageRecord& msg, size_t i,
                        std::vector<uint8_t>& out) {
  out.clear();
  // A field the record doesn't have lies nowhere in P.SDT.
  if (i >= msg.header.data_field_count || i >= msg.data_fields.size()) return -1;
  if (!base.data) return -2;
  const DataField& field = msg.data_fields[i];
  const uint64_t start = uint64_t{msg.header.data_offset} + field.offset;
  const uint64_t end = start + field.length;
  platform::Stream& s = *base.data;
  s.clear();
  s.flush();  // pending writes of this stream count in the length
  const int64_t file_end = platform::file_length(s.fd());
  if (file_end < 0) return -2;  // unknown length: not read blind
  if (end > static_cast<uint64_t>(file_end)) return -1;
  try {
    out.resize(field.length);
  } catch (const std::bad_alloc&) {
    return -3;
  }
  if (field.length == 0) return 0;
  if (s.seek(static_cast<int64_t>(start), SEEK_SET) != 0 ||
      s.read(out.data(), 1, out.size()) != out.size()) {
    out.clear();
    return -2;
  }
  return 0;
}

}  // namespace msgbase
