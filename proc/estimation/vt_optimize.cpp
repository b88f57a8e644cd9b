// Estimation of one BY group through the module's own optimizer library: the main
// problem run by nlp_run, and the fit made of its result and of the matrices it left
// in the job's work stream (Hessian, its reduced summary, covariance of the estimates).
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/nlp.h"
#include "numeric/numeric.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/estimation/vt_estimation_internal.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/parse/vt_parse.h"

namespace {

bool diagonal_storage(const NlpProblem *p) { return p->hess_storage == kNlpHessDiagonal; }

// The summary of the final Hessian: as the matrix tables left it in the stream, or
// computed here when they had no reason to (the library prints nothing).
bool final_hessian_summary(NlpProblem *p, void *file, MatrixSummary *s) {
    int32_t dir[1];
    nlp_stream_read_directory(file, dir, 1);
    if (dir[0] < 0) return false;
    const bool diag = diagonal_storage(p);
    const int64_t count = diag ? p->n : num_packed_length(p->n);
    VtEstimation *e = vt_estimation(static_cast<ProcContext *>(p->owner));
    nlp_stream_read_block(file, dir[0], s, e->display, count);
    if (s->negative < 0) nlp_matrix_summary(p, 1, 1, 0, e->display, s);
    return !(s->negative < 0);
}

// The parameters whose rows of the final Hessian are zero, and those its dependencies
// involve, from the matrix as stored (the summary factors its copy in place).
void flat_parameters(NlpProblem *p, void *file) {
    int32_t dir[1];
    nlp_stream_read_directory(file, dir, 1);
    if (dir[0] < 0 || diagonal_storage(p)) return;
    auto *ctx = static_cast<ProcContext *>(p->owner);
    VtEstimation *e = vt_estimation(ctx);
    MatrixSummary s{};
    nlp_stream_read_block(file, dir[0], &s, e->display, num_packed_length(p->n));
    vt_flat_parameters(ctx, p->n, e->display, false);
    vt_related_parameters(ctx, p->n, e->display, false, p->x);
}

// The negative-eigenvalue warning of the final Hessian, on the reduced matrix when the
// library stored one (active bounds), else on the full one. The result is the final
// Hessian's count of zero eigenvalues.
double hessian_messages(NlpProblem *p, void *file) {
    MatrixSummary full{};
    if (!final_hessian_summary(p, file, &full)) return 0;
    const double zeros = full.zero;
    if (zeros > p->n_active + p->n_active_bounds) {
        host_message(kVtMsgs, kVtMsgHessianNotPd);
        flat_parameters(p, file);
        return zeros;
    }
    int32_t dir[2];
    nlp_stream_read_directory(file, dir, 2);
    MatrixSummary used = full;
    int number = kVtMsgHessianSingular;
    if (dir[1] >= 0) {
        nlp_stream_read_block(file, dir[1], &used, nullptr, 0);
        number = kVtMsgHessianNegative;
    }
    if (used.negative > 0) {
        char text[256];
        vt_message_into(text, sizeof text, kVtMsgs, number);
        host_message(kVtMsgs, kVtMsgWarningText, static_cast<int>(sizeof text), text);
    }
    return zeros;
}

// The covariance of the estimates from the stream's final matrix block; false when the
// run left none (a failed run, or a covariance that could not be formed).
bool read_covariance(NlpProblem *p, VtEstimation *e, void *file) {
    const int n = p->n;
    const size_t packed = static_cast<size_t>(n) * (n + 1) / 2;
    int32_t dir[kSlotCovariance + 1];
    nlp_stream_read_directory(file, dir, kSlotCovariance + 1);
    if (dir[kSlotCovariance] < 0) return false;
    auto *summary = reinterpret_cast<MatrixSummary *>(e->cov_inertia);
    if (diagonal_storage(p)) {
        nlp_stream_read_block(file, dir[kSlotCovariance], summary, p->work, n);
        std::memset(e->cov_estimates, 0, sizeof(double) * packed);
        for (int j = 0; j < n; ++j) e->cov_estimates[j * (j + 1) / 2 + j] = p->work[j];
    } else {
        nlp_stream_read_block(file, dir[kSlotCovariance], summary, e->cov_estimates, static_cast<int64_t>(packed));
    }
    return true;
}

void missing_covariance(VtEstimation *e, int n) {
    const size_t packed = static_cast<size_t>(n) * (n + 1) / 2;
    for (size_t k = 0; k < packed; ++k) e->cov_estimates[k] = num_missing;
}

// Degrees of freedom of this path: a given DF stands as given; otherwise the subjects
// of the first level less its effects, or N without RANDOM statements.
void degrees_of_freedom(ProcContext *ctx) {
    RandomLevel *L1 = ctx->n_random > 0 && ctx->levels ? ctx->levels[0] : nullptr;
    if (!ctx->df_given) ctx->df = L1 ? L1->n_subjects_rep - L1->n_effects : ctx->n_obs_used;
    if (L1 && !L1->df_given) L1->df = ctx->df;
}

void matrix_table(ProcContext *ctx, int mode) { vt_hessian_tables(ctx, mode); }

}  // namespace

void vt_hessian_tables(ProcContext *ctx, int mode) {
    VtEstimation *e = vt_estimation(ctx);
    NlpProblem *p = ctx->optrec;
    if (!e || !p || !e->deriv_row) return;
    e->table_mode = mode;
    if (e->table_mode <= 0) {
        void *file = p->job ? p->job->util_stream : nullptr;
        if (!file) return;
        int32_t dir[1];
        nlp_stream_read_directory(file, dir, 1);
        // No Hessian was stored (the run failed before the library formed one).
        if (dir[0] < 0) return;
        const bool diag = diagonal_storage(p);
        const int64_t count = diag ? p->n : num_packed_length(p->n);
        nlp_stream_read_block(file, dir[0], reinterpret_cast<MatrixSummary *>(e->cov_inertia), diag ? p->work : e->display,
                   count);
        if (diag) vt_display_hessian(e, p->n, p->work, true);
    }
    vt_matrix_table(ctx, p->n, e->display);
}

int vt_optimize(ProcContext *ctx) {
    NlpProblem *p = ctx->optrec;
    VtEstimation *e = vt_estimation(ctx);
    if (!p || !e || vt_estimation_arrays(e, p->n) != 0) {
        host_message(kVtMsgs, kVtMsgResultsNoMemory);
        mod_raise_severity(&ctx->severity, kStatusNoMemory);
        ctx->opt_status = -1;
        return ctx->opt_status;
    }
    NlpJob *job = ctx->nlp_job;
    const int n = p->n;

    // The covariance scale needs N; analytic gradients come with the values.
    if (job && job->nobs_block) job->nobs_block[0] = ctx->n_obs_used;
    ctx->deriv_order = p->fd_code == 0 ? 1 : 0;
    ctx->converged = 0;
    vt_last_point_begin_run(ctx);
    vt_first_iterate_begin(ctx);
    e->crossprod_ready = 0;
    e->xprod_failed = 0;
    ctx->empirical_done = 0;
    ctx->grad_recs_stored = 0;
    if (ctx->hess && job) job->phessian = 1;
    e->saved_job = job;
    // The matrices at the start and at the solution go to the job's work stream; the
    // tables below and the covariance read them there.
    if (job) {
        job->final_derivs_fn = &vt_final_derivatives;
        job->matrix_tables_fn = &nlp_matrix_tables;
        // The Newton check at a met criterion takes the covariance's Hessian, which then
        // serves the covariance and the judgement of the result at a point that stays.
        job->result_hessian_fn = &vt_result_hessian;
    }
    e->status_written = 0;
    e->iter_table = nullptr;
    e->std_source = e->std_errors;
    for (int i = 0; i < n; ++i) e->std_errors[i] = num_missing;

    // The run's function digits as the extension path takes them; the problem's own
    // come back afterwards, so every BY group starts from the user's values.
    const double user_fdigits = p->fdigits, user_fconv = p->fconv;
    e->user_fdigits = user_fdigits;
    vt_function_digits(ctx, p, &p->fdigits, &p->fconv);

    // Prepare; the Hessian at the start leaves the random-effect modes of its last
    // difference point, so the start is evaluated again before the run.
    // GRADCHECK (fast, or with the detailed test) checks the gradient of the objective.
    const int gradient_kind = p->grad_check != 0 ? 1 : 0;
    ctx->opt_status = nlp_run(p, 1, 0, gradient_kind, 0);
    if (ctx->hess && ctx->n_random > 0 && p->objective_fn) p->objective_fn(p);
    if (ctx->note_level > 0) host_message(kVtMsgs, kVtMsgNoteOptimizing);
    // Without a technique the start is the result, and the iterate a signal keeps; the run
    // has no event that would make it that.
    if (ctx->opt_status == 0 && ctx->technique_none) vt_stop_point_commit(ctx, p->x);

    vt_g_factor_reset(ctx);
    if (ctx->opt_status == 0) ctx->opt_status = nlp_run(p, 2, 0, gradient_kind, 0);
    // A run that went on in the coordinates of G's factor ends in G's elements again, with
    // its own limits back for the next group.
    const bool g_factor = vt_g_factor_active(ctx);
    if (g_factor) {
        vt_g_factor_end(ctx, p->x, p->lower);
        p->max_iter = e->gf_max_iter;
        p->max_func = e->gf_max_func;
    }
    // The passes after the run (covariance, inference, predictions) are not the optimizer's.
    ctx->pass_stoppable = 0;
    if (vt_cut_before_first_iterate(ctx)) {
        host_message(kVtMsgs, kVtMsgInterruptedStart);
        mod_raise_severity(&ctx->severity, kStatusError);
        if (!ctx->hess) p->job = e->saved_job;
        p->fdigits = user_fdigits;
        p->fconv = user_fconv;
        return ctx->opt_status;
    }
    // With the library printing its own history, its row buffer holds the last row's
    // objective; the procedure's row was never written.
    if (p->print_level != 0) e->row.neg_log_like = p->hist_f;
    if (ctx->technique_none) {
        ctx->opt_status = 1;
        // A signal cut the passes after the run (the covariance's), whose last value stands
        // at the start otherwise: the run's own evaluation there stands instead.
        e->row.neg_log_like = host_interrupted() ? (p->maximize ? -p->f : p->f) : ctx->objective_value;
    }
    // A run that ended before the event callback closed it (a failed start, a limit
    // met before the first iteration) still shows its convergence status.
    if (!ctx->technique_none && !e->status_written && p->print_level == 0 && ctx->opt_status != 0) {
        vt_iteration_tables(ctx, 1000 + ctx->opt_status);
    }

    // The event callback cuts the job on failure; the next group needs it back.
    if (ctx->opt_status < 0 && !ctx->hess) p->job = e->saved_job;
    // A run that could not evaluate the likelihood says where; one that ended on the
    // failure value is no fit.
    if (ctx->opt_status >= kNlpTermFinalDerivs && ctx->opt_status <= kNlpTermStartValues)
        vt_explain_failed_evaluation(ctx);
    vt_result_unevaluated(ctx, &ctx->opt_status, e->row.neg_log_like);
    vt_model_variance_at_singvar(ctx, vt_view_of_problem(p));
    void *file = p->job ? p->job->util_stream : nullptr;

    // Hessian warnings and fit statistics of a run that left estimates.
    double zeros = 0;
    // A signal before the run's end left the solution without its matrices (their passes
    // look for it by work done).
    const bool stopped = host_interrupted() != 0;
    if (ctx->opt_status > 0) {
        if (file && !stopped) zeros = hessian_messages(p, file);
        vt_fit_statistics(ctx, e->row.neg_log_like, true);
    }
    // Estimates within the bounds' tolerance are put on them.
    if (p->has_bounds) vt_snap_to_bounds(n, p->x, p->lower, p->upper, p->status, p->feas_tol, p->tol_exp);
    // With difference gradients the shown gradient is that of the final point. After the
    // factor's coordinates it is G's, from the objective's own where it gives one:
    // differences across G's edge would step where G is indefinite.
    if (g_factor) {
        vt_g_factor_shown_gradient(ctx, p, p->gradient);
    } else if (p->fd_code != 0) {
        NlpEvalFn g = p->job && p->job->saved_gradient_fn ? p->job->saved_gradient_fn : p->gradient_fn;
        if (g) g(p);
    }
    // Without a final block (failed run) the covariance and standard errors are
    // missing rather than those of an earlier group.
    bool have_cov = ctx->opt_status > 0 && file && !stopped && read_covariance(p, e, file);
    if (have_cov && g_factor) have_cov = vt_g_factor_covariance(ctx, e->cov_estimates, n, false);
    if (have_cov && g_factor) vt_g_factor_edge_errors(ctx);
    e->cov_ready = have_cov;
    if (have_cov) {
        // The library's errors are the factor's after its coordinates: G's come from the
        // covariance mapped back.
        for (int j = 0; j < n; ++j) {
            const double v = e->cov_estimates[j * (j + 1) / 2 + j];
            if (g_factor) e->std_errors[j] = v >= 0 ? std::sqrt(v) : num_missing;
            else e->std_errors[j] = p->cov_vector ? p->cov_vector[j] : std::sqrt(v);
        }
    } else {
        missing_covariance(e, n);
        if (ctx->opt_status > 0 && stopped) host_message(kVtMsgs, kVtMsgInterruptedCovariance);
        else if (ctx->opt_status > 0 && e->xprod_failed && job) vt_crossproduct_message(ctx, job->cov_type);
    }
    if (ctx->empirical && have_cov) vt_sandwich_errors(ctx, n);
    degrees_of_freedom(ctx);

    // Result tables, unless the library printed its own.
    if (p->print_level == 0) {
        vt_parameter_estimates_table(ctx, 1);
        if (ctx->hess) matrix_table(ctx, 0);
        if (ctx->opt_status > 0 && have_cov) {
            if (ctx->cov || zeros != 0) matrix_table(ctx, 1);
            if (ctx->corr || zeros != 0) matrix_table(ctx, 2);
        }
    }

    p->fdigits = user_fdigits;
    p->fconv = user_fconv;

    // A failed optimisation raises the run's severity as the extension path does: the
    // status is not success when there are no estimates.
    if (ctx->opt_status < 0)
        mod_raise_severity(&ctx->severity, vt_failure_severity(ctx->opt_status, p->iteration, p->min_iter));
    return ctx->opt_status;
}
