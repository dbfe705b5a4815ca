// read_config over a fuzzed DUNMRK.CFG. Every value must fit the buffer of
// its line and end in a byte that trimming keeps; the zone word is the
// default or the word of the zone code read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/scratch.h"
#include "notifier/config.h"
#include "notifier/days.h"

namespace {

// A value must be shorter than its buffer so that a closing NUL still fits: with 81, at most 80
// characters pass.
void check_value(const std::string& value, size_t buffer, const char* what) {
  fuzzing::require(value.size() < buffer, what);
  if (!value.empty()) {
    // The comparison is signed, so a last byte of 0x80 to 0xFF counts as negative and fails just
    // as a blank does; 'A' (65) passes, 0xFF (-1) does not. An empty value has no last byte and is
    // skipped.
    fuzzing::require(static_cast<signed char>(value.back()) >= 33,
                     "a value keeps a trailing blank");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzzing::kMaxInput) return 0;
  // The path and the console stream are made on the first input and kept for the whole process;
  // the file itself is rewritten for each input.
  static const std::string path = fuzzing::scratch_file("DUNMRK.CFG");
  static std::FILE* console = std::fopen("/dev/null", "w");
  fuzzing::write_scratch(path, data, size);

  notifier::NotifierConfig config;
  fuzzing::require(notifier::read_config(config, console, path), "an existing file was refused");
  check_value(config.zone_code, 81, "zone code too long");
  check_value(config.spare_dir, 128, "directory too long");
  check_value(config.data_dir, 128, "data directory too long");
  check_value(config.mail_dir, 128, "mail directory too long");
  for (const std::string* v :
       {&config.days, &config.sender_name, &config.sender_number, &config.report_name,
        &config.report_number, &config.subject, &config.notice_file}) {
    check_value(*v, 81, "value too long");
  }
  msgbase::ZoneWord word = 0;
  // This repeats the lookup on the stored code, so the word in the config is checked against the
  // code the config reports.
  if (notifier::zone_word(config.zone_code.c_str(), &word)) {
    fuzzing::require(config.zone == word, "zone word of a known code");
  } else {
    fuzzing::require(config.zone == notifier::kDefaultZone, "zone word of an unknown code");
  }
  // The conversions the run applies to these values.
  (void)notifier::to_int16(config.days.c_str());
  notifier::DaysList days;
  if (notifier::parse_days_line(config.days, &days).empty()) {
    // An empty result means the line was accepted, and an accepted line must give at least one
    // distance.
    fuzzing::require(!days.values.empty() && days.values.size() <= notifier::kMaxDistances,
                     "a days list of 1 to 8 distances");
    // Reading the whole line as one number must agree with the list's first entry, so both
    // readings of a line such as "14" give 14.
    fuzzing::require(days.values[0] == notifier::to_int16(config.days.c_str()),
                     "the first distance is the single number's value");
  } else {
    fuzzing::require(days.values.size() <= notifier::kMaxDistances, "a refused list stays short");
  }
  (void)notifier::to_int16(config.sender_number.c_str());
  (void)notifier::to_int16(config.report_number.c_str());
  return 0;
}
