// Why a call of the platform layer failed.
//
// The layer keeps the cause of its most recent failure: an errno value, or
// one of the layer's own codes below for refusals that no system call
// reports. Programs turn it into words with `error_text`.
#pragma once

#include <string>

namespace platform {

// The file opened is not a regular file (a directory, FIFO, device or
// socket): the open was refused after fstat(2), or an open that must not
// block found a FIFO or device without a peer. Outside errno's range.
constexpr int kNotRegularFile = 0x10000;

// The cause of the most recent call of the layer that failed (0 when none
// failed since `clear_last_error`): an errno value or kNotRegularFile.
// Programs use it to say why a step of the library failed.
int last_error();
void set_last_error(int error);
void clear_last_error();

// Words for `error`: "not a regular file" for kNotRegularFile, "is a
// symbolic link" for ELOOP (what an open refusing to follow a link
// reports), "unknown error" for 0, strerror(3) text otherwise.
std::string error_text(int error);

}  // namespace platform
