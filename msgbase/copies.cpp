/*
 * Copies the files of a message base byte for byte to another path, records where the copy came
 * from, and takes a partial copy away again. The target can be a path from free_stamped_path,
 * which is unused when it is returned. copy_base_files has to run before write_origin, because the
 * origin file takes its permissions from the copy's P.SHD. Failures in these steps travel as
 * StepFailed, while remove_written returns text to add to a message and takes the list that
 * copy_base_files filled.
 */
#include "msgbase/copies.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "msgbase/maintenance.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/syscalls.h"

namespace msgbase::upkeep {

using msgbase::BaseFile;
using msgbase::Failure;
using msgbase::Step;

namespace {

// The order matters to callers: existing_base_file reports the first hit in it, and
// copy_base_files creates files in it.
const BaseFile kFiles[] = {BaseFile::shd, BaseFile::sdt, BaseFile::sid,
                           BaseFile::sda, BaseFile::sha, BaseFile::sch};

// `ms` must stay below 1000, since all of it goes into the nanoseconds field, which has to be
// under one second: 100 gives 100000000.
void pause_ms(long ms) {
  const timespec pause{0, ms * 1000000L};
  platform::syscalls().nanosleep(&pause, nullptr);
}

}  // namespace

std::string utc_stamp(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm utc{};
  gmtime_r(&t, &utc);
  // The fields have fixed widths, so stamps of four-digit years sort by time as plain text: 86400
  // gives "19700102-000000Z".
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string free_stamped_path(const std::string& prefix) {
  constexpr int kPauses = 50;  // of 100 ms: five seconds
  std::string path;
  for (int pause = 0; pause <= kPauses; ++pause) {
    // The clock is read again on each turn, so the name changes once the second has passed.
    path = prefix + utc_stamp(platform::now());
    struct stat st {};
    if (existing_base_file(path).empty() && ::lstat(origin_file(path).c_str(), &st) != 0) {
      return path;
    }
    pause_ms(100);
  }
  throw StepFailed{Failure::because(Step::open_file, path,
                                    "a copy of that name is there and the clock does not move on")};
}

std::string origin_file(const std::string& copy) {
  return copy + ".ORG";
}

void write_origin(const std::string& copy, const std::string& origin) {
  const std::string name = origin_file(copy);
  const std::string reference = file_name(copy, BaseFile::shd);
  platform::Result why;
  bool created = false;
  platform::Descriptor fd(
      platform::open_shared(name, platform::Access::read_write, platform::Share::deny_none,
                            platform::Create::yes_private, &why, &reference, &created));
  const std::string text = origin + "\n";
  // Cutting first keeps the tail of a longer old text from surviving. The chain stops at the first
  // failure, which leaves that call's error as the last one.
  const bool written = fd.valid() && platform::truncate_file(fd.get(), 0) == platform::Result::ok &&
                       platform::write_at(fd.get(), text.data(), text.size(), 0) ==
                           static_cast<ssize_t>(text.size()) &&
                       platform::sync_data(fd.get()) == 0 && platform::sync_entry_of(name) == 0;
  if (!written) {
    // Built before the removal below, whose own system calls could replace the error being
    // reported.
    const Failure why_not = Failure::system(fd.valid() ? Step::write_file : Step::open_file, name);
    // An origin file that was there before this call is not deleted.
    if (created) platform::remove_file(name);
    throw StepFailed{why_not};
  }
}

bool same_base_file(const std::string& a, const std::string& b) {
  struct stat one {
  }, other{};
  // Device and inode together identify a file, so two paths that meet through a link count as one
  // base. If either P.SHD can't be examined, the answer is false.
  return ::stat(file_name(a, BaseFile::shd).c_str(), &one) == 0 &&
         ::stat(file_name(b, BaseFile::shd).c_str(), &other) == 0 && one.st_dev == other.st_dev &&
         one.st_ino == other.st_ino;
}

std::string existing_base_file(const std::string& path) {
  for (BaseFile file : kFiles) {
    const std::string name = file_name(path, file);
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) return name;
  }
  return "";
}

uint64_t copy_base_files(const std::string& from, const std::string& to,
                         std::vector<std::string>& written) {
  std::vector<uint8_t> buffer;
  uint64_t total = 0;
  for (BaseFile file : kFiles) {
    const std::string source = file_name(from, file);
    platform::Descriptor in(platform::open_no_link_read(source));
    if (!in.valid()) {
      if (platform::last_error() == ENOENT) continue;
      throw StepFailed{Failure::system(Step::open_file, source)};
    }
    const int64_t length = platform::file_length(in.get());
    if (length < 0) throw StepFailed{Failure::system(Step::measure_file, source)};
    // Listed before the file is made, so a failure while creating or filling it still leaves the
    // name for remove_written, which accepts a missing file.
    written.push_back(file_name(to, file));
    JournalWriter out(file_name(to, file), source, file);
    std::vector<uint8_t> piece(1 << 20);
    // The length was measured once, so bytes added to the source later are not copied. A file of
    // 2.5 MiB goes in pieces of 1, 1 and 0.5 MiB; an empty one skips the loop.
    for (uint64_t at = 0; at < static_cast<uint64_t>(length);) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), length - at));
      read_exactly(in.get(), source, piece.data(), n, at);
      out.append(piece.data(), n);
      at += n;
    }
    out.finish();
    total += static_cast<uint64_t>(length);
  }
  if (!written.empty() && platform::sync_entry_of(written.front()) != 0) {
    throw StepFailed{Failure::system(Step::sync_file, written.front())};
  }
  return total;
}

std::string remove_written(const std::vector<std::string>& names, const std::string& what) {
  if (names.empty()) return "";
  std::string left;
  for (const std::string& name : names) {
    // One failed removal does not stop the others; the names that stay are gathered for the
    // command in the note.
    if (platform::remove_file(name) != platform::Result::ok && platform::last_error() != ENOENT) {
      left += " " + name;
    }
  }
  platform::sync_entry_of(names.front());
  if (!left.empty()) return " (the " + what + " is left: remove it with 'rm -f" + left + "')";
  return " (the " + what + " was removed)";
}

}  // namespace msgbase::upkeep
