// Posting a text file as one message, composed the way the notifier composes
// its notices: header fields recipient, recipient extension, sender, sender
// extension, subject (in that order); keys from the user numbers; the subject
// CRC of the lower-cased subject; one text body field (a 16-bit 0 prefix word,
// then the text) in blocks appended to P.SDT; header blocks appended.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase/format.h"

namespace msgbase {

struct TextMessage {
  std::string to;      // HF_RECIPIENT
  std::string to_ext;  // HF_RECIPIENT_EXT
  uint16_t to_key = 0;
  std::string from;      // HF_SENDER
  std::string from_ext;  // HF_SENDER_EXT
  uint16_t from_key = 0;
  std::string subject;  // HF_SUBJECT
  ZoneWord zone = 0;    // written_zone and imported_zone
};

// The step at which a posting stopped.
enum class PostStep {
  none,             // posted
  open_body,        // the body's source file can't be opened or measured
  open_base,        // base_open failed (code)
  lock_status,      // the status region stayed locked
  read_status,      // the base has no readable status (code 1), or one whose header_base
                    // lies inside the status region (code 2)
  open_data_alloc,  // P.SDA can't be opened (code)
  alloc_data,       // no data blocks could be reserved
  read_body,        // the source file can't be read
  write_body,       // the body can't be written to P.SDT
  compose,          // the record can't be built: no memory (code 1), a field above
                    // 65,535 bytes (code 2)
  add_message,      // base_add_message failed (code)
};

struct PostResult {
  PostStep step = PostStep::none;
  int16_t code = 0;     // the library's code for that step
  int error = 0;        // errno of the failing system call, 0 when none
  std::string file;     // the file concerned; empty for open_body and read_body,
                        // whose source only the caller can name
  uint32_t number = 0;  // the new message's number when posted
  bool ok() const { return step == PostStep::none; }
};

// Opens the base at `base_path`, posts the text of `body_fd` (read from its
// start to the length the open file has now) and closes the base again. The
// base must already hold a status. Nothing is reserved before the body file
// and the status are known to be usable; blocks reserved before a later step
// fails stay reserved (a leak, never a half message in the index).
PostResult post_text_message(const std::string& base_path, const TextMessage& message, int body_fd,
                             int16_t timeout);

// A sentence saying what failed, on which file and why ("can't lock the status
// region of /bbs/mail/MAIL.SHD: held by another program for 10 seconds").
std::string describe(const PostResult& result, int16_t timeout);

}  // namespace msgbase
