// First-order multipliers of the dense working set and the release of an active bound
// or inequality whose multiplier has the wrong sign, with the direction check that the
// enlarged null space really leads away from the constraints.
#include <climits>
#include <cmath>

#include "nlp/constraints/constraints_internal.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"

using namespace ws;

// The core's multiplier routine reads the dense factor only for conset_mode 1; phase 1
// of a technique without its own working set (conset_mode 0) fills the same dense
// arrays, so it is served as mode 1 for the call.
void nlp_ws_multipliers(NlpProblem *p, int reduced, const double *values, double *dest) {
    check_dense(p);
    const int mode = p->conset_mode;
    p->conset_mode = kNlpConsetDense;
    nlp_lagrange_multipliers(p, reduced, values, dest);
    p->conset_mode = mode;
}

namespace {

// A valid release_tol is used as given. Otherwise the threshold follows the projected gradient,
// with a floor of 0.1 * absgconv and a cap of 0.001: absgconv 1e-5 and max_proj_grad 0.02 give
// 2e-5.
double release_tolerance(const NlpProblem *p) {
    double t = p->release_tol;
    if (std::isfinite(t) && t > 0.0) return t;
    // When the active constraints use up all free dimensions, no projected gradient is left to
    // scale by.
    double h = p->n_active == p->n - p->n_active_bounds ? kNumEpsHalf : 0.001 * p->max_proj_grad;
    return std::fmin(0.001, std::fmax(0.1 * p->absgconv, h));
}

}  // namespace

// Collects the constraints whose multiplier is below -tol, most negative first. Codes go to
// working_set_saved, values to the front of p->multipliers, which destroys the multipliers there;
// recompute them before another call. p->work is overwritten as well.
int nlp_release_candidates(NlpProblem *p, int second_order, double tol) {
    const int n = p->n, nb = p->n_active_bounds, n_free = n - nb;
    const double *mu = second_order ? p->multipliers2 : p->multipliers;
    int *code = p->working_set_saved;
    double *val = p->work;
    int c = 0;
    for (int i = 0; i < nb; ++i) {
        // Multipliers come in working-set order: first the active bounds as they stand in the tail
        // of free_index, then the general constraints.
        int j = p->free_index[n_free + i];
        if (p->status[j] != kNlpBoundFixed && mu[i] < -tol) {
            code[c] = j;
            val[c++] = mu[i];
        }
    }
    for (int m = 0; m < p->n_active; ++m) {
        int k = p->working_set[m];
        // Equalities, like fixed parameters above, are never released, whatever the sign of their
        // multiplier.
        if (k >= p->n_lin_eq && mu[nb + m] < -tol) {
            code[c] = n + k;
            val[c++] = mu[nb + m];
        }
    }
    // Shell sort in ascending order that moves codes with their values; with c = 5 the gaps are 2
    // and 1.
    for (int gap = c / 2; gap > 0; gap /= 2) {
        for (int i = gap; i < c; ++i) {
            double v = val[i];
            int e = code[i], j = i;
            while (j >= gap && val[j - gap] > v) {
                val[j] = val[j - gap];
                code[j] = code[j - gap];
                j -= gap;
            }
            val[j] = v;
            code[j] = e;
        }
    }
    // Copied only now because mu may be p->multipliers itself, which the loops above still read.
    for (int i = 0; i < c; ++i) p->multipliers[i] = val[i];
    return c;
}

namespace {

struct Decoded {
    int is_bound, kind, index;
};
// Release-candidate code: parameter j (its bound) or n + general constraint k.
Decoded decode_candidate(const NlpProblem *p, int e) {
    // The kind is the current status, so a code must be decoded before its bound is deleted.
    // General constraints start at n here, not at 2n as in the ratio test.
    if (e < p->n) return {1, p->status[e], e};
    return {0, 0, e - p->n};
}

// Frees the one bound whose gradient points most strongly into the feasible side. Returns the
// parameter number plus one, 0 if none qualifies, or a negative value if extending the factor
// failed; the bound is free even then.
int release_bounds_only(NlpProblem *p, int mode, int *dim, double *fac, const double *H,
                        double tau, int new_at_entry) {
    const int n = p->n;
    int best = -1;
    double bs = 0.0;
    for (int i = 0; i < n; ++i) {
        int st = p->status[i];
        if (st != 1 && st != -1) continue;
        // Positive when moving off the bound lowers the objective: a lower bound (st = 1) with
        // gradient -3 gives 3, an upper bound needs a positive gradient. Fixed parameters were
        // skipped above.
        double s = -st * p->gradient[i];
        if (s > tau && (best < 0 || s > bs)) {
            best = i;
            bs = s;
        }
    }
    if (best < 0) return 0;
    const int i = best, n_free = n - p->n_active_bounds;
    p->last_released = i + 1;
    int fail = 0;
    if (fac && dim) {
        int r = extend_factor(p, mode, dim, fac, H, n_free, 0, i, false);
        if (r == 2) fail = p->hess_storage == kNlpHessDiagonal ? 1 : 2;
        // Parameter i is about to become free position n_free, and its factor row is the last one.
        if (mode == 2) p->pivot_order[*dim - 1] = n_free;
    }
    // Swaps i with the first active entry, so that shrinking the active part by one frees exactly
    // i. With two free, {0,2,1,3} releasing 3 becomes {0,2,3,1}.
    int o = find(p->free_index, n_free, n, i);
    if (o < 0) inconsistent();
    p->free_index[o] = p->free_index[n_free];
    p->free_index[n_free] = i;
    p->status[i] = kNlpBoundFree;
    p->n_active_bounds--;
    // A negative value marks a release and still holds the earlier count: 2 becomes -3, 0 becomes
    // -1.
    p->ws_changes = -new_at_entry - 1;
    return fail ? -fail : i + 1;
}

// True when a parked constraint was taken in, which makes gradients and multipliers computed
// earlier stale.
bool offer_parked(NlpProblem *p) {
    if (p->n_dependent + p->n_dependent_bounds == 0) return false;
    return nlp_resync_working_set(p, 0) != 0;
}

// Re-admits a code of the ratio test's at-once list; false when it is skipped.
bool readmit_blocker(NlpProblem *p, int mode, int code, int *dim, double *fac, double *vec) {
    const int n = p->n;
    int kind, index;
    // Ratio-test codes, not candidate codes: with n = 4, code 6 is the upper bound of parameter 2
    // and code 9 is general constraint 1.
    if (code < n) kind = 1, index = code;
    else if (code < 2 * n) kind = -1, index = code - n;
    else kind = 0, index = code - 2 * n;
    // Constraints already active or parked are skipped, so a caller looping over the list cannot
    // add one twice.
    if (kind != 0 && p->status[index] != kNlpBoundFree) return false;
    if (kind == 0 && find(p->working_set, 0, p->n_active + p->n_dependent, index) >= 0) return false;
    // The result is ignored: true means the constraint was offered, even if it was only parked as
    // dependent.
    nlp_add_to_working_set(p, 0, mode, 0, kind, index, dim, vec, fac);
    return true;
}

}  // namespace

// Each pass tries the candidates singly, worst multiplier first, and keeps the first release that
// leaves a direction with a nonzero step. If none does, it may release several together and take
// blockers back. Returns 1 for a release with a free direction, 2 for one that is still blocked, 0
// for none; a failed deletion turns these into -1, -2 and -3.
int nlp_release_constraint(NlpProblem *p, int factor_mode, int second_order, int *dimension,
                           double *factor, const double *hessian) {
    check_dense(p);
    if (p->deriv_level == 0) inconsistent();
    const int n = p->n;
    p->last_released = 0;
    const int bounds_at_entry = p->n_active_bounds, active_at_entry = p->n_active;
    const int new_at_entry = p->ws_changes;
    const double tau = release_tolerance(p);
    if (!p->has_linear) return release_bounds_only(p, factor_mode, dimension, factor, hessian, tau, new_at_entry);

    bool failed = false;
    int *list = p->working_set_saved;
    // Passes restart whenever a parked constraint enters, so the limit guarantees an end.
    const int pass_limit = n + p->n_lin + 2;
    for (int pass = 0; pass < pass_limit; ++pass) {
        // C1: anything to release?
        bool any = false;
        for (int i = 0; i < n && !any; ++i) any = p->status[i] == kNlpBoundLower || p->status[i] == kNlpBoundUpper;
        for (int m = 0; m < p->n_active && !any; ++m) any = p->working_set[m] >= p->n_lin_eq;
        if (!any) break;
        int c;
        // First-order multipliers serve as the fallback when the second-order ones cannot be
        // computed.
        if (second_order && nlp_second_order_multipliers(p) == 0) {
            c = nlp_release_candidates(p, 1, tau);
        } else {
            nlp_ws_multipliers(p, 0, p->gradient, p->multipliers);
            c = nlp_release_candidates(p, 0, tau);
        }
        if (c == 0) break;
        const int size_at_pass = p->n_active_bounds + p->n_active;
        nlp_free_space_gradient(p, p->proj_gradient);
        bool restart = false, done = false;
        // Candidate codes are copied: the ratio test's list shares their storage.
        int *cand = p->int_work;
        for (int j = 0; j < c; ++j) cand[j] = list[j];
        for (int j = 0; j < c && !restart && !done; ++j) {
            Decoded e = decode_candidate(p, cand[j]);
            if (nlp_delete_from_working_set(p, factor_mode, e.is_bound ? e.kind : 0, e.index, dimension,
                                            p->proj_gradient, factor, hessian) != 0)
                failed = true;
            int parked = p->n_dependent + p->n_dependent_bounds;
            // With one constraint gone, a parked one may have become independent. If it enters,
            // the projected gradient no longer fits the null space and the pass starts over with
            // new multipliers.
            if (parked > 0 && nlp_resync_working_set(p, 0)) {
                restart = true;
                break;
            }
            int block;
            // Zero means that x can really move along the projected direction, so this release
            // stands.
            if (nlp_expand_direction(p, p->proj_gradient, &block, nullptr) == 0) {
                p->last_released = e.is_bound ? e.index + 1 : n + e.index + 1;
                done = true;
                break;
            }
            // The release was useless, so the constraint goes back before the next candidate is
            // tried. It was active just before, so a refusal means corrupted data. If the parked
            // count has changed, the constraints met at x are searched for instead.
            if (p->n_dependent + p->n_dependent_bounds == parked) {
                if (nlp_add_to_working_set(p, 0, factor_mode, 1, e.is_bound ? e.kind : 0, e.index,
                                           dimension, p->proj_gradient, factor) != 0)
                    inconsistent();
            } else {
                nlp_add_new_actives(p, factor_mode, 0, dimension, p->proj_gradient, factor);
            }
        }
        if (restart) continue;
        // A joint release needs more than one candidate. It is also skipped when ws_changes is
        // nonzero and the working set was not full at the start of the pass.
        if (!done && !((p->ws_changes != 0 && size_at_pass < n) || c == 1)) {
            // C7: several together.
            if (second_order && nlp_second_order_multipliers(p) == 0) {
                c = nlp_release_candidates(p, 1, tau);
            } else {
                // The first list overwrote the multipliers, and deleting and adding may have
                // reordered the working set, so both are formed again.
                nlp_ws_multipliers(p, 0, p->gradient, p->multipliers);
                c = nlp_release_candidates(p, 0, tau);
            }
            // With a very small tolerance the weak tail is cut, keeping the first value above
            // -1e-6: -1e-3, -5e-7, -2e-7 leaves two candidates.
            if (c > 0 && tau < 1e-6) {
                for (int j = 0; j < c; ++j)
                    if (p->multipliers[j] > -1e-6) {
                        c = j + 1;
                        break;
                    }
            }
            if (c > 1) {
                nlp_free_space_gradient(p, p->proj_gradient);
                for (int j = 0; j < c; ++j) cand[j] = list[j];
                for (int j = 0; j < c; ++j) {
                    Decoded e = decode_candidate(p, cand[j]);
                    if (nlp_delete_from_working_set(p, factor_mode, e.is_bound ? e.kind : 0, e.index,
                                                    dimension, p->proj_gradient, factor, hessian) != 0)
                        failed = true;
                }
                if (offer_parked(p)) continue;
                int m;
                // The list overwrites the candidate codes in working_set_saved; the deletions
                // above worked from the copy in cand. INT_MAX reports a joint release with a free
                // direction.
                if (nlp_expand_direction(p, p->proj_gradient, &m, list) == 0) {
                    p->last_released = INT_MAX;
                } else if (m < 1) {
                    // Blocked with nothing listed: a violated or parked constraint stops the step,
                    // and there is no blocker to take back.
                    p->last_released = -c;
                } else {
                    p->last_released = -c;
                    int pos = 0, guard = 0;
                    // Takes blockers back one at a time. Each retest refills list and m, so the
                    // scan returns to the start while some freedom is left; the guard bounds the
                    // repetition.
                    while (pos < m && guard++ < 4 * (n + p->n_lin)) {
                        if (!readmit_blocker(p, factor_mode, list[pos], dimension, factor, p->proj_gradient)) {
                            ++pos;
                            continue;
                        }
                        if (nlp_expand_direction(p, p->proj_gradient, &m, list) == 0) {
                            p->last_released = INT_MAX;
                            break;
                        }
                        pos = p->n_active_bounds + p->n_active < n ? 0 : pos + 1;
                    }
                }
            }
        }
        // C8: parked constraints again.
        if (offer_parked(p)) continue;
        break;
    }
    // Compares net sizes, so a release undone by adding a constraint of the same type leaves the
    // entry value.
    p->ws_changes = (p->n_active_bounds < bounds_at_entry || p->n_active < active_at_entry)
                        ? -new_at_entry - 1
                        : new_at_entry;
    int lr = p->last_released;
    if (lr > 0) return failed ? -1 : 1;
    if (lr < 0) return failed ? -2 : 2;
    return failed ? -3 : 0;
}

// Releases the count constraints listed in working_set_saved (codes as the candidates:
// j the bound of parameter j, n + k general constraint k) together, then re-admits
// blockers until the direction is free, preferring those that were parked before.
int nlp_release_listed_constraints(NlpProblem *p, int factor_mode, int count, int *dimension,
                                   double *vector, double *factor, const double *hessian) {
    if (count == 0) return 0;
    check_dense(p);
    const int n = p->n;
    // Stays negative unless a free direction is found below; callers tell the two outcomes apart
    // by last_released, not by the return value.
    p->last_released = -count;
    // Constraint codes of the parked constraints at entry.
    int *parked = p->int_work, np = 0;
    // Stored as ratio-test codes, so they can be matched directly against the list of blockers. At
    // most count entries are kept.
    for (int i = 0; i < n && np < count; ++i)
        if ((p->status[i] == kNlpBoundLower || p->status[i] == kNlpBoundUpper) && find(p->free_index, 0, n - p->n_active_bounds, i) >= 0)
            parked[np++] = p->status[i] == kNlpBoundLower ? i : n + i;
    for (int q = p->n_active; q < p->n_active + p->n_dependent && np < count; ++q)
        parked[np++] = 2 * n + p->working_set[q];
    nlp_free_space_gradient(p, vector);
    int result = 0;
    // The codes are all read before the first ratio test reuses the list.
    int *list = p->working_set_saved;
    for (int j = 0; j < count; ++j) {
        Decoded e = decode_candidate(p, list[j]);
        if (nlp_delete_from_working_set(p, factor_mode, e.is_bound ? e.kind : 0, e.index, dimension, vector,
                                        factor, hessian) != 0)
            result = 1;
    }
    p->ws_changes = -p->ws_changes - 1;
    // A parked constraint taken in changes the basis the vector lives in: form it anew.
    if (nlp_resync_working_set(p, 0)) nlp_free_space_gradient(p, vector);
    for (int guard = 0; guard < 4 * (n + p->n_lin) + 4; ++guard) {
        int m;
        if (nlp_expand_direction(p, vector, &m, list) == 0) {
            p->last_released = INT_MAX;
            break;
        }
        // Stops when no blocker is listed or when the working set is full and leaves no direction
        // to test.
        if (m < 1 || p->n_active_bounds + p->n_active >= n) break;
        // The first listed blocker that was parked at entry is preferred; failing that, the first
        // one that can be added is taken.
        int pick = -1;
        for (int i = 0; i < m && pick < 0; ++i)
            if (find(parked, 0, np, list[i]) >= 0) pick = i;
        bool admitted = false;
        if (pick >= 0) admitted = readmit_blocker(p, factor_mode, list[pick], dimension, factor, vector);
        for (int i = 0; i < m && !admitted; ++i) admitted = readmit_blocker(p, factor_mode, list[i], dimension, factor, vector);
        // All listed blockers are already held, so another round would repeat the same test.
        if (!admitted) break;
    }
    // Reports only whether a deletion failed.
    return result;
}
