// mbtool's pack, purge and backup in scenarios the end-to-end suite does
// not reach: the files they create beside a base (no wider open than they
// end), journals that must prove whole before an interrupted switch is
// finished from them, failures that leave no partial file, a program that
// opens the base after the command started, the writes to the tables, a
// base changing under a backup, and the locks they wait for. Most run the
// commands in this process, with the system-call table replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/base_builder.h"
#include "tests/support/faults.h"
#include "tests/support/mbtool_run.h"
#include "tests/support/temp_dir.h"
#include "tools/commands.h"

namespace {

using testing_support::base_file;
using testing_support::base_snapshot;
using testing_support::BaseShape;
using testing_support::Bytes;
using testing_support::mbtool;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::text_message;

const char* const kJournalExtensions[] = {"NHD", "NDT", "NID", "NDA", "NHA"};

// Runs an mbtool command in this process, its standard output dropped.
int run_here(int (*command)(const mbtool::Args&), const mbtool::Args& args) {
  std::ostringstream sink;
  std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
  const int status = command(args);
  std::cout.rdbuf(saved);
  return status;
}

// Six messages with a free header block and a free data block after each,
// 1 to 3 imported 40 days ago, 4 to 6 today: pack and purge both change it.
BaseShape spread_base() {
  const uint32_t now = static_cast<uint32_t>(::time(nullptr));
  BaseShape shape;
  for (uint32_t n = 1; n <= 6; ++n) {
    auto m = text_message(n, "Sysop", "User", "Note", std::string(100 * n, 'a' + n));
    m.imported_time = m.written_time = n <= 3 ? now - 40 * 86400 : now;
    m.header_block = 2 * n;
    m.data_block = 2 * n;
    shape.messages.push_back(m);
  }
  return shape;
}

void chmod_base(const std::string& base, mode_t mode) {
  for (const char* ext : testing_support::kBaseExtensions) {
    if (testing_support::file_exists(base_file(base, ext))) {
      ASSERT_EQ(::chmod(base_file(base, ext).c_str(), mode), 0) << ext;
    }
  }
}

// ------------------------------------------------------- creation modes

platform::Syscalls g_real;
std::map<std::string, mode_t> g_created;  // file name -> mode asked for

int recording_open(const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0) {
    const std::string name = path;
    g_created[name.substr(name.rfind('/') + 1)] = mode;
  }
  return g_real.open(path, flags, mode);
}

class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// On a base of mode 0600, no file pack, purge or backup creates has a bit
// for another account at any moment (with a umask that narrows nothing).
TEST(CreationModeTest, NoFileIsCreatedWiderThanTheBase) {
  Umask umask(0);
  const struct {
    const char* name;
    int (*command)(const mbtool::Args&);
    std::vector<std::string> args;      // after the base; "COPY" stands for the copy's path
    std::vector<std::string> expected;  // files it must create
  } cases[] = {
      {"pack", mbtool::cmd_pack, {"--idle"}, {"MAIL.NHD", "MAIL.NDT", "MAIL.NID"}},
      {"purge", mbtool::cmd_purge, {"--older-than", "30", "--idle"}, {"MAIL.NID"}},
      {"backup", mbtool::cmd_backup, {"COPY"}, {"COPY.SHD", "COPY.SDT", "COPY.SID"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir.file("MAIL");
    testing_support::build_base(base, spread_base());
    chmod_base(base, 0600);
    mbtool::Args args = {base};
    for (const std::string& a : c.args) args.push_back(a == "COPY" ? dir.file("COPY") : a);
    g_created.clear();
    {
      testing_support::SyscallOverride table;
      g_real = table.real();
      table.table().open = recording_open;
      ASSERT_EQ(run_here(c.command, args), 0);
    }
    for (const std::string& name : c.expected) EXPECT_EQ(g_created.count(name), 1u) << name;
    for (const auto& [name, mode] : g_created) {
      EXPECT_EQ(mode & ~mode_t{0600}, 0u) << name << " created with mode " << std::oct << mode;
    }
  }
}

// ------------------------------------------------- finishing a switch

// Runs pack or purge in this process and stops it at the first write to
// the base file `target` once the base is marked, so that it leaves a
// marked base and a whole journal.
void stop_in_switch(int (*command)(const mbtool::Args&), const mbtool::Args& args,
                    const std::string& target) {
  testing::internal::CaptureStderr();  // the command's refusal, as expected
  testing_support::InjectFault fault(testing_support::Call::pwrite, 1, EIO, true, target);
  EXPECT_NE(run_here(command, args), 0);
  EXPECT_TRUE(fault.fired());
  testing::internal::GetCapturedStderr();
}

bool marked(const std::string& base) {
  const Bytes shd = read_file(base_file(base, "SHD"));
  return shd.size() > 3 && shd[3] == 0;
}

// Every file a journal may leave, by extension, missing ones absent.
std::map<std::string, Bytes> journal_snapshot(const std::string& base) {
  std::map<std::string, Bytes> files;
  for (const char* ext : {"NHD", "NDT", "NID", "NDA", "NHA", "NCK"}) {
    struct stat st {};
    if (::lstat(base_file(base, ext).c_str(), &st) == 0) {
      files[ext] = S_ISLNK(st.st_mode) ? Bytes{'L'} : read_file(base_file(base, ext));
    }
  }
  return files;
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  std::remove(path.c_str());
  testing_support::write_file(path, bytes);
}

struct Tampering {
  const char* name;
  bool pack;  // else purge
  std::function<void(const std::string& base, const std::string& dir)> change;
  const char* refusal;  // nullptr: the journal is applied
};

void PrintTo(const Tampering& t, std::ostream* os) {
  *os << t.name;
}

Bytes cut(const Bytes& bytes, size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(length, bytes.size())));
}

const Tampering kTamperings[] = {
    {"pack_whole", true, [](const std::string&, const std::string&) {}, nullptr},
    {"purge_whole", false, [](const std::string&, const std::string&) {}, nullptr},
    {"pack_data_cut_short", true,
     [](const std::string& base, const std::string&) {
       const std::string ndt = base_file(base, "NDT");
       write_bytes(ndt, cut(read_file(ndt), read_file(ndt).size() / 2));
     },
     "long where MAIL.NCK records"},
    {"pack_data_emptied", true,
     [](const std::string& base, const std::string&) { write_bytes(base_file(base, "NDT"), {}); },
     "long where MAIL.NCK records"},
    {"pack_headers_removed", true,
     [](const std::string& base, const std::string&) {
       std::remove(base_file(base, "NHD").c_str());
     },
     "MAIL.NHD is missing"},
    {"pack_byte_changed", true,
     [](const std::string& base, const std::string&) {
       Bytes b = read_file(base_file(base, "NDT"));
       b[b.size() / 3] ^= 0x20;
       write_bytes(base_file(base, "NDT"), b);
     },
     "differ from what MAIL.NCK records"},
    {"purge_index_cut_short", false,
     [](const std::string& base, const std::string&) {
       const std::string nid = base_file(base, "NID");
       write_bytes(nid, cut(read_file(nid), 30));
     },
     "long where MAIL.NCK records"},
    {"proof_changed", true,
     [](const std::string& base, const std::string&) {
       Bytes b = read_file(base_file(base, "NCK"));
       b[4] = b[4] == '9' ? '8' : '9';
       write_bytes(base_file(base, "NCK"), b);
     },
     "MAIL.NCK is not a whole proof"},
    {"proof_cut_short", true,
     [](const std::string& base, const std::string&) {
       const std::string nck = base_file(base, "NCK");
       write_bytes(nck, cut(read_file(nck), read_file(nck).size() - 5));
     },
     "MAIL.NCK is not a whole proof"},
    {"data_a_link", true,
     [](const std::string& base, const std::string& dir) {
       const std::string secret = dir + "/secret";
       testing_support::write_text(secret, "root only");
       std::remove(base_file(base, "NDT").c_str());
       ASSERT_EQ(::symlink(secret.c_str(), base_file(base, "NDT").c_str()), 0);
     },
     "MAIL.NDT (owned by"},
    {"index_with_a_second_link", false,
     [](const std::string& base, const std::string& dir) {
       ASSERT_EQ(::link(base_file(base, "NID").c_str(), (dir + "/other").c_str()), 0);
     },
     "has 2 links"},
    // As an earlier version leaves a journal: no proof.
    {"pack_without_proof", true,
     [](const std::string& base, const std::string&) {
       std::remove(base_file(base, "NCK").c_str());
     },
     nullptr},
    {"purge_without_proof", false,
     [](const std::string& base, const std::string&) {
       std::remove(base_file(base, "NCK").c_str());
     },
     nullptr},
    {"pack_without_proof_cut_short", true,
     [](const std::string& base, const std::string&) {
       std::remove(base_file(base, "NCK").c_str());
       const std::string ndt = base_file(base, "NDT");
       write_bytes(ndt, cut(read_file(ndt), read_file(ndt).size() - 512));
     },
     "do not agree with one another"},
    {"pack_without_proof_one_file_missing", true,
     [](const std::string& base, const std::string&) {
       std::remove(base_file(base, "NCK").c_str());
       std::remove(base_file(base, "NHA").c_str());
     },
     "neither MAIL.NID alone"},
    {"purge_without_proof_index_cut", false,
     [](const std::string& base, const std::string&) {
       std::remove(base_file(base, "NCK").c_str());
       const std::string nid = base_file(base, "NID");
       write_bytes(nid, cut(read_file(nid), 30));
     },
     "not a whole number of index entries"},
    {"nothing_left", false,
     [](const std::string& base, const std::string&) {
       std::remove(base_file(base, "NCK").c_str());
       std::remove(base_file(base, "NID").c_str());
     },
     "no journal file is left"},
};

class FinishTest : public ::testing::TestWithParam<Tampering> {};

// A switch stopped part-way is finished (by repair, or by the command run
// again) only from a journal that proves whole; any other journal is
// refused with a sentence, non-zero, and the base, its mark and the
// journal stay byte for byte as they were.
TEST_P(FinishTest, AppliesOnlyAJournalThatProvesWhole) {
  const Tampering& t = GetParam();
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, spread_base());
  const mbtool::Args purge_args = {base, "--older-than", "30", "--idle"};
  if (t.pack) {
    stop_in_switch(mbtool::cmd_pack, {base, "--idle"}, "MAIL.SDT");
  } else {
    stop_in_switch(mbtool::cmd_purge, purge_args, "MAIL.SID");
  }
  ASSERT_TRUE(marked(base));
  t.change(base, dir.path());
  const auto base_before = base_snapshot(base);
  const auto journal_before = journal_snapshot(base);
  for (const char* finisher : {"repair", t.pack ? "pack" : "purge"}) {
    SCOPED_TRACE(finisher);
    std::vector<std::string> args = {finisher, base, "--idle"};
    if (std::string(finisher) == "purge") args = {"purge", base, "--older-than", "30", "--idle"};
    const RunResult r = mbtool(args, dir.path());
    if (t.refusal == nullptr) {
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_FALSE(marked(base));
      EXPECT_TRUE(journal_snapshot(base).empty());
      const RunResult check = mbtool({"check", base, "--json"}, dir.path());
      EXPECT_EQ(check.status, 0) << check.out;
      EXPECT_TRUE(testing_support::parsed(check)["damage"].empty()) << check.out;
      const auto list = testing_support::parsed(mbtool({"list", base, "--json"}, dir.path()));
      EXPECT_EQ(list["messages"].size(), t.pack ? 6u : 3u);
      break;  // finished: the second finisher has nothing left to do
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("its journal can't be applied"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(t.refusal), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("restore the base from a backup"), std::string::npos) << r.err;
    EXPECT_EQ(base_snapshot(base), base_before);
    EXPECT_EQ(journal_snapshot(base), journal_before);
  }
}

INSTANTIATE_TEST_SUITE_P(Journals, FinishTest, ::testing::ValuesIn(kTamperings),
                         [](const auto& info) { return std::string(info.param.name); });

// CRC-32 as the proof's format gives it, bit by bit.
uint32_t reference_crc32(const Bytes& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

// P.NCK holds, for each journal file, its length and CRC-32 as the format
// says, then the CRC-32 of those lines.
TEST(ProofFormatTest, EachJournalFileWithItsLengthAndChecksum) {
  EXPECT_EQ(reference_crc32(testing_support::bytes_of("123456789")), 0xCBF43926u);
  TempDir dir;
  const std::string base = dir.file("MAIL");
  BaseShape shape = spread_base();
  // A text of more than eight bytes a step, and a tail, in a sound base.
  testing_support::MessageShape& last = shape.messages[5];
  const uint32_t time = last.imported_time;
  last = text_message(6, "Sysop", "User", "Note", std::string(5001, 'x'));
  last.imported_time = last.written_time = time;
  last.header_block = last.data_block = 12;
  testing_support::build_base(base, shape);
  stop_in_switch(mbtool::cmd_pack, {base, "--idle"}, "MAIL.SDT");
  std::string expected;
  for (const char* ext : {"NDT", "NHD", "NID", "NDA", "NHA"}) {
    const Bytes bytes = read_file(base_file(base, ext));
    char line[64];
    std::snprintf(line, sizeof line, "%s %zu %08x\n", ext, bytes.size(), reference_crc32(bytes));
    expected += line;
  }
  char end[32];
  std::snprintf(end, sizeof end, "end %08x\n",
                reference_crc32(testing_support::bytes_of(expected)));
  expected += end;
  EXPECT_EQ(testing_support::read_text(base_file(base, "NCK")), expected);
}

// As root: a journal file owned by an account that neither owns the base
// nor finishes the switch is refused, naming the file and its owner.
TEST(FinishOwnerTest, AJournalFileOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, spread_base());
  stop_in_switch(mbtool::cmd_pack, {base, "--idle"}, "MAIL.SDT");
  ASSERT_EQ(::chown(base_file(base, "NDT").c_str(), 4321, 4321), 0);
  const auto before = base_snapshot(base);
  const RunResult r = mbtool({"repair", base}, dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("MAIL.NDT is owned by uid 4321, neither the owner of MAIL.SDT"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(base_snapshot(base), before);

  // Owned by the base's owner, it is trusted (a group member's pack).
  for (const char* ext : testing_support::kBaseExtensions) {
    if (testing_support::file_exists(base_file(base, ext))) {
      ASSERT_EQ(::chown(base_file(base, ext).c_str(), 4321, 4321), 0);
    }
  }
  const RunResult again = mbtool({"repair", base}, dir.path());
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_FALSE(marked(base));
}

// ------------------------------------------------------ failures

// A pack, purge or backup that fails before its switch (a full disk, a
// failed sync) leaves the base as it was and no file it wrote, and says so.
TEST(FailureTest, AFailureBeforeTheSwitchLeavesNothingBehind) {
  using testing_support::Call;
  const struct {
    const char* name;
    int (*command)(const mbtool::Args&);
    std::vector<std::string> args;  // after the base; "COPY" stands for the copy's path
    Call call;
    int nth;
    const char* file;  // whose calls fail
    const char* note;
  } cases[] = {
      {"pack, full disk in the data",
       mbtool::cmd_pack,
       {"--idle"},
       Call::pwrite,
       1,
       "MAIL.NDT",
       "journal files written so far were removed"},
      {"pack, full disk in the proof",
       mbtool::cmd_pack,
       {"--idle"},
       Call::pwrite,
       1,
       "MAIL.NCK",
       "journal files written so far were removed"},
      {"pack, failed sync of the headers",
       mbtool::cmd_pack,
       {"--idle"},
       Call::fdatasync,
       1,
       "MAIL.NHD",
       "journal files written so far were removed"},
      {"purge, full disk in the index",
       mbtool::cmd_purge,
       {"--older-than", "30", "--idle"},
       Call::pwrite,
       1,
       "MAIL.NID",
       "journal files written so far were removed"},
      {"backup, full disk in the data",
       mbtool::cmd_backup,
       {"COPY"},
       Call::pwrite,
       1,
       "COPY.SDT",
       "the partial copy was removed"},
      {"backup, full disk in the header table",
       mbtool::cmd_backup,
       {"COPY"},
       Call::pwrite,
       1,
       "COPY.SHA",
       "the partial copy was removed"},
      {"backup, failed sync",
       mbtool::cmd_backup,
       {"COPY"},
       Call::fdatasync,
       1,
       "COPY.SID",
       "the partial copy was removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir.file("MAIL");
    testing_support::build_base(base, spread_base());
    const auto before = base_snapshot(base);
    mbtool::Args args = {base};
    for (const std::string& a : c.args) args.push_back(a == "COPY" ? dir.file("COPY") : a);
    testing::internal::CaptureStderr();
    {
      testing_support::InjectFault fault(c.call, c.nth, c.call == Call::pwrite ? ENOSPC : EIO, true,
                                         c.file);
      EXPECT_EQ(run_here(c.command, args), 1);
      EXPECT_TRUE(fault.fired());
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.note), std::string::npos) << err;
    EXPECT_EQ(base_snapshot(base), before);
    EXPECT_TRUE(journal_snapshot(base).empty());
    EXPECT_TRUE(base_snapshot(dir.file("COPY")).empty());
  }
}

// --------------------------------------------------- other programs

// Opens MAIL.SHD once the command opens MAIL.SHA (after it has opened the
// base, before it decides whether anybody else uses it), as another
// program that comes along just then; the /proc scan does not look at this
// process, so only the kernel can tell.
int g_latecomer = -1;
std::string g_latecomer_path;
int opening_latecomer(const char* path, int flags, mode_t mode) {
  const std::string name = path;
  if (g_latecomer < 0 && name.size() >= 8 && name.substr(name.size() - 8) == "MAIL.SHA") {
    g_latecomer = g_real.open(g_latecomer_path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  }
  return g_real.open(path, flags, mode);
}

TEST(InUseTest, AProgramOpeningTheBaseAfterTheCommandStartedIsSeen) {
  const struct {
    const char* name;
    int (*command)(const mbtool::Args&);
    std::vector<std::string> args;
  } cases[] = {
      {"pack", mbtool::cmd_pack, {"--idle"}},
      {"purge", mbtool::cmd_purge, {"--older-than", "30", "--idle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir.file("MAIL");
    testing_support::build_base(base, spread_base());
    const auto before = base_snapshot(base);
    mbtool::Args args = {base};
    args.insert(args.end(), c.args.begin(), c.args.end());
    g_latecomer = -1;
    g_latecomer_path = base_file(base, "SHD");
    testing::internal::CaptureStderr();
    {
      testing_support::SyscallOverride table;
      g_real = table.real();
      table.table().open = opening_latecomer;
      EXPECT_EQ(run_here(c.command, args), 1);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_GE(g_latecomer, 0);
    ::close(g_latecomer);
    EXPECT_NE(err.find("the base is in use"), std::string::npos) << err;
    EXPECT_NE(err.find("has MAIL.SHD open"), std::string::npos) << err;
    EXPECT_EQ(base_snapshot(base), before);
  }
}

// ------------------------------------------------------ table writes

// Purge writes each table's changed entries as one span, however many
// freed blocks lie between unchanged ones, and syncs it once.
TEST(PurgeTablesTest, EachTableIsWrittenInOneSpanAndSynced) {
  using testing_support::Call;
  const struct {
    Call call;
    const char* table;
  } cases[] = {
      {Call::pwrite, "MAIL.SDA"},
      {Call::pwrite, "MAIL.SHA"},
      {Call::fdatasync, "MAIL.SDA"},
      {Call::fdatasync, "MAIL.SHA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(testing_support::call_name(c.call)) + " " + c.table);
    TempDir dir;
    const std::string base = dir.file("MAIL");
    testing_support::build_base(base, spread_base());  // frees blocks apart from each other
    testing_support::InjectFault counter(c.call, 1 << 30, EIO, false, c.table);
    EXPECT_EQ(run_here(mbtool::cmd_purge, {base, "--older-than", "30", "--idle"}), 0);
    EXPECT_EQ(counter.calls(), 1);
  }
}

// The purge's clock, fixed.
constexpr time_t kPurgeNow = 1900000000;
time_t fixed_time(time_t* out) {
  if (out != nullptr) *out = kPurgeNow;
  return kPurgeNow;
}

// --older-than counts whole days back from now: a message imported at that
// very second is not older; one second before it is. Blocks a removed
// message shares with a kept one are not freed.
TEST(PurgeSelectionTest, AgesAreDaysToTheSecondAndSharedBlocksStay) {
  BaseShape shape;
  const uint32_t limit = static_cast<uint32_t>(kPurgeNow - 30 * 86400);
  const uint32_t imported[] = {limit - 10 * 86400, limit - 1, limit, limit + 1,
                               static_cast<uint32_t>(kPurgeNow - 2 * 86400)};
  for (uint32_t n = 1; n <= 5; ++n) {
    auto m = text_message(n, "Sysop", "User", "Note", std::string(100 * n, 'a'));
    m.imported_time = m.written_time = imported[n - 1];
    shape.messages.push_back(m);
  }
  // Message 4 (kept) shares message 2's data block.
  shape.messages[3].body = shape.messages[1].body;
  shape.messages[3].data_fields = shape.messages[1].data_fields;
  shape.messages[3].data_block = 1;
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, shape);
  std::ostringstream out;
  std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
  int status;
  {
    testing_support::SyscallOverride table;
    table.table().time = fixed_time;
    status = mbtool::cmd_purge({base, "--older-than", "30", "--idle", "--json"});
  }
  std::cout.rdbuf(saved);
  ASSERT_EQ(status, 0) << out.str();
  const auto doc = nlohmann::json::parse(out.str());
  std::vector<uint32_t> removed;
  for (const auto& m : doc["removed"]) removed.push_back(m["number"].get<uint32_t>());
  EXPECT_EQ(removed, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(doc["data_blocks_freed"], 1) << out.str();  // message 1's; message 2's is shared
  EXPECT_EQ(doc["header_blocks_freed"], 2) << out.str();
  const RunResult check = mbtool({"check", base, "--json"}, dir.path());
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_TRUE(testing_support::parsed(check)["leaks"].empty()) << check.out;
}

// ------------------------------------------------------------ backup

std::string name_of_fd(int fd) {
  char target[4096];
  const ssize_t n =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  const std::string path(target, static_cast<size_t>(n));
  return path.substr(path.rfind('/') + 1);
}

// Another program that changes MAIL.SDA's entry for data block 2 (message
// 1's) while backup copies without locks (its read of MAIL.SDT): by
// `g_change` each time, for the first `g_changes` copies. A lowered count
// is put back once backup has read the table again, as a program that
// releases and then takes the block again.
int g_changes = 0;
int g_change = 0;
bool g_restore_pending = false;
std::string g_sda;

void shift_block_two(int by) {
  const int fd = g_real.open(g_sda.c_str(), O_RDWR | O_CLOEXEC, 0);
  uint8_t entry[2];
  ASSERT_EQ(g_real.pread(fd, entry, 2, 4), 2);
  const int count = entry[0] + 256 * entry[1] + by;
  entry[0] = static_cast<uint8_t>(count & 0xFF);
  entry[1] = static_cast<uint8_t>(count >> 8);
  ASSERT_EQ(g_real.pwrite(fd, entry, 2, 4), 2);
  g_real.close(fd);
}

ssize_t changing_pread(int fd, void* buf, size_t count, off_t offset) {
  const std::string name = name_of_fd(fd);
  if (name == "MAIL.SDT" && g_changes > 0) {
    --g_changes;
    shift_block_two(g_change);
    g_restore_pending = g_change < 0;
  }
  const ssize_t n = g_real.pread(fd, buf, count, offset);
  if (name == "MAIL.SDA" && g_restore_pending) {
    g_restore_pending = false;
    shift_block_two(-g_change);
  }
  return n;
}

// Backup makes up to three copies when blocks of counted messages are
// released under it, then gives up; a count that rose (another message
// sharing the run) is no release.
TEST(BackupChangesTest, ReleasesMakeItCopyAgainUpToThreeTimes) {
  const struct {
    const char* name;
    int changes, change;
    int status;
    int attempts;  // with status 0
  } cases[] = {
      {"released under two copies", 2, -1, 0, 3},
      {"released under every copy", 3, -1, 1, 0},
      {"count rose under the copy", 3, +1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir.file("MAIL");
    const std::string copy = dir.file("COPY");
    testing_support::build_base(base, spread_base());
    const auto before = base_snapshot(base);
    g_sda = base_file(base, "SDA");
    g_changes = c.changes;
    g_change = c.change;
    g_restore_pending = false;
    std::ostringstream out;
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
    testing::internal::CaptureStderr();
    int status;
    {
      testing_support::SyscallOverride table;
      g_real = table.real();
      table.table().pread = changing_pread;
      status = mbtool::cmd_backup({base, copy, "--json"});
    }
    std::cout.rdbuf(saved);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, c.status) << out.str() << err;
    if (c.status != 0) {
      EXPECT_NE(err.find("the base kept changing under the copy"), std::string::npos) << err;
      EXPECT_TRUE(base_snapshot(copy).empty());
      continue;
    }
    const auto doc = nlohmann::json::parse(out.str());
    EXPECT_EQ(doc["attempts"], c.attempts) << out.str();
    EXPECT_TRUE(doc["damage"].empty()) << out.str();
    auto expected = before;
    if (c.change > 0) {
      // The source now counts block 2 more often than its messages use
      // it; the copy has the count its messages agree with.
      testing_support::set_u16(g_sda, 4, 1);
    }
    EXPECT_EQ(base_snapshot(copy), expected);
  }
}

// --force over an older copy of a longer base leaves exactly the new copy.
TEST(BackupForceTest, ALongerOlderCopyIsReplacedWhole) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  const std::string copy = dir.file("COPY");
  BaseShape longer = spread_base();
  for (uint32_t n = 7; n <= 12; ++n) {
    longer.messages.push_back(text_message(n, "Sysop", "User", "More", std::string(900, 'z')));
  }
  testing_support::build_base(copy, longer);
  testing_support::build_base(base, spread_base());
  const RunResult r = mbtool({"backup", base, copy, "--force"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(base_snapshot(copy), base_snapshot(base));
}

// Backup puts the copy's directory entries on stable storage.
std::vector<std::string> g_synced_directories;
int recording_fsync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    char target[4096];
    const ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n > 0) g_synced_directories.emplace_back(target, static_cast<size_t>(n));
  }
  return g_real.fsync(fd);
}

TEST(BackupSyncTest, TheCopysDirectoryIsSynced) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  ASSERT_EQ(::mkdir(dir.file("dest").c_str(), 0700), 0);
  testing_support::build_base(base, spread_base());
  g_synced_directories.clear();
  {
    testing_support::SyscallOverride table;
    g_real = table.real();
    table.table().fsync = recording_fsync;
    ASSERT_EQ(run_here(mbtool::cmd_backup, {base, dir.file("dest/COPY")}), 0);
  }
  char real[4096];
  ASSERT_NE(::realpath(dir.file("dest").c_str(), real), nullptr);
  EXPECT_NE(std::find(g_synced_directories.begin(), g_synced_directories.end(), real),
            g_synced_directories.end());
}

// ------------------------------------------------- pack, locks

TEST(PackRefusalTest, ARepeatedMessageNumberIsRefused) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  BaseShape shape = spread_base();
  shape.messages[3].number = shape.messages[2].number;
  testing_support::build_base(base, shape);
  const auto before = base_snapshot(base);
  const RunResult r = mbtool({"pack", base, "--idle"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("numbers must ascend"), std::string::npos) << r.err;
  EXPECT_EQ(base_snapshot(base), before);
}

// A clock that runs a second ahead at every look, so that a wait for a
// held lock runs out at once.
time_t g_clock = 0;
time_t racing_time(time_t* out) {
  ++g_clock;
  if (out != nullptr) *out = g_clock;
  return g_clock;
}

// Holds the lock another program would, through an open of its own: a read
// lock on the status region (a reader's) or a deny-write open of a table.
class PeerLock {
 public:
  PeerLock(const std::string& path, bool status_region) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << path;
    if (status_region) {
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      lock.l_len = 32;
      EXPECT_EQ(::fcntl(fd_, F_OFD_SETLK, &lock), 0);
    } else {
      EXPECT_EQ(::flock(fd_, LOCK_SH | LOCK_NB), 0);
    }
  }
  ~PeerLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// Finishing an interrupted switch takes the status lock exclusively, so it
// waits out a reader; pack and purge hold the tables deny-all, so they wait
// out a program that holds a table deny-write. Each gives up with the wait.
TEST(RewriteLocksTest, FinishingAndRewritingWaitForSharedHolders) {
  const struct {
    const char* name;
    bool finishing;  // stopped in the switch first, then the command finishes it
    int (*command)(const mbtool::Args&);
    std::vector<std::string> args;
    const char* held;  // the file held, by extension
  } cases[] = {
      {"repair finishing under a reader", true, mbtool::cmd_repair, {"--idle"}, "SHD"},
      {"pack finishing under a reader", true, mbtool::cmd_pack, {"--idle"}, "SHD"},
      {"pack under a deny-write table", false, mbtool::cmd_pack, {"--idle"}, "SDA"},
      {"purge under a deny-write table",
       false,
       mbtool::cmd_purge,
       {"--older-than", "30", "--idle"},
       "SHA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir.file("MAIL");
    testing_support::build_base(base, spread_base());
    if (c.finishing) stop_in_switch(mbtool::cmd_pack, {base, "--idle"}, "MAIL.SDT");
    const auto before = base_snapshot(base);
    mbtool::Args args = {base};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PeerLock peer(base_file(base, c.held), c.finishing);
    testing::internal::CaptureStderr();
    {
      testing_support::SyscallOverride table;
      g_clock = 1900000000;
      table.table().time = racing_time;
      EXPECT_EQ(run_here(c.command, args), 1);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("MAIL.") + c.held + ": held by another program"),
              std::string::npos)
        << err;
    EXPECT_EQ(base_snapshot(base), before);
  }
}

// ------------------------------------------------------------ output

// purge -q leaves out the line per message and keeps the summary; pack
// counts one byte as one byte.
TEST(OutputTest, QuietPurgeAndSingularCounts) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  BaseShape shape;
  for (uint32_t n = 1; n <= 3; ++n) {
    shape.messages.push_back(text_message(n, "Sysop", "User", "Note", "short"));
  }
  testing_support::build_base(base, shape);
  RunResult r = mbtool({"purge", base, "--keep-newest", "1", "--idle", "-n", "-q"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, base + ": 2 messages of 3 would go (dry run: nothing changed)\n");
  r = mbtool({"purge", base, "--keep-newest", "1", "--idle", "--quiet"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, base +
                       ": 2 messages removed, 1 kept; 2 data blocks and 2 header blocks freed "
                       "(mbtool pack gives the space back)\n");
  testing_support::build_base(base, shape);
  r = mbtool({"purge", base, "--keep-newest", "2", "--idle"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("removed 1  "), std::string::npos) << r.out;
  r = mbtool({"pack", base, "--idle"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("gave back 1 byte of MAIL.SHA\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("gave back 2 bytes of MAIL.SDA\n"), std::string::npos) << r.out;
}

}  // namespace
