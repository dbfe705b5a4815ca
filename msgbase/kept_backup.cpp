// Kept backups: copies of a base in one directory, named by their time, of
// which the oldest beyond a count are removed once a new one checks clean.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "msgbase/copies.h"
#include "msgbase/maintenance.h"
#include "msgbase/upkeep.h"
#include "platform/file.h"

namespace msgbase::upkeep {
namespace {

using msgbase::BaseFile;
using msgbase::Failure;
using msgbase::Step;

const char* const kCopyExtensions[] = {"SHD", "SDT", "SID", "SDA", "SHA", "SCH", "ORG"};

bool digits(const std::string& text, size_t from, size_t count) {
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The copy a directory entry belongs to: its name without the extension
// when it is exactly NAME-YYYYMMDD-HHMMSSZ.EXT (EXT one of the copy's), else "".
std::string copy_stem(const std::string& entry, const std::string& base_name) {
  const size_t stem_length = base_name.size() + 17;  // "-YYYYMMDD-HHMMSSZ"
  if (entry.size() != stem_length + 4 || entry.compare(0, base_name.size(), base_name) != 0) {
    return "";
  }
  const size_t at = base_name.size();
  if (entry[at] != '-' || !digits(entry, at + 1, 8) || entry[at + 9] != '-' ||
      !digits(entry, at + 10, 6) || entry[at + 16] != 'Z' || entry[stem_length] != '.') {
    return "";
  }
  const std::string ext = entry.substr(stem_length + 1);
  for (const char* known : kCopyExtensions) {
    if (ext == known) return entry.substr(0, stem_length);
  }
  return "";
}

// The names of the copies of `base_name` in `directory`, sorted. Throws
// StepFailed when the directory can't be read.
std::vector<std::string> copies_in(const std::string& directory, const std::string& base_name) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) throw StepFailed{Failure::with_error(Step::read_file, directory, errno)};
  std::vector<std::string> stems;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string stem = copy_stem(entry->d_name, base_name);
    if (!stem.empty()) stems.push_back(stem);
  }
  ::closedir(dir);
  std::sort(stems.begin(), stems.end());
  stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
  return stems;
}

std::string joined(const std::string& directory, const std::string& name) {
  return directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Removes the files of copy `copy`, its origin last (so that a copy cut
// short in its removal is still known as the base's). "" or what is left.
std::string remove_copy(const std::string& copy) {
  std::string left;
  for (const char* ext : kCopyExtensions) {
    const std::string name = copy + "." + ext;
    if (platform::remove_file(name) == platform::Result::failed &&
        platform::last_error() != ENOENT) {
      left += (left.empty() ? "" : ", ") + describe(Failure::system(Step::remove_file, name));
    }
  }
  return left;
}

// Removes the oldest copies of the base beyond `keep` and names the others.
void prune(const std::string& directory, const std::string& base_name, uint32_t keep,
           KeptBackupResult& result) {
  std::vector<std::string> same;
  for (const std::string& stem : copies_in(directory, base_name)) {
    const std::string copy = joined(directory, stem);
    const std::string origin = copy_origin(copy);
    if (origin == result.origin) {
      same.push_back(copy);
    } else {
      result.others.push_back(
          copy + (origin.empty() ? " (it records no base)" : " (a copy of " + origin + ")"));
    }
  }
  const size_t surplus = keep > 0 && same.size() > keep ? same.size() - keep : 0;
  for (size_t i = 0; i < same.size(); ++i) {
    if (i >= surplus) {
      result.kept.push_back(same[i]);
      continue;
    }
    const std::string left = remove_copy(same[i]);
    if (!left.empty()) {
      result.left += (result.left.empty() ? "" : "; ") + left;
      result.kept.push_back(same[i]);
    } else {
      result.removed.push_back(same[i]);
    }
  }
  if (surplus > 0) platform::sync_directory(directory);
}

}  // namespace
}  // namespace msgbase::upkeep

namespace msgbase {

std::string base_origin(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(base_directory(path).c_str(), resolved) == nullptr) return "";
  const std::string dir = resolved;
  return (dir == "/" ? dir : dir + "/") + upkeep::short_name(path);
}

std::string copy_origin(const std::string& copy) {
  std::ifstream in(upkeep::origin_file(copy), std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || in.eof()) return "";  // no LF: not a whole record
  return line;
}

int16_t kept_copies(const std::string& path, const std::string& directory,
                    std::vector<std::string>& copies, Failure& failure) {
  using namespace upkeep;
  copies.clear();
  return guarded(failure, [&]() -> int16_t {
    const std::string origin = base_origin(path);
    for (const std::string& stem : copies_in(directory, short_name(path))) {
      const std::string copy = joined(directory, stem);
      if (!origin.empty() && copy_origin(copy) == origin) copies.push_back(copy);
    }
    return UPKEEP_OK;
  });
}

int16_t kept_backup(const std::string& path, const std::string& directory,
                    const KeptBackupOptions& given, KeptBackupResult& result) {
  using namespace upkeep;
  const KeptBackupOptions options = sized(given);
  return guarded(result.failure, [&]() -> int16_t {
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) {
      throw StepFailed{Failure::with_error(Step::open_file, directory, errno)};
    }
    if (!S_ISDIR(st.st_mode)) {
      throw StepFailed{Failure::because(Step::open_file, directory, "it is not a directory")};
    }
    result.origin = base_origin(path);
    if (result.origin.empty()) {
      const int error = errno;  // of base_origin's realpath(3)
      throw StepFailed{Failure::with_error(Step::open_file, base_directory(path), error)};
    }
    result.copy = free_stamped_path(joined(directory, short_name(path) + "-"));
    BackupOptions backup;
    backup.timeout = options.timeout;
    backup.progress = options.progress;
    backup.user = options.user;
    const int16_t code = backup_base(path, result.copy, backup, result.backup);
    if (code != UPKEEP_OK && code != UPKEEP_DAMAGED) return code;
    try {
      write_origin(result.copy, result.origin);
    } catch (const StepFailed&) {
      remove_copy(result.copy);  // a copy that records no base is no kept copy
      throw;
    }
    if (code == UPKEEP_OK) prune(directory, short_name(path), options.keep, result);
    if (!result.left.empty()) {
      throw StepFailed{Failure::because(Step::remove_file, directory,
                                        "an old copy could not be removed whole: " + result.left)};
    }
    return code;
  });
}

}  // namespace msgbase
