/*
 * Hands the command line to dunmark_main and exits with its result.
 */
#include "notifier/command_line.h"

int main(int argc, char** argv) {
  return notifier::dunmark_main(argc, argv);
}
