// SubstitutedText over a fuzzed text: what it streams, taken in chunks of a
// fuzzed size, must equal the plain substitution of the whole text, and the
// measuring pass must count exactly that many bytes. The first input byte
// picks the chunk size, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/scratch.h"
#include "msgbase/substitute.h"
#include "platform/file.h"

namespace {

const std::pair<const char*, std::string> kValues[] = {
    {"alias", "NightOwl"},           {"a", ""},       {"days", "7"},
    {"long", std::string(300, 'L')}, {"x{", "never"},  // refused: a name with a brace
    {"real_name", "{alias}"},
};

// The substitution written the plain way over the whole text.
std::string plain(const std::string& text,
                  const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [token, value] : pairs) {
      if (text.compare(i, token.size(), token) == 0) {
        out += value;
        i += token.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > fuzzing::kMaxInput) return 0;
  static const std::string path = fuzzing::scratch_file("TEXT");
  const size_t chunk = size_t{data[0]} * 3 + 1;
  fuzzing::write_scratch(path, data + 1, size - 1);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  msgbase::Placeholders p;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, value] : kValues) {
    const bool valid = std::strchr(name, '{') == nullptr;
    fuzzing::require(p.set(name, value) == valid, "a name taken or refused wrongly");
    if (valid) pairs.emplace_back(std::string("{") + name + "}", value);
  }
  const std::string expected = plain(text, pairs);

  const int fd = platform::open_plain_read(path);
  fuzzing::require(fd >= 0, "scratch file can't be opened");
  msgbase::SubstitutedText streamed(fd, text.size(), p);
  std::string got;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    const ssize_t n = streamed.take(buf.data(), chunk);
    fuzzing::require(n >= 0, "read failed");
    got.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
    if (static_cast<size_t>(n) < chunk) break;
  }
  fuzzing::require(got == expected, "streamed text differs from the plain substitution");
  const msgbase::MeasuredText measured = msgbase::measure_substituted(fd, text.size(), p);
  fuzzing::require(measured.ok && measured.length == expected.size(), "measured length");
  fuzzing::require(measured.replaced == streamed.replaced(), "tokens counted twice differently");
  platform::close_fd(fd);
  return 0;
}
