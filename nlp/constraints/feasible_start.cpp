// The search for a feasible starting point: the test at entry, the push onto the bounds,
// three phase-1 projections at growing tolerances, the phase-1 minimisation, and last a
// widening of the tolerance.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "module/module.h"
#include "nlp/constraints/constraints_internal.h"

using namespace ws;

namespace {

// Working-set arrays lent to a technique that keeps none, for the phase-1 attempts.
struct Phase1Pool {
    // Null while nothing is lent, which is what drop_pool tests. When set, it owns the memory
    // behind the five NlpProblem pointers that make_pool fills.
    HostMemory *pool = nullptr;
};

// Those pointers aim into the pool, so they must go back to null whenever it is destroyed;
// otherwise they would dangle.
void clear_fields(NlpProblem *p) {
    p->multipliers = nullptr;
    p->proj_gradient = nullptr;
    p->rotations = nullptr;
    p->null_basis = nullptr;
    p->active_factor = nullptr;
}

// false when the pool or one of its arrays cannot be had.
bool make_pool(NlpProblem *p, Phase1Pool *w) {
    const int64_t n = p->n;
    // The sum matches the four arrays: n * n doubles for the basis, two arrays of 2n doubles (32n
    // bytes) and the packed factor. With n = 3 that is 72 + 96 bytes plus 8 * packed_len.
    const int64_t bytes = 8 * n * n + 32 * n + 8 * (int64_t)p->packed_len;
    w->pool = host_pool_create(bytes, 1024, 4096);
    if (!w->pool) return false;
    auto get = [&](int64_t doubles) {
        return static_cast<double *>(mod_alloc(w->pool, (size_t)(doubles * 8), kMemOptimizerWork));
    };
    double *m = get(2 * n);
    double *r = get(2 * n);
    double *z = get(n * n);
    double *t = get(p->packed_len);
    // One test covers the four allocations. On failure the whole pool goes, so the caller sees
    // either every array or none.
    if (host_error_state() != 0 || !m || !r || !z || !t) {
        host_pool_destroy(w->pool);
        w->pool = nullptr;
        clear_fields(p);
        return false;
    }
    p->multipliers = m;
    // One block of 2n doubles serves two fields: multipliers has the first n, proj_gradient the
    // second n.
    p->proj_gradient = m + n;
    p->rotations = r;
    p->null_basis = z;
    p->active_factor = t;
    return true;
}

void drop_pool(NlpProblem *p, Phase1Pool *w) {
    if (!w->pool) return;
    host_pool_destroy(w->pool);
    w->pool = nullptr;
    clear_fields(p);
}

// Needs x0 to have been filled, which nlp_find_feasible_start does before its first change to x.
void restore_entry_point(NlpProblem *p) { std::memcpy(p->x, p->x0, sizeof(double) * p->n); }

// Seeds the phase-1 working set: the equalities and fixed parameters, or else the first
// violated bound or inequality.
void seed(NlpProblem *p, double s) {
    const int n = p->n;
    p->n_dependent = 0;
    int i = 0, c = 0;
    for (int j = 0; j < p->n_lin_eq; ++j) p->working_set_saved[i++] = j;
    if (p->has_bounds)
        for (int k = 0; k < n; ++k) {
            // Placements left by nlp_put_on_bounds are dropped here; fixed parameters alone stay
            // in the set.
            if (p->status[k] == kNlpBoundFixed) ++c;
            else p->status[k] = kNlpBoundFree;
        }
    if (i + c == 0) {
        bool found = false;
        if (p->has_bounds) {
            for (int k = 0; k < n && !found; ++k) {
                const double l = p->lower[k], u = p->upper[k], x = p->x[k];
                // The band grows with the bound: at l = 100 and s = 1e-8, x must lie more than
                // 1.01e-6 below l to count.
                if (has_lo(l) && l - x > s * (std::fabs(l) + 1.0)) p->status[k] = kNlpBoundLower, found = true;
                else if (has_hi(u) && x - u > s * (std::fabs(u) + 1.0)) p->status[k] = kNlpBoundUpper, found = true;
            }
            if (found) c = 1;
        }
        if (!found && p->has_linear) {
            for (int k = p->n_lin_eq; k < p->n_lin; ++k)
                if (residual(p, k, p->x) < -row_band(s, p->lin_rhs[k])) {
                    p->working_set_saved[0] = k;
                    i = 1;
                    break;
                }
        }
        if (i + c == 0) inconsistent();
    }
    // The rows sit in working_set_saved, not working_set. nlp_phase1_rebuild_working_set reads
    // n_active as their number and adds them one by one.
    p->n_active_bounds = c;
    p->n_active = i;
}

}  // namespace

int nlp_find_feasible_start(NlpProblem *p, int mode) {
    if (!p->has_bounds && !p->has_linear) return kFeasibleAtEntry;
    check_dense(p);
    double L = p->feas_tol;
    // L does not enter the feasibility tests, which go by tol_exp. It limits the rounds of the
    // widening loop at the end.
    if (!std::isfinite(L)) L = 1e-8;
    p->n_active_bounds = 0;
    p->n_active = 0;
    p->tol_exp = 0;
    if (nlp_check_feasibility(p, 1, 0, 0) == 0) return kFeasibleAtEntry;
    std::memcpy(p->x0, p->x, sizeof(double) * p->n);
    // A negative mode places parameters exactly on their bounds, yet phase 1 still gets the
    // magnitude: -1 gives push 0 and pmode 1, while 1 gives 1 and 1.
    const int push = mode > 0 ? mode : 0, pmode = mode < 0 ? -mode : mode;
    if (p->has_bounds) {
        p->n_active_bounds = nlp_put_on_bounds(p, push);
        if (nlp_check_feasibility(p, 1, 0, p->tol_exp) == 0) return kFeasibleOnBounds;
    }
    if (p->has_linear) {
        Phase1Pool pool;
        // When the technique has its own arrays, make_pool is not called and pool.pool stays null,
        // so the later drop_pool calls do nothing.
        if (p->conset_mode == kNlpConsetNone && !make_pool(p, &pool)) {
            restore_entry_point(p);
            return kFeasibleNoMemory;
        }
        const double s = tol_of(p);
        bool ok = false;
        // Passes 0, 1 and 2 project; pass 3 resets the exponent and minimises. s was taken before
        // the loop, so seeding keeps one tolerance while tol_exp rises.
        for (int e = 0;; ++e) {
            seed(p, s);
            if (e > 2) {
                p->tol_exp = 0;
                if (nlp_phase1_minimize(p, pmode, -1) != kPhase1Done) {
                    drop_pool(p, &pool);
                    restore_entry_point(p);
                    return kFeasibleFailed;
                }
                ok = true;
                break;
            }
            if (nlp_phase1_project(p, pmode, -1) == kPhase1Done) {
                ok = true;
                break;
            }
            // Only the first failure goes back to the entry point; later passes go on from where
            // the projection left x. The test that follows rewrites the lists at the wider
            // tolerance before the bounds are placed again.
            if (e == 0) restore_entry_point(p);
            p->tol_exp++;
            nlp_check_feasibility(p, 1, 0, p->tol_exp);
            if (p->has_bounds) p->n_active_bounds = nlp_put_on_bounds(p, push);
        }
        drop_pool(p, &pool);
        if (ok && nlp_check_feasibility(p, 1, 0, p->tol_exp) == 0) return kFeasibleAfterSearch;
    }
    // Problems with bounds alone come here straight after the push. With feas_tol = 4e-5, L
    // becomes 4e-4 and then 4e-3, so two wider tests are made before giving up.
    for (;;) {
        p->tol_exp++;
        L *= 10.0;
        if (nlp_check_feasibility(p, 1, 0, p->tol_exp) == 0) return kFeasibleWidened;
        if (L >= 0.001) {
            restore_entry_point(p);
            return kFeasibleFailed;
        }
    }
}
