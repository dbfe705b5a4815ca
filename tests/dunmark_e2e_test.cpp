// The notifier as a program: a scratch BBS directory with DUNMRK.CFG,
// USER.DAT, a notice text and an e-mail base; the console, DUNMRK.SSS and
// every byte added to the base are checked against what the run must do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "dunmark_version.h"
#include "msgbase/format.h"
#include "notifier/command_line.h"
#include "notifier/delivery.h"
#include "notifier/run.h"
#include "notifier/run_lock.h"
#include "notifier/user_builder.h"
#include "platform/syscalls.h"
#include "tests/support/base_builder.h"
#include "tests/support/config_file.h"
#include "tests/support/faults.h"
#include "tests/support/local_zone.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::Bytes;
using testing_support::read_file;
using testing_support::read_text;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;
using testing_support::write_text;

constexpr size_t kRecord = notifier::UserRecord::kSize;
const std::string kSubject = "Your Account Expires";
const std::string kNotice =
    "Dear user,\r\n\r\nyour subscription to this board runs out soon. Please call the sysop "
    "to renew it before the date shown in the header of this message; after it your "
    "account falls back to guest access and your mail is kept for thirty days.\r\n\r\n"
    "Thank you for calling!\r\n";  // > 254 bytes: two data blocks

// ---------------------------------------------------------------- local time

// The test's dates are local dates: a LocalZone in the test sets the zone
// its run gets by its environment.
using testing_support::LocalZone;

struct tm local(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

using testing_support::day_from_today;

std::string mdy(time_t t) {
  const struct tm tm = local(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
  return buf;
}

// "YYYY-MM-DD" of the local date of `t`.
std::string iso_date(time_t t) {
  const struct tm tm = local(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string todays_date_line(time_t t) {
  const struct tm tm = local(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "Todays Date: %s %02d:%02d\r\n\r\n", mdy(t).c_str(), tm.tm_hour,
                tm.tm_min);
  return buf;
}

std::string hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// ---------------------------------------------------------------- the files

std::string user_record(const std::string& alias, const std::string& real,
                        const std::string& expiry, const std::string& flags) {
  return notifier::UserRecordBuilder('.')
      .alias(alias)
      .real_name(real)
      .expiry_text(expiry)
      // After the 8 digits: never part of the value.
      .bytes(notifier::UserRecord::kExpiry + notifier::UserRecord::kDigits, "99")
      .flags_text(flags)
      .bytes(notifier::UserRecord::kFlags + notifier::UserRecord::kDigits, "77")
      .str();
}

using testing_support::config_text;
using testing_support::ConfigValues;

std::string user_lines(unsigned number, const std::string& real, const std::string& alias,
                       const std::string& date, unsigned days, const std::string& end) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "Sent E-Mail to user: %u%sReal Name: %s%sAlias: %s%sWill expire on: %s in %u "
                "days%s",
                number, end.c_str(), real.c_str(), end.c_str(), alias.c_str(), end.c_str(),
                date.c_str(), days, end.c_str());
  return buf;
}

// The five console lines of a selected user.
std::string console_user(unsigned number, const std::string& real, const std::string& alias,
                         const std::string& date, unsigned days) {
  std::string text = user_lines(number, real, alias, date, days, "\r\n");
  return "Sending" + text.substr(4) + "\r\n";
}

// The five report lines of a selected user.
std::string report_user(unsigned number, const std::string& real, const std::string& alias,
                        const std::string& date, unsigned days) {
  return user_lines(number, real, alias, date, days, "\r\n") + "\r\n";
}

const char kCredit[] = "Sent by Dunmark v1.00\r\n\r\n";
const char kBanner[] = "\nDunmark v1.00\n";

// ---------------------------------------------------------------- the base

uint16_t u16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
uint32_t u32(const Bytes& b, size_t at) {
  return u16(b, at) | (uint32_t{u16(b, at + 2)} << 16);
}

uint16_t crc_xmodem(const std::string& text) {
  uint16_t crc = 0;
  for (unsigned char c : text) {
    crc ^= static_cast<uint16_t>(c << 8);
    for (int i = 0; i < 8; ++i) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct Files {
  Bytes shd, sdt, sid, sda, sha;
  bool sch = false;
};

Files load(const std::string& base) {
  Files f;
  f.shd = read_file(base + ".SHD");
  f.sdt = read_file(base + ".SDT");
  f.sid = read_file(base + ".SID");
  f.sda = read_file(base + ".SDA");
  f.sha = read_file(base + ".SHA");
  f.sch = testing_support::file_exists(base + ".SCH");
  return f;
}

struct Posted {
  std::string to, to_ext, from, from_ext, subject;
  uint16_t to_key = 0, from_key = 0;
  std::string text;
};

// Checks index entry `position` and the header and data it points to, down
// to the fill bytes; `zone` is the configured zone word and the times lie
// in [t0, t1]. Returns the data blocks and header blocks used.
std::pair<uint32_t, uint32_t> expect_message(const Files& f, size_t position, uint32_t number,
                                             const Posted& p, uint16_t zone, uint32_t t0,
                                             uint32_t t1) {
  SCOPED_TRACE("message " + std::to_string(number));
  const size_t e = 20 * position;
  EXPECT_GE(f.sid.size(), e + 20);
  if (f.sid.size() < e + 20) return {0, 0};
  EXPECT_EQ(u16(f.sid, e + 0), p.to_key);
  EXPECT_EQ(u16(f.sid, e + 2), p.from_key);
  EXPECT_EQ(u16(f.sid, e + 4), crc_xmodem(lower(p.subject)));
  EXPECT_EQ(u16(f.sid, e + 6), 0);
  const uint32_t h = u32(f.sid, e + 8);
  EXPECT_EQ(u32(f.sid, e + 12), number);
  const uint32_t index_time = u32(f.sid, e + 16);

  const std::vector<std::pair<uint16_t, std::string>> fields = {
      {0x30, p.to}, {0x34, p.to_ext}, {0x00, p.from}, {0x04, p.from_ext}, {0x60, p.subject}};
  uint32_t length = 70 + 10;
  for (const auto& field : fields) length += 4 + static_cast<uint32_t>(field.second.size());
  const uint32_t header_blocks = (length + 255) / 256;
  EXPECT_EQ((h - 32) % 256, 0u);
  EXPECT_GE(f.shd.size(), size_t{h} + 256 * header_blocks);
  if (f.shd.size() < size_t{h} + 256 * header_blocks) return {0, 0};
  EXPECT_EQ(Bytes(f.shd.begin() + h, f.shd.begin() + h + 4), (Bytes{'S', 'H', 'D', 0x1A}));
  EXPECT_EQ(u16(f.shd, h + 4), 0);      // kind
  EXPECT_EQ(u16(f.shd, h + 6), 0x110);  // version
  EXPECT_EQ(u16(f.shd, h + 8), length);
  EXPECT_EQ(u16(f.shd, h + 10), 0);  // attr
  EXPECT_EQ(u32(f.shd, h + 12), 0u);
  EXPECT_EQ(u32(f.shd, h + 16), 0u);
  const uint32_t written = u32(f.shd, h + 20), imported = u32(f.shd, h + 26);
  EXPECT_GE(written, t0);
  EXPECT_LE(written, imported);
  EXPECT_LE(imported, t1);
  EXPECT_EQ(index_time, imported);
  EXPECT_EQ(u16(f.shd, h + 24), zone);
  EXPECT_EQ(u16(f.shd, h + 30), zone);
  EXPECT_EQ(u32(f.shd, h + 32), number);
  for (size_t i = 36; i < 64; ++i) EXPECT_EQ(f.shd[h + i], 0) << "header byte " << i;
  const uint32_t d = u32(f.shd, h + 64);
  EXPECT_EQ(u16(f.shd, h + 68), 1);  // one data field
  EXPECT_EQ(u16(f.shd, h + 70), 0);  // DF_TEXT_BODY
  EXPECT_EQ(u32(f.shd, h + 72), 0u);
  const uint32_t body_length = static_cast<uint32_t>(p.text.size()) + 2;
  EXPECT_EQ(u32(f.shd, h + 76), body_length);
  size_t at = h + 80;
  for (const auto& [type, text] : fields) {
    EXPECT_EQ(u16(f.shd, at), type);
    EXPECT_EQ(u16(f.shd, at + 2), text.size());
    EXPECT_EQ(std::string(f.shd.begin() + at + 4, f.shd.begin() + at + 4 + text.size()), text);
    at += 4 + text.size();
  }
  for (; at < h + 256 * header_blocks; ++at) EXPECT_EQ(f.shd[at], 0) << "fill at " << at;
  for (uint32_t b = 0; b < header_blocks; ++b) {
    EXPECT_EQ(f.sha.at((h - 32) / 256 + b), 1);
  }

  const uint32_t data_blocks = (body_length + 255) / 256;
  EXPECT_EQ(d % 256, 0u);
  EXPECT_GE(f.sdt.size(), size_t{d} + 256 * data_blocks);
  if (f.sdt.size() < size_t{d} + 256 * data_blocks) return {0, 0};
  Bytes expected(256 * data_blocks, 0);
  std::copy(p.text.begin(), p.text.end(), expected.begin() + 2);
  EXPECT_EQ(Bytes(f.sdt.begin() + d, f.sdt.begin() + d + expected.size()), expected);
  for (uint32_t b = 0; b < data_blocks; ++b) EXPECT_EQ(u16(f.sda, 2 * (d / 256 + b)), 1);
  return {data_blocks, header_blocks};
}

// The status of P.SHD: last_number and message_count.
std::pair<uint32_t, uint32_t> counts(const Files& f) {
  return {u32(f.shd, 8), u32(f.shd, 12)};
}

// What a run leaves in the base: the status's last number and message
// count, and `messages` in the index from `position` on, numbered on from
// `number`. With `nothing_else`, the files and tables end where these
// messages end (the base was empty before the run).
struct Expected {
  std::pair<uint32_t, uint32_t> counts;
  std::vector<Posted> messages = {};
  size_t position = 0;
  uint32_t number = 1;
  bool nothing_else = false;
};

// Checks `f` against `e`, every message read back whole by expect_message
// (`zone` and [t0, t1] as there).
void expect_base(const Files& f, const Expected& e, uint16_t zone, uint32_t t0, uint32_t t1) {
  EXPECT_EQ(counts(f), e.counts);
  uint32_t data_blocks = 0, header_blocks = 0;
  for (size_t i = 0; i < e.messages.size(); ++i) {
    const auto [d, h] = expect_message(f, e.position + i, e.number + static_cast<uint32_t>(i),
                                       e.messages[i], zone, t0, t1);
    data_blocks += d;
    header_blocks += h;
  }
  if (e.nothing_else) {
    EXPECT_EQ(f.sda.size(), 2u * data_blocks);
    EXPECT_EQ(f.sha.size(), header_blocks);
    EXPECT_EQ(f.sdt.size(), 256u * data_blocks);
    EXPECT_EQ(f.shd.size(), 32u + 256u * header_blocks);
  }
}

// The report as the run posts it.
Posted report_posted(const std::string& text) {
  return {"Sysop", "3", "Sysop", "3", kSubject, 3, 3, text};
}
// The notice to user `number` with the alias `alias`, as the run posts it.
Posted notice_posted(unsigned number, const std::string& alias, const std::string& text) {
  return {alias,
          std::to_string(number),
          "System Operator",
          "1",
          kSubject,
          static_cast<uint16_t>(number),
          1,
          text};
}

// ---------------------------------------------------------------- running

// Console output captured in memory.
struct Console {
  Console() : file(open_memstream(&data, &size)) {}
  ~Console() {
    std::fclose(file);
    std::free(data);
  }
  std::string text() {
    std::fflush(file);
    return std::string(data, size);
  }
  char* data = nullptr;
  size_t size = 0;
  std::FILE* file;
};

// Seconds after which a run of the program is killed: a run that hangs
// (on a FIFO, say) fails its test instead of stopping the suite.
constexpr unsigned kRunDeadline = 60;

// Runs dunmark with `args` in `cwd` under TZ=`tz`, as run_program does, but
// killed after kRunDeadline seconds (status -1 then). With `stdout_to`, its
// standard output goes there (result.out is then empty).
RunResult run_dunmark(const std::string& cwd, const std::vector<std::string>& args,
                      const std::string& tz = "UTC", const std::string& stdout_to = "") {
  TempDir capture;
  const std::string err_path = capture.file("err");
  const std::string out_path = stdout_to.empty() ? capture.file("out") : stdout_to;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setenv("TZ", tz.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(DUNMARK_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::alarm(kRunDeadline);  // kept across exec
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  RunResult result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (stdout_to.empty()) result.out = read_text(out_path);
  result.err = read_text(err_path);
  return result;
}

RunResult run_within(const std::string& cwd, const std::vector<std::string>& args) {
  return run_dunmark(cwd, args);
}

// Makes this process work in `dir` while alive.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) {
    char* cwd = ::getcwd(nullptr, 0);
    saved_ = cwd != nullptr ? cwd : "/";
    std::free(cwd);
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~InDirectory() { EXPECT_EQ(::chdir(saved_.c_str()), 0); }

 private:
  std::string saved_;
};

// While alive, every read and write the platform layer makes on a file named
// `name` (the last component of the open file's path) fails with `error`;
// other files are untouched.
class FailCallsOn {
 public:
  FailCallsOn(const std::string& name, int error) {
    name_ = "/" + name;
    error_ = error;
    saved_ = override_.real();
    override_.table().pread = [](int fd, void* buf, size_t n, off_t at) -> ssize_t {
      if (is_target(fd)) return fail();
      return saved_.pread(fd, buf, n, at);
    };
    override_.table().pwrite = [](int fd, const void* buf, size_t n, off_t at) -> ssize_t {
      if (is_target(fd)) return fail();
      return saved_.pwrite(fd, buf, n, at);
    };
  }
  FailCallsOn(const FailCallsOn&) = delete;
  FailCallsOn& operator=(const FailCallsOn&) = delete;

 private:
  static bool is_target(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string path(target, static_cast<size_t>(n));
    return path.size() >= name_.size() &&
           path.compare(path.size() - name_.size(), name_.size(), name_) == 0;
  }
  static ssize_t fail() {
    errno = error_;
    return -1;
  }
  testing_support::SyscallOverride override_;  // puts the table back
  static inline std::string name_;
  static inline int error_ = 0;
  static inline platform::Syscalls saved_{};
};

// While alive, counts the reads the platform layer makes on a file named
// `name` that deliver data, and the largest number of bytes one of them
// asked for.
class CountReadsOf {
 public:
  explicit CountReadsOf(const std::string& name) {
    name_ = "/" + name;
    reads_ = 0;
    largest_ = 0;
    saved_ = override_.real();
    override_.table().pread = [](int fd, void* buf, size_t n, off_t at) -> ssize_t {
      const ssize_t got = saved_.pread(fd, buf, n, at);
      if (got > 0 && names(fd)) {
        ++reads_;
        largest_ = std::max(largest_, n);
      }
      return got;
    };
  }
  CountReadsOf(const CountReadsOf&) = delete;
  CountReadsOf& operator=(const CountReadsOf&) = delete;
  size_t reads() const { return reads_; }
  size_t largest() const { return largest_; }

 private:
  static bool names(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string path(target, static_cast<size_t>(n));
    return path.size() >= name_.size() &&
           path.compare(path.size() - name_.size(), name_.size(), name_) == 0;
  }
  testing_support::SyscallOverride override_;  // puts the table back
  static inline std::string name_;
  static inline size_t reads_ = 0, largest_ = 0;
  static inline platform::Syscalls saved_{};
};

// Another program that holds a lock for a while: a child process that takes
// it, reports that it holds it, sleeps and exits.
class Holder {
 public:
  explicit Holder(pid_t pid) : pid_(pid) {}
  Holder(Holder&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ~Holder() { wait(); }
  void wait() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// Forks a holder that runs `take` (true: it holds the lock), then keeps it
// for `seconds`. Returns once the lock is held.
template <typename Take>
Holder start_holder(Take take, unsigned seconds) {
  return Holder(testing_support::fork_holder(take, [seconds] { ::sleep(seconds); }));
}

// USER.DAT held deny-all (an exclusive flock) for `seconds`.
Holder hold_file(const std::string& path, unsigned seconds) {
  return start_holder(
      [&path] {
        const int fd = ::open(path.c_str(), O_RDONLY);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      },
      seconds);
}

// The status region of P.SHD write-locked (a classic record lock, as
// another program takes it) for `seconds`.
Holder hold_status_region(const std::string& shd, unsigned seconds) {
  return start_holder(
      [&shd] {
        const int fd = ::open(shd.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 32;
        return fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0;
      },
      seconds);
}

// Every file under `dir` with its bytes, mode and modification time: equal
// snapshots mean nothing was created, removed or written.
struct Entry {
  std::string bytes;
  mode_t mode = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Entry&) const = default;
};
std::map<std::string, Entry> snapshot(const std::string& dir) {
  std::map<std::string, Entry> files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(item.path().c_str(), &st) != 0) continue;
    Entry e;
    e.mode = st.st_mode;
    e.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) e.bytes = read_text(item.path());
    files[item.path().string()] = e;
  }
  return files;
}

// ---------------------------------------------------------------- fixture

class Dunmark : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.file(name); }
  std::string base() const { return dir_.file("MAIL"); }

  void write_config(const ConfigValues& v) { write_text(path("DUNMRK.CFG"), config_text(v)); }
  void write_users(const std::vector<std::string>& records, const std::string& tail = "") {
    std::string all;
    for (const std::string& r : records) all += r;
    write_text(path("USER.DAT"), all + tail);
  }
  // An empty base as a base creation leaves it (limits carried along).
  void create_base() {
    testing_support::BaseShape shape;
    msgbase::BaseStatus status;
    status.header_base = 32;
    status.limit1 = 500;
    status.limit2 = 30;
    status.limit3 = 7;
    shape.status = status;
    testing_support::build_base(base(), shape);
  }

  // The configuration with the mail directory ./mail (made here, empty),
  // the notice text and user 1 due in 7 days; returns its expiry time.
  uint32_t board_with_mail_directory() {
    ConfigValues config;
    config.mail_dir = "./mail";
    write_config(config);
    write_text(path("NOTICE.TXT"), kNotice);
    EXPECT_EQ(::mkdir(path("mail").c_str(), 0755), 0);
    const uint32_t due = day_from_today(7, 12, 0);
    write_users({user_record("One", "Una", hex8(due), "00000000")});
    return due;
  }

  // Runs the program under `tz`, with `args`; t0 and t1 bracket the run.
  RunResult run(const std::string& tz, const std::vector<std::string>& args = {}) {
    t0_ = static_cast<uint32_t>(time(nullptr));
    RunResult r = args.empty()
                      ? testing_support::run_program({DUNMARK_BIN}, dir_.path(), {"TZ=" + tz})
                      : run_dunmark(dir_.path(), args, tz);
    t1_ = static_cast<uint32_t>(time(nullptr));
    return r;
  }

  // The console with its date line checked and replaced by "<date>".
  std::string console_without_date(const std::string& out) {
    const size_t at = out.find("Todays Date: ");
    if (at == std::string::npos) return out;
    const size_t end = out.find("\r\n\r\n", at);
    EXPECT_NE(end, std::string::npos);
    const std::string line = out.substr(at, end + 4 - at);
    EXPECT_TRUE(line == todays_date_line(t0_) || line == todays_date_line(t1_)) << line;
    return out.substr(0, at) + "<date>" + out.substr(end + 4);
  }

  // The base after the last run, checked against `e` with the zone word
  // `zone` and the run's times (expect_base). Returns its files.
  Files expect_posted(const Expected& e, uint16_t zone = 0x1000) {
    Files f = load(base());
    expect_base(f, e, zone, t0_, t1_);
    return f;
  }

  // True when the local day changed during the run (dates would disagree).
  bool crossed_midnight() const { return mdy(t0_) != mdy(t1_) || mdy(start_) != mdy(t1_); }

  TempDir dir_;
  time_t start_ = time(nullptr);
  uint32_t t0_ = 0, t1_ = 0;
};

// ------------------------------------------------ selection and the postings

struct Zone {
  const char* tz;
  const char* code;
  uint16_t word;
};

void PrintTo(const Zone& zone, std::ostream* os) {
  *os << zone.tz << " " << zone.code;
}

class DunmarkZones : public Dunmark, public ::testing::WithParamInterface<Zone> {};

TEST_P(DunmarkZones, SelectsExactDistancesAndPostsEveryMessage) {
  const Zone zone = GetParam();
  LocalZone local_zone(zone.tz);
  ConfigValues config;
  config.zone = zone.code;
  write_config(config);
  write_text(path("NOTICE.TXT"), kNotice);
  create_base();

  const uint32_t plus7_early = day_from_today(7, 0, 1), plus7_late = day_from_today(7, 23, 59);
  const uint32_t minus7 = day_from_today(-7, 0, 1);
  const std::string name25 = "ABCDEFGHIJKLMNOPQRSTUVWXY", real25 = "abcdefghijklmnopqrstuvwxy";
  write_users(
      {
          user_record("Early Bird", "Alice Early", hex8(plus7_early), "00000000"),  // 1
          user_record("Late Owl", "Bob Late", hex8(plus7_late), "00000000"),        // 2
          user_record("Past Due", "Carol Past", hex8(minus7), "00000000"),          // 3
          user_record("Too Soon", "Dan Soon", hex8(day_from_today(6, 23, 59)), "00000000"),
          user_record("Too Late", "Eve Late", hex8(day_from_today(8, 0, 1)), "00000000"),
          user_record("Deleted", "Fay Gone", hex8(plus7_early), "00000001"),
          user_record("Inactive", "Gus Idle", hex8(plus7_early), "00000040"),
          user_record("Both", "Hal Both", hex8(plus7_early), "0000004F"),
          user_record("Flag Two", "Ida Two", hex8(plus7_late), "00000002"),  // 9
          user_record("No Expiry", "Jo None", "00000000", "00000000"),
          user_record("Negative", "Kim Neg", "80000001", "00000000"),
          user_record("Spaced", "Lou Space", " " + hex8(plus7_early).substr(1), "00000000"),
          user_record(name25, real25, hex8(plus7_early), "00000000"),  // 13
      },
      user_record("Partial", "Max Part", hex8(plus7_early), "00000000").substr(0, 700));

  const RunResult r = run(zone.tz);
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  const std::string later = mdy(plus7_early), earlier = mdy(minus7);
  const std::string opening = "Opening ./MAIL\r\n";
  const std::string partial =
      "./USER.DAT ends in a partial record (700 bytes after user 13), which was not looked at\r\n"
      "\r\n";
  EXPECT_EQ(console_without_date(r.out),
            std::string(kBanner) + "\n" + "<date>" + partial +
                console_user(1, "Alice Early", "Early Bird", later, 7) + opening +
                console_user(2, "Bob Late", "Late Owl", later, 7) + opening +
                console_user(3, "Carol Past", "Past Due", earlier, 7) + opening +
                console_user(9, "Ida Two", "Flag Two", later, 7) + opening +
                console_user(13, real25, name25, later, 7) + opening + opening + "\nDone.\n");
  const std::string report =
      std::string(kCredit) + partial + report_user(1, "Alice Early", "Early Bird", later, 7) +
      report_user(2, "Bob Late", "Late Owl", later, 7) +
      report_user(3, "Carol Past", "Past Due", earlier, 7) +
      report_user(9, "Ida Two", "Flag Two", later, 7) + report_user(13, real25, name25, later, 7);
  EXPECT_EQ(read_text(path("DUNMRK.SSS")), report);

  std::vector<Posted> posted;
  for (const auto& [user, alias] : {std::pair<unsigned, std::string>{1, "Early Bird"},
                                    {2, "Late Owl"},
                                    {3, "Past Due"},
                                    {9, "Flag Two"},
                                    {13, name25}}) {
    posted.push_back(notice_posted(user, alias, kNotice));
  }
  posted.push_back(report_posted(report));
  // Everything appended, nothing else: the tables and files end where the
  // messages end.
  const Files f =
      expect_posted({.counts = {6, 6}, .messages = posted, .nothing_else = true}, zone.word);
  EXPECT_EQ(Bytes(f.shd.begin(), f.shd.begin() + 8),
            (Bytes{'S', 'M', 'B', 0x1A, 0x10, 0x01, 32, 0}));
  EXPECT_EQ(u32(f.shd, 16), 32u);
  EXPECT_EQ(u32(f.shd, 20), 500u);
  EXPECT_EQ(u32(f.shd, 24), 30u);
  EXPECT_EQ(u16(f.shd, 28), 7u);
  EXPECT_EQ(u16(f.shd, 30), 0u);
  EXPECT_EQ(f.sid.size(), 6u * 20);
  EXPECT_FALSE(f.sch);
}

INSTANTIATE_TEST_SUITE_P(Zones, DunmarkZones,
                         ::testing::Values(Zone{"UTC", "LON", 0x1000},
                                           Zone{"Asia/Kolkata", "BOM", 0x114A},
                                           Zone{"America/St_Johns", "est", 0x412C}),
                         [](const auto& info) { return std::string(info.param.code); });

TEST_F(Dunmark, AppendsAfterTheMessagesOfAnExistingBase) {
  LocalZone local_zone("UTC");
  ConfigValues config;
  config.days = "0";
  write_config(config);
  write_text(path("NOTICE.TXT"), "");
  testing_support::BaseShape shape;
  shape.messages = {
      testing_support::text_message(40, "Someone", "Else", "Hello", std::string(300, 'h')),
      testing_support::text_message(41, "Else", "Someone", "Re: Hello", "short"),
  };
  shape.extra_header_entries = 2;  // freed blocks at the end stay unused
  testing_support::build_base(base(), shape);
  const Files before = load(base());
  write_users({user_record("Today", "Tess Today", hex8(day_from_today(0, 0, 1)), "00000000")});

  const RunResult r = run("UTC");
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(r.status, 0);
  const Posted notice = notice_posted(1, "Today", "");
  const Files f =
      expect_posted({.counts = {43, 4}, .messages = {notice}, .position = 2, .number = 42});
  // Bytes of existing messages are untouched; only the status changed.
  auto same_prefix = [](const Bytes& now, const Bytes& old, size_t from) {
    ASSERT_GE(now.size(), old.size());
    EXPECT_TRUE(std::equal(old.begin() + from, old.end(), now.begin() + from));
  };
  same_prefix(f.shd, before.shd, 32);
  EXPECT_TRUE(std::equal(before.shd.begin(), before.shd.begin() + 8, f.shd.begin()));
  same_prefix(f.sdt, before.sdt, 0);
  same_prefix(f.sid, before.sid, 0);
  same_prefix(f.sda, before.sda, 0);
  same_prefix(f.sha, before.sha, 0);
  // The empty text is one block: the prefix word and 254 zeros, placed
  // after the table's end, as is the header after the free entries.
  EXPECT_EQ(u32(f.shd, u32(f.sid, 40 + 8) + 64), before.sda.size() / 2 * 256);
  EXPECT_EQ(u32(f.sid, 40 + 8), 32 + 256 * before.sha.size());
  EXPECT_EQ(u32(f.sid, 60 + 12), 43u);
}

TEST_F(Dunmark, NegativeDaysSelectNobodyAndLeaveTheBaseAlone) {
  LocalZone local_zone("UTC");
  ConfigValues config;
  config.days = "-7";
  write_config(config);
  write_users({user_record("Past", "Pat", hex8(day_from_today(-7, 12, 0)), "00000000"),
               user_record("Future", "Fu", hex8(day_from_today(7, 12, 0)), "00000000")});
  const RunResult r = run("UTC");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(console_without_date(r.out), std::string(kBanner) + "\n<date>\nDone.\n");
  EXPECT_EQ(read_text(path("DUNMRK.SSS")), kCredit);
  EXPECT_FALSE(testing_support::file_exists(base() + ".SHD"));
}

// ------------------------------------------------------- conditions that stop

// The directory a run in `dir` reports as its working directory.
std::string working_directory(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  const std::string path = real != nullptr ? real : dir;
  std::free(real);
  return " (working directory " + path + ")";
}

TEST_F(Dunmark, ConditionsThatEndTheRun) {
  struct Case {
    const char* name;
    std::optional<ConfigValues> config;
    bool users;
    // The console after the banner; "<wd>" stands for the working directory note.
    std::string console;
    void (*prepare)(const TempDir& dir) = nullptr;
  };
  ConfigValues no_dirs;
  no_dirs.mail_dir = "";
  ConfigValues missing_dir;
  missing_dir.data_dir = "./nowhere";
  const auto mail = [](const std::string& dir) {
    ConfigValues v;
    v.mail_dir = dir;
    return v;
  };
  const auto days = [](const std::string& text) {
    ConfigValues v;
    v.days = text;
    return v;
  };
  const std::string no_number =
      "\nError in DUNMRK.CFG: line 12 (days before expiry) holds no number: ";
  const Case cases[] = {
      {"missing config", std::nullopt, true,
       "\nError opening DUNMRK.CFG: No such file or directory<wd>\r\n"},
      {"empty directory", no_dirs, true, "\nFile path(s) not specified DUNMRK.CFG\n"},
      {"missing user file", ConfigValues{}, false,
       "\nError opening ./USER.DAT: No such file or directory<wd>\n"},
      {"user file in a missing directory", missing_dir, true,
       "\nError opening ./nowhere/USER.DAT: No such file or directory<wd>\n"},
      {"missing mail directory", mail("./mail"), true,
       "\nError in DUNMRK.CFG: line 9 (mail directory): ./mail does not exist<wd>; make it and "
       "the base with: mkdir -p ./mail && mbtool create ./mail/MAIL\r\n"},
      {"missing mail directory with a blank", mail("./BBS mail/"), true,
       "\nError in DUNMRK.CFG: line 9 (mail directory): ./BBS mail does not exist<wd>; make it "
       "and the base with: mkdir -p './BBS mail' && mbtool create './BBS mail/MAIL'\r\n"},
      {"mail directory is a file", mail("./USER.DAT"), true,
       "\nError in DUNMRK.CFG: line 9 (mail directory): ./USER.DAT is not a directory<wd>\r\n"},
      {"empty days line", days(""), true, no_number + "\"\"\r\n"},
      {"days line of letters", days("abc"), true, no_number + "\"abc\"\r\n"},
      {"sign apart from the digits", days("- 7"), true, no_number + "\"- 7\"\r\n"},
      {"days line of blanks and a sign", days("  +"), true, no_number + "\"  +\"\r\n"},
      {"configuration is a FIFO", std::nullopt, true,
       "\nError opening DUNMRK.CFG: not a regular file<wd>\r\n",
       [](const TempDir& dir) { ASSERT_EQ(::mkfifo(dir.file("DUNMRK.CFG").c_str(), 0644), 0); }},
      {"configuration is a directory", std::nullopt, true,
       "\nError opening DUNMRK.CFG: not a regular file<wd>\r\n",
       [](const TempDir& dir) { ASSERT_EQ(::mkdir(dir.file("DUNMRK.CFG").c_str(), 0755), 0); }},
      {"user file is a FIFO", ConfigValues{}, false,
       "\nError opening ./USER.DAT: not a regular file<wd>\n",
       [](const TempDir& dir) { ASSERT_EQ(::mkfifo(dir.file("USER.DAT").c_str(), 0644), 0); }},
      {"user file is a directory", ConfigValues{}, false,
       "\nError opening ./USER.DAT: not a regular file<wd>\n",
       [](const TempDir& dir) { ASSERT_EQ(::mkdir(dir.file("USER.DAT").c_str(), 0755), 0); }},
      // A device read as a file would give endless zero bytes.
      {"configuration is a device", std::nullopt, true,
       "\nError opening DUNMRK.CFG: not a regular file<wd>\r\n",
       [](const TempDir& dir) {
         ASSERT_EQ(::symlink("/dev/zero", dir.file("DUNMRK.CFG").c_str()), 0);
       }},
      {"user file is a device", ConfigValues{}, false,
       "\nError opening ./USER.DAT: not a regular file<wd>\n",
       [](const TempDir& dir) {
         ASSERT_EQ(::symlink("/dev/zero", dir.file("USER.DAT").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.config) write_text(dir.file("DUNMRK.CFG"), config_text(*c.config));
    if (c.users) write_text(dir.file("USER.DAT"), "");
    if (c.prepare != nullptr) c.prepare(dir);
    const RunResult r = run_within(dir.path(), {});
    EXPECT_EQ(r.status, 1);
    std::string console = c.console;
    const size_t wd = console.find("<wd>");
    if (wd != std::string::npos) console.replace(wd, 4, working_directory(dir.path()));
    EXPECT_EQ(r.out, std::string(kBanner) + console);
    EXPECT_FALSE(testing_support::file_exists(dir.file("DUNMRK.SSS")));
  }
}

// The advice for a missing mail directory works as printed: run by a shell
// it makes the directory and the base, and the next run posts.
TEST_F(Dunmark, MissingMailDirectoryAdviceWorksAsPrinted) {
  LocalZone local_zone("UTC");
  ConfigValues config;
  config.mail_dir = "./it's mail/new";
  write_config(config);
  write_text(path("NOTICE.TXT"), kNotice);
  write_users({user_record("One", "Una", hex8(day_from_today(7, 12, 0)), "00000000")});
  const RunResult refused = run("UTC");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out.find("Todays Date"), std::string::npos) << refused.out;
  const std::string lead = "make it and the base with: ";
  const size_t at = refused.out.find(lead);
  ASSERT_NE(at, std::string::npos) << refused.out;
  const std::string advice =
      refused.out.substr(at + lead.size(), refused.out.find("\r\n", at) - at - lead.size());
  const std::string mbtool_dir = std::filesystem::path(MBTOOL_BIN).parent_path();
  const RunResult made = testing_support::run_program({"/bin/sh", "-c", advice}, dir_.path(),
                                                      {"PATH=" + mbtool_dir + ":/usr/bin:/bin"});
  ASSERT_EQ(made.status, 0) << advice << "\n" << made.err;
  const RunResult r = run("UTC");
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(counts(load(path("it's mail/new/MAIL"))), std::make_pair(2u, 2u));
}

// A USER.DAT that holds no record, or ends in part of one (the BBS cut
// short while it wrote a new user, say), is named in one line on the
// console and in the report; every whole record is looked at and the exit
// status stays what the run gives.
TEST_F(Dunmark, UserFileWithoutWholeRecordsSaysSo) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  write_text(path("NOTICE.TXT"), kNotice);
  const uint32_t due = day_from_today(7, 12, 0);
  const std::string one = user_record("One", "Una", hex8(due), "00000000");
  const struct {
    const char* name;
    std::string users;
    std::string line;  // empty: no such line
    int status;
  } cases[] = {
      {"empty", "", "./USER.DAT is empty: there is no user to look at", 0},
      {"a partial record alone", one.substr(0, 100),
       "./USER.DAT holds only a partial record (100 bytes), which was not looked at", 0},
      {"a partial record after two whole ones", one + one + one.substr(0, 833),
       "./USER.DAT ends in a partial record (833 bytes after user 2), which was not looked at", 0},
      {"whole records", one + one, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create_base();
    write_text(path("USER.DAT"), c.users);
    const RunResult r = run("UTC");
    if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.err, "");
    const std::string report = read_text(path("DUNMRK.SSS"));
    const size_t users = c.users.size() / notifier::UserRecord::kSize;
    if (c.line.empty()) {
      EXPECT_EQ(r.out.find("record"), std::string::npos) << r.out;
      EXPECT_EQ(report.find("record"), std::string::npos) << report;
    } else {
      EXPECT_NE(console_without_date(r.out).find("<date>" + c.line + "\r\n\r\n"), std::string::npos)
          << r.out;
      EXPECT_EQ(report.find(std::string(kCredit) + c.line + "\r\n\r\n"), 0u) << report;
    }
    for (size_t user = 1; user <= users; ++user) {
      EXPECT_NE(report.find(report_user(static_cast<unsigned>(user), "Una", "One", mdy(due), 7)),
                std::string::npos)
          << report;
    }
    EXPECT_EQ(counts(load(base())).second, users == 0 ? 0u : users + 1);
  }
}

// A configuration that ends before line 24, or whose line 24 (the notice
// text) is empty, is refused before anything is written: one line names the
// first value line missing and what it should hold, and nothing is posted,
// reserved or created.
TEST_F(Dunmark, ConfigurationCutShortIsRefusedBeforeAnythingIsWritten) {
  LocalZone local_zone("UTC");
  write_text(path("NOTICE.TXT"), kNotice);
  create_base();
  write_users({user_record("One", "Una", hex8(day_from_today(7, 12, 0)), "00000000")});
  const std::vector<std::string> whole = testing_support::config_lines(ConfigValues{});
  const char* holds[25] = {};
  holds[3] = "the time-zone code";
  holds[5] = "a directory (read, not used)";
  holds[7] = "the data directory, where USER.DAT lies";
  holds[9] = "the mail directory, where the MAIL base lies";
  holds[12] = "the days before expiry";
  holds[14] = "the sender name of the notices";
  holds[16] = "the sender's user number";
  holds[18] = "the name of the user who receives the report";
  holds[20] = "the report recipient's user number";
  holds[22] = "the subject of the notices and the report";
  holds[24] = "the path of the text file sent as the notice";
  struct Case {
    std::string text;
    std::string refusal;
  };
  std::vector<Case> cases;
  for (size_t kept = 0; kept < 24; ++kept) {
    std::vector<std::string> lines(whole.begin(), whole.begin() + static_cast<long>(kept));
    size_t missing = kept + 1;
    while (holds[missing] == nullptr) ++missing;
    const std::string ends =
        kept == 0 ? "the file is empty" : "the file ends after line " + std::to_string(kept);
    cases.push_back(
        {testing_support::join_lines(lines),
         ends + ": line " + std::to_string(missing) + " should hold " + holds[missing]});
  }
  // The last line may lack its line end, and lose it together with the line.
  std::vector<std::string> lines = whole;
  cases.push_back({testing_support::join_lines(lines).substr(
                       0, testing_support::join_lines(lines).size() - 2 - lines[23].size()),
                   "the file ends after line 23: line 24 should hold " + std::string(holds[24])});
  for (const std::string empty : {"", "   \t"}) {
    lines[23] = empty;
    cases.push_back({testing_support::join_lines(lines),
                     "line 24 is empty: it should hold " + std::string(holds[24])});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    write_text(path("DUNMRK.CFG"), c.text);
    const auto before = snapshot(dir_.path());
    const RunResult r = run("UTC");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + "\nError in DUNMRK.CFG: " + c.refusal + "\r\n");
    EXPECT_TRUE(snapshot(dir_.path()) == before);
  }
  // Line 24 without its line end is whole.
  const std::string text = testing_support::join_lines(whole);
  write_text(path("DUNMRK.CFG"), text.substr(0, text.size() - 2));
  EXPECT_EQ(run("UTC").status, 0);
}

// Empty values the messages carry (sender name and number, report
// recipient's name and number, subject) are posted as they are, with one
// warning line on the console and in the report; the exit status stays.
TEST_F(Dunmark, EmptyValuesAreWarnedOfOnce) {
  LocalZone local_zone("UTC");
  write_text(path("NOTICE.TXT"), kNotice);
  const uint32_t due = day_from_today(7, 12, 0);
  write_users({user_record("One", "Una", hex8(due), "00000000")});
  const auto with = [](void (*change)(ConfigValues&)) {
    ConfigValues v;
    change(v);
    return v;
  };
  const struct {
    const char* name;
    ConfigValues config;
    std::string warning;  // empty: none
  } cases[] = {
      {"sender name", with([](ConfigValues& v) { v.sender = ""; }),
       "line 14 (sender name) of DUNMRK.CFG is empty; the messages are posted with it empty"},
      {"every value the messages carry", with([](ConfigValues& v) {
         v.sender = v.sender_number = v.report_name = v.report_number = v.subject = "";
       }),
       "line 14 (sender name), line 16 (sender's number), line 18 (report recipient), line 20 "
       "(report recipient's number), line 22 (subject) of DUNMRK.CFG are empty; the messages are "
       "posted with them empty"},
      {"report to user 0", with([](ConfigValues& v) { v.report_number = "0"; }), ""},
      {"spare directory and time zone", with([](ConfigValues& v) { v.spare_dir = v.zone = ""; }),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path("DUNMRK.SSS"));
    for (const char* ext : {".SHD", ".SDT", ".SID", ".SDA", ".SHA"}) {
      std::filesystem::remove(base() + ext);
    }
    create_base();
    write_config(c.config);
    const RunResult r = run("UTC");
    if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string line = c.warning.empty() ? "" : "Warning: " + c.warning + "\r\n";
    EXPECT_EQ(r.out.rfind(std::string(kBanner) + line + "\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("Warning:"), c.warning.empty() ? std::string::npos : sizeof kBanner - 1);
    const std::string report = read_text(path("DUNMRK.SSS"));
    EXPECT_EQ(report.rfind(std::string(kCredit) + (line.empty() ? "" : line + "\r\n"), 0), 0u)
        << report;
    EXPECT_EQ(report.find("Warning:") == std::string::npos, c.warning.empty());
    EXPECT_EQ(load(base()).sid.size(), 40u);  // the notice and the report
  }
}

// A days line that holds a number is read as the number before the first
// other character, in 16 bits.
TEST_F(Dunmark, DaysLineKeepsTheDecimalConversion) {
  LocalZone local_zone("UTC");
  write_text(path("NOTICE.TXT"), kNotice);
  create_base();
  write_users({user_record("Seven", "Sev", hex8(day_from_today(7, 12, 0)), "00000000")});
  for (const std::string days : {"7 days", "  +7", "65543"}) {
    SCOPED_TRACE(days);
    ConfigValues config;
    config.days = days;
    write_config(config);
    const RunResult r = run("UTC", {"--dry-run"});
    if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Would send E-Mail to user: 1\r\n"), std::string::npos) << r.out;
  }
}

TEST_F(Dunmark, UserFileHeldByAnotherProgram) {
  write_config(ConfigValues{});
  write_users({user_record("A", "B", "00000000", "00000000")});
  const int holder = ::open(path("USER.DAT").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  const RunResult r = run("UTC");
  ::close(holder);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "\a\r\nDNOPEN: USER FILE ACCESS DENIED\r\n\a\n\nError opening ./USER.DAT: "
                       "held by another program for 5 seconds" +
                       working_directory(dir_.path()) + "\n");
}

// A program that holds USER.DAT for an instant (here 2 seconds) only
// delays the run: the attempts are spread over 5 seconds.
TEST_F(Dunmark, UserFileHeldBrieflyDelaysTheRun) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  write_text(path("NOTICE.TXT"), kNotice);
  create_base();
  write_users({user_record("One", "Una", hex8(day_from_today(7, 12, 0)), "00000000")});
  Holder holder = hold_file(path("USER.DAT"), 2);
  const RunResult r = run("UTC");
  holder.wait();
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("DNOPEN"), std::string::npos) << r.out;
  expect_posted({.counts = {2, 2}});
}

// The scan reads USER.DAT in 64 KiB pieces and the seek before each record
// stays inside the piece: the reads are as few as the file's length allows,
// wherever the records fall across the pieces.
TEST_F(Dunmark, UserFileIsReadInPiecesOf64KiB) {
  write_config(ConfigValues{});
  const std::string idle = user_record("Idle", "Nobody Due", "00000000", "00000000");
  for (const size_t records : {size_t{1}, size_t{78}, size_t{79}, size_t{400}}) {
    SCOPED_TRACE(records);
    std::vector<std::string> users(records, idle);
    write_users(users);
    const size_t length = records * kRecord;
    Console console;
    int status = -1;
    size_t reads = 0, largest = 0;
    {
      InDirectory in(dir_.path());
      CountReadsOf count("USER.DAT");
      status = notifier::notify_main(console.file);
      reads = count.reads();
      largest = count.largest();
    }
    EXPECT_EQ(status, 0) << console.text();
    EXPECT_EQ(reads, (length + 65535) / 65536);
    EXPECT_EQ(largest, 65536u);
  }
}

// A user file that can't be read, or a report that can't be written, is not
// a run that went well: the run still finishes, but says so and exits 1.
TEST_F(Dunmark, UnreadableUserFileEndsTheRunWithStatus1) {
  write_config(ConfigValues{});
  write_users({user_record("A", "B", "00000000", "00000000")});
  Console console;
  int status = -1;
  t0_ = static_cast<uint32_t>(time(nullptr));
  {
    InDirectory in(dir_.path());
    FailCallsOn fail("USER.DAT", EIO);
    status = notifier::notify_main(console.file);
  }
  t1_ = static_cast<uint32_t>(time(nullptr));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(console_without_date(console.text()),
            std::string(kBanner) + "\n<date>\nError reading ./USER.DAT: Input/output error" +
                working_directory(dir_.path()) + "\n\nDone.\n");
  EXPECT_EQ(read_text(path("DUNMRK.SSS")), kCredit);
}

TEST_F(Dunmark, UnwritableReportEndsTheRunWithStatus1) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  write_text(path("NOTICE.TXT"), kNotice);
  create_base();
  const uint32_t due = day_from_today(7, 12, 0);
  write_users({user_record("One", "Una", hex8(due), "00000000")});
  Console console;
  int status = -1;
  t0_ = static_cast<uint32_t>(time(nullptr));
  {
    InDirectory in(dir_.path());
    FailCallsOn fail("DUNMRK.SSS", ENOSPC);
    status = notifier::notify_main(console.file);
  }
  t1_ = static_cast<uint32_t>(time(nullptr));
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(status, 1);
  EXPECT_EQ(console_without_date(console.text()),
            std::string(kBanner) + "\n<date>" + console_user(1, "Una", "One", mdy(due), 7) +
                "Opening ./MAIL\r\nError writing DUNMRK.SSS: No space left on device" +
                working_directory(dir_.path()) +
                "\r\nReport not posted: DUNMRK.SSS could not be written\r\n\nDone.\n");
  // The notice went out; no empty report followed it.
  expect_posted({.counts = {1, 1}, .messages = {notice_posted(1, "One", kNotice)}});
}

TEST_F(Dunmark, ReportThatCantBeCreatedEndsTheRun) {
  write_config(ConfigValues{});
  write_users({user_record("A", "B", "00000000", "00000000")});
  ASSERT_EQ(::mkdir(path("DUNMRK.SSS").c_str(), 0755), 0);
  const RunResult r = run("UTC");
  EXPECT_EQ(r.status, 1);
  const std::string start = "Error opening DUNMRK.SSS for write: ";
  const size_t at = r.out.find(start);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_TRUE(r.out.size() > at && r.out.substr(r.out.size() - 2) == "\r\n") << r.out;
  EXPECT_NE(r.out.find(working_directory(dir_.path()) + "\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Done."), std::string::npos);
}

TEST_F(Dunmark, LowerCaseFileNamesAreFound) {
  LocalZone local_zone("UTC");
  write_text(path("dunmrk.cfg"), config_text(ConfigValues{}));
  write_text(path("user.dat"), user_record("A", "B", "00000000", "00000000"));
  const RunResult r = run("UTC");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(console_without_date(r.out), std::string(kBanner) + "\n<date>\nDone.\n");
}

// ------------------------------------------------------- the journal

// "DEVICE:INODE" of a file, as systemd puts the journal's stream in
// JOURNAL_STREAM.
std::string stream_id(const std::string& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The console with the minutes of its date line taken out (two runs may
// straddle a minute).
std::string without_time(std::string out) {
  const size_t at = out.find("Todays Date: ");
  if (at != std::string::npos) out.erase(at, out.find("\r\n", at) - at);
  return out;
}

// When standard output is the journal (JOURNAL_STREAM names it), each line
// carries its syslog priority: <4> a notice or the report not delivered,
// <3> a line that ends the run, <6> the rest. With JOURNAL_STREAM naming
// another file the console is byte for byte as without it.
TEST_F(Dunmark, JournalPrioritiesOnlyWhenStandardOutputIsTheJournal) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  create_base();
  const uint32_t due = day_from_today(7, 12, 0);
  write_users({user_record("One", "Una", hex8(due), "00000000"),
               user_record("Two", "Duo", hex8(due), "00000000")});  // no NOTICE.TXT
  TempDir capture;
  const std::string log = capture.file("journal"), other = capture.file("other");
  write_text(log, "");
  write_text(other, "");
  auto run_with = [&](const std::string& journal_stream, int expected_status) {
    ::setenv("JOURNAL_STREAM", journal_stream.c_str(), 1);
    const RunResult r = run_dunmark(dir_.path(), {}, "UTC", log);
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(r.status, expected_status) << r.err;
    return read_text(log);
  };
  const std::string plain = run_with(stream_id(other), 3);
  EXPECT_EQ(plain.find('<'), std::string::npos) << plain;
  const std::string journal = run_with(stream_id(log), 3);

  std::string stripped, problems;
  size_t start = 0;
  while (start < journal.size()) {
    const size_t end = journal.find('\n', start) + 1;
    ASSERT_NE(end, 0u) << "a line without its end: " << journal.substr(start);
    const std::string line = journal.substr(start, end - start);
    ASSERT_GE(line.size(), 3u);
    const std::string priority = line.substr(0, 3), text = line.substr(3);
    EXPECT_TRUE(priority == "<6>" || priority == "<4>") << line;
    if (priority == "<4>") problems += text;
    EXPECT_EQ(priority == "<4>", text.find("not delivered") != std::string::npos) << line;
    stripped += text;
    start = end;
  }
  EXPECT_EQ(without_time(stripped), without_time(plain));
  const std::string cause = "can't open NOTICE.TXT: No such file or directory";
  EXPECT_EQ(problems, "Notice to user 1 not delivered: " + cause + "\r\nNotice to user 2 not " +
                          "delivered: " + cause + "\r\n");

  // A run that can't start: its fatal line is <3>, the blank line before it <6>.
  std::filesystem::remove(path("DUNMRK.CFG"));
  const std::string fatal = run_with(stream_id(log), 1);
  EXPECT_EQ(fatal.rfind("<6>\n<6>Dunmark v1.00\n<6>\n<3>Error opening DUNMRK.CFG: ", 0), 0u)
      << fatal;
  EXPECT_EQ(std::count(fatal.begin(), fatal.end(), '\n'), 4) << fatal;
}

// ------------------------------------------------------- failed deliveries

TEST_F(Dunmark, MissingNoticeTextFailsEveryNoticeWithOneCause) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  create_base();
  const uint32_t due = day_from_today(7, 12, 0);
  write_users({user_record("One", "Una", hex8(due), "00000000"),
               user_record("Two", "Duo", hex8(due), "00000000")});
  const RunResult r = run("UTC");
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(r.status, 3);  // the run finished, notices were not delivered
  const std::string cause = "can't open NOTICE.TXT: No such file or directory";
  const std::string date = mdy(due);
  EXPECT_EQ(console_without_date(r.out),
            std::string(kBanner) + "\n<date>" + console_user(1, "Una", "One", date, 7) +
                "Opening ./MAIL\r\nNotice to user 1 not delivered: " + cause + "\r\n" +
                console_user(2, "Duo", "Two", date, 7) +
                "Opening ./MAIL\r\nNotice to user 2 not delivered: " + cause + "\r\n" +
                "Opening ./MAIL\r\n\nDone.\n");
  const std::string report = std::string(kCredit) + report_user(1, "Una", "One", date, 7) +
                             "Notice to user 1 not delivered: " + cause + "\r\n" +
                             report_user(2, "Duo", "Two", date, 7) +
                             "Notice to user 2 not delivered: " + cause + "\r\n";
  EXPECT_EQ(read_text(path("DUNMRK.SSS")), report);
  // Only the report was posted, and nothing was reserved for the notices.
  expect_posted({.counts = {1, 1}, .messages = {report_posted(report)}, .nothing_else = true});
}

// A mail directory without a base stays as it was: no posting creates the
// base files (an empty P.SHD would not be a base the BBS can read).
TEST_F(Dunmark, MissingBaseGetsNothingPostedAndNothingCreated) {
  LocalZone local_zone("UTC");
  const uint32_t due = board_with_mail_directory();
  const RunResult r = run("UTC");
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(r.status, 3);
  const std::string cause =
      "there is no message base at ./mail/MAIL (./mail/MAIL.SHD does not exist); make one with: "
      "mbtool create ./mail/MAIL";
  EXPECT_EQ(console_without_date(r.out),
            std::string(kBanner) + "\n<date>" + console_user(1, "Una", "One", mdy(due), 7) +
                "Opening ./mail/MAIL\r\nNotice to user 1 not delivered: " + cause + "\r\n" +
                "Opening ./mail/MAIL\r\nReport not delivered: " + cause + "\r\n\nDone.\n");
  EXPECT_EQ(read_text(path("DUNMRK.SSS")), std::string(kCredit) +
                                               report_user(1, "Una", "One", mdy(due), 7) +
                                               "Notice to user 1 not delivered: " + cause + "\r\n");
  EXPECT_TRUE(std::filesystem::is_empty(path("mail")));
}

// A base on a network file system whose locks do not stay on this host is
// refused before the scan: one line naming the file system, exit 1, no
// file written. With local_lock=all the run posts as on a local disk.
TEST_F(Dunmark, BaseOnANetworkFileSystemIsRefusedUnlessItsLocksAreLocal) {
  LocalZone local_zone("UTC");
  board_with_mail_directory();
  const std::string mail = path("mail/MAIL");
  testing_support::build_base(mail, testing_support::BaseShape{});
  const Files before = load(mail);
  const auto run_on_nfs = [&](const std::string& options, Console& console) {
    InDirectory in(dir_.path());
    testing_support::FakeMount nfs(testing_support::kNfsMagic, path("mail"), options);
    return notifier::notify_main(console.file);
  };
  {
    Console console;
    EXPECT_EQ(run_on_nfs("rw,vers=4.2,local_lock=none", console), 1);
    EXPECT_EQ(console.text(),
              std::string(kBanner) + "\nError: can't post into the message base ./mail/MAIL" +
                  working_directory(dir_.path()) +
                  ": ./mail lies on a network file system (NFS), where the locks that keep the "
                  "BBS and other programs from each other's changes do not hold; use a base on a "
                  "local file system (or, when only this host uses the base, mount it with "
                  "local_lock=all)\r\n");
    EXPECT_FALSE(testing_support::file_exists(path("DUNMRK.SSS")));
    EXPECT_FALSE(testing_support::file_exists(path("DUNMRK.LCK")));
    EXPECT_EQ(load(mail).sid, before.sid);
    EXPECT_EQ(load(mail).sda, before.sda);
  }
  Console console;
  const time_t start = time(nullptr);
  EXPECT_EQ(run_on_nfs("rw,vers=4.2,local_lock=all", console), 0) << console.text();
  if (mdy(start) != mdy(time(nullptr))) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(counts(load(mail)), std::make_pair(2u, 2u));
}

TEST_F(Dunmark, NotABaseGetsNothingPosted) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  write_text(path("NOTICE.TXT"), kNotice);
  write_text(path("MAIL.SHD"), "This is not a message base at all.");
  write_users({user_record("One", "Una", hex8(day_from_today(7, 12, 0)), "00000000")});
  const RunResult r = run("UTC");
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("Notice to user 1 not delivered: ./MAIL.SHD is not a message base (wrong "
                       "signature)\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_text(path("MAIL.SHD")), "This is not a message base at all.");
  EXPECT_FALSE(testing_support::file_exists(base() + ".SDA"));
}

// Another program holds the status region for 15 seconds: the notice gives
// up after 10, the report (which starts about then) gets through once the
// region is free.
TEST_F(Dunmark, StatusRegionHeldPastTheTimeOut) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  write_text(path("NOTICE.TXT"), kNotice);
  create_base();
  const uint32_t due = day_from_today(7, 12, 0);
  write_users({user_record("One", "Una", hex8(due), "00000000")});

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open((base() + ".SHD").c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 32;
    const char ok = ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::sleep(15);
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  const RunResult r = run("UTC");
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(r.status, 3);  // the notice was not delivered

  const std::string failed =
      "Notice to user 1 not delivered: can't lock the status region of ./MAIL.SHD: held by "
      "another program for 10 seconds";
  EXPECT_EQ(console_without_date(r.out),
            std::string(kBanner) + "\n<date>" + console_user(1, "Una", "One", mdy(due), 7) +
                "Opening ./MAIL\r\n" + failed + "\r\nOpening ./MAIL\r\n\nDone.\n");
  const std::string report =
      std::string(kCredit) + report_user(1, "Una", "One", mdy(due), 7) + failed + "\r\n";
  expect_posted({.counts = {1, 1}, .messages = {report_posted(report)}, .nothing_else = true});
}

// Another program holds the status region for 5 seconds: the run waits and
// then delivers everything. While it waits, the lines printed so far are
// already in its output file (line-buffered console).
TEST_F(Dunmark, StatusRegionHeldForAWhileDelaysTheRun) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  write_text(path("NOTICE.TXT"), kNotice);
  create_base();
  const uint32_t due = day_from_today(7, 12, 0);
  write_users({user_record("One", "Una", hex8(due), "00000000")});
  Holder holder = hold_status_region(base() + ".SHD", 5);

  TempDir capture;
  const std::string out_path = capture.file("out");
  t0_ = static_cast<uint32_t>(time(nullptr));
  const pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    if (::chdir(dir_.path().c_str()) != 0) ::_exit(127);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::alarm(kRunDeadline);
    ::execl(DUNMARK_BIN, DUNMARK_BIN, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The holder keeps the region for 5 seconds; the run's first lines show
  // up well within that time, before the run ends.
  bool seen_while_waiting = false;
  for (int i = 0; i < 400 && !seen_while_waiting; ++i) {
    int status = 0;
    if (::waitpid(run, &status, WNOHANG) == run) {
      ADD_FAILURE() << "the run ended before its lines were seen";
      break;
    }
    seen_while_waiting = read_text(out_path).find("Opening ./MAIL\r\n") != std::string::npos;
    if (!seen_while_waiting) ::usleep(10000);
  }
  EXPECT_TRUE(seen_while_waiting) << read_text(out_path);
  int status = 0;
  ::waitpid(run, &status, 0);
  t1_ = static_cast<uint32_t>(time(nullptr));
  holder.wait();
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string out = read_text(out_path);
  EXPECT_EQ(console_without_date(out), std::string(kBanner) + "\n<date>" +
                                           console_user(1, "Una", "One", mdy(due), 7) +
                                           "Opening ./MAIL\r\nOpening ./MAIL\r\n\nDone.\n");
  expect_posted({.counts = {2, 2}});
}

// ------------------------------------------------ the command line

// Options that only print: help, version and every usage error. They read
// and write no file, whatever the directory holds.
TEST_F(Dunmark, OptionsThatOnlyPrintLeaveEveryFileAsItWas) {
  write_config(ConfigValues{});
  write_text(path("NOTICE.TXT"), kNotice);
  create_base();
  write_users({user_record("One", "Una", hex8(day_from_today(7, 12, 0)), "00000000")});
  write_text(path("DUNMRK.SSS"), "an old report\r\n");
  const auto before = snapshot(dir_.path());
  const std::string usage = notifier::usage_text();
  const std::string version = "dunmark " + std::string(DUNMARK_VERSION) + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err: the first line; the hint follows it
  };
  const Case cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--version"}, 0, version, ""},
      {{"-V"}, 0, version, ""},
      {{"-C", ".", "--help"}, 0, usage, ""},
      {{"--he"}, 0, usage, ""},  // an unambiguous prefix
      {{"--vers"}, 0, version, ""},
      {{"-V", "-V"}, 0, version, ""},
      {{"--d"}, 2, "", "dunmark: option '--d' is ambiguous (--directory, --dry-run)"},
      {{"--re=1"}, 2, "", "dunmark: option --resend takes no value"},
      {{"--bogus"}, 2, "", "dunmark: unknown option '--bogus'"},
      {{"-x"}, 2, "", "dunmark: unknown option '-x'"},
      {{"stray"}, 2, "", "dunmark: unexpected argument 'stray'"},
      {{"--", "-n"}, 2, "", "dunmark: unexpected argument '-n'"},
      {{"-C"}, 2, "", "dunmark: option -C needs a value"},
      {{"--directory"}, 2, "", "dunmark: option --directory needs a value"},
      {{"--upcoming"}, 2, "", "dunmark: option --upcoming needs a value"},
      {{"--upcoming", "abc"},
       2,
       "",
       "dunmark: --upcoming needs a number of days from 0 to 32767, not 'abc'"},
      {{"--upcoming=-1"},
       2,
       "",
       "dunmark: --upcoming needs a number of days from 0 to 32767, not '-1'"},
      {{"--json"}, 2, "", "dunmark: --json goes with --upcoming"},
      {{"--upcoming", "7", "--dry-run"},
       2,
       "",
       "dunmark: --upcoming can't be combined with --dry-run or --resend"},
      {{"--dry-run=yes"}, 2, "", "dunmark: option --dry-run takes no value"},
      {{"--help", "--bogus"}, 2, "", "dunmark: unknown option '--bogus'"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const RunResult r = run("UTC", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err.empty() ? "" : c.err + "\nTry 'dunmark --help' for more information.\n");
    EXPECT_TRUE(snapshot(dir_.path()) == before);
  }
}

// -C DIR and --directory DIR run the job in DIR, as a cd before would.
TEST_F(Dunmark, DirectoryOptionRunsTheJobThere) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  write_text(path("NOTICE.TXT"), kNotice);
  create_base();
  const uint32_t due = day_from_today(7, 12, 0);
  write_users({user_record("One", "Una", hex8(due), "00000000")});
  TempDir elsewhere;
  const std::vector<std::vector<std::string>> forms = {{"-C", dir_.path()},
                                                       {"--directory", dir_.path()},
                                                       {"--directory=" + dir_.path(), "--resend"},
                                                       {"-C/", "-C", dir_.path().substr(1)}};
  uint32_t messages = 0;
  for (const auto& args : forms) {
    SCOPED_TRACE(args[0]);
    t0_ = static_cast<uint32_t>(time(nullptr));
    const RunResult r = run_dunmark(elsewhere.path(), args);
    t1_ = static_cast<uint32_t>(time(nullptr));
    if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Sending E-Mail to user: 1\r\n"), std::string::npos) << r.out;
    // The first run posts the notice and the report; the later ones find
    // the notice sent (or, with --resend, post both again).
    messages = counts(load(base())).second;
  }
  EXPECT_EQ(messages, 4u);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

  const RunResult missing = run_dunmark(elsewhere.path(), {"-C", "no-such-dir"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "dunmark: can't change to directory no-such-dir: No such file or "
            "directory" +
                working_directory(elsewhere.path()) + "\n");
}

// A dry run prints what the job would do and changes no file: no base file
// is opened or created, DUNMRK.SSS is not written.
TEST_F(Dunmark, DryRunChangesNothing) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  write_text(path("NOTICE.TXT"), kNotice);
  create_base();
  const uint32_t due = day_from_today(7, 12, 0), past = day_from_today(-7, 12, 0);
  write_users({user_record("One", "Una", hex8(due), "00000000"),
               user_record("No", "Nay", hex8(day_from_today(6, 12, 0)), "00000000"),
               user_record("Three", "Tri", hex8(past), "00000000")});
  write_text(path("DUNMRK.SSS"), "an old report\r\n");
  const auto before = snapshot(dir_.path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--dry-run"}, {"-n"}, {"-n", "--resend"}}) {
    SCOPED_TRACE(args[0]);
    const RunResult r = run("UTC", args);
    if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
    EXPECT_EQ(r.status, 0);
    auto would = [](std::string lines) { return "Would send" + lines.substr(7); };
    EXPECT_EQ(console_without_date(r.out),
              std::string(kBanner) + "\n<date>" +
                  would(console_user(1, "Una", "One", mdy(due), 7)) +
                  would(console_user(3, "Tri", "Three", mdy(past), 7)) +
                  "\nDry run: nothing was posted, DUNMRK.SSS was not written.\n");
    EXPECT_TRUE(snapshot(dir_.path()) == before);
  }
}

// What a dry run can tell without opening the base: a missing base, a
// notice text that is not a regular file, a user number above 65535.
TEST_F(Dunmark, DryRunTellsWhatWouldNotBeDelivered) {
  LocalZone local_zone("UTC");
  const uint32_t due = day_from_today(7, 12, 0);
  write_users({user_record("One", "Una", hex8(due), "00000000")});
  struct Case {
    const char* name;
    std::string notice;
    bool base;
    std::string reason;
  };
  const Case cases[] = {
      {"no base", "NOTICE.TXT", false,
       "there is no message base at ./MAIL (./MAIL.SHD does not exist); make one with: mbtool "
       "create ./MAIL"},
      {"no notice text", "MISSING.TXT", true, "can't open MISSING.TXT: No such file or directory"},
      {"device as notice text", "/dev/null", true, "can't open /dev/null: not a regular file"},
  };
  write_text(path("NOTICE.TXT"), kNotice);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigValues config;
    config.notice = c.notice;
    write_config(config);
    if (c.base) create_base();
    const auto before = snapshot(dir_.path());
    const RunResult r = run("UTC", {"-n"});
    if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("Alias: One\r\nWill expire on: " + mdy(due) + " in 7 days\r\n\r\n" +
                         "Notice to user 1 would not be delivered: " + c.reason + "\r\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(snapshot(dir_.path()) == before);
  }
}

// --upcoming DAYS lists the users within DAYS days of today either way,
// sorted by expiry date; skipped users and users without expiry are not
// listed. --json gives the same as an array. Nothing is written.
TEST_F(Dunmark, UpcomingListsAccountsNearTheirExpiry) {
  LocalZone local_zone("UTC");
  ConfigValues config;
  config.days = "abc";  // the job's days line plays no part
  write_config(config);
  const uint32_t plus2 = day_from_today(2, 23, 0), plus7 = day_from_today(7, 0, 30),
                 minus7 = day_from_today(-7, 8, 0), today = day_from_today(0, 0, 5);
  write_users({
      user_record("Seven", "Sev En", hex8(plus7), "00000000"),                     // 1
      user_record("Eight", "Too Far", hex8(day_from_today(8, 0, 1)), "00000000"),  // 2
      user_record("Gone", "Deleted", hex8(plus2), "00000001"),                     // 3
      user_record("Past", "Week Ago", hex8(minus7), "00000000"),                   // 4
      user_record("Never", "No Expiry", "00000000", "00000000"),                   // 5
      user_record("Two", "Caf\x82 Owner", hex8(plus2), "00000000"),                // 6 (CP437 é)
      user_record("Now", "Today", hex8(today), "00000000"),                        // 7
      user_record("Old", "Too Old", hex8(day_from_today(-8, 23, 0)), "00000000"),  // 8
  });
  const auto before = snapshot(dir_.path());
  const RunResult table = run("UTC", {"--upcoming", "7"});
  const RunResult json = run("UTC", {"--upcoming=7", "--json"});
  const RunResult none = run("UTC", {"--upcoming", "0", "-C", "."});
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_TRUE(snapshot(dir_.path()) == before);

  const std::string heading =
      " User  Alias                      Real name                  Expires      Days\n";
  auto row = [](const char* user, const std::string& alias, const std::string& real, uint32_t date,
                const char* days, bool expired) {
    char line[160];
    std::snprintf(line, sizeof line, "%5s  %-25s  %-25s  %s %6s%s\n", user, alias.c_str(),
                  real.c_str(), mdy(date).c_str(), days, expired ? "  expired" : "");
    return std::string(line);
  };
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(table.err, "");
  EXPECT_EQ(table.out, heading + row("4", "Past", "Week Ago", minus7, "-7", true) +
                           row("7", "Now", "Today", today, "0", false) +
                           row("6", "Two", "Caf\x82 Owner", plus2, "2", false) +
                           row("1", "Seven", "Sev En", plus7, "7", false));
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, heading + row("7", "Now", "Today", today, "0", false));

  EXPECT_EQ(json.status, 0);
  auto iso = [](uint32_t t) {
    const struct tm tm = local(t);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return std::string(buf);
  };
  const nlohmann::json expected = nlohmann::json::array({
      {{"user", 4},
       {"alias", "Past"},
       {"real_name", "Week Ago"},
       {"expires", iso(minus7)},
       {"days", -7},
       {"expired", true},
       {"last_notice", nullptr}},
      {{"user", 7},
       {"alias", "Now"},
       {"real_name", "Today"},
       {"expires", iso(today)},
       {"days", 0},
       {"expired", false},
       {"last_notice", nullptr}},
      {{"user", 6},
       {"alias", "Two"},
       {"real_name", "Caf\xC3\xA9 Owner"},
       {"expires", iso(plus2)},
       {"days", 2},
       {"expired", false},
       {"last_notice", nullptr}},
      {{"user", 1},
       {"alias", "Seven"},
       {"real_name", "Sev En"},
       {"expires", iso(plus7)},
       {"days", 7},
       {"expired", false},
       {"last_notice", nullptr}},
  });
  // No base (nothing holds a notice): every last_notice is null.
  EXPECT_EQ(nlohmann::json::parse(json.out, nullptr, false), expected) << json.out;
}

// --upcoming needs only the data directory; its errors go to standard
// error, so standard output holds nothing but the list.
TEST_F(Dunmark, UpcomingReportsItsErrorsOnStandardError) {
  const RunResult no_config = run("UTC", {"--upcoming", "7", "--json"});
  EXPECT_EQ(no_config.status, 1);
  EXPECT_EQ(no_config.out, "");
  EXPECT_EQ(no_config.err, "\nError opening DUNMRK.CFG: No such file or directory" +
                               working_directory(dir_.path()) + "\r\n");
  write_config(ConfigValues{});
  const RunResult no_users = run("UTC", {"--upcoming", "7"});
  EXPECT_EQ(no_users.status, 1);
  EXPECT_EQ(no_users.out, "");
  EXPECT_EQ(no_users.err, "\nError opening ./USER.DAT: No such file or directory" +
                              working_directory(dir_.path()) + "\n");
}

// Output that a script reads whole (the preview, the usage, the version)
// and that can't be written is a failure, not a cut list with status 0.
TEST_F(Dunmark, OutputThatCantBeWrittenFailsTheCommand) {
  write_config(ConfigValues{});
  write_users({user_record("Soon", "Sue", hex8(day_from_today(3, 12, 0)), "00000000")});
  const std::vector<std::vector<std::string>> commands = {
      {"--version"}, {"--help"}, {"--upcoming", "7"}, {"--upcoming", "7", "--json"}};
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args.back());
    const RunResult r = run_dunmark(dir_.path(), args, "UTC", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dunmark: can't write to standard output: No space left on device\n");
  }
}

// ------------------------------------------------ odd files as notice text

// A FIFO, a directory or a device as the notice text: every notice fails
// at once with a line naming the file, nothing is reserved for it, and the
// run ends (a FIFO without a writer never blocks it).
TEST_F(Dunmark, NoticeTextMustBeARegularFile) {
  LocalZone local_zone("UTC");
  struct Case {
    const char* name;
    std::string notice;  // configuration line 24
    bool (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"FIFO", "NOTICE.TXT", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
      {"directory", "NOTICE.TXT",
       [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; }},
      {"device", "/dev/zero", [](const std::string&) { return true; }},
      {"link to a device", "NOTICE.TXT",
       [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
  };
  const uint32_t due = day_from_today(7, 12, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ConfigValues config;
    config.notice = c.notice;
    write_text(dir.file("DUNMRK.CFG"), config_text(config));
    write_text(dir.file("USER.DAT"), user_record("One", "Una", hex8(due), "00000000") +
                                         user_record("Two", "Duo", hex8(due), "00000000"));
    ASSERT_TRUE(c.make(dir.file("NOTICE.TXT")));
    testing_support::BaseShape shape;
    testing_support::build_base(dir.file("MAIL"), shape);
    const uint32_t t0 = static_cast<uint32_t>(time(nullptr));
    const RunResult r = run_within(dir.path(), {});
    const uint32_t t1 = static_cast<uint32_t>(time(nullptr));
    if (mdy(time(nullptr)) != mdy(start_)) GTEST_SKIP() << "the day changed during the run";
    EXPECT_EQ(r.status, 3);
    const std::string failed = "not delivered: can't open " + c.notice + ": not a regular file\r\n";
    EXPECT_NE(r.out.find("Notice to user 1 " + failed), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Notice to user 2 " + failed), std::string::npos) << r.out;
    // Only the report was posted: its blocks are all that was reserved.
    const std::string report = read_text(dir.file("DUNMRK.SSS"));
    expect_base(load(dir.file("MAIL")),
                {.counts = {1, 1}, .messages = {report_posted(report)}, .nothing_else = true},
                0x1000, t0, t1);
  }
}

// ------------------------------------------------ the same day again

class DunmarkTwice : public Dunmark {
 protected:
  void SetUp() override {
    write_config(ConfigValues{});
    write_text(path("NOTICE.TXT"), kNotice);
    create_base();
    due_ = day_from_today(7, 12, 0);
    users_ = {user_record("One", "Una", hex8(due_), "00000000"),
              user_record("Skip", "Sk", hex8(day_from_today(3, 12, 0)), "00000000"),
              user_record("Three", "Tri", hex8(due_), "00000000")};
    write_users(users_);
  }
  uint32_t due_ = 0;
  std::vector<std::string> users_;
};

// The second run posts nothing and says so; the report is not posted
// again; --resend posts everything once more.
TEST_F(DunmarkTwice, SecondRunTheSameDaySendsNothingTwice) {
  LocalZone local_zone("UTC");
  const RunResult first = run("UTC");
  EXPECT_EQ(first.status, 0);
  const Files after_first = expect_posted({.counts = {3, 3}});

  const RunResult second = run("UTC");
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(second.status, 0);
  const std::string date = mdy(due_);
  EXPECT_EQ(console_without_date(second.out),
            std::string(kBanner) + "\n<date>" + console_user(1, "Una", "One", date, 7) +
                "Opening ./MAIL\r\nNotice to user 1 already sent today (message 1)\r\n" +
                console_user(3, "Tri", "Three", date, 7) +
                "Opening ./MAIL\r\nNotice to user 3 already sent today (message 2)\r\n" +
                "Report not posted again: every notice was already sent today\r\n\nDone.\n");
  EXPECT_EQ(read_text(path("DUNMRK.SSS")),
            std::string(kCredit) + report_user(1, "Una", "One", date, 7) +
                "Notice to user 1 already sent today (message 1)\r\n" +
                report_user(3, "Tri", "Three", date, 7) +
                "Notice to user 3 already sent today (message 2)\r\n");
  const Files after_second = load(base());
  EXPECT_EQ(after_second.shd, after_first.shd);
  EXPECT_EQ(after_second.sdt, after_first.sdt);
  EXPECT_EQ(after_second.sid, after_first.sid);
  EXPECT_EQ(after_second.sda, after_first.sda);
  EXPECT_EQ(after_second.sha, after_first.sha);

  const RunResult resent = run("UTC", {"--resend"});
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(resent.status, 0);
  EXPECT_EQ(resent.out.find("already sent"), std::string::npos) << resent.out;
  expect_posted({.counts = {6, 6},
                 .messages = {notice_posted(1, "One", kNotice), notice_posted(3, "Three", kNotice)},
                 .position = 3,
                 .number = 4});
}

// A user who becomes due after the first run gets a notice; the others are
// not sent again, and the report (something new happened) is posted.
TEST_F(DunmarkTwice, NewlyDueUserIsSentTheOthersAreNot) {
  LocalZone local_zone("UTC");
  EXPECT_EQ(run("UTC").status, 0);
  users_[1] = user_record("Skip", "Sk", hex8(due_), "00000000");
  write_users(users_);
  const RunResult r = run("UTC");
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(r.status, 0);
  const std::string date = mdy(due_);
  EXPECT_EQ(console_without_date(r.out),
            std::string(kBanner) + "\n<date>" + console_user(1, "Una", "One", date, 7) +
                "Opening ./MAIL\r\nNotice to user 1 already sent today (message 1)\r\n" +
                console_user(2, "Sk", "Skip", date, 7) + "Opening ./MAIL\r\n" +
                console_user(3, "Tri", "Three", date, 7) +
                "Opening ./MAIL\r\nNotice to user 3 already sent today (message 2)\r\n" +
                "Opening ./MAIL\r\n\nDone.\n");
  const std::string report = read_text(path("DUNMRK.SSS"));
  expect_posted({.counts = {5, 5},
                 .messages = {notice_posted(2, "Skip", kNotice), report_posted(report)},
                 .position = 3,
                 .number = 4});
}

// ------------------------------------------------ user numbers beyond 16 bits

// Record 65,537 can't be addressed (keys are 16-bit): its notice is not
// posted, and nothing goes to user 1 instead.
TEST_F(Dunmark, UserNumberAbove65535IsNotDelivered) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  write_text(path("NOTICE.TXT"), kNotice);
  create_base();
  const uint32_t due = day_from_today(7, 12, 0);
  write_users({});
  // 65,536 records of zeros (no expiry) as a sparse file, then the due one.
  testing_support::cut_file(path("USER.DAT"), uint64_t{65536} * kRecord);
  testing_support::append_bytes(path("USER.DAT"), testing_support::bytes_of(user_record(
                                                      "Far", "Away", hex8(due), "00000000")));
  const RunResult r = run("UTC");
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(r.status, 3);
  const std::string failed = "Notice to user 65537 not delivered: user number above 65535\r\n";
  EXPECT_EQ(console_without_date(r.out), std::string(kBanner) + "\n<date>" +
                                             console_user(65537, "Away", "Far", mdy(due), 7) +
                                             failed + "Opening ./MAIL\r\n\nDone.\n");
  const std::string report =
      std::string(kCredit) + report_user(65537, "Away", "Far", mdy(due), 7) + failed;
  EXPECT_EQ(read_text(path("DUNMRK.SSS")), report);
  expect_posted({.counts = {1, 1}, .messages = {report_posted(report)}});
}

// The bound itself: user 65,535, the highest number a key holds, gets its
// notice (key 65535, extension "-1": the number as a signed 16-bit value);
// user 65,536 just above it does not.
TEST_F(Dunmark, UserNumber65535IsTheHighestDelivered) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  write_text(path("NOTICE.TXT"), kNotice);
  create_base();
  const uint32_t due = day_from_today(7, 12, 0);
  write_users({});
  testing_support::cut_file(path("USER.DAT"), uint64_t{65534} * kRecord);
  for (const char* alias : {"Top", "Over"}) {
    testing_support::append_bytes(path("USER.DAT"), testing_support::bytes_of(user_record(
                                                        alias, "Bound", hex8(due), "00000000")));
  }
  const RunResult r = run("UTC");
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out.find("Notice to user 65535 not delivered"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Notice to user 65536 not delivered: user number above 65535\r\n"),
            std::string::npos)
      << r.out;
  const Files f = load(base());
  ASSERT_EQ(counts(f), (std::pair<uint32_t, uint32_t>{2, 2}));
  expect_message(f, 0, 1, {"Top", "-1", "System Operator", "1", kSubject, 65535, 1, kNotice},
                 0x1000, t0_, t1_);
}

// ------------------------------------------------ names on a terminal

// Runs dunmark in `cwd` with its standard output on a pseudo-terminal and
// returns what the terminal received.
std::string run_on_terminal(const std::string& cwd) {
  return testing_support::run_on_terminal({DUNMARK_BIN}, cwd, {"TZ=UTC"});
}

// An alias with an escape sequence can't drive the sysop's terminal: on a
// terminal control characters are shown as ^X; in a file, a pipe and the
// report the bytes stay as stored.
TEST_F(Dunmark, ControlCharactersInNamesAreShownOnATerminal) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});  // no base: the notice fails; only the console matters
  const std::string alias = "\x1b]0;owned\x07\x1b[2JX", real = "Real\x7f\x01";
  write_users({user_record(alias, real, hex8(day_from_today(7, 12, 0)), "00000000")});

  const std::string terminal = run_on_terminal(dir_.path());
  EXPECT_NE(terminal.find("Alias: ^[]0;owned^G^[[2JX\r"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("Real Name: Real^?^A\r"), std::string::npos) << terminal;
  EXPECT_EQ(terminal.find('\x1b'), std::string::npos);
  const std::string report = read_text(path("DUNMRK.SSS"));
  EXPECT_NE(report.find("Alias: " + alias + "\r\n"), std::string::npos);

  const RunResult file = run("UTC");
  EXPECT_NE(file.out.find("Alias: " + alias + "\r\n"), std::string::npos);
  EXPECT_NE(file.out.find("Real Name: " + real + "\r\n"), std::string::npos);
}

// ------------------------------------------------ a write that fails midway

// Every write of the posting fails in turn with ENOSPC: the notice is then
// not delivered, the reason names the cause, and the base still reads back
// whole: status, index and the existing messages as they were.
TEST_F(Dunmark, FailingWriteLeavesTheBaseWhole) {
  testing_support::BaseShape shape;
  shape.messages = {testing_support::text_message(7, "Someone", "Else", "Hi", "existing text")};
  const std::string notice(5000, 'n');  // a body of several stream buffers
  write_text(path("NOTICE.TXT"), notice);

  Console console;
  notifier::DeliverySetup setup;
  setup.console = console.file;
  setup.config.sender_name = "System Operator";
  setup.config.sender_number = "1";
  setup.config.subject = kSubject;
  setup.config.notice_file = path("NOTICE.TXT");
  setup.mail_path = base();
  notifier::Recipient to;
  to.user_number = 5;
  to.alias = "Five";

  int body_failures = 0;
  bool delivered = false;
  for (int n = 1; n < 200 && !delivered; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    testing_support::build_base(base(), shape);
    const Files before = load(base());
    notifier::Delivery sent;
    bool fired = false;
    {
      testing_support::InjectFault fault(testing_support::Call::pwrite, n, ENOSPC);
      sent = notifier::deliver_notice(setup, to);
      fired = fault.fired();
    }
    if (!fired) {
      EXPECT_TRUE(sent.ok) << sent.reason;
      delivered = true;
      break;
    }
    EXPECT_FALSE(sent.ok);
    EXPECT_NE(sent.reason.find("No space left on device"), std::string::npos) << sent.reason;
    if (sent.reason ==
        "can't write the message text to " + base() + ".SDT: No space left on device") {
      ++body_failures;
    }
    const Files f = load(base());
    EXPECT_EQ(counts(f), counts(before));
    EXPECT_EQ(f.sid, before.sid);
    EXPECT_TRUE(std::equal(before.shd.begin(), before.shd.end(), f.shd.begin()));
    EXPECT_TRUE(std::equal(before.sdt.begin(), before.sdt.end(), f.sdt.begin()));
    // Reserved blocks may stay reserved, never released or overwritten.
    EXPECT_TRUE(std::equal(before.sda.begin(), before.sda.end(), f.sda.begin()));
    EXPECT_TRUE(std::equal(before.sha.begin(), before.sha.end(), f.sha.begin()));
  }
  EXPECT_TRUE(delivered);
  EXPECT_GE(body_failures, 2);  // the first body write and at least one after it
  expect_base(load(base()),
              {.counts = {8, 2},
               .messages = {notice_posted(5, "Five", notice)},
               .position = 1,
               .number = 8},
              notifier::kDefaultZone, 0, 0xFFFFFFFF);
  EXPECT_NE(console.text().find("Opening " + base() + "\r\n"), std::string::npos);
}

// ------------------------------------------------ single transient faults

// One call fails and every later one works: the message the run prints names
// the errno of the call that failed, whatever the calls after it did. Twenty
// users make a report of more than one 1,024-byte buffer, so its first write
// happens before the later notices are posted, and 80 idle users after
// them a user file of two 64 KiB reads; each case injects an errno no other
// step of the run gives.
TEST_F(Dunmark, SingleTransientFaultIsNamedWithItsCause) {
  using testing_support::Call;
  using testing_support::InjectFault;
  constexpr int kLast = 0;  // nth: the last such call of a run without faults
  constexpr int kUsers = 20, kIdleUsers = 80;
  struct Case {
    const char* name;
    Call call;
    const char* file;
    int nth;
    int error;
    std::string line;  // the message the console shows
    int status;
  };
  const std::string wd = working_directory(dir_.path());
  const std::string notice_1 = "Notice to user 1 not delivered: ";
  const Case cases[] = {
      {"report: its first write", Call::pwrite, "DUNMRK.SSS", 1, EDQUOT,
       "Error writing DUNMRK.SSS: Disk quota exceeded" + wd + "\r\n", notifier::kExitFailed},
      {"report: its second write", Call::pwrite, "DUNMRK.SSS", 2, ENOSPC,
       "Error writing DUNMRK.SSS: No space left on device" + wd + "\r\n", notifier::kExitFailed},
      {"report: the flush of its close", Call::pwrite, "DUNMRK.SSS", kLast, EFBIG,
       "Error writing DUNMRK.SSS: File too large" + wd + "\r\n", notifier::kExitFailed},
      {"report: its close", Call::close, "DUNMRK.SSS", 1, EIO,
       "Error writing DUNMRK.SSS: Input/output error" + wd + "\r\n", notifier::kExitFailed},
      {"report: its open", Call::open, "DUNMRK.SSS", 1, EROFS,
       "Error opening DUNMRK.SSS for write: Read-only file system" + wd + "\r\n",
       notifier::kExitFailed},
      {"report: emptying the old one", Call::ftruncate, "DUNMRK.SSS", 1, EPERM,
       "Error opening DUNMRK.SSS for write: Operation not permitted" + wd + "\r\n",
       notifier::kExitFailed},
      {"notice: the write of its text", Call::pwrite, "MAIL.SDT", 1, EDQUOT,
       notice_1 + "can't write the message text to ./MAIL.SDT: Disk quota exceeded\r\n",
       notifier::kExitUndelivered},
      {"notice: the write of the second one's text", Call::pwrite, "MAIL.SDT", 2, EFBIG,
       "Notice to user 2 not delivered: can't write the message text to ./MAIL.SDT: File too "
       "large\r\n",
       notifier::kExitUndelivered},
      {"notice: the sync of its text", Call::fdatasync, "MAIL.SDT", 1, EIO,
       notice_1 + "can't sync ./MAIL.SDT: Input/output error\r\n", notifier::kExitUndelivered},
      {"notice: the seek to the data table's end", Call::lseek, "MAIL.SDA", 1, EOVERFLOW,
       notice_1 + "can't reserve data blocks in ./MAIL.SDA: " + std::strerror(EOVERFLOW) + "\r\n",
       notifier::kExitUndelivered},
      {"notice: the close of the data table", Call::close, "MAIL.SDA", 1, EIO,
       notice_1 + "can't close ./MAIL.SDA: Input/output error\r\n", notifier::kExitUndelivered},
      {"notice: the read of its text", Call::pread, "NOTICE.TXT", 1, EIO,
       notice_1 + "can't read NOTICE.TXT: Input/output error\r\n", notifier::kExitUndelivered},
      {"user file: its first read", Call::pread, "USER.DAT", 1, EIO,
       "Error reading ./USER.DAT: Input/output error" + wd + "\n", notifier::kExitFailed},
      {"user file: its second read", Call::pread, "USER.DAT", 2, EBADMSG,
       "Error reading ./USER.DAT: " + std::string(std::strerror(EBADMSG)) + wd + "\n",
       notifier::kExitFailed},
      {"user file: its open", Call::open, "USER.DAT", 1, EACCES,
       "Error opening ./USER.DAT: Permission denied" + wd + "\n", notifier::kExitFailed},
  };
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  write_text(path("NOTICE.TXT"), kNotice);
  const uint32_t due = day_from_today(7, 12, 0);
  std::vector<std::string> users;
  for (int i = 1; i <= kUsers; ++i) {
    users.push_back(user_record("User" + std::to_string(i), "Name " + std::to_string(i), hex8(due),
                                "00000000"));
  }
  users.insert(users.end(), kIdleUsers, user_record("Idle", "Nobody Due", "00000000", "00000000"));
  write_users(users);
  // A fresh base and an old report (to be emptied) before each run.
  auto run_with = [&](const Case& c, int nth, int* calls) {
    create_base();
    write_text(path("DUNMRK.SSS"), "an old report\r\n");
    Console console;
    InDirectory in(dir_.path());
    InjectFault fault(c.call, nth, c.error, false, c.file);
    const int status = notifier::notify_main(console.file);
    if (calls != nullptr) *calls = fault.calls();
    EXPECT_TRUE(nth == INT_MAX || fault.fired()) << "no call to fail";
    return std::make_pair(status, console.text());
  };
  t0_ = static_cast<uint32_t>(time(nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int nth = c.nth;
    if (nth == kLast) {
      const auto [status, text] = run_with(c, INT_MAX, &nth);
      ASSERT_EQ(status, notifier::kExitOk) << text;
      ASSERT_GT(nth, 1) << "the report is written before its close";
    }
    const auto [status, text] = run_with(c, nth, nullptr);
    EXPECT_EQ(status, c.status) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_EQ(text.find("unknown error"), std::string::npos) << text;
  }
  t1_ = static_cast<uint32_t>(time(nullptr));
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the runs";
}

// ------------------------------------------------ one run at a time

// The index entries of a base as (to_key, from_key) pairs, in index order.
std::vector<std::pair<uint16_t, uint16_t>> entry_keys(const Files& f) {
  std::vector<std::pair<uint16_t, uint16_t>> keys;
  const uint32_t count = counts(f).second;
  for (size_t e = 0; e < count && 20 * e + 20 <= f.sid.size(); ++e) {
    keys.emplace_back(u16(f.sid, 20 * e), u16(f.sid, 20 * e + 2));
  }
  return keys;
}

// Starts dunmark with `args` in `cwd` (TZ=UTC, standard output to
// `out_path`); with a `release` pipe, once its write end is closed. Returns
// its process.
pid_t start_dunmark(const std::string& cwd, const std::vector<std::string>& args,
                    const std::string& out_path, const int* release = nullptr) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (release != nullptr) {
      ::close(release[1]);
      char c;
      (void)!::read(release[0], &c, 1);  // returns when the last write end closes
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::setenv("TZ", "UTC", 1);
    std::vector<char*> argv{const_cast<char*>(DUNMARK_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::alarm(kRunDeadline);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int mbtool_check(const std::string& base) {
  return testing_support::run_program({MBTOOL_BIN, "check", base}, ".").status;
}

class DunmarkRuns : public Dunmark {
 protected:
  static constexpr unsigned kDue = 12;
  // A board of 15 users, users 1..12 due in 7 days.
  void make_board(const std::string& dir) {
    write_text(dir + "/DUNMRK.CFG", config_text(ConfigValues{}));
    write_text(dir + "/NOTICE.TXT", kNotice);
    std::string users;
    for (unsigned k = 1; k <= 15; ++k) {
      users += user_record("User" + std::to_string(k), "Real " + std::to_string(k),
                           hex8(day_from_today(k <= kDue ? 7 : 30, 12, 0)), "00000000");
    }
    write_text(dir + "/USER.DAT", users);
    testing_support::BaseShape shape;
    msgbase::BaseStatus status;
    status.header_base = 32;
    shape.status = status;
    testing_support::build_base(dir + "/MAIL", shape);
  }
  // DUNMRK.SSS of the run that posted (`again` false) or of one that found
  // every notice already sent, on the board of make_board.
  std::string report(bool again) const {
    std::string text = kCredit;
    for (unsigned k = 1; k <= kDue; ++k) {
      text += report_user(k, "Real " + std::to_string(k), "User" + std::to_string(k),
                          mdy(day_from_today(7, 12, 0)), 7);
      if (again) {
        text += "Notice to user " + std::to_string(k) + " already sent today (message " +
                std::to_string(k) + ")\r\n";
      }
    }
    return text;
  }
};

// Two runs started at the same instant (cron's and a sysop's): the second
// waits for the first, then finds every notice sent. Every due user gets
// one notice, the report is posted once, DUNMRK.SSS is one run's report.
TEST_F(DunmarkRuns, RunsStartedTogetherPostEverythingOnce) {
  LocalZone local_zone("UTC");
  const int pairs = testing_support::full_size() ? 50 : 8;
  for (int pair = 0; pair < pairs; ++pair) {
    SCOPED_TRACE(pair);
    TempDir dir;
    make_board(dir.path());
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const pid_t a = start_dunmark(dir.path(), {}, dir.file("out.a"), release);
    const pid_t b = start_dunmark(dir.path(), {}, dir.file("out.b"), release);
    ::close(release[0]);
    ::close(release[1]);  // both go
    EXPECT_EQ(exit_status(a), 0);
    EXPECT_EQ(exit_status(b), 0);
    if (mdy(time(nullptr)) != mdy(start_)) GTEST_SKIP() << "the day changed during the runs";
    const Files f = load(dir.file("MAIL"));
    std::map<std::pair<uint16_t, uint16_t>, int> posted;
    for (const auto& keys : entry_keys(f)) ++posted[keys];
    for (uint16_t k = 1; k <= kDue; ++k) EXPECT_EQ((posted[{k, 1}]), 1) << "user " << k;
    EXPECT_EQ((posted[{3, 3}]), 1) << "the report";
    EXPECT_EQ(counts(f).second, kDue + 1);
    const std::string sss = read_text(dir.file("DUNMRK.SSS"));
    EXPECT_TRUE(sss == report(false) || sss == report(true)) << sss;
    const std::string outs = read_text(dir.file("out.a")) + read_text(dir.file("out.b"));
    EXPECT_NE(outs.find("Report not posted again: every notice was already sent today"),
              std::string::npos);
    EXPECT_EQ(mbtool_check(dir.file("MAIL")), 0);
  }
}

// Forks a process that takes the run lock of `dir` and holds it for
// `seconds`; returns once it holds it.
void hold_run_lock(const std::string& dir, unsigned seconds, pid_t& holder) {
  std::optional<notifier::RunLock> lock;  // the child's, kept while it holds
  holder = testing_support::fork_holder(
      [&] {
        InDirectory here(dir);
        lock.emplace();
        return lock->take(0) == notifier::RunLock::Outcome::taken;
      },
      [seconds] { ::sleep(seconds); });
  ASSERT_FALSE(testing::Test::HasNonfatalFailure()) << "the holder did not take the run lock";
}

// A run that finds the directory's lock held waits no longer than --wait
// and then ends with status 1, naming the holder, having written nothing;
// a dry run and the preview take no lock. With the default wait a run goes
// on once the holder lets go.
TEST_F(DunmarkRuns, RunLockHeldByAnotherRun) {
  LocalZone local_zone("UTC");
  make_board(dir_.path());
  pid_t holder = -1;
  ASSERT_NO_FATAL_FAILURE(hold_run_lock(dir_.path(), 3, holder));
  const auto before = snapshot(dir_.path());
  const std::string busy = std::string(kBanner) + "\nAnother dunmark run is using " + dir_.path() +
                           " (process " + std::to_string(holder) + ")\n";
  for (const char* wait : {"0", "1"}) {
    SCOPED_TRACE(wait);
    const RunResult r = run("UTC", {"--wait", wait});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, busy);
    EXPECT_TRUE(snapshot(dir_.path()) == before);
  }
  EXPECT_EQ(run("UTC", {"--dry-run"}).status, 0);
  EXPECT_EQ(run("UTC", {"--upcoming", "7"}).status, 0);
  EXPECT_TRUE(snapshot(dir_.path()) == before);
  const RunResult waited = run("UTC", {"--wait=60"});  // the holder lets go after 3 s
  EXPECT_EQ(waited.status, 0) << waited.out;
  EXPECT_EQ(exit_status(holder), 0);
  EXPECT_EQ(counts(load(base())).second, kDue + 1);
}

// A stop signal ends a run's wait for the run lock at once (long before the
// holder lets go): it says so, writes no report and ends killed by the
// signal.
TEST_F(DunmarkRuns, StopSignalEndsTheWaitForTheLock) {
  LocalZone local_zone("UTC");
  make_board(dir_.path());
  pid_t holder = -1;
  ASSERT_NO_FATAL_FAILURE(hold_run_lock(dir_.path(), 30, holder));
  const pid_t waiting = start_dunmark(dir_.path(), {"--wait", "60"}, path("out.waiting"));
  // Until it waits: its banner is out and it has not given up.
  for (int i = 0; i < 5000 && read_text(path("out.waiting")).empty(); ++i) ::usleep(1000);
  ::usleep(200000);
  ::kill(waiting, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(waiting, &status, 0), waiting);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(::waitpid(holder, nullptr, WNOHANG), 0);  // the holder still holds it
  EXPECT_NE(read_text(path("out.waiting"))
                .find("Stopped by signal SIGTERM: users from user 1 on were not looked at"),
            std::string::npos)
      << read_text(path("out.waiting"));
  EXPECT_FALSE(testing_support::file_exists(path("DUNMRK.SSS")));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// A run killed with SIGKILL leaves nothing that blocks the next one, which
// starts at once and posts every notice.
TEST_F(DunmarkRuns, KilledRunLeavesNothingThatBlocks) {
  LocalZone local_zone("UTC");
  make_board(dir_.path());
  Holder status_lock = hold_status_region(base() + ".SHD", 2);  // the run waits in its look
  const pid_t run_pid = start_dunmark(dir_.path(), {}, path("out.killed"));
  const std::string mine = std::to_string(run_pid) + "\n";
  for (int i = 0; i < 5000 && read_text(path("DUNMRK.LCK")) != mine; ++i) ::usleep(1000);
  ASSERT_EQ(read_text(path("DUNMRK.LCK")), mine);
  ::kill(run_pid, SIGKILL);
  EXPECT_EQ(exit_status(run_pid), -1);
  status_lock.wait();
  const RunResult next = run("UTC", {"--wait", "0"});
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(next.status, 0) << next.out;
  std::map<std::pair<uint16_t, uint16_t>, int> posted;
  for (const auto& keys : entry_keys(load(base()))) ++posted[keys];
  for (uint16_t k = 1; k <= kDue; ++k) EXPECT_EQ((posted[{k, 1}]), 1) << "user " << k;
  EXPECT_EQ((posted[{3, 3}]), 1);
  EXPECT_EQ(mbtool_check(base()), 0);
}

// ------------------------------------------------ the look for today's notices

// An index entry an interrupted add left beyond the status's count (its
// header and entry written, the status not) is not today's notice: the next
// run posts that user's notice and the report.
TEST_F(DunmarkTwice, EntryLeftBeyondTheCountIsNotTakenForTodaysNotice) {
  LocalZone local_zone("UTC");
  ASSERT_EQ(run("UTC").status, 0);
  // As if the add of the second notice and of the report never published
  // them: the status is set back to one message.
  Bytes shd = read_file(base() + ".SHD");
  shd[8] = 1;   // last_number
  shd[12] = 1;  // message_count
  write_file(base() + ".SHD", shd);
  const RunResult r = run("UTC");
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Notice to user 1 already sent today (message 1)\r\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Notice to user 3 already sent"), std::string::npos) << r.out;
  const Files f = load(base());
  EXPECT_EQ(counts(f), (std::pair<uint32_t, uint32_t>{3, 3}));
  expect_message(f, 1, 2, {"Three", "3", "System Operator", "1", kSubject, 3, 1, kNotice}, 0x1000,
                 t0_, t1_);
  const std::string report = read_text(path("DUNMRK.SSS"));
  expect_message(f, 2, 3, {"Sysop", "3", "Sysop", "3", kSubject, 3, 3, report}, 0x1000, t0_, t1_);
}

// A message stamped two days back among today's (a clock stepped back,
// another program's stamp) does not end the look: a re-run posts nothing.
TEST_F(DunmarkTwice, EntryStampedTwoDaysBackDoesNotHideTodaysNotices) {
  LocalZone local_zone("UTC");
  ASSERT_EQ(run("UTC").status, 0);
  {
    testing_support::SyscallOverride clock;
    clock.table().time = [](time_t* out) -> time_t {
      const time_t t = ::time(nullptr) - 2 * 86400;
      if (out != nullptr) *out = t;
      return t;
    };
    msgbase::TextMessage other;
    other.to = "Somebody";
    other.to_ext = "9";
    other.to_key = 9;
    other.from = "A Tosser";
    other.from_ext = "7";
    other.from_key = 7;
    other.subject = "Echo mail";
    write_text(path("OTHER.TXT"), "imported");
    const int fd = ::open(path("OTHER.TXT").c_str(), O_RDONLY);
    ASSERT_TRUE(msgbase::post_text_message(base(), other, fd, 10).ok());
    ::close(fd);
  }
  const Files before = load(base());
  const RunResult again = run("UTC");
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("Notice to user 1 already sent today (message 1)"), std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("Report not posted again"), std::string::npos) << again.out;
  EXPECT_EQ(load(base()).sid, before.sid);
}

// ------------------------------------------------ catch-up

class DunmarkCatchUp : public Dunmark {
 protected:
  // Expiry dates, in days from today; the days line is "14, 7, 1".
  // User 10's reminder days all lie 36 to 49 days back: never caught up.
  static constexpr int kOffsets[] = {7, 6, 4, 0, -5, 20, -20, -36, 1, -50};
  void SetUp() override {
    ConfigValues config;
    config.days = "14, 7, 1";
    write_config(config);
    write_text(path("NOTICE.TXT"), kNotice);
    create_base();
    std::vector<std::string> users;
    for (size_t k = 0; k < std::size(kOffsets); ++k) {
      const std::string n = std::to_string(k + 1);
      users.push_back(
          user_record("U" + n, "Real " + n, hex8(day_from_today(kOffsets[k], 12, 0)), "00000000"));
    }
    write_users(users);
  }
  // DUNMRK.LST as a run on the day of `t` writes it.
  static std::string iso(time_t t) { return iso_date(t) + "\n"; }
  void record(int days_ago) {
    write_text(path("DUNMRK.LST"), iso(day_from_today(-days_ago, 12, 0)));
  }
  // The users the base holds a notice for, in index order.
  std::vector<uint16_t> notified() {
    std::vector<uint16_t> users;
    for (const auto& [to, from] : entry_keys(load(base()))) {
      if (from == 1) users.push_back(to);
    }
    return users;
  }
};

// The last recorded run 1, 3, 10, 31, 32, 40 and 60 days ago: exactly the
// users whose reminder day was missed (in the last 31 days at most) get one
// notice each, with the missed day; a run again the same day posts nothing.
TEST_F(DunmarkCatchUp, MissedRemindersAreSentOnce) {
  LocalZone local_zone("UTC");
  struct Case {
    int days_ago;
    // user -> the latest missed day, in days before today (0: due today only)
    std::map<uint16_t, int> expected;
    std::string line;
  };
  const Case cases[] = {
      {1, {{1, 0}, {9, 0}}, ""},
      {3, {{1, 0}, {2, 1}, {4, 1}, {9, 0}}, ""},
      {10, {{1, 7}, {2, 1}, {3, 3}, {4, 1}, {5, 4}, {7, 6}, {9, 6}}, ""},
      {31, {{1, 7}, {2, 1}, {3, 3}, {4, 1}, {5, 4}, {7, 6}, {8, 22}, {9, 6}}, ""},
  };
  const auto limited = [](int days_ago) {
    return "Catch-up limited to the last 31 days: the last recorded run (" +
           mdy(day_from_today(-days_ago, 12, 0)) + ") is " + std::to_string(days_ago) + " days ago";
  };
  const Case limited_cases[] = {
      {32, cases[3].expected, limited(32)},
      {40, cases[3].expected, limited(40)},
      {60, cases[3].expected, limited(60)},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(limited_cases), std::end(limited_cases));
  for (const Case& c : all) {
    SCOPED_TRACE(c.days_ago);
    create_base();
    record(c.days_ago);
    const RunResult r = run("UTC", {"--catch-up"});
    if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<uint16_t> expected_users;
    for (const auto& [user, missed] : c.expected) expected_users.push_back(user);
    EXPECT_EQ(notified(), expected_users) << r.out;
    const std::string sss = read_text(path("DUNMRK.SSS"));
    for (const auto& [user, missed] : c.expected) {
      SCOPED_TRACE(user);
      const int offset = kOffsets[user - 1];
      const std::string name = std::to_string(user);
      const std::string expire = "Will expire on: " + mdy(day_from_today(offset, 12, 0)) + " in " +
                                 std::to_string(std::abs(offset)) + " days\r\n";
      const std::string missed_line =
          missed != 0 ? "Missed reminder of " + mdy(day_from_today(-missed, 12, 0)) + "\r\n" : "";
      EXPECT_NE(r.out.find("Alias: U" + name + "\r\n" + expire + missed_line + "\r\nOpening"),
                std::string::npos)
          << r.out;
      EXPECT_NE(sss.find("Alias: U" + name + "\r\n" + expire + missed_line + "\r\n"),
                std::string::npos)
          << sss;
    }
    if (!c.line.empty()) {
      EXPECT_NE(r.out.find("\r\n\r\n" + c.line + "\r\n\r\n"), std::string::npos) << r.out;
      EXPECT_EQ(sss.find(std::string(kCredit) + c.line + "\r\n\r\n"), 0u) << sss;
    } else {
      EXPECT_EQ(r.out.find("No catch-up"), std::string::npos) << r.out;
    }
    EXPECT_EQ(read_text(path("DUNMRK.LST")), iso(time(nullptr)));
    // Again, as after a run that posted but was not recorded: nothing twice.
    const Files posted = load(base());
    record(c.days_ago);
    const RunResult again = run("UTC", {"--catch-up"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(load(base()).sid, posted.sid) << again.out;
    EXPECT_EQ(mbtool_check(base()), 0);
  }
}

// What leaves nothing to catch up says so, in one line on the console and
// in the report: no record, a clock set back (the record is after today), a
// record that can't be read (never through a link). Only the users due
// today are notified.
TEST_F(DunmarkCatchUp, NothingToCatchUpSaysWhy) {
  LocalZone local_zone("UTC");
  write_text(path("secret"), "2026-01-01\n");
  const struct {
    const char* name;
    std::function<void()> make;
    std::string line;
  } cases[] = {
      {"no record", [&] { std::filesystem::remove(path("DUNMRK.LST")); },
       "No catch-up: no earlier run is recorded"},
      {"clock set back", [&] { record(-1); },
       "No catch-up: the last recorded run (" + mdy(day_from_today(1, 12, 0)) + ") is after today"},
      {"a link",
       [&] {
         std::filesystem::remove(path("DUNMRK.LST"));
         std::filesystem::create_symlink("secret", path("DUNMRK.LST"));
       },
       "No catch-up: DUNMRK.LST can't be read: it is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create_base();
    c.make();
    const RunResult r = run("UTC", {"--catch-up"});
    if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(notified(), (std::vector<uint16_t>{1, 9}));
    EXPECT_NE(r.out.find("\r\n\r\n" + c.line + "\r\n\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_text(path("DUNMRK.SSS")).find(std::string(kCredit) + c.line + "\r\n\r\n"), 0u);
    EXPECT_FALSE(std::filesystem::is_symlink(path("DUNMRK.LST")));
    EXPECT_EQ(read_text(path("DUNMRK.LST")), iso(time(nullptr)));
  }
  EXPECT_EQ(read_text(path("secret")), "2026-01-01\n");
}

// Only a run that delivered everything due is recorded: not a dry run, not
// a run that ended with status 3, not one that found the lock held.
TEST_F(DunmarkCatchUp, RecordOnlyAfterARunThatDeliveredEverything) {
  LocalZone local_zone("UTC");
  record(5);
  const std::string recorded = read_text(path("DUNMRK.LST"));
  EXPECT_EQ(run("UTC", {"--dry-run", "--catch-up"}).status, 0);
  EXPECT_EQ(read_text(path("DUNMRK.LST")), recorded);
  std::filesystem::rename(path("NOTICE.TXT"), path("NOTICE.OLD"));
  EXPECT_EQ(run("UTC", {"--catch-up"}).status, 3);
  EXPECT_EQ(read_text(path("DUNMRK.LST")), recorded);
  // The next run reaches the users that run left out.
  std::filesystem::rename(path("NOTICE.OLD"), path("NOTICE.TXT"));
  const RunResult r = run("UTC", {"--catch-up"});
  if (crossed_midnight()) GTEST_SKIP() << "the day changed during the run";
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(notified(), (std::vector<uint16_t>{1, 2, 3, 4, 5, 9}));
  EXPECT_EQ(read_text(path("DUNMRK.LST")), iso(time(nullptr)));
}

// --upcoming --json names each user's newest notice from the configured
// sender with the configured subject, however old; null when none.
TEST_F(Dunmark, UpcomingJsonNamesTheNewestNotice) {
  LocalZone local_zone("UTC");
  write_config(ConfigValues{});
  write_users({user_record("One", "Una", hex8(day_from_today(3, 12, 0)), "00000000"),
               user_record("Two", "Duo", hex8(day_from_today(5, 12, 0)), "00000000")});
  const auto notice = [](uint32_t number, uint16_t to, const std::string& name, uint16_t from,
                         uint32_t time) {
    testing_support::MessageShape m =
        testing_support::text_message(number, "System Operator", name, kSubject, "text");
    m.fields.push_back({msgbase::HF_RECIPIENT_EXT, testing_support::bytes_of(std::to_string(to))});
    m.fields.push_back({msgbase::HF_SENDER_EXT, testing_support::bytes_of(std::to_string(from))});
    m.to_key = to;
    m.from_key = from;
    m.written_time = m.imported_time = time;
    return m;
  };
  const uint32_t old = day_from_today(-400, 9, 0), recent = day_from_today(-10, 9, 0);
  testing_support::BaseShape shape;
  shape.messages = {notice(1, 1, "One", 1, old), notice(2, 1, "One", 1, recent),
                    notice(3, 2, "Two", 4, recent),       // another sender
                    notice(4, 1, "Someone", 1, recent)};  // another recipient name
  testing_support::build_base(base(), shape);
  const auto before = snapshot(dir_.path());
  const RunResult r = run("UTC", {"--upcoming", "7", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const nlohmann::json list = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << r.out;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["last_notice"], (nlohmann::json{{"number", 2}, {"date", iso_date(recent)}}));
  EXPECT_TRUE(list[1]["last_notice"].is_null()) << r.out;
  EXPECT_TRUE(snapshot(dir_.path()) == before);
}

}  // namespace
