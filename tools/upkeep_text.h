// What the upkeep commands (check, repair, backup, purge, pack) print of
// the library's results (msgbase/upkeep.h) alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/upkeep.h"
#include "tools/base_access.h"

namespace mbtool {

// The options every upkeep operation takes from mbtool: its wait of
// kTimeout seconds, no progress callback.
template <typename Options>
Options upkeep_options() {
  Options options;
  options.timeout = kTimeout;
  return options;
}

// Prints why purge or pack (`verb`) did not run on `path`, as the result
// says (code, failure, refusal, damage, what became of the journal), and
// returns the exit status, 1:
//   "can't VERB P: <describe>" (naming repair when it stopped mid-switch,
//   else followed by `discarded`),
//   "can't VERB P: out of memory", "can't VERB P: <refusal>", or the damage,
//   one "damage: " line each, and "won't VERB P: it is damaged (...)".
int rewrite_not_done(const std::string& verb, const std::string& path, int16_t code,
                     const msgbase::Failure& failure, const std::string& refusal,
                     const std::vector<msgbase::CheckItem>& damage, bool mid_switch,
                     const std::string& discarded);

// The sentences of `items` of `kind`.
std::vector<std::string> sentences(const std::vector<msgbase::CheckItem>& items,
                                   msgbase::CheckKind kind);

}  // namespace mbtool
