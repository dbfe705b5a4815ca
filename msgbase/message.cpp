// The message record: appending fields, header and data lengths, release,
// and the subject checksum.
#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "msgbase/msgbase.h"

namespace msgbase {
namespace {

// Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
template <typename T>
void release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

}  // namespace

// Everything that can fail comes before the first push, so a failure leaves the fields and their
// count unchanged. The count must equal the size of both arrays on entry, which keeps head i and
// buffer i together.
int16_t msg_add_header_field(MessageRecord& msg, uint16_t type, uint16_t length, const void* data) {
  const size_t count = msg.header_field_count;
  // The count is stored in 16 bits; one more field at 65,535 would wrap it to 0.
  if (count == std::numeric_limits<uint16_t>::max() || msg.field_heads.size() != count) {
    return FIELD_NO_HEADS;
  }
  try {
    msg.field_heads.reserve(count + 1);
  } catch (const std::bad_alloc&) {
    return FIELD_NO_HEADS;
  }
  if (msg.field_data.size() != count) return FIELD_NO_DATA;
  try {
    msg.field_data.reserve(count + 1);
  } catch (const std::bad_alloc&) {
    return FIELD_NO_DATA;
  }
  std::vector<uint8_t> copy;
  // A field of length 0 gets an empty buffer, and its data pointer may be null.
  if (length > 0) {
    if (data == nullptr) return FIELD_NO_COPY;
    try {
      const uint8_t* bytes = static_cast<const uint8_t*>(data);
      copy.assign(bytes, bytes + length);
    } catch (const std::bad_alloc&) {
      return FIELD_NO_COPY;
    }
  }
  // Neither push can throw now: the room is reserved.
  msg.field_heads.push_back(HeaderField{type, length});
  msg.field_data.push_back(std::move(copy));
  msg.header_field_count = static_cast<uint16_t>(count + 1);
  return FIELD_OK;
}

int16_t msg_add_data_field(MessageRecord& msg, uint16_t type, uint32_t length) {
  const size_t count = msg.header.data_field_count;
  if (count == std::numeric_limits<uint16_t>::max() || msg.data_fields.size() != count) {
    return DATA_FIELD_NO_ROOM;
  }
  try {
    msg.data_fields.reserve(count + 1);
  } catch (const std::bad_alloc&) {
    return DATA_FIELD_NO_ROOM;
  }
  // The offset is summed before the push, so the new field isn't counted: after fields of 100 and
  // 50 bytes the next one starts at 150.
  msg.data_fields.push_back(DataField{type, msg_data_length(msg), length});
  msg.header.data_field_count = static_cast<uint16_t>(count + 1);
  return FIELD_OK;
}

// The sum wraps at 65,536. One data field and one header field of 65,500 bytes make 70 + 10 + 4 +
// 65,500 = 65,584, returned as 48, while msg_true_header_length gives 65,584. Comparing the two
// shows a header too long for its length field.
uint16_t msg_header_length(const MessageRecord& msg) {
  uint16_t length =
      static_cast<uint16_t>(MessageHeader::kSize + DataField::kSize * msg.header.data_field_count);
  // The smaller of count and array size bounds the loop, so a count larger than the array can't
  // cause a read past its end.
  const size_t fields = std::min<size_t>(msg.header_field_count, msg.field_heads.size());
  for (size_t i = 0; i < fields; ++i) {
    length = static_cast<uint16_t>(length + HeaderField::kSize + msg.field_heads[i].length);
  }
  return length;
}

uint32_t msg_true_header_length(const MessageRecord& msg) {
  uint32_t length = MessageHeader::kSize + DataField::kSize * uint32_t{msg.header.data_field_count};
  const size_t fields = std::min<size_t>(msg.header_field_count, msg.field_heads.size());
  for (size_t i = 0; i < fields; ++i) length += HeaderField::kSize + msg.field_heads[i].length;
  return length;
}

uint32_t msg_data_length(const MessageRecord& msg) {
  uint32_t length = 0;
  const size_t fields = std::min<size_t>(msg.header.data_field_count, msg.data_fields.size());
  for (size_t i = 0; i < fields; ++i) length += msg.data_fields[i].length;
  return length;
}

// The text and route references point into the field buffers, so they are cleared along with them.
// header.data_field_count is kept: if it isn't 0, msg_add_data_field refuses the record until the
// header is reset.
void msg_free(MessageRecord& msg) {
  release(msg.data_fields);
  release(msg.field_data);
  release(msg.field_heads);
  msg.header_field_count = 0;
  msg.to_name = msg.to_ext = msg.from_name = msg.from_ext = TextRef{};
  msg.third_name = msg.third_ext = msg.subject = TextRef{};
  msg.to_code = msg.from_code = msg.third_code = 0;
  msg.to_route = msg.from_route = msg.third_route = RouteRef{};
}

// Bits enter at the low end of the register, highest bit of each byte first. A null or empty text
// gives 0, and "A" gives 0x58E5.
uint16_t crc16_text(const char* text) {
  uint16_t crc = 0;
  auto feed = [&crc](uint8_t byte) {
    for (int bit = 7; bit >= 0; --bit) {
      // The top bit has to be read before the shift drops it; it decides whether the polynomial is
      // applied.
      const bool top = (crc & 0x8000) != 0;
      crc = static_cast<uint16_t>((crc << 1) | ((byte >> bit) & 1));
      if (top) crc ^= 0x1021;
    }
  };
  feed(0);
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) feed(static_cast<uint8_t>(*p));
  // Two zero bytes push the last 16 text bits through the register; without them those bits would
  // not be fully divided.
  feed(0);
  feed(0);
  return crc;
}

}  // namespace msgbase
