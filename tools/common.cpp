/*
 * Shared helpers that turn what the message base library reports into text for people and JSON for
 * programs. Operations that can fail return false and put a sentence in `why` for the caller to
 * print, building it with the error, file name and lock wait helpers. Message text takes a
 * different path: the bytes of a field are recovered from the record, converted from CP437 to
 * UTF-8, and collected with the numeric fields into one JSON object that is written to standard
 * output. Nothing here keeps state between calls, but the platform's last error must be cleared
 * before a library call and read straight after it.
 */
#include "tools/common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/syscalls.h"
#include "tools/cp437.h"

namespace mbtool {

using msgbase::BaseFile;

void report_error(const std::string& text) {
  std::cerr << "mbtool: " << text << '\n';
}

// Zero means that no error was recorded; strerror(0) would read like a success in the middle of a
// failure message.
std::string error_text(int error) {
  return error == 0 ? "unknown error" : std::strerror(error);
}

// Names the same kTimeout that is passed to the open and lock calls below, so the text matches the
// time really waited.
std::string held_text() {
  return "held by another program for " + std::to_string(kTimeout) + " seconds";
}

bool base_path_from(const std::string& arg, std::string& base) {
  base = arg;
  static const char* const kExtensions[] = {".shd", ".sdt", ".sid", ".sda", ".sha", ".sch"};
  // A name that is nothing but an extension, such as ".shd", is kept whole instead of being cut
  // down to an empty path.
  if (base.size() > 4) {
    // Lower-cases a copy, so the path keeps its own case: "mail/GENERAL.SHD" becomes
    // "mail/GENERAL". At most one extension goes, so "a.shd.sdt" becomes "a.shd".
    std::string tail = base.substr(base.size() - 4);
    for (char& c : tail) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const char* ext : kExtensions) {
      if (tail == ext) {
        base.resize(base.size() - 4);
        break;
      }
    }
  }
  // Tested after the cut, so "mail/.shd", reduced to "mail/", is refused as a directory. `base`
  // has been overwritten by then even when the result is false.
  return !base.empty() && base.back() != '/';
}

std::string file_name(const std::string& base, BaseFile file) {
  return msgbase::base_file_name(base, file);
}

std::string short_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool open_existing_base(msgbase::OpenBase& base, std::string& why) {
  for (BaseFile file : {BaseFile::shd, BaseFile::sdt, BaseFile::sid}) {
    const std::string name = file_name(base.path, file);
    if (platform::stat_size(name) < 0) {
      why = "can't open " + name + ": " + error_text(ENOENT);
      return false;
    }
  }
  // Cleared so that an error read after the open can't be left over from the size checks above.
  platform::clear_last_error();
  const int16_t rc = msgbase::base_open(base, kTimeout);
  // Saved before any text is built, since allocation and later calls may change the last error.
  const int error = platform::last_error();
  const std::string shd = file_name(base.path, BaseFile::shd);
  switch (rc) {
    case msgbase::OPEN_OK:
      return true;
    case msgbase::OPEN_NO_LOCK:
      why = "can't lock the status region of " + shd + ": " + held_text();
      break;
    case msgbase::OPEN_BAD_SIGNATURE:
      why = shd + " is not a message base (wrong signature)";
      break;
    case msgbase::OPEN_OLD_VERSION:
      why = shd + " belongs to a message base older than version 0x110";
      break;
    case msgbase::OPEN_NO_DATA:
      why = "can't open " + file_name(base.path, BaseFile::sdt) + ": " + error_text(error);
      break;
    case msgbase::OPEN_NO_INDEX:
      why = "can't open " + file_name(base.path, BaseFile::sid) + ": " + error_text(error);
      break;
    default:
      why = "can't open " + shd + ": " + error_text(error);
      break;
  }
  return false;
}

bool read_status_briefly(msgbase::OpenBase& base, msgbase::BaseStatus& status, std::string& why) {
  const std::string shd = file_name(base.path, BaseFile::shd);
  if (msgbase::base_lock_status(base, kTimeout) != 0) {
    why = "can't lock the status region of " + shd + ": " + held_text();
    return false;
  }
  // With the error cleared first, a failed read that leaves it at zero is told apart from an I/O
  // error and reported as a file too short to hold the status.
  platform::clear_last_error();
  const bool read = msgbase::base_read_status(base, status) == 0;
  const int error = platform::last_error();
  // Unlocks whether or not the read worked, and only after the error is saved, as unlocking may
  // overwrite it.
  msgbase::base_unlock_status(base);
  if (!read) {
    why = "can't read the base status of " + shd + ": " +
          (error != 0 ? error_text(error) : "the file is shorter than 32 bytes");
  }
  return read;
}

std::string read_failure_text(int16_t code) {
  switch (code) {
    case msgbase::READ_SHORT_HEADER:
      return "fewer than 70 bytes there";
    case msgbase::READ_BAD_SIGNATURE:
      return "wrong signature";
    case msgbase::READ_OLD_VERSION:
      return "header version below 0x110";
    case msgbase::READ_NO_MEMORY:
      return "a field declares 65,535 bytes, or memory ran out";
    case msgbase::READ_DATA_FIELD:
      return "its data field descriptors run past the end of the file";
    case msgbase::READ_LENGTH_USED_UP:
      return "its length ends before all data field descriptors";
    case msgbase::READ_FIELD_HEAD:
      return "a header field runs past the end of the file";
    case msgbase::READ_FIELD_DATA:
      return "a header field's data run past the end of the file";
    case msgbase::READ_MISSING_FIELDS:
      return "sender, recipient or subject missing";
    default:
      return "code " + std::to_string(code);
  }
}

std::string local_stamp(uint32_t seconds, bool with_seconds) {
  const platform::LocalTime t = platform::local_time(seconds);
  char text[40];
  if (!t.valid) {
    return "unknown time";
  } else if (with_seconds) {
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
  } else {
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", t.year, t.month, t.day, t.hour,
                  t.minute);
  }
  return text;
}

// `member` is matched by address, not content: when it points at the start of a field's buffer,
// the length comes from that field's head, so zero bytes inside the text survive. The length is
// capped at the buffer size. A pointer that matches no buffer is taken as a zero-terminated
// string.
std::string member_bytes(const msgbase::MessageRecord& msg, const char* member) {
  if (member == nullptr) return "";
  const size_t fields = std::min(msg.field_heads.size(), msg.field_data.size());
  for (size_t i = 0; i < fields; ++i) {
    const std::vector<uint8_t>& data = msg.field_data[i];
    if (!data.empty() && reinterpret_cast<const char*>(data.data()) == member) {
      const size_t length = std::min<size_t>(msg.field_heads[i].length, data.size());
      return std::string(member, length);
    }
  }
  return member;
}

std::string field_type_name(uint16_t type) {
  switch (type) {
    case msgbase::HF_SENDER:
      return "From";
    case msgbase::HF_SENDER_CODE:
      return "From code";
    case msgbase::HF_SENDER_ROUTE_KIND:
      return "From route kind";
    case msgbase::HF_SENDER_ROUTE:
      return "From route";
    case msgbase::HF_SENDER_EXT:
      return "From ext";
    case msgbase::HF_THIRD:
      return "Third";
    case msgbase::HF_THIRD_CODE:
      return "Third code";
    case msgbase::HF_THIRD_ROUTE_KIND:
      return "Third route kind";
    case msgbase::HF_THIRD_ROUTE:
      return "Third route";
    case msgbase::HF_THIRD_EXT:
      return "Third ext";
    case msgbase::HF_RECIPIENT:
      return "To";
    case msgbase::HF_RECIPIENT_CODE:
      return "To code";
    case msgbase::HF_RECIPIENT_ROUTE_KIND:
      return "To route kind";
    case msgbase::HF_RECIPIENT_ROUTE:
      return "To route";
    case msgbase::HF_RECIPIENT_EXT:
      return "To ext";
    case msgbase::HF_SENDER_END:
      return "Sender end";
    case msgbase::HF_SUBJECT:
      return "Subject";
    default: {
      // Types without a name show at least two hex digits: 5 gives "Field 0x05", and the longest,
      // "Field 0xFFFF", fits the buffer.
      char text[24];
      std::snprintf(text, sizeof text, "Field 0x%02X", static_cast<unsigned>(type));
      return text;
    }
  }
}

std::string printable(const std::string& utf8, bool keep_line_ends) {
  std::string out;
  out.reserve(utf8.size());
  for (char ch : utf8) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (keep_line_ends && (c == '\n' || c == '\t')) {
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      out.push_back('^');
      // Flipping bit 0x40 gives caret notation: escape, 0x1B, becomes "^[" and 0x7F becomes "^?".
      // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 characters whole.
      out.push_back(static_cast<char>(c ^ 0x40));
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

size_t display_width(const std::string& utf8) {
  size_t width = 0;
  for (char c : utf8) {
    // Skips UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts once. This counts code
    // points: a double-width character also adds one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  }
  return width;
}

namespace {

// An absent field becomes JSON null, which readers can tell from a field that is present but empty
// ("").
Json text_or_null(const msgbase::MessageRecord& msg, const char* member) {
  if (member == nullptr) return nullptr;
  return cp437_to_utf8(member_bytes(msg, member));
}

}  // namespace

Json message_json(const msgbase::MessageRecord& msg) {
  Json m;
  m["number"] = msg.index.number;
  m["position"] = msg.index_position;
  m["header_offset"] = msg.index.header_offset;
  m["from"] = text_or_null(msg, msg.from_name);
  m["from_ext"] = text_or_null(msg, msg.from_ext);
  m["to"] = text_or_null(msg, msg.to_name);
  m["to_ext"] = text_or_null(msg, msg.to_ext);
  m["subject"] = text_or_null(msg, msg.subject);
  m["to_key"] = msg.index.to_key;
  m["from_key"] = msg.index.from_key;
  m["subject_crc"] = msg.index.subject_crc;
  m["attr"] = msg.header.attr;
  m["written_time"] = msg.header.written_time;
  m["written_zone"] = msg.header.written_zone;
  m["imported_time"] = msg.header.imported_time;
  m["imported_zone"] = msg.header.imported_zone;
  m["data_length"] = msgbase::msg_data_length(msg);
  return m;
}

void print_json(const Json& doc) {
  // With the replace handler, invalid UTF-8 is written as U+FFFD; the default handler would throw
  // and lose the whole document.
  std::cout << doc.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace mbtool
