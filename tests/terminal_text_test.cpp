// Names on the console: converted from code page 437 on a UTF-8 terminal,
// escaped on another terminal, as stored in a file or a pipe; the
// --upcoming table padded by the columns a name takes.
#include "notifier/terminal_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "notifier/upcoming.h"

namespace {

using notifier::ConsoleKind;

TEST(TerminalText, EachConsoleShowsNamesItsWay) {
  const struct {
    std::string stored;
    ConsoleKind kind;
    std::string text;
    // Columns on the screen, not bytes in text. J\x81rgen as UTF-8 is 7 bytes but 6 columns;
    // escaped, the one byte 0x81 becomes four characters, so 5 + 4 = 9. For plain output each
    // stored byte counts as one, control bytes included.
    size_t width;
  } cases[] = {
      {"J\x81rgen", ConsoleKind::plain, "J\x81rgen", 6},
      {"J\x81rgen", ConsoleKind::utf8_terminal, "J\xC3\xBCrgen", 6},
      {"J\x81rgen", ConsoleKind::other_terminal, "J\\x81rgen", 9},
      // 0x9B: a control introducer on an 8-bit terminal, a cent sign in the
      // code page.
      {"a\x9B"
       "2J",
       ConsoleKind::plain,
       "a\x9B"
       "2J",
       4},
      {"a\x9B"
       "2J",
       ConsoleKind::utf8_terminal,
       "a\xC2\xA2"
       "2J",
       4},
      {"a\x9B"
       "2J",
       ConsoleKind::other_terminal, "a\\x9B2J", 7},
      {"\x1b[2J\x7f", ConsoleKind::plain, "\x1b[2J\x7f", 5},
      {"\x1b[2J\x7f", ConsoleKind::utf8_terminal, "^[[2J^?", 7},
      {"\x1b[2J\x7f", ConsoleKind::other_terminal, "^[[2J^?", 7},
      {"\xB0\xDB\xE1", ConsoleKind::utf8_terminal, "\xE2\x96\x91\xE2\x96\x88\xC3\x9F", 3},
      {"\xA0\xE1\xFF", ConsoleKind::other_terminal, "\xA0\xE1\xFF", 3},
      {"\x80\x9F", ConsoleKind::other_terminal, "\\x80\\x9F", 8},
      {"", ConsoleKind::utf8_terminal, "", 0},
  };
  for (const auto& c : cases) {
    const notifier::ShownText shown = notifier::shown_text(c.stored, c.kind);
    EXPECT_EQ(shown.text, c.text) << c.stored << " kind " << static_cast<int>(c.kind);
    EXPECT_EQ(shown.width, c.width) << c.stored << " kind " << static_cast<int>(c.kind);
  }
}

// LC_ALL, LC_CTYPE, LANG set in this process while alive (empty: unset).
class Locale {
 public:
  Locale(const char* all, const char* ctype, const char* lang) {
    set("LC_ALL", all);
    set("LC_CTYPE", ctype);
    set("LANG", lang);
  }
  ~Locale() {
    for (auto& [name, value] : saved_) {
      // A variable that was set to an empty string comes back empty; one that was absent is
      // removed again.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string before the change because the pointer from getenv may
    // not survive the setenv or unsetenv below.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (*value == '\0') {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(TerminalText, KindOfConsole) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The terminal side can be opened only after both grantpt and unlockpt on the master.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // O_NOCTTY keeps the test process from taking this as its controlling terminal.
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const struct {
    // The first of the three that is not empty decides: C in LC_ALL beats a UTF-8 LANG, and
    // C.UTF-8 in LC_CTYPE beats C in LANG. With all three unset the terminal is not taken as
    // UTF-8.
    const char *all, *ctype, *lang;
    ConsoleKind kind;
  } cases[] = {
      {"", "", "de_DE.UTF-8", ConsoleKind::utf8_terminal},
      {"", "", "C.utf8", ConsoleKind::utf8_terminal},
      {"", "", "en_US.UTF-8@euro", ConsoleKind::utf8_terminal},
      {"", "", "de_DE.ISO-8859-1", ConsoleKind::other_terminal},
      {"", "", "C", ConsoleKind::other_terminal},
      {"", "", "", ConsoleKind::other_terminal},
      {"C", "", "de_DE.UTF-8", ConsoleKind::other_terminal},
      {"", "C.UTF-8", "C", ConsoleKind::utf8_terminal},
      {"POSIX", "C.UTF-8", "C.UTF-8", ConsoleKind::other_terminal},
  };
  for (const auto& c : cases) {
    // Destroyed at the end of each pass, so no case sees the variables of the one before.
    Locale locale(c.all, c.ctype, c.lang);
    EXPECT_EQ(notifier::console_kind(terminal), c.kind) << c.all << "/" << c.ctype << "/" << c.lang;
    // The locale must not matter for a descriptor that isn't a terminal.
    EXPECT_EQ(notifier::console_kind(pipe_ends[1]), ConsoleKind::plain);
  }
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ::close(terminal);
  ::close(master);
}

TEST(TerminalText, UpcomingTablePadsByDisplayedWidth) {
  const std::vector<notifier::UpcomingUser> users = {
      {7, "J\x81rgen", "\xDB\xDB Box \x9B", {31, 12, 2026}, 7}};
  const std::string utf8 = notifier::upcoming_table(users, ConsoleKind::utf8_terminal);
  // Both name columns are 25 wide. The first name takes 6 columns, so 19 spaces follow, where
  // counting its 7 bytes would give 18; the second takes 8, so 17 follow. The date is stored as
  // day, month, year and printed month first.
  EXPECT_NE(utf8.find("    7  J\xC3\xBCrgen" + std::string(19, ' ') +
                      "  \xE2\x96\x88\xE2\x96\x88 Box "
                      "\xC2\xA2" +
                      std::string(17, ' ') + "  12/31/2026      7\n"),
            std::string::npos)
      << utf8;
  const std::string other = notifier::upcoming_table(users, ConsoleKind::other_terminal);
  // Escapes use up padding: 9 + 16 and 11 + 14 both make 25. 0xDB goes out raw as one column,
  // while 0x9B becomes four characters.
  EXPECT_NE(other.find("    7  J\\x81rgen" + std::string(16, ' ') + "  \xDB\xDB Box \\x9B" +
                       std::string(14, ' ') + "  12/31/2026"),
            std::string::npos)
      << other;
  const std::string plain = notifier::upcoming_table(users, ConsoleKind::plain);
  EXPECT_NE(plain.find("    7  J\x81rgen" + std::string(19, ' ') + "  \xDB\xDB Box \x9B" +
                       std::string(17, ' ') + "  12/31/2026"),
            std::string::npos);
}

}  // namespace
