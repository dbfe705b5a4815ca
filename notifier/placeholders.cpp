#include "notifier/placeholders.h"

#include <cstdio>

namespace notifier {

msgbase::Placeholders notice_placeholders(const RunState& run) {
  char date[32];
  std::snprintf(date, sizeof date, "%02u/%02u/%04u", run.expiry.month, run.expiry.day,
                run.expiry.year);
  msgbase::Placeholders placeholders;
  placeholders.set("alias", run.recipient);
  placeholders.set("real_name", run.real_name);
  placeholders.set("user", std::to_string(run.user));
  placeholders.set("expires", date);
  placeholders.set("days", std::to_string(unsigned{run.distance}));
  placeholders.set("sender", run.config.sender_name);
  placeholders.set("subject", run.config.subject);
  return placeholders;
}

}  // namespace notifier
