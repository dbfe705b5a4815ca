// The library's setting that turns its syncs off (for bulk work), as the
// benchmarks use it: the deliveries and the whole job are measured with the
// syncs off against the plain floor, and with them on against the durable
// floor.
#pragma once

namespace bench {

// Whether the library has the setting.
bool sync_setting_exists();

// Turns the library's syncs on or off for what this process posts from now
// on; no effect when the setting does not exist.
void set_library_syncs(bool on);

}  // namespace bench
