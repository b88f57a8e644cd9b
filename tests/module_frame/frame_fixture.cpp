// Step frame helper for module-frame tests.
#include "tests/module_frame/frame_fixture.h"

int run_in_step(void (*fn)()) { return host_run_step(fn, "", 1); }
