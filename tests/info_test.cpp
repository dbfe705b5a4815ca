// mbtool info on bases written byte by byte: holes between messages, leaks,
// damage, an unreadable header, a base marked part-way; the figures are
// worked out by hand from the shapes, and info changes no byte.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/base_builder.h"
#include "tests/support/mbtool_run.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
using testing_support::base_file;
using testing_support::base_snapshot;
using testing_support::BaseShape;
using testing_support::mbtool;
using testing_support::parsed;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::text_message;

// Numbers 2, 5 and 9 at header blocks 0, 3, 5 and data blocks 0, 4, 7, each
// one block: P.SHD 32 + 6 x 256, P.SDT 8 x 256, P.SDA 8 entries, P.SHA 6.
BaseShape holes() {
  BaseShape shape;
  const uint32_t numbers[] = {2, 5, 9}, header_blocks[] = {0, 3, 5}, data_blocks[] = {0, 4, 7};
  for (int i = 0; i < 3; ++i) {
    auto m = text_message(numbers[i], "Sysop", "User", "Note", "text");
    m.header_block = header_blocks[i];
    m.data_block = data_blocks[i];
    m.imported_time = 1000000 * (3 - i);
    shape.messages.push_back(m);
  }
  return shape;
}

// Three messages (header blocks 0 to 2, data blocks 0 to 3) imported at
// 5000, 3000 and 9000 seconds.
BaseShape timed() {
  BaseShape shape = testing_support::sound_base();
  const uint32_t times[] = {5000, 3000, 9000};
  for (int i = 0; i < 3; ++i) shape.messages[i].imported_time = times[i];
  return shape;
}

struct InfoCase {
  const char* name;
  std::function<BaseShape()> shape;
  std::function<void(const std::string& base)> after;  // raw damage, may be empty
  int status;
  // Expected members of the JSON document (others are not compared).
  json expected;
  size_t leaks, damage;
};

const InfoCase kCases[] = {
    {"holes",
     holes,
     nullptr,
     0,
     {{"part_way", false},
      {"bytes",
       {{"SHD", 1568}, {"SDT", 2048}, {"SID", 60}, {"SDA", 16}, {"SHA", 6}, {"SCH", nullptr}}},
      {"messages", 3},
      {"last_number", 9},
      {"lowest_number", 2},
      {"highest_number", 9},
      {"oldest_imported_time", 1000000},
      {"newest_imported_time", 3000000},
      {"oldest_imported_date", "1970-01-12 13:46:40"},
      {"pack_gives_back", 768 + 1280 + 10 + 3},
      {"pack_gives_back_per_file",
       {{"SHD", 768}, {"SDT", 1280}, {"SID", 0}, {"SDA", 10}, {"SHA", 3}}}},
     0,
     0},
    {"packed",
     timed,
     nullptr,
     0,
     {{"bytes",
       {{"SHD", 800}, {"SDT", 1024}, {"SID", 60}, {"SDA", 8}, {"SHA", 3}, {"SCH", nullptr}}},
      {"lowest_number", 1},
      {"highest_number", 3},
      {"oldest_imported_time", 3000},
      {"newest_imported_time", 9000},
      {"newest_imported_date", "1970-01-01 02:30:00"},
      {"pack_gives_back", 0}},
     0,
     0},
    // Header block 3 marked used that no message uses.
    {"header_leak",
     [] {
       BaseShape s = timed();
       s.header_alloc = testing_support::Bytes{1, 1, 1, 1};
       return s;
     },
     nullptr,
     0,
     {{"pack_gives_back", 1},
      {"pack_gives_back_per_file", {{"SHD", 0}, {"SDT", 0}, {"SID", 0}, {"SDA", 0}, {"SHA", 1}}}},
     1,
     0},
    // An add cut short: the third entry and its blocks lie beyond the count.
    {"unfinished_add",
     [] {
       BaseShape s = timed();
       s.status = msgbase::BaseStatus{};
       s.status->header_base = 32;
       s.status->last_number = 2;
       s.status->message_count = 2;
       return s;
     },
     nullptr,
     0,
     {{"messages", 2},
      {"last_number", 2},
      {"highest_number", 2},
      {"newest_imported_time", 5000},
      {"pack_gives_back", 20 + 256 + 256 + 2 + 1}},
     3,
     0},
    // The last number below the messages' numbers: pack refuses, so no figure.
    {"damaged",
     timed,
     [](const std::string& base) { testing_support::set_u32(base_file(base, "SHD"), 8, 2); },
     3,
     {{"messages", 3}, {"last_number", 2}, {"highest_number", 3}, {"pack_gives_back", nullptr}},
     0,
     1},
    // The third index entry names a header past the end of P.SHD: left out.
    {"unreadable_header",
     timed,
     [](const std::string& base) {
       testing_support::set_u32(base_file(base, "SID"), 2 * 20 + 8, 32 + 256 * 40);
     },
     3,
     {{"lowest_number", 1}, {"highest_number", 2}, {"newest_imported_time", 5000}},
     2,
     1},
    {"empty",
     [] { return BaseShape{}; },
     nullptr,
     0,
     {{"messages", 0},
      {"lowest_number", nullptr},
      {"oldest_imported_time", nullptr},
      {"pack_gives_back", 0}},
     0,
     0},
    {"part_way",
     timed,
     [](const std::string& base) { testing_support::set_byte(base_file(base, "SHD"), 3, 0); },
     3,
     {{"part_way", true}},
     0,
     0},
};

class InfoTest : public ::testing::TestWithParam<InfoCase> {};

// The JSON holds the figures worked out from the shape, the text the same
// facts; neither run writes a byte or puts anything on standard error (a
// pipe: no progress).
TEST_P(InfoTest, GivesTheFactsOfTheBase) {
  const InfoCase& c = GetParam();
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, c.shape());
  if (c.after) c.after(base);
  const auto files = base_snapshot(base);

  const RunResult r = mbtool({"info", base, "--json"}, dir.path());
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const json doc = parsed(r);
  for (const auto& [key, value] : c.expected.items()) {
    EXPECT_EQ(doc[key], value) << key << " in " << doc.dump(2);
  }
  if (doc["part_way"] == true) {
    EXPECT_FALSE(doc.contains("messages"));
  } else {
    EXPECT_EQ(doc["leaks"].size(), c.leaks) << doc.dump(2);
    EXPECT_EQ(doc["damage"].size(), c.damage) << doc.dump(2);
  }

  const RunResult text = mbtool({"info", base}, dir.path());
  EXPECT_EQ(text.status, c.status);
  EXPECT_EQ(text.err, "");
  const auto line = [&](const std::string& label, const std::string& value) {
    std::string padded = label + ":";
    padded.resize(18, ' ');
    EXPECT_NE(text.out.find("\n" + padded + value + "\n"), std::string::npos)
        << label << " " << value << " in\n"
        << text.out;
  };
  if (doc["part_way"] == true) {
    line("Part-way",
         "yes: a pack or purge was cut short; run 'mbtool repair " + base + "' to complete it");
  } else {
    line("Messages", doc["messages"].dump());
    line("Leaks", std::to_string(c.leaks) + (c.leaks ? " (see mbtool check)" : ""));
    if (doc["pack_gives_back"].is_null()) {
      line("Pack gives back", "unknown: pack refuses a damaged base");
    } else {
      const uint64_t back = doc["pack_gives_back"];
      line("Pack gives back", std::to_string(back) + (back == 1 ? " byte" : " bytes"));
    }
    if (doc["lowest_number"].is_number()) {
      line("Numbers", doc["lowest_number"].dump() + " to " + doc["highest_number"].dump());
    }
  }
  line("MAIL.SCH", "none");
  EXPECT_EQ(base_snapshot(base), files) << "info changed the base";
}

INSTANTIATE_TEST_SUITE_P(Shapes, InfoTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What info gives back is what pack then gives back.
TEST(InfoTest, PackGivesBackWhatInfoSaid) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, holes());
  const json info = parsed(mbtool({"info", base, "--json"}, dir.path()));
  const RunResult pack = mbtool({"pack", base, "--json"}, dir.path());
  ASSERT_EQ(pack.status, 0) << pack.err;
  EXPECT_EQ(parsed(pack)["bytes_given_back"], info["pack_gives_back_per_file"]);
  const json after = parsed(mbtool({"info", base, "--json"}, dir.path()));
  EXPECT_EQ(after["pack_gives_back"], 0);
  EXPECT_EQ(after["bytes"]["SHD"], 800);
}

TEST(InfoTest, UsageAndMissingBase) {
  TempDir dir;
  EXPECT_EQ(mbtool({"info"}, dir.path()).status, 2);
  EXPECT_EQ(mbtool({"info", dir.file("A"), dir.file("B")}, dir.path()).status, 2);
  const RunResult r = mbtool({"info", dir.file("NONE")}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("NONE.S"), std::string::npos) << r.err;
  EXPECT_FALSE(testing_support::file_exists(dir.file("NONE.SHD")));
}

}  // namespace
