// The C interface against mbtool: capi_probe (a C99 program over
// libmsgbase.so.1 alone) and capi_probe_cxx (the same file built as C++
// beside the C++ headers) list, read, open and post on bases written byte by
// byte by the test, and must give what mbtool gives on the same files: the
// same JSON, the same exit status, the same sentences.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "capi/msgbase.h"
#include "msgbase/format.h"
#include "msgbase/upkeep.h"
#include "tests/support/base_builder.h"
#include "tests/support/mbtool_run.h"
#include "tests/support/temp_dir.h"

namespace {

using json = nlohmann::json;
using testing_support::BaseShape;
using testing_support::build_base;
using testing_support::bytes_of;
using testing_support::mbtool;
using testing_support::MessageShape;
using testing_support::parsed;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::text_message;

const char* const kProbes[] = {CAPI_PROBE_BIN, CAPI_PROBE_CXX_BIN};

RunResult probe(const char* program, std::vector<std::string> args, const std::string& dir) {
  args.insert(args.begin(), program);
  return testing_support::run_program(args, dir, {"TZ=UTC"});
}

// A case's name as a test name: its letters and digits.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  }
  return name;
}

// Cases print as their names.
template <class Case>
void print_name(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The lines of a program's standard error without its "NAME: " prefix.
std::vector<std::string> sentences(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(": ");
    lines.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
  }
  return lines;
}

// A message with two text body fields around a field of another type, an
// unknown header field and a subject holding a NUL.
MessageShape message_in_pieces(uint32_t number) {
  MessageShape m;
  m.number = number;
  m.fields = {{msgbase::HF_SENDER, bytes_of("Sysop")},
              {msgbase::HF_RECIPIENT, bytes_of("Dave")},
              {0x7F, bytes_of("an unknown field")},
              {msgbase::HF_SUBJECT, bytes_of(std::string("two\0parts", 9))}};
  const std::string first = std::string(2, '\0') + "first part, ";
  const std::string other = "\x01\x02\x03\x04";
  const std::string second = std::string(2, '\0') + "second part\r\n";
  m.data_fields = {{msgbase::DF_TEXT_BODY, 0, static_cast<uint32_t>(first.size())},
                   {5, static_cast<uint32_t>(first.size()), 4},
                   {msgbase::DF_TEXT_BODY, static_cast<uint32_t>(first.size() + 4),
                    static_cast<uint32_t>(second.size())}};
  m.body = bytes_of(first + other + second);
  m.attr = 0x21;
  m.written_time = 1700000000;
  m.imported_time = 1700000100;
  m.written_zone = 0x412C;
  m.imported_zone = 0x1234;
  m.to_key = 7;
  m.from_key = 1;
  return m;
}

struct ReadingCase {
  const char* name;
  std::function<void(const std::string& base)> make;
  std::vector<std::string> numbers;  // read with `read`; "99" is never there
};

const ReadingCase kReadingCases[] = {
    {"an empty base", [](const std::string& base) { build_base(base, BaseShape{}); }, {"1"}},
    {"names and text in code page 437",
     [](const std::string& base) {
       BaseShape shape;
       shape.messages.push_back(text_message(1, "J\x94rg", "Ren\x82",
                                             "Gr\x81\xe1"
                                             "e",
                                             "line one\r\nline two\r\n\xb0\xb1\xb2"));
       shape.messages.push_back(text_message(4, "Sysop", "Alice", "Long", std::string(700, 'x')));
       build_base(base, shape);
     },
     {"1", "4", "99"}},
    {"text in several fields",
     [](const std::string& base) {
       BaseShape shape;
       shape.messages.push_back(message_in_pieces(3));
       build_base(base, shape);
     },
     {"3"}},
    {"a text field beyond the end of the data file",
     [](const std::string& base) {
       BaseShape shape;
       shape.messages.push_back(message_in_pieces(3));
       build_base(base, shape);
       testing_support::cut_file(base + ".SDT", 20);
     },
     {"3"}},
    {"a long text",
     [](const std::string& base) {
       std::string text;
       for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i) + "\r\n";
       BaseShape shape;
       shape.messages.push_back(text_message(1, "Sysop", "Bob", "Long", text));
       build_base(base, shape);
     },
     {"1"}},
    {"an unreadable header",
     [](const std::string& base) {
       BaseShape shape;
       shape.messages.push_back(text_message(1, "Sysop", "Alice", "One", "a"));
       shape.messages.push_back(text_message(2, "Sysop", "Bob", "Two", "b"));
       shape.messages.push_back(text_message(3, "Sysop", "Carol", "Three", "c"));
       build_base(base, shape);
       testing_support::set_byte(base + ".SHD", 32 + 256, 'X');
     },
     {"1", "2", "3"}},
    {"a status counting more messages than the index holds",
     [](const std::string& base) {
       BaseShape shape;
       shape.messages.push_back(text_message(1, "Sysop", "Alice", "One", "a"));
       build_base(base, shape);
       testing_support::set_u32(base + ".SHD", 12, 5);
     },
     {"1"}},
};

void PrintTo(const ReadingCase& c, std::ostream* os) {
  print_name(c, os);
}

class Reading : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(Reading, ListsAndReadsAsMbtoolDoes) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  GetParam().make(base);
  const RunResult listed = mbtool({"list", base, "--json"}, dir.path());
  std::vector<std::string> read_args = {"read", base};
  read_args.insert(read_args.end(), GetParam().numbers.begin(), GetParam().numbers.end());
  std::vector<std::string> probe_read_args = read_args;
  read_args.push_back("--json");
  const RunResult read = mbtool(read_args, dir.path());
  for (const char* program : kProbes) {
    SCOPED_TRACE(program);
    const RunResult probe_listed = probe(program, {"list", base}, dir.path());
    EXPECT_EQ(probe_listed.status, listed.status) << probe_listed.err;
    EXPECT_EQ(parsed(probe_listed), parsed(listed)) << probe_listed.out << listed.out;
    EXPECT_EQ(sentences(probe_listed.err), sentences(listed.err));

    const RunResult probe_read = probe(program, probe_read_args, dir.path());
    EXPECT_EQ(probe_read.status, read.status) << probe_read.err;
    EXPECT_EQ(parsed(probe_read), parsed(read)) << probe_read.out << read.out;
    EXPECT_EQ(sentences(probe_read.err), sentences(read.err));
  }
}

INSTANTIATE_TEST_SUITE_P(Bases, Reading, ::testing::ValuesIn(kReadingCases),
                         case_name<ReadingCase>);

struct OpenCase {
  const char* name;
  std::function<void(const std::string& base)> make;
  int code;              // of msgbase_open, read-only and read-write alike
  const char* sentence;  // in msgbase_errmsg ("" for none)
};

void sound_base(const std::string& base) {
  BaseShape shape;
  shape.messages.push_back(text_message(1, "Sysop", "Alice", "One", "a"));
  build_base(base, shape);
}

const OpenCase kOpenCases[] = {
    {"sound", sound_base, 0, ""},
    {"missing", [](const std::string&) {}, 3, ".SHD: No such file or directory"},
    {"damaged base header",
     [](const std::string& base) {
       sound_base(base);
       testing_support::set_byte(base + ".SHD", 0, 'Q');
     },
     6, ".SHD is not a message base (wrong signature)"},
    {"old version",
     [](const std::string& base) {
       sound_base(base);
       testing_support::set_u16(base + ".SHD", 4, 0x100);
     },
     6, "older than version 0x110"},
    {"part-way through a pack",
     [](const std::string& base) {
       sound_base(base);
       testing_support::set_byte(base + ".SHD", 3, 0x00);
     },
     7, "mbtool repair"},
};

void PrintTo(const OpenCase& c, std::ostream* os) {
  print_name(c, os);
}

class Opening : public ::testing::TestWithParam<OpenCase> {};

// Both modes give the code and the sentence; read-only gives the very
// sentence `mbtool list` prints.
TEST_P(Opening, GivesTheCodeAndTheSentence) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  GetParam().make(base);
  const auto before = testing_support::base_snapshot(base);
  const RunResult listed = mbtool({"list", base}, dir.path());
  for (const char* program : kProbes) {
    for (const char* mode : {"ro", "rw"}) {
      SCOPED_TRACE(std::string(program) + " " + mode);
      const RunResult opened = probe(program, {"open", base, mode}, dir.path());
      ASSERT_EQ(opened.status, 0) << opened.err;
      const size_t line_end = opened.out.find('\n');
      EXPECT_EQ(opened.out.substr(0, line_end), std::to_string(GetParam().code));
      const std::string sentence = opened.out.substr(line_end + 1);
      if (*GetParam().sentence == '\0') {
        EXPECT_EQ(sentence, "\n");
      } else {
        EXPECT_NE(sentence.find(GetParam().sentence), std::string::npos) << sentence;
        if (std::string(mode) == "ro") {
          EXPECT_EQ(std::vector<std::string>{sentence.substr(0, sentence.size() - 1)},
                    sentences(listed.err));
        }
      }
    }
  }
  EXPECT_EQ(testing_support::base_snapshot(base), before) << "an open changed a file";
}

INSTANTIATE_TEST_SUITE_P(Bases, Opening, ::testing::ValuesIn(kOpenCases), case_name<OpenCase>);

// msgbase_open_with's time-out holds already for the open's own wait: with
// the status lock held by another process, a time-out of 0 gives
// MSGBASE_BUSY naming the file held and that wait; once it is let go the open succeeds.
TEST(CapiOpenWith, TheTimeoutHoldsForTheOpen) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  sound_base(base);
  const pid_t holder = testing_support::fork_holder(
      [&] {
        const int fd = ::open((base + ".SHD").c_str(), O_RDWR);
        return fd >= 0 && testing_support::write_lock_now(fd, 0, 32);
      },
      [] { ::pause(); });
  for (const char* mode : {"ro", "rw"}) {
    const RunResult held = probe(kProbes[0], {"open-with", base, "0", mode}, dir.path());
    EXPECT_EQ(held.out.substr(0, held.out.find('\n')), std::to_string(MSGBASE_BUSY)) << mode;
    EXPECT_NE(held.out.find("MAIL.SHD: held by another program for 0 seconds"), std::string::npos)
        << held.out;
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  const RunResult free = probe(kProbes[0], {"open-with", base, "0", "rw"}, dir.path());
  EXPECT_EQ(free.out, "0\n\n");
}

// The message mbtool reads back, without the times of posting.
json posted_message(const std::string& base, const std::string& dir) {
  const RunResult read = mbtool({"read", base, "1", "--json"}, dir);
  EXPECT_EQ(read.status, 0) << read.err;
  json message = parsed(read)["messages"][0];
  message.erase("written_time");
  message.erase("imported_time");
  return message;
}

struct PostCase {
  const char* name;
  std::vector<std::string> probe_args;   // after "post BASE" / "post-fd BASE"
  std::vector<std::string> mbtool_args;  // after "post BASE"
  bool from_file;                        // the text from TEXT.TXT of the directory
};

const PostCase kPostCases[] = {
    {"texts converted and placeholders filled",
     {"J\xc3\xb6rg M\xc3\xbcller", "4711", "Sysop", "1",
      "Gr\xc3\xbc\xc3\x9f"
      "e, {NAME}",
      "Hello {NAME},\r\nyour account {WHAT}.\r\n", "NAME", "Zo\xc3\xab", "WHAT", "expires"},
     {"--to", "J\xc3\xb6rg M\xc3\xbcller", "--to-number", "4711", "--from", "Sysop",
      "--from-number", "1", "--subject",
      "Gr\xc3\xbc\xc3\x9f"
      "e, {NAME}",
      "--set", "NAME=Zo\xc3\xab", "--set", "WHAT=expires"},
     false},
    {"a text from a file",
     {"Alice", "70000", "Bob", "2", "From a file", "TEXT.TXT"},
     {"--to", "Alice", "--to-number", "70000", "--from", "Bob", "--from-number", "2", "--subject",
      "From a file"},
     true},
};

void PrintTo(const PostCase& c, std::ostream* os) {
  print_name(c, os);
}

class Posting : public ::testing::TestWithParam<PostCase> {};

// The same message posted through the C interface and by mbtool post into
// two fresh bases reads back the same (times aside), and the C interface's
// base is sound.
TEST_P(Posting, PostsWhatMbtoolPosts) {
  TempDir dir;
  const std::string ours = dir.file("OURS");
  const std::string theirs = dir.file("THEIRS");
  const std::string text = "Line one\r\nline two \xb0\r\n" + std::string(1000, 'z');
  testing_support::write_text(dir.file("TEXT.TXT"), text);
  for (const char* program : kProbes) {
    SCOPED_TRACE(program);
    ASSERT_EQ(probe(program, {"create", ours, "force"}, dir.path()).status, 0);
    ASSERT_EQ(mbtool({"create", theirs, "--force", "--limits", "1,2,3"}, dir.path()).status, 0);
    std::vector<std::string> args = {GetParam().from_file ? "post-fd" : "post", ours};
    args.insert(args.end(), GetParam().probe_args.begin(), GetParam().probe_args.end());
    if (GetParam().from_file) args.back() = dir.file("TEXT.TXT");
    const RunResult posted = probe(program, args, dir.path());
    ASSERT_EQ(posted.status, 0) << posted.err;
    EXPECT_EQ(posted.out, "1\n");

    std::vector<std::string> theirs_args = {"post", theirs};
    theirs_args.insert(theirs_args.end(), GetParam().mbtool_args.begin(),
                       GetParam().mbtool_args.end());
    if (GetParam().from_file) {
      theirs_args.push_back("--body");
      theirs_args.push_back(dir.file("TEXT.TXT"));
      ASSERT_EQ(mbtool(theirs_args, dir.path()).status, 0);
    } else {
      // The text as the probe posts it, on standard input.
      const std::string body = GetParam().probe_args[5];
      theirs_args.insert(theirs_args.begin(), MBTOOL_BIN);
      ASSERT_EQ(testing_support::run_program(theirs_args, dir.path(), {"TZ=UTC"}, body).status, 0);
    }

    EXPECT_EQ(posted_message(ours, dir.path()), posted_message(theirs, dir.path()));
    EXPECT_EQ(parsed(mbtool({"list", ours, "--json"}, dir.path()))["status"],
              parsed(mbtool({"list", theirs, "--json"}, dir.path()))["status"]);
    const RunResult checked = mbtool({"check", ours}, dir.path());
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, Posting, ::testing::ValuesIn(kPostCases), case_name<PostCase>);

struct ExtraFieldCase {
  const char* name;
  std::vector<std::string> fields;  // +TYPE=DATA or +TYPE*LENGTH arguments of the probe
  int status;
  json after_subject;    // the header fields after the five, as `mbtool read --json` shows
  const char* sentence;  // in standard error when refused
};

const ExtraFieldCase kExtraFieldCases[] = {
    {"two fields after the subject",
     {"+32512=seen-by 1", "+32513="},
     0,
     json::array({{{"type", 32512}, {"data", "seen-by 1"}}, {{"type", 32513}, {"data", ""}}}),
     ""},
    {"a field longer than 65535 bytes",
     {"+32512*65536"},
     1,
     json::array(),
     "extra field 0 is longer than 65,535 bytes"},
    {"fields too long together for one header",
     {"+32512*40000", "+32513*40000"},
     1,
     json::array(),
     "too long for one header"},
};

void PrintTo(const ExtraFieldCase& c, std::ostream* os) {
  print_name(c, os);
}

class ExtraFields : public ::testing::TestWithParam<ExtraFieldCase> {};

// Extra header fields follow the subject in their order; a field or header
// too long is refused before anything is written.
TEST_P(ExtraFields, FollowTheSubjectOrAreRefused) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  ASSERT_EQ(probe(kProbes[0], {"create", base, "force"}, dir.path()).status, 0);
  const auto before = testing_support::base_snapshot(base);
  std::vector<std::string> args = {"post", base, "Alice", "2", "Sysop", "1", "Fields", "Text."};
  args.insert(args.end(), GetParam().fields.begin(), GetParam().fields.end());
  const RunResult posted = probe(kProbes[0], args, dir.path());
  EXPECT_EQ(posted.status, GetParam().status) << posted.err;
  if (GetParam().status != 0) {
    EXPECT_NE(posted.err.find(GetParam().sentence), std::string::npos) << posted.err;
    EXPECT_EQ(testing_support::base_snapshot(base), before);
    return;
  }
  const json fields = posted_message(base, dir.path())["fields"];
  ASSERT_EQ(fields.size(), 5 + GetParam().after_subject.size()) << fields;
  EXPECT_EQ(fields[4]["type"], msgbase::HF_SUBJECT);
  for (size_t i = 0; i < GetParam().after_subject.size(); ++i) {
    EXPECT_EQ(fields[5 + i], GetParam().after_subject[i]);
  }
  EXPECT_EQ(mbtool({"check", base}, dir.path()).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Posts, ExtraFields, ::testing::ValuesIn(kExtraFieldCases),
                         case_name<ExtraFieldCase>);

// Create refuses to empty a base with messages unless forced, and changes
// nothing when it refuses.
TEST(CapiCreate, EmptiesABaseOnlyWhenForced) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  sound_base(base);
  const auto before = testing_support::base_snapshot(base);
  for (const char* program : kProbes) {
    SCOPED_TRACE(program);
    const RunResult refused = probe(program, {"create", base}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("not creating a base at " + base + ": " + base + ".SHD, " + base +
                               ".SDT, " + base + ".SID, " + base + ".SDA and " + base +
                               ".SHA exist and are not empty"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(testing_support::base_snapshot(base), before);
  }
  ASSERT_EQ(probe(kProbes[0], {"create", base, "force"}, dir.path()).status, 0);
  const json status = parsed(mbtool({"list", base, "--json"}, dir.path()))["status"];
  EXPECT_EQ(status["message_count"], 0);
  EXPECT_EQ(status["limit3"], 3);
}

// The library's version is the one mbtool --version prints.
TEST(CapiVersion, IsMbtoolsVersion) {
  TempDir dir;
  const RunResult mbtool_version = mbtool({"--version"}, dir.path());
  ASSERT_EQ(mbtool_version.status, 0);
  for (const char* program : kProbes) {
    EXPECT_EQ("mbtool " + probe(program, {"version"}, dir.path()).out, mbtool_version.out);
  }
}

// ----------------------------------------------------------------- upkeep

// Bases for the upkeep operations, each made at `base`.
struct UpkeepBase {
  const char* name;
  std::function<void(const std::string& base)> make;
};

// Three messages with free blocks between them, so that pack has space to
// give back and purge something to choose from.
void base_with_holes(const std::string& base) {
  BaseShape shape;
  shape.messages.push_back(text_message(1, "Sysop", "J\x94rg", "Welcome", "first\r\n"));
  shape.messages.push_back(text_message(2, "Sysop", "Alice", "Expiry", std::string(600, 'a')));
  shape.messages.push_back(text_message(5, "Bob", "Alice", "Expiry", "third\r\n"));
  const uint32_t data_blocks[] = {0, 3, 7}, header_blocks[] = {0, 2, 5};
  for (size_t i = 0; i < 3; ++i) {
    MessageShape& m = shape.messages[i];
    m.data_block = data_blocks[i];
    m.header_block = header_blocks[i];
    m.imported_time = m.written_time = 1700000000 + static_cast<uint32_t>(i) * 86400;
    m.to_key = static_cast<uint16_t>(7 + i % 2);
  }
  shape.extra_data_entries = 2;
  build_base(base, shape);
}

const UpkeepBase kUpkeepBases[] = {
    {"sound with holes", base_with_holes},
    {"a leaked data block",
     [](const std::string& base) {
       base_with_holes(base);
       testing_support::append_bytes(base + ".SDA", {1, 0});
     }},
    {"last number below the numbers",
     [](const std::string& base) {
       base_with_holes(base);
       testing_support::set_u32(base + ".SHD", 8, 1);
     }},
    {"a status counting past the index",
     [](const std::string& base) {
       base_with_holes(base);
       testing_support::set_u32(base + ".SHD", 12, 4);
     }},
};

// An operation as mbtool runs it and as capi_probe runs it; BASE and DEST
// stand for the paths.
struct UpkeepOperation {
  const char* name;
  std::vector<std::string> mbtool_args;
  std::vector<std::string> probe_args;
};

const UpkeepOperation kUpkeepOperations[] = {
    {"check", {"check", "--json", "BASE"}, {"check", "BASE"}},
    {"info", {"info", "--json", "BASE"}, {"info", "BASE"}},
    {"repair dry run", {"repair", "--dry-run", "--json", "BASE"}, {"repair", "BASE", "--dry-run"}},
    {"repair idle", {"repair", "--idle", "--json", "BASE"}, {"repair", "BASE", "--idle"}},
    {"backup", {"backup", "--json", "BASE", "DEST"}, {"backup", "BASE", "DEST"}},
    {"purge keeping the newest",
     {"purge", "--json", "--keep-newest", "1", "BASE"},
     {"purge", "BASE", "--keep-newest", "1"}},
    {"purge by key and subject, dry run",
     {"purge", "--json", "--dry-run", "--to-key", "7", "--subject", "Expiry", "--older-than", "1",
      "BASE"},
     {"purge", "BASE", "--dry-run", "--to-key", "7", "--subject", "Expiry", "--older-than", "1"}},
    {"purge by number alone, some absent",
     {"purge", "--json", "--number", "2", "--number", "4-6", "BASE"},
     {"purge", "BASE", "--number", "2", "--number", "4-6"}},
    {"purge by number and age with keep rules",
     {"purge", "--json", "--number", "1-5", "--older-than", "1", "--keep-from", "Bob", "--keep-to",
      "J\u00f6rg", "--keep-subject", "Nothing", "BASE"},
     {"purge", "BASE", "--number", "1-5", "--older-than", "1", "--keep-from", "Bob", "--keep-to",
      "J\u00f6rg", "--keep-subject", "Nothing"}},
    {"pack", {"pack", "--json", "BASE"}, {"pack", "BASE"}},
    {"pack dry run", {"pack", "--dry-run", "--json", "BASE"}, {"pack", "BASE", "--dry-run"}},
};

std::vector<std::string> with_paths(std::vector<std::string> args, const std::string& base,
                                    const std::string& dest) {
  for (std::string& a : args) {
    if (a == "BASE") a = base;
    if (a == "DEST") a = dest;
  }
  return args;
}

// mbtool's JSON without what differs from run to run (backup's timings,
// purge's local dates).
json steady(json doc) {
  if (!doc.is_object()) return doc;
  for (const char* key :
       {"longest_hold_ms", "holds", "attempts", "oldest_imported_date", "newest_imported_date"}) {
    doc.erase(key);
  }
  if (doc.contains("removed")) {
    for (json& m : doc["removed"]) m.erase("date");
  }
  return doc;
}

// The lines of standard error as sentences, without the probe's "code N".
std::vector<std::string> error_sentences(const std::string& err) {
  std::vector<std::string> lines = sentences(err);
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("code ", 0) == 0; }),
              lines.end());
  return lines;
}

// The items of a check as the probe prints them in full.
json item_rows(const std::vector<msgbase::CheckItem>& items) {
  json rows = json::array();
  for (const msgbase::CheckItem& i : items) {
    rows.push_back({static_cast<int>(i.kind), i.code, i.mendable ? 1 : 0, i.position, i.number,
                    i.other_position, i.other_number, i.first, i.last});
  }
  return rows;
}

using UpkeepCase = std::tuple<UpkeepBase, UpkeepOperation>;

class Upkeep : public ::testing::TestWithParam<UpkeepCase> {};

// On identical copies of a base, the operation through the C interface and
// mbtool's command give the same document, exit status and sentences, and
// leave the same files, byte for byte (the base's and backup's copy's).
// The items carry check's codes and numbers: all of them for check, the
// damage for a refusing purge or pack.
TEST_P(Upkeep, DoesWhatMbtoolDoes) {
  const auto& [shape, operation] = GetParam();
  TempDir ours_dir, theirs_dir, check_dir;
  const std::string ours = ours_dir.file("MAIL"), theirs = theirs_dir.file("MAIL");
  shape.make(ours);
  shape.make(theirs);
  shape.make(check_dir.file("MAIL"));
  msgbase::CheckResult checked;
  ASSERT_EQ(msgbase::check_base(check_dir.file("MAIL"), msgbase::CheckOptions{}, checked),
            msgbase::UPKEEP_OK);

  // Relative paths, so that the sentences are the same in both directories.
  const RunResult mb = mbtool(with_paths(operation.mbtool_args, "MAIL", "COPY"), theirs_dir.path());
  const RunResult pr =
      probe(kProbes[0], with_paths(operation.probe_args, "MAIL", "COPY"), ours_dir.path());
  EXPECT_EQ(pr.status, mb.status) << pr.out << pr.err << mb.out << mb.err;
  // mbtool lists the copy's damage above its last line; the C interface in
  // the report.
  std::vector<std::string> mb_sentences = error_sentences(mb.err);
  for (std::string& line : mb_sentences) {
    const size_t above = line.find("listed above");
    if (above != std::string::npos) line.replace(above, 12, "listed in the report");
  }
  EXPECT_EQ(error_sentences(pr.err), mb_sentences);
  json ours_doc = parsed(pr);
  const json items = ours_doc["items"];
  ours_doc.erase("items");
  ours_doc.erase("progress");
  if (operation.probe_args[0] == "check") ours_doc.erase("messages");
  if (mb.out.empty()) {
    EXPECT_EQ(ours_doc, json::object()) << pr.out;
  } else {
    EXPECT_EQ(ours_doc, steady(parsed(mb)));
  }
  if (operation.probe_args[0] == "check" || operation.probe_args[0] == "info") {
    EXPECT_EQ(items, item_rows(checked.items));
  } else if (pr.status == 1 && checked.damaged() && operation.probe_args[0] != "backup") {
    std::vector<msgbase::CheckItem> damage;
    for (const msgbase::CheckItem& i : checked.items) {
      if (i.kind == msgbase::CheckKind::damage) damage.push_back(i);
    }
    EXPECT_EQ(items, item_rows(damage));
  }
  EXPECT_EQ(testing_support::base_snapshot(ours), testing_support::base_snapshot(theirs));
  EXPECT_EQ(testing_support::base_snapshot(ours_dir.file("COPY")),
            testing_support::base_snapshot(theirs_dir.file("COPY")));
}

std::string upkeep_case_name(const ::testing::TestParamInfo<UpkeepCase>& info) {
  std::string name;
  for (const char* c : {std::get<0>(info.param).name, " on ", std::get<1>(info.param).name}) {
    for (; *c; ++c) {
      if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      if (*c == ' ') name += '_';
    }
  }
  return name;
}

void PrintTo(const UpkeepCase& c, std::ostream* os) {
  *os << std::get<1>(c).name << " on " << std::get<0>(c).name;
}

INSTANTIATE_TEST_SUITE_P(Bases, Upkeep,
                         ::testing::Combine(::testing::ValuesIn(kUpkeepBases),
                                            ::testing::ValuesIn(kUpkeepOperations)),
                         upkeep_case_name);

// Kept copies and restores through the C interface and mbtool's commands.
// Each directory holds MAIL (a base with holes) and COPY (the same base with
// its status counting two messages: a sound copy, with a leak, that lacks
// message 5) and, for a damaged copy, DAMAGED.
struct CopyCase {
  const char* name;
  std::vector<std::string> mbtool_args;
  std::vector<std::string> probe_args;
};

const CopyCase kCopyCases[] = {
    {"kept copy",
     {"backup", "--json", "--keep", "1", "MAIL", "kept/"},
     {"backup-kept", "MAIL", "kept/", "--keep", "1"}},
    {"kept copy into no directory",
     {"backup", "--json", "MAIL", "none/"},
     {"backup-kept", "MAIL", "none/"}},
    {"kept copy of a damaged base",
     {"backup", "--json", "DAMAGED", "kept/"},
     {"backup-kept", "DAMAGED", "kept/"}},
    {"restore",
     {"restore", "--json", "--discard", "COPY", "MAIL"},
     {"restore", "MAIL", "COPY", "--discard"}},
    {"restore keeping the replaced files",
     {"restore", "--json", "COPY", "MAIL"},
     {"restore", "MAIL", "COPY"}},
    {"restore dry run",
     {"restore", "--json", "--dry-run", "COPY", "MAIL"},
     {"restore", "MAIL", "COPY", "--dry-run"}},
    {"restore from a damaged copy",
     {"restore", "--json", "DAMAGED", "MAIL"},
     {"restore", "MAIL", "DAMAGED"}},
    {"restore from the base itself",
     {"restore", "--json", "MAIL", "MAIL"},
     {"restore", "MAIL", "MAIL"}},
    {"restore from no copy", {"restore", "--json", "NONE", "MAIL"}, {"restore", "MAIL", "NONE"}},
};

void PrintTo(const CopyCase& c, std::ostream* os) {
  print_name(c, os);
}

// The times in the names of kept and replaced copies, which differ by run.
std::string unstamped(const std::string& text) {
  static const std::regex stamp("-(replaced-)?[0-9]{8}-[0-9]{6}Z");
  return std::regex_replace(text, stamp, "-$1X");
}

// `text` with each `dir` in it as DIR.
std::string without_directory(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "DIR");
  return text;
}

// Every file under `dir` by its name (unstamped), its bytes with the
// directory's own path (a copy's recorded origin) as DIR.
std::map<std::string, std::string> files_under(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    files[unstamped(std::filesystem::relative(entry.path(), dir).string())] =
        without_directory(testing_support::read_text(entry.path().string()), dir);
  }
  return files;
}

class Copies : public ::testing::TestWithParam<CopyCase> {};

// On identical directories, the C call and mbtool's command give the same
// document (the free space aside), exit status and sentences, and leave the
// same files.
TEST_P(Copies, DoWhatMbtoolDoes) {
  TempDir ours_dir, theirs_dir;
  for (const TempDir* dir : {&ours_dir, &theirs_dir}) {
    base_with_holes(dir->file("MAIL"));
    base_with_holes(dir->file("COPY"));
    testing_support::set_u32(dir->file("COPY") + ".SHD", 12, 2);
    base_with_holes(dir->file("DAMAGED"));
    testing_support::set_u32(dir->file("DAMAGED") + ".SHD", 8, 1);
    std::filesystem::create_directory(dir->file("kept"));
  }
  const RunResult mb = mbtool(GetParam().mbtool_args, theirs_dir.path());
  const RunResult pr = probe(kProbes[0], GetParam().probe_args, ours_dir.path());
  EXPECT_EQ(pr.status, mb.status) << pr.out << pr.err << mb.out << mb.err;
  std::vector<std::string> mb_sentences = error_sentences(mb.err);
  for (std::string& line : mb_sentences) {
    const size_t above = line.find("listed above");
    if (above != std::string::npos) line.replace(above, 12, "listed in the report");
  }
  std::vector<std::string> pr_sentences = error_sentences(pr.err);
  for (auto* lines : {&mb_sentences, &pr_sentences}) {
    for (std::string& line : *lines) line = unstamped(line);
  }
  EXPECT_EQ(pr_sentences, mb_sentences);
  const auto steady_copy = [](const json& doc, const std::string& dir) {
    json steadied = steady(json::parse(unstamped(without_directory(doc.dump(), dir))));
    if (steadied.is_object()) {
      for (const char* key : {"bytes_free", "items", "progress"}) steadied.erase(key);
    }
    return steadied;
  };
  if (mb.out.empty()) {
    EXPECT_EQ(steady_copy(parsed(pr), ours_dir.path()), json::object()) << pr.out;
  } else {
    EXPECT_EQ(steady_copy(parsed(pr), ours_dir.path()), steady_copy(parsed(mb), theirs_dir.path()));
  }
  EXPECT_EQ(files_under(ours_dir.path()), files_under(theirs_dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Cases, Copies, ::testing::ValuesIn(kCopyCases), case_name<CopyCase>);

struct ProgressCase {
  const char* name;
  std::vector<std::string> probe_args;  // BASE and DEST stand for the paths
  uint32_t phases;                      // bits of the phases reported
};

const ProgressCase kProgressCases[] = {
    {"check", {"check", "BASE"}, 1u << MSGBASE_PHASE_CHECK},
    {"repair", {"repair", "BASE", "--idle"}, 1u << MSGBASE_PHASE_CHECK},
    {"backup",
     {"backup", "BASE", "DEST"},
     1u << MSGBASE_PHASE_BACKUP_COPY | 1u << MSGBASE_PHASE_BACKUP_VERIFY},
    {"purge",
     {"purge", "BASE", "--keep-newest", "1"},
     1u << MSGBASE_PHASE_CHECK | 1u << MSGBASE_PHASE_PURGE_SELECT |
         1u << MSGBASE_PHASE_PURGE_JOURNAL},
    {"pack",
     {"pack", "BASE"},
     1u << MSGBASE_PHASE_CHECK | 1u << MSGBASE_PHASE_PACK_PLAN | 1u << MSGBASE_PHASE_PACK_JOURNAL},
};

void PrintTo(const ProgressCase& c, std::ostream* os) {
  print_name(c, os);
}

class UpkeepProgress : public ::testing::TestWithParam<ProgressCase> {};

// The callback hears of each phase, done never past total; asking to stop
// at its first call gives MSGBASE_STOPPED with a sentence, leaves the base
// as it was (byte for byte), no copy behind, and a base that checks clean.
TEST_P(UpkeepProgress, ReportsPhasesAndStopsSafely) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  base_with_holes(base);
  const auto before = testing_support::base_snapshot(base);
  const std::vector<std::string> args = with_paths(GetParam().probe_args, "MAIL", "COPY");

  std::vector<std::string> stopping = args;
  stopping.insert(stopping.end(), {"--stop-at", "1"});
  const RunResult stopped = probe(kProbes[0], stopping, dir.path());
  EXPECT_EQ(stopped.status, 1) << stopped.out;
  EXPECT_NE(stopped.err.find("code " + std::to_string(MSGBASE_STOPPED)), std::string::npos)
      << stopped.err;
  EXPECT_NE(stopped.err.find("as the progress callback asked"), std::string::npos) << stopped.err;
  EXPECT_EQ(parsed(stopped)["progress"]["calls"], 1);
  EXPECT_EQ(testing_support::base_snapshot(base), before);
  EXPECT_TRUE(testing_support::base_snapshot(dir.file("COPY")).empty());
  EXPECT_EQ(mbtool({"check", "MAIL"}, dir.path()).status, 0);

  const RunResult done = probe(kProbes[0], args, dir.path());
  ASSERT_EQ(done.status, 0) << done.err;
  const json progress = parsed(done)["progress"];
  EXPECT_EQ(progress["phases"], GetParam().phases);
  EXPECT_GE(progress["calls"], 2);  // at least a start and an end
  EXPECT_EQ(progress["ordered"], true);
}

INSTANTIATE_TEST_SUITE_P(Operations, UpkeepProgress, ::testing::ValuesIn(kProgressCases),
                         case_name<ProgressCase>);

// Calls made wrongly give their codes and never crash: NULL handles and
// arguments, a failed open's handle, structures too small, a base closed
// under its cursor and message (the probe lists each call that went wrong).
TEST(CapiMisuse, GivesCodesNotCrashes) {
  TempDir dir;
  const std::string base = dir.file("MAIL");
  sound_base(base);
  for (const char* program : kProbes) {
    SCOPED_TRACE(program);
    const RunResult r = probe(program, {"misuse", base}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
