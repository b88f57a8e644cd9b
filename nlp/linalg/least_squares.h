// Kernels of the least-squares techniques: the ridged Cholesky factor of a symmetric
// tridiagonal matrix (the Levenberg-Marquardt steps) and the application of a stored
// Householder QR factor to vectors (the Gauss-Newton steps).
#pragma once

// Factors T + r I = L L' for the symmetric tridiagonal T with diagonal d[0..k) and
// off-diagonal e[1..k) (e[i] couples rows i-1 and i; e[0] not read); L is lower
// bidiagonal with diagonal l and sub-diagonal c (c[0] = 0). d[0] is first replaced by
// max(0, d[0]) in place. The pivot threshold is eps times the largest magnitude of the
// matrix when that is below 1, else eps (floored at 2.2250738585072014e-306). Returns the
// ridge r: 0 when T itself factors, else the threshold times a power of 4 that keeps
// every pivot above it. k < 1: 0, nothing read or written.
double nlp_tridiag_factor(int k, double eps, double *d, const double *e, double *l, double *c);

// Applies the Householder QR factor of an m x n matrix A (row stride lda) as the pivoted
// QR factorisation leaves it: reflection j (j < min(m, n)) in column j from the
// diagonal down, its scale A(j, j) in [1, 2] (0: a skipped step), R's strict upper part
// above the diagonal and R's diagonal in d. Jobs:
//   1  A := the first n columns of Q (needs lda >= n; d: m doubles of scratch)
//   2  A := the whole m x m Q (needs lda >= m; d: scratch)
//   3  b := Q'b; then optionally x (n <= m: the basic least-squares solution, a zero
//      component for a zero diagonal entry; n > m: the first m components from R's
//      leading square, the rest 0) and fit := Q [(Q'b)(0..min(m,n)-1); 0]
//   4  b := Q [b(0..min(m,n)-1); 0]
//   5, 6  the same as 3 and 4
// b, x, fit: max(m, n) doubles (x: n); x and fit may be null. Returns the number of
// skipped steps met, -1 when jobs 1 or 2 find lda too small (A unchanged), 0 for any
// other job. Allocates nothing.
int nlp_orth_decomp(int job, int m, int n, int lda, double *A, double *b, double *x, double *fit,
                    double *d);
