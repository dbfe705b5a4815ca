// The commands of mbtool. Each takes the arguments after its name and
// returns the exit status (cli/exit_status.h): 0 done, 1 could not run (a
// base that can't be opened or locked, an I/O error, a refusal), 2 usage
// error, 3 finished with problems (damage found or left, a message that
// can't be found or read, a base that upkeep left as it is).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"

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
int cmd_restore(const Args& args);
int cmd_upkeep(const Args& args);
int cmd_info(const Args& args);

// Parses the arguments of `command` by `table` (with -h/--help added) into
// `operands`. Returns nothing when the command is to run; otherwise the
// exit status, after printing the command's help (--help) or the usage
// error.
std::optional<int> parse_command(const std::string& command, const Args& args,
                                 std::vector<cli::Option> table, Args& operands);

// Prints "mbtool: COMMAND: PROBLEM" and "Try 'mbtool COMMAND --help' for
// more information." to standard error; returns 2.
int usage_error(const std::string& command, const std::string& problem);

// Sets `base` to the base path that the single operand of `command` names.
// Returns nothing on success; otherwise the usage error's status, after
// printing "expected one BASE" or "not a base path: ARG".
std::optional<int> one_base_operand(const std::string& command, const Args& operands,
                                    std::string& base);

}  // namespace mbtool
