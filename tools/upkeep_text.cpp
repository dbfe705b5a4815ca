#include "tools/upkeep_text.h"

#include <iostream>

#include "tools/base_access.h"
#include "tools/text.h"

namespace mbtool {

int rewrite_not_done(const std::string& verb, const std::string& path, int16_t code,
                     const msgbase::Failure& failure, const std::string& refusal,
                     const std::vector<msgbase::CheckItem>& damage, bool mid_switch,
                     const std::string& discarded) {
  const std::string cant = "can't " + verb + " " + path + ": ";
  switch (code) {
    case msgbase::UPKEEP_IN_USE:
      report_error(cant + refusal);
      break;
    case msgbase::UPKEEP_DAMAGED:
      for (const msgbase::CheckItem& d : damage) std::cerr << "damage: " << d.sentence << '\n';
      report_error("won't " + verb + " " + path + ": it is damaged (see mbtool check; mbtool " +
                   "repair mends what an interrupted add leaves)");
      break;
    case msgbase::UPKEEP_NO_MEMORY:
      report_error(cant + "out of memory" + discarded);
      break;
    default:
      report_error(cant + msgbase::describe(failure) +
                   (mid_switch ? " (stopped during the switch: run 'mbtool repair " + path +
                                     "' to complete it)"
                               : discarded));
      break;
  }
  return kExitFailed;
}

std::vector<std::string> sentences(const std::vector<msgbase::CheckItem>& items,
                                   msgbase::CheckKind kind) {
  std::vector<std::string> texts;
  for (const msgbase::CheckItem& item : items) {
    if (item.kind == kind) texts.push_back(item.sentence);
  }
  return texts;
}

}  // namespace mbtool
