// Worker threads of the marginal likelihood: the pool of workers with their host objects,
// the division of a BY group's subjects or observations among them, and the threaded
// evaluation that broadcasts a point, runs every worker's share and sums in worker order.
#pragma once

#include <cstdint>
#include <type_traits>

#include "proc/likelihood/vt_likelihood.h"
#include "proc/parse/vt_parse.h"

struct WorkerRecord;
struct VtWorkerPool;

// Status codes of the worker protocol (host status layout).
inline constexpr uint32_t kVtThreadPostRejected = 0x803fc002u;  // a post to a ready or start event failed
inline constexpr uint32_t kVtThreadWorkerFailed = 0x803fc009u;  // a worker posted a nonzero result
inline constexpr uint32_t kVtThreadTrapped = 0x833fc806u;       // a host error ended a worker's evaluation
// Commands on a worker's start event.
inline constexpr int32_t kVtWorkerEvaluate = 0;
inline constexpr int32_t kVtWorkerStop = -1;
// Consecutive subjects a worker takes at a time.
inline constexpr int32_t kVtWorkerBlock = 2;

// A worker's share of one evaluation. Unit by unit (VtWorkerPool.by_unit): each unit's
// value and gradient into the pool's slots, in the share's order, stopping at a unit that
// cannot be evaluated (eval_failed, units_done counting it); otherwise the share's sums in
// WorkerRecord.value and grad, and eval_failed when the point cannot be evaluated there.
// 0, or a nonzero result that ends the worker and the run.
typedef int32_t (*VtWorkerEvalFn)(WorkerRecord *w);
// The evaluation as the main thread makes it without workers (the objective's own pass):
// 0, or 1 when the caller must be told that the point cannot be evaluated.
typedef int (*VtMainEvalFn)(ProcContext *ctx);
// What the main thread hands a worker before its start: the point.
typedef void (*VtWorkerBroadcastFn)(ProcContext *ctx, WorkerRecord *w);
struct WorkerBinding;

struct WorkerRecord {
    // Identity and links. Per run.
    int32_t index;                 // 0 .. T-1
    ProcContext *ctx;
    VtWorkerPool *pool;

    // Host objects. Per run: made by the set-up, released by the teardown.
    HostMemory *mem;               // the worker's own pool "wrkPool": every array of the worker
    void *thread;                  // host thread object
    void *ev_done;                 // the worker posts its result code
    void *ev_start;                // the main thread posts a command
    void *ev_exit;                 // the host posts the thread's exit code
    void *ev_ready;                // ready handshake before the first evaluation
    MessageObject *capture;        // "grun": messages reported to the worker, replayed in worker order
    void *instance;                // the worker's own instance of the compiled program
    WorkerBinding *bind;           // where that instance keeps the values the worker reads and writes
    void *err_handler;             // registration of vt_worker_trap on the worker's thread
    uint8_t started;               // the ready handshake is done
    uint8_t stopped;               // the thread has left its loop (set before its last post)

    // Share of the BY group. Per BY group: written by the partition.
    int32_t first_obs, last_obs;   // without RANDOM: block of cached observations, both inclusive
    SubjectRecord *first_subject;  // with RANDOM: first subject of the worker's first block, or null
    int32_t n_subjects;            // with RANDOM: subjects of the partition level
    int32_t block;                 // with RANDOM: subjects taken at a time (kVtWorkerBlock)
    uint8_t grad_done;             // gradient records written for this group

    // One evaluation: set by the main thread before the start command, written by the
    // worker between the command and its result, read by the main thread after it.
    int32_t has_work;              // takes part in the coming evaluation
    int32_t run_count;             // program runs made by the worker
    int32_t trapped;               // the error handler fired
    int32_t trap_code;             // the code it received
    double value;                  // the worker's share of the objective
    double *grad;                  // (n) its share of the gradient
    int32_t units_done;            // by unit: units of the share evaluated, a failed one included
    double *hess;                  // (n(n+1)/2) its share of the outer-product sum, or null
    uint8_t has_hess;              // hess holds a contribution of this evaluation
    uint8_t eval_failed;           // the point cannot be evaluated on the worker's share

    // The worker runs the main thread's pass and per-subject routines on its own copy of
    // the context, whose levels hold the worker's own work arrays and whose program view
    // runs the worker's instance. Made per run; the copies are refreshed from the main
    // context before every start.
    ProcContext *wctx;             // the worker's copy of the context, or null
    VtProgramView *view;           // its program instance and share
    RandomLevel **levels;          // (n_random) the level copies handed to wctx
    RandomLevel *own;              // (n_random) the worker's own arrays of each level
    int32_t *grid_cap;             // (n_random) points the grid arrays of own hold
    double *x;                     // (n) the point
    uint8_t *moves;                // (n+1) by unit: the null-space marks of all the share's units
    NlpProblem *opt;               // copy of the main problem record, its gradient in grad
    double *ll, *rep;              // "_ll" and the REPLICATE variable in the instance
    // Nested levels: the joint scale of an observation and the observation marks.
    double *joint;                 // (T(T+1)/2 + 3T) joint_factor, joint_z, joint_product, joint_map
    uint8_t *marks;                // (2 marks_cap) nested_obs_mark and nested_obs_mark2
    int32_t marks_cap;
    uint8_t *small;                // the determinant record of the block iteration
    DerivRequest *joint_d2;        // nested levels: the joint second derivatives with their values in the worker's instance
    DerivRequest *joint_d3;        // nested levels: the joint third derivatives the outer gradient reads, the same way
    // Without RANDOM statements: the observation's cell and gradient, and the derivative
    // request of "_ll" with its values in the worker's instance.
    double *nolevel_value, *nolevel_grad;
    DerivRequest *deriv_request;
    // The log lines the worker's thread writes during an evaluation (each its kind byte, its
    // text and a NUL), which the main thread writes in one thread's order or drops with
    // the evaluation, and so the run-time notes its instance counts: by unit in the pool's
    // slot of each unit, otherwise here.
    char *log;
    size_t log_len, log_cap;
    size_t log_mark;               // by unit: the end of the lines of the worker's last unit
    ProgramNotes notes;
    // SUBGRADIENT=: the worker's own record file, buffer and subject value.
    GradRecordDesc *records;
    ProgramSymbol *record_subject;
};

// By unit: where a unit's log lines are, in the log of the worker that evaluated it.
struct VtUnitLog {
    int32_t worker;
    size_t begin, end;
};

struct VtWorkerPool {
    int32_t count;                 // T workers that share the BY group (at most `made`)
    int32_t made;                  // workers made so far
    HostMemory *mem;               // "WORKPOOL": the records and lists of the pool
    WorkerRecord **workers;        // (T)
    void **done_events;            // (T) waited on together
    VtWorkerEvalFn evaluate;       // the workers' share of an evaluation
    VtMainEvalFn evaluate_main;    // the same evaluation on the main thread alone
    VtWorkerBroadcastFn broadcast; // the point into each worker, or null

    // Per BY group, set by the partition. With two workers or more the units (subjects of
    // the outermost level, or observations) are evaluated one by one and summed in their
    // order, as one thread sums them, so that the bits do not depend on the number of
    // workers; an evaluation that fails anywhere is made again on the main thread from the
    // modes it started from, so that the failure is the one thread's (where, which runs it
    // counted, what the optimizer gets). One worker evaluates its share, the whole group,
    // as one pass: one thread's pass.
    uint8_t by_unit;
    int32_t units, unit_cap;
    double *unit_value;            // (units) each unit's term of the objective
    double *unit_grad;             // (units n) its gradient, with a gradient
    VtUnitLog *unit_log;           // (units) each unit's log lines
    ProgramNotes *unit_notes;      // (units) the run-time notes each unit's runs counted
    int64_t *mode_at;              // (units + 1) where each unit's stored modes are kept
    double *modes;                 // the stored modes of every unit's subjects, each followed
                                   // by what its last search expects of the next, kept by
                                   // its worker before it evaluates the unit
    int64_t mode_cap;

    // Per series of evaluations (the sampler's): each way timed on a few evaluations, then
    // the faster one kept; both give the same bits (unit by unit, or one worker's pass).
    uint8_t choosing;
    int8_t chosen;                 // -1 still timing, 0 the workers, 1 the main thread
    int32_t trials;
    double best[2];                // fastest evaluation by the workers, on the main thread
};

// The number of workers a run asks for: NTHREADS$, or the host's processor count (note
// 503/656) when it is negative; at least 1.
int32_t vt_threads_count(ProcContext *ctx);
// Creates the pool of T = ProcContext.thread_count workers that evaluate with evaluate,
// the main thread with evaluate_main: 0; 1016 or 1012 for a failure (severity raised, the
// termination tears down what exists).
int vt_threads_start(ProcContext *ctx, VtWorkerEvalFn evaluate, VtMainEvalFn evaluate_main);
// The driver's set-up of the pool (0, 4 with threads switched off and message 503/654,
// or a code above 4 that ends the run) and the teardown, which stops the threads first,
// then releases their objects and pools, then the pool's own records.
int vt_threads_setup(ProcContext *ctx);
void vt_threads_teardown(ProcContext *ctx);

// The partition of a BY group among at most one worker per subject of the outermost level
// (per observation without RANDOM), with a note when that is fewer than were made: 0, or
// 1012 with the severity raised.
int vt_threads_partition(ProcContext *ctx);
// Visits the subjects of worker w's share in list order, with their numbers from 1:
// blocks of w->block consecutive subjects, each followed by a skip of w->block (T-1). A
// visit that returns a bool ends the walk with false.
template <class Visit>
void vt_worker_for_each_subject(const WorkerRecord *w, int T, Visit visit) {
    int k = w->index * w->block + 1;
    SubjectRecord *s = w->first_subject;
    while (s && k <= w->n_subjects) {
        for (int b = 0; b < w->block && s && k <= w->n_subjects; b++, k++, s = s->next) {
            if constexpr (std::is_same_v<decltype(visit(s, k)), bool>) {
                if (!visit(s, k)) return;
            } else {
                visit(s, k);
            }
        }
        for (int b = 0; b < w->block * (T - 1) && s; b++, k++) s = s->next;
    }
}

// One threaded evaluation: the objective in ProcContext.objective_value and, with
// ProcContext.deriv_order, the gradient in the main problem; returns 1 when the point
// cannot be evaluated. A protocol failure ends the run (503/655, 1012).
int vt_objective_threaded(ProcContext *ctx);
// The protocol alone: 0, 1 (the objective's result), or one of the kVtThread* codes.
uint32_t vt_threads_evaluate(ProcContext *ctx);
// A long series of evaluations of one BY group (the sampler's) begins or ends: between
// them the pool times its first evaluations by the workers and on the main thread, then
// keeps the faster way, which gives the same bits; the partition ends a series.
void vt_threads_series(ProcContext *ctx, bool begin);
// The worker's share (a VtWorkerEvalFn): the main thread's pass over the worker's subjects,
// or its block of observations without RANDOM statements, on the worker's copy of the
// context; the per-run set-up of that copy (0; 1 when a value of the main program has no
// place in the instance; 1016), and its refresh from the main context before a start.
int32_t vt_worker_share(WorkerRecord *w);
int vt_worker_bind_context(ProcContext *ctx, WorkerRecord *w);
void vt_worker_refresh(ProcContext *ctx, WorkerRecord *w);
// The driver's gradient-output step with threads: the workers' records were gathered
// into the main record file at the solution, and the ordinary output finds each one by
// its observation number while it walks the BY group's observations, so the rows come
// out in data order, as in a run without threads, and there is nothing to sort after
// the last BY group.
int vt_threads_merge_output(ProcContext *ctx);
// After an evaluation that stored gradient records in the workers: their records in
// worker order into the main record file (which the output reads by observation). With
// keep_rows false (the pooled gradient was differenced) the file is stored empty, as a
// one-thread pass that differences leaves it: every row shows missing values.
void vt_worker_gather_records(ProcContext *ctx, bool keep_rows);
// The worker's start routine and its host error handler.
int32_t vt_worker_main(void *worker);
int32_t vt_worker_trap(void *thread, void *worker, int32_t code, void *extra);
