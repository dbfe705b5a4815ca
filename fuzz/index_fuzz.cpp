// The index operations over a fuzzed P.SID: find_index_entry by number and
// by position, and read_last_index_entry. The input starts with the number
// looked up and the position (u32 each, little-endian); the rest is the
// file. Whatever the file holds, a found entry is the one at the position
// reported; over an index in ascending order every number present is found.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/scratch.h"
#include "msgbase/msgbase.h"

namespace {

bool same_entry(const msgbase::IndexEntry& e, const uint8_t* raw) {
  uint8_t mine[msgbase::IndexEntry::kSize];
  msgbase::encode(e, mine);
  return std::memcmp(mine, raw, sizeof mine) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > fuzzing::kMaxInput) return 0;
  const uint32_t key = msgbase::get_u32(data);
  const uint32_t position = msgbase::get_u32(data + 4);
  const uint8_t* sid = data + 8;
  const size_t length = size - 8;
  const size_t count = length / msgbase::IndexEntry::kSize;
  static const std::string path = fuzzing::scratch_file("FUZZ.SID");
  fuzzing::write_scratch(path, sid, length);

  msgbase::OpenBase base;
  base.index = fuzzing::open_stream(path, 2048);

  // By number.
  msgbase::MessageRecord msg;
  msg.header.number = key == 0 ? 1 : key;
  msg.index_position = 0xFFFFFFFF;
  const int16_t found = msgbase::find_index_entry(base, msg);
  if (found == 0) {
    fuzzing::require(msg.index_position < count, "found at a position past the last entry");
    fuzzing::require(msg.index.number == msg.header.number, "found an entry of another number");
    fuzzing::require(same_entry(msg.index, sid + 20 * size_t{msg.index_position}),
                     "found entry differs from the file");
  } else {
    fuzzing::require(found == 1, "find by number: undocumented result");
    fuzzing::require(msg.index_position == 0xFFFFFFFF, "a failed lookup changed the position");
    bool ascending = true, present = false;
    for (size_t k = 0; k < count; ++k) {
      const uint32_t n = msgbase::get_u32(sid + 20 * k + 12);
      if (k > 0 && n <= msgbase::get_u32(sid + 20 * (k - 1) + 12)) ascending = false;
      if (n == msg.header.number) present = true;
    }
    fuzzing::require(!(ascending && present), "a number in an ascending index was not found");
  }

  // By position.
  msgbase::MessageRecord at;
  at.index_position = position % (count + 2);
  const int16_t by_position = msgbase::find_index_entry(base, at);
  if (by_position == 0) {
    fuzzing::require(at.index_position < count, "an entry read past the last whole one");
    fuzzing::require(same_entry(at.index, sid + 20 * size_t{at.index_position}),
                     "entry by position differs from the file");
  } else {
    fuzzing::require(by_position == 1, "find by position: undocumented result");
    fuzzing::require(at.index_position >= count, "a whole entry could not be read");
  }

  // The last entry.
  msgbase::IndexEntry last;
  const int16_t r = msgbase::read_last_index_entry(base, last);
  if (length < msgbase::IndexEntry::kSize) {
    fuzzing::require(r == -1, "read_last_index_entry of a short index");
  } else {
    fuzzing::require(r == 0, "read_last_index_entry failed");
    fuzzing::require(same_entry(last, sid + length - 20), "the last entry differs from the file");
  }
  base.index->close();
  return 0;
}
