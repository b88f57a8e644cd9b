// Level-1 vector kernels of the numerical runtime: updates, dot products, norms,
// walks of packed rows and columns, Householder reflectors and pair rotations.
// Plain functions over caller-owned arrays: nothing allocates, keeps state or reports.
#pragma once

// Conventions for every routine below:
//   n      element count (int); n < 1 means an empty vector: updates change nothing,
//          products and measures give 0.
//   x, y   contiguous vectors (element i at x[i]) unless an increment is named.
//   incx, incy, inc
//          increments of strided vectors: element i at x[i * inc].
//   z      output vector; z may equal y exactly (in place), never overlap it partly.
//   alpha  scalar multiplier; a NaN alpha is not treated as zero.
// Packed symmetric storage: element (i, j), j <= i, at i(i+1)/2 + j; the full row i is
// the stored row up to the diagonal followed by column i downwards.
// Checked vendor calls (marked "checked") run the vendor BLAS with all exceptions
// masked and flags cleared, then raise the first pending one of overflow, divide by
// zero, invalid through the session's exception entry; the caller's control bits
// (masks, rounding, flush-to-zero) come back and the vendor's flags stay set.

// z = y + alpha x. In place (z == y) from n = 3 on through the checked vendor daxpy;
// with z != y an own loop (alpha == 0 copies y).
void num_axpy_to(double *z, const double *y, const double *x, int n, double alpha);
// z = y + x (in place from n = 3 on through the checked vendor daxpy).
void num_add_to(double *z, const double *y, const double *x, int n);
// y = y + alpha x; alpha == 0 does nothing; checked vendor daxpy from n = 3 on.
void num_axpy(double *y, const double *x, int n, double alpha);
// y[i] += alpha x[i*incx], y contiguous; checked vendor daxpy from n = 3 on.
void num_axpy_from_strided(double *y, const double *x, int incx, int n, double alpha);
// y[i*incy] += alpha x[i], x contiguous; checked vendor daxpy from n = 3 on.
void num_axpy_to_strided(double *y, int incy, const double *x, int n, double alpha);
// z = y + alpha x by an own loop; alpha == 0 copies y.
void num_axpy_to_plain(double *z, const double *y, const double *x, int n, double alpha);
// z = alpha x (z == x allowed); alpha == 0 writes zeros. Two builds.
void num_scale_to(double *z, const double *x, int n, double alpha);
// x[i*inc] = value for i < n. Two builds.
void num_fill_strided(double *x, int inc, int n, double value);

// sum x[i] y[i] through the checked vendor ddot.
double num_dot_checked(const double *x, const double *y, int n);
// sum |x[i*incx]| through the checked vendor dasum.
double num_asum(const double *x, int incx, int n);
// |x[j]| for the first j of largest magnitude (vendor idamax, not checked).
double num_maxabs(const double *x, int n);
// largest |x[i*inc]|; inc == 0 gives |x[0]|. Two builds.
double num_maxabs_strided(const double *x, int inc, int n);
// Euclidean norm of x[i*inc], scaled by the largest magnitude so that it neither
// overflows nor underflows; elements negligible against the largest are skipped.
// Two builds (two or four partial sums: the last bits may differ).
double num_norm2(int n, int inc, const double *x);
// sum x[i] y[i], products summed in pairs (each pair first, then the running sum).
double num_dot(const double *x, const double *y, int n);
// The same in groups of four products (the two pairs first, then their sum added).
// Two builds with the same values. No part of the system calls it.
double num_dot_quads(const double *x, const double *y, int n);
// sum x[i*incx] y[i], sequential.
double num_dot_strided(const double *x, int incx, const double *y, int n);

// Full-row products of a packed symmetric A with a vector:
//   row_i  pointer to A(i, 0), offset i(i+1)/2 of the packed array
//   i      the row (0-based)
//   n      columns taken: sum over j < n of A(i, j) x[j]
// num_packed_row_dot sums the stored row in pairs (groups of four on the wide path,
// chosen at each call by the feature word; the last bits may differ, and so may those
// of every kernel built on it); the column part is sequential.
double num_packed_row_dot(const double *row_i, int i, const double *x, int n);
// The same with x[j*incx], all sequential.
double num_packed_row_dot_strided(const double *row_i, int i, const double *x, int incx, int n);
// sum over k = j .. n-1 of T(k, j) x[k] for a packed lower-triangular T:
//   diag_j pointer to T(j, j); x indexed from 0 (x[k] pairs with T(k, j)).
double num_packed_col_dot(const double *diag_j, int j, const double *x, int n);
// sum over k < n of A(i, k) B(j, k): element (i, j) of AB for packed symmetric A, B.
//   row_i  pointer to A(i, 0);  row_j  pointer to B(j, 0). Two builds (same values).
double num_packed_rows_dot(const double *row_i, int i, const double *row_j, int j, int n);

// Householder reflector store V: vector k has n - k elements at offset k*n - k(k-1)/2.
// Builds reflector k for elements k..n-1 of the strided column x[t] = A[t*stride]:
//   A      column base; elements k..n-1 are replaced by (-(b s), 0, ..., 0)
//   V      reflector store (vector k written)
//   beta   out: v'v / 2, the reflector being I - v v' / beta
//   k      first row of the reflector; stride the column's increment; n the order
// Returns 0, or 1 (beta = 0, nothing else changed) for an all-zero column.
int num_householder_make(double *A, double *V, double *beta, int k, int stride, int n);
// Applies reflector k of V to elements k..n-1 of the strided vector y (y[t*incy]).
// Returns 1 and does nothing when beta == 0, else 0.
int num_householder_apply(double *y, const double *V, int k, double beta, int incy, int n);
// For i < n with a = p[i*incp], b = q[i*incq]: p = c a + s b, q = c b - s a.
void num_rotate_pair(double *p, int incp, double *q, int incq, int n, double c, double s);
