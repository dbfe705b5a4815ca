// The option parser both programs share (cli/options.h), on a table shaped
// like theirs: what each spelling gives, and the one-line usage problems.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"

namespace {

// Runs the option parser on one fixed table and collects what it stored, so that a test can
// compare plain values. The table's entries write straight into a Parsed while the arguments are
// scanned, and the parser's message ends up in `problem`, empty when the arguments were good. The
// last test covers the reporting around it: usage errors and output that can't be written.
struct Parsed {
  bool dry_run = false, json = false;
  int json_count = 0;
  std::optional<std::string> subject;
  std::vector<std::string> dirs, operands;
  std::string problem;
};

Parsed parse(const std::vector<std::string>& args, cli::Operands order = cli::Operands::anywhere) {
  Parsed p;
  // The entries point into the local `p`, so the table may only be used while this call runs.
  // "subject" and "set" share their first letter to make `--s` ambiguous while `--su` is not. They
  // also share a target, and "set" has no short form.
  const std::vector<cli::Option> table = {
      cli::flag("dry-run", 'n', &p.dry_run),
      {"json", 'j', false,
       [&p](const std::string&) {
         // Counting the calls shows repeats that a bool would hide.
         p.json = true;
         ++p.json_count;
       }},
      cli::value("subject", 's', &p.subject),
      cli::value("set", 0, &p.subject),
      cli::each("directory", 'C', &p.dirs),
  };
  p.problem = cli::parse(args, table, p.operands, order);
  return p;
}

TEST(OptionParser, EverySpellingOfAnOption) {
  struct Case {
    std::vector<std::string> args;
    bool dry_run, json;
    std::optional<std::string> subject;
    std::vector<std::string> dirs, operands;
  };
  // In a bundle, the first letter that takes a value claims the rest: `-jnCdir` is j, n and C with
  // "dir". A long option is split at its first "=", so `--subject=a=b` gives "a=b". `--su=` gives
  // an empty string, which is not the same as no subject.
  const Case cases[] = {
      {{}, false, false, std::nullopt, {}, {}},
      {{"--dry-run", "--json"}, true, true, std::nullopt, {}, {}},
      {{"--dry", "--j"}, true, true, std::nullopt, {}, {}},  // unambiguous prefixes
      {{"-nj"}, true, true, std::nullopt, {}, {}},           // combined short options
      {{"-jnCdir"}, true, true, std::nullopt, {"dir"}, {}},  // and a value attached
      {{"-nC", "dir"}, true, false, std::nullopt, {"dir"}, {}},
      {{"--subject", "a b"}, false, false, "a b", {}, {}},
      {{"--subject=a=b"}, false, false, "a=b", {}, {}},
      {{"--su="}, false, false, "", {}, {}},
      {{"-s", "x", "--subject", "y", "-sz"}, false, false, "z", {}, {}},  // the last value
      {{"-C", "a", "--directory=b", "--dir", "c"}, false, false, std::nullopt, {"a", "b", "c"}, {}},
      {{"-n", "-n", "--dry-run"}, true, false, std::nullopt, {}, {}},  // a flag repeated
      {{"one", "-n", "two"}, true, false, std::nullopt, {}, {"one", "two"}},
      {{"-", "-n"}, true, false, std::nullopt, {}, {"-"}},  // "-" is an operand
      {{"a", "--", "-n", "--json"}, false, false, std::nullopt, {}, {"a", "-n", "--json"}},
      {{"-s", "--json"}, false, false, "--json", {}, {}},  // a value, not an option
      {{"-s", "-"}, false, false, "-", {}, {}},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.problem, "");
    EXPECT_EQ(p.dry_run, c.dry_run);
    EXPECT_EQ(p.json, c.json);
    EXPECT_EQ(p.subject, c.subject);
    EXPECT_EQ(p.dirs, c.dirs);
    EXPECT_EQ(p.operands, c.operands);
  }
  // Two calls from the bundle and one from the long form.
  EXPECT_EQ(parse({"-jj", "--json"}).json_count, 3);
}

TEST(OptionParser, UsageProblemsInOneLine) {
  // An unknown option is quoted without its "=value", and from a bundle only the bad letter is
  // named. Once a prefix is resolved, the message gives the full name: `--j=1` is reported as
  // --json. An ambiguous prefix is quoted as typed, with its candidates in table order.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus'"},
      {{"-nq"}, "unknown option '-q'"},
      {{"--s", "x"}, "option '--s' is ambiguous (--subject, --set)"},
      {{"--dry-run=yes"}, "option --dry-run takes no value"},
      {{"--j=1"}, "option --json takes no value"},
      {{"-s"}, "option -s needs a value"},
      {{"-ns"}, "option -s needs a value"},
      {{"--subject"}, "option --subject needs a value"},
      {{"--sub"}, "option --subject needs a value"},
      {{"--set"}, "option --set needs a value"},
      {{"ok", "--directory"}, "option --directory needs a value"},
  };
  for (const auto& [args, problem] : cases) {
    SCOPED_TRACE(problem);
    EXPECT_EQ(parse(args).problem, problem);
  }
}

// With Operands::end the first operand ends the options: a command name and
// its own options follow.
TEST(OptionParser, FirstOperandCanEndTheOptions) {
  // `-x` is in no table entry, yet it causes no problem, because what follows "list" is passed on
  // unread.
  const Parsed p = parse({"-n", "list", "--json", "-x", "MAIL"}, cli::Operands::end);
  EXPECT_EQ(p.problem, "");
  EXPECT_TRUE(p.dry_run);
  EXPECT_FALSE(p.json);
  EXPECT_EQ(p.operands, (std::vector<std::string>{"list", "--json", "-x", "MAIL"}));
  // Options before the first operand are still checked.
  EXPECT_EQ(parse({"--bogus", "list"}, cli::Operands::end).problem, "unknown option '--bogus'");
}

// A scan starts afresh each time, even when the one before stopped inside a
// bundle of short options.
TEST(OptionParser, EachParseStartsAfresh) {
  // The scan stops at q with the j of the bundle unread. A position kept from here would spoil the
  // next parse.
  EXPECT_EQ(parse({"-nqj"}).problem, "unknown option '-q'");
  const Parsed p = parse({"-j"});
  EXPECT_EQ(p.problem, "");
  EXPECT_TRUE(p.json);
  EXPECT_FALSE(p.dry_run);
}

TEST(OptionParser, UsageErrorAndOutputThatCantBeWritten) {
  char text[200] = {};
  // The size is one less than the array, so the last byte stays 0 and the text is always
  // terminated.
  std::FILE* err = fmemopen(text, sizeof text - 1, "w");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(cli::usage_error(err, "mbtool: list", "unknown option '-x'", "mbtool list"), 2);
  // The stream is buffered; closing it makes sure that the text is in the array before it is
  // compared.
  std::fclose(err);
  EXPECT_STREQ(text,
               "mbtool: list: unknown option '-x'\n"
               "Try 'mbtool list --help' for more information.\n");

  // Every write to /dev/full fails with ENOSPC. The short text may sit in the stream's buffer
  // without an error at first, so finish_output has to find the failure and turn status 0 into 1.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::fputs("help text\n", full);
  char said[200] = {};
  err = fmemopen(said, sizeof said - 1, "w");
  EXPECT_EQ(cli::finish_output("dunmark", 0, full, err), 1);
  std::fclose(err);
  std::fclose(full);
  EXPECT_STREQ(said, "dunmark: can't write to standard output: No space left on device\n");

  std::FILE* fine = std::fopen("/dev/null", "w");
  std::fputs("help text\n", fine);
  // When the output could be written, the caller's own status, here 3, comes back unchanged.
  EXPECT_EQ(cli::finish_output("dunmark", 3, fine, stderr), 3);
  std::fclose(fine);
}

}  // namespace
