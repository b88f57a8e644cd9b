// The perturbation test at convergence: small coordinate, null-space and random moves
// around the stopping point; a move to a lower objective with no larger constraint
// violation becomes the new iterate, refined by a line search when the gain is small.
#include "nlp/diagnostics/diag_internal.h"

#include <algorithm>
#include <initializer_list>

#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "numeric/numeric.h"

namespace {

// Repetitions of the feasibility step; the feasible-start search moves x each time,
// so a point it cannot settle is given up on instead of looping.
constexpr int kFeasibilityTries = 20;

bool evaluate(NlpProblem *p) {
    p->eval_what = kNlpEvalValue;
    return p->objective_fn(p) == 0 && p->eval_failed == 0.0;
}

struct Search {
    NlpProblem *p;
    double vstart, fbest;
    bool found = false;

    void test() {
        if (!evaluate(p)) return;
        double f = p->f;
        if (nlp_largest_violation(p) <= vstart && f < fbest) {
            std::memcpy(p->work, p->x, sizeof(double) * static_cast<size_t>(p->n));
            fbest = f;
            found = true;
        }
    }
};

// The null-space move of the coefficients c (one per column of Z), of length sr.
void null_space_move(NlpProblem *p, const double *c, int nsdim, int n_free, double sr) {
    const int n = p->n;
    for (int i = 0; i < n; ++i) p->x[i] = 0.0;
    for (int k = 0; k < nsdim; ++k)
        for (int j = 0; j < n_free; ++j) p->x[p->free_index[j]] += c[k] * p->null_basis[static_cast<int64_t>(j) * n + k];
    double len = num_norm2(n, 1, p->x);
    if (len > kNumMinNormal)
        for (int i = 0; i < n; ++i) p->x[i] *= sr / len;
}

// x := x0 + t d with t the capped feasible step along d (d is in x on entry).
void step_from_x0(NlpProblem *p) {
    const int n = p->n;
    std::memcpy(p->direction, p->x, sizeof(double) * static_cast<size_t>(n));
    int blocking = -1;
    nlp_max_feasible_step(p, 0, 0, p->x0, p->direction, &blocking, nullptr);
    double t = p->max_feasible_step;
    for (int i = 0; i < n; ++i) p->x[i] = p->x0[i] + t * p->direction[i];
}

}  // namespace

double diag_general_violation(NlpProblem *p) {
    double v = 0.0;
    const int n = p->n;
    if (p->has_linear)
        for (int k = 0; k < p->n_lin; ++k) {
            p->lincon_row_fn(p, k, p->row_buffer);
            double h = -p->lin_rhs[k];
            for (int i = 0; i < n; ++i) h += p->row_buffer[i] * p->x[i];
            v = std::fmax(v, k < p->n_lin_eq ? std::fabs(h) : -h);
        }
    if (p->has_nonlinear) {
        if (p->nlc_fn && p->nlc_fn(p) != 0) return kNumBig;
        for (int j = 0; j < p->n_nlc; ++j) {
            double c = p->nlc_values[j];
            v = std::fmax(v, j < p->n_nlc_eq ? std::fabs(c) : -c);
        }
    }
    return v;
}

double nlp_largest_violation(NlpProblem *p) {
    double v = 0.0;
    if (p->has_bounds)
        for (int j = 0; j < p->n; ++j) {
            double x = p->x[j], l = p->lower[j], u = p->upper[j];
            if (p->status[j] == kNlpBoundFixed) {
                v = std::fmax(v, std::fabs(x - l));
                continue;
            }
            if (l > -kNumBig) v = std::fmax(v, l - x);
            if (u < kNumBig) v = std::fmax(v, x - u);
        }
    return std::fmax(v, diag_general_violation(p));
}

int nlp_perturbation_check(NlpProblem *p, int after_iteration) {
    if (p->conset_mode == kNlpConsetRange) host_abort(9999, 0);
    const int n = p->n;
    double r = !nlp_is_missing_or_inf(p->optcheck_radius) && p->optcheck_radius > kNumMinNormal ? p->optcheck_radius
                                                                                                   : 0.1;
    if (after_iteration) r *= 0.1;
    const double sr = std::sqrt(r);

    for (int tries = 0;; ++tries) {
        p->eval_what = kNlpEvalValue;
        if (p->objective_fn(p) != 0) return 0;
        if (!p->has_bounds && !p->has_linear) break;
        if (nlp_check_feasibility(p, 1, 0, 0) == 0) {
            if (p->conset_mode != kNlpConsetNone) nlp_init_working_set(p, 1, 0, 0, 0, 0, 0);
            break;
        }
        if (tries >= kFeasibilityTries || nlp_find_feasible_start(p, -1) < 0) return 0;
    }

    Search s{p, nlp_largest_violation(p), 0.0};
    // f is held in the minimisation sense whatever the problem's direction, so an
    // unusable value at the start is the largest value: any evaluable move beats it.
    double fstart = p->f;
    if (p->eval_failed != 0.0 || !std::isfinite(fstart)) fstart = kNumBig;
    s.fbest = fstart;
    std::memcpy(p->x0, p->x, sizeof(double) * static_cast<size_t>(n));

    const int n_free = n - p->n_active_bounds;
    const int nsdim = n_free - p->n_active;
    const bool null_moves = p->has_linear && p->conset_mode != kNlpConsetNone && nsdim > 0;

    for (int i = 0; i < n; ++i) {
        if (p->has_bounds && p->status[i] == kNlpBoundFixed) continue;
        const double xi = p->x[i];
        const double h = std::fmax(r, r * std::fabs(xi));
        double t = xi + h;
        if (p->has_bounds && p->upper[i] < kNumBig) t = std::fmin(p->upper[i], t);
        if (t != xi) {
            p->x[i] = t;
            s.test();
        }
        t = xi - h;
        if (p->has_bounds && p->lower[i] > -kNumBig) t = std::fmax(p->lower[i], t);
        if (t != xi) {
            p->x[i] = t;
            s.test();
        }
        p->x[i] = xi;
    }

    if (!s.found && null_moves) {
        for (int k = 0; k < nsdim; ++k) {
            for (double sign : {1.0, -1.0}) {
                for (int i = 0; i < n; ++i) p->x[i] = 0.0;
                for (int j = 0; j < n_free; ++j)
                    p->x[p->free_index[j]] = sign * r * p->null_basis[static_cast<int64_t>(j) * n + k];
                double len = num_norm2(n, 1, p->x);
                if (len > kNumMinNormal)
                    for (int i = 0; i < n; ++i) p->x[i] *= sr / len;
                step_from_x0(p);
                s.test();
            }
            std::memcpy(p->x, p->x0, sizeof(double) * static_cast<size_t>(n));
        }
    }

    if (!s.found) {
        int seed = 3;
        const int trials = after_iteration ? 10 : 20;
        for (int trial = 0; trial < trials && !s.found; ++trial) {
            for (int i = 0; i < n; ++i) {
                double u = num_uniform(&seed);
                double t = (u - 0.5) * 2.0 * r;
                double x0 = p->x0[i];
                double delta = std::fabs(x0 * t) > std::fabs(t) ? x0 * t : t;
                double x = x0 + delta;
                if (p->has_bounds) {
                    double l = p->lower[i], up = p->upper[i];
                    if (l > -kNumBig && up < kNumBig) {
                        double range = up - l;
                        if (x > up) x = range < 10 ? l + 0.5 * range : up - std::fmax(1.0, 0.1 * std::fabs(up));
                        if (x < l) x = range < 10 ? l + 0.5 * range : l + std::fmax(1.0, 0.1 * std::fabs(l));
                    }
                    if (up < kNumBig) x = std::fmin(up, x);
                    if (l > -kNumBig) x = std::fmax(l, x);
                }
                p->x[i] = x;
            }
            s.test();
            if (s.found || !null_moves) continue;
            // Coefficients of the random null-space move, drawn after the coordinates.
            double *c = p->direction;
            for (int k = 0; k < nsdim; ++k) c[k] = (num_uniform(&seed) - 0.5) * 2.0 * r;
            null_space_move(p, c, nsdim, n_free, sr);
            step_from_x0(p);
            if (nlp_check_feasibility(p, 0, 0, p->tol_exp) != 0) continue;
            s.test();
        }
    }

    if (!s.found) {
        std::memcpy(p->x, p->x0, sizeof(double) * static_cast<size_t>(n));
        p->f = fstart;
        return 0;
    }

    // F1: the best point, and the direction from x0 to it.
    std::memcpy(p->x, p->work, sizeof(double) * static_cast<size_t>(n));
    p->prev_f = fstart;
    for (int i = 0; i < n; ++i) p->direction[i] = p->work[i] - p->x0[i];
    auto take_best = [&]() {
        std::memcpy(p->x, p->work, sizeof(double) * static_cast<size_t>(n));
        p->f = s.fbest;
        return 1;
    };
    if (p->deriv_level == 0 || p->has_nonlinear) return take_best();
    const double tol = std::fmax(std::fabs(fstart), p->fsize) * p->fconv;
    double slope = 0.0;
    for (int i = 0; i < n; ++i) slope += p->gradient[i] * p->direction[i];
    const double thr = p->absfconv > tol ? p->absfconv : std::fmax(-0.25 * slope, tol);
    if (slope >= -1e-8 || fstart - s.fbest > thr) return take_best();

    // A small gain along a descent direction: search the line from x0.
    double limit = kNumBig;
    if (p->has_bounds || p->has_linear) {
        int blocking = -1;
        nlp_max_feasible_step(p, 0, 1, p->x0, p->direction, &blocking, nullptr);
        limit = p->max_feasible_step;
    }
    // A search that cannot move, or fails, still leaves the better point found by
    // the moves: it is returned rather than thrown away.
    if (limit <= kNlpTiny306) return take_best();
    p->max_feasible_step = limit;
    std::memcpy(p->x, p->x0, sizeof(double) * static_cast<size_t>(n));
    p->f = fstart;
    const double damp = p->damp_step, step = p->step, instep = p->instep;
    const int level = p->deriv_level;
    p->damp_step = 2.0;
    p->deriv_level = 0;
    p->step = 1.0;
    p->instep = 1.0;
    int ls = nlp_line_search_6(p);
    p->damp_step = damp;
    p->deriv_level = level;
    p->step = step;
    p->instep = instep;
    if (ls != 0) return take_best();
    if (p->conset_mode != kNlpConsetNone && (p->has_bounds || p->has_linear)) nlp_init_working_set(p, 0, 0, 0, 0, 0, 0);
    return 1;
}
