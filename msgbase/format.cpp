/*
 * Converts the records of a base between structs and their bytes on disk, one field at a time at
 * fixed offsets, and derives the paths of a base's files. Each encode has a decode that reads the
 * same offsets, so a change to one must be made in the other and in the record's kSize. The codecs
 * take bare pointers and check neither signature nor length: the caller provides at least kSize
 * bytes and compares the signature itself.
 */
#include "msgbase/format.h"

#include <algorithm>

namespace msgbase {
namespace {

void put_sig(uint8_t* p, const Signature& s) { std::copy(s.begin(), s.end(), p); }
Signature get_sig(const uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

}  // namespace

void encode(const BaseHeader& r, uint8_t* out) {
  put_sig(out, r.signature);
  // Low byte first: version 0x110 goes out as 0x10 at offset 4 and 0x01 at offset 5.
  put_u16(out + 4, r.version);
  put_u16(out + 6, r.header_length);
}

BaseHeader decode_base_header(const uint8_t* in) {
  BaseHeader r;
  r.signature = get_sig(in);
  r.version = get_u16(in + 4);
  r.header_length = get_u16(in + 6);
  return r;
}

void encode(const BaseStatus& r, uint8_t* out) {
  put_u32(out + 0, r.last_number);
  put_u32(out + 4, r.message_count);
  put_u32(out + 8, r.header_base);
  put_u32(out + 12, r.limit1);
  put_u32(out + 16, r.limit2);
  put_u16(out + 20, r.limit3);
  put_u16(out + 22, r.reserved);
}

BaseStatus decode_base_status(const uint8_t* in) {
  BaseStatus r;
  r.last_number = get_u32(in + 0);
  r.message_count = get_u32(in + 4);
  r.header_base = get_u32(in + 8);
  r.limit1 = get_u32(in + 12);
  r.limit2 = get_u32(in + 16);
  r.limit3 = get_u16(in + 20);
  r.reserved = get_u16(in + 22);
  return r;
}

void encode(const MessageHeader& r, uint8_t* out) {
  put_sig(out, r.signature);
  put_u16(out + 4, r.kind);
  put_u16(out + 6, r.version);
  put_u16(out + 8, r.length);
  put_u16(out + 10, r.attr);
  put_u32(out + 12, r.attr2);
  put_u32(out + 16, r.attr3);
  put_u32(out + 20, r.written_time);
  put_u16(out + 24, r.written_zone);
  // The zone before it takes two bytes, so this 32-bit value starts at 26, off a 4-byte boundary.
  // Copying the struct whole would bring in the compiler's padding and shift what follows.
  put_u32(out + 26, r.imported_time);
  put_u16(out + 30, r.imported_zone);
  put_u32(out + 32, r.number);
  put_u32(out + 36, r.link1);
  put_u32(out + 40, r.link2);
  put_u32(out + 44, r.link3);
  // Carried through unchanged in both directions, so a header that is decoded and encoded again
  // keeps these 16 bytes.
  std::copy(r.reserved.begin(), r.reserved.end(), out + 48);
  put_u32(out + 64, r.data_offset);
  // Ends at 68 + 2 = 70, which is MessageHeader::kSize; the data field descriptors start there.
  put_u16(out + 68, r.data_field_count);
}

MessageHeader decode_message_header(const uint8_t* in) {
  MessageHeader r;
  r.signature = get_sig(in);
  r.kind = get_u16(in + 4);
  r.version = get_u16(in + 6);
  r.length = get_u16(in + 8);
  r.attr = get_u16(in + 10);
  r.attr2 = get_u32(in + 12);
  r.attr3 = get_u32(in + 16);
  r.written_time = get_u32(in + 20);
  r.written_zone = get_u16(in + 24);
  r.imported_time = get_u32(in + 26);
  r.imported_zone = get_u16(in + 30);
  r.number = get_u32(in + 32);
  r.link1 = get_u32(in + 36);
  r.link2 = get_u32(in + 40);
  r.link3 = get_u32(in + 44);
  std::copy(in + 48, in + 64, r.reserved.begin());
  r.data_offset = get_u32(in + 64);
  r.data_field_count = get_u16(in + 68);
  return r;
}

void encode(const DataField& r, uint8_t* out) {
  put_u16(out, r.type);
  put_u32(out + 2, r.offset);
  put_u32(out + 6, r.length);
}

DataField decode_data_field(const uint8_t* in) {
  // The braces fill the members in the order they are declared, so reordering DataField in
  // format.h would change what is read here.
  return DataField{get_u16(in), get_u32(in + 2), get_u32(in + 6)};
}

void encode(const HeaderField& r, uint8_t* out) {
  put_u16(out, r.type);
  put_u16(out + 2, r.length);
}

HeaderField decode_header_field(const uint8_t* in) { return HeaderField{get_u16(in), get_u16(in + 2)}; }

void encode(const IndexEntry& r, uint8_t* out) {
  put_u16(out + 0, r.to_key);
  put_u16(out + 2, r.from_key);
  put_u16(out + 4, r.subject_crc);
  put_u16(out + 6, r.attr);
  put_u32(out + 8, r.header_offset);
  put_u32(out + 12, r.number);
  put_u32(out + 16, r.time);
}

IndexEntry decode_index_entry(const uint8_t* in) {
  IndexEntry r;
  r.to_key = get_u16(in + 0);
  r.from_key = get_u16(in + 2);
  r.subject_crc = get_u16(in + 4);
  r.attr = get_u16(in + 6);
  r.header_offset = get_u32(in + 8);
  r.number = get_u32(in + 12);
  r.time = get_u32(in + 16);
  return r;
}

// The enumerator's number is the index, so kExt must keep the order of BaseFile: sda is 3 and
// gives "SDA". The index is not range-checked.
const char* base_file_extension(BaseFile file) {
  static const char* const kExt[] = {"SHD", "SDT", "SID", "SDA", "SHA", "SCH"};
  return kExt[static_cast<int>(file)];
}

std::string base_file_name(const std::string& base_path, BaseFile file) {
  return base_path + "." + base_file_extension(file);
}

std::string base_directory(const std::string& base_path) {
  const size_t slash = base_path.rfind('/');
  if (slash == std::string::npos) return ".";
  // With the slash at 0, substr would give an empty string, which names no directory. "/a/b" has
  // its last slash at 2 and gives "/a".
  return slash == 0 ? "/" : base_path.substr(0, slash);
}

}  // namespace msgbase
