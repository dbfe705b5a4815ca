// Allocation and release in P.SDA and P.SHA, checked against the table bytes.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "msgbase/alloc_table.h"
#include "msgbase/msgbase.h"
#include "tests/support/faults.h"
#include "tests/support/temp_dir.h"

namespace msgbase {
namespace {

using testing_support::Bytes;
using testing_support::Call;
using testing_support::InjectFault;
using Entries = std::vector<uint16_t>;

// Gives each test an empty directory and a base with no table open. Tables are written as raw
// bytes and checked by reading the file back, not through the allocation calls under test, so a
// call can't hide its own mistake.
class Alloc : public ::testing::Test {
 protected:
  void SetUp() override { base.path = dir.file("MAIL"); }
  // Tests close some tables themselves, so only those still open are closed here, before the
  // directory goes away.
  void TearDown() override {
    if (base.data_alloc) close_data_alloc(base);
    if (base.header_alloc) close_header_alloc(base);
  }

  std::string sda() const { return base_file_name(base.path, BaseFile::sda); }
  std::string sha() const { return base_file_name(base.path, BaseFile::sha); }

  // Writes P.SDA with `entries` and opens it.
  void data_table(const Entries& entries) {
    // Entries are stored low byte first: 300 becomes 0x2C, 0x01. An ASSERT that fails in here
    // leaves only this helper, not the test that called it.
    Bytes raw;
    for (uint16_t e : entries) raw.insert(raw.end(), {uint8_t(e), uint8_t(e >> 8)});
    testing_support::write_file(sda(), raw);
    ASSERT_EQ(open_data_alloc(base, 0), 0);
  }
  void header_table(const Bytes& entries) {
    testing_support::write_file(sha(), entries);
    ASSERT_EQ(open_header_alloc(base, 0), 0);
  }
  // The table as on disk now (the stream is not flushed for this).
  Entries data_entries() const {
    // Reads the file afresh, so entries that a call left in the stream's buffer don't show. A
    // single last byte is dropped; tests on a torn table compare the raw bytes instead.
    const Bytes raw = testing_support::read_file(sda());
    Entries out;
    for (size_t i = 0; i + 1 < raw.size(); i += 2) out.push_back(get_u16(&raw[i]));
    return out;
  }
  Bytes header_entries() const { return testing_support::read_file(sha()); }

  // Declared before `base`, so it is destroyed after it.
  testing_support::TempDir dir;
  OpenBase base;
};

// The typed entries of both tables: counts as written, runs that stop at
// the table's end without a failure, and a read past the end that names it.
TEST_F(Alloc, TableEntriesReadAndWriteCounts) {
  // The values need both bytes of a data entry (300) and its full unsigned range (65535). Both
  // tables are open at once, and each pass works on its own kind.
  data_table({7, 0, 65535});
  header_table({1, 0, 1, 1});
  struct Case {
    TableKind kind;
    uint16_t written;
    std::vector<uint16_t> before, after;  // entries, then after writing entry 1
  };
  const Case cases[] = {
      {TableKind::data, 300, {7, 0, 65535}, {7, 300, 65535}},
      {TableKind::header, 1, {1, 0, 1, 1}, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind == TableKind::data ? "P.SDA" : "P.SHA");
    AllocTable table(base, c.kind, Step::reserve_data);
    ASSERT_TRUE(table.is_open());
    EXPECT_EQ(table.whole_entries(), static_cast<int64_t>(c.before.size()));
    // Asks for five entries more than the table holds. The count returned must be the table's own,
    // and stopping short must not count as a failed read; the five surplus slots are cut off
    // before the comparison.
    std::vector<uint16_t> run(c.before.size() + 5, 0xEEEE);
    EXPECT_EQ(table.read_run(0, run.data(), run.size()), c.before.size());
    EXPECT_FALSE(table.is_failed_read());
    run.resize(c.before.size());
    EXPECT_EQ(run, c.before);
    EXPECT_EQ(table.write(1, c.written), TableIo::ok);
    ASSERT_TRUE(table.flush());
    uint16_t value = 0;
    ASSERT_EQ(table.read(1, value), TableIo::ok);
    EXPECT_EQ(value, c.written);
    // Filling from the first index past the end lengthens the table: three data entries become
    // five, so index 5, read below, is the first one outside.
    EXPECT_TRUE(table.fill(c.before.size(), 2, 0));
    ASSERT_TRUE(table.flush());
    EXPECT_EQ(table.whole_entries(), static_cast<int64_t>(c.before.size() + 2));
    EXPECT_EQ(table.read(c.before.size() + 2, value), TableIo::transfer_failed);
    EXPECT_NE(describe(base.failure).find("ends early"), std::string::npos)
        << describe(base.failure);
  }
  EXPECT_EQ(data_entries(), (Entries{7, 300, 65535, 0, 0}));
  EXPECT_EQ(header_entries(), (Bytes{1, 1, 1, 1, 0, 0}));
}

// Opening doesn't check the length. Three bytes are one entry and a half, which shows only when
// whole entries are asked for: -1, with the reason in the base's failure.
TEST_F(Alloc, TableOfHalfAnEntryIsRefused) {
  testing_support::write_file(sda(), Bytes{1, 0, 2});
  ASSERT_EQ(open_data_alloc(base, 0), 0);
  AllocTable table(base, TableKind::data, Step::reserve_data);
  EXPECT_EQ(table.byte_length(), 3);
  EXPECT_EQ(table.whole_entries(), -1);
  EXPECT_NE(base.failure.what.find("not a whole number"), std::string::npos);
}

// 300 bytes need two blocks of 256, and three existing entries put the new run at 3 * 256 = 768.
TEST_F(Alloc, DataAppendCountsWholeEntries) {
  data_table({5, 6, 7});
  EXPECT_EQ(alloc_data_append(base, 300, 1), 768);
  EXPECT_EQ(data_entries(), (Entries{5, 6, 7, 1, 1})) << "on disk before the table is closed";
  EXPECT_EQ(close_data_alloc(base), 0);
  EXPECT_EQ(base.data_alloc, nullptr);
}

// An append passes over the free block 2 and goes to the end, 5 * 256 = 1280.
TEST_F(Alloc, HeaderAppend) {
  header_table({1, 1, 0, 1, 1});
  EXPECT_EQ(alloc_header_append(base, 80), 1280);
  EXPECT_EQ(header_entries(), (Bytes{1, 1, 0, 1, 1, 1}));
}

// Offset 0 is a valid result here, which is why failure is -1. The header request of 300 bytes
// takes blocks 0 and 1, so the next append lands at 2 * 256 = 512.
TEST_F(Alloc, EmptyTablesGiveOffsetZero) {
  data_table({});
  header_table({});
  EXPECT_EQ(alloc_data_append(base, 1, 3), 0);
  EXPECT_EQ(alloc_data_first_fit(base, 1, 1), 256);
  EXPECT_EQ(data_entries(), (Entries{3, 1}));
  EXPECT_EQ(alloc_header_first_fit(base, 300), 0);
  EXPECT_EQ(alloc_header_append(base, 1), 512);
  EXPECT_EQ(header_entries(), (Bytes{1, 1, 1}));
}

// With no blocks to mark, an append still gives the offset of the table's end, 3 * 256 and 2 *
// 256, and changes no entry.
TEST_F(Alloc, LengthZeroWritesNothing) {
  data_table({1, 0, 1});
  header_table({1, 1});
  EXPECT_EQ(alloc_data_append(base, 0, 1), 768);
  EXPECT_EQ(alloc_header_append(base, 0), 512);
  EXPECT_EQ(data_entries(), (Entries{1, 0, 1}));
  EXPECT_EQ(header_entries(), (Bytes{1, 1}));
}

// 512 bytes fit blocks 1 and 2 exactly. 600 bytes need three blocks, and the lone free block 4 is
// neither enough nor made part of the new run, which starts at 5 * 256 = 1280.
TEST_F(Alloc, DataFirstFitTakesLowestRunOrAppends) {
  data_table({1, 0, 0, 1, 0});
  EXPECT_EQ(alloc_data_first_fit(base, 512, 9), 256);
  EXPECT_EQ(data_entries(), (Entries{1, 9, 9, 1, 0}));
  EXPECT_EQ(alloc_data_first_fit(base, 600, 2), 1280);
  EXPECT_EQ(data_entries(), (Entries{1, 9, 9, 1, 0, 2, 2, 2}));
}

TEST_F(Alloc, FirstFitScanCases) {
  struct Case {
    const char* what;
    Bytes table;
    uint32_t length;
    int32_t offset;
    Bytes after;
  };
  // Offsets are block numbers times 256. In the third case two blocks don't fit the single free
  // one at the tail, so the run begins after it, at block 2. In the fourth, a request for nothing
  // gives block 2, just behind the used block 1.
  const Case cases[] = {
      {"first two of a run of 3", {1, 0, 0, 0, 1, 0, 0}, 512, 256, {1, 1, 1, 0, 1, 0, 0}},
      {"a later run that fits", {0, 1, 0, 0, 1}, 512, 512, {0, 1, 1, 1, 1}},
      {"short free tail stays free", {1, 0}, 512, 512, {1, 0, 1, 1}},
      {"zero blocks stop after the first used entry", {0, 1, 0, 0, 0}, 0, 512, {0, 1, 0, 0, 0}},
      {"zero blocks without used entry: the end", {0, 0, 0}, 0, 768, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    header_table(c.table);
    EXPECT_EQ(alloc_header_first_fit(base, c.length), c.offset);
    EXPECT_EQ(header_entries(), c.after);
    ASSERT_EQ(close_header_alloc(base), 0);

    // The same case again with each entry widened to 16 bits: both tables must choose the same
    // blocks.
    Entries wide(c.table.begin(), c.table.end());
    data_table(wide);
    EXPECT_EQ(alloc_data_first_fit(base, c.length, 1), c.offset);
    EXPECT_EQ(data_entries(), Entries(c.after.begin(), c.after.end()));
    ASSERT_EQ(close_data_alloc(base), 0);
  }
}

TEST_F(Alloc, HugeFirstFitRequestGoesToTheEnd) {
  data_table({0, 0, 0, 0});
  // A block count held in 16 bits would wrap to 0 here. A request for zero blocks in a table
  // without used entries also gives 1024, so the offset alone proves little; the number of entries
  // written does.
  const uint32_t blocks = 65536;
  EXPECT_EQ(alloc_data_first_fit(base, blocks * 256, 1), 1024);
  const Entries after = data_entries();
  ASSERT_EQ(after.size(), 4u + blocks);
  EXPECT_EQ(after[3], 0);
  EXPECT_EQ(after[4], 1);
  EXPECT_EQ(after.back(), 1);
}

// Five bytes are two entries and a half. The table opens and closes normally, but both ways to
// allocate refuse it and leave its bytes as they were.
TEST_F(Alloc, OddDataTableIsRefused) {
  testing_support::write_file(sda(), {1, 0, 0, 0, 7});
  ASSERT_EQ(open_data_alloc(base, 0), 0);
  EXPECT_EQ(alloc_data_append(base, 10, 1), -1);
  EXPECT_EQ(alloc_data_first_fit(base, 10, 1), -1);
  EXPECT_EQ(close_data_alloc(base), 0);
  EXPECT_EQ(testing_support::read_file(sda()), (Bytes{1, 0, 0, 0, 7}));
}

// An entry that couldn't be read must not be taken for a free one. `fired()` shows that the -1
// came with the injected failure, and the tables are closed before the comparison so that any
// entry still buffered would have reached the disk.
TEST_F(Alloc, ScanReadErrorOverwritesNothing) {
  data_table({1, 0, 0, 0});
  header_table({1, 0, 0, 0});
  {
    InjectFault fault(Call::pread, 1, EIO);
    EXPECT_EQ(alloc_data_first_fit(base, 256, 1), -1);
    EXPECT_TRUE(fault.fired());
  }
  {
    InjectFault fault(Call::pread, 1, EIO);
    EXPECT_EQ(alloc_header_first_fit(base, 256), -1);
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_EQ(close_data_alloc(base), 0);
  EXPECT_EQ(close_header_alloc(base), 0);
  EXPECT_EQ(data_entries(), (Entries{1, 0, 0, 0}));
  EXPECT_EQ(header_entries(), (Bytes{1, 0, 0, 0}));
}

// Both requests end at the table's end: the append by its nature, the first fit because the only
// block is used. When that end can't be found there is no offset to give, and nothing is written.
TEST_F(Alloc, FailedPositioningReportsNoOffset) {
  data_table({1});
  header_table({1});
  {
    InjectFault fault(Call::lseek, 1, EIO);
    EXPECT_EQ(alloc_data_append(base, 10, 1), -1);
  }
  {
    InjectFault fault(Call::lseek, 1, EIO);
    EXPECT_EQ(alloc_header_first_fit(base, 10), -1);
  }
  EXPECT_EQ(data_entries(), (Entries{1}));
  EXPECT_EQ(header_entries(), (Bytes{1}));
}

// Whatever write fails, an offset is reported only when its entries are on
// disk: -1 whenever the fault fired, marked entries otherwise.
TEST_F(Alloc, WriteFaultsNeverReportAnUnmarkedOffset) {
  const uint32_t length = 3000 * 256;  // 6,000 bytes of entries: several buffer flushes
  for (int first_fit = 0; first_fit < 2; ++first_fit) {
    // Fails the first write, then the second, and so on, until a call finishes with fewer than `n`
    // writes and the fault stays unused; that pass checks the success case and ends the loop. Each
    // pass writes the table anew, since a failed one may have left part of its run behind.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << "first_fit " << first_fit << " write " << n);
      data_table({1, 0});
      int32_t r;
      bool fired;
      {
        InjectFault fault(Call::pwrite, n, ENOSPC);
        r = first_fit ? alloc_data_first_fit(base, length, 4) : alloc_data_append(base, length, 4);
        fired = fault.fired();
      }
      close_data_alloc(base);
      if (fired) {
        EXPECT_EQ(r, -1);
        continue;
      }
      // Append and first fit agree on 2 * 256 = 512, because the free block 1 is too short for
      // 3000 blocks.
      ASSERT_EQ(r, 512);
      const Entries after = data_entries();
      ASSERT_EQ(after.size(), 2u + 3000);
      EXPECT_EQ(after[2], 4);
      EXPECT_EQ(after.back(), 4);
      // Shows that at least one pass met a failed write; otherwise the loop would have tested
      // success alone.
      EXPECT_GT(n, 1);
      break;
    }
  }
}

TEST_F(Alloc, FreeDataBlocks) {
  struct Case {
    uint32_t offset, length;
    uint16_t refs;
    int16_t result;
    Entries after;
  };
  // Counts stop at 0 instead of wrapping: taking 5 from 3 leaves 0, and a free block stays free.
  // For 300+257 the start is 300 / 256 = block 1 and the length rounds up to two blocks, so blocks
  // 1 and 2 are named. In 512+600 blocks 2 and 3 are still lowered although block 4 makes the
  // result 2.
  const Case cases[] = {
      {0, 768, 1, 0, {2, 0, 2, 9}},   {0, 768, 5, 0, {0, 0, 0, 9}},
      {300, 257, 1, 0, {3, 0, 2, 9}},  // an offset inside block 1 names block 1
      {512, 600, 1, 2, {3, 0, 2, 8}},  // block 4 is past the end
      {0, 0, 1, 0, {3, 0, 3, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length << " -" << c.refs);
    data_table({3, 0, 3, 9});
    EXPECT_EQ(free_data_blocks(base, c.offset, c.length, c.refs), c.result);
    EXPECT_EQ(data_entries(), c.after);
    ASSERT_EQ(close_data_alloc(base), 0);
  }
}

// A failed write gives 4 and a failed read 2, the same value as a block past the end. Neither may
// leave a lowered count on disk.
TEST_F(Alloc, FreeDataBlocksFaults) {
  data_table({3, 3});
  {
    InjectFault fault(Call::pwrite, 1, ENOSPC);
    EXPECT_EQ(free_data_blocks(base, 0, 512, 1), 4);
  }
  {
    InjectFault fault(Call::pread, 1, EIO);
    EXPECT_EQ(free_data_blocks(base, 0, 512, 1), 2);
  }
  EXPECT_EQ(data_entries(), (Entries{3, 3}));
}

// 65530 + 6 would be 65536, one more than an entry holds, so the call stops at block 1: block 0
// has already gone from 10 to 16, block 2 keeps its 5. Adding 5 reaches 65535 exactly and is
// allowed. A block past the end gives 1 here, where free_data_blocks gives 2.
TEST_F(Alloc, AddDataRefsNeverWraps) {
  data_table({10, 65530, 5});
  EXPECT_EQ(add_data_refs(base, 0, 768, 6), 2);
  EXPECT_EQ(data_entries(), (Entries{16, 65530, 5}));
  EXPECT_EQ(add_data_refs(base, 256, 1, 5), 0);
  EXPECT_EQ(data_entries(), (Entries{16, 65535, 5}));
  EXPECT_EQ(add_data_refs(base, 512, 512, 1), 1) << "block 3 is past the end";
  EXPECT_EQ(data_entries(), (Entries{16, 65535, 6}));
  {
    InjectFault fault(Call::pwrite, 1, ENOSPC);
    EXPECT_EQ(add_data_refs(base, 0, 1, 1), 2);
  }
  EXPECT_EQ(data_entries(), (Entries{16, 65535, 6}));
}

// 300+257 names blocks 1 and 2, and 768+257 names blocks 3 and 4. Unlike with data blocks, a block
// past the end and a failed write give the same result, 1.
TEST_F(Alloc, FreeHeaderBlocks) {
  header_table({1, 1, 1, 1});
  EXPECT_EQ(free_header_blocks(base, 300, 257), 0);
  EXPECT_EQ(header_entries(), (Bytes{1, 0, 0, 1}));
  EXPECT_EQ(free_header_blocks(base, 768, 257), 1) << "block 4 was never allocated";
  EXPECT_EQ(header_entries(), (Bytes{1, 0, 0, 0})) << "block 3, inside the table, is released";
  {
    InjectFault fault(Call::pwrite, 1, ENOSPC);
    EXPECT_EQ(free_header_blocks(base, 0, 1), 1);
  }
  EXPECT_EQ(header_entries(), (Bytes{1, 0, 0, 0}));
}

TEST_F(Alloc, FreeMessage) {
  data_table({1, 1, 1, 2, 1});
  header_table({1, 1, 1, 1});
  BaseStatus status;
  status.header_base = 32;
  MessageRecord msg;
  // Less header_base this is 512, so the header starts at block 2, and its 257 bytes reach into
  // block 3.
  msg.index.header_offset = 32 + 512;
  msg.header.data_offset = 512;
  ASSERT_EQ(msg_add_data_field(msg, DF_TEXT_BODY, 300), 0);
  ASSERT_EQ(msg_add_data_field(msg, DF_TEXT_BODY, 10), 0);  // at 812: block 3 again
  msg.header.length = 257;
  // The message's run is data_blocks(310) = 2 blocks from 512, each released
  // once; block 3's second reference is another message's.
  EXPECT_EQ(free_message(base, msg, status), 0);
  // Releasing field by field would lower block 3 twice, from 2 to 0, since the first field ends in
  // it and the second lies in it. That would free a block another message still uses.
  EXPECT_EQ(data_entries(), (Entries{1, 1, 0, 1, 1}));
  EXPECT_EQ(header_entries(), (Bytes{1, 1, 0, 0}));
}

// P.SDA is not open here: a message without data fields must be released without it.
TEST_F(Alloc, FreeMessageWithoutDataFields) {
  header_table({1, 1, 1, 1});
  BaseStatus status;
  status.header_base = 32;
  MessageRecord msg;
  msg.index.header_offset = 32 + 512;
  msg.header.length = 80;
  EXPECT_EQ(free_message(base, msg, status), 0);
  EXPECT_EQ(header_entries(), (Bytes{1, 1, 0, 1}));
  // Lies below header_base, so it names no header block, and the subtraction must not be allowed
  // to turn it into one.
  msg.index.header_offset = 16;
  EXPECT_EQ(free_message(base, msg, status), 1) << "a header below header_base";
  EXPECT_EQ(header_entries(), (Bytes{1, 1, 0, 1}));
}

// Header blocks count from header_base, which a base may place anywhere from
// 32 on: only the message's own block is released, never one header_base
// further on.
TEST_F(Alloc, FreeMessageCountsHeaderBlocksFromHeaderBase) {
  // Dividing the offset by 256 without taking off header_base would name another block: 1 instead
  // of 0 in the first case, 19 instead of 3 in the last. All such blocks lie inside the 40
  // entries, so a wrong release shows in the comparison.
  const struct {
    uint32_t header_base;
    uint32_t block;
  } cases[] = {{256, 0}, {256, 2}, {300, 1}, {1024, 0}, {4096 + 32, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "header_base " << c.header_base << ", block " << c.block);
    header_table(Bytes(40, 1));
    BaseStatus status;
    status.header_base = c.header_base;
    MessageRecord msg;
    msg.index.header_offset = c.header_base + c.block * kBlockSize;
    msg.header.length = 80;
    EXPECT_EQ(free_message(base, msg, status), FREE_OK);
    Bytes expected(40, 1);
    expected[c.block] = 0;
    EXPECT_EQ(header_entries(), expected);
    ASSERT_EQ(close_header_alloc(base), ALLOC_CLOSE_OK);
  }
}

// Data blocks go first and the header only once they have succeeded. Blocks 0 and 1 are released
// before block 2 turns out to be past the end, and that result, 2, is passed on.
TEST_F(Alloc, FreeMessageStopsAtFirstFailingField) {
  data_table({1, 1});
  header_table({1});
  BaseStatus status;
  status.header_base = 32;
  MessageRecord msg;
  msg.index.header_offset = 32;
  msg.header.length = 80;
  ASSERT_EQ(msg_add_data_field(msg, DF_TEXT_BODY, 1024), 0);  // blocks 0-3, table has 2
  EXPECT_EQ(free_message(base, msg, status), 2);
  EXPECT_EQ(data_entries(), (Entries{0, 0}));
  EXPECT_EQ(header_entries(), (Bytes{1})) << "header blocks stay marked";
}

// Without an open table the allocations and the close give -1, while the calls that change counts
// give 1.
TEST_F(Alloc, TablesNotOpen) {
  EXPECT_EQ(alloc_data_append(base, 1, 1), -1);
  EXPECT_EQ(alloc_header_first_fit(base, 1), -1);
  EXPECT_EQ(free_data_blocks(base, 0, 1, 1), 1);
  EXPECT_EQ(add_data_refs(base, 0, 1, 1), 1);
  EXPECT_EQ(free_header_blocks(base, 0, 1), 1);
  EXPECT_EQ(close_data_alloc(base), -1);
}

// A table held whole: entries read and set in the file's layout of each
// kind, a torn last entry no entry but kept among the bytes.
TEST(TableImageTest, EntriesInTheLayoutOfEachKind) {
  struct Case {
    TableKind kind;
    Bytes file;
    uint64_t entries;
    bool torn;
    uint16_t second;  // entry 1
  };
  // Data entries take two bytes, low byte first: 0x34, 0x12 reads as 0x1234, and the fifth byte is
  // the torn rest. Header entries take one byte, so such a table can't be torn.
  const Case cases[] = {
      {TableKind::data, {1, 0, 0x34, 0x12, 7}, 2, true, 0x1234},
      {TableKind::header, {1, 0, 1}, 3, false, 0},
  };
  for (const Case& c : cases) {
    TableImage image(c.kind);
    image.bytes() = c.file;
    EXPECT_EQ(image.entries(), c.entries);
    EXPECT_EQ(image.torn(), c.torn);
    EXPECT_EQ(image.get(1), c.second);
    // A header entry keeps just the low byte, 0x01; a data entry stores 0x01, 0x02, and the torn 7
    // behind it stays.
    image.set(1, 0x0201);
    Bytes expected = c.file;
    if (c.kind == TableKind::data) {
      expected[2] = 0x01;
      expected[3] = 0x02;
    } else {
      expected[1] = 0x01;
    }
    EXPECT_EQ(image.bytes(), expected);
    // Replaces the whole content with two entries of value 1, so the torn byte is gone as well.
    image.assign(2, 1);
    EXPECT_EQ(image.bytes(), c.kind == TableKind::data ? (Bytes{1, 0, 1, 0}) : (Bytes{1, 1}));
  }
}

}  // namespace
}  // namespace msgbase
