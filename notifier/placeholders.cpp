/*
 * Builds the set of named values for one recipient's notice, taking some from the recipient and
 * the rest from the configuration. Numbers and the expiry date become text first; the other fields
 * go in as they stand.
 */
#include "notifier/placeholders.h"

#include <cstdio>

namespace notifier {

msgbase::Placeholders notice_placeholders(const Recipient& to, const NotifierConfig& config) {
  char date[32];
  std::snprintf(date, sizeof date, "%02u/%02u/%04u", to.expiry.month, to.expiry.day,
                to.expiry.year);
  msgbase::Placeholders placeholders;
  placeholders.set("alias", to.alias);
  placeholders.set("real_name", to.real_name);
  placeholders.set("user", std::to_string(to.user));
  placeholders.set("expires", date);
  placeholders.set("days", std::to_string(unsigned{to.distance}));
  placeholders.set("sender", config.sender_name);
  placeholders.set("subject", config.subject);
  return placeholders;
}

}  // namespace notifier
