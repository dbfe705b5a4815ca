// The power-loss simulator on the platform layer's own writes: what a sync
// makes durable, what a cut takes back, how a disk may keep or tear what
// was not synced, and where the machine stops.
#include "tests/support/power_loss.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/file.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::Access;
using platform::Create;
using platform::Result;
using platform::Share;
using testing_support::Crash;
using testing_support::NewNames;
using testing_support::PowerLoss;
using testing_support::TempDir;

// What a file holds after the cut; nullopt when it is not there.
std::optional<std::string> contents(const std::string& path) {
  if (!testing_support::file_exists(path)) return std::nullopt;
  return testing_support::read_text(path);
}

// A directory with OLD.DAT ("old-content") on stable storage, and the steps
// of a case working on it through the platform layer.
class Disk {
 public:
  Disk() { testing_support::write_text(old_path(), "old-content"); }
  std::string old_path() const { return dir_.file("OLD.DAT"); }
  std::string new_path() const { return dir_.file("NEW.DAT"); }
  const std::string& dir() const { return dir_.path(); }

  int open(const std::string& path) {
    Result why;
    const int fd =
        platform::open_shared(path, Access::read_write, Share::deny_none, Create::yes, &why);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  static bool write(int fd, const std::string& text, int64_t at) {
    return platform::write_at(fd, text.data(), text.size(), at) == ssize_t(text.size());
  }
  void close_all() {
    for (int fd : fds_) platform::close_fd(fd);
    fds_.clear();
  }
  ~Disk() { close_all(); }

 private:
  TempDir dir_;
  std::vector<int> fds_;
};

TEST(PowerLoss, OnlyWhatWasSyncedSurvivesACut) {
  const struct {
    const char* name;
    std::function<void(Disk&)> steps;
    std::optional<std::string> old_file;  // OLD.DAT after the cut
    std::optional<std::string> new_file;  // NEW.DAT after the cut
  } cases[] = {
      {"unsynced write lost",
       [](Disk& d) { Disk::write(d.open(d.old_path()), "NEW", 0); }, "old-content",
       std::nullopt},
      {"synced write kept, the write after it lost",
       [](Disk& d) {
         const int fd = d.open(d.old_path());
         Disk::write(fd, "NEW", 0);
         platform::sync_data(fd);
         Disk::write(fd, "XYZ", 4);
       },
       "NEW-content", std::nullopt},
      {"write past the end, synced",
       [](Disk& d) {
         const int fd = d.open(d.old_path());
         Disk::write(fd, "+more", 11);
         platform::sync_data(fd);
       },
       "old-content+more", std::nullopt},
      {"unsynced truncation undone",
       [](Disk& d) { platform::truncate_file(d.open(d.old_path()), 3); }, "old-content",
       std::nullopt},
      {"synced truncation kept",
       [](Disk& d) {
         const int fd = d.open(d.old_path());
         platform::truncate_file(fd, 3);
         platform::sync_data(fd);
       },
       "old", std::nullopt},
      {"new file, data synced but not its directory: gone",
       [](Disk& d) {
         const int fd = d.open(d.new_path());
         Disk::write(fd, "data", 0);
         platform::sync_data(fd);
       },
       "old-content", std::nullopt},
      {"new file, directory synced but not its data: empty",
       [](Disk& d) {
         Disk::write(d.open(d.new_path()), "data", 0);
         platform::sync_directory(d.dir());
       },
       "old-content", ""},
      {"new file, data and directory synced",
       [](Disk& d) {
         const int fd = d.open(d.new_path());
         Disk::write(fd, "data", 0);
         platform::sync_data(fd);
         platform::sync_directory(d.dir());
       },
       "old-content", "data"},
      {"removal without a directory sync undone, with its synced content",
       [](Disk& d) {
         Disk::write(d.open(d.old_path()), "NEW", 0);
         d.close_all();
         platform::remove_file(d.old_path());
       },
       "old-content", std::nullopt},
      {"removal with a directory sync",
       [](Disk& d) {
         platform::remove_file(d.old_path());
         platform::sync_directory(d.dir());
       },
       std::nullopt, std::nullopt},
      {"removed, made again and synced, directory not synced: the old file",
       [](Disk& d) {
         platform::remove_file(d.old_path());
         const int fd = d.open(d.old_path());
         Disk::write(fd, "second", 0);
         platform::sync_data(fd);
       },
       "old-content", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Disk disk;
    PowerLoss sim;
    c.steps(disk);
    ASSERT_FALSE(sim.stopped());
    const std::string what = sim.crash(Crash::drop_all());
    SCOPED_TRACE(what);
    EXPECT_EQ(contents(disk.old_path()), c.old_file);
    EXPECT_EQ(contents(disk.new_path()), c.new_file);
  }
}

TEST(PowerLoss, ANewNameCanBeMadeDurableByTheFilesOwnSync) {
  Disk disk;
  PowerLoss sim(NewNames::durable_with_file_sync);
  const int fd = disk.open(disk.new_path());
  ASSERT_TRUE(Disk::write(fd, "data", 0));
  ASSERT_EQ(platform::sync_data(fd), 0);
  ASSERT_TRUE(Disk::write(fd, "more", 4));
  sim.crash(Crash::drop_all());
  EXPECT_EQ(contents(disk.new_path()), "data");
}

TEST(PowerLoss, TheMachineStopsAfterTheChosenEvent) {
  Disk disk;
  // Held from before the simulator began: adopted on its first change.
  const int early = disk.open(disk.old_path());
  ASSERT_GE(early, 0);
  PowerLoss sim;
  sim.stop_after(2);
  EXPECT_TRUE(Disk::write(early, "A", 0));
  EXPECT_TRUE(Disk::write(early, "B", 1));
  EXPECT_EQ(sim.events(), 2);
  EXPECT_FALSE(sim.stopped());

  platform::clear_last_error();
  EXPECT_FALSE(Disk::write(early, "C", 2));
  EXPECT_TRUE(sim.stopped());
  EXPECT_EQ(platform::last_error(), EIO);
  EXPECT_EQ(contents(disk.old_path()), "ABd-content");  // the refused write never landed
  // Nothing else changes either, not even a sync or a new file; reads work.
  EXPECT_EQ(platform::sync_data(early), -1);
  EXPECT_EQ(disk.open(disk.new_path()), -1);
  EXPECT_FALSE(testing_support::file_exists(disk.new_path()));
  char back[3] = {};
  EXPECT_EQ(platform::read_at(early, back, 2, 0), 2);
  EXPECT_EQ(sim.events(), 2);

  sim.crash(Crash::drop_all());
  EXPECT_EQ(contents(disk.old_path()), "old-content");
  // The file is put back under the program's open descriptor, which can't
  // change it any more.
  EXPECT_EQ(platform::read_at(early, back, 3, 0), 3);
  EXPECT_EQ(std::string(back, 3), "old");
  EXPECT_FALSE(Disk::write(early, "Z", 0));
  EXPECT_EQ(contents(disk.old_path()), "old-content");
}

TEST(PowerLoss, ADiskMayKeepAnySubsetOfUnsyncedWrites) {
  std::set<std::string> seen;
  for (uint32_t seed = 0; seed < 64; ++seed) {
    Disk disk;
    testing_support::write_text(disk.old_path(), "0000000000");
    PowerLoss sim;
    const int fd = disk.open(disk.old_path());
    ASSERT_TRUE(Disk::write(fd, "A", 0));
    ASSERT_TRUE(Disk::write(fd, "B", 3));
    ASSERT_TRUE(Disk::write(fd, "C", 6));
    sim.crash(Crash::keep_some(seed));
    const std::string after = testing_support::read_text(disk.old_path());
    ASSERT_EQ(after.size(), 10u) << seed;
    for (size_t i = 0; i < after.size(); ++i) {
      const char written = i == 0 ? 'A' : i == 3 ? 'B' : i == 6 ? 'C' : '0';
      EXPECT_TRUE(after[i] == '0' || after[i] == written) << seed << ": " << after;
    }
    seen.insert(after);
  }
  EXPECT_EQ(seen.size(), 8u);  // every combination occurs over the seeds
}

TEST(PowerLoss, ATornWriteKeepsAPrefix) {
  const struct {
    const char* name;
    std::string before;
    std::string write;
    int64_t at;
  } cases[] = {
      {"inside the file", "0000000000000000", "ABCDEFGH", 4},
      {"at its end", "abc", "DEFG", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<size_t> prefixes;
    for (uint32_t seed = 0; seed < 32; ++seed) {
      Disk disk;
      testing_support::write_text(disk.old_path(), c.before);
      PowerLoss sim;
      ASSERT_TRUE(Disk::write(disk.open(disk.old_path()), c.write, c.at));
      const std::string what = sim.crash(Crash::tear(seed));
      const std::string after = testing_support::read_text(disk.old_path());
      // The bytes before the write as they were, then 1 to n-1 bytes of it,
      // then what was there before (nothing, past the old end).
      ASSERT_GE(after.size(), size_t(c.at) + 1) << what;
      EXPECT_EQ(after.substr(0, size_t(c.at)), c.before.substr(0, size_t(c.at)));
      size_t kept = 0;
      while (kept < c.write.size() && size_t(c.at) + kept < after.size() &&
             after[size_t(c.at) + kept] == c.write[kept]) {
        ++kept;
      }
      EXPECT_GE(kept, 1u) << what;
      EXPECT_LT(kept, c.write.size()) << what;
      const size_t rest = size_t(c.at) + kept;
      EXPECT_EQ(after.substr(rest), rest < c.before.size() ? c.before.substr(rest) : "") << what;
      prefixes.insert(kept);
    }
    EXPECT_GT(prefixes.size(), 1u);
  }
}

}  // namespace
