// A buffered stream over a file descriptor, in the manner of a C stdio
// stream, with the few things stdio can't do here: buffering that may be
// changed at any time, a text mode that writes "\n" as CR LF, and seeks that
// keep the buffer only when they don't move.
//
// Transfers use positioned reads and writes at the stream's own position, so
// a seek costs no system call unless it is relative to the end. A seek to
// the position the stream already stands at keeps its buffer; any other seek
// drops it, so the next read sees what other programs have written since.
// With no buffering every read and write goes straight to the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace platform {

class Stream {
 public:
  enum class Mode { binary, text };

  // Takes ownership of `fd`. A new stream is unbuffered.
  explicit Stream(int fd, Mode mode = Mode::binary);
  ~Stream();  // flushes and closes; use close() to learn whether that worked
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // 0 selects no buffering, any other size full buffering. Pending writes
  // are flushed first; returns 0, or -1 when that flush failed.
  int set_buffer(size_t size);

  // Item transfers: `read` returns the number of whole items read (a short
  // count sets the end-of-file or error indicator); `write` returns `count`
  // when every byte was accepted, else 0 with the error indicator set.
  size_t read(void* buf, size_t size, size_t count);
  size_t write(const void* buf, size_t size, size_t count);
  bool read_item(void* buf, size_t size) { return read(buf, size, 1) == 1; }
  bool write_item(const void* buf, size_t size) { return write(buf, size, 1) == 1; }

  // Reads a line like fgets: at most size - 1 bytes, stopping after a LF,
  // which is kept; NUL-terminates. nullptr when nothing could be read.
  char* gets(char* buf, int size);

  // whence is SEEK_SET, SEEK_CUR or SEEK_END. 0, or -1 (position unchanged).
  int seek(int64_t offset, int whence);
  int64_t tell() const { return pos_; }
  void rewind();  // to the start, indicators cleared

  int flush();  // 0, or -1 with the error indicator set
  // Flushes, then puts the file's data on stable storage (sync_data). 0, or
  // -1 with the error indicator set.
  int sync();
  int close();  // flush and close the descriptor; 0, or -1 when either failed

  bool eof() const { return eof_; }
  bool error() const { return error_; }
  // Why the last transfer, flush or seek of this stream failed: the errno
  // of its system call (EIO when none was given), 0 when none failed since
  // the stream was made or `clear` was called.
  int error_code() const { return error_code_; }
  void clear() { eof_ = error_ = false, error_code_ = 0; }
  int fd() const { return fd_; }

 private:
  enum class Buffered { none, reading, writing };

  // Lets the project's own fast paths (platform/stream_buffer.h) look into
  // the read buffer.
  friend class StreamBuffer;

  size_t read_through(void* buf, size_t size, size_t count);
  size_t write_through(const void* buf, size_t size, size_t count);
  int seek_through(int64_t offset, int whence);
  bool write_bytes(const char* data, size_t n);
  bool flush_pending();
  void drop_buffer() { state_ = Buffered::none, len_ = 0; }
  void set_error();  // sets the error indicator and error_code()

  int fd_;
  Mode mode_;
  int64_t pos_ = 0;          // logical position of the stream
  std::vector<char> buf_;    // empty when unbuffered
  Buffered state_ = Buffered::none;
  int64_t start_ = 0;        // file offset of buf_[0]
  size_t len_ = 0;           // bytes valid (reading) or pending (writing)
  bool eof_ = false;
  bool error_ = false;
  int error_code_ = 0;
};

}  // namespace platform
