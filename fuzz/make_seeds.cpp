// Writes the seed inputs of the fuzz targets into <corpus>/<target>/:
//   fuzz_seed_maker fuzz/corpus
// Base seeds are bases written by tests/support/base_builder.h and cut into
// each target's input layout; configuration and user-record seeds are made
// here. Run it again after changing a layout; inputs that once made a
// target fail live beside the seeds (crash-* files) and are kept.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "msgbase/format.h"
#include "notifier/user_builder.h"
#include "tests/support/base_builder.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::BaseShape;
using testing_support::Bytes;
using testing_support::read_file;

// Corpus directory that emit writes below; main sets it before any seed is made.
std::string g_root;

// Creates the target's directory when needed and writes under the "seed-" prefix, so a second run
// replaces seeds of the same name and leaves crash-* files alone.
void emit(const std::string& target, const std::string& name, const Bytes& bytes) {
  std::filesystem::create_directories(g_root + "/" + target);
  testing_support::write_file(g_root + "/" + target + "/seed-" + name, bytes);
}

// Appends low byte first, the order in which the targets read their numbers: 0x1234 becomes 34 12.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first, so the four bytes come out little-endian too.
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}
void append(Bytes& b, const Bytes& more) {
  b.insert(b.end(), more.begin(), more.end());
}

// Counts through 26 consecutive byte values from first and then starts over: 'a' gives a to z
// repeated. The run isn't held to letters; from 'k' (0x6B) it reaches 0x84, so that text also
// holds bytes above ASCII.
std::string text_of(size_t n, char first) {
  std::string t(n, ' ');
  for (size_t i = 0; i < n; ++i) t[i] = static_cast<char>(first + i % 26);
  return t;
}

// A few bases: one message; three with a free header block and a history;
// a header with every kind of field and two data fields.
std::vector<std::pair<std::string, BaseShape>> bases() {
  std::vector<std::pair<std::string, BaseShape>> out;
  BaseShape one;
  one.messages.push_back(testing_support::text_message(1, "Sysop", "Alice", "Hello", "Hi there"));
  out.emplace_back("one", one);

  BaseShape three;
  // The numbers 1, 4 and 7 leave gaps, so a message's number and its index position differ; the
  // empty body and the longer ones vary the data size.
  three.messages.push_back(testing_support::text_message(1, "Sysop", "Alice", "Welcome", ""));
  three.messages.push_back(
      testing_support::text_message(4, "Alice", "Bob", "Second", text_of(300, 'a')));
  three.messages.push_back(
      testing_support::text_message(7, "Bob", "Alice", "Third", text_of(700, 'A')));
  // Putting the second header in block 2 leaves block 1 unused between the first two messages.
  three.messages[1].header_block = 2;
  three.extra_data_entries = 2;
  three.history = std::vector<uint32_t>{0x1234, 0xBEEF, 0xCAFE};
  // base_seeds picks this shape as bases()[1] for its damaged base, so its place in the list
  // matters.
  out.emplace_back("three", three);

  BaseShape rich;
  testing_support::MessageShape m =
      testing_support::text_message(9, "From", "To", "All fields", text_of(40, 'k'));
  using namespace msgbase;
  const uint16_t extra[] = {HF_SENDER_CODE,
                            HF_SENDER_ROUTE_KIND,
                            HF_SENDER_ROUTE,
                            HF_SENDER_EXT,
                            HF_THIRD,
                            HF_THIRD_CODE,
                            HF_THIRD_ROUTE_KIND,
                            HF_THIRD_ROUTE,
                            HF_THIRD_EXT,
                            HF_RECIPIENT_CODE,
                            HF_RECIPIENT_ROUTE_KIND,
                            HF_RECIPIENT_ROUTE,
                            HF_RECIPIENT_EXT,
                            HF_SENDER_END,
                            HF_SENDER,
                            0x77};
  // Each field's text is made from its type, which keeps the values apart: type 0x77 carries
  // "v119".
  for (uint16_t type : extra)
    m.fields.push_back({type, testing_support::bytes_of("v" + std::to_string(type))});
  // The second data field starts where the first ends and is 10 bytes long; the body grows by the
  // same 10 bytes below, so that the field has data to cover. Change both numbers together.
  m.data_fields.push_back({0x01, m.data_fields[0].length, 10});
  m.body.resize(m.body.size() + 10, 'z');
  rich.messages.push_back(m);
  out.emplace_back("rich", rich);
  return out;
}

// The check target's layout: a byte of flags (bit k set: file k absent;
// bit 6 plain text; bit 7 list and read too), five u16 lengths (SHD, SDT, SID, SDA, SHA), the five
// files, then P.SCH.
Bytes check_input(const std::string& base) {
  // The order fixes both the bit of each file in the flag byte and its place in the input.
  const char* exts[] = {"SHD", "SDT", "SID", "SDA", "SHA", "SCH"};
  Bytes files[6];
  uint8_t absent = 0;
  for (int k = 0; k < 6; ++k) {
    const std::string path = testing_support::base_file(base, exts[k]);
    // A missing file sets its bit, which tells it apart from a file that exists but is empty:
    // without P.SCH (k = 5) the flag byte gets 0x20.
    if (!testing_support::file_exists(path)) absent |= static_cast<uint8_t>(1 << k);
    files[k] = read_file(path);
  }
  Bytes out{absent};
  // Only the first five files get a length; P.SCH comes last and takes what remains. A length is
  // stored in 16 bits, so each of these files has to stay below 65536 bytes.
  for (int k = 0; k < 5; ++k) put16(out, static_cast<uint16_t>(files[k].size()));
  for (const Bytes& f : files) append(out, f);
  return out;
}

void base_seeds() {
  testing_support::TempDir dir;
  for (const auto& [name, shape] : bases()) {
    const std::string base = dir.file(name);
    testing_support::build_base(base, shape);
    const Bytes shd = read_file(base + ".SHD"), sid = read_file(base + ".SID");
    const auto places = testing_support::layout(shape);
    // Each message gives one read_header input, which pairs its own header offset with the
    // complete P.SHD, and one index input, which looks up its number and position in the complete
    // P.SID. The base as a whole then gives three check inputs.
    for (size_t i = 0; i < places.size(); ++i) {
      Bytes in;
      put16(in, static_cast<uint16_t>(places[i].header_offset));
      append(in, shd);
      emit("read_header", name + "-" + std::to_string(i), in);

      Bytes lookup;
      put32(lookup, shape.messages[i].number);
      put32(lookup, static_cast<uint32_t>(i));
      append(lookup, sid);
      emit("index", name + "-" + std::to_string(i), lookup);
    }
    Bytes whole = check_input(base);
    emit("check", name, whole);
    // The flag bits add up on the same input: the second seed has 0x80 set, the third 0x80 and
    // 0x40, so the plain text seed lists and reads as well.
    whole[0] |= 0x80;  // list and read too
    emit("check", name + "-list", whole);
    whole[0] |= 0x40;  // as plain text
    emit("check", name + "-list-text", whole);
  }
  // A base with damage and leaks of several kinds: a header block marked
  // free, a data count too low, an index entry past message_count.
  BaseShape damaged = bases()[1].second;
  // Entry 2 is 0 although the second message's header sits in block 2, so a block in use is marked
  // free.
  damaged.header_alloc = Bytes{1, 0, 0, 1};
  damaged.data_alloc = std::vector<uint16_t>{1, 0, 1, 1, 1, 1, 1};
  msgbase::BaseStatus status;
  status.last_number = 7;
  // The shape still holds three messages, which puts the third index entry past this count.
  status.message_count = 2;
  status.header_base = 32;
  damaged.status = status;
  const std::string base = dir.file("damaged");
  testing_support::build_base(base, damaged);
  emit("check", "damaged", check_input(base));
  // A new base: the status region alone.
  testing_support::build_base(base, BaseShape{});
  emit("check", "empty", check_input(base));
}

Bytes text_bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

void config_seeds() {
  // Labels and values alternate after the title, except that the days label takes two lines, which
  // makes "14" the twelfth line. The array size must match the number of strings: a slot without
  // one would be a null pointer, and the loop below builds a std::string from each.
  const char* lines[24] = {"Notifier configuration",
                           "Time zone code:",
                           "PST",
                           "Spare directory:",
                           "/bbs/spare",
                           "Data directory:",
                           "/bbs/data/",
                           "Mail directory:",
                           "/bbs/mail",
                           "Days before expiry",
                           "(decimal):",
                           "14",
                           "Sender name:",
                           "Sysop",
                           "Sender number:",
                           "1",
                           "Report recipient:",
                           "Sysop",
                           "Report number:",
                           "1",
                           "Subject:",
                           "Your account expires soon",
                           "Notice text file:",
                           "NOTICE.TXT"};
  std::string crlf, lf;
  for (const char* line : lines) {
    crlf += std::string(line) + "\r\n";
    lf += std::string(line) + "\n";
  }
  // The same lines with both kinds of line ending.
  emit("config", "crlf", text_bytes(crlf));
  emit("config", "lf", text_bytes(lf));
  // The file ends after its third line, the zone code's place, and that line has trailing spaces
  // and a tab to trim.
  emit("config", "short", text_bytes("a\r\nb\r\nKAT  \t\r\n"));
  std::string longer = crlf;
  longer.insert(longer.find("/bbs/mail"), std::string(140, 'x'));
  emit("config", "long-line", text_bytes(longer));
  std::string high = crlf;
  // find stops at the first "Sysop", the sender name. The new text ends in bytes that are negative
  // as signed char, the case the config target's check on the last byte is about.
  high.replace(high.find("Sysop"), 5, "Sys\xC4\x80\xFF");
  emit("config", "high-bytes", text_bytes(high));
}

// Builds the expiry target's layout by undoing its date mapping. That target adds 1 to the day and
// month bytes and 1900 to the year, so 25 December 1995 is stored as 24, 11 and 95. The date must
// be valid and the year from 1900 to 2199, or the target reads another one.
Bytes record_input(unsigned day, unsigned month, unsigned year, int16_t days, const char* expiry,
                   const char* flags) {
  Bytes in{static_cast<uint8_t>(day - 1), static_cast<uint8_t>(month - 1)};
  put16(in, static_cast<uint16_t>(year - 1900));
  put16(in, static_cast<uint16_t>(days));
  const std::string record = notifier::UserRecordBuilder(' ')
                                 .alias("Alice")
                                 .real_name("Alice Example")
                                 .expiry_text(expiry)
                                 .flags_text(flags)
                                 .str();
  append(in, Bytes(record.begin(), record.end()));
  return in;
}

void expiry_seeds() {
  // 1996-01-01 00:00 UTC is 0x30E72400, 1996-01-03 0x30E9C700.
  emit("expiry", "due", record_input(25, 12, 1995, 7, "30E72400", "00000000"));
  // 20 December to 3 January is 14 days, so the distance equals the days value; the hex digits are
  // lower case here.
  emit("expiry", "lower-case", record_input(20, 12, 1995, 14, "30e9c700", "00000002"));
  // Same dates and days value as "due"; only the flags differ, so the outcome rests on them.
  emit("expiry", "deleted", record_input(25, 12, 1995, 7, "30E72400", "00000001"));
  emit("expiry", "no-expiry", record_input(1, 1, 2000, 0, "00000000", "00000000"));
  // 0x80000001 is negative as a signed 32-bit number, which the target counts as having no expiry.
  emit("expiry", "negative", record_input(1, 1, 2000, 3, "80000001", "00000040"));
  // A leading space ends the hex field before its first digit, so the expiry reads as 0. The 0x03
  // in the flags is turned into 0 by decoding and ends that field in the same way.
  emit("expiry", "space", record_input(1, 3, 2000, 2, " 1234567", "\x03"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seed_maker CORPUS_DIR\n");
    return 2;
  }
  g_root = argv[1];
  base_seeds();
  config_seeds();
  expiry_seeds();
  return 0;
}
