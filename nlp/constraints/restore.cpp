// Puts x back onto the constraints of the working set: the range-space point that meets
// the active rows and the held bounds exactly, plus the minimiser of a quadratic model
// on the null space (the nearest point for t = 2, g = -2x).
#include <cmath>

#include "nlp/constraints/constraints_internal.h"
#include "nlp/linalg/nlp_linalg.h"

using namespace ws;

// Scratch lives in tech_work (u, model gradient, product work) and p->work, so that x is
// written only once the new point is complete: a failed solve leaves it as it was.
int nlp_restore_active_constraints(NlpProblem *p, int skip_multipliers, int keep, double t,
                                   const double *g, const double *H, double *out) {
    // Without H the model's curvature is the scalar t, which divides the solution below; a
    // non-finite or nearly zero value is refused before anything changes.
    if (!H && (!std::isfinite(t) || std::fabs(t) < p->hess_sing_tol)) return kRestoreBadScale;
    check_dense(p);
    // Unless the caller keeps its working set, a new one is built from the current x. This happens
    // before any solve, so a later failure leaves the new set in place.
    if (!keep) {
        nlp_check_feasibility(p, 1, 0, 0);
        nlp_init_working_set(p, 0, 0, 0, nullptr, nullptr, nullptr);
    }
    const int n = p->n, n_act = p->n_active, n_fix = p->n_active_bounds;
    const int n_free = n - n_fix, n_red = n_free - n_act;
    const bool constrained = p->has_bounds || p->has_linear;
    double *u = p->tech_work, *w = p->tech_work + n, *scratch = p->tech_work + 2 * n;
    double *d = p->direction, *y = p->work;
    auto held = [&](int j) { return p->status[j] > 0 ? p->lower[j] : p->upper[j]; };

    for (int i = 0; i < n; ++i) u[i] = 0.0;
    if (n_act > 0) {
        double *rho = scratch;
        for (int i = 0; i < n_act; ++i) {
            int r = p->working_set[i];
            // Held bounds contribute known amounts, which move to the right-hand side:
            // coefficients 1 and 2, right side 5 and the second parameter held at 1 leave 3 for
            // the first.
            rho[i] = p->lin_rhs[r];
            if (n_fix > 0) {
                const double *a = fetch_row(p, r);
                for (int q = n_free; q < n; ++q) {
                    int j = p->free_index[q];
                    rho[i] -= a[j] * held(j);
                }
            }
        }
        if (n_act == 1) {
            double t0 = p->active_factor[0];
            if (std::fabs(t0) <= kNumMinNormal) inconsistent();
            y[0] = rho[0] / t0;
        } else if (nlp_active_factor_solve(1, n_act, kNumMinNormal, p->active_factor, rho, y) != 0) {
            inconsistent();
        }
        for (int i = 0; i < n_free; ++i) {
            double s = 0.0;
            // The basis columns from n_red on span the range space of the active rows; the first
            // n_red span their null space. This sum therefore meets the active rows, and adding
            // null-space columns cannot disturb them.
            for (int k = 0; k < n_act; ++k) s += Z(p, i, n_red + k) * y[k];
            u[i] = s;
        }
        if (n_red == 0) {
            for (int i = 0; i < n; ++i) d[i] = u[i];
        } else {
            // Forms the model gradient on the free parameters at u, then projects its negative
            // onto the null space as the right-hand side for the reduced system.
            if (H) nlp_packed_symv(n_free, p->free_index, H, u, w);
            else
                for (int i = 0; i < n_free; ++i) w[i] = t * u[i];
            if (g)
                for (int i = 0; i < n_free; ++i) w[i] += g[p->free_index[i]];
            for (int k = 0; k < n_red; ++k) {
                double s = 0.0;
                for (int i = 0; i < n_free; ++i) s += Z(p, i, k) * w[i];
                d[k] = -s;
            }
        }
    } else if (n_free > 0) {
        // Without active general rows u is zero, and the right-hand side is just -g, or zero when
        // there is no g.
        if (g) {
            if (constrained)
                for (int i = 0; i < n_free; ++i) d[i] = -g[p->free_index[i]];
            else
                for (int i = 0; i < n; ++i) d[i] = -g[i];
        } else {
            for (int i = 0; i < n; ++i) d[i] = 0.0;
        }
    }
    if (n_red > 0) {
        if (H) {
            p->ridge = 0.0;
            // Kept as a lambda because the factorization works in place in out: if the plain one
            // fails, the reduced matrix must be built again for the pivoted one.
            auto reduce = [&]() {
                if (!constrained) {
                    for (long i = 0; i < num_packed_index(n, 0); ++i) out[i] = H[i];
                } else if (n_act == 0) {
                    nlp_free_submatrix(0, n, n_free, p->free_index, H, out, scratch, y);
                } else {
                    nlp_reduced_hessian_z(0, n, n_free, n_red, n, p->free_index, H, p->null_basis, out,
                                          scratch, nullptr);
                }
            };
            reduce();
            double logdet;
            int m = n_red;
            bool pivoted = false;
            if (nlp_chol_factor(p, kNlpFactorLlt, n_red, p->hess_sing_tol, &logdet, out, out) != 0) {
                reduce();
                int r = nlp_chol_factor(p, kNlpFactorPivoted, n_red, p->hess_sing_tol, &logdet, out, out);
                // A positive r limits the solve to the leading r - 1 pivots: r = 3 with n_red = 5
                // solves for two components and sets the other three to zero. The right-hand side
                // is permuted first and the solution permuted back.
                if (r > 0) m = r - 1;
                pivoted = true;
                nlp_vec_permute(0, n_red, p->pivot_order, d);
            }
            if (nlp_chol_solve(p, kNlpFactorLlt, m, out, d) != 0) return kRestoreSolveFailed;
            for (int k = m; k < n_red; ++k) d[k] = 0.0;
            if (pivoted) nlp_vec_permute(1, n_red, p->pivot_order, d);
        } else {
            // For the nearest point to (3,1) on x0 + x1 = 2, u is (1,1) and the null-space part
            // comes to (1,-1), giving (2,0).
            for (int k = 0; k < n_red; ++k) d[k] /= t;
        }
    }
    if (n_act > 0 && n_red > 0) {
        // The coefficients move to y because d is overwritten with the full sum while they are
        // still being read.
        for (int k = 0; k < n_red; ++k) y[k] = d[k];
        for (int i = 0; i < n_free; ++i) {
            double s = u[i];
            for (int k = 0; k < n_red; ++k) s += Z(p, i, k) * y[k];
            d[i] = s;
        }
    }
    for (int i = 0; i < n_free; ++i) p->x[p->free_index[i]] = d[i];
    // Held parameters are set to the bound value itself, which removes any difference within the
    // activity tolerance.
    for (int i = n_free; i < n; ++i) p->x[p->free_index[i]] = held(p->free_index[i]);
    if (skip_multipliers || !p->has_linear) return kRestoreDone;
    if (p->n_active + p->n_active_bounds > 0 && (H || g)) {
        // The scratch area is free again here. The gradient is taken at the restored x, so the
        // multipliers belong to the new point.
        double *G = scratch;
        if (H) nlp_packed_symv(n, nullptr, H, p->x, G);
        else
            for (int i = 0; i < n; ++i) G[i] = 0.0;
        if (g)
            for (int i = 0; i < n; ++i) G[i] += g[i];
        nlp_ws_multipliers(p, 0, G, p->multipliers);
    } else {
        // With nothing active, or neither H nor g given, the old multipliers are cleared so that
        // none from an earlier point remain.
        for (int i = 0; i < n; ++i) p->multipliers[i] = 0.0;
    }
    return kRestoreDone;
}
