// What the base already holds, looked up before a posting: whether the base
// is there at all, and whether today's notice to a user was already posted
// (so a second run on the same day sends nothing twice).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "msgbase/post.h"
#include "platform/clock.h"

namespace notifier {

// Why no posting can go into the base at `base_path`, or empty when its
// P.SHD (name resolved case-insensitively) is a regular file. Nothing is
// opened or created.
std::string missing_base_reason(const std::string& base_path);

// The local day of a time: [start, end) in seconds since 1970.
using LocalDay = platform::LocalDay;
using platform::local_day;

struct SentLookup {
  std::optional<uint32_t> number;  // the message posted today, when there is one
  std::string failure;             // why the base can't be opened; empty when it could
};

// Looks for a message posted during `day` from `notice.from_key` to
// `notice.to_key` with the notice's subject: index entries are read by
// position from the last one back, only as long as their time lies in `day`
// or later; an entry whose keys and subject CRC match is confirmed by its
// header (subject, recipient name, recipient and sender extensions; so the
// report, posted to a user number with the same subject, never passes for
// that user's notice). Opens the base
// (waiting up to `timeout` seconds as base_open does), takes no lock of its
// own and closes it again. A base that can't be opened gives the sentence
// a posting would give (the posting can't succeed either); an index or
// header that can't be read only ends the search. Nothing is created: a
// base without P.SHD is not opened.
SentLookup find_sent_today(const std::string& base_path, const msgbase::TextMessage& notice,
                           const LocalDay& day, int16_t timeout);

}  // namespace notifier
