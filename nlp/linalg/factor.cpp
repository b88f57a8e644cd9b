// Factorisations in the optimizer's factor storage modes, the inverse through the
// factor, and the solves and products with a stored factor. The dense inner products
// are the hot loops; each public kernel runs in a wide-vector or a generic build.
#include "nlp/linalg/factor.h"

#include <cmath>
#include <utility>

#include "nlp/linalg/linalg_internal.h"
#include "nlp/linalg/sparse.h"
#include "nlp/linalg/triangular.h"
#include "nlp/linalg/tridiag.h"
#include "numeric/numeric.h"

namespace {

int derive_mode(const NlpProblem *p, int mode) {
    if (mode != kNlpFactorDerived) return mode;
    // The diagonal form of each is the next mode: 3 after 2, 5 after 4.
    int m = (p->has_bounds != 0 || p->has_linear != 0) ? kNlpFactorPivoted : kNlpFactorLlt;
    return p->hess_storage == kNlpHessDiagonal ? m + 1 : m;
}

double effective_tol(double tol) { return tol < kNumMinNormal ? kNlpTiny306 : tol; }

// What a failed pivot leaves on its diagonal entry: negative and at most -2 tol.
inline double fail_marker(double d, double tol) {
    double mark = -2.0 * tol;
    return d < mark ? d : mark;
}

// sum over k < m of a[k] b[k], sequential.
inline double dot(const double *a, const double *b, int m) {
    double s = 0.0;
    for (int k = 0; k < m; ++k) s += a[k] * b[k];
    return s;
}

// Dense factorisation by rows, L L' (mode 2, also the first half of the inverse) or
// L D L' (mode 1, ldl set). Row i is finished from the rows above it and row i of A, so
// L may be A. The stored diagonal is L(j, j) or D_j, and either is the divisor of the
// entries of column j. Both pass a pivot d only when d > max(tol, 1.110223024625157e-13
// * max(a(i, i), the subtracted sum)).
inline int factor_rows(int n, double tol, const double *A, double *L, double *logdet, bool ldl) {
    // sum over k < m of u[k] v[k] (times D_k for L D L')
    auto wdot = [&](const double *u, const double *v, int m) {
        double s = 0.0;
        if (ldl)
            for (int k = 0; k < m; ++k) s += u[k] * v[k] * L[num_packed_index(k, k)];
        else
            for (int k = 0; k < m; ++k) s += u[k] * v[k];
        return s;
    };
    double ld = 0.0;
    for (int i = 0; i < n; ++i) {
        const double *ai = A + num_packed_index(i, 0);
        double *li = L + num_packed_index(i, 0);
        for (int j = 0; j < i; ++j) {
            const double *lj = L + num_packed_index(j, 0);
            li[j] = (ai[j] - wdot(li, lj, j)) / lj[j];
        }
        double s = wdot(li, li, i);
        double aii = ai[i];
        double d = aii - s;
        double rel = 1.110223024625157e-13 * (aii > s ? aii : s);
        double lim = tol > rel ? tol : rel;
        if (!(d > lim)) {
            li[i] = fail_marker(d, tol);
            if (logdet) *logdet = kNlpFailLogdet;
            return i + 1;
        }
        ld += std::log(d);
        li[i] = ldl ? d : std::sqrt(d);
    }
    if (logdet) *logdet = ld;
    return 0;
}

// Mode 4: right-looking Cholesky with largest-diagonal pivoting, in place.
inline int chol_pivoted(int n, double tol, double *A, int *order, double *logdet) {
    if (order)
        for (int i = 0; i < n; ++i) order[i] = i;
    double ld = 0.0;
    for (int i = 0; i < n; ++i) {
        if (order) {
            int g = i;
            double best = A[num_packed_index(i, i)];
            for (int k = i + 1; k < n; ++k) {
                double v = A[num_packed_index(k, k)];
                if (v > best) {
                    best = v;
                    g = k;
                }
            }
            if (g != i) {
                nlp_packed_swap(A, n, i, g);
                std::swap(order[i], order[g]);
            }
        }
        double piv = A[num_packed_index(i, i)];
        if (!(piv > tol)) {
            A[num_packed_index(i, i)] = fail_marker(piv, tol);
            *logdet = kNlpFailLogdet;
            return i + 1;
        }
        ld += std::log(piv);
        double r = std::sqrt(piv);
        A[num_packed_index(i, i)] = r;
        for (int k = i + 1; k < n; ++k) A[num_packed_index(k, i)] /= r;
        for (int j = i + 1; j < n; ++j) {
            double aji = A[num_packed_index(j, i)];
            double *rowj = A + num_packed_index(j, 0);
            for (int l = i + 1; l <= j; ++l) rowj[l] -= aji * A[num_packed_index(l, i)];
        }
    }
    *logdet = ld;
    return 0;
}

// Modes 3 and 5: the diagonal test and square root; with a pivot order (mode 5) the
// largest remaining entry of A is moved to each position first.
inline int diag_factor(int n, double tol, double *A, double *L, int *order) {
    if (order)
        for (int i = 0; i < n; ++i) order[i] = i;
    for (int i = 0; i < n; ++i) {
        if (order) {
            int k = i;
            for (int j = i + 1; j < n; ++j)
                if (A[j] > A[k]) k = j;
            if (k != i) {
                std::swap(A[i], A[k]);
                std::swap(order[i], order[k]);
            }
        }
        double v = A[i];
        if (v < tol) {
            L[i] = fail_marker(v, tol);
            return i + 1;
        }
        L[i] = std::sqrt(v);
    }
    return 0;
}

template <bool W>
NUM_BODY int nlp_chol_factor_body(NlpProblem *p, int mode, int n, double tol, double *logdet,
                                  double *A, double *L) {
    tol = effective_tol(tol);
    mode = derive_mode(p, mode);
    switch (mode) {
    case kNlpFactorLdl:
        return factor_rows(n, tol, A, L, logdet, true);
    case kNlpFactorLlt:
        return factor_rows(n, tol, A, L, logdet, false);
    case kNlpFactorDiagonal:
        return diag_factor(n, tol, A, L, nullptr);
    case kNlpFactorPivoted:
        return chol_pivoted(n, tol, A, p->pivot_order, logdet);
    case kNlpFactorPivotedDiagonal:
        return diag_factor(n, tol, A, L, p->pivot_order);
    case kNlpFactorSparse:
    case kNlpFactorSparseMapped: {
        int r = mode == kNlpFactorSparse
                    ? nlp_sparse_cholesky(0, 0, n, tol, p->sparse_index, p->sparse_factor_index,
                                          p->sparse_perm, nullptr, L)
                    : nlp_sparse_cholesky_mapped(0, p->sparse_map, p->sparse_perm_map, 0, n, tol,
                                                 p->sparse_index, p->sparse_factor_index,
                                                 p->sparse_perm, nullptr, L);
        if (r != 0) return r;
        // The stored diagonal is 1/sqrt(pivot): -2 ln of it is ln(pivot), so the sparse
        // modes report ln det A like the dense ones. Mode 7 factors only the rows the map
        // lets take part; the others hold 0 after the load (or whatever the caller left),
        // so they are skipped and the result is ln det of the included submatrix.
        const int *pmap = mode == kNlpFactorSparseMapped ? p->sparse_perm_map : nullptr;
        double ld = 0.0;
        for (int i = 0; i < n; ++i) {
            if (pmap && pmap[i] < 0) continue;
            if (!(L[i] > kNumMinNormal)) {
                ld = 0.0;
                break;
            }
            ld += -2.0 * std::log(L[i]);
        }
        *logdet = ld;
        return 0;
    }
    default:
        nlp_internal_abort();
    }
}

template <bool W>
NUM_BODY int nlp_chol_invert_body(NlpProblem *p, int mode, int n, double tol, const double *A,
                                  double *out) {
    tol = effective_tol(tol);
    mode = derive_mode(p, mode);
    if (mode == kNlpFactorDiagonal) {
        for (int i = 0; i < n; ++i) {
            if (std::fabs(A[i]) < tol) return 1;
            out[i] = 1.0 / A[i];
        }
        return 0;
    }
    if (mode != kNlpFactorLdl && mode != kNlpFactorLlt) nlp_internal_abort();
    if (n < 1) return 0;
    int r = factor_rows(n, tol, A, out, nullptr, false);
    if (r != 0) return r;
    double *M = out;
    // M = L^-1 in place, column by column.
    for (int j = 0; j < n; ++j) {
        double c = 1.0 / M[num_packed_index(j, j)];
        M[num_packed_index(j, j)] = c;
        double *rowj = M + num_packed_index(j, 0);
        for (int k = 0; k < j; ++k) rowj[k] *= -c;
        for (int i = j + 1; i < n; ++i) {
            double *rowi = M + num_packed_index(i, 0);
            double e = rowi[j];
            rowi[j] = 0.0;
            for (int l = 0; l <= j; ++l) rowi[l] += e * rowj[l];
        }
    }
    // A^-1 = M'M in place.
    for (int k = 0; k < n; ++k) {
        double *rowk = M + num_packed_index(k, 0);
        double mkk = rowk[k];
        for (int l = 0; l <= k; ++l) rowk[l] *= mkk;
        if (k + 1 < n) {
            const double *next = M + num_packed_index(k + 1, 0);
            for (int f = 0; f <= k; ++f) {
                double e = next[f];
                double *rowf = M + num_packed_index(f, 0);
                for (int l = 0; l <= f; ++l) rowf[l] += e * next[l];
            }
        }
    }
    return 0;
}

// Pivoted modes: move x into factor order and back. A null order is the identity.
inline void to_factor_order(NlpProblem *p, int n, double *x) {
    if (n >= 2 && p->pivot_order) nlp_vec_permute(0, n, p->pivot_order, x);
}
inline void to_problem_order(NlpProblem *p, int n, double *x) {
    if (n >= 2 && p->pivot_order) nlp_vec_permute(1, n, p->pivot_order, x);
}

// forward with unit L: x_i -= sum over k < i of L(i, k) x_k.
inline void forward_unit(int n, const double *L, double *x) {
    for (int i = 0; i < n; ++i) x[i] -= dot(L + num_packed_index(i, 0), x, i);
}
// backward with unit L': x_i -= sum over k > i of L(k, i) x_k.
inline void backward_unit(int n, const double *L, double *x) {
    for (int i = n - 1; i >= 0; --i) {
        double s = 0.0;
        for (int k = i + 1; k < n; ++k) s += L[num_packed_index(k, i)] * x[k];
        x[i] -= s;
    }
}

inline int dense_chol_solve(int n, const double *L, double *x) {
    for (int i = 0; i < n; ++i) {
        const double *li = L + num_packed_index(i, 0);
        if (std::fabs(li[i]) <= kNumMinNormal) return 1;
        x[i] = (x[i] - dot(li, x, i)) / li[i];
    }
    for (int j = n - 1; j >= 0; --j) {
        const double *lj = L + num_packed_index(j, 0);
        x[j] /= lj[j];
        double xj = x[j];
        for (int k = 0; k < j; ++k) x[k] -= lj[k] * xj;
    }
    return 0;
}

inline int diag_divide(int n, const double *L, double *x) {
    for (int i = 0; i < n; ++i) {
        if (std::fabs(L[i]) <= kNumMinNormal) return 1;
        x[i] /= L[i];
    }
    return 0;
}

inline int kernel_solve(int kmode, int n, const double *L, double *x) {
    return nlp_triangular_kernel(kmode, n, 1, 0, 0, 0, nullptr, L, x, x, nullptr, nullptr) > 0
               ? 1
               : 0;
}
inline void kernel_product(int kmode, int n, const double *L, double *x) {
    nlp_triangular_kernel(kmode, n, 1, 0, 0, 0, nullptr, L, x, x, nullptr, nullptr);
}

// r_i of mode 1: sqrt(D_i) for a positive pivot, else 0.
inline double ldl_root(const double *L, int i) {
    double d = L[num_packed_index(i, i)];
    return d > 0.0 ? std::sqrt(d) : 0.0;
}

// Modes 2 to 6 of the solves and products: the dense packed operation, the diagonal
// operation (the pivoted modes run them in factor order) and the sparse operation.
template <typename Dense, typename Diag, typename Sparse>
inline int modes_2_to_6(NlpProblem *p, int mode, int n, double *x, Dense dense, Diag diag,
                        Sparse sparse) {
    switch (mode) {
    case kNlpFactorLlt:
        return dense(x);
    case kNlpFactorDiagonal:
        return diag(x);
    case kNlpFactorPivoted:
    case kNlpFactorPivotedDiagonal: {
        to_factor_order(p, n, x);
        int r = mode == kNlpFactorPivoted ? dense(x) : diag(x);
        to_problem_order(p, n, x);
        return r;
    }
    case kNlpFactorSparse:
        sparse(x);
        return 0;
    default:
        nlp_internal_abort();
    }
}

// The diagonal operations of modes 3 and 5.
inline int diag_square_divide(int n, const double *L, double *x) {
    for (int i = 0; i < n; ++i) {
        double d = L[i] * L[i];
        if (d <= kNumMinNormal) return 1;
        x[i] /= d;
    }
    return 0;
}
inline int diag_scale(int n, const double *L, double *x) {
    for (int i = 0; i < n; ++i) x[i] = L[i] * x[i];
    return 0;
}
inline int diag_square_scale(int n, const double *L, double *x) {
    for (int i = 0; i < n; ++i) x[i] = L[i] * L[i] * x[i];
    return 0;
}

// Modes 2 to 6 of the half operations with the right factor: kernel mode 7 (R x = b),
// 8 (R'x = b), 17 (x = R x) or 18 (x = R'x), the matching diagonal operation and the
// matching sparse kernel.
inline int half_operation(NlpProblem *p, int mode, int n, const double *L, double *x, int kmode) {
    const bool solve = kmode < 10;
    const bool upper = kmode == 7 || kmode == 17;
    return modes_2_to_6(
        p, mode, n, x,
        [&](double *v) {
            if (solve) return kernel_solve(kmode, n, L, v);
            kernel_product(kmode, n, L, v);
            return 0;
        },
        [&](double *v) { return solve ? diag_divide(n, L, v) : diag_scale(n, L, v); },
        [&](double *v) {
            auto fn = solve ? (upper ? nlp_sparse_solve_upper : nlp_sparse_solve_lower)
                            : (upper ? nlp_sparse_multiply_upper : nlp_sparse_multiply_lower);
            fn(0, n, p->sparse_perm, p->sparse_factor_index, L, v);
        });
}

// Mode 1: x_j /= D_j, or /= sqrt(D_j) for the half solves; 1 at once at a tiny pivot.
inline int ldl_divide(int n, const double *L, double *x, bool root) {
    for (int j = 0; j < n; ++j) {
        double d = L[num_packed_index(j, j)];
        if (d <= kNumMinNormal) return 1;
        x[j] /= root ? std::sqrt(d) : d;
    }
    return 0;
}

template <bool W>
NUM_BODY int nlp_chol_solve_body(NlpProblem *p, int mode, int n, const double *L, double *x) {
    mode = derive_mode(p, mode);
    if (mode == kNlpFactorLdl) {
        forward_unit(n, L, x);
        if (ldl_divide(n, L, x, false)) return 1;
        backward_unit(n, L, x);
        return 0;
    }
    if (mode == kNlpFactorSparseMapped) {
        nlp_sparse_solve_mapped(n, p->sparse_perm_map, p->sparse_factor_index, L, x);
        return 0;
    }
    return modes_2_to_6(
        p, mode, n, x, [&](double *v) { return dense_chol_solve(n, L, v); },
        [&](double *v) { return diag_square_divide(n, L, v); },
        [&](double *v) { nlp_sparse_solve(n, p->sparse_perm, p->sparse_factor_index, L, v); });
}

template <bool W>
NUM_BODY int nlp_chol_solve_lower_body(NlpProblem *p, int mode, int n, const double *L,
                                       double *x) {
    mode = derive_mode(p, mode);
    if (mode == kNlpFactorLdl) {
        forward_unit(n, L, x);
        return ldl_divide(n, L, x, true);
    }
    return half_operation(p, mode, n, L, x, 8);
}

template <bool W>
NUM_BODY void nlp_chol_multiply_body(NlpProblem *p, int mode, int n, const double *L, double *x) {
    mode = derive_mode(p, mode);
    if (mode == kNlpFactorLdl) {
        for (int i = 0; i < n; ++i) {
            double s = x[i];
            for (int k = i + 1; k < n; ++k) s += L[num_packed_index(k, i)] * x[k];
            x[i] = L[num_packed_index(i, i)] * s;
        }
        for (int i = n - 1; i >= 0; --i) x[i] += dot(L + num_packed_index(i, 0), x, i);
        return;
    }
    modes_2_to_6(
        p, mode, n, x,
        [&](double *v) {
            kernel_product(17, n, L, v);
            kernel_product(18, n, L, v);
            return 0;
        },
        [&](double *v) { return diag_square_scale(n, L, v); },
        [&](double *v) {
            nlp_sparse_multiply_upper(0, n, p->sparse_perm, p->sparse_factor_index, L, v);
            nlp_sparse_multiply_lower(0, n, p->sparse_perm, p->sparse_factor_index, L, v);
        });
}

template <bool W>
NUM_BODY void nlp_chol_multiply_upper_body(NlpProblem *p, int mode, int n, const double *L,
                                           double *x) {
    mode = derive_mode(p, mode);
    if (mode == kNlpFactorLdl) {
        for (int i = 0; i < n; ++i) {
            double s = x[i];
            for (int k = i + 1; k < n; ++k) s += L[num_packed_index(k, i)] * x[k];
            x[i] = ldl_root(L, i) * s;
        }
        return;
    }
    half_operation(p, mode, n, L, x, 17);
}

template <bool W>
NUM_BODY void nlp_chol_multiply_lower_body(NlpProblem *p, int mode, int n, const double *L,
                                           double *x) {
    mode = derive_mode(p, mode);
    if (mode == kNlpFactorLdl) {
        for (int i = 0; i < n; ++i) x[i] = ldl_root(L, i) * x[i];
        for (int i = n - 1; i >= 0; --i) x[i] += dot(L + num_packed_index(i, 0), x, i);
        return;
    }
    half_operation(p, mode, n, L, x, 18);
}

}  // namespace

NUM_DISPATCH(int, nlp_chol_factor,
             (NlpProblem * p, int mode, int n, double tol, double *logdet, double *A, double *L),
             (p, mode, n, tol, logdet, A, L))
NUM_DISPATCH(int, nlp_chol_invert,
             (NlpProblem * p, int mode, int n, double tol, const double *A, double *out),
             (p, mode, n, tol, A, out))
NUM_DISPATCH(int, nlp_chol_solve, (NlpProblem * p, int mode, int n, const double *L, double *x),
             (p, mode, n, L, x))
NUM_DISPATCH(int, nlp_chol_solve_lower,
             (NlpProblem * p, int mode, int n, const double *L, double *x), (p, mode, n, L, x))
NUM_DISPATCH(void, nlp_chol_multiply, (NlpProblem * p, int mode, int n, const double *L, double *x),
             (p, mode, n, L, x))
NUM_DISPATCH(void, nlp_chol_multiply_upper,
             (NlpProblem * p, int mode, int n, const double *L, double *x), (p, mode, n, L, x))
NUM_DISPATCH(void, nlp_chol_multiply_lower,
             (NlpProblem * p, int mode, int n, const double *L, double *x), (p, mode, n, L, x))

// The half solve with R is a single routine.
int nlp_chol_solve_upper(NlpProblem *p, int mode, int n, const double *L, double *x) {
    mode = derive_mode(p, mode);
    if (mode == kNlpFactorLdl) {
        if (ldl_divide(n, L, x, true)) return 1;
        backward_unit(n, L, x);
        return 0;
    }
    return half_operation(p, mode, n, L, x, 7);
}
