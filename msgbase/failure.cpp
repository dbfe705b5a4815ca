/*
 * Builds failure records and turns them into one sentence for the user. The factories each fill
 * one kind of cause and leave the others at their defaults, and cause_text relies on those
 * defaults to tell which kind it has. describe picks the form of the sentence by step: a few steps
 * have wording of their own, and the rest join subject_of and cause_text with a colon.
 */
#include "msgbase/failure.h"

#include <utility>

#include "platform/error.h"

namespace msgbase {
namespace {

// The sentence's beginning for steps of the form "can't <verb> <file>".
const char* verb_of(Step step) {
  // Each phrase ends in a space because the file name follows directly. A new Step needs a case
  // here unless describe, header_verb_of or the compose test in subject_of deals with it:
  // subject_of appends the result without checking for null.
  switch (step) {
    case Step::open_file: return "open ";
    case Step::lock_status: return "lock the status region of ";
    case Step::unlock_status: return "unlock the status region of ";
    case Step::read_status: return "read the base status of ";
    case Step::write_status: return "write the base status of ";
    case Step::write_status_region: return "write a fresh status region to ";
    case Step::read_base_header: return "read the base header of ";
    case Step::measure_file: return "learn the length of ";
    case Step::reserve_data: return "reserve data blocks in ";
    case Step::reserve_header: return "reserve header blocks in ";
    case Step::release_data: return "release data blocks in ";
    case Step::add_data_refs: return "count further users of data blocks in ";
    case Step::release_header: return "release header blocks in ";
    case Step::close_table: return "close ";
    case Step::read_body: return "read ";
    case Step::write_body: return "write the message text to ";
    case Step::write_header: return "write the message header to ";
    case Step::write_index: return "write the index entry to ";
    case Step::sync_file: return "sync ";
    case Step::withdraw_index: return "withdraw the index entry from ";
    case Step::find_index: return "find the index entry in ";
    case Step::read_index: return "read the last index entry of ";
    case Step::read_data: return "read the message text from ";
    case Step::cut_file: return "cut ";
    case Step::remove_file: return "delete ";
    case Step::read_file: return "read ";
    case Step::write_file: return "write ";
    case Step::make_temporary: return "make a temporary file in ";
    case Step::copy_input: return "write the temporary copy of ";
    default: return nullptr;
  }
}

// Steps that name a message header by its offset.
const char* header_verb_of(Step step) {
  // A null result also tells subject_of that the step is not about a message header.
  switch (step) {
    case Step::lock_header: return "lock";
    case Step::unlock_header: return "unlock";
    case Step::read_header: return "read";
    default: return nullptr;
  }
}

std::string subject_of(const Failure& f) {
  if (const char* verb = header_verb_of(f.step)) {
    // An offset that was not set is -1 and is printed as 0.
    return std::string("can't ") + verb + " the message header at offset " +
           std::to_string(f.offset < 0 ? 0 : f.offset) + " of " + f.file;
  }
  if (f.step == Step::compose) return "can't compose the message header";
  std::string text = std::string("can't ") + verb_of(f.step) + f.file;
  // Offset 0 is a real place, so only negative values mean none: read_file on /b/X.SDT with offset
  // 512 gives "can't read /b/X.SDT at offset 512".
  if (f.offset >= 0) text += " at offset " + std::to_string(f.offset);
  return text;
}

}  // namespace

Failure Failure::system(Step step, std::string file) {
  // Reads the error at this moment, so call it before any other platform call can replace the one
  // that failed. With an error saved earlier, use with_error.
  return with_error(step, std::move(file), platform::last_error());
}

Failure Failure::with_error(Step step, std::string file, int error) {
  Failure f;
  f.step = step;
  f.file = std::move(file);
  f.error = error;
  return f;
}

Failure Failure::held(Step step, std::string file, int16_t seconds) {
  Failure f;
  f.step = step;
  f.file = std::move(file);
  // Zero counts as a wait that ran out; the default of -1 means there was none.
  f.held_for = seconds;
  return f;
}

Failure Failure::because(Step step, std::string file, std::string what) {
  Failure f;
  f.step = step;
  f.file = std::move(file);
  // `error` stays 0 and `held_for` stays -1, without which cause_text would not get as far as
  // `what`.
  f.what = std::move(what);
  return f;
}

std::string cause_text(const Failure& f) {
  // The first cause that is set wins: a wait, then an error number, then the words. A wait of 1
  // reads "1 second", one of 0 "0 seconds".
  if (f.held_for >= 0) {
    return "held by another program for " + std::to_string(f.held_for) +
           (f.held_for == 1 ? " second" : " seconds");
  }
  if (f.error != 0) return platform::error_text(f.error);
  if (!f.what.empty()) return f.what;
  return platform::error_text(0);
}

std::string describe(const Failure& f) {
  std::string text;
  switch (f.step) {
    case Step::none:
      // Returns before the aftermath is added, so a record without a failed step gives an empty
      // text whatever else it holds.
      return "";
    case Step::bad_signature:
      text = f.file + " is not a message base (wrong signature)";
      break;
    case Step::unfinished:
      // Takes `what` directly instead of going through cause_text, so a wait or error number in
      // such a record would not show. The same holds for empty_selection.
      text = f.file + " is " + f.what;
      break;
    case Step::old_version:
      text = f.file + " belongs to a message base older than version 0x110";
      break;
    case Step::empty_selection:
      text = "refused to purge " + f.file + ": " + f.what;
      break;
    case Step::damaged_status:
      text = "the base status in " + f.file + " is damaged (" + cause_text(f) + ")";
      break;
    default:
      text = subject_of(f) + ": " + cause_text(f);
      break;
  }
  // Added last for every step that failed, so it follows the cause: "can't cut F: ...
  // (aftermath)".
  if (!f.aftermath.empty()) text += " (" + f.aftermath + ")";
  return text;
}

}  // namespace msgbase
