// Maintenance: creating (emptying) a base, cutting P.SHD, the CRC history
// P.SCH, and the stack of saved open-base states.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "msgbase/msgbase.h"
#include "msgbase/record.h"
#include "platform/descriptor.h"
#include "platform/file.h"
#include "platform/retry.h"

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

// The failure of a refused or failed truncation of `name`.
Failure cut_failure(platform::Result r, const std::string& name) {
  if (r == platform::Result::denied) {
    return Failure::because(Step::cut_file, name,
                            "another program holds a lock on the part to be cut");
  }
  return Failure::system(Step::cut_file, name);
}

// Runs the steps of an emptying one after the other whatever the earlier
// ones did, and records the first that failed.
class Steps {
 public:
  explicit Steps(OpenBase& base) : base_(base) {}
  void failed(Failure f) {
    if (ok_) base_.failure = std::move(f);
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  OpenBase& base_;
  bool ok_ = true;
};

// Empties a main file through its stream: nothing buffered survives that
// could later write past the cut.
void empty_file(Steps& steps, const std::shared_ptr<platform::Stream>& stream,
                const std::string& name) {
  if (!stream) return steps.failed(Failure::because(Step::cut_file, name, "the base is not open"));
  if (!restart(*stream)) return steps.failed(stream_failure(Step::cut_file, name, *stream, ""));
  const platform::Result r = platform::truncate_file(stream->fd(), 0);
  if (r != platform::Result::ok) steps.failed(cut_failure(r, name));
}

// Deletes one table file; a file that isn't there is already as wanted.
void remove_if_present(Steps& steps, const std::string& path) {
  const platform::Result r = platform::remove_file(path);
  if (r == platform::Result::ok) return;
  if (r == platform::Result::denied) {
    return steps.failed(Failure::because(Step::remove_file, path, "another program has it open"));
  }
  const Failure f = Failure::system(Step::remove_file, path);
  if (f.error != ENOENT) steps.failed(f);
}

// Writes the fresh base header and status at offset 0 of P.SHD. False
// (recorded) when the 32 bytes did not all reach the file.
bool write_status_region(OpenBase& base, uint32_t limit1, uint32_t limit2, uint16_t limit3) {
  platform::Stream& s = *base.header;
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

  const std::string shd = file_of(base, BaseFile::shd);
  if (!restart(s)) return fail(base, stream_failure(Step::write_status_region, shd, s, ""), false);
  bool ok = s.write(raw_head, 1, sizeof raw_head) == sizeof raw_head;
  ok = s.write(raw_status, 1, sizeof raw_status) == sizeof raw_status && ok;
  if (s.flush() == 0 && ok) return true;
  return fail(base, stream_failure(Step::write_status_region, shd, s, ""), false);
}

// Cuts P.SHD to the 32-byte status region.
void cut_to_status_region(Steps& steps, OpenBase& base) {
  platform::Stream& s = *base.header;
  const std::string shd = file_of(base, BaseFile::shd);
  s.rewind();
  const platform::Result r = platform::truncate_file(s.fd(), kStatusRegionLength);
  if (r != platform::Result::ok) return steps.failed(cut_failure(r, shd));
  if (s.flush() != 0) steps.failed(stream_failure(Step::cut_file, shd, s, ""));
}

// With `base.sync` on, puts what an emptying did on stable storage: the
// three main files' data and lengths, then the directory (the tables
// deleted, and the names base_open created for a new base).
void sync_emptied(Steps& steps, OpenBase& base) {
  if (!base.sync) return;
  const std::pair<const std::shared_ptr<platform::Stream>*, BaseFile> files[] = {
      {&base.header, BaseFile::shd}, {&base.data, BaseFile::sdt}, {&base.index, BaseFile::sid}};
  for (const auto& [stream, file] : files) {
    if (!*stream) continue;
    (*stream)->clear();
    if ((*stream)->sync() != 0) {
      steps.failed(stream_failure(Step::sync_file, file_of(base, file), **stream, ""));
    }
  }
  const std::string shd = file_of(base, BaseFile::shd);
  if (platform::sync_entry_of(shd) != 0) steps.failed(Failure::system(Step::sync_file, shd));
}

// Whether one of the first `entries` u32 values of `history` is `crc`.
bool history_holds(const std::vector<uint8_t>& history, uint64_t entries, uint32_t crc) {
  for (uint64_t k = 0; k < entries; ++k) {
    if (get_u32(history.data() + 4 * k) == crc) return true;
  }
  return false;
}

}  // namespace

int16_t base_create(OpenBase& base, uint32_t limit1, uint32_t limit2, uint16_t limit3,
                    int16_t timeout) {
  base.failure = Failure{};
  // Without an open base there is nothing to lock or write: nothing changes.
  if (!base.header) {
    return fail(
        base,
        Failure::because(Step::lock_status, file_of(base, BaseFile::shd), "the base is not open"),
        CREATE_NO_LOCK);
  }
  const int64_t length = platform::file_length(base.header->fd());
  if (length >= static_cast<int64_t>(kStatusRegionLength) && base_lock_status(base, timeout) != 0) {
    return CREATE_NO_LOCK;
  }
  // The new status is what empties the base for every reader, so nothing is
  // cut or deleted unless it is on disk: the old status would go on counting
  // messages whose index entries and headers are gone. After it, every step
  // runs whatever the earlier ones did (what they leave is unreferenced);
  // the first failure is recorded.
  if (!write_status_region(base, limit1, limit2, limit3)) {
    return unlock_after_failure(base, CREATE_FAILED);
  }
  // Nothing is cut before the fresh status is on stable storage either: a
  // power cut could otherwise bring back the old status over cut files.
  if (base.sync && base.header->sync() != 0) {
    fail(base, stream_failure(Step::sync_file, file_of(base, BaseFile::shd), *base.header, ""), 0);
    return unlock_after_failure(base, CREATE_FAILED);
  }
  Steps steps(base);
  cut_to_status_region(steps, base);
  empty_file(steps, base.data, file_of(base, BaseFile::sdt));
  empty_file(steps, base.index, file_of(base, BaseFile::sid));
  remove_if_present(steps, file_of(base, BaseFile::sda));
  remove_if_present(steps, file_of(base, BaseFile::sha));
  remove_if_present(steps, file_of(base, BaseFile::sch));
  sync_emptied(steps, base);
  if (!steps.ok()) return unlock_after_failure(base, CREATE_FAILED);
  base_unlock_status(base);
  return CREATE_OK;
}

int16_t base_truncate_header_file(OpenBase& base, int16_t timeout) {
  base.failure = Failure{};
  const std::string shd = file_of(base, BaseFile::shd);
  if (!base.header) {
    return fail(base, Failure::because(Step::cut_file, shd, "the base is not open"),
                TRUNCATE_FAILED);
  }
  restart(*base.header);
  platform::RetryWait wait(timeout, platform::Timeout::signed_seconds);
  platform::Result r;
  do {
    r = platform::truncate_file(base.header->fd(), 0);
  } while (r == platform::Result::denied && wait.again());
  if (r == platform::Result::ok) return TRUNCATE_OK;
  if (r == platform::Result::denied) {
    return fail(base, Failure::held(Step::cut_file, shd, timeout), TRUNCATE_DENIED);
  }
  return fail(base, Failure::system(Step::cut_file, shd), TRUNCATE_FAILED);
}

// Touches P.SCH only, which it holds deny-all from open to close. Steps that
// read or rewrite the history are checked: a history that could not be read
// is not searched, and one that could not be rewritten is not reported as
// holding the new value (-5).
int16_t crc_history_add(OpenBase& base, uint32_t capacity, uint32_t crc, int16_t timeout) {
  base.failure = Failure{};
  if (capacity == 0) return HISTORY_RECORDED;
  const std::string name = file_of(base, BaseFile::sch);
  bool held = false, created = false;
  const int fd = open_deny_all_waiting(base, BaseFile::sch, timeout, &held, &created);
  if (fd < 0) return held ? HISTORY_DENIED : HISTORY_OPEN_FAILED;
  platform::Descriptor file(fd);
  auto io_failed = [&](Step step) {
    return fail(base, Failure::system(step, name), HISTORY_IO_FAILED);
  };
  // The value is recorded once it is on stable storage (with `base.sync`):
  // the file's data, and the name of a file made here.
  auto finish = [&]() -> int16_t {
    if (base.sync) {
      if (platform::sync_data(file.get()) != 0) return io_failed(Step::sync_file);
      if (created && platform::sync_entry_of(name) != 0) return io_failed(Step::sync_file);
    }
    return file.close() == 0 ? HISTORY_RECORDED : io_failed(Step::write_file);
  };

  const int64_t length = platform::file_length(file.get());
  if (length < 0) return fail(base, Failure::system(Step::measure_file, name), HISTORY_NO_LENGTH);
  if (capacity > kMaxHistory) {
    return fail(base,
                Failure::because(Step::read_file, name,
                                 "a history of " + std::to_string(capacity) +
                                     " entries is more than " + std::to_string(kMaxHistory)),
                HISTORY_NO_MEMORY);
  }
  const uint64_t bytes = uint64_t{capacity} * 4;
  std::vector<uint8_t> history;
  try {
    history.resize(bytes);
  } catch (const std::bad_alloc&) {
    return fail(base, Failure::because(Step::read_file, name, "out of memory"), HISTORY_NO_MEMORY);
  }
  // A short read has no errno of its own: the file changed under the lock.
  auto read_whole = [&](size_t size) {
    const ssize_t got = platform::read_at(file.get(), history.data(), size, 0);
    if (got == static_cast<ssize_t>(size)) return true;
    if (got >= 0) {
      base.failure = Failure::because(Step::read_file, name, "the file ends early");
    } else {
      io_failed(Step::read_file);
    }
    return false;
  };

  if (static_cast<uint64_t>(length) >= bytes) {
    // Full: the first `capacity` entries are the history; the oldest goes.
    if (!read_whole(bytes)) return HISTORY_IO_FAILED;
    if (history_holds(history, capacity, crc)) return HISTORY_ALREADY_THERE;
    // The new history (entries 2 to `capacity`, then `crc`) overwrites the
    // old one in a single transfer of the same length before anything is
    // cut, so a write that fails leaves the old history whole.
    std::memmove(history.data(), history.data() + 4, static_cast<size_t>(bytes - 4));
    put_u32(history.data() + bytes - 4, crc);
    if (platform::write_at(file.get(), history.data(), history.size(), 0) !=
        static_cast<ssize_t>(history.size())) {
      return io_failed(Step::write_file);
    }
    if (static_cast<uint64_t>(length) > bytes) {
      const platform::Result cut = platform::truncate_file(file.get(), bytes);
      if (cut != platform::Result::ok) {
        return fail(base, cut_failure(cut, name), HISTORY_IO_FAILED);
      }
    }
    return finish();
  }
  // Not full: `length` < capacity * 4 bytes, all of them read; a partial
  // trailing entry is not compared.
  const size_t size = static_cast<size_t>(length);
  const uint64_t entries = size / 4;
  if (entries > 0) {
    if (!read_whole(size)) return HISTORY_IO_FAILED;
    if (history_holds(history, entries, crc)) return HISTORY_ALREADY_THERE;
  }
  uint8_t raw[4];
  put_u32(raw, crc);
  if (platform::write_at(file.get(), raw, sizeof raw, length) != static_cast<ssize_t>(sizeof raw)) {
    return io_failed(Step::write_file);
  }
  return finish();
}

int16_t BaseStateStack::base_state_stack(OpenBase& base, int push) {
  if (push != STATE_POP) {
    if (depth_ >= kSlots) return STATE_STACK_FULL;
    if (!base.header) return STATE_OK;
    slots_[depth_] =
        Slot{base.path,         base.data,      base.header, base.index,   base.data_alloc,
             base.header_alloc, base.read_only, base.sync,   base.unsynced};
    ++depth_;
    return STATE_OK;
  }
  if (depth_ == 0) return STATE_OK;
  Slot& slot = slots_[--depth_];
  base.path = std::move(slot.path);
  base.data = std::move(slot.data);
  base.header = std::move(slot.header);
  base.index = std::move(slot.index);
  base.data_alloc = std::move(slot.data_alloc);
  base.header_alloc = std::move(slot.header_alloc);
  base.read_only = slot.read_only;
  base.sync = slot.sync;
  // The streams may be the ones written since the push: keep their marks
  // too, so that nothing written is published unsynced (a clean file synced
  // once more costs only the call).
  base.unsynced = static_cast<uint8_t>(base.unsynced | slot.unsynced);
  slot = Slot{};
  return STATE_OK;
}

}  // namespace msgbase
