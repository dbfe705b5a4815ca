// Inside the project only (not installed): a look into a stream's read
// buffer, for loops that visit many small items where a call per item would
// cost more than the item.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/stream.h"

namespace platform {

class StreamBuffer {
 public:
  // The bytes of `s`'s read buffer from its position on: none unless the
  // stream is reading and its position lies inside the buffer.
  static const uint8_t* buffered(const Stream& s, size_t* available) {
    if (s.state_ != Stream::Buffered::reading || s.pos_ < s.start_) {
      *available = 0;
      return nullptr;
    }
    const size_t at = static_cast<size_t>(s.pos_ - s.start_);
    *available = at < s.len_ ? s.len_ - at : 0;
    return reinterpret_cast<const uint8_t*>(s.buf_.data()) + at;
  }
  // Moves the position of `s` over `n` bytes that buffered() gave.
  static void consume(Stream& s, size_t n) { s.pos_ += static_cast<int64_t>(n); }
};

// Reads items of `size` bytes one after the other, as read_item does, and
// hands each to `visit(const uint8_t*)` until `visit` returns false or an
// item can't be read whole. Items that lie in the read buffer are visited in
// place; the others are read into `scratch` (at least `size` bytes). The
// stream then stands after the last item visited. Same transfers,
// indicators and position as a loop over read_item. `visit` must not use
// the stream.
template <typename Visit>
void read_each(Stream& s, uint8_t* scratch, size_t size, Visit&& visit) {
  if (size == 0) return;
  for (;;) {
    size_t available = 0;
    const uint8_t* item = StreamBuffer::buffered(s, &available);
    if (available != 0) {
      const size_t whole = available / size;  // items wholly in the buffer
      size_t visited = 0;
      bool more = true;
      while (more && visited < whole) {
        more = visit(item);
        item += size;
        ++visited;
      }
      StreamBuffer::consume(s, visited * size);
      if (!more) return;
    }
    if (!s.read_item(scratch, size) || !visit(static_cast<const uint8_t*>(scratch))) return;
  }
}

}  // namespace platform
