// Inside of the worker pool: a worker's bindings to its own program instance and the
// routines of the worker's share that only proc/parallel calls.
#pragma once

#include <cstring>

#include "module/module.h"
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
// count zero-filled elements of T from a worker's (or the pool's) memory; an exhausted
// memory ends the run with 1016.
template <class T>
T *vt_worker_take(HostMemory *mem, size_t count) {
    const size_t bytes = count * sizeof(T);
    void *p = vt_worker_alloc(mem, bytes);
    if (!p) host_abort(kStatusNoMemory, 0);
    std::memset(p, 0, bytes > 0 ? bytes : 8);
    return static_cast<T *>(p);
}

// The parameters' cells of the worker's instance: 0, 1 when one has no cell, or 1016.
int vt_worker_bind_program(ProcContext *ctx, WorkerRecord *w);
// The data variables of the BY group: 0, or 1 when one is not in the instance.
int vt_worker_bind_group(WorkerRecord *w);
// After an evaluation unit by unit that failed: the stored modes of every unit a worker
// evaluated back as they were before it, so that the main thread's evaluation starts where
// one thread would have.
void vt_worker_restore_modes(ProcContext *ctx);

// The worker's log lines and run-time notes (vt_worker_log.cpp). hold: on the worker's
// thread, its lines go to the worker's memory (on) or to the log again (off). begin: on the
// worker, as an evaluation begins. unit: on the worker, after unit k. end: on the worker,
// after its share. write: on the main thread after a successful evaluation, unit by unit in
// the units' order (by_unit) or worker by worker, with what was reported to the captures;
// the notes count with the main program's then, in the order in which one thread's runs
// would have counted them (the first of a kind is one thread's first). drop: on the main
// thread when it makes the evaluation again itself: the lines and the notes of the
// workers' runs are dropped, so that only the main thread's runs count.
void vt_worker_log_hold(WorkerRecord *w, void *thread, bool on);
void vt_worker_log_begin(WorkerRecord *w);
void vt_worker_log_unit(WorkerRecord *w, int k);
void vt_worker_log_end(WorkerRecord *w);
void vt_worker_log_write(VtWorkerPool *pool, bool by_unit);
void vt_worker_log_drop(VtWorkerPool *pool);
