// The division of a BY group among the workers: blocks of consecutive observations
// without RANDOM statements; with them, blocks of two subjects of the outermost level
// dealt out in turn, so that every worker owns whole subjects (and whole nested trees).
// A group with fewer subjects (observations) than workers leaves the rest out of its
// evaluations: they would only be started and waited for. Unit by unit, the pool keeps a
// slot per unit for its results and one for the stored modes of its subjects.
#include <cstring>

#include "module/module.h"
#include "proc/parallel/vt_parallel_internal.h"

namespace {

// The units' result slots, and where each unit keeps the stored modes of its subjects (a
// subject of one level, or a tree of nested ones with every member), each followed by
// what the subject's last search expects of the next: grown, never shrunk, from the
// pool's own memory.
void unit_slots(ProcContext *ctx, VtWorkerPool *pool, int units) {
    const int n = ctx->n_params;
    if (units > pool->unit_cap) {
        pool->unit_value = vt_worker_take<double>(pool->mem, size_t(units));
        pool->unit_grad = vt_worker_take<double>(pool->mem, size_t(units) * size_t(n > 0 ? n : 1));
        pool->mode_at = vt_worker_take<int64_t>(pool->mem, size_t(units) + 1);
        pool->unit_log = vt_worker_take<VtUnitLog>(pool->mem, size_t(units));
        pool->unit_notes = vt_worker_take<ProgramNotes>(pool->mem, size_t(units));
        pool->unit_cap = units;
    }
    pool->units = units;
    int64_t at = 0;
    if (ctx->n_random > 0) {
        int k = 0;
        for (const SubjectRecord *s = ctx->levels[ctx->n_random - 1]->subjects; s && k < units; s = s->next, k++) {
            pool->mode_at[k] = at;
            if (ctx->n_random == 1) {
                at += ctx->levels[0]->n_effects + 1;
            } else {
                for (int m = 0; m < s->joint->n_members; m++) at += s->joint->members[m]->q + 1;
            }
        }
        for (; k < units; k++) pool->mode_at[k] = at;
    }
    pool->mode_at[units] = at;
    if (at > pool->mode_cap) {
        pool->modes = vt_worker_take<double>(pool->mem, size_t(at));
        pool->mode_cap = at;
    }
}

}  // namespace

int vt_threads_partition(ProcContext *ctx) {
    VtWorkerPool *pool = ctx->worker_pool;
    if (!pool) return 0;
    const int units = ctx->n_random == 0 ? ctx->n_obs_read : ctx->levels[ctx->n_random - 1]->n_subjects;
    int T = pool->made;
    if (units >= 1 && units < T) {
        T = units;
        host_message(kVtMsgs, vt_by_message(ctx, ctx->n_random == 0 ? kVtMsgThreadsCutObservations : kVtMsgThreadsCutSubjects), T,
                     T == 1 ? "" : "s", ctx->by_label);
    }
    pool->count = T;
    // One worker's share is the whole group in its order: its sums are one thread's.
    pool->by_unit = T >= 2;
    if (pool->by_unit) unit_slots(ctx, pool, units > 0 ? units : 0);
    pool->choosing = 0;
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
            v->last = nullptr;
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
