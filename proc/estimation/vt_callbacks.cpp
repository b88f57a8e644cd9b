// The main problem's callbacks into the procedure: the objective (plain and traced), the
// gradient served from the last evaluation when the point has not moved, the event hook
// that keeps the procedure's own iteration history around the library's hook, and their
// installation with the library's finite differences where no gradient is delivered.
#include <cstring>

#include "module/module.h"
#include "nlp/nlp.h"
#include "numeric/numeric.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

ProcContext *owner_of(NlpProblem *p) { return static_cast<ProcContext *>(p->owner); }

int evaluate(ProcContext *ctx) { return vt_objective(ctx); }

int objective(NlpProblem *p, bool traced) {
    ProcContext *ctx = owner_of(p);
    p->func_calls++;
    int r = evaluate(ctx);
    p->f = ctx->objective_value;
    if (traced) host_message(kVtMsgs, kVtMsgNoteObjectiveCall, p->func_calls, p->f);
    if (ctx->deriv_order) std::memcpy(ctx->saved_x, ctx->x, sizeof(double) * static_cast<size_t>(ctx->n_params));
    return r;
}

}  // namespace

int vt_opt_objective(NlpProblem *p) { return objective(p, false); }
int vt_opt_objective_traced(NlpProblem *p) { return objective(p, true); }

int vt_opt_parameter_check(NlpProblem *p) {
    ProcContext *ctx = owner_of(p);
    p->grad_calls++;
    if (ctx->deriv_order && std::memcmp(ctx->x, ctx->saved_x, sizeof(double) * static_cast<size_t>(ctx->n_params)) == 0)
        return 0;
    host_message(kVtMsgs, kVtMsgGradientOtherPoint);
    if (ctx->severity < kStatusWarning) ctx->severity = kStatusWarning;
    ctx->deriv_order = 1;
    return evaluate(ctx);
}

int vt_opt_event(NlpProblem *p, int event) {
    ProcContext *ctx = owner_of(p);
    ctx->converged = 0;
    const bool own_history = p->print_level == 0;
    // The simplex techniques leave their largest vertex value in prev_f for the library's
    // convergence tests; the history below replaces it with the last iteration's value.
    const bool simplex = p->technique == kNlpNmsimp || p->technique == kNlpNmsim2;
    const double technique_prev_f = p->prev_f;
    if (own_history) {
        if (event == 10 && p->iteration == 0 && ctx->start) {
            vt_parameter_estimates_table(ctx, -1);
            if (ctx->hess) vt_hessian_tables(ctx, -1);
        }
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
            p->row_change = num_missing;
            ctx->prev_objective = p->f;
        }
        vt_iteration_tables(ctx, event);
    }
    if (simplex) p->prev_f = technique_prev_f;
    int r = nlp_iteration_hook(p, event);
    if (r == 0) {
        if (ctx->note_level) host_message(kVtMsgs, kVtMsgNoteIterationDone, p->iteration_count + 1);
        return 0;
    }
    if (own_history && r != kNlpTermRestart && ctx->output_manager) {
        vt_iteration_tables(ctx, r + 1000);
        if (r < 0 && !ctx->hess && ctx->optrec) ctx->optrec->job = nullptr;
    }
    return r;
}

void vt_install_problem_callbacks(ProcContext *ctx, NlpProblem *p) {
    p->objective_fn = ctx->note_level >= 3 ? vt_opt_objective_traced : vt_opt_objective;
    p->iteration_hook = vt_opt_event;
    if (p->fd_code == 0) {
        p->gradient_fn = vt_opt_parameter_check;
        p->hessian_fn = p->fd_hessian == 2 ? nlp_fd_hessian_gradients_central : nlp_fd_hessian_gradients_forward;
    } else if (p->fd_code == 2) {
        p->gradient_fn = nlp_fd_gradient_central;
        p->hessian_fn = nlp_fd_hessian_values_central;
    } else {
        p->gradient_fn = nlp_fd_gradient_forward;
        p->hessian_fn = nlp_fd_hessian_values_forward;
    }
    NlpJob *job = p->job;
    job->saved_objective_fn = p->objective_fn;
    job->saved_gradient_fn = p->gradient_fn;
    job->saved_hessian_fn = p->hessian_fn;
}
