// The in-flight mark of a data reservation.
//
// A writer reserves its data blocks in P.SDA, writes the body into them and
// only then adds the message (under the status lock). Between the two steps
// no header refers to the blocks yet, so to a program that rebuilds the
// tables from the headers (mbtool repair) they look unused. A reservation
// made by this library is therefore marked in flight from the moment it is
// made until its message is added or the reservation is given up: the
// writer holds a byte-range lock (an open-file-description lock,
// F_OFD_SETLK, read or write) on the reserved entries of P.SDA, bytes
// 2 * first block to 2 * (first block + blocks) - 1, through an open of
// P.SDA of its own that holds no sharing mode (so it does not conflict with
// the deny-all open of the table). The lock is placed while the table is
// still held deny-all, right after the allocation, so no other program
// that holds the table ever sees the reservation unmarked; and the kernel
// drops it when the writer dies, so what a killed writer leaves is a plain
// leak. Any program that reserves data blocks this way may take part by
// placing the same lock.
#pragma once

#include <cstdint>

#include "msgbase/msgbase.h"
#include "platform/descriptor.h"
#include "platform/file.h"

namespace msgbase {

class InFlightMark {
 public:
  InFlightMark() = default;
  ~InFlightMark() { release(); }
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;

  // Marks the P.SDA entries of the data_blocks(length) blocks from `offset`
  // of P.SDT. Call right after the allocation, while the table is held.
  // False with the failure recorded in base.failure (nothing is marked).
  bool place(OpenBase& base, uint32_t offset, uint32_t length);
  // Drops the mark (closes its open of P.SDA). Does nothing when none is held.
  void release() { fd_.reset(); }

 private:
  platform::Descriptor fd_;
};

// Whether another program holds an in-flight mark on any P.SDA entry of
// the `count` data blocks from block `first`, asked through `sda_fd`, an
// open of P.SDA: `denied` when one does, `ok` when none does, `failed` on
// an error (errno in platform::last_error()). Takes no lock.
platform::Result data_blocks_in_flight(int sda_fd, uint64_t first, uint64_t count);

}  // namespace msgbase
