// Placeholders in a message text: each token "{name}" of a set is replaced
// by its value while the text is streamed into a message. The text is read
// from a file descriptor through a fixed buffer, so any size of text takes
// the same memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace msgbase {

class Placeholders {
 public:
  // The longest name set() takes.
  static constexpr size_t kMaxName = 64;

  // Makes "{name}" stand for `value`; a name set again takes the new value.
  // Returns false (and sets nothing) when `name` is empty, longer than
  // kMaxName or holds a brace, a NUL or a byte below 0x20.
  bool set(const std::string& name, std::string value);

  bool empty() const { return tokens_.empty(); }
  // The length of the longest token, braces included (0 when empty).
  size_t longest() const { return longest_; }
  // The index of the token that `text` (of `size` bytes) starts with, or -1.
  int match(const uint8_t* text, size_t size) const;
  const std::string& token(int index) const { return tokens_[static_cast<size_t>(index)]; }
  const std::string& value(int index) const { return values_[static_cast<size_t>(index)]; }

 private:
  std::vector<std::string> tokens_;
  std::vector<std::string> values_;
  size_t longest_ = 0;
};

// The text of `fd` from its start up to `length` bytes (fewer when the file
// became shorter), with every token of `placeholders` replaced by its value,
// and at most `limit` bytes of that. Tokens are matched in the text as read;
// values are put in as they are (a value holding a token is not replaced
// again). The text is read with positioned reads; the descriptor's offset
// is left alone.
class SubstitutedText {
 public:
  SubstitutedText(int fd, uint64_t length, const Placeholders& placeholders,
                  uint64_t limit = UINT64_MAX);

  // Fills `out` with up to `want` bytes of the substituted text; returns the
  // count (less than `want` only at the end), or -1 on a read error (its
  // errno the platform layer's last error).
  ssize_t take(uint8_t* out, size_t want);

  // Tokens replaced so far.
  uint64_t replaced() const { return replaced_; }

 private:
  // Makes at least `need` bytes of input available after head_ unless the
  // input ends first. Returns false on a read error.
  bool fill(size_t need);

  int fd_;
  uint64_t left_;  // input bytes not yet read into the buffer
  uint64_t pos_ = 0;
  uint64_t limit_;
  const Placeholders& placeholders_;
  std::vector<uint8_t> buf_;
  size_t head_ = 0, tail_ = 0;
  const std::string* value_ = nullptr;  // a value being put out
  size_t value_at_ = 0;
  uint64_t replaced_ = 0;
};

struct MeasuredText {
  bool ok = false;        // false: a read failed (the layer's last error says why)
  uint64_t length = 0;    // bytes of the substituted text
  uint64_t replaced = 0;  // tokens found
};

// Reads the text of `fd` (up to `length` bytes) once and counts the bytes it
// has after substitution.
MeasuredText measure_substituted(int fd, uint64_t length, const Placeholders& placeholders);

}  // namespace msgbase
