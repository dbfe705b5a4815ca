// The upkeep policy's parser: what a sound policy gives, and every kind of
// malformed policy refused with its line.
#include "msgbase/policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace {

using msgbase::BasePolicy;
using msgbase::PackWhen;
using msgbase::Policy;
using msgbase::PolicyError;
using testing_support::TempDir;
using testing_support::write_text;

// Feeds policy text to the parser and compares the filled Policy, or the PolicyError, with what
// each case expects. Text goes through parse_policy with a directory given by the test, or through
// read_policy, which uses the file's own directory. Sections that are distinct as text then go to
// check_distinct_bases, a separate step that looks at the disk, so it needs a policy that has
// already parsed. Refusals are checked by line number and by part of the message. PackWhen::due is
// tested apart from all parsing.
TEST(Policy, ReadsEverySettingOfEachSection) {
  const std::string text =
      "\xEF\xBB\xBF# nightly upkeep\r\n"  // a byte order mark first
      "  [mail/MAIL]  \r\n"
      "older-than = 30\n"
      "keep-newest=200\n"
      "to-key = 7\n"
      "from-key = 65535\n"
      "subject = Re: #1 \xc3\xa9t\xc3\xa9\n"  // '#' inside a value; UTF-8 to code page 437
      "keep-from = Sysop\n"
      "keep-from = Co-Sysop\n"
      "keep-to = All\n"
      "keep-subject = Rules\n"
      "pack-when = 10%\n"
      "backup-dir = ../backups\n"
      "keep-backups = 7\n"
      "wait-idle = 600\n"
      "idle = yes\n"
      "\n"
      "[/abs/odd]name]\n"  // the path ends at the last ]
      "pack-when = 50M\n";
  Policy policy;
  PolicyError error;
  ASSERT_TRUE(msgbase::parse_policy(text, "/etc/bbs", policy, error)) << error.message;
  // Asserted rather than expected, because the lines below index both sections.
  ASSERT_EQ(policy.bases.size(), 2u);

  const BasePolicy& mail = policy.bases[0];
  EXPECT_EQ(mail.path, "/etc/bbs/mail/MAIL");
  EXPECT_EQ(mail.line, 2);
  EXPECT_EQ(mail.older_than_days, 30u);
  EXPECT_EQ(mail.keep_newest, 200u);
  EXPECT_EQ(mail.to_key, 7);
  EXPECT_EQ(mail.from_key, 65535);
  // Each two-byte UTF-8 é becomes the single byte 0x82, so the stored subject is shorter than the
  // text in the policy.
  EXPECT_EQ(mail.subject, std::string("Re: #1 \x82t\x82"));
  // A repeated keep-from adds to the list in file order, whereas a repeated older-than is refused.
  EXPECT_EQ(mail.keep_from, (std::vector<std::string>{"Sysop", "Co-Sysop"}));
  EXPECT_EQ(mail.keep_to, std::vector<std::string>{"All"});
  EXPECT_EQ(mail.keep_subject, std::vector<std::string>{"Rules"});
  ASSERT_TRUE(mail.pack_when);
  EXPECT_EQ(mail.pack_when->unit, PackWhen::Unit::percent);
  EXPECT_EQ(mail.pack_when->amount, 10u);
  // The directory is put in front and the ".." stays in the result, so the comparison is with the
  // unreduced path.
  EXPECT_EQ(mail.backup_dir, std::string("/etc/bbs/../backups"));
  EXPECT_EQ(mail.keep_backups, 7u);
  EXPECT_EQ(mail.wait_idle_seconds, 600u);
  EXPECT_TRUE(mail.idle);
  EXPECT_TRUE(mail.purges());

  const BasePolicy& odd = policy.bases[1];
  EXPECT_EQ(odd.path, "/abs/odd]name");
  // This section only packs, so a pack-when by itself must not make purges() true.
  EXPECT_FALSE(odd.purges());
  EXPECT_EQ(odd.pack_when->unit, PackWhen::Unit::mebibytes);
  EXPECT_EQ(odd.pack_when->amount, 50u);
  EXPECT_EQ(odd.wait_idle_seconds, 0u);
  EXPECT_FALSE(odd.idle);
  EXPECT_FALSE(odd.backup_dir);
}

struct Malformed {
  const char* name;
  // A view with its own length, because the NulByte case has to carry a NUL inside its 18 bytes; a
  // plain C string would end there.
  std::string_view text;
  int line;
  const char* says;  // part of the sentence
};

class MalformedPolicy : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedPolicy, IsRefusedNamingTheLine) {
  const Malformed& c = GetParam();
  Policy policy;
  policy.bases.resize(1);  // left empty on refusal
  PolicyError error;
  EXPECT_FALSE(msgbase::parse_policy(c.text, "/p", policy, error));
  EXPECT_EQ(error.line, c.line) << error.message;
  EXPECT_NE(error.message.find(c.says), std::string::npos) << error.message;
  // The element put in beforehand makes this meaningful: a parser that returned without touching
  // the policy would leave one base here.
  EXPECT_TRUE(policy.bases.empty());
}

const Malformed kMalformed[] = {
    {"KeyBeforeSection", "# c\nolder-than = 3\n[A]\n", 2, "before any section"},
    {"EmptyPath", "[A]\n[  ]\n", 2, "should hold the path of a base"},
    {"NoClosingBracket", "[A\n", 1, "between [ and ]"},
    {"DirectoryPath", "[/bbs/mail/]\n", 1, "not a directory"},
    {"DotPath", "[A]\n[mail/..]\n", 2, "not a directory"},
    {"TextAfterBracket", "[A] # the mail\n", 1, "nothing after the ]"},
    {"SameBaseTwice", "[A]\nolder-than = 1\n[./A]\n", 3, "names the base of line 1"},
    {"UnknownKey", "[A]\nolder_than = 3\n", 2, "unknown key \"older_than\""},
    {"NotASetting", "[A]\njust words\n", 2, "KEY = VALUE"},
    {"NoKey", "[A]\n= 3\n", 2, "KEY = VALUE"},
    {"EmptyValue", "[A]\nolder-than =\n", 2, "older-than should hold a value"},
    {"DaysNotANumber", "[A]\nolder-than = soon\n", 2, "a number of days"},
    {"DaysTrailingComment", "[A]\nolder-than = 30 # a month\n", 2, "a number of days"},
    {"DaysNegative", "[A]\nolder-than = -1\n", 2, "a number of days"},
    {"DaysTooMany", "[A]\nolder-than = 100001\n", 2, "a number of days"},
    {"CountTooLarge", "[A]\nkeep-newest = 4294967296\n", 2, "a count of messages"},
    {"KeyTooLarge", "[A]\nolder-than = 1\nto-key = 65536\n", 3, "a key (0 to 65535)"},
    {"SubjectNotCp437", "[A]\nolder-than = 1\nsubject = \xe2\x82\xac\n", 3, "code page 437"},
    {"PackWhenNoUnit", "[A]\npack-when = 10\n", 2, "(10%) or"},
    {"PackWhenOtherUnit", "[A]\npack-when = 10G\n", 2, "(50M)"},
    {"PackWhenOver100", "[A]\npack-when = 101%\n", 2, "pack-when should hold"},
    {"PackWhenFraction", "[A]\npack-when = 2.5%\n", 2, "pack-when should hold"},
    {"KeepNoCopies", "[A]\nbackup-dir = b\nkeep-backups = 0\n", 3, "a count of copies"},
    {"WaitTooLong", "[A]\nwait-idle = 86401\n", 2, "a number of seconds"},
    {"IdleMaybe", "[A]\nidle = maybe\n", 2, "yes or no"},
    {"RepeatedKey", "[A]\nolder-than = 3\nkeep-newest = 1\nolder-than = 4\n", 4,
     "repeats older-than of line 2"},
    {"FilterWithoutRule", "[A]\nsubject = spam\n[B]\n", 1, "has subject but neither"},
    {"KeepWithoutRule", "[A]\nolder-than = 1\n[B]\nkeep-to = All\n", 3, "has keep-to but neither"},
    {"KeepBackupsWithoutDir", "[A]\nkeep-backups = 3\n", 1, "no backup-dir"},
    {"NulByte", std::string_view("[A]\nsubject = a\0b\n", 18), 2, "NUL"},
    {"NoSection", "# only comments\n\n", 0, "names no base"},
};

// The name becomes part of the test's name, so GoogleTest needs it to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedPolicy, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Policy, PackIsDueByShareOrAmount) {
  struct Case {
    PackWhen when;
    uint64_t give_back, length;
    bool due;
  };
  const uint64_t mib = 1 << 20;
  // Ten percent of 1000 is 100, so 100 is due and 99 is not. An amount in mebibytes ignores the
  // length, which is why a length of 1 still gives true. In the last case the share is one half,
  // but 2^62 times 100 is a multiple of 2^64: a plain 64-bit product would wrap to 0 and wrongly
  // say not due.
  const Case cases[] = {
      {{PackWhen::Unit::percent, 10}, 100, 1000, true},
      {{PackWhen::Unit::percent, 10}, 99, 1000, false},
      {{PackWhen::Unit::percent, 0}, 1, 1000, true},
      {{PackWhen::Unit::percent, 0}, 0, 1000, false},  // nothing to give back
      {{PackWhen::Unit::percent, 100}, 1000, 1000, true},
      {{PackWhen::Unit::mebibytes, 50}, 50 * mib, 1, true},
      {{PackWhen::Unit::mebibytes, 50}, 50 * mib - 1, 1000 * mib, false},
      {{PackWhen::Unit::percent, 1}, uint64_t{1} << 62, uint64_t{1} << 63, true},  // no overflow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.when.due(c.give_back, c.length), c.due)
        << c.when.amount << (c.when.unit == PackWhen::Unit::percent ? "%" : "M") << " of "
        << c.give_back << "/" << c.length;
  }
}

TEST(Policy, FileRelativePathsAreTakenFromItsDirectory) {
  TempDir dir;
  const std::string file = dir.file("upkeep.conf");
  write_text(file, "[MAIL]\nbackup-dir = copies\n[/bbs/LOCAL]\n");
  Policy policy;
  PolicyError error;
  ASSERT_TRUE(msgbase::read_policy(file, policy, error)) << error.message;
  // No directory is passed to read_policy; it comes from the path of the policy file, for bases
  // and backup-dir alike.
  EXPECT_EQ(policy.bases[0].path, dir.file("MAIL"));
  EXPECT_EQ(policy.bases[0].backup_dir, dir.file("copies"));
  EXPECT_EQ(policy.bases[1].path, "/bbs/LOCAL");

  EXPECT_FALSE(msgbase::read_policy(dir.file("missing.conf"), policy, error));
  // The failure concerns the whole file, so the line is 0 and the message carries the system's
  // reason.
  EXPECT_EQ(error.line, 0);
  EXPECT_EQ(error.message,
            "can't read " + dir.file("missing.conf") + ": No such file or directory");
  // A directory exists and can be opened for reading on Linux, so this refusal has to come from
  // the kind of file and not from a failed open.
  EXPECT_FALSE(msgbase::read_policy(dir.path(), policy, error));
  EXPECT_NE(error.message.find("not a regular file"), std::string::npos) << error.message;
}

TEST(Policy, OneBaseReachedByTwoPathsIsRefused) {
  TempDir dir;
  // The contents are not a valid base; the check only needs header files that exist under these
  // names.
  write_text(dir.file("MAIL.SHD"), "x");
  write_text(dir.file("OTHER.SHD"), "x");
  // The link points at the directory that holds it, so link/MAIL and MAIL lead to the same
  // MAIL.SHD.
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
  Policy policy;
  PolicyError error;
  // GONE and NEW have no files, and two missing bases must not be taken for one another.
  ASSERT_TRUE(msgbase::parse_policy("[MAIL]\n[OTHER]\n[GONE]\n[NEW]\n", dir.path(), policy, error));
  EXPECT_TRUE(msgbase::check_distinct_bases(policy, error)) << error.message;

  ASSERT_TRUE(msgbase::parse_policy("[MAIL]\n[OTHER]\n\n[link/MAIL]\n", dir.path(), policy, error));
  EXPECT_FALSE(msgbase::check_distinct_bases(policy, error));
  EXPECT_EQ(error.line, 4);
  EXPECT_NE(error.message.find("names the base of line 1"), std::string::npos) << error.message;

  // The files' names found as the library finds them, whatever their case.
  ASSERT_TRUE(msgbase::parse_policy("[OTHER]\n[other]\n", dir.path(), policy, error));
  // Only OTHER.SHD exists, and both spellings find it, so the second section names the same base.
  EXPECT_FALSE(msgbase::check_distinct_bases(policy, error));
  EXPECT_EQ(error.line, 2);
}

// The commented example installed with the programs is a policy as it stands.
TEST(Policy, TheExampleParses) {
  Policy policy;
  PolicyError error;
  // SOURCE_DIR must be a string literal, since it is joined to the path by placing the two side by
  // side.
  ASSERT_TRUE(msgbase::read_policy(SOURCE_DIR "/examples/upkeep.conf", policy, error))
      << error.line << ": " << error.message;
  ASSERT_EQ(policy.bases.size(), 3u);
  EXPECT_EQ(policy.bases[0].path, "/bbs/mail/MAIL");
  EXPECT_EQ(policy.bases[0].keep_from, std::vector<std::string>{"Sysop"});
  EXPECT_TRUE(policy.bases[2].idle);
  // The setting idle is accepted in a section without a purge rule, unlike keep-to or subject.
  EXPECT_FALSE(policy.bases[2].purges());
}

}  // namespace
