// The main problem's callbacks into the procedure: the objective (plain and traced), the
// gradient served from the last evaluation when the point has not moved, and the event
// hook that keeps the procedure's own iteration history around the library's hook.
#include <cstring>

#include "module/status_codes.h"
#include "nlp/core/nlp_internal.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/parse/vt_setup.h"

// The result tables of the module's own optimizer path live in a later room; a build
// without them writes nothing.
void vt_parameter_estimates_table(ProcContext *ctx) __attribute__((weak));
void vt_hessian_tables(ProcContext *ctx) __attribute__((weak));
void vt_iteration_tables(ProcContext *ctx) __attribute__((weak));
int nlp_iteration_hook(NlpProblem *p, int event) __attribute__((weak));

namespace {

ProcContext *owner_of(NlpProblem *p) { return static_cast<ProcContext *>(p->owner); }

int evaluate(ProcContext *ctx) { return vt_objective(ctx); }

int objective(NlpProblem *p, bool traced) {
    ProcContext *ctx = owner_of(p);
    p->func_calls++;
    int r = evaluate(ctx);
    p->f = ctx->objective_value;
    if (traced) host_message(503, 407, p->func_calls, p->f);
    if (ctx->deriv_order) std::memcpy(ctx->saved_x, ctx->x, sizeof(double) * static_cast<size_t>(ctx->n_params));
    return r;
}

void tables(ProcContext *ctx, void (*fn)(ProcContext *)) {
    if (fn) fn(ctx);
}

}  // namespace

int vt_opt_objective(NlpProblem *p) { return objective(p, false); }
int vt_opt_objective_traced(NlpProblem *p) { return objective(p, true); }

int vt_opt_parameter_check(NlpProblem *p) {
    ProcContext *ctx = owner_of(p);
    p->grad_calls++;
    if (ctx->deriv_order && std::memcmp(ctx->x, ctx->saved_x, sizeof(double) * static_cast<size_t>(ctx->n_params)) == 0)
        return 0;
    host_message(503, 360);
    if (ctx->severity < kStatusWarning) ctx->severity = kStatusWarning;
    ctx->deriv_order = 1;
    return evaluate(ctx);
}

int vt_opt_event(NlpProblem *p, int event) {
    ProcContext *ctx = owner_of(p);
    ctx->converged = 0;
    const bool own_history = p->print_level == 0;
    if (own_history) {
        if (event == 10 && p->iteration == 0 && ctx->start) {
            ctx->deriv_bits = -1;
            tables(ctx, vt_parameter_estimates_table);
            if (ctx->hess) tables(ctx, vt_hessian_tables);
        }
        ctx->deriv_bits = event;
        if (p->iteration != 0) {
            p->prev_f = ctx->prev_objective;
            if (event < 0 || (event & 1)) ctx->prev_objective = p->f;
        } else {
            // Before the first iteration the previous objective is the best grid point's.
            const auto *best = static_cast<const char *>(ctx->best_points);
            for (int i = 0; best && i < ctx->n_best; i++) {
                int32_t index;
                std::memcpy(&index, best + 16 * i, sizeof index);
                if (index < 0) continue;
                std::memcpy(&p->prev_f, best + 16 * i + 8, sizeof(double));
                break;
            }
            p->row_change = nlp_missing();
            ctx->prev_objective = p->f;
        }
        tables(ctx, vt_iteration_tables);
    }
    int r = nlp_iteration_hook ? nlp_iteration_hook(p, event) : 0;
    if (r == 0) {
        if (ctx->note_level) host_message(503, 404, p->iteration_count + 1);
        return 0;
    }
    if (own_history && r != kNlpTermRestart && ctx->output_manager) {
        ctx->deriv_bits = r + 1000;
        tables(ctx, vt_iteration_tables);
        if (r < 0 && !ctx->hess && ctx->optrec) ctx->optrec->job = nullptr;
    }
    return r;
}
