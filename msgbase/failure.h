// Why an operation failed, recorded once at the failing call.
//
// Every operation of the library that fails leaves a Failure in its
// OpenBase (`base.failure`): the step that failed, the file it concerned and
// the cause, which is one of
//   * the errno of the system call that failed (`error`): taken from the
//     stream whose call failed (stream_failure, msgbase/record.h), or from
//     the platform layer's last error right after a bare call of it failed
//     (Failure::system),
//   * a wait that ran out: another program held the file or region for
//     `held_for` seconds, or
//   * no system call failed: `what` says what is wrong ("damaged: ..." in
//     words, a limit passed, no memory).
// `describe` is the one place that turns a record into the sentence the
// programs print: "can't reserve data blocks in /bbs/mail/MAIL.SDA: No space
// left on device". The codes the operations return stay as they are; the
// record says what they can't.
//
// New code records a failure where it happens, e.g.
//   return fail(base, Failure::system(Step::sync_file, name), CODE);
// (msgbase/record.h) inside the library, or builds one with the factories
// below in a program. A success leaves the record of an earlier failure
// alone: read it only after a failing result.
#pragma once

#include <cstdint>
#include <string>

namespace msgbase {

// The step that failed; the comment is how `describe` begins its sentence
// (F the file, O the offset).
enum class Step : uint8_t {
  none,              // (no failure)
  open_file,         // can't open F
  bad_signature,     // F is not a message base (wrong signature)
  unfinished,        // F is part-way through mbtool pack or purge: run ... (`what`)
  old_version,       // F belongs to a message base older than version 0x110
  lock_status,       // can't lock the status region of F
  unlock_status,     // can't unlock the status region of F
  read_status,       // can't read the base status of F
  damaged_status,    // the base status in F is damaged (...)
  write_status,      // can't write the base status of F
  write_status_region,  // can't write a fresh status region to F
  read_base_header,  // can't read the base header of F
  measure_file,      // can't learn the length of F
  reserve_data,      // can't reserve data blocks in F
  reserve_header,    // can't reserve header blocks in F
  release_data,      // can't release data blocks in F
  add_data_refs,     // can't count further users of data blocks in F
  release_header,    // can't release header blocks in F
  close_table,       // can't close F
  read_body,         // can't read F (the source of a message text)
  write_body,        // can't write the message text to F
  compose,           // can't compose the message header
  write_header,      // can't write the message header to F
  write_index,       // can't write the index entry to F
  sync_file,         // can't sync F (put its data on stable storage)
  withdraw_index,    // can't withdraw the index entry from F
  find_index,        // can't find the index entry in F
  read_index,        // can't read the last index entry of F
  lock_header,       // can't lock the message header at offset O of F
  unlock_header,     // can't unlock the message header at offset O of F
  read_header,       // can't read the message header at offset O of F
  read_data,         // can't read the message text from F
  cut_file,          // can't cut F
  remove_file,       // can't delete F
  read_file,         // can't read F (at offset O)
  write_file,        // can't write F
  make_temporary,    // can't make a temporary file in F
  copy_input,        // can't write the temporary copy of F
  empty_selection,   // refused to purge F: `what` (the selection selects by nothing)
};

struct Failure {
  Step step = Step::none;
  std::string file;         // the file concerned; empty when none
  int error = 0;            // errno of the failing call (or platform::kNotRegularFile)
  int16_t held_for = -1;    // >= 0: another program held it for that many seconds
  std::string what;         // the cause when no system call failed
  int64_t offset = -1;      // where in `file`, when the step names a place
  std::string aftermath;    // what the failure left behind, said in parentheses

  bool failed() const { return step != Step::none; }

  // The bare platform call (platform/file.h, platform/descriptor.h; not a
  // stream's) that has just failed, with its cause, the layer's last error.
  static Failure system(Step step, std::string file);
  static Failure with_error(Step step, std::string file, int error);
  // A wait for another program that ran out after `seconds`.
  static Failure held(Step step, std::string file, int16_t seconds);
  // No system call failed: `what` says why ("the table is damaged or full").
  static Failure because(Step step, std::string file, std::string what);
};

// The sentence for a failure: what failed, on which file and why, e.g.
// "can't lock the status region of /b/MAIL.SHD: held by another program for
// 10 seconds". "" for no failure.
std::string describe(const Failure& failure);

// Only the cause: the words after the colon of `describe` ("No space left on
// device", "held by another program for 10 seconds", "wrong signature").
std::string cause_text(const Failure& failure);

}  // namespace msgbase
