// Maintenance: creating (emptying) a base, cutting P.SHD, the CRC history
// P.SCH, and the stack of saved open-base states.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "msgbase/msgbase.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/syscalls.h"  // last_error

namespace msgbase {
namespace {

// Writes out and drops whatever `s` buffers (a failure is of the earlier
// writes, not of the caller's step), then puts it at offset 0 with its
// indicators cleared. False when it can't be positioned.
bool restart(platform::Stream& s) {
  s.flush();
  s.clear();
  return s.seek(0, SEEK_SET) == 0;
}

// Empties a main file through its stream: nothing buffered survives that
// could later write past the cut. False when the cut failed.
bool empty_file(const std::shared_ptr<platform::Stream>& stream) {
  if (!stream || !restart(*stream)) return false;
  return platform::truncate_file(stream->fd(), 0) == platform::Result::ok;
}

// Deletes one table file; a file that isn't there is already as wanted.
bool remove_if_present(const std::string& path) {
  const platform::Result r = platform::remove_file(path);
  return r == platform::Result::ok ||
         (r == platform::Result::failed && platform::last_error() == ENOENT);
}

// Writes the fresh base header and status at offset 0 of P.SHD. False when
// the 32 bytes did not all reach the file (write or flush failed).
bool write_status_region(platform::Stream& s, uint32_t limit1, uint32_t limit2, uint16_t limit3) {
  BaseHeader head;
  head.signature = kBaseSignature;
  head.version = kBaseVersion;
  head.header_length = kStatusRegionLength;
  BaseStatus status;
  status.header_base = kStatusRegionLength;
  status.limit1 = limit1;
  status.limit2 = limit2;
  status.limit3 = limit3;
  uint8_t raw_head[BaseHeader::kSize] = {};
  uint8_t raw_status[BaseStatus::kSize] = {};
  encode(head, raw_head);
  encode(status, raw_status);

  if (!restart(s)) return false;
  bool ok = s.write(raw_head, 1, sizeof raw_head) == sizeof raw_head;
  ok = s.write(raw_status, 1, sizeof raw_status) == sizeof raw_status && ok;
  return s.flush() == 0 && ok;
}

// Cuts P.SHD to the 32-byte status region. False when the cut failed.
bool cut_to_status_region(platform::Stream& s) {
  s.rewind();
  const bool ok = platform::truncate_file(s.fd(), kStatusRegionLength) == platform::Result::ok;
  return s.flush() == 0 && ok;
}

// Owns a descriptor; `close` reports the result once, the destructor closes
// silently when nobody asked.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) platform::close_fd(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool close() {
    const int fd = std::exchange(fd_, -1);
    return platform::close_fd(fd) == 0;
  }

 private:
  int fd_;
};

// Whether one of the first `entries` u32 values of `history` is `crc`.
bool history_holds(const std::vector<uint8_t>& history, uint64_t entries, uint32_t crc) {
  for (uint64_t k = 0; k < entries; ++k) {
    if (get_u32(history.data() + 4 * k) == crc) return true;
  }
  return false;
}

constexpr int16_t kHistoryOpenFailed = -1;
constexpr int16_t kHistoryDenied = -2;
constexpr int16_t kHistoryNoMemory = -3;
constexpr int16_t kHistoryNoLength = -4;
constexpr int16_t kHistoryIo = -5;

}  // namespace

int16_t base_create(OpenBase& base, uint32_t limit1, uint32_t limit2, uint16_t limit3,
                    int16_t timeout) {
  // Without an open base there is nothing to lock or write: nothing changes.
  if (!base.header) return 1;
  const int64_t length = platform::file_length(base.header->fd());
  if (length >= static_cast<int64_t>(kStatusRegionLength) && base_lock_status(base, timeout) != 0) {
    return 1;
  }
  // The new status is what empties the base for every reader, so nothing is
  // cut or deleted unless it is on disk: the old status would go on counting
  // messages whose index entries and headers are gone. After it, every step
  // runs whatever the earlier ones did (what they leave is unreferenced);
  // `ok` remembers a failure.
  if (!write_status_region(*base.header, limit1, limit2, limit3)) {
    base_unlock_status(base);
    return CREATE_FAILED;
  }
  bool ok = cut_to_status_region(*base.header);
  ok = empty_file(base.data) && ok;
  ok = empty_file(base.index) && ok;
  ok = remove_if_present(base_file_name(base.path, BaseFile::sda)) && ok;
  ok = remove_if_present(base_file_name(base.path, BaseFile::sha)) && ok;
  ok = remove_if_present(base_file_name(base.path, BaseFile::sch)) && ok;
  base_unlock_status(base);
  return ok ? 0 : CREATE_FAILED;
}

int16_t base_truncate_header_file(OpenBase& base, int16_t timeout) {
  if (!base.header) return -1;
  const int64_t start = platform::now();
  restart(*base.header);
  for (;;) {
    const platform::Result r = platform::truncate_file(base.header->fd(), 0);
    if (r == platform::Result::ok) return 0;
    if (r != platform::Result::denied) return -1;
    const int32_t elapsed = static_cast<int32_t>(platform::now() - start);
    if (elapsed >= static_cast<int32_t>(timeout)) return -2;
    platform::retry_pause();
  }
}

// Touches P.SCH only, which it holds deny-all from open to close. Steps that
// read or rewrite the history are checked: a history that could not be read
// is not searched, and one that could not be rewritten is not reported as
// holding the new value (-5).
int16_t crc_history_add(OpenBase& base, uint32_t capacity, uint32_t crc, int16_t timeout) {
  if (capacity == 0) return 0;
  const std::string name = base_file_name(base.path, BaseFile::sch);
  const int64_t start = platform::now();
  int fd;
  for (;;) {
    platform::Result why;
    fd = platform::open_shared(name, platform::Access::read_write, platform::Share::deny_all,
                               platform::Create::yes, &why);
    if (fd >= 0) break;
    if (why != platform::Result::denied) return kHistoryOpenFailed;
    const int32_t elapsed = static_cast<int32_t>(platform::now() - start);
    if (elapsed >= static_cast<int32_t>(timeout)) return kHistoryDenied;
    platform::retry_pause();
  }
  Descriptor file(fd);

  const int64_t length = platform::file_length(file.get());
  if (length < 0) return kHistoryNoLength;
  if (capacity > kMaxHistory) return kHistoryNoMemory;
  const uint64_t bytes = uint64_t{capacity} * 4;
  std::vector<uint8_t> history;
  try {
    history.resize(bytes);
  } catch (const std::bad_alloc&) {
    return kHistoryNoMemory;
  }

  if (static_cast<uint64_t>(length) >= bytes) {
    // Full: the first `capacity` entries are the history; the oldest goes.
    if (platform::read_at(file.get(), history.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
      return kHistoryIo;
    }
    if (history_holds(history, capacity, crc)) return 1;
    // The new history (entries 2 to `capacity`, then `crc`) overwrites the
    // old one in a single transfer of the same length before anything is
    // cut, so a write that fails leaves the old history whole.
    std::memmove(history.data(), history.data() + 4, static_cast<size_t>(bytes - 4));
    put_u32(history.data() + bytes - 4, crc);
    if (platform::write_at(file.get(), history.data(), history.size(), 0) !=
        static_cast<ssize_t>(history.size())) {
      return kHistoryIo;
    }
    if (static_cast<uint64_t>(length) > bytes &&
        platform::truncate_file(file.get(), bytes) != platform::Result::ok) {
      return kHistoryIo;
    }
    return file.close() ? 0 : kHistoryIo;
  }
  // Not full: `length` < capacity * 4 bytes, all of them read; a partial
  // trailing entry is not compared.
  const size_t size = static_cast<size_t>(length);
  const uint64_t entries = size / 4;
  if (entries > 0) {
    if (platform::read_at(file.get(), history.data(), size, 0) != static_cast<ssize_t>(size)) {
      return kHistoryIo;
    }
    if (history_holds(history, entries, crc)) return 1;
  }
  uint8_t raw[4];
  put_u32(raw, crc);
  if (platform::write_at(file.get(), raw, sizeof raw, length) != static_cast<ssize_t>(sizeof raw)) {
    return kHistoryIo;
  }
  return file.close() ? 0 : kHistoryIo;
}

int16_t BaseStateStack::base_state_stack(OpenBase& base, int push) {
  if (push != 0) {
    if (depth_ >= 4) return 1;
    if (!base.header) return 0;
    slots_[depth_] =
        Slot{base.path, base.data, base.header, base.index, base.data_alloc, base.header_alloc};
    ++depth_;
    return 0;
  }
  if (depth_ == 0) return 0;
  Slot& slot = slots_[--depth_];
  base.path = std::move(slot.path);
  base.data = std::move(slot.data);
  base.header = std::move(slot.header);
  base.index = std::move(slot.index);
  base.data_alloc = std::move(slot.data_alloc);
  base.header_alloc = std::move(slot.header_alloc);
  slot = Slot{};
  return 0;
}

}  // namespace msgbase
