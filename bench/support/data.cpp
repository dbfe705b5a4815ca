/*
 * Builds the benchmark files byte by byte in their on-disk formats, and puts a used copy of a
 * message base back to its first state. The write functions send their bytes through Output, which
 * collects them in memory, so each must end with close() for the last piece to reach the file and
 * its errors to be seen. User files and bases take their variation from Rng, and the order of the
 * draws is part of the result: adding, dropping or moving one changes what follows for the same
 * seed. restore_base works on existing files instead, cutting them back or copying them, and syncs
 * them last.
 */
#include "bench/support/data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "msgbase/format.h"
#include "msgbase/msgbase.h"
#include "notifier/user_builder.h"

namespace bench {
namespace {

constexpr size_t kRecordSize = notifier::UserRecord::kSize;
constexpr size_t kExpiry = notifier::UserRecord::kExpiry;
constexpr size_t kFlags = notifier::UserRecord::kFlags;
constexpr int64_t kDay = 86400;

// splitmix64: small, fast and the same everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // The state only steps by a constant and the lines below scramble a copy of it, so any seed
    // will do, 0 included.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [low, high].
  int64_t range(int64_t low, int64_t high) {
    // The + 1 makes high reachable: range(1, 3) adds 0, 1 or 2 to 1. It is also the divisor, so
    // high must not be below low.
    return low + static_cast<int64_t>(next() % static_cast<uint64_t>(high - low + 1));
  }

 private:
  uint64_t state_;
};

// A file written in large pieces; throws on any failure.
class Output {
 public:
  explicit Output(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "wb")) {
    if (!file_) throw std::runtime_error("can't create " + path + ": " + std::strerror(errno));
    buffer_.reserve(kChunk);
  }
  ~Output() {
    // The file is still open here only when close() was not reached or its drain threw. What
    // buffer_ still holds is dropped, because writing it could fail and a destructor must not
    // throw.
    if (file_) std::fclose(file_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void put(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    buffer_.insert(buffer_.end(), p, p + n);
    // The buffer is written whole once it reaches kChunk, so a piece may be longer than 1 MiB but
    // a put is never split.
    if (buffer_.size() >= kChunk) drain();
  }
  void close() {
    drain();
    const int rc = std::fclose(file_);
    // Cleared before the throw, because fclose gives up the stream even when it fails and the
    // destructor would otherwise close it twice. The check matters: stdio may write its last bytes
    // only in fclose.
    file_ = nullptr;
    if (rc != 0) throw std::runtime_error("can't write " + path_ + ": " + std::strerror(errno));
  }

 private:
  static constexpr size_t kChunk = 1 << 20;
  void drain() {
    if (!buffer_.empty() &&
        std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
      throw std::runtime_error("can't write " + path_ + ": " + std::strerror(errno));
    }
    buffer_.clear();
  }

  std::string path_;
  std::FILE* file_;
  std::vector<uint8_t> buffer_;
};

// Local noon of the calendar day `today` falls on.
time_t local_noon(time_t today) {
  struct tm tm {};
  localtime_r(&today, &tm);
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Lets mktime work out whether daylight saving time holds at noon; the value localtime_r left
  // belongs to the hour of `today`.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Both name tables are indexed with % 20 here and in write_base, so their length and those
// literals must change together.
const char* const kFirst[] = {"Alice",   "Bob",   "Carol",  "Dave",   "Erin",
                              "Frank",   "Grace", "Heidi",  "Ivan",   "Judy",
                              "Mallory", "Niaj",  "Olivia", "Peggy",  "Rupert",
                              "Sybil",   "Trent", "Victor", "Walter", "Maximilian-Alexander"};
const char* const kLast[] = {"Smith",    "Jones",   "Taylor", "Brown",    "Williams",
                             "Wilson",   "Johnson", "Davies", "Robinson", "Wright",
                             "Thompson", "Evans",   "Walker", "White",    "Roberts",
                             "Green",    "Hall",    "Wood",   "Jackson",  "Clarke"};

// Names are cut to their field, or ended by 0x03 and followed by what the
// record held before (BBS records carry such leftovers).
void fill_record(notifier::UserRecordBuilder& rec, uint32_t index, Rng& rng) {
  // Leftover bytes: printable text with field terminators here and there.
  std::string leftovers(kRecordSize, ' ');
  for (char& byte : leftovers) {
    const uint64_t r = rng.next();
    // The low five bits make one byte in 32 a terminator on average; the bits from the eighth up
    // choose among the 95 printable characters 0x20 to 0x7E.
    byte = static_cast<char>((r & 0x1F) == 0 ? 0x03 : 0x20 + (r >> 8) % 95);
  }
  // Must come first: the fields written afterwards cover only part of the record, and the rest
  // keeps these bytes.
  rec.bytes(0, leftovers);
  const char* first = kFirst[rng.next() % 20];
  const char* last = kLast[rng.next() % 20];
  char name[64];
  std::snprintf(name, sizeof name, "%s%u", first, index + 1);
  rec.alias(name);
  std::snprintf(name, sizeof name, "%s %s", first, last);
  rec.real_name(name);
  // Ends the expiry and the flags right behind their eight digits, over whatever leftover byte
  // stood there.
  rec.bytes(kExpiry + 8, "\x03");
  rec.bytes(kFlags + 8, "\x03");
}

}  // namespace

UserFileCounts write_user_file(const std::string& path, uint32_t records, uint32_t due, int days,
                               time_t today, uint64_t seed) {
  Rng rng(seed);
  const time_t noon = local_noon(today);
  // One due record sits in the middle of each stretch of `spacing` records. With 65,535 records
  // and 1,000 due the spacing is 65, so records 32, 97, 162 and so on are due; the last is 64,967,
  // and the test of counts.due keeps 65,032 from becoming one too many. When `due` exceeds
  // `records` the spacing is 0 and nobody is due.
  const uint32_t spacing = due > 0 ? records / due : 0;
  UserFileCounts counts;
  counts.records = records;
  Output out(path);
  for (uint32_t i = 0; i < records; ++i) {
    notifier::UserRecordBuilder rec;
    fill_record(rec, i, rng);
    const bool lower = rng.next() % 4 == 0;
    uint32_t flags = static_cast<uint32_t>(rng.next() & 0x0F3E);  // never a skip bit
    int64_t distance = 0;
    bool has_expiry = true;
    const bool make_due = spacing > 0 && counts.due < due && i % spacing == spacing / 2;
    if (make_due) {
      distance = rng.next() % 2 == 0 ? days : -days;
      ++counts.due;
    } else {
      // Of 100 values, 0 to 7 give a skip flag (0 to 3 with a due date as well), 8 to 19 no
      // expiry, and the rest an ordinary date.
      const uint64_t kind = rng.next() % 100;
      do {
        distance = rng.range(-2000, 4000);
      } while (distance == days || distance == -days);
      if (kind < 8) {
        flags |= rng.next() % 2 == 0 ? 0x01 : 0x40;
        if (kind < 4) distance = days;  // would be due but for the flag
        ++counts.skipped;
      } else if (kind < 20) {
        has_expiry = false;
        ++counts.no_expiry;
      }
    }
    rec.flags(flags, lower);
    if (has_expiry) {
      // Noon plus or minus six hours stays between 06:00 and 18:00, so even the hour that a clock
      // change adds or takes on the way cannot push the expiry onto a neighbouring day.
      const int64_t jitter = rng.range(-6 * 3600, 6 * 3600);
      rec.expiry(static_cast<uint32_t>(noon + distance * kDay + jitter), lower);
    } else {
      // Four ways to have no expiry: zero, a blank or a terminator in place of the first digit,
      // with leftovers behind it, and a value with the top bit set, which is negative as a signed
      // 32-bit number.
      switch (rng.next() % 4) {
        case 0:
          rec.expiry(0, false);
          break;
        case 1:
          rec.bytes(kExpiry, " ");
          break;
        case 2:
          rec.bytes(kExpiry, "\x03");
          break;
        default:
          rec.expiry(0x80000000u | static_cast<uint32_t>(rng.next()), lower);
      }
    }
    out.put(rec.record().bytes.data(), kRecordSize);
  }
  // Closed before the counts are returned, so a failed last write throws instead of passing for a
  // complete file.
  out.close();
  return counts;
}

void write_config(const std::string& dir, int days) {
  // The size is fixed at 24: one string more does not compile, and one fewer leaves an empty
  // string that is written as a blank last line.
  const std::string lines[24] = {
      "; Dunmark v1.00 configuration",
      "; Time zone of the message headers (EST, PST, LON, ...)",
      "EST",
      "; Spare directory",
      "work",
      "; Data directory (where USER.DAT lies)",
      "data",
      "; Mail directory (where the MAIL base lies)",
      "mail",
      "; Users are told this many days before their account expires",
      "; (and as many days after it expired)",
      std::to_string(days),
      "; Sender of the notices",
      "Sysop",
      "; Sender's user number",
      "1",
      "; Who receives the report",
      "Sysop",
      "; The report recipient's user number",
      "1",
      "; Subject of the notices and of the report",
      "Your account expires soon",
      "; The notice text file",
      "NOTICE.TXT",
  };
  Output out(dir + "/DUNMRK.CFG");
  for (const std::string& line : lines) {
    out.put(line.data(), line.size());
    out.put("\r\n", 2);
  }
  out.close();
}

void write_notice(const std::string& path) {
  const char* const text =
      "Dear caller,\r\n"
      "\r\n"
      "your subscription to this board runs out in a few days. After that day\r\n"
      "you keep the access level of a new caller until the sysop renews your\r\n"
      "account: the file areas, the doors and the echo mail conferences are\r\n"
      "closed to you until then.\r\n"
      "\r\n"
      "To renew, leave the sysop a message with the plan you want, or send your\r\n"
      "renewal by post to the address in the bulletins. Renewals received\r\n"
      "before the expiry date keep your upload credits and your ratio.\r\n"
      "\r\n"
      "Thank you for calling, and see you online.\r\n"
      "\r\n"
      "The Sysop\r\n";
  Output out(path);
  out.put(text, std::strlen(text));
  out.close();
}

// The five files grow in step. Message k takes header block k, byte k of the P.SHA file and index
// entry k, while its body takes the next `blocks` data blocks and as many P.SDA entries. Offsets
// are computed from these counters, never read back, so whatever changes what is put into one file
// must change the counters too.
void write_base(const std::string& base, uint32_t messages, uint32_t body_blocks, uint64_t seed) {
  using namespace msgbase;
  Rng rng(seed);
  Output shd(base_file_name(base, BaseFile::shd));
  Output sdt(base_file_name(base, BaseFile::sdt));
  Output sid(base_file_name(base, BaseFile::sid));
  Output sda(base_file_name(base, BaseFile::sda));
  Output sha(base_file_name(base, BaseFile::sha));

  uint8_t raw[256];
  encode(BaseHeader{kBaseSignature, kBaseVersion, kStatusRegionLength}, raw);
  BaseStatus status;
  status.last_number = messages;
  status.message_count = messages;
  status.header_base = kStatusRegionLength;
  encode(status, raw + BaseHeader::kSize);
  shd.put(raw, kStatusRegionLength);

  const std::string subjects[] = {"Your account expires soon", "Welcome aboard",
                                  "Re: file area rules", "Upload ratio", "Renewal received"};
  const time_t first_time = 1600000000;
  uint32_t data_block = 0;
  std::vector<uint8_t> body;
  for (uint32_t k = 0; k < messages; ++k) {
    const uint32_t number = k + 1;
    // Starts at 2 because user 1 is the sender of every message.
    const uint16_t user = static_cast<uint16_t>(rng.range(2, 65535));
    const std::string to = std::string(kFirst[rng.next() % 20]) + std::to_string(user);
    // The number is written as a signed 16-bit value: user 40000 becomes "-25536".
    const std::string to_ext = std::to_string(static_cast<int16_t>(user));
    const std::string& subject = subjects[rng.next() % 5];
    const uint32_t blocks = body_blocks != 0 ? body_blocks : static_cast<uint32_t>(rng.range(1, 3));
    // Chosen so that the text and its two-byte prefix fill exactly `blocks` blocks: for two blocks
    // the text has 256 to 510 bytes, 258 to 512 with the prefix.
    const uint32_t text_length =
        static_cast<uint32_t>(rng.range((blocks - 1) * 256, blocks * 256 - 2));

    MessageHeader header;
    header.signature = kHeaderSignature;
    header.version = kHeaderVersion;
    header.written_time = static_cast<uint32_t>(first_time + int64_t{k} * 60);
    header.imported_time = header.written_time + 5;
    header.written_zone = header.imported_zone = 0x412C;
    header.number = number;
    header.data_offset = data_block * kBlockSize;
    header.data_field_count = 1;
    const std::pair<uint16_t, std::string> fields[] = {{HF_RECIPIENT, to},
                                                       {HF_RECIPIENT_EXT, to_ext},
                                                       {HF_SENDER, "Sysop"},
                                                       {HF_SENDER_EXT, "1"},
                                                       {HF_SUBJECT, subject}};
    // Added up before anything is encoded, because the header comes first and carries the total.
    // The sum must fit one block: raw is written as a single block, and the index counts one per
    // message.
    uint32_t length = MessageHeader::kSize + DataField::kSize;
    for (const auto& [type, text] : fields) length += HeaderField::kSize + text.size();
    header.length = static_cast<uint16_t>(length);

    // raw still holds the previous message's index entry, and the bytes behind the fields must be
    // zero.
    std::memset(raw, 0, sizeof raw);
    encode(header, raw);
    size_t at = MessageHeader::kSize;
    encode(DataField{DF_TEXT_BODY, 0, text_length + 2}, raw + at);
    at += DataField::kSize;
    for (const auto& [type, text] : fields) {
      encode(HeaderField{type, static_cast<uint16_t>(text.size())}, raw + at);
      std::memcpy(raw + at + HeaderField::kSize, text.data(), text.size());
      at += HeaderField::kSize + text.size();
    }
    shd.put(raw, kBlockSize);
    const uint8_t used = 1;
    sha.put(&used, 1);

    // Zeros serve as the prefix word in front of the text and as the padding behind it.
    body.assign(size_t{blocks} * kBlockSize, 0);
    for (uint32_t i = 0; i < text_length; ++i) {
      // Every 64th character ends a line, and the alphabet is shifted by the message number:
      // message 1 starts with 'b', message 2 with 'c'.
      body[2 + i] = static_cast<uint8_t>(i % 64 == 63 ? '\n' : 'a' + (i + number) % 26);
    }
    sdt.put(body.data(), body.size());
    uint8_t entry[2];
    put_u16(entry, 1);
    for (uint32_t b = 0; b < blocks; ++b) sda.put(entry, 2);

    // The checksum is taken over the subject in lower case (A to Z only), so subjects that differ
    // only in case get the same one.
    std::string lower = subject;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    IndexEntry index;
    index.to_key = user;
    index.from_key = 1;
    index.subject_crc = crc16_text(lower.c_str());
    // Header blocks start right behind the status region, one per message.
    index.header_offset = kStatusRegionLength + k * kBlockSize;
    index.number = number;
    index.time = header.imported_time;
    encode(index, raw);
    sid.put(raw, IndexEntry::kSize);
    data_block += blocks;
  }
  shd.close();
  sdt.close();
  sid.close();
  sda.close();
  sha.close();
}

void write_table(const std::string& path, uint32_t entries, uint32_t free_at_end) {
  Output out(path);
  std::vector<uint8_t> used(2 * 4096);
  for (size_t i = 0; i < used.size(); i += 2) msgbase::put_u16(&used[i], 1);
  // The comparison keeps the unsigned subtraction from wrapping; a free_at_end of `entries` or
  // more leaves the whole table free.
  const uint32_t taken = entries > free_at_end ? entries - free_at_end : 0;
  for (uint32_t at = 0; at < taken;) {
    // Writes up to 4,096 entries from the same buffer at a time: 9,900 used entries go out as
    // 4,096, 4,096 and 1,708.
    const uint32_t n = taken - at < 4096 ? taken - at : 4096;
    out.put(used.data(), size_t{n} * 2);
    at += n;
  }
  const std::vector<uint8_t> zeros(size_t{entries - taken} * 2, 0);
  out.put(zeros.data(), zeros.size());
  out.close();
}

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// The length of `path`, or -1 when it does not exist.
off_t length_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st.st_size;
  // Only ENOENT means absent; any other failure throws, so that a file that can't be looked at is
  // not taken for one that isn't there.
  if (errno != ENOENT) fail("can't stat", path);
  return -1;
}

void sync_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("can't open", path);
  // fsync acts on the file, not on what this descriptor wrote, so a read-only open is enough.
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) fail("can't sync", path);
}

}  // namespace

void restore_base(const std::string& pristine, const std::string& copy) {
  using msgbase::BaseFile;
  // BaseFile::sch is in the list although write_base and copy_base make no such file: one that
  // appeared in the copy since has to go.
  for (BaseFile file : {BaseFile::shd, BaseFile::sdt, BaseFile::sid, BaseFile::sda,
                        BaseFile::sha, BaseFile::sch}) {
    const std::string from = msgbase::base_file_name(pristine, file);
    const std::string to = msgbase::base_file_name(copy, file);
    const off_t want = length_of(from);
    const off_t have = length_of(to);
    if (want < 0) {
      if (have >= 0 && ::unlink(to.c_str()) != 0) fail("can't remove", to);
      continue;
    }
    // An absent copy has length -1 and so lands here as well. Equal lengths are left alone, which
    // holds only as long as the copy was just appended to.
    if (have < want) {
      copy_file(from, to);
    } else if (have > want && ::truncate(to.c_str(), want) != 0) {
      fail("can't truncate", to);
    }
  }
  // The status region: the base header and the status a delivery rewrote.
  const std::string from = msgbase::base_file_name(pristine, BaseFile::shd);
  const std::string to = msgbase::base_file_name(copy, BaseFile::shd);
  // Cutting the file back does not undo changes near its start: after one delivery into 1,000
  // messages the status would still count 1,001.
  uint8_t region[msgbase::kStatusRegionLength];
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("can't open", from);
  const ssize_t got = ::pread(in, region, sizeof region, 0);
  ::close(in);
  if (got != static_cast<ssize_t>(sizeof region)) fail("can't read the status region of", from);
  const int out = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
  if (out < 0) fail("can't open", to);
  const ssize_t put = ::pwrite(out, region, sizeof region, 0);
  ::close(out);
  if (put != static_cast<ssize_t>(sizeof region)) fail("can't write the status region of", to);
  // Comes after the last write, so that the syncs cover the status region too.
  for (BaseFile file : {BaseFile::shd, BaseFile::sdt, BaseFile::sid, BaseFile::sda,
                        BaseFile::sha, BaseFile::sch}) {
    const std::string path = msgbase::base_file_name(copy, file);
    if (length_of(path) >= 0) sync_file(path);
  }
}

void copy_file(const std::string& from, const std::string& to) {
  std::error_code error;
  // The overload with an error code is used so that the exception can name both paths.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  if (error) throw std::runtime_error("can't copy " + from + " to " + to + ": " + error.message());
}

void copy_base(const std::string& from, const std::string& to) {
  using msgbase::BaseFile;
  for (BaseFile file :
       {BaseFile::shd, BaseFile::sdt, BaseFile::sid, BaseFile::sda, BaseFile::sha}) {
    copy_file(msgbase::base_file_name(from, file), msgbase::base_file_name(to, file));
  }
}

void make_dirs(const std::string& path) {
  std::error_code error;
  // A directory that already exists is not an error here.
  std::filesystem::create_directories(path, error);
  if (error) throw std::runtime_error("can't create " + path + ": " + error.message());
}

}  // namespace bench
