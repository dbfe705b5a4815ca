#include "notifier/delivery.h"

#include <cstdio>

#include "notifier/config.h"
#include "platform/file.h"
#include "platform/syscalls.h"

namespace notifier {
namespace {

// Opens `source` (a plain open: no sharing mode, no retries) and posts it.
msgbase::PostResult post_file(const RunState& run, const std::string& source,
                              const msgbase::TextMessage& message) {
  platform::clear_last_error();
  const int fd = platform::open_plain_read(source);
  if (fd < 0) {
    msgbase::PostResult result;
    result.step = msgbase::PostStep::open_body;
    result.error = platform::last_error();
    result.file = source;
    return result;
  }
  msgbase::PostResult result = msgbase::post_text_message(run.mail_path, message, fd, kBaseTimeout);
  platform::close_fd(fd);
  if (result.file.empty() && (result.step == msgbase::PostStep::open_body ||
                              result.step == msgbase::PostStep::read_body)) {
    result.file = source;
  }
  return result;
}

Delivery deliver(const RunState& run, msgbase::PostResult (*post)(const RunState&)) {
  std::fprintf(run.console, "Opening %s\r\n", run.mail_path.c_str());
  const msgbase::PostResult result = post(run);
  Delivery delivery;
  delivery.ok = result.ok();
  if (!delivery.ok) delivery.reason = msgbase::describe(result, kBaseTimeout);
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
  return deliver(run, post_notice);
}
Delivery deliver_report(const RunState& run) {
  return deliver(run, post_report);
}

}  // namespace notifier
