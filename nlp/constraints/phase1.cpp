// Phase 1 of the feasible-start search: the rebuild of the seeded working set, the
// constraint-by-constraint projection with its linear-objective step, and the
// minimisation of the sum of infeasibilities.
#include <cmath>

#include "nlp/constraints/constraints_internal.h"
#include "nlp/linalg/nlp_linalg.h"
#include "numeric/numeric.h"

using namespace ws;

namespace {

// Outer iterations of the phase-1 minimisation before it gives up.
constexpr int kOuterLimit = 100;

// U := Z'g on the free block (gathered in the identity form), then g at the bound
// parameters.
void reduced_gradient(NlpProblem *p, const double *g, double *U) {
    // The row index of Z is a position in the free block, not a parameter number, so g is reached
    // through free_index.
    const int n = p->n, n_free = n - p->n_active_bounds;
    if (null_form(p)) {
        for (int j = 0; j < n_free; ++j) {
            double s = 0.0;
            for (int t = 0; t < n_free; ++t) s += Z(p, t, j) * g[p->free_index[t]];
            U[j] = s;
        }
    } else {
        for (int j = 0; j < n_free; ++j) U[j] = g[p->free_index[j]];
    }
    // The tail carries the plain gradient at the bound parameters; nlp_ws_multipliers needs it
    // there to form the bound multipliers.
    for (int j = n_free; j < n; ++j) U[j] = g[p->free_index[j]];
}

// d := -Z_N U_N on the free parameters, 0 at the bound ones.
void null_direction(NlpProblem *p, const double *U, double *d) {
    // Only the first n_z columns of Z span directions that keep the active rows unchanged. The
    // remaining n_active columns belong to those rows and must stay out of d.
    const int n = p->n, n_free = n - p->n_active_bounds, n_z = n_free - p->n_active;
    for (int i = 0; i < n; ++i) d[i] = 0.0;
    for (int t = 0; t < n_free; ++t) {
        double s;
        if (null_form(p)) {
            s = 0.0;
            for (int j = 0; j < n_z; ++j) s += Z(p, t, j) * U[j];
        } else {
            s = U[t];
        }
        d[p->free_index[t]] = -s;
    }
}

// Do the constraints already in the working set (held bounds, all equalities) hold
// within t1?
bool ws_constraints_hold(NlpProblem *p) {
    // Uses feas_tol itself, capped at 0.001, so raising tol_exp does not loosen this check.
    const double t1 = std::fmin(0.001, p->feas_tol);
    if (p->has_bounds) {
        for (int k = 0; k < p->n; ++k) {
            const double x = p->x[k], l = p->lower[k], u = p->upper[k];
            switch (p->status[k]) {
            case 1: if (x - l < -t1 * (std::fabs(l) + 1.0)) return false; break;
            // No 1.0 is added to this band, so a parameter fixed at 0 must match exactly. The
            // rebuild meets that by assigning the bound itself.
            case 2: if (std::fabs(x - l) > t1 * std::fabs(l)) return false; break;
            case -1: if (u - x < -t1 * (std::fabs(u) + 1.0)) return false; break;
            default: break;
            }
        }
    }
    // Goes through the equalities by number rather than through working_set, so one that was
    // parked as dependent is checked too and a contradiction among them shows up here.
    if (p->has_linear)
        for (int j = 0; j < p->n_lin_eq; ++j)
            if (std::fabs(residual(p, j, p->x)) > row_band(t1, p->lin_rhs[j])) return false;
    return true;
}

// Rebuild, then the check of the working set's own constraints with one restoration.
// false: they cannot be made to hold.
bool rebuild_and_restore(NlpProblem *p, int mode) {
    nlp_phase1_rebuild_working_set(p, mode);
    if (ws_constraints_hold(p)) return true;
    // With t = 2 the restoration minimises |z|^2 - 2x'z, which differs from |z - x|^2 by a
    // constant: it looks for the point on the constraints nearest to x. This overwrites
    // p->gradient, which the phase-1 objectives fill anew before using it.
    for (int i = 0; i < p->n; ++i) p->gradient[i] = -2.0 * p->x[i];
    nlp_restore_active_constraints(p, 1, 0, 2.0, p->gradient, nullptr, nullptr);
    // The result of the restoration is not looked at; this second check decides.
    return ws_constraints_hold(p);
}

int free_count(const NlpProblem *p) { return p->n - p->n_active_bounds; }

// Constraint code -> (kind, index) of the add routine.
void decode(const NlpProblem *p, int code, int *kind, int *index) {
    // With n = 4, code 2 is the lower bound of parameter 2, code 6 its upper bound and code 9 row
    // 1.
    const int n = p->n;
    if (code < n) *kind = 1, *index = code;
    else if (code < 2 * n) *kind = -1, *index = code - n;
    else *kind = 0, *index = code - 2 * n;
}

}  // namespace

// ---------------------------------------------------------------------------

int nlp_phase1_rebuild_working_set(NlpProblem *p, int mode) {
    // The new point has up to two parts: a combination of the range columns of Z that meets the
    // active rows and, when mode is nonzero, the projection of the old free values onto the null
    // space. It is gathered in dir, because the old x is needed until the end. On entry n_active
    // counts the entries of working_set_saved.
    const int n = p->n, nb = p->n_active_bounds, n_free = n - nb;
    const int L = p->n_active;
    double *dir = p->direction;
    if (nb == 0) {
        for (int t = 0; t < n; ++t) p->free_index[t] = t;
    } else {
        // Free parameters go to the front in rising order, held ones behind them; the basis and
        // the later loops rely on this split. A status array that disagrees with n_active_bounds
        // ends in inconsistent().
        int lo = 0, hi = n_free;
        for (int i = 0; i < n; ++i)
            if (p->status[i] == kNlpBoundFree) p->free_index[lo++] = i;
        for (int i = 0; i < n; ++i)
            if (p->status[i] != kNlpBoundFree && hi < n) p->free_index[hi++] = i;
        if (lo != n_free) inconsistent();
    }
    if (nb >= n) {
        // With every parameter held there is no freedom left to satisfy a row, so none is kept.
        p->n_active = 0;
    } else {
        for (long i = 0; i < (long)n * n; ++i) p->null_basis[i] = 0.0;
        for (int t = 0; t < n; ++t) Z(p, t, t) = 1.0;
        for (long i = 0; i < p->packed_len; ++i) p->active_factor[i] = 0.0;
        if (L == 0) {
            // Without rows, the free values are kept when mode is nonzero and otherwise set to
            // zero, the point of least norm.
            for (int t = 0; t < n; ++t) dir[t] = mode && t < n_free ? p->x[p->free_index[t]] : 0.0;
        } else {
            p->n_dependent = 0;
            // The additions count up from zero again and may park dependent rows, so the number
            // that went in is read back afterwards and can be smaller than L.
            p->n_active = 0;
            for (int j = 0; j < L; ++j)
                nlp_add_to_working_set(p, 0, 0, 0, 0, p->working_set_saved[j], nullptr, nullptr, nullptr);
            const int a = p->n_active, n_z = n_free - a;
            double *r = p->tech_work, *w = p->work;
            for (int k = 0; k < a; ++k) {
                int c = p->working_set[k];
                r[k] = p->lin_rhs[c];
                if (nb > 0) {
                    const double *row = fetch_row(p, c);
                    // The share of the held parameters moves to the right-hand side, leaving a
                    // system in the free ones. For x0 + 2 x1 = 5 with x1 held at 1, the remaining
                    // value is 3.
                    for (int l = 0; l < n; ++l)
                        if (p->status[l] != kNlpBoundFree) r[k] -= row[l] * p->x[l];
                }
            }
            if (a == 1) {
                // With one row the factor is a single number. For 3 x0 + 4 x1 = 10 it is 5 or -5
                // and the column is (0.6, 0.8) with the same sign, so either way the point is
                // (1.2, 1.6).
                double tau = p->active_factor[0];
                if (std::fabs(tau) <= kNumMinNormal) inconsistent();
                for (int t = 0; t < n_free; ++t) dir[t] = Z(p, t, n_z) * (r[0] / tau);
            } else {
                // The solve gives the weights of the range columns; their combination meets all
                // active rows at once. A pivot too small to divide by ends in inconsistent().
                if (nlp_active_factor_solve(1, a, kNumMinNormal, p->active_factor, r, w) != 0) inconsistent();
                for (int t = 0; t < n_free; ++t) {
                    double s = 0.0;
                    for (int k = 0; k < a; ++k) s += w[k] * Z(p, t, n_z + k);
                    dir[t] = s;
                }
            }
            if (mode && n_z > 0) {
                // Adds Z Z'(x - dir) over the null-space columns. This leaves the active rows
                // satisfied and brings the point as near to the old one as they allow. r is no
                // longer needed, so tech_work is used again for the coefficients.
                for (int t = 0; t < n_free; ++t) w[t] = p->x[p->free_index[t]] - dir[t];
                double *v = p->tech_work;
                for (int j = 0; j < n_z; ++j) {
                    double s = 0.0;
                    for (int t = 0; t < n_free; ++t) s += Z(p, t, j) * w[t];
                    v[j] = s;
                }
                for (int t = 0; t < n_free; ++t) {
                    double s = 0.0;
                    for (int j = 0; j < n_z; ++j) s += Z(p, t, j) * v[j];
                    dir[t] += s;
                }
            }
        }
    }
    for (int t = 0; t < n_free; ++t) p->x[p->free_index[t]] = dir[t];
    for (int t = n_free; t < n; ++t) {
        int l = p->free_index[t];
        // Status 1 and 2 both take the lower bound, -1 the upper.
        p->x[l] = p->status[l] > 0 ? p->lower[l] : p->upper[l];
    }
    return 0;
}

// Each violation beyond its band adds its full distance, not just the part outside the band. The
// gradient gets the slope of that distance: x = -0.3 against a lower bound of 0 adds 0.3 to the
// sum and -1 to the gradient. The result is 0 when nothing was counted, and the sum is then 0 as
// well.
int nlp_sum_infeasibilities(NlpProblem *p, int with_gradient, double *sum, double *gradient) {
    const int n = p->n;
    const double tol = tol_of(p);
    const double *x = p->x;
    if (with_gradient)
        for (int i = 0; i < n; ++i) gradient[i] = 0.0;
    double s = 0.0;
    int counted = 0;
    if (p->has_bounds) {
        for (int k = 0; k < n; ++k) {
            // Held bounds are left out, as are working-set and parked rows and the equalities
            // below: the sum measures just what the working set does not look after.
            if (p->status[k] != kNlpBoundFree) continue;
            const double l = p->lower[k], u = p->upper[k];
            if (has_lo(l) && l - x[k] > (std::fabs(l) + 1.0) * tol) {
                s += l - x[k];
                if (with_gradient) gradient[k] -= 1.0;
                counted = 1;
            }
            if (has_hi(u) && x[k] - u > (std::fabs(u) + 1.0) * tol) {
                s += x[k] - u;
                if (with_gradient) gradient[k] += 1.0;
                counted = 1;
            }
        }
    }
    if (p->has_linear) {
        for (int i = p->n_lin_eq; i < p->n_lin; ++i) {
            if (find(p->working_set, 0, p->n_active + p->n_dependent, i) >= 0) continue;
            double r = residual(p, i, x);
            if (r < -row_band(tol, p->lin_rhs[i])) {
                s -= r;
                if (with_gradient)
                    for (int j = 0; j < n; ++j) gradient[j] -= p->row_buffer[j];
                counted = 1;
            }
        }
    }
    *sum = s;
    return counted;
}

// Releases the working-set constraint with the most negative multiplier. The multipliers
// come from the dense factor whatever conset_mode says: phase 1 keeps its working set in
// the dense arrays also when it supplies them itself.
int nlp_phase1_release(NlpProblem *p, int preference, double *reduced) {
    (void)preference;
    const int n = p->n, nb = p->n_active_bounds, n_free = n - nb;
    // Result 1 means that nothing was released, either because the set is empty or because no
    // multiplier is negative enough.
    if (nb + p->n_active == 0) return 1;
    double *mu = p->multipliers;
    // reduced must match the current basis and free order, with the gradient at the bound
    // parameters in its tail, or the multipliers mean nothing.
    nlp_ws_multipliers(p, 1, reduced, mu);
    int best = -1;
    double M = 0.0, lo = 0.0;
    for (int i = 0; i < nb + p->n_active; ++i) {
        // Fixed parameters and equalities are passed over whatever their multiplier, so they do
        // not influence the threshold either.
        bool releasable;
        if (i < nb) {
            int st = p->status[p->free_index[n_free + i]];
            releasable = st == 1 || st == -1;
        } else {
            releasable = p->working_set[i - nb] >= p->n_lin_eq;
        }
        if (!releasable || std::isnan(mu[i])) continue;
        M = std::fmax(M, std::fabs(mu[i]));
        if (best < 0 || mu[i] < lo) {
            best = i;
            lo = mu[i];
        }
    }
    // The threshold scales with the largest multiplier seen: with M = 1000 a value must be below
    // about -1.1e-10. Values nearer zero are taken as rounding noise, which keeps a constraint
    // from leaving for no gain.
    if (best < 0 || !(lo < -std::fmax(1.0, M) * 1.110223024625157e-13)) return 1;
    if (best < nb) {
        int j = p->free_index[n_free + best];
        nlp_delete_from_working_set(p, 0, p->status[j], j, nullptr, reduced, nullptr, nullptr);
    } else {
        nlp_delete_from_working_set(p, 0, 0, p->working_set[best - nb], nullptr, reduced, nullptr, nullptr);
    }
    // A parked constraint taken in changes the basis: the reduced gradient is formed anew
    // from the phase-1 gradient so that it matches Z again.
    if ((p->n_dependent != 0 || p->n_dependent_bounds != 0) && nlp_resync_working_set(p, 0))
        reduced_gradient(p, p->gradient, reduced);
    return 0;
}

// ---------------------------------------------------------------------------

int nlp_phase1_step(NlpProblem *p, int code, int preference) {
    // Minimises a linear objective that drives the target toward feasibility, moving in the null
    // space of the working set and releasing constraints when stuck. On success the target is
    // satisfied within its band, and it joins the working set if the point ended on it.
    const int n = p->n;
    int kind, index;
    decode(p, code, &kind, &index);
    const double dtol = tol_of(p);
    double *g = p->gradient, *U = p->proj_gradient, *d = p->direction, *x = p->x;
    if (kind != 0) {
        for (int i = 0; i < n; ++i) g[i] = 0.0;
        // A lower bound gets -1, so descent raises the parameter; an upper bound gets +1, so
        // descent lowers it. For a row, the negated coefficients make a'x grow.
        g[index] = -kind;
        // The target must still be free: a parameter already in the bound part could not be moved
        // toward its bound.
        if (find(p->free_index, 0, free_count(p), index) < 0) inconsistent();
    } else {
        const double *a = fetch_row(p, index);
        for (int i = 0; i < n; ++i) g[i] = -a[i];
    }
    reduced_gradient(p, g, U);
    // Bounds the loop should constraints enter and leave without progress: n = 4 with 3 rows
    // allows 35 rounds.
    const int limit = 5 * (n + p->n_lin);
    // The ratio test counts from one and places rows right after the n parameters, unlike the 2n +
    // k codes. With n = 4, either bound of parameter 2 gives 3 and row 1 gives 6.
    const int watch = kind != 0 ? index + 1 : n + index + 1;
    for (int iter = 0;;) {
        int n_free = free_count(p), n_z = n_free - p->n_active;
        bool release = n_z == 0;
        if (!release) {
            null_direction(p, U, d);
            bool moves = false;
            for (int k = 0; k < n; ++k) {
                // Components that are rounding noise next to x are cleared. If adding what remains
                // changes no x[k], there is no real direction and a constraint has to go.
                if (std::fabs(d[k]) <= std::fmax(1.0, std::fabs(x[k])) * kNumEpsHalf) d[k] = 0.0;
                if (std::fabs(x[k]) + std::fabs(d[k]) > std::fabs(x[k])) moves = true;
            }
            release = !moves;
        }
        if (!release) {
            int block;
            nlp_max_feasible_step(p, 1, watch, x, d, &block, nullptr);
            double step = p->max_feasible_step;
            if (step <= kNlpTiny307) {
                release = true;
            } else {
                double t;
                if (kind != 0) {
                    const double l = p->lower[index], u = p->upper[index], xk = x[index];
                    // Step that lands exactly on the violated bound: from x = -1 to l = 0 with d =
                    // 0.5 it is 2. If d does not lead toward the bound it is 0, which turns into a
                    // release below.
                    if (xk < l) t = d[index] > kNumMinNormal ? (l - xk) / d[index] : 0.0;
                    else if (xk > u) t = -d[index] > kNumMinNormal ? (u - xk) / d[index] : 0.0;
                    else t = step;
                } else {
                    const double *a = fetch_row(p, index);
                    double s = dot(a, d, n), r = dot(a, x, n);
                    t = s > kNumMinNormal ? (p->lin_rhs[index] - r) / s : 0.0;
                }
                // Takes the shorter of the way to the target and the way to the nearest obstacle;
                // max_feasible_step is kept equal to the step really made.
                if (t < step) {
                    p->max_feasible_step = t;
                    step = t;
                }
                if (step <= kNlpTiny307) release = true;
                else {
                    for (int k = 0; k < n; ++k) x[k] += step * d[k];
                    // U is handed over so that it follows the changes of the basis; the next
                    // direction is formed from it without a new product with Z.
                    nlp_add_new_actives(p, 0, 1, nullptr, U, nullptr);
                    // Target test.
                    if (kind == 0) {
                        // The call above may have taken in the target itself, or parked it as
                        // dependent; both settle it.
                        if (find(p->working_set, 0, p->n_active + p->n_dependent, index) >= 0) return kPhase1Done;
                        double r = residual(p, index, x), tl = row_band(dtol, p->lin_rhs[index]);
                        if (std::fabs(r) <= tl) {
                            nlp_add_to_working_set(p, 0, 0, 0, 0, index, nullptr, U, nullptr);
                            return kPhase1Done;
                        }
                        // The row holds with room to spare, so there is no reason to keep it in
                        // the working set.
                        if (r >= -tl) return kPhase1Done;
                    } else {
                        if (p->status[index] != kNlpBoundFree) return kPhase1Done;
                        const double l = p->lower[index], u = p->upper[index], xk = x[index];
                        bool V = false;
                        if (has_lo(l)) {
                            double tl = dtol * (std::fabs(l) + 1.0);
                            if (std::fabs(xk - l) <= tl) {
                                nlp_add_to_working_set(p, 0, 0, 0, 1, index, nullptr, U, nullptr);
                                return kPhase1Done;
                            }
                            // V remembers a lower bound that still fails, so that reaching the
                            // upper one is not reported as success.
                            V = xk - l < -tl;
                        }
                        if (has_hi(u)) {
                            double tu = dtol * (std::fabs(u) + 1.0);
                            if (std::fabs(u - xk) <= tu) {
                                nlp_add_to_working_set(p, 0, 0, 0, -1, index, nullptr, U, nullptr);
                                return V ? kPhase1LowerStillViolated : kPhase1Done;
                            }
                            if (!(u - xk < -tu) && !V) return kPhase1Done;
                        } else if (!V) {
                            return kPhase1Done;
                        }
                    }
                    release = free_count(p) == p->n_active;
                }
            }
        }
        if (release) {
            n_free = free_count(p);
            // The additions may have put parameters into the bound part, so the tail of U is
            // filled again from g before the bound multipliers are formed.
            for (int j = n_free; j < n; ++j) U[j] = g[p->free_index[j]];
            // With no direction and nothing to release, the target cannot be improved further, so
            // the step has failed.
            if (nlp_phase1_release(p, preference, U) != 0) return kPhase1ReleaseFailed;
        }
        if (++iter >= limit) return kPhase1StepLimit;
    }
}

// A single pass, bounds before rows. What lies within its band joins the working set, what is
// violated gets an nlp_phase1_step, and the rest is left alone. Constraints already passed are not
// tested again here, so kPhase1Done at the end of the pass still needs the caller's feasibility
// test.
int nlp_phase1_project(NlpProblem *p, int mode, int preference) {
    const int n = p->n;
    if (!rebuild_and_restore(p, mode)) return kPhase1RebuildFailed;
    // Called without set_lists, so the test does not overwrite the working set just rebuilt.
    if (nlp_check_feasibility(p, 0, 0, p->tol_exp) == 0) return kPhase1Done;
    if (p->n_active_bounds + p->n_active > n) return kPhase1TooManyActive;
    const double dtol = tol_of(p);
    if (p->has_bounds) {
        for (int k = 0; k < n; ++k) {
            if (p->status[k] != kNlpBoundFree) continue;
            const double l = p->lower[k], u = p->upper[k];
            if (has_lo(l)) {
                double tl = dtol * (std::fabs(l) + 1.0), r = p->x[k] - l;
                if (std::fabs(r) <= tl) {
                    nlp_add_to_working_set(p, 0, 0, 0, 1, k, nullptr, nullptr, nullptr);
                    // Skips the upper bound once the lower one has been dealt with, so a narrow
                    // box is not entered twice for the same parameter.
                    continue;
                }
                if (r < -tl) {
                    if (nlp_phase1_step(p, k, preference) != 0) return kPhase1StepFailed;
                    continue;
                }
            }
            if (has_hi(u)) {
                double tu = dtol * (std::fabs(u) + 1.0), r = u - p->x[k];
                if (std::fabs(r) <= tu) nlp_add_to_working_set(p, 0, 0, 0, -1, k, nullptr, nullptr, nullptr);
                else if (r < -tu && nlp_phase1_step(p, n + k, preference) != 0) return kPhase1StepFailed;
            }
        }
    }
    for (int i = 0; i < p->n_lin; ++i) {
        // Rows taken in by an earlier step are found here, as are parked ones, and must not be
        // added a second time.
        if (find(p->working_set, 0, p->n_active + p->n_dependent, i) >= 0) continue;
        double r = residual(p, i, p->x), tl = row_band(dtol, p->lin_rhs[i]);
        if (std::fabs(r) <= tl) nlp_add_to_working_set(p, 0, 0, 0, 0, i, nullptr, nullptr, nullptr);
        else if (r < -tl && nlp_phase1_step(p, 2 * n + i, preference) != 0) return kPhase1StepFailed;
    }
    return kPhase1Done;
}

// Outer rounds form the sum of infeasibilities and its gradient anew; inner rounds look for a step
// with them, adding or releasing constraints as needed. A real move starts a new outer round,
// because the set of violated constraints, and with it the gradient, may have changed.
int nlp_phase1_minimize(NlpProblem *p, int mode, int preference) {
    const int n = p->n;
    const double tol = tol_of(p);
    double *g = p->gradient, *U = p->proj_gradient, *d = p->direction, *x = p->x;
    if (!rebuild_and_restore(p, mode)) return kPhase1RebuildFailed;
    if (nlp_check_feasibility(p, 0, 0, p->tol_exp) == 0) return kPhase1Done;
    if (free_count(p) - p->n_active < 0) return kPhase1NoFreedom;
    // A failure code is given only if the point also fails the feasibility test; otherwise the
    // search ends as done.
    auto feasible_or = [&](int fail) { return nlp_check_feasibility(p, 0, 0, p->tol_exp) == 0 ? kPhase1Done : fail; };
    double S = 0.0;
    for (int outer = 1;; ++outer) {
        if (outer > kOuterLimit) return kPhase1OuterLimit;
        if (nlp_sum_infeasibilities(p, 1, &S, g) == 0) return feasible_or(kPhase1InfeasibleAtZero);
        reduced_gradient(p, g, U);
        // The result is ignored on purpose: having nothing to release is normal here, and the
        // round goes on with the present set.
        nlp_phase1_release(p, preference, U);
        int R = kPhase1NoDirection;
        int n_free = free_count(p), n_z = n_free - p->n_active;
        double nu = num_norm2(n_free, 1, U);
        bool next_outer = false;
        while (!next_outer) {
            // The bound on the norm grows with the size of the free block: 10 free parameters at a
            // tolerance of 1e-8 stop at 1e-7.
            if (n_z == 0 || n_free * tol >= nu) return feasible_or(kPhase1Stalled);
            null_direction(p, U, d);
            double l1 = 0.0;
            for (int k = 0; k < n; ++k) l1 += std::fabs(d[k]);
            if (l1 <= kNlpSqrtTiny) return R;
            double h = 1.0;
            for (;;) {
                double s = 0.0;
                for (int k = 0; k < n; ++k) {
                    // volatile forces the sum to be stored as a double, so diff is the change x
                    // would really undergo and not the exact product h * d[k].
                    volatile double moved = h * d[k] + x[k];
                    double diff = moved - x[k];
                    s += diff * diff;
                }
                // Doubles h until the squared move reaches 1.1e-14. From x = 0 with a direction of
                // length 1e-8, h ends at 16. Past 100 the doubling stops with whatever length it
                // has, and d is then scaled by h.
                if (s >= 1.110223024625157e-14) break;
                h *= 2.0;
                if (h > 100.0) break;
            }
            for (int k = 0; k < n; ++k) d[k] *= h;
            // Ratio test: nearest blocking constraint, farthest breakpoint.
            int b = -1, bp = -1;
            // sb is the nearest satisfied constraint that the move would break, sp the farthest
            // violated row that it would mend. Violated bounds give no breakpoint.
            double sb = kNumBig, sp = 0.0;
            if (p->has_bounds) {
                for (int k = 0; k < n; ++k) {
                    if (p->status[k] != kNlpBoundFree || std::fabs(d[k]) < tol) continue;
                    const double l = p->lower[k], u = p->upper[k];
                    if (has_lo(l) && d[k] < -tol) {
                        double diff = x[k] - l;
                        if (diff > (std::fabs(l) + 1.0) * tol) {
                            // When d is negligible against the distance, the quotient would be
                            // huge and meaningless, so the bound does not block. Otherwise x = 3,
                            // l = 1 and d = -0.5 give a step of 4.
                            double st = std::fmax(diff, 1.0) * kNumEpsHalf >= -d[k] ? kNumBig : diff / -d[k];
                            if (st < sb) sb = st, b = k;
                        }
                    }
                    if (has_hi(u) && d[k] > tol) {
                        double diff = u - x[k];
                        if (diff > (std::fabs(u) + 1.0) * tol) {
                            double st = std::fmax(diff, 1.0) * kNumEpsHalf >= d[k] ? kNumBig : diff / d[k];
                            if (st < sb) sb = st, b = n + k;
                        }
                    }
                }
            }
            if (p->has_linear) {
                for (int i = p->n_lin_eq; i < p->n_lin; ++i) {
                    if (find(p->working_set, 0, p->n_active + p->n_dependent, i) >= 0) continue;
                    const double *a = fetch_row(p, i);
                    double delta = dot(a, d, n);
                    if (std::fabs(delta) < tol) continue;
                    double r = dot(a, x, n) - p->lin_rhs[i], w = row_band(tol, p->lin_rhs[i]);
                    // r is a'x minus the right-hand side. r = 2 with delta = -0.5 blocks at 4; r =
                    // -3 with delta = 1.5 becomes satisfied at 2.
                    double st = -r / delta;
                    if (r > w && delta < -tol) {
                        if (st < sb) sb = st, b = 2 * n + i;
                    } else if (r < -w && delta > tol) {
                        if (st > sp) sp = st, bp = 2 * n + i;
                    }
                }
            }
            // With nothing in the way, the step goes to the farthest breakpoint, where each
            // violated row that gave one has been reached.
            if (b < 0 && bp >= 0) {
                p->max_feasible_step = sp;
                for (int k = 0; k < n; ++k) x[k] += sp * d[k];
                if (nlp_check_feasibility(p, 0, 0, p->tol_exp) == 0) return kPhase1Done;
                next_outer = true;
                continue;
            }
            // The obstacle is practically at the point already, so it joins the working set
            // instead of being stepped to. U follows the new basis, and the next inner round forms
            // a direction that respects it.
            if (b >= 0 && sb <= tol) {
                int kind, index;
                decode(p, b, &kind, &index);
                nlp_add_to_working_set(p, 0, 0, 0, kind, index, nullptr, U, nullptr);
                n_free = free_count(p);
                n_z = n_free - p->n_active;
                nu = num_norm2(n_free, 1, U);
                if (n_z > 0) continue;
                return feasible_or(kPhase1Stalled);
            }
            p->max_feasible_step = kNumBig;
            // Line search on the sum along d from c.
            double *c = p->tech_work;
            for (int k = 0; k < n; ++k) c[k] = x[k];
            double rho = -1.0;
            for (int k = 0; k < n; ++k) {
                double ad = std::fabs(d[k]);
                if (ad > kNlpSqrtTiny * std::fmax(1.0, 1.110223024625157e-14 * std::fabs(c[k]))) {
                    // rho is the smallest step that still changes some component noticeably: c = 1
                    // with d = 0.01 gives about 1.1e-12. It stays negative when no component of d
                    // is large enough, and the search is then skipped in favour of a release.
                    double q = 1.110223024625157e-14 * std::fabs(c[k]) / ad;
                    if (rho < 0.0 || q < rho) rho = q;
                }
            }
            bool accepted = false;
            if (rho >= 0.0) {
                double t = h, best = S, good = 0.0, v;
                for (;;) {
                    for (int k = 0; k < n; ++k) x[k] = c[k] + t * d[k];
                    if (nlp_sum_infeasibilities(p, 0, &v, nullptr) == 0) {
                        accepted = true;
                        break;
                    }
                    // Only a decrease beyond rounding counts. As long as that happens the step
                    // doubles: from h = 1 the trials are at 1, 2, 4 and at most 8.
                    if (v < 0.9999999999999889 * best) {
                        best = v;
                        good = t;
                        t *= 2.0;
                        if (t < 10.0) continue;
                    }
                    break;
                }
                if (!accepted && good > 0.0) {
                    // The last trial was no better than the one before, so x goes back to the best
                    // step found.
                    for (int k = 0; k < n; ++k) x[k] = c[k] + good * d[k];
                    accepted = true;
                }
                if (!accepted) {
                    // Not even the first trial helped. The step is halved once and then cut to a
                    // tenth each time, so h = 1 gives 0.5, 0.05, 0.005 and so on until rho is
                    // reached.
                    t *= 0.5;
                    for (;;) {
                        for (int k = 0; k < n; ++k) x[k] = c[k] + t * d[k];
                        int any = nlp_sum_infeasibilities(p, 0, &v, nullptr);
                        if (any == 0 || v < 0.9999999999999889 * S) {
                            accepted = true;
                            break;
                        }
                        if (t <= rho) break;
                        t *= 0.1;
                    }
                    // x stays at the last trial, so S takes the value belonging to that point for
                    // later comparisons.
                    if (!accepted) S = v;
                }
            }
            if (accepted) {
                nlp_add_new_actives(p, 0, 1, nullptr, U, nullptr);
                if (nlp_check_feasibility(p, 0, 0, p->tol_exp) == 0) return kPhase1Done;
                // Leaves the inner loop, since its condition fails on continue; the gradient still
                // describes the point before the move and must be formed again.
                next_outer = true;
                continue;
            }
            // No decrease down to the resolution: release a constraint instead.
            n_free = free_count(p);
            // As in nlp_phase1_step, the tail of U must match the present bound part before the
            // multipliers are formed.
            for (int j = n_free; j < n; ++j) U[j] = g[p->free_index[j]];
            if (nlp_phase1_release(p, preference, U) != 0) return kPhase1ReleaseFailed;
            R = kPhase1Done;
            n_free = free_count(p);
            // The release widened the null space and changed U, so the counts and the norm are
            // taken again before the same gradient is tried along a new direction.
            n_z = n_free - p->n_active;
            nu = num_norm2(n_free, 1, U);
            if (n_z > 0) continue;
            return feasible_or(kPhase1Stalled);
        }
    }
}
