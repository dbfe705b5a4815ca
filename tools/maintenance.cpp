/*
 * Does the groundwork for commands that rewrite a base in place: it holds the locks, looks for
 * other programs using the files, and swaps in new contents by way of journal files. The journals
 * are written and synced first, then the header is marked unfinished, and apply_journal copies
 * them over the originals, clears the mark and deletes them. finish_interrupted repeats that
 * copying when it finds the mark, and merely deletes leftover journals when it doesn't.
 * rewrite_held_base puts recovery, probing, opening, locking and scanning in the order they depend
 * on, and turns a thrown CantCheck into the error message.
 */
#include "tools/maintenance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <new>
#include <set>

#include "platform/file_system.h"
#include "platform/retry.h"
#include "tools/base_access.h"
#include "tools/text.h"

namespace mbtool {

using msgbase::BaseFile;
using msgbase::Failure;
using msgbase::kBlockSize;
using msgbase::Step;

namespace {

// Used to recognise the base's files in other processes. It includes sch, which no switch
// rewrites.
const BaseFile kAllFiles[] = {BaseFile::shd, BaseFile::sdt, BaseFile::sid,
                              BaseFile::sda, BaseFile::sha, BaseFile::sch};
// The files a switch may rewrite, in the order they are put in place:
// P.SHD last, so the base stays marked until everything else is there.
const BaseFile kSwitchOrder[] = {BaseFile::sdt, BaseFile::sid, BaseFile::sda, BaseFile::sha,
                                 BaseFile::shd};

// 1 MiB (1,048,576 bytes): the size at which a JournalWriter writes out what it has collected, and
// the least buffer copy_range works with.
constexpr size_t kCopyBuffer = 1 << 20;

[[noreturn]] void fail_system(Step step, const std::string& name) {
  throw CantCheck{Failure::system(step, name)};
}

}  // namespace

// ------------------------------------------------------------------ locks

BaseHold::BaseHold(msgbase::OpenBase& base, platform::Access access, platform::Share share,
                   platform::Create create)
    : since_(std::chrono::steady_clock::now()), status_(base) {
  // The tables are opened only once status_ has the status lock. finish_interrupted takes them in
  // the same order, so two programs can't each hold what the other waits for.
  const std::string shd = file_name(base.path, BaseFile::shd);
  data_table_.load(file_name(base.path, BaseFile::sda), access, share, create, shd);
  header_table_.load(file_name(base.path, BaseFile::sha), access, share, create, shd);
}

double BaseHold::held_ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since_)
      .count();
}

// ------------------------------------------------------------ messages

void load_message(msgbase::OpenBase& base, uint32_t pos, msgbase::MessageRecord& msg) {
  // A record may be reused from message to message, so its old number is cleared and the wanted
  // position set before the lookup.
  msg.header.number = 0;
  msg.index_position = pos;
  const std::string sid = file_name(base.path, BaseFile::sid);
  if (msgbase::find_index_entry(base, msg) != msgbase::FIND_OK) {
    throw CantCheck{
        Failure::because(Step::read_file, sid,
                         "the index entry at position " + std::to_string(pos) + " can't be read")};
  }
  if (msgbase::read_message_header(base, msg) != msgbase::READ_OK) {
    // A copy is extended, so base.failure stays as the library left it. The index entry has been
    // read by now, which is why the message can be named by its number.
    Failure why = base.failure;
    why.aftermath = "message " + std::to_string(msg.index.number);
    throw CantCheck{why};
  }
}

uint64_t header_content_length(const msgbase::MessageRecord& msg) {
  // The sum is the fixed header, one entry per data field, and for each header field its own head
  // plus its text. It is kept in 64 bits and not rounded up to whole blocks.
  uint64_t content = msgbase::MessageHeader::kSize +
                     uint64_t{msgbase::DataField::kSize} * msg.header.data_field_count;
  for (const msgbase::HeaderField& head : msg.field_heads) {
    content += msgbase::HeaderField::kSize + head.length;
  }
  return content;
}

std::vector<BlockSpan> data_spans(const msgbase::MessageRecord& msg) {
  std::vector<BlockSpan> spans;
  // The count in the header may differ from the number of fields loaded; the smaller one keeps the
  // index inside the vector.
  const size_t fields = std::min<size_t>(msg.header.data_field_count, msg.data_fields.size());
  for (size_t i = 0; i < fields; ++i) {
    const msgbase::DataField& field = msg.data_fields[i];
    // An empty field occupies no block, and the subtraction below would name the byte before its
    // start.
    if (field.length == 0) continue;
    const uint64_t start = uint64_t{msg.header.data_offset} + field.offset;
    // Both ends are inclusive, so the last byte is divided and not the end. A field of exactly
    // kBlockSize bytes at offset 0 gives blocks 0 to 0, not 0 to 1.
    spans.emplace_back(start / kBlockSize, (start + field.length - 1) / kBlockSize);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<BlockSpan> merged;
  for (const BlockSpan& s : spans) {
    // The + 1 joins neighbours as well as overlaps: (4,5), (6,6) and (9,9) become (4,6) and (9,9).
    // The larger end is kept because a span can lie wholly inside the one before it. The result is
    // sorted, and no block appears in it twice.
    if (!merged.empty() && s.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, s.second);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

// ------------------------------------------------- other programs

namespace {

// Device and inode identify a file whatever path it was opened by. Only an ordering is defined;
// scan_processes takes two ids as equal when neither is less than the other.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// The existing files of the base by identity, with their paths.
std::vector<std::pair<FileId, std::string>> base_file_ids(const std::string& base_path) {
  std::vector<std::pair<FileId, std::string>> ids;
  for (BaseFile file : kAllFiles) {
    const std::string path = platform::resolve_name(file_name(base_path, file));
    struct stat st {};
    // Missing files are passed over without an error, since a base need not have all six.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ids.push_back({FileId{st.st_dev, st.st_ino}, path});
    }
  }
  return ids;
}

// The process may end before its name is read; the empty line that results is shown as an unknown
// command.
std::string command_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string command;
  std::getline(in, command);
  return command.empty() ? "unknown command" : command;
}

// Whether this process sees every process of the host: its PID namespace
// is the first one (its NSpid line names one pid) and /proc is its own.
bool sees_all_processes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("NSpid:", 0) == 0) {
      size_t fields = 0;
      bool in_field = false;
      // Counts runs of digits: a line with 4711 gives 1, one with 4711 and 12 gives 2.
      for (char c : line.substr(6)) {
        const bool digit = c >= '0' && c <= '9';
        if (digit && !in_field) ++fields;
        in_field = digit;
      }
      // The link holds the pid as the mounted /proc sees it, so a /proc that belongs to another
      // namespace gives a number other than getpid. readlink adds no terminator, hence the
      // explicit length.
      char self[32] = {};
      const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
      return fields == 1 && n > 0 &&
             std::string(self, static_cast<size_t>(n)) == std::to_string(::getpid());
    }
  }
  // Without an NSpid line the question can't be settled, and the answer is the one that raises a
  // doubt.
  return false;
}

}  // namespace

// The kernel grants a write lease only while nobody else has the file open, so a granted one rules
// out processes that /proc might hide. An open made by this process counts too, so this has to run
// before the base is opened.
void OtherUsers::probe_leases(const std::string& base_path) {
  leases_all_granted_ = true;
  for (const auto& [id, path] : base_file_ids(base_path)) {
    // The path has been resolved already, so a link in its last place is refused. O_NONBLOCK makes
    // the open fail at once where another program's lease would make it wait.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      leases_all_granted_ = false;
      continue;
    }
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
    } else {
      // Any refusal means the kernel has not vouched for this file. Only EAGAIN or EBUSY is taken
      // as a sign that somebody has it open; a lease can also be refused because the account does
      // not own the file.
      leases_all_granted_ = false;
      if (errno == EAGAIN || errno == EBUSY) held_unseen_.push_back(short_name(path));
    }
    ::close(fd);
  }
}

// Compares every descriptor that the visible processes hold with the files of the base. It needs
// the results of probe_leases: it takes the names it can explain out of held_unseen_, and notes
// doubts only where a lease was not granted or /proc can't be read.
void OtherUsers::scan_processes(const std::string& base_path) {
  const auto ids = base_file_ids(base_path);
  std::set<FileId> wanted;
  for (const auto& [id, path] : ids) wanted.insert(id);
  const std::string self = std::to_string(::getpid());
  std::set<std::string> seen_files;
  unsigned hidden = 0;

  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    doubts_.push_back("the process table (/proc) can't be read");
    return;
  }
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    // Entries of /proc with a purely numeric name are processes; the others are skipped.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // This process has the base open itself by the time of the scan.
    if (pid == self) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) {
      if (errno == EACCES || errno == EPERM) ++hidden;
      continue;  // gone meanwhile, or not ours to look at
    }
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      struct stat st {};
      // stat follows the /proc link to the open file itself, so the match does not depend on the
      // path the other program used.
      if (::stat((fd_dir + "/" + fd->d_name).c_str(), &st) != 0) continue;
      const FileId id{st.st_dev, st.st_ino};
      if (!wanted.count(id)) continue;
      for (const auto& [file, path] : ids) {
        if (!(file < id) && !(id < file)) {
          const std::string name = short_name(path);
          const std::string user =
              "pid " + pid + " (" + command_of(pid) + ") has " + name + " open";
          // A process with several descriptors on one file is listed once for it.
          if (std::find(users_.begin(), users_.end(), user) == users_.end()) {
            users_.push_back(user);
          }
          seen_files.insert(name);
        }
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);

  // A file the lease probe found open that no visible process holds.
  std::vector<std::string> unseen;
  for (const std::string& name : held_unseen_) {
    if (!seen_files.count(name)) unseen.push_back(name);
  }
  // What remains was reported open by the kernel but belongs to no process seen here, and refusal
  // counts it as use of the base.
  held_unseen_ = unseen;
  if (leases_all_granted_) return;  // the kernel has vouched for every file
  if (hidden > 0) {
    doubts_.push_back(plural(hidden, "process", "processes") +
                      " of other accounts could not be looked at");
  }
  if (!sees_all_processes()) {
    doubts_.push_back("this process runs in a PID namespace that does not show every process");
  }
  const std::string shd = file_name(base_path, BaseFile::shd);
  // The slash is kept, so "/MAIL.SHD" gives "/" and not an empty name; a name without a slash lies
  // in the current directory.
  const std::string dir =
      shd.find('/') == std::string::npos ? "." : shd.substr(0, shd.rfind('/') + 1);
  if (const char* type = platform::network_file_system(dir)) {
    doubts_.push_back(std::string("the base lies on a network file system (") + type +
                      "), where programs on other hosts may have it open");
  }
}

// An empty result means the work may go on. Programs known to have the base open always lead to a
// refusal; `idle` sets aside only the doubts.
std::string OtherUsers::refusal(bool idle) const {
  std::string text;
  auto add = [&](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
  for (const std::string& u : users_) add(u);
  for (const std::string& f : held_unseen_) {
    add("another process that can't be named (another account or PID namespace) has " + f +
        " open");
  }
  if (!text.empty()) return "the base is in use: " + text + " (stop the programs that use it)";
  if (idle || doubts_.empty()) return "";
  for (const std::string& d : doubts_) add(d);
  return "can't be sure that no other program uses the base: " + text +
         " (give --idle if nobody else uses it, the BBS stopped)";
}

// ------------------------------------------------------------ journal

std::string journal_name(const std::string& base_path, BaseFile file) {
  std::string name = file_name(base_path, file);
  // Replaces the first letter of the three-letter extension: MAIL.SHD becomes MAIL.NHD. The
  // journal thus lies in the directory of its file, and the names of the five switched files stay
  // distinct because their last two letters differ.
  name[name.size() - 3] = 'N';
  return name;
}

JournalWriter::JournalWriter(const std::string& base_path, BaseFile file)
    : name_(journal_name(base_path, file)) {
  const std::string original = file_name(base_path, file);
  // A journal left from an earlier run goes first; that there was none is no error.
  if (platform::remove_file(name_) == platform::Result::failed &&
      platform::last_error() != ENOENT) {
    fail_system(Step::remove_file, name_);
  }
  platform::Result why;
  const int fd =
      platform::open_shared(name_, platform::Access::read_write, platform::Share::deny_all,
                            platform::Create::yes, &why, &original);
  if (fd < 0) fail_system(Step::open_file, name_);
  fd_.reset(fd);
  // The old journal was removed above, so a file with bytes in it must have been made between the
  // removal and this open.
  if (platform::file_length(fd) != 0) {
    throw CantCheck{Failure::because(Step::write_file, name_, "another program made it meanwhile")};
  }
  buffer_.reserve(kCopyBuffer);
}

// written_ is the offset of the next write and length_ counts all bytes accepted; they differ by
// what is still in the buffer.
void JournalWriter::append(const void* bytes, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  // Allowed only with an empty buffer, or these bytes would land ahead of earlier ones. 1,500,000
  // bytes then go out in one write; with 100 bytes waiting, 1,048,476 fill the buffer, it is
  // drained, and 451,524 stay in it.
  if (buffer_.empty() && count >= kCopyBuffer) {  // big pieces go straight to the file
    if (platform::write_at(fd_.get(), p, count, static_cast<int64_t>(written_)) !=
        static_cast<ssize_t>(count)) {
      fail_system(Step::write_file, name_);
    }
    written_ += count;
    length_ += count;
    return;
  }
  while (count > 0) {
    const size_t n = std::min(count, kCopyBuffer - buffer_.size());
    buffer_.insert(buffer_.end(), p, p + n);
    p += n;
    count -= n;
    length_ += n;
    if (buffer_.size() == kCopyBuffer) drain();
  }
}

void JournalWriter::drain() {
  if (buffer_.empty()) return;
  // A short write counts as a failure; it is not continued.
  if (platform::write_at(fd_.get(), buffer_.data(), buffer_.size(),
                         static_cast<int64_t>(written_)) != static_cast<ssize_t>(buffer_.size())) {
    fail_system(Step::write_file, name_);
  }
  written_ += buffer_.size();
  buffer_.clear();
}

// Must come before the header is marked unfinished: the last partly filled buffer is written here,
// and recovery relies on journals that are complete on disk. Closing also ends the deny_all open
// before apply_journal reads the file.
void JournalWriter::finish() {
  drain();
  if (platform::sync_data(fd_.get()) != 0) fail_system(Step::sync_file, name_);
  fd_.reset();
}

namespace {

int fd_of(const SwitchFiles& files, BaseFile file) {
  switch (file) {
    case BaseFile::shd:
      return files.shd;
    case BaseFile::sdt:
      return files.sdt;
    case BaseFile::sid:
      return files.sid;
    case BaseFile::sda:
      return files.sda;
    case BaseFile::sha:
      return files.sha;
    default:
      // sch has no descriptor here. apply_journal treats -1 as a target that does not exist, which
      // is also what a missing table gives.
      return -1;
  }
}

void sync_fd(int fd, const std::string& name) {
  if (platform::sync_data(fd) != 0) fail_system(Step::sync_file, name);
}

}  // namespace

// The descriptors are borrowed, not owned: the result may be used only while both `base` and
// `hold` live.
SwitchFiles switch_files(msgbase::OpenBase& base, BaseHold& hold) {
  SwitchFiles files;
  files.base_path = base.path;
  files.shd = base.header->fd();
  files.sdt = base.data->fd();
  files.sid = base.index->fd();
  files.sda = hold.data_table().fd();
  files.sha = hold.header_table().fd();
  return files;
}

void mark_unfinished(const SwitchFiles& files, bool unfinished) {
  const std::string shd = file_name(files.base_path, BaseFile::shd);
  // The two signatures differ in this one byte, so the mark changes in a single one-byte write and
  // can't be left half made.
  const uint8_t byte = unfinished ? msgbase::kUnfinishedSignature[msgbase::kUnfinishedByte]
                                  : msgbase::kBaseSignature[msgbase::kUnfinishedByte];
  if (platform::write_at(files.shd, &byte, 1, msgbase::kUnfinishedByte) != 1) {
    fail_system(Step::write_file, shd);
  }
  // Synced at once, so the mark is on disk before the first original is overwritten, and its
  // removal before the journals are deleted.
  sync_fd(files.shd, shd);
}

void copy_range(int in, const std::string& in_name, uint64_t from, int out,
                const std::string& out_name, uint64_t to, uint64_t length,
                std::vector<uint8_t>& buffer) {
  // The caller's buffer is grown once and then serves the following calls too.
  if (buffer.size() < kCopyBuffer) buffer.resize(kCopyBuffer);
  while (length > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
    const ssize_t got = platform::read_at(in, buffer.data(), n, static_cast<int64_t>(from));
    if (got < 0) fail_system(Step::read_file, in_name);
    // Without this check a file shorter than expected would keep the loop going for ever.
    if (got == 0) {
      throw CantCheck{
          Failure::because(Step::read_file, in_name, "it ended before the bytes to copy")};
    }
    // A short read is fine: the loop moves on by what arrived and asks for the rest. A short write
    // is an error.
    const size_t m = static_cast<size_t>(got);
    if (platform::write_at(out, buffer.data(), m, static_cast<int64_t>(to)) !=
        static_cast<ssize_t>(m)) {
      fail_system(Step::write_file, out_name);
    }
    from += m;
    to += m;
    length -= m;
  }
}

// Can be run again from the start after an interruption, since the journals are only read until
// every target is written and synced. The status lock and the tables must be held and the journals
// complete.
void apply_journal(const SwitchFiles& files) {
  std::vector<uint8_t> buffer;
  for (BaseFile file : kSwitchOrder) {
    const std::string journal = journal_name(files.base_path, file);
    const std::string target = file_name(files.base_path, file);
    platform::Descriptor in(platform::open_plain_read(journal));
    if (!in.valid()) {
      // No journal means that the switch leaves this file as it is.
      if (platform::last_error() == ENOENT) continue;
      fail_system(Step::open_file, journal);
    }
    const int out = fd_of(files, file);
    if (out < 0) {
      throw CantCheck{Failure::because(Step::open_file, target, "it does not exist")};
    }
    const int64_t length = platform::file_length(in.get());
    if (length < 0) fail_system(Step::measure_file, journal);
    copy_range(in.get(), journal, 0, out, target, 0, static_cast<uint64_t>(length), buffer);
    // Cut after the copy, for a new content that is shorter than the old: 6,000 bytes over a file
    // of 10,000 would otherwise leave 4,000 old bytes at the end.
    if (platform::truncate_file(out, static_cast<uint64_t>(length)) != platform::Result::ok) {
      fail_system(Step::cut_file, target);
    }
    sync_fd(out, target);
  }
  // The index count follows the index (purge rewrites P.SID alone).
  const std::string shd = file_name(files.base_path, BaseFile::shd);
  const std::string sid = file_name(files.base_path, BaseFile::sid);
  const int64_t sid_length = platform::file_length(files.sid);
  if (sid_length < 0) fail_system(Step::measure_file, sid);
  uint8_t raw[msgbase::BaseStatus::kSize];
  if (platform::read_at(files.shd, raw, sizeof raw, msgbase::kStatusOffset) != sizeof raw) {
    fail_system(Step::read_status, shd);
  }
  msgbase::BaseStatus status = msgbase::decode_base_status(raw);
  // Taken from the index as it now stands; a partial entry at its end is not counted.
  const uint32_t count = static_cast<uint32_t>(sid_length / msgbase::IndexEntry::kSize);
  // The status is written, and synced, only when the count differs; its other fields go back as
  // they were read.
  if (status.message_count != count) {
    status.message_count = count;
    msgbase::encode(status, raw);
    if (platform::write_at(files.shd, raw, sizeof raw, msgbase::kStatusOffset) != sizeof raw) {
      fail_system(Step::write_status, shd);
    }
    sync_fd(files.shd, shd);
  }
  // Everything is synced before the mark is cleared, and the journals go only after that. A stop
  // between these two steps leaves a finished base with journals that finish_interrupted deletes.
  mark_unfinished(files, false);
  remove_stale_journal(files.base_path);
}

void remove_stale_journal(const std::string& base_path) {
  bool removed = false;
  for (BaseFile file : kSwitchOrder) {
    const std::string journal = journal_name(base_path, file);
    const platform::Result r = platform::remove_file(journal);
    if (r == platform::Result::ok) {
      removed = true;
    } else if (platform::last_error() != ENOENT) {
      // A journal that isn't there is normal, because a switch need not have one for every file.
      fail_system(Step::remove_file, journal);
    }
  }
  // One call is enough, as the journals lie in the same directory as P.SHD.
  if (removed && platform::sync_entry_of(file_name(base_path, BaseFile::shd)) != 0) {
    fail_system(Step::sync_file, file_name(base_path, BaseFile::shd));
  }
}

// A file that can't be opened or is too short counts as not marked. No lock is taken;
// rewrite_held_base uses the answer only to word its error message.
bool marked_unfinished(const std::string& base_path) {
  platform::Descriptor fd(platform::open_plain_read(file_name(base_path, BaseFile::shd)));
  uint8_t raw[msgbase::BaseHeader::kSize] = {};
  return fd.valid() && platform::read_at(fd.get(), raw, sizeof raw, 0) == sizeof raw &&
         msgbase::decode_base_header(raw).signature == msgbase::kUnfinishedSignature;
}

// Returns a sentence for each thing it did, or nothing when the base needed no attention. The mark
// is judged under the status lock, which rewrite_held_base also holds during its work, so journals
// that a running command is still writing are not mistaken for leftovers.
std::vector<std::string> finish_interrupted(const std::string& base_path) {
  std::vector<std::string> done;
  const std::string shd = file_name(base_path, BaseFile::shd);
  platform::Result why;
  platform::Descriptor header(platform::open_shared(
      shd, platform::Access::read_write, platform::Share::deny_none, platform::Create::no, &why));
  if (!header.valid()) {
    if (platform::last_error() == ENOENT) return done;
    // A base this account can only read can't be part-way through a switch
    // made by this account; the open of the base says what is wrong.
    if (platform::last_error() == EACCES || platform::last_error() == EROFS) return done;
    fail_system(Step::open_file, shd);
  }
  platform::RetryWait wait(kTimeout, platform::Timeout::unsigned_widened);
  platform::Result locked;
  // Only a lock held by another program is waited for; any other failure ends the loop at once. No
  // path here unlocks the region: that is left to the closing of `header`.
  do {
    locked = platform::lock_region(header.get(), 0, msgbase::kStatusRegionLength);
  } while (locked == platform::Result::denied && wait.again());
  if (locked == platform::Result::denied) {
    throw CantCheck{Failure::held(Step::lock_status, shd, kTimeout)};
  }
  if (locked != platform::Result::ok) fail_system(Step::lock_status, shd);

  uint8_t raw[msgbase::BaseHeader::kSize] = {};
  // Too short to hold a base header, so there is no mark to act on.
  if (platform::read_at(header.get(), raw, sizeof raw, 0) != sizeof raw) return done;
  if (msgbase::decode_base_header(raw).signature != msgbase::kUnfinishedSignature) {
    bool stale = false;
    // Without the mark the journals are not needed: the switch had either not begun or already
    // ended.
    for (BaseFile file : kSwitchOrder) {
      stale = stale || platform::stat_size(journal_name(base_path, file)) >= 0;
    }
    if (stale) {
      remove_stale_journal(base_path);
      done.push_back(
          "removed the journal files of a pack or purge that stopped before its "
          "switch (the base is as it was before it)");
    }
    return done;
  }

  SwitchFiles files;
  files.base_path = base_path;
  files.shd = header.get();
  auto open_main = [&](BaseFile file) {
    const std::string name = file_name(base_path, file);
    const int fd = platform::open_shared(name, platform::Access::read_write,
                                         platform::Share::deny_none, platform::Create::no, &why);
    if (fd < 0) fail_system(Step::open_file, name);
    return platform::Descriptor(fd);
  };
  platform::Descriptor data = open_main(BaseFile::sdt);
  platform::Descriptor index = open_main(BaseFile::sid);
  TableFile data_table, header_table;
  // Create::yes gives apply_journal a file to write to even when the base had no table yet.
  data_table.load(file_name(base_path, BaseFile::sda), platform::Access::read_write,
                  platform::Share::deny_all, platform::Create::yes, shd);
  header_table.load(file_name(base_path, BaseFile::sha), platform::Access::read_write,
                    platform::Share::deny_all, platform::Create::yes, shd);
  files.sdt = data.get();
  files.sid = index.get();
  files.sda = data_table.fd();
  files.sha = header_table.fd();
  // Asked before apply_journal, which deletes the journals. A journal for P.SHD tells a pack from
  // a purge, which rewrites P.SID alone.
  const bool packed = platform::stat_size(journal_name(base_path, BaseFile::shd)) >= 0;
  apply_journal(files);
  done.push_back(std::string("finished the ") + (packed ? "pack" : "purge") +
                 " that was cut short during its switch (the base now holds its result)");
  return done;
}

// ---------------------------------------------------------- rewriting

int rewrite_held_base(const std::string& verb, msgbase::OpenBase& base, bool dry_run, bool idle,
                      platform::Create create, std::vector<std::string>& finished,
                      const std::function<int(BaseHold&)>& work) {
  const std::string cant = "can't " + verb + " " + base.path + ": ";
  try {
    OtherUsers others;
    // An interrupted switch is completed first, so that `work` starts from a consistent base. The
    // leases follow while this process has none of the files open. A dry run does neither, as it
    // must not write.
    if (!dry_run) {
      finished = finish_interrupted(base.path);
      others.probe_leases(base.path);
    }
    const bool opened = dry_run ? open_base_read_only(base) : open_existing_base(base);
    if (!opened) {
      report_error(cant + msgbase::describe(base.failure));
      return kExitFailed;
    }
    // Declared before `hold`, so it is destroyed after it: the status lock is released through the
    // base's streams while they are still open.
    msgbase::ScopedBase closer(base);
    // A dry run only keeps writers away from the tables; a real run keeps everybody out.
    BaseHold hold(base, dry_run ? platform::Access::read_only : platform::Access::read_write,
                  dry_run ? platform::Share::deny_write : platform::Share::deny_all,
                  dry_run ? platform::Create::no : create);
    if (!dry_run) {
      // Done with the locks held and before `work`, so a refusal leaves the base's contents
      // untouched by it.
      others.scan_processes(base.path);
      const std::string refused = others.refusal(idle);
      if (!refused.empty()) {
        report_error(cant + refused);
        return kExitFailed;
      }
    }
    return work(hold);
  } catch (const CantCheck& e) {
    // The hold and the base are gone by now, so the mark is read afresh from the file. If it is
    // set, the failure came during the switch and the user is told how to complete it.
    report_error(
        cant + msgbase::describe(e.why) +
        (!dry_run && marked_unfinished(base.path)
             ? " (stopped during the switch: run 'mbtool repair " + base.path + "' to complete it)"
             : ""));
    return kExitFailed;
  } catch (const std::bad_alloc&) {
    report_error(cant + "out of memory");
    return kExitFailed;
  }
}

}  // namespace mbtool
