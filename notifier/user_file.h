// Reading USER.DAT while the BBS writes it.
//
// The records are read in pieces of 64 KiB, each starting at a record and
// holding 78 whole records (65,052 bytes; the rest of the piece is read
// again as the start of the next one), so no record is ever read from two
// reads. Up to 4 pieces in a row are read under one read (shared)
// byte-range lock over the whole records they hold (312 records, 260,208
// bytes: a writer waits for at most those 4 reads, and the buffer stays in
// the processor's cache), and only then handed out. A
// writer that write-locks a record while it changes it (fcntl F_SETLK or
// F_OFD_SETLK with F_WRLCK over the record or more) is waited for by the
// retry rule: when it holds a record of a piece, that piece is read record
// by record, each record waited for up to the user file's 5 seconds and
// then reported as held. A writer that locks nothing, or holds only a
// flock(2), can still change a record while it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "notifier/user_record.h"

namespace notifier {

class UserFileReader {
 public:
  static constexpr size_t kPiece = 64 * 1024;
  static constexpr size_t kRecordsPerPiece = kPiece / UserRecord::kSize;
  static constexpr size_t kPiecesPerLock = 4;
  static constexpr size_t kRecordsPerLock = kRecordsPerPiece * kPiecesPerLock;

  // Reads the records of `fd` (open for reading) that lie wholly below
  // `length`, in order, waiting `wait_seconds` for a held record.
  UserFileReader(int fd, int64_t length, int16_t wait_seconds);

  struct Next {
    enum Kind {
      record,   // `bytes` holds the record (until the next call)
      held,     // another program held the record past the wait: not read
      end,      // no whole record is left: the file ends, or ends in part of one
      failed,   // a read or lock failed: `error` is its errno
      stopped,  // a stop signal ended the wait for the record
    };
    Kind kind = end;
    uint64_t index = 0;  // the record's number from 0 (user index + 1)
    const uint8_t* bytes = nullptr;
    int error = 0;
  };

  // The next record, or why there is none. After held the reader goes on
  // with the record that follows; after end, failed or stopped it stays
  // there.
  Next next() {
    if (at_ < records_in_piece_) {
      Next n;
      n.kind = Next::record;
      n.index = first_ + at_;
      n.bytes = piece_.get() + at_ * UserRecord::kSize;
      ++at_;
      return n;
    }
    return next_slow();
  }

 private:
  Next next_slow();
  Next read_piece();
  Next read_alone();

  int fd_;
  int64_t length_;
  int16_t wait_seconds_;
  static constexpr size_t kBuffer =
      (kPiecesPerLock - 1) * kRecordsPerPiece * UserRecord::kSize + kPiece;
  std::unique_ptr<uint8_t[]> piece_;  // kBuffer bytes, filled only by reads
  // The records read under the last lock (or the one record read alone).
  uint64_t first_ = 0;           // index of the first of them
  size_t records_in_piece_ = 0;  // how many were read whole
  size_t at_ = 0;                // the next of them to hand out
  uint64_t alone_until_ = 0;     // records below this are read one by one
  bool done_ = false;
  bool done_after_ = false;  // done once the records read are handed out
  Next last_;                // what ended the reading, once done_
};

}  // namespace notifier
