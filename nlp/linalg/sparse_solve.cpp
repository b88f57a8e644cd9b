// Solves and products with a sparse Cholesky factor (full, half and mapped forms, the
// permutation applied in place), the symmetric product of a sparse matrix, and the
// projection V'AV and residual built on it.
#include <cmath>

#include "nlp/linalg/sparse.h"
#include "nlp/linalg/sparse_ext.h"
#include "nlp/linalg/tridiag.h"
#include "numeric/numeric.h"

namespace {

// The permutation is marked in place while it is applied and restored before return,
// so a caller's read-only view of it stays valid afterwards.
inline void scatter(int n, const int *perm, double *x) {
    if (perm) nlp_vec_permute(1, n, const_cast<int *>(perm), x);
}
inline void gather(int n, const int *perm, double *x) {
    if (perm) nlp_vec_permute(0, n, const_cast<int *>(perm), x);
}

// Row r of the factor, component of row r, and whether a row or column takes part:
// the identity without a map, through pmap with one.
struct Rows {
    const int *pmap;
    bool in(int c) const { return !pmap || pmap[c] >= 0; }
    int at(int c) const { return pmap ? pmap[c] : c; }
};

void forward(Rows r, int n, const int *Lidx, const double *Lval, double *x) {
    for (int i = 0; i < n; ++i) {
        if (!r.in(i)) continue;
        double a = x[r.at(i)];
        for (int u = Lidx[i]; u < Lidx[i + 1]; ++u)
            if (r.in(Lidx[u])) a -= Lval[u] * x[r.at(Lidx[u])];
        x[r.at(i)] = a * Lval[i];
    }
}

void backward(Rows r, int n, const int *Lidx, const double *Lval, double *x) {
    for (int i = n - 1; i >= 0; --i) {
        if (!r.in(i)) continue;
        const double a = x[r.at(i)] * Lval[i];
        x[r.at(i)] = a;
        for (int u = Lidx[i]; u < Lidx[i + 1]; ++u)
            if (r.in(Lidx[u])) x[r.at(Lidx[u])] -= Lval[u] * a;
    }
}

// x := L x, from the last row up so that every component a row reads is still old.
void times_lower(Rows r, int n, const int *Lidx, const double *Lval, double *x) {
    for (int i = n - 1; i >= 0; --i) {
        if (!r.in(i)) continue;
        double a = x[r.at(i)] / Lval[i];
        for (int u = Lidx[i]; u < Lidx[i + 1]; ++u)
            if (r.in(Lidx[u])) a += Lval[u] * x[r.at(Lidx[u])];
        x[r.at(i)] = a;
    }
}

// x := L' x, from the first row down. Column i of L lies in the rows after i; each row
// is ascending, so its entry in column i is found by bisection.
void times_upper(Rows r, int n, const int *Lidx, const double *Lval, double *x) {
    for (int i = 0; i < n; ++i) {
        if (!r.in(i)) continue;
        double a = x[r.at(i)] / Lval[i];
        for (int j = i + 1; j < n; ++j) {
            if (!r.in(j)) continue;
            int lo = Lidx[j], hi = Lidx[j + 1];
            while (lo < hi) {
                int mid = lo + (hi - lo) / 2;
                if (Lidx[mid] < i)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            if (lo < Lidx[j + 1] && Lidx[lo] == i) a += Lval[lo] * x[r.at(j)];
        }
        x[r.at(i)] = a;
    }
}

// y := A x over the variables taking part (all without a map); x read through xs.
template <typename X>
void symmetric_product(const int *map, int n, const int *Aidx, const double *Aval, X xs,
                       double *y) {
    for (int i = 0; i < n; ++i) y[i] = 0.0;
    for (int i = 0; i < n; ++i) {
        if (map && map[i] < 0) continue;
        const int v = map ? map[i] : i;
        y[v] += Aval[i] * xs(v);
        for (int t = Aidx[i]; t < Aidx[i + 1]; ++t) {
            const int c = Aidx[t];
            if (map && map[c] < 0) continue;
            const int q = map ? map[c] : c;
            y[v] += Aval[t] * xs(q);
            y[q] += xs(v) * Aval[t];
        }
    }
}

// Non-mapped half operation: into factor order, op, back, with perm read as the full
// solve reads it (factor position of each variable). So the operation is P' op P, and
// with R = P'L'P the halves compose to A = P'LL'P: R'R x = A x and R^-1 R x = x for
// every ordering, not only for one that is its own inverse.
template <typename Op>
void half(int mapped, int n, const int *pp, const int *Lidx, const double *Lval, double *x, Op op) {
    if (mapped) {
        op(Rows{pp}, n, Lidx, Lval, x);
        return;
    }
    scatter(n, pp, x);
    op(Rows{nullptr}, n, Lidx, Lval, x);
    gather(n, pp, x);
}

}  // namespace

void nlp_sparse_solve(int n, const int *perm, const int *Lidx, const double *Lval, double *x) {
    scatter(n, perm, x);
    forward(Rows{nullptr}, n, Lidx, Lval, x);
    backward(Rows{nullptr}, n, Lidx, Lval, x);
    gather(n, perm, x);
}

void nlp_sparse_solve_mapped(int n, const int *pmap, const int *Lidx, const double *Lval,
                             double *x) {
    forward(Rows{pmap}, n, Lidx, Lval, x);
    backward(Rows{pmap}, n, Lidx, Lval, x);
}

void nlp_sparse_solve_lower(int mapped, int n, const int *pp, const int *Lidx, const double *Lval,
                            double *x) {
    half(mapped, n, pp, Lidx, Lval, x, forward);
}
void nlp_sparse_solve_upper(int mapped, int n, const int *pp, const int *Lidx, const double *Lval,
                            double *x) {
    half(mapped, n, pp, Lidx, Lval, x, backward);
}
void nlp_sparse_multiply_lower(int mapped, int n, const int *pp, const int *Lidx,
                               const double *Lval, double *x) {
    half(mapped, n, pp, Lidx, Lval, x, times_lower);
}
void nlp_sparse_multiply_upper(int mapped, int n, const int *pp, const int *Lidx,
                               const double *Lval, double *x) {
    half(mapped, n, pp, Lidx, Lval, x, times_upper);
}

double nlp_sparse_symv(const int *map, int n, const int *Aidx, const double *Aval,
                       const double *x, double *y) {
    symmetric_product(map, n, Aidx, Aval, [x](int k) { return x[k]; }, y);
    return 0.0;
}

void nlp_sparse_project(int n, int m, int lda, const int *Aidx, const double *Aval,
                        const double *V, double *C, double *w) {
    long at = 0;
    for (int i = 0; i < m; ++i) {
        symmetric_product(nullptr, n, Aidx, Aval,
                          [&](int k) { return V[static_cast<long>(k) * lda + i]; }, w);
        for (int j = 0; j <= i; ++j) {
            double s = 0.0;
            for (int k = 0; k < n; ++k) s += w[k] * V[static_cast<long>(k) * lda + j];
            C[at++] = s;
        }
    }
}

double nlp_sparse_residual(int n, const int *Aidx, const double *Aval, const double *x,
                           const double *b, double *r) {
    for (int i = 0; i < n; ++i) r[i] = b[i] - Aval[i] * x[i];
    for (int i = 0; i < n; ++i)
        for (int t = Aidx[i]; t < Aidx[i + 1]; ++t) {
            r[i] -= Aval[t] * x[Aidx[t]];
            r[Aidx[t]] -= x[i] * Aval[t];
        }
    return n < 1 ? 0.0 : num_norm2(n, 1, r) / std::sqrt(static_cast<double>(n));
}
