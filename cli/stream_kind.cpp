/*
 * Classifies a descriptor by asking the system: isatty for a terminal, fstat compared with
 * JOURNAL_STREAM for the journal.
 */
#include "cli/stream_kind.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace cli {

bool is_terminal(int fd) {
  return fd >= 0 && ::isatty(fd) == 1;
}

bool is_journal(int fd) {
  const char* journal = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  // "8:123" converts two items; "8:123x" also fills `rest`, making three, and is refused.
  if (journal == nullptr || std::sscanf(journal, "%llu:%llu%c", &device, &inode, &rest) != 2) {
    return false;
  }
  struct stat st {};
  // Inode numbers are unique only within a device, so both must match.
  return fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace cli
