// pack: rewrites a base nobody else uses so that P.SDT and P.SHD hold only
// the blocks of its messages, in index order, with no free block between.
//
// Same rule as purge for who may have the base open, and the same locks for
// the whole run. A base where the layout the rewrite relies on does not
// hold is refused (plan_pack says what it checks). The plan:
//   * data: the runs the messages use (a run that several messages share,
//     or runs that overlap, stay one run) in the order their first user
//     comes in the index; a message's data_offset moves with its run;
//   * headers: each message's header blocks in index order from
//     header_base, with data_offset patched; the index entries' header_offset
//     patched; index entries beyond the count are dropped;
//   * tables rebuilt from what the messages use (a shared run keeps one
//     reference per message), nothing free between or after;
//   * every other byte of P.SHD (the status region apart from the
//     signature during the switch, the bytes before header_base), of each
//     header and of each data run is copied as it is; P.SCH is not touched.
// The new files are written as the journal and switched in under the
// unfinished signature (tools/maintenance.h): the base files are rewritten
// in place, so they keep their inode, owner, group and mode. A base that is
// already packed is left alone, byte for byte.
//
// Memory: a few words per message (offsets, block counts, its run), a few
// bytes per block for the tables and the checks; the bytes are streamed
// through 1 MB windows.
#include <algorithm>
#include <iostream>

#include "tools/args.h"
#include "tools/base_access.h"
#include "tools/checker.h"
#include "tools/commands.h"
#include "tools/json.h"
#include "tools/maintenance.h"
#include "tools/text.h"

namespace mbtool {
namespace {

using msgbase::BaseFile;
using msgbase::Failure;
using msgbase::kBlockSize;
using msgbase::Step;

constexpr uint32_t kNoRun = 0xFFFFFFFFu;
constexpr size_t kWindow = 1 << 20;

struct MessagePlace {
  uint32_t header_offset = 0;  // as the index gives it
  uint32_t header_blocks = 0;
  uint32_t data_offset = 0;  // as the header gives it
  uint32_t data_blocks = 0;  // blocks its data cover from data_offset's block
  uint32_t run = kNoRun;     // the data run it uses
};

// Block numbers fit 32 bits: offsets in the files are 32-bit.
struct Run {
  uint32_t first = 0, last = 0;  // old blocks, inclusive
  uint32_t first_user = 0;       // index position of the first message using it
  uint32_t new_first = 0;
};

struct Plan {
  msgbase::BaseStatus status;
  std::vector<MessagePlace> messages;
  std::vector<Run> runs;  // in the new order
  uint64_t data_blocks = 0, header_blocks = 0;
  uint64_t old_length[5] = {}, new_length[5] = {};  // SHD SDT SID SDA SHA
  bool changes = false;
};

const char* const kPackedNames[] = {"SHD", "SDT", "SID", "SDA", "SHA"};

// Positioned reads through a window of 1 MB, for reading forward through a
// file in small pieces. Bytes past the end of the file read as zeros.
class WindowReader {
 public:
  WindowReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
    const int64_t length = platform::file_length(fd);
    if (length < 0) throw CantCheck{Failure::system(Step::measure_file, name_)};
    length_ = static_cast<uint64_t>(length);
  }
  void read(uint64_t offset, size_t count, uint8_t* out) {
    if (count >= kWindow && offset + count <= length_) {
      if (platform::read_at(fd_, out, count, static_cast<int64_t>(offset)) !=
          static_cast<ssize_t>(count)) {
        throw CantCheck{Failure::system(Step::read_file, name_)};
      }
      return;
    }
    while (count > 0) {
      if (offset >= length_) {
        std::fill(out, out + count, 0);
        return;
      }
      if (offset < start_ || offset >= start_ + window_.size()) fill(offset);
      const size_t n = std::min<uint64_t>(count, start_ + window_.size() - offset);
      std::copy_n(window_.data() + (offset - start_), n, out);
      out += n;
      offset += n;
      count -= n;
    }
  }

 private:
  void fill(uint64_t offset) {
    window_.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, length_ - offset)));
    if (platform::read_at(fd_, window_.data(), window_.size(), static_cast<int64_t>(offset)) !=
        static_cast<ssize_t>(window_.size())) {
      throw CantCheck{Failure::system(Step::read_file, name_)};
    }
    start_ = offset;
  }
  int fd_;
  std::string name_;
  uint64_t length_ = 0, start_ = 0;
  std::vector<uint8_t> window_;
};

uint64_t length_of(int fd, const std::string& name) {
  const int64_t length = platform::file_length(fd);
  if (length < 0) throw CantCheck{Failure::system(Step::measure_file, name)};
  return static_cast<uint64_t>(length);
}

// The layout pack relies on does not hold: what is wrong.
struct Damaged {
  std::string what;
};

// Reads the index and every header (through windows, without the
// library's per-message reads) and lays out the packed base. Checks what the
// rewrite relies on and throws Damaged where it does not hold: every
// counted entry names a whole header of its own at header_base plus whole
// blocks, with its number, signature, version and a length its fields fill;
// numbers ascend; header blocks are marked used and claimed once; data lie
// inside P.SDT and P.SDA, one run per message starting in its data offset's
// block, and no block has more users than its count.
Plan plan_pack(msgbase::OpenBase& base, BaseHold& hold) {
  Plan plan;
  plan.status = hold.status();
  const msgbase::BaseStatus& s = plan.status;
  const uint32_t count = s.message_count;
  const std::string shd_name = file_name(base.path, BaseFile::shd);
  const std::string sid_name = file_name(base.path, BaseFile::sid);
  const uint64_t shd_length = length_of(base.header->fd(), shd_name);
  const uint64_t sdt_length = length_of(base.data->fd(), file_name(base.path, BaseFile::sdt));
  const uint64_t sid_length = length_of(base.index->fd(), sid_name);
  const std::vector<uint8_t>& header_table = hold.header_table().bytes();
  const std::vector<uint8_t>& data_table = hold.data_table().bytes();
  const uint64_t data_entries = data_table.size() / 2;
  if (uint64_t{count} * msgbase::IndexEntry::kSize > sid_length) {
    throw Damaged{"the status counts " + plural(count, "message", "messages") + ", more than " +
                  short_name(sid_name) + " holds"};
  }
  if (s.header_base < msgbase::kStatusRegionLength) {
    throw Damaged{"header_base " + std::to_string(s.header_base) + " overlaps the status region"};
  }
  plan.messages.resize(count);
  struct Span {
    uint32_t first, last, user;
  };
  std::vector<Span> spans;
  spans.reserve(count);
  std::vector<bool> claimed(header_table.size(), false);
  std::vector<int32_t> users(data_entries + 1, 0);  // differences, then counts
  WindowReader sid(base.index->fd(), sid_name), shd(base.header->fd(), shd_name);
  msgbase::MessageRecord msg;  // reused: only the header and data fields are filled
  uint32_t previous = 0;
  for (uint32_t pos = 0; pos < count; ++pos) {
    uint8_t raw[msgbase::MessageHeader::kSize];
    sid.read(uint64_t{pos} * msgbase::IndexEntry::kSize, msgbase::IndexEntry::kSize, raw);
    const msgbase::IndexEntry entry = msgbase::decode_index_entry(raw);
    auto label = [&] {
      return "message " + std::to_string(entry.number) + " (position " + std::to_string(pos) + ")";
    };
    const uint64_t offset = entry.header_offset;
    if (offset < s.header_base || (offset - s.header_base) % kBlockSize != 0 ||
        offset + msgbase::MessageHeader::kSize > shd_length) {
      throw Damaged{label() + " has its header at offset " + std::to_string(offset) +
                    ", which is not a whole header block of " + short_name(shd_name)};
    }
    if (pos > 0 && entry.number <= previous) throw Damaged{label() + ": numbers must ascend"};
    previous = entry.number;
    shd.read(offset, sizeof raw, raw);
    msg.header = msgbase::decode_message_header(raw);
    const msgbase::MessageHeader& h = msg.header;
    if (h.signature != msgbase::kHeaderSignature || h.version < msgbase::kHeaderVersion ||
        h.number != entry.number) {
      throw Damaged{label() + ": its header has a wrong signature, version or number"};
    }
    uint64_t content = msgbase::MessageHeader::kSize;
    msg.data_fields.resize(h.data_field_count);
    for (uint16_t i = 0; i < h.data_field_count; ++i) {
      uint8_t field[msgbase::DataField::kSize];
      shd.read(offset + content, sizeof field, field);
      msg.data_fields[i] = msgbase::decode_data_field(field);
      content += msgbase::DataField::kSize;
    }
    while (content < h.length) {
      uint8_t head[msgbase::HeaderField::kSize];
      shd.read(offset + content, sizeof head, head);
      content += msgbase::HeaderField::kSize + msgbase::decode_header_field(head).length;
    }
    if (content != h.length || offset + content > shd_length) {
      throw Damaged{label() + ": its header fields do not fill its length of " +
                    plural(h.length, "byte", "bytes")};
    }
    MessagePlace& m = plan.messages[pos];
    m.header_offset = entry.header_offset;
    m.header_blocks = static_cast<uint32_t>((content + kBlockSize - 1) / kBlockSize);
    m.data_offset = h.data_offset;
    const uint64_t first_block = (offset - s.header_base) / kBlockSize;
    for (uint64_t b = first_block; b < first_block + m.header_blocks; ++b) {
      if (b >= header_table.size() || header_table[b] == 0 || claimed[b]) {
        throw Damaged{label() + ": its header block " + std::to_string(b) +
                      " is marked free in the table or claimed by another message"};
      }
      claimed[b] = true;
    }
    const std::vector<BlockSpan> used = data_spans(msg);
    if (used.empty()) continue;
    if (used.size() > 1 || m.data_offset / kBlockSize != used.front().first) {
      throw Damaged{label() +
                    " has data fields that lie apart from each other or from its data "
                    "offset, which pack does not rewrite"};
    }
    uint64_t data_end = 0;
    for (const msgbase::DataField& f : msg.data_fields) {
      if (f.length > 0)
        data_end = std::max<uint64_t>(data_end, uint64_t{h.data_offset} + f.offset + f.length);
    }
    if (data_end > sdt_length || used.front().second >= data_entries) {
      throw Damaged{label() + ": its data reach past the end of P.SDT or of P.SDA"};
    }
    ++users[used.front().first];
    --users[used.front().second + 1];
    m.data_blocks = static_cast<uint32_t>(used.front().second - used.front().first + 1);
    spans.push_back({static_cast<uint32_t>(used.front().first),
                     static_cast<uint32_t>(used.front().second), pos});
  }
  int64_t running = 0;
  for (uint64_t b = 0; b < data_entries; ++b) {
    running += users[b];
    if (running > msgbase::get_u16(data_table.data() + 2 * b)) {
      throw Damaged{"data block " + std::to_string(b) + " has more users than its count in P.SDA"};
    }
  }
  // Overlapping spans make one run; its first user is the earliest in the index.
  std::vector<uint32_t> by_start(spans.size());
  for (uint32_t i = 0; i < by_start.size(); ++i) by_start[i] = i;
  std::sort(by_start.begin(), by_start.end(),
            [&](uint32_t a, uint32_t b) { return spans[a].first < spans[b].first; });
  for (uint32_t i : by_start) {
    const Span& sp = spans[i];
    if (plan.runs.empty() || sp.first > plan.runs.back().last) {
      plan.runs.push_back(Run{sp.first, sp.last, sp.user, 0});
    } else {
      Run& r = plan.runs.back();
      r.last = std::max(r.last, sp.last);
      r.first_user = std::min(r.first_user, sp.user);
    }
    plan.messages[sp.user].run = static_cast<uint32_t>(plan.runs.size() - 1);
  }
  // Runs in the order of their first user; messages follow their run.
  std::vector<uint32_t> order(plan.runs.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return plan.runs[a].first_user < plan.runs[b].first_user;
  });
  std::vector<uint32_t> new_index(order.size());
  std::vector<Run> sorted(order.size());
  for (uint32_t i = 0; i < order.size(); ++i) {
    new_index[order[i]] = i;
    sorted[i] = plan.runs[order[i]];
    sorted[i].new_first = static_cast<uint32_t>(plan.data_blocks);
    plan.data_blocks += sorted[i].last - sorted[i].first + 1;
  }
  plan.runs = std::move(sorted);
  spans = {};
  by_start = {};
  for (MessagePlace& m : plan.messages) {
    if (m.run != kNoRun) m.run = new_index[m.run];
    plan.header_blocks += m.header_blocks;
  }
  if (uint64_t{s.header_base} + kBlockSize * plan.header_blocks > 0xFFFFFFFFu ||
      kBlockSize * plan.data_blocks > 0xFFFFFFFFu) {
    throw CantCheck{Failure::because(Step::read_file, base.path, "the base is too big to pack")};
  }

  plan.old_length[0] = length_of(base.header->fd(), file_name(base.path, BaseFile::shd));
  plan.old_length[1] = length_of(base.data->fd(), file_name(base.path, BaseFile::sdt));
  plan.old_length[2] = length_of(base.index->fd(), file_name(base.path, BaseFile::sid));
  plan.old_length[3] = hold.data_table().bytes().size();
  plan.old_length[4] = hold.header_table().bytes().size();
  // A base without messages keeps P.SHD up to header_base, as far as it reaches.
  plan.new_length[0] = count == 0 ? std::min<uint64_t>(plan.old_length[0], s.header_base)
                                  : s.header_base + kBlockSize * plan.header_blocks;
  plan.new_length[1] = kBlockSize * plan.data_blocks;
  plan.new_length[2] = uint64_t{msgbase::IndexEntry::kSize} * count;
  plan.new_length[3] = 2 * plan.data_blocks;
  plan.new_length[4] = plan.header_blocks;

  // Anything to do: a length that changes, a header or run that moves, or a
  // count in a table that differs from what the messages use.
  for (int f = 0; f < 5; ++f)
    plan.changes = plan.changes || plan.old_length[f] != plan.new_length[f];
  uint64_t block = 0;
  for (const MessagePlace& m : plan.messages) {
    plan.changes = plan.changes || m.header_offset != s.header_base + kBlockSize * block;
    block += m.header_blocks;
  }
  for (const Run& r : plan.runs) plan.changes = plan.changes || r.first != r.new_first;
  return plan;
}

// Where a message's data start once packed.
uint32_t new_data_offset(const Plan& plan, const MessagePlace& m) {
  if (m.run == kNoRun) return m.data_offset;
  const Run& r = plan.runs[m.run];
  return static_cast<uint32_t>(uint64_t{kBlockSize} *
                                   (uint64_t{r.new_first} + m.data_offset / kBlockSize - r.first) +
                               m.data_offset % kBlockSize);
}

// The packed tables: one reference per message in every block its data
// cover; every header block used.
void new_tables(const Plan& plan, std::vector<uint8_t>& data, std::vector<uint8_t>& header) {
  data.assign(2 * plan.data_blocks, 0);
  header.assign(plan.header_blocks, 1);
  for (const MessagePlace& m : plan.messages) {
    if (m.run == kNoRun) continue;
    const uint64_t first = new_data_offset(plan, m) / kBlockSize;
    for (uint64_t b = first; b < first + m.data_blocks; ++b) {
      const uint16_t count = msgbase::get_u16(data.data() + 2 * b);
      if (count == 0xFFFF) {
        throw CantCheck{Failure::because(Step::read_file, "", "a data block has 65,535 users")};
      }
      msgbase::put_u16(data.data() + 2 * b, static_cast<uint16_t>(count + 1));
    }
  }
}

// Writes the packed files as the journal, and its proof.
Journal write_journal(msgbase::OpenBase& base, const Plan& plan, const std::vector<uint8_t>& data,
                      const std::vector<uint8_t>& header) {
  Journal journal;
  const msgbase::BaseStatus& s = plan.status;
  const std::string shd = file_name(base.path, BaseFile::shd);
  const std::string sdt = file_name(base.path, BaseFile::sdt);
  const std::string sid = file_name(base.path, BaseFile::sid);
  std::vector<uint8_t> bytes;
  {
    JournalWriter out(base.path, BaseFile::sdt);
    WindowReader in(base.data->fd(), sdt);
    for (const Run& r : plan.runs) {
      uint64_t at = r.first * kBlockSize;
      uint64_t left = (r.last - r.first + 1) * kBlockSize;
      while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kWindow));
        bytes.resize(n);
        in.read(at, n, bytes.data());
        out.append(bytes.data(), n);
        at += n;
        left -= n;
      }
    }
    journal.push_back(out.finish());
  }
  {
    JournalWriter out(base.path, BaseFile::shd);
    WindowReader in(base.header->fd(), shd);
    // The status region, marked unfinished, then the bytes up to header_base.
    bytes.resize(std::min<uint64_t>(plan.new_length[0], s.header_base));
    in.read(0, bytes.size(), bytes.data());
    if (bytes.size() >= msgbase::kStatusRegionLength) {
      std::copy(msgbase::kUnfinishedSignature.begin(), msgbase::kUnfinishedSignature.end(),
                bytes.begin());
    }
    out.append(bytes.data(), bytes.size());
    for (const MessagePlace& m : plan.messages) {
      bytes.resize(size_t{m.header_blocks} * kBlockSize);
      in.read(m.header_offset, bytes.size(), bytes.data());
      msgbase::put_u32(bytes.data() + 64, new_data_offset(plan, m));
      out.append(bytes.data(), bytes.size());
    }
    journal.push_back(out.finish());
  }
  {
    JournalWriter out(base.path, BaseFile::sid);
    WindowReader in(base.index->fd(), sid);
    uint64_t block = 0;
    uint8_t entry[msgbase::IndexEntry::kSize];
    for (uint32_t pos = 0; pos < plan.messages.size(); ++pos) {
      in.read(uint64_t{pos} * sizeof entry, sizeof entry, entry);
      msgbase::put_u32(entry + 8, static_cast<uint32_t>(s.header_base + kBlockSize * block));
      out.append(entry, sizeof entry);
      block += plan.messages[pos].header_blocks;
    }
    journal.push_back(out.finish());
  }
  for (const auto& [file, table] :
       {std::pair{BaseFile::sda, &data}, std::pair{BaseFile::sha, &header}}) {
    JournalWriter out(base.path, file);
    out.append(table->data(), table->size());
    journal.push_back(out.finish());
  }
  write_journal_proof(base.path, journal);
  return journal;
}

void print_report(const std::string& path, const Plan& plan, bool dry_run, bool json,
                  const std::vector<std::string>& finished) {
  if (json) {
    Json doc;
    doc["dry_run"] = dry_run;
    doc["finished"] = finished;
    doc["messages"] = plan.messages.size();
    doc["changed"] = plan.changes && !dry_run;
    Json back;
    for (int f = 0; f < 5; ++f) {
      back[kPackedNames[f]] =
          static_cast<int64_t>(plan.old_length[f]) - static_cast<int64_t>(plan.new_length[f]);
    }
    doc["bytes_given_back"] = back;
    print_json(doc);
    return;
  }
  for (const std::string& f : finished) std::cout << f << '\n';
  uint64_t total = 0;
  for (int f = 0; f < 5; ++f) {
    const int64_t back =
        static_cast<int64_t>(plan.old_length[f]) - static_cast<int64_t>(plan.new_length[f]);
    if (back != 0) {
      std::cout << (dry_run ? "would give back " : "gave back ") << back
                << (back == 1 ? " byte of " : " bytes of ")
                << short_name(file_name(path, static_cast<BaseFile>(f))) << '\n';
    }
    total += static_cast<uint64_t>(std::max<int64_t>(back, 0));
  }
  std::cout << path << ": " << plural(plan.messages.size(), "message", "messages") << ", ";
  if (!plan.changes) {
    std::cout << "already packed, nothing changed\n";
  } else if (dry_run) {
    std::cout << plural(total, "byte", "bytes") << " to give back (dry run: nothing changed)\n";
  } else {
    std::cout << "packed, " << plural(total, "byte", "bytes") << " given back\n";
  }
}

}  // namespace

int cmd_pack(const Args& args) {
  bool dry_run = false, json = false, idle = false;
  Args operands;
  if (const auto done = parse_command("pack", args,
                                      {cli::flag("dry-run", 'n', &dry_run),
                                       cli::flag("idle", 0, &idle), cli::flag("json", 'j', &json)},
                                      operands)) {
    return *done;
  }
  msgbase::OpenBase base;
  if (const auto bad = one_base_operand("pack", operands, base.path)) return *bad;

  std::vector<std::string> finished;
  Plan plan;
  const int status = rewrite_held_base(
      "pack", base, dry_run, idle, platform::Create::yes, finished, [&](BaseHold& hold) {
        try {
          plan = plan_pack(base, hold);
        } catch (const Damaged& d) {
          report_error("won't pack " + base.path + ": it is damaged: " + d.what +
                       " (see mbtool check; mbtool repair mends what an interrupted add leaves)");
          return kExitFailed;
        }
        std::vector<uint8_t> data, header;
        new_tables(plan, data, header);
        plan.changes = plan.changes || data != hold.data_table().bytes() ||
                       header != hold.header_table().bytes();
        if (!dry_run && plan.changes) {
          Journal journal = write_journal(base, plan, data, header);
          base.header->flush();
          base.index->flush();
          base.data->flush();
          const SwitchFiles files = switch_files(base, hold);
          mark_unfinished(files, true);
          apply_journal(files, journal);
        }
        return kExitOk;
      });
  if (status != kExitOk) return status;
  print_report(base.path, plan, dry_run, json, finished);
  return kExitOk;
}

}  // namespace mbtool
