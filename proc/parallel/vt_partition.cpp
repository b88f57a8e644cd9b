// The division of a BY group among the workers: blocks of consecutive observations
// without RANDOM statements; with them, blocks of two subjects of the outermost level
// dealt out in turn, so that every worker owns whole subjects (and whole nested trees).
// A group with fewer subjects (observations) than workers leaves the rest out of its
// evaluations: they would only be started and waited for.
#include <cstring>

#include "module/module.h"
#include "proc/parallel/vt_parallel_internal.h"

int vt_threads_partition(ProcContext *ctx) {
    VtWorkerPool *pool = ctx->worker_pool;
    if (!pool) return 0;
    const int units = ctx->n_random == 0 ? ctx->n_obs_read : ctx->levels[ctx->n_random - 1]->n_subjects;
    int T = pool->made;
    if (units >= 1 && units < T) {
        T = units;
        host_message(kVtMsgs, ctx->n_random == 0 ? kVtMsgThreadsCutObservations : kVtMsgThreadsCutSubjects, T, ctx->by_label);
    }
    pool->count = T;
    if (ctx->n_random == 0) {
        int N = ctx->n_obs_read, each = T > 0 ? N / T : 0;
        for (int i = 0; i < T; i++) {
            WorkerRecord *w = pool->workers[i];
            w->first_obs = i * each;
            w->last_obs = i == T - 1 ? N - 1 : (i + 1) * each - 1;
        }
    } else {
        RandomLevel *outer = ctx->levels[ctx->n_random - 1];
        SubjectRecord *s = outer->subjects;
        for (int i = 0; i < T; i++) {
            WorkerRecord *w = pool->workers[i];
            // Worker i starts at position 2i of the list; s walks there one block at a time.
            w->first_subject = s;
            w->n_subjects = outer->n_subjects;
            w->block = kVtWorkerBlock;
            for (int k = 0; k < kVtWorkerBlock && s; k++) s = s->next;
        }
    }
    for (int i = 0; i < T; i++) {
        WorkerRecord *w = pool->workers[i];
        w->grad_done = 0;
        w->has_hess = 0;
        // The group's data variables, in the cache's order, in the worker's instance.
        if (w->bind && w->instance && vt_worker_bind_group(w) != 0) {
            mod_raise_severity(&ctx->severity, kStatusError);
            return kStatusError;
        }
        if (VtProgramView *v = w->view) {
            v->data_addr = w->bind->data_addr;
            v->first = w->first_subject;
            v->first_obs = w->first_obs;
            v->last_obs = w->last_obs;
            v->block = w->block;
            v->skip = w->block * (T - 1);
        }
    }
    if (ctx->empirical && ctx->empirical_matrix) {
        int n = ctx->n_params;
        std::memset(ctx->empirical_matrix, 0, size_t(n) * (n + 1) / 2 * sizeof(double));
    }
    return 0;
}
