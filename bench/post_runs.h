// A fixed number of deliveries outside the benchmark loop, for counting
// their system calls with strace.
#pragma once

#include <string>

namespace bench {

// `count` deliveries by the library ("library") or by the floor ("floor")
// into the work copy of the 100,000-message base. 0, 1 when a delivery
// failed, 2 for an unknown side.
int run_posts(const std::string& side, int count);

}  // namespace bench
