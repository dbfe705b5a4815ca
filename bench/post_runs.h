// The delivery benchmarks, registered at run time (what the library offers
// decides which run), and a fixed number of deliveries outside the benchmark
// loop, for counting their system calls with strace.
#pragma once

#include <string>

namespace bench {

void register_post_benchmarks();

// `count` deliveries by the library ("library", syncs off; "library-durable",
// syncs on) or by the floor ("floor", "floor-durable", "floor-bare") into the work copy of
// the 100,000-message base. 0, 1 when a delivery failed, 2 for an unknown
// side.
int run_posts(const std::string& side, int count);

}  // namespace bench
