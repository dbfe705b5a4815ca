// bench-base N BASE: writes a consistent base of N messages at base path
// BASE (bench::write_base, bodies of one to three blocks), for the readers'
// measures of bench/readers.py.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench/support/data.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench-base N BASE\n");
    return 2;
  }
  try {
    const unsigned long messages = std::stoul(argv[1]);
    bench::write_base(argv[2], static_cast<uint32_t>(messages), 0, messages);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-base: %s\n", e.what());
    return 1;
  }
  return 0;
}
