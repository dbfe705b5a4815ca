// Purge: removes selected messages from a base nobody else uses.
//
// Readers search P.SID without locks and expect it only to grow, so purge
// is for a base no other program has open (the BBS stopped): it refuses
// while another process has one of the six files open, and holds every lock
// of the protocol (the status lock, P.SDA and P.SHA deny-all) for its whole
// run, so no writer that follows the protocol adds meanwhile. What check
// calls damage is refused (rewrite_held_base).
//
// The kept index entries go to the journal (msgbase/maintenance.h), which is
// switched in under the unfinished signature: P.SID rewritten in place,
// message_count set to the entries kept. last_number stays. Only then are
// the removed messages' blocks released in the tables, so a cut before that
// leaves leaked blocks that repair frees, never a block in use marked free.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "msgbase/checker.h"
#include "msgbase/maintenance.h"
#include "msgbase/upkeep.h"

namespace msgbase::upkeep {
namespace {

using msgbase::BaseFile;
using msgbase::Failure;
using msgbase::kBlockSize;
using msgbase::Step;

// A message that goes: what the result shows and the blocks it frees.
struct Removal {
  PurgedMessage shown;
  uint64_t header_block = 0, header_blocks = 0;
  std::vector<BlockSpan> data;
};

struct Plan {
  uint32_t count = 0;  // messages before
  std::vector<Removal> removals;
  uint64_t data_blocks_freed = 0, header_blocks_freed = 0;
  std::vector<NumberRange> numbers_absent;
  uint32_t kept_by_rule = 0;
};

// The selection's number ranges sorted and merged; empty when none is given.
std::vector<NumberRange> merged_ranges(const PurgeSelection& selection) {
  std::vector<NumberRange> ranges;
  if (selection.numbers == nullptr) return ranges;
  for (uint32_t i = 0; i < selection.number_ranges; ++i) {
    const NumberRange r = selection.numbers[i];
    if (r.first <= r.last) ranges.push_back(r);
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const NumberRange& a, const NumberRange& b) { return a.first < b.first; });
  std::vector<NumberRange> merged;
  for (const NumberRange& r : ranges) {
    if (!merged.empty() && uint64_t{r.first} <= uint64_t{merged.back().last} + 1) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

bool in_ranges(const std::vector<NumberRange>& ranges, uint32_t number) {
  auto after = std::upper_bound(ranges.begin(), ranges.end(), number,
                                [](uint32_t n, const NumberRange& r) { return n < r.first; });
  return after != ranges.begin() && number <= std::prev(after)->last;
}

// The parts of `ranges` that no number of `found` (ascending, each within
// `ranges`) covers.
std::vector<NumberRange> absent_numbers(const std::vector<NumberRange>& ranges,
                                        const std::vector<uint32_t>& found) {
  std::vector<NumberRange> absent;
  size_t next = 0;
  for (const NumberRange& r : ranges) {
    uint64_t from = r.first;
    for (; next < found.size() && found[next] <= r.last; ++next) {
      if (found[next] > from) absent.push_back({static_cast<uint32_t>(from), found[next] - 1});
      from = std::max<uint64_t>(from, uint64_t{found[next]} + 1);
    }
    if (from <= r.last) absent.push_back({static_cast<uint32_t>(from), r.last});
  }
  return absent;
}

bool one_of(std::string_view text, const char* const* texts, uint32_t count) {
  if (texts == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (texts[i] != nullptr && text == texts[i]) return true;
  }
  return false;
}

// Whether a keep rule of `selection` matches the loaded message.
bool kept_by_rule(const PurgeSelection& selection, const msgbase::MessageRecord& msg) {
  return one_of(msg.from_name.view(), selection.keep_from, selection.keep_from_count) ||
         one_of(msg.to_name.view(), selection.keep_to, selection.keep_to_count) ||
         one_of(msg.subject.view(), selection.keep_subject, selection.keep_subject_count);
}

// Picks the messages that go, reading every message under the caller's
// hold: a first pass keeps a few words per message considered, a second
// reads again only the ones that go.
Plan plan_purge(msgbase::OpenBase& base, const msgbase::BaseStatus& status,
                const PurgeSelection& selection, Progress& progress) {
  Plan plan;
  plan.count = status.message_count;
  struct Considered {
    uint32_t position, time, number;
    bool kept;  // by a keep rule
  };
  std::vector<Considered> considered;
  const std::vector<NumberRange> ranges = merged_ranges(selection);
  std::vector<uint32_t> numbers_found;  // those of `ranges`, ascending (the base is sound)
  for (uint32_t pos = 0; pos < status.message_count; ++pos) {
    progress.report(PHASE_PURGE_SELECT, pos, status.message_count);
    msgbase::MessageRecord msg;
    msgbase::ScopedRecord guard(msg);
    load_message(base, pos, msg);
    if (!ranges.empty()) {
      if (!in_ranges(ranges, msg.index.number)) continue;
      numbers_found.push_back(msg.index.number);
    }
    if (selection.by_to_key && msg.index.to_key != selection.to_key) continue;
    if (selection.by_from_key && msg.index.from_key != selection.from_key) continue;
    if (selection.subject != nullptr && msg.subject.view() != selection.subject) continue;
    considered.push_back(
        {pos, msg.header.imported_time, msg.index.number, kept_by_rule(selection, msg)});
  }
  progress.report(PHASE_PURGE_SELECT, status.message_count, status.message_count);
  plan.numbers_absent = absent_numbers(ranges, numbers_found);
  std::vector<bool> goes(considered.size(), true);
  if (selection.by_age) {
    for (size_t i = 0; i < considered.size(); ++i) {
      if (int64_t{considered[i].time} >= selection.imported_before) goes[i] = false;
    }
  }
  if (selection.by_count) {
    std::vector<uint32_t> order(considered.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      if (considered[a].time != considered[b].time) return considered[a].time > considered[b].time;
      return considered[a].number > considered[b].number;
    });
    for (size_t i = 0; i < order.size() && i < selection.keep_newest; ++i) goes[order[i]] = false;
  }
  for (size_t i = 0; i < considered.size(); ++i) {
    if (!goes[i]) continue;
    if (considered[i].kept) {
      ++plan.kept_by_rule;
      continue;
    }
    msgbase::MessageRecord msg;
    msgbase::ScopedRecord guard(msg);
    load_message(base, considered[i].position, msg);
    Removal r;
    r.shown.position = considered[i].position;
    r.shown.number = msg.index.number;
    r.shown.imported_time = msg.header.imported_time;
    r.shown.from = std::string(msg.from_name.view());
    r.shown.to = std::string(msg.to_name.view());
    r.shown.subject = std::string(msg.subject.view());
    r.header_block = (msg.index.header_offset - status.header_base) / kBlockSize;
    r.header_blocks = (header_content_length(msg) + kBlockSize - 1) / kBlockSize;
    r.data = data_spans(msg);
    plan.removals.push_back(std::move(r));
  }
  return plan;
}

// The tables once the removed messages' blocks are released: one reference
// per block a message uses, its header blocks marked free.
void release_blocks(Plan& plan, TableImage& data, TableImage& header) {
  for (const Removal& r : plan.removals) {
    for (uint64_t b = r.header_block; b < r.header_block + r.header_blocks && b < header.entries();
         ++b) {
      if (header.get(b) != 0) ++plan.header_blocks_freed;
      header.set(b, 0);
    }
    for (const auto& [first, last] : r.data) {
      for (uint64_t b = first; b <= last && b < data.entries(); ++b) {
        const uint16_t count = data.get(b);
        if (count == 0) continue;
        data.set(b, static_cast<uint16_t>(count - 1));
        if (count == 1) ++plan.data_blocks_freed;
      }
    }
  }
}

// Writes `wanted` over the table in place, from the first entry that
// differs from the table's bytes to the last (unchanged entries between
// included: the table is held deny-all), in writes of up to a megabyte,
// and syncs. Nothing is written when nothing differs.
void write_changes(const TableFile& table, const std::vector<uint8_t>& wanted) {
  const std::vector<uint8_t>& old = table.image().bytes();
  size_t first = 0;
  while (first < wanted.size() && wanted[first] == old[first]) ++first;
  if (first == wanted.size()) return;
  size_t end = wanted.size();
  while (wanted[end - 1] == old[end - 1]) --end;
  constexpr size_t kLargestWrite = 1 << 20;
  for (size_t at = first; at < end; at += kLargestWrite) {
    const size_t n = std::min(kLargestWrite, end - at);
    if (platform::write_at(table.fd(), wanted.data() + at, n, static_cast<int64_t>(at)) !=
        static_cast<ssize_t>(n)) {
      throw StepFailed{Failure::system(Step::write_file, table.name())};
    }
  }
  if (platform::sync_data(table.fd()) != 0) {
    throw StepFailed{Failure::system(Step::sync_file, table.name())};
  }
}

// The blocks a purge by `plan` would free, counted on copies of the tables.
void count_freed(BaseHold& hold, Plan& plan) {
  TableImage data = hold.data_table().image();
  TableImage header = hold.header_table().image();
  release_blocks(plan, data, header);
}

// Writes the kept index entries to the journal, switches them in and
// releases the blocks. The caller holds every lock.
void carry_out(msgbase::OpenBase& base, BaseHold& hold, Plan& plan, Progress& progress) {
  const std::string sid = file_name(base.path, BaseFile::sid);
  std::vector<bool> goes(plan.count, false);
  for (const Removal& r : plan.removals) goes[r.shown.position] = true;
  Journal journal;
  {
    JournalWriter writer(base.path, BaseFile::sid);
    std::vector<uint8_t> chunk;
    constexpr uint32_t kEntriesPerRead = 4096;
    for (uint32_t pos = 0; pos < plan.count; pos += kEntriesPerRead) {
      progress.report(PHASE_PURGE_JOURNAL, pos, plan.count);
      const uint32_t n = std::min(kEntriesPerRead, plan.count - pos);
      chunk.resize(size_t{n} * msgbase::IndexEntry::kSize);
      read_exactly(base.index->fd(), sid, chunk.data(), chunk.size(),
                   uint64_t{pos} * msgbase::IndexEntry::kSize);
      for (uint32_t i = 0; i < n; ++i) {
        if (!goes[pos + i]) {
          writer.append(chunk.data() + size_t{i} * msgbase::IndexEntry::kSize,
                        msgbase::IndexEntry::kSize);
        }
      }
    }
    journal.push_back(writer.finish());
    progress.report(PHASE_PURGE_JOURNAL, plan.count, plan.count);
  }
  write_journal_proof(base.path, journal);

  TableImage data = hold.data_table().image();
  TableImage header = hold.header_table().image();
  release_blocks(plan, data, header);

  base.header->flush();
  base.index->flush();
  const SwitchFiles files = switch_files(base, hold);
  mark_unfinished(files, true);
  apply_journal(files, journal);
  // From here on a cut leaves leaks (blocks marked used that nobody uses).
  write_changes(hold.header_table(), header.bytes());
  write_changes(hold.data_table(), data.bytes());
}

}  // namespace
}  // namespace msgbase::upkeep

namespace msgbase {

int16_t purge_base(const std::string& path, const PurgeSelection& given_selection,
                   const PurgeOptions& given, PurgeResult& result) {
  using namespace upkeep;
  const PurgeOptions options = sized(given);
  const PurgeSelection selection = sized(given_selection);
  if (!selection.by_age && !selection.by_count && merged_ranges(selection).empty()) {
    result.failure = Failure::because(Step::empty_selection, path,
                                      "the selection gives no age, no count and no numbers, so "
                                      "it would remove every message considered");
    return UPKEEP_FAILED;
  }
  OpenBase base;
  base.path = path;
  Progress progress(options.progress, options.user);
  const RewriteReport report{result.finished,   result.refusal,   result.damage,
                             result.mid_switch, result.discarded, result.failure};
  return rewrite_held_base(base, options.dry_run, options.idle, platform::Create::no,
                           options.timeout, progress, report, [&](BaseHold& hold) -> int16_t {
                             Plan plan = plan_purge(base, hold.status(), selection, progress);
                             if (options.dry_run) {
                               count_freed(hold, plan);
                             } else if (!plan.removals.empty()) {
                               carry_out(base, hold, plan, progress);
                             }
                             result.messages_before = plan.count;
                             result.data_blocks_freed = plan.data_blocks_freed;
                             result.header_blocks_freed = plan.header_blocks_freed;
                             result.numbers_absent = std::move(plan.numbers_absent);
                             result.kept_by_rule = plan.kept_by_rule;
                             result.removed.clear();
                             result.removed.reserve(plan.removals.size());
                             for (Removal& r : plan.removals)
                               result.removed.push_back(std::move(r.shown));
                             return UPKEEP_OK;
                           });
}

}  // namespace msgbase
