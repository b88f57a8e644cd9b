// Derivative matrices at the starting point and at the solution: evaluated through the
// job's callbacks, reduced to the free space where constraints are active, and kept
// as blocks of the work stream behind its directory; at the solution the covariance
// computation follows.
#include "nlp/diagnostics/diag_internal.h"

#include <algorithm>
#include <vector>

#include "module/module.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "numeric/numeric.h"

namespace {

NlpEvalFn saved(const NlpProblem *p, NlpEvalFn own, NlpEvalFn NlpJob::*copy) {
    return p->job && p->job->*copy ? p->job->*copy : own;
}

struct Call {
    NlpProblem *p;
    void *file;
    int32_t dir[kStreamSlots];
    int64_t end = kStreamDirectoryBytes;
    bool reduced = false;          // reduced forms wanted
    bool constrained = false;      // general constraints handled by the working set
    bool lagrangian = false;       // second-order terms of active nonlinear constraints wanted
    double *work = nullptr;        // the full matrix (the problem's Hessian array meanwhile)
    double *red_out = nullptr;     // reduced matrix with general constraints
    int nf = 0;
};

// The Lagrangian form of the matrix just stored at slot: read back (a diagonal spread
// onto a zeroed packed matrix), corrected, and stored packed at slot_lag with its
// reduced form at slot_lag + 1.
void store_lagrangian(Call &c, int slot, int slot_lag, int form) {
    NlpProblem *p = c.p;
    const int n = p->n;
    MatrixSummary s;
    nlp_stream_seek(c.file, c.dir[slot]);
    nlp_stream_read(c.file, &s, sizeof s);
    nlp_stream_read(c.file, c.work, 8 * diag_matrix_len(n, form));
    if (form == kNumStorageDiagonal)
        // Backwards, a row never reaches a diagonal value still to be moved.
        for (int i = n - 1; i >= 0; --i) {
            double v = c.work[i];
            double *row = c.work + static_cast<int64_t>(i) * (i + 1) / 2;
            for (int j = 0; j < i; ++j) row[j] = 0.0;
            row[i] = v;
        }
    NlpEvalFn obj = p->job && p->job->saved_objective_fn ? p->job->saved_objective_fn : p->objective_fn;
    if (!nlp_call(p, obj, kNlpEvalValue) || nlp_lagrangian_correction(p, c.work, c.end) != kLagrangianAdded) {
        nlp_message_note(p, kNlpMsgLagrangeHessianFailed);
        return;
    }
    c.dir[slot_lag] = static_cast<int32_t>(c.end);
    c.end = nlp_stream_write_block(c.file, c.end, c.work, diag_matrix_len(n, 0));
    if (!c.red_out) return;
    nlp_reduce_matrix(p, 1, 1, 0, p->step_vec, c.work, c.red_out);
    c.dir[slot_lag + 1] = static_cast<int32_t>(c.end);
    c.end = nlp_stream_write_block(c.file, c.end, c.red_out, diag_matrix_len(c.nf, 0));
}

// Writes the full matrix in its form at slot, then the reduced one at slot_red.
void store_family(Call &c, int slot, int slot_red, int form) {
    NlpProblem *p = c.p;
    int64_t len = diag_matrix_len(p->n, form);
    c.dir[slot] = static_cast<int32_t>(c.end);
    c.end = nlp_stream_write_block(c.file, c.end, c.work, len);
    if (!c.reduced) return;
    if (c.constrained) {
        if (!c.red_out) return;
        nlp_reduce_matrix(p, 1, 1, form, p->proj_gradient, c.work, c.red_out);
        c.dir[slot_red] = static_cast<int32_t>(c.end);
        c.end = nlp_stream_write_block(c.file, c.end, c.red_out, diag_matrix_len(c.nf, 0));
        return;
    }
    // In place: the full matrix in memory is lost, the stream keeps it.
    nlp_reduce_matrix(p, 1, 1, form, p->proj_gradient, c.work, c.work);
    c.dir[slot_red] = static_cast<int32_t>(c.end);
    c.end = nlp_stream_write_block(c.file, c.end, c.work, diag_matrix_len(c.nf, form));
}

// A quadratic problem's fixed Hessian, read back from its own stream rather than
// evaluated: block 0 holds it in the output form followed by the linear term, block 1
// its reduced form.
void store_quadratic(Call &c, int form) {
    NlpProblem *p = c.p;
    const int n = p->n;
    nlp_hessian_restore(p);
    const bool sparse = form == kNlpHessSparse;
    const int64_t count = sparse ? p->sparse_index[n] : diag_matrix_len(n, form);
    c.dir[kSlotHessian] = static_cast<int32_t>(c.end);
    if (sparse) {
        MatrixSummary s;
        nlp_stream_empty_summary(&s);
        const int64_t end = nlp_stream_offset(nlp_stream_offset(c.end, sizeof s), 12 * count);
        nlp_stream_seek(c.file, c.end);
        nlp_stream_write(c.file, &s, sizeof s);
        nlp_stream_write(c.file, p->sparse_index, 4 * count);
        nlp_stream_write(c.file, c.work, 8 * count);
        c.end = end;
    } else {
        c.end = nlp_stream_write_block(c.file, c.end, c.work, count);
    }
    const int64_t end = nlp_stream_offset(c.end, 8 * static_cast<int64_t>(n));
    nlp_stream_write(c.file, p->linear_term, 8 * static_cast<int64_t>(n));
    c.end = end;
    if (!c.reduced) return;
    if (sparse) host_abort(9999, 0);
    double *out = c.constrained ? c.red_out : c.work;
    if (!out) return;
    nlp_reduce_matrix(p, 1, 1, form, p->proj_gradient, c.work, out);
    c.dir[kSlotHessianRed] = static_cast<int32_t>(c.end);
    c.end = nlp_stream_write_block(c.file, c.end, out, diag_matrix_len(c.nf, c.constrained ? 0 : form));
}

bool evaluate(NlpProblem *p, NlpEvalFn fn, int what) {
    if (!nlp_call(p, saved(p, p->objective_fn, &NlpJob::saved_objective_fn), kNlpEvalValue)) return false;
    return nlp_call(p, fn, what);
}

// A matrix that could not be evaluated is noted, unless a signal stopped the run: its passes
// were cut then, and the caller says so once.
void failed(NlpProblem *p, int message) {
    if (!(p->job && nlp_interrupted(p))) nlp_message_note(p, message);
}

}  // namespace

void nlp_keep_result_matrices(NlpProblem *p, const double *H, const double *C, const double *se) {
    void *file = diag_stream(p);
    if (!file) return;
    Call c{p, file, {}};
    for (int32_t &s : c.dir) s = -1;
    const int n = p->n;
    const int64_t packed = num_packed_length(n);
    if (H) {
        const bool general = p->has_linear || p->has_nonlinear;
        const int a = p->n_active_bounds + p->n_active;
        c.nf = n - a;
        c.reduced = p->conset_mode != kNlpConsetRange && a > 0 && a < n && (!general || p->conset_mode == kNlpConsetDense);
        c.constrained = general && p->conset_mode == kNlpConsetDense;
        // The reduction works in place on a copy: the caller's matrix stays as it is.
        void *pool = diag_pool_create(8 * packed * (c.constrained && c.reduced ? 2 : 1) + 64);
        c.work = static_cast<double *>(nlp_pool_alloc(pool, 8 * (packed > 0 ? packed : 1)));
        if (c.constrained && c.reduced) c.red_out = static_cast<double *>(nlp_pool_alloc(pool, 8 * (packed > 0 ? packed : 1)));
        if (pool && host_error_state() == 0 && c.work && (c.red_out || !(c.constrained && c.reduced))) {
            std::memcpy(c.work, H, 8 * static_cast<size_t>(packed));
            store_family(c, kSlotHessian, kSlotHessianRed, kNlpHessPacked);
        }
        diag_pool_destroy(pool);
    }
    if (C) {
        c.dir[kSlotCovariance] = static_cast<int32_t>(c.end);
        const int64_t se_at = nlp_stream_write_block(file, c.end, C, packed);
        nlp_stream_offset(se_at, 8 * static_cast<int64_t>(n));
        nlp_stream_seek(file, se_at);
        nlp_stream_write(file, se, 8 * static_cast<int64_t>(n));
        c.dir[kSlotStdErrors] = static_cast<int32_t>(se_at);
    }
    nlp_stream_seek(file, 0);
    nlp_stream_write(file, c.dir, kStreamDirectoryBytes);
}

int nlp_final_derivatives(NlpProblem *p, int flag) {
    NlpDerivRequests rq = nlp_job_requests(p);
    nlp_final_derivatives_for(p, flag, &rq);
    return 0;
}

void nlp_final_derivatives_for(NlpProblem *p, int flag, const NlpDerivRequests *rq) {
    void *file = diag_stream(p);
    if (!file) return;
    Call c{p, file, {}};
    for (int32_t &s : c.dir) s = -1;
    nlp_stream_seek(file, 0);
    nlp_stream_write(file, c.dir, kStreamDirectoryBytes);
    if (!rq->need_jacobian && !rq->need_hessian && !rq->need_xprod && !rq->need_covariance) return;

    const int n = p->n;
    const int t = nlp_cov_resolved_type(p, rq);
    bool want_jac = false, want_xprod = false, want_hess = false, want_cov_xprod = false;
    if (flag == 1) {
        want_jac = rq->need_jacobian;
        want_xprod = rq->need_xprod;
        want_hess = rq->need_hessian;
        want_cov_xprod = rq->need_xprod &&
                         (p->least_squares ? (t == 1 || t == 5 || t == 6) : (t == 3 || t == 4 || t == 6));
    } else if (p->technique != kNlpNone) {
        want_jac = rq->need_jacobian && (rq->print_jacobian || rq->emit_jacobian);
        want_xprod = rq->need_xprod && (rq->print_xprod || rq->emit_xprod);
        want_hess = rq->need_hessian && (rq->print_hessian || rq->emit_hessian);
    }
    if (!want_jac && !want_xprod && !want_hess && !want_cov_xprod && t == 0) return;
    // A signal that stopped the run before its end leaves the solution without these
    // matrices and the covariance: each one costs passes over the data.
    if (p->job && nlp_interrupted(p)) return;

    const bool general = p->has_linear || p->has_nonlinear;
    const int a = p->n_active_bounds + p->n_active;
    c.nf = n - a;
    c.reduced = p->conset_mode != kNlpConsetRange && a > 0 && a < n && (!general || p->conset_mode == kNlpConsetDense);
    c.constrained = general && p->conset_mode == kNlpConsetDense;
    c.lagrangian = c.reduced && c.constrained && p->has_nonlinear && (flag == 1 || p->max_violation < p->feas_tol);

    // Working storage: the problem's Hessian array, a pool block for what is missing.
    double *own_hessian = p->hessian;
    const int64_t packed = p->packed_len;
    void *pool = nullptr;
    int64_t pool_bytes = (own_hessian ? 0 : 8 * packed) + (c.constrained && c.reduced ? 8 * packed : 0);
    if (pool_bytes > 0) pool = diag_pool_create(pool_bytes);
    c.work = own_hessian;
    if (!c.work) c.work = static_cast<double *>(nlp_pool_alloc(pool, 8 * packed));
    if (c.constrained && c.reduced) {
        c.red_out = p->hessian2 && p->hessian2 != c.work ? p->hessian2
                                                          : static_cast<double *>(nlp_pool_alloc(pool, 8 * packed));
    }
    if (pool_bytes > 0 && (!pool || host_error_state() != 0)) {
        // Without room only the reduced blocks are dropped; without a full matrix
        // nothing can be computed at all.
        c.reduced = false;
        if (!c.work) {
            diag_pool_destroy(pool);
            return;
        }
    }

    const double saved_phase = p->phase, saved_f = p->f;
    const int saved_linear = p->has_linear, saved_nonlinear = p->has_nonlinear;
    p->phase = flag == 0 ? kNlpPhaseStart : kNlpPhaseFinal;
    if (p->conset_mode != kNlpConsetDense) p->has_linear = p->has_nonlinear = 0;
    p->hessian = c.work;

    if (p->quadratic && want_hess && p->hessian_stream) {
        store_quadratic(c, rq->hess_out_form);
        want_jac = want_xprod = want_hess = want_cov_xprod = false;
    }
    if (want_jac) {
        if (evaluate(p, rq->jacobian_fn, kNlpEvalGradient)) c.dir[kSlotJacobian] = 0;
        else failed(p, kNlpMsgJacobianFailed);
    }
    if (want_xprod) {
        if (evaluate(p, rq->xprod_fn, kNlpEvalHessian)) {
            store_family(c, kSlotXprod, kSlotXprodRed, rq->xprod_out_form);
            if (c.lagrangian) store_lagrangian(c, kSlotXprod, kSlotLagXprod, rq->xprod_out_form);
        } else {
            failed(p, kNlpMsgJacobianFailed);
        }
    }
    if (want_hess) {
        // The end of the run is judged by this Hessian, the covariance's, with the gradient
        // of the result (the difference routines leave one of their own). Where the run's
        // Newton check took it at this point already, that one serves.
        const std::vector<double> g(p->gradient, p->gradient + (flag == 1 ? n : 0));
        const bool at_result = flag == 1 && rq->hess_out_form == kNlpHessPacked && !p->least_squares;
        const bool kept = at_result && nlp_result_hessian_kept(p, c.work);
        if (kept || evaluate(p, saved(p, p->hessian_fn, &NlpJob::saved_hessian_fn), kNlpEvalHessian)) {
            if (at_result && !kept) nlp_result_hessian_keep(p, c.work);
            if (flag == 1 && rq->hess_out_form == kNlpHessPacked)
                p->result_gHg = nlp_result_relative_gradient(p, g.data(), c.work);
            store_family(c, kSlotHessian, kSlotHessianRed, rq->hess_out_form);
            if (c.lagrangian) store_lagrangian(c, kSlotHessian, kSlotLagHessian, rq->hess_out_form);
        } else {
            // Differences that failed part way leave a gradient of their own (zeros where
            // they stopped): the end's judgement looks along the result's.
            if (flag == 1) {
                p->result_gHg = kNumBig;
                std::copy(g.begin(), g.end(), p->gradient);
            }
            failed(p, kNlpMsgHessianFailed);
        }
    }
    if (want_cov_xprod) {
        int mode_before = rq->xprod_mode ? *rq->xprod_mode : 0;
        if (rq->xprod_mode) *rq->xprod_mode = 1;
        bool ok = evaluate(p, rq->xprod_fn, kNlpEvalHessian);
        if (rq->xprod_mode) *rq->xprod_mode = mode_before;
        if (ok) store_family(c, kSlotCovXprod, kSlotCovXprodRed, rq->xprod_out_form);
        else failed(p, kNlpMsgJacobianFailed);
    }

    nlp_stream_seek(file, 0);
    nlp_stream_write(file, c.dir, 4 * 13);
    diag_pool_destroy(pool);
    p->hessian = own_hessian;

    // Matrices a signal cut are no basis for a covariance.
    if (flag == 1 && t != 0 && !(p->job && nlp_interrupted(p))) {
        p->has_linear = saved_linear;
        p->has_nonlinear = saved_nonlinear;
        p->f = saved_f;
        if (p->cov_vector) num_fill_strided(p->cov_vector, 1, n, num_missing);
        nlp_covariance_matrix(p, c.end);
        if (p->conset_mode == kNlpConsetDense && general) nlp_projected_gradient(p, 0, p->proj_gradient);
        else if (c.reduced && p->proj_gradient) nlp_projected_gradient(p, 0, p->gradient);
    }
    p->has_linear = saved_linear;
    p->has_nonlinear = saved_nonlinear;
    p->phase = saved_phase;
    p->f = saved_f;
}
