// The procedure driver: one call is one run, from start-up to the status handed
// to the host. The steps it sequences are reached through a table (ProcSteps, kept in
// the run's context) so that tests can stand in for the subsystems behind them, and
// termination, which lies below every layer, reaches the layers' releases through it.
#pragma once

#include "proc/parse/vt_parse.h"

// The steps the driver and termination call; tests may point it elsewhere.
extern const ProcSteps *mod_proc_steps;
extern const ProcSteps mod_default_steps;

[[noreturn]] void mod_procedure_main();
void mod_startup();
