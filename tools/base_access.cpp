#include "tools/base_access.h"

#include <cerrno>

#include "platform/file.h"
#include "platform/file_system.h"
#include "tools/text.h"

namespace mbtool {

using msgbase::BaseFile;

bool base_path_from(const std::string& arg, std::string& base) {
  base = arg;
  static const char* const kExtensions[] = {".shd", ".sdt", ".sid", ".sda", ".sha", ".sch"};
  if (base.size() > 4) {
    std::string tail = base.substr(base.size() - 4);
    for (char& c : tail) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const char* ext : kExtensions) {
      if (tail == ext) {
        base.resize(base.size() - 4);
        break;
      }
    }
  }
  return !base.empty() && base.back() != '/';
}

std::string file_name(const std::string& base, BaseFile file) {
  return msgbase::base_file_name(base, file);
}

std::string short_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool refused_on_network(const std::string& doing, const std::string& base_path) {
  const std::string why = platform::network_lock_refusal(msgbase::base_directory(base_path));
  if (why.empty()) return false;
  report_error("can't " + doing + " " + base_path + ": " + why);
  return true;
}

bool open_existing_base(msgbase::OpenBase& base) {
  for (BaseFile file : {BaseFile::shd, BaseFile::sdt, BaseFile::sid}) {
    const std::string name = file_name(base.path, file);
    if (platform::stat_size(name) < 0) {
      base.failure = msgbase::Failure::with_error(msgbase::Step::open_file, name, ENOENT);
      return false;
    }
  }
  return msgbase::base_open(base, kTimeout) == msgbase::OPEN_OK;
}

bool open_base_read_only(msgbase::OpenBase& base) {
  return msgbase::base_open_read_only(base, kTimeout) == msgbase::OPEN_OK;
}

bool read_status_briefly(msgbase::OpenBase& base, msgbase::BaseStatus& status) {
  if (msgbase::base_lock_status(base, kTimeout) != msgbase::LOCK_OK) return false;
  const bool read = msgbase::base_read_status(base, status) == msgbase::STATUS_OK;
  const msgbase::Failure failure = base.failure;
  msgbase::base_unlock_status(base);
  if (!read) base.failure = failure;
  return read;
}

}  // namespace mbtool
