// Lagrange multipliers of the active bounds and general constraints, second-order
// estimates from a Newton step in the null space, and the Lagrangian with its gradient.
#include <cmath>
#include <cstring>

#include "nlp/core/nlp_internal.h"
#include "nlp/core/nlp_multipliers.h"
#include "nlp/linalg/nlp_linalg.h"
#include "numeric/numeric.h"

namespace {

// Row of working-set constraint j (nonlinear constraints stored as k + n_lin).
const double *constraint_row(NlpProblem *p, int j) {
    if (j < p->n_lin) {
        // Linear rows are written into the shared p->row_buffer, so a returned row lasts only
        // until the next linear one is fetched. Nonlinear rows point straight into the Jacobian.
        p->lincon_row_fn(p, j, p->row_buffer);
        return p->row_buffer;
    }
    return p->nlc_jacobian + static_cast<long>(j - p->n_lin) * p->n;
}

}  // namespace

void nlp_lagrange_multipliers(NlpProblem *p, int reduced, const double *v, double *dst) {
    if (!(p->has_linear || p->has_nonlinear)) host_abort(9999, 0);
    const int n = p->n, nab = p->n_active_bounds, na = p->n_active;
    if (nab + na == 0) return;
    const int n_free = n - nab;
    // free_index lists the n_free free variables first and the bound-held ones after them. A
    // reduced v is already in that order, so only the full-length v needs the lookup.
    auto value = [&](int k) { return reduced ? v[n_free + k] : v[p->free_index[n_free + k]]; };
    if (na == 0) {
        for (int k = 0; k < nab; ++k) {
            int s = p->status[p->free_index[n_free + k]];
            // The status serves as the sign: -1, a variable at its upper bound, flips the
            // component. Status 2 is taken out because multiplying by it would double the value.
            dst[k] = s == 2 ? value(k) : value(k) * s;
        }
        return;
    }
    double *c = dst + nab;
    if (p->conset_mode == kNlpConsetDense) {
        double *r = p->work;
        for (int i = 0; i < na; ++i) {
            // The last na of the n_free basis columns span the range of the active constraints.
            // With n = 5, one held bound and two constraints, n_free is 4 and columns 2 and 3 are
            // used.
            int col = n_free - na + i;
            if (reduced) {
                r[i] = v[col];
            } else {
                double t = 0.0;
                for (int j = 0; j < n_free; ++j) t += p->null_basis[static_cast<long>(j) * n + col] * v[p->free_index[j]];
                r[i] = t;
            }
        }
        if (nlp_active_factor_solve(2, na, kNumMinNormal, p->active_factor, r, c) != 0) host_abort(9999, 0);
    } else {
        // Here the right-hand side comes from the second block of n entries in range_vectors, not
        // from v, so that block must already belong to the same point as v.
        for (int i = 0; i < na; ++i) c[i] = p->range_vectors[n + i];
        const double *L = p->active_factor;
        // Back substitution with the transpose of the packed lower factor: once c[i] is final, its
        // share is taken out of the earlier entries, so the loop must run downwards.
        for (int i = na - 1; i >= 0; --i) {
            double d = L[num_packed_index(i, i)];
            if (std::fabs(d) <= kNumMinNormal) host_abort(9999, 0);
            c[i] /= d;
            for (int k = 0; k < i; ++k) c[k] -= L[num_packed_index(i, k)] * c[i];
        }
    }
    // A bound multiplier is what remains of v after the general constraints have taken their part,
    // so c must be complete first. With v = 3, a = 2 and c = 1 it is 1.
    for (int k = 0; k < nab; ++k) dst[k] = value(k);
    for (int i = 0; i < na; ++i) {
        const double *a = constraint_row(p, p->working_set[i]);
        for (int k = 0; k < nab; ++k) dst[k] -= a[p->free_index[n_free + k]] * c[i];
    }
    // The sign for upper bounds is turned only after the subtraction, since the constraint terms
    // are in the unflipped sign of v.
    for (int k = 0; k < nab; ++k)
        if (p->status[p->free_index[n_free + k]] < 0) dst[k] = -dst[k];
}

int nlp_second_order_multipliers(NlpProblem *p) {
    const int t = p->technique;
    if (p->conset_mode == kNlpConsetRange || !(t == kNlpTrureg || t == kNlpNewrap || t == kNlpNrridg || t == kNlpLevmar))
        host_abort(9999, 0);
    const int n = p->n, m = n - p->n_active_bounds - p->n_active;
    const int form = p->hess_storage;
    nlp_reduce_matrix(p, 1, 1, form, p->proj_gradient, p->hessian, p->reduced_hessian);
    DeterminantInertia local{};
    // The factorization's inertia summary is kept in vector_block when the problem has one;
    // otherwise it goes to a local that is dropped on return.
    DeterminantInertia *summary = p->vector_block ? reinterpret_cast<DeterminantInertia *>(p->vector_block) : &local;
    if (nlp_bk_factor_tol(m, p->hess_sing_tol, summary, p->reduced_hessian, p->int_work) != 0) {
        for (int i = 0; i < n; ++i) p->multipliers2[i] = num_missing;
        return 3;
    }
    // The solve overwrites its right-hand side, so it works on a copy and proj_gradient stays
    // intact.
    std::memcpy(p->work, p->proj_gradient, sizeof(double) * static_cast<size_t>(m));
    nlp_bk_solve(m, 1, m, p->reduced_hessian, p->work, p->int_work);
    for (int i = 0; i < n; ++i) p->multipliers2[i] = 0.0;
    nlp_from_reduced(p, p->work, p->multipliers2);
    nlp_hessian_symv(p, form, n, nullptr, p->hessian, p->multipliers2, p->work);
    // The solved step d enters with a minus sign, so g - H d is the gradient that the quadratic
    // model predicts at x - d.
    for (int i = 0; i < n; ++i) p->work[i] = p->gradient[i] - p->work[i];
    nlp_lagrange_multipliers(p, 0, p->work, p->multipliers2);
    return 0;
}

void nlp_nonlinear_multipliers(NlpProblem *p, int with_gradient) {
    if (!p->has_nonlinear) return;
    const int n = p->n, nab = p->n_active_bounds, na = p->n_active, n_free = n - nab;
    double L = p->f;
    double *g = p->nlc_vector;
    if (with_gradient) std::memcpy(g, p->gradient, sizeof(double) * static_cast<size_t>(n));
    // The Lagrangian is f minus each multiplier times its constraint's residual. p->multipliers
    // must already hold the bounds first and then the working set, in the order
    // nlp_lagrange_multipliers writes.
    for (int k = 0; k < nab; ++k) {
        const int v = p->free_index[n_free + k];
        const double u = p->multipliers[k];
        if (p->status[v] < 0) {
            // The residual upper - x falls as x grows, hence the plus sign in the gradient. With f
            // = 10, upper = 5, x = 4.9 and u = 2, L becomes 9.8.
            L -= (p->upper[v] - p->x[v]) * u;
            if (with_gradient) g[v] += u;
        } else {
            L -= (p->x[v] - p->lower[v]) * u;
            if (with_gradient) g[v] -= u;
        }
    }
    for (int i = 0; i < na; ++i) {
        const double u = p->multipliers[nab + i];
        const int j = p->working_set[i];
        const double *a = constraint_row(p, j);
        if (j < p->n_lin) {
            double r = -p->lin_rhs[j];
            for (int q = 0; q < n; ++q) r += a[q] * p->x[q];
            L -= r * u;
        } else {
            L -= p->nlc_values[j - p->n_lin] * u;
        }
        if (with_gradient)
            for (int q = 0; q < n; ++q) g[q] -= u * a[q];
    }
    p->lagrangian = L;
    if (with_gradient) {
        double mx = 0.0;
        for (int q = 0; q < n; ++q) mx = std::fmax(mx, std::fabs(g[q]));
        p->nlc_stat = mx;
    }
}
