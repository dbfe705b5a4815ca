// Posting a text file as one message, composed the way the notifier composes
// its notices: header fields recipient, recipient extension, sender, sender
// extension, subject (in that order), then any extra fields; keys from the user numbers; the
// subject CRC of the lower-cased subject; one text body field (a 16-bit 0 prefix word, then the
// text) in blocks appended to P.SDT; header blocks appended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/failure.h"
#include "msgbase/format.h"
#include "msgbase/msgbase.h"
#include "msgbase/substitute.h"

namespace msgbase {

// A header field beyond the five every text message has: its type (HF_*
// in msgbase/format.h, or any other) and its bytes, up to 65,535 of them.
struct ExtraField {
  uint16_t type = 0;
  std::string data;
};

struct TextMessage {
  std::string to;      // HF_RECIPIENT
  std::string to_ext;  // HF_RECIPIENT_EXT
  uint16_t to_key = 0;
  std::string from;      // HF_SENDER
  std::string from_ext;  // HF_SENDER_EXT
  uint16_t from_key = 0;
  std::string subject;  // HF_SUBJECT
  ZoneWord zone = 0;    // written_zone and imported_zone
  // Tokens replaced in the text as it is posted. post_text_message reads the
  // text once to measure its length after substitution (before the base is
  // opened), then again while its blocks are written, so memory stays the
  // same for any size; the message's length, blocks and zero fill follow the
  // substituted text. A text in which no token stands, or a message without
  // placeholders, is posted as it stands.
  Placeholders placeholders;
  // Header fields written after the subject, in this order, as given (a
  // field of a type that readers take as a name or subject takes effect as
  // the header types table in msgbase/fields.h says).
  std::vector<ExtraField> extra_fields;
};

// A posting's outcome. On failure, `failure` says at which step, on which
// file and why (describe(result.failure) is the sentence).
struct PostResult {
  Failure failure;
  uint32_t number = 0;  // the new message's number when posted
  bool ok() const { return !failure.failed(); }
};

// Opens the base at `base_path`, posts the text of `body_fd` (read from its
// start to the length the open file has now) and closes the base again. The
// base must already hold a status. Waits up to `timeout` seconds each for
// the status lock, P.SDA and P.SHA. Nothing is reserved before the body file
// and the status (its numbering included) are known to be usable; data
// blocks reserved before a later step fails (a stop signal ending a wait
// included) are given back before it returns, unless the table can't be
// opened or written then, or a status write that could not be undone may
// count the message; header blocks reserved by a failed add stay reserved
// (a leak, never a half message in the index).
// `body_name` names the body's source in the failure record. `sync` is the
// base's sync setting (OpenBase::sync): off, the posting is faster but a
// power cut may lose or damage it.
PostResult post_text_message(const std::string& base_path, const TextMessage& message, int body_fd,
                             int16_t timeout, const std::string& body_name = "the message text",
                             bool sync = true);

// compose_text_message results.
enum : int16_t {
  COMPOSE_OK = 0,
  COMPOSE_NO_MEMORY = 1,
  COMPOSE_TOO_LONG = 2,  // a text, or the whole header, longer than 65,535 bytes
};
// Builds the record of `message` as post_text_message writes it: header
// fields recipient, recipient extension, sender, sender extension, subject,
// then the extra fields;
// signature, version, both times now and both zones `message.zone`; keys and
// the subject CRC in the index entry; one DF_TEXT_BODY data field of
// `length` bytes at `data_offset` of P.SDT. The header's `length` is set to
// the true header length. On a failure the record may hold some fields
// (msg_free releases them).
int16_t compose_text_message(MessageRecord& msg, const TextMessage& message, uint32_t data_offset,
                             uint32_t length);

}  // namespace msgbase
