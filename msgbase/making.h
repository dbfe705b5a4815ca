// What a tool that makes bases and posts files into them needs beyond
// base_create and post_text_message: the refusals of a create that would
// empty something, and a post whose text is a file named by path or
// standard input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/failure.h"
#include "msgbase/post.h"

namespace msgbase {

// make_base results.
enum : int16_t {
  MAKE_OK = 0,
  MAKE_OCCUPIED = 1,        // without force: base files exist and are not empty
                            // (`occupied`; `messages` when a base there holds some)
  MAKE_HOLDS_MESSAGES = 2,  // without force: the base holds messages (`messages`, or -1
                            // when its status could not be read)
  MAKE_NOT_A_BASE = 3,      // P.SHD exists and is not a base of this kind
  MAKE_FAILED = 4,          // nothing was changed: `failure` says why
  MAKE_PART_EMPTIED = 5,    // failed after the fresh status was written: the base
                            // may be part-emptied (`failure`; run it again)
  MAKE_NETWORK_LOCKS = 6,   // the base's directory lies on a network file system whose
                            // locks do not stay on this host (`refusal` says which)
};

struct MakeResult {
  std::vector<std::string> occupied;  // MAKE_OCCUPIED: the files' names, links resolved
  int64_t messages = 0;
  std::string refusal;  // MAKE_NETWORK_LOCKS
  Failure failure;
};

// Makes an empty base at `path` with the three limits (base_create). A
// directory on a network file system whose locks do not stay on this host
// (platform/file_system.h) is refused before anything else. Without
// `force` nothing there is emptied: any of the six files that exists and is
// not empty refuses the create before anything is opened (so a refused
// create makes no file either), and so does a base whose status counts
// messages or whose index is not empty. The status lock is held (waiting up
// to `timeout` seconds) from the look at the base until it is emptied, so
// no message is added in between.
int16_t make_base(const std::string& path, uint32_t limit1, uint32_t limit2, uint16_t limit3,
                  bool force, int16_t timeout, MakeResult& result);

// post_text_file results.
enum : int16_t {
  POST_FILE_OK = 0,
  POST_FILE_NO_BASE = 1,        // P.SHD does not exist (`result.failure` names it)
  POST_FILE_FAILED = 2,         // `result.failure` says why
  POST_FILE_NETWORK_LOCKS = 3,  // as MAKE_NETWORK_LOCKS (`refusal` says which)
};

// Posts the text of `body` (a regular file; empty or "-": standard input,
// first spooled into an unlinked file in $TMPDIR or /tmp) as post_text_message
// does, into the existing base at `base_path` (a missing P.SHD is refused:
// posting would create the files; then a directory on a network file system
// whose locks do not stay on this host).
int16_t post_text_file(const std::string& base_path, const TextMessage& message,
                       const std::string& body, int16_t timeout, bool sync, PostResult& result,
                       std::string& refusal);

}  // namespace msgbase
