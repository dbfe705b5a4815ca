// The commands of mbtool. Each takes the arguments after its name and
// returns the exit status: 0 done, 1 failed (or, for check, damage found),
// 2 usage error (for check also: the check could not run).
#pragma once

#include <string>
#include <vector>

namespace mbtool {

using Args = std::vector<std::string>;

int cmd_create(const Args& args);
int cmd_list(const Args& args);
int cmd_read(const Args& args);
int cmd_check(const Args& args);
int cmd_repair(const Args& args);
int cmd_post(const Args& args);
int cmd_backup(const Args& args);
int cmd_purge(const Args& args);
int cmd_pack(const Args& args);

// Prints the usage error, the command's synopsis and a hint to standard
// error; returns 2.
int usage_error(const std::string& command, const std::string& problem);

}  // namespace mbtool
