// Pack: rewrites a base nobody else uses so that P.SDT and P.SHD hold only
// the blocks of its messages, in index order, with no free block between.
//
// Same rule as purge for who may have the base open, the same locks for
// the whole run, and the same refusal of what check calls damage
// (rewrite_held_base). The plan:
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
// unfinished signature (msgbase/maintenance.h): the base files are rewritten
// in place, so they keep their inode, owner, group and mode. A base that is
// already packed is left alone, byte for byte.
//
// Memory: a few words per message (offsets, block counts, its run), a few
// bytes per block for the tables and the checks; the bytes are streamed
// through 1 MB windows.
#include <algorithm>

#include "msgbase/checker.h"
#include "msgbase/maintenance.h"
#include "msgbase/upkeep.h"

namespace msgbase::upkeep {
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

// Positioned reads through a window of 1 MB, for reading forward through a
// file in small pieces. Bytes past the end of the file read as zeros.
class WindowReader {
 public:
  WindowReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
    const int64_t length = platform::file_length(fd);
    if (length < 0) throw StepFailed{Failure::system(Step::measure_file, name_)};
    length_ = static_cast<uint64_t>(length);
  }
  void read(uint64_t offset, size_t count, uint8_t* out) {
    if (count >= kWindow && offset + count <= length_) {
      read_exactly(fd_, name_, out, count, offset);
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
    read_exactly(fd_, name_, window_.data(), window_.size(), offset);
    start_ = offset;
  }
  int fd_;
  std::string name_;
  uint64_t length_ = 0, start_ = 0;
  std::vector<uint8_t> window_;
};

uint64_t length_of(int fd, const std::string& name) {
  const int64_t length = platform::file_length(fd);
  if (length < 0) throw StepFailed{Failure::system(Step::measure_file, name)};
  return static_cast<uint64_t>(length);
}

// The layout pack relies on does not hold (the check before found no
// damage, so only a layout pack does not rewrite comes here): what is wrong.
[[noreturn]] void unpackable(const std::string& shd, const std::string& what) {
  throw StepFailed{Failure::because(Step::read_file, shd, what)};
}

// What plan_pack reads the messages against, and what it gathers on the
// way: each message's data span. (That no data block has more users than
// its count is the check's to say: it ran first, on the same held base.)
struct Layout {
  const msgbase::BaseStatus& status;
  std::string shd_name, sid_name;
  uint64_t shd_length = 0, sdt_length = 0;
  const TableImage& header_table;
  const TableImage& data_table;
  uint64_t data_entries = 0;
  struct Span {
    uint32_t first, last, user;
  };
  std::vector<Span> spans;
  std::vector<bool> claimed;  // per header block
};

// The data part of place_message: one run from the data offset's block,
// inside P.SDT and P.SDA, counted as one user of each of its blocks.
void place_data(Layout& layout, const std::string& label, const msgbase::MessageRecord& msg,
                uint32_t pos, MessagePlace& m) {
  const std::vector<BlockSpan> used = data_spans(msg);
  if (used.empty()) return;
  if (used.size() > 1 || m.data_offset / kBlockSize != used.front().first) {
    unpackable(layout.shd_name, label +
                                    " has data fields that lie apart from each other or from its "
                                    "data offset, which pack does not rewrite");
  }
  uint64_t data_end = 0;
  for (const msgbase::DataField& f : msg.data_fields) {
    if (f.length > 0) {
      data_end =
          std::max<uint64_t>(data_end, uint64_t{msg.header.data_offset} + f.offset + f.length);
    }
  }
  if (data_end > layout.sdt_length || used.front().second >= layout.data_entries) {
    unpackable(layout.shd_name, label + ": its data reach past the end of P.SDT or of P.SDA");
  }
  m.data_blocks = static_cast<uint32_t>(used.front().second - used.front().first + 1);
  layout.spans.push_back(
      {static_cast<uint32_t>(used.front().first), static_cast<uint32_t>(used.front().second), pos});
}

// Reads the index entry at `pos` and the header it names (through the
// windows, without the library's per-message reads) into plan.messages[pos]
// and the layout. Checks what the rewrite relies on: the entry names a
// whole header of its own at header_base plus whole blocks, with its
// number, signature, version and a length its fields fill; numbers ascend;
// header blocks are marked used and claimed once; data lie inside P.SDT and
// P.SDA, one run per message starting in its data offset's block.
void place_message(Layout& layout, WindowReader& sid, WindowReader& shd, uint32_t pos,
                   uint32_t& previous, msgbase::MessageRecord& msg, Plan& plan) {
  const msgbase::BaseStatus& s = layout.status;
  uint8_t raw[msgbase::MessageHeader::kSize];
  sid.read(uint64_t{pos} * msgbase::IndexEntry::kSize, msgbase::IndexEntry::kSize, raw);
  const msgbase::IndexEntry entry = msgbase::decode_index_entry(raw);
  auto label = [&] {
    return "message " + std::to_string(entry.number) + " (position " + std::to_string(pos) + ")";
  };
  const uint64_t offset = entry.header_offset;
  if (offset < s.header_base || (offset - s.header_base) % kBlockSize != 0 ||
      offset + msgbase::MessageHeader::kSize > layout.shd_length) {
    unpackable(layout.shd_name, label() + " has its header at offset " + std::to_string(offset) +
                                    ", which is not a whole header block of " +
                                    short_name(layout.shd_name));
  }
  if (pos > 0 && entry.number <= previous) {
    unpackable(layout.shd_name, label() + ": numbers must ascend");
  }
  previous = entry.number;
  shd.read(offset, sizeof raw, raw);
  msg.header = msgbase::decode_message_header(raw);
  const msgbase::MessageHeader& h = msg.header;
  if (h.signature != msgbase::kHeaderSignature || h.version < msgbase::kHeaderVersion ||
      h.number != entry.number) {
    unpackable(layout.shd_name, label() + ": its header has a wrong signature, version or number");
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
  if (content != h.length || offset + content > layout.shd_length) {
    unpackable(layout.shd_name, label() + ": its header fields do not fill its length of " +
                                    plural(h.length, "byte", "bytes"));
  }
  MessagePlace& m = plan.messages[pos];
  m.header_offset = entry.header_offset;
  m.header_blocks = static_cast<uint32_t>((content + kBlockSize - 1) / kBlockSize);
  m.data_offset = h.data_offset;
  const uint64_t first_block = (offset - s.header_base) / kBlockSize;
  for (uint64_t b = first_block; b < first_block + m.header_blocks; ++b) {
    if (b >= layout.header_table.entries() || layout.header_table.get(b) == 0 ||
        layout.claimed[b]) {
      unpackable(layout.shd_name, label() + ": its header block " + std::to_string(b) +
                                      " is marked free in the table or claimed by another message");
    }
    layout.claimed[b] = true;
  }
  place_data(layout, label(), msg, pos, m);
}

// Overlapping spans make one run. Sets each message's run (in the order of
// the runs' first blocks). The spans are sorted in place.
void merge_runs(Layout& layout, Plan& plan) {
  auto& spans = layout.spans;
  std::sort(spans.begin(), spans.end(),
            [](const Layout::Span& a, const Layout::Span& b) { return a.first < b.first; });
  // Counted first, so that the runs take their room once.
  size_t runs = 0;
  uint32_t reach = 0;
  for (const Layout::Span& sp : spans) {
    if (runs == 0 || sp.first > reach) {
      ++runs;
      reach = sp.last;
    } else {
      reach = std::max(reach, sp.last);
    }
  }
  plan.runs.reserve(runs);
  for (const Layout::Span& sp : spans) {
    if (plan.runs.empty() || sp.first > plan.runs.back().last) {
      plan.runs.push_back(Run{sp.first, sp.last, 0});
    } else {
      plan.runs.back().last = std::max(plan.runs.back().last, sp.last);
    }
    plan.messages[sp.user].run = static_cast<uint32_t>(plan.runs.size() - 1);
  }
}

// Runs in the order of their first user, each given its new first block;
// messages follow their run. A run's first user is the first message in
// index order that uses it, so the messages in order meet the runs in
// their new order. Counts the blocks of the packed files.
void order_runs(Plan& plan) {
  std::vector<uint32_t> new_index(plan.runs.size(), kNoRun);
  uint32_t next = 0;
  for (MessagePlace& m : plan.messages) {
    plan.header_blocks += m.header_blocks;
    if (m.run == kNoRun) continue;
    if (new_index[m.run] == kNoRun) new_index[m.run] = next++;
    m.run = new_index[m.run];
  }
  // Each run to its new place, in place, cycle by cycle.
  for (uint32_t i = 0; i < new_index.size(); ++i) {
    while (new_index[i] != i) {
      const uint32_t j = new_index[i];
      std::swap(plan.runs[i], plan.runs[j]);
      std::swap(new_index[i], new_index[j]);
    }
  }
  for (Run& r : plan.runs) {
    r.new_first = static_cast<uint32_t>(plan.data_blocks);
    plan.data_blocks += r.last - r.first + 1;
  }
}

// The files' lengths before and after, and whether anything changes: a
// length, a header or run that moves (the tables are compared later).
void plan_lengths(msgbase::OpenBase& base, BaseHold& hold, Plan& plan) {
  const msgbase::BaseStatus& s = plan.status;
  if (uint64_t{s.header_base} + kBlockSize * plan.header_blocks > 0xFFFFFFFFu ||
      kBlockSize * plan.data_blocks > 0xFFFFFFFFu) {
    throw StepFailed{Failure::because(Step::read_file, base.path, "the base is too big to pack")};
  }
  plan.old_length[0] = length_of(base.header->fd(), file_name(base.path, BaseFile::shd));
  plan.old_length[1] = length_of(base.data->fd(), file_name(base.path, BaseFile::sdt));
  plan.old_length[2] = length_of(base.index->fd(), file_name(base.path, BaseFile::sid));
  plan.old_length[3] = hold.data_table().image().bytes().size();
  plan.old_length[4] = hold.header_table().image().bytes().size();
  // A base without messages keeps P.SHD up to header_base, as far as it reaches.
  plan.new_length[0] = plan.messages.empty() ? std::min<uint64_t>(plan.old_length[0], s.header_base)
                                             : s.header_base + kBlockSize * plan.header_blocks;
  plan.new_length[1] = kBlockSize * plan.data_blocks;
  plan.new_length[2] = uint64_t{msgbase::IndexEntry::kSize} * plan.messages.size();
  plan.new_length[3] = 2 * plan.data_blocks;
  plan.new_length[4] = plan.header_blocks;
  for (int f = 0; f < 5; ++f) {
    plan.changes = plan.changes || plan.old_length[f] != plan.new_length[f];
  }
  uint64_t block = 0;
  for (const MessagePlace& m : plan.messages) {
    plan.changes = plan.changes || m.header_offset != s.header_base + kBlockSize * block;
    block += m.header_blocks;
  }
  for (const Run& r : plan.runs) plan.changes = plan.changes || r.first != r.new_first;
}

// Reads the index and every header and lays out the packed base (the steps
// above say what each checks). Throws StepFailed.
Plan plan_pack(msgbase::OpenBase& base, BaseHold& hold, Progress& progress) {
  Plan plan;
  plan.status = hold.status();
  const uint32_t count = plan.status.message_count;
  Layout layout{plan.status,
                file_name(base.path, BaseFile::shd),
                file_name(base.path, BaseFile::sid),
                0,
                0,
                hold.header_table().image(),
                hold.data_table().image(),
                0,
                {},
                {}};
  layout.shd_length = length_of(base.header->fd(), layout.shd_name);
  layout.sdt_length = length_of(base.data->fd(), file_name(base.path, BaseFile::sdt));
  layout.data_entries = layout.data_table.entries();
  if (uint64_t{count} * msgbase::IndexEntry::kSize > length_of(base.index->fd(), layout.sid_name)) {
    unpackable(layout.shd_name, "the status counts " + plural(count, "message", "messages") +
                                    ", more than " + short_name(layout.sid_name) + " holds");
  }
  plan.messages.resize(count);
  layout.spans.reserve(count);
  layout.claimed.assign(layout.header_table.entries(), false);
  WindowReader sid(base.index->fd(), layout.sid_name), shd(base.header->fd(), layout.shd_name);
  msgbase::MessageRecord msg;  // reused: only the header and data fields are filled
  uint32_t previous = 0;
  for (uint32_t pos = 0; pos < count; ++pos) {
    progress.report(PHASE_PACK_PLAN, pos, count);
    place_message(layout, sid, shd, pos, previous, msg, plan);
  }
  progress.report(PHASE_PACK_PLAN, count, count);
  merge_runs(layout, plan);
  layout.spans = {};
  layout.claimed = {};
  order_runs(plan);
  plan_lengths(base, hold, plan);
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
void new_tables(const Plan& plan, TableImage& data, TableImage& header) {
  data.assign(plan.data_blocks, 0);
  header.assign(plan.header_blocks, 1);
  for (const MessagePlace& m : plan.messages) {
    if (m.run == kNoRun) continue;
    const uint64_t first = new_data_offset(plan, m) / kBlockSize;
    for (uint64_t b = first; b < first + m.data_blocks; ++b) {
      const uint16_t count = data.get(b);
      if (count == 0xFFFF) {
        throw StepFailed{Failure::because(Step::read_file, "", "a data block has 65,535 users")};
      }
      data.set(b, static_cast<uint16_t>(count + 1));
    }
  }
}

// Writes the packed files as the journal, and its proof, reporting the
// bytes written.
Journal write_journal(msgbase::OpenBase& base, const Plan& plan, const TableImage& data,
                      const TableImage& header, Progress& progress) {
  Journal journal;
  const msgbase::BaseStatus& s = plan.status;
  uint64_t total = 0, written = 0;
  for (uint64_t length : plan.new_length) total += length;
  auto wrote = [&](uint64_t n) {
    written += n;
    progress.report(PHASE_PACK_JOURNAL, written, total);
  };
  progress.report(PHASE_PACK_JOURNAL, 0, total);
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
        wrote(n);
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
    wrote(bytes.size());
    for (const MessagePlace& m : plan.messages) {
      bytes.resize(size_t{m.header_blocks} * kBlockSize);
      in.read(m.header_offset, bytes.size(), bytes.data());
      msgbase::MessageHeader moved = msgbase::decode_message_header(bytes.data());
      moved.data_offset = new_data_offset(plan, m);
      msgbase::encode(moved, bytes.data());
      out.append(bytes.data(), bytes.size());
      wrote(bytes.size());
    }
    journal.push_back(out.finish());
  }
  {
    JournalWriter out(base.path, BaseFile::sid);
    WindowReader in(base.index->fd(), sid);
    uint64_t block = 0;
    uint8_t raw[msgbase::IndexEntry::kSize];
    for (uint32_t pos = 0; pos < plan.messages.size(); ++pos) {
      in.read(uint64_t{pos} * sizeof raw, sizeof raw, raw);
      msgbase::IndexEntry entry = msgbase::decode_index_entry(raw);
      entry.header_offset = static_cast<uint32_t>(s.header_base + kBlockSize * block);
      msgbase::encode(entry, raw);
      out.append(raw, sizeof raw);
      wrote(sizeof raw);
      block += plan.messages[pos].header_blocks;
    }
    journal.push_back(out.finish());
  }
  for (const auto& [file, table] :
       {std::pair{BaseFile::sda, &data.bytes()}, std::pair{BaseFile::sha, &header.bytes()}}) {
    JournalWriter out(base.path, file);
    out.append(table->data(), table->size());
    journal.push_back(out.finish());
    wrote(table->size());
  }
  write_journal_proof(base.path, journal);
  return journal;
}

// The plan of the held base with its new tables, `changes` covering them
// too. Throws StepFailed.
Plan plan_with_tables(msgbase::OpenBase& base, BaseHold& hold, Progress& progress, TableImage& data,
                      TableImage& header) {
  Plan plan = plan_pack(base, hold, progress);
  new_tables(plan, data, header);
  plan.changes =
      plan.changes || data != hold.data_table().image() || header != hold.header_table().image();
  return plan;
}

}  // namespace

PackFigures pack_figures(msgbase::OpenBase& base, BaseHold& hold, Progress& progress) {
  TableImage data(TableKind::data), header(TableKind::header);
  const Plan plan = plan_with_tables(base, hold, progress, data, header);
  PackFigures figures;
  figures.changes = plan.changes;
  std::copy(std::begin(plan.old_length), std::end(plan.old_length), figures.old_length);
  std::copy(std::begin(plan.new_length), std::end(plan.new_length), figures.new_length);
  return figures;
}

}  // namespace msgbase::upkeep

namespace msgbase {

int16_t pack_base(const std::string& path, const PackOptions& given, PackResult& result) {
  using namespace upkeep;
  const PackOptions options = sized(given);
  OpenBase base;
  base.path = path;
  Progress progress(options.progress, options.user);
  const RewriteReport report{result.finished,   result.refusal,   result.damage,
                             result.mid_switch, result.discarded, result.failure};
  return rewrite_held_base(
      base, options.dry_run, options.idle, platform::Create::yes, options.timeout, progress, report,
      [&](BaseHold& hold) -> int16_t {
        TableImage data(TableKind::data), header(TableKind::header);
        const Plan plan = plan_with_tables(base, hold, progress, data, header);
        result.messages = static_cast<uint32_t>(plan.messages.size());
        result.changes = plan.changes;
        std::copy(std::begin(plan.old_length), std::end(plan.old_length), result.old_length);
        std::copy(std::begin(plan.new_length), std::end(plan.new_length), result.new_length);
        if (!options.dry_run && plan.changes) {
          Journal journal = write_journal(base, plan, data, header, progress);
          base.header->flush();
          base.index->flush();
          base.data->flush();
          const SwitchFiles files = switch_files(base, hold);
          mark_unfinished(files, true);
          apply_journal(files, journal);
        }
        return UPKEEP_OK;
      });
}

}  // namespace msgbase
