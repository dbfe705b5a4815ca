#include "notifier/already_sent.h"

#include <cerrno>
#include <cstring>

#include "msgbase/msgbase.h"
#include "notifier/files.h"
#include "platform/descriptor.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/stream.h"

namespace notifier {
namespace {

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The whole field, its length included (a NUL inside it does not end it).
bool same_text(const msgbase::TextRef& field, const std::string& text) {
  return field.data != nullptr && field.view() == text;
}

}  // namespace

std::string missing_base_reason(const std::string& base_path) {
  const std::string header = msgbase::base_file_name(base_path, msgbase::BaseFile::shd);
  platform::FileKind kind;
  if (platform::path_kind(platform::resolve_name(header), kind)) {
    if (kind == platform::FileKind::regular) return "";
    return header + " is not a regular file";
  }
  const int error = platform::last_error();
  if (error == ENOENT) {
    return "there is no message base at " + base_path + " (" + header +
           " does not exist); make one with: mbtool create " + base_path;
  }
  return "can't use the message base " + header + ": " + error_text(error);
}

SentLookup find_sent_today(const std::string& base_path, const msgbase::TextMessage& notice,
                           const LocalDay& day, int16_t timeout) {
  SentLookup found;
  found.failure = missing_base_reason(base_path);
  if (!found.failure.empty()) return found;
  msgbase::OpenBase base;
  base.path = base_path;
  const msgbase::ScopedBase closing(base);
  if (msgbase::base_open(base, timeout) != msgbase::OPEN_OK) {
    found.failure = msgbase::describe(base.failure);
    return found;
  }
  if (!base.index) return found;
  base.index->flush();
  const int64_t length = platform::file_length(base.index->fd());
  if (length < static_cast<int64_t>(msgbase::IndexEntry::kSize)) return found;
  const uint16_t crc = msgbase::crc16_text(lower_ascii(notice.subject).c_str());
  const uint64_t entries = static_cast<uint64_t>(length) / msgbase::IndexEntry::kSize;
  for (uint64_t position = entries; position-- > 0;) {
    msgbase::MessageRecord msg;
    msg.header.number = 0;
    msg.index_position = static_cast<uint32_t>(position);
    if (msgbase::find_index_entry(base, msg) != msgbase::FIND_OK) break;
    const msgbase::IndexEntry entry = msg.index;
    if (int64_t{entry.time} < day.start) break;  // older than today: so are the ones before
    if (int64_t{entry.time} >= day.end) continue;
    if (entry.to_key != notice.to_key || entry.from_key != notice.from_key ||
        entry.subject_crc != crc) {
      continue;
    }
    const bool loaded = msgbase::read_message_header(base, msg) == msgbase::READ_OK;
    const bool confirmed =
        loaded && msg.header.number == entry.number && same_text(msg.subject, notice.subject) &&
        same_text(msg.to_name, notice.to) && same_text(msg.to_ext, notice.to_ext) &&
        same_text(msg.from_ext, notice.from_ext);
    msgbase::msg_free(msg);
    if (confirmed) {
      found.number = entry.number;
      break;
    }
  }
  return found;
}

}  // namespace notifier
