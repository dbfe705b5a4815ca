#include "notifier/delivery.h"

#include <cerrno>
#include <cstdio>

#include "notifier/already_sent.h"
#include "notifier/config.h"
#include "notifier/placeholders.h"
#include "platform/clock.h"
#include "platform/descriptor.h"
#include "platform/file.h"
#include "platform/signals.h"

namespace notifier {
namespace {

// Opens `source` (a plain open: no sharing mode, no retries; a regular file
// only, opened without blocking) and posts it.
msgbase::PostResult post_file(const DeliverySetup& setup, const std::string& source,
                              const msgbase::TextMessage& message, int16_t timeout) {
  const platform::Descriptor fd(platform::open_plain_read(source));
  if (!fd.valid()) {
    msgbase::PostResult result;
    result.failure = msgbase::Failure::system(msgbase::Step::open_file, source);
    return result;
  }
  return msgbase::post_text_message(setup.mail_path, message, fd.get(), timeout, source);
}

// The sentence for a delivery that failed with `failure` after waiting
// `timeout` seconds: a wait a stop signal ended says the run was stopped
// (not "Interrupted system call"), and a base still held when it was not
// waited for again is said as such (not "held for 0 seconds").
std::string failure_reason(msgbase::Failure failure, int16_t timeout) {
  if (failure.error == EINTR && platform::stop_signal() != 0) {
    failure.error = 0;
    failure.what = std::string("the run was stopped by ") +
                   platform::signal_name(platform::stop_signal()) + " while it waited";
  } else if (timeout == 0 && failure.held_for == 0) {
    failure.held_for = -1;
    failure.what =
        "still held by another program (not waited for again: a wait for the base ran out "
        "earlier in this run)";
  }
  return msgbase::describe(failure);
}

// Posts `source` as `message`, waiting `timeout` seconds for the base;
// `look_for_sent`: unless the base already holds it from today.
Delivery deliver(const DeliverySetup& setup, const std::string& source,
                 const msgbase::TextMessage& message, int16_t timeout, bool look_for_sent,
                 const std::string& lead = "") {
  // One write for the lead (the user's lines) and the Opening line.
  setup.console.line("%sOpening %s\r\n", lead.c_str(), setup.mail_path.c_str());
  Delivery delivery;
  // A missing base is not made here: base_open would create empty files
  // that no BBS can read.
  delivery.reason = missing_base_reason(setup.mail_path);
  if (!delivery.reason.empty()) return delivery;
  if (look_for_sent) {
    const LocalDay today = today_of(setup);
    std::optional<SentNotice> found;
    SentNotices alone(message);
    const SentNotices& looked = setup.sent != nullptr ? *setup.sent : alone;
    if (setup.sent != nullptr) {
      delivery.reason = read_sent_notices(setup);
    } else {
      delivery.reason = alone.load(setup.mail_path, today.start, today.end, timeout);
    }
    if (!delivery.reason.empty()) {
      delivery.base_held = looked.failure().held_for >= 0;
      if (looked.failure().failed()) delivery.reason = failure_reason(looked.failure(), timeout);
      return delivery;
    }
    found = looked.newest(message, today.start, today.end);
    if (found) {
      delivery.ok = true;
      delivery.already_sent = found->number;
      return delivery;
    }
  }
  const msgbase::PostResult result = post_file(setup, source, message, timeout);
  delivery.ok = result.ok();
  if (delivery.ok) delivery.posted = result.number;
  if (!delivery.ok) {
    delivery.reason = failure_reason(result.failure, timeout);
    delivery.base_held = result.failure.held_for >= 0;
  }
  return delivery;
}

}  // namespace

msgbase::TextMessage notice_message(const NotifierConfig& config, const Recipient& to) {
  msgbase::TextMessage message;
  message.to = to.alias;
  // The text form is signed while the key is taken as it is: user number 40000 is written as
  // "-25536".
  message.to_ext = std::to_string(static_cast<int16_t>(to.user_number));
  message.to_key = to.user_number;
  message.from = config.sender_name;
  message.from_ext = config.sender_number;
  // The key keeps only the low 16 bits while from_ext keeps the configured text: "70000" gives key
  // 4464.
  message.from_key = static_cast<uint16_t>(to_int16(config.sender_number.c_str()));
  message.subject = config.subject;
  message.zone = config.zone;
  message.placeholders = notice_placeholders(to, config);
  return message;
}

msgbase::TextMessage report_message(const NotifierConfig& config) {
  const uint16_t key = static_cast<uint16_t>(to_int16(config.report_number.c_str()));
  msgbase::TextMessage message;
  message.to = config.report_name;
  message.to_ext = config.report_number;
  message.to_key = key;
  // The report goes from its recipient to that same recipient, so both sides share one name,
  // number and key.
  message.from = config.report_name;
  message.from_ext = config.report_number;
  message.from_key = key;
  message.subject = config.subject;
  message.zone = config.zone;
  return message;
}

msgbase::PostResult post_notice(const DeliverySetup& setup, const Recipient& to) {
  return post_file(setup, setup.config.notice_file, notice_message(setup.config, to), kBaseTimeout);
}

msgbase::PostResult post_report(const DeliverySetup& setup) {
  return post_file(setup, setup.report_path, report_message(setup.config), kBaseTimeout);
}

LocalDay today_of(const DeliverySetup& setup) {
  // An end of 0 marks a day that was not set. The fallback prefers the run's start time, so a run
  // that passes midnight keeps one day; only a setup without either follows the clock.
  if (setup.day.end != 0) return setup.day;
  return local_day(setup.started != 0 ? setup.started : platform::now());
}

std::string read_sent_notices(const DeliverySetup& setup) {
  if (setup.sent == nullptr || setup.sent->loaded()) return "";
  const LocalDay today = today_of(setup);
  const int64_t since = setup.look_since != 0 ? setup.look_since : today.start;
  return setup.sent->load(setup.mail_path, since, today.end, setup.notice_wait);
}

Delivery deliver_notice(const DeliverySetup& setup, const Recipient& to, const std::string& lead) {
  const msgbase::TextMessage message = notice_message(setup.config, to);
  const Delivery delivery =
      deliver(setup, setup.config.notice_file, message, setup.notice_wait, !setup.resend, lead);
  if (delivery.posted != 0 && setup.sent != nullptr) {
    setup.sent->add(message, delivery.posted, platform::now());
  }
  return delivery;
}

Delivery deliver_report(const DeliverySetup& setup) {
  return deliver(setup, setup.report_path, report_message(setup.config), kBaseTimeout, false);
}

}  // namespace notifier
