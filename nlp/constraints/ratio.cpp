// The ratio test along a direction (also along the full-space direction of a reduced
// one), and the constraints that a step has reached: they enter the working set, and
// parked dependent constraints are offered again.
#include <algorithm>
#include <cmath>

#include "nlp/constraints/constraints_internal.h"

using namespace ws;

// Measures how far x can move along d before a bound or inequality stops it. Codes: j for the
// lower bound of parameter j, n + j for its upper bound, 2n + k for general constraint k. A
// positive return counts violated constraints that d worsens, -1 means no step is possible, 0
// means max_feasible_step is usable. With list, block receives the number of codes stored; without
// it, the blocking code or -1.
int nlp_max_feasible_step(NlpProblem *p, int long_step, int limit, const double *x,
                          const double *d, int *block, int *list) {
    const int n = p->n;
    if (limit == 0) limit = n + p->n_lin;
    const double tol = tol_of(p), act = std::fmin(0.001, tol);
    double pmax = 0.0;
    for (int i = 0; i < n; ++i) pmax = std::fmax(pmax, std::fabs(d[i]));
    // Components that are tiny relative to the largest one count as zero, so rounding noise in d
    // cannot turn a constraint into a blocker.
    const double thr = std::fmax(kNlpTiny305, 1e-8 * pmax);
    const int cap = ws_capacity(p);
    int blk = -1, c = 0, v = 0;
    double best = kNumBig, low = 0.0;
    bool stop = false;

    auto candidate = [&](double dist, double rate, int code) {
        // The test avoids dividing by a rate that is negligible beside the distance; such a
        // constraint never blocks. Distance 2 at rate 4 gives step 0.5. On a tie the earlier code
        // stays, because the comparison is strict.
        double s = std::fmax(dist, 1.0) * kNumEpsHalf >= rate ? kNumBig : dist / rate;
        if (s < best) {
            best = s;
            blk = code;
        }
    };
    auto at_once = [&](double after, int code) {
        best = 0.0;
        // Among constraints already reached, the one that a full step would violate most becomes
        // the blocker; after is the slack left at step 1.
        if (after < low) {
            blk = code;
            low = after;
        } else if (blk < 0) {
            blk = code;
        }
        if (list) {
            if (c >= cap) inconsistent();
            list[c++] = code;
        }
    };

    const int n_free = n - p->n_active_bounds;
    if (p->has_bounds && n_free > 0) {
        for (int i = 0; i < n_free && !stop; ++i) {
            int j = p->free_index[i];
            if (j >= limit) break;
            double pj = d[j];
            if (std::fabs(pj) <= thr) continue;
            double dist, rate, after, b;
            int code;
            if (pj < 0.0 && has_lo(p->lower[j])) {
                b = p->lower[j];
                dist = x[j] - b;
                rate = -pj;
                code = j;
                after = dist + pj;
            } else if (pj > 0.0 && has_hi(p->upper[j])) {
                b = p->upper[j];
                dist = b - x[j];
                rate = pj;
                code = n + j;
                after = dist - pj;
            } else {
                continue;
            }
            // The band grows with the bound, so "reached" is relative for large bounds and
            // absolute near zero. Outside it the distance is positive and gives a ratio, or
            // negative and counts as a violation.
            double w = (std::fabs(b) + 1.0) * act;
            if (dist > w) {
                candidate(dist, rate, code);
            } else if (dist < -w) {
                ++v;
            } else if (p->status[j] != kNlpBoundFree) {
                // A parameter that is still in the free list with a status set has a parked bound.
                // It may limit the step, but it is not listed: at distance zero or below, the step
                // becomes 0 with no code reported.
                if (dist > 0.0) candidate(dist, rate, code);
                else best = 0.0;
            } else {
                at_once(after, code);
                // Without a list one reached bound settles the answer, so the remaining bounds and
                // all general constraints are skipped.
                if (!list) stop = true;
            }
        }
    }
    if (!stop && p->has_linear && limit > n) {
        // Equalities occupy the indices below n_lin_eq and are left out. An inequality holds when
        // its row times x is at least lin_rhs, so only a negative g brings it closer.
        for (int k = p->n_lin_eq; k < p->n_lin && n + k < limit; ++k) {
            if (find(p->working_set, 0, p->n_active, k) >= 0) continue;
            const double *a = fetch_row(p, k);
            double g = dot(a, d, n);
            if (g >= -thr) continue;
            double e = dot(a, x, n) - p->lin_rhs[k];
            double w = row_band(act, p->lin_rhs[k]);
            int code = 2 * n + k;
            if (e > w) {
                candidate(e, -g, code);
            } else if (e < -w) {
                ++v;
            } else if (find(p->working_set, p->n_active, p->n_active + p->n_dependent, k) >= 0) {
                if (e > kNumMinNormal) candidate(e, -g, code);
                else best = 0.0;
            } else {
                at_once(e + g, code);
            }
        }
    }
    // Unless a long step is wanted, the full step 1 is the ceiling, and a constraint met beyond it
    // is not a blocker.
    if (!long_step && best > 1.0) {
        best = 1.0;
        blk = -1;
    }
    p->max_feasible_step = best;
    *block = list ? c : blk;
    if (v > 0) {
        p->max_feasible_step = 0.0;
        return v;
    }
    return p->max_feasible_step <= kNumMinNormal ? -1 : 0;
}

// Tests a reduced direction from the current x. The full-space form stays in p->work and
// max_feasible_step is overwritten. The result 1 covers both a zero step and a violated
// constraint; a caller that needs blockers passes list.
int nlp_expand_direction(NlpProblem *p, const double *s, int *block, int *list) {
    nlp_expand_reduced_direction(p, s);
    *block = -1;
    int r = nlp_max_feasible_step(p, 0, 0, p->x, p->work, block, list);
    return r != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------

namespace {

// Bounds-only shortcut: parameter i leaves the free list; the caller's factor loses the
// matching row.
void shortcut_bound(NlpProblem *p, int mode, int i, int *dim, double *fac) {
    const int m = p->n - p->n_active_bounds;
    p->n_active_bounds++;
    int q = find(p->free_index, 0, m, i);
    if (q < 0) inconsistent();
    // Keeps the free part in order and puts i at the head of the active part: {0,1,2,3} with i = 1
    // becomes {0,2,3,1}.
    for (int j = q; j + 1 < m; ++j) p->free_index[j] = p->free_index[j + 1];
    p->free_index[m - 1] = i;
    if (!fac || !dim) return;
    int d = *dim, r = q;
    if (mode == 2) {
        // The factor is stored in pivot order, so the row to remove is the one whose pivot entry
        // names free position q. A factor of lower rank may not contain it.
        r = find(p->pivot_order, 0, d, q);
        if (r < 0) return;
    }
    factor_remove_position(p, mode, d, r, fac);
    *dim = d - 1;
    if (mode == 2 && r < d - 1)
        for (int k = r; k + 1 < d; ++k) p->pivot_order[k] = p->pivot_order[k + 1];
    if (mode == 2)
        for (int k = 0; k < d; ++k)
            if (p->pivot_order[k] > q) p->pivot_order[k]--;
}

}  // namespace

// Takes in every constraint that x meets within tolerance and that is neither active nor parked; x
// itself is not moved. With count_violations the return is minus the number of violated
// constraints found, otherwise 0.
int nlp_add_new_actives(NlpProblem *p, int factor_mode, int count_violations, int *dimension,
                        double *vector, double *factor) {
    if (!p->has_bounds && !p->has_linear) return 0;
    check_dense(p);
    const int n = p->n;
    const double tol = tol_of(p);
    const int bounds_at_entry = p->n_active_bounds, active_at_entry = p->n_active;
    int result = 0;
    if (p->has_bounds) {
        for (int i = 0; i < n; ++i) {
            if (p->status[i] != kNlpBoundFree) continue;
            int kind = 0;
            const double l = p->lower[i], u = p->upper[i], x = p->x[i];
            if (has_lo(l)) {
                double dd = x - l, w = (std::fabs(l) + 1.0) * tol;
                if (count_violations && dd < -w) --result;
                if (std::fabs(dd) <= w) kind = 1;
            }
            if (has_hi(u)) {
                // Tested after the lower bound, so the upper one wins when x lies within tolerance
                // of both.
                double e = u - x, w = (std::fabs(u) + 1.0) * tol;
                if (count_violations && e < -w) --result;
                if (std::fabs(e) <= w) kind = -1;
            }
            if (kind == 0) continue;
            if (p->has_linear) {
                // The add sets the status, also when it records the bound as dependent.
                nlp_add_to_working_set(p, 0, factor_mode, 0, kind, i, dimension, vector, factor);
            } else {
                // With bounds alone no dependence can arise, since each bound concerns a different
                // parameter; the null-space update is not needed.
                p->status[i] = kind;
                shortcut_bound(p, factor_mode, i, dimension, factor);
            }
        }
    }
    if (p->has_linear) {
        for (int k = 0; k < p->n_lin; ++k) {
            if (find(p->working_set, 0, p->n_active + p->n_dependent, k) >= 0) continue;
            double e = residual(p, k, p->x);
            double w = row_band(tol, p->lin_rhs[k]);
            if (count_violations && e < -w) --result;
            if (std::fabs(e) <= w)
                nlp_add_to_working_set(p, 0, factor_mode, 0, 0, k, dimension, vector, factor);
        }
    }
    // Only growth of the active sets counts; a constraint that was parked as dependent adds
    // nothing.
    p->ws_changes = std::max(0, p->n_active_bounds - bounds_at_entry) +
                    std::max(0, p->n_active - active_at_entry);
    return result;
}

// Offers each parked constraint to the working set again and returns 1 if at least one was taken.
// No factor or vector is passed on, so a caller must form anew whatever depends on the null space.
int nlp_resync_working_set(NlpProblem *p, int factor_mode) {
    const int n = p->n, m = n - p->n_active_bounds;
    int result = 0;
    if (p->has_bounds) {
        for (int i = 0; i < n; ++i) {
            // A set status together with a place in the free list is what marks a bound as parked.
            if (p->status[i] == kNlpBoundFree || find(p->free_index, 0, m, i) < 0) continue;
            if (nlp_add_to_working_set(p, 0, factor_mode, 0, p->status[i], i, nullptr, nullptr, nullptr) == 0) {
                p->n_dependent_bounds--;
                result = 1;
            }
        }
    }
    if (p->has_linear) {
        // A refused constraint keeps its place; a taken one leaves the parked block and
        // enters behind the active entries, so the next parked one is again at pos + 1.
        for (int pos = p->n_active; pos < p->n_active + p->n_dependent; ++pos) {
            int c = p->working_set[pos];
            if (nlp_add_to_working_set(p, 0, factor_mode, 0, 0, c, nullptr, nullptr, nullptr) == 0) result = 1;
        }
    }
    return result;
}
