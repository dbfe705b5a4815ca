/*
 * Carries a rewrite of a message base, such as a pack or purge, through to its end even when it is
 * interrupted. New contents go through JournalWriter into journal files, whose lengths and
 * checksums write_journal_proof records; apply_journal later copies them over the base files while
 * a mark in P.SHD says the base is unfinished. On a later run finish_interrupted reads that mark
 * to choose between applying the journal and removing it. rewrite_held_base frames the work: it
 * finishes an old switch, opens and locks the base, asks OtherUsers about other programs, checks
 * for damage, then runs the caller's function.
 */
#include "msgbase/maintenance.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <new>
#include <set>

#include "platform/file_system.h"
#include "platform/retry.h"
#include "platform/syscalls.h"

namespace msgbase::upkeep {

using msgbase::BaseFile;
using msgbase::Failure;
using msgbase::kBlockSize;
using msgbase::Step;

namespace {

const BaseFile kAllFiles[] = {BaseFile::shd, BaseFile::sdt, BaseFile::sid,
                              BaseFile::sda, BaseFile::sha, BaseFile::sch};
// The files a switch may rewrite, in the order they are put in place:
// P.SHD last, so the base stays marked until everything else is there.
const BaseFile kSwitchOrder[] = {BaseFile::sdt, BaseFile::sid, BaseFile::sda,
                                 BaseFile::sha, BaseFile::sch, BaseFile::shd};

// 1,048,576 bytes: the point at which JournalWriter drains its buffer, the least buffer copy_range
// works with, and the piece size of checksum_of.
constexpr size_t kCopyBuffer = 1 << 20;

[[noreturn]] void fail_system(Step step, const std::string& name) {
  throw StepFailed{Failure::system(step, name)};
}

}  // namespace

// ------------------------------------------------------------------ locks

BaseHold::BaseHold(msgbase::OpenBase& base, platform::Access access, platform::Share share,
                   platform::Create create, int16_t timeout)
    : since_(std::chrono::steady_clock::now()), status_(base, timeout) {
  // status_ is constructed before this body runs, so the status comes first and the two tables
  // after it. When a load throws, C++ destroys the members already built, and no caller gets a
  // half-made hold.
  const std::string shd = file_name(base.path, BaseFile::shd);
  data_table_.load(file_name(base.path, BaseFile::sda), access, share, create, shd, timeout);
  header_table_.load(file_name(base.path, BaseFile::sha), access, share, create, shd, timeout);
}

// The time spent loading the two tables is part of the figure. The steady clock keeps it right
// when the wall clock is set meanwhile.
double BaseHold::held_ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since_)
      .count();
}

// ------------------------------------------------------------ messages

void load_message(msgbase::OpenBase& base, uint32_t pos, msgbase::MessageRecord& msg) {
  // pos reaches find_index_entry only through msg, so both fields are set before the call; a
  // record reused from an earlier message would otherwise still carry that message's values.
  msg.header.number = 0;
  msg.index_position = pos;
  const std::string sid = file_name(base.path, BaseFile::sid);
  if (msgbase::find_index_entry(base, msg) != msgbase::FIND_OK) {
    throw StepFailed{
        Failure::because(Step::read_file, sid,
                         "the index entry at position " + std::to_string(pos) + " can't be read")};
  }
  // Comes after the index lookup, whose entry supplies the message number for the failure text.
  // base.failure is copied before the aftermath is added, which leaves the base's own record as it
  // was.
  if (msgbase::read_message_header(base, msg) != msgbase::READ_OK) {
    Failure why = base.failure;
    why.aftermath = "message " + std::to_string(msg.index.number);
    throw StepFailed{why};
  }
}

// Adds up the fixed part, the data fields, and for each header field its fixed part plus its own
// length. Two data fields and header fields of 5 and 7 bytes give MessageHeader::kSize + 2 *
// DataField::kSize + 2 * HeaderField::kSize + 12. The sum is not rounded up to whole blocks.
uint64_t header_content_length(const msgbase::MessageRecord& msg) {
  uint64_t content = msgbase::MessageHeader::kSize +
                     uint64_t{msgbase::DataField::kSize} * msg.header.data_field_count;
  for (const msgbase::HeaderField& head : msg.field_heads) {
    content += msgbase::HeaderField::kSize + head.length;
  }
  return content;
}

// Lists the data blocks a message occupies as inclusive ranges (first, last), ascending and with a
// gap between neighbours. A message without data bytes gives an empty list.
std::vector<BlockSpan> data_spans(const msgbase::MessageRecord& msg) {
  std::vector<BlockSpan> spans;
  // The header's count and the number of fields loaded may differ; the smaller one keeps the index
  // within data_fields.
  const size_t fields = std::min<size_t>(msg.header.data_field_count, msg.data_fields.size());
  for (size_t i = 0; i < fields; ++i) {
    const msgbase::DataField& field = msg.data_fields[i];
    // With length 0 the last byte would come out as start - 1, which can lie in the block before,
    // or wrap round when start is 0.
    if (field.length == 0) continue;
    const uint64_t start = uint64_t{msg.header.data_offset} + field.offset;
    // With blocks of 256 bytes, say, a field of 256 bytes at byte 512 ends at byte 767 and gives
    // (2, 2); one byte more ends at 768 and gives (2, 3).
    spans.emplace_back(start / kBlockSize, (start + field.length - 1) / kBlockSize);
  }
  // The merge compares a range only with the last one kept, which works only when first blocks
  // ascend.
  std::sort(spans.begin(), spans.end());
  std::vector<BlockSpan> merged;
  for (const BlockSpan& s : spans) {
    // Adjoining ranges are joined as well as overlapping ones: (0, 2) and (3, 5) become (0, 5),
    // while (0, 2) and (4, 5) stay apart because block 3 is not used. The max is for a range
    // inside another: (0, 9) followed by (2, 3) must keep 9.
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

// Device and inode number together identify a file whatever path leads to it, so an open through
// another name is matched too. The ordering lets std::set hold it; two ids are equal when neither
// is less than the other.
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
    // A missing file is no error here, since P.SCH need not exist. It is left out, like anything
    // but a regular file, and so is neither probed nor looked for.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ids.push_back({FileId{st.st_dev, st.st_ino}, path});
    }
  }
  return ids;
}

// The process may end before this read; the stream then gives no line and the fallback text is
// used.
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
  // A line with the single number 4711 counts one field; with 4711 and 12 it counts two, which
  // means a nested PID namespace. A kernel that prints no NSpid line leads to the false at the
  // end.
  while (std::getline(in, line)) {
    if (line.rfind("NSpid:", 0) == 0) {
      size_t fields = 0;
      bool in_field = false;
      for (char c : line.substr(6)) {
        const bool digit = c >= '0' && c <= '9';
        if (digit && !in_field) ++fields;
        in_field = digit;
      }
      char self[32] = {};
      // /proc/self names this process in the numbering of the mounted /proc. A number other than
      // getpid() shows that the mount belongs to another PID namespace. readlink adds no
      // terminating zero, so n gives the length.
      const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
      return fields == 1 && n > 0 &&
             std::string(self, static_cast<size_t>(n)) == std::to_string(::getpid());
    }
  }
  return false;
}

}  // namespace

// Asks the kernel for a write lease on each existing file of the base: Linux grants one only when
// the file has no other open. This finds users that a scan of /proc can't see, but can't name
// them, so busy files go into held_unseen_ for scan_processes, which has to run afterwards.
void OtherUsers::probe_leases(const std::string& base_path, const std::vector<int>& own) {
  leases_all_granted_ = true;
  for (const auto& [id, path] : base_file_ids(base_path)) {
    // This process's own open of the file, when it has one, asks for the
    // lease itself: a second open would count as another user.
    int fd = -1;
    // Negative entries in own stand for nothing open and are skipped; the others are matched by
    // identity, not by name.
    for (int mine : own) {
      struct stat st {};
      if (mine >= 0 && ::fstat(mine, &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino) {
        fd = mine;
      }
    }
    const bool opened_here = fd < 0;
    // O_NONBLOCK keeps the open from waiting while another process gives up a lease of its own;
    // O_NOFOLLOW refuses a symbolic link as the last part of the path.
    if (opened_here) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      leases_all_granted_ = false;
      continue;
    }
    // The lease is wanted only as an answer, so it is given back at once.
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
    } else {
      leases_all_granted_ = false;
      // These two errors mean a conflicting open. Others, such as EACCES for a file of another
      // account, say nothing about use, so they only clear the flag and leave the question to the
      // scan.
      if (errno == EAGAIN || errno == EBUSY) held_unseen_.push_back(short_name(path));
    }
    // A descriptor taken from own belongs to the caller and stays open.
    if (opened_here) ::close(fd);
  }
}

// Names the processes that have a base file open, by comparing the files behind their descriptors
// in /proc with the base's files. Then it settles what the lease probe found: a busy file that a
// named process explains leaves held_unseen_, the rest stay. What the scan could not look at goes
// into doubts_.
void OtherUsers::scan_processes(const std::string& base_path) {
  const auto ids = base_file_ids(base_path);
  std::set<FileId> wanted;
  for (const auto& [id, path] : ids) wanted.insert(id);
  const std::string self = std::to_string(::getpid());
  std::set<std::string> seen_files;
  unsigned hidden = 0;

  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    // On this way out held_unseen_ stays as the probe left it, so a busy file still leads to a
    // refusal.
    doubts_.push_back("the process table (/proc) can't be read");
    return;
  }
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    // Process directories have names made of digits only; other entries of /proc are passed over.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (pid == self) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) {
      // Only a refused permission counts as hidden, because a process that has ended holds nothing
      // open any more.
      if (errno == EACCES || errno == EPERM) ++hidden;
      continue;  // gone meanwhile, or not ours to look at
    }
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      struct stat st {};
      // stat follows the descriptor's link to the open file itself, whatever name it was opened
      // by. A descriptor closed meanwhile fails here and is passed over.
      if (::stat((fd_dir + "/" + fd->d_name).c_str(), &st) != 0) continue;
      const FileId id{st.st_dev, st.st_ino};
      if (!wanted.count(id)) continue;
      // Goes through the whole list instead of stopping at the first match, since two base names
      // may lead to one file.
      for (const auto& [file, path] : ids) {
        if (!(file < id) && !(id < file)) {
          const std::string name = short_name(path);
          const std::string user =
              "pid " + pid + " (" + command_of(pid) + ") has " + name + " open";
          // A process can hold one file through several descriptors; it is reported once.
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
  held_unseen_ = unseen;
  // A lease speaks for the opens of this host only, never for other hosts.
  const std::string shd = file_name(base_path, BaseFile::shd);
  // "mail/P.SHD" gives "mail/" and a bare "P.SHD" gives ".". Keeping the slash makes "/P.SHD" give
  // "/" and not an empty name.
  const std::string dir =
      shd.find('/') == std::string::npos ? "." : shd.substr(0, shd.rfind('/') + 1);
  // Tested ahead of the return for granted leases, which must not silence this doubt.
  if (const char* type = platform::network_file_system(dir)) {
    doubts_.push_back(std::string("the base lies on a network file system (") + type +
                      "), where programs on other hosts may have it open");
  }
  if (leases_all_granted_) return;  // the kernel has vouched for every open on this host
  if (hidden > 0) {
    doubts_.push_back(plural(hidden, "process", "processes") +
                      " of other accounts could not be looked at");
  }
  // In a container the scan can find nobody and still miss a user outside it, so an incomplete
  // view is recorded as a doubt.
  if (!sees_all_processes()) {
    doubts_.push_back("this process runs in a PID namespace that does not show every process");
  }
}

// Turns the findings into the text of a refusal, or "" to go ahead; probe_leases and
// scan_processes must have run before. Known users and busy files refuse even with idle, which
// sets aside only the doubts. With one user and one doubt the text names the user alone.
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
  // Changes the first of the three extension letters: P.SDT becomes P.NDT and P.SHD becomes P.NHD.
  // This relies on file_name ending in exactly three extension characters.
  name[name.size() - 3] = 'N';
  return name;
}

// Gives P.NCK beside the base. It differs from the names journal_name makes, which keep the last
// two letters of a base file's extension.
std::string journal_proof_name(const std::string& base_path) {
  std::string name = file_name(base_path, BaseFile::shd);
  name.replace(name.size() - 3, 3, "NCK");
  return name;
}

namespace {

// CRC-32 (reflected polynomial 0xEDB88320) of `count` bytes, continuing
// from `crc` (0 for the first piece). Eight bytes a step through eight
// tables ("slicing by 8"): table[k][b] is the CRC of byte b followed by k
// zero bytes.
uint32_t crc32(uint32_t crc, const void* bytes, size_t count) {
  // Built on the first call and kept; C++ runs the initialiser of a local static once even when
  // several threads arrive together.
  static const auto table = [] {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Eight steps reduce one byte. For i = 128 seven shifts leave 1 and the eighth step gives
      // the polynomial, so t[0][128] is 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      // Appending a zero byte shifts the CRC by eight bits and folds the byte shifted out back in
      // through table 0. Table k is table k - 1 with one more zero byte.
      for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
  }();
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  // The register runs inverted. Inverting on the way in and out lets pieces chain, so that the CRC
  // of a, continued over b, equals the CRC of a and b together. With no bytes crc comes back
  // unchanged.
  crc = ~crc;
  for (; count >= 8; count -= 8, p += 8) {
    // The old register meets only the first four bytes of a step. Putting them together one by
    // one, lowest first, gives the same value on either byte order and needs no alignment.
    const uint32_t low =
        crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    // The first byte has seven more after it in this step and so takes table 7; the last has none
    // and takes table 0.
    crc = table[7][low & 0xFF] ^ table[6][(low >> 8) & 0xFF] ^ table[5][(low >> 16) & 0xFF] ^
          table[4][low >> 24] ^ table[3][p[4]] ^ table[2][p[5]] ^ table[1][p[6]] ^ table[0][p[7]];
  }
  // The remaining bytes, seven at most, go one at a time.
  for (; count > 0; --count, ++p) crc = table[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace

JournalWriter::JournalWriter(const std::string& base_path, BaseFile file)
    : JournalWriter(journal_name(base_path, file), file_name(base_path, file), file) {}

JournalWriter::JournalWriter(std::string name, const std::string& original, BaseFile file)
    : file_(file), name_(std::move(name)) {
  if (platform::remove_file(name_) == platform::Result::failed &&
      platform::last_error() != ENOENT) {
    fail_system(Step::remove_file, name_);
  }
  platform::Result why;
  const int fd =
      platform::open_shared(name_, platform::Access::read_write, platform::Share::deny_all,
                            platform::Create::yes_private, &why, &original);
  if (fd < 0) fail_system(Step::open_file, name_);
  fd_.reset(fd);
  // The old file was removed above, so bytes found now come from someone who made the name in
  // between; writing on would mix two contents.
  if (platform::file_length(fd) != 0) {
    throw StepFailed{
        Failure::because(Step::write_file, name_, "another program made it meanwhile")};
  }
  // append drains the buffer when it reaches this size, so it does not have to grow again.
  buffer_.reserve(kCopyBuffer);
}

// Takes the next bytes of the file in order. length_ counts the bytes accepted and written_ those
// already in the file; buffer_ holds the difference. With 300,000 bytes buffered, an append of
// 1,000,000 first takes 748,576 to fill the buffer, drains it and keeps the other 251,424.
void JournalWriter::append(const void* bytes, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  checksum_ = crc32(checksum_, p, count);
  // Needs an empty buffer, because buffered bytes belong before these and a direct write at
  // written_ would take their place.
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

// A short write counts as a failure. written_ moves only after a whole one, so it stays the offset
// where the next bytes belong.
void JournalWriter::drain() {
  if (buffer_.empty()) return;
  if (platform::write_at(fd_.get(), buffer_.data(), buffer_.size(),
                         static_cast<int64_t>(written_)) != static_cast<ssize_t>(buffer_.size())) {
    fail_system(Step::write_file, name_);
  }
  written_ += buffer_.size();
  buffer_.clear();
}

// Writes out and syncs the data before handing over length and checksum, so a proof made from the
// piece speaks of bytes on disk. The descriptor moves into the piece and leaves the writer without
// a file, so nothing may be appended afterwards.
JournalPiece JournalWriter::finish() {
  drain();
  if (platform::sync_data(fd_.get()) != 0) fail_system(Step::sync_file, name_);
  JournalPiece piece;
  piece.file = file_;
  piece.fd = std::move(fd_);
  piece.length = length_;
  piece.checksum = checksum_;
  return piece;
}

namespace {

// apply_journal takes a negative result to mean that the file is not open.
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
    case BaseFile::sch:
      return files.sch;
  }
  return -1;
}

void sync_fd(int fd, const std::string& name) {
  if (platform::sync_data(fd) != 0) fail_system(Step::sync_file, name);
}

}  // namespace

// Collects the descriptors that apply_journal writes through. They are borrowed from base and
// hold, so the result may be used only while both live. sch is not set here and keeps its default.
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

// Sets or clears the mark that finish_interrupted acts on. A marked base is finished from its
// journal, so journal and proof need to be on disk before the mark is set, and the base files
// before it is cleared.
void mark_unfinished(const SwitchFiles& files, bool unfinished) {
  const std::string shd = file_name(files.base_path, BaseFile::shd);
  // One byte turns one signature into the other, and a write of one byte can't stop half-way.
  const uint8_t byte = unfinished ? msgbase::kUnfinishedSignature[msgbase::kUnfinishedByte]
                                  : msgbase::kBaseSignature[msgbase::kUnfinishedByte];
  if (platform::write_at(files.shd, &byte, 1, msgbase::kUnfinishedByte) != 1) {
    fail_system(Step::write_file, shd);
  }
  // Synced before returning, so the mark is on disk ahead of whatever the caller writes next.
  sync_fd(files.shd, shd);
}

// Copies in ascending pieces: 2.5 MiB takes three full reads with a 1 MiB buffer. Nothing is
// synced here; that is left to the caller. Within one file a move to a lower offset works, because
// a piece is read before it is written, but a move to a higher one could overwrite bytes not yet
// read.
void copy_range(int in, const std::string& in_name, uint64_t from, int out,
                const std::string& out_name, uint64_t to, uint64_t length,
                std::vector<uint8_t>& buffer) {
  if (buffer.size() < kCopyBuffer) buffer.resize(kCopyBuffer);
  while (length > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
    const ssize_t got = platform::read_at(in, buffer.data(), n, static_cast<int64_t>(from));
    if (got < 0) fail_system(Step::read_file, in_name);
    // Fewer bytes than asked for are fine and the loop goes on from there, but 0 means the end of
    // the file and would keep it looping for ever.
    if (got == 0) {
      throw StepFailed{
          Failure::because(Step::read_file, in_name, "it ended before the bytes to copy")};
    }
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

namespace {

// P.SCH made for a switch that brings one to a base without it: P.SHD's
// mode, owner and group.
platform::Descriptor create_history(const std::string& base_path) {
  const std::string name = file_name(base_path, BaseFile::sch);
  const std::string reference = file_name(base_path, BaseFile::shd);
  platform::Result why;
  platform::Descriptor fd(platform::open_shared(name, platform::Access::read_write,
                                                platform::Share::deny_all, platform::Create::yes,
                                                &why, &reference));
  if (!fd.valid()) fail_system(Step::open_file, name);
  // Makes the new name itself last; a crash could otherwise lose the file although its contents
  // were synced.
  if (platform::sync_entry_of(name) != 0) fail_system(Step::sync_file, name);
  return fd;
}

// Removes P.SCH for a switch to a base without one, and syncs the directory.
// The switch holds P.SCH deny-all itself, so the name is unlinked directly
// (unlink follows no link).
void remove_history(const std::string& name) {
  // A switch that is run again may find P.SCH already gone, which is the result wanted.
  if (platform::syscalls().unlink(name.c_str()) != 0 && errno != ENOENT) {
    fail_system(Step::remove_file, name);
  }
  if (platform::sync_entry_of(name) != 0) fail_system(Step::sync_file, name);
}

}  // namespace

// Puts the pieces over the base files, clears the mark and removes the journal. Pieces are copied
// whole from offset 0, so a switch that was cut short can be repeated from the start with the same
// result. No lock is taken here: the callers hold them. journal is empty afterwards.
void apply_journal(const SwitchFiles& files, Journal& journal) {
  std::vector<uint8_t> buffer;
  // The outer loop sets the order, whatever order the pieces have in the journal. A base file
  // without a piece keeps its contents.
  for (BaseFile file : kSwitchOrder) {
    for (JournalPiece& piece : journal) {
      if (piece.file != file) continue;
      const std::string name = journal_name(files.base_path, file);
      const std::string target = file_name(files.base_path, file);
      if (piece.remove) {
        remove_history(target);
        continue;
      }
      platform::Descriptor made;
      int out = fd_of(files, file);
      // P.SCH alone may be absent. made owns the new descriptor until this piece is done.
      if (out < 0 && file == BaseFile::sch) {
        made = create_history(files.base_path);
        out = made.get();
      }
      if (out < 0) {
        throw StepFailed{Failure::because(Step::open_file, target, "it does not exist")};
      }
      copy_range(piece.fd.get(), name, 0, out, target, 0, piece.length, buffer);
      // The copy does not shorten the target: a P.SDT of 900 bytes that takes a piece of 600 would
      // otherwise keep its last 300 old bytes.
      if (platform::truncate_file(out, piece.length) != platform::Result::ok) {
        fail_system(Step::cut_file, target);
      }
      // Synced file by file, so P.SHD is written only when the files before it are on disk.
      sync_fd(out, target);
    }
  }
  // The index count follows the index (purge rewrites P.SID alone).
  const std::string shd = file_name(files.base_path, BaseFile::shd);
  const std::string sid = file_name(files.base_path, BaseFile::sid);
  const int64_t sid_length = platform::file_length(files.sid);
  if (sid_length < 0) fail_system(Step::measure_file, sid);
  uint8_t raw[msgbase::BaseStatus::kSize];
  read_exactly(files.shd, shd, raw, sizeof raw, msgbase::kStatusOffset, Step::read_status);
  msgbase::BaseStatus status = msgbase::decode_base_status(raw);
  // P.SID holds one entry of fixed size per message, so its length gives the count. After a purge
  // from 10 messages to 7 the status still says 10 and is rewritten; when the two agree nothing is
  // written.
  const uint32_t count = static_cast<uint32_t>(sid_length / msgbase::IndexEntry::kSize);
  if (status.message_count != count) {
    status.message_count = count;
    msgbase::encode(status, raw);
    if (platform::write_at(files.shd, raw, sizeof raw, msgbase::kStatusOffset) != sizeof raw) {
      fail_system(Step::write_status, shd);
    }
    sync_fd(files.shd, shd);
  }
  // Comes after the syncs above and before the journal goes: a base still marked but without its
  // journal could not be finished.
  mark_unfinished(files, false);
  journal.clear();  // closed, so that the removal finds no open of them
  remove_stale_journal(files.base_path);
}

namespace {

// Every name a journal may leave: the five journal files and the proof.
std::vector<std::string> journal_names(const std::string& base_path) {
  std::vector<std::string> names;
  for (BaseFile file : kSwitchOrder) names.push_back(journal_name(base_path, file));
  names.push_back(journal_proof_name(base_path));
  return names;
}

}  // namespace

// Throws when a name can't be removed, unlike discard_journal, which reports it. Missing names are
// normal, because a journal need not have a piece for each base file.
void remove_stale_journal(const std::string& base_path) {
  bool removed = false;
  for (const std::string& journal : journal_names(base_path)) {
    const platform::Result r = platform::remove_file(journal);
    if (r == platform::Result::ok) {
      removed = true;
    } else if (platform::last_error() != ENOENT) {
      fail_system(Step::remove_file, journal);
    }
  }
  // One sync is enough for the removals, since the names lie in P.SHD's directory.
  if (removed && platform::sync_entry_of(file_name(base_path, BaseFile::shd)) != 0) {
    fail_system(Step::sync_file, file_name(base_path, BaseFile::shd));
  }
}

namespace {

// Eight digits and the terminating zero fill the nine characters: 0x1f gives "0000001f".
// parse_proof counts on this fixed width in the end line.
std::string hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// The extension a journal file's line in the proof names it by: "NDT".
std::string journal_extension(BaseFile file) {
  std::string ext = msgbase::base_file_extension(file);
  ext[0] = 'N';
  return ext;
}

}  // namespace

// Writes the record that the journal is whole, so it belongs after finish has synced the pieces.
// Its lines read like "NDT 5120 0a1b2c3d" or "NCH removed"; the end line carries the CRC of the
// text before it, by which a damaged proof is recognised.
void write_journal_proof(const std::string& base_path, const Journal& journal) {
  std::string text;
  for (const JournalPiece& piece : journal) {
    text += journal_extension(piece.file) +
            (piece.remove ? std::string(" removed")
                          : " " + std::to_string(piece.length) + " " + hex8(piece.checksum)) +
            "\n";
  }
  text += "end " + hex8(crc32(0, text.data(), text.size())) + "\n";
  JournalWriter proof(journal_proof_name(base_path), file_name(base_path, BaseFile::shd),
                      BaseFile::shd);
  proof.append(text.data(), text.size());
  proof.finish();
  const std::string shd = file_name(base_path, BaseFile::shd);
  // Syncs the directory for the proof and the journal files together, as they lie beside P.SHD;
  // before this a crash could lose their names.
  if (platform::sync_entry_of(shd) != 0) fail_system(Step::sync_file, shd);
}

namespace {

// getpwuid returns memory that a later call may overwrite, so the name is copied at once. An
// account without an entry is shown by number only, such as "uid 1000".
std::string account_name(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  const std::string id = "uid " + std::to_string(uid);
  return pw != nullptr ? std::string(pw->pw_name) + " (" + id + ")" : id;
}

// Throws JournalRefused, which rewrite_held_base keeps apart from StepFailed. It may be used only
// before a base file is written, because its text says that nothing changed.
[[noreturn]] void refuse_journal(const std::string& base_path, const std::string& why) {
  JournalRefused refused;
  refused.why = Failure::because(
      Step::unfinished, base_path,
      "part-way through mbtool pack or purge, and its journal can't be applied: " + why);
  refused.why.aftermath =
      "nothing changed: the base, its mark and the journal are as they were; if a journal file "
      "was moved or changed, put it back as it was and run 'mbtool repair " +
      base_path + "' again, else restore the base from a backup";
  throw refused;
}

// Opens journal file `name`, standing for base file `original`, for
// reading: no link, only a regular file with one link, owned by the
// owner of `original` or by this account. An invalid descriptor when the
// file does not exist; refuses (JournalRefused) any other.
platform::Descriptor open_trusted(const std::string& base_path, const std::string& name,
                                  const std::string& original) {
  const std::string shown = short_name(name);
  // The checks on links and owner go through this open descriptor, and the same one is later read
  // and copied, so a file put under the name afterwards makes no difference.
  platform::Descriptor fd(platform::open_no_link_read(name));
  if (!fd.valid()) {
    // Saved first, because the lstat below can change the error.
    const int error = platform::last_error();
    if (error == ENOENT) return fd;
    struct stat link {};
    const std::string owner =
        ::lstat(name.c_str(), &link) == 0 ? " (owned by " + account_name(link.st_uid) + ")" : "";
    if (error == ELOOP) refuse_journal(base_path, shown + owner + " is a symbolic link");
    if (error == platform::kNotRegularFile) {
      refuse_journal(base_path, shown + owner + " is not a regular file");
    }
    fail_system(Step::open_file, name);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_system(Step::measure_file, name);
  if (st.st_nlink != 1) {
    refuse_journal(base_path, shown + " (owned by " + account_name(st.st_uid) + ") has " +
                                  std::to_string(st.st_nlink) +
                                  " links, where a journal file has one");
  }
  struct stat ref {};
  const std::string reference = platform::resolve_name(original, platform::Links::refuse);
  // A base file that does not exist, as P.SCH may not, has no owner to compare with; then only a
  // journal file of this account passes.
  const bool base_owner = ::lstat(reference.c_str(), &ref) == 0 && st.st_uid == ref.st_uid;
  if (!base_owner && st.st_uid != ::geteuid()) {
    refuse_journal(base_path, shown + " is owned by " + account_name(st.st_uid) +
                                  ", neither the owner of " + short_name(original) +
                                  " nor the account finishing the switch (" +
                                  account_name(::geteuid()) + ")");
  }
  return fd;
}

// The CRC-32 of the first `length` bytes of `fd` (which has at least that
// many).
uint32_t checksum_of(int fd, const std::string& name, uint64_t length) {
  std::vector<uint8_t> buffer(kCopyBuffer);
  uint32_t crc = 0;
  for (uint64_t at = 0; at < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length - at, buffer.size()));
    read_exactly(fd, name, buffer.data(), n, at);
    // Chaining gives the same value as one pass over the whole, so the piece sizes need not match
    // those JournalWriter::append was given.
    crc = crc32(crc, buffer.data(), n);
    at += n;
  }
  return crc;
}

struct ProofLine {
  BaseFile file;
  uint64_t length;
  uint32_t checksum;
  bool remove = false;  // "NCH removed": the switch removes P.SCH
};

// The lines of a proof's text; nullopt when it is not a whole proof.
std::optional<std::vector<ProofLine>> parse_proof(const std::string& text) {
  std::vector<ProofLine> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    // The end line has its newline too, so text without one was cut off.
    if (end == std::string::npos) return std::nullopt;
    const std::string line = text.substr(at, end - at);
    char ext[4] = {};
    unsigned long long length = 0;
    unsigned int crc = 0;
    char tail = 0;
    // The %c would catch a character after the number, so a result of 1 means nothing follows it.
    // The 12 characters are "end " and eight digits; "end 1f" is not taken as an end line.
    if (std::sscanf(line.c_str(), "end %8x%c", &crc, &tail) == 1 && line.size() == 12) {
      // Nothing may follow the end line, and its CRC covers the bytes before it. A text of just
      // "end 00000000" passes with no lines, which open_proven_journal then turns down.
      if (end + 1 != text.size() || crc32(0, text.data(), at) != crc) return std::nullopt;
      return lines;
    }
    const bool remove = line == journal_extension(BaseFile::sch) + " removed";
    if (remove) {
      // Fills ext so that the search below serves both forms; length and crc stay 0.
      std::snprintf(ext, sizeof ext, "%s", journal_extension(BaseFile::sch).c_str());
    } else if (std::sscanf(line.c_str(), "%3s %llu %8x%c", ext, &length, &crc, &tail) != 3) {
      return std::nullopt;
    }
    bool known = false;
    for (BaseFile file : kSwitchOrder) {
      if (journal_extension(file) != ext) continue;
      for (const ProofLine& l : lines) {
        // Two lines for one file would leave open which of them counts, so the text is refused.
        if (l.file == file) return std::nullopt;
      }
      lines.push_back({file, length, crc, remove});
      known = true;
    }
    if (!known) return std::nullopt;
    at = end + 1;
  }
  return std::nullopt;  // no end line
}

// Whether a journal without a proof is one an earlier version left whole:
// "" when it is, else what is wrong.
std::string check_unproven(const std::string& base_path, const Journal& journal,
                           const msgbase::BaseStatus& marked, uint64_t sid_length) {
  const std::string names = short_name(journal_name(base_path, BaseFile::sid)) +
                            " alone (a purge's) or all five " + "journal files (a pack's)";
  std::map<BaseFile, uint64_t> length;
  for (const JournalPiece& piece : journal) length[piece.file] = piece.length;
  const uint64_t entry = msgbase::IndexEntry::kSize;
  if (journal.size() == 1 && length.count(BaseFile::sid)) {
    const uint64_t nid = length[BaseFile::sid];
    // A purge's index can't be longer than the one it replaces: with 10 messages in the marked
    // base, 7 whole entries pass, while 12 entries or a broken one do not.
    if (nid % entry != 0 || nid > sid_length || nid / entry > marked.message_count) {
      return short_name(journal_name(base_path, BaseFile::sid)) + " is " +
             plural(nid, "byte", "bytes") +
             " long, which is not a whole number of index entries within the marked base's " +
             plural(marked.message_count, "message", "messages");
    }
    return "";
  }
  if (journal.size() != 5) {
    if (journal.empty()) return "there is no proof and no journal file is left";
    return "there is no proof, and the journal files left are neither " + names;
  }
  const JournalPiece* nhd = nullptr;
  for (const JournalPiece& piece : journal) {
    if (piece.file == BaseFile::shd) nhd = &piece;
  }
  uint8_t raw[msgbase::BaseStatus::kSize] = {};
  // The length is tested first. Without a P.NHD it reads as 0 from the map, so the null nhd is not
  // followed.
  const bool status_read =
      length[BaseFile::shd] >= msgbase::kStatusRegionLength &&
      platform::read_at(nhd->fd.get(), raw, sizeof raw, msgbase::kStatusOffset) == sizeof raw;
  const msgbase::BaseStatus packed = msgbase::decode_base_status(raw);
  // P.NHA has one byte per header block and P.NDA two bytes per data block. Three bytes of P.NHA
  // call for a P.NHD of header_base plus three blocks, and eight bytes of P.NDA for a P.NDT of
  // four blocks.
  const uint64_t header_blocks = length[BaseFile::sha];
  const bool headers_fit =
      header_blocks == 0
          ? length[BaseFile::shd] <= packed.header_base
          : length[BaseFile::shd] == packed.header_base + uint64_t{kBlockSize} * header_blocks;
  const bool consistent =
      status_read && packed.header_base == marked.header_base && headers_fit &&
      length[BaseFile::sda] % 2 == 0 &&
      length[BaseFile::sdt] == uint64_t{kBlockSize} * (length[BaseFile::sda] / 2) &&
      length[BaseFile::sid] % entry == 0 && length[BaseFile::sid] / entry == packed.message_count;
  if (!consistent) {
    return "there is no proof, and the lengths of the five journal files do not agree with one "
           "another or with the marked base";
  }
  return "";
}

}  // namespace

// Returns the journal of a marked base only when it passes: by lengths and checksums when there is
// a proof, else by check_unproven. The pieces keep the very descriptors that were checked. A
// journal that fails ends in JournalRefused, and no file is changed here.
Journal open_proven_journal(const std::string& base_path, const msgbase::BaseStatus& marked,
                            uint64_t sid_length) {
  const std::string shd = file_name(base_path, BaseFile::shd);
  const std::string proof_name = journal_proof_name(base_path);
  Journal journal;
  platform::Descriptor proof = open_trusted(base_path, proof_name, shd);
  if (!proof.valid()) {
    // Absent files are passed over and check_unproven judges the set that remains. These pieces
    // have no recorded checksum to be compared with.
    for (BaseFile file : kSwitchOrder) {
      platform::Descriptor fd =
          open_trusted(base_path, journal_name(base_path, file), file_name(base_path, file));
      if (!fd.valid()) continue;
      const int64_t length = platform::file_length(fd.get());
      if (length < 0) fail_system(Step::measure_file, journal_name(base_path, file));
      JournalPiece piece;
      piece.file = file;
      piece.fd = std::move(fd);
      piece.length = static_cast<uint64_t>(length);
      journal.push_back(std::move(piece));
    }
    const std::string wrong = check_unproven(base_path, journal, marked, sid_length);
    if (!wrong.empty()) refuse_journal(base_path, wrong);
    return journal;
  }
  // The proof has at most one line per base file and the end line, far less than this. The limit
  // keeps a huge file out of memory; a longer one is refused without being parsed.
  constexpr int64_t kLongestProof = 4096;
  const int64_t proof_length = platform::file_length(proof.get());
  if (proof_length < 0) fail_system(Step::measure_file, proof_name);
  std::string text(static_cast<size_t>(std::min(proof_length, kLongestProof)), '\0');
  read_exactly(proof.get(), proof_name, text.data(), text.size(), 0);
  const auto lines = proof_length > kLongestProof ? std::nullopt : parse_proof(text);
  if (!lines || lines->empty()) {
    refuse_journal(base_path,
                   short_name(proof_name) + " is not a whole proof (cut short or changed)");
  }
  for (const ProofLine& line : *lines) {
    // A removal has no journal file, so there is nothing to open or compare.
    if (line.remove) {
      JournalPiece piece;
      piece.file = line.file;
      piece.remove = true;
      journal.push_back(std::move(piece));
      continue;
    }
    const std::string name = journal_name(base_path, line.file);
    platform::Descriptor fd = open_trusted(base_path, name, file_name(base_path, line.file));
    if (!fd.valid()) refuse_journal(base_path, short_name(name) + " is missing");
    const int64_t length = platform::file_length(fd.get());
    if (length < 0) fail_system(Step::measure_file, name);
    // Compared before the checksum, which covers exactly line.length bytes and would not notice
    // extra ones after them.
    if (static_cast<uint64_t>(length) != line.length) {
      refuse_journal(base_path, short_name(name) + " is " + plural(length, "byte", "bytes") +
                                    " long where " + short_name(proof_name) + " records " +
                                    std::to_string(line.length));
    }
    if (checksum_of(fd.get(), name, line.length) != line.checksum) {
      refuse_journal(base_path, "the bytes of " + short_name(name) + " differ from what " +
                                    short_name(proof_name) + " records (its checksum)");
    }
    JournalPiece piece;
    piece.file = line.file;
    piece.fd = std::move(fd);
    piece.length = line.length;
    piece.checksum = line.checksum;
    journal.push_back(std::move(piece));
  }
  return journal;
}

// Clears away the journal of work that failed before its switch and returns text for the report,
// "" when there was nothing to remove. It runs while another exception is being handled, so it
// lists what can't be removed instead of throwing, which would replace the first error.
std::string discard_journal(const std::string& base_path) {
  std::vector<std::string> left;
  bool removed = false;
  for (const std::string& name : journal_names(base_path)) {
    if (platform::remove_file(name) == platform::Result::ok) {
      removed = true;
    } else if (platform::last_error() != ENOENT) {
      left.push_back(name);
    }
  }
  if (removed) platform::sync_entry_of(file_name(base_path, BaseFile::shd));
  if (!left.empty()) {
    std::string names;
    for (const std::string& name : left) names += " " + name;
    return " (the base is as it was; the journal files written so far are left: remove them "
           "with 'rm -f" +
           names + "')";
  }
  return removed ? " (the base is as it was; the journal files written so far were removed)" : "";
}

// Also false when P.SHD can't be opened or is shorter than a header, so false alone does not prove
// that the base is whole.
bool marked_unfinished(const std::string& base_path) {
  platform::Descriptor fd(platform::open_plain_read(file_name(base_path, BaseFile::shd)));
  uint8_t raw[msgbase::BaseHeader::kSize] = {};
  return fd.valid() && platform::read_at(fd.get(), raw, sizeof raw, 0) == sizeof raw &&
         msgbase::decode_base_header(raw).signature == msgbase::kUnfinishedSignature;
}

// Tries again only while the lock is denied and the wait allows it; any other result ends the
// loop. The first try is made before the wait is asked.
void lock_status_waiting(int shd_fd, const std::string& shd, int16_t timeout) {
  platform::RetryWait wait(timeout, platform::Timeout::unsigned_widened);
  platform::Result locked;
  do {
    locked = platform::lock_region(shd_fd, 0, msgbase::kStatusRegionLength);
  } while (locked == platform::Result::denied && wait.again());
  if (locked == platform::Result::denied) {
    throw StepFailed{Failure::held(Step::lock_status, shd, timeout)};
  }
  if (locked != platform::Result::ok) fail_system(Step::lock_status, shd);
}

// Returns lines for the user on what was done, none when there was nothing to do. An unmarked base
// needs no journal, so leftovers are removed; a marked one gets its journal checked and applied.
// It opens the base files itself and so runs before the caller opens the base.
std::vector<std::string> finish_interrupted(const std::string& base_path, int16_t timeout) {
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
  // Locked before the signature is read, so that the choice below does not rest on a state another
  // lock holder is still changing.
  lock_status_waiting(header.get(), shd, timeout);

  uint8_t raw[msgbase::BaseHeader::kSize] = {};
  if (platform::read_at(header.get(), raw, sizeof raw, 0) != sizeof raw) return done;
  if (msgbase::decode_base_header(raw).signature != msgbase::kUnfinishedSignature) {
    bool stale = false;
    for (const std::string& name : journal_names(base_path)) {
      struct stat st {};
      // lstat also counts a link that leads nowhere as a leftover, where stat would report it
      // missing.
      stale = stale || ::lstat(name.c_str(), &st) == 0;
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
  // Opens without creating, so a marked base that lacks P.SDT or P.SID ends in an error and is not
  // given an empty file.
  auto open_main = [&](BaseFile file) {
    const std::string name = file_name(base_path, file);
    const int fd = platform::open_shared(name, platform::Access::read_write,
                                         platform::Share::deny_none, platform::Create::no, &why);
    if (fd < 0) fail_system(Step::open_file, name);
    return platform::Descriptor(fd);
  };
  platform::Descriptor data = open_main(BaseFile::sdt);
  platform::Descriptor index = open_main(BaseFile::sid);
  uint8_t status_raw[msgbase::BaseStatus::kSize];
  read_exactly(header.get(), shd, status_raw, sizeof status_raw, msgbase::kStatusOffset,
               Step::read_status);
  const int64_t sid_length = platform::file_length(index.get());
  if (sid_length < 0) fail_system(Step::measure_file, file_name(base_path, BaseFile::sid));
  // Checked before the tables are loaded, since those loads may create P.SDA and P.SHA; a refused
  // journal thus adds no file to the base.
  Journal journal = open_proven_journal(base_path, msgbase::decode_base_status(status_raw),
                                        static_cast<uint64_t>(sid_length));
  TableFile data_table(TableKind::data), header_table(TableKind::header);
  data_table.load(file_name(base_path, BaseFile::sda), platform::Access::read_write,
                  platform::Share::deny_all, platform::Create::yes, shd, timeout);
  header_table.load(file_name(base_path, BaseFile::sha), platform::Access::read_write,
                    platform::Share::deny_all, platform::Create::yes, shd, timeout);
  auto has = [&](BaseFile file) {
    return std::any_of(journal.begin(), journal.end(),
                       [&](const JournalPiece& piece) { return piece.file == file; });
  };
  platform::Descriptor history;
  // An existing P.SCH is written in place. Without one history stays invalid, and apply_journal
  // makes the file unless the piece is a removal.
  if (has(BaseFile::sch) && platform::stat_size(file_name(base_path, BaseFile::sch)) >= 0) {
    history = open_main(BaseFile::sch);
  }
  files.sdt = data.get();
  files.sid = index.get();
  files.sda = data_table.fd();
  files.sha = header_table.fd();
  files.sch = history.get();
  // Only a restore's journal covers P.SCH.
  const char* what = has(BaseFile::sch) ? "restore" : has(BaseFile::shd) ? "pack" : "purge";
  apply_journal(files, journal);
  done.push_back(std::string("finished the ") + what +
                 " that was cut short during its switch (the base now holds its result)");
  return done;
}

// ---------------------------------------------------------- rewriting

namespace {

// The gate of purge and pack: the check of the held base, its memory given
// back before the rewrite. False with the damage in `damage`.
bool passes_check(msgbase::OpenBase& base, BaseHold& hold, int16_t timeout, Progress& progress,
                  std::vector<CheckItem>& damage) {
  Checker checker(base, timeout, &progress);
  checker.analyse(hold.status(), hold.data_table(), hold.header_table(), measure_lengths(base));
  damage = checker.damage();
  return damage.empty();
}

}  // namespace

// Runs work on a base that is locked and has passed the check, and returns its code. An old switch
// is finished first, as the check needs the base whole. A dry run opens read-only and skips both
// that step and the search for other users, but makes the same check.
int16_t rewrite_held_base(msgbase::OpenBase& base, bool dry_run, bool idle, platform::Create create,
                          int16_t timeout, Progress& progress, const RewriteReport& report,
                          const std::function<int16_t(BaseHold&)>& work) {
  bool step_failed = false;
  const int16_t code = guarded(report.failure, [&]() -> int16_t {
    try {
      OtherUsers others;
      if (!dry_run) report.finished = finish_interrupted(base.path, timeout);
      const bool opened = dry_run ? base_open_read_only(base, timeout) == OPEN_OK
                                  : base_open_existing(base, timeout);
      if (!opened) {
        report.failure = base.failure;
        return UPKEEP_FAILED;
      }
      // Declared before hold, so destruction in reverse order ends the hold first and closes the
      // base after it.
      msgbase::ScopedBase closer(base);
      BaseHold hold(base, dry_run ? platform::Access::read_only : platform::Access::read_write,
                    dry_run ? platform::Share::deny_write : platform::Share::deny_all,
                    dry_run ? platform::Create::no : create, timeout);
      if (!dry_run) {
        // Decided now that every lock is held: whoever opened a file of the
        // base since the operation started is seen.
        others.probe_leases(base.path, {base.header->fd(), base.data->fd(), base.index->fd(),
                                        hold.data_table().fd(), hold.header_table().fd()});
        others.scan_processes(base.path);
        report.refusal = others.refusal(idle);
        if (!report.refusal.empty()) return UPKEEP_IN_USE;
      }
      if (!passes_check(base, hold, timeout, progress, report.damage)) return UPKEEP_DAMAGED;
      // The inner try limits the clean-up to failures of work, the step that writes a journal.
      try {
        return work(hold);
      } catch (...) {
        // Still under every lock; the journal's writers are closed by now.
        if (!dry_run && !marked_unfinished(base.path)) {
          // Without the mark the switch had not begun, so the journal can go. With it the journal
          // is what finish_interrupted needs and has to stay.
          report.discarded = discard_journal(base.path);
        }
        throw;
      }
    } catch (const JournalRefused&) {
      // step_failed stays false on this path, so the refusal is not also reported as a failure in
      // mid-switch.
      throw;  // nothing was changed: no switch is under way
    } catch (const StepFailed&) {
      step_failed = true;
      throw;
    }
  });
  // Read from the file after base and hold are gone. A failed step with the mark still set means
  // that a later run has to finish the switch.
  report.mid_switch = step_failed && !dry_run && marked_unfinished(base.path);
  return code;
}

}  // namespace msgbase::upkeep

namespace msgbase {

// Passes no descriptors, so a file of the base that this very process has open would be taken for
// another user's; ask before opening the base.
std::string base_users(const std::string& path, bool idle) {
  upkeep::OtherUsers others;
  others.probe_leases(path, {});
  others.scan_processes(path);
  return others.refusal(idle);
}

}  // namespace msgbase
