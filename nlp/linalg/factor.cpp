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

namespace {

int derive_mode(const NlpProblem *p, int mode) {
    if (mode != 0) return mode;
    int m = (p->has_bounds != 0 || p->has_linear != 0) ? 4 : 2;
    return p->hess_storage == 2 ? m + 1 : m;
}

double effective_tol(double tol) { return tol < kNlpTinyNormal ? kNlpTolFloor : tol; }

// sum over k < m of a[k] b[k], sequential.
inline double dot(const double *a, const double *b, int m) {
    double s = 0.0;
    for (int k = 0; k < m; ++k) s += a[k] * b[k];
    return s;
}

// Dense Cholesky by rows (mode 2; also the first half of the inverse). L may be A.
inline int chol_rows(int n, double tol, const double *A, double *L, double *logdet) {
    double ld = 0.0;
    for (int i = 0; i < n; ++i) {
        const double *ai = A + nlp_pk(i, 0);
        double *li = L + nlp_pk(i, 0);
        for (int j = 0; j < i; ++j) {
            const double *lj = L + nlp_pk(j, 0);
            li[j] = (ai[j] - dot(li, lj, j)) / lj[j];
        }
        double s = dot(li, li, i);
        double aii = ai[i];
        double d = aii - s;
        double rel = 1.110223024625157e-13 * (aii > s ? aii : s);
        double lim = tol > rel ? tol : rel;
        if (!(d > lim)) {
            double mark = -2.0 * tol;
            li[i] = d < mark ? d : mark;
            if (logdet) *logdet = kNlpFailLogdet;
            return i + 1;
        }
        ld += std::log(d);
        li[i] = std::sqrt(d);
    }
    if (logdet) *logdet = ld;
    return 0;
}

// L D L' by rows (mode 1), same pivot test as mode 2.
inline int ldl_rows(int n, double tol, const double *A, double *L, double *logdet) {
    double ld = 0.0;
    for (int i = 0; i < n; ++i) {
        const double *ai = A + nlp_pk(i, 0);
        double *li = L + nlp_pk(i, 0);
        for (int j = 0; j < i; ++j) {
            const double *lj = L + nlp_pk(j, 0);
            double s = 0.0;
            for (int k = 0; k < j; ++k) s += li[k] * lj[k] * L[nlp_pk(k, k)];
            li[j] = (ai[j] - s) / lj[j];
        }
        double s = 0.0;
        for (int k = 0; k < i; ++k) s += li[k] * li[k] * L[nlp_pk(k, k)];
        double aii = ai[i];
        double d = aii - s;
        double rel = 1.110223024625157e-13 * (aii > s ? aii : s);
        double lim = tol > rel ? tol : rel;
        if (!(d > lim)) {
            double mark = -2.0 * tol;
            li[i] = d < mark ? d : mark;
            *logdet = kNlpFailLogdet;
            return i + 1;
        }
        ld += std::log(d);
        li[i] = d;
    }
    *logdet = ld;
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
            double best = A[nlp_pk(i, i)];
            for (int k = i + 1; k < n; ++k) {
                double v = A[nlp_pk(k, k)];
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
        double piv = A[nlp_pk(i, i)];
        if (!(piv > tol)) {
            double mark = -2.0 * tol;
            A[nlp_pk(i, i)] = piv < mark ? piv : mark;
            *logdet = kNlpFailLogdet;
            return i + 1;
        }
        ld += std::log(piv);
        double r = std::sqrt(piv);
        A[nlp_pk(i, i)] = r;
        for (int k = i + 1; k < n; ++k) A[nlp_pk(k, i)] /= r;
        for (int j = i + 1; j < n; ++j) {
            double aji = A[nlp_pk(j, i)];
            double *rowj = A + nlp_pk(j, 0);
            for (int l = i + 1; l <= j; ++l) rowj[l] -= aji * A[nlp_pk(l, i)];
        }
    }
    *logdet = ld;
    return 0;
}

// Modes 3 and 5: the diagonal test and square root.
inline int diag_factor(int n, double tol, const double *a, double *L) {
    for (int i = 0; i < n; ++i) {
        double v = a[i];
        if (v < tol) {
            double mark = -2.0 * tol;
            L[i] = v < mark ? v : mark;
            return i + 1;
        }
        L[i] = std::sqrt(v);
    }
    return 0;
}

template <bool W>
NLP_BODY int nlp_chol_factor_body(NlpProblem *p, int mode, int n, double tol, double *logdet,
                                  double *A, double *L) {
    tol = effective_tol(tol);
    mode = derive_mode(p, mode);
    switch (mode) {
    case 1:
        return ldl_rows(n, tol, A, L, logdet);
    case 2:
        return chol_rows(n, tol, A, L, logdet);
    case 3:
        return diag_factor(n, tol, A, L);
    case 4:
        return chol_pivoted(n, tol, A, p->pivot_order, logdet);
    case 5: {
        int *order = p->pivot_order;
        if (order) {
            for (int i = 0; i < n; ++i) order[i] = i;
            for (int i = 0; i < n; ++i) {
                int k = i;
                for (int j = i + 1; j < n; ++j)
                    if (A[j] > A[k]) k = j;
                if (k != i) {
                    std::swap(A[i], A[k]);
                    std::swap(order[i], order[k]);
                }
                double v = A[i];
                if (v < tol) {
                    double mark = -2.0 * tol;
                    L[i] = v < mark ? v : mark;
                    return i + 1;
                }
                L[i] = std::sqrt(v);
            }
            return 0;
        }
        return diag_factor(n, tol, A, L);
    }
    case 6:
    case 7: {
        int r = mode == 6
                    ? nlp_sparse_cholesky(0, 0, n, tol, p->sparse_index, p->sparse_factor_index,
                                          p->sparse_perm, nullptr, L)
                    : nlp_sparse_cholesky_mapped(0, p->sparse_map, p->sparse_perm_map, 0, n, tol,
                                                 p->sparse_index, p->sparse_factor_index,
                                                 p->sparse_perm, nullptr, L);
        if (r != 0) return r;
        // The stored diagonal is 1/sqrt(pivot): -2 ln of it is ln(pivot), so the sparse
        // modes report ln det A like the dense ones.
        double ld = 0.0;
        for (int i = 0; i < n; ++i) {
            if (!(L[i] > kNlpTinyNormal)) {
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
NLP_BODY int nlp_chol_invert_body(NlpProblem *p, int mode, int n, double tol, const double *A,
                                  double *out) {
    tol = effective_tol(tol);
    mode = derive_mode(p, mode);
    if (mode == 3) {
        for (int i = 0; i < n; ++i) {
            if (std::fabs(A[i]) < tol) return 1;
            out[i] = 1.0 / A[i];
        }
        return 0;
    }
    if (mode != 1 && mode != 2) nlp_internal_abort();
    if (n < 1) return 0;
    int r = chol_rows(n, tol, A, out, nullptr);
    if (r != 0) return r;
    double *M = out;
    // M = L^-1 in place, column by column.
    for (int j = 0; j < n; ++j) {
        double c = 1.0 / M[nlp_pk(j, j)];
        M[nlp_pk(j, j)] = c;
        double *rowj = M + nlp_pk(j, 0);
        for (int k = 0; k < j; ++k) rowj[k] *= -c;
        for (int i = j + 1; i < n; ++i) {
            double *rowi = M + nlp_pk(i, 0);
            double e = rowi[j];
            rowi[j] = 0.0;
            for (int l = 0; l <= j; ++l) rowi[l] += e * rowj[l];
        }
    }
    // A^-1 = M'M in place.
    for (int k = 0; k < n; ++k) {
        double *rowk = M + nlp_pk(k, 0);
        double mkk = rowk[k];
        for (int l = 0; l <= k; ++l) rowk[l] *= mkk;
        if (k + 1 < n) {
            const double *next = M + nlp_pk(k + 1, 0);
            for (int f = 0; f <= k; ++f) {
                double e = next[f];
                double *rowf = M + nlp_pk(f, 0);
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
    for (int i = 0; i < n; ++i) x[i] -= dot(L + nlp_pk(i, 0), x, i);
}
// backward with unit L': x_i -= sum over k > i of L(k, i) x_k.
inline void backward_unit(int n, const double *L, double *x) {
    for (int i = n - 1; i >= 0; --i) {
        double s = 0.0;
        for (int k = i + 1; k < n; ++k) s += L[nlp_pk(k, i)] * x[k];
        x[i] -= s;
    }
}

inline int dense_chol_solve(int n, const double *L, double *x) {
    for (int i = 0; i < n; ++i) {
        const double *li = L + nlp_pk(i, 0);
        if (std::fabs(li[i]) <= kNlpTinyNormal) return 1;
        x[i] = (x[i] - dot(li, x, i)) / li[i];
    }
    for (int j = n - 1; j >= 0; --j) {
        const double *lj = L + nlp_pk(j, 0);
        x[j] /= lj[j];
        double xj = x[j];
        for (int k = 0; k < j; ++k) x[k] -= lj[k] * xj;
    }
    return 0;
}

inline int diag_divide(int n, const double *L, double *x) {
    for (int i = 0; i < n; ++i) {
        if (std::fabs(L[i]) <= kNlpTinyNormal) return 1;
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
    double d = L[nlp_pk(i, i)];
    return d > 0.0 ? std::sqrt(d) : 0.0;
}

template <bool W>
NLP_BODY int nlp_chol_solve_body(NlpProblem *p, int mode, int n, const double *L, double *x) {
    mode = derive_mode(p, mode);
    switch (mode) {
    case 1:
        forward_unit(n, L, x);
        for (int j = 0; j < n; ++j) {
            double d = L[nlp_pk(j, j)];
            if (d <= kNlpTinyNormal) return 1;
            x[j] /= d;
        }
        backward_unit(n, L, x);
        return 0;
    case 2:
        return dense_chol_solve(n, L, x);
    case 3:
        for (int i = 0; i < n; ++i) {
            double d = L[i] * L[i];
            if (d <= kNlpTinyNormal) return 1;
            x[i] /= d;
        }
        return 0;
    case 4: {
        to_factor_order(p, n, x);
        int r = dense_chol_solve(n, L, x);
        to_problem_order(p, n, x);
        return r;
    }
    case 5: {
        to_factor_order(p, n, x);
        int r = 0;
        for (int i = 0; i < n; ++i) {
            double d = L[i] * L[i];
            if (d <= kNlpTinyNormal) {
                r = 1;
                break;
            }
            x[i] /= d;
        }
        to_problem_order(p, n, x);
        return r;
    }
    case 6:
        nlp_sparse_solve(n, p->sparse_perm, p->sparse_factor_index, L, x);
        return 0;
    case 7:
        nlp_sparse_solve_mapped(n, p->sparse_perm_map, p->sparse_factor_index, L, x);
        return 0;
    default:
        nlp_internal_abort();
    }
}

template <bool W>
NLP_BODY int nlp_chol_solve_lower_body(NlpProblem *p, int mode, int n, const double *L,
                                       double *x) {
    mode = derive_mode(p, mode);
    switch (mode) {
    case 1:
        forward_unit(n, L, x);
        for (int j = 0; j < n; ++j) {
            double d = L[nlp_pk(j, j)];
            if (d <= kNlpTinyNormal) return 1;
            x[j] /= std::sqrt(d);
        }
        return 0;
    case 2:
        return kernel_solve(8, n, L, x);
    case 3:
        return diag_divide(n, L, x);
    case 4: {
        to_factor_order(p, n, x);
        int r = kernel_solve(8, n, L, x);
        to_problem_order(p, n, x);
        return r;
    }
    case 5: {
        to_factor_order(p, n, x);
        int r = diag_divide(n, L, x);
        to_problem_order(p, n, x);
        return r;
    }
    case 6:
        nlp_sparse_solve_lower(0, n, p->sparse_perm, p->sparse_factor_index, L, x);
        return 0;
    default:
        nlp_internal_abort();
    }
}

template <bool W>
NLP_BODY void nlp_chol_multiply_body(NlpProblem *p, int mode, int n, const double *L, double *x) {
    mode = derive_mode(p, mode);
    switch (mode) {
    case 1:
        for (int i = 0; i < n; ++i) {
            double s = x[i];
            for (int k = i + 1; k < n; ++k) s += L[nlp_pk(k, i)] * x[k];
            x[i] = L[nlp_pk(i, i)] * s;
        }
        for (int i = n - 1; i >= 0; --i) x[i] += dot(L + nlp_pk(i, 0), x, i);
        return;
    case 2:
        kernel_product(17, n, L, x);
        kernel_product(18, n, L, x);
        return;
    case 3:
        for (int i = 0; i < n; ++i) x[i] = L[i] * L[i] * x[i];
        return;
    case 4:
        to_factor_order(p, n, x);
        kernel_product(17, n, L, x);
        kernel_product(18, n, L, x);
        to_problem_order(p, n, x);
        return;
    case 5:
        to_factor_order(p, n, x);
        for (int i = 0; i < n; ++i) x[i] = L[i] * L[i] * x[i];
        to_problem_order(p, n, x);
        return;
    case 6:
        nlp_sparse_multiply_upper(0, n, p->sparse_perm, p->sparse_factor_index, L, x);
        nlp_sparse_multiply_lower(0, n, p->sparse_perm, p->sparse_factor_index, L, x);
        return;
    default:
        nlp_internal_abort();
    }
}

inline void diag_scale(int n, const double *L, double *x) {
    for (int i = 0; i < n; ++i) x[i] = L[i] * x[i];
}

template <bool W>
NLP_BODY void nlp_chol_multiply_upper_body(NlpProblem *p, int mode, int n, const double *L,
                                           double *x) {
    mode = derive_mode(p, mode);
    switch (mode) {
    case 1:
        for (int i = 0; i < n; ++i) {
            double s = x[i];
            for (int k = i + 1; k < n; ++k) s += L[nlp_pk(k, i)] * x[k];
            x[i] = ldl_root(L, i) * s;
        }
        return;
    case 2:
        kernel_product(17, n, L, x);
        return;
    case 3:
        diag_scale(n, L, x);
        return;
    case 4:
        to_factor_order(p, n, x);
        kernel_product(17, n, L, x);
        to_problem_order(p, n, x);
        return;
    case 5:
        to_factor_order(p, n, x);
        diag_scale(n, L, x);
        to_problem_order(p, n, x);
        return;
    case 6:
        nlp_sparse_multiply_upper(0, n, p->sparse_perm, p->sparse_factor_index, L, x);
        return;
    default:
        nlp_internal_abort();
    }
}

template <bool W>
NLP_BODY void nlp_chol_multiply_lower_body(NlpProblem *p, int mode, int n, const double *L,
                                           double *x) {
    mode = derive_mode(p, mode);
    switch (mode) {
    case 1:
        for (int i = 0; i < n; ++i) x[i] = ldl_root(L, i) * x[i];
        for (int i = n - 1; i >= 0; --i) x[i] += dot(L + nlp_pk(i, 0), x, i);
        return;
    case 2:
        kernel_product(18, n, L, x);
        return;
    case 3:
        diag_scale(n, L, x);
        return;
    case 4:
        to_factor_order(p, n, x);
        kernel_product(18, n, L, x);
        to_problem_order(p, n, x);
        return;
    case 5:
        to_factor_order(p, n, x);
        diag_scale(n, L, x);
        to_problem_order(p, n, x);
        return;
    case 6:
        nlp_sparse_multiply_lower(0, n, p->sparse_perm, p->sparse_factor_index, L, x);
        return;
    default:
        nlp_internal_abort();
    }
}

}  // namespace

NLP_DISPATCH(int, nlp_chol_factor,
             (NlpProblem * p, int mode, int n, double tol, double *logdet, double *A, double *L),
             (p, mode, n, tol, logdet, A, L))
NLP_DISPATCH(int, nlp_chol_invert,
             (NlpProblem * p, int mode, int n, double tol, const double *A, double *out),
             (p, mode, n, tol, A, out))
NLP_DISPATCH(int, nlp_chol_solve, (NlpProblem * p, int mode, int n, const double *L, double *x),
             (p, mode, n, L, x))
NLP_DISPATCH(int, nlp_chol_solve_lower,
             (NlpProblem * p, int mode, int n, const double *L, double *x), (p, mode, n, L, x))
NLP_DISPATCH(void, nlp_chol_multiply, (NlpProblem * p, int mode, int n, const double *L, double *x),
             (p, mode, n, L, x))
NLP_DISPATCH(void, nlp_chol_multiply_upper,
             (NlpProblem * p, int mode, int n, const double *L, double *x), (p, mode, n, L, x))
NLP_DISPATCH(void, nlp_chol_multiply_lower,
             (NlpProblem * p, int mode, int n, const double *L, double *x), (p, mode, n, L, x))

// The half solve with R is a single routine.
int nlp_chol_solve_upper(NlpProblem *p, int mode, int n, const double *L, double *x) {
    mode = derive_mode(p, mode);
    switch (mode) {
    case 1:
        for (int i = 0; i < n; ++i) {
            double d = L[nlp_pk(i, i)];
            if (d <= kNlpTinyNormal) return 1;
            x[i] /= std::sqrt(d);
        }
        backward_unit(n, L, x);
        return 0;
    case 2:
        return kernel_solve(7, n, L, x);
    case 3:
        return diag_divide(n, L, x);
    case 4: {
        to_factor_order(p, n, x);
        int r = kernel_solve(7, n, L, x);
        to_problem_order(p, n, x);
        return r;
    }
    case 5: {
        to_factor_order(p, n, x);
        int r = diag_divide(n, L, x);
        to_problem_order(p, n, x);
        return r;
    }
    case 6:
        nlp_sparse_solve_upper(0, n, p->sparse_perm, p->sparse_factor_index, L, x);
        return 0;
    default:
        nlp_internal_abort();
    }
}
