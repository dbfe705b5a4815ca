/*
 * Turns command-line arguments into base paths, and wraps the library's read-only open and status
 * read so that both wait for kTimeout.
 */
#include "tools/base_access.h"

#include "msgbase/upkeep.h"

namespace mbtool {

using msgbase::BaseFile;

bool base_path_from(const std::string& arg, std::string& base) {
  base = arg;
  static const char* const kExtensions[] = {".shd", ".sdt", ".sid", ".sda", ".sha", ".sch"};
  // A bare ".shd" is kept as a name, since stripping it would leave nothing.
  if (base.size() > 4) {
    std::string tail = base.substr(base.size() - 4);
    for (char& c : tail) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const char* ext : kExtensions) {
      if (tail == ext) {
        base.resize(base.size() - 4);
        // One extension at most goes: "a.shd.SDT" gives "a.shd".
        break;
      }
    }
  }
  // Tested after stripping, so "mail/.shd", now "mail/", is refused too.
  return !base.empty() && base.back() != '/';
}

std::string file_name(const std::string& base, BaseFile file) {
  return msgbase::base_file_name(base, file);
}

std::string short_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool open_base_read_only(msgbase::OpenBase& base) {
  return msgbase::base_open_read_only(base, kTimeout) == msgbase::OPEN_OK;
}

bool read_status_briefly(msgbase::OpenBase& base, msgbase::BaseStatus& status) {
  return msgbase::base_read_status_briefly(base, status, kTimeout);
}

}  // namespace mbtool
