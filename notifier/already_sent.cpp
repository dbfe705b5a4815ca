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
  // The entries are read from the last one back in pieces of kPiece, one
  // read each (a run that posts many notices looks through all of today's
  // entries before each one).
  constexpr uint64_t kPiece = 102;  // 2,040 bytes
  uint8_t piece[kPiece * msgbase::IndexEntry::kSize];
  for (uint64_t end = entries; end > 0;) {
    const uint64_t first = end > kPiece ? end - kPiece : 0;
    const size_t bytes = static_cast<size_t>(end - first) * msgbase::IndexEntry::kSize;
    if (platform::read_at(base.index->fd(), piece, bytes,
                          static_cast<int64_t>(first * msgbase::IndexEntry::kSize)) !=
        static_cast<ssize_t>(bytes)) {
      break;
    }
    for (uint64_t position = end; position-- > first;) {
      const msgbase::IndexEntry entry =
          msgbase::decode_index_entry(piece + (position - first) * msgbase::IndexEntry::kSize);
      // Older than today: so are the ones before.
      if (int64_t{entry.time} < day.start) return found;
      if (int64_t{entry.time} >= day.end) continue;
      if (entry.to_key != notice.to_key || entry.from_key != notice.from_key ||
          entry.subject_crc != crc) {
        continue;
      }
      msgbase::MessageRecord msg;
      msg.header.number = 0;
      msg.index_position = static_cast<uint32_t>(position);
      msg.index = entry;
      const bool loaded = msgbase::read_message_header(base, msg) == msgbase::READ_OK;
      const bool confirmed =
          loaded && msg.header.number == entry.number && same_text(msg.subject, notice.subject) &&
          same_text(msg.to_name, notice.to) && same_text(msg.to_ext, notice.to_ext) &&
          same_text(msg.from_ext, notice.from_ext);
      msgbase::msg_free(msg);
      if (confirmed) {
        found.number = entry.number;
        return found;
      }
    }
    end = first;
  }
  return found;
}

}  // namespace notifier
