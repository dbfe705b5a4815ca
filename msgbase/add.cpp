// Adding a message: header blocks, numbering, header, index entry, status.
#include <cstdio>
#include <limits>
#include <utility>

#include "msgbase/msgbase.h"
#include "msgbase/record.h"
#include "platform/file.h"

namespace msgbase {
namespace {

// The code write_message_header gives a record it can't write as it stands
// (recorded), or WRITE_HEADER_OK: every descriptor, head and field buffer the counts name
// must exist, and the header's `length` must be the true length of what is
// written.
int16_t check_writable(OpenBase& base, const MessageRecord& msg) {
  const std::string shd = file_of(base, BaseFile::shd);
  auto refuse = [&](const char* what, int16_t code) {
    return fail(base, Failure::because(Step::write_header, shd, what), code);
  };
  if (msg.data_fields.size() < msg.header.data_field_count) {
    return refuse("the record lacks data field descriptors its count names",
                  WRITE_HEADER_DATA_FIELD);
  }
  if (msg.field_heads.size() < msg.header_field_count) {
    return refuse("the record lacks header fields its count names", WRITE_HEADER_FIELD_HEAD);
  }
  if (msg.field_data.size() < msg.header_field_count) {
    return refuse("the record lacks header field data", WRITE_HEADER_FIELD_DATA);
  }
  for (size_t i = 0; i < msg.header_field_count; ++i) {
    if (msg.field_data[i].size() < msg.field_heads[i].length) {
      return refuse("a header field holds fewer bytes than its length", WRITE_HEADER_FIELD_DATA);
    }
  }
  if (msg_true_header_length(msg) != msg.header.length) {
    return refuse("the header length is not the length of its parts", WRITE_HEADER_FIXED);
  }
  return WRITE_HEADER_OK;
}

}  // namespace

// Touches P.SHD from index.header_offset for header_blocks(length) blocks.
// A record that check_writable refuses writes nothing.
int16_t write_message_header(OpenBase& base, const MessageRecord& msg) {
  base.failure = Failure{};
  const std::string shd = file_of(base, BaseFile::shd);
  if (!base.header) {
    return fail(base, Failure::because(Step::write_header, shd, "the base is not open"),
                WRITE_HEADER_SEEK);
  }
  const int16_t refused = check_writable(base, msg);
  if (refused != WRITE_HEADER_OK) return refused;
  platform::Stream& s = *base.header;
  s.clear();
  auto failed = [&](int16_t code) {
    return fail(base, stream_failure(Step::write_header, shd, s, ""), code);
  };
  if (s.seek(msg.index.header_offset, SEEK_SET) != 0) return failed(WRITE_HEADER_SEEK);
  base.mark_unsynced(BaseFile::shd);
  uint8_t fixed[MessageHeader::kSize];
  encode(msg.header, fixed);
  if (s.write(fixed, sizeof fixed, 1) != 1) return failed(WRITE_HEADER_FIXED);
  for (size_t i = 0; i < msg.header.data_field_count; ++i) {
    uint8_t raw[DataField::kSize];
    encode(msg.data_fields[i], raw);
    if (s.write(raw, sizeof raw, 1) != 1) return failed(WRITE_HEADER_DATA_FIELD);
  }
  for (size_t i = 0; i < msg.header_field_count; ++i) {
    const HeaderField& head = msg.field_heads[i];
    uint8_t raw[HeaderField::kSize];
    encode(head, raw);
    if (s.write(raw, sizeof raw, 1) != 1) return failed(WRITE_HEADER_FIELD_HEAD);
    if (head.length > 0 && s.write(msg.field_data[i].data(), head.length, 1) != 1) {
      return failed(WRITE_HEADER_FIELD_DATA);
    }
  }
  const uint8_t zero = 0;
  for (uint32_t filled = msg_header_length(msg); filled % kBlockSize != 0; ++filled) {
    if (s.write(&zero, 1, 1) != 1) return failed(WRITE_HEADER_FILL);
  }
  if (s.flush() != 0) return failed(WRITE_HEADER_FILL);
  return WRITE_HEADER_OK;
}

// Touches the 20 bytes at 20 * index_position of P.SID.
int16_t write_index_entry(OpenBase& base, const MessageRecord& msg) {
  base.failure = Failure{};
  const std::string sid = file_of(base, BaseFile::sid);
  if (!base.index) {
    return fail(base, Failure::because(Step::write_index, sid, "the base is not open"),
                WRITE_INDEX_FAILED);
  }
  platform::Stream& s = *base.index;
  s.clear();
  const int64_t at = int64_t{IndexEntry::kSize} * msg.index_position;
  if (s.seek(at, SEEK_SET) != 0) {
    return fail(base, stream_failure(Step::write_index, sid, s, ""), WRITE_INDEX_FAILED);
  }
  uint8_t raw[IndexEntry::kSize];
  encode(msg.index, raw);
  base.mark_unsynced(BaseFile::sid);
  const bool written = s.write(raw, sizeof raw, 1) == 1;
  const bool flushed = s.flush() == 0;
  if (!written || !flushed) {
    return fail(base, stream_failure(Step::write_index, sid, s, ""), WRITE_INDEX_FAILED);
  }
  return WRITE_INDEX_OK;
}

int16_t write_message(OpenBase& base, const MessageRecord& msg) {
  const int16_t r = write_message_header(base, msg);
  return r != WRITE_HEADER_OK ? r : write_index_entry(base, msg);
}

Failure numbering_failure(const OpenBase& base, const BaseStatus& status) {
  constexpr uint32_t kHighest = std::numeric_limits<uint32_t>::max();
  const std::string shd = file_of(base, BaseFile::shd);
  const std::string sid = file_of(base, BaseFile::sid);
  if (status.last_number == kHighest) {
    return Failure::because(Step::damaged_status, shd,
                            "last_number is 4294967295: no message number is left for a new "
                            "message");
  }
  if (status.message_count == kHighest) {
    return Failure::because(Step::damaged_status, shd,
                            "message_count is 4294967295: the index can count no further message");
  }
  if (status.message_count == 0) return Failure{};
  if (!base.index) return Failure::because(Step::read_file, sid, "the base is not open");
  uint8_t raw[IndexEntry::kSize];
  const int64_t at = int64_t{IndexEntry::kSize} * (status.message_count - 1);
  const ssize_t got = platform::read_at(base.index->fd(), raw, sizeof raw, at);
  if (got != static_cast<ssize_t>(sizeof raw)) {
    Failure failed = got < 0 ? Failure::system(Step::read_file, sid)
                             : Failure::because(Step::read_file, sid, "the index ends early");
    failed.offset = at;
    return failed;
  }
  const uint32_t last_counted = decode_index_entry(raw).number;
  if (status.last_number < last_counted) {
    return Failure::because(Step::damaged_status, shd,
                            "last_number is " + std::to_string(status.last_number) +
                                ", below message " + std::to_string(last_counted) +
                                " the index counts: the next number was given already");
  }
  return Failure{};
}

namespace {

// The status must describe the files before anything is written after it:
// headers start at or after the status region and no further than P.SHD's
// end, and every entry it counts lies inside P.SID. A status that does not
// (damaged, or written by a faulty program) would make the add write
// gigabytes, or its status write land on the new header. ADD_OK, or
// ADD_NO_STATUS with the wrong value named in the record.
int16_t check_status(OpenBase& base, const BaseStatus& status) {
  const std::string shd = file_of(base, BaseFile::shd);
  const std::string sid = file_of(base, BaseFile::sid);
  if (!base.data || !base.index) {
    return fail(base, Failure::because(Step::read_status, shd, "the base is not open"),
                ADD_NO_STATUS);
  }
  base.header->flush();
  base.index->flush();
  const int64_t shd_length = platform::file_length(base.header->fd());
  if (shd_length < 0) return fail(base, Failure::system(Step::measure_file, shd), ADD_NO_STATUS);
  const int64_t sid_length = platform::file_length(base.index->fd());
  if (sid_length < 0) return fail(base, Failure::system(Step::measure_file, sid), ADD_NO_STATUS);
  auto damaged = [&](std::string what) {
    return fail(base, Failure::because(Step::damaged_status, shd, std::move(what)), ADD_NO_STATUS);
  };
  if (status.header_base < kStatusRegionLength) {
    return damaged("header_base is " + std::to_string(status.header_base) + ", below " +
                   std::to_string(kStatusRegionLength) + ": headers would overlap it");
  }
  if (status.header_base > static_cast<uint64_t>(shd_length)) {
    return damaged("header_base is " + std::to_string(status.header_base) +
                   ", beyond the end of the file at " + std::to_string(shd_length));
  }
  if (uint64_t{IndexEntry::kSize} * status.message_count > static_cast<uint64_t>(sid_length)) {
    return damaged("message_count is " + std::to_string(status.message_count) + ", but " + sid +
                   " holds " + std::to_string(sid_length / IndexEntry::kSize) + " entries");
  }
  Failure numbering = numbering_failure(base, status);
  if (numbering.failed()) return fail(base, std::move(numbering), ADD_NO_STATUS);
  return ADD_OK;
}

// Cuts P.SID back to the entries before msg's, withdrawing an entry whose
// status was never written (or a torn part of one). "" when done, else why
// it could not be done, for the failure record.
std::string withdraw_entry(OpenBase& base, const MessageRecord& msg) {
  platform::Stream& s = *base.index;
  s.clear();
  const bool flushed = s.flush() == 0;
  const uint64_t keep = uint64_t{IndexEntry::kSize} * msg.index_position;
  // Never lengthen the file: only what lies past the kept entries is cut.
  const int64_t length = platform::file_length(s.fd());
  if (length >= 0 && static_cast<uint64_t>(length) <= keep) return "";
  const platform::Result cut = platform::truncate_file(s.fd(), keep);
  if (cut == platform::Result::ok) return "";
  std::string why = cut == platform::Result::denied ? "another program holds a lock on it"
                                                    : platform::error_text(platform::last_error());
  if (!flushed) why += "; its last bytes could not be written either";
  return "its index entry could not be withdrawn from " + file_of(base, BaseFile::sid) + ": " + why;
}

// What a failed status write (or a failed sync after it) leaves: the status
// as it was read is written back whole and synced, then the entry is
// withdrawn. When the status can't be put back, the entry stays (the header
// and entry are whole; a torn status may count them) and the record says the
// base needs repair. The failure recorded before it stays the base's record.
std::string undo_publication(OpenBase& base, const MessageRecord& msg, const BaseStatus& as_read) {
  KeepFailure keep(base);
  Failure why;
  if (base_write_status(base, as_read) != STATUS_OK) {
    why = base.failure;
  } else if (base.header->sync() != 0) {
    why = stream_failure(Step::sync_file, file_of(base, BaseFile::shd), *base.header, "");
  }
  if (why.failed()) {
    return "the base status could not be put back either (" + cause_text(why) +
           "): the base needs repair";
  }
  base.mark_synced(BaseFile::shd);
  const std::string left = withdraw_entry(base, msg);
  return left.empty() ? kMessageWithdrawn : left;
}

// Reserves the header blocks of `msg` (its `length` set to the true length)
// in P.SHA, which is opened and closed again here, and returns ADD_OK with
// `offset` relative to header_base; else open_header_alloc's code or
// ADD_NO_HEADER_BLOCKS, recorded.
int16_t reserve_header_blocks(OpenBase& base, MessageRecord& msg, const BaseStatus& status,
                              int fast, int16_t timeout, int32_t& offset) {
  const int16_t opened = open_header_alloc(base, timeout);
  if (opened != ALLOC_OPEN_OK) return opened;
  const std::string sha = file_of(base, BaseFile::sha);
  const uint32_t length = msg_true_header_length(msg);
  if (length <= std::numeric_limits<uint16_t>::max()) {
    msg.header.length = static_cast<uint16_t>(length);
    offset = fast != ADD_FIRST_FIT ? alloc_header_append(base, length)
                                   : alloc_header_first_fit(base, length);
  } else {
    offset = fail(
        base,
        Failure::because(Step::reserve_header, sha,
                         "the header is longer than 65,535 bytes (" + std::to_string(length) + ")"),
        ALLOC_NO_BLOCKS);
  }
  if (offset < 0) {
    KeepFailure keep(base);  // the reservation failed; the table is let go all the same
    close_header_alloc(base);
    return ADD_NO_HEADER_BLOCKS;
  }
  if (close_header_alloc(base) != ALLOC_CLOSE_OK) return ADD_NO_HEADER_BLOCKS;
  // The header must be addressable by a 32-bit offset of P.SHD.
  const uint64_t header_end = uint64_t{status.header_base} + static_cast<uint32_t>(offset) +
                              uint64_t{kBlockSize} * header_blocks(length);
  if (header_end > std::numeric_limits<uint32_t>::max()) {
    return fail(
        base,
        Failure::because(Step::reserve_header, sha,
                         "the header would end beyond 4 GiB of " + file_of(base, BaseFile::shd)),
        ADD_NO_HEADER_BLOCKS);
  }
  return ADD_OK;
}

// Gives back the header blocks an add reserved (`offset` relative to
// header_base, for a header of `length` bytes) and could not use, under the
// status lock: P.SHA is opened deny-all (waiting up to `timeout`), the
// blocks are marked free and the table closed. Returns `aftermath` (what
// undoing the add left), with a note when the blocks could not be given
// back; the failure recorded before stays the base's record.
std::string give_back_header(OpenBase& base, int32_t offset, uint32_t length, int16_t timeout,
                             std::string aftermath) {
  KeepFailure keep(base);
  bool given_back = open_header_alloc(base, timeout) == ALLOC_OPEN_OK;
  if (given_back) {
    given_back = free_header_blocks(base, static_cast<uint32_t>(offset), length) == FREE_OK;
    given_back = close_header_alloc(base) == ALLOC_CLOSE_OK && given_back;
  }
  if (given_back) return aftermath;
  const std::string note = "its header blocks could not be given back";
  return aftermath.empty() ? note : aftermath + "; " + note;
}

}  // namespace

// Order under the status lock: the status is checked against the files,
// header blocks are reserved (and, with `sync`, on stable storage once the
// table is closed), then header and index entry are written, then everything
// written for the message is synced, and only then the status that makes
// them count is written (and synced). A failure before the status write
// leaves the status as it was, with a written or torn index entry withdrawn
// again and the header blocks given back; a failed status write puts the
// status back as it was read, withdraws the entry and gives the blocks back.
int16_t base_add_message(OpenBase& base, MessageRecord& msg, BaseStatus& status, int fast,
                         int16_t timeout) {
  base.failure = Failure{};
  if (base_lock_status(base, timeout) != LOCK_OK) return ADD_NO_LOCK;
  // Under the lock every failure (recorded by the step that failed) ends
  // the same way: return unlock_after_failure(base, code[, what undoing it
  // left]).
  if (base_read_status(base, status) != STATUS_OK || check_status(base, status) != ADD_OK) {
    return unlock_after_failure(base, ADD_NO_STATUS);
  }
  int32_t offset = ALLOC_NO_BLOCKS;
  const int16_t reserved = reserve_header_blocks(base, msg, status, fast, timeout, offset);
  if (reserved != ADD_OK) return unlock_after_failure(base, reserved);

  BaseStatus next = status;
  next.last_number += 1;
  msg.header.number = msg.index.number = next.last_number;
  msg.index.header_offset = status.header_base + static_cast<uint32_t>(offset);
  msg.index.time = msg.header.imported_time;
  msg.index.attr = msg.header.attr;
  msg.index_position = status.message_count;
  next.message_count += 1;

  // Every failure from here on gives the header blocks back, unless a
  // status that could not be put back may count the message.
  const uint32_t header_length = msg.header.length;
  const auto undone = [&](int16_t code, std::string aftermath = "") {
    return unlock_after_failure(
        base, code, give_back_header(base, offset, header_length, timeout, std::move(aftermath)));
  };
  const int16_t header_written = write_message_header(base, msg);
  if (header_written != WRITE_HEADER_OK) return undone(header_written);
  if (write_index_entry(base, msg) != WRITE_INDEX_OK) {
    return undone(WRITE_INDEX_FAILED, withdraw_entry(base, msg));
  }
  // Everything the message needs on stable storage before it is published.
  const bool data_synced = sync_if_unsynced(base, BaseFile::sdt, *base.data) &&
                           sync_if_unsynced(base, BaseFile::shd, *base.header);
  if (!data_synced || !sync_if_unsynced(base, BaseFile::sid, *base.index)) {
    return undone(data_synced ? WRITE_INDEX_FAILED : int16_t{WRITE_HEADER_FILL},
                  withdraw_entry(base, msg));
  }
  if (base_write_status(base, next) != STATUS_OK ||
      !sync_if_unsynced(base, BaseFile::shd, *base.header)) {
    std::string left = undo_publication(base, msg, status);
    if (left != kMessageWithdrawn) {
      return unlock_after_failure(base, ADD_STATUS_NOT_WRITTEN, std::move(left));
    }
    return undone(ADD_STATUS_NOT_WRITTEN, std::move(left));
  }
  status = next;
  base_unlock_status(base);
  return ADD_OK;
}

}  // namespace msgbase
