// Working-set changes of the second working set after a step: the constraints the step
// reached become active, and an active constraint whose multiplier has the wrong sign is
// released (with the deferred constraints offered again while that brings one back).
#include <cmath>

#include "nlp/constraints/range_internal.h"

int nlp_activeset_reoffer_deferred(NlpProblem *p, double *hessian_factor) {
    int changed = 0;
    const int n = p->n;
    if (p->n_dependent_bounds > 0) {
        const int nf = n - p->n_active_bounds;
        for (int j = 0; j < n; ++j) {
            if (p->status[j] == 0 || ws::find(p->free_index, 0, nf, j) < 0) continue;
            if (nlp_activeset_add_constraint(p, 0, p->status[j], j, 0.0, hessian_factor) == 0) {
                p->n_dependent_bounds--;
                changed = 1;
            }
        }
    }
    // Each deferred row leaves the list before it is offered, so a refusal appends it
    // behind the others without needing a slot beyond the list: one pass keeps the
    // refused rows in their order and the list within its capacity.
    for (int count = p->n_dependent; count > 0; --count) {
        int *w = p->working_set;
        const int na = p->n_active, r = w[na];
        for (int k = na; k < na + p->n_dependent - 1; ++k) w[k] = w[k + 1];
        p->n_dependent--;
        if (nlp_activeset_add_constraint(p, 0, 0, r, 0.0, hessian_factor) == 0) changed = 1;
    }
    return changed;
}

int nlp_activeset_add_new_actives(NlpProblem *p, double step, double *hessian_factor) {
    if (!p->has_bounds && !p->has_linear) return 0;
    const int na0 = p->n_active, nb0 = p->n_active_bounds, n = p->n;
    const double tol = ws::tol_of(p);
    int count = 0;
    double s = step;
    if (p->has_bounds) {
        for (int j = 0; j < n; ++j) {
            if (p->status[j] != 0) continue;
            const double x = p->x[j], l = p->lower[j], u = p->upper[j];
            int st = 0;
            if (ws::has_lo(l) && std::fabs(x - l) <= (std::fabs(l) + 1.0) * tol) st = 1;
            if (ws::has_hi(u) && std::fabs(u - x) <= (std::fabs(u) + 1.0) * tol) st = -1;
            if (st != 0 && nlp_activeset_add_constraint(p, 0, st, j, s, hessian_factor) == 0) {
                count++;
                s = 0.0;
            }
        }
    }
    if (p->has_linear) {
        for (int i = 0; i < p->n_lin; ++i) {
            if (ws::find(p->working_set, 0, p->n_active + p->n_dependent, i) >= 0) continue;
            const double b = p->lin_rhs[i];
            const double r = ws::residual(p, i, p->x);
            if (std::fabs(r) <= ws::row_band(tol, b) &&
                nlp_activeset_add_constraint(p, 0, 0, i, s, hessian_factor) == 0) {
                count++;
                s = 0.0;
            }
        }
    }
    const int grown = (p->n_active_bounds > nb0 ? p->n_active_bounds - nb0 : 0) + (p->n_active > na0 ? p->n_active - na0 : 0);
    p->ws_changes = grown;
    if (count != grown) ws::inconsistent();
    return count != 0;
}

namespace {

double release_threshold(const NlpProblem *p) {
    if (nlp_is_missing_or_inf(p->release_tol)) return std::sqrt(static_cast<double>(p->n)) * 1e-8;
    return std::fmax(1e-12, p->release_tol);
}

}  // namespace

int nlp_activeset_drop_by_multiplier(NlpProblem *p, double step, double *hessian_factor) {
    const int n = p->n;
    const int total0 = p->n_active + p->n_active_bounds;
    p->last_released = 0;
    if (total0 == 0) return 0;
    const double rtol = release_threshold(p);
    double s = step;
    for (;;) {
        const int na = p->n_active, nab = p->n_active_bounds, nf = n - nab;
        double best = 0.0;
        int kind = 0, index = -1;
        if (na > 0) {
            nlp_lagrange_multipliers(p, 0, p->gradient, p->multipliers);
            for (int j = 0; j < nab + na; ++j) {
                if (j < nab) {
                    const int v = p->free_index[nf + j];
                    if (p->status[v] == kNlpBoundFixed) continue;
                    if (p->multipliers[j] < best) {
                        best = p->multipliers[j];
                        kind = p->status[v];
                        index = v;
                    }
                } else {
                    const int pos = j - nab;
                    if (p->working_set[pos] < p->n_lin_eq) continue;
                    if (p->multipliers[j] < best) {
                        best = p->multipliers[j];
                        kind = 0;
                        index = pos;
                    }
                }
            }
        } else {
            for (int j = 0; j < n; ++j) {
                const int st = p->status[j];
                if (st == 0 || st == kNlpBoundFixed) continue;
                // A deferred bound has its status but its variable is still free: there is
                // nothing to release.
                if (ws::find(p->free_index, nf, n, j) < 0) continue;
                const double m = st * p->gradient[j];
                if (m < best) {
                    best = m;
                    kind = st;
                    index = j;
                }
            }
        }
        if (index < 0 || best >= -rtol) break;
        const int before = na + nab;
        nlp_activeset_remove_constraint(p, kind, index, s, hessian_factor);
        // A bound whose variable cannot rejoin the factor stays; nothing else to try.
        if (p->n_active + p->n_active_bounds == before) break;
        s = 0.0;
        if (p->n_dependent == 0 && p->n_dependent_bounds == 0) break;
        if (!nlp_activeset_reoffer_deferred(p, hessian_factor)) break;
    }
    const int total = p->n_active + p->n_active_bounds;
    if (total < total0) {
        p->last_released = total0 - total;
        p->ws_changes = -1 - p->ws_changes;
        return 1;
    }
    return 0;
}
