// The workers' share of the objective without RANDOM statements: each worker runs its own
// instance of the compiled program over its block of cached observations and sums the
// negative log-likelihood and its gradient exactly as the one-thread pass does, so that
// one worker gives the same bits and several give the same sums in another grouping.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "proc/parallel/vt_parallel_internal.h"

namespace {

void *pool_alloc(HostMemory *mem, size_t size) { return mod_alloc(mem, size > 0 ? size : 8, kMemWorkerBlock); }

}  // namespace

int vt_worker_bind_group(WorkerRecord *w) {
    ProcContext *ctx = w->ctx;
    CompileArea *area = ctx->compile_area;
    WorkerBinding *b = w->bind;
    int nd = ctx->n_data_vars;
    if (nd > b->data_cap) {
        b->data_addr = static_cast<void **>(pool_alloc(w->mem, size_t(nd) * sizeof(void *)));
        if (!b->data_addr) host_abort(kStatusNoMemory, 0);
        b->data_cap = nd;
    }
    auto **vars = static_cast<ProgramSymbol **>(ctx->data_vars);
    for (int k = 0; k < nd; k++) {
        b->data_addr[k] = host_program_instance_rebase(w->instance, vars[k]->value, area);
        if (!b->data_addr[k]) return 1;
    }
    return 0;
}

int vt_worker_bind_program(ProcContext *ctx, WorkerRecord *w) {
    CompileArea *area = ctx->compile_area;
    int n = ctx->n_params;
    auto *b = static_cast<WorkerBinding *>(pool_alloc(w->mem, sizeof(WorkerBinding)));
    if (!b) return kStatusNoMemory;
    w->bind = b;
    b->parm = static_cast<double **>(pool_alloc(w->mem, size_t(n) * sizeof(double *)));
    if (!b->parm) return kStatusNoMemory;
    for (int j = 0; j < n; j++) {
        b->parm[j] = static_cast<double *>(host_program_instance_value(w->instance, ctx->param_list->entries[j], area));
        if (!b->parm[j]) return 1;
    }
    b->ll = static_cast<double *>(host_program_instance_rebase(w->instance, ctx->ll_value, area));
    if (!b->ll) return 1;
    if (ctx->replicate) {
        b->rep = static_cast<double *>(host_program_instance_rebase(w->instance, ctx->replicate_value, area));
        if (!b->rep) return 1;
    }
    // The derivative record of "_ll" by the parameters: the main program's, item by item.
    if (const DerivRequest *d1 = ctx->deriv_request) {
        int m = d1->results.count;
        b->d1 = static_cast<double **>(pool_alloc(w->mem, size_t(m) * sizeof(double *)));
        if (!b->d1) return kStatusNoMemory;
        for (int k = 0; k < m; k++) {
            b->d1[k] = static_cast<double *>(host_program_instance_rebase(w->instance, d1->results.value_slots[k], area));
            if (!b->d1[k]) return 1;
        }
        b->n_d1 = m;
    }
    b->t = static_cast<double *>(pool_alloc(w->mem, size_t(n) * sizeof(double)));
    return b->t ? 0 : kStatusNoMemory;
}

void vt_worker_broadcast(ProcContext *ctx, WorkerRecord *w) {
    for (int j = 0; j < ctx->n_params; j++) *w->bind->parm[j] = ctx->x[j];
}

namespace {

// Copies cached observation o into the worker's program variables.
void load_observation(const ProcContext *ctx, const WorkerRecord *w, int o) {
    const double *num = ctx->cache_numeric + size_t(o) * ctx->n_numeric_vars;
    const uint8_t *chr = ctx->cache_char + size_t(o) * ctx->n_char_bytes;
    auto **vars = static_cast<ProgramSymbol **>(ctx->data_vars);
    for (int k = 0; k < ctx->n_data_vars; k++) {
        const ProgramSymbol *s = vars[k];
        if (s->type == 'n') {
            std::memcpy(w->bind->data_addr[k], num++, sizeof(double));
        } else {
            std::memcpy(w->bind->data_addr[k], chr, size_t(s->length));
            chr += s->length;
        }
    }
}

}  // namespace

int32_t vt_worker_share_plain(WorkerRecord *w) {
    ProcContext *ctx = w->ctx;
    WorkerBinding *b = w->bind;
    int n = ctx->n_params;
    bool grad = ctx->deriv_order == 1 && b->n_d1 > 0;
    int mode = ctx->deriv_order;
    host_program_instance_begin_pass(w->instance);
    for (int o = w->first_obs; o <= w->last_obs; o++) {
        if (ctx->obs_excluded[o]) continue;
        load_observation(ctx, w, o);
        int failed = 0;
        int sev = host_program_instance_run(w->instance, mode, &failed, ctx->compile_area);
        w->run_count++;
        // A run the statements stopped ends the evaluation as it ends the main thread's.
        if (sev != 0) {
            host_program_report_run(sev);
            if (sev >= 3) host_abort(kStatusError, 0);
        }
        if (failed) {
            if (ctx->itdetails) {
                int iter = ctx->optrec ? ctx->optrec->iteration_count : 0;
                mod_msgobj_report(w->capture, kMsgNote, kStatusWorkerProgramFailed, int64_t(o + 1), int64_t(iter));
            }
            w->eval_failed = 1;
            return 0;
        }
        // As the one-thread gathering: the value, and the gradient only when it is finite.
        double v = *b->ll;
        bool finite = std::isfinite(v);
        double ll = finite ? v : -kNumBig;
        double *t = b->t;
        if (grad) {
            std::memset(t, 0, size_t(n) * sizeof(double));
            if (finite)
                for (int k = 0; k < b->n_d1; k++) t[ctx->deriv_request->wrt[k]] += *b->d1[k];
        }
        double cell = 0.0;
        cell = ll <= -1e20 ? -kNumBig : cell + ll;
        double V = -cell;
        if (V >= kVtFailValue) {
            w->eval_failed = 1;
            return 0;
        }
        double r = ctx->replicate ? *b->rep : 1.0;
        if (ctx->replicate) V *= r;
        w->value += V;
        if (grad) {
            for (int i = 0; i < n; i++) t[i] = -t[i];
            if (w->hess) num_packed_rank1_scaled(t, n, r, w->hess);
            for (int i = 0; i < n; i++) w->grad[i] += r * t[i];
        }
    }
    if (grad && w->hess) w->has_hess = 1;
    return 0;
}
