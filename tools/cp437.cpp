#include "tools/cp437.h"

#include <iconv.h>

#include <cerrno>

namespace mbtool {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// One conversion descriptor per direction for the life of the program.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of `in` into `out`. A byte sequence the converter refuses
  // is handed to `on_bad`, which returns false to stop (then the result is
  // false) or true to skip one byte and go on.
  template <typename OnBad>
  bool run(const char* in, size_t size, std::string& out, OnBad on_bad) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in);
    size_t left = size;
    char chunk[1024];
    while (left > 0) {
      char* dst = chunk;
      size_t room = sizeof chunk;
      const size_t rc = iconv(cd_, &src, &left, &dst, &room);
      out.append(chunk, static_cast<size_t>(dst - chunk));
      if (rc != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      if (!on_bad(out)) return false;
      ++src;
      --left;
    }
    char* dst = chunk;
    size_t room = sizeof chunk;
    iconv(cd_, nullptr, nullptr, &dst, &room);
    out.append(chunk, static_cast<size_t>(dst - chunk));
    return true;
  }

 private:
  iconv_t cd_;
};

Converter& to_utf8() {
  static Converter converter("UTF-8", "CP437");
  return converter;
}

Converter& to_cp437() {
  static Converter converter("CP437", "UTF-8");
  return converter;
}

}  // namespace

std::string cp437_to_utf8(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve(size);
  Converter& converter = to_utf8();
  if (!converter.ok()) {
    // No converter on this host: ASCII stays, the rest is marked unknown.
    for (size_t i = 0; i < size; ++i) {
      if (data[i] < 0x80) {
        out.push_back(static_cast<char>(data[i]));
      } else {
        out.append(kReplacement);
      }
    }
    return out;
  }
  converter.run(reinterpret_cast<const char*>(data), size, out, [](std::string& text) {
    text.append(kReplacement);
    return true;
  });
  return out;
}

bool utf8_to_cp437(const std::string& text, std::string& out) {
  out.clear();
  Converter& converter = to_cp437();
  if (!converter.ok()) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    out = text;
    return true;
  }
  return converter.run(text.data(), text.size(), out, [](std::string&) { return false; });
}

}  // namespace mbtool
