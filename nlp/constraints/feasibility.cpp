// Feasibility of the current point against bounds, linear and nonlinear constraints,
// with the active lists it implies, and the placement of parameters on their bounds.
#include <cmath>

#include "nlp/constraints/constraints_internal.h"

using namespace ws;

int nlp_check_feasibility(NlpProblem *p, int set_lists, int with_nonlinear, int exponent) {
    if (!p->has_bounds && !p->has_linear && !p->has_nonlinear) return 0;
    const int n = p->n;
    const double tol = tol_at(p->feas_tol, exponent);
    const double *x = p->x;
    int v = 0, nb = 0, j = 0, m = 0;
    double w = 0.0;

    if (p->has_bounds) {
        for (int i = 0; i < n; ++i) {
            const double l = p->lower[i], u = p->upper[i], xi = x[i];
            // Coincident bounds fix the parameter; crossed ones are no bounds to sit on and
            // are tested as they are, so that they show as violated.
            const double fb = (std::fabs(l) + 1.0) * p->feas_tol;
            if (set_lists && has_lo(l) && has_hi(u) && u <= l + fb && u >= l - fb) p->status[i] = kNlpBoundFixed;
            if (p->status[i] == kNlpBoundFixed) {
                double d = std::fabs(xi - l);
                w = std::fmax(w, d);
                if (d > (std::fabs(l) + 1.0) * tol) ++v;
                if (set_lists) ++nb;
                continue;
            }
            if (set_lists) p->status[i] = kNlpBoundFree;
            if (has_lo(l)) {
                double t = (std::fabs(l) + 1.0) * tol, r = xi - l;
                w = std::fmax(w, -r);
                if (r < -t) ++v;
                if (set_lists && r <= t) p->status[i] = kNlpBoundLower;
            }
            if (has_hi(u)) {
                double t = (std::fabs(u) + 1.0) * tol, r = u - xi;
                w = std::fmax(w, -r);
                if (r < -t) ++v;
                if (set_lists && r <= t) p->status[i] = kNlpBoundUpper;
            }
            if (set_lists && p->status[i] != kNlpBoundFree) ++nb;
        }
    }
    if (set_lists) p->n_active_bounds = p->has_bounds ? nb : 0;

    const bool nlc = with_nonlinear && p->has_nonlinear;
    // The list has room for max(n, n_con) entries; a set-up that counted fewer is caught
    // before a write past it.
    const int cap = ws_capacity(p);
    auto list = [&](int k) {
        if (set_lists) {
            if (j >= cap) inconsistent();
            p->working_set[j] = k;
        }
        ++j;
    };
    if (p->has_linear) {
        for (int k = 0; k < p->n_lin_eq; ++k) {
            double r = residual(p, k, x);
            w = std::fmax(w, std::fabs(r));
            if (std::fabs(r) > (1.0 + std::fabs(p->lin_rhs[k])) * tol) ++v;
            list(k);
        }
    }
    if (nlc) {
        for (int k = 0; k < p->n_nlc_eq; ++k) {
            double c = p->nlc_values[k];
            w = std::fmax(w, std::fabs(c));
            if (std::fabs(c) > tol) ++v;
            list(p->n_lin + k);
            ++m;
        }
    }
    if (p->has_linear) {
        for (int k = p->n_lin_eq; k < p->n_lin; ++k) {
            double r = residual(p, k, x);
            w = std::fmax(w, -r);
            double t = (1.0 + std::fabs(p->lin_rhs[k])) * tol;
            if (r <= t) {
                list(k);
                if (r < -t) ++v;
            }
        }
    }
    if (nlc) {
        for (int k = p->n_nlc_eq; k < p->n_nlc; ++k) {
            double c = p->nlc_values[k];
            w = std::fmax(w, -c);
            if (c <= tol) {
                list(p->n_lin + k);
                ++m;
                if (c < -tol) ++v;
            }
        }
    }
    if (set_lists) {
        p->n_active = j;
        p->n_active_nlc = m;
        p->max_violation = w;
    }
    return v > 0 ? -1 : 0;
}

// Each parameter is counted once, whatever number of tests it meets, so that the result
// can stand as the count of active bounds. Bounds that cross by more than the tolerance
// are the caller's error: the parameter is left alone (the feasibility test reports it)
// and the bounds are not rewritten.
int nlp_put_on_bounds(NlpProblem *p, int mode) {
    if (!p->has_bounds) return 0;
    const double tol = tol_of(p);
    const double f = mode == 1 ? 0.001 : 0.1;
    int count = 0;
    for (int i = 0; i < p->n; ++i) {
        const double l = p->lower[i], u = p->upper[i];
        const bool lo = has_lo(l), hi = has_hi(u);
        const double bl = tol * (std::fabs(l) + 1.0);
        if (lo && hi && u <= l + bl) {
            p->status[i] = kNlpBoundFree;
            if (u < l - bl) continue;   // crossed bounds: nothing to place
            p->status[i] = kNlpBoundFixed;
            p->upper[i] = l;
            p->x[i] = l;
            ++count;
            continue;
        }
        p->status[i] = kNlpBoundFree;
        double x = p->x[i];
        if (lo && x <= l + bl) {
            double nx;
            if (mode == 0) nx = l;
            else if (hi) nx = l + (u - l) * (u - l < 4.0 ? 0.5 : f);
            else nx = l + std::fmax(1.0, f * std::fabs(l));
            if (nx <= l + bl) p->status[i] = kNlpBoundLower;
            x = p->x[i] = nx;
        }
        const double bu = tol * (std::fabs(u) + 1.0);
        if (hi && x >= u - bu) {
            double nx;
            if (mode == 0) nx = u;
            else if (lo) nx = u - (u - l) * (u - l < 4.0 ? 0.5 : f);
            else nx = u - std::fmax(1.0, f * std::fabs(u));
            if (nx >= u - bu) p->status[i] = kNlpBoundUpper;
            p->x[i] = nx;
        }
        if (p->status[i] != kNlpBoundFree) ++count;
    }
    return count;
}
