// purge: removes selected messages from a base nobody else uses.
//
// Readers search P.SID without locks and expect it only to grow, so purge
// is for a base no other program has open (the BBS stopped): it refuses
// while another process has one of the six files open, and holds every lock
// of the protocol (the status lock, P.SDA and P.SHA deny-all) for its whole
// run, so no writer that follows the protocol adds meanwhile. A damaged base
// is refused (check and repair first).
//
// The kept index entries go to the journal (tools/maintenance.h), which is
// switched in under the unfinished signature: P.SID rewritten in place,
// message_count set to the entries kept. last_number stays. Only then are
// the removed messages' blocks released in the tables, so a cut before that
// leaves leaked blocks that repair frees, never a block in use marked free.
#include <algorithm>
#include <iostream>
#include <optional>

#include "msgbase/cp437.h"
#include "platform/clock.h"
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

struct Selection {
  std::optional<uint16_t> to_key, from_key;
  std::optional<std::string> subject;  // code page 437 bytes
  std::optional<int64_t> older_than;   // imported before this time
  std::optional<uint64_t> keep_newest;
};

// A message that goes: what the listing shows and the blocks it frees.
struct Removal {
  uint32_t position = 0;
  uint32_t number = 0;
  uint32_t time = 0;
  std::string from, to, subject;  // UTF-8
  uint64_t header_block = 0, header_blocks = 0;
  std::vector<BlockSpan> data;
};

struct Plan {
  uint32_t count = 0;  // messages before
  std::vector<Removal> removals;
  uint64_t data_blocks_freed = 0, header_blocks_freed = 0;
};

std::string text_of(const msgbase::TextRef& text) {
  return printable(msgbase::cp437_to_utf8(std::string(text.view())), false);
}

// Picks the messages that go, reading every message under the caller's
// hold: a first pass keeps a few words per message considered, a second
// reads again only the ones that go.
Plan plan_purge(msgbase::OpenBase& base, const msgbase::BaseStatus& status,
                const Selection& selection) {
  Plan plan;
  plan.count = status.message_count;
  struct Considered {
    uint32_t position, time, number;
  };
  std::vector<Considered> considered;
  for (uint32_t pos = 0; pos < status.message_count; ++pos) {
    msgbase::MessageRecord msg;
    msgbase::ScopedRecord guard(msg);
    load_message(base, pos, msg);
    if (selection.to_key && msg.index.to_key != *selection.to_key) continue;
    if (selection.from_key && msg.index.from_key != *selection.from_key) continue;
    if (selection.subject && msg.subject.view() != *selection.subject) continue;
    considered.push_back({pos, msg.header.imported_time, msg.index.number});
  }
  std::vector<bool> goes(considered.size(), true);
  if (selection.older_than) {
    for (size_t i = 0; i < considered.size(); ++i) {
      if (int64_t{considered[i].time} >= *selection.older_than) goes[i] = false;
    }
  }
  if (selection.keep_newest) {
    std::vector<uint32_t> order(considered.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      if (considered[a].time != considered[b].time) return considered[a].time > considered[b].time;
      return considered[a].number > considered[b].number;
    });
    for (size_t i = 0; i < order.size() && i < *selection.keep_newest; ++i) goes[order[i]] = false;
  }
  for (size_t i = 0; i < considered.size(); ++i) {
    if (!goes[i]) continue;
    msgbase::MessageRecord msg;
    msgbase::ScopedRecord guard(msg);
    load_message(base, considered[i].position, msg);
    Removal r;
    r.position = considered[i].position;
    r.number = msg.index.number;
    r.time = msg.header.imported_time;
    r.from = text_of(msg.from_name);
    r.to = text_of(msg.to_name);
    r.subject = text_of(msg.subject);
    r.header_block = (msg.index.header_offset - status.header_base) / kBlockSize;
    r.header_blocks = (header_content_length(msg) + kBlockSize - 1) / kBlockSize;
    r.data = data_spans(msg);
    plan.removals.push_back(std::move(r));
  }
  return plan;
}

// The tables once the removed messages' blocks are released: one reference
// per block a message uses, its header blocks marked free.
void release_blocks(Plan& plan, std::vector<uint8_t>& data, std::vector<uint8_t>& header) {
  for (const Removal& r : plan.removals) {
    for (uint64_t b = r.header_block; b < r.header_block + r.header_blocks && b < header.size();
         ++b) {
      if (header[b] != 0) ++plan.header_blocks_freed;
      header[b] = 0;
    }
    for (const auto& [first, last] : r.data) {
      for (uint64_t b = first; b <= last && 2 * b + 1 < data.size(); ++b) {
        const uint16_t count = msgbase::get_u16(data.data() + 2 * b);
        if (count == 0) continue;
        msgbase::put_u16(data.data() + 2 * b, static_cast<uint16_t>(count - 1));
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
  const std::vector<uint8_t>& old = table.bytes();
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
      throw CantCheck{Failure::system(Step::write_file, table.name())};
    }
  }
  if (platform::sync_data(table.fd()) != 0) {
    throw CantCheck{Failure::system(Step::sync_file, table.name())};
  }
}

// Writes the kept index entries to the journal, switches them in and
// releases the blocks. The caller holds every lock.
void carry_out(msgbase::OpenBase& base, BaseHold& hold, Plan& plan) {
  const std::string sid = file_name(base.path, BaseFile::sid);
  std::vector<bool> goes(plan.count, false);
  for (const Removal& r : plan.removals) goes[r.position] = true;
  Journal journal;
  {
    JournalWriter writer(base.path, BaseFile::sid);
    std::vector<uint8_t> chunk;
    constexpr uint32_t kEntriesPerRead = 4096;
    for (uint32_t pos = 0; pos < plan.count; pos += kEntriesPerRead) {
      const uint32_t n = std::min(kEntriesPerRead, plan.count - pos);
      chunk.resize(size_t{n} * msgbase::IndexEntry::kSize);
      if (platform::read_at(base.index->fd(), chunk.data(), chunk.size(),
                            int64_t{pos} * msgbase::IndexEntry::kSize) !=
          static_cast<ssize_t>(chunk.size())) {
        throw CantCheck{Failure::system(Step::read_file, sid)};
      }
      for (uint32_t i = 0; i < n; ++i) {
        if (!goes[pos + i]) {
          writer.append(chunk.data() + size_t{i} * msgbase::IndexEntry::kSize,
                        msgbase::IndexEntry::kSize);
        }
      }
    }
    journal.push_back(writer.finish());
  }
  write_journal_proof(base.path, journal);

  std::vector<uint8_t> data = hold.data_table().bytes();
  std::vector<uint8_t> header = hold.header_table().bytes();
  release_blocks(plan, data, header);

  base.header->flush();
  base.index->flush();
  const SwitchFiles files = switch_files(base, hold);
  mark_unfinished(files, true);
  apply_journal(files, journal);
  // From here on a cut leaves leaks (blocks marked used that nobody uses).
  write_changes(hold.header_table(), header);
  write_changes(hold.data_table(), data);
}

// Prints the outcome; `quiet` leaves out the line per message (text only).
void print_report(const std::string& path, const Plan& plan, bool dry_run, bool json, bool quiet,
                  const std::vector<std::string>& finished) {
  if (json) {
    Json doc;
    doc["dry_run"] = dry_run;
    doc["finished"] = finished;
    Json list = Json::array();
    for (const Removal& r : plan.removals) {
      Json m;
      m["number"] = r.number;
      m["imported_time"] = r.time;
      m["date"] = local_stamp(r.time, false);
      m["from"] = r.from;
      m["to"] = r.to;
      m["subject"] = r.subject;
      list.push_back(m);
    }
    doc["removed"] = list;
    doc["messages_before"] = plan.count;
    doc["messages_after"] = plan.count - plan.removals.size();
    if (!dry_run) {
      doc["data_blocks_freed"] = plan.data_blocks_freed;
      doc["header_blocks_freed"] = plan.header_blocks_freed;
    }
    print_json(doc);
    return;
  }
  for (const std::string& f : finished) std::cout << f << '\n';
  for (const Removal& r : plan.removals) {
    if (quiet) break;
    std::cout << (dry_run ? "would remove " : "removed ") << r.number << "  "
              << local_stamp(r.time, false) << "  " << r.from << " -> " << r.to << "  " << r.subject
              << '\n';
  }
  std::cout << path << ": ";
  if (plan.removals.empty()) {
    std::cout << "no message selected, nothing changed\n";
  } else if (dry_run) {
    std::cout << plural(plan.removals.size(), "message", "messages") << " of " << plan.count
              << " would go (dry run: nothing changed)\n";
  } else {
    std::cout << plural(plan.removals.size(), "message", "messages") << " removed, "
              << plan.count - plan.removals.size() << " kept; "
              << plural(plan.data_blocks_freed, "data block", "data blocks") << " and "
              << plural(plan.header_blocks_freed, "header block", "header blocks")
              << " freed (mbtool pack gives the space back)\n";
  }
}

// The values of the selecting options as given (the last of each).
struct SelectionText {
  std::optional<std::string> to_key, from_key, subject, older_than, keep_newest;
};

// Reads `text` into `selection`; "" or the usage problem.
std::string read_selection(const SelectionText& text, Selection& selection) {
  unsigned long long n = 0;
  if (text.to_key) {
    if (!parse_unsigned(*text.to_key, 0, 0xFFFF, n)) return "--to-key wants a key (0 to 65535)";
    selection.to_key = static_cast<uint16_t>(n);
  }
  if (text.from_key) {
    if (!parse_unsigned(*text.from_key, 0, 0xFFFF, n)) return "--from-key wants a key (0 to 65535)";
    selection.from_key = static_cast<uint16_t>(n);
  }
  if (text.subject) {
    std::string bytes;
    if (!msgbase::utf8_to_cp437(*text.subject, bytes))
      return "--subject: the text can't be written in code page 437";
    selection.subject = bytes;
  }
  if (text.older_than) {
    if (!parse_unsigned(*text.older_than, 0, 100000, n))
      return "--older-than wants a number of days (0 to 100000)";
    selection.older_than = platform::now() - static_cast<int64_t>(n) * 86400;
  }
  if (text.keep_newest) {
    if (!parse_unsigned(*text.keep_newest, 0, 0xFFFFFFFFu, n))
      return "--keep-newest wants a count of messages";
    selection.keep_newest = n;
  }
  if (!selection.older_than && !selection.keep_newest) {
    return "give --older-than DAYS or --keep-newest N (or both)";
  }
  return "";
}

}  // namespace

int cmd_purge(const Args& args) {
  SelectionText text;
  bool dry_run = false, json = false, idle = false, quiet = false;
  Args operands;
  if (const auto done = parse_command(
          "purge", args,
          {cli::value("to-key", 0, &text.to_key), cli::value("from-key", 0, &text.from_key),
           cli::value("subject", 's', &text.subject), cli::value("older-than", 0, &text.older_than),
           cli::value("keep-newest", 0, &text.keep_newest), cli::flag("dry-run", 'n', &dry_run),
           cli::flag("idle", 0, &idle), cli::flag("quiet", 'q', &quiet),
           cli::flag("json", 'j', &json)},
          operands)) {
    return *done;
  }
  msgbase::OpenBase base;
  if (const auto bad = one_base_operand("purge", operands, base.path)) return *bad;
  Selection selection;
  const std::string problem = read_selection(text, selection);
  if (!problem.empty()) return usage_error("purge", problem);

  std::vector<std::string> finished;
  Plan plan;
  const int status = rewrite_held_base(
      "purge", base, dry_run, idle, platform::Create::no, finished, [&](BaseHold& hold) {
        Checker checker(base);
        checker.analyse(hold.status(), hold.data_table(), hold.header_table(),
                        measure_lengths(base));
        if (!checker.damage().empty()) {
          for (const Finding& d : checker.damage()) std::cerr << "damage: " << d.text << '\n';
          report_error("won't purge " + base.path + ": it is damaged (see mbtool check; mbtool " +
                       "repair mends what an interrupted add leaves)");
          return kExitFailed;
        }
        plan = plan_purge(base, hold.status(), selection);
        if (!dry_run && !plan.removals.empty()) carry_out(base, hold, plan);
        return kExitOk;
      });
  if (status != kExitOk) return status;
  print_report(base.path, plan, dry_run, json, quiet, finished);
  return kExitOk;
}

}  // namespace mbtool
