// The C interface against mbtool: capi_probe (a C99 program over
// libmsgbase.so.1 alone) and capi_probe_cxx (the same file built as C++
// beside the C++ headers) list, read, open and post on bases written byte by
// byte by the test, and must give what mbtool gives on the same files: the
// same JSON, the same exit status, the same sentences.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "msgbase/format.h"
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
