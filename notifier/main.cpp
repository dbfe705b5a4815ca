#include "notifier/run.h"

int main() {
  return notifier::notify_main();
}
