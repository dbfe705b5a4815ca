// Adding messages: numbering, exact header and index bytes, lock and table
// conflicts, every failing write along the way, and several processes adding
// to one base at once. Results are checked against the raw file bytes with
// a small reader of this file's own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "platform/file.h"
#include "tests/support/base_builder.h"
#include "tests/support/faults.h"
#include "tests/support/temp_dir.h"

namespace msgbase {
namespace {

using testing_support::Bytes;
using testing_support::Call;
using testing_support::InjectFault;
using testing_support::read_file;
using testing_support::status_region;
using testing_support::write_file;

std::string shd_of(const OpenBase& b) {
  return base_file_name(b.path, BaseFile::shd);
}
std::string sid_of(const OpenBase& b) {
  return base_file_name(b.path, BaseFile::sid);
}
std::string sha_of(const OpenBase& b) {
  return base_file_name(b.path, BaseFile::sha);
}
std::string sda_of(const OpenBase& b) {
  return base_file_name(b.path, BaseFile::sda);
}
std::string sdt_of(const OpenBase& b) {
  return base_file_name(b.path, BaseFile::sdt);
}

// Header blocks are counted from `header_base`, so with this status block n starts at 32 + 256 *
// n: block 0 at 32, right behind the status region, and block 5 at 1312.
BaseStatus empty_status() {
  BaseStatus s;
  s.header_base = kStatusRegionLength;
  return s;
}

// Opens `path` as a newly created base: base_open makes the three empty
// files, then the status region is written in place.
void make_base(OpenBase& base, const std::string& path, const BaseStatus& status) {
  base.path = path;
  // A failed ASSERT returns from this helper alone; the calling test carries on with the base as
  // it then stands.
  ASSERT_EQ(base_open(base, 0), OPEN_OK);
  write_file(shd_of(base), status_region(status));
}

// Reads the file anew instead of asking the open base, so it shows what reached the disk. A file
// too short for the region gives a default status rather than a read past its end.
BaseStatus status_on_disk(const OpenBase& base) {
  const Bytes shd = read_file(shd_of(base));
  return shd.size() < kStatusRegionLength ? BaseStatus{}
                                          : decode_base_status(shd.data() + kStatusOffset);
}

// The length is cast to 16 bits, so `text` must stay within 65535 bytes. The helper returns void
// because ASSERT can't be used in a function that returns a value.
void add_text(MessageRecord& msg, uint16_t type, const std::string& text) {
  ASSERT_EQ(msg_add_header_field(msg, type, static_cast<uint16_t>(text.size()), text.data()), 0);
}

// A message as a writer composes it, data already in place at `data_offset`.
MessageRecord compose(const std::string& from, const std::string& subject, uint32_t data_offset,
                      uint32_t data_length, const std::string& ext = "") {
  // Number, header offset and header length stay at their defaults here; `base_add_message` sets
  // them in the record. The caller must release the result with `msg_free`.
  MessageRecord msg;
  msg.header.signature = kHeaderSignature;
  msg.header.version = kHeaderVersion;
  msg.header.attr = 0x0002;
  msg.header.written_time = 1700000000;
  msg.header.written_zone = ZONE_EAST | 60;
  msg.header.imported_time = 1700000123;
  msg.header.imported_zone = ZONE_EAST | 60;
  msg.header.data_offset = data_offset;
  msg.index.to_key = 1;
  msg.index.from_key = 7;
  msg.index.subject_crc = crc16_text(subject.c_str());
  // `data_length` counts the two-byte prefix word as well as the text: 7 for the body "third".
  // EXPECT is used because this function returns a value.
  EXPECT_EQ(msg_add_data_field(msg, DF_TEXT_BODY, data_length), 0);
  add_text(msg, HF_SENDER, from);
  if (!ext.empty()) add_text(msg, HF_SENDER_EXT, ext);
  add_text(msg, HF_RECIPIENT, "Sysop");
  add_text(msg, HF_SUBJECT, subject);
  return msg;
}

// Reserves data blocks and writes the body (prefix word, text, zeros to the
// block end) as a poster does; the data offset, or -1.
int32_t store_body(OpenBase& base, const std::string& text) {
  // The allocation table is open just for the reservation and is closed again before the body is
  // written.
  if (open_data_alloc(base, 60) != 0) return -1;
  const uint32_t length = static_cast<uint32_t>(text.size() + 2);
  const int32_t at = alloc_data_append(base, length, 1);
  // The close stands first in the condition so that it also runs when the reservation failed and
  // `at` is negative.
  if (close_data_alloc(base) != 0 || at < 0) return -1;
  // The buffer covers the reserved blocks in full, so what follows the text is written as zeros.
  // With "third" the length is 7, which takes one block of 256 bytes: 2 zero bytes of prefix, 5 of
  // text and 249 of fill.
  Bytes body(data_blocks(length) * kBlockSize, 0);
  std::copy(text.begin(), text.end(), body.begin() + 2);
  platform::Stream& s = *base.data;
  // The stream's indicators and cause stay set until cleared, so those of an earlier failure are
  // dropped before this transfer.
  s.clear();
  // The body goes out as one item, so `write` gives 1 only when all its bytes were accepted. The
  // flush is part of the test because accepted bytes may still be pending in the stream's buffer,
  // where a failed write hasn't shown yet.
  if (s.seek(at, SEEK_SET) != 0 || s.write(body.data(), body.size(), 1) != 1 || s.flush() != 0) {
    return -1;
  }
  return at;
}

// Stores the body first and then adds a message that points to it, so a failed add leaves the
// body's blocks reserved. `fast` is passed on as the placement mode, the argument for which other
// tests name ADD_APPEND or ADD_FIRST_FIT.
int16_t post(OpenBase& base, const std::string& subject, const std::string& text, int fast,
             const std::string& ext = "") {
  const int32_t at = store_body(base, text);
  // 99 tells a body that couldn't be stored from the codes of the add itself.
  if (at < 0) return 99;
  MessageRecord msg = compose("Writer", subject, static_cast<uint32_t>(at),
                              static_cast<uint32_t>(text.size() + 2), ext);
  BaseStatus status;
  const int16_t r = base_add_message(base, msg, status, fast, 60);
  // The record is freed on success and failure alike; callers see just the code.
  msg_free(msg);
  return r;
}

// ---------------------------------------------------------------- reader

struct Files {
  Bytes shd, sdt, sid, sda, sha;
};

// The files are read one after the other, not in one step, so the five agree with each other only
// while nobody is writing to the base.
Files snapshot(const OpenBase& base) {
  return Files{read_file(shd_of(base)), read_file(sdt_of(base)), read_file(sid_of(base)),
               read_file(sda_of(base)), read_file(sha_of(base))};
}

// One message as found on disk. `fields` is keyed by the field's type, so when a header holds two
// fields of the same type the later text replaces the earlier one.
struct RawMessage {
  IndexEntry entry;
  MessageHeader header;
  std::vector<DataField> data_fields;
  std::map<uint16_t, std::string> fields;
};

// Reads every message the index lists and checks that each header, its
// fill, and the blocks it names in both tables agree with each other and
// with no other message. Leaked (marked but unused) blocks are allowed.
std::vector<RawMessage> read_all(const Files& f) {
  // Mismatches are recorded with EXPECT and the walk goes on; where continuing would index past a
  // buffer, it returns the messages gathered so far. Callers therefore compare the size of the
  // result with the count they expect.
  std::vector<RawMessage> out;
  EXPECT_GE(f.shd.size(), kStatusRegionLength);
  if (f.shd.size() < kStatusRegionLength) return out;
  const BaseStatus st = decode_base_status(f.shd.data() + kStatusOffset);
  EXPECT_EQ(f.sid.size() % IndexEntry::kSize, 0u);
  EXPECT_EQ(st.message_count, f.sid.size() / IndexEntry::kSize);
  // One slot per block, holding the index entry that claimed it, or -1 while unclaimed. The header
  // table has one byte per block and the data table two, hence the division.
  std::vector<int> header_owner(f.sha.size(), -1), data_owner(f.sda.size() / 2, -1);
  // The condition admits whole entries alone: with 50 bytes and entries of 20 the loop stops after
  // two, and the size check above reports the remainder.
  for (size_t k = 0; k * IndexEntry::kSize + IndexEntry::kSize <= f.sid.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "entry " << k);
    RawMessage m;
    m.entry = decode_index_entry(&f.sid[k * IndexEntry::kSize]);
    const uint32_t at = m.entry.header_offset;
    EXPECT_LE(m.entry.number, st.last_number);
    // The comparison with `header_base` comes first because the subtraction is unsigned and would
    // wrap for a smaller offset. The sum is taken in 64 bits, as an offset near the top of the
    // 32-bit range would otherwise wrap to a small value and pass.
    if (at < st.header_base || (at - st.header_base) % kBlockSize != 0 ||
        uint64_t{at} + MessageHeader::kSize > f.shd.size()) {
      ADD_FAILURE() << "header offset " << at;
      return out;
    }
    m.header = decode_message_header(&f.shd[at]);
    EXPECT_EQ(m.header.signature, kHeaderSignature);
    // The index repeats the number, import time and attributes of the header, so the two copies
    // must match.
    EXPECT_EQ(m.header.number, m.entry.number);
    EXPECT_EQ(m.header.imported_time, m.entry.time);
    EXPECT_EQ(m.header.attr, m.entry.attr);
    const uint32_t blocks = header_blocks(m.header.length);
    if (uint64_t{at} + blocks * kBlockSize > f.shd.size()) {
      ADD_FAILURE() << "header past the end of the file";
      return out;
    }
    // `p` walks the header in its stored order: the fixed part of 70 bytes, the data descriptors
    // of 10 bytes, then the header fields, each a 4-byte head followed by its text.
    size_t p = at + MessageHeader::kSize;
    for (uint16_t i = 0; i < m.header.data_field_count; ++i, p += DataField::kSize) {
      m.data_fields.push_back(decode_data_field(&f.shd[p]));
    }
    // A field that runs beyond the stated length also ends this loop; the equality check after it
    // then reports the overshoot.
    while (p < at + m.header.length) {
      const HeaderField head = decode_header_field(&f.shd[p]);
      p += HeaderField::kSize;
      m.fields[head.type].assign(f.shd.begin() + p, f.shd.begin() + p + head.length);
      p += head.length;
    }
    EXPECT_EQ(p, at + m.header.length) << "fields fill the header length exactly";
    for (; p < at + blocks * kBlockSize; ++p) EXPECT_EQ(f.shd[p], 0) << "fill byte " << p;
    // Turns the file offset back into a table position: 1312 gives (1312 - 32) / 256 = 5.
    const uint32_t first = (at - st.header_base) / kBlockSize;
    for (uint32_t b = first; b < first + blocks; ++b) {
      // Checked before the table is read: a header can lie wholly inside the file while the table
      // is too short to cover its blocks.
      if (b >= f.sha.size()) {
        ADD_FAILURE() << "header block " << b << " past the end of the table";
        return out;
      }
      EXPECT_EQ(f.sha[b], 1) << "header block " << b;
      // A slot that is already claimed means that two entries share a block, which the table's own
      // mark can't show.
      EXPECT_EQ(header_owner[b], -1) << "header block " << b << " used twice";
      header_owner[b] = static_cast<int>(k);
    }
    // The data fields of a message share one run of blocks starting at `data_offset`, so their
    // lengths are added before rounding up to blocks.
    uint32_t data_length = 0;
    for (const DataField& d : m.data_fields) data_length += d.length;
    EXPECT_EQ(m.header.data_offset % kBlockSize, 0u);
    // Data offsets count from the start of their file, with no base to subtract: 768 is block 3.
    const uint32_t dfirst = m.header.data_offset / kBlockSize;
    for (uint32_t b = dfirst; b < dfirst + data_blocks(data_length); ++b) {
      if (b >= data_owner.size()) {
        ADD_FAILURE() << "data block " << b << " past the end of the table";
        return out;
      }
      EXPECT_EQ(get_u16(&f.sda[2 * b]), 1) << "data block " << b;
      EXPECT_EQ(data_owner[b], -1) << "data block " << b << " used twice";
      data_owner[b] = static_cast<int>(k);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// ---------------------------------------------------------------- tests

class Add : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, which may have left either base open or `other` holding the
  // header table. The results are ignored because several tests close some of these themselves.
  void TearDown() override {
    base_close(base);
    base_close(other);
    close_header_alloc(other);
  }
  // Declared before the bases, so it is destroyed after them.
  testing_support::TempDir dir;
  OpenBase base, other;
};

// The last number (41) and the count (30) differ on purpose: the number must come from the first
// and the index position from the second, and a mix-up would show.
TEST_F(Add, NumbersPlacesAndWritesExactBytes) {
  BaseStatus start = empty_status();
  start.last_number = 41;
  start.message_count = 30;
  start.limit1 = 1000;
  make_base(base, dir.file("MAIL"), start);
  write_file(sid_of(base), Bytes(30 * 20, 0));  // the 30 entries the status counts
  // Five blocks in use, so an appended header takes block 5 at 32 + 5 * 256 = 1312, although the
  // file itself ends after the 32 bytes of the status region.
  write_file(sha_of(base), {1, 1, 1, 1, 1});
  MessageRecord msg = compose("Sysop", "Hello", 768, 12);
  BaseStatus status;
  ASSERT_EQ(base_add_message(base, msg, status, ADD_APPEND, 0), ADD_OK);

  EXPECT_EQ(msg.header.number, 42u);
  EXPECT_EQ(msg.index.number, 42u);
  // Positions count from 0, so the new entry's position equals the old message count.
  EXPECT_EQ(msg.index_position, 30u);
  EXPECT_EQ(msg.index.header_offset, 1312u);
  EXPECT_EQ(status.last_number, 42u);
  EXPECT_EQ(status.message_count, 31u);
  // `status` receives the whole status, fields that the add doesn't change included.
  EXPECT_EQ(status.limit1, 1000u);

  BaseStatus after = start;
  after.last_number = 42;
  after.message_count = 31;
  const Bytes shd = read_file(shd_of(base));
  // Starting from `start` and changing two fields shows that the add leaves the rest of the
  // region's bytes as they were.
  EXPECT_EQ(Bytes(shd.begin(), shd.begin() + 32), status_region(after));

  // The header as this test spells it out.
  Bytes expect(256, 0);
  MessageHeader h;
  h.signature = kHeaderSignature;
  h.version = kHeaderVersion;
  // Fixed part, one data descriptor and three fields with five letters each: 107 bytes, which
  // leaves 149 zero bytes in the block.
  h.length = 70 + 10 + (4 + 5) + (4 + 5) + (4 + 5);
  h.attr = 2;
  h.written_time = 1700000000;
  h.written_zone = ZONE_EAST | 60;
  h.imported_time = 1700000123;
  h.imported_zone = ZONE_EAST | 60;
  h.number = 42;
  h.data_offset = 768;
  h.data_field_count = 1;
  encode(h, expect.data());
  encode(DataField{DF_TEXT_BODY, 0, 12}, &expect[70]);
  // The fields start at 80, 89 and 98, and the last one ends at 107, the header's length.
  size_t p = 80;
  for (auto [type, text] : {std::pair{HF_SENDER, "Sysop"}, std::pair{HF_RECIPIENT, "Sysop"},
                            std::pair{HF_SUBJECT, "Hello"}}) {
    encode(HeaderField{type, 5}, &expect[p]);
    std::copy(text, text + 5, &expect[p + 4]);
    p += 9;
  }
  ASSERT_EQ(shd.size(), 1312u + 256);
  EXPECT_EQ(Bytes(shd.begin() + 1312, shd.end()), expect);

  IndexEntry e;
  e.to_key = 1;
  e.from_key = 7;
  e.subject_crc = crc16_text("Hello");
  e.attr = 2;
  e.header_offset = 1312;
  e.number = 42;
  e.time = 1700000123;
  Bytes entry(20);
  encode(e, entry.data());
  const Bytes sid = read_file(sid_of(base));
  ASSERT_EQ(sid.size(), 620u);
  // Entry 30 starts at 30 * 20 = 600 and ends at 620, the size of the file.
  EXPECT_EQ(Bytes(sid.begin() + 600, sid.end()), entry);
  EXPECT_EQ(read_file(sha_of(base)), (Bytes{1, 1, 1, 1, 1, 1}));
  // The add opened the header table itself and must not leave it open.
  EXPECT_EQ(base.header_alloc, nullptr);
  msg_free(msg);
}

// The length is 70 + 10, plus 4 + `ext` when there is a field: 172 gives exactly 256 and 173 gives
// 257, so the cases stand on both sides of the block boundary.
TEST_F(Add, HeaderBlocksAndFill) {
  struct Case {
    size_t ext;  // bytes of one extra header field
    uint16_t length;
    size_t shd_size;
  };
  const Case cases[] = {
      {0, 80, 32 + 256},     // no header fields at all: 176 fill bytes
      {172, 256, 32 + 256},  // exactly one block: no fill
      {173, 257, 32 + 512},  // one byte more takes two
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // A new base for each case, so the file sizes come from a single message.
    testing_support::TempDir own;
    OpenBase b;
    make_base(b, own.file("MAIL"), empty_status());
    MessageRecord msg;
    msg.header.signature = kHeaderSignature;
    msg.header.version = kHeaderVersion;
    ASSERT_EQ(msg_add_data_field(msg, DF_TEXT_BODY, 0), 0);
    if (c.ext > 0) add_text(msg, HF_SUBJECT, std::string(c.ext, 's'));
    BaseStatus status;
    ASSERT_EQ(base_add_message(b, msg, status, ADD_APPEND, 0), ADD_OK);
    EXPECT_EQ(msg.header.length, c.length);
    const Files f = snapshot(b);
    EXPECT_EQ(f.shd.size(), c.shd_size);
    EXPECT_EQ(f.sha.size(), header_blocks(c.length));
    EXPECT_EQ(read_all(f).size(), 1u);
    base_close(b);
    msg_free(msg);
  }
}

// A field without text still takes its 4-byte head, so the length is 70 + 4 + (4 + 1) = 79. There
// is no data descriptor, and the fields start right at 70.
TEST_F(Add, EmptyFieldIsWrittenAsItsHeadAlone) {
  make_base(base, dir.file("MAIL"), empty_status());
  MessageRecord msg;
  msg.header.signature = kHeaderSignature;
  ASSERT_EQ(msg_add_header_field(msg, HF_SUBJECT, 0, nullptr), 0);
  ASSERT_EQ(msg_add_header_field(msg, HF_SENDER, 1, "A"), 0);
  BaseStatus status;
  ASSERT_EQ(base_add_message(base, msg, status, ADD_APPEND, 0), ADD_OK);
  EXPECT_EQ(msg.header.length, 70 + 4 + 5);
  const Bytes shd = read_file(shd_of(base));
  ASSERT_EQ(shd.size(), 32u + 256);
  // The two fields fill nine of the ten bytes compared: a head with length 0, followed directly by
  // the next head, with length 1, and its letter. The tenth is the first fill byte. Type and
  // length are stored low byte first.
  EXPECT_EQ(Bytes(shd.begin() + 32 + 70, shd.begin() + 32 + 80),
            (Bytes{0x60, 0, 0, 0, 0x00, 0, 1, 0, 'A', 0}));
  msg_free(msg);
}

TEST_F(Add, FirstFitReusesFreedHeaderBlocks) {
  make_base(base, dir.file("MAIL"), empty_status());
  // Blocks 1 and 2 form a gap of exactly two. The header needs 70 + 10 + 9 + 204 + 9 + 14 = 316
  // bytes, so it fits the gap, starts at 32 + 256 = 288 and leaves the table at four entries.
  write_file(sha_of(base), {1, 0, 0, 1});
  MessageRecord msg = compose("Sysop", "Two blocks", 0, 2, std::string(200, 'x'));
  BaseStatus status;
  ASSERT_EQ(base_add_message(base, msg, status, ADD_FIRST_FIT, 0), ADD_OK);
  EXPECT_EQ(msg.index.header_offset, 32u + 256);
  EXPECT_EQ(read_file(sha_of(base)), (Bytes{1, 1, 1, 1}));
  msg_free(msg);
}

// A second OpenBase on the same path plays the other program. It holds first the status lock and
// then the header table, the two things an add needs in turn.
TEST_F(Add, ConflictsWithAnotherProgram) {
  make_base(base, dir.file("MAIL"), empty_status());
  other.path = base.path;
  ASSERT_EQ(base_open(other, 0), OPEN_OK);
  ASSERT_EQ(post(base, "first", "text", 1), ADD_OK);
  const Files before = snapshot(base);
  MessageRecord msg = compose("Sysop", "blocked", 0, 2);
  BaseStatus status;

  ASSERT_EQ(base_lock_status(other, 0), 0);
  EXPECT_EQ(base_add_message(base, msg, status, ADD_APPEND, 0), ADD_NO_LOCK);
  ASSERT_EQ(base_unlock_status(other), 0);

  // This conflict arises later than the one above: the add already has the status lock when it
  // finds the table taken, so it must give that lock back before it returns.
  ASSERT_EQ(open_header_alloc(other, 0), ALLOC_OPEN_OK);
  EXPECT_EQ(base_add_message(base, msg, status, ADD_APPEND, 0), ALLOC_OPEN_TIMEOUT);
  EXPECT_EQ(base_add_message(base, msg, status, ADD_APPEND, -1), ALLOC_OPEN_TIMEOUT);
  EXPECT_EQ(base_lock_status(other, 0), 0) << "the status lock was released";
  // `other` took the lock just to prove it was free; unless it is released here, the last add
  // would be refused for want of it.
  ASSERT_EQ(base_unlock_status(other), 0);
  ASSERT_EQ(close_header_alloc(other), 0);

  const Files after = snapshot(base);
  EXPECT_EQ(after.shd, before.shd);
  EXPECT_EQ(after.sid, before.sid);
  EXPECT_EQ(after.sha, before.sha);
  // The same record is added after three refusals and gets number 2, so a refused add uses up no
  // number.
  EXPECT_EQ(base_add_message(base, msg, status, ADD_APPEND, 0), ADD_OK);
  EXPECT_EQ(status.last_number, 2u);
  msg_free(msg);
}

// The status file is cut to 8 bytes after the open, so the open succeeds and the add is the first
// to meet the short region.
TEST_F(Add, UnreadableStatus) {
  base.path = dir.file("MAIL");
  ASSERT_EQ(base_open(base, 0), OPEN_OK);
  const Bytes region = status_region(empty_status());
  const Bytes head(region.begin(), region.begin() + 8);
  write_file(shd_of(base), head);
  MessageRecord msg = compose("Sysop", "s", 0, 2);
  BaseStatus status;
  EXPECT_EQ(base_add_message(base, msg, status, ADD_APPEND, 0), ADD_NO_STATUS);
  other.path = base.path;
  ASSERT_EQ(base_open(other, 0), OPEN_OK) << "lock released";
  EXPECT_EQ(read_file(shd_of(base)), head);
  // The header table is created by the first add that gets as far as needing it; its absence shows
  // that the add stopped before that.
  EXPECT_FALSE(testing_support::file_exists(sha_of(base)));
  msg_free(msg);
}

// The numbering at each of its boundaries: a status that leaves no number
// for the next message (or would give one again) refuses the add, writes
// nothing and names the value; one that does leave a number gives it.
TEST_F(Add, NumbersRunOutOrRepeatAtTheBoundaries) {
  constexpr uint32_t kTop = 0xFFFFFFFFu;
  const struct Case {
    const char* name;
    uint32_t last_number;
    uint32_t message_count;
    std::vector<uint32_t> entries;  // numbers in P.SID; empty with a sparse P.SID of the count
    uint32_t number;                // the number given, 0: refused
    const char* reason;             // the words the refusal gives
  } cases[] = {
      {"the last number left", kTop - 1, 1, {7}, kTop, ""},
      {"no number left", kTop, 1, {7}, 0, "last_number is 4294967295"},
      {"no number left, empty index", kTop, 0, {}, 0, "last_number is 4294967295"},
      {"last_number at the last entry", 300, 3, {1, 2, 300}, 301, ""},
      {"last_number one below the last entry", 299, 3, {1, 2, 300}, 0,
       "last_number is 299, below message 300"},
      // A torn status write: the low byte of last_number written, the rest lost.
      {"torn last_number", 0, 2, {254, 255}, 0, "last_number is 0, below message 255"},
      {"torn last_number, high byte", 0x100, 2, {0x1FE, 0x1FF}, 0,
       "last_number is 256, below message 511"},
      // Only the entries counted matter: one past the count is an unfinished add.
      {"higher entry beyond the count", 2, 2, {1, 2, 900}, 3, ""},
      {"the last place left", 5, kTop - 1, {}, 6, ""},
      {"no place left", 5, kTop, {}, 0, "message_count is 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base_close(base);
    testing_support::TempDir here;
    BaseStatus start = empty_status();
    start.last_number = c.last_number;
    start.message_count = c.message_count;
    make_base(base, here.file("MAIL"), start);
    // A count without listed entries asks for an index of that many zero entries. Their number is
    // 0, below any `last_number`, so these cases test the count alone.
    const bool sparse = c.entries.empty() && c.message_count > 0;
    if (sparse) {
      // Entries of zeros up to the count, without writing them.
      testing_support::cut_file(sid_of(base), uint64_t{IndexEntry::kSize} * c.message_count);
    } else {
      Bytes sid;
      for (uint32_t n : c.entries) {
        IndexEntry e;
        e.number = n;
        e.header_offset = kStatusRegionLength;
        Bytes raw(IndexEntry::kSize);
        encode(e, raw.data());
        sid.insert(sid.end(), raw.begin(), raw.end());
      }
      write_file(sid_of(base), sid);
    }
    const Bytes shd_before = read_file(shd_of(base));
    // The index is compared by size and not by content, since the sparse ones are much too large
    // to read into memory.
    const int64_t sid_before = platform::stat_size(sid_of(base));
    MessageRecord msg = compose("Sysop", "s", 0, 2);
    BaseStatus status;
    const int16_t r = base_add_message(base, msg, status, ADD_APPEND, 0);
    if (c.number == 0) {
      EXPECT_EQ(r, ADD_NO_STATUS);
      EXPECT_NE(describe(base.failure).find(c.reason), std::string::npos) << describe(base.failure);
      EXPECT_EQ(read_file(shd_of(base)), shd_before);
      EXPECT_EQ(platform::stat_size(sid_of(base)), sid_before);
      EXPECT_FALSE(testing_support::file_exists(sha_of(base))) << "no header block reserved";
    } else {
      ASSERT_EQ(r, ADD_OK) << describe(base.failure);
      EXPECT_EQ(msg.header.number, c.number);
      // Checked on disk at the extremes as well: a `last_number` of 4294967294 becomes 4294967295,
      // and a count of 4294967294 likewise reaches the highest value that 32 bits hold.
      EXPECT_EQ(status_on_disk(base).last_number, c.number);
      EXPECT_EQ(status_on_disk(base).message_count, c.message_count + 1);
    }
    other.path = base.path;
    ASSERT_EQ(base_open(other, 0), OPEN_OK) << "lock released";
    base_close(other);
    msg_free(msg);
    // `base` belongs to the fixture and outlives `here`, so it is closed before this round's
    // directory object is destroyed.
    base_close(base);
  }
}

// Each of the two long texts fits the 16-bit length of a field, but together they bring the header
// to more than 70000 bytes, beyond what a 16-bit header length can state.
TEST_F(Add, OverlongHeaderIsRefusedBeforeAnythingIsWritten) {
  make_base(base, dir.file("MAIL"), empty_status());
  MessageRecord msg = compose("Sysop", "s", 0, 2);
  add_text(msg, HF_THIRD_EXT, std::string(40000, 'a'));
  add_text(msg, HF_THIRD, std::string(30000, 'b'));
  const Files before = snapshot(base);
  BaseStatus status;
  EXPECT_EQ(base_add_message(base, msg, status, ADD_APPEND, 0), ADD_NO_HEADER_BLOCKS);
  const Files after = snapshot(base);
  EXPECT_EQ(after.shd, before.shd);
  EXPECT_EQ(after.sha, before.sha);
  EXPECT_EQ(after.sid, before.sid);
  EXPECT_EQ(base.header_alloc, nullptr);
  msg_free(msg);
}

// Calls the writing steps directly, without an add to fill in the record, so the test sets the
// header offset and length itself.
TEST_F(Add, InconsistentRecordWritesNothing) {
  make_base(base, dir.file("MAIL"), empty_status());
  MessageRecord msg = compose("Sysop", "s", 0, 2);
  msg.index.header_offset = 32;
  // The record really holds 70 + 10 + 9 + 9 + 5 = 103 bytes.
  msg.header.length = 80;  // not the length of what it holds
  EXPECT_EQ(write_message_header(base, msg), WRITE_HEADER_FIXED);
  msg.header.length = msg_header_length(msg);
  msg.header.data_field_count = 2;  // one descriptor more than it has
  EXPECT_EQ(write_message_header(base, msg), WRITE_HEADER_DATA_FIELD);
  // Both refusals came before the first byte of the header was written: the file still ends behind
  // the status region.
  EXPECT_EQ(read_file(shd_of(base)).size(), 32u);
  msg.header.data_field_count = 1;
  // With count and length in agreement the same record goes through, adding one header block and
  // one index entry.
  EXPECT_EQ(write_message(base, msg), 0);
  EXPECT_EQ(read_file(shd_of(base)).size(), 32u + 256);
  EXPECT_EQ(read_file(sid_of(base)).size(), 20u);
  msg_free(msg);
}

// Every write of an add made to fail in turn: the add reports it, the status
// and every byte of the earlier messages stay as they were, the index agrees
// with the status, and the base takes the next message.
TEST_F(Add, EveryFailingWriteLeavesEarlierMessagesIntact) {
  std::set<int16_t> codes;
  // There is no upper bound: `n` grows until the add makes fewer than `n` writes, so the fault
  // doesn't fire, and that round ends the loop. A write added to the add later is covered without
  // a change here.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(testing::Message() << "write " << n);
    testing_support::TempDir own;
    OpenBase b;
    make_base(b, own.file("MAIL"), empty_status());
    ASSERT_EQ(post(b, "one", "first text", 1), ADD_OK);
    // This header takes two blocks (360 bytes), so the table holds three used blocks before the
    // add under test.
    ASSERT_EQ(post(b, "two", std::string(300, 't'), 0, std::string(250, 'e')), ADD_OK);
    const Files before = snapshot(b);
    // The body is stored before the fault is armed, so `n` counts the writes of the add alone.
    const int32_t at = store_body(b, "third");
    ASSERT_GE(at, 0);
    MessageRecord msg = compose("Writer", "three", static_cast<uint32_t>(at), 7,
                                std::string(200, 'x'));  // a two-block header
    BaseStatus status;
    int16_t r;
    bool fired;
    {
      // The inner scope ends the fault before the files are examined and the next message is
      // posted; `fired` has to be read while the object still exists. The placement mode
      // alternates with `n`, so a given write is tried in one mode.
      InjectFault fault(Call::pwrite, n, ENOSPC);
      r = base_add_message(b, msg, status, n % 2, 0);
      fired = fault.fired();
    }
    msg_free(msg);
    if (!fired) {
      EXPECT_EQ(r, ADD_OK);
      EXPECT_EQ(read_all(snapshot(b)).size(), 3u);
      EXPECT_GT(n, 4) << "an add makes at least four writes";
      break;
    }
    EXPECT_NE(r, ADD_OK);
    codes.insert(r);
    const Files after = snapshot(b);
    ASSERT_GE(after.shd.size(), before.shd.size());
    // The file may have grown by a header that nothing refers to, so just the old part is
    // compared. That part includes the status region.
    EXPECT_TRUE(std::equal(before.shd.begin(), before.shd.end(), after.shd.begin()));
    // The index must match exactly, without a leftover entry, even when the failing write was that
    // of the status, which comes after the entry was written.
    EXPECT_EQ(after.sid, before.sid);
    ASSERT_GE(after.sha.size(), before.sha.size());
    EXPECT_TRUE(std::equal(before.sha.begin(), before.sha.end(), after.sha.begin()));
    EXPECT_EQ(read_all(after).size(), 2u);

    // Without the fault the base must accept a message at the place the failed one would have had:
    // the third entry is "four", and "three" is nowhere in the index.
    ASSERT_EQ(post(b, "four", "next", 1), ADD_OK);
    const std::vector<RawMessage> now = read_all(snapshot(b));
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[2].fields.at(HF_SUBJECT), "four");
    EXPECT_EQ(status_on_disk(b).message_count, 3u);
    base_close(b);
  }
  // Shows that the faults reached the stages of an add one by one: reserving header blocks,
  // writing the header, the index entry and the status.
  EXPECT_TRUE(codes.count(ADD_NO_HEADER_BLOCKS));
  EXPECT_TRUE(codes.count(WRITE_INDEX_FAILED));
  EXPECT_TRUE(codes.count(ADD_STATUS_NOT_WRITTEN));
  EXPECT_TRUE(std::any_of(codes.begin(), codes.end(), [](int16_t c) { return c <= -2; }))
      << "a header write failed";
}

// Four processes add 50 messages each at the same time: every number is
// given once, none is lost, and the tables agree with the headers.
TEST_F(Add, ConcurrentWritersInSeveralProcesses) {
  constexpr int kWriters = 4, kEach = 50;
  make_base(base, dir.file("MAIL"), empty_status());
  // Closed before the fork, as children would inherit the descriptors and share their open file
  // descriptions with each other. Each child opens the base for itself instead.
  base_close(base);
  // Subject and body are computed from writer and message number, so the parent can rebuild the
  // expected text from the subject alone. "2/7" has the body "body of 2/7" and (262 + 259) % 600 =
  // 521 dots: 534 bytes with the prefix, or three blocks.
  auto subject = [](int w, int i) { return std::to_string(w) + "/" + std::to_string(i); };
  auto body = [&](int w, int i) {
    return "body of " + subject(w, i) +
           std::string(static_cast<size_t>((w * 131 + i * 37) % 600), '.');
  };
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      OpenBase mine;
      mine.path = dir.file("MAIL");
      int rc = base_open(mine, 60) == OPEN_OK ? 0 : 100;
      for (int i = 0; i < kEach && rc == 0; ++i) {
        const std::string ext(static_cast<size_t>((i * 53) % 400), 'e');
        const int16_t r = post(mine, subject(w, i), body(w, i), i % 2, ext);
        // Keeps the exit status between 1 and 64, so that a failure can't become 0 when the system
        // cuts it to eight bits, nor be taken for the 100 of a failed open. A code of -2 gives 63.
        if (r != ADD_OK) rc = 1 + (r & 0x3F);
      }
      // The base is closed by hand because `_exit` runs no destructors. That also keeps the child
      // from destroying its copy of the fixture's directory object while the others are still at
      // work, and from running on into the checks below.
      base_close(mine);
      ::_exit(rc);
    }
    children.push_back(pid);
  }
  // All children must have ended before the files are read. A child killed by a signal fails the
  // WIFEXITED check.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  // `snapshot` needs nothing but the path, so the base stays closed.
  base.path = dir.file("MAIL");
  const Files f = snapshot(base);
  const BaseStatus st = decode_base_status(f.shd.data() + kStatusOffset);
  EXPECT_EQ(st.last_number, uint32_t{kWriters * kEach});
  EXPECT_EQ(st.message_count, uint32_t{kWriters * kEach});
  const std::vector<RawMessage> all = read_all(f);
  ASSERT_EQ(all.size(), size_t{kWriters * kEach});
  std::set<std::string> seen;
  // A writer's first lookup creates the value 0, which is below any number given, so the first
  // comparison needs no special case.
  std::map<int, uint32_t> last_of_writer;
  uint32_t header_blocks_used = 0, data_blocks_used = 0;
  for (size_t k = 0; k < all.size(); ++k) {
    const RawMessage& m = all[k];
    EXPECT_EQ(m.entry.number, k + 1) << "numbers follow the index order";
    const std::string& subj = m.fields.at(HF_SUBJECT);
    EXPECT_TRUE(seen.insert(subj).second) << subj << " twice";
    const int w = std::stoi(subj.substr(0, subj.find('/')));
    const int i = std::stoi(subj.substr(subj.find('/') + 1));
    EXPECT_GT(m.entry.number, last_of_writer[w]) << "a writer's messages keep their order";
    last_of_writer[w] = m.entry.number;
    EXPECT_EQ(m.entry.subject_crc, crc16_text(subj.c_str()));
    const std::string text = body(w, i);
    ASSERT_EQ(m.data_fields.size(), 1u);
    ASSERT_EQ(m.data_fields[0].length, text.size() + 2);
    const uint32_t at = m.header.data_offset;
    // An ASSERT, because the lines after it index the data file up to this end.
    ASSERT_LE(uint64_t{at} + text.size() + 2, f.sdt.size());
    EXPECT_EQ(f.sdt[at], 0);
    EXPECT_EQ(f.sdt[at + 1], 0);
    EXPECT_EQ(std::string(f.sdt.begin() + at + 2, f.sdt.begin() + at + 2 + text.size()), text);
    header_blocks_used += header_blocks(m.header.length);
    data_blocks_used += data_blocks(m.data_fields[0].length);
  }
  // `read_all` accepts blocks that are marked but unused, so the comparison of totals is what
  // would reveal a leak. It holds here because no add failed.
  EXPECT_EQ(static_cast<uint32_t>(std::count(f.sha.begin(), f.sha.end(), 1)), header_blocks_used)
      << "no leaked blocks";
  // Two bytes per block and bodies placed at the end of the table: any block reserved beyond those
  // in use would make the table longer than this.
  EXPECT_EQ(f.sda.size(), 2u * data_blocks_used);
}

}  // namespace
}  // namespace msgbase
