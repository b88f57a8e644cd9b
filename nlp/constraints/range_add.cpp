// Adding one constraint to the second (range-space) working set: a general row becomes a
// new range column, a bound takes its variable out of the free set and the range basis is
// rebuilt on the smaller space with plane rotations; dependent constraints are deferred.
#include <cmath>

#include "nlp/constraints/range_internal.h"

namespace {

using rs::b_of;
using rs::c_of;
using rs::d_of;
using rs::u_of;

// Parks general constraint index behind the active and deferred entries.
int park(NlpProblem *p, int index) {
    const int at = p->n_active + p->n_dependent;
    // Every constraint appears at most once in the list, so a full list means a caller
    // offered one that is already there; writing past the end would corrupt the record.
    if (at >= ws::ws_capacity(p)) ws::inconsistent();
    p->working_set[at] = index;
    p->n_dependent++;
    return 1;
}

// Squared length of the part of the (transformed) unit vector of free position j that
// lies in the span of the range columns. In the metric of a triangular factor the unit
// vector becomes L^-1 e_j, which only the identity and the diagonal forms keep parallel
// to e_j; measuring e_j itself would pass a bound whose transformed direction is
// dependent and leave the rebuild to fail on it.
double range_share(NlpProblem *p, int j, const double *factor) {
    const int n = p->n, nf = n - p->n_active_bounds, na = p->n_active;
    double *z = p->work;
    bool unit = !factor || p->hess_storage == kNlpHessDiagonal;
    if (!unit) {
        for (int i = 0; i < nf; ++i) z[i] = 0.0;
        z[j] = 1.0;
        rs::apply_inverse_factor(p, factor, z);
        double len = num_norm2(nf, 1, z);
        if (!(len > kNumMinNormal)) unit = true;
        else
            for (int i = 0; i < nf; ++i) z[i] /= len;
    }
    if (rs::in_file(p)) rs::seek_record(p, 0);
    double q = 0.0;
    for (int m = 0; m < na; ++m) {
        const double *col = p->null_basis + static_cast<long>(m) * n;
        if (rs::in_file(p)) {
            rs::read_next(p, p->basis_column);
            col = p->basis_column;
        }
        double e = unit ? col[j] : ws::dot(col, z, nf);
        q += e * e;
    }
    return q;
}

// The reordering of step B5 on one vector: rotations of the pairs (r, r+1), r = j..last-1,
// taken from entry r - base of p->rotations, or a plain cyclic shift.
void reorder(NlpProblem *p, bool rotate, int base, int j, int last, double *v) {
    if (!rotate) {
        rs::rotate_segment(2, j, last, v);
        return;
    }
    const int n = p->n;
    for (int r = j; r < last; ++r) ws::rot(v[r], v[r + 1], p->rotations[r - base], p->rotations[n + r - base]);
}

int add_general(NlpProblem *p, int test_only, int index, double t, const double *factor) {
    const int n = p->n, na = p->n_active, nf = n - p->n_active_bounds;
    const double *row = ws::fetch_row(p, index);
    double *v = rs::in_file(p) ? p->basis_column : p->null_basis + static_cast<long>(na) * n;
    for (int i = 0; i < nf; ++i) v[i] = row[p->free_index[i]];
    // Entries at bound positions stay 0: a later release of a bound relies on it.
    for (int i = nf; i < n; ++i) v[i] = 0.0;
    rs::apply_inverse_factor(p, factor, v);
    double *R = p->active_factor + num_packed_index(na, 0);
    const double length = num_norm2(nf, 1, v);
    double norm = 0.0;
    void *cols = rs::in_file(p) ? p->factor_file : static_cast<void *>(p->null_basis);
    int rc = nlp_orthogonalize_vector(rs::in_file(p) ? 1 : 0, nf, na, n, 1, 1, cols, v, R, &norm,
                                      p->row_buffer, p->work);
    if (rs::dependent_row(p, rc, norm, length)) return test_only ? 1 : park(p, index);
    if (test_only) return 0;
    R[na] = norm;
    rs::store_column(p, na, v);

    double *u = u_of(p), *c = c_of(p), *d = d_of(p);
    if (t == 1.0) {
        for (int i = 0; i < nf; ++i) u[i] += d[i];
        double s = ws::dot(v, u, nf);
        for (int i = 0; i < nf; ++i) d[i] = s * v[i];
        c[na] = s;
    } else if (t == 0.0) {
        double s = ws::dot(v, u, nf);
        for (int i = 0; i < nf; ++i) d[i] += s * v[i];
        c[na] = s;
    } else {
        for (int i = 0; i < nf; ++i) u[i] += t * d[i];
        double s = ws::dot(v, u, nf);
        for (int i = 0; i < nf; ++i) d[i] = (1.0 - t) * d[i] + s * v[i];
        c[na] = s;
    }

    int *ws_list = p->working_set;
    for (int k = na + p->n_dependent; k > na; --k) ws_list[k] = ws_list[k - 1];
    ws_list[na] = index;
    p->n_active++;
    if (index >= p->n_lin) p->n_active_nlc++;
    return 0;
}

int finish_bound(NlpProblem *p, int kind, int index, int result, const double *factor) {
    p->status[index] = kind;
    if (result) p->n_dependent_bounds++;
    else p->n_active_bounds++;
    if (factor && p->hess_storage == kNlpHessSparse) rs::update_bound_gradient_terms(p, 0, index);
    return result;
}

int add_bound(NlpProblem *p, int test_only, int kind, int index, double t, double *factor) {
    const int n = p->n, na = p->n_active, nf = n - p->n_active_bounds, last = nf - 1;
    if (test_only && na == 0) return 0;
    if (nf <= 0) ws::inconsistent();
    const int j = ws::find(p->free_index, 0, nf, index);
    if (j < 0) ws::inconsistent();
    if (na > 0) {
        const double q = range_share(p, j, factor);
        if (p->lin_sing_tol >= 1.0 - q) return test_only ? 1 : finish_bound(p, kind, index, 1, factor);
    }
    if (test_only) return 0;

    double *u = u_of(p), *c = c_of(p), *d = d_of(p);
    if (t == 1.0) {
        for (int i = 0; i < nf; ++i) {
            u[i] += d[i];
            d[i] = 0.0;
        }
    } else if (t != 0.0) {
        for (int i = 0; i < nf; ++i) {
            u[i] += t * d[i];
            d[i] *= 1.0 - t;
        }
    }

    const bool sparse = factor && p->hess_storage == kNlpHessSparse;
    const bool packed = factor && p->hess_storage == kNlpHessPacked;
    if (sparse) {
        // The variable leaves the free set in both maps whether or not it stands last: the
        // mapped solves and the bound gradient terms see the free set only through them.
        if (p->sparse_map[index] != j) ws::inconsistent();
        for (int v = 0; v < n; ++v)
            if (p->sparse_map[v] < 0 || p->sparse_map[v] > j) p->sparse_map[v]--;
        p->sparse_map[index] = -nf;
        if (j < last) {
            nlp_sparse_rotate_update(n, index, p->sparse_map, p->sparse_perm_map, p->sparse_factor_index,
                                     p->sparse_perm, factor, p->rotations, p->work);
        } else {
            for (int m = 0; m < n; ++m) p->sparse_perm_map[p->sparse_perm[m]] = p->sparse_map[m];
        }
    }
    const bool rotate = j < last && (sparse || packed);
    const int base = sparse ? 0 : j;
    if (j < last) {
        if (packed) nlp_factor_column_shift(2, n, 0, 0, j, last, factor, nullptr, p->rotations);
        else if (factor && p->hess_storage == kNlpHessDiagonal) rs::rotate_segment(2, j, last, factor);
        reorder(p, rotate, base, j, last, u);
        reorder(p, rotate, base, j, last, d);
    }

    if (na == 0) {
        d[last] += u[last];
    } else {
        double *w = p->row_buffer, *e = p->work;
        for (int i = 0; i < nf; ++i) w[i] = 0.0;
        double q = 0.0;
        if (rs::in_file(p) && j == last) rs::seek_record(p, 0);
        for (int m = 0; m < na; ++m) {
            double *col;
            if (!rs::in_file(p)) col = p->null_basis + static_cast<long>(m) * n;
            else if (j == last) rs::read_next(p, col = p->basis_column);
            else col = rs::column(p, m, p->basis_column);
            if (j < last) {
                reorder(p, rotate, base, j, last, col);
                rs::store_column(p, m, col);
            }
            const double em = col[last];
            e[m] = em;
            for (int i = 0; i < last; ++i) w[i] += em * col[i];
            q += em * em;
        }
        if (1e-6 * p->lin_sing_tol >= 1.0 - q) ws::inconsistent();
        const double r = std::sqrt(1.0 - q);
        for (int i = 0; i < last; ++i) w[i] *= -1.0 / r;
        w[last] = r;
        e[na] = r;
        const double s = ws::dot(w, u, nf);
        c[na] = s;
        for (int i = 0; i < nf; ++i) d[i] += s * w[i];
        for (int k = 0; k < na; ++k) num_givens_make(&e[na], &e[na - 1 - k], &p->rotations[k], &p->rotations[n + k]);
        for (int i = 0; i < n; ++i) e[i] = 0.0;
        double *R = p->active_factor;
        for (int k = 0; k < na; ++k) {
            const int m = na - 1 - k;
            const double g = p->rotations[k], s2 = p->rotations[n + k];
            double *col = rs::column(p, m, p->basis_column);
            num_givens_apply(nf, 1, 1, g, s2, w, col);
            // The rotation leaves rounding dust where the bound variable stood.
            col[last] = 0.0;
            rs::store_column(p, m, col);
            double &rmm = R[num_packed_index(m, m)];
            e[m] = s2 * rmm;
            rmm *= g;
            for (int i = m + 1; i < na; ++i) {
                double &rim = R[num_packed_index(i, m)];
                const double a = rim, b = e[i];
                rim = g * a - s2 * b;
                e[i] = s2 * a + g * b;
            }
            const double cm = c[m], cn = c[na];
            c[m] = g * cm - s2 * cn;
            c[na] = g * cn + s2 * cm;
        }
    }
    int *fi = p->free_index;
    for (int i = j; i < last; ++i) fi[i] = fi[i + 1];
    fi[last] = index;
    return finish_bound(p, kind, index, 0, factor);
}

}  // namespace

int nlp_activeset_add_constraint(NlpProblem *p, int test_only, int kind, int index, double step,
                                 double *hessian_factor) {
    const int na = p->n_active, nf = p->n - p->n_active_bounds;
    if (na == nf) {
        if (test_only) return 1;
        if (kind == 0) return park(p, index);
        return finish_bound(p, kind, index, 1, hessian_factor);
    }
    if (kind == 0) return add_general(p, test_only, index, step, hessian_factor);
    return add_bound(p, test_only, kind, index, step, hessian_factor);
}
