// The user a notice goes to, as the scan of USER.DAT found it.
#pragma once

#include <cstdint>
#include <string>

#include "notifier/user_record.h"

namespace notifier {

struct Recipient {
  unsigned long user = 0;    // the user number in full: record number + 1
  uint16_t user_number = 0;  // its low 16 bits, as the message carries it
  std::string alias;         // at most 25 characters; the notice is addressed to it
  std::string real_name;     // at most 25 characters
  Date expiry;
  uint16_t distance = 0;  // days between the expiry date and today
};

}  // namespace notifier
