// Transforms whose result is again a packed symmetric matrix: X'AX of a set of
// vectors, congruences with a packed triangular factor (T A T', T' A T, with row
// profile variants), the sandwich A B A, Gram products of a factor, A A and A B + B A.
#pragma once

#include "numeric/packed.h"

// Conventions for every kernel below:
//   A, B   packed symmetric n x n (element (i, j), j <= i, at i(i+1)/2 + j)
//   T, L   packed lower-triangular n x n
//   C      packed symmetric result, written in packed order (row by row, columns
//          increasing) where it is a separate array
//   work   caller's scratch: n x n doubles (row-major) for the two-phase transforms,
//          n or m doubles for the vector transforms; contents on return are scratch
//   widths row profile of T: n ints, 1 <= widths[i] <= i+1; row i of T may be nonzero
//          only in columns i - widths[i] + 1 .. i (the caller guarantees the zeros)
//   n, m   orders; n < 1 (or m < 1) changes nothing
// Kernels marked "two builds" run a wide-vector or a generic build chosen by the
// processor-feature word. Kernels that take full rows through num_packed_row_dot
// (num_packed_xtax, num_packed_xax_rows, num_packed_sandwich) follow its summation
// order, so their last bits may differ between the builds; the others agree exactly.
// Nothing allocates, keeps state, reports or fails.

// C = X'AX for m vectors X_i of length n stored one after another (X_i at X + i*n):
// C(i, j) = X_j' A X_i, packed m x m; m == 1 gives the scalar x'Ax in C[0].
// accumulate != 0 adds into C instead of storing. work: n doubles. Two builds.
void num_packed_xtax(const double *A, int n, const double *X, int m, double *C, double *work,
                     int accumulate);
// C(i, j) = x_j' A x_i for the columns x_i of X (m x n row-major), A packed m x m,
// C packed n x n; alpha == 0 stores, otherwise C(i, j) += alpha times the value.
// work: m doubles.
void num_packed_xtax_strided(const double *X, const double *A, double *C, int m, int n,
                             double *work, int alpha);
// C = X A X' for X m x n row-major, A packed n x n, C packed m x m: C(i, j) = r_i' A r_j
// over the nonzero components of row r_i; alpha == 0 stores, otherwise adds alpha times
// the value.
void num_packed_xax_rows(const double *X, const double *A, double *C, int m, int n, int alpha);
// A = T A T' in place. work: n x n. Two builds (the same bits).
void num_packed_congruence(const double *T, double *A, int n, double *work);
// A = T A T' in place for a T that is zero outside its row profile. work: n x n.
void num_packed_congruence_profile(const double *T, double *A, int n, double *work,
                                   const int *widths);
// A = T' A T in place. work: n x n.
void num_packed_tri_product(const double *T, double *A, int n, double *work);
// A = T' A T in place for a T whose profile start i - widths[i] + 1 never decreases
// with i (an invariant the checked builds assert): the walks down a column stop at the
// first row whose profile does not reach it. work: n x n.
void num_packed_tri_product_profile(const double *T, double *A, int n, double *work,
                                    const int *widths);
// B = A B A in place; A unchanged. work: n x n.
void num_packed_sandwich(const double *A, double *B, int n, double *work);
// L = L'L in place (the result is symmetric, stored packed).
void num_packed_tri_gram(double *L, int n);
// L = L L' in place (the result is symmetric, stored packed).
void num_packed_tri_outer(double *L, int n);
// C = A A.
void num_packed_square(const double *A, double *C, int n);
// C = A B + B A.
void num_packed_sym_product(const double *A, const double *B, double *C, int n);

// The congruences above for an order N known where the caller is compiled (one to three:
// a random-effect level's), with every loop unrolled; N = 0 takes n. They are the kernels'
// own code (num_packed_congruence and num_packed_tri_product run them with N = 0), so the
// results are the same bits whatever N says.

// Phase 1 of T A T': work(i, j) = sum over l in [lo_i, i] of T(i, l) A(l, j) for j <= i, A(l, j)
// taken from A's stored row j for l <= j and down column j beyond; lo_i from the row
// profile `widths`, or 0 without one.
template <int N>
inline __attribute__((always_inline)) void num_packed_ta_rows_n(const double *T, const double *A, int n_any, double *work,
                                                                const int *widths) {
    const int n = N > 0 ? N : n_any;
    for (int i = 0; i < n; i++) {
        const double *ti = T + num_packed_index(i, 0);
        const int lo = widths ? i - widths[i] + 1 : 0;
        double *wi = work + static_cast<long>(i) * n;
        for (int j = 0; j <= i; j++) {
            const double *aj = A + num_packed_index(j, 0);
            double sum = 0.0;
            int l = lo;
            for (; l <= j; l++)
                sum += ti[l] * aj[l];
            for (long o = num_packed_index(l, j); l <= i; l++) {
                sum += ti[l] * A[o];
                o += l + 1;
            }
            wi[j] = sum;
        }
    }
}

template <int N>
inline __attribute__((always_inline)) void num_packed_congruence_n(const double *T, double *A, int n_any, double *work) {
    const int n = N > 0 ? N : n_any;
    num_packed_ta_rows_n<N>(T, A, n, work, nullptr);
    // Each element is the dot product of a work row and a row of T, summed by pairs.
    double *a = A;
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++) {
            const double *x = work + static_cast<long>(i) * n, *y = T + num_packed_index(j, 0);
            const int m = j + 1;
            double sum = 0.0;
            int k = 0;
            for (; k + 2 <= m; k += 2)
                sum += x[k] * y[k] + x[k + 1] * y[k + 1];
            if (k < m)
                sum += x[k] * y[k];
            *a++ = sum;
        }
}

// Profile: T is zero outside its row profile `widths` (num_packed_tri_product_profile):
// each walk down a column of T stops at the first row whose profile does not reach it.
template <int N, bool Profile = false>
inline __attribute__((always_inline)) void num_packed_tri_product_n(const double *T, double *A, int n_any, double *work,
                                                                    const int *widths = nullptr) {
    const int n = N > 0 ? N : n_any;
    for (int i = 0; i < n; i++)
        for (int l = 0; l < n; l++) {
            double sum = 0.0;
            long o = num_packed_index(i, i);
            for (int k = i; k < n; k++) {
                if (Profile && k - widths[k] + 1 > i)
                    break;
                sum += T[o] * A[num_packed_sym_index(k, l)];
                o += k + 1;
            }
            work[static_cast<long>(i) * n + l] = sum;
        }
    // Each element walks column l of T from its diagonal down (num_packed_col_dot, which
    // starts from the diagonal's product; the profile's walk starts from 0).
    double *a = A;
    for (int k = 0; k < n; k++) {
        const double *wk = work + static_cast<long>(k) * n;
        for (int l = 0; l <= k; l++) {
            const double *col = T + num_packed_index(l, l);
            double sum = Profile ? 0.0 : col[0] * wk[l];
            long o = Profile ? 0 : l + 1;
            for (int m = Profile ? l : l + 1; m < n; m++) {
                if (Profile && m - widths[m] + 1 > l)
                    break;
                sum += col[o] * wk[m];
                o += m + 1;
            }
            *a++ = sum;
        }
    }
}
