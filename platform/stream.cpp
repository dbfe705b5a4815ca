/*
 * Buffers reads and writes over one descriptor, with a single buffer that holds either bytes read
 * ahead or bytes still to be written. pos_ is where the caller stands and start_ the file offset
 * of the buffer's first byte; transfers pass their offset explicitly. Reading first writes out
 * pending bytes and writing first drops read-ahead, so callers may switch direction without a
 * seek. The short paths in read, write and seek leave all other cases to the *_through methods.
 */
#include "platform/stream.h"

#include <cerrno>
#include <cstring>

#include "platform/file.h"
#include "platform/syscalls.h"

namespace platform {

Stream::Stream(int fd, Mode mode) : fd_(fd), mode_(mode) {}

namespace {

// The cause of the positioned transfer or sync that has just failed (those
// record it as the layer's last error): EIO when it gave none.
int cause_of_failed_call() {
  const int cause = last_error();
  return cause != 0 ? cause : EIO;
}

}  // namespace

void Stream::set_error(int cause) {
  error_ = true;
  error_code_ = cause;
}

// Records the cause without raising the error flag: a refused seek or close is reported only by
// its result.
int Stream::refuse(int cause) {
  error_code_ = cause;
  return -1;
}

size_t Stream::read(void* buf, size_t size, size_t count) {
  // A transfer that lies wholly in the read buffer is a copy, with no call.
  size_t want;
  if (state_ == Buffered::reading && !__builtin_mul_overflow(size, count, &want) && want != 0 &&
      pos_ >= start_) {
    // With 50 bytes buffered from offset 100 and pos_ at 120, `at` is 20, so up to 30 bytes are
    // copied here; 31 go to read_through.
    const size_t at = static_cast<size_t>(pos_ - start_);
    if (at < len_ && want <= len_ - at) {
      std::memcpy(buf, buf_.data() + at, want);
      pos_ += static_cast<int64_t>(want);
      return count;
    }
  }
  return read_through(buf, size, count);
}

size_t Stream::write(const void* buf, size_t size, size_t count) {
  // A binary transfer that fits in the write buffer without filling it is a
  // copy, with no call.
  size_t want;
  // The size test is strict because a transfer that fills the buffer must reach write_bytes, which
  // flushes it. Text mode is left out because its newlines grow.
  if (state_ == Buffered::writing && mode_ == Mode::binary &&
      !__builtin_mul_overflow(size, count, &want) && want != 0 && want < buf_.size() - len_) {
    std::memcpy(buf_.data() + len_, buf, want);
    len_ += want;
    pos_ += static_cast<int64_t>(want);
    return count;
  }
  return write_through(buf, size, count);
}

int Stream::seek(int64_t offset, int whence) {
  // To where the stream stands: nothing moves, the buffer stays.
  if (whence == SEEK_SET && offset == pos_ && fd_ >= 0) {
    eof_ = false;
    return 0;
  }
  return seek_through(offset, whence);
}

// The result of close() is lost here, so a caller that must know whether its last bytes were
// written calls close() itself.
Stream::~Stream() {
  if (fd_ >= 0) close();
}

int Stream::set_buffer(size_t size) {
  // Pending bytes must go out before their storage is replaced. The new size takes effect even
  // when that fails; size 0 makes the stream unbuffered.
  const bool flushed = flush_pending();
  drop_buffer();
  buf_.assign(size, 0);
  buf_.shrink_to_fit();
  return flushed ? 0 : -1;
}

bool Stream::flush_pending() {
  if (state_ != Buffered::writing || len_ == 0) {
    if (state_ == Buffered::writing) drop_buffer();
    return true;
  }
  // Writes at start_, since pos_ already stands past the pending bytes. A short write counts as
  // failure, and the buffer is dropped either way, so a later flush does not try those bytes
  // again.
  const ssize_t n = write_at(fd_, buf_.data(), len_, start_);
  const bool ok = n == static_cast<ssize_t>(len_);
  drop_buffer();
  if (!ok) set_error(cause_of_failed_call());
  return ok;
}

int Stream::flush() {
  if (fd_ < 0) {
    set_error(EBADF);
    return -1;
  }
  // Dropping read-ahead makes the next read fetch from the file again, seeing what other programs
  // have changed.
  if (state_ == Buffered::reading) drop_buffer();
  return flush_pending() ? 0 : -1;
}

int Stream::sync() {
  if (flush() != 0) return -1;
  if (sync_data(fd_) == 0) return 0;
  set_error(cause_of_failed_call());
  return -1;
}

int Stream::close() {
  if (fd_ < 0) return refuse(EBADF);
  const bool flushed = flush_pending();
  const int rc = close_fd(fd_);
  // A failed flush keeps its cause: its bytes are what was lost.
  if (rc != 0 && flushed) error_code_ = cause_of_failed_call();
  // Cleared even when closing failed, so the destructor can't close a number that may by then
  // belong to another file.
  fd_ = -1;
  drop_buffer();
  return flushed && rc == 0 ? 0 : -1;
}

size_t Stream::read_through(void* out, size_t size, size_t count) {
  if (size == 0 || count == 0) return 0;
  if (fd_ < 0) {
    set_error(EBADF);
    return 0;
  }
  if (!flush_pending()) return 0;
  char* dest = static_cast<char*>(out);
  const size_t want = size * count;
  size_t got = 0;
  // Each round copies from the buffer, reads straight into the caller's memory, or refills the
  // buffer. With a 512-byte buffer holding 100 unread bytes, a read of 1000 copies 100, then reads
  // the other 900 directly because they are no less than a whole buffer.
  while (got < want) {
    if (state_ == Buffered::reading && pos_ >= start_ && pos_ < start_ + int64_t(len_)) {
      const size_t avail = static_cast<size_t>(start_ + int64_t(len_) - pos_);
      const size_t take = avail < want - got ? avail : want - got;
      std::memcpy(dest + got, buf_.data() + (pos_ - start_), take);
      got += take;
      pos_ += take;
      continue;
    }
    const size_t rest = want - got;
    if (buf_.empty() || rest >= buf_.size()) {
      const ssize_t n = read_at(fd_, dest + got, rest, pos_);
      if (n < 0) {
        set_error(cause_of_failed_call());
        break;
      }
      got += static_cast<size_t>(n);
      pos_ += n;
      if (static_cast<size_t>(n) < rest) {
        eof_ = true;
        break;
      }
      continue;
    }
    const ssize_t n = read_at(fd_, buf_.data(), buf_.size(), pos_);
    if (n <= 0) {
      drop_buffer();
      if (n < 0) {
        set_error(cause_of_failed_call());
      } else {
        eof_ = true;
      }
      break;
    }
    state_ = Buffered::reading;
    start_ = pos_;
    len_ = static_cast<size_t>(n);
  }
  // Only whole items count: 10 bytes read with size 4 return 2, though pos_ has moved by 10.
  return got / size;
}

char* Stream::gets(char* out, int size) {
  if (size <= 0) return nullptr;
  int n = 0;
  while (n < size - 1) {
    char c;
    if (read(&c, 1, 1) != 1) break;
    out[n++] = c;
    if (c == '\n') break;
  }
  // Terminated even when nothing was read, in which case the result is null.
  out[n] = '\0';
  return n > 0 ? out : nullptr;
}

bool Stream::write_bytes(const char* data, size_t n) {
  if (buf_.empty()) {
    const ssize_t w = write_at(fd_, data, n, pos_);
    if (w != static_cast<ssize_t>(n)) {
      set_error(cause_of_failed_call());
      return false;
    }
    pos_ += w;
    return true;
  }
  // A flush ends the writing state, so the next round starts a new buffer at pos_. With a 512-byte
  // buffer, 1200 bytes starting on an empty one cause two flushes and leave 176 pending.
  while (n > 0) {
    if (state_ != Buffered::writing) {
      state_ = Buffered::writing;
      start_ = pos_;
      len_ = 0;
    }
    const size_t room = buf_.size() - len_;
    const size_t take = room < n ? room : n;
    std::memcpy(buf_.data() + len_, data, take);
    len_ += take;
    pos_ += take;
    data += take;
    n -= take;
    if (len_ == buf_.size() && !flush_pending()) return false;
  }
  return true;
}

size_t Stream::write_through(const void* in, size_t size, size_t count) {
  if (size == 0 || count == 0) return 0;
  if (fd_ < 0) {
    set_error(EBADF);
    return 0;
  }
  if (state_ == Buffered::reading) drop_buffer();
  const char* data = static_cast<const char*>(in);
  const size_t total = size * count;
  bool ok = true;
  if (mode_ == Mode::binary) {
    ok = write_bytes(data, total);
  } else {
    size_t from = 0;
    // Each newline goes out as two bytes, so "a\nb" puts 4 bytes in the file and moves pos_ by 4,
    // while the caller still gets its own count back.
    for (size_t i = 0; ok && i < total; ++i) {
      if (data[i] != '\n') continue;
      ok = write_bytes(data + from, i - from) && write_bytes("\r\n", 2);
      from = i + 1;
    }
    if (ok) ok = write_bytes(data + from, total - from);
  }
  // All or nothing: a failure returns 0 even if some of the bytes have reached the file.
  return ok ? count : 0;
}

int Stream::seek_through(int64_t offset, int whence) {
  if (fd_ < 0) return refuse(EBADF);
  int64_t target;
  if (whence == SEEK_SET) {
    target = offset;
  } else if (whence == SEEK_CUR) {
    target = pos_ + offset;
  } else if (whence == SEEK_END) {
    // Pending bytes may lengthen the file, so they go first: with 100 bytes in the file and 20
    // pending at its end, the end is 120.
    if (!flush_pending()) return -1;
    const off_t end = syscalls().lseek(fd_, 0, SEEK_END);
    if (end < 0) return refuse(errno);
    target = end + offset;
  } else {
    return refuse(EINVAL);
  }
  // Checked before eof_ and pos_ change, so a refused seek leaves both as they were.
  if (target < 0) return refuse(EINVAL);
  eof_ = false;
  if (target == pos_) return 0;
  if (!flush_pending()) return -1;
  drop_buffer();
  pos_ = target;
  return 0;
}

void Stream::rewind() {
  seek(0, SEEK_SET);
  clear();
}

}  // namespace platform
