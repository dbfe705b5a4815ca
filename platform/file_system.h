// Which file system a path lies on, for the commands that must not share a
// base across hosts.
//
// On a network file system the locking protocol (platform/file.h) does not
// hold: the Linux NFS client emulates flock(2) with whole-file byte-range
// locks, which then conflict with the byte-range locks of the same and of
// other programs (an exclusive flock even needs a descriptor open for
// writing), and programs on other hosts see other locks or none. A mount
// that keeps every lock on this host (NFS's local_lock=all) behaves as a
// local file system does for the programs of this host.
#pragma once

#include <string>

namespace platform {

// The name of the network file system that `path` (an existing file or
// directory) lies on: "NFS", "SMB", "CIFS", "SMB2", "Ceph", "FUSE", "9P",
// "AFS", "Coda", "OCFS2" or "GFS2" (file systems that other hosts may
// have open too); null for any other file system, and when the path can't
// be looked at (statfs fails).
const char* network_file_system(const std::string& path);

// Whether the mount that holds `path` keeps its locks on this host: an NFS
// mount with the option local_lock=all (looked up in /proc/self/mountinfo
// by the path's device). False when the mount can't be found.
bool locks_stay_on_this_host(const std::string& path);

// For a command about to write the base whose files lie in `directory`:
// the one sentence that refuses a network file system whose locks do not
// stay on this host, naming its type; empty when the directory may be used
// (a local file system, or a mount that keeps its locks local).
std::string network_lock_refusal(const std::string& directory);

}  // namespace platform
