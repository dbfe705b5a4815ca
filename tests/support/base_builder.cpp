#include "tests/support/base_builder.h"
