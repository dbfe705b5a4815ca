#include "tools/commands.h"
namespace mbtool {
int cmd_pack(const Args&) {
  return usage_error("pack", "not built yet");
}
}  // namespace mbtool
