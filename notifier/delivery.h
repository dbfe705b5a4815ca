// Delivering the notice to a selected user and the report to the report
// recipient, each as one message in the e-mail base.
#pragma once

#include <optional>
#include <string>

#include "msgbase/post.h"
#include "notifier/run.h"

namespace notifier {

// Seconds every wait for another program may last.
constexpr int16_t kBaseTimeout = 10;

struct Delivery {
  bool ok = false;
  std::string reason;  // what failed, on which file and why; empty when delivered
  // Set (with ok) when the notice was not posted because the base already
  // holds the one posted today: that message's number.
  std::optional<uint32_t> already_sent;
};

// The messages as the configuration and the current user make them.
msgbase::TextMessage notice_message(const RunState& run);
msgbase::TextMessage report_message(const RunState& run);

// Post the notice text file (configuration line 24), its placeholders
// replaced (notifier/placeholders.h), to the current user,
// resp. the report file to the report recipient. Print nothing.
msgbase::PostResult post_notice(const RunState& run);
msgbase::PostResult post_report(const RunState& run);

// Print "Opening <base path>" on the run's console, then post. A base
// without P.SHD fails the delivery, and nothing is created. Unless the run
// resends, deliver_notice first looks for today's notice to the user in the
// base and posts nothing when it is there.
Delivery deliver_notice(const RunState& run);
Delivery deliver_report(const RunState& run);

}  // namespace notifier
