// Reading a base: index lookups, the per-message header lock, loading a
// header with its descriptors and fields, and reading a data field.
//
// Everything read from P.SHD, P.SID and P.SDT is untrusted: every count and
// offset is checked against the file's length before memory is allocated for
// it or data are read through it.
#include <cstdio>
#include <new>

#include "msgbase/fields.h"
#include "msgbase/msgbase.h"
#include "msgbase/record.h"
#include "platform/file.h"
#include "platform/retry.h"

namespace msgbase {
namespace {

// Reads the 20-byte entry at `position` of P.SID into `entry`; false (entry
// unchanged) when not all 20 bytes could be read.
bool read_entry_at(platform::Stream& s, uint64_t position, IndexEntry& entry) {
  uint8_t raw[IndexEntry::kSize];
  if (s.seek(static_cast<int64_t>(position * IndexEntry::kSize), SEEK_SET) != 0) return false;
  if (s.read(raw, 1, sizeof raw) != sizeof raw) return false;
  entry = decode_index_entry(raw);
  return true;
}

// Sets the record member that a field of this type fills, as its row of
// kFieldTypes says. `sender_closed` is the reader's flag: once set, sender
// code, route and extension are ignored.
void apply_field(MessageRecord& msg, const HeaderField& head, const std::vector<uint8_t>& data,
                 bool& sender_closed) {
  const FieldType* row = find_field_type(head.type);
  if (row == nullptr) return;
  switch (row->rule) {
    case ReadRule::close_sender:
      sender_closed = true;
      return;
    case ReadRule::first_then_close:
      if ((msg.*row->text).data != nullptr) {
        sender_closed = true;
        return;
      }
      break;
    case ReadRule::set_until_closed:
      if (sender_closed) return;
      break;
    case ReadRule::set:
      break;
  }
  switch (row->kind) {
    case FieldKind::text:
      msg.*row->text = TextRef(reinterpret_cast<const char*>(data.data()), head.length);
      break;
    case FieldKind::value:
      msg.*row->value = field_value(head, data.data());
      break;
    case FieldKind::route_kind:
      (msg.*row->route).kind = field_value(head, data.data());
      break;
    case FieldKind::route_data:
      (msg.*row->route).data = data.data();
      break;
    case FieldKind::mark:
      break;
  }
}

// Reads the descriptors and header fields after the fixed header, which the
// stream has just read. `file_end` is the length of P.SHD (-1 unknown: no
// byte beyond the fixed header counts as present). Returns 0 or the reader's
// negative code, with the cause in `why` when no transfer of `s` failed; on
// a code the caller releases what the record holds.
int16_t read_header_body(platform::Stream& s, int64_t file_end, MessageRecord& msg,
                         const char*& why) {
  const char* const kNoMemory = "out of memory";
  const uint32_t length = msg.header.length;
  const uint32_t count = msg.header.data_field_count;
  uint32_t consumed = MessageHeader::kSize;

  // Descriptors the loop reads before `length` is used up: one per 10 bytes
  // begun while the running count is below the length.
  uint32_t within_length = 0;
  if (length > consumed) {
    within_length = (length - consumed + DataField::kSize - 1) / DataField::kSize;
  }
  const uint32_t to_read = count < within_length ? count : within_length;
  const int64_t available = file_end < 0 ? 0 : file_end - s.tell();
  if (available < int64_t{to_read} * int64_t{DataField::kSize}) {
    why = "its data field descriptors run past the end of the file";
    return READ_DATA_FIELD;
  }
  try {
    msg.data_fields.resize(to_read);
  } catch (const std::bad_alloc&) {
    why = kNoMemory;
    return READ_NO_MEMORY;
  }
  for (uint32_t i = 0; i < to_read; ++i) {
    uint8_t raw[DataField::kSize];
    if (s.read(raw, 1, sizeof raw) != sizeof raw) {
      why = "its data field descriptors run past the end of the file";
      return READ_DATA_FIELD;
    }
    msg.data_fields[i] = decode_data_field(raw);
    consumed += DataField::kSize;
  }
  if (to_read < count) {
    why = "its length ends before all data field descriptors";
    return READ_LENGTH_USED_UP;
  }

  bool sender_closed = false;
  while (consumed < length) {
    try {
      msg.field_data.emplace_back();
      msg.field_heads.emplace_back();
    } catch (const std::bad_alloc&) {
      why = kNoMemory;
      return READ_NO_MEMORY;
    }
    ++msg.header_field_count;
    uint8_t raw[HeaderField::kSize];
    if (s.read(raw, 1, sizeof raw) != sizeof raw) {
      why = "a header field runs past the end of the file";
      return READ_FIELD_HEAD;
    }
    const HeaderField head = decode_header_field(raw);
    msg.field_heads.back() = head;
    consumed += HeaderField::kSize;
    // The buffer size is length + 1 in 16 bits: 65535 wraps to 0, no buffer.
    if (head.length == 0xFFFF) {
      why = "a field declares 65,535 bytes";
      return READ_NO_MEMORY;
    }
    if (file_end < 0 || file_end - s.tell() < int64_t{head.length}) {
      why = "a header field's data run past the end of the file";
      return READ_FIELD_DATA;
    }
    std::vector<uint8_t>& data = msg.field_data.back();
    try {
      data.assign(size_t{head.length} + 1, 0);
    } catch (const std::bad_alloc&) {
      why = kNoMemory;
      return READ_NO_MEMORY;
    }
    if (head.length != 0 && s.read(data.data(), 1, head.length) != head.length) {
      why = "a header field's data run past the end of the file";
      return READ_FIELD_DATA;
    }
    apply_field(msg, head, data, sender_closed);
    consumed += head.length;
  }
  if (msg.from_name == nullptr || msg.to_name == nullptr || msg.subject == nullptr) {
    why = "sender, recipient or subject missing";
    return READ_MISSING_FIELDS;
  }
  return READ_OK;
}

}  // namespace

int16_t find_index_entry(OpenBase& base, MessageRecord& msg) {
  base.failure = Failure{};
  const std::string sid = file_of(base, BaseFile::sid);
  if (!base.index) {
    return fail(base, Failure::because(Step::find_index, sid, "the base is not open"),
                FIND_NOT_FOUND);
  }
  platform::Stream& s = *base.index;
  s.clear();
  if (msg.header.number == 0) {
    // A short read replaces only the start of the entry with the bytes read.
    uint8_t raw[IndexEntry::kSize];
    encode(msg.index, raw);
    const int64_t at = int64_t{IndexEntry::kSize} * msg.index_position;
    const size_t got = s.seek(at, SEEK_SET) == 0 ? s.read(raw, 1, sizeof raw) : 0;
    msg.index = decode_index_entry(raw);
    if (got == sizeof raw) return FIND_OK;
    Failure f = stream_failure(Step::find_index, sid, s, "there is no whole entry there");
    f.offset = at;
    return fail(base, std::move(f), FIND_NOT_FOUND);
  }

  const std::string number = "message " + std::to_string(msg.header.number);
  auto not_found = [&] {
    return fail(base, Failure::because(Step::find_index, sid, number + " is not there"),
                FIND_NOT_FOUND);
  };
  s.flush();  // pending writes of this stream count in the length
  const int64_t length = platform::file_length(s.fd());
  if (length < 0) return fail(base, Failure::system(Step::measure_file, sid), FIND_NOT_FOUND);
  const uint64_t entries = static_cast<uint64_t>(length) / IndexEntry::kSize;
  const uint32_t count = entries > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(entries);
  if (count == 0) return not_found();

  const uint32_t key = msg.header.number;
  uint32_t low = 0, high = count, probe = count / 2;
  // Terminates whatever the index holds: while high - low >= 2 every probe
  // lies strictly inside (low, high) and the interval shrinks; at
  // high - low == 1 the next probe either matches or ends the search.
  for (;;) {
    IndexEntry scratch;
    if (!read_entry_at(s, probe, scratch)) {
      Failure f = stream_failure(Step::find_index, sid, s, "the index ends early");
      f.offset = int64_t{IndexEntry::kSize} * probe;
      return fail(base, std::move(f), FIND_NOT_FOUND);
    }
    if (high - 1 == low && scratch.number != key) return not_found();
    if (key < scratch.number) {
      high = probe;
      probe = low + (high - low) / 2;
    } else if (key > scratch.number) {
      low = probe;
      probe = high - (high - low) / 2;
    } else {
      msg.index = scratch;
      msg.index_position = probe;
      return FIND_OK;
    }
  }
}

int16_t read_last_index_entry(OpenBase& base, IndexEntry& entry) {
  base.failure = Failure{};
  const std::string sid = file_of(base, BaseFile::sid);
  if (!base.index) {
    return fail(base, Failure::because(Step::read_index, sid, "the base is not open"),
                LAST_ENTRY_NONE);
  }
  platform::Stream& s = *base.index;
  s.clear();
  s.flush();
  const int64_t length = platform::file_length(s.fd());
  if (length < 0) return fail(base, Failure::system(Step::measure_file, sid), LAST_ENTRY_NONE);
  if (length < static_cast<int64_t>(IndexEntry::kSize)) {
    return fail(base, Failure::because(Step::read_index, sid, "the index holds no whole entry"),
                LAST_ENTRY_NONE);
  }
  // A torn tail (a write cut short) is not an entry: the last whole one is.
  const int64_t whole = length - length % static_cast<int64_t>(IndexEntry::kSize);
  uint8_t raw[IndexEntry::kSize];
  if (s.seek(whole - IndexEntry::kSize, SEEK_SET) != 0 ||
      s.read(raw, 1, sizeof raw) != sizeof raw) {
    return fail(base, stream_failure(Step::read_index, sid, s, "the index ends early"),
                LAST_ENTRY_UNREADABLE);
  }
  entry = decode_index_entry(raw);
  return LAST_ENTRY_OK;
}

namespace {

// A failure of `step` on the message header that `msg` names.
Failure header_failure(const OpenBase& base, Step step, const MessageRecord& msg) {
  Failure f = Failure::because(step, file_of(base, BaseFile::shd), "the base is not open");
  f.offset = msg.index.header_offset;
  return f;
}

}  // namespace

int16_t lock_message_header(OpenBase& base, const MessageRecord& msg, int16_t timeout) {
  base.failure = Failure{};
  Failure f = header_failure(base, Step::lock_header, msg);
  if (!base.header) return fail(base, std::move(f), HEADER_LOCK_FAILED);
  f.what.clear();
  platform::RetryWait wait(timeout, platform::Timeout::unsigned_widened);
  platform::Result r;
  do {
    r = base.read_only ? platform::lock_region_shared(base.header->fd(), msg.index.header_offset,
                                                      MessageHeader::kSize)
                       : platform::lock_region(base.header->fd(), msg.index.header_offset,
                                               MessageHeader::kSize);
  } while (r == platform::Result::denied && wait.again());
  if (r == platform::Result::ok) return HEADER_LOCK_OK;
  if (r == platform::Result::denied) {
    f.held_for = timeout;
  } else {
    f.error = platform::last_error();
  }
  return fail(base, std::move(f), HEADER_LOCK_FAILED);
}

int16_t unlock_message_header(OpenBase& base, const MessageRecord& msg) {
  Failure f = header_failure(base, Step::unlock_header, msg);
  if (!base.header) return fail(base, std::move(f), HEADER_LOCK_FAILED);
  if (platform::unlock_region(base.header->fd(), msg.index.header_offset, MessageHeader::kSize) !=
      0) {
    f.what.clear();
    f.error = platform::last_error();
    return fail(base, std::move(f), HEADER_LOCK_FAILED);
  }
  return HEADER_LOCK_OK;
}

int16_t read_message_header(OpenBase& base, MessageRecord& msg) {
  base.failure = Failure{};
  const IndexEntry index = msg.index;
  const uint32_t index_position = msg.index_position;
  msg = MessageRecord{};
  msg.index = index;
  msg.index_position = index_position;
  Failure f;
  f.step = Step::read_header;
  f.file = file_of(base, BaseFile::shd);
  f.offset = index.header_offset;
  auto refuse = [&](const char* what, int16_t code) {
    f.what = what;
    return fail(base, std::move(f), code);
  };
  if (!base.header) return refuse("the base is not open", READ_SHORT_HEADER);

  platform::Stream& s = *base.header;
  s.clear();
  uint8_t raw[MessageHeader::kSize] = {};
  size_t got = 0;
  if (s.seek(index.header_offset, SEEK_SET) == 0) got = s.read(raw, 1, sizeof raw);
  msg.header = decode_message_header(raw);
  if (got != sizeof raw) {
    f.error = s.error_code();
    return refuse("fewer than 70 bytes there", READ_SHORT_HEADER);
  }
  if (msg.header.signature != kHeaderSignature) return refuse("wrong signature", READ_BAD_SIGNATURE);
  if (msg.header.version < kHeaderVersion) {
    return refuse("header version below 0x110", READ_OLD_VERSION);
  }

  const int64_t file_end = platform::file_length(s.fd());
  const int error = file_end < 0 ? platform::last_error() : 0;
  const char* why = "";
  const int16_t result = read_header_body(s, file_end, msg, why);
  if (result != READ_OK) {
    msg_free(msg);
    // A failed call is the cause; else what the reader found.
    f.error = s.error_code() != 0 ? s.error_code() : error;
    return refuse(why, result);
  }
  return READ_OK;
}

int16_t read_data_field(OpenBase& base, const MessageRecord& msg, size_t i,
                        std::vector<uint8_t>& out) {
  base.failure = Failure{};
  out.clear();
  const std::string sdt = file_of(base, BaseFile::sdt);
  auto refuse = [&](const std::string& what, int16_t code) {
    return fail(base, Failure::because(Step::read_data, sdt, what), code);
  };
  // A field the record doesn't have lies nowhere in P.SDT.
  if (i >= msg.header.data_field_count || i >= msg.data_fields.size()) {
    return refuse("the record has no data field " + std::to_string(i), DATA_OUTSIDE);
  }
  if (!base.data) return refuse("the base is not open", DATA_UNREADABLE);
  const DataField& field = msg.data_fields[i];
  const uint64_t start = uint64_t{msg.header.data_offset} + field.offset;
  const uint64_t end = start + field.length;
  platform::Stream& s = *base.data;
  s.clear();
  s.flush();  // pending writes of this stream count in the length
  const int64_t file_end = platform::file_length(s.fd());
  // Unknown length: not read blind.
  if (file_end < 0) return fail(base, Failure::system(Step::measure_file, sdt), DATA_UNREADABLE);
  if (end > static_cast<uint64_t>(file_end)) {
    return refuse("it lies outside the file (bytes " + std::to_string(start) + " to " +
                      std::to_string(end) + " of " + std::to_string(file_end) + ")",
                  DATA_OUTSIDE);
  }
  try {
    out.resize(field.length);
  } catch (const std::bad_alloc&) {
    return refuse("out of memory", DATA_NO_MEMORY);
  }
  if (field.length == 0) return DATA_OK;
  if (s.seek(static_cast<int64_t>(start), SEEK_SET) != 0 ||
      s.read(out.data(), 1, out.size()) != out.size()) {
    out.clear();
    return fail(base, stream_failure(Step::read_data, sdt, s, "the file ends early"),
                DATA_UNREADABLE);
  }
  return DATA_OK;
}

}  // namespace msgbase
