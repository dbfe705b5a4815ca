// Delivering the notice to a selected user and the report to the report
// recipient, each as one message in the e-mail base.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "msgbase/post.h"
#include "notifier/already_sent.h"
#include "notifier/config.h"
#include "notifier/console.h"
#include "notifier/recipient.h"

namespace notifier {

// Seconds every wait for another program may last.
constexpr int16_t kBaseTimeout = 10;

// What every delivery of a run reads.
struct DeliverySetup {
  Console console;  // "Opening <base path>" goes here
  NotifierConfig config;
  std::string mail_path;                   // mail directory + MAIL, the base path
  std::string report_path = "DUNMRK.SSS";  // the report file, posted as the report
  bool resend = false;  // post a notice even when one was already posted to that user today
  int64_t started = 0;  // the run's clock when it read the date; 0: look at the day of now
  LocalDay day;         // the local day of `started`, when the run has set it
  // The run's notices already sent: read from the base at the first notice
  // (from `look_since`, 0 for the start of today, to the end of today) and
  // added to with each notice posted. Null: the look reads the base for
  // that notice alone.
  SentNotices* sent = nullptr;
  int64_t look_since = 0;
  // Seconds a notice (and the look for notices already sent) waits for the
  // base: kBaseTimeout, and 0 (one attempt) once a wait of the run has run
  // out. The report always waits kBaseTimeout.
  int16_t notice_wait = kBaseTimeout;
};

struct Delivery {
  bool ok = false;
  std::string reason;  // what failed, on which file and why; empty when delivered
  // Set (with ok) when the notice was not posted because the base already
  // holds the one posted today: that message's number.
  std::optional<uint32_t> already_sent;
  uint32_t posted = 0;  // the number of the message posted, when one was
  // Not delivered because another program held a base file (its status
  // region, a table, a file opened deny-all) for the whole wait.
  bool base_held = false;
};

// The messages as the configuration and the recipient make them.
msgbase::TextMessage notice_message(const NotifierConfig& config, const Recipient& to);
msgbase::TextMessage report_message(const NotifierConfig& config);

// Post the notice text file (configuration line 24), its placeholders
// replaced (notifier/placeholders.h), to `to`, resp. the report file to the
// report recipient. Print nothing.
// Each waits kBaseTimeout for the base.
msgbase::PostResult post_notice(const DeliverySetup& setup, const Recipient& to);
msgbase::PostResult post_report(const DeliverySetup& setup);

// Print "Opening <base path>" on the setup's console, then post. A base
// without P.SHD fails the delivery, and nothing is created. A notice waits
// setup.notice_wait seconds for the base; when that is 0 and the base is
// still held, the reason says it was not waited for again. Unless the setup
// resends, deliver_notice first looks for today's notice to `to` among the
// notices already sent (read_sent_notices) and posts nothing when it is
// there; a notice it posts is added to them. `lead` (the user's lines) goes
// to the console in one write with the "Opening" line.
Delivery deliver_notice(const DeliverySetup& setup, const Recipient& to,
                        const std::string& lead = "");
Delivery deliver_report(const DeliverySetup& setup);

// The setup's day: `day` when set, else the local day of its start time
// (of now when it has none).
LocalDay today_of(const DeliverySetup& setup);

// Makes sure setup.sent has been read from the base (see DeliverySetup):
// empty, or the sentence why the base can't be read (tried again next time).
std::string read_sent_notices(const DeliverySetup& setup);

}  // namespace notifier
