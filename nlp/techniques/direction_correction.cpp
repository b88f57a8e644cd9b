// NEWRAP's answer to a Newton direction that runs into a bound or linear inequality at
// once: bend it towards the projected steepest descent while each bent direction leaves
// at least as much room, and take steepest descent itself when that leaves more.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

namespace {

// Cosines of the angle with the negative gradient: within the tight cone the direction is
// kept; within the wide one bending is not worth it; bending stops once inside the middle.
constexpr double kCosKeep = -0.99;
constexpr double kCosNoBend = -0.9;
constexpr double kCosBendDone = -0.8;
// A component below this (or the tolerance) never blocks.
constexpr double kTinyComponent = 0.001;

// Entries past n_active + n_dependent are ignored, so a stale index there does not count as held.
bool in_working_set(const NlpProblem *p, int j) {
    const int k = p->n_active + p->n_dependent;
    for (int i = 0; i < k; ++i)
        if (p->working_set[i] == j) return true;
    return false;
}

}  // namespace

// Ratio test along d from x0. The returned index encodes what blocks first: i for a lower bound, n
// + i for an upper bound, 2n + j for linear row j. With no blocker it is -1 and the step is
// kNumBig. Ties keep the first one found, since a later candidate must be strictly smaller.
int nlp_max_step_to_bounds(NlpProblem *p, const double *x0, const double *d, double *step) {
    const int n = p->n;
    double tol = p->feas_tol;
    for (int k = 0; k < p->tol_exp; ++k) tol *= 10.0;
    const double m = std::fmin(kTinyComponent, tol);
    double c = kNumBig;
    int index = -1;
    if (p->has_bounds) {
        for (int i = 0; i < n; ++i) {
            if (p->status[i] != kNlpBoundFree || !(std::fabs(d[i]) >= m)) continue;
            if (p->lower[i] > -kNumBig && d[i] < 0.0) {
                const double delta = x0[i] - p->lower[i];
                // With x0 = 3, a lower bound of 1 and d = -4, delta is 2 and t is 0.5. A component
                // at rounding level against the distance counts as no block, which avoids a
                // meaningless huge quotient.
                const double t = std::fmax(delta, 1.0) * kNumEpsHalf >= -d[i] ? kNumBig : -delta / d[i];
                if (t < c) {
                    c = t;
                    index = i;
                }
            }
            if (p->upper[i] < kNumBig && d[i] > 0.0) {
                const double delta = p->upper[i] - x0[i];
                const double t = d[i] <= std::fmax(delta, 1.0) * kNumEpsHalf ? kNumBig : delta / d[i];
                if (t < c) {
                    c = t;
                    index = n + i;
                }
            }
        }
    }
    if (p->has_linear) {
        // The first n_lin_eq rows and those in the working set are left out of the test.
        for (int j = p->n_lin_eq; j < p->n_lin; ++j) {
            if (in_working_set(p, j)) continue;
            p->lincon_row_fn(p, j, p->row_buffer);
            double q = 0.0, ax = 0.0;
            for (int i = 0; i < n; ++i) {
                q += p->row_buffer[i] * d[i];
                ax += p->row_buffer[i] * x0[i];
            }
            // Feasible means row * x >= rhs, so a row blocks when d lowers its value by at least m
            // per unit step: ax = 5, rhs = 2, q = -6 gives t = 0.5.
            if (q > -m) continue;
            const double t = -(ax - p->lin_rhs[j]) / q;
            if (t < c) {
                c = t;
                index = 2 * n + j;
            }
        }
    }
    *step = c;
    return index;
}

// Expects direction, proj_gradient and max_feasible_step to be current. Returns 0 when the
// direction is kept, 2 when bent, 1 when replaced by steepest descent. Past the early exit, p->x
// is storage for the best direction, so the caller must not rely on the point in it.
int nlp_correct_search_direction(NlpProblem *p) {
    if (p->conset_mode == kNlpConsetRange) host_abort(9999, 0);
    if (!p->has_bounds && !p->has_linear) return 0;
    const int n = p->n;
    const int nr = n - p->n_active_bounds - p->n_active;
    const bool linear = p->has_linear != 0;
    double *d = p->direction, *s = p->ls_reduced_dir, *w = p->work, *best_d = p->x;
    const double *pg = p->proj_gradient;
    double best = p->max_feasible_step;
    int result = 0;
    std::memcpy(best_d, d, sizeof(double) * static_cast<size_t>(n));

    double gn, dn, dot;
    if (!linear) {
        for (int i = 0; i < n; ++i) w[i] = p->status[i] == kNlpBoundFree ? p->gradient[i] : 0.0;
        gn = num_norm2(n, 1, w);
        dn = num_norm2(n, 1, d);
        dot = nlp_safe_dot(n, w, d);
    } else {
        gn = num_norm2(nr, 1, pg);
        nlp_to_reduced(p, d, s);
        dn = num_norm2(nr, 1, s);
        dot = nlp_safe_dot(nr, pg, s);
    }
    // Measured against the gradient itself, so -1 is exact steepest descent.
    double cosine = dot / (gn * dn);
    if (cosine < kCosKeep) return 0;
    // Between the two limits bending is skipped, yet steepest descent is still tried below.
    if (!(cosine < kCosNoBend)) {
        for (;;) {
            if (!linear) {
                // Averaging the two unit vectors halves the angle: from 90 degrees the cosine goes
                // to -0.71, then -0.92, where bending stops.
                for (int i = 0; i < n; ++i) d[i] = p->status[i] == kNlpBoundFree ? 0.5 * (d[i] / dn - w[i] / gn) : 0.0;
            } else {
                for (int i = 0; i < nr; ++i) s[i] = 0.5 * (s[i] / dn - pg[i] / gn);
                nlp_from_reduced(p, s, d);
            }
            double t;
            nlp_max_step_to_bounds(p, p->x0, d, &t);
            // An equal step is accepted; a shorter one ends the bending with best_d still holding
            // the last good direction.
            if (t < best) break;
            best = t;
            result = 2;
            std::memcpy(best_d, d, sizeof(double) * static_cast<size_t>(n));
            if (!linear) {
                dn = num_norm2(n, 1, d);
                dot = nlp_safe_dot(n, w, d);
            } else {
                dn = num_norm2(nr, 1, s);
                dot = nlp_safe_dot(nr, pg, s);
            }
            cosine = dot / (gn * dn);
            if (!(cosine > kCosBendDone)) break;
        }
    }
    if (!linear) {
        for (int i = 0; i < n; ++i) d[i] = p->status[i] == kNlpBoundFree ? -p->gradient[i] : 0.0;
    } else {
        for (int i = 0; i < nr; ++i) s[i] = -pg[i];
        nlp_from_reduced(p, s, d);
    }
    double t;
    nlp_max_step_to_bounds(p, p->x0, d, &t);
    // On a tie the bent or original direction wins.
    if (t > best) {
        p->max_feasible_step = t;
        return 1;
    }
    p->max_feasible_step = best;
    // The steepest descent trial overwrote d, so the best direction is copied back and its reduced
    // form rebuilt to match.
    std::memcpy(d, best_d, sizeof(double) * static_cast<size_t>(n));
    nlp_to_reduced(p, d, s);
    return result;
}
