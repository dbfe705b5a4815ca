// The report file DUNMRK.SSS as the run writes it: text lines ending in CR
// LF, always written whole.
//
// Lines are kept in a buffer and written only as whole lines, each write
// at the end of what the file holds, so the file never holds part of a
// line, nor a gap (NUL bytes) where lines failed to go: a signal that ends
// the process may cost lines not yet written, never half of one. A write
// that fails, or moves only part of its bytes, is cut back to the lines
// before it; from then on nothing more is written and the report counts as
// failed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace notifier {

class ReportFile {
 public:
  static constexpr size_t kBuffer = 1024;

  ReportFile() = default;
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Opens `path` for rewriting (platform::open_for_rewrite: no link is
  // followed); a file made here takes the owner, group and permission bits
  // of `owner_reference` where the process may set them. False with the
  // cause in error().
  bool open(const std::string& path, const std::string& owner_reference);
  bool is_open() const { return fd_ >= 0; }

  // Adds `text` and CR LF. The lines before it are written first when it
  // does not fit beside them in the buffer.
  void line(std::string_view text);

  // Writes the lines held. False when this or an earlier write failed.
  bool flush();
  // Writes the lines held and closes the file. False when a write or the
  // close failed (the cause in error()).
  bool close();

  bool failed() const { return error_ != 0; }
  // The errno of the first failure, 0 when none.
  int error() const { return error_; }

 private:
  int fd_ = -1;
  std::string pending_;  // whole lines not yet written
  int64_t written_ = 0;  // bytes in the file
  int error_ = 0;
};

}  // namespace notifier
