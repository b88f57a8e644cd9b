// The quasi-Newton matrix preparation nlp_qn_matrix and the search directions of the
// quasi-Newton and Newton-type techniques: the steepest-descent fallback, products with
// an inverse approximation, solves with a factor, and the step bent along bounds.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/search_direction.h"
#include "numeric/numeric.h"

namespace {

// Builds a quasi-Newton matrix, reduces it to the m directions the active constraints leave open,
// and turns gradients into full-space steps. nlp_qn_matrix must run in mode 2 before a direction
// routine uses its factor, because both work on m reduced components; nlp_from_reduced maps the
// result back to n. The free index, pivot order and scale factors kept in NlpProblem link the
// stages. nlp_shrink_bound_step afterwards adjusts p->direction where it meets bounds.
int reduced_dimension(const NlpProblem *p) { return p->n - p->n_active_bounds - p->n_active; }

// Free list from the status: free variables first, both groups in index order.
void rebuild_free_index(NlpProblem *p) {
    // The order matters: nlp_search_direction_restart takes the first n_free entries as the free
    // parameters.
    int k = 0;
    for (int i = 0; i < p->n; ++i)
        if (p->status[i] == kNlpBoundFree) p->free_index[k++] = i;
    for (int i = 0; i < p->n; ++i)
        if (p->status[i] != kNlpBoundFree) p->free_index[k++] = i;
}

// Z'HZ of the free block into H through a scratch block; false when no block is had.
bool null_space_matrix(NlpProblem *p, int m, double *H) {
    HostMemory *mem = mod_root ? mod_root->memory : nullptr;
    const size_t bytes = sizeof(double) * static_cast<size_t>(p->packed_len);
    double *out = mem ? static_cast<double *>(mod_alloc(mem, bytes, kMemOptimizerWork)) : nullptr;
    // H is still untouched here, so the caller can fall back on its diagonal.
    if (!out) return false;
    const int n_free = p->n - p->n_active_bounds;
    nlp_reduced_hessian_z(0, p->n, n_free, m, p->n, p->free_index, H, p->null_basis, out, p->work, nullptr);
    // Just the leading packed triangle is replaced, 6 values for m = 3; what follows it in H is
    // stale.
    std::memcpy(H, out, sizeof(double) * static_cast<size_t>(m) * (m + 1) / 2);
    mod_free(mem, out, static_cast<int64_t>(bytes));
    return true;
}

}  // namespace

// H is overwritten in place at each stage. After mode 2 its leading m by m packed triangle holds
// the result, and with m <= 0 there is nothing to factor and 0 is returned.
int nlp_qn_matrix(NlpProblem *p, int mode, int have_matrix, int scale, int chol, double *H) {
    if (chol < 0 || chol > 2) {
        host_log_printf(" ***ZNLPHIN: wrong chol parameter");
        host_abort(9999, 0);
    }
    const int n = p->n;
    if (mode == 1) {
        if (!have_matrix) {
            double v;
            if (!nlp_is_missing_or_inf(p->inhessian)) {
                v = p->inhessian + p->ridge;
            } else {
                double G = 0.0;
                for (int i = 0; i < n; ++i) G = std::fmax(G, std::fmax(std::fabs(p->gradient[i]), 1.053671212772351e-8));
                // The largest gradient entry sets the diagonal within 0.01 to 100: G = 10 gives 2,
                // G = 1000 gives 100, and a zero gradient gives 0.01, each plus the ridge.
                v = std::fmin(100.0, std::fmax(0.01, 0.2 * G)) + p->ridge;
            }
            std::memset(H, 0, sizeof(double) * static_cast<size_t>(p->packed_len));
            for (int i = 0; i < n; ++i) H[num_packed_index(i, i)] = v;
        } else if (p->ridge > 0.0) {
            for (int i = 0; i < n; ++i) H[num_packed_index(i, i)] += p->ridge;
        }
        return 0;
    }
    const int m = reduced_dimension(p);
    if (m <= 0) return 0;
    // Tells the later steps whether off-diagonal elements count; when false they touch the
    // diagonal alone.
    bool full = have_matrix != 0;
    if (!p->has_linear) {
        if (p->has_bounds) {
            rebuild_free_index(p);
            // Only a full matrix is compacted to the free rows. A diagonal is used by its first m
            // entries as they stand, which fits the equal entries mode 1 writes.
            if (have_matrix && p->n_active_bounds > 0) nlp_packed_reshape(3, n, 0, p->status, nullptr, H);
        }
    } else {
        // Out of memory: the reduced matrix is formed from the diagonal only.
        if (!(have_matrix && null_space_matrix(p, m, H)))
            nlp_reduced_diag_hessian_z(n - p->n_active_bounds, m, n, p->free_index, H, p->null_basis, p->work);
        // The projection onto the null space generally fills the off-diagonals, even when it
        // started from a diagonal.
        full = true;
    }
    if (scale) {
        double *d = p->hescal_d;
        // Scaling brings the diagonal to size 1: diagonal entries 4 and 9 with off-diagonal 3 give
        // d = 2 and 3, hence 1, 1 and 0.5. The floor avoids dividing by zero. d stays in
        // p->hescal_d after the call.
        for (int k = 0; k < m; ++k) d[k] = std::fmax(std::sqrt(std::fabs(H[num_packed_index(k, k)])), 1.053671212772351e-8);
        if (full) {
            for (int i = 0; i < m; ++i)
                for (int j = 0; j <= i; ++j) H[num_packed_index(i, j)] /= d[i] * d[j];
        } else {
            for (int k = 0; k < m; ++k) H[num_packed_index(k, k)] /= d[k] * d[k];
        }
    }
    double logdet = 0.0;
    if (chol == 1 || chol == 2) {
        if (full) return nlp_chol_factor(p, chol, m, p->hess_sing_tol, &logdet, H, H) != 0 ? 1 : 0;
        // For chol 1 a diagonal is already its own D with a unit L, so only chol 2 has work to do.
        if (chol == 2)
            for (int k = 0; k < m; ++k) H[num_packed_index(k, k)] = std::sqrt(H[num_packed_index(k, k)]);
        return 0;
    }
    if (full) return nlp_chol_factor(p, kNlpFactorLlt, m, p->hess_sing_tol, &logdet, H, H);
    for (int k = 0; k < m; ++k) {
        double &h = H[num_packed_index(k, k)];
        // On this return the entries before k are already reciprocals, so H has to be rebuilt
        // before another use.
        if (std::fabs(h) <= kNumMinNormal) return 1;
        h = 1.0 / h;
    }
    return 0;
}

int nlp_qn_search_direction(NlpProblem *p, int solve, int pivoted, int mode, int k, double *out,
                            const double *rhs, const double *L) {
    const int m = reduced_dimension(p);
    int result = 0;
    if (m > 0) std::memcpy(out, rhs, sizeof(double) * static_cast<size_t>(m));
    if (solve && k > 0) {
        // These two modes solve in dimension n and skip the pivot order, the zeroing past k and
        // the check of the solve's result.
        if (mode == 6 || mode == 7) {
            nlp_chol_solve(p, mode, p->n, L, out);
        } else {
            if (pivoted) nlp_vec_permute(0, m, p->pivot_order, out);
            if (nlp_chol_solve(p, mode, k, L, out) != 0) {
                // Copying rhs again discards whatever the solve left in out and also undoes the
                // permutation. The unscaling and mapping below still run, so p->direction is set
                // on failure too.
                std::memcpy(out, rhs, sizeof(double) * static_cast<size_t>(m));
                result = -5;
            } else {
                // Components beyond the leading k rows have no part in the solve; they are zeroed
                // while still in pivot order, before the permutation is reversed.
                for (int i = k; i < m; ++i) out[i] = 0.0;
                if (pivoted) nlp_vec_permute(1, m, p->pivot_order, out);
            }
        }
    }
    if (p->hescal != 0) nlp_hescal_unscale(p, out);
    nlp_from_reduced(p, out, p->direction);
    return result;
}

int nlp_search_direction_restart(NlpProblem *p, int kind, int pivoted, int mode, int k, double *work,
                                 double *direction, const double *M) {
    const int n = p->n, m = reduced_dimension(p);
    const int n_free = n - p->n_active_bounds;
    int result = 0;
    // Runs at most twice: a failed solve sets kind to 0 and goes round again, so work is refilled
    // from the gradient and leaves at the steepest-descent exit.
    for (;;) {
        if (p->has_linear) {
            for (int i = 0; i < m; ++i) work[i] = -p->proj_gradient[i];
        } else if (p->has_bounds) {
            for (int i = 0; i < n_free; ++i) work[i] = -p->gradient[p->free_index[i]];
        } else {
            for (int i = 0; i < n; ++i) work[i] = -p->gradient[i];
        }
        if (kind == 0) break;
        if (kind < 0) {
            if (pivoted) nlp_vec_permute(0, m, p->pivot_order, work);
            // The leading k components go aside into direction, which is written last.
            std::memcpy(direction, work, sizeof(double) * static_cast<size_t>(k));
            // The product needs its input apart from its output, hence the copy; the minus sign is
            // already in work, so M is applied as it is.
            nlp_packed_symv(k, nullptr, M, direction, work);
            for (int i = k; i < m; ++i) work[i] = 0.0;
            if (pivoted) nlp_vec_permute(1, m, p->pivot_order, work);
            break;
        }
        if (mode == 6 || mode == 7) {
            nlp_chol_solve(p, mode, n, M, work);
            break;
        }
        if (pivoted) nlp_vec_permute(0, m, p->pivot_order, work);
        if (nlp_chol_solve(p, mode, k, M, work) != 0) {
            kind = 0;
            result = 251;
            continue;
        }
        for (int i = k; i < m; ++i) work[i] = 0.0;
        if (pivoted) nlp_vec_permute(1, m, p->pivot_order, work);
        break;
    }
    nlp_from_reduced(p, work, direction);
    return result;
}

int nlp_shrink_bound_step(NlpProblem *p, int flag, double *slope) {
    const int n = p->n;
    p->max_feasible_step = kNumBig;
    if (!p->has_bounds) return 0;
    int blocking = -1;
    nlp_max_feasible_step(p, 0, flag, p->x0, p->direction, &blocking, nullptr);
    const double t = p->max_feasible_step;
    // A quarter of the step length lost to the blocking bound. At t = 0.2 this is 0.2 and the
    // scales below are 1, 0.8, 0.6 and 0.4; from t = 0.996 on the loss is too small to act on.
    const double b = 0.25 * (1.0 - t);
    if (blocking < 0 || p->has_linear || b <= 0.001) return 0;
    const double c = p->feas_tol * std::pow(10.0, p->tol_exp);
    double *trial = p->work;
    const double scales[4] = {1.0, t + 3 * b, t + 2 * b, t + b};
    for (double e : scales) {
        double s = 0.0;
        for (int i = 0; i < n; ++i) {
            double ci = 0.0;
            if (p->status[i] == kNlpBoundFree) {
                // A free coordinate that would land beyond a bound or within tolerance of it gets
                // exactly the step that reaches it, lower side first, while the others keep the
                // scaled step. With x0 = 1, lower bound 0 and a step of -3, ci becomes -1.
                ci = e * p->direction[i];
                const double h = p->x0[i] + ci, l = p->lower[i], u = p->upper[i];
                if (std::fabs(l) < kNumBig && (std::fabs(l) + 1.0) * c >= h - l) ci = l - p->x0[i];
                else if (std::fabs(u) < kNumBig && (std::fabs(u) + 1.0) * c >= u - h) ci = u - p->x0[i];
            }
            trial[i] = ci;
            s += ci * p->gradient[i];
        }
        // The slope passed in is expected to be negative, so the bent step must still descend: for
        // *slope = -4 it needs s below -4e-8. The first scale that passes is taken, the longest
        // being tried first.
        if (s < 1e-8 * *slope) {
            *slope = s;
            std::memcpy(p->direction, trial, sizeof(double) * static_cast<size_t>(n));
            // The feasible step length belonged to the old direction and is computed again for the
            // new one.
            nlp_max_feasible_step(p, 0, flag, p->x0, p->direction, &blocking, nullptr);
            return 1;
        }
    }
    // No scale gave descent: direction and slope are unchanged, and max_feasible_step still limits
    // the original direction.
    return 0;
}
