#include "msgbase/in_flight.h"

#include "msgbase/record.h"

namespace msgbase {

bool InFlightMark::place(OpenBase& base, uint32_t offset, uint32_t length) {
  release();
  const std::string sda = file_of(base, BaseFile::sda);
  const uint32_t blocks = data_blocks(length);
  if (blocks == 0) return true;
  // An open without a sharing mode, which the table's deny-all open does not
  // refuse; reading is enough for a read lock.
  platform::Descriptor fd(platform::open_plain_read(sda));
  if (!fd.valid()) {
    base.failure = Failure::system(Step::reserve_data, sda);
    base.failure.aftermath = "the blocks reserved could not be marked in flight";
    return false;
  }
  const uint64_t first = offset / kBlockSize;
  if (platform::lock_region_shared(fd.get(), 2 * first, 2 * uint64_t{blocks}) !=
      platform::Result::ok) {
    base.failure = Failure::system(Step::reserve_data, sda);
    base.failure.aftermath = "the blocks reserved could not be marked in flight";
    return false;
  }
  fd_ = std::move(fd);
  return true;
}

platform::Result data_blocks_in_flight(int sda_fd, uint64_t first, uint64_t count) {
  if (count == 0) return platform::Result::ok;
  return platform::probe_region(sda_fd, 2 * first, 2 * count);
}

}  // namespace msgbase
