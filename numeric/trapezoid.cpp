// Trapezoidal integration on a uniform or geometric grid: two outward sweeps from the
// starting node stop on a three-term rule, then each halving adds only the new
// midpoints. All sums are kept relative to a common exponent when values are scaled.
#include "numeric/trapezoid.h"

#include <cmath>

#include "module/module.h"
#include "numeric/fp.h"

namespace {

// Next grid value outward from t by step h (direction dir = +1 or -1).
inline double grid_next(const IntegralRequest *r, double t, double h, int dir) {
    if (r->mode == kIntegralWholeLine)
        return t + dir * h;
    return t * num_exp(dir * h);
}

// Evaluates node t: returns 0 with the term in *term, or 1 when the integration fails.
int eval_node(IntegralRequest *r, double t, double *term) {
    double x;
    bool on_limit = false;
    switch (r->mode) {
    case kIntegralWholeLine:
        x = t;
        break;
    case kIntegralHalfLine:
        x = r->lower + t;
        on_limit = x == r->lower;
        break;
    case kIntegralInterval:
        x = (t * r->upper + r->lower) / (1.0 + t);
        on_limit = x == r->lower || x == r->upper;
        break;
    default:
        x = 0.0;
        on_limit = true;
    }
    if (on_limit) {
        r->boundary_last = r->last_term;
        r->boundary_hit = 1;
        r->boundary_x = x;
        if (std::fabs(r->last_term) > std::fabs(r->scale) * r->tol) {
            if (r->strict)
                return 1;
        } else {
            if (t > kNumSqrtBig)
                return 1;
            r->last_term = 0.0;
        }
        *term = 0.0;
        return 0;
    }
    double v = 0.0;
    int rc = r->integrand(x, r->data, &v);
    // A missing value is no number to sum: it fails the integration like an
    // integrand that reports failure.
    if (rc != 0 || r->failed || num_is_missing(v) || v != v)
        return 1;
    double w = 1.0;
    if (r->mode == kIntegralHalfLine)
        w = t;
    else if (r->mode == kIntegralInterval)
        w = t / (1.0 + t) / (1.0 + t);
    *term = w * v;
    r->last_term = *term;
    return 0;
}

// Brings accumulated values to the integrand's latest exponent; 1 when impossible.
int rescale(IntegralRequest *r, double *a, double *b) {
    if (!r->log_scaled || r->term_exp == r->scale_exp)
        return 0;
    double d = (double)(r->term_exp - r->scale_exp) * (-r->ln_base);
    double f;
    if (d < kNumExpUnderflow)
        f = 0.0;
    else if (d > kNumLogBig)
        return 1;
    else
        f = num_exp(d);
    r->estimate *= f;
    r->sum *= f;
    if (a) {
        *a *= f;
        *b *= f;
    }
    r->scale_exp = r->term_exp;
    return 0;
}

// One outward sweep of the initial pass; *limit is the node limit in and the count out.
int sweep(IntegralRequest *r, int dir, int *limit, bool stop_rule) {
    double A = kNumSqrtBig, B = kNumSqrtBig;
    double t = grid_next(r, r->start, r->step_half, dir);
    int n = *limit;
    for (int i = 1; i <= n; i++) {
        double next = grid_next(r, t, r->step_cur, dir);
        if (std::fabs(next) > kNumSqrtBig)
            return 1;
        double term;
        if (eval_node(r, t, &term))
            return 1;
        if (rescale(r, &A, &B))
            return 1;
        r->sum += term;
        if (stop_rule && std::fabs(r->tol_third * r->sum) >= A + B + std::fabs(term)) {
            *limit = i;
            break;
        }
        if (std::fabs(r->sum) > kNumSqrtBig) {
            r->failed = 1;
            return 1;
        }
        A = B;
        B = std::fabs(term);
        t = next;
    }
    return 0;
}

// Maps the given start to the grid value (half line and interval).
void map_start(IntegralRequest *r) {
    if (r->mode == kIntegralHalfLine) {
        double t0 = r->start - r->lower;
        r->start = t0 > 0.0 ? t0 : r->step;
    } else if (r->mode == kIntegralInterval) {
        r->width = r->upper - r->lower;
        double c = r->start;
        double t0 = (c - r->lower) / (r->upper - c);
        if (std::fabs(r->upper) * kNumSqrtEpsHalf > std::fabs(c - r->upper) || !(t0 >= 0.0))
            r->start = 1.0;
        else
            r->start = t0;
    }
}

// Starting node, both sweeps and the trapezoidal sum at step_cur (into estimate).
int initial_pass(IntegralRequest *r, bool first) {
    if (first)
        map_start(r);
    double guard = r->mode == kIntegralWholeLine ? r->start + 1.0 : r->start;
    if (std::fabs(guard) > kNumSqrtBig)
        return 1;
    double term;
    if (eval_node(r, r->start, &term))
        return 1;
    r->last_term = term;
    r->estimate = term;
    if (num_is_missing(r->estimate))
        return 1;
    if (r->log_scaled)
        r->scale_exp = r->term_exp;
    if ((1.0 / r->tol) / kNumBig > std::fabs(r->estimate) || r->failed)
        return 1;
    r->sum = 0.0;
    r->scale = r->log_scaled ? r->term_exp + 1 : 1.0;
    if (sweep(r, +1, &r->nodes_up, first))
        return 1;
    r->scale = r->sum + (r->log_scaled ? r->term_exp : 0);
    if (r->failed)
        return 1;
    if (sweep(r, -1, &r->nodes_down, first))
        return 1;
    double R = (r->sum + r->estimate) * r->step_half;
    r->scale = R + (r->log_scaled ? r->term_exp : 0);
    if (r->mode == kIntegralInterval)
        R *= r->width;
    r->estimate = R;
    return 0;
}

// New midpoints outward from the start, k = 1 .. count + 1.
int midpoints(IntegralRequest *r, int dir, int count) {
    double t = r->mode == kIntegralWholeLine ? r->start + dir * r->step_half : r->start * num_exp(dir * r->step_half);
    for (int k = 1; k <= count + 1; k++) {
        double next = grid_next(r, t, r->step_cur, dir);
        if (std::fabs(next) > kNumSqrtBig)
            return 1;
        double term;
        if (eval_node(r, t, &term))
            return 1;
        if (rescale(r, nullptr, nullptr))
            return 1;
        r->sum += term;
        if (std::fabs(r->sum) > kNumSqrtBig) {
            r->failed = 1;
            return 1;
        }
        t = next;
    }
    return 0;
}

inline double log_value(const IntegralRequest *r, double v) {
    return r->log_scaled ? std::log(std::fabs(v)) * r->inv_ln_base + r->term_exp : v;
}

}  // namespace

int num_trapezoid_pass(int first, IntegralRequest *r) {
    VT_ASSERT(r->mode >= kIntegralWholeLine && r->mode <= kIntegralInterval);
    r->step_cur = r->step_half;
    return initial_pass(r, first != 0);
}

int num_integrate_trapezoid(IntegralRequest *r, double *result) {
    VT_ASSERT(r->mode >= kIntegralWholeLine && r->mode <= kIntegralInterval);
    double crit = std::sqrt(r->tol);
    if (r->tol_marker == kTrapezoidTightTol)
        crit = crit * std::sqrt(crit);
    int cap = r->node_cap > 32767 ? r->node_cap : 32767;
    r->estimate = 0.0;
    r->nodes_down = r->nodes_up = 10000;
    r->tol_third = r->tail_tol > 0.0 ? r->tail_tol : 0.33333333333333 * r->tol;
    if (r->log_scaled) {
        r->ln_base = std::log(r->base);
        r->inv_ln_base = 1.0 / r->ln_base;
    }
    r->step_cur = r->step_half = r->step;
    if (initial_pass(r, true))
        return 1;
    r->step_half = 0.5 * r->step_cur;
    r->level = 0;
    double X = log_value(r, r->estimate);
    int nR = r->nodes_up, nL = r->nodes_down;
    // Two estimates on grids that do not yet resolve a narrow integrand can agree by
    // chance (its mass a quarter step off the nodes: the midpoints' error then nearly
    // equals the nodes', to within tol itself now and then), the returned one off by up
    // to the criterion; with confirm an agreement waits for the next halving's, which
    // the chance that gave the first does not give (halving the step raises the error's
    // factor to the fourth power: a grid that resolves the integrand agrees again).
    // A halving that cannot be made while an agreement awaits it (beyond the limits of
    // levels and nodes, or at a new node the integrand cannot give) leaves that agreement
    // standing, as it stood without confirm.
    bool awaiting = false;
    double agreed = 0.0;
    auto unconfirmed = [&]() {
        if (!awaiting) return 1;
        *result = agreed;
        return 0;
    };
    for (;;) {
        r->level++;
        if (r->level > r->max_levels)
            return unconfirmed();
        r->sum = 0.0;
        if (midpoints(r, +1, nR) || midpoints(r, -1, nL))
            return unconfirmed();
        double M = r->sum * r->step_cur;
        if (r->mode == kIntegralInterval)
            M *= r->width;
        r->sum = M;
        double T = (M + r->estimate) * 0.5;
        r->estimate = T;
        double X_old = X;
        X = log_value(r, T);
        r->step_cur = r->step_half;
        r->step_half = 0.5 * r->step_half;
        nR *= 2;
        nL *= 2;
        if (r->nodes_down > cap || r->nodes_up > cap)
            return unconfirmed();
        r->nodes_down += nL;
        r->nodes_up += nR;
        double diff = std::fabs(X_old - X);
        r->rel_change = X != 0.0 ? diff / std::fabs(X) : kNumSqrtBig;
        bool done = false;
        if (r->test_kind == 0)
            done = diff < std::fmax(std::fabs(crit * X), r->tol);
        else if (r->test_kind == 1)
            done = diff < std::fabs(crit * X) || (r->log_scaled && r->small_ok && r->tol > std::fabs(X));
        if (done && r->confirm && !awaiting) {
            awaiting = true;
            agreed = T;
            continue;
        }
        if (done) {
            *result = T;
            return 0;
        }
        awaiting = false;
    }
}
