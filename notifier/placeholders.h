// The placeholders of a personal notice: tokens in the notice text that
// stand for the recipient's particulars.
#pragma once

#include "msgbase/substitute.h"
#include "notifier/config.h"
#include "notifier/recipient.h"

namespace notifier {

// {alias} and {real_name}: the name fields as the console shows them (at
// most 25 bytes, ended at 0x03 or NUL; the bytes of USER.DAT, never
// escaped); {user}: the user number in decimal; {expires}: the expiry date
// as MM/DD/YYYY; {days}: the distance in days from today; {sender} and
// {subject}: configuration lines 14 and 22.
msgbase::Placeholders notice_placeholders(const Recipient& to, const NotifierConfig& config);

}  // namespace notifier
