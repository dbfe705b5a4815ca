// The add and release paths when system calls fail or are cut short, and
// the order of their writes and syncs. Bases are made by the reference
// writer (tests/support/base_builder.h) and checked byte by byte with this
// file's own reading of the files, never through the library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "msgbase/post.h"
#include "platform/signals.h"
#include "tests/support/base_builder.h"
#include "tests/support/faults.h"
#include "tests/support/mbtool_run.h"
#include "tests/support/temp_dir.h"

namespace msgbase {
namespace {

using testing_support::BaseShape;
using testing_support::Bytes;
using testing_support::read_file;
using testing_support::SyscallOverride;
using testing_support::TempDir;

// ------------------------------------------------- the files, read by hand

uint32_t u32_at(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

struct RawStatus {
  uint32_t last_number = 0, message_count = 0, header_base = 0;
};
RawStatus raw_status(const std::string& base) {
  const Bytes shd = read_file(base + ".SHD");
  if (shd.size() < 32) return {};
  return {u32_at(shd, 8), u32_at(shd, 12), u32_at(shd, 16)};
}
// The message numbers of P.SID's whole entries, in order.
std::vector<uint32_t> raw_numbers(const std::string& base) {
  const Bytes sid = read_file(base + ".SID");
  std::vector<uint32_t> numbers;
  for (size_t at = 0; at + 20 <= sid.size(); at += 20) numbers.push_back(u32_at(sid, at + 12));
  return numbers;
}

// Every file of a base, to show that nothing changed.
struct Snapshot {
  Bytes shd, sdt, sid, sda, sha;
  bool sha_exists = false;
  explicit Snapshot(const std::string& base)
      : shd(read_file(base + ".SHD")),
        sdt(read_file(base + ".SDT")),
        sid(read_file(base + ".SID")),
        sda(read_file(base + ".SDA")),
        sha(read_file(base + ".SHA")),
        sha_exists(testing_support::file_exists(base + ".SHA")) {}
  bool operator==(const Snapshot&) const = default;
};

// A base of two posted messages, numbered 1 and 2.
BaseShape two_messages() {
  BaseShape shape;
  shape.messages.push_back(testing_support::text_message(1, "Sysop", "One", "First", "Hello"));
  shape.messages.push_back(testing_support::text_message(2, "Sysop", "Two", "Second", "There"));
  return shape;
}

// ------------------------------------------------- scripted system calls

// One call as the platform layer made it; `file` is the base file's
// extension ("SHD") or the descriptor's path.
struct Event {
  std::string call;  // "write", "sync", "cut"
  std::string file;
  int64_t offset = -1;
  size_t count = 0;
};

// A fault: the `nth` call (from 1) that matches `call`, `file` and (when
// not -1) `offset` fails with EIO; with `tear` >= 0 a write instead moves
// that many bytes and the next write to the same file fails.
struct Fault {
  const char* call;
  const char* file;
  int64_t offset;
  int nth;
  int tear = -1;
};

struct Script {
  std::vector<Event> log;
  std::vector<Fault> faults;
  std::vector<int> seen;  // matching calls so far, per fault
  std::string torn_file;  // the next write to it fails
  platform::Syscalls real{};
};
Script* g_script = nullptr;

std::string file_of_fd(int fd) {
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  if (n < 0) return "?";
  const std::string path(link, static_cast<size_t>(n));
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(dot + 1);
}

// The fault that fires for `e`, if any (counting every match).
const Fault* firing(const Event& e) {
  Script& s = *g_script;
  const Fault* hit = nullptr;
  for (size_t i = 0; i < s.faults.size(); ++i) {
    const Fault& f = s.faults[i];
    if (e.call != f.call || e.file != f.file || (f.offset >= 0 && f.offset != e.offset)) continue;
    if (++s.seen[i] == f.nth && hit == nullptr) hit = &f;
  }
  return hit;
}

ssize_t scripted_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  Script& s = *g_script;
  const Event e{"write", file_of_fd(fd), offset, count};
  s.log.push_back(e);
  if (!s.torn_file.empty() && s.torn_file == e.file) {
    s.torn_file.clear();
    errno = EIO;
    return -1;
  }
  if (const Fault* f = firing(e)) {
    if (f->tear < 0) {
      errno = EIO;
      return -1;
    }
    s.torn_file = e.file;
    return s.real.pwrite(fd, buf, static_cast<size_t>(f->tear), offset);
  }
  return s.real.pwrite(fd, buf, count, offset);
}

int scripted_fdatasync(int fd) {
  const Event e{"sync", file_of_fd(fd), -1, 0};
  g_script->log.push_back(e);
  if (firing(e) != nullptr) {
    errno = EIO;
    return -1;
  }
  return g_script->real.fdatasync(fd);
}

int scripted_ftruncate(int fd, off_t length) {
  const Event e{"cut", file_of_fd(fd), length, 0};
  g_script->log.push_back(e);
  if (firing(e) != nullptr) {
    errno = EIO;
    return -1;
  }
  return g_script->real.ftruncate(fd, length);
}

// While alive, writes, syncs and truncations are logged and `faults` fire.
class Scripted {
 public:
  explicit Scripted(std::vector<Fault> faults) {
    script_.faults = std::move(faults);
    script_.seen.assign(script_.faults.size(), 0);
    script_.real = override_.real();
    g_script = &script_;
    override_.table().pwrite = scripted_pwrite;
    override_.table().fdatasync = scripted_fdatasync;
    override_.table().ftruncate = scripted_ftruncate;
  }
  ~Scripted() { g_script = nullptr; }
  const std::vector<Event>& log() const { return script_.log; }

 private:
  SyscallOverride override_;
  Script script_;
};

// ------------------------------------------------- adding through the library

class Holes : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("MAIL");
    testing_support::build_base(path, two_messages());
    base.path = path;
    ASSERT_EQ(base_open(base, 0), OPEN_OK);
  }
  void TearDown() override {
    close_data_alloc(base);
    close_header_alloc(base);
    base_close(base);
  }

  // Reserves and writes a body for a new message, as a poster does, and
  // composes its record; the faults come later.
  void prepare(MessageRecord& msg, const std::string& text) {
    ASSERT_EQ(open_data_alloc(base, 0), ALLOC_OPEN_OK);
    const uint32_t length = static_cast<uint32_t>(text.size() + 2);
    const int32_t at = alloc_data_append(base, length, 1);
    ASSERT_EQ(close_data_alloc(base), 0);
    ASSERT_GE(at, 0);
    Bytes body(data_blocks(length) * kBlockSize, 0);
    std::memcpy(body.data() + 2, text.data(), text.size());
    platform::Stream& s = *base.data;
    s.clear();
    ASSERT_EQ(s.seek(at, SEEK_SET), 0);
    ASSERT_EQ(s.write(body.data(), body.size(), 1), 1u);
    ASSERT_EQ(s.flush(), 0);
    base.mark_unsynced(BaseFile::sdt);
    TextMessage m;
    m.to = "Three";
    m.from = "Sysop";
    m.subject = "Third";
    ASSERT_EQ(compose_text_message(msg, m, static_cast<uint32_t>(at), length), COMPOSE_OK);
  }

  // Adds one more message without faults: it must get the next number and
  // the next position, as if the failed add had never happened.
  void expect_next_add_follows(uint32_t number, uint32_t position) {
    MessageRecord msg;
    ScopedRecord guard(msg);
    prepare(msg, "Again");
    BaseStatus status;
    ASSERT_EQ(base_add_message(base, msg, status, ADD_APPEND, 0), ADD_OK) << describe(base.failure);
    const RawStatus after = raw_status(path);
    EXPECT_EQ(after.last_number, number);
    EXPECT_EQ(after.message_count, position + 1);
    const std::vector<uint32_t> numbers = raw_numbers(path);
    ASSERT_EQ(numbers.size(), position + 1);
    EXPECT_EQ(numbers[position], number);
    EXPECT_EQ(read_file(path + ".SID").size(), 20u * (position + 1));
  }

  TempDir dir;
  std::string path;
  OpenBase base;
};

// Every step after the header blocks are reserved, failed or cut short:
// nothing is reported as added, the status on disk is the one read, the
// index is as it was, and the next add takes the same number and position.
// Where that can't be had, the failure record says what was left.
TEST_F(Holes, FailedOrTornStepsOfAnAddLeaveTheBaseAsItWas) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    int16_t code;
    const char* said;       // in the failure sentence
    bool status_as_read;    // the status region is byte for byte the old one
    size_t sid_entries;     // whole entries left in P.SID
    bool sid_whole = true;  // P.SID's length a multiple of 20
  };
  const Case cases[] = {
      {"status write fails",
       {{"write", "SHD", 8, 1}},
       ADD_STATUS_NOT_WRITTEN,
       "Input/output error (the message was withdrawn)",
       true,
       2},
      {"status write torn after 6 bytes",
       {{"write", "SHD", 8, 1, 6}},
       ADD_STATUS_NOT_WRITTEN,
       "(the message was withdrawn)",
       true,
       2},
      {"status write fails, the entry can't be cut off",
       {{"write", "SHD", 8, 1}, {"cut", "SID", -1, 1}},
       ADD_STATUS_NOT_WRITTEN,
       "its index entry could not be withdrawn from",
       true,
       3},
      {"status write torn, the old status can't be put back",
       {{"write", "SHD", 8, 1, 6}, {"write", "SHD", 8, 2}},
       ADD_STATUS_NOT_WRITTEN,
       "the base needs repair",
       false,
       3},
      {"status written, its sync fails",
       {{"sync", "SHD", -1, 2}},
       ADD_STATUS_NOT_WRITTEN,
       "can't sync",
       true,
       2},
      {"index write fails",
       {{"write", "SID", -1, 1}},
       WRITE_INDEX_FAILED,
       "can't write the index entry",
       true,
       2},
      {"index write torn after 6 bytes",
       {{"write", "SID", -1, 1, 6}},
       WRITE_INDEX_FAILED,
       "can't write the index entry",
       true,
       2},
      {"index write fails, the torn entry can't be cut off",
       {{"write", "SID", -1, 1, 6}, {"cut", "SID", -1, 1}},
       WRITE_INDEX_FAILED,
       "its index entry could not be withdrawn",
       true,
       2,
       false},
      {"index sync fails", {{"sync", "SID", -1, 1}}, WRITE_INDEX_FAILED, "can't sync", true, 2},
      {"header sync fails", {{"sync", "SHD", -1, 1}}, WRITE_HEADER_FILL, "can't sync", true, 2},
      {"body sync fails", {{"sync", "SDT", -1, 1}}, WRITE_HEADER_FILL, "can't sync", true, 2},
      {"header table sync fails",
       {{"sync", "SHA", -1, 1}},
       ADD_NO_HEADER_BLOCKS,
       "can't sync",
       true,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const Bytes shd_before = read_file(path + ".SHD");
    const Bytes region_before(shd_before.begin(), shd_before.begin() + 32);
    MessageRecord msg;
    ScopedRecord guard(msg);
    prepare(msg, "Third message");
    BaseStatus status;
    int16_t code;
    {
      Scripted script(c.faults);
      code = base_add_message(base, msg, status, ADD_APPEND, 0);
    }
    EXPECT_EQ(code, c.code);
    const std::string sentence = describe(base.failure);
    EXPECT_NE(sentence.find(c.said), std::string::npos) << sentence;
    const Bytes shd = read_file(path + ".SHD");
    EXPECT_EQ(Bytes(shd.begin(), shd.begin() + 32) == region_before, c.status_as_read);
    const Bytes sid = read_file(path + ".SID");
    EXPECT_EQ(sid.size() % 20 == 0, c.sid_whole) << sid.size();
    ASSERT_EQ(raw_numbers(path).size(), c.sid_entries);
    IndexEntry last;
    ASSERT_EQ(read_last_index_entry(base, last), LAST_ENTRY_OK);
    EXPECT_EQ(last.number, c.sid_entries == 2 ? 2u : 3u) << "the last whole entry";
    if (c.status_as_read && c.sid_entries == 2) expect_next_add_follows(3, 2);
  }
}

// A status that does not describe the files is refused before anything is
// written, and the record names the wrong value.
TEST_F(Holes, StatusThatDoesNotDescribeTheFilesIsRefused) {
  struct Case {
    const char* name;
    uint32_t message_count;
    uint32_t header_base;
    bool empty_header_table;
    const char* said;
  };
  const Case cases[] = {
      {"index far shorter than the count", 100000000, 32, false, "message_count is 100000000"},
      {"count one past the index", 3, 32, false, "message_count is 3"},
      {"headers far beyond the file", 2, 0x7FFFFF00, false, "header_base is 2147483392"},
      {"headers over the status region", 2, 8, true, "header_base is 8"},
      {"headers from offset 0", 2, 0, false, "header_base is 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    testing_support::set_u32(path + ".SHD", 12, c.message_count);
    testing_support::set_u32(path + ".SHD", 16, c.header_base);
    if (c.empty_header_table) testing_support::cut_file(path + ".SHA", 0);
    const Snapshot before(path);
    MessageRecord msg;
    ScopedRecord guard(msg);
    TextMessage m{"To", "", 0, "From", "", 0, "Subject", 0, {}, {}};
    ASSERT_EQ(compose_text_message(msg, m, 0, 2), COMPOSE_OK);
    BaseStatus status;
    EXPECT_EQ(base_add_message(base, msg, status, ADD_APPEND, 0), ADD_NO_STATUS);
    EXPECT_NE(describe(base.failure).find(c.said), std::string::npos) << describe(base.failure);
    EXPECT_TRUE(Snapshot(path) == before) << "nothing written";
  }
}

// Two data fields sharing a block (0+200 and 200+100): the message's run is
// data_blocks(300) = 2 blocks, each released once. Block 0 is also used by
// another message, which keeps its reference, so first fit does not hand
// the block out again.
TEST_F(Holes, ReleasingAMessageWithFieldsSharingABlock) {
  TearDown();
  BaseShape shape;
  testing_support::MessageShape shared =
      testing_support::text_message(1, "Sysop", "One", "Two fields", "");
  shared.data_fields = {{DF_TEXT_BODY, 0, 200}, {DF_TEXT_BODY, 200, 100}};
  shared.body = Bytes(300, 'a');
  shared.data_block = 0;
  testing_support::MessageShape other =
      testing_support::text_message(2, "Sysop", "Two", "Shares block 0", "Hi");
  other.data_block = 0;
  shape.messages = {shared, other};
  testing_support::build_base(path, shape);
  ASSERT_EQ(read_file(path + ".SDA"), (Bytes{2, 0, 1, 0})) << "the reference writer's counts";
  ASSERT_EQ(base_open(base, 0), OPEN_OK);

  MessageRecord msg;
  ScopedRecord guard(msg);
  msg.header.number = 1;
  ASSERT_EQ(find_index_entry(base, msg), FIND_OK);
  ASSERT_EQ(read_message_header(base, msg), READ_OK);
  ASSERT_EQ(msg.header.data_field_count, 2);
  BaseStatus status;
  ASSERT_EQ(base_read_status(base, status), STATUS_OK);
  ASSERT_EQ(open_data_alloc(base, 0), ALLOC_OPEN_OK);
  ASSERT_EQ(open_header_alloc(base, 0), ALLOC_OPEN_OK);
  EXPECT_EQ(free_message(base, msg, status), FREE_OK) << describe(base.failure);
  EXPECT_EQ(alloc_data_first_fit(base, 10, 1), 256) << "block 0 is still the other message's";
  ASSERT_EQ(close_data_alloc(base), 0);
  ASSERT_EQ(close_header_alloc(base), 0);
  EXPECT_EQ(read_file(path + ".SDA"), (Bytes{1, 0, 1, 0}));
  EXPECT_EQ(read_file(path + ".SHA"), (Bytes{0, 1}));
}

// A release reaching past the end of P.SHA frees what lies inside and
// reports the rest; the table does not grow.
TEST_F(Holes, HeaderReleasePartlyPastTheTable) {
  ASSERT_EQ(read_file(path + ".SHA"), (Bytes{1, 1}));
  ASSERT_EQ(open_header_alloc(base, 0), ALLOC_OPEN_OK);
  EXPECT_EQ(free_header_blocks(base, 256, 3 * 256), FREE_HEADER_FAILED);
  const std::string sentence = describe(base.failure);
  EXPECT_NE(sentence.find("blocks 2 to 3 lie beyond the table's end (2 entries)"),
            std::string::npos)
      << sentence;
  EXPECT_NE(sentence.find("block 1 was released"), std::string::npos) << sentence;
  ASSERT_EQ(close_header_alloc(base), 0);
  EXPECT_EQ(read_file(path + ".SHA"), (Bytes{1, 0}));
}

// ------------------------------------------------- a posting that fails

// The status lock of the add (the third write lock of P.SHD's status region
// a posting takes, after the open's and the status read's) is refused as another program's, and a
// stop signal arrives while the posting waits for it.
platform::Syscalls g_before_stop;
int g_status_locks = 0;
int stopping_fcntl(int fd, int cmd, struct flock* lock) {
  const bool status_lock = cmd == F_OFD_SETLK && lock->l_type == F_WRLCK && lock->l_start == 0 &&
                           lock->l_len == kStatusRegionLength && file_of_fd(fd) == "SHD";
  if (status_lock && ++g_status_locks == 3) {
    ::raise(SIGTERM);
    errno = EAGAIN;
    return -1;
  }
  return g_before_stop.fcntl_lock(fd, cmd, lock);
}

// A posting that fails after it reserved its data blocks gives them back,
// however it fails (a stop signal ending a wait among them): nothing is
// published, and check finds no leak. A status that could not be put back
// may count the message: its blocks stay.
TEST_F(Holes, FailedPostingGivesBackItsDataBlocks) {
  base_close(base);
  const struct Case {
    const char* name;
    std::vector<Fault> faults;  // none: the stop
    const char* said;
  } cases[] = {
      {"stop signal while waiting for the status lock", {}, "Interrupted system call"},
      {"body write", {{"write", "SDT", -1, 1}}, "can't write"},
      {"body sync", {{"sync", "SDT", -1, 1}}, "sync"},
      {"header write", {{"write", "SHD", -1, 1}}, "can't write"},
      {"index write", {{"write", "SID", -1, 1}}, "can't write"},
      {"status write", {{"write", "SHD", 8, 1}}, "the message was withdrawn"},
  };
  TempDir texts;
  testing_support::write_text(texts.file("body"), std::string(700, 'x'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir here;
    const std::string mail = here.file("MAIL");
    testing_support::build_base(mail, two_messages());
    const Snapshot before(mail);
    const int fd = ::open(texts.file("body").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const TextMessage m{"User", "2", 2, "Sysop", "1", 1, "Your account", 0, {}, {}};
    PostResult r;
    if (c.faults.empty()) {
      platform::catch_stop_signals();
      SyscallOverride table;
      g_before_stop = table.real();
      g_status_locks = 0;
      table.table().fcntl_lock = stopping_fcntl;
      r = post_text_message(mail, m, fd, 10, "body");
      EXPECT_EQ(g_status_locks, 3);
      platform::release_stop_signals();
    } else {
      Scripted script(c.faults);
      r = post_text_message(mail, m, fd, 0, "body");
    }
    ::close(fd);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(describe(r.failure).find(c.said), std::string::npos) << describe(r.failure);
    EXPECT_EQ(describe(r.failure).find("given back"), std::string::npos) << describe(r.failure);
    const Snapshot after(mail);
    EXPECT_EQ(raw_status(mail).message_count, 2u);
    ASSERT_GT(after.sda.size(), before.sda.size()) << "blocks were reserved";
    EXPECT_TRUE(std::equal(before.sda.begin(), before.sda.end(), after.sda.begin()));
    for (size_t at = before.sda.size(); at < after.sda.size(); ++at) {
      EXPECT_EQ(after.sda[at], 0) << "P.SDA byte " << at;
    }
    const nlohmann::json check =
        testing_support::parsed(testing_support::mbtool({"check", mail, "--json"}, here.path()));
    EXPECT_TRUE(check["damage"].empty()) << check.dump(2);
    EXPECT_TRUE(check["leaks"].empty()) << check.dump(2);
  }
}

// A status whose last_number lies below the last message the index counts
// (a torn status write) is refused before anything is reserved: no byte of
// the base changes.
TEST_F(Holes, PostingRefusesANumberGivenAlreadyBeforeReserving) {
  base_close(base);
  testing_support::set_u32(path + ".SHD", 8, 1);  // last_number 1, the index counts message 2
  const Snapshot before(path);
  TempDir texts;
  testing_support::write_text(texts.file("body"), "A notice\r\n");
  const int fd = ::open(texts.file("body").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const TextMessage m{"User", "2", 2, "Sysop", "1", 1, "Your account", 0, {}, {}};
  const PostResult r = post_text_message(path, m, fd, 0, "body");
  ::close(fd);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(describe(r.failure).find("last_number is 1, below message 2"), std::string::npos)
      << describe(r.failure);
  EXPECT_TRUE(Snapshot(path) == before);
}

// ------------------------------------------------- order of writes and syncs

// The calls of one posting, as the platform layer made them.
std::vector<Event> post_logged(const std::string& base, bool sync) {
  TempDir texts;
  testing_support::write_text(texts.file("body"), "A notice\r\n");
  const int fd = ::open(texts.file("body").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  TextMessage m{"User", "2", 2, "Sysop", "1", 1, "Your account", 0, {}, {}};
  Scripted script({});
  const PostResult r = post_text_message(base, m, fd, 0, "body", sync);
  ::close(fd);
  EXPECT_TRUE(r.ok()) << describe(r.failure);
  return script.log();
}

// Each file written for a message is synced after its last write and
// before the status write that publishes it; P.SHD is synced after that
// write. With the setting off, nothing is synced.
TEST_F(Holes, EveryFileOfAMessageIsSyncedBeforeTheStatusPublishesIt) {
  base_close(base);
  const std::vector<Event> log = post_logged(path, true);
  size_t status_write = log.size();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].call == "write" && log[i].file == "SHD" && log[i].offset == 8) status_write = i;
  }
  ASSERT_LT(status_write, log.size()) << "no status write";
  for (const char* file : {"SDT", "SHD", "SID", "SDA", "SHA"}) {
    SCOPED_TRACE(file);
    std::optional<size_t> last_write, sync_after;
    for (size_t i = 0; i < status_write; ++i) {
      if (log[i].file != file) continue;
      if (log[i].call == "write") last_write = i, sync_after.reset();
      if (log[i].call == "sync" && last_write) sync_after = i;
    }
    ASSERT_TRUE(last_write.has_value()) << "written for the message";
    EXPECT_TRUE(sync_after.has_value()) << "synced after its last write, before the status";
  }
  bool synced_after = false;
  for (size_t i = status_write + 1; i < log.size(); ++i) {
    EXPECT_FALSE(log[i].call == "write") << "a write after the status: " << log[i].file;
    synced_after = synced_after || (log[i].call == "sync" && log[i].file == "SHD");
  }
  EXPECT_TRUE(synced_after) << "P.SHD synced after the status write";
  EXPECT_EQ(raw_status(path).message_count, 3u);

  for (const Event& e : post_logged(path, false)) {
    EXPECT_NE(e.call, "sync") << e.file;
  }
  EXPECT_EQ(raw_numbers(path), (std::vector<uint32_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace msgbase
