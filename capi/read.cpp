// The C interface's reading: a cursor over the headers in index order, and
// one message with its header fields and its text in pieces. Both read
// through the library as `mbtool list` and `mbtool read` do, and give the
// same values and the same sentences.
#include <algorithm>
#include <string>
#include <vector>

#include "capi/handle.h"
#include "platform/file.h"

namespace {

using capi::fail;
using capi::fail_with;
using msgbase::BaseFile;
using msgbase::MessageRecord;

// An attached handle of `base`; nullptr when memory ran out.
template <class Handle>
Handle* attach(capi::Base* base) noexcept {
  try {
    auto* handle = new Handle;
    handle->owner = base;
    base->attached.insert(handle);
    return handle;
  } catch (...) {
    return nullptr;
  }
}

template <class Handle>
void detach(Handle* handle) noexcept {
  if (handle == nullptr) return;
  if (handle->owner != nullptr) handle->owner->attached.erase(handle);
  delete handle;
}

msgbase_text text_of(const msgbase::TextRef& text) {
  return msgbase_text{text.data, text.data == nullptr ? size_t{0} : size_t{text.length}};
}

// The header as mbtool's JSON gives a message.
msgbase_header header_of(const MessageRecord& msg) {
  msgbase_header h{};
  h.number = msg.index.number;
  h.position = msg.index_position;
  h.header_offset = msg.index.header_offset;
  h.from = text_of(msg.from_name);
  h.from_ext = text_of(msg.from_ext);
  h.to = text_of(msg.to_name);
  h.to_ext = text_of(msg.to_ext);
  h.subject = text_of(msg.subject);
  h.to_key = msg.index.to_key;
  h.from_key = msg.index.from_key;
  h.subject_crc = msg.index.subject_crc;
  h.attr = msg.header.attr;
  h.written_time = msg.header.written_time;
  h.written_zone = msg.header.written_zone;
  h.imported_time = msg.header.imported_time;
  h.imported_zone = msg.header.imported_zone;
  h.data_length = msgbase::msg_data_length(msg);
  return h;
}

std::string short_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace capi {

// What a msgbase_cursor handle points to.
struct Cursor : Attached {
  uint32_t position = 0;
  uint32_t count = 0;           // entries to go through: the status' count, at most P.SID's
  uint32_t status_count = 0;    // the status' message count
  uint64_t entries = 0;         // whole entries in P.SID
  bool shortfall_told = false;  // the status counting more than P.SID holds was reported
  MessageRecord current;
  ~Cursor() override { msgbase::msg_free(current); }
};

// What a msgbase_message handle points to.
struct Message : Attached {
  MessageRecord record;
  // The text: the data field being read (into `piece`) and the next byte of it.
  size_t field = 0;
  std::vector<uint8_t> piece;
  size_t piece_at = 0;
  ~Message() override { msgbase::msg_free(record); }
};

Cursor* from(msgbase_cursor* handle) {
  return reinterpret_cast<Cursor*>(handle);
}
Message* from(msgbase_message* handle) {
  return reinterpret_cast<Message*>(handle);
}
const Message* from(const msgbase_message* handle) {
  return reinterpret_cast<const Message*>(handle);
}

}  // namespace capi

namespace {

// MSGBASE_OK when `handle` is open and still attached to an open base.
template <class Handle>
int check_attached(Handle* handle, const char* call) noexcept {
  if (handle == nullptr) return MSGBASE_MISUSE;
  if (handle->owner == nullptr) return MSGBASE_MISUSE;
  return capi::check_open(handle->owner, call);
}

// The next message of the cursor into cursor->current: MSGBASE_OK, or the
// code and sentence of `mbtool list` for an entry or header it can't read.
int read_next(capi::Cursor* cursor, msgbase_header* out) {
  capi::Base* base = cursor->owner;
  msgbase::OpenBase& open = base->open;
  const uint32_t pos = cursor->position++;
  MessageRecord& msg = cursor->current;
  msgbase::msg_free(msg);
  msg.index = msgbase::IndexEntry{};
  msg.header = msgbase::MessageHeader{};
  msg.index_position = pos;
  msgbase_header partial{};
  partial.position = pos;
  if (msgbase::find_index_entry(open, msg) != msgbase::FIND_OK) {
    capi::fill_sized(out, partial);
    return fail(base, capi::code_of(open.failure, MSGBASE_DAMAGED),
                "index entry at position " + std::to_string(pos) + " can't be read");
  }
  if (msgbase::read_message_header(open, msg) != msgbase::READ_OK) {
    partial.number = msg.index.number;
    partial.header_offset = msg.index.header_offset;
    capi::fill_sized(out, partial);
    const std::string shd = short_name(msgbase::base_file_name(open.path, BaseFile::shd));
    return fail(base, capi::code_of(open.failure, MSGBASE_DAMAGED),
                "header at offset " + std::to_string(msg.index.header_offset) + " of " + shd +
                    " can't be read: " + msgbase::cause_text(open.failure));
  }
  capi::fill_sized(out, header_of(msg));
  return MSGBASE_OK;
}

// The next piece of the message's text, as msgbase_message_read_text says.
int read_text(capi::Message* message, uint8_t* buffer, size_t capacity, size_t* got) {
  capi::Base* base = message->owner;
  const MessageRecord& msg = message->record;
  size_t filled = 0;
  while (filled < capacity) {
    if (message->piece_at < message->piece.size()) {
      const size_t n = std::min(capacity - filled, message->piece.size() - message->piece_at);
      std::memcpy(buffer + filled, message->piece.data() + message->piece_at, n);
      filled += n;
      message->piece_at += n;
      continue;
    }
    const size_t fields = std::min<size_t>(msg.data_fields.size(), msg.header.data_field_count);
    while (message->field < fields &&
           msg.data_fields[message->field].type != msgbase::DF_TEXT_BODY) {
      ++message->field;
    }
    if (message->field >= fields) break;
    message->piece.clear();
    message->piece_at = 0;
    if (msgbase::read_data_field(base->open, msg, message->field, message->piece) !=
        msgbase::DATA_OK) {
      *got = filled;
      return fail_with(base, base->open.failure, MSGBASE_IO,
                       "message " + std::to_string(msg.index.number) + ": ");
    }
    ++message->field;
    message->piece_at = std::min<size_t>(2, message->piece.size());  // the prefix word
  }
  *got = filled;
  return MSGBASE_OK;
}

// Reads message `number` into message->record as `mbtool read` does: the
// entry by number, then the header under a lock of its fixed header.
int read_message(capi::Message* message, uint32_t number) {
  capi::Base* base = message->owner;
  msgbase::OpenBase& open = base->open;
  MessageRecord& msg = message->record;
  const std::string name = "message " + std::to_string(number);
  msg.header.number = number;
  if (msgbase::find_index_entry(open, msg) != msgbase::FIND_OK) {
    const int code = capi::code_of(open.failure, MSGBASE_NOT_FOUND);
    if (code != MSGBASE_NOT_FOUND) return fail_with(base, open.failure, code, name + ": ");
    return fail(base, code,
                name + ": not found in " + msgbase::base_file_name(open.path, BaseFile::sid));
  }
  if (msgbase::lock_message_header(open, msg, base->timeout) != msgbase::HEADER_LOCK_OK) {
    return fail_with(base, open.failure, MSGBASE_BUSY, name + ": ");
  }
  const int16_t rc = msgbase::read_message_header(open, msg);
  const msgbase::Failure failure = open.failure;
  msgbase::unlock_message_header(open, msg);
  if (rc != msgbase::READ_OK) return fail_with(base, failure, MSGBASE_DAMAGED, name + ": ");
  return MSGBASE_OK;
}

}  // namespace

extern "C" {

int msgbase_cursor_open(msgbase_base* base_handle, msgbase_cursor** out) {
  capi::Base* const base = capi::from(base_handle);
  if (out == nullptr)
    return capi::fail(base, MSGBASE_MISUSE, "msgbase_cursor_open: no place for the cursor");
  *out = nullptr;
  if (const int code = capi::check_open(base, "msgbase_cursor_open")) return code;
  return capi::guarded(base, [&] {
    msgbase::OpenBase& open = base->open;
    if (msgbase::base_lock_status(open, base->timeout) != msgbase::LOCK_OK) {
      return fail_with(base, open.failure, MSGBASE_BUSY);
    }
    msgbase::BaseStatus status;
    const bool read = msgbase::base_read_status(open, status) == msgbase::STATUS_OK;
    const msgbase::Failure failure = open.failure;
    msgbase::base_unlock_status(open);
    if (!read) return fail_with(base, failure, MSGBASE_IO);
    open.index->flush();
    const int64_t length = platform::file_length(open.index->fd());
    capi::Cursor* cursor = attach<capi::Cursor>(base);
    if (cursor == nullptr) return fail(base, MSGBASE_NO_MEMORY, "out of memory");
    cursor->entries = length < 0 ? 0 : static_cast<uint64_t>(length) / msgbase::IndexEntry::kSize;
    cursor->status_count = status.message_count;
    cursor->count =
        static_cast<uint32_t>(std::min<uint64_t>(status.message_count, cursor->entries));
    *out = reinterpret_cast<msgbase_cursor*>(cursor);
    return static_cast<int>(MSGBASE_OK);
  });
}

int msgbase_cursor_next(msgbase_cursor* cursor_handle, msgbase_header* out) {
  capi::Cursor* const cursor = capi::from(cursor_handle);
  if (const int code = check_attached(cursor, "msgbase_cursor_next")) return code;
  capi::Base* base = cursor->owner;
  if (!capi::sized(out)) {
    return fail(base, MSGBASE_MISUSE,
                "msgbase_cursor_next: no header structure, or its size is not set");
  }
  return capi::guarded(base, [&] {
    if (cursor->position < cursor->count) return read_next(cursor, out);
    msgbase::msg_free(cursor->current);
    if (cursor->status_count > cursor->entries && !cursor->shortfall_told) {
      cursor->shortfall_told = true;
      msgbase_header missing{};
      missing.position = static_cast<uint32_t>(cursor->entries);
      capi::fill_sized(out, missing);
      const std::string& path = base->open.path;
      return fail(base, MSGBASE_DAMAGED,
                  "the status of " + msgbase::base_file_name(path, BaseFile::shd) + " counts " +
                      std::to_string(cursor->status_count) + " messages, but " +
                      msgbase::base_file_name(path, BaseFile::sid) + " holds only " +
                      std::to_string(cursor->entries) + " entries (run mbtool check)");
    }
    return static_cast<int>(MSGBASE_END);
  });
}

void msgbase_cursor_close(msgbase_cursor* cursor_handle) {
  capi::Cursor* const cursor = capi::from(cursor_handle);
  detach(cursor);
}

int msgbase_message_open(msgbase_base* base_handle, uint32_t number, msgbase_message** out) {
  capi::Base* const base = capi::from(base_handle);
  if (out == nullptr)
    return capi::fail(base, MSGBASE_MISUSE, "msgbase_message_open: no place for the message");
  *out = nullptr;
  if (const int code = capi::check_open(base, "msgbase_message_open")) return code;
  if (number == 0) return fail(base, MSGBASE_NOT_FOUND, "message 0: messages are numbered from 1");
  return capi::guarded(base, [&] {
    capi::Message* message = attach<capi::Message>(base);
    if (message == nullptr) return fail(base, MSGBASE_NO_MEMORY, "out of memory");
    const int code = read_message(message, number);
    if (code != MSGBASE_OK) {
      detach(message);
      return code;
    }
    *out = reinterpret_cast<msgbase_message*>(message);
    return static_cast<int>(MSGBASE_OK);
  });
}

int msgbase_message_header(msgbase_message* message_handle, msgbase_header* out) {
  capi::Message* const message = capi::from(message_handle);
  if (const int code = check_attached(message, "msgbase_message_header")) return code;
  if (!capi::sized(out)) {
    return fail(message->owner, MSGBASE_MISUSE,
                "msgbase_message_header: no header structure, or its size is not set");
  }
  capi::fill_sized(out, header_of(message->record));
  return MSGBASE_OK;
}

size_t msgbase_message_field_count(const msgbase_message* message_handle) {
  const capi::Message* const message = capi::from(message_handle);
  if (message == nullptr || message->owner == nullptr) return 0;
  const MessageRecord& msg = message->record;
  return std::min(msg.field_heads.size(), msg.field_data.size());
}

int msgbase_message_field(msgbase_message* message_handle, size_t index, msgbase_field* out) {
  capi::Message* const message = capi::from(message_handle);
  if (const int code = check_attached(message, "msgbase_message_field")) return code;
  if (out == nullptr)
    return fail(message->owner, MSGBASE_MISUSE, "msgbase_message_field: no field structure");
  if (index >= msgbase_message_field_count(message_handle)) {
    return fail(message->owner, MSGBASE_NOT_FOUND,
                "message " + std::to_string(message->record.index.number) +
                    " has no header field " + std::to_string(index));
  }
  const msgbase::HeaderField& head = message->record.field_heads[index];
  const std::vector<uint8_t>& data = message->record.field_data[index];
  out->type = head.type;
  out->data = data.data();
  out->length = std::min<size_t>(head.length, data.size());
  return MSGBASE_OK;
}

int msgbase_message_read_text(msgbase_message* message_handle, void* buffer, size_t capacity,
                              size_t* got) {
  capi::Message* const message = capi::from(message_handle);
  if (got != nullptr) *got = 0;
  if (const int code = check_attached(message, "msgbase_message_read_text")) return code;
  if (got == nullptr || (buffer == nullptr && capacity != 0)) {
    return fail(message->owner, MSGBASE_MISUSE, "msgbase_message_read_text: no buffer or no count");
  }
  return capi::guarded(message->owner, [&] {
    return read_text(message, static_cast<uint8_t*>(buffer), capacity, got);
  });
}

void msgbase_message_close(msgbase_message* message_handle) {
  capi::Message* const message = capi::from(message_handle);
  detach(message);
}

}  // extern "C"
