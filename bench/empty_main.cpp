// The empty C++ program whose peak resident size is the memory floor. Built
// twice: bench-empty as it stands (it links only the C library), and
// bench-empty-runtime with EMPTY_WITH_RUNTIME, which makes one call into the
// C++ runtime so that its shared libraries are loaded as in any C++ program.
#ifdef EMPTY_WITH_RUNTIME
#include <string>

int main(int argc, char**) {
  return std::to_string(argc).size() > 100 ? 1 : 0;
}
#else
int main() {
  return 0;
}
#endif
