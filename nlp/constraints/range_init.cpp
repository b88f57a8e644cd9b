// Rebuilding the second (range-space) working set at the start of an optimisation pass:
// previous bounds and equality rows first, the Hessian factor in the new free order, the
// range vectors, the remaining previous constraints, then a release or the multipliers.
#include <cmath>

#include "nlp/constraints/range_internal.h"

namespace {

using rs::b_of;
using rs::c_of;
using rs::d_of;
using rs::u_of;

// The initial bound gradient terms: the linear term plus the share of H x that comes from
// the bound variables. Each stored off-diagonal entry stands for both of its pairs, so it
// adds to the terms of its row and of its column once each, as the later upkeep does.
void initial_bound_terms(NlpProblem *p) {
    const int n = p->n, nf = n - p->n_active_bounds;
    double *b = b_of(p);
    const double *x = p->x, *H = p->hessian;
    const int *idx = p->sparse_index;
    for (int k = 0; k < n; ++k) b[k] = 0.0;
    for (int l = nf; l < n; ++l) {
        const int k = p->free_index[l];
        b[k] = (p->has_linear_term ? p->linear_term[k] : 0.0) + H[k] * x[k];
    }
    for (int l = nf; l < n; ++l) {
        const int r = p->free_index[l];
        for (int q = idx[r]; q < idx[r + 1]; ++q) {
            const int c = idx[q];
            if (p->sparse_map[c] >= 0) continue;
            b[r] += H[q] * x[c];
            b[c] += H[q] * x[r];
        }
    }
}

}  // namespace

int nlp_activeset_init(NlpProblem *p, int release_flag, int multiplier_flag, double *hessian_factor) {
    if (!p->has_bounds && !p->has_linear && !p->has_nonlinear) return 0;
    const int n = p->n;
    const int na_prev = p->n_active, nb_prev = p->n_active_bounds;
    p->n_dependent = 0;
    p->n_dependent_bounds = 0;
    p->n_active = 0;

    // Bounds: the fixed ones, then the previously active ones in index order while the
    // equalities and bounds leave a free direction.
    int *prev = p->int_work;
    int count = 0;
    if (nb_prev != 0 && n > 0) {
        for (int j = 0; j < n; ++j) {
            prev[j] = p->status[j];
            if (p->status[j] == kNlpBoundFixed) count++;
            else p->status[j] = 0;
        }
        for (int j = 0; j < n && p->n_lin_eq + count < n; ++j) {
            if (p->status[j] == 0 && prev[j] != 0) {
                p->status[j] = prev[j];
                count++;
            }
        }
    }
    p->n_active_bounds = count;
    nlp_sparse_hessian_permutation(p, hessian_factor != nullptr);
    if (hessian_factor) rs::factor_hessian(p, hessian_factor);
    for (int k = 0; k < na_prev; ++k) p->working_set_saved[k] = p->working_set[k];

    const int nf = n - p->n_active_bounds;
    if (p->n_lin_eq != 0) {
        for (int s = 0; s < na_prev; ++s) {
            const int k = p->working_set_saved[s];
            if (k < p->n_lin_eq) rs::append_row(p, k, nf, hessian_factor);
        }
    }

    // Range vectors at x.
    {
        const int na = p->n_active;
        double *u = u_of(p), *c = c_of(p), *d = d_of(p);
        for (int i = 0; i < nf; ++i) u[i] = p->gradient[p->free_index[i]];
        rs::apply_inverse_factor(p, hessian_factor, u);
        for (int i = 0; i < nf; ++i) d[i] = -u[i];
        if (na > 0 && rs::in_file(p)) rs::seek_record(p, 0);
        for (int j = 0; j < na; ++j) {
            const double *col = p->null_basis + static_cast<long>(j) * n;
            if (rs::in_file(p)) {
                rs::read_next(p, p->basis_column);
                col = p->basis_column;
            }
            const double cj = nf > 0 ? ws::dot(u, col, nf) : 0.0;
            c[j] = cj;
            for (int i = 0; i < nf; ++i) d[i] += cj * col[i];
        }
    }
    if (hessian_factor && p->hess_storage == kNlpHessSparse && p->has_bounds) initial_bound_terms(p);

    if (p->n_active_bounds < nb_prev) {
        for (int j = 0; j < n; ++j)
            if (prev[j] != 0 && p->status[j] == 0)
                nlp_activeset_add_constraint(p, 0, prev[j], j, 0.0, hessian_factor);
    }
    if (p->n_active < na_prev) {
        for (int s = 0; s < na_prev; ++s) {
            const int k = p->working_set_saved[s];
            if (k >= p->n_lin_eq) nlp_activeset_add_constraint(p, 0, 0, k, 0.0, hessian_factor);
        }
    }

    if (release_flag && p->n_active + p->n_active_bounds > 0) {
        nlp_activeset_drop_by_multiplier(p, 0.0, hessian_factor);
    } else if (multiplier_flag && p->n_active > 0) {
        nlp_lagrange_multipliers(p, 0, p->gradient, p->multipliers);
    }
    return 0;
}
