#include "bench/support/syncs.h"

namespace bench {

bool sync_setting_exists() {
  return false;
}

void set_library_syncs(bool) {}

}  // namespace bench
