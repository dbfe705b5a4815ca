/*
 * Finds the notices a base already holds, so that a second run does not send them again. load or
 * load_all opens the base and takes its status lock; read_base then walks the index from its end
 * and filters on the index fields alone. Entries that pass go to confirm, which reads the message
 * header and files the notice under its recipient key. After that newest answers from memory, and
 * add puts in what this run posts, so both rely on the lists staying newest first.
 */
#include "notifier/already_sent.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "msgbase/msgbase.h"
#include "notifier/files.h"
#include "platform/descriptor.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/stream.h"

namespace notifier {
namespace {

// Folds A to Z only, whatever the locale; bytes above 127 pass unchanged.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The whole field, its length included (a NUL inside it does not end it).
bool same_text(const msgbase::TextRef& field, const std::string& text) {
  // A field that is absent (null data) does not match even an empty `text`.
  return field.data != nullptr && field.view() == text;
}

constexpr uint64_t kEntry = msgbase::IndexEntry::kSize;
// Index entries read back from the end in one read: 64 KiB at most.
constexpr uint64_t kPiece = 65536 / kEntry;

}  // namespace

std::string missing_base_reason(const std::string& base_path) {
  const std::string header = msgbase::base_file_name(base_path, msgbase::BaseFile::shd);
  platform::FileKind kind;
  // The name as given first (one stat when it is there), then of another case.
  if (platform::path_kind(header, kind) ||
      (platform::last_error() == ENOENT &&
       platform::path_kind(platform::resolve_name(header), kind))) {
    if (kind == platform::FileKind::regular) return "";
    return header + " is not a regular file";
  }
  // This is the error of whichever path_kind call failed last; read it before any other call can
  // replace it.
  const int error = platform::last_error();
  if (error == ENOENT) {
    return "there is no message base at " + base_path + " (" + header +
           " does not exist); make one with: mbtool create " + base_path;
  }
  return "can't use the message base " + header + ": " + error_text(error);
}

// The CRC is taken over the lowercased subject and serves only to pick candidates; confirm later
// compares the subject exactly, case included.
SentNotices::SentNotices(const msgbase::TextMessage& sender)
    : from_(sender.from),
      from_ext_(sender.from_ext),
      subject_(sender.subject),
      from_key_(sender.from_key),
      subject_crc_(msgbase::crc16_text(lower_ascii(sender.subject).c_str())) {}

std::string SentNotices::load(const std::string& base_path, int64_t since, int64_t until,
                              int16_t timeout) {
  failure_ = msgbase::Failure{};
  std::string failure = missing_base_reason(base_path);
  if (!failure.empty()) return failure;
  msgbase::OpenBase base;
  base.path = base_path;
  // Declared after `base`, so it is destroyed first and closes the base on every return below.
  const msgbase::ScopedBase closing(base);
  // Opened as the posting that follows opens it (so the same files, and
  // the same refusals of links, hold for both); the look only reads, and
  // takes the status lock as a reader does (shared).
  if (msgbase::base_open(base, timeout) != msgbase::OPEN_OK) {
    failure_ = base.failure;
    return msgbase::describe(failure_);
  }
  // Belongs between the two calls: the open must behave as it does for a posting, while the lock
  // is to be taken as a reader.
  base.read_only = true;
  if (msgbase::base_lock_status(base, timeout) != msgbase::LOCK_OK) {
    failure_ = base.failure;
    return msgbase::describe(failure_);
  }
  return read_base(base, since, until, nullptr);
}

std::string SentNotices::load_all(const std::string& base_path, const std::vector<uint16_t>& wanted,
                                  int16_t timeout) {
  platform::FileKind kind;
  const std::string header = msgbase::base_file_name(base_path, msgbase::BaseFile::shd);
  // Only ENOENT means there is no base. Any other error falls through to missing_base_reason,
  // which words it.
  if (!platform::path_kind(platform::resolve_name(header), kind) &&
      platform::last_error() == ENOENT) {
    loaded_ = true;  // no base: no notice
    return "";
  }
  std::string failure = missing_base_reason(base_path);
  if (!failure.empty()) return failure;
  msgbase::OpenBase base;
  base.path = base_path;
  const msgbase::ScopedBase closing(base);
  const int16_t opened = msgbase::base_open_read_only(base, timeout);
  // The code alone is not enough: a data or index file that exists but can't be opened has another
  // error and is reported below.
  if ((opened == msgbase::OPEN_NO_DATA || opened == msgbase::OPEN_NO_INDEX) &&
      base.failure.error == ENOENT) {
    loaded_ = true;  // never given a message
    return "";
  }
  if (opened != msgbase::OPEN_OK) return msgbase::describe(base.failure);
  if (msgbase::base_lock_status(base, timeout) != msgbase::LOCK_OK) {
    return msgbase::describe(base.failure);
  }
  return read_base(base, kWholeBase, std::numeric_limits<int64_t>::max(), &wanted);
}

std::string SentNotices::read_base(msgbase::OpenBase& base, int64_t since, int64_t until,
                                   const std::vector<uint16_t>* wanted) {
  // A P.SHD shorter than its status region (made but never given a status)
  // holds no message.
  msgbase::BaseStatus status;
  const int64_t header_length = platform::file_length(base.header->fd());
  if (header_length >= 0 && header_length < 32) {
    loaded_ = true;
    return "";
  }
  if (msgbase::base_read_status(base, status) != msgbase::STATUS_OK) {
    return msgbase::describe(base.failure);
  }
  const int64_t index_length = platform::file_length(base.index->fd());
  // The division drops an incomplete entry at the end of the file, and the minimum below keeps
  // reads inside both limits: a count of 10 over 8 whole entries reads 8.
  const uint64_t whole = index_length > 0 ? static_cast<uint64_t>(index_length) / kEntry : 0;
  const uint64_t entries = std::min<uint64_t>(status.message_count, whole);
  // kWholeBase is the smallest int64_t, so subtracting the margin from it would overflow. Kept as
  // it is, it makes no entry count as old.
  const int64_t old_before = since == kWholeBase ? kWholeBase : since - kLookBackMargin;
  std::vector<uint8_t> piece(kPiece * kEntry);
  std::vector<bool> keys;  // the recipient keys wanted; empty: every one
  // A null `wanted` leaves `keys` empty and lets every recipient through; an empty list fills it
  // with false and lets none through.
  if (wanted != nullptr) {
    keys.assign(0x10000, false);
    for (const uint16_t key : *wanted) keys[key] = true;
  }
  uint32_t old_in_a_row = 0;
  for (uint64_t end = entries; end > 0;) {
    const uint64_t first = end > kPiece ? end - kPiece : 0;
    const size_t bytes = static_cast<size_t>(end - first) * kEntry;
    // A failed or short read leaves the loop but still ends with loaded_ set, keeping what was
    // found so far.
    if (platform::read_at(base.index->fd(), piece.data(), bytes,
                          static_cast<int64_t>(first * kEntry)) != static_cast<ssize_t>(bytes)) {
      break;
    }
    // The test comes before the decrement, so the body sees end - 1 down to `first`, and an
    // unsigned position stops correctly when `first` is 0.
    for (uint64_t position = end; position-- > first;) {
      const msgbase::IndexEntry entry =
          msgbase::decode_index_entry(piece.data() + (position - first) * kEntry);
      const int64_t time = entry.time;
      if (time < old_before) {
        if (++old_in_a_row == kOldEntriesThatEndTheLook) {
          loaded_ = true;
          return "";
        }
        continue;
      }
      // An entry inside the margin resets the count even when the next line skips it for being
      // before `since`; only an unbroken run of old entries ends the look.
      old_in_a_row = 0;
      if (time < since || time >= until) continue;
      if (entry.from_key != from_key_ || entry.subject_crc != subject_crc_) continue;
      if (!keys.empty() && !keys[entry.to_key]) continue;
      confirm(base, entry, static_cast<uint32_t>(position));
    }
    end = first;
  }
  loaded_ = true;
  return "";
}

void SentNotices::confirm(msgbase::OpenBase& base, const msgbase::IndexEntry& entry,
                          uint32_t position) {
  msgbase::MessageRecord msg;
  msg.header.number = 0;
  msg.index_position = position;
  msg.index = entry;
  const msgbase::ScopedRecord freeing(msg);
  if (msgbase::read_message_header(base, msg) != msgbase::READ_OK) return;
  // The index entry and the header must agree on the number. The recipient fields are only checked
  // for presence, since they are copied below and compared later, in newest.
  if (msg.header.number != entry.number || !same_text(msg.subject, subject_) ||
      !same_text(msg.from_name, from_) || !same_text(msg.from_ext, from_ext_) ||
      msg.to_name.data == nullptr || msg.to_ext.data == nullptr) {
    return;
  }
  Found found;
  found.notice = SentNotice{entry.number, entry.time};
  found.to = std::string(msg.to_name.view());
  found.to_ext = std::string(msg.to_ext.view());
  // Appending keeps the list newest first because read_base visits positions in falling order.
  by_key_[entry.to_key].push_back(std::move(found));
}

std::optional<SentNotice> SentNotices::newest(const msgbase::TextMessage& notice, int64_t since,
                                              int64_t until) const {
  const auto list = by_key_.find(notice.to_key);
  if (list == by_key_.end()) return std::nullopt;
  // Different recipients can share a 16-bit key, so name and extension are compared in full. The
  // first match is the latest by position in the index, not necessarily the one with the highest
  // time.
  for (const Found& found : list->second) {
    if (found.notice.time >= since && found.notice.time < until && found.to == notice.to &&
        found.to_ext == notice.to_ext) {
      return found.notice;
    }
  }
  return std::nullopt;
}

void SentNotices::add(const msgbase::TextMessage& notice, uint32_t number, int64_t time) {
  std::vector<Found>& list = by_key_[notice.to_key];
  // Goes in at the front, so that newest meets this run's posting before those read from the base.
  list.insert(list.begin(), Found{SentNotice{number, time}, notice.to, notice.to_ext});
}

}  // namespace notifier
