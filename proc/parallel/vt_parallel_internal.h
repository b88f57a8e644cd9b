// Inside of the worker pool: a worker's bindings to its own program instance and the
// routines of the worker's share that only proc/parallel calls.
#pragma once

#include "proc/parallel/vt_parallel.h"

// Where the worker's instance keeps what the main program keeps elsewhere. Per run, but
// the data variables per BY group (their list is the group's).
struct WorkerBinding {
    double **parm;                 // (n) the parameters' own cells in the instance
    void **data_addr;              // (data_cap) the data variables, in the cache's order
    int32_t data_cap;
};

// A block of a worker's memory on cache lines of its own (null without memory): every
// worker writes its blocks while the others write theirs, and a line two workers' blocks
// shared would go from core to core on each write. Zero-filled.
void *vt_worker_alloc(HostMemory *mem, size_t size);

// The parameters' cells of the worker's instance: 0, 1 when one has no cell, or 1016.
int vt_worker_bind_program(ProcContext *ctx, WorkerRecord *w);
// The data variables of the BY group: 0, or 1 when one is not in the instance.
int vt_worker_bind_group(WorkerRecord *w);
