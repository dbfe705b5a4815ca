// base_fixture KIND BASE: writes the hand-made base KIND at base path BASE
// for the Python module's tests, byte by byte through tests/support's
// base builder (never through the library):
//   cp437     names, subjects and fields in code page 437 (bytes 0x01 to 0xFF),
//             an unknown field type whose data holds NUL, every header value set
//   long      a text of 300,000 bytes, a message with two text fields around a
//             field of another type, a message without text
//   holes     header and data blocks with free blocks between the messages,
//             leaked blocks marked used, index entries beyond the count
//   damaged   a message whose header lies past the end of P.SHD, one whose
//             header is numbered otherwise, one whose text lies past the end
//             of P.SDT, and a status that counts one message more than P.SID
//             holds
//   foreign   a P.SHD that is not a message base
//   unfinished a base marked part-way through a pack
// Exit status 0, or 1 with the reason on standard error.
#include <cstdio>
#include <exception>
#include <string>

#include "tests/support/base_builder.h"

namespace {

using namespace testing_support;

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

Bytes text_bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Every header value distinct, so a value read from the wrong member shows.
void set_values(MessageShape& m, uint32_t seed) {
  m.to_key = static_cast<uint16_t>(100 + seed);
  m.from_key = static_cast<uint16_t>(200 + seed);
  m.attr = static_cast<uint16_t>(0x10 + seed);
  m.written_time = 1700000000u + seed;
  m.imported_time = 1700000100u + seed;
  m.written_zone = static_cast<uint16_t>(0x4100 + seed);
  m.imported_zone = static_cast<uint16_t>(0x4200 + seed);
}

BaseShape cp437_base() {
  BaseShape shape;
  // "Jörg Ümlaut" with a box corner, and a subject of graphics and symbols.
  MessageShape a = text_message(1, "\x4A\x94\x72\x67\x20\x9A\x6D\x6C\x61\x75\x74\xC9",
                                "Sysop \xE1\xE0\xE2", "\x01\x02 \xB0\xB1\xB2 \xF8\xFB\xFD",
                                "Gr\x81\xE1 Gott\r\n\xDA\xC4\xBF\r\n\x1B[0m\r\n");
  a.fields.push_back({0x04, text_bytes("4711")});
  a.fields.push_back({0x34, text_bytes("\xFF\x80")});
  a.fields.push_back({0x7F, bytes({0x41, 0x00, 0x42, 0xFE})});
  set_values(a, 1);
  MessageShape b = text_message(5, "\x80\x81\x82\x83\x84\x85\x86\x87", "\xAE\xAF", "", "");
  set_values(b, 2);
  shape.messages = {a, b};
  return shape;
}

BaseShape long_base() {
  BaseShape shape;
  std::string text;
  for (int line = 0; text.size() < 300000; ++line) {
    text += "Line " + std::to_string(line) + " of a long text \xB3 with some words\r\n";
  }
  text.resize(300000);
  MessageShape big = text_message(1, "Sysop", "All", "A long one", text);
  set_values(big, 1);

  MessageShape parts = text_message(2, "Sysop", "All", "In three fields", "");
  const std::string first = "first part\r\n", second = "second part\r\n";
  Bytes body{0, 0};
  body.insert(body.end(), first.begin(), first.end());
  const uint32_t other_at = static_cast<uint32_t>(body.size());
  const Bytes other = text_bytes("not text");
  body.insert(body.end(), other.begin(), other.end());
  const uint32_t second_at = static_cast<uint32_t>(body.size());
  body.push_back(0);
  body.push_back(0);
  body.insert(body.end(), second.begin(), second.end());
  parts.body = body;
  parts.data_fields = {{0x00, 0, other_at},
                       {0x01, other_at, second_at - other_at},
                       {0x00, second_at, static_cast<uint32_t>(body.size()) - second_at}};
  set_values(parts, 2);

  MessageShape empty = text_message(3, "Sysop", "All", "No text", "");
  empty.body.clear();
  empty.data_fields.clear();
  set_values(empty, 3);
  shape.messages = {big, parts, empty};
  return shape;
}

BaseShape holes_base() {
  BaseShape shape;
  for (uint32_t i = 0; i < 4; ++i) {
    MessageShape m = text_message(10 * (i + 1), "From " + std::to_string(i),
                                  "To " + std::to_string(i), "Holes " + std::to_string(i),
                                  std::string(300 * (i + 1), static_cast<char>('a' + i)));
    m.header_block = 3 * i;  // two free header blocks after each
    m.data_block = 5 * i;    // and free data blocks
    set_values(m, i);
    shape.messages.push_back(m);
  }
  // Entries beyond the count: an add that did not finish.
  MessageShape extra = text_message(60, "Late", "Late", "Never counted", "late");
  extra.header_block = 20;
  extra.data_block = 30;
  shape.messages.push_back(extra);
  shape.status = msgbase::BaseStatus{40, 4, 32, 0, 0, 0, 0};
  shape.extra_data_entries = 8;
  shape.extra_header_entries = 4;
  return shape;
}

void write_holes(const std::string& base) {
  build_base(base, holes_base());
  // Leaks: a free data block and a free header block marked used.
  set_u16(base_file(base, "SDA"), 2 * 4, 1);
  set_byte(base_file(base, "SHA"), 2, 1);
}

void write_damaged(const std::string& base) {
  BaseShape shape;
  for (uint32_t n = 1; n <= 4; ++n) {
    MessageShape m = text_message(n, "Sysop", "User " + std::to_string(n),
                                  "Message " + std::to_string(n), "text " + std::to_string(n));
    set_values(m, n);
    shape.messages.push_back(m);
  }
  shape.status = msgbase::BaseStatus{4, 5, 32, 0, 0, 0, 0};
  build_base(base, shape);
  const std::vector<Placement> places = layout(shape);
  // Message 2's index entry points 100 blocks past the end of P.SHD.
  set_u32(base_file(base, "SID"), 20 * 1 + 8, places[1].header_offset + 256 * 100);
  // Message 3's header says it is message 9.
  set_u32(base_file(base, "SHD"), places[2].header_offset + 32, 9);
  // Message 4's text is cut off with the end of P.SDT.
  cut_file(base_file(base, "SDT"), places[3].data_offset);
}

int write(const std::string& kind, const std::string& base) {
  if (kind == "cp437") {
    build_base(base, cp437_base());
  } else if (kind == "long") {
    build_base(base, long_base());
  } else if (kind == "holes") {
    write_holes(base);
  } else if (kind == "damaged") {
    write_damaged(base);
  } else if (kind == "foreign") {
    build_base(base, BaseShape{});
    write_file(base_file(base, "SHD"), text_bytes("This is a text file, not a message base.\n"));
  } else if (kind == "unfinished") {
    build_base(base, cp437_base());
    set_byte(base_file(base, "SHD"), 3, 0x00);
  } else {
    std::fprintf(stderr, "base_fixture: no fixture %s\n", kind.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: base_fixture KIND BASE\n");
    return 1;
  }
  try {
    return write(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "base_fixture: %s\n", e.what());
    return 1;
  }
}
