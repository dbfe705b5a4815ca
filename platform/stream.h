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

// Where the cause of a failure goes: every call below that fails records
// its cause in the stream, and `error_code()` gives it until `clear`. A
// caller that must say why a call failed reads it there, right after that
// call, never from the layer's last error (platform/error.h). Transfers,
// flushes and syncs also set the error indicator (`error()`); seeks and
// close record the cause alone.
class Stream {
 public:
  enum class Mode { binary, text };

  // Takes ownership of `fd`. A new stream is unbuffered.
  explicit Stream(int fd, Mode mode = Mode::binary);
  ~Stream();  // flushes and closes; use close() to learn whether that worked
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // 0 selects no buffering, any other size full buffering. Pending writes
  // are flushed first; returns 0, or -1 when that flush failed (its cause
  // and the indicator as for flush).
  int set_buffer(size_t size);

  // Item transfers: `read` returns the number of whole items read (a short
  // count sets the end-of-file or error indicator); `write` returns `count`
  // when every byte was accepted, else 0 with the error indicator set. The
  // cause of a failure is the errno of the read or write (of a flush of
  // pending bytes it needed), EBADF on a closed stream; the end of the file
  // is no failure and records nothing.
  size_t read(void* buf, size_t size, size_t count);
  size_t write(const void* buf, size_t size, size_t count);
  bool read_item(void* buf, size_t size) { return read(buf, size, 1) == 1; }
  bool write_item(const void* buf, size_t size) { return write(buf, size, 1) == 1; }

  // Reads a line like fgets: at most size - 1 bytes, stopping after a LF,
  // which is kept; NUL-terminates. nullptr when nothing could be read (a
  // failure recorded as for read).
  char* gets(char* buf, int size);

  // whence is SEEK_SET, SEEK_CUR or SEEK_END. 0, or -1 (position unchanged)
  // with the cause recorded: EINVAL for another whence or a target before
  // the start, EBADF on a closed stream, the errno of lseek(2) (SEEK_END),
  // or that of the flush of pending bytes a move needs (which also sets the
  // indicator).
  int seek(int64_t offset, int whence);
  int64_t tell() const { return pos_; }
  void rewind();  // to the start, indicators cleared

  // 0, or -1 with the error indicator set and the cause recorded: the
  // errno of the write, EBADF on a closed stream.
  int flush();
  // Flushes, then puts the file's data on stable storage (sync_data). 0, or
  // -1 with the error indicator set and the cause recorded (the flush's, or
  // that of fdatasync(2)).
  int sync();
  // Flushes and closes the descriptor (also when the flush failed). 0, or
  // -1 with the cause recorded: the flush's (which also sets the indicator)
  // when it failed, else that of close(2); EBADF when already closed. The
  // cause stays readable after the close.
  int close();

  bool eof() const { return eof_; }
  bool error() const { return error_; }
  // The cause of the last failed call of this stream: an errno value (EIO
  // when the system call gave none), 0 when none failed since the stream was
  // made or `clear` was called.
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
  void set_error(int cause);  // sets the error indicator and records `cause`
  int refuse(int cause);      // records `cause` alone; returns -1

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
