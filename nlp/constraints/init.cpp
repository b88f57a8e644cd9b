// Rebuild of the whole working set at the current point from the lists of the
// feasibility test, in a fixed order of additions, with the optional release of one
// constraint or the multipliers.
#include <cmath>

#include "nlp/constraints/constraints_internal.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"

using namespace ws;

namespace {

// A finite positive release_tol wins. Otherwise the value is 0.001 * max_proj_grad, or kNumEpsHalf
// when no null space is left. It is raised to at least 0.1 * absgconv and then capped at 0.001, so
// the cap has the last word: a max_proj_grad of 0.5 gives 5e-4 if absgconv is small.
double init_release_tolerance(const NlpProblem *p) {
    double t = p->release_tol;
    if (std::isfinite(t) && t > 0.0) return t;
    double h = p->n_active == p->n - p->n_active_bounds ? kNumEpsHalf : 0.001 * p->max_proj_grad;
    return std::fmin(0.001, std::fmax(0.1 * p->absgconv, h));
}

// Linear rows come first and nonlinear ones follow from n_lin, each group with its equalities in
// front. With n_lin = 5, n_lin_eq = 2 and n_nlc_eq = 1 the equalities are 0, 1 and 5.
bool is_equality(const NlpProblem *p, int k) {
    return k < p->n_lin_eq || (k >= p->n_lin && k < p->n_lin + p->n_nlc_eq);
}

}  // namespace

// With bounds alone, ordering free_index is enough; with general constraints, the basis starts as
// the identity and the members are added again one by one. Status, working_set and both counts
// must be those of the feasibility test.
int nlp_init_working_set(NlpProblem *p, int release, int multiplier_mode, int factor_mode,
                         double *reduced_vector, double *factor, const double *hessian) {
    check_dense(p);
    if (!p->has_bounds && !p->has_linear && !p->has_nonlinear) return 0;
    const int n = p->n;
    p->n_dependent_bounds = 0;
    p->n_dependent = 0;
    p->n_active_nlc = 0;
    p->ws_changes = 0;
    int d = n;
    // dim and factor are given together or not at all; d then follows the order of the factor as
    // parameters leave it.
    int *dim = factor ? &d : nullptr;

    if (!p->has_linear && !p->has_nonlinear) {
        const int nb = p->n_active_bounds;
        if (!factor) {
            // Free parameters fill the front, bound ones the tail. With n = 4 and only parameter 1
            // bound, the result is 0, 2, 3, 1. A count that disagrees with status ends in
            // inconsistent().
            int lo = 0, hi = n - nb;
            for (int i = 0; i < n; ++i)
                if (p->status[i] == kNlpBoundFree) p->free_index[lo++] = i;
            for (int i = 0; i < n; ++i)
                if (p->status[i] != kNlpBoundFree) p->free_index[hi++] = i;
            if (lo != n - nb || hi != n) inconsistent();
        } else {
            for (int j = 0; j < n; ++j) p->free_index[j] = j;
            for (int i = 0; i < n; ++i) {
                if (p->status[i] == kNlpBoundFree) continue;
                int o = find(p->free_index, 0, d, i);
                if (o < 0) inconsistent();
                // The factor loses position o while its order is still d; then the index moves
                // just behind the shrunken free block. With 1 and 3 bound out of four, the order
                // becomes 0, 2, 3, 1 with d = 3, and stays so as d drops to 2.
                factor_remove_position(p, 1, d, o, factor);
                for (int j = o; j + 1 < d; ++j) p->free_index[j] = p->free_index[j + 1];
                p->free_index[d - 1] = i;
                --d;
            }
        }
        if (release && p->n_active_bounds > 0)
            nlp_release_constraint(p, factor ? 1 : 0, 0, dim, factor, hessian);
    } else {
        for (long i = 0; i < (long)n * n; ++i) p->null_basis[i] = 0.0;
        for (int j = 0; j < n; ++j) Z(p, j, j) = 1.0;
        for (long i = 0; i < num_packed_index(n, 0); ++i) p->active_factor[i] = 0.0;
        for (int j = 0; j < n; ++j) p->free_index[j] = j;
        const int L = p->n_active, B = p->n_active_bounds;
        // The additions write working_set anew from its start, so the old list is read from this
        // copy. The counts are zeroed because the additions count up again.
        for (int j = 0; j < L; ++j) p->working_set_saved[j] = p->working_set[j];
        p->n_active = 0;
        p->n_active_bounds = 0;
        if (p->has_bounds)
            for (int i = 0; i < n; ++i)
                if (p->status[i] == kNlpBoundFixed)
                    nlp_add_to_working_set(p, 0, factor_mode, 0, 2, i, dim, reduced_vector, factor);
        // Order decides who stays when rows are dependent: the later one is parked. Fixed
        // parameters and equalities therefore go in before bounds and inequalities that could be
        // released.
        for (int j = 0; j < L; ++j) {
            int k = p->working_set_saved[j];
            if (is_equality(p, k))
                nlp_add_to_working_set(p, 0, factor_mode, 0, 0, k, dim, reduced_vector, factor);
        }
        if (p->has_bounds && B > p->n_active_bounds)
            for (int i = 0; i < n; ++i)
                if (p->status[i] == kNlpBoundLower || p->status[i] == kNlpBoundUpper)
                    nlp_add_to_working_set(p, 0, factor_mode, 0, p->status[i], i, dim, reduced_vector,
                                           factor);
        if (L > p->n_active)
            for (int j = 0; j < L; ++j) {
                int k = p->working_set_saved[j];
                if (!is_equality(p, k))
                    nlp_add_to_working_set(p, 0, factor_mode, 0, 0, k, dim, reduced_vector, factor);
            }
        // The release comes before the multipliers, so those computed below belong to the set that
        // remains.
        if (release && p->n_active_bounds + p->n_active > 0)
            nlp_release_constraint(p, factor ? 1 : 0, multiplier_mode == 2, dim, factor, hessian);
        if (multiplier_mode != 0 && p->n_active_bounds + p->n_active > 0) {
            if (multiplier_mode == 2) nlp_second_order_multipliers(p);
            nlp_ws_multipliers(p, 0, p->gradient, p->multipliers);
            if (!release) {
                // Without a release, last_released only reports: -1 says that some bound or
                // inequality has a multiplier below -tau. With tau = 5e-4, a multiplier of -0.01
                // sets it.
                p->last_released = 0;
                const double tau = init_release_tolerance(p);
                const int nb = p->n_active_bounds, n_free = n - nb;
                for (int i = 0; i < nb + p->n_active; ++i) {
                    // Multipliers list the bounds first, in the order of the tail of free_index,
                    // then the rows of working_set. Fixed parameters (status 2) and equalities may
                    // have either sign and do not count.
                    bool counts = i < nb ? p->status[p->free_index[n_free + i]] != 2
                                         : !is_equality(p, p->working_set[i - nb]);
                    if (counts && p->multipliers[i] < -tau) p->last_released = -1;
                }
            }
        }
    }
    // Done last because it depends on the final basis and free order, after additions and a
    // possible release.
    nlp_projected_gradient(p, 0, reduced_vector);
    if (p->has_nonlinear) nlp_nonlinear_multipliers(p, 1);
    return 0;
}
