// Kept backups and restore as library operations (msgbase/upkeep.h) and as
// mbtool's commands: copies named by an injected clock over several runs,
// two bases of one file name in one directory, failed copies that remove
// none; restores of sound, damaged and mismatched copies, with and without
// P.SCH, to a missing base, beside a process holding the base, with too
// little room, cut by power losses at every write and sync; dry runs that
// change no byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "msgbase/upkeep.h"
#include "platform/error.h"
#include "tests/support/base_builder.h"
#include "tests/support/faults.h"
#include "tests/support/mbtool_run.h"
#include "tests/support/power_loss.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::base_file;
using testing_support::base_snapshot;
using testing_support::BaseShape;
using testing_support::Bytes;
using testing_support::file_exists;
using testing_support::mbtool;
using testing_support::parsed;
using testing_support::TempDir;
using testing_support::text_message;

using Files = std::map<std::string, Bytes>;

// A base of messages numbered `first` to `last`, with a history when asked.
BaseShape numbered_base(uint32_t first, uint32_t last, bool history) {
  BaseShape shape;
  for (uint32_t n = first; n <= last; ++n) {
    shape.messages.push_back(
        text_message(n, "Sysop", "User " + std::to_string(n), "Note", std::string(n * 40, 'a')));
  }
  if (history) shape.history = std::vector<uint32_t>{first, last, 7};
  return shape;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return {names.begin(), names.end()};
}

// Every file of a directory and its bytes.
Files directory_bytes(const std::string& dir) {
  Files files;
  for (const std::string& name : names_in(dir)) {
    files[name] = testing_support::read_file(dir + "/" + name);
  }
  return files;
}

// The calendar clock of the system-call table, set by the test.
time_t g_now = 0;
time_t fake_time(time_t* out) {
  if (out != nullptr) *out = g_now;
  return g_now;
}

// ------------------------------------------------------------ kept backups

int16_t keep_copies(const std::string& base, const std::string& dir, uint32_t keep,
                    msgbase::KeptBackupResult& result) {
  msgbase::KeptBackupOptions options;
  options.keep = keep;
  return msgbase::kept_backup(base, dir, options, result);
}

TEST(KeptBackup, KeepsTheNewestCopiesOfTheSameBaseAndTouchesNothingElse) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("a"));
  std::filesystem::create_directories(dir.file("b"));
  std::filesystem::create_directories(dir.file("kept"));
  const std::string base = dir.file("a/MAIL"), other = dir.file("b/MAIL");
  const std::string kept = dir.file("kept");
  testing_support::build_base(base, numbered_base(1, 3, true));
  testing_support::build_base(other, numbered_base(1, 2, false));
  // Names close to the pattern that are not copies: never touched.
  const std::vector<std::string> strangers = {
      "MAIL-20200101-000000Z.SHD.bak", "MAIL-2020010-0000000Z.SHD", "MAIL-20200101-000000Z.TXT",
      "MAIL-20200101-000000.SHD", "MAILX-20200101-000000Z.SHD"};
  for (const std::string& s : strangers) testing_support::write_text(kept + "/" + s, "x");

  testing_support::SyscallOverride clock;
  clock.table().time = fake_time;
  g_now = 1800000000;  // 2027-01-15 08:00:00 UTC
  msgbase::KeptBackupResult foreign;
  ASSERT_EQ(keep_copies(other, kept, 1, foreign), msgbase::UPKEEP_OK);
  EXPECT_EQ(foreign.copy, kept + "/MAIL-20270115-080000Z");

  std::vector<std::string> made;
  for (int run = 0; run < 4; ++run) {
    g_now += 86400 + run;
    msgbase::KeptBackupResult result;
    ASSERT_EQ(keep_copies(base, kept, 2, result), msgbase::UPKEEP_OK) << describe(result.failure);
    made.push_back(result.copy);
    EXPECT_EQ(result.origin, std::filesystem::canonical(dir.file("a")).string() + "/MAIL");
    EXPECT_EQ(msgbase::copy_origin(result.copy), result.origin);
    // The other base's copy is named, never removed.
    ASSERT_EQ(result.others.size(), 1u);
    EXPECT_NE(result.others[0].find(foreign.copy + " (a copy of "), std::string::npos);
    EXPECT_TRUE(file_exists(foreign.copy + ".SHD"));
    if (run >= 2) {
      ASSERT_EQ(result.removed.size(), 1u);
      EXPECT_EQ(result.removed[0], made[run - 2]);
    } else {
      EXPECT_TRUE(result.removed.empty());
    }
  }
  EXPECT_EQ(made[0], kept + "/MAIL-20270116-080000Z");
  EXPECT_EQ(made[3], kept + "/MAIL-20270119-080006Z");
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(file_exists(made[i] + ".SHD"), i >= 2) << made[i];
    EXPECT_EQ(file_exists(made[i] + ".SCH"), i >= 2) << made[i];
    EXPECT_EQ(file_exists(made[i] + ".ORG"), i >= 2) << made[i];
  }
  for (const std::string& s : strangers) EXPECT_TRUE(file_exists(kept + "/" + s)) << s;
  // A copy is the base's files, P.SCH included, byte for byte.
  Files copy = base_snapshot(made[3]), original = base_snapshot(base);
  EXPECT_EQ(copy, original);
}

// A copy within the second of the one before waits for the next second.
TEST(KeptBackup, ASecondCopyInTheSameSecondTakesTheNext) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  std::filesystem::create_directories(dir.file("kept"));
  testing_support::build_base(base, numbered_base(1, 2, false));
  testing_support::SyscallOverride clock;
  clock.table().time = fake_time;
  clock.table().nanosleep = [](const timespec*, timespec*) {
    ++g_now;  // the wait moves the clock on
    return 0;
  };
  g_now = 1800000000;
  msgbase::KeptBackupResult first, second;
  ASSERT_EQ(keep_copies(base, dir.file("kept"), 0, first), msgbase::UPKEEP_OK);
  g_now = 1800000000;
  ASSERT_EQ(keep_copies(base, dir.file("kept"), 0, second), msgbase::UPKEEP_OK);
  EXPECT_EQ(first.copy, dir.file("kept/MAIL-20270115-080000Z"));
  EXPECT_EQ(second.copy, dir.file("kept/MAIL-20270115-080001Z"));
}

// Two older copies of the base planted by hand, named as kept copies.
void plant_old_copies(const std::string& base, const std::string& kept) {
  for (const char* stamp : {"20200101-000000Z", "20200102-000000Z"}) {
    const std::string copy = kept + "/MAIL-" + stamp;
    msgbase::BackupResult result;
    ASSERT_EQ(msgbase::backup_base(base, copy, msgbase::BackupOptions{}, result),
              msgbase::UPKEEP_OK);
    testing_support::write_text(copy + ".ORG", msgbase::base_origin(base) + "\n");
  }
}

// A copy that fails or checks unclean removes no older copy, and leaves no
// part of itself.
TEST(KeptBackup, AFailedOrUncleanCopyRemovesNone) {
  struct Case {
    const char* name;
    bool damaged_base;
    bool full_disk;
    int16_t code;
  };
  const Case cases[] = {
      {"full disk", false, true, msgbase::UPKEEP_FAILED},
      {"damaged base", true, false, msgbase::UPKEEP_DAMAGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir.file("MAIL"), kept = dir.file("kept");
    std::filesystem::create_directories(kept);
    BaseShape shape = numbered_base(1, 3, false);
    testing_support::build_base(base, shape);
    plant_old_copies(base, kept);
    if (c.damaged_base) {
      msgbase::BaseStatus status;
      status.last_number = 2;  // below the numbers of its messages
      status.message_count = 3;
      status.header_base = 32;
      shape.status = status;
      testing_support::build_base(base, shape);
    }
    const std::vector<std::string> before = names_in(kept);
    msgbase::KeptBackupResult result;
    int16_t code = 0;
    {
      std::optional<testing_support::InjectFault> full;
      if (c.full_disk) full.emplace(testing_support::Call::pwrite, 1, ENOSPC, true);
      code = keep_copies(base, kept, 1, result);
    }
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(result.removed.empty());
    std::vector<std::string> after = names_in(kept);
    if (c.damaged_base) {
      // The unclean copy stays for the sysop to look at; the old ones too.
      for (const std::string& name : before) {
        EXPECT_TRUE(std::count(after.begin(), after.end(), name)) << name;
      }
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

// A directory that is missing, not a directory, or a base whose directory is
// missing: refused with the cause the system gave, whatever an earlier call
// left behind; nothing made.
TEST(KeptBackup, ADirectoryThatCantBeUsedIsNamedWithItsCause) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, numbered_base(1, 3, false));
  testing_support::write_text(dir.file("plain"), "x");
  struct Case {
    std::string base, directory, sentence;
  };
  const Case cases[] = {
      {base, dir.file("none"), "can't open " + dir.file("none") + ": No such file or directory"},
      {base, dir.file("plain"), "can't open " + dir.file("plain") + ": it is not a directory"},
      {dir.file("gone/MAIL"), dir.path(),
       "can't open " + dir.file("gone") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    platform::set_last_error(EACCES);  // stale, from some earlier call
    msgbase::KeptBackupResult result;
    EXPECT_EQ(keep_copies(c.base, c.directory, 1, result), msgbase::UPKEEP_FAILED);
    EXPECT_EQ(msgbase::describe(result.failure), c.sentence);
    EXPECT_TRUE(result.copy.empty());
  }
  EXPECT_FALSE(testing_support::file_exists(dir.file("none")));
}

// ----------------------------------------------------------------- restore

int16_t restore(const std::string& copy, const std::string& base, msgbase::RestoreResult& result,
                bool discard = false, bool dry_run = false) {
  msgbase::RestoreOptions options;
  options.discard = discard;
  options.dry_run = dry_run;
  options.idle = true;
  return msgbase::restore_base(copy, base, options, result);
}

// The restored base holds the copy's files byte for byte, keeps the modes
// of its files, and the replaced files are kept as they were.
TEST(Restore, PutsTheCopysFilesInPlaceAndKeepsTheReplacedOnes) {
  struct Case {
    const char* name;
    bool base_exists, base_history, copy_history, discard;
  };
  const Case cases[] = {
      {"both with P.SCH", true, true, true, false},
      {"copy without P.SCH removes the base's", true, true, false, false},
      {"copy brings P.SCH", true, false, true, false},
      {"replaced files discarded", true, true, true, true},
      {"missing base", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir.file("MAIL"), copy = dir.file("COPY");
    testing_support::build_base(copy, numbered_base(1, 4, c.copy_history));
    Files old_files;
    if (c.base_exists) {
      testing_support::build_base(base, numbered_base(3, 9, c.base_history));
      for (const char* ext : testing_support::kBaseExtensions) {
        if (file_exists(base_file(base, ext))) ::chmod(base_file(base, ext).c_str(), 0640);
      }
      old_files = base_snapshot(base);
    }
    msgbase::RestoreResult result;
    ASSERT_EQ(restore(copy, base, result, c.discard), msgbase::UPKEEP_OK)
        << describe(result.failure);
    EXPECT_EQ(base_snapshot(base), base_snapshot(copy));
    EXPECT_EQ(result.base_existed, c.base_exists);
    if (c.base_exists) {
      // 5 to 9 are not in the copy; 5 and above came after its last number 4.
      EXPECT_EQ(result.lost, 5u);
      EXPECT_EQ(result.lost_first, 5u);
      EXPECT_EQ(result.lost_last, 9u);
      EXPECT_EQ(result.lost_since_copy, 5u);
      for (const char* ext : testing_support::kBaseExtensions) {
        struct stat st {};
        if (::stat(base_file(base, ext).c_str(), &st) == 0) {
          EXPECT_EQ(st.st_mode & 07777, 0640u) << ext;
        }
      }
    }
    EXPECT_EQ(result.replaced_copy.empty(), c.discard || !c.base_exists);
    if (!result.replaced_copy.empty()) {
      EXPECT_EQ(base_snapshot(result.replaced_copy), old_files);
      EXPECT_EQ(result.replaced_copy.rfind(base + "-replaced-", 0), 0u);
    }
    for (const char* journal : {"NHD", "NDT", "NID", "NDA", "NHA", "NCH", "NCK"}) {
      EXPECT_FALSE(file_exists(base_file(base, journal))) << journal;
    }
    const auto check = mbtool({"check", base}, dir.path());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

// A base cut short in a pack whose journal can't be applied (the advice is
// to restore it from a backup) is restored, and that journal goes.
TEST(Restore, ReplacesABaseWhoseInterruptedSwitchCantBeFinished) {
  TempDir dir;
  const std::string base = dir.file("MAIL"), copy = dir.file("COPY");
  testing_support::build_base(copy, numbered_base(1, 4, false));
  testing_support::build_base(base, numbered_base(1, 6, false));
  Bytes shd = testing_support::read_file(base_file(base, "SHD"));
  shd[3] = 0;  // marked unfinished
  testing_support::write_file(base_file(base, "SHD"), shd);
  testing_support::write_text(base_file(base, "NCK"), "not a proof\n");
  testing_support::write_text(base_file(base, "NDT"), "stale");
  msgbase::RestoreResult result;
  ASSERT_EQ(restore(copy, base, result, true), msgbase::UPKEEP_OK) << describe(result.failure);
  EXPECT_EQ(base_snapshot(base), base_snapshot(copy));
  ASSERT_EQ(result.finished.size(), 1u);
  EXPECT_NE(result.finished[0].find("the restore replaces the base"), std::string::npos);
  EXPECT_FALSE(file_exists(base_file(base, "NDT")));
  EXPECT_FALSE(file_exists(base_file(base, "NCK")));
}

// What a restore refuses changes no byte of the directory.
TEST(Restore, RefusesADamagedOrMismatchedCopyAMissingRoomAndADryRunChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(const std::string& copy)> spoil;
    bool no_room;
    bool dry_run;
    int16_t code;
    const char* full_file = nullptr;  // the file whose writes fail with ENOSPC
  };
  const Case cases[] = {
      {"damaged copy",
       [](const std::string& copy) {
         BaseShape shape = numbered_base(1, 4, true);
         msgbase::BaseStatus status;
         status.last_number = 3;  // below the number of its last message
         status.message_count = 4;
         status.header_base = 32;
         shape.status = status;
         testing_support::build_base(copy, shape);
       },
       false, false, msgbase::UPKEEP_DAMAGED},
      {"mismatched copy (another copy's data file)",
       [](const std::string& copy) {
         testing_support::build_base(copy + "X", numbered_base(1, 2, false));
         std::filesystem::copy_file(base_file(copy + "X", "SDT"), base_file(copy, "SDT"),
                                    std::filesystem::copy_options::overwrite_existing);
       },
       false, false, msgbase::UPKEEP_DAMAGED},
      {"too little room", nullptr, true, false, msgbase::UPKEEP_NO_ROOM},
      {"dry run", nullptr, false, true, msgbase::UPKEEP_OK},
      {"disk full while the journal is written", nullptr, false, false, msgbase::UPKEEP_FAILED,
       "MAIL.NDT"},
      {"disk full while the replaced files are kept", nullptr, false, false, msgbase::UPKEEP_FAILED,
       "SDT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir.file("MAIL"), copy = dir.file("COPY");
    testing_support::build_base(copy, numbered_base(1, 4, true));
    testing_support::build_base(base, numbered_base(1, 6, false));
    if (c.spoil) c.spoil(copy);
    const Files before = directory_bytes(dir.path());
    msgbase::RestoreResult result;
    int16_t code = 0;
    if (c.full_file != nullptr) {
      // The kept copy's name holds the time: any file ending in the name.
      const std::string full = c.full_file;
      testing_support::SyscallOverride override;
      static std::string g_full;
      g_full = full;
      override.table().pwrite = [](int fd, const void* buf, size_t n, off_t at) -> ssize_t {
        char link[64], target[4096] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t len = ::readlink(link, target, sizeof target - 1);
        const std::string name(target, len > 0 ? static_cast<size_t>(len) : 0);
        const bool replaced = g_full == "SDT" && name.find("-replaced-") != std::string::npos &&
                              name.size() > 4 && name.compare(name.size() - 4, 4, ".SDT") == 0;
        if (replaced || (g_full != "SDT" && name.size() >= g_full.size() &&
                         name.compare(name.size() - g_full.size(), g_full.size(), g_full) == 0)) {
          errno = ENOSPC;
          return -1;
        }
        return ::pwrite(fd, buf, n, at);
      };
      code = restore(copy, base, result);
    } else {
      testing_support::SyscallOverride override;
      if (c.no_room) {
        override.table().statfs = [](const char* path, struct statfs* fs) {
          const int rc = ::statfs(path, fs);
          fs->f_bavail = 2;  // two blocks free
          return rc;
        };
      }
      code = restore(copy, base, result, false, c.dry_run);
    }
    EXPECT_EQ(code, c.code) << describe(result.failure);
    EXPECT_EQ(directory_bytes(dir.path()), before) << describe(result.failure) << result.discarded;
    if (c.no_room) {
      EXPECT_GT(result.needed, result.available);
    }
    if (c.dry_run) {
      EXPECT_EQ(result.lost, 2u);  // 5 and 6
    }
    if (c.code == msgbase::UPKEEP_DAMAGED) {
      EXPECT_FALSE(result.copy_items.empty());
    }
  }
}

TEST(Restore, RefusesWhileAnotherProcessHasTheBaseOpen) {
  TempDir dir;
  const std::string base = dir.file("MAIL"), copy = dir.file("COPY");
  testing_support::build_base(copy, numbered_base(1, 2, false));
  testing_support::build_base(base, numbered_base(1, 3, false));
  const Files before = directory_bytes(dir.path());
  int fd = -1;
  const pid_t holder = testing_support::fork_holder(
      [&] { return (fd = ::open(base_file(base, "SDT").c_str(), O_RDONLY)) >= 0; },
      [] { ::pause(); });
  msgbase::RestoreResult result;
  msgbase::RestoreOptions options;
  options.idle = true;  // doubts overruled; a process seen is not
  const int16_t code = msgbase::restore_base(copy, base, options, result);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(code, msgbase::UPKEEP_IN_USE);
  EXPECT_NE(result.refusal.find("MAIL.SDT open"), std::string::npos) << result.refusal;
  EXPECT_EQ(directory_bytes(dir.path()), before);
}

// A power cut after every write and sync of a restore, the disk keeping
// none, some or a torn part of what was not synced: once repair has run,
// the base is the old one or the copy, byte for byte, never a mixture.
TEST(Restore, APowerCutLeavesTheOldBaseOrTheRestoredOne) {
  struct Case {
    const char* name;
    bool base_exists;
  };
  for (const Case& c : {Case{"over a base with P.SCH, from a copy without", true},
                        Case{"to a missing base", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir.file("MAIL"), copy = dir.file("COPY");
    testing_support::build_base(copy, numbered_base(1, 4, !c.base_exists));
    const Files restored = base_snapshot(copy);
    auto prepare = [&] {
      for (const std::string& name : names_in(dir.path())) {
        if (name.rfind("COPY", 0) != 0) std::filesystem::remove(dir.file(name));
      }
      if (c.base_exists) testing_support::build_base(base, numbered_base(2, 7, true));
    };
    prepare();
    const Files old_files = base_snapshot(base);
    long events = 0;
    {
      testing_support::PowerLoss dry;
      msgbase::RestoreResult result;
      ASSERT_EQ(restore(copy, base, result), msgbase::UPKEEP_OK) << describe(result.failure);
      events = dry.events();
    }
    bool marked = false;
    testing_support::sweep_power_cuts(
        events, events, prepare,
        [&](long k) {
          msgbase::RestoreResult result;
          const int16_t code = restore(copy, base, result);
          if (k < events) {
            EXPECT_NE(code, msgbase::UPKEEP_OK);
          }
        },
        [&](long) {
          const Bytes shd = testing_support::read_file(base_file(base, "SHD"));
          marked = marked || (shd.size() > 3 && shd[3] == 0);
          // A cut while a missing base is made may leave P.SHD shorter
          // than its status: no base yet, which a second restore makes.
          const bool no_base_yet = !c.base_exists && shd.size() < 32;
          if (no_base_yet && file_exists(base_file(base, "SHD"))) {
            msgbase::RestoreResult again;
            ASSERT_EQ(restore(copy, base, again, true), msgbase::UPKEEP_OK)
                << describe(again.failure);
            EXPECT_EQ(base_snapshot(base), restored);
            return;
          }
          if (file_exists(base_file(base, "SHD"))) {
            msgbase::RepairOptions options;
            options.idle = true;
            msgbase::RepairResult repaired;
            ASSERT_EQ(msgbase::repair_base(base, options, repaired), msgbase::UPKEEP_OK)
                << describe(repaired.failure);
          }
          const Files now = base_snapshot(base);
          const bool old_base = c.base_exists ? now == old_files : !now.count("SHD");
          EXPECT_TRUE(old_base || now == restored) << "neither the old base nor the copy";
        });
    EXPECT_TRUE(marked) << "no cut landed inside the switch";
  }
}

// mbtool restore killed at random moments, on bases big enough for a kill
// to land part-way: once repair has run, the old base or the copy.
TEST(Restore, KilledAtRandomMomentsLeavesTheOldBaseOrTheRestoredOne) {
  TempDir dir;
  const std::string base = dir.file("MAIL"), copy = dir.file("COPY");
  testing_support::build_base(copy, numbered_base(1, 800, false));
  testing_support::build_base(base, numbered_base(1, 1600, true));
  const Files restored = base_snapshot(copy);
  Files current = base_snapshot(base);
  std::mt19937 random(33);
  for (int round = 0; round < 15; ++round) {
    testing_support::kill_mbtool_at_random(
        {"restore", copy.c_str(), base.c_str(), "--idle", "--discard"}, 30000, random);
    const auto repaired = mbtool({"repair", base, "--idle"}, dir.path());
    ASSERT_EQ(repaired.status, 0) << repaired.out << repaired.err;
    const Files now = base_snapshot(base);
    const bool old_base = now == current, new_base = now == restored;
    ASSERT_TRUE(old_base || new_base) << "round " << round << ": neither";
    if (new_base) {  // the next round restores over the old base again
      testing_support::build_base(base, numbered_base(1, 1600, true));
      current = base_snapshot(base);
    }
  }
}

// --------------------------------------------------------------- mbtool

TEST(MbtoolRestore, SaysWhatItLosesAndExitsByTheTable) {
  TempDir dir;
  const std::string base = dir.file("MAIL"), copy = dir.file("COPY");
  testing_support::build_base(copy, numbered_base(1, 4, false));
  testing_support::build_base(base, numbered_base(1, 6, false));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{"restore", copy}, 2, "expected COPY and BASE"},
      {{"restore", copy, base, "--dry-run"}, 0, "loses 2 messages of " + base},
      {{"restore", copy, copy}, 1, "the copy is the base itself"},
      {{"restore", dir.file("NONE"), base}, 1, "NONE.SHD"},
      {{"backup", base, dir.path() + "/", "--keep", "0"}, 2, "--keep wants a count"},
      {{"backup", base, dir.path(), "--keep", "1", "--force"}, 2, "--force"},
      {{"restore", copy, base, "--idle"},
       0,
       "will be posted again by a re-run that day or by the next --catch-up run"},
  };
  for (const Case& c : cases) {
    const auto r = mbtool(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.args.back() << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
  // A copy of another base is restored, and said to be one.
  testing_support::write_text(copy + ".ORG", "/elsewhere/MAIL\n");
  const auto other = mbtool({"restore", copy, base, "--idle", "--discard"}, dir.path());
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_NE(other.out.find("the copy was made from /elsewhere/MAIL"), std::string::npos)
      << other.out;
  const auto json = parsed(mbtool({"restore", copy, dir.file("NEW"), "--json"}, dir.path()));
  EXPECT_EQ(json["copy_messages"], 4);
  EXPECT_EQ(json["base_existed"], false);
  const auto kept = parsed(mbtool({"backup", base, dir.path() + "/", "--json"}, dir.path()));
  EXPECT_EQ(msgbase::copy_origin(kept["copy"].get<std::string>()), msgbase::base_origin(base));
}

}  // namespace
