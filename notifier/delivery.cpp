#include "notifier/delivery.h"

#include <cstdio>

#include "notifier/already_sent.h"
#include "notifier/config.h"
#include "notifier/placeholders.h"
#include "platform/clock.h"
#include "platform/descriptor.h"
#include "platform/error.h"
#include "platform/file.h"

namespace notifier {
namespace {

// Opens `source` (a plain open: no sharing mode, no retries; a regular file
// only, opened without blocking) and posts it.
msgbase::PostResult post_file(const RunState& run, const std::string& source,
                              const msgbase::TextMessage& message) {
  platform::clear_last_error();
  const platform::Descriptor fd(platform::open_plain_read(source));
  if (!fd.valid()) {
    msgbase::PostResult result;
    result.failure = msgbase::Failure::system(msgbase::Step::open_file, source);
    return result;
  }
  return msgbase::post_text_message(run.mail_path, message, fd.get(), kBaseTimeout, source);
}

Delivery deliver(const RunState& run, msgbase::PostResult (*post)(const RunState&),
                 bool look_for_sent) {
  std::fprintf(run.console, "Opening %s\r\n", run.mail_path.c_str());
  Delivery delivery;
  // A missing base is not made here: base_open would create empty files
  // that no BBS can read.
  delivery.reason = missing_base_reason(run.mail_path);
  if (!delivery.reason.empty()) return delivery;
  if (look_for_sent) {
    // A run state made without a start time looks at the day of now.
    const int64_t now = run.started != 0 ? run.started : platform::now();
    const SentLookup found =
        find_sent_today(run.mail_path, notice_message(run), local_day(now), kBaseTimeout);
    if (!found.failure.empty()) {
      delivery.reason = found.failure;
      return delivery;
    }
    if (found.number) {
      delivery.ok = true;
      delivery.already_sent = found.number;
      return delivery;
    }
  }
  const msgbase::PostResult result = post(run);
  delivery.ok = result.ok();
  if (!delivery.ok) delivery.reason = msgbase::describe(result.failure);
  return delivery;
}

}  // namespace

msgbase::TextMessage notice_message(const RunState& run) {
  const NotifierConfig& config = run.config;
  msgbase::TextMessage message;
  message.to = run.recipient;
  message.to_ext = std::to_string(static_cast<int16_t>(run.user_number));
  message.to_key = run.user_number;
  message.from = config.sender_name;
  message.from_ext = config.sender_number;
  message.from_key = static_cast<uint16_t>(to_int16(config.sender_number.c_str()));
  message.subject = config.subject;
  message.zone = config.zone;
  message.placeholders = notice_placeholders(run);
  return message;
}

msgbase::TextMessage report_message(const RunState& run) {
  const NotifierConfig& config = run.config;
  const uint16_t key = static_cast<uint16_t>(to_int16(config.report_number.c_str()));
  msgbase::TextMessage message;
  message.to = config.report_name;
  message.to_ext = config.report_number;
  message.to_key = key;
  message.from = config.report_name;
  message.from_ext = config.report_number;
  message.from_key = key;
  message.subject = config.subject;
  message.zone = config.zone;
  return message;
}

msgbase::PostResult post_notice(const RunState& run) {
  return post_file(run, run.config.notice_file, notice_message(run));
}

msgbase::PostResult post_report(const RunState& run) {
  return post_file(run, run.report_path, report_message(run));
}

Delivery deliver_notice(const RunState& run) {
  return deliver(run, post_notice, !run.options.resend);
}
Delivery deliver_report(const RunState& run) {
  return deliver(run, post_report, false);
}

}  // namespace notifier
