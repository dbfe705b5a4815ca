// Opening and closing a base, the status lock, the status record and the
// exclusive opens of the allocation tables.
#include <cstdio>
#include <new>

#include "msgbase/msgbase.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace msgbase {
namespace {

constexpr size_t kHeaderBuffer = 256;
constexpr size_t kFileBuffer = 2048;

using StreamPtr = std::shared_ptr<platform::Stream>;

// Wraps `fd` in a binary stream with `buffer` bytes of buffering. Closes `fd`
// and returns null when the stream can't be made.
StreamPtr make_stream(int fd, size_t buffer) {
  StreamPtr stream;
  try {
    stream = std::make_shared<platform::Stream>(fd, platform::Stream::Mode::binary);
  } catch (const std::bad_alloc&) {
    platform::close_fd(fd);
    return nullptr;
  }
  try {
    stream->set_buffer(buffer);
  } catch (const std::bad_alloc&) {
    return nullptr;  // the stream closes `fd`
  }
  return stream;
}

// Opens one of the three main files deny-none, created when missing; null on
// any failure (no descriptor is left open).
StreamPtr open_main_file(const OpenBase& base, BaseFile file, size_t buffer) {
  platform::Result why;
  const int fd =
      platform::open_shared(base_file_name(base.path, file), platform::Access::read_write,
                            platform::Share::deny_none, platform::Create::yes, &why);
  if (fd < 0) return nullptr;
  return make_stream(fd, buffer);
}

void close_stream(StreamPtr& stream) {
  if (stream) stream->close();
  stream.reset();
}

// Checks the 8-byte base header under the status lock, which is released
// again before returning. The header stream is unbuffered meanwhile.
int16_t check_base_header(OpenBase& base, int16_t timeout) {
  base.header->set_buffer(0);
  if (base_lock_status(base, timeout) != 0) return OPEN_NO_LOCK;
  uint8_t raw[BaseHeader::kSize] = {};
  base.header->clear();
  if (base.header->seek(0, SEEK_SET) == 0) base.header->read(raw, 1, sizeof raw);
  const BaseHeader head = decode_base_header(raw);
  int16_t result = OPEN_OK;
  if (head.signature != kBaseSignature) {
    result = OPEN_BAD_SIGNATURE;
  } else if (head.version < kBaseVersion) {
    result = OPEN_OLD_VERSION;
  }
  // A lock that can't be released fails the open: closing the stream then
  // drops it, and base_open never returns with the region locked.
  if (base_unlock_status(base) != 0) result = OPEN_NO_LOCK;
  base.header->rewind();
  return result;
}

// Opens P.SDA or P.SHA deny-all into `slot`, retrying while another program
// holds it. The elapsed seconds are compared signed with `timeout`.
int16_t open_alloc_table(OpenBase& base, BaseFile file, StreamPtr& slot, int16_t timeout) {
  const std::string name = base_file_name(base.path, file);
  const int64_t start = platform::now();
  for (;;) {
    platform::Result why;
    const int fd = platform::open_shared(name, platform::Access::read_write,
                                         platform::Share::deny_all, platform::Create::yes, &why);
    if (fd >= 0) {
      StreamPtr stream = make_stream(fd, kFileBuffer);
      if (!stream) return ALLOC_OPEN_NO_STREAM;
      slot = std::move(stream);
      return ALLOC_OPEN_OK;
    }
    if (why != platform::Result::denied) return ALLOC_OPEN_FAILED;
    const int32_t elapsed = static_cast<int32_t>(platform::now() - start);
    if (elapsed >= static_cast<int32_t>(timeout)) return ALLOC_OPEN_TIMEOUT;
    platform::retry_pause();
  }
}

int close_alloc_table(StreamPtr& slot) {
  if (!slot) return -1;
  const int rc = slot->close();
  slot.reset();
  return rc;
}

}  // namespace

int16_t base_open(OpenBase& base, int16_t timeout) {
  base.header = open_main_file(base, BaseFile::shd, 0);
  if (!base.header) return OPEN_NO_HEADER;
  // A file whose length can't be learnt is checked too: it is never taken
  // unexamined for a new one.
  const int64_t length = platform::file_length(base.header->fd());
  if (length < 0 || length >= static_cast<int64_t>(BaseHeader::kSize)) {
    const int16_t checked = check_base_header(base, timeout);
    if (checked != OPEN_OK) {
      close_stream(base.header);
      return checked;
    }
  }
  base.header->set_buffer(kHeaderBuffer);
  base.data = open_main_file(base, BaseFile::sdt, kFileBuffer);
  if (!base.data) {
    close_stream(base.header);
    return OPEN_NO_DATA;
  }
  base.index = open_main_file(base, BaseFile::sid, kFileBuffer);
  if (!base.index) {
    close_stream(base.data);
    close_stream(base.header);
    return OPEN_NO_INDEX;
  }
  return OPEN_OK;
}

void base_close(OpenBase& base) {
  close_stream(base.index);
  close_stream(base.header);
  close_stream(base.data);
}

int16_t base_lock_status(OpenBase& base, int16_t timeout) {
  if (!base.header) return -1;
  // Widened with its sign, then unsigned: -1 becomes 0xFFFFFFFF seconds.
  const uint32_t limit = static_cast<uint32_t>(static_cast<int32_t>(timeout));
  const int64_t start = platform::now();
  for (;;) {
    const platform::Result r = platform::lock_region(base.header->fd(), 0, kStatusRegionLength);
    if (r == platform::Result::ok) return 0;
    // Only a conflict with another holder is worth waiting for; any other
    // error would repeat on every attempt.
    if (r != platform::Result::denied) return -1;
    const uint32_t elapsed = static_cast<uint32_t>(platform::now() - start);
    if (elapsed >= limit) return -1;
    platform::retry_pause();
  }
}

int base_unlock_status(OpenBase& base) {
  if (!base.header) return -1;
  return platform::unlock_region(base.header->fd(), 0, kStatusRegionLength);
}

int16_t base_read_status(OpenBase& base, BaseStatus& status) {
  if (!base.header) return 1;
  platform::Stream& s = *base.header;
  s.set_buffer(0);
  s.clear();
  uint8_t raw[BaseStatus::kSize];
  const bool ok = s.seek(kStatusOffset, SEEK_SET) == 0 && s.read(raw, 1, sizeof raw) == sizeof raw;
  s.set_buffer(kHeaderBuffer);
  if (!ok) return 1;
  status = decode_base_status(raw);
  return 0;
}

int16_t base_write_status(OpenBase& base, const BaseStatus& status) {
  if (!base.header) return 1;
  platform::Stream& s = *base.header;
  s.clear();
  uint8_t raw[BaseStatus::kSize];
  encode(status, raw);
  if (s.seek(kStatusOffset, SEEK_SET) != 0) return 1;
  const bool written = s.write(raw, 1, sizeof raw) == sizeof raw;
  const bool flushed = s.flush() == 0;
  return written && flushed ? 0 : 1;
}

int16_t open_data_alloc(OpenBase& base, int16_t timeout) {
  return open_alloc_table(base, BaseFile::sda, base.data_alloc, timeout);
}

int16_t open_header_alloc(OpenBase& base, int16_t timeout) {
  return open_alloc_table(base, BaseFile::sha, base.header_alloc, timeout);
}

int close_data_alloc(OpenBase& base) {
  return close_alloc_table(base.data_alloc);
}
int close_header_alloc(OpenBase& base) {
  return close_alloc_table(base.header_alloc);
}

}  // namespace msgbase
