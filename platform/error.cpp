/*
 * Keeps the platform layer's last error per thread, so a failure in one thread can't replace the
 * cause another is about to read, and turns causes into words.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

thread_local int g_last_error = 0;

}  // namespace

int last_error() { return g_last_error; }
void set_last_error(int error) { g_last_error = error; }
void clear_last_error() { g_last_error = 0; }

std::string error_text(int error) {
  switch (error) {
    case 0:
      return "unknown error";
    case kNotRegularFile:
      return "not a regular file";
    case ELOOP:
      return "is a symbolic link";
    default:
      return std::strerror(error);
  }
}

}  // namespace platform
