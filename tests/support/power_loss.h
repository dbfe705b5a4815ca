// A power cut, played through the platform layer's system-call table.
//
// While a PowerLoss is alive it watches every call of the table that changes
// a file: pwrite, ftruncate, an open that creates or truncates, unlink,
// fdatasync and fsync, fchmod and fchown. These are its "events", counted
// from 1. It remembers, for every regular file, what is on stable storage
// and every write and truncation made since the file's last sync; and, for
// every name, which file the directory holds on stable storage.
//
// What it models (the rules a POSIX file system promises, no more):
//   - A file's data reach stable storage when fdatasync or fsync on the file
//     returns: everything written to it before the call.
//   - A name created or removed reaches stable storage when fsync on its
//     directory (platform::sync_directory) returns. With
//     NewNames::durable_with_file_sync a new name is also made durable by a
//     sync of the file itself (as journalling file systems do in practice).
//   - What was on disk when the PowerLoss began is on stable storage.
//   - Mode and owner changes are kept (not modelled as lost).
//   - Symbolic links, directories and other non-regular files are not
//     tracked.
//
// At the chosen point the machine stops: the event after the `n`-th fails
// with EIO without reaching the disk, and so does every later one (reads
// and opens that change nothing still work, as the program would run on
// briefly before the power is gone). crash() then puts every file back to
// what stable storage holds, as the disk may leave it:
//   Crash::drop_all()    every write, truncation, creation and removal made
//                        since its sync is lost;
//   Crash::keep_some(s)  each of them is kept or lost at random (seed s),
//                        independently, in any combination (a disk may
//                        reorder writes);
//   Crash::tear(s)       as keep_some, and one write, chosen at random, is
//                        kept only in part: a prefix of 1 to n-1 of its n
//                        bytes.
// A file whose creation is lost is removed; a file whose removal is lost
// comes back with its synced content; a created file whose name survives but
// whose data were never synced is there, empty or with whatever writes the
// crash kept.
//
// Typical sweep:
//   long events;
//   { PowerLoss dry; run(); events = dry.events(); }
//   for (long k = 0; k <= events; ++k) {
//     make_fixture();
//     PowerLoss sim;
//     sim.stop_after(k);
//     const bool reported = run();      // what the operation told its caller
//     close_everything();               // closes still fail to write: stopped
//     SCOPED_TRACE(sim.crash(Crash::tear(k)));
//     check_files(reported);            // the state after the power came back
//   }
//
// Only one PowerLoss may be alive at a time. It forwards to the table as it
// found it, so a fault injector set up before it keeps working underneath;
// the destructor puts that table back. Files must be opened after the
// PowerLoss began for its writes to be tracked by name; descriptors opened
// before are adopted on their first change, named through /proc/self/fd.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/syscalls.h"
#include "tests/support/faults.h"

namespace testing_support {

struct Crash {
  enum class Kind { drop_all, keep_some, tear };
  Kind kind = Kind::drop_all;
  uint32_t seed = 0;

  static Crash drop_all() { return {Kind::drop_all, 0}; }
  static Crash keep_some(uint32_t seed) { return {Kind::keep_some, seed}; }
  static Crash tear(uint32_t seed) { return {Kind::tear, seed}; }
};

// When a newly created name is on stable storage.
enum class NewNames {
  need_directory_sync,     // only after fsync of its directory
  durable_with_file_sync,  // also after fdatasync or fsync of the file
};

class PowerLoss {
 public:
  explicit PowerLoss(NewNames names = NewNames::need_directory_sync);
  ~PowerLoss();
  PowerLoss(const PowerLoss&) = delete;
  PowerLoss& operator=(const PowerLoss&) = delete;

  // The machine stops after `events` events, counted from the start of the
  // PowerLoss: events 1 to `events` happen, event `events` + 1 and all later
  // ones fail with EIO. 0 stops before the first change; a negative value
  // (the default) never stops.
  void stop_after(long events);
  // Stops the machine at once.
  void stop_now() { stop_after(events_); }

  // Events that reached the disk so far.
  long events() const { return events_; }
  // Whether an event was refused because the machine had stopped.
  bool stopped() const { return stopped_; }

  // Puts the files back as the disk leaves them after the cut (see above)
  // and returns what it did, for a trace. The machine stays stopped: any
  // later change through the table fails with EIO until the PowerLoss goes.
  std::string crash(Crash how);

  // The table entries the PowerLoss forwards to.
  const platform::Syscalls& real() const { return real_; }

  struct Hooks;  // the table entries (power_loss.cpp)

 private:
  friend struct Hooks;
  using Bytes = std::vector<uint8_t>;
  struct Change {
    bool truncate = false;
    int64_t offset = 0;  // for a truncation, the new length
    Bytes data;
  };
  struct Node {  // one regular file (an inode)
    std::string path;
    Bytes durable;  // its content on stable storage
    std::vector<Change> pending;
    mode_t mode = 0644;
    dev_t dev = 0;
    ino_t ino = 0;
    bool linked = true;  // the path still names it
  };
  struct Name {  // one path: which node the directory holds (-1: none)
    int durable = -1;
    int now = -1;
  };

  // True when the event may happen (counted); false, errno EIO, when the
  // machine has stopped.
  bool allow();
  // The node of a regular file by its inode, made on first sight with
  // `content` as what is on stable storage.
  int node_for(dev_t dev, ino_t ino, mode_t mode, const std::string& path, const Bytes& content,
               bool existed);
  int node_of_fd(int fd);  // -1 when `fd` is not a regular file
  void synced(int node);
  void directory_synced(const std::string& dir);
  static Bytes apply(Bytes content, const Change& change, size_t keep);

  testing_support::SyscallOverride override_;  // puts the table back; one at a time
  platform::Syscalls real_;
  NewNames new_names_;
  long events_ = 0;
  long stop_at_ = -1;
  bool stopped_ = false;
  std::vector<Node> nodes_;
  std::map<std::string, Name> names_;
  std::map<std::pair<dev_t, ino_t>, int> inodes_;
  std::map<int, int> fds_;                 // descriptor → node
  std::map<int, std::string> directories_;  // descriptor → canonical directory
};

// The typical sweep above, every cut in each of the three ways: for k = 0 to
// `last`, and for Crash::drop_all(), keep_some(k) and tear(k), under a trace
// naming the cut (of `events`, what the dry run counted): `prepare()`, then
// `run(k)` under a PowerLoss stopped after k events, the crash, and, under
// its trace, `check(k)`.
void sweep_power_cuts(long events, long last, const std::function<void()>& prepare,
                      const std::function<void(long k)>& run,
                      const std::function<void(long k)>& check);

}  // namespace testing_support
