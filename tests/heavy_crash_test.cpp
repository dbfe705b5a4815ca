// A poster killed at a random moment: a forked child posts messages in a
// loop and logs each one that was posted ("number sequence"); the parent
// kills it with SIGKILL after 0-30 ms, then `mbtool check` must find no
// damage and every logged message must read back whole. Kills repeat on the
// same base, which starts afresh every kKillsPerBase kills.
//
// DUNMARK_STRESS=full makes 200 kills, otherwise 40. DUNMARK_SEED=N repeats
// a run's delays (the seed is printed when a round fails).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "msgbase/post.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::full_size;
using testing_support::TempDir;

constexpr int16_t kTimeout = 10;
constexpr int kKillsPerBase = 20;
constexpr int kMaxDelayMicros = 30000;

// Bodies of 0 to 1,199 bytes, many ending near a block boundary, whose bytes
// follow from the sequence number.
std::string body_for(uint32_t seq) {
  const size_t length = (seq * 97u) % 1200u;
  std::string text = "message " + std::to_string(seq) + "\r\n";
  for (size_t i = text.size(); i < length; ++i) {
    text += static_cast<char>('!' + (seq * 31u + i) % 90u);
  }
  text.resize(length);
  return text;
}

msgbase::TextMessage message_for(uint32_t seq) {
  msgbase::TextMessage m;
  m.to = "User " + std::to_string(seq % 50);
  m.to_ext = std::to_string(seq % 50 + 1);
  m.to_key = static_cast<uint16_t>(seq % 50 + 1);
  m.from = "Crash poster";
  m.from_ext = "1";
  m.from_key = 1;
  m.subject = "Crash test " + std::to_string(seq);
  m.zone = 0x412C;
  return m;
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) ::_exit(4);
    done += static_cast<size_t>(n);
  }
}

// The child: posts message after message from sequence number `first` on
// until it is killed. A posting that fails (nothing else uses the base)
// goes to `error_path` and ends the child with status 3.
[[noreturn]] void poster(const std::string& dir, const std::string& base, uint32_t first) {
  const int log = ::open((dir + "/posted.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (log < 0) ::_exit(4);
  const std::string body_path = dir + "/body.txt";
  for (uint32_t seq = first;; ++seq) {
    const int out = ::open(body_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) ::_exit(4);
    write_all(out, body_for(seq));
    ::close(out);
    const int body = ::open(body_path.c_str(), O_RDONLY);
    if (body < 0) ::_exit(4);
    const msgbase::PostResult r =
        msgbase::post_text_message(base, message_for(seq), body, kTimeout);
    ::close(body);
    if (!r.ok()) {
      const int err = ::open((dir + "/poster.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) write_all(err, msgbase::describe(r.failure) + "\n");
      ::_exit(3);
    }
    write_all(log, std::to_string(r.number) + " " + std::to_string(seq) + "\n");
  }
}

// Complete lines of the log: number -> sequence. A number logged twice is a
// failure (numbers are never reused).
std::map<uint32_t, uint32_t> read_log(const std::string& path) {
  std::map<uint32_t, uint32_t> posted;
  std::istringstream in(testing_support::read_text(path));
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no line end: killed while writing it
    uint32_t number = 0, seq = 0;
    if (std::sscanf(line.c_str(), "%u %u", &number, &seq) != 2) {
      ADD_FAILURE() << "bad log line: " << line;
      continue;
    }
    EXPECT_TRUE(posted.emplace(number, seq).second) << "number " << number << " logged twice";
  }
  return posted;
}

void create_base(const std::string& path) {
  msgbase::OpenBase base;
  base.path = path;
  ASSERT_EQ(msgbase::base_open(base, kTimeout), msgbase::OPEN_OK);
  ASSERT_EQ(msgbase::base_create(base, 0, 0, 0, kTimeout), 0);
  msgbase::base_close(base);
}

// Every logged message is in the index below message_count and reads back
// with the header fields and body it was posted with.
void verify_posted(const std::string& path, const std::map<uint32_t, uint32_t>& posted) {
  msgbase::OpenBase base;
  base.path = path;
  ASSERT_EQ(msgbase::base_open(base, kTimeout), msgbase::OPEN_OK);
  msgbase::BaseStatus status;
  ASSERT_EQ(msgbase::base_read_status(base, status), 0);
  for (const auto& [number, seq] : posted) {
    SCOPED_TRACE(testing::Message() << "message " << number << ", sequence " << seq);
    EXPECT_LE(number, status.last_number);
    msgbase::MessageRecord msg;
    msg.header.number = number;
    ASSERT_EQ(msgbase::find_index_entry(base, msg), 0);
    EXPECT_LT(msg.index_position, status.message_count);
    ASSERT_EQ(msgbase::read_message_header(base, msg), msgbase::READ_OK);
    const msgbase::TextMessage want = message_for(seq);
    EXPECT_EQ(msg.header.number, number);
    EXPECT_STREQ(msg.to_name, want.to.c_str());
    EXPECT_STREQ(msg.to_ext, want.to_ext.c_str());
    EXPECT_STREQ(msg.from_name, want.from.c_str());
    EXPECT_STREQ(msg.subject, want.subject.c_str());
    EXPECT_EQ(msg.index.to_key, want.to_key);
    EXPECT_EQ(msg.index.from_key, want.from_key);
    std::vector<uint8_t> body;
    EXPECT_EQ(msgbase::read_data_field(base, msg, 0, body), 0);
    const std::string text = body_for(seq);
    std::vector<uint8_t> expected = {0, 0};
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(body, expected);
    msgbase::msg_free(msg);
    if (testing::Test::HasFailure()) break;
  }
  msgbase::base_close(base);
}

TEST(HeavyCrash, KilledPosterLeavesEveryLoggedMessageIntact) {
  const int kills = full_size() ? 200 : 40;
  const char* seed_text = std::getenv("DUNMARK_SEED");
  const uint32_t seed = seed_text != nullptr
                            ? static_cast<uint32_t>(std::strtoul(seed_text, nullptr, 10))
                            : std::random_device{}();
  SCOPED_TRACE(testing::Message() << "DUNMARK_SEED=" << seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay(0, kMaxDelayMicros);

  std::unique_ptr<TempDir> dir;
  std::string base;
  uint32_t next_seq = 1;
  size_t total_posted = 0;
  for (int kill = 0; kill < kills; ++kill) {
    if (kill % kKillsPerBase == 0) {
      dir = std::make_unique<TempDir>();
      base = dir->file("MAIL");
      create_base(base);
      if (HasFatalFailure()) return;
    }
    const int micros = delay(random);
    SCOPED_TRACE(testing::Message() << "kill " << kill << " after " << micros << " us");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) poster(dir->path(), base, next_seq);
    ::usleep(static_cast<useconds_t>(micros));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "the poster ended by itself (status " << WEXITSTATUS(status)
        << "): " << testing_support::read_text(dir->file("poster.err"));

    const testing_support::RunResult check =
        testing_support::run_program({MBTOOL_BIN, "check", base}, dir->path());
    ASSERT_EQ(check.status, 0) << check.out << check.err;

    const std::map<uint32_t, uint32_t> posted = read_log(dir->file("posted.log"));
    verify_posted(base, posted);
    if (HasFailure()) return;
    for (const auto& entry : posted) next_seq = std::max(next_seq, entry.second + 1);
    if ((kill + 1) % kKillsPerBase == 0) total_posted += posted.size();
  }
  RecordProperty("posted", static_cast<int>(total_posted));
}

}  // namespace
