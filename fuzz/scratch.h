// Helpers shared by the fuzz targets: a scratch directory of this process
// for the files a target writes, and the checks that end a run on a broken
// invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/stream.h"

namespace fuzzing {

// Inputs longer than this are ignored: they find nothing shorter ones don't,
// and every target bounds what it allocates by the input size.
constexpr size_t kMaxInput = 1 << 20;

// A directory of this process, under /dev/shm when it can be used, else
// under $TMPDIR or /tmp; made on first use and removed at exit.
const std::string& scratch_dir();

// scratch_dir() + "/" + name.
std::string scratch_file(const std::string& name);

// Replaces the file's contents with `size` bytes; aborts when it can't.
void write_scratch(const std::string& path, const uint8_t* data, size_t size);

// The whole file (empty when it can't be read).
std::string read_scratch(const std::string& path);

// A read/write binary stream over `path` with `buffer` bytes of buffering;
// aborts when the file can't be opened.
std::shared_ptr<platform::Stream> open_stream(const std::string& path, size_t buffer);

// Ends the run with a message naming the broken invariant, so the fuzzer
// records the input as a crash.
[[noreturn]] void fail(const char* what);
inline void require(bool ok, const char* what) {
  if (!ok) fail(what);
}

}  // namespace fuzzing
