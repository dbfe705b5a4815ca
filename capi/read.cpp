// The C interface's reading: a cursor over the headers in index order, and
// one message with its header fields and its text in pieces. Both read
// through the library as `mbtool list` and `mbtool read` do, and give the
// same values and the same sentences.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "capi/handle.h"
#include "msgbase/reading.h"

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
    // The link runs both ways: owner leads calls on the handle to their base, and the base's set
    // shows what is still open on it, which the rewriting calls in upkeep look at before they
    // close its files.
    handle->owner = base;
    base->attached.insert(handle);
    return handle;
  } catch (...) {
    return nullptr;
  }
}

template <class Handle>
void detach(Handle* handle) noexcept {
  // Null is accepted, so closing a null handle does nothing. A handle whose owner is null has no
  // set to leave and is just freed. Erasing comes before the delete, so the set doesn't hold a
  // freed pointer.
  if (handle == nullptr) return;
  if (handle->owner != nullptr) handle->owner->attached.erase(handle);
  delete handle;
}

// The result lends the pointer and copies no characters, so it is good only as long as the record
// behind it. A null pointer gets length 0 whatever the reference says, so callers can trust the
// length without looking at the pointer.
msgbase_text text_of(const msgbase::TextRef& text) {
  return msgbase_text{text.data, text.data == nullptr ? size_t{0} : size_t{text.length}};
}

// The header as mbtool's JSON gives a message.
msgbase_header header_of(const MessageRecord& msg) {
  // The texts set below point into msg, so the header must not be used after that record is freed
  // or loaded again.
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

// The part after the last slash, for use in sentences: /var/base/a.x gives a.x, and a path without
// a slash comes back whole.
std::string short_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace capi {

// What a msgbase_cursor handle points to: the library's header cursor over
// the entries the status counted when it was opened.
struct Cursor : Attached {
  // Null from attach until msgbase_cursor_open has built the walk; a cursor whose walk couldn't be
  // built is not handed out.
  std::unique_ptr<msgbase::HeaderCursor> walk;
  uint32_t status_count = 0;    // the status' message count
  uint64_t entries = 0;         // whole entries in P.SID
  bool shortfall_told = false;  // the status counting more than P.SID holds was reported
};

// What a msgbase_message handle points to: the loaded header and the text
// being read.
struct Message : Attached {
  MessageRecord record;
  std::unique_ptr<msgbase::MessageText> text;
  // Why a text field can't be read (MessageText::check), told once the text
  // before it is read.
  msgbase::Failure unreadable;
  // Keeps a damaged text from being reported again at each later read, so a caller that reads on
  // gets a plain end.
  bool unreadable_told = false;
  // The text reader was built over the record, so it has to go first. Left to the implicit member
  // destruction it would go after this body, when msg_free has already released what it refers to.
  ~Message() override {
    text.reset();
    msgbase::msg_free(record);
  }
};

// The C handle types are only labels for these structures. The open calls cast a Cursor or Message
// pointer to its handle, and these functions cast back to the very same type, which is what makes
// the round trip valid. Keep both sides on the derived type and not on Attached.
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
  // With no handle or no owner there is no base to record a sentence on, so the caller gets the
  // bare code.
  if (handle == nullptr) return MSGBASE_MISUSE;
  if (handle->owner == nullptr) return MSGBASE_MISUSE;
  return capi::check_open(handle->owner, call);
}

// The cursor's next message into *out: MSGBASE_OK, MSGBASE_END, or the code
// and sentence of `mbtool list` for an entry or header it can't read.
int read_next(capi::Cursor* cursor, msgbase_header* out) {
  capi::Base* base = cursor->owner;
  msgbase::OpenBase& open = base->open;
  // next has to run before record and position are asked, since both describe the entry it has
  // just moved to.
  const int16_t found = cursor->walk->next();
  const MessageRecord& msg = cursor->walk->record();
  msgbase_header partial{};
  partial.position = cursor->walk->position();
  switch (found) {
    case msgbase::CURSOR_ENTRY:
      capi::fill_sized(out, header_of(msg));
      return MSGBASE_OK;
    // The entry itself couldn't be read, so the position is all that is known and the other
    // members stay zero.
    case msgbase::CURSOR_NO_INDEX_ENTRY:
      capi::fill_sized(out, partial);
      return fail(base, capi::code_of(open.failure, MSGBASE_DAMAGED),
                  "index entry at position " + std::to_string(partial.position) + " can't be read");
    // Here the index entry was read and only the header behind it failed, so the number and offset
    // can be given as well. The cursor stays open after either failure.
    case msgbase::CURSOR_NO_HEADER: {
      partial.number = msg.index.number;
      partial.header_offset = msg.index.header_offset;
      capi::fill_sized(out, partial);
      const std::string shd = short_name(msgbase::base_file_name(open.path, BaseFile::shd));
      return fail(base, capi::code_of(open.failure, MSGBASE_DAMAGED),
                  "header at offset " + std::to_string(msg.index.header_offset) + " of " + shd +
                      " can't be read: " + msgbase::cause_text(open.failure));
    }
    default:
      break;
  }
  // The walk has reached its end. If the status counted 10 messages and the index held 7 entries,
  // the walk covered 7; this end then gives MSGBASE_INDEX_SHORT once, with position 7, and the
  // flag lets the next one fall through to MSGBASE_END.
  if (cursor->status_count > cursor->entries && !cursor->shortfall_told) {
    cursor->shortfall_told = true;
    msgbase_header missing{};
    missing.position = static_cast<uint32_t>(cursor->entries);
    capi::fill_sized(out, missing);
    return fail(
        base, MSGBASE_INDEX_SHORT,
        msgbase::index_shortfall_sentence(open.path, cursor->status_count, cursor->entries));
  }
  return MSGBASE_END;
}

// The next piece of the message's text, as msgbase_message_read_text says.
int read_text(capi::Message* message, uint8_t* buffer, size_t capacity, size_t* got) {
  capi::Base* base = message->owner;
  const std::string name = "message " + std::to_string(message->record.index.number) + ": ";
  size_t filled = 0;
  // A single read may give less than asked, so the loop goes on until the buffer is full, the text
  // ends or a read fails. A count below capacity therefore means that no more text followed.
  while (filled < capacity) {
    const int64_t n = message->text->read(buffer + filled, capacity - filled);
    if (n < 0) {
      *got = filled;
      // The bytes read before the failure are in the buffer and counted in *got, so the caller can
      // still use them.
      return fail_with(base, base->open.failure, MSGBASE_IO, name);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  *got = filled;
  // The damage waits for a call that yields nothing, so that it doesn't hide text already
  // delivered. With 100 readable bytes and a capacity of 64, the calls give 64, then 36, then 0
  // with the damage, then 0 with MSGBASE_OK.
  if (filled == 0 && message->unreadable.failed() && !message->unreadable_told) {
    message->unreadable_told = true;
    return fail_with(base, message->unreadable, MSGBASE_DAMAGED, name);
  }
  return MSGBASE_OK;
}

// Reads message `number` into message->record as `mbtool read` does
// (open_message: the header under its header lock) and readies its text.
int read_message(capi::Message* message, uint32_t number) {
  capi::Base* base = message->owner;
  msgbase::OpenBase& open = base->open;
  const std::string name = "message " + std::to_string(number) + ": ";
  const int16_t opened = msgbase::open_message(open, number, message->record, base->timeout);
  if (opened == msgbase::MESSAGE_NOT_FOUND) {
    // MESSAGE_NOT_FOUND covers two cases. If the recorded failure maps to a code of its own, the
    // search itself went wrong and that failure is told; otherwise the number simply isn't in the
    // index.
    const int code = capi::code_of(open.failure, MSGBASE_NOT_FOUND);
    if (code != MSGBASE_NOT_FOUND) return fail_with(base, open.failure, code, name);
    return fail(base, code,
                name + "not found in " + msgbase::base_file_name(open.path, BaseFile::sid));
  }
  if (opened == msgbase::MESSAGE_NO_LOCK) return fail_with(base, open.failure, MSGBASE_BUSY, name);
  if (opened != msgbase::MESSAGE_OK) return fail_with(base, open.failure, MSGBASE_DAMAGED, name);
  // The record must be loaded by now, because the text reader is built from it.
  message->text = std::make_unique<msgbase::MessageText>(open, message->record);
  // A text that can't be read doesn't fail the opening: header and fields stay usable, and
  // read_text tells the failure later. It is copied because open.failure belongs to the whole base
  // and other calls may replace it in the meantime.
  if (message->text->check() != msgbase::DATA_OK) message->unreadable = open.failure;
  return MSGBASE_OK;
}

}  // namespace

extern "C" {

int msgbase_cursor_open(msgbase_base* base_handle, msgbase_cursor** out) {
  capi::Base* const base = capi::from(base_handle);
  if (out == nullptr)
    return capi::fail(base, MSGBASE_MISUSE, "msgbase_cursor_open: no place for the cursor");
  *out = nullptr;
  // *out is already null at this point, so a caller that ignores the code finds no stale pointer
  // after a failure.
  if (const int code = capi::check_open(base, "msgbase_cursor_open")) return code;
  return capi::guarded(base, [&] {
    msgbase::OpenBase& open = base->open;
    msgbase::BaseStatus status;
    if (const int code = capi::read_status(base, status)) return code;
    const int64_t measured = msgbase::count_index_entries(open);
    capi::Cursor* cursor = attach<capi::Cursor>(base);
    if (cursor == nullptr) return fail(base, MSGBASE_NO_MEMORY, "out of memory");
    // A negative count means the measuring failed and is taken as no entries. Cast directly, -1
    // would become an enormous unsigned number and defeat the minimum below.
    cursor->entries = measured < 0 ? 0 : static_cast<uint64_t>(measured);
    cursor->status_count = status.message_count;
    // The smaller of the two is taken in 64 bits and can't exceed the status' count, so the cast
    // loses nothing: 12 messages against 5,000,000,000 entries gives 12. The limit is fixed here,
    // when the cursor is opened.
    const auto count =
        static_cast<uint32_t>(std::min<uint64_t>(status.message_count, cursor->entries));
    // The cursor is attached already, so an exception here must detach it before going on to
    // guarded. Otherwise an unreachable handle would stay in the base's set, and may_rewrite would
    // refuse each repair, restore, purge or pack that isn't a dry run.
    try {
      cursor->walk = std::make_unique<msgbase::HeaderCursor>(open, count);
    } catch (...) {
      detach(cursor);
      throw;
    }
    *out = reinterpret_cast<msgbase_cursor*>(cursor);
    return static_cast<int>(MSGBASE_OK);
  });
}

int msgbase_cursor_next(msgbase_cursor* cursor_handle, msgbase_header* out) {
  capi::Cursor* const cursor = capi::from(cursor_handle);
  // This check comes before owner is followed, because the handle may be null or no longer have a
  // base.
  if (const int code = check_attached(cursor, "msgbase_cursor_next")) return code;
  capi::Base* base = cursor->owner;
  if (!capi::sized(out)) {
    return fail(base, MSGBASE_MISUSE,
                "msgbase_cursor_next: no header structure, or its size is not set");
  }
  return capi::guarded(base, [&] { return read_next(cursor, out); });
}

void msgbase_cursor_close(msgbase_cursor* cursor_handle) {
  capi::Cursor* const cursor = capi::from(cursor_handle);
  // No check of the base is needed: detach copes with a null handle and with one whose owner is
  // gone.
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
    // The caller has not seen the handle yet and couldn't close it, so it is detached here. The
    // sentence was recorded on the base and outlives it.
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
  // The texts in *out point into the message's record, so they end with msgbase_message_close.
  capi::fill_sized(out, header_of(message->record));
  return MSGBASE_OK;
}

size_t msgbase_message_field_count(const msgbase_message* message_handle) {
  const capi::Message* const message = capi::from(message_handle);
  if (message == nullptr || message->owner == nullptr) return 0;
  const MessageRecord& msg = message->record;
  // Heads and data are separate lists. Counting the shorter one keeps an accepted index valid in
  // both: 3 heads with 2 data blocks count as 2 fields.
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
  // The data is lent from the record and not copied. Its length is the smaller of what the head
  // states and what is held, so a head stating 40 bytes over 25 held gives 25 and the caller can't
  // run past the end.
  out->data = data.data();
  out->length = std::min<size_t>(head.length, data.size());
  return MSGBASE_OK;
}

int msgbase_message_read_text(msgbase_message* message_handle, void* buffer, size_t capacity,
                              size_t* got) {
  capi::Message* const message = capi::from(message_handle);
  // Zeroed before the handle is checked, so the count is defined on failure too.
  if (got != nullptr) *got = 0;
  if (const int code = check_attached(message, "msgbase_message_read_text")) return code;
  // A null buffer is allowed with capacity 0, since nothing is written then; the count has to have
  // a place in either case.
  if (got == nullptr || (buffer == nullptr && capacity != 0)) {
    return fail(message->owner, MSGBASE_MISUSE, "msgbase_message_read_text: no buffer or no count");
  }
  return capi::guarded(message->owner, [&] {
    return read_text(message, static_cast<uint8_t*>(buffer), capacity, got);
  });
}

void msgbase_message_close(msgbase_message* message_handle) {
  capi::Message* const message = capi::from(message_handle);
  // Deleting the message frees its record, so header texts and field data obtained from it end
  // here.
  detach(message);
}

}  // extern "C"
