// Forward-difference Jacobian of the nonlinear constraints, for problems whose
// constraints have no derivative callback.
#include <cmath>
#include <cstring>

#include "nlp/core/nlp_fdiff.h"
#include "nlp/core/nlp_fdiff_internal.h"

namespace {

// Differences function values one parameter at a time to get first derivatives. One routine fills
// nlc_jacobian from the nonlinear constraints, whose values come from nlc_fn or, without one, from
// objective_fn. The other differences the residuals and adds each column into the gradient and the
// crossproduct Hessian. Both first move x away from a bound the step would cross, and halve a step
// whose evaluation fails until it works, is too small or a stop is asked for. They probe in p->x
// itself, so x, f and phase are put back at the end.
bool constraints_at(NlpProblem *p) {
    return nlp_call(p, p->nlc_fn ? p->nlc_fn : p->objective_fn, kNlpEvalValue);
}

}  // namespace

int nlp_fd_constraint_jacobian_forward(NlpProblem *p) {
    const int n = p->n, k = p->n_nlc;
    p->nlc_jac_calls += 1;
    const double phase = p->phase, f_entry = p->f;
    p->phase = kNlpPhaseFdConstraints;
    const double eta = nlp_fd_relative_step(p->cdigits);
    const bool per_param = (p->fdint == kNlpFdintConstraints || p->fdint == kNlpFdintAll) && p->fd_steps;
    auto step_of = [&](int i) { return per_param ? nlp_fd_interval_step(p, i, false) : eta; };
    std::memcpy(p->work, p->x, sizeof(double) * static_cast<size_t>(n));
    if (p->has_bounds) {
        for (int i = 0; i < n; ++i) {
            if (p->status && p->status[i] == kNlpBoundFixed) continue;
            double t = nlp_fd_step_scale(p, i, p->x[i]) * step_of(i);
            // The base moves so that the probe lands on the bound: with x and upper both 1 and t =
            // 0.01, the base becomes 0.99 and the probe 1. p->work keeps the x to return to.
            if (t > 0.0 && p->x[i] + t > p->upper[i]) p->x[i] = p->upper[i] - t;
            else if (t < 0.0 && p->x[i] + t < p->lower[i]) p->x[i] = p->lower[i] - t;
        }
    }
    // Every return after the shift goes through here. x goes back before the constraints are
    // called, so that nlc_values belong to the caller's x again; if that call fails, its code
    // replaces the result. f is reset because the call may have been to objective_fn.
    auto finish = [&](int result) {
        std::memcpy(p->x, p->work, sizeof(double) * static_cast<size_t>(n));
        if (result != kFdBaseFailed && !constraints_at(p)) result = kFdEndFailed;
        p->f = f_entry;
        p->phase = static_cast<double>(static_cast<int>(phase));
        return result;
    };
    if (!constraints_at(p)) return finish(kFdBaseFailed);
    double *J = p->nlc_jacobian;
    // Each element starts as its constraint's base value, which saves a separate copy. The
    // quotient overwrites it, so a column can be differenced only once.
    for (int j = 0; j < k; ++j)
        for (int i = 0; i < n; ++i) J[static_cast<long>(j) * n + i] = p->nlc_values[j];
    for (int i = 0; i < n; ++i) {
        const double saved = p->x[i];
        double h = nlp_fd_absolute_step(p, i, saved, step_of(i));
        bool ok;
        for (;;) {
            p->x[i] = saved + h;
            ok = constraints_at(p);
            if (ok || !(h > nlp_fd_smallest_step(p, i, saved)) || nlp_fd_stopped(p)) break;
            h *= 0.5;
        }
        p->x[i] = saved;
        if (!ok && nlp_fd_stopped(p)) return finish(kFdStopped);
        // No step works for this parameter: its column and the later ones would hold
        // constraint values, so the Jacobian is reported as failed.
        if (!ok) return finish(kFdNoStep);
        for (int j = 0; j < k; ++j) {
            double &e = J[static_cast<long>(j) * n + i];
            e = (p->nlc_values[j] - e) / h;
        }
    }
    return finish(0);
}

int nlp_fd_jacobian_forward(NlpProblem *p) {
    if (p->plain_objective) host_abort(9999, 0);
    const int n = p->n, m = p->m;
    p->hess_calls += 1;
    const double phase = p->phase, f_entry = p->f;
    p->phase = kNlpPhaseFdValues;
    const double eta = nlp_fd_relative_step(p->fdigits);
    const int storage = p->least_squares || !p->job ? p->hess_storage : p->job->diag_storage[1];
    const bool diag = storage == kNlpHessDiagonal;
    double *r0 = p->fd_work, *r = p->residuals, *g = p->gradient, *H = p->hessian;
    bool moved = nlp_fd_shift(p, false, false, eta);
    int result = kFdDone;
    // Without a shift the residuals on entry must already belong to x; after one they are
    // evaluated again at the moved base.
    if (moved && !nlp_call(p, p->objective_fn, kNlpEvalValue)) {
        result = nlp_fd_unshift(p, kFdShiftedBaseFailed);
    } else {
        std::memcpy(r0, r, sizeof(double) * static_cast<size_t>(m));
        for (int i = 0; i < n; ++i) g[i] = 0.0;
        const long hlen = diag ? n : p->packed_len;
        for (long i = 0; i < hlen; ++i) H[i] = 0.0;
        for (int i = 0; i < n && result == 0; ++i) {
            const double saved = p->x[i];
            double h = nlp_fd_absolute_step(p, i, saved, nlp_fd_param_step(p, i, false, eta));
            bool ok;
            for (;;) {
                p->x[i] = saved + h;
                ok = nlp_call(p, p->objective_fn, kNlpEvalValue);
                p->x[i] = saved;
                if (ok || !(h > nlp_fd_smallest_step(p, i, saved)) || nlp_fd_stopped(p)) break;
                h *= 0.5;
            }
            if (!ok) {
                result = nlp_fd_stopped(p) ? kFdStopped : kFdNoStep;
                break;
            }
            for (int j = 0; j < m; ++j) {
                const double J = (r[j] - r0[j]) / h;
                // r is reused to hold column i until the next probe refills it; r0 keeps the base
                // residuals for the later columns.
                r[j] = J;
                double c = J;
                // Least squares adds J * r0, the gradient of half the sum of squares. With
                // form_flags[1] J takes the sign of r0, as for a sum of absolute values; otherwise
                // the terms just add. J = 2 and r0 = -3 give -6, -2 and 2.
                if (p->least_squares) c = J * r0[j];
                else if (p->form_flags[1]) c = r0[j] > 0.0 ? J : (r0[j] < 0.0 ? -J : 0.0);
                if (nlp_fd_guarded_add(&g[i], c) != kFdSumAdded) {
                    result = kFdOverflow;
                    break;
                }
            }
            if (result != 0) break;
            nlp_rows_write(p, 0, i, 1, r);
            if (diag) {
                for (int j = 0; j < m; ++j)
                    if (nlp_fd_accumulate_product(&H[i], r[j], r[j]) != kFdSumAdded) {
                        result = kFdCrossproductOverflow;
                        break;
                    }
            } else if (nlp_rows_scan(p, i, r0, r, H + static_cast<long>(i) * (i + 1) / 2) != 0) {
                result = kFdCrossproductOverflow;
            }
        }
        // After a shift the evaluation at x has refreshed the terms; else r0 goes back.
        if (moved) result = nlp_fd_unshift(p, result);
        else std::memcpy(r, r0, sizeof(double) * static_cast<size_t>(m));
    }
    // The probes overwrote f. After a nonzero result the gradient and Hessian may hold partial
    // sums.
    p->f = f_entry;
    p->phase = static_cast<double>(static_cast<int>(phase));
    return result;
}
