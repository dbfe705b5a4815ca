// read_message_header over a fuzzed P.SHD. The first two bytes of the input
// (little-endian) are the header offset; the rest is the file, which also
// serves as P.SDT so that the data fields of a header that reads are read
// too. Checks what the reader promises: a record that reads has its arrays
// as its counts say, every field buffer ends in NUL and the text members
// point into them; a failure past the fixed header leaves no memory behind;
// a header that reads is written back unchanged by write_message_header.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/scratch.h"
#include "msgbase/msgbase.h"
#include "platform/file.h"

namespace {

bool points_into(const msgbase::MessageRecord& msg, const void* p) {
  if (p == nullptr) return true;
  for (const auto& data : msg.field_data) {
    if (p == static_cast<const void*>(data.data())) return true;
  }
  return false;
}

void check_loaded(const msgbase::MessageRecord& msg) {
  using fuzzing::require;
  require(msg.header.signature == msgbase::kHeaderSignature, "signature of a loaded header");
  require(msg.data_fields.size() == msg.header.data_field_count, "data field count");
  require(msg.field_heads.size() == msg.header_field_count, "header field head count");
  require(msg.field_data.size() == msg.header_field_count, "header field data count");
  for (size_t i = 0; i < msg.field_heads.size(); ++i) {
    require(msg.field_data[i].size() == size_t{msg.field_heads[i].length} + 1, "field buffer size");
    require(msg.field_data[i].back() == 0, "field buffer ends in NUL");
  }
  require(msg.from_name && msg.to_name && msg.subject, "names and subject of a loaded header");
  for (const void* p :
       {static_cast<const void*>(msg.from_name), static_cast<const void*>(msg.to_name),
        static_cast<const void*>(msg.subject), static_cast<const void*>(msg.from_ext),
        static_cast<const void*>(msg.to_ext), static_cast<const void*>(msg.third_name),
        static_cast<const void*>(msg.third_ext), static_cast<const void*>(msg.from_route.data),
        static_cast<const void*>(msg.to_route.data),
        static_cast<const void*>(msg.third_route.data)}) {
    require(points_into(msg, p), "a text or route member points outside the field buffers");
  }
}

// A header that reads and whose length is the true length of what it holds
// is written again with write_message_header into a file of its own and
// read back: the same header, descriptors and fields, and whole blocks.
void check_round_trip(const msgbase::MessageRecord& msg) {
  using fuzzing::require;
  uint32_t length = msgbase::MessageHeader::kSize + 10u * msg.header.data_field_count;
  for (const auto& head : msg.field_heads) length += 4u + head.length;
  if (length != msg.header.length) return;
  static const std::string path = fuzzing::scratch_file("ROUND.SHD");
  fuzzing::write_scratch(path, nullptr, 0);
  msgbase::OpenBase out;
  out.header = fuzzing::open_stream(path, 256);
  msgbase::MessageRecord copy = msg;
  copy.index.header_offset = 0;
  require(msgbase::write_message_header(out, copy) == 0, "a header that was read can't be written");
  require(platform::file_length(out.header->fd()) ==
              int64_t{msgbase::kBlockSize} * msgbase::header_blocks(length),
          "a written header does not fill whole blocks");
  msgbase::MessageRecord back;
  require(msgbase::read_message_header(out, back) == msgbase::READ_OK,
          "a written header does not read back");
  uint8_t a[msgbase::MessageHeader::kSize], b[msgbase::MessageHeader::kSize];
  msgbase::encode(msg.header, a);
  msgbase::encode(back.header, b);
  require(std::memcmp(a, b, sizeof a) == 0, "the fixed header changed on its way back");
  require(back.data_fields.size() == msg.data_fields.size() &&
              back.field_heads.size() == msg.field_heads.size(),
          "field counts changed on their way back");
  for (size_t i = 0; i < msg.data_fields.size(); ++i) {
    const auto &x = msg.data_fields[i], &y = back.data_fields[i];
    require(x.type == y.type && x.offset == y.offset && x.length == y.length,
            "a data field changed on its way back");
  }
  for (size_t i = 0; i < msg.field_heads.size(); ++i) {
    require(msg.field_heads[i].type == back.field_heads[i].type &&
                msg.field_heads[i].length == back.field_heads[i].length &&
                msg.field_data[i] == back.field_data[i],
            "a header field changed on its way back");
  }
  msgbase::msg_free(back);
  out.header->close();
}

void check_released(const msgbase::MessageRecord& msg) {
  using fuzzing::require;
  require(msg.field_heads.empty() && msg.field_data.empty() && msg.data_fields.empty(),
          "a failed read left arrays behind");
  require(msg.header_field_count == 0, "a failed read left a field count");
  require(!msg.from_name && !msg.to_name && !msg.subject && !msg.from_ext && !msg.to_ext &&
              !msg.third_name && !msg.third_ext && !msg.from_route.data && !msg.to_route.data &&
              !msg.third_route.data,
          "a failed read left references behind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > fuzzing::kMaxInput) return 0;
  const uint32_t offset = msgbase::get_u16(data);
  static const std::string shd = fuzzing::scratch_file("FUZZ.SHD");
  fuzzing::write_scratch(shd, data + 2, size - 2);

  msgbase::OpenBase base;
  base.header = fuzzing::open_stream(shd, 256);
  base.data = fuzzing::open_stream(shd, 2048);

  msgbase::MessageRecord msg;
  msg.index.header_offset = offset;
  msg.index_position = 7;
  const bool locked = msgbase::lock_message_header(base, msg, 0) == 0;
  const int16_t r = msgbase::read_message_header(base, msg);
  fuzzing::require(msg.index.header_offset == offset && msg.index_position == 7,
                   "the reader changed the index entry or position");
  if (r == msgbase::READ_OK) {
    check_loaded(msg);
    check_round_trip(msg);
    uint64_t sum = 0;
    for (size_t i = 0; i < msg.data_fields.size(); ++i) {
      std::vector<uint8_t> out;
      const int16_t d = msgbase::read_data_field(base, msg, i, out);
      fuzzing::require(d == 0 ? out.size() == msg.data_fields[i].length : out.empty(),
                       "read_data_field's result and output disagree");
      sum += msg.data_fields[i].length;
    }
    fuzzing::require(msgbase::msg_data_length(msg) == static_cast<uint32_t>(sum),
                     "msg_data_length");
  } else if (r != msgbase::READ_SHORT_HEADER && r != msgbase::READ_BAD_SIGNATURE &&
             r != msgbase::READ_OLD_VERSION) {
    fuzzing::require(r == msgbase::READ_NO_MEMORY || r == msgbase::READ_DATA_FIELD ||
                         r == msgbase::READ_LENGTH_USED_UP || r == msgbase::READ_FIELD_HEAD ||
                         r == msgbase::READ_FIELD_DATA || r == msgbase::READ_MISSING_FIELDS,
                     "an undocumented result");
    check_released(msg);
  }
  msgbase::msg_free(msg);
  if (locked) msgbase::unlock_message_header(base, msg);
  base.header->close();
  base.data->close();
  return 0;
}
