// One evaluation of the objective on the worker pool: the main thread broadcasts the
// point, starts every worker, waits for all, and sums the units' terms in unit order (one
// worker: its share's sums), so that the result is one thread's whatever the number of
// workers and whichever finished first; each worker runs its share under a guarded call
// and posts a result code.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "proc/parallel/vt_parallel_internal.h"

namespace {

template <class T>
T slot_fn(const void *object, int slot) {
    return reinterpret_cast<T>((*static_cast<void *const *const *>(object))[slot]);
}
int32_t post(void *event, int32_t code) { return slot_fn<EventPostFn>(event, kEventPost)(event, code); }
bool get(void *event, int32_t *code) { return slot_fn<EventGetFn>(event, kEventGet)(event, code) != 0; }
void consume(void *event) { slot_fn<EventResetFn>(event, kEventReset)(event); }

// Whether this evaluation also sums the subjects' gradient outer products: once, at the
// solution, for EMPIRICAL.
bool outer_wanted(const ProcContext *ctx) {
    return ctx->deriv_order == 1 && ctx->empirical && ctx->converged && !ctx->empirical_done && ctx->empirical_matrix;
}

// The worker's share of one evaluation, inside its guarded call.
int32_t evaluate_share(void *arg) {
    auto *w = static_cast<WorkerRecord *>(arg);
    ProcContext *ctx = w->ctx;
    int n = ctx->n_params;
    vt_worker_log_begin(w);
    w->value = 0.0;
    w->eval_failed = 0;
    w->has_hess = 0;
    std::memset(w->grad, 0, size_t(n) * sizeof(double));
    if (w->hess && outer_wanted(ctx)) std::memset(w->hess, 0, size_t(n) * (n + 1) / 2 * sizeof(double));
    const int32_t r = w->pool->evaluate(w);
    vt_worker_log_end(w);
    return r;
}

// Whether this evaluation writes the subjects' gradient records: as the pass decides it.
bool records_wanted(const ProcContext *ctx) {
    const NlpProblem *opt = ctx->optrec;
    return ctx->deriv_order == 1 && opt && opt->gradient && ctx->grad_out && ctx->grad_rec_desc &&
           !ctx->grad_recs_stored && (ctx->converged || opt->phase == -1.0);
}

// Broadcast, start every worker, wait for all and collect their result codes: 0, or the
// code of the first failing worker in worker order.
uint32_t run_workers(ProcContext *ctx, VtWorkerPool *pool) {
    int T = pool->count;
    for (int i = 0; i < T; i++) {
        WorkerRecord *w = pool->workers[i];
        w->has_work = 1;
        if (pool->broadcast) pool->broadcast(ctx, w);
    }
    for (int i = 0; i < T; i++) {
        WorkerRecord *w = pool->workers[i];
        if (!w->started) {
            if (post(w->ev_ready, 0) != 0) return kVtThreadPostRejected;
            int32_t code = 0;
            while (!get(w->ev_ready, &code)) {
            }
            w->started = 1;
        }
        pool->done_events[i] = w->ev_done;
        if (post(w->ev_start, kVtWorkerEvaluate) != 0) return kVtThreadPostRejected;
    }
    mod_thread_wait(nullptr, T, pool->done_events, nullptr, 1, -1);

    for (int i = 0; i < T; i++) {
        WorkerRecord *w = pool->workers[i];
        bool failed = false;
        int32_t code = 0;
        while (get(w->ev_done, &code)) {
            consume(w->ev_done);
            if (code != 0) failed = true;
        }
        if (w->trapped) return kVtThreadTrapped;
        if (failed) return kVtThreadWorkerFailed;
    }
    return 0;
}

// What a worker's copy of the context raised or counted counts for the run.
void merge_worker(ProcContext *ctx, WorkerRecord *w) {
    if (!w->wctx) return;
    mod_raise_severity(&ctx->severity, w->wctx->severity);
    vt_run_failures_merge(ctx, w->wctx);
    ctx->eb_search_trace = std::max(ctx->eb_search_trace, w->wctx->eb_search_trace);
}

// What the levels' G was at the group's last subject, as one thread's pass leaves it on the
// main levels: the start's choice of points reads it (a G singular at the start makes that
// choice say nothing of the estimates). The subjects are dealt out in blocks in turn, so
// the worker of the last block evaluated that subject last; each level's last subject of
// the nested kind belongs to it too.
void last_subject_g(ProcContext *ctx, const VtWorkerPool *pool) {
    if (ctx->n_random == 0 || !ctx->levels || pool->count <= 0) return;
    const WorkerRecord *w0 = pool->workers[0];
    const int S = ctx->levels[ctx->n_random - 1]->n_subjects, B = w0->block > 0 ? w0->block : 1;
    const WorkerRecord *w = pool->workers[S > 0 ? (S - 1) / B % pool->count : 0];
    if (!w->levels) return;
    for (int l = 0; l < ctx->n_random; l++) {
        RandomLevel *m = ctx->levels[l];
        const RandomLevel *c = w->levels[l];
        m->g_failed = c->g_failed, m->g_indefinite = c->g_indefinite, m->g_singular = c->g_singular;
        m->g_singular_covariance = c->g_singular_covariance;
    }
}

// After a successful evaluation: a share whose analytic gradient could not be formed has
// the pooled gradient differenced from pooled values, as the one-thread pass differences
// its own, and the parameters that move a singular G off its null space are differenced
// over pooled values as the main thread's own pass does. With records (by whole shares)
// the workers' records are gathered, unless the gradient they hold was not the one used.
void pooled_gradient(ProcContext *ctx, VtWorkerPool *pool, double *g) {
    const int T = pool->count, n = ctx->n_params;
    bool differenced = false;
    for (int i = 0; i < T && g; i++) {
        const VtProgramView *v = pool->workers[i]->view;
        differenced = differenced || (v && v->differenced);
    }
    if (differenced) {
        if (!pool->by_unit) {
            ctx->empirical_done = 0;
            vt_worker_gather_records(ctx, false);
        }
        if (ctx->n_random >= 2)
            vt_objective_nested_differences(ctx);
        else
            vt_objective_forward_differences(ctx);
    }
    RandomLevel *lv = g && ctx->n_random == 1 ? ctx->levels[0] : nullptr;
    bool moved = false;
    for (int i = 0; lv && i < T && !moved; i++) {
        const WorkerRecord *w = pool->workers[i];
        const uint8_t *m = w->own ? w->own[0].null_moves : nullptr;
        for (int j = 0; m && j < n && !moved; j++) moved = m[j] != 0;
    }
    if (!moved) {
        if (!differenced && !pool->by_unit) vt_worker_gather_records(ctx, true);
        return;
    }
    // The subjects' gradients lack the differenced entries: no records.
    if (uint8_t *marks = vt_null_moves_reset(ctx, lv)) {
        for (int i = 0; i < T; i++) {
            const uint8_t *m = pool->workers[i]->own ? pool->workers[i]->own[0].null_moves : nullptr;
            for (int j = 0; m && j < n; j++) marks[j] |= m[j];
        }
        vt_null_moves_difference(ctx, lv);
    }
}

// Unit by unit: the units' terms summed in unit order, the one thread's sums to the bit.
// A unit that could not be evaluated fails the evaluation, which the main thread then
// makes again from the modes it started from: it stops where one thread stops, counts the
// runs one thread counts and hands the optimizer what one thread hands it.
uint32_t sum_by_unit(ProcContext *ctx, VtWorkerPool *pool) {
    const int T = pool->count, n = ctx->n_params;
    bool failed = false;
    for (int i = 0; i < T; i++) failed = failed || pool->workers[i]->eval_failed;
    if (failed) {
        VT_ASSERT(pool->evaluate_main);
        vt_worker_log_drop(pool);
        vt_worker_restore_modes(ctx);
        return static_cast<uint32_t>(pool->evaluate_main(ctx));
    }
    double *g = ctx->deriv_order == 1 && ctx->optrec ? ctx->optrec->gradient : nullptr;
    double f = 0.0;
    if (g) std::memset(g, 0, size_t(n) * sizeof(double));
    for (int u = 0; u < pool->units; u++) {
        f += pool->unit_value[u];
        if (g) {
            const double *t = pool->unit_grad + size_t(u) * size_t(n);
            for (int j = 0; j < n; j++) g[j] += t[j];
        }
    }
    ctx->objective_value = f;
    for (int i = 0; i < T; i++) merge_worker(ctx, pool->workers[i]);
    vt_worker_log_write(pool, true);
    last_subject_g(ctx, pool);
    pooled_gradient(ctx, pool, g);
    return 0;
}

// By whole shares: the workers' sums added in worker order.
uint32_t sum_by_worker(ProcContext *ctx, VtWorkerPool *pool) {
    const int T = pool->count, n = ctx->n_params;
    bool outer = outer_wanted(ctx);
    double *g = ctx->deriv_order == 1 && ctx->optrec ? ctx->optrec->gradient : nullptr;
    ctx->objective_value = 0.0;
    if (g) std::memset(g, 0, size_t(n) * sizeof(double));
    if (outer) std::memset(ctx->empirical_matrix, 0, size_t(n) * (n + 1) / 2 * sizeof(double));
    bool any_failed = false;
    int contributed = 0;
    for (int i = 0; i < T; i++) {
        WorkerRecord *w = pool->workers[i];
        ctx->objective_value += w->value;
        if (g)
            for (int j = 0; j < n; j++) g[j] += w->grad[j];
        if (outer && w->has_hess) {
            for (int j = 0; j < n * (n + 1) / 2; j++) ctx->empirical_matrix[j] += w->hess[j];
            contributed++;
        }
        if (w->eval_failed) any_failed = true;
        merge_worker(ctx, w);
    }
    vt_worker_log_write(pool, false);
    last_subject_g(ctx, pool);
    if (outer && contributed == T) ctx->empirical_done = 1;
    if (!any_failed) {
        pooled_gradient(ctx, pool, g);
        return 0;
    }
    // As on the main thread: a point that cannot be evaluated has the failure value,
    // whatever the other shares summed. At the solution the differences' last gradient
    // stands; there and inside the extension's value-and-gradient callback a gradient
    // reads as missing and the caller is told; while iterating the gradient of ones keeps
    // the line searches going with smaller steps.
    ctx->objective_value = kVtFailValue;
    const int r = g ? vt_failed_pass_gradient(ctx) : 0;
    // Nested levels: the caller is told where it asked to be.
    if (ctx->n_random >= 2 && ctx->retfail) return 1;
    if (g) return r;
    return ctx->n_random >= 2 && ctx->deriv_order == 1 && ctx->external_gradient_call && !ctx->converged;
}

uint32_t evaluate_by_workers(ProcContext *ctx, VtWorkerPool *pool) {
    const uint32_t r = run_workers(ctx, pool);
    if (r != 0) return r;
    return pool->by_unit ? sum_by_unit(ctx, pool) : sum_by_worker(ctx, pool);
}

// Evaluations the choice of a series times, each way, before it keeps the faster; the
// first of each way also pays for what the first touch of its memory costs.
constexpr int kSeriesTrials = 4;

// An evaluation of a series: timed, by the workers and on the main thread in turn, until
// each way has had its trials; then by the faster way.
uint32_t evaluate_in_series(ProcContext *ctx, VtWorkerPool *pool) {
    if (pool->chosen >= 0) return pool->chosen ? static_cast<uint32_t>(pool->evaluate_main(ctx)) : evaluate_by_workers(ctx, pool);
    const int way = pool->trials % 2;
    const double start = host_clock_seconds();
    const uint32_t r = way ? static_cast<uint32_t>(pool->evaluate_main(ctx)) : evaluate_by_workers(ctx, pool);
    const double took = host_clock_seconds() - start;
    if (took < pool->best[way]) pool->best[way] = took;
    if (++pool->trials >= 2 * kSeriesTrials) pool->chosen = pool->best[1] <= pool->best[0] ? 1 : 0;
    return r;
}

}  // namespace

uint32_t vt_threads_evaluate(ProcContext *ctx) {
    VtWorkerPool *pool = ctx->worker_pool;
    // A pool without workers cannot evaluate: a failure, never the last point's values.
    if (!pool || pool->count <= 0) return kVtThreadWorkerFailed;
    // The evaluation that sums the subjects' outer products or writes their records is made
    // once per BY group, on the main thread: the one thread's, to the bit.
    if (pool->by_unit && (outer_wanted(ctx) || records_wanted(ctx))) return static_cast<uint32_t>(pool->evaluate_main(ctx));
    if (pool->choosing) return evaluate_in_series(ctx, pool);
    return evaluate_by_workers(ctx, pool);
}

void vt_threads_series(ProcContext *ctx, bool begin) {
    VtWorkerPool *pool = ctx->worker_pool;
    if (!pool) return;
    pool->choosing = begin && pool->evaluate_main;
    pool->chosen = -1;
    pool->trials = 0;
    pool->best[0] = pool->best[1] = HUGE_VAL;
}

int vt_objective_threaded(ProcContext *ctx) {
    uint32_t r = vt_threads_evaluate(ctx);
    if (r == 0 || r == 1) return static_cast<int>(r);
    // Whatever the workers wrote before the failure reaches the log, in worker order.
    if (VtWorkerPool *pool = ctx->worker_pool) vt_worker_log_write(pool, false);
    host_message(kVtMsgs, kVtMsgThreadsEvalFailed);
    mod_terminate(kStatusError, 0, ctx->compile_area);
}

int32_t vt_worker_trap(void *, void *worker, int32_t code, void *) {
    auto *w = static_cast<WorkerRecord *>(worker);
    w->trapped = 1;
    w->trap_code = code;
    return 2;
}

int32_t vt_worker_main(void *worker) {
    auto *w = static_cast<WorkerRecord *>(worker);
    void *thread = mod_current_thread();
    if (!w->err_handler)
        w->err_handler = slot_fn<ThreadRegisterFn>(thread, kThreadRegisterSlot)(thread, vt_worker_trap, w, 0);
    vt_worker_log_hold(w, thread, true);
    int32_t result = 0;
    for (;;) {
        mod_thread_wait(thread, 1, &w->ev_start, nullptr, 1, -1);
        int32_t command = 0;
        if (!get(w->ev_start, &command)) continue;
        consume(w->ev_start);
        if (command != kVtWorkerEvaluate) {
            w->stopped = 1;
            break;
        }
        int32_t r = 0;
        if (slot_fn<ThreadGuardedFn>(thread, kThreadGuardedSlot)(thread, evaluate_share, w, &r) != 0) {
            mod_session_last_error();
            result = static_cast<int32_t>(kVtThreadTrapped);
            // Stopped before the post: once the main thread has the result it may tear down.
            w->stopped = 1;
            post(w->ev_done, result);
            break;
        }
        if (r != 0) {
            result = r;
            w->stopped = 1;
            post(w->ev_done, r);
            break;
        }
        post(w->ev_done, 0);
    }
    slot_fn<ThreadRemoveFn>(thread, kThreadRemoveSlot)(thread, w->err_handler);
    w->err_handler = nullptr;
    vt_worker_log_hold(w, thread, false);
    return result;
}
