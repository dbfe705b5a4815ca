/*
 * Plays a power cut by standing between the code under test and the system calls. The constructor
 * puts the Hooks functions into the call table; those that change a file ask allow() first,
 * forward to the saved real calls and record what happened in nodes_ (contents and unsynced
 * changes) and names_ (which file a path holds). A sync moves recorded changes into the durable
 * state, and crash() rebuilds the files from that state plus the changes it chooses to keep.
 * sweep_power_cuts repeats the whole cycle over a range of cut points.
 */
#include "tests/support/power_loss.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace testing_support {
namespace {

// The live PowerLoss. The table holds plain function pointers, which can't carry an object, so the
// hooks find it here.
PowerLoss* g_sim = nullptr;

using Bytes = std::vector<uint8_t>;

// The content of the regular file at `path` (not following a link), read
// with the C library: the simulator's own look is no event.
Bytes read_content(const std::string& path) {
  Bytes bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return bytes;
  uint8_t buf[65536];
  off_t at = 0;
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
    bytes.insert(bytes.end(), buf, buf + n);
    at += n;
  }
  ::close(fd);
  return bytes;
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// The path with its directory resolved (the directories may be links; the
// last component is kept as given).
std::string canonical(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return real_path(".") + "/" + path;
  return real_path(slash == 0 ? "/" : path.substr(0, slash)) + path.substr(slash);
}

// The result must be spelled as real_path spells a directory, because directory_synced compares
// the two as strings.
std::string directory_of(const std::string& canonical_path) {
  const size_t slash = canonical_path.rfind('/');
  return slash == 0 ? "/" : canonical_path.substr(0, slash);
}

std::string leaf_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// pwrite may take fewer bytes than asked, so the loop goes on from where the last call ended.
bool write_all(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

struct PowerLoss::Hooks {
  static int open(const char* path, int flags, mode_t mode) {
    PowerLoss& s = *g_sim;
    struct stat before {};
    const bool existed = ::lstat(path, &before) == 0;
    const bool regular = existed && S_ISREG(before.st_mode);
    const bool creates = (flags & O_CREAT) != 0 && !existed;
    const bool truncates = (flags & O_TRUNC) != 0 && regular && (flags & O_ACCMODE) != O_RDONLY;
    Bytes content;
    // The old content must be read before the real open, which may truncate it. A file already
    // known has its state in its node, so it isn't read again.
    if (regular && s.inodes_.count({before.st_dev, before.st_ino}) == 0) content = read_content(path);
    // Refused before the real call, so that after the stop the file is neither created nor
    // emptied.
    if ((creates || truncates) && !s.allow()) return -1;
    const int fd = s.real_.open(path, flags, mode);
    if (fd < 0) return fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fd;
    if (S_ISDIR(st.st_mode)) {
      s.directories_[fd] = real_path(path);
      return fd;
    }
    if (!S_ISREG(st.st_mode)) return fd;
    const std::string name = canonical(path);
    const int id = s.node_for(st.st_dev, st.st_ino, st.st_mode & 07777, name, content, existed);
    s.fds_[fd] = id;
    // The truncation is only pending: until the file is synced, a crash may bring the old content
    // back.
    if (truncates) s.nodes_[size_t(id)].pending.push_back({true, 0, {}});
    return fd;
  }

  // Not an event, and not a sync: the node keeps its pending changes. The descriptor is forgotten
  // because the system may give its number to another file.
  static int close(int fd) {
    g_sim->fds_.erase(fd);
    g_sim->directories_.erase(fd);
    return g_sim->real_.close(fd);
  }

  static ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    PowerLoss& s = *g_sim;
    const int id = s.node_of_fd(fd);
    if (id < 0) return s.real_.pwrite(fd, buf, count, offset);
    if (!s.allow()) return -1;
    const ssize_t n = s.real_.pwrite(fd, buf, count, offset);
    // Only the bytes really written are recorded: a call for 300 that returns 100 leaves a change
    // of 100 bytes.
    if (n > 0) {
      const uint8_t* bytes = static_cast<const uint8_t*>(buf);
      s.nodes_[size_t(id)].pending.push_back({false, offset, Bytes(bytes, bytes + n)});
    }
    return n;
  }

  static int ftruncate(int fd, off_t length) {
    PowerLoss& s = *g_sim;
    const int id = s.node_of_fd(fd);
    if (id < 0) return s.real_.ftruncate(fd, length);
    if (!s.allow()) return -1;
    const int rc = s.real_.ftruncate(fd, length);
    if (rc == 0) s.nodes_[size_t(id)].pending.push_back({true, length, {}});
    return rc;
  }

  // Shared by fdatasync and fsync, with `call` the real one. A known directory descriptor settles
  // names, a regular file's settles content. The durable state moves only after the real call
  // succeeded; a failed sync leaves the changes pending.
  static int sync(int fd, int (*call)(int)) {
    PowerLoss& s = *g_sim;
    const auto dir = s.directories_.find(fd);
    const int id = dir == s.directories_.end() ? s.node_of_fd(fd) : -1;
    if (!s.allow()) return -1;
    const int rc = call(fd);
    if (rc != 0) return rc;
    if (dir != s.directories_.end()) {
      s.directory_synced(dir->second);
    } else if (id >= 0) {
      s.synced(id);
    }
    return rc;
  }
  static int fdatasync(int fd) { return sync(fd, g_sim->real_.fdatasync); }
  static int fsync(int fd) { return sync(fd, g_sim->real_.fsync); }

  static int unlink(const char* path) {
    PowerLoss& s = *g_sim;
    struct stat st {};
    int id = -1;
    const std::string name = canonical(path);
    if (::lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
      // A file not seen before is adopted while it can still be read, so that crash() can restore
      // it if the removal is lost.
      const auto known = s.inodes_.find({st.st_dev, st.st_ino});
      id = known != s.inodes_.end()
               ? known->second
               : s.node_for(st.st_dev, st.st_ino, st.st_mode & 07777, name, read_content(path), true);
    }
    if (!s.allow()) return -1;
    const int rc = s.real_.unlink(path);
    if (rc == 0 && id >= 0) {
      Node& node = s.nodes_[size_t(id)];
      Name& entry = s.names_[name];
      // Only `now` is cleared. `durable` still names the file until its directory is synced.
      if (entry.now == id) entry.now = -1;
      node.linked = false;
      // The system may reuse the inode number for a new file, which must then get a node of its
      // own. Open descriptors still lead to the old node through fds_.
      s.inodes_.erase({node.dev, node.ino});
    }
    return rc;
  }

  static int fchmod(int fd, mode_t mode) {
    PowerLoss& s = *g_sim;
    const int id = s.node_of_fd(fd);
    if (!s.allow()) return -1;
    const int rc = s.real_.fchmod(fd, mode);
    // Kept at once, with nothing pending; crash() uses it when it has to create the file again.
    if (rc == 0 && id >= 0) s.nodes_[size_t(id)].mode = mode & 07777;
    return rc;
  }

  static int fchown(int fd, uid_t owner, gid_t group) {
    if (!g_sim->allow()) return -1;
    return g_sim->real_.fchown(fd, owner, group);
  }
};

// override_ is declared before real_, so it is already built when real() is called here. g_sim
// must be set before the table entries change, since the hooks use it unchecked.
PowerLoss::PowerLoss(NewNames names) : real_(override_.real()), new_names_(names) {
  if (g_sim != nullptr) {
    std::fprintf(stderr, "a second PowerLoss while one is alive\n");
    std::abort();
  }
  g_sim = this;
  platform::Syscalls& t = override_.table();
  t.open = Hooks::open;
  t.close = Hooks::close;
  t.pwrite = Hooks::pwrite;
  t.ftruncate = Hooks::ftruncate;
  t.fdatasync = Hooks::fdatasync;
  t.fsync = Hooks::fsync;
  t.unlink = Hooks::unlink;
  t.fchmod = Hooks::fchmod;
  t.fchown = Hooks::fchown;
}

PowerLoss::~PowerLoss() { g_sim = nullptr; }

void PowerLoss::stop_after(long events) { stop_at_ = events; }

bool PowerLoss::allow() {
  // With stop_at_ 3, three events pass and the fourth finds events_ at 3. A refused event isn't
  // counted, so the later ones are refused too.
  if (stop_at_ >= 0 && events_ >= stop_at_) {
    stopped_ = true;
    errno = EIO;
    return false;
  }
  ++events_;
  return true;
}

int PowerLoss::node_for(dev_t dev, ino_t ino, mode_t mode, const std::string& path,
                        const Bytes& content, bool existed) {
  const auto known = inodes_.find({dev, ino});
  // A known inode keeps its node; the path and content passed in are then ignored.
  if (known != inodes_.end()) return known->second;
  const int id = static_cast<int>(nodes_.size());
  Node node;
  node.path = path;
  node.mode = mode;
  node.dev = dev;
  node.ino = ino;
  if (existed) node.durable = content;  // what was there before is on disk
  nodes_.push_back(std::move(node));
  inodes_[{dev, ino}] = id;
  const auto entry = names_.find(path);
  if (entry == names_.end()) {
    // A file that was there before is durable under its name. A new one starts as {-1, id}, so its
    // creation can be lost.
    names_[path] = Name{existed ? id : -1, id};
  } else {
    // The durable side stays: when node 4 is removed and node 7 created under the same name, the
    // entry is {4, 7} until a sync settles it.
    entry->second.now = id;
  }
  return id;
}

// Tries the descriptor first, then the inode, and adopts the file last. A node found is cached in
// fds_, which close() must clear.
int PowerLoss::node_of_fd(int fd) {
  const auto known = fds_.find(fd);
  if (known != fds_.end()) return known->second;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const auto by_inode = inodes_.find({st.st_dev, st.st_ino});
  if (by_inode != inodes_.end()) return fds_[fd] = by_inode->second;
  // Opened before the PowerLoss began: its name through /proc, its content
  // as it stands (taken as synced).
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return -1;
  const std::string path(target, size_t(n));
  Bytes content;
  {
    // Opened anew because `fd` itself may be write-only.
    const int copy = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
    if (copy >= 0) {
      uint8_t buf[65536];
      off_t at = 0;
      ssize_t got;
      while ((got = ::pread(copy, buf, sizeof buf, at)) > 0) {
        content.insert(content.end(), buf, buf + got);
        at += got;
      }
      ::close(copy);
    }
  }
  return fds_[fd] = node_for(st.st_dev, st.st_ino, st.st_mode & 07777, path, content, true);
}

// `keep` is how many bytes of the change take effect: 0 for none, SIZE_MAX for all. A truncation
// can't be split, so any other value than 0 applies it whole.
PowerLoss::Bytes PowerLoss::apply(Bytes content, const Change& change, size_t keep) {
  if (keep == 0) return content;
  if (change.truncate) {
    content.resize(size_t(change.offset));
    return content;
  }
  const size_t bytes = keep < change.data.size() ? keep : change.data.size();
  const size_t end = size_t(change.offset) + bytes;
  // A write past the end leaves zeros in the gap: 4 bytes at offset 20 on 10 bytes of content give
  // 24 bytes.
  if (content.size() < end) content.resize(end);
  std::copy(change.data.begin(), change.data.begin() + long(bytes), content.begin() + change.offset);
  return content;
}

void PowerLoss::synced(int id) {
  Node& node = nodes_[size_t(id)];
  // Replayed in the order made, since a later change may overwrite an earlier one.
  for (const Change& change : node.pending) node.durable = apply(node.durable, change, SIZE_MAX);
  node.pending.clear();
  if (new_names_ == NewNames::durable_with_file_sync && node.linked) {
    Name& entry = names_[node.path];
    // The name may have passed to another file since, and then this sync says nothing about it.
    if (entry.now == id) entry.durable = id;
  }
}

void PowerLoss::directory_synced(const std::string& dir) {
  for (auto& [path, entry] : names_) {
    // Settles removals as well as creations: {4, -1} becomes {-1, -1}. Names in subdirectories
    // don't match and stay as they are.
    if (directory_of(path) == dir) entry.durable = entry.now;
  }
}

std::string PowerLoss::crash(Crash how) {
  stopped_ = true;
  // Later events are refused from here on, even if no stop was set.
  stop_at_ = events_;
  std::mt19937 rng(how.seed);
  // The same seed and the same recorded state give the same choices, so a failing case can be
  // repeated. drop_all draws no numbers.
  auto coin = [&] { return how.kind != Crash::Kind::drop_all && (rng() & 1) != 0; };

  // Which file each name holds after the cut.
  std::vector<std::pair<std::string, int>> chosen;
  std::string report;
  for (const auto& [path, entry] : names_) {
    int node = entry.now;
    if (entry.durable != entry.now) {
      // For {-1, 5} losing the toss removes the new file; for {5, -1} it brings the removed one
      // back.
      node = coin() ? entry.now : entry.durable;
      if (node != entry.now) {
        report += leaf_of(path) + (entry.now < 0 ? ": removal lost; " : ": creation lost; ");
      }
    }
    chosen.emplace_back(path, node);
  }

  // The write to tear, among those of the files that survive.
  std::pair<int, size_t> torn{-1, 0};
  if (how.kind == Crash::Kind::tear) {
    std::vector<std::pair<int, size_t>> writes;
    for (const auto& [path, node] : chosen) {
      if (node < 0) continue;
      const std::vector<Change>& pending = nodes_[size_t(node)].pending;
      for (size_t i = 0; i < pending.size(); ++i) {
        // A truncation has no bytes to cut, and a write needs at least two to leave a part that is
        // neither empty nor whole.
        if (!pending[i].truncate && pending[i].data.size() >= 2) writes.emplace_back(node, i);
      }
    }
    // With no candidate, torn stays {-1, 0}, which matches no surviving file, and the crash acts
    // as keep_some.
    if (!writes.empty()) torn = writes[rng() % writes.size()];
  }

  // The calls in this loop go straight to the system, because the table now refuses changes.
  for (const auto& [path, node] : chosen) {
    const char* name = path.c_str();
    struct stat st {};
    const bool present = ::lstat(name, &st) == 0 && S_ISREG(st.st_mode);
    if (node < 0) {
      if (present) ::unlink(name);
      continue;
    }
    const Node& file = nodes_[size_t(node)];
    // The same file still under its name (an inode number alone may have been
    // reused for a file made after this one was removed).
    const bool in_place = present && file.linked && st.st_dev == file.dev && st.st_ino == file.ino;
    if (in_place && file.pending.empty()) continue;
    // Starts from the synced content, not from what the file holds now, and adds the kept changes
    // in order.
    Bytes content = file.durable;
    size_t kept = 0;
    for (size_t i = 0; i < file.pending.size(); ++i) {
      const Change& change = file.pending[i];
      size_t keep = coin() ? SIZE_MAX : 0;
      if (torn.first == node && torn.second == i) {
        // For a write of 5 bytes, rng() % 4 is 0 to 3, so 1 to 4 bytes are kept. This replaces the
        // toss above.
        keep = 1 + rng() % (change.data.size() - 1);
        report += leaf_of(path) + ": write of " + std::to_string(change.data.size()) +
                  " bytes at " + std::to_string(change.offset) + " torn after " +
                  std::to_string(keep) + "; ";
      }
      if (keep != 0) ++kept;
      content = apply(std::move(content), change, keep);
    }
    if (!file.pending.empty()) {
      report += leaf_of(path) + ": kept " + std::to_string(kept) + " of " +
                std::to_string(file.pending.size()) + " unsynced changes; ";
    }
    int fd;
    if (in_place) {
      fd = ::open(name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    } else {
      if (present) ::unlink(name);
      fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file.mode);
      // The umask may have taken bits from the mode given to open, so it is set again.
      if (fd >= 0) ::fchmod(fd, file.mode);
    }
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || !write_all(fd, content)) {
      report += leaf_of(path) + ": COULD NOT BE PUT BACK; ";
    }
    if (fd >= 0) ::close(fd);
  }
  return report.empty() ? "nothing unsynced" : report;
}

void sweep_power_cuts(long events, long last, const std::function<void()>& prepare,
                      const std::function<void(long k)>& run,
                      const std::function<void(long k)>& check) {
  for (long k = 0; k <= last; ++k) {
    for (const Crash how : {Crash::drop_all(), Crash::keep_some(static_cast<uint32_t>(k)),
                            Crash::tear(static_cast<uint32_t>(k))}) {
      SCOPED_TRACE(testing::Message() << "cut after event " << k << " of " << events
                                      << ", crash kind " << static_cast<int>(how.kind));
      prepare();
      std::string crashed;
      {
        // The inner scope ends the PowerLoss before check() runs, so the checks work without the
        // simulator. crash() has to come before that end.
        PowerLoss sim;
        sim.stop_after(k);
        run(k);
        crashed = sim.crash(how);
      }
      SCOPED_TRACE(crashed);
      check(k);
    }
  }
}

}  // namespace testing_support
