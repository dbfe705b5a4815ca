// The upkeep operations as library calls (msgbase/upkeep.h): the check's
// items, the one gate of purge and pack (they refuse exactly what check
// calls damage, changing no byte), stops asked by the progress callback,
// and the operations' figures.
#include "msgbase/upkeep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "msgbase/upkeep_steps.h"
#include "tests/support/base_builder.h"
#include "tests/support/mbtool_run.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::base_file;
using testing_support::base_snapshot;
using testing_support::BaseShape;
using testing_support::Bytes;
using testing_support::sound_base;
using testing_support::TempDir;
using testing_support::text_message;

std::string shd(const std::string& b) {
  return base_file(b, "SHD");
}

void nothing(BaseShape&) {}
void untouched(const std::string&) {}

msgbase::PackOptions pack_options() {
  msgbase::PackOptions options;
  options.idle = true;  // the test's own environment may leave doubts
  return options;
}
msgbase::PurgeOptions purge_options() {
  msgbase::PurgeOptions options;
  options.idle = true;
  return options;
}
msgbase::PurgeSelection keep_newest(uint64_t n) {
  msgbase::PurgeSelection selection;
  selection.by_count = true;
  selection.keep_newest = n;
  return selection;
}

// The items of `code` in a list.
std::vector<msgbase::CheckItem> with_code(const std::vector<msgbase::CheckItem>& items,
                                          uint16_t code) {
  std::vector<msgbase::CheckItem> found;
  for (const msgbase::CheckItem& item : items) {
    if (item.code == code) found.push_back(item);
  }
  return found;
}

struct DamageCase {
  const char* name;
  std::function<void(BaseShape&)> shape;                // before building
  std::function<void(const std::string& base)> damage;  // after building
  msgbase::CheckCode code;
  int64_t position;  // of the message concerned, -1 for none
};

// Every kind of damage the check knows that a base's bytes can show (an
// index entry that can't be read needs a failing read, not a byte).
const DamageCase kDamageCases[] = {
    {"base_header_length", nothing,
     [](const std::string& b) { testing_support::set_u16(shd(b), 6, 40); },
     msgbase::CHECK_BASE_HEADER_LENGTH, -1},
    {"header_base_in_status",
     [](BaseShape& s) {
       s.messages.clear();
       s.status = msgbase::BaseStatus{0, 0, 16, 0, 0, 0, 0};
     },
     untouched, msgbase::CHECK_HEADER_BASE, -1},
    {"count_past_index", [](BaseShape& s) { s.status = msgbase::BaseStatus{3, 5, 32, 0, 0, 0, 0}; },
     untouched, msgbase::CHECK_COUNT_PAST_INDEX, -1},
    {"number_zero", [](BaseShape& s) { s.messages[0].number = 0; }, untouched,
     msgbase::CHECK_NUMBER_ZERO, 0},
    // The base of the fault pack used to rewrite: last_number behind.
    {"number_past_last", [](BaseShape& s) { s.status = msgbase::BaseStatus{1, 3, 32, 0, 0, 0, 0}; },
     untouched, msgbase::CHECK_NUMBER_PAST_LAST, 1},
    {"numbers_not_ascending",
     [](BaseShape& s) { std::swap(s.messages[1].number, s.messages[2].number); }, untouched,
     msgbase::CHECK_NUMBERS_NOT_ASCENDING, 2},
    // Two messages of one number: a reader finds only one of them.
    {"number_repeated", [](BaseShape& s) { s.messages[2].number = s.messages[1].number; },
     untouched, msgbase::CHECK_NUMBERS_NOT_ASCENDING, 2},
    {"header_misplaced", nothing,
     [](const std::string& b) { testing_support::set_u32(base_file(b, "SID"), 20 + 8, 32 + 260); },
     msgbase::CHECK_HEADER_MISPLACED, 1},
    {"header_unreadable", nothing,
     [](const std::string& b) { testing_support::set_byte(shd(b), 32 + 256, 'X'); },
     msgbase::CHECK_HEADER_UNREADABLE, 1},
    {"header_numbered_otherwise", nothing,
     [](const std::string& b) { testing_support::set_u32(shd(b), 32 + 256 + 32, 7); },
     msgbase::CHECK_HEADER_NUMBER, 1},
    {"header_fields_long", [](BaseShape& s) { s.messages[0].length = 100; }, untouched,
     msgbase::CHECK_HEADER_FIELDS_LONG, 0},
    {"header_marked_free",
     [](BaseShape& s) {
       s.header_alloc = Bytes{1, 0, 1};
     },
     untouched, msgbase::CHECK_HEADER_MARKED_FREE, 1},
    {"header_past_table",
     [](BaseShape& s) {
       s.header_alloc = Bytes{1, 1};
     },
     untouched, msgbase::CHECK_HEADER_PAST_TABLE, 2},
    {"header_shared", [](BaseShape& s) { s.messages[1].header_block = 0; }, untouched,
     msgbase::CHECK_HEADER_SHARED, 1},
    {"header_fill", nothing,
     [](const std::string& b) { testing_support::set_byte(shd(b), 32 + 200, 0x55); },
     msgbase::CHECK_HEADER_FILL, 0},
    {"data_unaligned", nothing,
     [](const std::string& b) { testing_support::set_u32(shd(b), 32 + 64, 8); },
     msgbase::CHECK_DATA_UNALIGNED, 0},
    {"data_past_file", nothing,
     [](const std::string& b) { testing_support::cut_file(base_file(b, "SDT"), 3 * 256 + 3); },
     msgbase::CHECK_DATA_PAST_FILE, 2},
    {"data_past_table",
     [](BaseShape& s) {
       s.data_alloc = std::vector<uint16_t>{1, 1, 1};
     },
     untouched, msgbase::CHECK_DATA_PAST_TABLE, 2},
    {"data_table_odd", nothing,
     [](const std::string& b) { testing_support::append_bytes(base_file(b, "SDA"), {1}); },
     msgbase::CHECK_DATA_TABLE_ODD, -1},
    {"data_undercounted",
     [](BaseShape& s) {
       s.data_alloc = std::vector<uint16_t>{1, 0, 1, 1};
     },
     untouched, msgbase::CHECK_DATA_UNDERCOUNTED, -1},
    {"data_fill", nothing,
     [](const std::string& b) { testing_support::set_byte(base_file(b, "SDT"), 100, 0x55); },
     msgbase::CHECK_DATA_FILL, 0},
    {"header_table_values",
     [](BaseShape& s) {
       s.header_alloc = Bytes{1, 2, 1};
     },
     untouched, msgbase::CHECK_HEADER_TABLE_VALUES, -1},
};

class GateTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  TempDir dir_;
  std::string base_ = dir_.file("MAIL");
};

// Check reports the damage as an item of its code about the message it
// concerns; pack, its dry run and purge refuse the base with that same
// item, and no byte of the base changes; so does mbtool pack.
TEST_P(GateTest, PackAndPurgeRefuseWhatCheckCallsDamage) {
  const DamageCase& c = GetParam();
  BaseShape shape = sound_base();
  c.shape(shape);
  testing_support::build_base(base_, shape);
  c.damage(base_);
  const auto before = base_snapshot(base_);

  msgbase::CheckResult checked;
  ASSERT_EQ(msgbase::check_base(base_, msgbase::CheckOptions(), checked), msgbase::UPKEEP_OK)
      << msgbase::describe(checked.failure);
  const auto items = with_code(checked.items, c.code);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.front().kind, msgbase::CheckKind::damage);
  EXPECT_EQ(items.front().position, c.position) << items.front().sentence;

  for (const bool dry_run : {false, true}) {
    msgbase::PackOptions options = pack_options();
    options.dry_run = dry_run;
    msgbase::PackResult packed;
    EXPECT_EQ(msgbase::pack_base(base_, options, packed), msgbase::UPKEEP_DAMAGED)
        << "dry run " << dry_run << ": " << msgbase::describe(packed.failure);
    EXPECT_FALSE(with_code(packed.damage, c.code).empty()) << "dry run " << dry_run;
    EXPECT_EQ(base_snapshot(base_), before) << "dry run " << dry_run;
  }
  msgbase::PurgeResult purged;
  EXPECT_EQ(msgbase::purge_base(base_, keep_newest(1), purge_options(), purged),
            msgbase::UPKEEP_DAMAGED)
      << msgbase::describe(purged.failure);
  EXPECT_EQ(purged.damage.size(), checked.count(msgbase::CheckKind::damage));
  EXPECT_EQ(base_snapshot(base_), before);

  const auto r = testing_support::mbtool({"pack", base_, "--idle"}, dir_.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("damage: " + items.front().sentence), std::string::npos) << r.err;
  EXPECT_EQ(base_snapshot(base_), before);
}

INSTANTIATE_TEST_SUITE_P(Damage, GateTest, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Leaks and in-flight reservations are no damage: pack goes ahead.
TEST(GateTest, LeaksDoNotStopAPack) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  BaseShape shape = sound_base();
  shape.data_alloc = std::vector<uint16_t>{1, 1, 1, 1, 1, 1};
  shape.header_alloc = Bytes{1, 1, 1, 1};
  testing_support::build_base(base, shape);
  msgbase::CheckResult checked;
  ASSERT_EQ(msgbase::check_base(base, msgbase::CheckOptions(), checked), msgbase::UPKEEP_OK);
  EXPECT_FALSE(checked.damaged());
  EXPECT_EQ(with_code(checked.items, msgbase::CHECK_DATA_UNUSED).size(), 1u);
  const auto unused = with_code(checked.items, msgbase::CHECK_HEADER_UNUSED);
  ASSERT_EQ(unused.size(), 1u);
  EXPECT_EQ(unused.front().first, 3u);
  EXPECT_EQ(unused.front().last, 3u);

  msgbase::PackResult packed;
  ASSERT_EQ(msgbase::pack_base(base, pack_options(), packed), msgbase::UPKEEP_OK)
      << msgbase::describe(packed.failure);
  EXPECT_TRUE(packed.changes);
  EXPECT_EQ(packed.messages, 3u);
  EXPECT_EQ(packed.old_length[3] - packed.new_length[3], 4u);  // two data entries of P.SDA
  msgbase::CheckResult after;
  ASSERT_EQ(msgbase::check_base(base, msgbase::CheckOptions(), after), msgbase::UPKEEP_OK);
  EXPECT_TRUE(after.items.empty()) << after.items.front().sentence;
}

// An index entry naming another message's header: the item that names the
// message claiming the block first stands among the message's other items,
// in the order they are found.
TEST(CheckItemsTest, ASharedHeaderNamesTheMessageThatClaimedItFirst) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, sound_base());
  testing_support::set_u32(base_file(base, "SID"), 2 * 20 + 8, 32 + 256);  // message 3 -> 2's
  msgbase::CheckResult checked;
  ASSERT_EQ(msgbase::check_base(base, msgbase::CheckOptions(), checked), msgbase::UPKEEP_OK);
  std::vector<std::string> damage;
  for (const msgbase::CheckItem& item : checked.items) {
    if (item.kind == msgbase::CheckKind::damage) damage.push_back(item.sentence);
  }
  ASSERT_GE(damage.size(), 2u);
  EXPECT_EQ(damage[0], "message 3 (position 2): its header is numbered 2");
  EXPECT_EQ(damage[1], "message 3 (position 2) shares header block 1 with message 2 (position 1)");
  const auto shared = with_code(checked.items, msgbase::CHECK_HEADER_SHARED);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].position, 2);
  EXPECT_EQ(shared[0].number, 3u);
  EXPECT_EQ(shared[0].other_position, 1);
  EXPECT_EQ(shared[0].other_number, 2u);
  EXPECT_EQ(shared[0].first, 1u);
  EXPECT_EQ(shared[0].last, 1u);
}

// ------------------------------------------------------------- stopping

// A callback that counts its calls and asks to stop at call `stop_at`
// (never when negative), checking what it is given on the way.
struct Stopper {
  int calls = 0;
  int stop_at = -1;
  std::set<uint32_t> phases;

  static int callback(const msgbase::UpkeepProgress* progress, void* user) {
    Stopper& self = *static_cast<Stopper*>(user);
    EXPECT_EQ(progress->size, sizeof(msgbase::UpkeepProgress));
    EXPECT_LE(progress->done, progress->total) << "phase " << progress->phase;
    self.phases.insert(progress->phase);
    return self.calls++ == self.stop_at ? 1 : 0;
  }
};

struct StopCase {
  const char* name;
  // Runs the operation on `base` (copying to `dest`) with the callback.
  std::function<int16_t(const std::string& base, const std::string& dest, Stopper&)> run;
  std::set<uint32_t> phases;  // every phase a run that is not stopped reports
};

// Eight messages, three of them to go in a purge; a leak for pack to give back.
BaseShape stop_base() {
  BaseShape shape;
  for (uint32_t n = 1; n <= 8; ++n) {
    shape.messages.push_back(
        text_message(n, "Sysop", "User" + std::to_string(n), "Subject", std::string(n * 90, 'a')));
    shape.messages.back().imported_time = 1000 + n;
  }
  shape.extra_data_entries = 2;
  shape.data_alloc.reset();
  shape.history = std::vector<uint32_t>{7, 8, 9};  // a backup copies it too
  return shape;
}

const StopCase kStopCases[] = {
    {"pack",
     [](const std::string& base, const std::string&, Stopper& s) {
       msgbase::PackOptions options = pack_options();
       options.progress = Stopper::callback;
       options.user = &s;
       msgbase::PackResult result;
       return msgbase::pack_base(base, options, result);
     },
     {msgbase::PHASE_CHECK, msgbase::PHASE_PACK_PLAN, msgbase::PHASE_PACK_JOURNAL}},
    {"purge",
     [](const std::string& base, const std::string&, Stopper& s) {
       msgbase::PurgeOptions options = purge_options();
       options.progress = Stopper::callback;
       options.user = &s;
       msgbase::PurgeResult result;
       return msgbase::purge_base(base, keep_newest(5), options, result);
     },
     {msgbase::PHASE_CHECK, msgbase::PHASE_PURGE_SELECT, msgbase::PHASE_PURGE_JOURNAL}},
    {"backup",
     [](const std::string& base, const std::string& dest, Stopper& s) {
       msgbase::BackupOptions options;
       options.force = true;
       options.progress = Stopper::callback;
       options.user = &s;
       msgbase::BackupResult result;
       return msgbase::backup_base(base, dest, options, result);
     },
     {msgbase::PHASE_BACKUP_COPY, msgbase::PHASE_BACKUP_VERIFY}},
    {"repair",
     [](const std::string& base, const std::string&, Stopper& s) {
       msgbase::RepairOptions options;
       options.idle = true;
       options.progress = Stopper::callback;
       options.user = &s;
       msgbase::RepairResult result;
       return msgbase::repair_base(base, options, result);
     },
     {msgbase::PHASE_CHECK}},
};

class StopTest : public ::testing::TestWithParam<StopCase> {};

// A stop asked at each callback in turn: UPKEEP_STOPPED, every byte of the
// base as it was (no journal file left), no copy left behind, and a check
// that finds no damage. Not stopped, the operation reports every phase.
TEST_P(StopTest, AStopAtAnyCallbackLeavesTheBaseAsItWas) {
  const StopCase& c = GetParam();
  int calls = 0;
  {
    TempDir dir;
    testing_support::build_base(dir.file("MAIL"), stop_base());
    Stopper counting;
    ASSERT_EQ(c.run(dir.file("MAIL"), dir.file("COPY"), counting), msgbase::UPKEEP_OK);
    EXPECT_EQ(counting.phases, c.phases);
    calls = counting.calls;
  }
  ASSERT_GE(calls, 2);
  for (int k = 0; k < calls; ++k) {
    TempDir dir;
    const std::string base = dir.file("MAIL");
    testing_support::build_base(base, stop_base());
    const auto before = base_snapshot(base);
    Stopper stopper;
    stopper.stop_at = k;
    EXPECT_EQ(c.run(base, dir.file("COPY"), stopper), msgbase::UPKEEP_STOPPED) << "call " << k;
    EXPECT_EQ(stopper.calls, k + 1) << "it goes on after the stop";
    EXPECT_EQ(base_snapshot(base), before) << "call " << k;
    for (const char* ext : {"NHD", "NDT", "NID", "NDA", "NHA"}) {
      EXPECT_FALSE(testing_support::file_exists(base_file(base, ext))) << ext << ", call " << k;
    }
    EXPECT_TRUE(base_snapshot(dir.file("COPY")).empty()) << "call " << k;
    msgbase::CheckResult checked;
    ASSERT_EQ(msgbase::check_base(base, msgbase::CheckOptions(), checked), msgbase::UPKEEP_OK);
    EXPECT_FALSE(checked.damaged()) << "call " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, StopTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A check stopped by its callback says so and reports nothing half-done.
TEST(StopTest, ACheckStops) {
  TempDir dir;
  testing_support::build_base(dir.file("MAIL"), stop_base());
  Stopper stopper;
  stopper.stop_at = 0;
  msgbase::CheckOptions options;
  options.progress = Stopper::callback;
  options.user = &stopper;
  msgbase::CheckResult result;
  EXPECT_EQ(msgbase::check_base(dir.file("MAIL"), options, result), msgbase::UPKEEP_STOPPED);
  EXPECT_TRUE(result.items.empty());
}

// ------------------------------------------------------- results, options

// An options structure from a caller built against a shorter form: the
// fields its size leaves out take their defaults.
TEST(OptionsTest, FieldsPastTheGivenSizeTakeTheirDefaults) {
  msgbase::PackOptions given;
  given.dry_run = true;
  given.idle = true;
  given.timeout = 3;
  given.size = offsetof(msgbase::PackOptions, dry_run);
  const msgbase::PackOptions seen = msgbase::upkeep::sized(given);
  EXPECT_EQ(seen.size, sizeof(msgbase::PackOptions));
  EXPECT_EQ(seen.timeout, 3);
  EXPECT_FALSE(seen.dry_run);
  EXPECT_FALSE(seen.idle);
}

// Purge by every selection mbtool offers, each alone: the messages that go.
TEST(PurgeSelectionTest, EachCriterionSelects) {
  struct Case {
    const char* name;
    std::function<void(msgbase::PurgeSelection&)> select;
    std::vector<uint32_t> removed;
  };
  const Case cases[] = {
      {"keep_newest", [](msgbase::PurgeSelection& s) { s = keep_newest(6); }, {1, 2}},
      {"imported_before",
       [](msgbase::PurgeSelection& s) {
         s.by_age = true;
         s.imported_before = 1004;  // 1001 to 1003 go
       },
       {1, 2, 3}},
      {"to_key_and_age",
       [](msgbase::PurgeSelection& s) {
         s.by_age = true;
         s.imported_before = 2000;
         s.by_to_key = true;
         s.to_key = 7;
       },
       {7}},
      {"subject_and_count",
       [](msgbase::PurgeSelection& s) {
         s = keep_newest(0);
         s.subject = "Other";
       },
       {4}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    BaseShape shape = stop_base();
    shape.messages[6].to_key = 7;
    shape.messages[3] = text_message(4, "Sysop", "User4", "Other", "x");
    shape.messages[3].imported_time = 1004;
    testing_support::build_base(dir.file("MAIL"), shape);
    msgbase::PurgeSelection selection;
    c.select(selection);
    msgbase::PurgeResult result;
    ASSERT_EQ(msgbase::purge_base(dir.file("MAIL"), selection, purge_options(), result),
              msgbase::UPKEEP_OK)
        << c.name << ": " << msgbase::describe(result.failure);
    std::vector<uint32_t> removed;
    for (const msgbase::PurgedMessage& m : result.removed) removed.push_back(m.number);
    EXPECT_EQ(removed, c.removed) << c.name;
    EXPECT_EQ(result.messages_before, 8u) << c.name;
    msgbase::CheckResult checked;
    ASSERT_EQ(msgbase::check_base(dir.file("MAIL"), msgbase::CheckOptions(), checked),
              msgbase::UPKEEP_OK);
    EXPECT_EQ(checked.messages, 8 - c.removed.size()) << c.name;
    EXPECT_FALSE(checked.damaged()) << c.name;
  }
}

// A file that ends before the bytes a step reads is named as a short read,
// not as an unknown error.
TEST(ShortReadTest, IsNamedAsSuch) {
  TempDir dir;
  const std::string name = dir.file("SHORT");
  testing_support::write_file(name, Bytes(10, 1));
  const int fd = ::open(name.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  uint8_t buf[20];
  try {
    msgbase::upkeep::read_exactly(fd, name, buf, sizeof buf, 4);
    ADD_FAILURE() << "no failure";
  } catch (const msgbase::upkeep::StepFailed& e) {
    EXPECT_EQ(msgbase::describe(e.why),
              "can't read " + name +
                  " at offset 4: short read: only 6 of 20 bytes there (the file shrank meanwhile)");
  }
  ::close(fd);
}

}  // namespace
