// The main problem's callbacks into the procedure: the objective (plain and traced), which
// serves the last point again without a pass, the gradient served from the last
// evaluation when the point has not moved, the event hook that keeps the procedure's own
// iteration history around the library's hook, and their installation with the library's
// finite differences where no gradient is delivered.
#include <cstring>

#include "module/module.h"
#include "nlp/nlp.h"
#include "numeric/numeric.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/estimation/vt_estimation_internal.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

ProcContext *owner_of(NlpProblem *p) { return static_cast<ProcContext *>(p->owner); }

int evaluate(ProcContext *ctx) { return vt_objective(ctx); }

// Whether a pass's whole effect is its value, its gradient and the modes it leaves, so
// that the last point can stand in for a second pass there. Passes that also write
// gradient records or sum the empirical crossproducts always run. Several levels keep
// more than the modes (the joint searches' stored modes and carried sums), which are not
// saved: their last point is served only while no pass has run since it, so that what
// that pass left is still there; this is the optimizer's usual call of the value and
// gradient at the point its line search has just accepted. The workers keep their modes
// in the shared subject records, so a threaded pass is served like a single-thread one.
bool servable(const ProcContext *ctx, const NlpProblem *p) {
    if (ctx->grad_out || ctx->empirical || ctx->keep_point_weights) return false;
    if (ctx->n_random == 1 && !vt_modes_kept(ctx)) return false;
    return p == ctx->optrec && p->gradient != nullptr;
}

// Whether the last point keeps all a pass leaves behind (no effects, or one level's modes).
bool state_saved(const ProcContext *ctx) { return ctx->n_random <= 1; }

bool same_point(const VtEstimation *e, const double *x, int n) {
    return std::memcmp(e->last_x, x, sizeof(double) * static_cast<size_t>(n)) == 0;
}

// The value (and, with deriv_order, the gradient) of the last point when x is that point.
bool serve_last(ProcContext *ctx, VtEstimation *e, NlpProblem *p) {
    const int n = ctx->n_params;
    if (!e->last_valid || (ctx->deriv_order && !e->last_has_gradient) || !same_point(e, ctx->x, n)) return false;
    if (!state_saved(ctx) && e->last_serial != ctx->pass_serial) return false;
    ctx->objective_value = e->last_f;
    if (ctx->deriv_order) std::memcpy(p->gradient, e->last_gradient, sizeof(double) * static_cast<size_t>(n));
    if (e->last_modes && state_saved(ctx)) vt_restore_modes(ctx, e->last_modes);
    return true;
}

// Keeps a successful pass as the last point; a failed one (or no room) keeps nothing.
void keep_last(ProcContext *ctx, VtEstimation *e, NlpProblem *p, int r) {
    e->last_valid = 0;
    const int n = ctx->n_params;
    if (r != 0 || !(ctx->objective_value < kVtFailValue)) return;
    HostMemory *mem = mod_root->memory;
    if (!e->last_x) {
        e->last_x = static_cast<double *>(mod_alloc(mem, sizeof(double) * static_cast<size_t>(e->n_alloc + 1), kMemRecord));
        e->last_gradient = static_cast<double *>(mod_alloc(mem, sizeof(double) * static_cast<size_t>(e->n_alloc + 1), kMemRecord));
        if (!e->last_x || !e->last_gradient) return;
    }
    const int64_t m = state_saved(ctx) && vt_modes_kept(ctx) ? vt_mode_count(ctx) : 0;
    if (m > e->last_mode_cap) {
        if (e->last_modes) mod_free_any(mem, e->last_modes);
        e->last_modes = static_cast<double *>(mod_alloc(mem, sizeof(double) * static_cast<size_t>(m), kMemRecord));
        e->last_mode_cap = e->last_modes ? m : 0;
        if (!e->last_modes) return;
    }
    std::memcpy(e->last_x, ctx->x, sizeof(double) * static_cast<size_t>(n));
    e->last_f = ctx->objective_value;
    e->last_has_gradient = ctx->deriv_order != 0;
    if (e->last_has_gradient) std::memcpy(e->last_gradient, p->gradient, sizeof(double) * static_cast<size_t>(n));
    if (m > 0) vt_save_modes(ctx, e->last_modes);
    e->last_serial = ctx->pass_serial;
    e->last_valid = 1;
}

// Keeps a successful pass with its gradient as the candidate for the point a stopped run
// goes back to (vt_stop_point_commit makes it that point). Only the technique's own points
// are candidates: the differences of a Hessian and the checks of a point that meets a
// criterion (the Newton check) evaluate around the iterate, which the event that follows
// them reports.
void keep_stop_point(ProcContext *ctx, VtEstimation *e, NlpProblem *p, int r) {
    const size_t n = size_t(ctx->n_params);
    if (r != 0 || !ctx->deriv_order || !(ctx->objective_value < kVtFailValue) || p != ctx->optrec || !p->gradient) return;
    if (p->phase != kNlpPhaseRunning && p->phase != kNlpPhaseStart) return;
    if (!e->stop_x) {
        HostMemory *mem = mod_root->memory;
        const size_t bytes = sizeof(double) * 2 * size_t(e->n_alloc + 1);
        e->stop_x = static_cast<double *>(mod_alloc(mem, bytes, kMemRecord));
        e->stop_gradient = static_cast<double *>(mod_alloc(mem, bytes, kMemRecord));
        if (!e->stop_x || !e->stop_gradient) return;
    }
    std::memcpy(e->stop_x, ctx->x, sizeof(double) * n);
    std::memcpy(e->stop_gradient, p->gradient, sizeof(double) * n);
    e->stop_f[0] = ctx->objective_value;
    e->stop_valid[0] = 1;
}

// After a signal: the value (and gradient) of the last iterate when x is that point.
bool serve_stop_point(ProcContext *ctx, VtEstimation *e, NlpProblem *p) {
    const size_t n = size_t(ctx->n_params);
    if (!e->stop_valid[1] || p != ctx->optrec || !p->gradient || !host_interrupted()) return false;
    if (std::memcmp(e->stop_x + n, ctx->x, sizeof(double) * n) != 0) return false;
    ctx->objective_value = e->stop_f[1];
    if (ctx->deriv_order) std::memcpy(p->gradient, e->stop_gradient + n, sizeof(double) * n);
    return true;
}

// A pass the signal cut before the optimizer had an iterate to go back to has no value: the
// evaluation fails, and the run ends without one (vt_cut_before_first_iterate).
int cut_before_first_iterate(ProcContext *ctx, VtEstimation *e, int r) {
    if (!e || !ctx->pass_stoppable || e->stop_valid[1] || !host_interrupted()) return r;
    e->start_cut = 1;
    return r ? r : 1;
}

// The objective at the problem's point; the notes of LOGNOTE=3 give the call its number
// (0: none).
int objective_at(NlpProblem *p, int number) {
    ProcContext *ctx = owner_of(p);
    VtEstimation *e = vt_estimation(ctx);
    int r = 0;
    if (e && e->n_alloc >= ctx->n_params && serve_stop_point(ctx, e, p)) {
        // Served: no pass.
    } else if (!e || e->n_alloc < ctx->n_params || !servable(ctx, p)) {
        if (e) e->last_valid = 0;
        r = evaluate(ctx);
        r = cut_before_first_iterate(ctx, e, r);
    } else if (!serve_last(ctx, e, p)) {
        r = evaluate(ctx);
        r = cut_before_first_iterate(ctx, e, r);
        keep_last(ctx, e, p, r);
    }
    if (e && e->n_alloc >= ctx->n_params) keep_stop_point(ctx, e, p, r);
    p->f = ctx->objective_value;
    if (number > 0) host_message(kVtMsgs, kVtMsgNoteObjectiveCall, number, p->f);
    if (ctx->deriv_order) std::memcpy(ctx->saved_x, ctx->x, sizeof(double) * static_cast<size_t>(ctx->n_params));
    return r;
}

// The objective at the problem's point, which in a run that goes on in the coordinates of
// G's factor holds the factor's elements: the pass evaluates at G = L L' (whatever it keeps
// of its points is G's) and differentiates along the factor's elements, which it reads
// from gf_y.
int objective(NlpProblem *p, int number) {
    ProcContext *ctx = owner_of(p);
    VtEstimation *e = vt_estimation(ctx);
    if (!e || !e->gf_on || p != ctx->optrec) return objective_at(p, number);
    const size_t n = size_t(ctx->n_params);
    std::memcpy(e->gf_y, ctx->x, sizeof(double) * n);
    bool same_factor = true;
    for (int i = 0; i < e->gf_q * (e->gf_q + 1) / 2; i++) {
        const double l = ctx->x[e->gf_param[i]];
        same_factor = same_factor && std::memcmp(&l, &e->gf_key[i], sizeof l) == 0;
        e->gf_key[i] = l;
    }
    if (!same_factor) e->last_has_gradient = 0;
    vt_g_factor_to_g(ctx, ctx->x);
    const int r = objective_at(p, number);
    std::memcpy(ctx->x, e->gf_y, sizeof(double) * n);
    if (ctx->deriv_order) std::memcpy(ctx->saved_x, ctx->x, sizeof(double) * n);
    return r;
}

}  // namespace

int vt_opt_objective(NlpProblem *p) {
    p->func_calls++;
    return objective(p, 0);
}
int vt_opt_objective_traced(NlpProblem *p) {
    p->func_calls++;
    return objective(p, p->func_calls);
}
int vt_opt_objective_numbered(NlpProblem *p, int number) {
    if (number > 0) p->func_calls = number;
    return objective(p, owner_of(p)->note_level >= 3 ? number : 0);
}

int vt_opt_parameter_check(NlpProblem *p) {
    ProcContext *ctx = owner_of(p);
    p->grad_calls++;
    if (ctx->deriv_order && std::memcmp(ctx->x, ctx->saved_x, sizeof(double) * static_cast<size_t>(ctx->n_params)) == 0)
        return 0;
    host_message(kVtMsgs, kVtMsgGradientOtherPoint);
    if (ctx->severity < kStatusWarning) ctx->severity = kStatusWarning;
    ctx->deriv_order = 1;
    if (vt_g_factor_active(ctx)) return objective(p, 0);
    return cut_before_first_iterate(ctx, vt_estimation(ctx), evaluate(ctx));
}

int vt_opt_event(NlpProblem *p, int event) {
    ProcContext *ctx = owner_of(p);
    vt_stop_point_commit(ctx, p->x);
    ctx->converged = 0;
    // The messages of the evaluations that follow (and LOGNOTE's below) quote the count.
    vt_count_iteration(ctx, p->iteration);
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
    // A run that ends on the failure value (a mode search that did not converge, a failed
    // run of the program) has not converged anywhere: it failed at the result.
    if (r > 0 && r != kNlpTermRestart && !(p->f < kVtFailValue)) r = kNlpTermFinalValues;
    // A continuation that stops without a result keeps its point with the first run's end.
    r = vt_g_factor_stop(ctx, r, p->f);
    // A run that ends with G on its edge goes on from its iterate in the coordinates of G's
    // factor, with its limits afresh.
    if (r != 0 && vt_g_factor_ends_due(r, p->f) && vt_g_factor_begin(ctx, p, r, p->x, p->lower, p->upper)) {
        VtEstimation *ge = vt_estimation(ctx);
        ge->gf_max_iter = p->max_iter;
        ge->gf_max_func = p->max_func;
        p->max_iter = p->iteration + p->max_iter;
        p->max_func = p->func_calls + p->max_func;
        r = kNlpTermRestart;
    }
    if (r == 0) {
        // TECHNIQUE=NONE evaluates the start and has no iteration to begin.
        if (ctx->note_level && !ctx->technique_none)
            host_message(kVtMsgs, kVtMsgNoteIterationBegins, p->iteration_count + 1);
        return 0;
    }
    // NRLINS asks its hook again when its solver has returned, and is told the same: the
    // status it was given after the solver's last iteration stands.
    const VtEstimation *e = vt_estimation(ctx);
    const bool told = e && e->status_written && p->technique == kNlpNrlins;
    if (own_history && r != kNlpTermRestart && ctx->output_manager) {
        if (!told) vt_iteration_tables(ctx, r + 1000);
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
    } else {
        // The kind follows the code, which the iteration hook may turn central.
        p->gradient_fn = nlp_fd_gradient_by_code;
        p->hessian_fn = p->fd_code == 2 ? nlp_fd_hessian_values_central : nlp_fd_hessian_values_forward;
    }
    NlpJob *job = p->job;
    // The module's own optimizer differences the gradients for its Hessian forward unless
    // FDHESSIAN= names a kind; the extension differences them centrally. Either way the
    // gradients are exact, and the techniques may take the diagonal's scale from it.
    job->hessian_of_exact_gradients = p->fd_code == 0 && vt_unnamed_hessian_fn(ctx, p) && vt_objective_gradient_for(ctx);
    job->saved_objective_fn = p->objective_fn;
    job->saved_gradient_fn = p->gradient_fn;
    job->saved_hessian_fn = p->hessian_fn;
}

void vt_last_point_clear(ProcContext *ctx) {
    ctx->pass_stoppable = 0;
    if (VtEstimation *e = vt_estimation(ctx)) e->last_valid = e->start_kept = e->stop_valid[0] = e->stop_valid[1] = 0;
}

bool vt_start_point_servable(const ProcContext *ctx) {
    const NlpProblem *p = ctx->optrec;
    return p && p->fd_code == 0 && vt_objective_gradient_for(ctx) && servable(ctx, p);
}

void vt_keep_start_point(ProcContext *ctx) {
    VtEstimation *e = vt_estimation(ctx);
    NlpProblem *p = ctx->optrec;
    if (!e || !vt_start_point_servable(ctx) || vt_estimation_arrays(e, p->n) != 0) return;
    const int32_t order = ctx->deriv_order;
    ctx->deriv_order = 1;
    keep_last(ctx, e, p, 0);
    ctx->deriv_order = order;
    e->start_kept = e->last_valid;
}

void vt_last_point_begin_run(ProcContext *ctx) {
    VtEstimation *e = vt_estimation(ctx);
    const bool start = e && e->start_kept && e->last_valid;
    vt_last_point_clear(ctx);
    if (start) e->last_valid = 1;
}

void vt_first_iterate_begin(ProcContext *ctx) {
    ctx->pass_stoppable = host_interrupted() ? 0 : 1;
    if (VtEstimation *e = vt_estimation(ctx)) e->start_cut = e->row_written = 0;
}

bool vt_cut_before_first_iterate(ProcContext *ctx) {
    const VtEstimation *e = vt_estimation(ctx);
    return e && e->start_cut;
}

void vt_stop_point_commit(ProcContext *ctx, const double *x) {
    VtEstimation *e = vt_estimation(ctx);
    if (!e || !e->stop_valid[0]) return;
    const size_t n = size_t(ctx->n_params);
    // After a signal a later iterate replaces the one kept only where the candidate is the
    // event's own point: a pass the signal cut sends the technique back to its last iterate,
    // not to a point it tried. A run without an iterate kept before the signal keeps none.
    if (host_interrupted() && (!e->stop_valid[1] || !x || std::memcmp(e->stop_x, x, sizeof(double) * n) != 0)) return;
    std::memcpy(e->stop_x + n, e->stop_x, sizeof(double) * n);
    std::memcpy(e->stop_gradient + n, e->stop_gradient, sizeof(double) * n);
    e->stop_f[1] = e->stop_f[0];
    e->stop_valid[1] = 1;
    ctx->pass_stoppable = 1;
}
