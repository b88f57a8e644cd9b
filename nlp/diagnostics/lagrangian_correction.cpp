// Second-order terms of the active nonlinear constraints added to a packed matrix:
// the multiplier-weighted change of each constraint gradient over a forward step per
// parameter, with the base Jacobian and gradient parked in the work stream meanwhile.
#include "nlp/diagnostics/diag_internal.h"

#include "nlp/core/nlp_core.h"
#include "numeric/numeric.h"

namespace {

// Saved job callbacks take precedence over the problem's own; with no Jacobian callback at all,
// forward differences fill in. The objective runs first, and its failure skips the Jacobian.
bool evaluate(NlpProblem *p) {
    NlpEvalFn obj = p->job && p->job->saved_objective_fn ? p->job->saved_objective_fn : p->objective_fn;
    if (!nlp_call(p, obj, kNlpEvalValue)) return false;
    int r;
    if (p->job && p->job->saved_nlc_jacobian_fn) r = p->job->saved_nlc_jacobian_fn(p);
    else if (p->nlc_jacobian_fn) r = p->nlc_jacobian_fn(p);
    else r = nlp_fd_constraint_jacobian_forward(p);
    // A callback can return 0 and still mark failure through eval_failed, so both are tested.
    return r == 0 && p->eval_failed == 0.0;
}

}  // namespace

// Subtracts lambda times the differenced constraint gradients from packed M in place. The stream
// from scratch on is overwritten with 8 * (nn * n + n) bytes, so scratch must lie past every block
// to be kept; store_lagrangian passes its current end and later writes the result over it. p->work
// and p->step_vec are overwritten too.
int nlp_lagrangian_correction(NlpProblem *p, double *M, int64_t scratch) {
    const double saved_phase = p->phase;
    p->phase = kNlpPhaseIntervals;
    int active = 0;
    for (int j = 0; j < p->n_active; ++j)
        if (p->working_set[j] >= p->n_lin) ++active;
    p->n_active_nlc = active;
    if (active == 0) {
        p->phase = saved_phase;
        // With no nonlinear constraint in the working set the correction is zero, so M stays
        // untouched and this counts as success.
        return kLagrangianAdded;
    }
    void *file = diag_stream(p);
    const int n = p->n, nn = p->n_nlc;
    const double s_all = nlp_fd_relative_step(p->cdigits > 0 ? p->cdigits : 0.0);
    const bool per_param = (p->fdint == kNlpFdintConstraints || p->fdint == kNlpFdintAll) && p->fd_steps;
    auto step_of = [&](int j) { return per_param ? nlp_fd_interval_step(p, j, false) : s_all; };
    const double saved_f = p->f;
    double *xs = p->work;
    std::memcpy(xs, p->x, sizeof(double) * static_cast<size_t>(n));
    if (p->has_bounds)
        for (int j = 0; j < n; ++j) {
            if (p->status[j] == kNlpBoundFixed) continue;
            double h = nlp_fd_step_scale(p, j, p->x[j]) * step_of(j);
            // Moves the base point down so that the forward step ends on the upper bound: upper 1,
            // x 0.95 and h 0.1 give x 0.9.
            if (p->upper[j] < kNumBig && p->x[j] + h > p->upper[j]) p->x[j] = p->upper[j] - h;
        }
    bool stored = false;
    if (evaluate(p)) {
        nlp_stream_seek(file, scratch);
        nlp_stream_write(file, p->nlc_jacobian, 8 * static_cast<int64_t>(nn) * n);
        nlp_stream_write(file, p->gradient, 8 * static_cast<int64_t>(n));
        stored = true;
        double *row = p->step_vec;
        for (int j = 0; j < n; ++j) {
            const double xj = p->x[j];
            double h = nlp_fd_absolute_step(p, j, xj, step_of(j));
            const double floor = nlp_fd_smallest_step(p, j, xj);
            bool ok = false;
            for (;;) {
                p->x[j] = xj + h;
                if (evaluate(p)) {
                    ok = true;
                    break;
                }
                // A failed evaluation is retried with half the step until it reaches the floor or
                // the run is interrupted.
                h *= 0.5;
                if (!(h > floor) || (p->job && nlp_interrupted(p))) break;
            }
            p->x[j] = xj;
            if (!ok) break;
            nlp_stream_seek(file, scratch);
            for (int k = 0; k < nn; ++k) {
                // Read before the active test, since skipping an inactive row's read would
                // misalign all later rows.
                nlp_stream_read(file, row, 8 * static_cast<int64_t>(n));
                int pos = -1;
                for (int q = 0; q < p->n_active; ++q)
                    if (p->working_set[q] == k + p->n_lin) pos = q;
                if (pos < 0) continue;
                // Multipliers of active bounds come first: with two of them, working-set position
                // 1 uses multipliers[3].
                const double lambda = p->multipliers[pos + p->n_active_bounds];
                if (!std::isfinite(lambda) || lambda == 0.0) continue;
                const double *now = p->nlc_jacobian + static_cast<int64_t>(k) * n;
                for (int m = 0; m < n; ++m) {
                    double dm = now[m] - row[m];
                    // An off-diagonal element is reached twice, from step j and from step m, so
                    // each adds half. With lambda 2, dm 0.03 and h 0.01, the diagonal drops by 6,
                    // an off-diagonal by 3 per visit.
                    if (m == j) M[num_packed_sym_index(j, j)] -= lambda * dm / h;
                    else M[num_packed_sym_index(j, m)] -= lambda * dm / (2.0 * h);
                }
            }
        }
    }
    std::memcpy(p->x, xs, sizeof(double) * static_cast<size_t>(n));
    p->phase = kNlpPhaseRunning;
    if (!evaluate(p)) {
        p->phase = saved_phase;
        return kLagrangianEvalFailed;
    }
    if (stored) {
        // Read back in the order written, Jacobian then gradient, after the evaluation above has
        // overwritten both arrays.
        nlp_stream_seek(file, scratch);
        nlp_stream_read(file, p->nlc_jacobian, 8 * static_cast<int64_t>(nn) * n);
        nlp_stream_read(file, p->gradient, 8 * static_cast<int64_t>(n));
    }
    p->f = saved_f;
    p->phase = std::trunc(saved_phase);
    return kLagrangianAdded;
}
