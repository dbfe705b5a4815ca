/*
 * Skips syncs by pointing two entries of the platform's call table at a stub that reports success,
 * until the saved entries are put back.
 */
#include "bench/support/syncs.h"

#include "platform/syscalls.h"

namespace bench {
namespace {

bool g_on = true;
platform::Syscalls* g_real = nullptr;  // the table's sync entries while they are skipped

int skipped_sync(int) {
  return 0;
}

}  // namespace

bool sync_setting_exists() {
  return true;
}

void set_library_syncs(bool on) {
  g_on = on;
  platform::Syscalls& table = platform::syscalls();
  static platform::Syscalls real;
  // Without the null test, a second off in a row would save the stubs as the real calls.
  if (!on && g_real == nullptr) {
    real = table;
    g_real = &real;
    table.fdatasync = skipped_sync;
    table.fsync = skipped_sync;
  } else if (on && g_real != nullptr) {
    // Restoring just these two keeps changes made to other entries meanwhile.
    table.fdatasync = g_real->fdatasync;
    table.fsync = g_real->fsync;
    g_real = nullptr;
  }
}

bool library_syncs() {
  return g_on;
}

}  // namespace bench
