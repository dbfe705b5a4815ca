// mbtool: create, list, read, check, repair, post into, back up, purge and
// pack message bases.
#pragma once

namespace mbtool {

// The whole program: parses the command line, runs one command and returns
// the exit status (cli/exit_status.h: 0 done, 1 could not run, 2 usage
// error, 3 finished with problems).
int run(int argc, char** argv);

}  // namespace mbtool
