/*
 * Passes the arguments to mbtool::run and exits with its result.
 */
#include "tools/mbtool.h"

int main(int argc, char** argv) {
  return mbtool::run(argc, argv);
}
