// Reading headers in index order and a message's text in pieces (see
// reading.h). Every offset read from the files is checked against the file's
// length before data are read through it.
#include "msgbase/reading.h"

#include <cstdio>
#include <string>
#include <utility>

#include "msgbase/fields.h"
#include "msgbase/record.h"
#include "platform/file.h"

namespace msgbase {

int64_t count_index_entries(OpenBase& base) {
  const std::string sid = file_of(base, BaseFile::sid);
  if (!base.index) {
    return fail(base, Failure::because(Step::measure_file, sid, "the base is not open"),
                int64_t{-1});
  }
  // The file descriptor knows nothing of bytes still buffered in the stream, so without this flush
  // the length could come out short.
  base.index->flush();  // pending writes of this stream count in the length
  const int64_t length = platform::file_length(base.index->fd());
  if (length < 0) return fail(base, Failure::system(Step::measure_file, sid), int64_t{-1});
  // The division drops a torn tail: with 20-byte entries, 45 bytes count as 2.
  return length / static_cast<int64_t>(IndexEntry::kSize);
}

std::string index_shortfall_sentence(const std::string& base_path, uint64_t counted,
                                     uint64_t entries) {
  const auto count = [](uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  return "the status of " + base_file_name(base_path, BaseFile::shd) + " counts " +
         count(counted, "message", "messages") + ", but " +
         base_file_name(base_path, BaseFile::sid) + " holds only " +
         count(entries, "entry", "entries") + " (run mbtool check)";
}

// ---------------------------------------------------------------- cursor

HeaderCursor::HeaderCursor(OpenBase& base, uint32_t count) : base_(base), count_(count) {}

HeaderCursor::~HeaderCursor() {
  msg_free(record_);
}

// Reads the entries from next_ on, up to kChunkEntries of them, into chunk_;
// when fewer whole entries came than asked, chunk_failure_ says why.
void HeaderCursor::load_chunk() {
  chunk_first_ = next_;
  // next() calls this only while next_ is below count_, so the subtraction can't wrap. A count of
  // 2,500 gives chunks of 1,024, 1,024 and 452.
  chunk_asked_ = count_ - next_ < kChunkEntries ? count_ - next_ : kChunkEntries;
  chunk_whole_ = 0;
  chunk_failure_ = Failure{};
  const std::string sid = file_of(base_, BaseFile::sid);
  if (!base_.index) {
    chunk_failure_ = Failure::because(Step::find_index, sid, "the base is not open");
    return;
  }
  chunk_.resize(size_t{chunk_asked_} * IndexEntry::kSize);
  platform::Stream& s = *base_.index;
  s.clear();
  // Multiplied in 64 bits: from position 214,748,365 on, the byte offset no longer fits in 32.
  const int64_t at = int64_t{IndexEntry::kSize} * chunk_first_;
  size_t got = 0;
  if (s.seek(at, SEEK_SET) == 0) got = s.read(chunk_.data(), 1, chunk_.size());
  // A failed seek leaves `got` at 0, so the whole chunk counts as missing; 50 bytes read would
  // give 2 whole entries.
  chunk_whole_ = static_cast<uint32_t>(got / IndexEntry::kSize);
  if (chunk_whole_ < chunk_asked_) {
    chunk_failure_ = stream_failure(Step::find_index, sid, s, "there is no whole entry there");
    chunk_failure_.offset = at + int64_t{IndexEntry::kSize} * chunk_whole_;
  }
}

int16_t HeaderCursor::next() {
  if (next_ >= count_) return CURSOR_END;
  // Compared with the entries asked for, not those read, so a short chunk is not read again. With
  // 10 of 1,024 entries read, positions 10 to 1023 are each reported missing and 1024 starts a new
  // chunk.
  if (next_ == 0 || next_ - chunk_first_ >= chunk_asked_) load_chunk();
  // next_ advances before anything can fail, which is what lets the walk get past a damaged entry.
  position_ = next_++;
  const uint32_t in_chunk = position_ - chunk_first_;
  msg_free(record_);
  record_ = MessageRecord{};
  record_.index_position = position_;
  header_code_ = READ_OK;
  // The failure is copied, not moved, because each missing position of the chunk records it again;
  // its offset stays that of the first missing entry.
  if (in_chunk >= chunk_whole_) {
    // A short read of the index: this and the rest of the chunk are missing.
    base_.failure = chunk_failure_;
    return CURSOR_NO_INDEX_ENTRY;
  }
  record_.index = decode_index_entry(chunk_.data() + size_t{in_chunk} * IndexEntry::kSize);
  header_code_ = read_message_header(base_, record_);
  return header_code_ == READ_OK ? CURSOR_ENTRY : CURSOR_NO_HEADER;
}

// ---------------------------------------------------------------- one message

int16_t open_message(OpenBase& base, uint32_t number, MessageRecord& msg, int16_t timeout) {
  // Frees what an earlier use left, so a caller can pass the same record again; it must be a valid
  // record on entry.
  msg_free(msg);
  msg = MessageRecord{};
  msg.header.number = number;
  if (find_index_entry(base, msg) != FIND_OK) return MESSAGE_NOT_FOUND;
  if (lock_message_header(base, msg, timeout) != HEADER_LOCK_OK) return MESSAGE_NO_LOCK;
  // The code is held back until the lock is released, so a failed read releases it too.
  const int16_t read = read_message_header(base, msg);
  {
    // The inner block ends before the return, so a failure recorded while unlocking can't replace
    // that of the header read.
    KeepFailure keep(base);
    unlock_message_header(base, msg);
  }
  return read == READ_OK ? MESSAGE_OK : MESSAGE_UNREADABLE;
}

// ---------------------------------------------------------------- text

namespace {
constexpr uint32_t kPrefixWord = 2;
}  // namespace

MessageText::MessageText(OpenBase& base, const MessageRecord& msg) : base_(base), msg_(msg) {
  // The smaller of the two counts bounds the loops, so a header claiming more fields than were
  // loaded can't index past the vector.
  const size_t fields = msg.data_fields.size() < msg.header.data_field_count
                            ? msg.data_fields.size()
                            : msg.header.data_field_count;
  readable_ = fields;
  const std::string sdt = file_of(base, BaseFile::sdt);
  int64_t file_end = -2;  // not measured yet
  for (size_t i = 0; i < fields; ++i) {
    const DataField& field = msg.data_fields[i];
    if (field.type != DF_TEXT_BODY) continue;
    // Lowering readable_ to i makes next_field() stop before the failing field.
    auto refuse = [&](Failure f, int16_t code) {
      readable_ = i;
      check_ = fail(base, std::move(f), code);
    };
    if (!base.data) {
      refuse(Failure::because(Step::read_data, sdt, "the base is not open"), DATA_UNREADABLE);
      return;
    }
    if (file_end == -2) {
      base.data->clear();
      base.data->flush();  // pending writes of this stream count in the length
      file_end = platform::file_length(base.data->fd());
    }
    if (file_end < 0) {
      refuse(Failure::system(Step::measure_file, sdt), DATA_UNREADABLE);
      return;
    }
    // Summed in 64 bits, so a damaged offset can't wrap to a small one that passes: 0xFFFFFFF0
    // plus 0x20 gives 0x100000010.
    const uint64_t start = uint64_t{msg.header.data_offset} + field.offset;
    const uint64_t end = start + field.length;
    // A field ending exactly at the file's end passes.
    if (end > static_cast<uint64_t>(file_end)) {
      refuse(Failure::because(Step::read_data, sdt,
                              "it lies outside the file (bytes " + std::to_string(start) + " to " +
                                  std::to_string(end) + " of " + std::to_string(file_end) + ")"),
             DATA_OUTSIDE);
      return;
    }
  }
}

// Moves to the next text field with text in it; false when none is left.
bool MessageText::next_field() {
  while (field_ < readable_) {
    const DataField& field = msg_.data_fields[field_++];
    // Skipping lengths of 0 to 2 also keeps the subtraction below from wrapping.
    if (field.type != DF_TEXT_BODY || field.length <= kPrefixWord) continue;
    at_ = uint64_t{msg_.header.data_offset} + field.offset + kPrefixWord;
    left_ = field.length - kPrefixWord;
    return true;
  }
  return false;
}

// One call never crosses into the next field, so a count below `size` doesn't mean the end. With
// 10 bytes left and a buffer of 4, calls give 4, 4 and 2.
int64_t MessageText::read(void* buffer, size_t size) {
  if (size == 0) return 0;
  if (left_ == 0 && !next_field()) return 0;
  const size_t want = left_ < size ? static_cast<size_t>(left_) : size;
  // base.data is set here: without it the constructor refuses the first text field, and
  // next_field() finds none.
  platform::Stream& s = *base_.data;
  s.clear();
  size_t got = 0;
  // Seeks on each call, as other reads of the base may have moved the shared stream.
  if (s.seek(static_cast<int64_t>(at_), SEEK_SET) == 0) got = s.read(buffer, 1, want);
  // at_ and left_ stay as they were after a failure, so another call tries the same bytes again.
  if (got != want) {
    Failure f = stream_failure(Step::read_data, file_of(base_, BaseFile::sdt), s,
                               "the file ends early (a short read)");
    f.offset = static_cast<int64_t>(at_ + got);
    return fail(base_, std::move(f), int64_t{-1});
  }
  at_ += want;
  left_ -= want;
  return static_cast<int64_t>(want);
}

}  // namespace msgbase
