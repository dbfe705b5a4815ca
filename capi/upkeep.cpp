// The C interface's upkeep: check, repair, backup (plain and kept), restore,
// purge and pack through the library's operations (msgbase/upkeep.h), their
// results as reports, and the same sentences as mbtool's commands for what
// kept them from running.
#include "msgbase/upkeep.h"

#include <algorithm>
#include <string>
#include <vector>

#include "capi/handle.h"

namespace {

// What a msgbase_report handle points to (cast, as the other handles, so
// that nothing of it is part of the recorded ABI): a copy of an operation's
// result, owned by the caller.
struct Report {
  // A report starts out zeroed and empty, and each operation fills only the parts it has results
  // for. Reading another part, such as the restore figures of a check, gives zeros and no error.
  msgbase_upkeep_figures figures{};
  std::vector<msgbase::CheckItem> items;
  // Indexed directly by the constant, with the highest one giving the size. A new constant above
  // it needs a larger array here and a new limit in msgbase_report_line_count; texts and
  // msgbase_report_text depend on each other in the same way.
  std::vector<std::string> lines[MSGBASE_LINES_COPIES_OTHERS + 1];  // by MSGBASE_LINES_*
  std::string texts[MSGBASE_TEXT_REPLACED_COPY + 1];                // by MSGBASE_TEXT_*
  msgbase_restore_figures restore{};
  msgbase_info_figures info{};
  // Filled by msgbase_purge alone, as is absent below. The readers lend pointers into these
  // strings, so the list must not change once the report is handed out.
  std::vector<msgbase::PurgedMessage> removed;
  std::vector<msgbase::NumberRange> absent;
};

const Report* from(const msgbase_report* handle) {
  return reinterpret_cast<const Report*>(handle);
}

using capi::fail;

// The caller's progress callback behind the engine's.
struct Relay {
  // One Relay lives on the stack of the upkeep call that uses it. The engine gets its address as
  // the user pointer, and relay turns that back into the caller's function and context.
  msgbase_progress_fn progress = nullptr;
  void* context = nullptr;
};

int relay(const msgbase::UpkeepProgress* engine, void* user) {
  const Relay* r = static_cast<const Relay*>(user);
  // Built anew for each step, with its own size as the first member. The pointer passed on is
  // valid only during the callback.
  const msgbase_progress progress{sizeof(msgbase_progress), engine->phase, engine->done,
                                  engine->total};
  // Any nonzero answer from the caller becomes 1 for the engine. The function pointer needs no
  // test here, because engine_options installs relay only when the caller gave one.
  return r->progress(&progress, r->context) != 0 ? 1 : 0;
}

// The caller's options (NULL: the defaults) as far as their size covers,
// into `out`, zero beyond; false when the size is too small.
template <class T>
bool read_options(const T* given, T& out) {
  // The output is complete before the caller's structure is looked at, so null options leave
  // usable defaults. Members the caller's size doesn't cover stay zero, which means a new option
  // has to be defined so that zero keeps the old behaviour.
  out = T{};
  out.size = sizeof(T);
  if (given == nullptr) return true;
  if (!capi::sized(given)) return false;
  capi::copy_sized(given, out);
  return true;
}

// The engine's options for the base's time-out and the caller's callback
// (kept in `relay`, which must outlive the operation).
template <class EngineOptions, class COptions>
EngineOptions engine_options(const capi::Base* base, const COptions& given, Relay& relay_to) {
  EngineOptions options;
  options.timeout = base->timeout;
  // Without a callback the engine's progress member keeps its default and relay_to is not used.
  // With one, the options hold the address of relay_to, so the caller of this function must keep
  // that object in place until the engine returns.
  if (given.progress != nullptr) {
    relay_to = Relay{given.progress, given.context};
    options.progress = relay;
    options.user = &relay_to;
  }
  return options;
}

// The common start of every upkeep call: the base open, the options
// readable, *out NULL until a report is made. MSGBASE_OK or the code.
template <class T>
int start(capi::Base* base, const char* call, const T* given, T& options, msgbase_report** out) {
  // Cleared before anything can fail, so an early return leaves null and no pointer from an
  // earlier call. A null out is allowed and means that no report is wanted.
  if (out != nullptr) *out = nullptr;
  // The base is checked before the options, since a complaint about the options is recorded on the
  // base.
  if (const int code = capi::check_open(base, call)) return code;
  if (!read_options(given, options)) {
    return fail(base, MSGBASE_MISUSE, std::string(call) + ": the options' size is too small");
  }
  return MSGBASE_OK;
}

// A rewriting call (not a dry run) wants a base open read-write and none of
// its cursors or messages open.
int may_rewrite(capi::Base* base, const char* call, const char* verb) {
  if (base->open.read_only) {
    return fail(
        base, MSGBASE_NOT_WRITABLE,
        std::string("can't ") + verb + " " + base->open.path + ": the base is open read-only");
  }
  // Cursors and messages read through base->open, whose files with_files_closed is about to close.
  // An open one would be left with a reader over files that were closed or rewritten under it.
  if (!base->attached.empty()) {
    return fail(base, MSGBASE_MISUSE,
                std::string(call) + ": close the base's cursors and messages first");
  }
  return MSGBASE_OK;
}

// Runs `operation` (returning an UPKEEP_* code) with the base's own files
// closed, so that they do not count as another program using the base, and
// opens them again afterwards. The operation's code; `reopen_code` is
// MSGBASE_OK, or the code of a second open that failed, with its sentence
// recorded and the handle left as after a failed open.
template <class Operation>
int16_t with_files_closed(capi::Base* base, int& reopen_code, Operation&& operation) {
  msgbase::base_close(base->open);
  // Shared by the normal path and the exception path, so both treat a failed opening alike. The
  // is_open flag is cleared on failure because the base has no usable files then.
  const auto reopen = [&] {
    reopen_code = capi::open_files(base, false);
    if (reopen_code != MSGBASE_OK) base->is_open = false;
  };
  int16_t code = msgbase::UPKEEP_FAILED;
  try {
    code = operation();
  } catch (...) {
    reopen();
    throw;
  }
  // This runs whatever code the operation gave, so a refused or stopped operation also leaves the
  // base open again.
  reopen();
  return code;
}

// Keeps `report` for the caller (or frees it when they want none).
void hand_out(Report* report, msgbase_report** out) {
  // From here on the caller owns the report and releases it with msgbase_report_free. The pointer
  // must not be used after this call, because the report may already have been deleted.
  if (out != nullptr) {
    *out = reinterpret_cast<msgbase_report*>(report);
  } else {
    delete report;
  }
}

// The code and sentence of an engine code other than UPKEEP_OK for the
// refusals and failures purge and pack share, as `mbtool purge` and
// `mbtool pack` print them.
int rewrite_refused(capi::Base* base, const char* verb, int16_t code,
                    const msgbase::Failure& failure, const std::string& refusal, bool mid_switch,
                    const std::string& discarded) {
  // The recorded failure gives the first answer, with MSGBASE_IO as the fallback. The engine codes
  // listed in the switch override it, and any other code keeps it.
  int failed = capi::code_of(failure, MSGBASE_IO);
  switch (code) {
    case msgbase::UPKEEP_IN_USE:
      failed = MSGBASE_IN_USE;
      break;
    case msgbase::UPKEEP_DAMAGED:
      failed = MSGBASE_DAMAGED;
      break;
    case msgbase::UPKEEP_NO_MEMORY:
      failed = MSGBASE_NO_MEMORY;
      break;
    case msgbase::UPKEEP_STOPPED:
      failed = MSGBASE_STOPPED;
      break;
  }
  return fail(base, failed,
              msgbase::rewrite_not_done_sentence(verb, base->open.path, code, failure, refusal,
                                                 mid_switch, discarded));
}

// The figures of a copy backup_base took.
msgbase_upkeep_figures backup_figures(const msgbase::BackupResult& result) {
  // Members that a backup has no value for stay zero.
  msgbase_upkeep_figures figures{};
  figures.messages = result.messages;
  // The number of elements comes from the source array alone, so bytes in the figures must have at
  // least as many places as bytes in BackupResult.
  std::copy(std::begin(result.bytes), std::end(result.bytes), figures.bytes);
  figures.longest_hold_ms = result.longest_hold_ms;
  figures.holds = static_cast<uint32_t>(result.holds);
  figures.attempts = static_cast<uint32_t>(result.attempts);
  return figures;
}

// The C code of a backup's engine code other than UPKEEP_OK.
int backup_code(int16_t code, const msgbase::Failure& failure) {
  switch (code) {
    case msgbase::UPKEEP_DAMAGED:
      return MSGBASE_DAMAGED;
    // Source and destination being the same base is a mistake in the call and not a failed copy,
    // hence MSGBASE_MISUSE.
    case msgbase::UPKEEP_SAME_BASE:
      return MSGBASE_MISUSE;
    case msgbase::UPKEEP_DEST_EXISTS:
      return MSGBASE_EXISTS;
    case msgbase::UPKEEP_NETWORK_LOCKS:
      return MSGBASE_NETWORK_LOCKS;
    case msgbase::UPKEEP_STOPPED:
      return MSGBASE_STOPPED;
    case msgbase::UPKEEP_NO_MEMORY:
      return MSGBASE_NO_MEMORY;
    // Codes without a case of their own are told by the failure the engine recorded, or as
    // MSGBASE_IO when it names nothing better.
    default:
      return capi::code_of(failure, MSGBASE_IO);
  }
}

// The result points into the string, so it may be used only on strings that outlive it, such as
// those held in a report. The length comes from the string, so a zero byte inside the text doesn't
// cut it short.
msgbase_text stored(const std::string& text) {
  return msgbase_text{text.c_str(), text.size()};
}

}  // namespace

extern "C" {

void msgbase_report_free(msgbase_report* report) {
  // Null is harmless, since deleting a null pointer does nothing. Every sentence, line and text
  // lent by the report's readers becomes invalid here.
  delete from(report);
}

int msgbase_report_figures(const msgbase_report* handle, msgbase_upkeep_figures* out) {
  const Report* const report = from(handle);
  // The report's readers are given no base, so they have nowhere to record a sentence and answer
  // with the code alone.
  if (report == nullptr || !capi::sized(out)) return MSGBASE_MISUSE;
  capi::fill_sized(out, report->figures);
  return MSGBASE_OK;
}

size_t msgbase_report_item_count(const msgbase_report* handle) {
  const Report* const report = from(handle);
  return report == nullptr ? 0 : report->items.size();
}

int msgbase_report_item(const msgbase_report* handle, size_t index, msgbase_check_item* out) {
  const Report* const report = from(handle);
  if (report == nullptr || !capi::sized(out)) return MSGBASE_MISUSE;
  if (index >= report->items.size()) return MSGBASE_NOT_FOUND;
  const msgbase::CheckItem& item = report->items[index];
  // The item is first built in full at the library's own size; fill_sized then gives the caller as
  // much of it as their structure has room for.
  msgbase_check_item full{};
  // Whatever is neither damage nor leak comes out as MSGBASE_IN_FLIGHT, so a new CheckKind would
  // need a case here to be told apart.
  full.kind = item.kind == msgbase::CheckKind::damage ? MSGBASE_DAMAGE
              : item.kind == msgbase::CheckKind::leak ? MSGBASE_LEAK
                                                      : MSGBASE_IN_FLIGHT;
  full.code = item.code;
  full.mendable = item.mendable ? 1 : 0;
  full.position = item.position;
  full.number = item.number;
  full.other_position = item.other_position;
  full.other_number = item.other_number;
  full.first = item.first;
  full.last = item.last;
  // The sentence is lent by the report and must be copied by a caller who wants it after
  // msgbase_report_free.
  full.sentence = item.sentence.c_str();
  capi::fill_sized(out, full);
  return MSGBASE_OK;
}

size_t msgbase_report_line_count(const msgbase_report* handle, unsigned which) {
  const Report* const report = from(handle);
  // The selector is unsigned, so one comparison with the highest constant keeps the index inside
  // the array.
  if (report == nullptr || which > MSGBASE_LINES_COPIES_OTHERS) return 0;
  return report->lines[which].size();
}

const char* msgbase_report_line(const msgbase_report* handle, unsigned which, size_t index) {
  // The count is 0 for a null handle or an unknown selector, so this one comparison also refuses
  // both, and the handle can be followed below without another test.
  if (index >= msgbase_report_line_count(handle, which)) return nullptr;
  return from(handle)->lines[which][index].c_str();
}

const char* msgbase_report_text(const msgbase_report* handle, unsigned which) {
  const Report* const report = from(handle);
  if (report == nullptr || which > MSGBASE_TEXT_REPLACED_COPY) return nullptr;
  // A text the operation didn't set is an empty string; null is kept for a missing report or an
  // unknown selector.
  return report->texts[which].c_str();
}

int msgbase_report_restore_figures(const msgbase_report* handle, msgbase_restore_figures* out) {
  const Report* const report = from(handle);
  if (report == nullptr || !capi::sized(out)) return MSGBASE_MISUSE;
  capi::fill_sized(out, report->restore);
  return MSGBASE_OK;
}

size_t msgbase_report_removed_count(const msgbase_report* handle) {
  const Report* const report = from(handle);
  return report == nullptr ? 0 : report->removed.size();
}

size_t msgbase_report_absent_count(const msgbase_report* handle) {
  const Report* const report = from(handle);
  return report == nullptr ? 0 : report->absent.size();
}

int msgbase_report_absent(const msgbase_report* handle, size_t index, msgbase_number_range* out) {
  const Report* const report = from(handle);
  if (report == nullptr || out == nullptr) return MSGBASE_MISUSE;
  if (index >= report->absent.size()) return MSGBASE_NOT_FOUND;
  out->first = report->absent[index].first;
  out->last = report->absent[index].last;
  return MSGBASE_OK;
}

int msgbase_report_removed(const msgbase_report* handle, size_t index, msgbase_purged* out) {
  const Report* const report = from(handle);
  if (report == nullptr || !capi::sized(out)) return MSGBASE_MISUSE;
  if (index >= report->removed.size()) return MSGBASE_NOT_FOUND;
  const msgbase::PurgedMessage& r = report->removed[index];
  msgbase_purged full{};
  full.number = r.number;
  full.position = r.position;
  full.imported_time = r.imported_time;
  // The three texts point into the report's own copies, so they stay valid until the report is
  // freed.
  full.from = stored(r.from);
  full.to = stored(r.to);
  full.subject = stored(r.subject);
  capi::fill_sized(out, full);
  return MSGBASE_OK;
}

int msgbase_check(msgbase_base* base_handle, const msgbase_check_options* given,
                  msgbase_report** out) {
  capi::Base* const base = capi::from(base_handle);
  msgbase_check_options c;
  // The options in c are filled by start, so they may be read only after it has returned
  // MSGBASE_OK.
  if (const int code = start(base, "msgbase_check", given, c, out)) return code;
  return capi::guarded(base, [&] {
    Relay relay_to;
    const auto options = engine_options<msgbase::CheckOptions>(base, c, relay_to);
    msgbase::CheckResult result;
    // A reference is enough, because a check leaves the base open and works beside its cursors and
    // messages; may_rewrite is not asked either.
    const std::string& path = base->open.path;
    const int16_t code = msgbase::check_base(path, options, result);
    // The report is made before the engine's code is looked at, so a check that stopped or failed
    // still hands over what it had found by then.
    auto* report = new Report;
    report->figures.messages = result.messages;
    report->items = std::move(result.items);
    hand_out(report, out);
    // Success means that the check ran to its end. Items it found don't change the code, so the
    // caller has to look at the report to learn of damage.
    if (code == msgbase::UPKEEP_OK) return static_cast<int>(MSGBASE_OK);
    const int failed = code == msgbase::UPKEEP_STOPPED ? MSGBASE_STOPPED
                       : code == msgbase::UPKEEP_NO_MEMORY
                           ? MSGBASE_NO_MEMORY
                           : capi::code_of(result.failure, MSGBASE_IO);
    return fail(base, failed, msgbase::check_not_done_sentence(path, code, result));
  });
}

int msgbase_report_info_figures(const msgbase_report* handle, msgbase_info_figures* out) {
  const Report* const report = from(handle);
  if (report == nullptr || !capi::sized(out)) return MSGBASE_MISUSE;
  capi::fill_sized(out, report->info);
  return MSGBASE_OK;
}

int msgbase_info(msgbase_base* base_handle, const msgbase_info_options* given,
                 msgbase_report** out) {
  capi::Base* const base = capi::from(base_handle);
  msgbase_info_options c;
  if (const int code = start(base, "msgbase_info", given, c, out)) return code;
  return capi::guarded(base, [&] {
    Relay relay_to;
    const auto options = engine_options<msgbase::InfoOptions>(base, c, relay_to);
    msgbase::InfoResult result;
    const std::string& path = base->open.path;
    const int16_t code = msgbase::info_base(path, options, result);
    auto* report = new Report;
    msgbase_info_figures& figures = report->info;
    // The bounds are plain numbers, so both sides need 6 places here and 5 in the give_back loop
    // below; a change to either structure has to be made in all of them.
    for (int f = 0; f < 6; ++f) {
      figures.exists[f] = result.exists[f] ? 1 : 0;
      figures.bytes[f] = result.bytes[f];
    }
    figures.part_way = result.part_way ? 1 : 0;
    figures.messages = result.messages;
    figures.last_number = result.last_number;
    figures.lowest_number = result.lowest_number;
    figures.highest_number = result.highest_number;
    figures.oldest_imported = result.oldest_imported;
    figures.newest_imported = result.newest_imported;
    // The give_back numbers are copied whether or not this flag is set, so a reader should look at
    // it before using them.
    figures.give_back_known = result.give_back_known ? 1 : 0;
    for (int f = 0; f < 5; ++f) figures.give_back[f] = result.give_back[f];
    figures.give_back_total = result.give_back_total;
    // Repeated in the general figures, so msgbase_report_figures answers for an info report too.
    report->figures.messages = result.messages;
    report->figures.part_way = figures.part_way;
    report->items = std::move(result.items);
    hand_out(report, out);
    if (code == msgbase::UPKEEP_OK) return static_cast<int>(MSGBASE_OK);
    const int failed = code == msgbase::UPKEEP_STOPPED ? MSGBASE_STOPPED
                       : code == msgbase::UPKEEP_NO_MEMORY
                           ? MSGBASE_NO_MEMORY
                           : capi::code_of(result.failure, MSGBASE_IO);
    // A stop and a lack of memory get words of their own, and only the remaining codes are
    // described through the recorded failure.
    const std::string why = code == msgbase::UPKEEP_STOPPED     ? std::string("stopped")
                            : code == msgbase::UPKEEP_NO_MEMORY ? std::string("out of memory")
                                                                : msgbase::describe(result.failure);
    return fail(base, failed, "can't read the facts of " + path + ": " + why);
  });
}

int msgbase_repair(msgbase_base* base_handle, const msgbase_repair_options* given,
                   msgbase_report** out) {
  capi::Base* const base = capi::from(base_handle);
  msgbase_repair_options c;
  if (const int code = start(base, "msgbase_repair", given, c, out)) return code;
  // A dry run skips this test, so it works on a base opened read-only and while cursors or
  // messages are open.
  if (!c.dry_run) {
    if (const int code = may_rewrite(base, "msgbase_repair", "repair")) return code;
  }
  return capi::guarded(base, [&] {
    Relay relay_to;
    auto options = engine_options<msgbase::RepairOptions>(base, c, relay_to);
    options.dry_run = c.dry_run != 0;
    options.idle = c.idle != 0;
    msgbase::RepairResult result;
    // A copy and not a reference, because base->open is closed and opened again while the path is
    // still needed.
    const std::string path = base->open.path;
    // Stays MSGBASE_OK in a dry run, where the files are neither closed nor opened again.
    int reopened = MSGBASE_OK;
    const auto run = [&] { return msgbase::repair_base(path, options, result); };
    // Only a real repair closes the base's own files first; a dry run leaves them open. Both go
    // through the same lambda, so they differ in nothing else here.
    const int16_t code = options.dry_run ? run() : with_files_closed(base, reopened, run);
    auto* report = new Report;
    report->figures.part_way = result.part_way ? 1 : 0;
    report->items = result.damage;  // a copy: the sentence counts it
    report->lines[MSGBASE_LINES_FINISHED] = std::move(result.finished);
    report->lines[MSGBASE_LINES_CHANGES] = std::move(result.changes);
    report->lines[MSGBASE_LINES_KEPT] = std::move(result.kept);
    hand_out(report, out);
    // A failed reopening outranks the repair's own result, even a good one, because the caller's
    // base is no longer open. Its sentence is recorded already, so fail isn't called again and
    // can't replace it; what the repair did is still in the report.
    if (reopened != MSGBASE_OK) return reopened;
    if (code == msgbase::UPKEEP_OK) return static_cast<int>(MSGBASE_OK);
    int failed = capi::code_of(result.failure, MSGBASE_IO);
    // Codes without a case keep the answer taken from the recorded failure.
    switch (code) {
      case msgbase::UPKEEP_DAMAGED:
        failed = MSGBASE_DAMAGED;
        break;
      case msgbase::UPKEEP_STOPPED:
        failed = MSGBASE_STOPPED;
        break;
      case msgbase::UPKEEP_NO_MEMORY:
        failed = MSGBASE_NO_MEMORY;
        break;
      case msgbase::UPKEEP_NETWORK_LOCKS:
        failed = MSGBASE_NETWORK_LOCKS;
        break;
    }
    return fail(base, failed, msgbase::repair_not_done_sentence(path, code, result));
  });
}

int msgbase_backup(msgbase_base* base_handle, const char* dest, const msgbase_backup_options* given,
                   msgbase_report** out) {
  capi::Base* const base = capi::from(base_handle);
  msgbase_backup_options c;
  if (const int code = start(base, "msgbase_backup", given, c, out)) return code;
  // An empty name is refused like a missing one, before the engine is started.
  if (dest == nullptr || *dest == '\0') {
    return fail(base, MSGBASE_MISUSE, "msgbase_backup: no destination given");
  }
  return capi::guarded(base, [&] {
    Relay relay_to;
    auto options = engine_options<msgbase::BackupOptions>(base, c, relay_to);
    options.force = c.force != 0;
    msgbase::BackupResult result;
    // The base stays open during a backup, so it may be read-only and have cursors open, and a
    // reference to its path will do.
    const std::string& path = base->open.path;
    const std::string to = dest;
    const int16_t code = msgbase::backup_base(path, to, options, result);
    auto* report = new Report;
    report->figures = backup_figures(result);
    // Copied and not moved, because the sentence about a damaged copy reads the same items below.
    report->items = result.copy_items;
    hand_out(report, out);
    if (code == msgbase::UPKEEP_OK) return static_cast<int>(MSGBASE_OK);
    // A copy found damaged is described by its items, under the destination's name. The other
    // codes mean the backup was not done and name both the base and the destination.
    const std::string sentence =
        code == msgbase::UPKEEP_DAMAGED
            ? msgbase::copy_damaged_sentence(to, result.copy_items, msgbase::Audience::program)
            : msgbase::backup_not_done_sentence(path, to, code, result, msgbase::Audience::program);
    return fail(base, backup_code(code, result.failure), sentence);
  });
}

int msgbase_backup_kept(msgbase_base* base_handle, const char* directory,
                        const msgbase_kept_backup_options* given, msgbase_report** out) {
  capi::Base* const base = capi::from(base_handle);
  msgbase_kept_backup_options c;
  if (const int code = start(base, "msgbase_backup_kept", given, c, out)) return code;
  if (directory == nullptr || *directory == '\0') {
    return fail(base, MSGBASE_MISUSE, "msgbase_backup_kept: no directory given");
  }
  return capi::guarded(base, [&] {
    Relay relay_to;
    auto options = engine_options<msgbase::KeptBackupOptions>(base, c, relay_to);
    // Passed on as given, without a test here; a caller who leaves the options out passes 0.
    options.keep = c.keep;
    msgbase::KeptBackupResult result;
    const std::string& path = base->open.path;
    const std::string into = directory;
    const int16_t code = msgbase::kept_backup(path, into, options, result);
    auto* report = new Report;
    report->figures = backup_figures(result.backup);
    // These items and the copy's name are copied, since the damaged case below still needs them.
    // The three lists further down are moved, as nothing reads them here again.
    report->items = result.backup.copy_items;
    report->texts[MSGBASE_TEXT_COPY] = result.copy;
    report->texts[MSGBASE_TEXT_ORIGIN] = result.origin;
    report->texts[MSGBASE_TEXT_LEFT] = result.left;
    report->lines[MSGBASE_LINES_COPIES_REMOVED] = std::move(result.removed);
    report->lines[MSGBASE_LINES_COPIES_KEPT] = std::move(result.kept);
    report->lines[MSGBASE_LINES_COPIES_OTHERS] = std::move(result.others);
    hand_out(report, out);
    switch (code) {
      case msgbase::UPKEEP_OK:
        return static_cast<int>(MSGBASE_OK);
      case msgbase::UPKEEP_DAMAGED:
        return fail(base, MSGBASE_DAMAGED,
                    msgbase::copy_damaged_sentence(result.copy, result.backup.copy_items,
                                                   msgbase::Audience::program) +
                        "; no older copy was removed");
      default: {
        // Two failures can be recorded, one for the call as a whole and one for the backup inside
        // it. The first is used when it is set, and the backup's stands in otherwise, so that the
        // code doesn't fall back to MSGBASE_IO while a better reason is known.
        const msgbase::Failure& failure =
            result.failure.failed() ? result.failure : result.backup.failure;
        return fail(base, backup_code(code, failure),
                    msgbase::kept_backup_not_done_sentence(path, into, code, result,
                                                           msgbase::Audience::program));
      }
    }
  });
}

int msgbase_restore(msgbase_base* base_handle, const char* copy,
                    const msgbase_restore_options* given, msgbase_report** out) {
  capi::Base* const base = capi::from(base_handle);
  msgbase_restore_options c;
  if (const int code = start(base, "msgbase_restore", given, c, out)) return code;
  if (copy == nullptr || *copy == '\0') {
    return fail(base, MSGBASE_MISUSE, "msgbase_restore: no copy given");
  }
  // A dry run needs neither a writable base nor closed cursors, so what a restore would lose can
  // be learned first.
  if (!c.dry_run) {
    if (const int code = may_rewrite(base, "msgbase_restore", "restore")) return code;
  }
  return capi::guarded(base, [&] {
    Relay relay_to;
    auto options = engine_options<msgbase::RestoreOptions>(base, c, relay_to);
    options.dry_run = c.dry_run != 0;
    options.idle = c.idle != 0;
    options.discard = c.discard != 0;
    msgbase::RestoreResult result;
    const std::string path = base->open.path;
    const std::string from_copy = copy;
    int reopened = MSGBASE_OK;
    // The copy comes first and the base second, as source and target; backup_base takes the base
    // first. Both are strings, so the compiler wouldn't notice them exchanged.
    const auto run = [&] { return msgbase::restore_base(from_copy, path, options, result); };
    const int16_t code = options.dry_run ? run() : with_files_closed(base, reopened, run);
    auto* report = new Report;
    // For a restore this is the number of messages in the copy; the base's own number is in the
    // restore figures.
    report->figures.messages = result.copy_messages;
    report->figures.part_way = result.mid_switch ? 1 : 0;
    msgbase_restore_figures& figures = report->restore;
    figures.size = sizeof(figures);
    figures.base_existed = result.base_existed ? 1 : 0;
    figures.copy_history = result.copy_history ? 1 : 0;
    figures.copy_messages = result.copy_messages;
    figures.copy_last_number = result.copy_last_number;
    figures.base_messages = result.base_messages;
    figures.base_readable = result.base_readable ? 1 : 0;
    // Filled before the code is looked at, so a dry run or a refused restore also tells the caller
    // which messages were at stake.
    figures.lost = result.lost;
    figures.lost_first = result.lost_first;
    figures.lost_last = result.lost_last;
    figures.lost_since_copy = result.lost_since_copy;
    figures.bytes_needed = result.needed;
    figures.bytes_free = result.available;
    // From here down the members are copied and not moved, because restore_not_done_sentence gets
    // the whole result and may read any of them.
    report->items = result.copy_items;
    report->texts[MSGBASE_TEXT_ORIGIN] = result.copy_origin;
    report->texts[MSGBASE_TEXT_REPLACED_COPY] = result.replaced_copy;
    report->lines[MSGBASE_LINES_FINISHED] = result.finished;
    hand_out(report, out);
    // As in msgbase_repair, a base that couldn't be opened again is reported first, with the
    // sentence already recorded for it.
    if (reopened != MSGBASE_OK) return reopened;
    if (code == msgbase::UPKEEP_OK) return static_cast<int>(MSGBASE_OK);
    int failed = capi::code_of(result.failure, MSGBASE_IO);
    switch (code) {
      case msgbase::UPKEEP_DAMAGED:
        failed = MSGBASE_DAMAGED;
        break;
      case msgbase::UPKEEP_SAME_BASE:
        failed = MSGBASE_MISUSE;
        break;
      // The report's bytes_needed and bytes_free carry the numbers behind this code.
      case msgbase::UPKEEP_NO_ROOM:
        failed = MSGBASE_NO_ROOM;
        break;
      case msgbase::UPKEEP_IN_USE:
        failed = MSGBASE_IN_USE;
        break;
      case msgbase::UPKEEP_NETWORK_LOCKS:
        failed = MSGBASE_NETWORK_LOCKS;
        break;
      case msgbase::UPKEEP_STOPPED:
        failed = MSGBASE_STOPPED;
        break;
      case msgbase::UPKEEP_NO_MEMORY:
        failed = MSGBASE_NO_MEMORY;
        break;
    }
    return fail(base, failed,
                msgbase::restore_not_done_sentence(from_copy, path, code, result,
                                                   msgbase::Audience::program));
  });
}

int msgbase_purge(msgbase_base* base_handle, const msgbase_purge_selection* selection,
                  const msgbase_purge_options* given, msgbase_report** out) {
  capi::Base* const base = capi::from(base_handle);
  msgbase_purge_options c;
  if (const int code = start(base, "msgbase_purge", given, c, out)) return code;
  msgbase_purge_selection s;
  // Null is tested apart because read_options takes it as a wish for the defaults, which is right
  // for options but not for a selection.
  if (selection == nullptr || !read_options(selection, s)) {
    return fail(base, MSGBASE_MISUSE, "msgbase_purge: no selection, or its size is too small");
  }
  // Keys and subject alone don't make a selection: by_to_key without an age, a count or number
  // ranges is refused, which keeps a purge from running without such a bound. A numbers pointer
  // with 0 ranges counts as none.
  if (!s.by_age && !s.by_count && (s.numbers == nullptr || s.number_ranges == 0)) {
    return fail(base, MSGBASE_MISUSE,
                "msgbase_purge: the selection wants by_age, by_count or number ranges");
  }
  if (!c.dry_run) {
    if (const int code = may_rewrite(base, "msgbase_purge", "purge")) return code;
  }
  return capi::guarded(base, [&] {
    Relay relay_to;
    auto options = engine_options<msgbase::PurgeOptions>(base, c, relay_to);
    options.dry_run = c.dry_run != 0;
    options.idle = c.idle != 0;
    msgbase::PurgeSelection chosen;
    chosen.by_to_key = s.by_to_key != 0;
    chosen.to_key = s.to_key;
    chosen.by_from_key = s.by_from_key != 0;
    chosen.from_key = s.from_key;
    // Strings and lists are passed on as the caller's pointers, without a copy, so they must stay
    // unchanged until the call returns.
    chosen.subject = s.subject;
    chosen.by_age = s.by_age != 0;
    chosen.imported_before = s.imported_before;
    chosen.by_count = s.by_count != 0;
    chosen.keep_newest = s.keep_newest;
    // The cast below reads the caller's ranges as the engine's type without converting them. This
    // line compares the sizes only; the order and types of first and last must also agree, so the
    // two structures have to be changed together.
    static_assert(sizeof(msgbase_number_range) == sizeof(msgbase::NumberRange));
    chosen.numbers = reinterpret_cast<const msgbase::NumberRange*>(s.numbers);
    // A count without a list becomes 0, here and for the three keep lists below, so the engine
    // isn't told of entries behind a null pointer.
    chosen.number_ranges = s.numbers == nullptr ? 0 : s.number_ranges;
    chosen.keep_from = s.keep_from;
    chosen.keep_from_count = s.keep_from == nullptr ? 0 : s.keep_from_count;
    chosen.keep_to = s.keep_to;
    chosen.keep_to_count = s.keep_to == nullptr ? 0 : s.keep_to_count;
    chosen.keep_subject = s.keep_subject;
    chosen.keep_subject_count = s.keep_subject == nullptr ? 0 : s.keep_subject_count;
    msgbase::PurgeResult result;
    const std::string path = base->open.path;
    int reopened = MSGBASE_OK;
    const auto run = [&] { return msgbase::purge_base(path, chosen, options, result); };
    const int16_t code = options.dry_run ? run() : with_files_closed(base, reopened, run);
    auto* report = new Report;
    msgbase_upkeep_figures& figures = report->figures;
    figures.messages = result.messages_before;
    // Counted before result.removed is moved into the report further down; after the move the
    // number would be lost.
    figures.removed = static_cast<uint32_t>(result.removed.size());
    figures.part_way = result.mid_switch ? 1 : 0;
    figures.data_blocks_freed = result.data_blocks_freed;
    figures.header_blocks_freed = result.header_blocks_freed;
    figures.kept_by_rule = result.kept_by_rule;
    // The moves leave alone the members that rewrite_refused is given below: failure, refusal,
    // mid_switch and discarded. Move none of those, or its sentence would lose its reason.
    report->absent = std::move(result.numbers_absent);
    report->items = std::move(result.damage);
    report->lines[MSGBASE_LINES_FINISHED] = std::move(result.finished);
    report->removed = std::move(result.removed);
    hand_out(report, out);
    // This comes before the success test, so a purge that worked still returns the reopening's
    // code when the base is closed afterwards. The list of removed messages is in the report
    // either way.
    if (reopened != MSGBASE_OK) return reopened;
    if (code == msgbase::UPKEEP_OK) return static_cast<int>(MSGBASE_OK);
    return rewrite_refused(base, "purge", code, result.failure, result.refusal, result.mid_switch,
                           result.discarded);
  });
}

int msgbase_pack(msgbase_base* base_handle, const msgbase_pack_options* given,
                 msgbase_report** out) {
  capi::Base* const base = capi::from(base_handle);
  msgbase_pack_options c;
  if (const int code = start(base, "msgbase_pack", given, c, out)) return code;
  // Only a real pack needs the base writable and its cursors and messages closed.
  if (!c.dry_run) {
    if (const int code = may_rewrite(base, "msgbase_pack", "pack")) return code;
  }
  return capi::guarded(base, [&] {
    Relay relay_to;
    auto options = engine_options<msgbase::PackOptions>(base, c, relay_to);
    options.dry_run = c.dry_run != 0;
    options.idle = c.idle != 0;
    msgbase::PackResult result;
    const std::string path = base->open.path;
    int reopened = MSGBASE_OK;
    const auto run = [&] { return msgbase::pack_base(path, options, result); };
    // In the real run the base's files are closed around pack_base and opened again before the
    // report is built, so the handle is current once more when the caller gets the lengths.
    const int16_t code = options.dry_run ? run() : with_files_closed(base, reopened, run);
    auto* report = new Report;
    msgbase_upkeep_figures& figures = report->figures;
    figures.messages = result.messages;
    figures.changed = result.changes ? 1 : 0;
    figures.part_way = result.mid_switch ? 1 : 0;
    for (int f = 0; f < 5; ++f) {
      figures.old_length[f] = result.old_length[f];
      figures.new_length[f] = result.new_length[f];
      // Both lengths are made signed before the subtraction, since a file may also grow: 4096 to
      // 1024 gives 3072, and 1000 to 1200 gives -200, where an unsigned difference would wrap to a
      // huge number.
      figures.given_back[f] =
          static_cast<int64_t>(result.old_length[f]) - static_cast<int64_t>(result.new_length[f]);
    }
    report->items = std::move(result.damage);
    report->lines[MSGBASE_LINES_FINISHED] = std::move(result.finished);
    hand_out(report, out);
    if (reopened != MSGBASE_OK) return reopened;
    if (code == msgbase::UPKEEP_OK) return static_cast<int>(MSGBASE_OK);
    // Purge and pack share this ending and differ in the verb alone, so a change to the codes in
    // rewrite_refused affects both.
    return rewrite_refused(base, "pack", code, result.failure, result.refusal, result.mid_switch,
                           result.discarded);
  });
}

}  // extern "C"
