// bench-job: dunmark itself (the same command line, the same whole job)
// with the library's syncs turned off (the library's setting for bulk
// work), for the comparison of the job without syncs against the plain
// Python script.
#include "bench/support/syncs.h"
#include "notifier/command_line.h"

int main(int argc, char** argv) {
  bench::set_library_syncs(false);
  return notifier::dunmark_main(argc, argv);
}
