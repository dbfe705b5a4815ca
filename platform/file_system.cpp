/*
 * Finds out from the kernel whether file locks in a directory hold between programs.
 * network_lock_refusal first classifies the directory by its statfs type number, then, for NFS
 * alone, searches the mount table for an option that keeps locks on this host. Nothing is cached,
 * so each call asks the kernel again. An empty string is the answer that lets the caller go on.
 */
#include "platform/file_system.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <sstream>
#include <vector>

#include "platform/syscalls.h"

namespace platform {
namespace {

constexpr unsigned long kNfsMagic = 0x6969;

// Whether the comma-separated `options` hold `option` as one of them.
bool has_option(const std::string& options, const std::string& option) {
  std::istringstream in(options);
  std::string one;
  while (std::getline(in, one, ',')) {
    if (one == option) return true;
  }
  return false;
}

}  // namespace

const char* network_file_system(const std::string& path) {
  struct statfs fs {};
  if (syscalls().statfs(path.c_str(), &fs) != 0) return nullptr;
  // Compared as unsigned: where long has 32 bits, a signed f_type would hold 0xFF534D42 as a
  // negative number.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case kNfsMagic:
      return "NFS";
    case 0x517B:
      return "SMB";
    case 0xFF534D42:
      return "CIFS";
    case 0xFE534D42:
      return "SMB2";
    case 0x00C36400:
      return "Ceph";
    case 0x65735546:
      return "FUSE";
    case 0x01021997:
      return "9P";
    case 0x5346414F:
    case 0x6B414653:
      return "AFS";
    case 0x73757245:
      return "Coda";
    case 0x7461636F:
      return "OCFS2";
    case 0x01161970:
      return "GFS2";
  }
  return nullptr;
}

bool locks_stay_on_this_host(const std::string& path) {
  struct stat st {};
  if (syscalls().stat(path.c_str(), &st) != 0) return false;
  const std::string device =
      std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  // A line: id parent major:minor root mount-point options [tags...] -
  // type source super-options. Every mount of one device shares its
  // super-options, where NFS lists local_lock.
  std::istringstream lines(syscalls().mount_info());
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    if (fields.size() < 6 || fields[2] != device) continue;
    std::string super_options;
    // The tags between the options and the lone dash vary in number, so the dash is searched for.
    // In "36 35 0:52 / /mnt rw shared:1 - nfs4 srv:/x rw,local_lock=all" it is field 7, and the
    // super-options are field 10.
    for (size_t i = 6; i < fields.size(); ++i) {
      if (fields[i] != "-") continue;
      if (i + 3 < fields.size()) super_options = fields[i + 3];
      break;
    }
    // Whole options are compared, so local_lock=flock does not count. A line without the option
    // does not end the search, since the device may be mounted more than once.
    if (has_option(fields[5], "local_lock=all") || has_option(super_options, "local_lock=all")) {
      return true;
    }
  }
  return false;
}

std::string network_lock_refusal(const std::string& directory) {
  const char* type = network_file_system(directory);
  if (type == nullptr) return "";
  const bool nfs = std::string(type) == "NFS";
  if (nfs && locks_stay_on_this_host(directory)) return "";
  return directory + " lies on a network file system (" + type +
         "), where the locks that keep the BBS and other programs from each other's changes "
         "do not hold; use a base on a local file system" +
         (nfs ? " (or, when only this host uses the base, mount it with local_lock=all)" : "");
}

}  // namespace platform
