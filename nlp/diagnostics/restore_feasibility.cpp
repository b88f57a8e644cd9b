// Restoring feasibility at convergence: a Gauss-Newton iteration on one half of the
// sum of squared constraint violations, with a modified Cholesky factor and a growing
// ridge for the direction and a step-doubling search on the sum of squares.
#include "nlp/diagnostics/diag_internal.h"

#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "numeric/numeric.h"

namespace {

// Moves p->x towards a point that meets the bounds, linear rows and nonlinear constraints within
// p->feas_tol. The measuring routine sums the violations and, in mode 1, also fills p->gradient
// and the matrix A; the restoring routine factors A, solves for a direction and tries steps with
// mode 0 calls, which leave both as they were at the base point x0. A failed direction brings a
// larger ridge and at last the negative gradient. After an accepted step a mode 1 call must
// refresh sum, gradient and matrix before the next solve. The entry point is kept and returns if
// nothing was gained.
constexpr double kShrink = 0.9999999999999889;

struct Counted {
    double largest = 0.0, sumsq = 0.0;
    // Kept apart from the sum, because the square of a very small violation can underflow to zero.
    bool any = false;
    void add(double w) {
        largest = std::fmax(largest, w);
        sumsq += w * w;
        any = true;
    }
};

// Gill-Murray modified Cholesky of the packed F in place (L L' = F + E); returns the
// largest amount added to a diagonal element.
double modified_cholesky(int n, double *F, double delta) {
    double gamma = kNumEpsHalf, xi = 0.0;
    for (int i = 0; i < n; ++i) {
        gamma = std::fmax(gamma, std::fabs(F[num_packed_index(i, i)]));
        for (int j = 0; j < i; ++j) xi = std::fmax(xi, std::fabs(F[num_packed_index(i, j)]));
    }
    if (n >= 2) xi /= std::sqrt(static_cast<double>(n) * n - 1.0);
    // Each pivot below is at least theta * theta / beta2, so no off-diagonal element of L exceeds
    // sqrt(beta2) in size. For the rows (1, 2) and (2, 1), gamma is 1 and xi is 2 / sqrt(3), so
    // beta2 is 1.155.
    const double beta2 = std::fmax(gamma, xi);
    double E = 0.0;
    // Column j keeps c_ij until its d_j is known; d holds the pivots meanwhile.
    for (int j = 0; j < n; ++j) {
        for (int i = j + 1; i < n; ++i) {
            double c = F[num_packed_index(i, j)];
            for (int k = 0; k < j; ++k) c -= F[num_packed_index(i, k)] * F[num_packed_index(j, k)] / F[num_packed_index(k, k)];
            F[num_packed_index(i, j)] = c;
        }
        double theta = 0.0;
        for (int i = j + 1; i < n; ++i) theta = std::fmax(theta, std::fabs(F[num_packed_index(i, j)]));
        const double cjj = F[num_packed_index(j, j)];
        // The absolute value turns a negative pivot positive and delta keeps it off zero. In the 2
        // by 2 example, with a small delta, the first pivot is 4 / 1.155 = 3.464, so E becomes
        // 2.464; the second diagonal falls to 1 - 4 / 3.464 = -0.155 and its pivot is 0.155.
        const double d = std::fmax(delta, std::fmax(std::fabs(cjj), theta * theta / beta2));
        E = std::fmax(E, d - cjj);
        F[num_packed_index(j, j)] = d;
        // Diagonals are reduced as soon as a pivot is known, while off-diagonals wait for their
        // own column, so cjj above already carries the terms of all earlier columns.
        for (int i = j + 1; i < n; ++i) F[num_packed_index(i, i)] -= F[num_packed_index(i, j)] * F[num_packed_index(i, j)] / d;
    }
    // From c_ij and d_j to L: L_jj = sqrt(d_j), L_ij = c_ij / sqrt(d_j).
    for (int j = 0; j < n; ++j) {
        double s = std::sqrt(F[num_packed_index(j, j)]);
        for (int i = j + 1; i < n; ++i) F[num_packed_index(i, j)] /= s;
        F[num_packed_index(j, j)] = s;
    }
    return E;
}

// Inner product of d and g that leaves out terms too small to matter, so that they cannot
// underflow. A positive result means that d leads uphill on the squares.
double guarded_slope(int n, const double *d, const double *g) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        double m = std::fmax(std::fabs(d[i]), std::fabs(g[i]));
        if (m < kDiagTiny153) continue;
        // Dividing first tests the size of the product without forming it; the limit on m keeps
        // large elements out of that quotient.
        if (m <= 1.0 && std::fabs(d[i] / kDiagTiny153 * g[i]) < kDiagTiny153) continue;
        s += d[i] * g[i];
    }
    return s;
}

}  // namespace

// Mode 1 overwrites p->gradient and the packed A; in mode 0 A is not touched and may be null. The
// two results are written only when the evaluations succeed, so a caller must look at the return
// code before reading them. The phase is put back on every return.
int nlp_violation_squares(NlpProblem *p, int mode, int *counter, double *largest, double *sumsq, double *A) {
    (void)counter;
    const double saved_phase = p->phase;
    p->phase = mode == 1 ? kNlpPhaseIntervals : kNlpPhaseFdConstraints;
    const int n = p->n;
    const double t = p->feas_tol;
    double *g = p->gradient;
    if (mode == 1) {
        for (int i = 0; i < n; ++i) g[i] = 0.0;
        for (int64_t e = 0; e < p->packed_len; ++e) A[e] = 0.0;
    }
    Counted c;
    if (p->has_bounds)
        for (int j = 0; j < n; ++j) {
            double x = p->x[j], l = p->lower[j], u = p->upper[j];
            // A bound's constraint row is a unit vector, so it adds only to g[j] and to one
            // diagonal element.
            auto count = [&](double w, double r) {
                c.add(w);
                if (mode == 1) {
                    g[j] += r;
                    A[num_packed_index(j, j)] += 1.0;
                }
            };
            if (p->status[j] == kNlpBoundFixed) {
                // The tolerance here is purely relative: with l = 0 any deviation counts.
                if (std::fabs(x - l) > t * std::fabs(l)) count(std::fabs(x - l), x - l);
                continue;
            }
            // With l = 3 and t = 0.01 the allowance is 0.04, so x = 2.9 counts with w = 0.1 and
            // the signed residual -0.1, whose sign makes -g push x up.
            if (l > -kNumBig && x - l < -(std::fabs(l) + 1.0) * t) count(l - x, x - l);
            if (u < kNumBig && u - x < -(std::fabs(u) + 1.0) * t) count(x - u, x - u);
        }
    // Adds r * a to the gradient and a * a' to the lower triangle. The constraints' own second
    // derivatives are left out, so A needs first derivatives only and has no negative curvature
    // apart from rounding.
    auto count_row = [&](double w, double r, const double *a) {
        c.add(w);
        if (mode != 1) return;
        for (int i = 0; i < n; ++i) g[i] += r * a[i];
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) A[num_packed_index(i, j)] += a[i] * a[j];
    };
    if (p->has_linear)
        for (int k = 0; k < p->n_lin; ++k) {
            p->lincon_row_fn(p, k, p->row_buffer);
            double b = p->lin_rhs[k], h = -b;
            for (int i = 0; i < n; ++i) h += p->row_buffer[i] * p->x[i];
            // The first n_lin_eq rows are equalities and count on both sides; the others demand
            // a'x >= b, so only a negative h is a violation.
            double w = k < p->n_lin_eq ? std::fabs(h) : std::fmax(0.0, -h);
            if (w > (std::fabs(b) + 1.0) * t) count_row(w, h, p->row_buffer);
        }
    if (p->has_nonlinear) {
        int r;
        if (p->nlc_fn) {
            r = p->nlc_fn(p);
        } else {
            r = p->objective_fn(p);
            p->eval_what = kNlpEvalValue;
        }
        // By now g and A may already hold the bound and linear parts, so after a failure they are
        // incomplete and must not be used.
        if (r != 0 || p->eval_failed != 0.0) {
            p->phase = saved_phase;
            return kViolationEvalFailed;
        }
        if (mode == 1) {
            // A Jacobian routine saved in the job takes precedence over the problem's own; forward
            // differences serve only when neither exists.
            if (p->job && p->job->saved_nlc_jacobian_fn) r = p->job->saved_nlc_jacobian_fn(p);
            else if (p->nlc_jacobian_fn) r = p->nlc_jacobian_fn(p);
            else r = nlp_fd_constraint_jacobian_forward(p);
            if (r != 0 || p->eval_failed != 0.0) {
                p->phase = saved_phase;
                return kViolationJacobianFailed;
            }
        }
        for (int j = 0; j < p->n_nlc; ++j) {
            double cj = p->nlc_values[j];
            double w = j < p->n_nlc_eq ? std::fabs(cj) : std::fmax(0.0, -cj);
            // The tolerance is absolute here, as there is no right-hand side to scale it. Row j of
            // the Jacobian starts at j * n.
            if (w > t) count_row(w, cj, p->nlc_jacobian + static_cast<int64_t>(j) * n);
        }
    }
    *largest = c.largest;
    *sumsq = c.sumsq;
    p->phase = saved_phase;
    return c.any ? kViolationSome : kViolationNone;
}

int nlp_restore_nonlinear_feasibility(NlpProblem *p, int mode) {
    if (!p->has_nonlinear && !p->has_bounds && !p->has_linear) return kFeasibleReached;
    const int n = p->n;
    const int64_t len = p->packed_len;
    const bool simplex = p->technique == kNlpNmsimp;
    // The problem's own Hessian storage is overwritten here, so its former contents are lost to
    // the caller.
    double *A = simplex ? p->tech_work : p->hessian;
    double *F = simplex ? p->tech_work + len : (p->reduced_hessian ? p->reduced_hessian : p->hessian2);
    // The copy of x at entry: after the matrices in the simplex work array, else at
    // the start of the technique work array (7n doubles at least).
    double *backup = simplex ? p->tech_work + 2 * len : p->tech_work;
    if (!A || !F || !backup) return kFeasibleNoStart;
    std::memcpy(backup, p->x, sizeof(double) * static_cast<size_t>(n));
    const int cap = mode == 1 ? 20 : 10;
    int counter = 0;
    double w0, S;
    int r = nlp_violation_squares(p, 1, &counter, &w0, &S, A);
    auto restore_entry = [&]() { std::memcpy(p->x, backup, sizeof(double) * static_cast<size_t>(n)); };
    if (r < 0) {
        restore_entry();
        return kFeasibleNoStart;
    }
    if (r == kViolationNone) return kFeasibleReached;
    double w = w0;
    double *g = p->gradient, *d = p->direction, *x = p->x, *x0 = p->x0;
    int it = 0;
    for (;;) {
        // A Newton step on the squares from the current point.
        const double S0 = S;
        std::memcpy(x0, x, sizeof(double) * static_cast<size_t>(n));
        bool ridging = true, steepest = false;
        double mu = 0.0;
        bool accepted = false, progress = true;
        while (!accepted) {
            double v;
            if (!steepest) {
                // The factorization destroys F, so each ridge starts again from the untouched A.
                std::memcpy(F, A, sizeof(double) * static_cast<size_t>(len));
                if (mu > 0)
                    for (int i = 0; i < n; ++i) F[num_packed_index(i, i)] += mu;
                double E = modified_cholesky(n, F, p->hess_sing_tol);
                double eff = std::fmax(E, mu);
                for (int i = 0; i < n; ++i) d[i] = -g[i];
                if (nlp_chol_solve(p, kNlpFactorLlt, n, F, d) != 0) {
                    steepest = true;
                    ridging = false;
                    continue;
                }
                double slope = guarded_slope(n, d, g);
                v = num_norm2(n, 1, d);
                if (v <= kNumMinNormal) {
                    progress = false;
                    break;
                }
                if (slope > 0) {
                    if (!ridging) {
                        progress = false;
                        break;
                    }
                    // The ridge grows from whatever the last factorization really needed: 0 leads
                    // to 1e-4, then 4e-4, and 0.5 leads to 2.
                    mu = eff == 0.0 ? 1e-4 : 4.0 * eff;
                    // Written as a negated test so that a NaN also ends the ridge.
                    if (!(mu < 1.7976931348623157e298)) {
                        steepest = true;
                        ridging = false;
                    }
                    continue;
                }
                (void)eff;
                // Remembers the factor's own addition even if no ridge was asked for, so that a
                // failed search continues from four times that amount.
                mu = eff;
            } else {
                for (int i = 0; i < n; ++i) d[i] = -g[i];
                double slope = guarded_slope(n, d, g);
                v = num_norm2(n, 1, d);
                if (v <= kNumMinNormal || slope > 0) {
                    progress = false;
                    break;
                }
            }
            // A step longer than ten times max(1, |x|) is cut to length 10; tmin, the
            // smallest step that still moves some x_i by a relative rounding unit, bounds
            // the search below.
            if (v / 10.0 > std::fmax(1.0, num_norm2(n, 1, x)))
                for (int i = 0; i < n; ++i) d[i] /= v / 10.0;
            // Stays negative if no element of d is large enough to count; both searches are then
            // skipped and the direction is treated as failed.
            double tmin = -1.0;
            for (int i = 0; i < n; ++i) {
                double ad = std::fabs(d[i]);
                if (ad > std::fmax(kDiagTiny154, kDiagTiny154 * kNlpRelEps14 * std::fabs(x0[i]))) {
                    double q = kNlpRelEps14 * std::fabs(x0[i]) / ad;
                    if (tmin < 0 || q < tmin) tmin = q;
                }
            }
            bool found = false;
            if (tmin >= 0) {
                // An expanding search while the squares keep shrinking, else a
                // contracting one down to that smallest move.
                double s = 1.0, best = 0.0, Sbest = S0, largest, sum;
                for (;;) {
                    for (int i = 0; i < n; ++i) x[i] = x0[i] + s * d[i];
                    int q = nlp_violation_squares(p, 0, &counter, &largest, &sum, nullptr);
                    if (q == kViolationNone) return kFeasibleReached;
                    // The return code is tested first because sum is not set after a failed
                    // evaluation. kShrink asks for a relative drop of about 1.1e-14, so rounding
                    // noise does not pass as progress.
                    if (q > 0 && sum < Sbest * kShrink) {
                        best = s;
                        Sbest = sum;
                        s *= 2.0;
                        continue;
                    }
                    break;
                }
                if (best > 0) {
                    // x still holds the step that failed. If S0 = 8 and the steps 1, 2 and 4 give
                    // 5, 3 and 4, best is 2 and x must be rebuilt there.
                    for (int i = 0; i < n; ++i) x[i] = x0[i] + best * d[i];
                    found = true;
                } else {
                    for (s = 0.5;; s *= 0.1) {
                        for (int i = 0; i < n; ++i) x[i] = x0[i] + s * d[i];
                        int q = nlp_violation_squares(p, 0, &counter, &largest, &sum, nullptr);
                        if (q == kViolationNone) return kFeasibleReached;
                        if (q > 0 && sum < kShrink * S0) {
                            found = true;
                            break;
                        }
                        // Tested after the trial, so the steps 0.5, 0.05, 0.005 and so on include
                        // one at or below tmin before the search gives up.
                        if (!(s > tmin)) break;
                    }
                }
            }
            if (found) {
                accepted = true;
                break;
            }
            // No step along this direction: more ridge, then the steepest descent.
            if (ridging) {
                mu = mu == 0.0 ? 1e-4 : 4.0 * mu;
                if (!(mu < 1.7976931348623157e298)) {
                    steepest = true;
                    ridging = false;
                }
                continue;
            }
            progress = false;
            break;
        }
        if (!progress) {
            // No direction reduces the squares: the best point so far, or the entry.
            std::memcpy(x, x0, sizeof(double) * static_cast<size_t>(n));
            // Steps are accepted on the sum of squares, but the outcome is judged by the largest
            // single violation, which may have grown meanwhile; in that case the entry point is
            // put back.
            if (w0 > w) return kFeasibleCloser;
            restore_entry();
            return kFeasibleNoDirection;
        }
        // The step is taken: the squares and their derivatives at the new point.
        it += 1;
        double largest;
        int q = nlp_violation_squares(p, 1, &counter, &largest, &S, A);
        if (q < 0) {
            std::memcpy(x, x0, sizeof(double) * static_cast<size_t>(n));
            if (nlp_violation_squares(p, 1, &counter, &largest, &S, A) == kViolationNone) return kFeasibleCloser;
            restore_entry();
            return kFeasibleStalled;
        }
        w = largest;
        if (q == kViolationNone) return kFeasibleReached;
        // The count is raised before this test, so up to cap + 1 steps are taken: 21 in mode 1,
        // otherwise 11.
        if (it > cap) {
            if (w0 > w) return kFeasibleCloser;
            restore_entry();
            return kFeasibleStalled;
        }
    }
}
