// The one way a run ends: release what the run holds, in a fixed order, and hand
// the status to the host's abort service. Every layer of the procedure may end a run.
#pragma once

#include "module/host_services.h"

[[noreturn]] void mod_terminate(int code, int flag, CompileArea *area);
