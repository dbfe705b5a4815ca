/*
 * Streams a file's text with each known {name} token replaced by its value, through one fixed
 * buffer so that memory doesn't grow with the text. Placeholders holds the tokens,
 * SubstitutedText::take produces the output piece by piece and calls fill for raw bytes, and
 * measure_substituted runs the same path once just to count. Inserted values are not scanned
 * again, so a token inside a value stays as it is.
 */
#include "msgbase/substitute.h"

#include <algorithm>
#include <cstring>

#include "platform/file.h"

namespace msgbase {
namespace {

constexpr size_t kTextBuffer = 32768;
// A whole token with its two braces must fit in the buffer: with no room left, fill would ask for
// 0 bytes and take the answer for the end of the file.
static_assert(kTextBuffer > Placeholders::kMaxName + 2);

}  // namespace

bool Placeholders::set(const std::string& name, std::string value) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // With no brace allowed inside a name, no token can be the start of another ({A} and {AB}
    // differ at the third byte), so match may return the first hit in any order.
    if (c < 0x20 || c == '{' || c == '}') return false;
  }
  const std::string token = "{" + name + "}";
  for (size_t i = 0; i < tokens_.size(); ++i) {
    if (tokens_[i] == token) {
      values_[i] = std::move(value);
      return true;
    }
  }
  tokens_.push_back(token);
  values_.push_back(std::move(value));
  longest_ = std::max(longest_, token.size());
  return true;
}

int Placeholders::match(const uint8_t* text, size_t size) const {
  for (size_t i = 0; i < tokens_.size(); ++i) {
    const std::string& token = tokens_[i];
    if (token.size() <= size && std::memcmp(text, token.data(), token.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

SubstitutedText::SubstitutedText(int fd, uint64_t length, const Placeholders& placeholders,
                                 uint64_t limit)
    : fd_(fd), left_(length), limit_(limit), placeholders_(placeholders), buf_(kTextBuffer) {}

// Makes at least `need` bytes available from head_, moving the unread rest to the front first so
// that a token cut by the buffer's end becomes contiguous. True with fewer bytes means the text
// ended; false means a read failed.
bool SubstitutedText::fill(size_t need) {
  if (tail_ - head_ >= need || left_ == 0) return true;
  std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
  tail_ -= head_;
  head_ = 0;
  while (tail_ < need && left_ > 0) {
    const size_t room = buf_.size() - tail_;
    const size_t ask = left_ < room ? static_cast<size_t>(left_) : room;
    const ssize_t n = platform::read_at(fd_, buf_.data() + tail_, ask, static_cast<int64_t>(pos_));
    if (n < 0) return false;
    if (n == 0) {
      left_ = 0;  // the file became shorter: its text ends here
      break;
    }
    tail_ += static_cast<size_t>(n);
    pos_ += static_cast<uint64_t>(n);
    left_ -= static_cast<uint64_t>(n);
  }
  return true;
}

ssize_t SubstitutedText::take(uint8_t* out, size_t want) {
  size_t got = 0;
  while (got < want && limit_ > 0) {
    size_t room = want - got;
    // The limit counts bytes after substitution, so it can end the output in the middle of a
    // value.
    if (room > limit_) room = static_cast<size_t>(limit_);
    size_t n = 0;
    if (value_ != nullptr) {
      n = std::min(room, value_->size() - value_at_);
      std::memcpy(out + got, value_->data() + value_at_, n);
      value_at_ += n;
      // An empty value copies 0 bytes and is finished here, so the loop moves on to the text after
      // the token.
      if (value_at_ == value_->size()) value_ = nullptr;
    } else {
      if (head_ == tail_ && !fill(1)) return -1;
      if (head_ == tail_) break;  // the end of the text
      if (buf_[head_] == '{' && !placeholders_.empty()) {
        if (!fill(placeholders_.longest())) return -1;
        const int k = placeholders_.match(buf_.data() + head_, tail_ - head_);
        if (k >= 0) {
          head_ += placeholders_.token(k).size();
          value_ = &placeholders_.value(k);
          value_at_ = 0;
          ++replaced_;
          continue;
        }
        // Only this brace is passed on, so in "{{A}" the second one is still tested as the start
        // of {A}.
        n = 1;  // a brace that starts no token stays
      } else {
        n = std::min(room, tail_ - head_);
        // Up to the next brace; the first byte is not one that may start a
        // token, so the run is never empty.
        if (!placeholders_.empty() && n > 1) {
          const void* brace = std::memchr(buf_.data() + head_ + 1, '{', n - 1);
          if (brace != nullptr) {
            // With "ab{c" buffered, n drops from 4 to 2 and the next round starts at the brace.
            n = static_cast<size_t>(static_cast<const uint8_t*>(brace) - (buf_.data() + head_));
          }
        }
      }
      std::memcpy(out + got, buf_.data() + head_, n);
      head_ += n;
    }
    got += n;
    limit_ -= n;
  }
  return static_cast<ssize_t>(got);
}

MeasuredText measure_substituted(int fd, uint64_t length, const Placeholders& placeholders) {
  MeasuredText measured;
  SubstitutedText text(fd, length, placeholders);
  std::vector<uint8_t> scratch(kTextBuffer);
  for (;;) {
    const ssize_t n = text.take(scratch.data(), scratch.size());
    if (n < 0) return measured;
    measured.length += static_cast<uint64_t>(n);
    // A short count marks the end; a text that exactly fills the scratch buffer takes one more
    // call, which returns 0.
    if (static_cast<size_t>(n) < scratch.size()) break;
  }
  measured.ok = true;
  measured.replaced = text.replaced();
  return measured;
}

}  // namespace msgbase
