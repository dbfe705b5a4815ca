// mbtool: create, list, read, check, repair, post into, back up, purge and
// pack message bases.
#pragma once

namespace mbtool {

// The whole program: parses the command line, runs one command and returns
// the exit status (0 done, 1 failed or damage found, 2 usage error or a
// check that could not run).
int run(int argc, char** argv);

}  // namespace mbtool
