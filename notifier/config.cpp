/*
 * Turns the numbered lines of DUNMRK.CFG into a NotifierConfig and words what is wrong with the
 * result. The table kLines drives the work: a row's position is its line number, and the row gives
 * the buffer size and the field to fill. read_config opens the file and passes a stream to
 * parse_config, which walks the table once and records how far the file reached. config_refusal
 * and empty_values_warning consult the same table afterwards, so they need a config that was read
 * successfully. The number helpers take plain strings and keep no state.
 */
#include "notifier/config.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "notifier/files.h"
#include "platform/file.h"
#include "platform/stream.h"
#include "platform/syscalls.h"

namespace notifier {
namespace {

constexpr int kLineBuffer = 81;
// parse_config reads every line into one array of this size, so no row of kLines may ask for a
// larger buffer.
constexpr int kDirBuffer = 128;
constexpr size_t kConfigStreamBuffer = 512;

// A row with a short_name must also have a value, because empty_values_warning follows the member
// pointer on the strength of short_name alone. The last row must have a value as well: it is what
// stops the search in config_refusal.
struct LineRule {
  int buffer;                          // bytes, terminator included
  std::string NotifierConfig::*value;  // null for a comment line
  const char* holds;                   // what a value line holds
  const char* short_name;              // a value the messages carry: its name in the warning
};

// Lines 1 to 24 in order.
constexpr LineRule kLines[kConfigLines] = {
    {kLineBuffer, nullptr, nullptr, nullptr},
    {kLineBuffer, nullptr, nullptr, nullptr},
    {kLineBuffer, &NotifierConfig::zone_code, "the time-zone code", nullptr},
    {kLineBuffer, nullptr, nullptr, nullptr},
    {kDirBuffer, &NotifierConfig::spare_dir, "a directory (read, not used)", nullptr},
    {kLineBuffer, nullptr, nullptr, nullptr},
    {kDirBuffer, &NotifierConfig::data_dir, "the data directory, where USER.DAT lies", nullptr},
    {kLineBuffer, nullptr, nullptr, nullptr},
    {kDirBuffer, &NotifierConfig::mail_dir, "the mail directory, where the MAIL base lies",
     nullptr},
    {kLineBuffer, nullptr, nullptr, nullptr},
    {kLineBuffer, nullptr, nullptr, nullptr},
    {kLineBuffer, &NotifierConfig::days, "the days before expiry", nullptr},
    {kLineBuffer, nullptr, nullptr, nullptr},
    {kLineBuffer, &NotifierConfig::sender_name, "the sender name of the notices", "sender name"},
    {kLineBuffer, nullptr, nullptr, nullptr},
    {kLineBuffer, &NotifierConfig::sender_number, "the sender's user number", "sender's number"},
    {kLineBuffer, nullptr, nullptr, nullptr},
    {kLineBuffer, &NotifierConfig::report_name, "the name of the user who receives the report",
     "report recipient"},
    {kLineBuffer, nullptr, nullptr, nullptr},
    {kLineBuffer, &NotifierConfig::report_number, "the report recipient's user number",
     "report recipient's number"},
    {kLineBuffer, nullptr, nullptr, nullptr},
    {kLineBuffer, &NotifierConfig::subject, "the subject of the notices and the report", "subject"},
    {kLineBuffer, nullptr, nullptr, nullptr},
    {kLineBuffer, &NotifierConfig::notice_file, "the path of the text file sent as the notice",
     nullptr},
};

struct Zone {
  const char* code;
  msgbase::ZoneWord word;
};

// In the order they are compared.
constexpr Zone kZones[] = {
    {"AST", 0x40F0}, {"EST", 0x412C}, {"CST", 0x4168}, {"MST", 0x41A4}, {"PST", 0x41E0},
    {"YST", 0x421C}, {"HST", 0x4258}, {"BST", 0x4294}, {"ADT", 0xC0F0}, {"EDT", 0xC12C},
    {"CDT", 0xC168}, {"MDT", 0xC1A4}, {"PDT", 0xC1E0}, {"YDT", 0xC21C}, {"HDT", 0xC258},
    {"BDT", 0xC294}, {"MID", 0x2294}, {"VAN", 0x21E0}, {"EDM", 0x21A4}, {"WIN", 0x2168},
    {"BOG", 0x212C}, {"CAR", 0x20F0}, {"RIO", 0x20B4}, {"FER", 0x2078}, {"AZO", 0x203C},
    {"LON", 0x1000}, {"BER", 0x103C}, {"ATH", 0x1078}, {"MOS", 0x10B4}, {"DUB", 0x10F0},
    {"KAB", 0x110E}, {"KAR", 0x112C}, {"BOM", 0x114A}, {"KAT", 0x1159}, {"DHA", 0x1168},
    {"BAN", 0x11A4}, {"HON", 0x11E0}, {"TOK", 0x121C}, {"SYD", 0x1258}, {"NOU", 0x1294},
    {"WEL", 0x12D0},
};
// Pins the row count, so a zone added or dropped by accident stops the build.
static_assert(sizeof kZones / sizeof kZones[0] == 41);

// The cast gives the same answer whether plain char is signed or not: byte 0xE9 becomes -23, which
// is below 33, so it counts as removable.
bool removable(char c) {
  return static_cast<signed char>(c) < 33;
}

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads like fgets into `buf` (at most size - 1 bytes, stopping after a LF)
// and returns the number of bytes stored. When the buffer filled before a
// LF, the rest of the physical line up to and including its LF is read and
// dropped; `*lost_text` tells whether it held a byte trim_right keeps.
int read_line(platform::Stream& stream, char* buf, int size, bool* lost_text) {
  *lost_text = false;
  int n = 0;
  char c = 0;
  while (n < size - 1) {
    if (!stream.read_item(&c, 1)) break;
    buf[n++] = c;
    if (c == '\n') break;
  }
  buf[n] = '\0';
  // A full buffer without a LF means the line goes on. With size 81, a text of exactly 80
  // characters ends up here too; the loop then reads just its line end, and lost_text stays false
  // because CR and LF are removable.
  if (n == size - 1 && c != '\n') {
    while (stream.read_item(&c, 1) && c != '\n') {
      if (!removable(c)) *lost_text = true;
    }
  }
  return n;
}

}  // namespace

char* trim_right(char* text) {
  // The length stops at the first NUL, so bytes after a NUL inside a line never reach the config.
  size_t n = std::strlen(text);
  while (n > 0 && removable(text[n - 1])) --n;
  text[n] = '\0';
  return text;
}

// On no match `*word` is left untouched, which parse_config relies on to keep the default zone.
bool zone_word(const char* code, msgbase::ZoneWord* word) {
  for (const Zone& zone : kZones) {
    if (std::strcmp(zone.code, code) == 0) {
      *word = zone.word;
      return true;
    }
  }
  return false;
}

int32_t to_long(const char* text) {
  const char* p = text;
  while (is_c_space(*p)) ++p;
  bool negative = false;
  // Steps over one sign of either kind; a second sign or a blank after it ends the number at once,
  // giving 0.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  int64_t value = 0;  // magnitude, held below 2^32
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Clamping to 2147483648 after each digit keeps the next multiplication far inside 64 bits,
    // however long the digit string. "2147483650" is held at 2147483648 and returned as
    // 2147483647, while "-2147483650" gives -2147483648.
    if (value > -kMin) value = -kMin;
  }
  if (negative) return static_cast<int32_t>(-value < kMin ? kMin : -value);
  return static_cast<int32_t>(value > kMax ? kMax : value);
}

bool parse_config(platform::Stream& stream, NotifierConfig& config, const Console& console) {
  char buf[kDirBuffer];
  for (int i = 0; i < kConfigLines; ++i) {
    const LineRule& line = kLines[i];
    bool lost_text = false;
    const int length = read_line(stream, buf, line.buffer, &lost_text);
    // read_line stops short both at the end of the file and on a failed read; only this check
    // tells them apart.
    if (stream.error()) return false;
    // The loop runs through all 24 rows even after the file has ended. Reads then store nothing,
    // so `lines` stays at the last line found and the remaining fields become empty.
    if (length > 0) config.lines = i + 1;
    if (line.value == nullptr) continue;
    if (lost_text) {
      console.line(
          "Warning: line %d of DUNMRK.CFG is longer than %d characters; the rest of the "
          "line was ignored\r\n",
          i + 1, line.buffer - 1);
    }
    config.*line.value = trim_right(buf);
    if (line.value == &NotifierConfig::zone_code) {
      // The result is ignored on purpose of the default: an unknown code leaves `zone` as it was,
      // kDefaultZone in a fresh config.
      zone_word(config.zone_code.c_str(), &config.zone);
    }
  }
  return true;
}

std::string config_refusal(const NotifierConfig& config) {
  if (config.lines < kConfigLines) {
    int missing = config.lines;  // index of the first line the file lacks
    while (kLines[missing].value == nullptr) ++missing;
    const std::string ends = config.lines == 0
                                 ? std::string("the file is empty")
                                 : "the file ends after line " + std::to_string(config.lines);
    return ends + ": line " + std::to_string(missing + 1) + " should hold " + kLines[missing].holds;
  }
  if (config.notice_file.empty()) {
    return "line 24 is empty: it should hold " + std::string(kLines[kConfigLines - 1].holds);
  }
  return "";
}

std::string empty_values_warning(const NotifierConfig& config) {
  std::string named;
  int count = 0;
  for (int i = 0; i < kConfigLines; ++i) {
    const LineRule& line = kLines[i];
    // The null test has to come first, since comment rows have no member pointer to follow.
    if (line.short_name == nullptr || !(config.*line.value).empty()) continue;
    named +=
        (count++ == 0 ? "line " : ", line ") + std::to_string(i + 1) + " (" + line.short_name + ")";
  }
  if (count == 0) return "";
  return named + " of DUNMRK.CFG " + (count == 1 ? "is" : "are") +
         " empty; the messages are posted with " + (count == 1 ? "it" : "them") + " empty";
}

// Must accept the same white space and sign as to_long, whose result of 0 can't tell "0" from a
// text without digits.
bool holds_number(const char* text) {
  const char* p = text;
  while (is_c_space(*p)) ++p;
  if (*p == '+' || *p == '-') ++p;
  return *p >= '0' && *p <= '9';
}

bool read_config(NotifierConfig& config, const Console& console, const std::string& path) {
  std::string reason;
  const int fd = share_open(path, OpenMode::read_only, console, &reason);
  if (fd < 0) {
    console.fatal("\nError opening DUNMRK.CFG: %s%s\r\n", reason.c_str(),
                  working_directory_note(path).c_str());
    return false;
  }
  std::unique_ptr<platform::Stream> stream;
  try {
    stream = std::make_unique<platform::Stream>(fd, platform::Stream::Mode::binary);
    stream->set_buffer(kConfigStreamBuffer);
  } catch (const std::bad_alloc&) {
    // Without a Stream object the descriptor still belongs to this function; once one exists, as
    // when set_buffer throws, it must not be closed here as well.
    if (!stream) platform::close_fd(fd);
    console.fatal("\nError converting DUNMRK.CFG handle to stream\r\n");
    return false;
  }
  if (!parse_config(*stream, config, console)) {
    // Taken before close(), so that the message reports the failed read and not the state after
    // closing.
    const int error = stream->error_code();
    stream->close();
    console.fatal("\nError reading DUNMRK.CFG: %s%s\r\n", error_text(error).c_str(),
                  working_directory_note(path).c_str());
    return false;
  }
  stream->close();
  return true;
}

}  // namespace notifier
