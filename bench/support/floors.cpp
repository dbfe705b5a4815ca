/*
 * Does the work of a user-file scan, a message delivery and a free-block search with plain system
 * calls, as a base line for the library's own cost. post_floor builds a Counter from the kind
 * asked for and hands it to post_with, which passes the results of its calls through it, so one
 * body of code serves with or without syncs and checks. The scans read a file front to back with a
 * buffer of the caller's size, which must not be 0. Failures to open or deliver come back as -1.
 */
#include "bench/support/floors.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "msgbase/format.h"
#include "msgbase/msgbase.h"

namespace bench {
namespace {

// Must match the records of the scanned file, as must the field offsets in selected(); both are
// literals here.
constexpr size_t kRecord = 834;

// Up to 8 digits, ended by 0x00, 0x20 or the field terminator 0x03.
uint32_t hex_field(const uint8_t* p) {
  uint32_t value = 0;
  for (int i = 0; i < 8; ++i) {
    const uint8_t b = p[i];
    if (b == 0x00 || b == 0x20 || b == 0x03) break;
    // Turns a hex digit of either case into its value: '7' is 0x37 and gives 7, 'A' is 0x41 and
    // gives 1 + 9, 'f' is 0x66 and gives 6 + 9.
    value = value * 16 + (b & 0x0F) + ((b & 0x40) != 0 ? 9 : 0);
  }
  return value;
}

// Days from 1970-01-01 of a civil date.
int64_t day_number(unsigned day, unsigned month, unsigned year) {
  // Counts years from March, so that the leap day is the last day of its year and needs no special
  // case; January and February belong to the year before. For 1970-01-01, y is 1969, era 4, yoe
  // 369, mp 10, doy 306 and doe 135,080; 4 * 146,097 + 135,080 - 719,468 is 0.
  const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool selected(const uint8_t* rec, int64_t today_number, int days) {
  const uint32_t flags = hex_field(rec + 538);
  // 0x41 is the two skip flags, 0x01 and 0x40, together; either one rules the user out.
  if ((flags & 0x41) != 0) return false;
  const uint32_t expiry = hex_field(rec + 370);
  // Covers a field without digits, which reads as 0, and values with the top bit set, which are
  // negative once signed.
  if (static_cast<int32_t>(expiry) <= 0) return false;
  const LocalDate date = local_date(expiry);
  // Compares calendar days, not seconds, so the hour of the expiry does not matter. Seven days
  // ahead and seven days past both give 7; a negative `days` selects nobody.
  int64_t distance = day_number(date.day, date.month, date.year) - today_number;
  if (distance < 0) distance = -distance;
  return days >= 0 && distance == days;
}

// Counts the system calls the floor makes, so its count can be set beside
// the library's.
struct Counter {
  // May be null: then nothing is counted and results are only passed on.
  FloorCalls* calls;
  bool durable;
  bool checks;  // the file-type checks and the in-flight mark (not FloorKind::bare)
  template <typename T>
  T operator()(T result) {
    // The call has already been made when its result arrives here, so wrapping a call changes
    // neither its order nor its outcome.
    if (calls) ++calls->total;
    return result;
  }
  // fdatasync when durable; true when it succeeded or was not made.
  bool sync(int fd) {
    if (!durable) return true;
    // A sync is counted twice, here and in the total through operator(), as SyscallCount does.
    if (calls) ++calls->syncs;
    return (*this)(::fdatasync(fd)) == 0;
  }
};

bool lock_status(int fd, short type, Counter& count) {
  // Zeroed because Linux refuses this kind of lock unless l_pid is 0. The lock belongs to the open
  // file, not to the process, and the call does not wait: a conflicting lock makes it fail at
  // once.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = msgbase::kStatusRegionLength;
  return count(::fcntl(fd, F_OFD_SETLK, &lock)) == 0;
}

// Opens `path` (read-write, or read-only with no sharing mode when `lock`
// is 0), refusing what is not a regular file (checked: one fstat, whose
// result is left in `*st`), then takes the sharing lock.
int open_shared(const std::string& path, int lock, Counter& count, struct stat* st = nullptr) {
  const int fd = count(
      ::open(path.c_str(), lock == 0 ? O_RDONLY | O_CLOEXEC : O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (fd < 0) return -1;
  struct stat own {};
  // Gives fstat a place to write when the caller doesn't want the result.
  if (st == nullptr) st = &own;
  if (count.checks && (count(::fstat(fd, st)) != 0 || !S_ISREG(st->st_mode))) {
    count(::close(fd));
    return -1;
  }
  // LOCK_NB turns a conflict into a failure instead of a wait.
  if (lock != 0 && count(::flock(fd, lock | LOCK_NB)) != 0) {
    count(::close(fd));
    return -1;
  }
  return fd;
}

}  // namespace

LocalDate local_date(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  // tm_mon counts from 0 and tm_year from 1900.
  return LocalDate{static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_mon + 1),
                   static_cast<unsigned>(tm.tm_year + 1900)};
}

int64_t scan_floor(const std::string& path, size_t buffer, const LocalDate& today, int days) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int64_t today_number = day_number(today.day, today.month, today.year);
  std::vector<uint8_t> buf(buffer);
  uint8_t rec[kRecord];
  // Bytes of a record cut by the end of a read, kept in rec. With a 1,000-byte buffer the first
  // read yields one record and leaves 166 bytes; the next read supplies the other 668.
  size_t have = 0;
  int64_t due = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    const uint8_t* p = buf.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      // Whole records are judged in the buffer without a copy, but only while no cut record is
      // waiting for its rest.
      if (have == 0 && left >= kRecord) {
        due += selected(p, today_number, days);
        p += kRecord;
        left -= kRecord;
        continue;
      }
      const size_t take = kRecord - have < left ? kRecord - have : left;
      std::memcpy(rec + have, p, take);
      have += take;
      p += take;
      left -= take;
      if (have == kRecord) {
        due += selected(rec, today_number, days);
        have = 0;
      }
    }
  }
  ::close(fd);
  // Bytes of an incomplete last record are not counted.
  return due;
}

// Makes the same reads as scan_floor without looking at the data, so the difference between the
// two is the cost of examining the records.
int64_t read_floor(const std::string& path, size_t buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<uint8_t> buf(buffer);
  int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    total += n;
  }
  ::close(fd);
  return total;
}

namespace {

// Closes its descriptor, counted, when it goes away.
class Fd {
 public:
  explicit Fd(Counter& count) : count_(count) {}
  ~Fd() {
    if (fd_ >= 0) count_(::close(fd_));
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(int fd) {
    // Does not close a descriptor held before, so each object is to be assigned once.
    fd_ = fd;
    return *this;
  }
  operator int() const { return fd_; }

 private:
  Counter& count_;
  int fd_ = -1;
};

bool post_with(Counter& count, const std::string& base, const std::string& text_path,
               const FloorMessage& m) {
  using namespace msgbase;
  // Closed in the order a delivery closes them: P.SID, P.SHD, P.SDT, the text.
  // The in-flight mark goes last, after the add.
  Fd in_flight(count), text(count), sdt(count), shd(count), sid(count);
  struct stat st {};
  shd = open_shared(base_file_name(base, BaseFile::shd), LOCK_SH, count, &st);
  if (shd < 0) return false;
  // With checks on, open_shared has already filled st; without them the size is fetched here, so
  // either way P.SHD gets one fstat.
  if ((!count.checks && count(::fstat(shd, &st)) != 0) || st.st_size < 8) return false;
  if (!lock_status(shd, F_WRLCK, count)) return false;
  uint8_t head[BaseHeader::kSize];
  const bool head_read = count(::pread(shd, head, sizeof head, 0)) == sizeof head;
  // Unlocks before the result is looked at, so that a failed read does not keep the lock.
  lock_status(shd, F_UNLCK, count);
  if (!head_read || decode_base_header(head).signature != kBaseSignature) return false;
  sdt = open_shared(base_file_name(base, BaseFile::sdt), LOCK_SH, count);
  if (sdt < 0) return false;
  sid = open_shared(base_file_name(base, BaseFile::sid), LOCK_SH, count);
  if (sid < 0) return false;

  // The status as the delivery reads it first, under the status lock.
  uint8_t raw[BaseStatus::kSize];
  if (!lock_status(shd, F_WRLCK, count)) return false;
  const bool status_read = count(::pread(shd, raw, sizeof raw, kStatusOffset)) == sizeof raw;
  lock_status(shd, F_UNLCK, count);
  if (!status_read) return false;

  text = count(::open(text_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (text < 0 || count(::fstat(text, &st)) != 0 || !S_ISREG(st.st_mode)) return false;
  // The two extra bytes are the prefix word in front of the text.
  const uint32_t length = static_cast<uint32_t>(st.st_size) + 2;
  const uint32_t blocks = data_blocks(length);
  const size_t body_size = size_t{blocks} * kBlockSize;

  // Data blocks at the end of P.SDA.
  off_t end;
  {
    // The inner scope closes P.SDA, and with it drops the exclusive lock, before the body is
    // written.
    Fd sda(count);
    sda = open_shared(base_file_name(base, BaseFile::sda), LOCK_EX, count);
    if (sda < 0) return false;
    // The exclusive lock spans the seek and the write, so two deliveries that both take it can't
    // reserve the same entries.
    end = count(::lseek(sda, 0, SEEK_END));
    std::vector<uint8_t> entries(size_t{blocks} * 2);
    for (uint32_t i = 0; i < blocks; ++i) put_u16(&entries[2 * i], 1);
    if (end < 0 || count(::pwrite(sda, entries.data(), entries.size(), end)) !=
                       static_cast<ssize_t>(entries.size())) {
      return false;
    }
    // The reservation marked in flight until the message is added: a read
    // lock on its entries through an open of P.SDA of its own, placed while
    // the table is still held.
    if (count.checks) {
      // The mark needs an open of its own, because such a lock ends with the open file it was set
      // through and sda is closed at the end of this block.
      in_flight = open_shared(base_file_name(base, BaseFile::sda), 0, count);
      struct flock mark {};
      mark.l_type = F_RDLCK;
      mark.l_whence = SEEK_SET;
      mark.l_start = end;
      mark.l_len = static_cast<off_t>(entries.size());
      if (in_flight < 0 || count(::fcntl(in_flight, F_OFD_SETLK, &mark)) != 0) return false;
    }
    if (!count.sync(sda)) return false;
  }
  // `end` is in bytes and an entry has two: an end of 2,000 means entry 1,000, and so data block
  // 1,000.
  const uint32_t data_offset = static_cast<uint32_t>(end / 2) * kBlockSize;

  // The body: prefix word, text, zeros to the end of the last block, read
  // through a 32,768-byte buffer and written through a 2,048-byte one.
  std::vector<uint8_t> body(body_size, 0);
  for (off_t at = 0; at < st.st_size; at += 32768) {
    const size_t n = st.st_size - at < 32768 ? static_cast<size_t>(st.st_size - at) : 32768;
    // A short read counts as failure, so a text that shrank since its fstat is not delivered with
    // a tail of zeros.
    if (count(::pread(text, &body[2 + at], n, at)) != static_cast<ssize_t>(n)) return false;
  }
  for (size_t at = 0; at < body_size; at += 2048) {
    const size_t n = body_size - at < 2048 ? body_size - at : 2048;
    if (count(::pwrite(sdt, &body[at], n, data_offset + at)) != static_cast<ssize_t>(n)) {
      return false;
    }
  }

  // The header as the delivery composes it.
  MessageHeader header;
  // The message number is still open here; it is known only under the status lock, and the header
  // is encoded then.
  header.signature = kHeaderSignature;
  header.version = kHeaderVersion;
  header.written_time = static_cast<uint32_t>(::time(nullptr));
  header.written_zone = m.zone;
  header.imported_time = static_cast<uint32_t>(::time(nullptr));
  header.imported_zone = m.zone;
  header.data_offset = data_offset;
  header.data_field_count = 1;
  const std::pair<uint16_t, const std::string*> fields[] = {{HF_RECIPIENT, &m.to},
                                                            {HF_RECIPIENT_EXT, &m.to_ext},
                                                            {HF_SENDER, &m.from},
                                                            {HF_SENDER_EXT, &m.from_ext},
                                                            {HF_SUBJECT, &m.subject}};
  uint32_t header_length = MessageHeader::kSize + DataField::kSize;
  for (const auto& field : fields) header_length += HeaderField::kSize + field.second->size();
  header.length = static_cast<uint16_t>(header_length);
  // Unlike in write_base, a header may take several blocks; the rest of the last one stays zero.
  const uint32_t header_count = header_blocks(header_length);
  std::vector<uint8_t> header_bytes(size_t{header_count} * kBlockSize, 0);
  size_t at = MessageHeader::kSize;
  encode(DataField{DF_TEXT_BODY, 0, length}, &header_bytes[at]);
  at += DataField::kSize;
  for (const auto& [type, value] : fields) {
    encode(HeaderField{type, static_cast<uint16_t>(value->size())}, &header_bytes[at]);
    std::memcpy(&header_bytes[at + HeaderField::kSize], value->data(), value->size());
    at += HeaderField::kSize + value->size();
  }
  std::string lower = m.subject;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  // The add, under the status lock: header blocks, header, index entry,
  // status.
  if (!lock_status(shd, F_WRLCK, count)) return false;
  bool added = false;
  // Reads the status afresh, since another delivery may have added messages after the first read.
  if (count(::pread(shd, raw, sizeof raw, kStatusOffset)) == sizeof raw) {
    BaseStatus status = decode_base_status(raw);
    // Stays -1 when the header blocks can't be reserved; the add is then skipped, but the code
    // still reaches the unlock.
    off_t sha_end = -1;
    {
      Fd sha(count);
      sha = open_shared(base_file_name(base, BaseFile::sha), LOCK_EX, count);
      if (sha >= 0) {
        sha_end = count(::lseek(sha, 0, SEEK_END));
        std::vector<uint8_t> used(header_count, 1);
        if (sha_end >= 0 && (count(::pwrite(sha, used.data(), used.size(), sha_end)) !=
                                 static_cast<ssize_t>(used.size()) ||
                             !count.sync(sha))) {
          sha_end = -1;
        }
      }
    }
    if (sha_end >= 0) {
      header.number = status.last_number + 1;
      encode(header, header_bytes.data());
      IndexEntry index;
      index.to_key = m.to_key;
      index.from_key = m.from_key;
      index.subject_crc = crc16_text(lower.c_str());
      index.attr = header.attr;
      // P.SHA has one byte per header block, so its old length is the number of the first new
      // block.
      index.header_offset = status.header_base + static_cast<uint32_t>(sha_end) * kBlockSize;
      index.number = header.number;
      index.time = header.imported_time;
      uint8_t entry[IndexEntry::kSize];
      encode(index, entry);
      // Taken before the count is raised: with 1,000 messages the new entry goes to slot 1,000,
      // counted from 0.
      const off_t entry_at = off_t{IndexEntry::kSize} * status.message_count;
      status.last_number += 1;
      status.message_count += 1;
      encode(status, raw);
      // The order matters. The status is what makes the message count, so it is written only after
      // header and index entry are in place and, when durable, synced; the first failure stops the
      // chain and leaves the old status standing.
      added = count(::pwrite(shd, header_bytes.data(), header_bytes.size(), index.header_offset)) ==
                  static_cast<ssize_t>(header_bytes.size()) &&
              count(::pwrite(sid, entry, sizeof entry, entry_at)) == sizeof entry &&
              count.sync(sdt) && count.sync(shd) && count.sync(sid) &&
              count(::pwrite(shd, raw, sizeof raw, kStatusOffset)) == sizeof raw && count.sync(shd);
    }
  }
  lock_status(shd, F_UNLCK, count);
  return added;
}

}  // namespace

int post_floor(const std::string& base, const std::string& text_path, const FloorMessage& message,
               FloorKind kind, FloorCalls* calls) {
  // Only `durable` syncs, and only `bare` goes without the file checks and the in-flight mark.
  Counter count{calls, kind == FloorKind::durable, kind != FloorKind::bare};
  return post_with(count, base, text_path, message) ? 0 : -1;
}

// Returns the number of the first entry in the first run of n free ones, or the count of all
// entries when there is no such run. The buffer must have an even size, so that no entry is cut in
// two, and n must be at least 1.
uint64_t first_fit_floor(int fd, size_t buffer, uint32_t n) {
  std::vector<uint8_t> buf(buffer);
  uint64_t entries = 0;
  uint32_t run = 0;
  off_t at = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, buf.data(), buf.size(), at);
    if (got < 2) return entries;
    at += got;
    for (ssize_t i = 0; i + 1 < got; i += 2) {
      ++entries;
      // An entry is free when both its bytes are 0. `run` lives outside the read loop, so a run
      // may cross from one read into the next.
      run = (buf[i] | buf[i + 1]) == 0 ? run + 1 : 0;
      // `entries` already includes the current one: for 1, 0, 0 and n = 2 the run is complete at
      // entries = 3, and the result is 1.
      if (run == n) return entries - n;
    }
  }
}

}  // namespace bench
