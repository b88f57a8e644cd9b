// Step frame helper for module-frame tests.
#include "tests/support/frame_fixture.h"

int run_in_step(void (*fn)()) { return host_run_step(fn, "", 1); }
