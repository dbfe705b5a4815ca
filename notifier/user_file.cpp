/*
 * Hands out the records of a file that another program may be writing, copying them under a shared
 * lock into one buffer. next serves records from that buffer and calls next_slow when it is used
 * up; next_slow moves first_ on and refills through read_piece, or through read_alone where a
 * writer was met. Both return through next once they have records, so a refill yields its first
 * record at once. The end, a failure or a stop is kept in last_ and given again on later calls.
 */
#include "notifier/user_file.h"

#include <cerrno>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/retry.h"

namespace notifier {

UserFileReader::UserFileReader(int fd, int64_t length, int16_t wait_seconds)
    : fd_(fd),
      length_(length),
      wait_seconds_(wait_seconds),
      piece_(std::make_unique_for_overwrite<uint8_t[]>(kBuffer)) {}

UserFileReader::Next UserFileReader::next_slow() {
  // The records read before a failed read have now been handed out, so the failure is due. Its
  // index is the first record not read: with first_ 312 and 156 records read, 468.
  if (done_after_) {
    done_ = true;
    last_.index = first_ + records_in_piece_;
  }
  if (done_) return last_;
  first_ += records_in_piece_;
  records_in_piece_ = 0;
  at_ = 0;
  Next n;
  n.index = first_;
  // A record counts only when it ends within length_: with 2000 bytes, records 0 and 1 are read,
  // and record 2, which would end at 2502, gives end.
  if (static_cast<int64_t>((first_ + 1) * UserRecord::kSize) > length_) {
    n.kind = Next::end;
  } else {
    n = first_ < alone_until_ ? read_alone() : read_piece();
  }
  if (n.kind == Next::end || n.kind == Next::failed || n.kind == Next::stopped) {
    done_ = true;
    last_ = n;
  }
  return n;
}

UserFileReader::Next UserFileReader::read_piece() {
  Next n;
  n.index = first_;
  const uint64_t offset = first_ * UserRecord::kSize;
  const uint64_t whole = (static_cast<uint64_t>(length_) - offset) / UserRecord::kSize;
  const uint64_t records = whole < kRecordsPerLock ? whole : kRecordsPerLock;
  const uint64_t span = records * UserRecord::kSize;
  const platform::Result locked = platform::lock_region_shared(fd_, offset, span);
  if (locked == platform::Result::denied) {
    // A writer holds one of the records: record by record, each waited for.
    alone_until_ = first_ + (records < kRecordsPerPiece ? records : kRecordsPerPiece);
    // Just the next 78 records are read singly, not all 312 that were asked for; after them
    // read_piece tries the large lock again.
    return read_alone();
  }
  if (locked != platform::Result::ok) {
    n.kind = Next::failed;
    n.error = platform::last_error();
    return n;
  }
  // Piece after piece, each from a record's start, up to a short read.
  constexpr size_t kPieceRecords = kRecordsPerPiece * UserRecord::kSize;
  uint64_t read_whole = 0;
  int read_error = 0;
  // Each read starts 65,052 bytes after the one before but asks for 65,536, so it overwrites the
  // 484 bytes of a cut record left there. A fourth read ends at 195,156 + 65,536 = 260,692,
  // exactly the buffer's size.
  for (size_t at = 0; read_whole < records; at += kPieceRecords) {
    const ssize_t got =
        platform::read_at(fd_, piece_.get() + at, kPiece, static_cast<int64_t>(offset + at));
    if (got < 0) {
      read_error = platform::last_error();
      break;
    }
    const uint64_t in_piece = static_cast<uint64_t>(got) / UserRecord::kSize;
    read_whole += in_piece < kRecordsPerPiece ? in_piece : kRecordsPerPiece;
    if (in_piece < kRecordsPerPiece) break;
  }
  // The read's error was saved before this unlock, which can set an error of its own. When the
  // unlock fails, the records just read are not handed out.
  if (platform::unlock_region(fd_, offset, span) != 0 || (read_error != 0 && read_whole == 0)) {
    n.kind = Next::failed;
    n.error = read_error != 0 ? read_error : platform::last_error();
    return n;
  }
  if (read_error != 0) {
    // The records read before the failed read are handed out first.
    done_after_ = true;
    last_.kind = Next::failed;
    last_.error = read_error;
  }
  // A read asks for a full piece even when fewer records are locked, so it can bring in records
  // from beyond the lock; taking the smaller count leaves those out.
  records_in_piece_ = static_cast<size_t>(read_whole < records ? read_whole : records);
  if (records_in_piece_ == 0) {
    n.kind = Next::end;  // the file was cut meanwhile
    return n;
  }
  return next();
}

UserFileReader::Next UserFileReader::read_alone() {
  Next n;
  n.index = first_;
  const uint64_t offset = first_ * UserRecord::kSize;
  platform::RetryWait wait(wait_seconds_, platform::Timeout::signed_seconds);
  platform::Result locked;
  do {
    locked = platform::lock_region_shared(fd_, offset, UserRecord::kSize);
  } while (locked == platform::Result::denied && wait.again());
  if (locked == platform::Result::denied) {
    if (wait.stopped()) {
      n.kind = Next::stopped;
      return n;
    }
    n.kind = Next::held;
    // records_in_piece_ is 0 here, so next_slow would add nothing to first_ and try the same
    // record again without this step.
    ++first_;  // the next call goes on after it
    return n;
  }
  if (locked != platform::Result::ok) {
    n.kind = Next::failed;
    n.error = platform::last_error();
    return n;
  }
  const ssize_t got =
      platform::read_at(fd_, piece_.get(), UserRecord::kSize, static_cast<int64_t>(offset));
  const int read_error = got < 0 ? platform::last_error() : 0;
  if (platform::unlock_region(fd_, offset, UserRecord::kSize) != 0 || got < 0) {
    n.kind = Next::failed;
    n.error = got < 0 ? read_error : platform::last_error();
    return n;
  }
  if (static_cast<size_t>(got) < UserRecord::kSize) {
    n.kind = Next::end;
    return n;
  }
  records_in_piece_ = 1;
  return next();
}

}  // namespace notifier
