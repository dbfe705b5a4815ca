/*
 * Runs the mbtool command line: it parses the options in front of the command word, looks the word
 * up in a table of commands and calls the function stored there with the remaining arguments. The
 * same table supplies the usage and help text, so dispatch and documentation come from one row.
 * The helpers outside the unnamed namespace serve the command functions, which can use them to
 * parse their options, accept a single base and report misuse. An exit status travels back as the
 * return value, and on the normal paths it passes a last check that standard output took
 * everything.
 */
#include "tools/mbtool.h"

#include <iostream>
#include <new>
#include <string>

#include "cli/options.h"
#include "dunmark_version.h"
#include "tools/base_access.h"
#include "tools/commands.h"
#include "tools/text.h"

namespace mbtool {
namespace {

// One row of the command table. The members are plain pointers to string literals and to a
// function, so a row owns nothing and can be handed around by address for the life of the program.
struct Command {
  // Compared as a whole and with case, so "List" or "li" doesn't select "list"; the prefix rule
  // for long options doesn't extend to command names.
  const char* name;
  // Receives the arguments after the command name, without the name itself, and returns the exit
  // status that run() passes on to finished().
  int (*run)(const Args&);
  // Has no final newline, because both printers add their own. A long one carries its own line
  // breaks and ten spaces of indent, as in the row for "post".
  const char* synopsis;  // after "mbtool "
  // Must end in a newline: print_command_help() writes it last and adds nothing after it.
  const char* help;      // the rest of "mbtool NAME --help"
};

// The order of the rows is the order in which the overview lists the commands. Adjacent string
// literals join into one, so the commas alone separate synopsis from help; dropping that comma
// would merge the two and leave help null. The options described here are text only and nothing in
// this table parses them, so a change to the options of a cmd_ function has to be repeated in its
// row.
const Command kCommands[] = {
    {"create", cmd_create, "create BASE [--limits N,N,N] [--force]",
     "Makes a new, empty message base at BASE: a 32-byte BASE.SHD holding the base\n"
     "header and status, empty BASE.SDT and BASE.SID; BASE.SDA, BASE.SHA and\n"
     "BASE.SCH are removed. Without --force nothing is emptied: when any of the\n"
     "six files exists and is not empty (a base or not), create refuses and makes\n"
     "no file.\n"
     "\n"
     "  --limits N,N,N  the three creation values stored in the status (two 32-bit\n"
     "                  numbers and one 16-bit number; default 0,0,0)\n"
     "  --force         empty the base that is there, even one holding messages (a\n"
     "                  BASE.SHD that is not a message base is still refused)\n"},
    {"list", cmd_list, "list BASE [-j | --json]",
     "Lists the messages of BASE in index order: number, date and time imported\n"
     "(local time), sender, recipient, subject and body length. A message whose\n"
     "header can't be read is listed as such, and the exit status is then 3.\n"
     "\n"
     "  -j, --json  one JSON document: {\"status\": {...}, \"messages\": [...]}\n"},
    {"read", cmd_read, "read BASE NUMBER... [-j | --json]",
     "Shows each numbered message: its header fields by name, its times and its\n"
     "text. A number that is not in the base is reported, the others are still\n"
     "shown, and the exit status is then 3.\n"
     "\n"
     "  -j, --json  one JSON document: {\"messages\": [...]}, each with its header\n"
     "              fields in disk order and its body\n"},
    {"check", cmd_check, "check BASE [-j | --json] [--progress | --no-progress]",
     "Checks BASE for damage (anything that lies or that the next add would\n"
     "overwrite) and leaks (blocks or index entries reserved but not used, as an\n"
     "interrupted add leaves them). Holds the status lock while it reads and\n"
     "never writes.\n"
     "\n"
     "  -j, --json         one JSON document: {\"damage\": [...], \"leaks\": [...]}\n"
     "      --progress     show progress on standard error even where it is not a\n"
     "                     terminal (then one line per phase) or with --json\n"
     "      --no-progress  never show progress\n"
     "\n"
     "Exit status: 0 no damage (leaks are warnings), 1 the check could not run,\n"
     "3 damage found.\n"},
    {"repair", cmd_repair,
     "repair BASE [-n | --dry-run] [--idle] [-j | --json] [--progress | --no-progress]",
     "Mends what an interrupted or failed add leaves behind: rebuilds BASE.SDA and\n"
     "BASE.SHA from the headers the index reaches (leaked blocks freed, counts set\n"
     "to what the headers give), cuts index entries beyond the index count, and\n"
     "brings the index count and the last number in line with the index. Holds the\n"
     "status lock and both tables for the whole repair and writes them in place.\n"
     "Any other damage is reported and nothing at all is changed. Every change is\n"
     "printed, one line each.\n"
     "\n"
     "Data blocks that no message uses are freed only with --idle: a writer between\n"
     "reserving and adding has no message yet. Reservations this library makes\n"
     "are marked in flight and always kept; unmarked ones are kept without --idle\n"
     "and listed with advice.\n"
     "\n"
     "  -n, --dry-run  print what would change and change nothing (needs only read\n"
     "                 permission)\n"
     "      --idle     no other program writes the base now (the BBS is stopped):\n"
     "                 free unused data blocks that no writer marks in flight\n"
     "  -j, --json     one JSON document: {\"dry_run\": B, \"changes\": [...],\n"
     "                 \"kept\": [...], \"damage\": [...]}\n"
     "      --progress     show progress on standard error even where it is not a\n"
     "                     terminal (then one line per phase) or with --json\n"
     "      --no-progress  never show progress\n"
     "\n"
     "Exit status: 0 the base is sound afterwards (or already was; kept blocks are\n"
     "not damage), 1 the repair could not run, 3 damage remains.\n"},
    {"post", cmd_post,
     "post BASE --to NAME --to-number N --from NAME --from-number N -s TEXT [-b FILE]\n"
     "          [--set NAME=VALUE]... [--raw-set NAME=VALUE]... [--no-sync]",
     "Posts one message into BASE and prints its number. The body is the bytes of\n"
     "FILE, or of standard input when FILE is - or not given, stored unchanged\n"
     "unless --set names placeholders.\n"
     "Names, subject and --set values are converted from UTF-8 to code page 437.\n"
     "\n"
     "  --to NAME, --from NAME      recipient and sender\n"
     "  --to-number N               recipient's user number (the key is its low 16\n"
     "                              bits)\n"
     "  --from-number N             sender's user number\n"
     "  -s, --subject TEXT          subject line\n"
     "  -b, --body FILE             the message text\n"
     "      --set NAME=VALUE        replace every {NAME} in the text by VALUE, both\n"
     "                              converted to code page 437; repeatable, a later\n"
     "                              NAME wins. The text is read twice, so its size\n"
     "                              does not matter; other braces stay as they are\n"
     "      --raw-set NAME=VALUE    the same with NAME and VALUE as the bytes given\n"
     "      --no-sync               don't put the message on stable storage before\n"
     "                              reporting it: faster for bulk loads, but a power\n"
     "                              cut may then lose it or damage the base\n"},
    {"backup", cmd_backup,
     "backup BASE DEST [-j | --json] [--force] [--keep N] [--progress | --no-progress]",
     "Copies BASE, which programs may be using meanwhile, into a new base at DEST\n"
     "that mbtool check calls sound: every message the copied status counts is\n"
     "whole in the copy. Takes the locks of a reader and an allocator only to read\n"
     "the status and the tables (before the copy, and again after it to verify\n"
     "that no block of a copied message was released meanwhile), so a writer waits\n"
     "for a few milliseconds, not for the copy. The copy is synced (files and\n"
     "directory), then checked; damage in it is reported and the exit status is 3.\n"
     "\n"
     "A DEST that ends in \"/\", or --keep, names a directory: the copy is made\n"
     "there as NAME-YYYYMMDD-HHMMSSZ (NAME the base's file name, the time in UTC),\n"
     "with NAME-YYYYMMDD-HHMMSSZ.ORG recording the base it was made from. After a\n"
     "copy that checks clean, --keep N removes the oldest copies of the same base\n"
     "beyond N; copies of another base of that name are left alone and named.\n"
     "\n"
     "      --force   replace the files of a base at DEST (refused by default)\n"
     "      --keep N  keep N copies of BASE in the directory DEST\n"
     "  -j, --json    one JSON document: {\"messages\": N, \"bytes\": {...},\n"
     "                \"longest_hold_ms\": T, \"damage\": [...], \"leaks\": [...]}\n"
     "                (with a directory also \"copy\", \"removed\", \"kept\", \"others\")\n"
     "      --progress     show progress on standard error even where it is not a\n"
     "                     terminal (then one line per phase) or with --json\n"
     "      --no-progress  never show progress\n"
     "\n"
     "mbtool restore puts a copy back.\n"},
    {"restore", cmd_restore,
     "restore COPY BASE [-n | --dry-run] [--idle] [--discard] [-j | --json]\n"
     "          [--progress | --no-progress]",
     "Replaces BASE by the copy COPY (a base mbtool backup made). The copy is\n"
     "checked first and a damaged one refused. Nobody else may have BASE open, as\n"
     "for purge. The disk must have room for the journal and the kept files. The\n"
     "replaced files are kept as BASE-replaced-YYYYMMDD-HHMMSSZ unless --discard;\n"
     "a copy without COPY.SCH removes BASE.SCH. A cut at any point leaves the old\n"
     "base, the restored one, or one marked unfinished that mbtool repair\n"
     "completes. A BASE that does not exist is made. Says what the restore loses:\n"
     "the messages of BASE the copy does not hold; notices dunmark posted since\n"
     "the copy are posted again by a re-run that day or by the next --catch-up run.\n"
     "\n"
     "  -n, --dry-run  check the copy and say what would happen; nothing changes\n"
     "      --idle     nobody else uses the base, where restore can't see for itself\n"
     "      --discard  don't keep the replaced files\n"
     "  -j, --json     one JSON document\n"
     "      --progress     show progress on standard error even where it is not a\n"
     "                     terminal (then one line per phase) or with --json\n"
     "      --no-progress  never show progress\n"},
    {"purge", cmd_purge,
     "purge BASE [--to-key N] [--from-key N] [-s | --subject TEXT] [--number LIST]...\n"
     "          [--older-than DAYS] [--keep-newest N] [--keep-from NAME]...\n"
     "          [--keep-to NAME]... [--keep-subject TEXT]... [-n | --dry-run] [--idle]\n"
     "          [-q | --quiet] [-j | --json] [--progress | --no-progress]",
     "Removes messages from BASE: their index entries leave BASE.SID (the others\n"
     "keep their order and numbers), the index count drops, the last number stays,\n"
     "and their blocks are freed (a block other messages share keeps their\n"
     "references). mbtool pack then gives the space back.\n"
     "\n"
     "The filters narrow the messages considered (all when none is given):\n"
     "  --to-key N, --from-key N  the recipient's or sender's key in the index\n"
     "  -s, --subject TEXT        the exact subject (converted to code page 437)\n"
     "  --number LIST             the messages numbered so: numbers and ranges,\n"
     "                            7,12,20-25 (repeatable); a number that no message\n"
     "                            has is named in a warning\n"
     "Of those, these select the ones that go (both given: a message goes when\n"
     "both select it; one of them or --number is needed):\n"
     "  --older-than DAYS         imported more than DAYS x 86,400 seconds ago\n"
     "  --keep-newest N           all but the N newest (imported time, then number)\n"
     "These keep a message whatever the rest select (each repeatable; exact texts,\n"
     "converted to code page 437, as --subject):\n"
     "  --keep-from NAME          sent by NAME\n"
     "  --keep-to NAME            addressed to NAME\n"
     "  --keep-subject TEXT       with the subject TEXT\n"
     "\n"
     "Nobody else may have the base open (the BBS stopped): purge refuses, naming\n"
     "the process, while another process has one of its files open, and holds\n"
     "every lock for its whole run. Where it can't be sure (processes of another\n"
     "account, another PID namespace, a network file system) it refuses unless\n"
     "--idle is given. A damaged base is refused. A cut at any point leaves the\n"
     "old base, the purged one (at worst with leaked blocks, which mbtool repair\n"
     "frees), or one marked unfinished that mbtool repair completes.\n"
     "\n"
     "  -n, --dry-run  list every message that would go and change nothing\n"
     "      --idle     nobody else uses the base, where purge can't see for itself\n"
     "  -q, --quiet    no line per message removed (the summary stays)\n"
     "  -j, --json     one JSON document: {\"removed\": [...], ...}\n"
     "      --progress     show progress on standard error even where it is not a\n"
     "                     terminal (then one line per phase) or with --json\n"
     "      --no-progress  never show progress\n"},
    {"pack", cmd_pack,
     "pack BASE [-n | --dry-run] [--idle] [-j | --json] [--progress | --no-progress]",
     "Rewrites BASE so that BASE.SDT and BASE.SHD hold only the blocks of its\n"
     "messages, in index order, without free blocks between them, and rebuilds the\n"
     "tables; offsets follow, every other byte of each message stays as it was.\n"
     "Nobody else may have the base open, as for purge. A pack cut short leaves\n"
     "the old base, the packed one, or one marked unfinished that the library\n"
     "refuses to use until mbtool repair (or pack again) completes it.\n"
     "\n"
     "  -n, --dry-run  the bytes it would give back, per file; nothing changes\n"
     "      --idle     nobody else uses the base, where pack can't see for itself\n"
     "  -j, --json     one JSON document\n"
     "      --progress     show progress on standard error even where it is not a\n"
     "                     terminal (then one line per phase) or with --json\n"
     "      --no-progress  never show progress\n"},
    {"upkeep", cmd_upkeep,
     "upkeep POLICY [-n | --dry-run] [-j | --json] [--progress | --no-progress]",
     "Keeps up every base that POLICY names, one after the other: backs it up into\n"
     "its backup-dir, purges it by its rule, then packs it when its pack-when is\n"
     "reached, each step with the guarantees and refusals of mbtool backup, purge\n"
     "and pack. POLICY is a text file of [PATH] sections, each with KEY = VALUE\n"
     "lines (see mbtool(1)); a malformed policy is refused, naming the line, before\n"
     "any base is touched.\n"
     "\n"
     "A base another program uses (or whose use can't be seen, unless idle = yes)\n"
     "is waited for up to its wait-idle seconds; if it stays in use it is backed\n"
     "up only and purge and pack are left for the next run, which is not a failure.\n"
     "A damaged base, or one a step refuses or fails on, is left as it is, named,\n"
     "and the other bases still run.\n"
     "\n"
     "  -n, --dry-run  say what each step would do, with its figures (messages a\n"
     "                 purge selects, bytes a pack gives back), and change nothing\n"
     "  -j, --json     one JSON document: {\"bases\": [...], ...}\n"
     "      --progress     show progress on standard error even where it is not a\n"
     "                     terminal (then one line per phase) or with --json\n"
     "      --no-progress  never show progress\n"
     "\n"
     "Exit status: 0 every base done or in use, 1 the policy can't be read or is\n"
     "malformed, 3 a base was left as it is.\n"},
    {"info", cmd_info, "info BASE [-j | --json] [--progress | --no-progress]",
     "Shows the facts of BASE: the length of each file, whether the base is marked\n"
     "part-way (a pack or purge cut short, which mbtool repair completes), the\n"
     "messages, their lowest and highest number and the last number given, when\n"
     "the oldest and the newest were imported, the bytes mbtool pack would give\n"
     "back (unknown on a damaged base, which pack refuses), and the leaks and\n"
     "damage mbtool check finds. Opens the base read-only and never writes; holds\n"
     "the tables against writers while it reads, as pack --dry-run does.\n"
     "\n"
     "  -j, --json         one JSON document: {\"base\": P, \"part_way\": B,\n"
     "                     \"bytes\": {...}, \"messages\": N, ...} (see mbtool(1))\n"
     "      --progress     show progress on standard error even where it is not a\n"
     "                     terminal (then one line per phase) or with --json\n"
     "      --no-progress  never show progress\n"
     "\n"
     "Exit status: 0 no damage, 1 the facts could not be read, 3 damage found or\n"
     "the base marked part-way.\n"},
};

// Linear search that returns a pointer into kCommands, valid until the program ends, or null when
// no row has the name. The first match wins, so a second row with the same name would never be
// found.
const Command* find_command(const std::string& name) {
  for (const Command& c : kCommands) {
    // The left side is a std::string, which makes this a comparison of text and not of two
    // pointers.
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Writes the general help and does not look at whether the stream accepted it; run() follows each
// call with finished(), which does.
void print_overview(std::ostream& out) {
  out << "usage: mbtool COMMAND ARGS...\n"
         "       mbtool -h | --help | help [COMMAND]\n"
         "       mbtool -V | --version\n"
         "\n"
         "Commands:\n";
  // Taken from the table, so a new row shows up here with no further edit. The prefix is nine
  // columns wide, which puts the ten-space continuation lines of a long synopsis one column to the
  // right of the command name.
  for (const Command& c : kCommands) out << "  mbtool " << c.synopsis << '\n';
  // The exit numbers are written out as text here and in several help strings above, so a change
  // to the status constants must be carried into all of them by hand.
  out << "\n"
         "BASE is a base path (/bbs/mail/MAIL) or one of its files (/bbs/mail/MAIL.SHD).\n"
         "Long options may be shortened to a prefix that names one option (--dry).\n"
         "Exit status: 0 done, 1 could not run, 2 usage error, 3 finished with problems\n"
         "(damage found or left, a message that can't be found or read, a base that\n"
         "upkeep left as it is).\n"
         "'mbtool COMMAND --help' describes a command; see also mbtool(1).\n";
}

// Shared by "mbtool help NAME" and "mbtool NAME --help", which therefore print the same text. The
// synopsis line is completed here, followed by one empty line and the help as stored.
void print_command_help(const Command& c) {
  std::cout << "usage: mbtool " << c.synopsis << "\n\n" << c.help;
}

// After output that must arrive in full: the status, or 1 when standard
// output did not take all of it (a full disk, a closed pipe).
int finished(int status) {
  // Has to come before the check below: text still held by std::cout would otherwise reach stdout
  // after its state had been judged, and a failed write could go unnoticed.
  std::cout.flush();
  return cli::finish_output("mbtool", status, stdout, stderr);
}

}  // namespace

// Reports misuse of one command and returns the status to exit with, so callers can write "return
// usage_error(...)". For "list" the two strings built are "mbtool: list", which labels the
// message, and "mbtool list", the command as a user would type it. run() calls the cli function
// directly with plain "mbtool" while no command is known yet.
int usage_error(const std::string& command, const std::string& problem) {
  return cli::usage_error(stderr, "mbtool: " + command, problem, "mbtool " + command);
}

// An empty result means go on and base is filled in; a value is the exit status the command must
// return at once, the error having been reported. A caller has to test the result before it uses
// base.
std::optional<int> one_base_operand(const std::string& command, const Args& operands,
                                    std::string& base) {
  // Covers both none and too many: "mbtool list" and "mbtool list A B" each end here. It also
  // guards operands[0] below, which needs at least one element.
  if (operands.size() != 1) return usage_error(command, "expected one BASE");
  if (!base_path_from(operands[0], base)) {
    return usage_error(command, "not a base path: " + operands[0]);
  }
  return std::nullopt;
}

// Parses one command's arguments and answers --help on its behalf. As with one_base_operand(), a
// value is the status to return immediately and an empty result means carry on, with operands
// filled and the caller's option variables set. The table is taken by value, so the entry added
// below stays out of the caller's own list.
std::optional<int> parse_command(const std::string& command, const Args& args,
                                 std::vector<cli::Option> table, Args& operands) {
  bool help = false;
  // Added here for every command that parses through this function, so such a command must not
  // list "help" or 'h' itself. The entry points at a local variable, which is fine because this
  // copy of the table doesn't outlive the call.
  table.push_back(cli::flag("help", 'h', &help));
  const std::string problem = cli::parse(args, table, operands);
  // Tested before help, so a line that holds both --help and a parse error gets the usage error
  // and not the help text.
  if (!problem.empty()) return usage_error(command, problem);
  if (help) {
    // The result is dereferenced without a test, so command must be spelled exactly as a name in
    // kCommands. Renaming a row means changing the string its cmd_ function passes in here too.
    print_command_help(*find_command(command));
    return kExitOk;  // run() makes sure the help arrived
  }
  return std::nullopt;
}

// Works from the outside in: options of mbtool itself, then the built-in word "help", then the
// table. Each stage returns as soon as it has an answer, and the value returned is the exit status
// of the program.
int run(int argc, char** argv) {
  // std::cout and the C stream stdout must share one output order, since finished() flushes the
  // first and then checks the second. The call belongs before any output, as changing the mode
  // later has no defined effect.
  std::ios::sync_with_stdio(true);
  // Drops the program name: "mbtool list BASE" has argc 3 and gives {"list", "BASE"}. With argc 0
  // both ends are argv and the list is empty; a fixed step of 1 would put the start beyond the
  // end.
  const Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bool help = false, version = false;
  Args words;  // the command and its arguments
  // This table knows just two options, so parsing has to stop at the command word. In "list BASE
  // --json" the --json stays in words for the command to interpret; read here, it would be an
  // unknown option.
  const std::string problem =
      cli::parse(args, {cli::flag("help", 'h', &help), cli::flag("version", 'V', &version)}, words,
                 cli::Operands::end);
  if (!problem.empty()) return cli::usage_error(stderr, "mbtool", problem, "mbtool");
  // Comes before version and before words is looked at. "mbtool -h -V" prints the overview, and so
  // does "mbtool --help list", whereas "mbtool list --help" reaches the command.
  if (help) {
    print_overview(std::cout);
    return finished(kExitOk);
  }
  if (version) {
    // The pieces are joined at compile time, so DUNMARK_VERSION must expand to a string literal; a
    // bare number would not compile.
    std::cout << "mbtool " DUNMARK_VERSION "\n";
    return finished(kExitOk);
  }
  // From here on words has at least one element, which words[0] and the words.begin() + 1 further
  // down rely on.
  if (words.empty()) return cli::usage_error(stderr, "mbtool", "no command given", "mbtool");
  const std::string name = words[0];
  // Handled ahead of the table lookup, so a row named "help" in kCommands would never be run.
  if (name == "help") {
    if (words.size() > 1) {
      const Command* c = find_command(words[1]);
      // This name was typed by the user and may match no row, so null must be caught before the
      // dereference below.
      if (c == nullptr) {
        return cli::usage_error(stderr, "mbtool", "unknown command '" + words[1] + "'", "mbtool");
      }
      print_command_help(*c);
    } else {
      print_overview(std::cout);
    }
    return finished(kExitOk);
  }
  const Command* command = find_command(name);
  if (command == nullptr) {
    return cli::usage_error(stderr, "mbtool", "unknown command '" + name + "'", "mbtool");
  }
  int status;
  try {
    // Everything after the command word, which may be nothing: "mbtool list" passes an empty list,
    // and it is up to the command to refuse that.
    status = command->run(Args(words.begin() + 1, words.end()));
  } catch (const std::bad_alloc&) {
    // Reached after the stack has unwound, so memory held by the command's local objects has been
    // released before this message is built. Only std::bad_alloc is caught; any other exception
    // passes on to the caller of run().
    report_error(name + ": out of memory");
    // Returns without finished(): the status is already a failure, so a check of the output could
    // not turn a success into one.
    return kExitFailed;
  }
  // Reached only when the command returned normally, so status has been assigned. A result of 0
  // can still become 1 here if the output didn't arrive in full.
  return finished(status);
}

}  // namespace mbtool
