/*
 * Turns the library's upkeep results into text for the commands: one function reports a purge or
 * pack that did not run on standard error, the other picks check sentences of one kind for the
 * caller to print.
 */
#include "tools/upkeep_text.h"

#include <iostream>

#include "tools/base_access.h"
#include "tools/text.h"

namespace mbtool {

int rewrite_not_done(const std::string& verb, const std::string& path, int16_t code,
                     const msgbase::Failure& failure, const std::string& refusal,
                     const std::vector<msgbase::CheckItem>& damage, bool mid_switch,
                     const std::string& discarded) {
  // With another code, `damage` is ignored and only the closing sentence appears.
  if (code == msgbase::UPKEEP_DAMAGED) {
    for (const msgbase::CheckItem& d : damage) std::cerr << "damage: " << d.sentence << '\n';
  }
  report_error(msgbase::rewrite_not_done_sentence(verb, path, code, failure, refusal, mid_switch,
                                                  discarded));
  return kExitFailed;
}

// Keeps the order of `items`; empty when none match, which BaseReport::left relies on to omit
// "damage".
std::vector<std::string> sentences(const std::vector<msgbase::CheckItem>& items,
                                   msgbase::CheckKind kind) {
  std::vector<std::string> texts;
  for (const msgbase::CheckItem& item : items) {
    if (item.kind == kind) texts.push_back(item.sentence);
  }
  return texts;
}

}  // namespace mbtool
