// bench-job: the notifier's whole job, as `dunmark` runs it, with the
// library's syncs turned off (the library's setting for bulk work), for the
// comparison of the job without syncs against the plain Python script.
#include "bench/support/syncs.h"
#include "notifier/run.h"

int main() {
  bench::set_library_syncs(false);
  return notifier::notify_main();
}
