// Small companions of the factor kernels: the tridiagonal Cholesky factor and solve,
// the in-place cycle permutation between problem and factor order, a back recurrence
// on a packed factor, a triangular condition estimate and the packed row sweep.
#pragma once

// Cholesky factor L L' of the symmetric tridiagonal matrix with diagonal d[0..n) and
// off-diagonal e[1..n) (e[i] couples rows i-1 and i; e[0] not read): Ld diagonal,
// Le[i] = L(i, i-1), Le[0] = 0. The tolerance is scaled by min(1, largest magnitude)
// and floored at 2.2250738585072014e-306. Result 0, or the 1-based position of the
// first pivot at or below it. n < 1: result 0, nothing read or written.
int nlp_tridiag_chol(int n, double tol, const double *d, const double *e, double *Ld, double *Le);

// x = (L L')^-1 b with that factor (x may be b). Result 1 when |Ld_i| is below
// 2.2250738585072014e-308 in the forward pass (the forward values stand in x), else 0.
// n < 1: result 0, nothing read or written.
int nlp_tridiag_solve(int n, const double *Ld, const double *Le, const double *b, double *x);

// Permutes x in place along the cycles of the pivot order p (a permutation of 0..n-1):
// direction 0 gathers (x_i := x[p_i]), any other scatters (x[p_i] := x_i). p is marked
// while the routine runs and equal to its input afterwards. n < 2: nothing, p not read.
// An entry outside 0..n-1 or a repeated entry ends the run with host_abort(9999).
void nlp_vec_permute(int direction, int n, int *p, double *x);

// out := unit vector k-1 (1 <= k <= n); with flag 0 and k >= 2 the back recurrence
// out_r = (sum over m = r+1..k-1 of L(m, r) out_m) / L(r, r), r = k-2 down to 0, on the
// packed lower L; then, for n >= 2, scattered by p as nlp_vec_permute direction 1.
void nlp_chol_back_column(int flag, int n, int k, int *p, const double *L, double *out);

// Estimate of 1 / norm1(T^-1) for T = L' (flag nonzero) or T = L (flag 0), L packed
// lower; z (n doubles) is work space and receives the final vector. n = 0 gives 0.
double nlp_tri_cond_estimate(int flag, int n, const double *L, double *z);

// Applies the reflections stored in rows 1..n-1 of a packed triangle T (row i: vector
// T(i, 0..i-1), scale T(i, i)) to q in place, ascending (order != 0) or descending.
// Rows whose |T(i, i)| < 1.491668147e-154 are skipped and counted; returns the count.
int nlp_packed_row_sweep(int order, int n, const double *T, double *q);
