// Opening and closing a base, the status lock, the status record and the
// exclusive opens of the allocation tables.
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <new>

#include "msgbase/msgbase.h"
#include "msgbase/record.h"
#include "platform/descriptor.h"
#include "platform/file.h"
#include "platform/retry.h"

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

// With `base.sync` on, puts the name of a base file this program has just
// created on stable storage (its directory synced), so that data synced
// into it later can't be lost with the name. False when that failed
// (recorded).
bool sync_new_name(OpenBase& base, const std::string& name) {
  if (!base.sync || platform::sync_entry_of(name) == 0) return true;
  return fail(base, Failure::system(Step::sync_file, name), false);
}

// Opens one of the three main files deny-none, created when missing (P.SDT
// and P.SID then take P.SHD's mode and owner, and the new name is synced);
// null on any failure (recorded; no descriptor is left open).
StreamPtr open_main_file(OpenBase& base, BaseFile file, size_t buffer) {
  const std::string name = file_of(base, file);
  const std::string shd = file_of(base, BaseFile::shd);
  platform::Result why;
  bool created = false;
  const int fd = platform::open_shared(name, platform::Access::read_write,
                                       platform::Share::deny_none, platform::Create::yes, &why,
                                       file == BaseFile::shd ? nullptr : &shd, &created);
  if (fd < 0) return fail(base, Failure::system(Step::open_file, name), nullptr);
  platform::Descriptor opened(fd);
  if (created && !sync_new_name(base, name)) return nullptr;
  StreamPtr stream = make_stream(opened.release(), buffer);
  if (!stream) return fail(base, Failure::because(Step::open_file, name, "out of memory"), nullptr);
  return stream;
}

// Opens one of the three main files of an existing base for reading only,
// deny-none, never creating it; null on any failure (recorded).
StreamPtr open_main_file_read_only(OpenBase& base, BaseFile file, size_t buffer) {
  const std::string name = file_of(base, file);
  platform::Result why;
  const int fd = platform::open_shared(name, platform::Access::read_only,
                                       platform::Share::deny_none, platform::Create::no, &why);
  if (fd < 0) return fail(base, Failure::system(Step::open_file, name), nullptr);
  StreamPtr stream = make_stream(fd, buffer);
  if (!stream) return fail(base, Failure::because(Step::open_file, name, "out of memory"), nullptr);
  return stream;
}

void close_stream(StreamPtr& stream) {
  if (stream) stream->close();
  stream.reset();
}

// Closes `streams` after a failure, keeping its record, and returns `code`.
int16_t close_after_failure(OpenBase& base, int16_t code,
                            std::initializer_list<StreamPtr*> streams) {
  KeepFailure keep(base);
  for (StreamPtr* stream : streams) close_stream(*stream);
  return code;
}

// Reads the 8-byte base header (the caller holds the status lock): OPEN_OK,
// or OPEN_BAD_SIGNATURE / OPEN_OLD_VERSION (recorded).
int16_t read_base_header(OpenBase& base) {
  const std::string shd = file_of(base, BaseFile::shd);
  uint8_t raw[BaseHeader::kSize] = {};
  base.header->clear();
  if (base.header->seek(0, SEEK_SET) == 0) base.header->read(raw, 1, sizeof raw);
  const BaseHeader head = decode_base_header(raw);
  if (head.signature == kUnfinishedSignature) {
    return fail(base,
                Failure::because(Step::unfinished, shd,
                                 "part-way through mbtool pack or purge: run 'mbtool repair " +
                                     base.path + "' to finish it"),
                OPEN_BAD_SIGNATURE);
  }
  if (head.signature != kBaseSignature) {
    return fail(base, Failure::because(Step::bad_signature, shd, "wrong signature"),
                OPEN_BAD_SIGNATURE);
  }
  if (head.version < kBaseVersion) {
    return fail(base, Failure::because(Step::old_version, shd, "base version below 0x110"),
                OPEN_OLD_VERSION);
  }
  return OPEN_OK;
}

// Checks the 8-byte base header under the status lock, which is released
// again before returning. The header stream is unbuffered meanwhile.
int16_t check_base_header(OpenBase& base, int16_t timeout) {
  base.header->set_buffer(0);
  if (base_lock_status(base, timeout) != LOCK_OK) return OPEN_NO_LOCK;
  const int16_t checked = read_base_header(base);
  base.header->rewind();
  if (checked != OPEN_OK) return unlock_after_failure(base, checked);
  // A lock that can't be released fails the open: closing the stream then
  // drops it, and base_open never returns with the region locked.
  if (base_unlock_status(base) != LOCK_OK) return OPEN_NO_LOCK;
  return OPEN_OK;
}

}  // namespace

int open_deny_all_waiting(OpenBase& base, BaseFile file, int16_t timeout, bool* held,
                          bool* created) {
  const std::string name = file_of(base, file);
  const std::string shd = file_of(base, BaseFile::shd);
  platform::Result why;
  const int fd = platform::open_shared_waiting(
      name, platform::Access::read_write, platform::Share::deny_all, platform::Create::yes, timeout,
      platform::Timeout::signed_seconds, &why, &shd, created);
  *held = fd < 0 && why == platform::Result::denied;
  if (fd >= 0) return fd;
  return fail(base,
              *held ? Failure::held(Step::open_file, name, timeout)
                    : Failure::system(Step::open_file, name),
              -1);
}

namespace {

// Opens P.SDA or P.SHA deny-all into `slot`, retrying while another program
// holds it (time-out compared signed). A table made here takes P.SHD's mode
// and owner, so that the base's own account can go on allocating after a
// run as another user (root from cron); its new name is synced.
int16_t open_alloc_table(OpenBase& base, BaseFile file, StreamPtr& slot, int16_t timeout) {
  const std::string name = file_of(base, file);
  bool held = false, created = false;
  const int fd = open_deny_all_waiting(base, file, timeout, &held, &created);
  if (fd < 0) return held ? ALLOC_OPEN_TIMEOUT : ALLOC_OPEN_FAILED;
  platform::Descriptor opened(fd);
  if (created && !sync_new_name(base, name)) return ALLOC_OPEN_FAILED;
  StreamPtr stream = make_stream(opened.release(), kFileBuffer);
  if (!stream) {
    return fail(base, Failure::because(Step::open_file, name, "out of memory"),
                ALLOC_OPEN_NO_STREAM);
  }
  slot = std::move(stream);
  return ALLOC_OPEN_OK;
}

int close_alloc_table(OpenBase& base, BaseFile file, StreamPtr& slot) {
  const std::string name = file_of(base, file);
  if (!slot) {
    return fail(base, Failure::because(Step::close_table, name, "it is not open"),
                ALLOC_CLOSE_FAILED);
  }
  platform::Stream& s = *slot;
  // Marks written since the table's last sync go to stable storage before
  // the table is let go (and before any status write that relies on them).
  // The table is closed whatever failed; the first failure is the record.
  Failure first;
  if (s.flush() != 0) {
    first = stream_failure(Step::close_table, name, s, "");
  } else if (!sync_if_unsynced(base, file, s)) {
    first = base.failure;
  }
  if (s.close() != 0 && !first.failed()) first = stream_failure(Step::close_table, name, s, "");
  slot.reset();
  if (first.failed()) return fail(base, std::move(first), ALLOC_CLOSE_FAILED);
  return ALLOC_CLOSE_OK;
}

// base_open and base_open_read_only: the same steps, with the files opened
// for writing (created when missing) or for reading only.
int16_t open_base_files(OpenBase& base, int16_t timeout, bool read_only) {
  auto open_file = read_only ? open_main_file_read_only : open_main_file;
  base.failure = Failure{};
  base.read_only = read_only;
  base.header = open_file(base, BaseFile::shd, 0);
  if (!base.header) return OPEN_NO_HEADER;
  // A file whose length can't be learnt is checked too: it is never taken
  // unexamined for a new one.
  const int64_t length = platform::file_length(base.header->fd());
  if (length < 0 || length >= static_cast<int64_t>(BaseHeader::kSize)) {
    const int16_t checked = check_base_header(base, timeout);
    if (checked != OPEN_OK) return close_after_failure(base, checked, {&base.header});
  }
  base.header->set_buffer(kHeaderBuffer);
  base.data = open_file(base, BaseFile::sdt, kFileBuffer);
  if (!base.data) return close_after_failure(base, OPEN_NO_DATA, {&base.header});
  base.index = open_file(base, BaseFile::sid, kFileBuffer);
  if (!base.index) return close_after_failure(base, OPEN_NO_INDEX, {&base.data, &base.header});
  return OPEN_OK;
}

}  // namespace

int16_t base_open(OpenBase& base, int16_t timeout) {
  return open_base_files(base, timeout, false);
}

int16_t base_open_read_only(OpenBase& base, int16_t timeout) {
  return open_base_files(base, timeout, true);
}

void base_close(OpenBase& base) {
  close_stream(base.index);
  close_stream(base.header);
  close_stream(base.data);
}

int16_t base_lock_status(OpenBase& base, int16_t timeout) {
  const std::string shd = file_of(base, BaseFile::shd);
  if (!base.header) {
    return fail(base, Failure::because(Step::lock_status, shd, "the base is not open"),
                LOCK_FAILED);
  }
  platform::RetryWait wait(timeout, platform::Timeout::unsigned_widened);
  platform::Result r;
  // Only a conflict with another holder is worth waiting for; any other
  // error would repeat on every attempt.
  do {
    r = base.read_only ? platform::lock_region_shared(base.header->fd(), 0, kStatusRegionLength)
                       : platform::lock_region(base.header->fd(), 0, kStatusRegionLength);
  } while (r == platform::Result::denied && wait.again());
  if (r == platform::Result::denied) {
    // A stop signal ends the wait before the time-out: said as an interruption.
    return fail(base,
                wait.stopped() ? Failure::with_error(Step::lock_status, shd, EINTR)
                               : Failure::held(Step::lock_status, shd, timeout),
                LOCK_FAILED);
  }
  if (r != platform::Result::ok) {
    return fail(base, Failure::system(Step::lock_status, shd), LOCK_FAILED);
  }
  return LOCK_OK;
}

int base_unlock_status(OpenBase& base) {
  const std::string shd = file_of(base, BaseFile::shd);
  if (!base.header) {
    return fail(base, Failure::because(Step::unlock_status, shd, "the base is not open"),
                LOCK_FAILED);
  }
  if (platform::unlock_region(base.header->fd(), 0, kStatusRegionLength) != 0) {
    return fail(base, Failure::system(Step::unlock_status, shd), LOCK_FAILED);
  }
  return LOCK_OK;
}

int16_t base_read_status(OpenBase& base, BaseStatus& status) {
  const std::string shd = file_of(base, BaseFile::shd);
  if (!base.header) {
    return fail(base, Failure::because(Step::read_status, shd, "the base is not open"),
                STATUS_IO_FAILED);
  }
  platform::Stream& s = *base.header;
  s.set_buffer(0);
  s.clear();
  uint8_t raw[BaseStatus::kSize];
  const bool ok = s.seek(kStatusOffset, SEEK_SET) == 0 && s.read(raw, 1, sizeof raw) == sizeof raw;
  s.set_buffer(kHeaderBuffer);  // nothing is pending: records nothing
  if (!ok) {
    return fail(
        base,
        stream_failure(Step::read_status, shd, s, "the file is too short (not a message base)"),
        STATUS_IO_FAILED);
  }
  status = decode_base_status(raw);
  return STATUS_OK;
}

int16_t base_write_status(OpenBase& base, const BaseStatus& status) {
  const std::string shd = file_of(base, BaseFile::shd);
  if (!base.header) {
    return fail(base, Failure::because(Step::write_status, shd, "the base is not open"),
                STATUS_IO_FAILED);
  }
  platform::Stream& s = *base.header;
  s.clear();
  uint8_t raw[BaseStatus::kSize];
  encode(status, raw);
  if (s.seek(kStatusOffset, SEEK_SET) != 0) {
    return fail(base, stream_failure(Step::write_status, shd, s, ""), STATUS_IO_FAILED);
  }
  base.mark_unsynced(BaseFile::shd);
  const bool written = s.write(raw, 1, sizeof raw) == sizeof raw;
  const bool flushed = s.flush() == 0;
  if (!written || !flushed) {
    return fail(base, stream_failure(Step::write_status, shd, s, ""), STATUS_IO_FAILED);
  }
  return STATUS_OK;
}

int16_t open_data_alloc(OpenBase& base, int16_t timeout) {
  return open_alloc_table(base, BaseFile::sda, base.data_alloc, timeout);
}

int16_t open_header_alloc(OpenBase& base, int16_t timeout) {
  return open_alloc_table(base, BaseFile::sha, base.header_alloc, timeout);
}

ScopedBase::~ScopedBase() {
  KeepFailure keep(base_);
  if (base_.data_alloc) close_data_alloc(base_);
  if (base_.header_alloc) close_header_alloc(base_);
  base_close(base_);
}

int close_data_alloc(OpenBase& base) {
  return close_alloc_table(base, BaseFile::sda, base.data_alloc);
}
int close_header_alloc(OpenBase& base) {
  return close_alloc_table(base, BaseFile::sha, base.header_alloc);
}

}  // namespace msgbase
