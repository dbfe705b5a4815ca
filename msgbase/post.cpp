// Posting a text file as one message (see post.h). The order of the steps
// keeps a failed posting from leaving anything that lies: nothing is
// reserved before the body file and the base status are known to be
// usable; the body is written only into the blocks the allocation returned
// and is on disk before the header and index entry that point to it; a
// posting that fails after reserving gives its data blocks back.
#include "msgbase/post.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/in_flight.h"
#include "msgbase/msgbase.h"
#include "msgbase/record.h"
#include "msgbase/substitute.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace msgbase {
namespace {

constexpr size_t kBodyBuffer = 32768;
constexpr uint32_t kPrefixLength = 2;  // the body prefix word

PostResult stopped(Failure failure) {
  PostResult result;
  result.failure = std::move(failure);
  return result;
}

// Why compose_text_message refused the message.
Failure compose_failure(int16_t composed) {
  return Failure::because(
      Step::compose, "",
      composed == COMPOSE_TOO_LONG ? "a field is longer than 65,535 bytes" : "out of memory");
}

// Reads the body through a 32,768-byte buffer, from the start of the file
// up to `length` bytes; past the file's present end it delivers nothing.
class BodyReader {
 public:
  BodyReader(int fd, uint64_t length) : fd_(fd), left_(length), buf_(kBodyBuffer) {}

  // Fills `out` with up to `want` bytes; returns the count, or -1 on a read
  // error (its errno the layer's last error).
  ssize_t take(uint8_t* out, size_t want) {
    size_t got = 0;
    while (got < want && left_ > 0) {
      if (head_ == tail_) {
        const size_t ask = left_ < buf_.size() ? static_cast<size_t>(left_) : buf_.size();
        const ssize_t n = platform::read_at(fd_, buf_.data(), ask, static_cast<int64_t>(pos_));
        if (n < 0) return -1;
        if (n == 0) {
          left_ = 0;  // the file became shorter: the rest stays zero
          break;
        }
        head_ = 0;
        tail_ = static_cast<size_t>(n);
        pos_ += static_cast<uint64_t>(n);
      }
      size_t n = tail_ - head_;
      if (n > want - got) n = want - got;
      if (n > left_) n = static_cast<size_t>(left_);
      std::memcpy(out + got, buf_.data() + head_, n);
      head_ += n;
      got += n;
      left_ -= n;
    }
    return static_cast<ssize_t>(got);
  }

 private:
  int fd_;
  uint64_t left_;
  uint64_t pos_ = 0;
  std::vector<uint8_t> buf_;
  size_t head_ = 0, tail_ = 0;
};

// Writes the prefix word and data_blocks(length) blocks of body text at
// `offset` of P.SDT: a 254-byte first chunk, then 256-byte chunks, the last
// one filled with zeros. With `placeholders`, the text is the substituted
// text of the first `text_length` bytes of the file, cut at length - 2
// bytes. The data stream is flushed before it returns.
PostResult write_body(OpenBase& base, int body_fd, const std::string& body_name, uint32_t offset,
                      uint32_t length, uint64_t text_length, const Placeholders* placeholders) {
  const std::string sdt = base_file_name(base.path, BaseFile::sdt);
  std::unique_ptr<BodyReader> reader;
  std::unique_ptr<SubstitutedText> substituted;
  try {
    if (placeholders != nullptr) {
      substituted = std::make_unique<SubstitutedText>(body_fd, text_length, *placeholders,
                                                      length - kPrefixLength);
    } else {
      reader = std::make_unique<BodyReader>(body_fd, length - kPrefixLength);
    }
  } catch (const std::bad_alloc&) {
    return stopped(Failure::because(Step::read_body, body_name, "out of memory"));
  }
  platform::Stream& data = *base.data;
  data.clear();
  auto write_failed = [&] { return stopped(stream_failure(Step::write_body, sdt, data, "")); };
  if (data.seek(offset, SEEK_SET) != 0) return write_failed();
  base.mark_unsynced(BaseFile::sdt);  // synced by base_add_message before it publishes
  const uint8_t prefix[kPrefixLength] = {0, 0};
  if (data.write(prefix, sizeof prefix, 1) != 1) return write_failed();
  uint8_t chunk[kBlockSize];
  const uint32_t blocks = data_blocks(length);
  for (uint32_t block = 0; block < blocks; ++block) {
    const size_t size = block == 0 ? kBlockSize - kPrefixLength : kBlockSize;
    std::memset(chunk, 0, sizeof chunk);
    const ssize_t got = substituted ? substituted->take(chunk, size) : reader->take(chunk, size);
    if (got < 0) return stopped(Failure::system(Step::read_body, body_name));
    if (data.write(chunk, size, 1) != 1) return write_failed();
  }
  if (data.flush() != 0 || data.error()) return write_failed();
  return PostResult{};
}

// Gives back the data_blocks(length) blocks from `offset` that a posting
// reserved and could not use: P.SDA is opened deny-all (waiting up to
// `timeout`; a stop signal ends the wait at once), the blocks are released
// and the table closed. Returns `failure`, the posting's own, with a note in
// its aftermath when the blocks could not be given back (a leak).
Failure give_back_data(OpenBase& base, uint32_t offset, uint32_t length, int16_t timeout,
                       Failure failure) {
  const Failure kept = base.failure;
  bool given_back = open_data_alloc(base, timeout) == ALLOC_OPEN_OK;
  if (given_back) {
    given_back = free_data_blocks(base, offset, length, 1) == FREE_OK;
    given_back = close_data_alloc(base) == 0 && given_back;
  }
  base.failure = kept;
  if (!given_back && failure.aftermath.empty()) {
    failure.aftermath = "the data blocks reserved for it could not be given back";
  }
  return failure;
}

}  // namespace

int16_t compose_text_message(MessageRecord& msg, const TextMessage& message, uint32_t data_offset,
                             uint32_t length) {
  msg.header.signature = kHeaderSignature;
  msg.header.version = kHeaderVersion;
  msg.header.written_time = static_cast<uint32_t>(platform::now());
  msg.header.written_zone = message.zone;
  msg.header.imported_time = static_cast<uint32_t>(platform::now());
  msg.header.imported_zone = message.zone;
  msg.header.data_offset = data_offset;
  const std::pair<uint16_t, const std::string*> fields[] = {
      {HF_RECIPIENT, &message.to},    {HF_RECIPIENT_EXT, &message.to_ext},
      {HF_SENDER, &message.from},     {HF_SENDER_EXT, &message.from_ext},
      {HF_SUBJECT, &message.subject},
  };
  for (const auto& [type, text] : fields) {
    if (text->size() > std::numeric_limits<uint16_t>::max()) return COMPOSE_TOO_LONG;
    if (msg_add_header_field(msg, type, static_cast<uint16_t>(text->size()), text->data()) != 0) {
      return COMPOSE_NO_MEMORY;
    }
  }
  for (const ExtraField& field : message.extra_fields) {
    if (field.data.size() > std::numeric_limits<uint16_t>::max()) return COMPOSE_TOO_LONG;
    if (msg_add_header_field(msg, field.type, static_cast<uint16_t>(field.data.size()),
                             field.data.data()) != 0) {
      return COMPOSE_NO_MEMORY;
    }
  }
  msg.index.to_key = message.to_key;
  msg.index.from_key = message.from_key;
  try {
    std::string lower = message.subject;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    msg.index.subject_crc = crc16_text(lower.c_str());
  } catch (const std::bad_alloc&) {
    return COMPOSE_NO_MEMORY;
  }
  if (msg_add_data_field(msg, DF_TEXT_BODY, length) != 0) return COMPOSE_NO_MEMORY;
  const uint32_t header_length = msg_true_header_length(msg);
  if (header_length > std::numeric_limits<uint16_t>::max()) return COMPOSE_TOO_LONG;
  msg.header.length = static_cast<uint16_t>(header_length);
  return COMPOSE_OK;
}

PostResult post_text_message(const std::string& base_path, const TextMessage& message, int body_fd,
                             int16_t timeout, const std::string& body_name, bool sync) {
  const int64_t text_length = platform::file_length(body_fd);
  if (text_length < 0) return stopped(Failure::system(Step::open_file, body_name));
  // The substituted length is measured before anything is opened or
  // reserved; a text without any token is posted as it stands.
  uint64_t body_length = static_cast<uint64_t>(text_length);
  const Placeholders* substitute = nullptr;
  if (!message.placeholders.empty()) {
    const MeasuredText measured =
        measure_substituted(body_fd, static_cast<uint64_t>(text_length), message.placeholders);
    if (!measured.ok) return stopped(Failure::system(Step::read_body, body_name));
    if (measured.replaced > 0) {
      body_length = measured.length;
      substitute = &message.placeholders;
    }
  }
  // The field length (text + prefix word) is 32 bits, and the blocks must be
  // addressable by a signed 32-bit offset; the allocation refuses the rest.
  if (body_length > std::numeric_limits<uint32_t>::max() - kPrefixLength) {
    return stopped(Failure::with_error(Step::open_file, body_name, EFBIG));
  }
  const uint32_t length = static_cast<uint32_t>(body_length) + kPrefixLength;
  // A header that can't be written is refused before anything is reserved.
  {
    MessageRecord draft;
    ScopedRecord release(draft);
    const int16_t composed = compose_text_message(draft, message, 0, length);
    if (composed != COMPOSE_OK) return stopped(compose_failure(composed));
  }

  OpenBase base;
  base.path = base_path;
  base.sync = sync;
  const std::string shd = base_file_name(base_path, BaseFile::shd);
  if (base_open(base, timeout) != OPEN_OK) return stopped(base.failure);
  ScopedBase guard(base);

  if (base_lock_status(base, timeout) != 0) return stopped(base.failure);
  BaseStatus status;
  const bool status_read = base_read_status(base, status) == 0;
  const Failure read_failure = status_read ? numbering_failure(base, status) : base.failure;
  base_unlock_status(base);
  if (read_failure.failed()) return stopped(read_failure);
  if (status.header_base < kStatusRegionLength) {
    return stopped(Failure::because(Step::damaged_status, shd, "headers would overlap it"));
  }

  if (open_data_alloc(base, timeout) != ALLOC_OPEN_OK) return stopped(base.failure);
  const int32_t data_offset = alloc_data_append(base, length, 1);
  // The reservation is marked in flight (msgbase/in_flight.h) while the
  // table is still held, until the message is added or the posting gives up
  // (when this function returns).
  InFlightMark in_flight;
  if (data_offset >= 0 && !in_flight.place(base, static_cast<uint32_t>(data_offset), length)) {
    const Failure unmarked = base.failure;
    close_data_alloc(base);
    return stopped(unmarked);
  }
  const Failure alloc_failure = base.failure;
  // The entries are in the file once an offset is returned (the table is
  // flushed before); the close syncs them. A close that fails leaves the
  // reservation (a leak) but may have lost the marks: nothing is posted.
  const bool closed = close_data_alloc(base) == 0;
  if (data_offset < 0) return stopped(alloc_failure);
  if (!closed) return stopped(base.failure);

  // From here on every failure gives the reserved blocks back (while the
  // mark still holds them) before it returns.
  const auto give_back = [&](Failure failure) {
    return stopped(give_back_data(base, static_cast<uint32_t>(data_offset), length, timeout,
                                  std::move(failure)));
  };
  PostResult written = write_body(base, body_fd, body_name, static_cast<uint32_t>(data_offset),
                                  length, static_cast<uint64_t>(text_length), substitute);
  if (!written.ok()) return give_back(written.failure);

  MessageRecord msg;
  ScopedRecord msg_guard(msg);
  const int16_t composed =
      compose_text_message(msg, message, static_cast<uint32_t>(data_offset), length);
  if (composed != COMPOSE_OK) return give_back(compose_failure(composed));

  const int16_t added = base_add_message(base, msg, status, ADD_APPEND, timeout);
  if (added != ADD_OK) {
    // A status write that could not be undone may count the message: its
    // blocks stay reserved then.
    const bool published =
        added == ADD_STATUS_NOT_WRITTEN && base.failure.aftermath != kMessageWithdrawn;
    return published ? stopped(base.failure) : give_back(base.failure);
  }
  PostResult result;
  result.number = msg.header.number;
  return result;
}

}  // namespace msgbase
