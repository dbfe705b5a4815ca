// The C interface's posting: one message composed as `mbtool post` composes
// it, through post_text_message.
#include "msgbase/post.h"

#include <cstdlib>
#include <string>

#include "capi/handle.h"
#include "platform/descriptor.h"
#include "platform/file.h"

namespace {

using capi::fail;

// The zone word written into the headers posted, as mbtool writes it.
constexpr msgbase::ZoneWord kZone = 0x412C;

// The message of `options` (texts as stored), or the code and sentence of
// what is wrong with it.
int compose(capi::Base* base, const msgbase_post_options& options, msgbase::TextMessage& message) {
  // Only null is refused here, because the assignments below build std::string objects and need a
  // real pointer. An empty string passes.
  const std::pair<const char*, const char*> required[] = {
      {"to", options.to}, {"from", options.from}, {"subject", options.subject}};
  for (const auto& [member, text] : required) {
    if (text == nullptr) {
      return fail(base, MSGBASE_MISUSE, std::string("msgbase_post: no ") + member + " given");
    }
  }
  message.zone = kZone;
  message.to = options.to;
  // The extension keeps the whole number as decimal text, while the key on the next line keeps its
  // low 16 bits: 70000 would give the text 70000 and the key 4464.
  message.to_ext = std::to_string(options.to_number);
  message.to_key = static_cast<uint16_t>(options.to_number);
  message.from = options.from;
  message.from_ext = std::to_string(options.from_number);
  message.from_key = static_cast<uint16_t>(options.from_number);
  message.subject = options.subject;
  if (options.placeholder_count != 0 && options.placeholders == nullptr) {
    return fail(base, MSGBASE_MISUSE, "msgbase_post: placeholder_count without placeholders");
  }
  for (size_t i = 0; i < options.placeholder_count; ++i) {
    const msgbase_placeholder& p = options.placeholders[i];
    // The order of the tests matters: set gets the two pointers only when neither is null. Its
    // refusal and a missing pointer end in the same sentence, which names the placeholder by its
    // index from 0.
    if (p.name == nullptr || p.value == nullptr || !message.placeholders.set(p.name, p.value)) {
      return fail(base, MSGBASE_MISUSE,
                  "msgbase_post: placeholder " + std::to_string(i) + " wants a name of 1 to " +
                      std::to_string(msgbase::Placeholders::kMaxName) +
                      " characters without braces or control characters, and a value");
    }
  }
  if (options.extra_field_count != 0 && options.extra_fields == nullptr) {
    return fail(base, MSGBASE_MISUSE, "msgbase_post: extra_field_count without extra_fields");
  }
  for (size_t i = 0; i < options.extra_field_count; ++i) {
    const msgbase_field& field = options.extra_fields[i];
    if (field.data == nullptr && field.length != 0) {
      return fail(base, MSGBASE_MISUSE,
                  "msgbase_post: extra field " + std::to_string(i) + " has a length but no data");
    }
    // 65,535 is the largest value 16 bits can hold, so a field of exactly 0xFFFF bytes passes and
    // one of 65,536 is refused.
    if (field.length > 0xFFFF) {
      return fail(
          base, MSGBASE_TOO_LONG,
          "msgbase_post: extra field " + std::to_string(i) + " is longer than 65,535 bytes");
    }
    const char* data = static_cast<const char*>(field.data);
    // The bytes are copied by range and not as a C string, so zero bytes inside a field survive. A
    // null data pointer has length 0 by now and gives an empty string.
    message.extra_fields.push_back({field.type, std::string(data, data + field.length)});
  }
  // A trial composition into a record that is thrown away: it finds a header that would be too
  // long before the text is spooled or the post begins. The release object is declared after
  // draft, so it is destroyed first, while draft still exists.
  msgbase::MessageRecord draft;
  msgbase::ScopedRecord release(draft);
  if (msgbase::compose_text_message(draft, message, 0, 0) == msgbase::COMPOSE_TOO_LONG) {
    return fail(
        base, MSGBASE_TOO_LONG,
        "msgbase_post: names, subject and extra fields together are too long for one header");
  }
  return MSGBASE_OK;
}

// A new unlinked temporary file (in TMPDIR, else /tmp) holding `length`
// bytes of `text`; -1 with the sentence recorded when it can't be made.
int spool(capi::Base* base, const void* text, size_t length) {
  const char* dir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as not set.
  const std::string directory = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  platform::Descriptor fd(platform::make_temporary_file(directory));
  if (!fd.valid()) {
    capi::fail_with(base, msgbase::Failure::system(msgbase::Step::make_temporary, directory),
                    MSGBASE_IO);
    return -1;
  }
  const auto* bytes = static_cast<const uint8_t*>(text);
  size_t written = 0;
  // One write may take fewer bytes than asked, so the loop goes on from where it stopped: of 10
  // bytes with 4 written, the next call offers 6 at offset 4. Zero counts as a failure, since the
  // loop could otherwise spin without end. With length 0 nothing is written and text may be null.
  while (written < length) {
    const ssize_t n = platform::write_at(fd.get(), bytes + written, length - written,
                                         static_cast<int64_t>(written));
    if (n <= 0) {
      capi::fail_with(base, msgbase::Failure::system(msgbase::Step::copy_input, "the message text"),
                      MSGBASE_IO);
      return -1;
    }
    written += static_cast<size_t>(n);
  }
  // Ownership leaves this function with the number; msgbase_post_with puts it into a Descriptor of
  // its own.
  return fd.release();
}

}  // namespace

extern "C" {

int msgbase_post(msgbase_base* base, const msgbase_post_options* options, uint32_t* number) {
  return msgbase_post_with(base, options, 0, number);
}

int msgbase_post_with(msgbase_base* base_handle, const msgbase_post_options* options,
                      unsigned flags, uint32_t* number) {
  capi::Base* const base = capi::from(base_handle);
  if (const int code = capi::check_open(base, "msgbase_post")) return code;
  if (!capi::sized(options)) {
    return fail(base, MSGBASE_MISUSE, "msgbase_post: no options, or their size is not set");
  }
  // The whole value is compared and not single bits, so the two flags can't be combined.
  if (flags != 0 && flags != MSGBASE_SYNC && flags != MSGBASE_NO_SYNC) {
    return fail(base, MSGBASE_MISUSE,
                "msgbase_post_with: flags are 0, MSGBASE_SYNC or MSGBASE_NO_SYNC");
  }
  const bool sync = flags == MSGBASE_SYNC      ? true
                    : flags == MSGBASE_NO_SYNC ? false
                                               : base->open.sync;
  if (base->open.read_only) {
    return fail(base, MSGBASE_NOT_WRITABLE,
                "can't post to " + base->open.path + ": the base is open read-only");
  }
  return capi::guarded(base, [&] {
    msgbase::TextMessage message;
    if (const int code = compose(base, *options, message)) return code;
    // Declared outside the block below so that the spooled file stays open until post_text_message
    // has read it.
    platform::Descriptor spooled;
    int text_fd = options->text_fd;
    // A text wins over text_fd when both are given. With neither, a text_fd of -1 and length 0, an
    // empty file is spooled and the message has an empty text. A text_fd of 0 is a real
    // descriptor, so options that are merely zeroed read standard input.
    if (options->text != nullptr || text_fd < 0) {
      if (options->text == nullptr && options->text_length != 0) {
        return fail(base, MSGBASE_MISUSE, "msgbase_post: text_length without a text");
      }
      spooled.reset(spool(base, options->text, options->text_length));
      if (!spooled.valid()) return static_cast<int>(MSGBASE_IO);
      text_fd = spooled.get();
    }
    const msgbase::PostResult result = msgbase::post_text_message(
        base->open.path, message, text_fd, base->timeout, "the message text", sync);
    if (!result.ok()) return capi::fail_with(base, result.failure, MSGBASE_IO);
    // The caller's number is written on success alone and keeps its old value on each failure.
    if (number != nullptr) *number = result.number;
    return static_cast<int>(MSGBASE_OK);
  });
}

}  // extern "C"
