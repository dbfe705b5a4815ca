// The sentences of the upkeep operations' refusals and failures, shared by
// mbtool's commands and the C interface so that both say the same.
#include <algorithm>
#include <string>

#include "msgbase/checker.h"
#include "msgbase/upkeep.h"

namespace msgbase {
namespace {

using upkeep::plural;

// How the sentence names option `name` it advises: "give --name" or "set name".
std::string advise(const char* name, Audience audience) {
  // The caller passes the bare option name: "force" becomes "give --force" for the command line
  // and "set force" for any other audience.
  return audience == Audience::command_line ? std::string("give --") + name
                                            : std::string("set ") + name;
}

// Gives, for example, "stopped checking PATH as the progress callback asked". It has no closing
// full stop because callers append what became of the files.
std::string stopped(const char* gerund, const std::string& path) {
  return std::string("stopped ") + gerund + " " + path + " as the progress callback asked";
}

}  // namespace

// Only the default case reads result.failure: guarded() fills a Failure in for UPKEEP_FAILED
// alone, so a stop or a lack of memory needs wording of its own.
std::string check_not_done_sentence(const std::string& path, int16_t code,
                                    const CheckResult& result) {
  switch (code) {
    case UPKEEP_STOPPED:
      return stopped("checking", path);
    case UPKEEP_NO_MEMORY:
      return "can't check " + path + ": out of memory";
    default:
      return "can't check " + path + ": " + describe(result.failure);
  }
}

std::string repair_not_done_sentence(const std::string& path, int16_t code,
                                     const RepairResult& result) {
  const std::string cant = "can't repair " + path + ": ";
  switch (code) {
    case UPKEEP_DAMAGED:
      return cant + plural(result.damage.size(), "problem of damage", "problems of damage") +
             " that repair does not mend; nothing changed";
    case UPKEEP_STOPPED:
      return stopped("repairing", path) + " (nothing changed)";
    case UPKEEP_NO_MEMORY:
      return cant + "out of memory";
    // The refusal is used word for word, so it has to read on after "can't repair PATH: ".
    case UPKEEP_NETWORK_LOCKS:
      return cant + result.refusal;
    default:
      // Without part_way the sentence says nothing about the state of the base, unlike the damage
      // and stop cases, which both promise that nothing changed.
      return cant + describe(result.failure) +
             (result.part_way ? " (stopped part-way: the base is as check reads it, at worst "
                                "with the leaks it had)"
                              : "");
  }
}

// `verb` is a non-empty infinitive, since back() on an empty string is undefined. `discarded` is
// appended as it stands, so it must bring its own leading space or punctuation; when empty it adds
// nothing.
std::string rewrite_not_done_sentence(const std::string& verb, const std::string& path,
                                      int16_t code, const Failure& failure,
                                      const std::string& refusal, bool mid_switch,
                                      const std::string& discarded) {
  const std::string cant = "can't " + verb + " " + path + ": ";
  switch (code) {
    case UPKEEP_IN_USE:
      return cant + refusal;
    case UPKEEP_DAMAGED:
      return "won't " + verb + " " + path +
             ": it is damaged (see mbtool check; mbtool repair mends what an interrupted add "
             "leaves)";
    case UPKEEP_NO_MEMORY:
      return cant + "out of memory" + discarded;
    // The braces end the scope of `gerund` here; without them the jump to default would cross its
    // initialisation, which C++ rejects. The rule suits verbs that only drop a final "e" or simply
    // take "ing".
    case UPKEEP_STOPPED: {
      // "purge" -> "purging", "pack" -> "packing"
      const std::string gerund =
          (verb.back() == 'e' ? verb.substr(0, verb.size() - 1) : verb) + "ing";
      return stopped(gerund.c_str(), path) + discarded;
    }
    default:
      // Once the switch has begun, the advice to run repair takes the place of `discarded`; the
      // two are never shown together.
      return cant + describe(failure) +
             (mid_switch
                  ? " (stopped during the switch: run 'mbtool repair " + path + "' to complete it)"
                  : discarded);
  }
}

std::string backup_not_done_sentence(const std::string& path, const std::string& dest, int16_t code,
                                     const BackupResult& result, Audience audience) {
  switch (code) {
    case UPKEEP_SAME_BASE:
      return "can't back up " + path + " onto itself";
    // Here result.refusal must be a name that "exists" can follow. Under UPKEEP_NETWORK_LOCKS the
    // same field is a whole reason placed after the colon, so the two cases can't share a format.
    case UPKEEP_DEST_EXISTS:
      return "won't back up to " + dest + ": " + result.refusal + " exists (" +
             advise("force", audience) + " to replace the base there)";
    case UPKEEP_NETWORK_LOCKS:
      return "can't back up to " + dest + ": " + result.refusal;
    case UPKEEP_STOPPED:
      return stopped("backing up", path) + result.discarded;
    case UPKEEP_NO_MEMORY:
      return "can't back up " + path + ": out of memory" + result.discarded;
    default:
      // The destination is named only once the source base was opened. A failure before that reads
      // "can't back up A: ...", a later one "can't back up A to B: ...", which tells the reader
      // which side to look at.
      return "can't back up " + path + (result.base_opened ? " to " + dest : "") + ": " +
             describe(result.failure) + result.discarded;
  }
}

std::string kept_backup_not_done_sentence(const std::string& path, const std::string& directory,
                                          int16_t code, const KeptBackupResult& result,
                                          Audience audience) {
  // Only a failure outside the inner backup is worded here. When the inner backup failed too, or
  // when neither Failure is set (a stop, say), the plain backup sentence is used, with result.copy
  // as the destination.
  if (result.failure.failed() && !result.backup.failure.failed()) {
    return "can't back up " + path + " into " + directory + ": " + describe(result.failure);
  }
  return backup_not_done_sentence(path, result.copy, code, result.backup, audience);
}

std::string copy_damaged_sentence(const std::string& dest, const std::vector<CheckItem>& items,
                                  Audience audience) {
  const auto is_damage = [](const CheckItem& item) { return item.kind == CheckKind::damage; };
  const auto first = std::find_if(items.begin(), items.end(), is_damage);
  // Counting starts at the first damage found, so that item is included. For a list of other kind,
  // damage A, damage B, the count is 2: A is quoted and B becomes "and more". With no damage item
  // the count is 0 and the plain word "damage" stands in, so `first` is not dereferenced at the
  // end.
  const auto damage = std::count_if(first, items.end(), is_damage);
  return "the copy at " + dest +
         " is not sound: " + (first == items.end() ? std::string("damage") : first->sentence) +
         (damage > 1 ? audience == Audience::command_line ? " (and more, listed above)"
                                                          : " (and more, listed in the report)"
                     : "");
}

std::string restore_not_done_sentence(const std::string& copy, const std::string& path,
                                      int16_t code, const RestoreResult& result,
                                      Audience audience) {
  const std::string cant = "can't restore " + path + " from " + copy + ": ";
  switch (code) {
    case UPKEEP_SAME_BASE:
      return cant + "the copy is the base itself";
    case UPKEEP_DAMAGED:
      // The advice names the copy, not the base: the copy is what the restore found damaged.
      return "won't restore " + path + " from " + copy +
             ": the copy is damaged (see mbtool check " + copy + "); nothing changed";
    case UPKEEP_NO_ROOM:
      return cant + "the disk has " + plural(result.available, "byte", "bytes") +
             " free where the restore needs " + plural(result.needed, "byte", "bytes") + " (" +
             advise("discard", audience) + " not to keep the replaced files); nothing changed";
    case UPKEEP_IN_USE:
    case UPKEEP_NETWORK_LOCKS:
      return cant + result.refusal;
    case UPKEEP_STOPPED:
      return stopped("restoring", path) + result.discarded;
    case UPKEEP_NO_MEMORY:
      return cant + "out of memory" + result.discarded;
    default:
      // As in rewrite_not_done_sentence, a stop during the switch outranks `discarded`, and the
      // repair it advises is of the base at `path`, not of the copy.
      return cant + describe(result.failure) +
             (result.mid_switch
                  ? " (stopped during the switch: run 'mbtool repair " + path + "' to complete it)"
                  : result.discarded);
  }
}

std::string restore_loss_sentence(const std::string& path, const RestoreResult& r) {
  // This has to come first: the counts and the unreadable-index note below speak of a base that
  // was there.
  if (!r.base_existed) return path + " did not exist: nothing of it is lost";
  std::string text;
  if (r.lost == 0) {
    text = "loses no message of " + path;
  } else {
    // With lost 3, lost_first 41 and lost_last 43 this reads "numbers 41 to 43". A single loss
    // reads "number 41" and leaves lost_last unused.
    text = "loses " + plural(r.lost, "message", "messages") + " of " + path +
           " that the copy does not hold (" +
           (r.lost == 1 ? "number " + std::to_string(r.lost_first)
                        : "numbers " + std::to_string(r.lost_first) + " to " +
                              std::to_string(r.lost_last)) +
           "), " + std::to_string(r.lost_since_copy) + " of them posted since the copy; " +
           "notices posted since the copy will be posted again by a re-run that day or by the "
           "next --catch-up run";
  }
  // Added to either text, even to "loses no message", because a count taken from a partly read
  // index is only a lower bound.
  if (!r.base_readable) text += " (the base's index could not be read whole: it may lose more)";
  return text;
}

}  // namespace msgbase
