// Pieces the commands share: exit codes, messages, base paths, opening an
// existing base, and turning message records into text and JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "msgbase/format.h"
#include "msgbase/msgbase.h"

namespace mbtool {

enum ExitCode : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// Seconds every wait for another program (status lock, tables) lasts.
constexpr int16_t kTimeout = 10;

using Json = nlohmann::ordered_json;

// "mbtool: <text>" on standard error.
void report_error(const std::string& text);
// strerror text of `error`, "unknown error" for 0.
std::string error_text(int error);
// "held by another program for 10 seconds".
std::string held_text();

// The base path named by a command-line argument: the argument itself, or
// the argument without one of the six extensions (any case). False when the
// argument names no base (empty, or a directory).
bool base_path_from(const std::string& arg, std::string& base);
std::string file_name(const std::string& base, msgbase::BaseFile file);
// The last component of a path ("/bbs/mail/MAIL.SHD" -> "MAIL.SHD").
std::string short_name(const std::string& path);

// Closes the three main streams when it goes away.
class BaseCloser {
 public:
  explicit BaseCloser(msgbase::OpenBase& base) : base_(base) {}
  ~BaseCloser() { msgbase::base_close(base_); }
  BaseCloser(const BaseCloser&) = delete;
  BaseCloser& operator=(const BaseCloser&) = delete;

 private:
  msgbase::OpenBase& base_;
};

// Releases a record's arrays when it goes away.
class RecordGuard {
 public:
  explicit RecordGuard(msgbase::MessageRecord& msg) : msg_(msg) {}
  ~RecordGuard() { msgbase::msg_free(msg_); }
  RecordGuard(const RecordGuard&) = delete;
  RecordGuard& operator=(const RecordGuard&) = delete;

 private:
  msgbase::MessageRecord& msg_;
};

// Opens the base at base.path with base_open, after making sure that P.SHD,
// P.SDT and P.SID exist (base_open would create them). False with a message
// ("can't open /b/MAIL.SID: No such file or directory") in `why`.
bool open_existing_base(msgbase::OpenBase& base, std::string& why);

// Reads the status under the status lock (taken and released here). False
// with a message in `why`.
bool read_status_briefly(msgbase::OpenBase& base, msgbase::BaseStatus& status, std::string& why);

// Why read_message_header gave `code` ("wrong signature").
std::string read_failure_text(int16_t code);

// "2024-05-01 13:45" (or with ":SS"), local time; "unknown time" when the
// time can't be converted.
std::string local_stamp(uint32_t seconds, bool with_seconds);

// The bytes of the header field that `member` (one of the record's text
// references) points into, all `length` of them; empty for nullptr.
std::string member_bytes(const msgbase::MessageRecord& msg, const char* member);

// The name a header field type is shown under ("From", "To ext", "Field 0x7F").
std::string field_type_name(uint16_t type);

// Terminal-safe text: control characters shown as ^X (tab and line feed
// kept when `keep_line_ends`).
std::string printable(const std::string& utf8, bool keep_line_ends);
// Characters (code points) of a UTF-8 text.
size_t display_width(const std::string& utf8);

// The JSON object of a loaded message (number, position, names, keys,
// times, data length).
Json message_json(const msgbase::MessageRecord& msg);

// One JSON document on standard output.
void print_json(const Json& doc);

}  // namespace mbtool
