// Why a call of the platform layer failed.
//
// A bare call of the layer (a function of platform/file.h or
// platform/descriptor.h) that fails leaves its cause as the layer's last
// error: an errno value, or one of the layer's own codes below for refusals
// that no system call reports. Read it at once, right after the call that
// failed: any later call of the layer may replace it. A stream
// (platform/stream.h) records the cause of its own failures, read with
// `Stream::error_code`. Programs turn a cause into words with `error_text`.
#pragma once

#include <string>

namespace platform {

// The file opened is not a regular file (a directory, FIFO, device or
// socket): the open was refused after fstat(2), or an open that must not
// block found a FIFO or device without a peer. Outside errno's range.
constexpr int kNotRegularFile = 0x10000;

// The cause of the most recent bare call of the layer that failed: an errno
// value or kNotRegularFile; 0 before any failed (or after
// `clear_last_error`, which tests use to show that a call sets it).
int last_error();
void set_last_error(int error);
void clear_last_error();

// Words for `error`: "not a regular file" for kNotRegularFile, "is a
// symbolic link" for ELOOP (what an open refusing to follow a link
// reports), "unknown error" for 0, strerror(3) text otherwise.
std::string error_text(int error);

}  // namespace platform
