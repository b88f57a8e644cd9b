// Adding a constraint to and deleting one from the dense working set: plane rotations
// keep the null-space basis Z orthonormal and the factor T of the active rows in its
// layout, and carry the caller's reduced vector and reduced-Hessian factor along.
#include <cmath>

#include "nlp/constraints/constraints_internal.h"
#include "nlp/linalg/nlp_linalg.h"
#include "numeric/numeric.h"

using namespace ws;

namespace {

// Rotation of the coordinate pair (x, y) applied to a packed symmetric matrix M of
// order d: M := G' M G with G mapping (e_x, e_y) to (c e_x + s e_y, c e_y - s e_x).
void sym_rotate(double *M, int d, int x, int y, double c, double s) {
    auto at = [&](int i, int j) -> double & { return M[num_packed_sym_index(i, j)]; };
    double mxx = at(x, x), myy = at(y, y), mxy = at(x, y);
    for (int k = 0; k < d; ++k) {
        if (k == x || k == y) continue;
        rot(at(k, x), at(k, y), c, s);
    }
    at(x, x) = c * c * mxx + 2.0 * c * s * mxy + s * s * myy;
    at(y, y) = c * c * myy - 2.0 * c * s * mxy + s * s * mxx;
    at(x, y) = (c * c - s * s) * mxy + c * s * (myy - mxx);
}

// Row index of factor row i in the pivoted form, or i itself.
inline int piv(const NlpProblem *p, int mode, int i) { return mode == 2 ? p->pivot_order[i] : i; }

// The caller's d x d factor follows the rotations (i+1, i), i = 0..d-2, kept in
// p->rotations, and loses its last row and column. Triangular factors (modes 1, 2) take
// the rotations on their rows and are made triangular again by column rotations; a
// symmetric matrix (mode 0) takes them as congruences.
void factor_follow_rotations(NlpProblem *p, int mode, int d, double *L) {
    const int n = p->n;
    const double *cs = p->rotations, *sn = p->rotations + n;
    if (d <= 1) return;
    if (mode == 0) {
        for (int i = 0; i + 1 < d; ++i) sym_rotate(L, d, i + 1, i, cs[i], sn[i]);
        return;
    }
    double *fill = p->work;
    for (int i = 0; i + 1 < d; ++i) {
        int r = piv(p, mode, i);
        double c = cs[r < d - 1 ? r : i], s = sn[r < d - 1 ? r : i];
        for (int k = 0; k <= i; ++k) rot(L[num_packed_index(i + 1, k)], L[num_packed_index(i, k)], c, s);
        double dd = L[num_packed_index(i + 1, i + 1)];
        fill[i] = -s * dd;
        L[num_packed_index(i + 1, i + 1)] = c * dd;
    }
    for (int i = 0; i + 1 < d; ++i) {
        double c, s;
        double a = L[num_packed_index(i, i)], b = fill[i];
        num_givens_make(&a, &b, &c, &s);
        L[num_packed_index(i, i)] = a;
        for (int j = i + 1; j < d; ++j) {
            double &ci = L[num_packed_index(j, i)], &cn = L[num_packed_index(j, i + 1)];
            rot(ci, cn, c, s);
        }
    }
}

}  // namespace

// Removes position q of a d x d lower-triangular packed factor: row q moves to the end
// and the triangle is restored by rotations, so that the leading (d-1) block is the
// factor of the matrix without q. Mode 0: a symmetric matrix loses row and column q.
void ws::factor_remove_position(NlpProblem *p, int mode, int d, int q, double *L) {
    if (q >= d - 1) return;
    if (mode == 0) {
        nlp_packed_reshape(1, d, q, nullptr, nullptr, L);
        return;
    }
    double *w = p->work;
    for (int k = 0; k <= q; ++k) w[k] = L[num_packed_index(q, k)];
    // Rows below q move up one slot; each diagonal becomes the entry above the new diagonal.
    for (int k = q + 1; k < d; ++k) {
        w[k] = L[num_packed_index(k, k)];
        for (int c = 0; c < k; ++c) L[num_packed_index(k - 1, c)] = L[num_packed_index(k, c)];
    }
    for (int c = 0; c < d; ++c) L[num_packed_index(d - 1, c)] = c <= q ? w[c] : 0.0;
    for (int j = q; j + 1 < d; ++j) {
        double c, s;
        double a = L[num_packed_index(j, j)], b = w[j + 1];
        num_givens_make(&a, &b, &c, &s);
        L[num_packed_index(j, j)] = a;
        for (int r = j + 1; r < d; ++r) rot(L[num_packed_index(r, j)], L[num_packed_index(r, j + 1)], c, s);
    }
    for (int k = 0; k < d; ++k) w[k] = 0.0;
}

// ---------------------------------------------------------------------------
// Adding

namespace {

int add_general(NlpProblem *p, int test_only, int mode, int no_tol, int index, int *dim,
                double *vec, double *fac) {
    const int n = p->n, n_act = p->n_active, n_free = n - p->n_active_bounds, n_z = n_free - n_act;
    auto park = [&]() {
        if (test_only) return 1;
        // A constraint offered again while parked keeps its one entry: the list holds each
        // constraint at most once and so never outgrows its capacity.
        if (find(p->working_set, n_act, n_act + p->n_dependent, index) >= 0) return 1;
        if (n_act + p->n_dependent >= ws_capacity(p)) inconsistent();
        p->working_set[n_act + p->n_dependent] = index;
        p->n_dependent++;
        return 1;
    };
    if (n_z <= 0) return park();
    double *a = fetch_row(p, index);
    double anorm = num_norm2(n, 1, a);
    double *w = p->work;
    if (!null_form(p)) {
        for (int j = 0; j < n_free; ++j) w[j] = a[p->free_index[j]];
    } else {
        for (int c = 0; c < n_free; ++c) w[c] = 0.0;
        for (int j = 0; j < n_free; ++j) {
            double aj = a[p->free_index[j]];
            if (aj == 0.0) continue;
            const double *zr = &p->null_basis[(long)j * n];
            for (int c = 0; c < n_free; ++c) w[c] += zr[c] * aj;
        }
    }
    double t = no_tol ? 0.0 : anorm * p->lin_sing_tol;
    // The rotations are only built here, so that a dependent row changes nothing.
    double *cs = p->rotations, *sn = p->rotations + n;
    double rem;
    if (n_z == 1) {
        rem = w[0];
    } else {
        double carry = w[0];
        for (int i = 0; i + 1 < n_z; ++i) {
            double a1 = w[i + 1], b1 = carry, c, s;
            num_givens_make(&a1, &b1, &c, &s);
            cs[i] = c;
            sn[i] = s;
            carry = a1;
        }
        rem = carry;
    }
    if (std::fabs(rem) <= t) return park();
    if (test_only) return 0;
    // New row of T.
    double *row = &p->active_factor[num_packed_index(n_act, 0)];
    row[0] = rem;
    for (int m = 1; m <= n_act; ++m) row[m] = w[n_z - 1 + m];
    for (int i = 0; i + 1 < n_z; ++i) {
        num_givens_apply(n_free, n, n, cs[i], sn[i], &p->null_basis[i + 1], &p->null_basis[i]);
        if (vec) rot(vec[i + 1], vec[i], cs[i], sn[i]);
    }
    if (fac && dim) {
        if (*dim > 1) factor_follow_rotations(p, mode, *dim, fac);
        if (mode == 2 && *dim > 0) {
            int last = p->pivot_order[*dim - 1];
            for (int i = 0; i + 1 < *dim; ++i)
                if (p->pivot_order[i] > last) p->pivot_order[i]--;
        }
        if (*dim > 0) (*dim)--;
    }
    // A parked constraint that is taken now leaves its parked entry, so that the list
    // never holds it twice.
    int parked = find(p->working_set, n_act, n_act + p->n_dependent, index);
    if (parked >= 0) {
        for (int q = parked; q + 1 < n_act + p->n_dependent; ++q) p->working_set[q] = p->working_set[q + 1];
        p->n_dependent--;
    }
    for (int q = n_act + p->n_dependent; q > n_act; --q) p->working_set[q] = p->working_set[q - 1];
    p->working_set[n_act] = index;
    p->n_active++;
    if (index >= p->n_lin) p->n_active_nlc++;
    return 0;
}

int add_bound(NlpProblem *p, int test_only, int mode, int no_tol, int kind, int index, int *dim,
              double *vec, double *fac) {
    const int n = p->n, n_act = p->n_active, n_free = n - p->n_active_bounds, n_z = n_free - n_act;
    auto dependent = [&]() {
        if (test_only) return 1;
        // A flagged parameter offered again is counted once.
        if (p->status[index] == kNlpBoundFree) p->n_dependent_bounds++;
        p->status[index] = kind;
        return 1;
    };
    if (n_z <= 0) return dependent();
    if (test_only && n_act == 0) return 0;
    int h = find(p->free_index, 0, n_free, index);
    if (h < 0) inconsistent();
    int d = dim ? *dim : 0;
    int o = h;
    if (fac && mode == 2) {
        o = find(p->pivot_order, 0, d, h);
        if (o < 0) inconsistent();
    }
    if (!null_form(p)) {
        if (vec) {
            double v = vec[h];
            for (int j = h; j + 1 < n_free; ++j) vec[j] = vec[j + 1];
            vec[n_free - 1] = v;
        }
        if (fac && dim) factor_remove_position(p, mode, d, o, fac);
    } else {
        double *cs = p->rotations, *sn = p->rotations + n;
        double *fill = &p->active_factor[num_packed_index(n_act, 0)];   // free space behind T
        double carry = Z(p, h, 0);
        for (int i = 0; i + 1 < n_free; ++i) {
            double a1 = Z(p, h, i + 1), b1 = carry, c, s;
            num_givens_make(&a1, &b1, &c, &s);
            cs[i] = c;
            sn[i] = s;
            carry = a1;
            if (i >= n_z - 1) {
                int k = n_act - 1 - (i - n_z + 1);
                fill[k] = -s * T(p, k, 0);
            }
        }
        if (!no_tol)
            for (int k = 0; k < n_act; ++k)
                if (std::fabs(fill[k]) <= p->lin_sing_tol) return dependent();
        if (test_only) return 0;
        // Row h of Z to the last free position.
        for (int c = 0; c < n_free; ++c) p->work[c] = Z(p, h, c);
        for (int j = h; j + 1 < n_free; ++j)
            for (int c = 0; c < n_free; ++c) Z(p, j, c) = Z(p, j + 1, c);
        for (int c = 0; c < n_free; ++c) Z(p, n_free - 1, c) = p->work[c];
        for (int i = 0; i + 1 < n_free; ++i) {
            num_givens_apply(n_free, n, n, cs[i], sn[i], &p->null_basis[i + 1], &p->null_basis[i]);
            if (vec) rot(vec[i + 1], vec[i], cs[i], sn[i]);
            if (i >= n_z - 1) {
                int k = n_act - 1 - (i - n_z + 1);
                T(p, k, 0) *= cs[i];
                // Later rows: entries at columns i and i+1 (entry index c - (n_free-1-j)).
                for (int j = k + 1; j < n_act; ++j) {
                    int m = i - (n_free - 1 - j);
                    rot(T(p, j, m + 1), T(p, j, m), cs[i], sn[i]);
                }
            }
        }
        if (fac && dim && mode != 0 && d > 1) factor_follow_rotations(p, mode, d, fac);
        for (int c = 0; c < n_free; ++c) {
            Z(p, n_free - 1, c) = 0.0;
            Z(p, c, n_free - 1) = 0.0;
        }
        Z(p, n_free - 1, n_free - 1) = 1.0;
        for (int k = 0; k < n_act; ++k) {
            for (int m = k; m >= 1; --m) T(p, k, m) = T(p, k, m - 1);
            T(p, k, 0) = fill[k];
        }
        for (int k = 0; k < n_act; ++k) fill[k] = 0.0;
    }
    for (int j = h; j + 1 < n_free; ++j) p->free_index[j] = p->free_index[j + 1];
    p->free_index[n_free - 1] = index;
    if (fac && dim) {
        if (mode == 2) {
            for (int i = o; i + 1 < d; ++i) p->pivot_order[i] = p->pivot_order[i + 1];
            for (int i = 0; i + 1 < d; ++i)
                if (p->pivot_order[i] > h) p->pivot_order[i]--;
        }
        if (*dim > 0) (*dim)--;
    }
    p->status[index] = kind;
    p->n_active_bounds++;
    return 0;
}

}  // namespace

int nlp_add_to_working_set(NlpProblem *p, int test_only, int factor_mode, int no_tolerance,
                           int kind, int index, int *dimension, double *vector, double *factor) {
    check_dense(p);
    if (kind == 0)
        return add_general(p, test_only, factor_mode, no_tolerance, index, dimension, vector, factor);
    return add_bound(p, test_only, factor_mode, no_tolerance, kind, index, dimension, vector, factor);
}

// ---------------------------------------------------------------------------
// Deleting

// Extends the caller's factor of order d by the new null-space direction z (column zc of
// Z over the nf free rows), or by the Hessian column of parameter index when the basis is
// taken as the identity. Result 0, 1 (unit row without Hessian) or 2 (failed pivot).
int ws::extend_factor(NlpProblem *p, int mode, int *dim, double *L, const double *H, int nf,
                  int zc, int index, bool use_z) {
    const int n = p->n;
    int d = *dim;
    double *row = &L[num_packed_index(d, 0)];
    int result = 0;
    auto unit_row = [&](int r) {
        for (int k = 0; k < d; ++k) row[k] = 0.0;
        row[d] = 1.0;
        result = r;
    };
    if (mode == 0 || H == nullptr) {
        unit_row(1);
    } else if (!use_z && p->hess_storage == kNlpHessDiagonal) {
        for (int k = 0; k < d; ++k) row[k] = 0.0;
        if (H[index] > 0.0) row[d] = std::sqrt(H[index]);
        else unit_row(2);
    } else {
        double *pcol = p->work, J;
        if (!use_z) {
            for (int l = 0; l < d; ++l) {
                int a = p->free_index[l], b = index;
                pcol[l] = H[num_packed_sym_index(a, b)];
            }
            J = H[num_packed_index(index, index)];
        } else {
            double *z = p->tech_work, *u = p->tech_work + n;
            for (int t = 0; t < nf; ++t) z[t] = Z(p, t, zc);
            if (p->hess_storage == kNlpHessDiagonal) {
                for (int t = 0; t < nf; ++t) u[t] = H[p->free_index[t]] * z[t];
            } else {
                nlp_packed_symv(nf, p->free_index, H, z, u);
            }
            J = num_dot_checked(z, u, nf);
            for (int l = 0; l < d; ++l) {
                double s = 0.0;
                for (int t = 0; t < nf; ++t) s += Z(p, t, l) * u[t];
                pcol[l] = s;
            }
        }
        if (d == 0) {
            if (J > kNumMinNormal) row[0] = std::sqrt(J);
            else unit_row(2);
        } else {
            if (mode == 2) nlp_vec_permute(0, d, p->pivot_order, pcol);
            double *y = p->tech_work + 2 * n;
            int bad = nlp_triangular_kernel(8, d, 1, 0, 0, 0, nullptr, L, pcol, y, nullptr, nullptr);
            double r2 = bad ? 0.0 : J - num_dot_checked(y, y, d);
            if (!bad && r2 > kNumMinNormal) {
                for (int k = 0; k < d; ++k) row[k] = y[k];
                row[d] = std::sqrt(r2);
            } else {
                unit_row(2);
            }
        }
    }
    if (mode == 2) p->pivot_order[d] = d;
    *dim = d + 1;
    return result;
}

int nlp_delete_from_working_set(NlpProblem *p, int factor_mode, int is_bound, int index,
                                int *dimension, double *vector, double *factor,
                                const double *hessian) {
    check_dense(p);
    const int n = p->n, n_act = p->n_active, n_free = n - p->n_active_bounds;
    int result = 0;
    if (is_bound) {
        int o = find(p->free_index, n_free, n, index);
        if (o < 0) inconsistent();
        for (int j = o; j > n_free; --j) p->free_index[j] = p->free_index[j - 1];
        p->free_index[n_free] = index;
        for (int c = 0; c < n_free; ++c) {
            Z(p, n_free, c) = 0.0;
            Z(p, c, n_free) = 0.0;
        }
        Z(p, n_free, n_free) = 1.0;
        if (vector) vector[n_free] = p->gradient[index];
        if (n_act > 0) {
            double *D = p->work;
            for (int k = 0; k < n_act; ++k) {
                double ak = fetch_row(p, p->working_set[k])[index];
                D[k] = T(p, k, 0);
                for (int m = 0; m < k; ++m) T(p, k, m) = T(p, k, m + 1);
                T(p, k, k) = ak;
            }
            for (int k = 0; k < n_act; ++k) {
                double c, s;
                double a = T(p, k, 0), b = D[k];
                num_givens_make(&a, &b, &c, &s);
                T(p, k, 0) = a;
                int x = n_free - k, y = n_free - k - 1;
                for (int j = k + 1; j < n_act; ++j) {
                    // Row j: entry 0 is column n_free-j, its set-aside diagonal column n_free-1-j.
                    rot(T(p, j, x - (n_free - j)), T(p, j, y - (n_free - j)), c, s);
                }
                num_givens_apply(n_free + 1, n, n, c, s, &p->null_basis[x], &p->null_basis[y]);
                if (vector) rot(vector[x], vector[y], c, s);
            }
        }
        if (factor && dimension) {
            // A rotated basis without active rows (null-space techniques) is used as it is:
            // the Hessian column alone would give the factor of the wrong coordinates.
            bool use_z = null_form(p);
            result = extend_factor(p, factor_mode, dimension, factor, hessian, n_free + 1,
                                   n_free - n_act, index, use_z);
        }
        p->status[index] = kNlpBoundFree;
        p->n_active_bounds--;
        return result;
    }

    int pos = n_act > 0 ? find(p->working_set, 0, n_act, index) : -1;
    if (pos < 0) return 1;
    if (pos == n_act - 1) {
        if (n_act == 1 && !null_technique(p)) {
            for (long i = 0; i < (long)n * n; ++i) p->null_basis[i] = 0.0;
            for (int j = 0; j < n; ++j) Z(p, j, j) = 1.0;
            for (long i = 0; i < num_packed_index(n, 0); ++i) p->active_factor[i] = 0.0;
            if (vector)
                for (int j = 0; j < n_free; ++j) vector[j] = p->gradient[p->free_index[j]];
        }
    } else {
        for (int j = pos + 1; j < n_act; ++j) {
            double c, s;
            double a = T(p, j, 1), b = T(p, j, 0);
            num_givens_make(&a, &b, &c, &s);
            T(p, j, 1) = a;
            T(p, j, 0) = 0.0;
            int x = n_free - j, y = n_free - 1 - j;
            for (int jj = j + 1; jj < n_act; ++jj) {
                int base = n_free - 1 - jj;
                rot(T(p, jj, x - base), T(p, jj, y - base), c, s);
            }
            num_givens_apply(n_free, n, n, c, s, &p->null_basis[x], &p->null_basis[y]);
            if (vector) rot(vector[x], vector[y], c, s);
        }
        for (int k = pos; k + 1 < n_act; ++k)
            for (int m = 0; m <= k; ++m) T(p, k, m) = T(p, k + 1, m + 1);
    }
    for (int k = num_packed_index(n_act - 1, 0); k < num_packed_index(n_act, 0); ++k) p->active_factor[k] = 0.0;
    if (factor && dimension)
        result = extend_factor(p, factor_mode, dimension, factor, hessian, n_free, n_free - n_act,
                               -1, true);
    int end = n_act + p->n_dependent;
    for (int q = pos; q + 1 < end; ++q) p->working_set[q] = p->working_set[q + 1];
    p->n_active--;
    return result;
}
