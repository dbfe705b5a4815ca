// Posting a text file as one message (see post.h). The order of the steps
// keeps a failed posting from leaving anything that lies: nothing is
// reserved before the body file and the base status are known to be
// usable; the body is written only into the blocks the allocation returned
// and is on disk before the header and index entry that point to it.
#include "msgbase/post.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/msgbase.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/syscalls.h"

namespace msgbase {
namespace {

constexpr size_t kBodyBuffer = 32768;
constexpr uint32_t kPrefixLength = 2;  // the body prefix word
constexpr int16_t kStatusUnreadable = 1;
constexpr int16_t kStatusDamaged = 2;
constexpr int16_t kComposeNoMemory = 1;
constexpr int16_t kComposeTooLong = 2;

// Closes the base (and a data allocation table left open) on every path.
class BaseGuard {
 public:
  explicit BaseGuard(OpenBase& base) : base_(base) {}
  ~BaseGuard() {
    if (base_.data_alloc) close_data_alloc(base_);
    base_close(base_);
  }
  BaseGuard(const BaseGuard&) = delete;
  BaseGuard& operator=(const BaseGuard&) = delete;

 private:
  OpenBase& base_;
};

class MessageGuard {
 public:
  explicit MessageGuard(MessageRecord& msg) : msg_(msg) {}
  ~MessageGuard() { msg_free(msg_); }
  MessageGuard(const MessageGuard&) = delete;
  MessageGuard& operator=(const MessageGuard&) = delete;

 private:
  MessageRecord& msg_;
};

PostResult stop(PostStep step, int16_t code, int error, std::string file) {
  PostResult result;
  result.step = step;
  result.code = code;
  result.error = error;
  result.file = std::move(file);
  return result;
}

bool is_conflict(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EACCES;
}

// What a base_add_message code means. Its codes overlap (1 is both the
// status lock and the index entry, -2 both a busy P.SHA and the fixed
// header); the system error that came with the failure tells them apart.
enum class AddFailure {
  lock,
  read_status,
  write_status,
  header_alloc_busy,
  header_alloc,
  write_header,
  write_index
};

AddFailure classify_add(int16_t code, int error) {
  switch (code) {
    case ADD_NO_LOCK:
      return error == 0 || is_conflict(error) ? AddFailure::lock : AddFailure::write_index;
    case ADD_NO_STATUS:
      return AddFailure::read_status;
    case ADD_STATUS_NOT_WRITTEN:
      return AddFailure::write_status;
    case ADD_NO_HEADER_BLOCKS:
      return AddFailure::header_alloc;
    case ALLOC_OPEN_TIMEOUT:
      return is_conflict(error) ? AddFailure::header_alloc_busy : AddFailure::write_header;
    case ALLOC_OPEN_NO_STREAM:
      return error == 0 ? AddFailure::header_alloc : AddFailure::write_header;
    default:
      return AddFailure::write_header;
  }
}

BaseFile add_failure_file(AddFailure failure) {
  switch (failure) {
    case AddFailure::header_alloc_busy:
    case AddFailure::header_alloc:
      return BaseFile::sha;
    case AddFailure::write_index:
      return BaseFile::sid;
    default:
      return BaseFile::shd;
  }
}

BaseFile open_failure_file(int16_t code) {
  if (code == OPEN_NO_DATA) return BaseFile::sdt;
  if (code == OPEN_NO_INDEX) return BaseFile::sid;
  return BaseFile::shd;
}

// Reads the body through a 32,768-byte buffer, from the start of the file
// up to `length` bytes; past the file's present end it delivers nothing.
class BodyReader {
 public:
  BodyReader(int fd, uint64_t length) : fd_(fd), left_(length), buf_(kBodyBuffer) {}

  // Fills `out` with up to `want` bytes; returns the count, or -1 on a read
  // error.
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
// one filled with zeros. The data stream is flushed before it returns.
PostResult write_body(OpenBase& base, int body_fd, uint32_t offset, uint32_t length) {
  const std::string sdt = base_file_name(base.path, BaseFile::sdt);
  std::unique_ptr<BodyReader> reader;
  try {
    reader = std::make_unique<BodyReader>(body_fd, length - kPrefixLength);
  } catch (const std::bad_alloc&) {
    return stop(PostStep::read_body, 0, ENOMEM, "");
  }
  platform::Stream& data = *base.data;
  data.clear();
  platform::clear_last_error();
  if (data.seek(offset, SEEK_SET) != 0) {
    return stop(PostStep::write_body, 0, platform::last_error(), sdt);
  }
  const uint8_t prefix[kPrefixLength] = {0, 0};
  if (data.write(prefix, sizeof prefix, 1) != 1) {
    return stop(PostStep::write_body, 0, platform::last_error(), sdt);
  }
  uint8_t chunk[kBlockSize];
  const uint32_t blocks = data_blocks(length);
  for (uint32_t block = 0; block < blocks; ++block) {
    const size_t size = block == 0 ? kBlockSize - kPrefixLength : kBlockSize;
    std::memset(chunk, 0, sizeof chunk);
    platform::clear_last_error();
    if (reader->take(chunk, size) < 0) {
      return stop(PostStep::read_body, 0, platform::last_error(), "");
    }
    if (data.write(chunk, size, 1) != 1) {
      return stop(PostStep::write_body, 0, platform::last_error(), sdt);
    }
  }
  platform::clear_last_error();
  if (data.flush() != 0 || data.error()) {
    return stop(PostStep::write_body, 0, platform::last_error(), sdt);
  }
  return PostResult{};
}

// 0, or the compose code.
int16_t compose(MessageRecord& msg, const TextMessage& message, uint32_t data_offset,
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
    if (text->size() > std::numeric_limits<uint16_t>::max()) return kComposeTooLong;
    if (msg_add_header_field(msg, type, static_cast<uint16_t>(text->size()), text->data()) != 0) {
      return kComposeNoMemory;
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
    return kComposeNoMemory;
  }
  if (msg_add_data_field(msg, DF_TEXT_BODY, length) != 0) return kComposeNoMemory;
  return 0;
}

std::string error_text(int error) {
  return std::strerror(error);
}

std::string held_for(int16_t timeout) {
  return "held by another program for " + std::to_string(timeout) +
         (timeout == 1 ? " second" : " seconds");
}

// "<strerror>", or `otherwise` when no system error came with the failure.
std::string cause(int error, const char* otherwise) {
  return error != 0 ? error_text(error) : otherwise;
}

}  // namespace

PostResult post_text_message(const std::string& base_path, const TextMessage& message, int body_fd,
                             int16_t timeout) {
  platform::clear_last_error();
  const int64_t text_length = platform::file_length(body_fd);
  if (text_length < 0) return stop(PostStep::open_body, 0, platform::last_error(), "");
  // The field length (text + prefix word) is 32 bits, and the blocks must be
  // addressable by a signed 32-bit offset; the allocation refuses the rest.
  if (text_length > std::numeric_limits<uint32_t>::max() - kPrefixLength) {
    return stop(PostStep::open_body, 0, EFBIG, "");
  }
  const uint32_t length = static_cast<uint32_t>(text_length) + kPrefixLength;

  OpenBase base;
  base.path = base_path;
  const std::string shd = base_file_name(base_path, BaseFile::shd);
  platform::clear_last_error();
  const int16_t opened = base_open(base, timeout);
  if (opened != OPEN_OK) {
    const int error =
        opened == OPEN_BAD_SIGNATURE || opened == OPEN_OLD_VERSION ? 0 : platform::last_error();
    return stop(PostStep::open_base, opened, error,
                base_file_name(base_path, open_failure_file(opened)));
  }
  BaseGuard guard(base);

  platform::clear_last_error();
  if (base_lock_status(base, timeout) != 0) {
    return stop(PostStep::lock_status, -1, platform::last_error(), shd);
  }
  BaseStatus status;
  platform::clear_last_error();
  const bool status_read = base_read_status(base, status) == 0;
  const int read_error = platform::last_error();
  base_unlock_status(base);
  if (!status_read) return stop(PostStep::read_status, kStatusUnreadable, read_error, shd);
  if (status.header_base < kStatusRegionLength) {
    return stop(PostStep::read_status, kStatusDamaged, 0, shd);
  }

  const std::string sda = base_file_name(base_path, BaseFile::sda);
  platform::clear_last_error();
  const int16_t alloc_opened = open_data_alloc(base, timeout);
  if (alloc_opened != ALLOC_OPEN_OK) {
    return stop(PostStep::open_data_alloc, alloc_opened, platform::last_error(), sda);
  }
  platform::clear_last_error();
  const int32_t data_offset = alloc_data_append(base, length, 1);
  const int alloc_error = platform::last_error();
  // The entries are on disk once an offset is returned (the table is flushed
  // before), so a failing close does not undo the reservation.
  close_data_alloc(base);
  if (data_offset < 0) return stop(PostStep::alloc_data, -1, alloc_error, sda);

  PostResult written = write_body(base, body_fd, static_cast<uint32_t>(data_offset), length);
  if (!written.ok()) return written;

  MessageRecord msg;
  MessageGuard msg_guard(msg);
  const int16_t composed = compose(msg, message, static_cast<uint32_t>(data_offset), length);
  if (composed != 0) return stop(PostStep::compose, composed, 0, "");

  platform::clear_last_error();
  const int16_t added = base_add_message(base, msg, status, 1, timeout);
  if (added != ADD_OK) {
    const int error = platform::last_error();
    return stop(PostStep::add_message, added, error,
                base_file_name(base_path, add_failure_file(classify_add(added, error))));
  }
  PostResult result;
  result.number = msg.header.number;
  return result;
}

std::string describe(const PostResult& result, int16_t timeout) {
  const std::string& file = result.file;
  const int error = result.error;
  const std::string body = file.empty() ? "the message text" : file;
  switch (result.step) {
    case PostStep::none:
      return "posted as message " + std::to_string(result.number);
    case PostStep::open_body:
      return "can't open " + body + ": " + cause(error, "its length can't be determined");
    case PostStep::open_base:
      switch (result.code) {
        case OPEN_NO_LOCK:
          return "can't lock the status region of " + file + ": " +
                 (error == 0 || is_conflict(error) ? held_for(timeout) : error_text(error));
        case OPEN_BAD_SIGNATURE:
          return file + " is not a message base (wrong signature)";
        case OPEN_OLD_VERSION:
          return file + " belongs to a message base of an older version";
        default:
          return "can't open " + file + ": " + cause(error, "unknown error");
      }
    case PostStep::lock_status:
      return "can't lock the status region of " + file + ": " +
             (error == 0 || is_conflict(error) ? held_for(timeout) : error_text(error));
    case PostStep::read_status:
      if (result.code == kStatusDamaged) {
        return "the base status in " + file + " is damaged (headers would overlap it)";
      }
      return "can't read the base status of " + file + ": " +
             cause(error, "the file is too short (not a message base)");
    case PostStep::open_data_alloc:
      if (result.code == ALLOC_OPEN_TIMEOUT) return "can't open " + file + ": " + held_for(timeout);
      if (result.code == ALLOC_OPEN_NO_STREAM) return "can't open " + file + ": out of memory";
      return "can't open " + file + ": " + cause(error, "unknown error");
    case PostStep::alloc_data:
      return "can't reserve data blocks in " + file + ": " +
             cause(error, "the table is damaged or full");
    case PostStep::read_body:
      return "can't read " + body + ": " + cause(error, "unknown error");
    case PostStep::write_body:
      return "can't write the message text to " + file + ": " + cause(error, "unknown error");
    case PostStep::compose:
      return result.code == kComposeTooLong
                 ? "can't compose the message header: a field is longer than 65,535 bytes"
                 : "can't compose the message header: out of memory";
    case PostStep::add_message:
      switch (classify_add(result.code, error)) {
        case AddFailure::lock:
          return "can't lock the status region of " + file + ": " + held_for(timeout);
        case AddFailure::read_status:
          return "can't read the base status of " + file + ": " +
                 cause(error, "the file is too short");
        case AddFailure::write_status:
          return "can't write the base status of " + file + ": " + cause(error, "unknown error") +
                 " (the message was withdrawn)";
        case AddFailure::header_alloc_busy:
          return "can't open " + file + ": " + held_for(timeout);
        case AddFailure::header_alloc:
          return "can't reserve header blocks in " + file + ": " +
                 cause(error, "the table is damaged or full, or the header is too long");
        case AddFailure::write_index:
          return "can't write the index entry to " + file + ": " + error_text(error);
        case AddFailure::write_header:
          return "can't write the message header to " + file + ": " + cause(error, "unknown error");
      }
      break;
  }
  return "can't post the message (code " + std::to_string(result.code) + ")";
}

}  // namespace msgbase
