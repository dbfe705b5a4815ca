// Info: the facts of a base (files, messages, numbers, import times, leaks,
// what pack would give back), read through the check and pack's own plan.
#include <algorithm>

#include "msgbase/checker.h"
#include "msgbase/maintenance.h"
#include "msgbase/upkeep.h"
#include "platform/file.h"

namespace msgbase::upkeep {
namespace {

// The order decides which slot of InfoResult's exists and bytes a file gets: 0 is P.SHD, 5 is
// P.SCH.
constexpr BaseFile kAllFiles[] = {BaseFile::shd, BaseFile::sdt, BaseFile::sid,
                                  BaseFile::sda, BaseFile::sha, BaseFile::sch};

// A negative size counts as a missing file and is stored as 0, since the cast to unsigned would
// make it a huge length.
void measure_files(const std::string& path, InfoResult& result) {
  for (int f = 0; f < 6; ++f) {
    const int64_t length = platform::stat_size(file_name(path, kAllFiles[f]));
    result.exists[f] = length >= 0;
    result.bytes[f] = length >= 0 ? static_cast<uint64_t>(length) : 0;
  }
}

// The numbers and import times of the messages the status counts that P.SID
// holds; a message that can't be read is left out (the check names it).
void read_messages(msgbase::OpenBase& base, const FileLengths& lengths, Progress& progress,
                   InfoResult& result) {
  // Only whole entries count: with 10 messages in the status and a P.SID of 150 bytes, 150 / 20 =
  // 7, so positions 0 to 6 are read. Needs result.messages set beforehand.
  const uint32_t count = static_cast<uint32_t>(
      std::min<uint64_t>(result.messages, lengths.sid / msgbase::IndexEntry::kSize));
  // Set by the first message that loads, which seeds all four extremes; otherwise an initial 0
  // would win every minimum.
  bool any = false;
  for (uint32_t pos = 0; pos < count; ++pos) {
    progress.report(PHASE_INFO_READ, pos, count);
    msgbase::MessageRecord msg;
    msgbase::ScopedRecord guard(msg);
    try {
      load_message(base, pos, msg);
    } catch (const StepFailed&) {
      continue;
    }
    const uint32_t number = msg.index.number, imported = msg.header.imported_time;
    result.lowest_number = any ? std::min(result.lowest_number, number) : number;
    result.highest_number = any ? std::max(result.highest_number, number) : number;
    result.oldest_imported = any ? std::min(result.oldest_imported, imported) : imported;
    result.newest_imported = any ? std::max(result.newest_imported, imported) : imported;
    any = true;
  }
  progress.report(PHASE_INFO_READ, count, count);
}

void take_pack_figures(const PackFigures& figures, InfoResult& result) {
  result.give_back_known = true;
  for (int f = 0; f < 5; ++f) {
    // Signed, because a file may grow: 5120 to 4096 bytes gives 1024, but 4096 to 4352 gives -256.
    // The total adds 0 for the latter, so it can exceed the sum of the entries.
    result.give_back[f] =
        static_cast<int64_t>(figures.old_length[f]) - static_cast<int64_t>(figures.new_length[f]);
    result.give_back_total += static_cast<uint64_t>(std::max<int64_t>(result.give_back[f], 0));
  }
}

}  // namespace
}  // namespace msgbase::upkeep

namespace msgbase {

int16_t info_base(const std::string& path, const InfoOptions& given, InfoResult& result) {
  using namespace upkeep;
  const InfoOptions options = sized(given);
  return guarded(result.failure, [&]() -> int16_t {
    measure_files(path, result);
    result.part_way = marked_unfinished(path);
    // Must come before the open, which refuses such a base; the caller still gets the file sizes
    // and a success code.
    if (result.part_way) return UPKEEP_OK;
    OpenBase base;
    base.path = path;
    if (base_open_read_only(base, options.timeout) != OPEN_OK) {
      result.failure = base.failure;
      return UPKEEP_FAILED;
    }
    // Declared before the hold, so it is destroyed after it and the base outlasts the hold that
    // refers to it.
    ScopedBase closer(base);
    Progress progress(options.progress, options.user);
    // Held until the return with writers denied, so that the status, tables, lengths and messages
    // read below belong to one state of the base.
    BaseHold hold(base, platform::Access::read_only, platform::Share::deny_write,
                  platform::Create::no, options.timeout);
    result.messages = hold.status().message_count;
    result.last_number = hold.status().last_number;
    const FileLengths lengths = measure_lengths(base);
    Checker checker(base, options.timeout, &progress);
    checker.analyse(hold.status(), hold.data_table(), hold.header_table(), lengths);
    result.items = checker.items();
    read_messages(base, lengths, progress, result);
    // Pack's plan is only worked out for a base without damage; otherwise give_back_known is not
    // set here. Damage does not change the return code.
    if (checker.damage().empty()) take_pack_figures(pack_figures(base, hold, progress), result);
    return UPKEEP_OK;
  });
}

}  // namespace msgbase
