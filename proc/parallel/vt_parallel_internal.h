// Inside of the worker pool: a worker's bindings to its own program instance and the
// routines of the worker's share that only proc/parallel calls.
#pragma once

#include "proc/parallel/vt_parallel.h"

// Where the worker's instance keeps what the main program keeps elsewhere. Per run, but
// the data variables per BY group (their list is the group's).
struct WorkerBinding {
    double **parm;                 // (n) the parameters' own cells in the instance
    double *ll;                    // "_ll"
    double *rep;                   // the REPLICATE variable, or null
    double **d1;                   // (n_d1) the items of the derivative record of "_ll"
    int32_t n_d1;
    double *t;                     // (n) one observation's gradient
    void **data_addr;              // (data_cap) the data variables, in the cache's order
    int32_t data_cap;
};

int vt_worker_bind_program(ProcContext *ctx, WorkerRecord *w);
// The data variables of the BY group: 0, or 1 when one is not in the instance.
int vt_worker_bind_group(WorkerRecord *w);
// Copies the point into the worker's parameter cells (the main thread, before the start).
void vt_worker_broadcast(ProcContext *ctx, WorkerRecord *w);
// The share without RANDOM statements (a VtWorkerEvalFn).
int32_t vt_worker_share_plain(WorkerRecord *w);
