// The library's setting that turns its syncs off (for bulk work), as the
// benchmarks use it: the deliveries and the whole job are measured with the
// syncs off against the plain floor, and with them on against the durable
// floor.
//
// A delivery takes the setting as the base's sync setting
// (msgbase::OpenBase::sync, post_text_message's `sync`). The notifier
// always syncs and has no such setting, so for the whole job (bench-job)
// the setting off also turns the platform layer's fdatasync and fsync into
// calls that do nothing.
#pragma once

namespace bench {

// Whether the library has the setting.
bool sync_setting_exists();

// Turns the library's syncs on or off for what this process posts from now
// on (see above).
void set_library_syncs(bool on);

// The setting as last set (on at the start).
bool library_syncs();

}  // namespace bench
