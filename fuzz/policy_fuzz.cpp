// parse_policy over a fuzzed upkeep policy. A policy either comes back
// whole or is refused with a line of the text and a sentence; an accepted
// one names each base once, by a path, and purges wherever it filters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/scratch.h"
#include "msgbase/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzzing::kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  msgbase::Policy policy;
  msgbase::PolicyError error;
  if (!msgbase::parse_policy(text, "/p", policy, error)) {
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    fuzzing::require(error.line >= 0 && static_cast<size_t>(error.line) <= lines,
                     "a refusal names a line of the text");
    fuzzing::require(!error.message.empty(), "a refusal says why");
    fuzzing::require(policy.bases.empty(), "a refused policy is left empty");
    return 0;
  }
  fuzzing::require(!policy.bases.empty(), "an accepted policy names a base");
  for (size_t i = 0; i < policy.bases.size(); ++i) {
    const msgbase::BasePolicy& base = policy.bases[i];
    fuzzing::require(!base.path.empty() && base.path.front() == '/', "a base has a joined path");
    for (size_t j = 0; j < i; ++j) {
      fuzzing::require(policy.bases[j].path != base.path, "a base is named once");
    }
    const bool filters = base.to_key || base.from_key || base.subject || !base.keep_from.empty() ||
                         !base.keep_to.empty() || !base.keep_subject.empty();
    fuzzing::require(!filters || base.purges(), "filters come with a purge rule");
    fuzzing::require(!base.keep_backups || base.backup_dir, "kept copies come with a directory");
    if (base.pack_when && base.pack_when->unit == msgbase::PackWhen::Unit::percent) {
      fuzzing::require(base.pack_when->amount <= 100, "a share is at most 100%");
    }
  }
  return 0;
}
