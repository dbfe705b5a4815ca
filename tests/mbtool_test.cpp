// mbtool end to end: the real binary on bases written by the library (through
// mbtool post) or byte by byte by the base builder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dunmark_version.h"
#include "msgbase/msgbase.h"
#include "msgbase/post.h"
#include "platform/file.h"
#include "platform/syscalls.h"
#include "tests/support/base_builder.h"
#include "tests/support/faults.h"
#include "tests/support/mbtool_run.h"
#include "tests/support/temp_dir.h"
#include "tools/commands.h"

namespace {

using nlohmann::json;
using testing_support::base_file;
using testing_support::BaseShape;
using testing_support::Bytes;
using testing_support::bytes_of;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::sound_base;
using testing_support::TempDir;
using testing_support::text_message;

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives entries in no set order, and the tests compare two of these lists
  // with ==. Sorting both is what makes a difference mean a file added, removed or renamed.
  std::sort(names.begin(), names.end());
  return names;
}

// The fixture gives a test its own directory and the path of a base in it, but creates no base: a
// test runs mbtool create, calls build_base, or leaves the base missing on purpose. The helpers
// here start the program as a child process; some tests further down call the command functions in
// this process instead, where system calls can be replaced.
class MbtoolTest : public ::testing::Test {
 protected:
  // The child runs with the test directory as its working directory, so a relative name such as
  // body.txt or MAIL means a file there. TZ=UTC fixes the times that list prints, whatever zone
  // the host uses. The input text becomes the child's standard input.
  RunResult mbtool(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), MBTOOL_BIN);
    return testing_support::run_program(args, dir_.path(), {"TZ=UTC"}, input);
  }

  // Posts a message with mbtool post; returns its number.
  uint32_t post(const std::string& to, const std::string& to_number, const std::string& from,
                const std::string& subject, const std::string& body) {
    // Without --body the program takes the text from standard input, which is how body gets in. It
    // prints the new number and a newline, for example "2\n", and stoul stops at the newline. When
    // a post fails, the EXPECT records the error text first; stoul then throws on output that
    // holds no number, which ends the test.
    const RunResult r = mbtool({"post", base_, "--to", to, "--to-number", to_number, "--from", from,
                                "--from-number", "1", "--subject", subject},
                               body);
    EXPECT_EQ(r.status, 0) << r.err;
    return static_cast<uint32_t>(std::stoul(r.out));
  }

  json parsed(const RunResult& r) {
    // A parse error becomes a test failure that shows the output which was no JSON; an exception
    // leaving the helper would report the parser's complaint without it. The caller then gets a
    // null value.
    try {
      return json::parse(r.out);
    } catch (const json::exception& e) {
      ADD_FAILURE() << "not JSON: " << e.what() << "\n" << r.out;
      return json();
    }
  }

  std::string file(const std::string& ext) const { return base_file(base_, ext); }

  // Must stay declared before base_: members are initialised in the order of their declaration,
  // and base_ takes its path from this directory.
  TempDir dir_;
  std::string base_ = dir_.file("MAIL");
};

// ---------------------------------------------------------------- create

TEST_F(MbtoolTest, CreateWritesTheStatusRegionOfANewBase) {
  // The three limits differ so that a mix-up would show. 70000 does not fit into 16 bits and
  // proves that the second limit is stored in 32: 70000 is 0x11170, which gives the bytes 70 11 01
  // 00, lowest first. The third limit takes two bytes, followed by two reserved ones.
  const RunResult r = mbtool({"create", base_, "--limits", "5,70000,7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The base header takes 8 bytes and the status region 24, so header_base is 32, the first byte
  // behind both. last_number lies at offset 8 and message_count at offset 12; later tests patch
  // these two offsets directly.
  const Bytes expected = {'S',  'M',  'B',  0x1A, 0x10, 0x01, 32, 0,   // base header
                          0,    0,    0,    0,    0,    0,    0,  0,   // last_number, message_count
                          32,   0,    0,    0,    5,    0,    0,  0,   // header_base, limit1
                          0x70, 0x11, 0x01, 0,    7,    0,    0,  0};  // limit2, limit3, reserved
  EXPECT_EQ(read_file(file("SHD")), expected);
  EXPECT_TRUE(testing_support::file_exists(file("SDT")));
  EXPECT_TRUE(read_file(file("SID")).empty());
  // Create makes no allocation table. The tests of refused posts rely on this: after a create, a
  // missing SDA means that no data block was reserved.
  EXPECT_FALSE(testing_support::file_exists(file("SDA")));
}

TEST_F(MbtoolTest, CreateRefusesToEmptyABaseWithMessagesUnlessForced) {
  ASSERT_EQ(mbtool({"create", base_}).status, 0);
  post("Alice", "2", "Sysop", "Hello", "text");
  // Kept to compare byte by byte after the refusal: create must decide before it writes, since a
  // status rewritten first would already have lost the message count.
  const Bytes shd = read_file(file("SHD"));

  RunResult r = mbtool({"create", file("shd")});  // a file name of the base works too
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds 1 message "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(file("SHD")), shd);

  // An index with entries counts as messages even when the status says none.
  testing_support::set_u32(file("SHD"), 12, 0);
  // Offset 12 is message_count. It is now 0, but the entry of the message posted above is still in
  // the index, so create without --force has to refuse again.
  EXPECT_EQ(mbtool({"create", base_}).status, 1);

  // Forcing brings the files back to the state of a new base: the header file shrinks to the 32
  // bytes of header and status, the index and the texts are emptied, and the tables that the post
  // had made are removed, not just emptied.
  r = mbtool({"create", base_, "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(file("SHD")).size(), 32u);
  EXPECT_TRUE(read_file(file("SDT")).empty());
  EXPECT_TRUE(read_file(file("SID")).empty());
  EXPECT_FALSE(testing_support::file_exists(file("SDA")));
  EXPECT_FALSE(testing_support::file_exists(file("SHA")));
}

TEST_F(MbtoolTest, CreateLeavesAFileThatIsNoBaseAlone) {
  // The text is 45 bytes long, more than the 32 of a base's header and status, so its length does
  // not give it away; its content has to. --force covers emptying a base, not overwriting a file
  // of another kind.
  testing_support::write_text(file("SHD"), "this is not a message base at all, not at all");
  const RunResult r = mbtool({"create", base_, "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("MAIL.SHD"), std::string::npos) << r.err;
  EXPECT_EQ(testing_support::read_text(file("SHD")),
            "this is not a message base at all, not at all");
}

// Without --force, create leaves every file that is there and not empty as
// it is, base or not, and makes no file when it refuses.
TEST_F(MbtoolTest, CreateWithoutForceNeverClobbers) {
  // A case lists the files to put in place before create runs, and a part of the error expected.
  // The content serves twice: it is written before the run and compared after it.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> files;  // extension, content
    const char* says;
  };
  const std::string base_region(32, '\0');
  // The errors name just the files that stand in the way: in the case "tables" the SHD is there
  // but empty, so the sentence speaks of SDA and SHA alone. The lower-case case expects the name
  // as it is on disk, MAIL.shd, which also shows that create finds a base's files whatever the
  // case of their extension.
  const Case cases[] = {
      {"not a base", {{"SHD", "this is not a message base at all, not at all"}}, "MAIL.SHD exists"},
      {"short", {{"SHD", "SMB"}}, "MAIL.SHD exists and is not empty"},
      {"data alone", {{"SDT", "text of a message"}}, "MAIL.SDT exists and is not empty"},
      {"history alone", {{"SCH", "1234"}}, "MAIL.SCH exists"},
      {"tables",
       {{"SHD", ""}, {"SDA", "\x01"}, {"SHA", "\x01"}},
       "MAIL.SDA and MAIL.SHA exist and are not empty"},
      {"lower-case name", {{"shd", "xyz"}}, "MAIL.shd exists"},
  };
  for (const Case& c : cases) {
    // A directory for each case keeps the files of one case from blocking the next. The fixture's
    // mbtool() would run in dir_, so the program is started directly here.
    TempDir dir;
    const std::string base = dir.file("MAIL");
    for (const auto& [ext, content] : c.files)
      testing_support::write_text(base + "." + ext, content);
    const std::vector<std::string> before = names_in(dir.path());
    const RunResult r = testing_support::run_program({MBTOOL_BIN, "create", base}, dir.path());
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("--force"), std::string::npos) << c.name << ": " << r.err;
    // The list of names shows that the refusal made no file, not even an empty one; the loop after
    // it shows that the contents of the files already there are unchanged.
    EXPECT_EQ(names_in(dir.path()), before) << c.name;
    for (const auto& [ext, content] : c.files) {
      EXPECT_EQ(testing_support::read_text(base + "." + ext), content) << c.name << " " << ext;
    }
  }

  // A fresh base is not created again over itself; empty files are no obstacle.
  ASSERT_EQ(mbtool({"create", base_, "--limits", "1,2,3"}).status, 0);
  const Bytes shd = read_file(file("SHD"));
  EXPECT_EQ(mbtool({"create", base_}).status, 1);
  EXPECT_EQ(read_file(file("SHD")), shd);
  EXPECT_EQ(mbtool({"create", base_, "--force"}).status, 0);
  // The limits 1,2,3 given at the first create are what make this comparison work: without them
  // the forced create would write the same 32 bytes again and the test could not tell that it
  // wrote at all.
  EXPECT_NE(read_file(file("SHD")), shd);  // limits 0,0,0 now
  for (const char* ext : {"SHD", "SDT", "SID", "SDA", "SHA", "SCH"}) {
    testing_support::write_text(file(ext), "");
  }
  EXPECT_EQ(mbtool({"create", base_}).status, 0);
  EXPECT_EQ(read_file(file("SHD")).size(), 32u);
}

// ---------------------------------------------------------------- post and read

TEST_F(MbtoolTest, PostThenReadGivesBackTheTexts) {
  ASSERT_EQ(mbtool({"create", base_}).status, 0);
  testing_support::write_text(dir_.file("body.txt"), "First line\r\nSecond line\r\n");
  RunResult r =
      mbtool({"post", base_, "--to", "John Doe", "--to-number", "70000", "--from", "Sysop",
              "--from-number", "1", "--subject", "Welcome", "--body", "body.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The number is the whole of standard output, so a script can take it as it stands; the post()
  // helper depends on this.
  EXPECT_EQ(r.out, "1\n");
  // From standard input, with texts outside ASCII.
  EXPECT_EQ(post("Jörg Müller", "7", "Sysop", "Grüße", "Hallo\n"), 2u);
  // An empty body is a valid message: it still gets a number, and its data consists of the
  // two-byte prefix alone, as the length of 2 in the list below shows.
  EXPECT_EQ(post("Carol", "8", "Sysop", "Empty", ""), 3u);

  r = mbtool({"read", base_, "1", "2", "3", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = parsed(r);
  ASSERT_EQ(doc["messages"].size(), 3u);
  const json& m1 = doc["messages"][0];
  EXPECT_EQ(m1["number"], 1);
  EXPECT_EQ(m1["position"], 0);
  EXPECT_EQ(m1["to"], "John Doe");
  EXPECT_EQ(m1["to_ext"], "70000");
  // The key holds the low 16 bits of the number, while to_ext keeps all digits as text. For 70000
  // the key is 70000 - 65536 = 4464, so the key alone does not identify the recipient once numbers
  // pass 65535.
  EXPECT_EQ(m1["to_key"], 70000 & 0xFFFF);
  EXPECT_EQ(m1["from"], "Sysop");
  EXPECT_EQ(m1["from_ext"], "1");
  EXPECT_EQ(m1["from_key"], 1);
  EXPECT_EQ(m1["subject"], "Welcome");
  // "First line" with CR LF takes 12 bytes and "Second line" with CR LF 13, together 25; the other
  // 2 are the prefix stored before the text. data_length counts both, but body leaves the prefix
  // out.
  EXPECT_EQ(m1["data_length"], 2 + 25);
  EXPECT_EQ(m1["body"], "First line\r\nSecond line\r\n");  // exactly as stored
  // The comparison is of whole arrays, so the order counts too: recipient, recipient's number,
  // sender, sender's number, subject. An extra field written by post would fail here as well.
  const json fields = json::array({{{"type", 0x30}, {"data", "John Doe"}},
                                   {{"type", 0x34}, {"data", "70000"}},
                                   {{"type", 0x00}, {"data", "Sysop"}},
                                   {{"type", 0x04}, {"data", "1"}},
                                   {{"type", 0x60}, {"data", "Welcome"}}});
  EXPECT_EQ(m1["fields"], fields);
  EXPECT_EQ(doc["messages"][1]["to"], "Jörg Müller");
  EXPECT_EQ(doc["messages"][1]["subject"], "Grüße");
  EXPECT_EQ(doc["messages"][1]["body"], "Hallo\n");
  EXPECT_EQ(doc["messages"][2]["body"], "");

  // The base holds code page 437: ü is 0x81.
  const Bytes shd = read_file(file("SHD"));
  const Bytes name = {'J', 0x94, 'r', 'g', ' ', 'M', 0x81, 'l', 'l', 'e', 'r'};
  // The JSON above shows the name in UTF-8, where it came from and went back to. Searching the raw
  // header file for the code page bytes proves the conversion in between: a base that stored UTF-8
  // would pass the round trip and fail here.
  EXPECT_NE(std::search(shd.begin(), shd.end(), name.begin(), name.end()), shd.end());

  r = mbtool({"read", base_, "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The plain output ends lines in a bare LF although the stored body has CR LF; the JSON output,
  // by contrast, gives the body unchanged.
  for (const char* line :
       {"To:               John Doe\n", "To ext:           70000\n", "From:             Sysop\n",
        "Subject:          Welcome\n", "\nFirst line\nSecond line\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find('\r'), std::string::npos);

  r = mbtool({"list", base_, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json list = parsed(r);
  EXPECT_EQ(list["status"]["last_number"], 3);
  ASSERT_EQ(list["messages"].size(), 3u);
  EXPECT_EQ(list["messages"][1]["to"], "Jörg Müller");
  EXPECT_EQ(list["messages"][2]["data_length"], 2);

  EXPECT_EQ(mbtool({"check", base_}).status, 0);
}

TEST_F(MbtoolTest, ReadShowsEveryFieldAndReportsMissingNumbers) {
  BaseShape shape;
  // The arguments are number, sender, recipient, subject and body. The body holds an escape
  // sequence and a CR without LF, the two things that plain and JSON output have to treat
  // differently.
  shape.messages.push_back(text_message(4, "Sysop", "Alice", "Note", "a\x1b[1mbold\rnext"));
  // A type that read has no name for: it must appear under its number, "Field 0x7F", and not be
  // dropped.
  shape.messages[0].fields.push_back({0x7F, bytes_of("odd")});
  // The two bytes are a 16-bit number, lowest byte first: 34 12 is 0x1234, which read prints as
  // 4660.
  shape.messages[0].fields.push_back({msgbase::HF_RECIPIENT_CODE, {0x34, 0x12}});
  testing_support::build_base(base_, shape);

  // The missing number comes first on purpose: message 4 must still be printed after message 9 was
  // not found. Status 3 then says that the command ran but not everything asked for could be
  // given, as opposed to 1 for a command that could not run.
  const RunResult r = mbtool({"read", base_, "9", "4"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("message 9"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Field 0x7F:       odd\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("To code:          4660\n"), std::string::npos) << r.out;
  // Control characters are shown, not sent to the terminal; a lone CR ends a line.
  EXPECT_NE(r.out.find("a^[[1mbold\nnext\n"), std::string::npos) << r.out;
  // JSON keeps the text exactly, control characters and the lone CR escaped.
  const RunResult j = mbtool({"read", base_, "4", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(parsed(j)["messages"][0]["body"], "a\x1b[1mbold\rnext");
  EXPECT_NE(j.out.find("\"a\\u001b[1mbold\\rnext\""), std::string::npos) << j.out;
}

// A base whose numbers have run out takes no post, and the refused post
// reserves nothing: every file stays as it was.
TEST_F(MbtoolTest, PostIntoABaseWithoutNumbersLeftWritesNothing) {
  // One argument list serves the post that succeeds and the two that must not, so the patched
  // counter is the sole cause of the refusal. The name hides the fixture's post() inside this
  // test.
  const std::vector<std::string> post = {"post",   base_, "--to",          "A", "--to-number", "1",
                                         "--from", "B",   "--from-number", "2", "--subject",   "S"};
  // Reads the five files that a post writes to, so that one comparison covers a number, a header
  // block, an index entry and a data block reserved too early.
  auto files = [&] {
    std::vector<Bytes> all;
    for (const char* ext : {"SHD", "SDT", "SID", "SDA", "SHA"}) all.push_back(read_file(file(ext)));
    return all;
  };
  ASSERT_EQ(mbtool({"create", base_}).status, 0);
  // A post that succeeds first fills the files, so the comparison below is made on a base with
  // content and with its tables in place.
  ASSERT_EQ(mbtool(post, "first").status, 0);
  // The offsets are those of last_number and message_count in the SHD file. Both are 32 bits wide
  // and 4294967295 is the highest value they hold; one more would wrap to 0, so post has to check
  // each of them before it reserves anything.
  for (const auto& [offset, what] :
       {std::pair{8, "last_number is 4294967295"}, std::pair{12, "message_count is 4294967295"}}) {
    SCOPED_TRACE(what);
    const Bytes shd = read_file(file("SHD"));
    testing_support::set_u32(file("SHD"), offset, 0xFFFFFFFFu);
    const std::vector<Bytes> before = files();
    const RunResult r = mbtool(post, "refused");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(what), std::string::npos) << r.err;
    EXPECT_EQ(files(), before);
    // Puts the sound status back, so that the next pass meets one exhausted counter and not two;
    // otherwise the error could name the wrong one.
    testing_support::write_file(file("SHD"), shd);
  }
}

TEST_F(MbtoolTest, PostReportsWhatFailed) {
  // No base: nothing is created.
  RunResult r = mbtool({"post", base_, "--to", "A", "--to-number", "1", "--from", "B",
                        "--from-number", "2", "--subject", "S"},
                       "x");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("MAIL.SHD"), std::string::npos) << r.err;
  EXPECT_FALSE(testing_support::file_exists(file("SHD")));
  EXPECT_FALSE(testing_support::file_exists(file("SDT")));

  ASSERT_EQ(mbtool({"create", base_}).status, 0);
  r = mbtool({"post", base_, "--to", "A", "--to-number", "1", "--from", "B", "--from-number", "2",
              "--subject", "S", "--body", "missing.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing.txt: No such file or directory"), std::string::npos) << r.err;
  // The base exists this time and the body is what fails. The empty index shows that the body file
  // is opened before an entry is reserved; the other order would leave an entry without a message.
  EXPECT_TRUE(read_file(file("SID")).empty());

  // A body that is not a regular file is refused at once (no wait for a FIFO's
  // writer), and nothing is reserved.
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(std::filesystem::create_directory(dir_.file("dir")));
  // A FIFO, a directory and a character device. The first two are relative names in the working
  // directory. The error repeats the name as it was given, so the same string is used for the
  // option and for the text expected.
  for (const char* body : {"fifo", "dir", "/dev/null"}) {
    r = mbtool({"post", base_, "--to", "A", "--to-number", "1", "--from", "B", "--from-number", "2",
                "--subject", "S", "--body", body});
    EXPECT_EQ(r.status, 1) << body;
    EXPECT_NE(r.err.find(std::string(body) + ": not a regular file"), std::string::npos)
        << body << ": " << r.err;
  }
  EXPECT_TRUE(read_file(file("SID")).empty());
  // After a create there is no SDA yet, so its absence shows that no refused post got as far as
  // allocating data blocks.
  EXPECT_FALSE(testing_support::file_exists(file("SDA")));
}

// Names, subject and --set values are UTF-8: bytes that are no UTF-8 are
// refused as a usage error naming the option, never read as some other
// character ("\xC3\xC4" is not Ä), and so is a character code page 437
// lacks; nothing is posted.
TEST_F(MbtoolTest, PostRefusesTextThatIsNotUtf8OrNotInTheCodePage) {
  ASSERT_EQ(mbtool({"create", base_}).status, 0);
  struct Case {
    // The problem is the middle of the expected error, from the option's name on; the loop adds
    // the command in front and the hint behind and compares the whole text.
    std::string option, value, problem;
  };
  const std::string not_utf8 = ": the text is not valid UTF-8";
  const std::string outside = ": the text can't be written in code page 437";
  // In UTF-8 the byte C3 announces a second byte from 80 to BF. C4 is outside that range, so C3 C4
  // is invalid, and a C3 at the end of the text lacks its second byte. For --set the invalid bytes
  // are not echoed and the error points to --raw-set; a valid character that the code page lacks
  // is shown with the setting it came from.
  const Case cases[] = {
      {"--to", "J\xC3\xC4rg", "--to" + not_utf8},
      {"--from", "\xC3\xC4", "--from" + not_utf8},
      {"--subject", "Caf\xC3", "--subject" + not_utf8},   // cut short at the end
      {"--subject", "\xC0\xAF", "--subject" + not_utf8},  // an overlong "/"
      {"--set", "name=\xC3\xC4", "--set" + not_utf8 + " (--raw-set takes bytes as given)"},
      {"--set", "n\xC3\xC4=x", "--set" + not_utf8 + " (--raw-set takes bytes as given)"},
      {"--to", "\xE2\x82\xAC", "--to" + outside},  // the euro sign
      {"--set", "name=\xE2\x82\xAC", "--set name=\xE2\x82\xAC" + outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + c.value);
    // Starts from valid values for the required text options and lets the case replace one, so a
    // run has exactly one thing wrong with it. --set is no required option and is therefore added
    // instead of replaced.
    std::map<std::string, std::string> given = {{"--to", "A"}, {"--from", "B"}, {"--subject", "S"}};
    std::vector<std::string> args = {"post",          base_, "--to-number", "1",
                                     "--from-number", "2",   "--body",      "-"};
    if (c.option == "--set") {
      args.insert(args.end(), {"--set", c.value});
    } else {
      given[c.option] = c.value;
    }
    for (const auto& [option, value] : given) args.insert(args.end(), {option, value});
    const RunResult r = mbtool(args);
    EXPECT_EQ(r.status, 2);
    // The whole of standard error is compared, not a part, so a second complaint or a changed hint
    // would fail too. Status 2 marks a usage error; a base that can't be used gives 1.
    EXPECT_EQ(r.err,
              "mbtool: post: " + c.problem + "\nTry 'mbtool post --help' for more information.\n");
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop: the cases share one base, so a post let through by one of them
  // would show here.
  EXPECT_TRUE(read_file(file("SID")).empty());
  EXPECT_TRUE(read_file(file("SDT")).empty());
}

// The commands that write a base refuse a base (for backup: a copy) on a
// network file system before they write anything, in one sentence naming
// the file system, unless the mount keeps its locks on this host (NFS's
// local_lock=all). Readers are not refused.
TEST_F(MbtoolTest, WritersRefuseANetworkFileSystemWhoseLocksAreNotLocal) {
  // The commands run inside this process, because a mount faked here would not exist for a child.
  // Relative names would thus be looked up in the directory of the test run, so the body is given
  // by its full path, and as a file, since the test has no standard input to offer.
  testing_support::write_text(dir_.file("BODY.TXT"), "Hello");
  const std::string copy = dir_.file("copy/MAIL");
  std::filesystem::create_directory(dir_.file("copy"));
  const std::vector<std::string> posting = {
      "post", base_,           "--to", "A",         "--to-number", "1",      "--from",
      "B",    "--from-number", "2",    "--subject", "S",           "--body", dir_.file("BODY.TXT")};
  // The command functions take the arguments that follow the command's name, which is why the post
  // case skips the first element of its list. The directory is kept apart from the refusal because
  // for a backup it is the copy's directory and not that of the base.
  const struct {
    mbtool::Args args;
    int (*command)(const mbtool::Args&);
    std::string refused;  // "mbtool: " + this + ": " + the sentence
    std::string where;    // the directory named
  } cases[] = {
      {{base_, "--force"}, mbtool::cmd_create, "can't create a base at " + base_, dir_.path()},
      {mbtool::Args(posting.begin() + 1, posting.end()), mbtool::cmd_post, "can't post to " + base_,
       dir_.path()},
      {{base_}, mbtool::cmd_repair, "can't repair " + base_, dir_.path()},
      {{base_, copy}, mbtool::cmd_backup, "can't back up to " + copy, dir_.file("copy")},
  };
  const std::string why =
      " lies on a network file system (NFS), where the locks that keep the BBS and other "
      "programs from each other's changes do not hold; use a base on a local file system (or, "
      "when only this host uses the base, mount it with local_lock=all)\n";
  // Each case runs its command twice on the same mount type: first with options that do not keep
  // the locks local, where nothing may change, then with local_lock=all, where the same arguments
  // must succeed. This shows that the mount option alone decides.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    // The second run of a case changes the base or fills the copy directory, so the next case
    // begins with a new base of one message and an empty directory. For the create case that
    // message is also what a late refusal would lose.
    ASSERT_EQ(mbtool({"create", base_, "--force"}).status, 0);
    post("Alice", "2", "Sysop", "Hello", "text");
    std::filesystem::remove_all(dir_.file("copy"));
    std::filesystem::create_directory(dir_.file("copy"));
    const auto before = testing_support::base_snapshot(base_);
    int status = -1;
    // gtest allows one capture of a stream at a time, so each capture has to be fetched before the
    // next one starts, even where the text is then thrown away.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
      // The block limits the fake mount to the one call, so the snapshot and the directory check
      // that follow see the real file system again.
      testing_support::FakeMount nfs(testing_support::kNfsMagic, dir_.path(), "rw,vers=4.2");
      status = c.command(c.args);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mbtool: " + c.refused + ": " + c.where + why);
    EXPECT_EQ(status, 1);
    // Together with the empty copy directory this shows that the refusal comes before the first
    // write: neither the base nor the target of the backup has been touched.
    EXPECT_EQ(testing_support::base_snapshot(base_), before);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("copy")));
    // The same mount with its locks kept on this host.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
      testing_support::FakeMount nfs(testing_support::kNfsMagic, dir_.path(),
                                     "rw,vers=4.2,local_lock=all");
      status = c.command(c.args);
    }
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << err;
  }
  // Readers read a base on any file system.
  testing::internal::CaptureStdout();
  int status = -1;
  {
    testing_support::FakeMount nfs(testing_support::kNfsMagic, dir_.path(), "rw");
    // The options lack local_lock=all, the very case in which the writers above are refused. The
    // base is the one left by the last pass of the loop, so a sound result is expected.
    status = mbtool::cmd_check({base_});
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
}

// ---------------------------------------------------------------- list

TEST_F(MbtoolTest, ListShowsAnAlignedTableAndJson) {
  BaseShape shape;
  shape.messages.push_back(text_message(1, "Sysop", "Alice", "Hello", "0123456789"));
  shape.messages.push_back(text_message(5, "Bob Longname", "Al", "Re: Hello there", ""));
  shape.messages[0].imported_time = 1700000000;  // 2023-11-14 22:13:20 UTC
  shape.messages[1].imported_time = 1700003600;
  shape.messages[1].to_key = 3;
  // The values are last_number, message_count, header_base, the three limits and the reserved
  // word. last_number is 9 although the highest message is 5, as after messages were removed; the
  // limits differ from each other so that the JSON names can be told apart.
  shape.status = msgbase::BaseStatus{9, 2, 32, 1, 2, 3, 0};
  testing_support::build_base(base_, shape);

  RunResult r = mbtool({"list", base_});
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected text fixes the widths as well: a column is as wide as its longest entry, here
  // "Bob Longname" and "Re: Hello there". The lengths include the two-byte prefix: 10 + 2 = 12 for
  // the first message and 0 + 2 = 2 for the empty one.
  EXPECT_EQ(r.out,
            "Number  Date              From          To     Subject          Length\n"
            "     1  2023-11-14 22:13  Sysop         Alice  Hello                12\n"
            "     5  2023-11-14 23:13  Bob Longname  Al     Re: Hello there       2\n");

  r = mbtool({"list", base_, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = parsed(r);
  EXPECT_EQ(doc["status"], json({{"last_number", 9},
                                 {"message_count", 2},
                                 {"header_base", 32},
                                 {"limit1", 1},
                                 {"limit2", 2},
                                 {"limit3", 3},
                                 {"reserved", 0}}));
  ASSERT_EQ(doc["messages"].size(), 2u);
  const json& m = doc["messages"][1];
  EXPECT_EQ(m["number"], 5);
  EXPECT_EQ(m["position"], 1);
  EXPECT_EQ(m["from"], "Bob Longname");
  // The message was built without a sender's number, so the key is there with null. Programs
  // reading the JSON can count on the key and need not test for its presence.
  EXPECT_EQ(m["from_ext"], nullptr);
  EXPECT_EQ(m["to"], "Al");
  EXPECT_EQ(m["subject"], "Re: Hello there");
  EXPECT_EQ(m["to_key"], 3);
  EXPECT_EQ(m["imported_time"], 1700003600);
  EXPECT_EQ(m["data_length"], 2);
  for (const char* key : {"written_time", "from_key", "to_ext"}) EXPECT_TRUE(m.contains(key));
}

TEST_F(MbtoolTest, ListAndReadNameAnUnreadableHeader) {
  BaseShape shape;
  shape.messages.push_back(text_message(1, "Sysop", "Alice", "One", "a"));
  shape.messages.push_back(text_message(2, "Sysop", "Bob", "Two", "b"));
  shape.messages.push_back(text_message(3, "Sysop", "Carol", "Three", "c"));
  testing_support::build_base(base_, shape);
  // Header blocks are 256 bytes long and begin at offset 32, so message 2's header starts at 32 +
  // 256 = 288, the offset in the expected text. Its first byte belongs to the signature, and
  // spoiling it makes the whole header unreadable.
  testing_support::set_byte(file("SHD"), 32 + 256, 'X');

  RunResult r = mbtool({"list", base_});
  EXPECT_EQ(r.status, 3);
  // Message 3 comes after the broken one and must still be listed. The broken message keeps its
  // line, with the number 2 that the index gives, so the reader sees which one is lost.
  EXPECT_NE(r.out.find("Carol"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("     2  (header at offset 288 of MAIL.SHD can't be read: wrong signature)"),
            std::string::npos)
      << r.out;

  r = mbtool({"list", base_, "--json"});
  EXPECT_EQ(r.status, 3);
  const json doc = parsed(r);
  ASSERT_EQ(doc["messages"].size(), 3u);
  // The broken message stays in the array with an error in place of its texts, so the array still
  // has one element for each index entry and the positions do not shift.
  EXPECT_TRUE(doc["messages"][1].contains("error"));
  EXPECT_EQ(doc["messages"][2]["to"], "Carol");

  r = mbtool({"read", base_, "2", "3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("message 2"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Carol"), std::string::npos) << r.out;

  // A status that counts more entries than the index holds.
  testing_support::set_u32(file("SHD"), 12, 5);
  // The status would be 3 in any case, as message 2's header is still broken; what proves that the
  // count was checked is the sentence about 5 messages, where the index has 3 entries.
  r = mbtool({"list", base_});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("counts 5 messages"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------- check

struct CheckCase {
  // Becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits and underscores, as gtest demands.
  const char* name;
  // Changes what the builder can express, such as table contents, numbers and status; damage below
  // patches the finished files for what it can't, such as a wrong signature or a file cut short.
  // Both run in each case, in this order.
  std::function<void(BaseShape&)> shape;                // before building
  std::function<void(const std::string& base)> damage;  // after building
  // Leaks alone leave the status at 0: the messages are whole and just space is lost. Damage gives
  // 3, with or without leaks beside it.
  int status;
  const char* damage_text;  // in one damage sentence, or nullptr for none
  const char* leak_text;    // in one leak sentence, or nullptr for none
};

// Stand for "no change" in the table. The test calls both functions of a case without looking, and
// calling an empty std::function would throw.
void nothing(BaseShape&) {}
void untouched(const std::string&) {}

// The table below is built outside the fixture, so its functions can't use file() and get the
// base's path as an argument instead.
std::string shd(const std::string& b) {
  return base_file(b, "SHD");
}
std::string sdt(const std::string& b) {
  return base_file(b, "SDT");
}
std::string sid(const std::string& b) {
  return base_file(b, "SID");
}

// The sound base has three messages with headers in blocks 0 to 2, at 32 + 256 times the block.
// Message 1's data is in block 0, message 2's in blocks 1 and 2, message 3's in block 3, from byte
// 768. An index entry takes 20 bytes with the header's offset at 8, so 20 + 8 patches message 2's
// entry. Inside a header the number is at 32 and the first data offset at 64. The texts are looked
// for as parts of a sentence.
const CheckCase kCheckCases[] = {
    {"sound", nothing, untouched, 0, nullptr, nullptr},
    // Damage.
    {"data_count_too_low",
     [](BaseShape& s) {
       // The SDA holds one 16-bit count for each data block, 1 for a block that one message uses.
       // Block 1 belongs to message 2 but is counted 0 times. A count below the real use is
       // damage, since the block looks free; a count above it is a leak, as in
       // data_count_too_high.
       s.data_alloc = std::vector<uint16_t>{1, 0, 1, 1};
     },
     untouched, 3, "counts data block 1 0 times, but 1 message uses it", nullptr},
    {"header_block_marked_free",
     [](BaseShape& s) {
       // The SHA holds one byte for each header block, 1 for used and 0 for free. Block 1 carries
       // message 2's header and looks free here.
       s.header_alloc = Bytes{1, 0, 1};
     },
     untouched, 3, "message 2 (position 1): its header block 1 is marked free", nullptr},
    {"header_block_beyond_table",
     [](BaseShape& s) {
       // Two entries describe blocks 0 and 1, while message 3's header is in block 2. A table that
       // is too short counts as damage, just like a block marked free.
       s.header_alloc = Bytes{1, 1};
     },
     untouched, 3, "block 2 is beyond the end of MAIL.SHA", nullptr},
    {"shared_header_block",
     // Message 2's header is written over message 1's.
     [](BaseShape& s) { s.messages[1].header_block = 0; }, untouched, 3,
     "message 2 (position 1) shares header block 0 with message 1 (position 0)",
     "data block 0 is marked used in MAIL.SDA but no message uses it"},
    {"index_count_above_entries",
     [](BaseShape& s) { s.status = msgbase::BaseStatus{3, 4, 32, 0, 0, 0, 0}; }, untouched, 3,
     "the status counts 4 messages but MAIL.SID holds only 3 whole entries", nullptr},
    {"unreadable_header", nothing,
     [](const std::string& b) { testing_support::set_byte(shd(b), 32 + 256, 'X'); }, 3,
     "message 2 (position 1): its header at offset 288 of MAIL.SHD can't be read: wrong "
     "signature",
     "header block 1 is marked used in MAIL.SHA but no message uses it"},
    {"header_numbered_otherwise", nothing,
     [](const std::string& b) { testing_support::set_u32(shd(b), 32 + 256 + 32, 7); }, 3,
     "message 2 (position 1): its header is numbered 7", nullptr},
    {"numbers_not_ascending",
     [](BaseShape& s) { std::swap(s.messages[1].number, s.messages[2].number); }, untouched, 3,
     "message 2 (position 2) follows message 3: numbers must ascend", nullptr},
    {"number_zero", [](BaseShape& s) { s.messages[0].number = 0; }, untouched, 3,
     "message 0 (position 0) has number 0", nullptr},
    {"number_above_last",
     [](BaseShape& s) { s.status = msgbase::BaseStatus{2, 3, 32, 0, 0, 0, 0}; }, untouched, 3,
     "message 3 (position 2) is numbered above the last number given, 2", nullptr},
    {"header_offset_off_block", nothing,
     [](const std::string& b) { testing_support::set_u32(sid(b), 20 + 8, 32 + 256 + 4); }, 3,
     "has its header at offset 292, which is not header_base (32) plus a whole number of blocks",
     "header block 1 is marked used in MAIL.SHA but no message uses it"},
    {"data_past_end_of_file", nothing,
     [](const std::string& b) { testing_support::cut_file(sdt(b), 3 * 256 + 3); }, 3,
     "message 3 (position 2): data field 0 (bytes 768 to 772) reaches past the end of MAIL.SDT",
     nullptr},
    {"data_beyond_table",
     [](BaseShape& s) {
       // Three counts cover blocks 0 to 2. Message 3's data starts at byte 768, which is 3 times
       // 256 and so block 3, the first one without a count.
       s.data_alloc = std::vector<uint16_t>{1, 1, 1};
     },
     untouched, 3, "lies in data block 3, which MAIL.SDA does not describe", nullptr},
    {"data_offset_off_block", nothing,
     [](const std::string& b) { testing_support::set_u32(shd(b), 32 + 64, 8); }, 3,
     "its data offset 8 is not a multiple of 256", nullptr},
    {"header_fill_not_zero", nothing,
     [](const std::string& b) { testing_support::set_byte(shd(b), 32 + 200, 0x55); }, 3,
     "message 1 (position 0): the fill after its header holds non-zero bytes (from offset 232",
     nullptr},
    {"data_fill_not_zero", nothing,
     [](const std::string& b) { testing_support::set_byte(sdt(b), 100, 0x55); }, 3,
     "message 1 (position 0): the fill after its data holds non-zero bytes (from offset 100",
     nullptr},
    {"fields_past_header_length", [](BaseShape& s) { s.messages[0].length = 100; }, untouched, 3,
     "its header fields take 107 bytes, more than the header length of 100", nullptr},
    {"header_table_value",
     [](BaseShape& s) {
       // The byte would pass as "not free", but the table knows just 0 and 1. Block 1 is in use by
       // message 2, so the odd value is damage and no leak is expected beside it.
       s.header_alloc = Bytes{1, 2, 1};
     },
     untouched, 3, "MAIL.SHA holds 1 entry other than 0 and 1", nullptr},
    {"data_table_odd_length", nothing,
     [](const std::string& b) { testing_support::append_bytes(base_file(b, "SDA"), {0}); }, 3,
     "MAIL.SDA has an odd length (9 bytes)", nullptr},
    {"base_header_length", nothing,
     [](const std::string& b) { testing_support::set_u16(shd(b), 6, 40); }, 3,
     "gives a header length of 40, not 32", nullptr},
    // Leaks alone.
    {"data_blocks_unused",
     [](BaseShape& s) { s.data_alloc = std::vector<uint16_t>{1, 1, 1, 1, 3, 1}; }, untouched, 0,
     nullptr, "data blocks 4 to 5 are marked used in MAIL.SDA but no message uses them"},
    {"data_count_too_high",
     [](BaseShape& s) {
       // Block 0 is used by message 1 alone but counted twice. Taking that message out would bring
       // the count to 1 and leave the block marked used, so space is lost but no message is at
       // risk.
       s.data_alloc = std::vector<uint16_t>{2, 1, 1, 1};
     },
     untouched, 0, nullptr, "MAIL.SDA counts data block 0 2 times, but only 1 message uses it"},
    {"header_blocks_unused",
     [](BaseShape& s) {
       // Block 3 is marked free and block 4 used, with no message in either. The report has to
       // name block 4 and leave out block 3, which is what a free block should look like.
       s.header_alloc = Bytes{1, 1, 1, 0, 1};
     },
     untouched, 0, nullptr, "header block 4 is marked used in MAIL.SHA but no message uses it"},
    {"entry_beyond_count",
     [](BaseShape& s) { s.status = msgbase::BaseStatus{3, 2, 32, 0, 0, 0, 0}; }, untouched, 0,
     nullptr, "MAIL.SID holds 1 entry beyond the index count of 2"},
    {"partial_entry", nothing,
     [](const std::string& b) { testing_support::append_bytes(sid(b), Bytes(7, 1)); }, 0, nullptr,
     "MAIL.SID ends in a partial entry of 7 bytes"},
};

// Joins the fixture's directory and helpers with the table, so the one test body below runs once
// for each case with a base of its own.
class CheckTest : public MbtoolTest, public ::testing::WithParamInterface<CheckCase> {};

// The report is a list of full sentences, while the cases give the part that matters, so a match
// anywhere inside one sentence counts.
bool has_sentence(const json& list, const char* text) {
  for (const json& s : list) {
    if (s.get<std::string>().find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_P(CheckTest, NamesTheProblem) {
  const CheckCase& c = GetParam();
  BaseShape shape = sound_base();
  c.shape(shape);
  testing_support::build_base(base_, shape);
  c.damage(base_);

  const RunResult r = mbtool({"check", base_, "--json"});
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  const json doc = parsed(r);
  // Stops here when a key is missing: doc is const, and [] on a const JSON object must not be used
  // with a key that is not there.
  ASSERT_TRUE(doc.contains("damage") && doc.contains("leaks")) << r.out;
  // No text expected means that the list must be empty, not that it goes unchecked. A damage case
  // without a leak text thus also proves that check reports no false leak, and a leak case that it
  // reports no false damage.
  if (c.damage_text == nullptr) {
    EXPECT_TRUE(doc["damage"].empty()) << doc.dump(2);
  } else {
    EXPECT_TRUE(has_sentence(doc["damage"], c.damage_text)) << doc.dump(2);
  }
  if (c.leak_text == nullptr) {
    EXPECT_TRUE(doc["leaks"].empty()) << doc.dump(2);
  } else {
    EXPECT_TRUE(has_sentence(doc["leaks"], c.leak_text)) << doc.dump(2);
  }

  // The plain report carries the same sentences and a summary line.
  const RunResult plain = mbtool({"check", base_});
  EXPECT_EQ(plain.status, c.status);
  if (c.damage_text != nullptr) {
    EXPECT_NE(plain.out.find(std::string("damage: ")), std::string::npos) << plain.out;
  }
  EXPECT_NE(plain.out.find(base_ + ": "), std::string::npos) << plain.out;
}

// The last argument names the tests after the cases instead of by position, so a failure says
// which problem was not found, and inserting a case does not rename the others.
INSTANTIATE_TEST_SUITE_P(Bases, CheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MbtoolTest, CheckNeverWrites) {
  BaseShape shape = sound_base();
  // Gives the check both kinds of finding: block 1 is used but counted 0 times, which is damage,
  // and block 4 is counted although the base uses blocks 0 to 3, which is a leak. If check ever
  // mended what it finds, the tables would differ afterwards.
  shape.data_alloc = std::vector<uint16_t>{1, 0, 1, 1, 1};
  testing_support::build_base(base_, shape);
  std::vector<Bytes> before;
  for (const char* ext : {"SHD", "SDT", "SID", "SDA", "SHA"})
    before.push_back(read_file(file(ext)));
  EXPECT_EQ(mbtool({"check", base_}).status, 3);
  size_t i = 0;
  for (const char* ext : {"SHD", "SDT", "SID", "SDA", "SHA"}) {
    EXPECT_EQ(read_file(file(ext)), before[i++]) << ext;
  }
  EXPECT_FALSE(testing_support::file_exists(file("SCH")));
}

TEST_F(MbtoolTest, CheckThatCannotRunExitsOne) {
  // No base at all: nothing is created either.
  RunResult r = mbtool({"check", base_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("MAIL.SHD: No such file or directory"), std::string::npos) << r.err;
  EXPECT_FALSE(testing_support::file_exists(file("SHD")));

  // A base header but no status.
  testing_support::write_file(file("SHD"), {'S', 'M', 'B', 0x1A, 0x10, 0x01, 32, 0, 0, 0});
  testing_support::write_file(file("SDT"), {});
  testing_support::write_file(file("SID"), {});
  // The SHD just written has 10 bytes: the 8 of a valid base header and 2 of the 24 status bytes.
  // The file is thus recognised as a base, and reading its status is what fails.
  r = mbtool({"check", base_, "--json"});
  EXPECT_EQ(r.status, 1);
  // With --json too, a check that could not run prints nothing to standard output, so a program
  // reading it can't take an empty report for a sound base.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("can't read the base status"), std::string::npos) << r.err;

  // Not a message base.
  testing_support::write_text(file("SHD"), "0123456789012345678901234567890123456789");
  // The 40 digits are more than the 32 bytes of header and status, so the file is long enough and
  // its content is what gets it refused.
  r = mbtool({"check", base_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a message base"), std::string::npos) << r.err;
}

TEST_F(MbtoolTest, CheckGivesUpWhenTheStatusStaysLocked) {
  testing_support::build_base(base_, sound_base());
  // Opened by the test itself, while the check runs as a child, so the lock is held by another
  // process for the whole run. The check has to stop waiting on its own; if it waited without end,
  // this test would hang.
  msgbase::OpenBase other;  // another program holding the status region
  other.path = base_;
  ASSERT_EQ(msgbase::base_open(other, 0), 0);
  ASSERT_EQ(msgbase::base_lock_status(other, 0), 0);
  const RunResult r = mbtool({"check", base_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("held by another program"), std::string::npos) << r.err;
  msgbase::base_unlock_status(other);
  msgbase::base_close(other);
}

// ---------------------------------------------------------------- read-only

// An account other than the one running the tests ("nobody", which every
// Debian system has; the tests add no account to the host), or "" without one.
std::string other_account() {
  return ::getpwnam("nobody") != nullptr ? "nobody" : "";
}

// list, read, check and repair --dry-run of a base that can only be read
// give what they give on a writable copy, and create no file: as another
// account on files 0444 in a directory 0555, and on a read-only mount.
TEST_F(MbtoolTest, ReadOnlyCommandsNeedOnlyReadPermission) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (another account, a loop mount)";
  ASSERT_EQ(mbtool({"create", base_}).status, 0);
  post("Alice", "2", "Sysop", "Hello", "first\r\n");
  post("Bob", "3", "Sysop", "Again", "second\r\n");
  // 600 bytes and the prefix make 602, more than two blocks of 256, so the commands are also
  // compared on a message whose data spans several blocks.
  post("Carol", "4", "Sysop", "Third", std::string(600, 'x'));
  // The two bytes are one more 16-bit count of 1, for a data block behind the last one in use,
  // which no message refers to.
  testing_support::append_bytes(file("SDA"), {1, 0});  // a leak for check to list
  // The base is named relative to the working directory, so the output is the same text in each
  // directory and can be compared as a whole. The read of message 9 covers the error path. Entry
  // 4, the plain check, is looked at by its index further down, so keep its place when adding
  // commands.
  const std::vector<std::vector<std::string>> commands = {
      {"list", "MAIL"},           {"list", "MAIL", "--json"},
      {"read", "MAIL", "1", "3"}, {"read", "MAIL", "--json", "1", "2", "3"},
      {"check", "MAIL"},          {"check", "MAIL", "--json"},
      {"read", "MAIL", "9"},      {"repair", "MAIL", "--dry-run", "--idle"}};
  // The other account may not reach the build tree (a checkout in a private
  // directory): every run here uses a copy of the program beside the base.
  const std::string tool = dir_.file("mbtool");
  std::filesystem::copy_file(MBTOOL_BIN, tool);
  ::chmod(tool.c_str(), 0755);
  // Runs the whole list with dir as working directory and returns the results in the list's order.
  // An account name makes it run as that user; an empty one keeps the user of the test, which is
  // root here.
  auto run_all = [&](const std::string& dir, const std::string& account) {
    std::vector<RunResult> results;
    for (std::vector<std::string> args : commands) {
      args.insert(args.begin(), tool);
      // Inserted in front of the program's path, so the result reads runuser, the account, "--",
      // the program and its arguments; the "--" keeps runuser from taking options meant for
      // mbtool.
      if (!account.empty()) args.insert(args.begin(), {"/usr/sbin/runuser", "-u", account, "--"});
      results.push_back(testing_support::run_program(args, dir, {"TZ=UTC"}));
    }
    return results;
  };
  const std::vector<RunResult> expected = run_all(dir_.path(), "");
  // Makes sure that the reference itself is good before anything is compared with it: the leak
  // added above must be in it, or equal outputs would prove less than intended.
  ASSERT_EQ(expected[4].status, 0) << expected[4].err;
  ASSERT_NE(expected[4].out.find("leak: "), std::string::npos) << expected[4].out;
  auto same_as_writable = [&](const std::vector<RunResult>& got, const std::string& where) {
    for (size_t i = 0; i < commands.size(); ++i) {
      EXPECT_EQ(got[i].status, expected[i].status) << where << ": " << commands[i][0] << got[i].err;
      EXPECT_EQ(got[i].out, expected[i].out) << where << ": " << commands[i][0];
      EXPECT_EQ(got[i].err, expected[i].err) << where << ": " << commands[i][0];
    }
  };
  auto copy_base = [&](const std::string& to) {
    for (const char* ext : {"SHD", "SDT", "SID", "SDA", "SHA"}) {
      std::filesystem::copy_file(file(ext), to + "/MAIL." + ext);
    }
  };

  // Files 0444 in a directory 0555, read by another account.
  const std::string account = other_account();
  ASSERT_NE(account, "");
  ::chmod(dir_.path().c_str(), 0755);
  // Lies inside the test's directory, which was opened to 0755 just above; otherwise the other
  // account could reach neither these files nor the copy of the program.
  const std::string ro = dir_.file("ro");
  ASSERT_TRUE(std::filesystem::create_directory(ro));
  copy_base(ro);
  for (const std::string& name : names_in(ro)) ::chmod((ro + "/" + name).c_str(), 0444);
  ::chmod(ro.c_str(), 0555);
  // Taken after the permissions are set and before the first run, so a lock file or table created
  // by a reader would show as an extra name.
  const std::vector<std::string> before = names_in(ro);
  same_as_writable(run_all(ro, account), "0444 files, 0555 directory");
  EXPECT_EQ(names_in(ro), before);
  // The other account can't write: a writer is refused, and changes nothing.
  const RunResult refused = testing_support::run_program(
      {"/usr/sbin/runuser", "-u", account, "--", tool, "post", "MAIL", "--to", "A", "--to-number",
       "1", "--from", "B", "--from-number", "2", "--subject", "S", "--body", "MAIL.SHD"},
      ro);
  // The body given is MAIL.SHD, a regular file that the account may read, so the refusal comes
  // from the base that can't be written and not from the body.
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(names_in(ro), before);
  EXPECT_EQ(read_file(ro + "/MAIL.SID"), read_file(file("SID")));

  // A read-only mount of a small ext4 image.
  const std::string image = dir_.file("image"), mnt = dir_.file("mnt");
  ASSERT_TRUE(std::filesystem::create_directory(mnt));
  ::chmod(mnt.c_str(), 0755);
  // A host may lack the tools or, like many containers, may not allow loop mounts. The rest is
  // then skipped rather than failed; the checks on the 0444 files have run by this point.
  if (testing_support::run_program(
          {"/usr/bin/dd", "if=/dev/zero", "of=" + image, "bs=1M", "count=8"}, "/")
              .status != 0 ||
      testing_support::run_program({"/usr/sbin/mkfs.ext4", "-q", "-F", image}, "/").status != 0 ||
      testing_support::run_program({"/usr/bin/mount", "-o", "loop", image, mnt}, "/").status != 0) {
    GTEST_SKIP() << "no loop mount here";
  }
  // The files have to be copied while the image is mounted for writing. It is then unmounted and
  // mounted again read-only, so what follows meets a file system that refuses writes from root as
  // well.
  copy_base(mnt);
  ::chmod(mnt.c_str(), 0755);
  ASSERT_EQ(testing_support::run_program({"/usr/bin/umount", mnt}, "/").status, 0);
  ASSERT_EQ(
      testing_support::run_program({"/usr/bin/mount", "-o", "loop,ro", image, mnt}, "/").status, 0);
  // Unmounts when the test body is left, also when an ASSERT returns early. As a local variable it
  // goes before the fixture's directory does, so the directory is not removed while the image is
  // still mounted inside it.
  struct Unmount {
    std::string at;
    ~Unmount() { testing_support::run_program({"/usr/bin/umount", at}, "/"); }
  } unmount{mnt};
  const std::vector<std::string> mounted = names_in(mnt);
  // Root is not held back by permission bits, so the 0444 files would not test it; the read-only
  // mount does. Repeating the runs as the other account covers both limits together.
  same_as_writable(run_all(mnt, ""), "read-only mount");
  same_as_writable(run_all(mnt, account), "read-only mount, another account");
  EXPECT_EQ(names_in(mnt), mounted);
}

// Readers share the status region: a check runs while another reader holds
// its read lock, and waits while a writer holds it.
TEST_F(MbtoolTest, ReadersShareTheStatusLockAndWaitForAWriter) {
  testing_support::build_base(base_, sound_base());
  // Both opens belong to this process, and yet their locks are expected to exclude each other
  // below. The lock thus has to belong to the open file and not to the process.
  msgbase::OpenBase reader;
  reader.path = base_;
  ASSERT_EQ(msgbase::base_open_read_only(reader, 0), 0);
  msgbase::OpenBase writer;
  writer.path = base_;
  ASSERT_EQ(msgbase::base_open(writer, 0), 0);
  ASSERT_EQ(msgbase::base_lock_status(reader, 0), 0);
  // The child takes its own read lock while this process holds one. Status 0 shows that the two
  // are shared, where an exclusive lock would make the check give up with 1.
  EXPECT_EQ(mbtool({"check", base_}).status, 0);

  // A writer is excluded by the reader's lock, and excludes readers.
  EXPECT_NE(msgbase::base_lock_status(writer, 0), 0);
  msgbase::base_unlock_status(reader);
  ASSERT_EQ(msgbase::base_lock_status(writer, 0), 0);
  // The reverse of the refusal above: now the writer holds the region and the reader is turned
  // away. The reader had to let go first, or the writer could not have taken it.
  EXPECT_NE(msgbase::base_lock_status(reader, 0), 0);
  msgbase::base_unlock_status(writer);
  msgbase::base_close(writer);
  msgbase::base_close(reader);
}

// A check shares the allocation tables with other readers: while another
// program holds P.SDA or P.SHA open shared (as a second check does), a check
// runs through and finds the base sound.
TEST_F(MbtoolTest, CheckSharesTheTablesWithOtherReaders) {
  testing_support::build_base(base_, sound_base());
  for (const char* table : {"SDA", "SHA"}) {
    SCOPED_TRACE(table);
    platform::Result why = platform::Result::failed;
    // The table is held open for reading in a way that shuts out writers but admits other readers.
    // A check that asked for write access, or for the table to itself, would fail against this.
    const int held = platform::open_shared(file(table), platform::Access::read_only,
                                           platform::Share::deny_write, platform::Create::no, &why);
    ASSERT_GE(held, 0);
    const RunResult r = mbtool({"check", base_});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("no problems found"), std::string::npos) << r.out;
    platform::close_fd(held);
  }
}

// A writer that acts from inside a reader's reads: on each read of the
// reader, it tries the status lock the way an add does (without waiting)
// and, the first time it gets it, lets go of it and does `act` (which
// returns whether it was done).
struct WriterDuringReads {
  // Opened apart from the reader's, so that a lock taken through it conflicts with the reader's
  // lock as another program's would.
  int shd_fd = -1;  // the writer's own open of P.SHD
  std::function<bool()> act;
  // Counts the reads during which the reader held the status lock. A count above 0 proves that the
  // lock was taken at all, and done proves that it was let go before the last read.
  int refusals = 0;
  bool done = false;
  // The action reads files itself, and those reads arrive at the same replaced pread. The flag
  // lets them pass straight through; without it the action would start itself again from inside.
  bool inside = false;
  platform::Syscalls real{};
};
// The replacement for pread is a plain function with pread's own parameters and can't carry an
// object along, so it finds its writer here. Set for the length of one command by read_beside.
WriterDuringReads* g_writer = nullptr;

ssize_t pread_beside_a_writer(int fd, void* buf, size_t count, off_t offset) {
  WriterDuringReads& w = *g_writer;
  if (!w.done && !w.inside) {
    w.inside = true;
    // Covers the same bytes that readers lock, from 0 on. A refusal means that the reader is in
    // its locked part, and the next read tries again.
    if (platform::lock_region(w.shd_fd, 0, msgbase::kStatusRegionLength) == platform::Result::ok) {
      // The lock has to go before the action: a post takes the status lock through an open of its
      // own and would be refused by this one.
      platform::unlock_region(w.shd_fd, 0, msgbase::kStatusRegionLength);
      w.done = w.act();
    } else {
      ++w.refusals;
    }
    w.inside = false;
  }
  // The reader's own read comes last, through the real call, so it already sees what the action
  // has just written. That is the hardest moment for the reader.
  return w.real.pread(fd, buf, count, offset);
}

// Runs mbtool `command` (its name, then options) on `base` in this process
// with `writer` acting from inside its reads; its exit status, and its
// standard output in `out`.
int read_beside(const std::vector<std::string>& command, const std::string& base,
                WriterDuringReads& writer, std::string& out) {
  platform::Result why = platform::Result::failed;
  // Opened for reading and writing, as the lock to be tried is a writer's, and without denying
  // anything to others, so that the open itself does not disturb the command under test.
  writer.shd_fd = platform::open_shared(base_file(base, "SHD"), platform::Access::read_write,
                                        platform::Share::deny_none, platform::Create::no, &why);
  EXPECT_GE(writer.shd_fd, 0);
  mbtool::Args args(command.begin() + 1, command.end());
  args.push_back(base);
  int status = -1;
  testing::internal::CaptureStdout();
  {
    // The override lasts as long as this block. The real calls and the writer are filled in before
    // pread is replaced, because the replacement uses both from its first call on.
    testing_support::SyscallOverride table;
    writer.real = table.real();
    g_writer = &writer;
    table.table().pread = pread_beside_a_writer;
    // The command functions are called directly, since the replaced call exists in this process
    // and not in a child. A name other than check or repair runs list.
    status = command[0] == "check"    ? mbtool::cmd_check(args)
             : command[0] == "repair" ? mbtool::cmd_repair(args)
                                      : mbtool::cmd_list(args);
    g_writer = nullptr;
  }
  out = testing::internal::GetCapturedStdout();
  platform::close_fd(writer.shd_fd);
  return status;
}

// Readers hold the status region only while they read what must agree (the
// status, the tables, the files' lengths), not while they go through the
// messages: a writer posts during the reader's reading, and the reader
// still finds what it found before, the new message lying beyond the
// messages it counted.
TEST_F(MbtoolTest, AWriterPostsWhileAReaderGoesThroughTheMessages) {
  // The texts are what the same commands give for the sound base of three messages. The message
  // posted meanwhile must not change them, so the count stays at 3.
  const struct {
    std::vector<std::string> command;
    const char* says;
  } readers[] = {
      {{"check"}, ": 3 messages, no problems found\n"},
      {{"check", "--json"}, "\"damage\": []"},
      {{"repair", "--dry-run"}, ": nothing to repair\n"},
      {{"list"}, "Carol"},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.command[0] + (reader.command.size() > 1 ? " " + reader.command[1] : ""));
    TempDir dir;
    const std::string base = dir.file("MAIL");
    testing_support::build_base(base, sound_base());
    const std::string body = dir.file("BODY.TXT");
    testing_support::write_text(body, "posted meanwhile");
    WriterDuringReads writer;
    // Runs a complete post in this process: numbers, header, index and data are all written before
    // the reader's read goes on. If the post fails, false is returned and the next read of the
    // reader tries it again.
    writer.act = [&] {
      msgbase::TextMessage message;
      message.to = message.from = message.subject = "Meanwhile";
      const int fd = platform::open_plain_read(body);
      const msgbase::PostResult r = msgbase::post_text_message(base, message, fd, 0);
      platform::close_fd(fd);
      EXPECT_TRUE(r.ok()) << msgbase::describe(r.failure);
      return r.ok();
    };
    std::string out;
    EXPECT_EQ(read_beside(reader.command, base, writer, out), 0) << out;
    EXPECT_NE(out.find(reader.says), std::string::npos) << out;
    EXPECT_EQ(out.find("Meanwhile"), std::string::npos) << out;
    EXPECT_TRUE(writer.done) << "refused " << writer.refusals << " times";
    // Without this check the test would also pass for a reader that takes no lock; together with
    // done it shows that the lock was held for some of the reads and not for others.
    EXPECT_GT(writer.refusals, 0) << "the reader held the lock for no read";
    // The message posted is there and whole.
    const RunResult after = testing_support::run_program({MBTOOL_BIN, "check", base}, dir.path());
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_NE(after.out.find(": 4 messages, no problems found"), std::string::npos) << after.out;
  }
}

// A base rewritten under a check (here: its last message taken out, as a
// purge does, while the check goes through the messages) is checked again
// from a fresh snapshot: the check reports the base as it now is, not
// damage that the rewrite made of its first reading.
TEST_F(MbtoolTest, ACheckStartsAgainWhenTheBaseIsRewrittenUnderIt) {
  const std::vector<std::string> commands[] = {{"check"}, {"repair", "--dry-run"}};
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0]);
    TempDir dir;
    const std::string base = dir.file("MAIL");
    testing_support::build_base(base, sound_base());
    WriterDuringReads writer;
    // Takes message 3 out by lowering the count from 3 to 2 and cutting the index to two entries.
    // Header, data and tables stay as they are, so the files agree with each other but no longer
    // with what the reader took down first.
    writer.act = [&] {
      testing_support::set_u32(base_file(base, "SHD"), 12, 2);  // message_count
      testing_support::cut_file(base_file(base, "SID"), 2 * msgbase::IndexEntry::kSize);
      return true;
    };
    std::string out;
    const int status = read_beside(command, base, writer, out);
    // If the reader never let go of the lock, the base was not changed and the checks below would
    // say nothing about starting again.
    ASSERT_TRUE(writer.done);
    EXPECT_EQ(out.find("damage:"), std::string::npos) << out;
    EXPECT_EQ(status, 0) << out;
    if (command[0] == "check") {
      // Message 3's blocks are left marked used: leaks, not damage.
      EXPECT_NE(out.find(": 2 messages, no damage, "), std::string::npos) << out;
    }
  }
}

// ---------------------------------------------------------------- usage

TEST_F(MbtoolTest, UsageErrorsExitTwo) {
  // The base has to exist, so that a status of 2 can't be confused with the 1 that a missing base
  // gives.
  ASSERT_EQ(mbtool({"create", base_}).status, 0);
  // Some cases sit just past a limit: 4294967296 is one more than a 32-bit message number holds,
  // and 65536 one more than the 16 bits of the third limit. Message number 0 is refused as well.
  // The last case has valid UTF-8 for the name, but a character that can't be written in the
  // base's code page.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", base_},
      {"list"},
      {"list", base_, base_},
      {"list", base_, "--verbose"},
      {"list", base_, "--json=yes"},
      {"read", base_},
      {"read", base_, "abc"},
      {"read", base_, "0"},
      {"read", base_, "4294967296"},
      {"check"},
      {"repair"},
      {"repair", base_, "--force"},
      {"repair", base_, base_},
      {"create", base_, "--limits", "1,2"},
      {"create", base_, "--limits", "1,2,65536"},
      {"create", base_, "--limits"},
      {"post", base_, "--to", "A", "--to-number", "1", "--from", "B", "--from-number", "2"},
      {"post", base_, "--to", "A", "--to-number", "-1", "--from", "B", "--from-number", "2",
       "--subject", "S"},
      {"post", base_, "--to", "\xE2\x98\xBA", "--to-number", "1", "--from", "B", "--from-number",
       "2", "--subject", "S"},
  };
  for (const auto& args : cases) {
    const RunResult r = mbtool(args, "body");
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err.find("mbtool"), std::string::npos) << shown;
    // One line naming the problem, then the hint.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_NE(r.err.find("\nTry 'mbtool "), std::string::npos) << r.err;
  }
  EXPECT_TRUE(read_file(file("SID")).empty());  // nothing was posted
}

TEST_F(MbtoolTest, HelpGoesToStandardOutput) {
  // The type is spelled out for the first element because a bare braced list would not say what
  // its elements are; the others are converted to it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"create", "--help"},
                                               {"list", "--help"},
                                               {"read", "--help"},
                                               {"check", "--help"},
                                               {"repair", "--help"},
                                               {"post", "--help"}}) {
    const RunResult r = mbtool(args);
    EXPECT_EQ(r.status, 0) << args[0];
    // rfind with position 0 looks at the very start alone, so this tests that the output begins
    // with the usage line.
    EXPECT_EQ(r.out.rfind("usage: mbtool", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// The exact text of usage errors: the problem in one line, then where help is.
TEST_F(MbtoolTest, UsageErrorsNameTheProblemAndWhereHelpIs) {
  // Two hints are possible: the general one while no valid command is known, and the one from the
  // function below, which names the command, once it is.
  const std::string top = "\nTry 'mbtool --help' for more information.\n";
  auto in = [](const std::string& command) {
    return "\nTry 'mbtool " + command + " --help' for more information.\n";
  };
  // In "-jx" the known j is accepted and the error names x alone. "--s" is a prefix of two
  // options, so both are listed rather than one being picked. After "--" the word "--json" is an
  // operand, which makes two of them where one BASE is expected. No base named MAIL exists here,
  // so these errors have to come before it is opened.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "mbtool: no command given" + top},
      {{"frobnicate", "MAIL"}, "mbtool: unknown command 'frobnicate'" + top},
      {{"--bogus", "list", "MAIL"}, "mbtool: unknown option '--bogus'" + top},
      {{"help", "frobnicate"}, "mbtool: unknown command 'frobnicate'" + top},
      {{"list", "MAIL", "--verbose"}, "mbtool: list: unknown option '--verbose'" + in("list")},
      {{"list", "MAIL", "--json=yes"}, "mbtool: list: option --json takes no value" + in("list")},
      {{"list", "MAIL", "-jx"}, "mbtool: list: unknown option '-x'" + in("list")},
      {{"repair", "MAIL", "--dx"}, "mbtool: repair: unknown option '--dx'" + in("repair")},
      {{"post", "MAIL", "--s", "x"},
       "mbtool: post: option '--s' is ambiguous (--subject, --set)" + in("post")},
      {{"post", "MAIL", "-b"}, "mbtool: post: option -b needs a value" + in("post")},
      {{"post", "MAIL", "--to"}, "mbtool: post: option --to needs a value" + in("post")},
      {{"check"}, "mbtool: check: expected one BASE" + in("check")},
      {{"check", "MAIL", "--", "--json"}, "mbtool: check: expected one BASE" + in("check")},
  };
  for (const auto& [args, err] : cases) {
    const RunResult r = mbtool(args);
    EXPECT_EQ(r.status, 2) << err;
    EXPECT_EQ(r.out, "") << err;
    EXPECT_EQ(r.err, err);
  }
}

// Short forms, prefixes, "--opt=value", bundles, repeats: each spelling
// does what the long form does.
TEST_F(MbtoolTest, OptionsHaveShortFormsPrefixesAndRepeats) {
  testing_support::build_base(base_, sound_base());
  testing_support::append_bytes(file("SDA"), {1, 0});  // a leak, for repair to mend
  // The pairs cover a short form before the operand, a prefix ("--js"), an option between operands
  // and given twice, a bundle ("-nj"), and prefixes on both sides of the base. The commands in the
  // table leave the base as it is, so both runs of a pair see the same files.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> same = {
      {{"list", base_, "--json"}, {"list", "-j", base_}},
      {{"list", base_, "--json"}, {"list", base_, "--js", "--json"}},
      {{"read", base_, "1", "3", "--json"}, {"read", "-j", base_, "1", "-j", "3"}},
      {{"check", base_, "--json"}, {"check", base_, "-j"}},
      {{"repair", base_, "--dry-run", "--json"}, {"repair", base_, "-nj"}},
      {{"repair", base_, "--dry-run", "--idle"}, {"repair", "--dry", base_, "--id", "-n"}},
  };
  for (const auto& [long_form, other] : same) {
    const RunResult expected = mbtool(long_form);
    const RunResult got = mbtool(other);
    EXPECT_EQ(got.status, expected.status) << other[0] << ": " << got.err;
    EXPECT_EQ(got.out, expected.out) << other[0];
    EXPECT_EQ(got.err, expected.err) << other[0];
  }
  EXPECT_EQ(mbtool({"check", base_}).status, 0);  // nothing was repaired: all were dry runs

  // post: -s and -b, --opt=value, and a repeated option takes its last value.
  testing_support::write_text(dir_.file("body.txt"), "text\r\n");
  // --to and the subject are given twice, the subject once in each form, so a short and a long
  // spelling have to count as the same option. "--to-num" is a prefix of one option, while "--to"
  // is a full name and not an ambiguous prefix of "--to-number".
  const RunResult posted =
      mbtool({"post", base_, "--to", "Nobody", "--to=Alice", "--to-num", "2", "--from=Sysop",
              "--from-number=1", "-s", "First", "--subject", "Hello", "-b", dir_.file("body.txt")});
  ASSERT_EQ(posted.status, 0) << posted.err;
  const json list = parsed(mbtool({"list", base_, "-j"}));
  // The base had three messages before, so the one just posted is the last in the list.
  const json& m = list["messages"].back();
  EXPECT_EQ(m["to"], "Alice");
  EXPECT_EQ(m["from"], "Sysop");
  EXPECT_EQ(m["subject"], "Hello");
  EXPECT_EQ(m["to_key"], 2);
  EXPECT_EQ(m["data_length"], 8);  // the prefix word and the text
}

// -h/--help and -V/--version print to standard output and exit 0; when that
// output can't be written, the exit status is 1 with a message.
TEST_F(MbtoolTest, HelpAndVersionExitOneWhenTheyCantBeWritten) {
  const std::string version = "mbtool " + std::string(DUNMARK_VERSION) + "\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-V"}, {"--version"}, {"--vers"}}) {
    const RunResult r = mbtool(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, version);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(mbtool({"-h"}).out, mbtool({"--help"}).out);
  EXPECT_EQ(mbtool({"list", "-h"}).out, mbtool({"help", "list"}).out);
  // The options that post requires are missing, which would otherwise be a usage error with status
  // 2; the request for help has to win over that.
  EXPECT_EQ(mbtool({"post", "--he"}).status, 0);  // help before the missing options
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-V"}, {"help", "post"}, {"repair", "--help"}}) {
    // In sh -c the first word after the script becomes $0, here the program, and the rest becomes
    // "$@". /dev/full fails each write with "No space left on device". exec replaces the shell, so
    // the status seen is that of mbtool.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", MBTOOL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = testing_support::run_program(argv, dir_.path());
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "mbtool: can't write to standard output: No space left on device\n");
  }
}

// "Could not run" has one status for every command: 1.
TEST_F(MbtoolTest, EveryCommandThatCantReachTheBaseExitsOne) {
  // No base is created in this test, and the arguments are otherwise valid, so a status of 2 would
  // mean a wrong usage check and 1 is the one expected. Dry runs are listed beside the real ones,
  // since they have to open the base as well.
  const std::vector<std::vector<std::string>> commands = {
      {"list", base_},
      {"read", base_, "1"},
      {"check", base_},
      {"repair", base_},
      {"repair", base_, "-n"},
      {"post", base_, "--to", "A", "--to-number", "1", "--from", "B", "--from-number", "2",
       "--subject", "S"},
      {"backup", base_, dir_.file("COPY")},
      {"purge", base_, "--older-than", "1"},
      {"purge", base_, "-n", "--keep-newest", "1"},
      {"pack", base_},
      {"pack", base_, "-n"}};
  for (const std::vector<std::string>& args : commands) {
    const RunResult r = mbtool(args, "body");
    EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("MAIL.SHD"), std::string::npos) << r.err;
  }
  // Checked after the whole list, which includes the commands that write: none of them may make a
  // base where there was none.
  EXPECT_FALSE(testing_support::file_exists(file("SHD")));
}

}  // namespace
