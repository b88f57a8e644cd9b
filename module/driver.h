// The procedure driver: one call is one run, from start-up to the status handed
// to the host. The steps it sequences are reached through a table so that tests
// can stand in for the subsystems behind them; the run's context keeps the table, and
// termination, which lies below every layer, reaches the layers' releases through it.
#pragma once

#include "proc/parse/vt_parse.h"

struct ProcSteps {
    int (*parse_statements)(ProcContext *);
    int (*threads_setup)(ProcContext *);
    int (*specifications_table)(ProcContext *);
    int (*read_by_group)(ProcContext *);
    int (*initial_data_pass)(ProcContext *);
    int (*threads_partition)(ProcContext *);
    int (*start_tables)(ProcContext *);
    int (*optimize_external)(ProcContext *);
    int (*optimize)(ProcContext *);
    int (*threads_merge_output)(ProcContext *);
    int (*gradient_output)(ProcContext *);
    int (*contrast_statements)(ProcContext *);
    int (*estimate_statements)(ProcContext *);
    int (*predictions)(ProcContext *);
    int (*mcmc)(ProcContext *);
    int (*re_output_final_sort)(ProcContext *);
    int (*threads_sort_output)(ProcContext *);
    // used by termination (through ProcContext.steps)
    void (*re_arrays_release)(ProcContext *);
    void (*threads_teardown)(ProcContext *);
};

// The steps the driver and termination call; tests may point it elsewhere.
extern const ProcSteps *mod_proc_steps;
extern const ProcSteps mod_default_steps;

[[noreturn]] void mod_procedure_main();
void mod_startup();
