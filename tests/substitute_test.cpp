// Placeholders in message texts: the streaming substitution against a plain
// reference, and every byte of messages posted with and without tokens,
// read back from the files independently of the library.
#include "msgbase/substitute.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/post.h"
#include "tests/support/base_builder.h"
#include "tests/support/faults.h"
#include "tests/support/message_reader.h"
#include "tests/support/temp_dir.h"

namespace {

using msgbase::Placeholders;
using testing_support::TempDir;

using Pairs = std::vector<std::pair<std::string, std::string>>;

Placeholders make(const Pairs& pairs) {
  Placeholders p;
  for (const auto& [name, value] : pairs) EXPECT_TRUE(p.set(name, value)) << name;
  return p;
}

// The substitution written the plain way: at each byte, the first token of
// `pairs` that starts there is replaced, else the byte is kept.
std::string reference(const std::string& text, const Pairs& pairs) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [name, value] : pairs) {
      const std::string token = "{" + name + "}";
      if (text.compare(i, token.size(), token) == 0) {
        out += value;
        i += token.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// An open descriptor of a file holding `text`.
class TextFile {
 public:
  TextFile(const TempDir& dir, const std::string& text) {
    path_ = dir.file("text-" + std::to_string(++count_));
    testing_support::write_text(path_, text);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~TextFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
  static inline int count_ = 0;
};

// Everything `text` gives through SubstitutedText taken `chunk` bytes at a
// time.
std::string stream(int fd, uint64_t length, const Placeholders& p, size_t chunk,
                   uint64_t limit = UINT64_MAX) {
  msgbase::SubstitutedText text(fd, length, p, limit);
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    const ssize_t n = text.take(buf.data(), chunk);
    EXPECT_GE(n, 0);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
    if (static_cast<size_t>(n) < chunk) break;
  }
  return out;
}

const Pairs kNotice = {{"alias", "NightOwl"},
                       {"real_name", "Nina Nightingale"},
                       {"user", "2"},
                       {"expires", "12/31/2026"},
                       {"days", "7"},
                       {"sender", "Sysop"},
                       {"subject", "Your account expires soon"}};

TEST(Placeholders, NamesTakenAndRefused) {
  Placeholders p;
  EXPECT_TRUE(p.empty());
  EXPECT_TRUE(p.set("alias", "a"));
  EXPECT_TRUE(p.set("alias", "b"));  // set again: the new value
  EXPECT_TRUE(p.set(std::string(Placeholders::kMaxName, 'n'), ""));
  for (const std::string& bad :
       {std::string(""), std::string("a{b"), std::string("a}"), std::string("tab\there"),
        std::string("nul\0", 4), std::string(Placeholders::kMaxName + 1, 'n')}) {
    EXPECT_FALSE(p.set(bad, "x")) << bad;
  }
  EXPECT_EQ(p.longest(), Placeholders::kMaxName + 2);
  const std::string text = "{alias}";
  const int k = p.match(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ASSERT_GE(k, 0);
  EXPECT_EQ(p.value(k), "b");
}

TEST(SubstitutedText, HandWrittenCases) {
  const Pairs pairs = {{"alias", "NightOwl"}, {"days", "7"}, {"empty", ""}};
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Hi {alias}!", "Hi NightOwl!"},
      {"{alias}{days}{alias}", "NightOwl7NightOwl"},
      {"{{alias}}", "{NightOwl}"},
      {"{alias", "{alias"},
      {"{alias}}", "NightOwl}"},
      {"{ALIAS} {Alias} { alias} {alias }", "{ALIAS} {Alias} { alias} {alias }"},
      {"{unknown} {} {", "{unknown} {} {"},
      {"a{empty}b{empty}", "ab"},
      {"{{{{", "{{{{"},
  };
  TempDir dir;
  const Placeholders p = make(pairs);
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(reference(text, pairs), expected) << text;
    TextFile file(dir, text);
    EXPECT_EQ(stream(file.fd(), text.size(), p, 1), expected) << text;
    EXPECT_EQ(stream(file.fd(), text.size(), p, 4096), expected) << text;
  }
}

TEST(SubstitutedText, TokensAtEveryPlaceAroundTheReadBufferAndAnyChunkSize) {
  // The text is read 32 KiB at a time: tokens that start just before that
  // edge, and values longer and shorter than their tokens, at every offset.
  const Pairs pairs = {{"long", std::string(300, 'L')}, {"s", ""}, {"alias", "NightOwl"}};
  const Placeholders p = make(pairs);
  TempDir dir;
  std::vector<std::string> texts;
  for (size_t before = 32768 - 12; before <= 32768 + 1; ++before) {
    for (const char* token : {"{long}", "{s}", "{alias}", "{alia", "{"}) {
      texts.push_back(std::string(before, 'a') + token + "b{alias}{s}{long}c");
    }
  }
  // Pseudo-random braces, tokens and bytes over several buffers.
  uint32_t seed = 12345;
  std::string mixed;
  while (mixed.size() < 100000) {
    seed = seed * 1103515245 + 12345;
    const char* parts[] = {"{long}", "{s}", "{alias}", "{", "}", "x", "{al", "\n\r", "\0\xff"};
    mixed += parts[(seed >> 16) % 9];
  }
  texts.push_back(mixed);
  for (const std::string& text : texts) {
    const std::string expected = reference(text, pairs);
    TextFile file(dir, text);
    for (const size_t chunk : {size_t{1}, size_t{7}, size_t{254}, size_t{256}, size_t{65536}}) {
      ASSERT_EQ(stream(file.fd(), text.size(), p, chunk), expected)
          << "length " << text.size() << " chunk " << chunk;
    }
    const msgbase::MeasuredText measured = msgbase::measure_substituted(file.fd(), text.size(), p);
    EXPECT_TRUE(measured.ok);
    EXPECT_EQ(measured.length, expected.size());
  }
}

TEST(SubstitutedText, LengthLimitAndAShorterFile) {
  const Pairs pairs = {{"alias", "NightOwl"}};
  const Placeholders p = make(pairs);
  TempDir dir;
  const std::string text = "ab{alias}cd{alias}";
  TextFile file(dir, text);
  // Only the first `length` bytes of the file are the text: a token cut
  // there is no token.
  EXPECT_EQ(stream(file.fd(), 8, p, 256), "ab{alias");
  // A length past the file's end: the text ends with the file.
  EXPECT_EQ(stream(file.fd(), 1000, p, 256), "abNightOwlcdNightOwl");
  // The output is cut at the limit, inside a value or not.
  for (uint64_t limit = 0; limit <= 21; ++limit) {
    EXPECT_EQ(stream(file.fd(), text.size(), p, 3, limit),
              std::string("abNightOwlcdNightOwl").substr(0, limit));
  }
  msgbase::SubstitutedText counted(file.fd(), text.size(), p);
  uint8_t buf[64];
  EXPECT_EQ(counted.take(buf, sizeof buf), 20);
  EXPECT_EQ(counted.replaced(), 2u);
}

// ---------------------------------------------------------------- posting

class PostWithPlaceholders : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::build_base(base_, testing_support::BaseShape{}); }

  msgbase::TextMessage message(const Pairs& pairs) const {
    msgbase::TextMessage m;
    m.to = "NightOwl";
    m.to_ext = "2";
    m.to_key = 2;
    m.from = "Sysop";
    m.from_ext = "1";
    m.from_key = 1;
    m.subject = "Your account expires soon";
    m.zone = 0x412C;
    m.placeholders = make(pairs);
    return m;
  }

  // Posts `text` and checks the new message (index position `position`)
  // byte for byte: the substituted text, its length, whole blocks with the
  // prefix word and zero fill, one reference per block, nothing after.
  void post_and_check(const std::string& text, const Pairs& pairs, size_t position) {
    const std::string expected = reference(text, pairs);
    SCOPED_TRACE("text of " + std::to_string(text.size()) + " bytes, substituted " +
                 std::to_string(expected.size()));
    TextFile file(dir_, text);
    const uint64_t sdt_before = testing_support::read_file(base_ + ".SDT").size();
    const msgbase::PostResult r =
        msgbase::post_text_message(base_, message(pairs), file.fd(), 1, "NOTICE.TXT");
    ASSERT_TRUE(r.ok()) << msgbase::describe(r.failure);
    const testing_support::StoredMessage m = testing_support::read_stored_message(base_, position);
    EXPECT_EQ(m.number, position + 1);
    ASSERT_EQ(m.data_fields.size(), 1u);
    EXPECT_EQ(m.data_fields[0].type, msgbase::DF_TEXT_BODY);
    EXPECT_EQ(m.data_fields[0].offset, 0u);
    EXPECT_EQ(m.data_fields[0].length, expected.size() + 2);
    const size_t blocks = (expected.size() + 2 + 255) / 256;
    EXPECT_EQ(m.blocks.size(), 256 * blocks);
    EXPECT_EQ(m.text(), expected);
    EXPECT_TRUE(m.prefix_and_fill_zero());
    EXPECT_EQ(m.block_counts, std::vector<uint16_t>(blocks, 1));
    EXPECT_EQ(m.data_offset, sdt_before);
    EXPECT_EQ(testing_support::read_file(base_ + ".SDT").size(), sdt_before + 256 * blocks);
    EXPECT_EQ(testing_support::read_file(base_ + ".SDA").size(), 2 * (sdt_before / 256 + blocks));
    // The header is the notice's: placeholders touch only the text.
    const std::vector<std::pair<uint16_t, std::string>> fields = {
        {msgbase::HF_RECIPIENT, "NightOwl"},
        {msgbase::HF_RECIPIENT_EXT, "2"},
        {msgbase::HF_SENDER, "Sysop"},
        {msgbase::HF_SENDER_EXT, "1"},
        {msgbase::HF_SUBJECT, "Your account expires soon"}};
    EXPECT_EQ(m.fields, fields);
  }

  TempDir dir_;
  std::string base_ = dir_.file("MAIL");
};

TEST_F(PostWithPlaceholders, EveryByteOfTextsWithAndWithoutTokens) {
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  const std::string filler(300, '.');
  struct Case {
    std::string text;
    Pairs pairs;
  };
  const Pairs grow = {{"alias", std::string(20, 'G')}};  // 7 bytes become 20
  const Pairs shrink = {{"real_name", ""}};              // 11 bytes become 0
  const Case cases[] = {
      // No token: posted as it stands, braces and all.
      {"", kNotice},
      {all_bytes + "{unknown} {alias {ALIAS} {real name} {}" + all_bytes, kNotice},
      {std::string(254, '{'), kNotice},
      // The notice's placeholders.
      {"Dear {alias} ({real_name}, user {user}),\r\nyour account expires on {expires}, in "
       "{days} days.\r\n-- {sender}: {subject} {alias",
       kNotice},
      {"{days}", kNotice},
      // Substituted lengths that cross a block boundary upwards: 250 + 7 bytes
      // fit one block, 250 + 20 take two; 506 + 7 two, 506 + 20 three.
      {filler.substr(0, 243) + "{alias}", grow},
      {filler.substr(0, 234) + "{alias}", grow},  // 254 after: exactly one block
      {filler.substr(0, 235) + "{alias}", grow},  // 255 after: two
      {std::string(499, 'x') + "{alias}", grow},
      // ... and downwards: 260 bytes take two blocks, 249 after fit one.
      {filler.substr(0, 249) + "{real_name}", shrink},
      {filler.substr(0, 254) + "{real_name}", shrink},  // 254 after
      {filler.substr(0, 255) + "{real_name}", shrink},  // 255 after
      {"{real_name}" + std::string(500, 'y') + "{real_name}", shrink},
  };
  size_t position = 0;
  for (const Case& c : cases) post_and_check(c.text, c.pairs, position++);
  // A token split by the 254-byte first chunk, at every place it can be
  // split, with values longer and shorter than the token.
  for (const Pairs& pairs : {grow, Pairs{{"alias", "N"}}, Pairs{{"alias", ""}}}) {
    for (size_t at = 254 - 7; at <= 254 + 1; ++at) {
      post_and_check(std::string(at, 'p') + "{alias}" + std::string(40, 'q'), pairs, position++);
    }
  }
}

TEST_F(PostWithPlaceholders, ReadErrorWhileMeasuringReservesNothing) {
  TextFile file(dir_, "Dear {alias}");
  const testing_support::Bytes sda = testing_support::read_file(base_ + ".SDA");
  msgbase::PostResult r;
  {
    testing_support::InjectFault fault(testing_support::Call::pread, 1, EIO);
    r = msgbase::post_text_message(base_, message(kNotice), file.fd(), 1, "NOTICE.TXT");
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_FALSE(r.ok());
  EXPECT_NE(msgbase::describe(r.failure).find("NOTICE.TXT"), std::string::npos)
      << msgbase::describe(r.failure);
  EXPECT_EQ(testing_support::read_file(base_ + ".SDA"), sda);
}

// ---------------------------------------------------------------- mbtool

TEST(MbtoolPostSet, ReplacesOnlyWhenAskedAndRefusesBadAssignments) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, testing_support::BaseShape{});
  const std::string text = "Hello {name}, {what} = {x}{name}; {other} {name";
  testing_support::write_text(dir.file("BODY.TXT"), text);
  const std::vector<std::string> post = {
      MBTOOL_BIN,    "post",      base,     "--to",   "Ann",
      "--to-number", "5",         "--from", "Bob",    "--from-number",
      "6",           "--subject", "Hi",     "--body", dir.file("BODY.TXT")};
  struct Case {
    std::vector<std::string> sets;
    std::string expected;
  };
  const Case cases[] = {
      {{}, text},  // off by default: the text as it stands
      {{"--set", "name=Ann", "--set=what=a=b", "--set", "x="},
       "Hello Ann, a=b = Ann; {other} {name"},
      {{"--set", "name=first", "--set", "name={what}", "--set", "what=W"},
       "Hello {what}, W = {x}{what}; {other} {name"},  // a later NAME wins; values not rescanned
      {{"--set", "nothing=here"}, text},
  };
  size_t position = 0;
  for (const Case& c : cases) {
    std::vector<std::string> argv = post;
    argv.insert(argv.end(), c.sets.begin(), c.sets.end());
    const testing_support::RunResult r = testing_support::run_program(argv, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(position + 1) + "\n");
    const testing_support::StoredMessage m = testing_support::read_stored_message(base, position++);
    EXPECT_EQ(m.text(), c.expected);
    EXPECT_TRUE(m.prefix_and_fill_zero());
  }
  // Standard input is spooled and substituted alike.
  std::vector<std::string> argv(post.begin(), post.end() - 2);
  argv.insert(argv.end(), {"--set", "name=Stdin"});
  const testing_support::RunResult piped = testing_support::run_program(argv, dir.path(), {}, text);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(testing_support::read_stored_message(base, position++).text(),
            "Hello Stdin, {what} = {x}Stdin; {other} {name");

  const testing_support::Bytes shd = testing_support::read_file(base + ".SHD");
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--set"},
                                              {"--set", "name"},
                                              {"--set", "=v"},
                                              {"--set", "a{b=v"},
                                              {"--set=" + std::string(65, 'n') + "=v"}}) {
    std::vector<std::string> args = post;
    args.insert(args.end(), bad.begin(), bad.end());
    const testing_support::RunResult r = testing_support::run_program(args, dir.path());
    EXPECT_EQ(r.status, 2) << bad.back();
    EXPECT_NE(r.err.find("--set"), std::string::npos) << r.err;
  }
  EXPECT_EQ(testing_support::read_file(base + ".SHD"), shd);  // nothing posted
}

// --set converts NAME and VALUE from UTF-8 to code page 437, as --to and
// --subject are, so the text reads back as given; --raw-set keeps the bytes.
TEST(MbtoolPostSet, ValuesAreConvertedToCodePage437UnlessRaw) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  testing_support::build_base(base, testing_support::BaseShape{});
  testing_support::write_text(dir.file("BODY.TXT"), "Hallo {name} {n\x94}!");  // {nö} in 437
  const std::vector<std::string> post = {
      MBTOOL_BIN,    "post",      base,     "--to",   "J\xC3\xB6rg",
      "--to-number", "5",         "--from", "Bob",    "--from-number",
      "6",           "--subject", "Hi",     "--body", dir.file("BODY.TXT")};
  struct Case {
    std::vector<std::string> sets;
    std::string stored;  // the text's bytes in the base
  };
  const Case cases[] = {
      {{"--set", "name=J\xC3\xB6rg"}, "Hallo J\x94rg {n\x94}!"},
      {{"--set=n\xC3\xB6=\xC3\xA9t\xC3\xA9"}, "Hallo {name} \x82t\x82!"},
      {{"--raw-set", "name=J\xC3\xB6rg"}, "Hallo J\xC3\xB6rg {n\x94}!"},
      {{"--raw-set", "name=raw", "--set", "name=\xC3\xBC"}, "Hallo \x81 {n\x94}!"},  // later wins
  };
  size_t position = 0;
  for (const Case& c : cases) {
    std::vector<std::string> argv = post;
    argv.insert(argv.end(), c.sets.begin(), c.sets.end());
    const testing_support::RunResult r = testing_support::run_program(argv, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const testing_support::StoredMessage m = testing_support::read_stored_message(base, position++);
    EXPECT_EQ(m.text(), c.stored);
  }
  // Read back as UTF-8, the converted value is the text given.
  const testing_support::RunResult read =
      testing_support::run_program({MBTOOL_BIN, "read", base, "1", "--json"}, dir.path());
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("\"body\": \"Hallo J\xC3\xB6rg {n\xC3\xB6}!\""), std::string::npos)
      << read.out;

  // A character code page 437 lacks is a usage error; nothing is posted.
  const testing_support::Bytes sid = testing_support::read_file(base + ".SID");
  std::vector<std::string> argv = post;
  argv.insert(argv.end(), {"--set", "name=\xE2\x82\xAC"});  // the euro sign
  const testing_support::RunResult refused = testing_support::run_program(argv, dir.path());
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--set name=\xE2\x82\xAC: the text can't be written in code page 437"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(testing_support::read_file(base + ".SID"), sid);
}

}  // namespace
