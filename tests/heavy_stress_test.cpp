// Several programs on one base at once: 8 forked writers post N messages
// each into a fresh base while 2 readers run `mbtool list`, `mbtool read` of
// the newest message and `mbtool check` in a loop until the writers are done.
// Afterwards the base holds exactly 8 x N messages numbered 1 .. 8N, every
// body names its writer and sequence and is intact, and check finds no
// damage. The readers never fail while the writers run.
//
// N is 500 with DUNMARK_STRESS=full, otherwise 60.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "msgbase/post.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::full_size;
using testing_support::TempDir;

constexpr int kWriters = 8;
constexpr int kReaders = 2;
constexpr int16_t kTimeout = 10;

// "writer W message S", then filler that follows from both, 0 to ~900
// bytes long.
std::string body_for(int writer, int seq) {
  std::string text =
      "writer " + std::to_string(writer) + " message " + std::to_string(seq) + "\r\n";
  const size_t length = text.size() + static_cast<size_t>((writer * 131 + seq * 53) % 900);
  for (size_t i = text.size(); i < length; ++i) {
    text += static_cast<char>('0' + (writer + seq + i) % 75);
  }
  return text;
}

void write_text_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) ::_exit(4);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) ::_exit(4);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

[[noreturn]] void writer(const TempDir& dir, const std::string& base, int w, int count) {
  const std::string body_path = dir.file("body-" + std::to_string(w));
  for (int seq = 0; seq < count; ++seq) {
    write_text_file(body_path, body_for(w, seq));
    const int body = ::open(body_path.c_str(), O_RDONLY);
    if (body < 0) ::_exit(4);
    msgbase::TextMessage m;
    m.to = "Reader";
    m.to_ext = "2";
    m.to_key = 2;
    m.from = "Writer " + std::to_string(w);
    m.from_ext = std::to_string(100 + w);
    m.from_key = static_cast<uint16_t>(100 + w);
    m.subject = "Stress " + std::to_string(w) + "/" + std::to_string(seq);
    const msgbase::PostResult r = msgbase::post_text_message(base, m, body, kTimeout);
    ::close(body);
    if (!r.ok()) {
      write_text_file(
          dir.file("writer-" + std::to_string(w) + ".err"),
          "message " + std::to_string(seq) + ": " + msgbase::describe(r.failure) + "\n");
      ::_exit(1);
    }
  }
  ::_exit(0);
}

// The number of the newest message that counts (the entry at
// message_count - 1, read under the status lock), or 0.
uint32_t newest_number(const std::string& path) {
  msgbase::OpenBase base;
  base.path = path;
  if (msgbase::base_open(base, kTimeout) != msgbase::OPEN_OK) return 0;
  msgbase::BaseStatus status;
  uint32_t number = 0;
  if (msgbase::base_lock_status(base, kTimeout) == 0) {
    const bool read = msgbase::base_read_status(base, status) == 0;
    msgbase::base_unlock_status(base);
    msgbase::MessageRecord msg;
    msg.index_position = status.message_count - 1;
    if (read && status.message_count > 0 && msgbase::find_index_entry(base, msg) == 0) {
      number = msg.index.number;
    }
  }
  msgbase::base_close(base);
  return number;
}

// Runs list, read and check until `stop_path` exists; the first command
// that fails is described in reader-R.err (exit 1). The number of rounds
// goes to reader-R.rounds.
[[noreturn]] void reader(const TempDir& dir, const std::string& base, int r,
                         const std::string& stop_path) {
  int rounds = 0;
  for (;;) {
    const bool last = testing_support::file_exists(stop_path);  // one more round after the end
    std::vector<std::vector<std::string>> commands = {{MBTOOL_BIN, "list", base},
                                                      {MBTOOL_BIN, "check", base}};
    if (const uint32_t number = newest_number(base); number != 0) {
      commands.push_back({MBTOOL_BIN, "read", base, std::to_string(number)});
    }
    for (const auto& argv : commands) {
      const testing_support::RunResult result = testing_support::run_program(argv, dir.path());
      if (result.status != 0) {
        std::string line;
        for (const std::string& a : argv) line += a + " ";
        write_text_file(
            dir.file("reader-" + std::to_string(r) + ".err"),
            line + "exit " + std::to_string(result.status) + "\n" + result.out + result.err);
        ::_exit(1);
      }
    }
    ++rounds;
    if (last) break;
  }
  write_text_file(dir.file("reader-" + std::to_string(r) + ".rounds"), std::to_string(rounds));
  ::_exit(0);
}

pid_t spawn(const std::function<void()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    child();
    ::_exit(5);
  }
  return pid;
}

TEST(HeavyStress, WritersAndReadersShareOneBase) {
  const int per_writer = full_size() ? 500 : 60;
  TempDir dir;
  const std::string base = dir.file("MAIL");
  {
    msgbase::OpenBase b;
    b.path = base;
    ASSERT_EQ(msgbase::base_open(b, kTimeout), msgbase::OPEN_OK);
    ASSERT_EQ(msgbase::base_create(b, 0, 0, 0, kTimeout), 0);
    msgbase::base_close(b);
  }
  const std::string stop_path = dir.file("writers.done");

  std::vector<pid_t> writers, readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(spawn([&, r] { reader(dir, base, r, stop_path); }));
  }
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(spawn([&, w] { writer(dir, base, w, per_writer); }));
  }
  for (size_t w = 0; w < writers.size(); ++w) {
    int status = 0;
    ASSERT_EQ(::waitpid(writers[w], &status, 0), writers[w]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "writer " << w << ": "
        << testing_support::read_text(dir.file("writer-" + std::to_string(w) + ".err"));
  }
  testing_support::write_text(stop_path, "");
  for (size_t r = 0; r < readers.size(); ++r) {
    int status = 0;
    ASSERT_EQ(::waitpid(readers[r], &status, 0), readers[r]);
    const std::string name = "reader-" + std::to_string(r);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name << ": " << testing_support::read_text(dir.file(name + ".err"));
    const std::string rounds = testing_support::read_text(dir.file(name + ".rounds"));
    EXPECT_FALSE(rounds.empty());
    RecordProperty(name + "-rounds", rounds);
  }
  if (HasFailure()) return;

  // Exactly 8N messages, numbered 1 .. 8N in index order, each body once.
  const uint32_t total = static_cast<uint32_t>(kWriters * per_writer);
  msgbase::OpenBase b;
  b.path = base;
  ASSERT_EQ(msgbase::base_open(b, kTimeout), msgbase::OPEN_OK);
  msgbase::BaseStatus status;
  ASSERT_EQ(msgbase::base_read_status(b, status), 0);
  EXPECT_EQ(status.message_count, total);
  EXPECT_EQ(status.last_number, total);
  EXPECT_EQ(testing_support::read_file(base + ".SID").size(), size_t{total} * 20);
  std::set<std::pair<int, int>> seen;
  for (uint32_t position = 0; position < status.message_count; ++position) {
    SCOPED_TRACE(testing::Message() << "position " << position);
    msgbase::MessageRecord msg;
    msg.index_position = position;
    ASSERT_EQ(msgbase::find_index_entry(b, msg), 0);
    EXPECT_EQ(msg.index.number, position + 1);
    ASSERT_EQ(msgbase::read_message_header(b, msg), msgbase::READ_OK);
    std::vector<uint8_t> body;
    ASSERT_EQ(msgbase::read_data_field(b, msg, 0, body), 0);
    const std::string text(body.begin() + 2, body.end());
    int w = -1, seq = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "writer %d message %d", &w, &seq), 2) << text.substr(0, 40);
    EXPECT_EQ(text, body_for(w, seq)) << "body of writer " << w << " message " << seq;
    EXPECT_EQ(std::string(msg.from_name), "Writer " + std::to_string(w));
    EXPECT_EQ(std::string(msg.subject), "Stress " + std::to_string(w) + "/" + std::to_string(seq));
    EXPECT_TRUE(seen.emplace(w, seq).second) << "writer " << w << " message " << seq << " twice";
    msgbase::msg_free(msg);
    if (HasFailure()) break;
  }
  msgbase::base_close(b);
  EXPECT_EQ(seen.size(), total);

  const testing_support::RunResult check =
      testing_support::run_program({MBTOOL_BIN, "check", base}, dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace
