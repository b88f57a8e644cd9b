// Kernels on small dense matrices held in packed symmetric or packed lower-triangular
// storage, and on row-major rectangular arrays: traces and quadratic forms, products
// into full arrays, cross-product accumulation, rank-one updates, triangular solves and
// conversions between packed and full storage.
#pragma once

// Conventions for every kernel below:
//   A, B   packed symmetric: n(n+1)/2 doubles, element (i, j), j <= i, at i(i+1)/2 + j,
//          standing for the full matrix with A(i, j) = A(j, i).
//   L, T   packed lower-triangular in the same layout (zeros above the diagonal).
//   X, Y, R, C (full)
//          row-major m x n arrays, element (i, j) at i*n + j, unless stated otherwise.
//   n, m   dimensions; a dimension below 1 is an empty operation: scalar forms give 0,
//          outputs are left untouched.
//   incx   positive increment of a strided vector x (element i at x[i*incx]).
// Kernels marked "two builds" run a wide-vector or a generic build chosen by the
// processor-feature word; both give the same values.
// Nothing allocates, keeps state, reports or fails.

#include <cmath>

#include "module/module.h"

// The storage argument of the matrix summaries (eigenvalue table, determinant,
// dependencies): a diagonal matrix passed as its n diagonal values; any other value
// means packed symmetric storage.
inline constexpr int kNumStorageDiagonal = 2;

// sum of A(i, i).
double num_packed_trace(const double *A, int n);
// trace(AB) for packed symmetric A, B of order n. Two builds.
double num_packed_trace_product(const double *A, const double *B, int n);
// x'Ax for packed symmetric A of order n, x strided by incx. Two builds.
double num_packed_quadform(const double *x, const double *A, int n, int incx);
// x'Ay for contiguous x, y of length n; rows with x_i == 0 are skipped.
double num_packed_bilinear(const double *x, const double *y, const double *A, int n);
// x'Mx for M a full n x n row-major array, x strided by incx.
double num_dense_quadform_strided(const double *x, const double *M, int n, int incx);
// trace(X'AX) for X n x m row-major and A packed n x n: the sum of the quadratic forms
// of the m columns of X; 0 when m < 1.
double num_packed_trace_xtax(const double *X, const double *A, int n, int m);
// sum x[i*inc] y[i*inc] for i < n.
double num_dot_same_stride(const double *x, const double *y, int n, int inc);
// sum x[i*incx] y[i*incy] for i < n.
double num_dot_two_strides(const double *x, const double *y, int n, int incx, int incy);

// y = A x: y[i] = sum over j < n of A(i, j) x[j*incx]; y contiguous, n long.
void num_packed_matvec_strided(const double *x, const double *A, double *y, int incx, int n);
// Y = A X for A packed symmetric m x m and X, Y m x n.
void num_packed_times_dense(const double *A, const double *X, double *Y, int m, int n);
// Y = X A for X, Y m x n and A packed symmetric n x n.
void num_dense_times_packed(const double *X, const double *A, double *Y, int m, int n);
// R = L X for L packed lower-triangular m x m and X, R m x n. Two builds.
void num_packed_tri_times_dense(const double *L, const double *X, double *R, int m, int n);
// R = X T for X, R m x n and T packed lower-triangular n x n.
void num_dense_times_packed_tri(const double *X, const double *T, double *R, int m, int n);
// C = A B for A m x k, B k x n and C m x n (all full).
void num_dense_product(const double *A, const double *B, double *C, int m, int k, int n);
// C = A B as a full n x n array for packed symmetric A, B of order n.
void num_packed_product_full(const double *A, const double *B, double *C, int n);
// C = A L as a full n x n array for A packed symmetric and L packed lower-triangular.
void num_packed_times_tri_full(const double *A, const double *L, double *C, int n);

// C += X'X for X m x p (rows are observations) and C packed p x p. Two builds.
void num_crossprod_accumulate(const double *X, int m, int p, double *C);
// C += X X' for X m x n and C packed m x m.
void num_crossprod_rows_accumulate(const double *X, int m, int n, double *C);
// A += alpha x x' for packed symmetric A of order n; rows with x_i == 0 are not touched.
// Returns 0 (A untouched) when alpha == 0, else 1.
int num_packed_rank1_scaled(const double *x, int n, double alpha, double *A);
// A += x x' for packed symmetric A of order n; returns 1.
int num_packed_rank1(const double *x, int n, double *A);
// R += x y' for x of length n, y of length m, R n x m; rows with x_i == 0 are skipped.
void num_dense_rank1(const double *x, const double *y, double *R, int n, int m);

// dst (cols x rows) = transpose of src (rows x cols): dst[j*rows + i] = src[i*cols + j].
// Two builds.
void num_transpose_copy(const double *src, double *dst, int rows, int cols);

// y = L^-1 y and y = L'^-1 y for a packed lower-triangular L of order m; a zero
// diagonal gives 0 for that element.
void num_packed_forward_solve(int m, const double *L, double *y);
void num_packed_backward_solve(int m, const double *L, double *y);
// Packed symmetric (order n) to full row-major; in-place use (same array) works.
void num_unpack_symmetric(const double *packed, double *full, int n);
// Rows and columns first1-1 .. n-1 of the full row-major matrix (row length ld) into
// packed lower storage; in-place use works.
void num_pack_trailing_block(const double *full, double *packed, int first1, int n, int ld);

// The row i and column j of packed offset k = i(i+1)/2 + j: writes *col and *row and
// returns the row.
int num_packed_index_split(int k, int *col, int *row);

// Offset of element (i, j), j <= i, in packed storage: the layout of the matrices that
// cross the boundary (host_packed_index).
inline long num_packed_index(int i, int j) { return host_packed_index(i, j); }
// Elements of a packed matrix of order n: n(n+1)/2.
inline long num_packed_length(int n) { return num_packed_index(n, 0); }
// Offset of element (i, j) of a packed symmetric matrix for any i, j.
inline long num_packed_sym_index(int i, int j) {
    return i >= j ? num_packed_index(i, j) : num_packed_index(j, i);
}

// The diagonal's scales of a packed matrix, sqrt|a_ii| into scale; the largest |a_ii| and
// the smallest scale (0 for n = 0) through dmax and smin.
inline void num_packed_diag_scales(int n, const double *A, double *scale, double *dmax, double *smin) {
    double big = 0.0, small = 0.0;
    for (int i = 0; i < n; i++) {
        const double d = std::fabs(A[num_packed_index(i, i)]);
        scale[i] = std::sqrt(d);
        big = std::fmax(big, d);
        small = i == 0 ? scale[i] : std::fmin(small, scale[i]);
    }
    *dmax = big;
    *smin = small;
}

// The trace for an order N known where the caller is compiled (N = 0 takes n): the same sum.
template <int N>
inline double num_packed_trace_n(const double *A, int n_any) {
    const int n = N > 0 ? N : n_any;
    double sum = 0.0;
    for (int i = 0; i < n; i++)
        sum += A[num_packed_index(i, i)];
    return sum;
}
