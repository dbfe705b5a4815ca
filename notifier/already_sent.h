// What the base already holds, looked up before a posting: whether the base
// is there at all, and which notices from the run's sender with the run's
// subject it holds (so a second run on the same day sends nothing twice).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "msgbase/msgbase.h"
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

// How far back before the start of the looked-for days the index is still
// read: index times are the posting programs' clocks, and they do not always
// rise. A clock stepped back (a sysop correcting it, a machine whose battery
// died, a time server setting it after boot) or a program that stamps an
// imported message with its own time puts older times among today's
// entries. A week covers any such correction seen on a board's machine and
// is still only a week of entries to read.
constexpr int64_t kLookBackMargin = 7 * 86400;
// The look ends at this many consecutive entries older than the margin: a
// few old stamps among newer entries (a restored or imported message) never
// end it.
constexpr uint32_t kOldEntriesThatEndTheLook = 100;
// A `since` that reads the whole base, however old its entries.
constexpr int64_t kWholeBase = std::numeric_limits<int64_t>::min();

// One notice found in the base (or posted by this run).
struct SentNotice {
  uint32_t number = 0;
  int64_t time = 0;  // the index entry's time (the message's imported time)
};

// The notices the base holds from one sender with one subject, read from the
// base once per run and kept in memory; each notice the run posts is added.
class SentNotices {
 public:
  // `sender` names the sender (HF_SENDER, HF_SENDER_EXT, from_key) and the
  // subject; its recipient fields are not used.
  explicit SentNotices(const msgbase::TextMessage& sender);

  // Reads the base at `base_path` once: opens it as base_open does (which
  // makes a missing P.SDT or P.SID, as the posting would), takes the status
  // lock as a reader (shared; waiting up to `timeout` seconds, as
  // base_lock_status), reads the status and, under that lock, the index
  // entries below its message_count (an entry beyond the count was never
  // published) from the last one back. Entries whose time lies in
  // [since, until) and whose keys and subject CRC match are candidates, and
  // a candidate counts only when its header confirms it: number, subject,
  // sender name and extension. The look goes back past `since` by
  // kLookBackMargin and ends at kOldEntriesThatEndTheLook consecutive
  // entries older than that; with `since` kWholeBase it reads every entry.
  // A base without P.SHD is not opened and nothing is created. Returns
  // empty, or the sentence a posting would give when the base can't be
  // opened or its status can't be read (loaded() stays false, so the next
  // call tries again). An index or header that can't be read ends the look
  // with what was found.
  std::string load(const std::string& base_path, int64_t since, int64_t until, int16_t timeout);
  // The same over the whole base, however old its entries, for a preview
  // that writes nothing: the base is opened for reading only (a base without
  // P.SHD or P.SID holds no notice), and only notices to the recipient keys
  // `wanted` are kept.
  std::string load_all(const std::string& base_path, const std::vector<uint16_t>& wanted,
                       int16_t timeout);
  bool loaded() const { return loaded_; }
  // Why the last load could not open the base or take its status lock (no
  // failure when it could): held_for >= 0 when another program held it for
  // the whole `timeout`.
  const msgbase::Failure& failure() const { return failure_; }

  // The newest notice (the latest in the index, or posted last) to the
  // recipient of `notice` (its key, HF_RECIPIENT and HF_RECIPIENT_EXT) whose
  // time lies in [since, until). Reads nothing.
  std::optional<SentNotice> newest(const msgbase::TextMessage& notice, int64_t since,
                                   int64_t until) const;

  // A notice this run posted to the recipient of `notice`.
  void add(const msgbase::TextMessage& notice, uint32_t number, int64_t time);

 private:
  // Under the status lock of the open `base`: reads the status and the
  // index as load describes.
  std::string read_base(msgbase::OpenBase& base, int64_t since, int64_t until,
                        const std::vector<uint16_t>* wanted);
  // Keeps the entry at `position` when its header confirms it.
  void confirm(msgbase::OpenBase& base, const msgbase::IndexEntry& entry, uint32_t position);

  struct Found {
    SentNotice notice;
    std::string to, to_ext;
  };
  std::string from_, from_ext_, subject_;
  uint16_t from_key_ = 0;
  uint16_t subject_crc_ = 0;
  bool loaded_ = false;
  msgbase::Failure failure_;
  // By recipient key, newest first.
  std::unordered_map<uint16_t, std::vector<Found>> by_key_;
};

}  // namespace notifier
