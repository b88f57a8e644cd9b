// In-place operations on packed storage with which small covariance and Hessian
// matrices are inverted, tested and factored: the symmetric sweep with per-pivot
// flags, the triangular inverse with a pivot test, and one row of a Cholesky factor.
#pragma once

// Sweeps (or, when its flag is "1", unsweeps) pivot k of a packed symmetric matrix.
//   A      packed symmetric n x n, updated in place
//   k      the pivot, 0-based
//   n      order of A
//   flags  n characters, '1' for a swept pivot and anything else for not swept;
//          flags[k] is toggled between '0' and '1' when the pivot is taken
//   work   n doubles of scratch
//   tol    tol >= 0 rejects a pivot d <= tol; tol < 0 rejects |d| <= -tol. A rejected
//          pivot leaves A, flags and work untouched; a NaN pivot is not rejected.
// After any sequence of taken pivots S, A holds (up to rounding) A_SS^-1 in (S,S),
// A_RS A_SS^-1 in (R,S) and the Schur complement in (R,R); a stored element (i, j),
// j < i, is negated exactly when row i is swept and column j is not. Two builds.
void num_sweep(double *A, int k, int n, char *flags, double *work, double tol);

// Inverts a packed lower-triangular matrix in place, row by row.
//   L      packed lower-triangular n x n; becomes L^-1
//   n      order
//   work   n doubles of scratch
//   tol    a diagonal element with |d| <= tol stops the inversion
// Returns 0 when the inverse was formed (also for n < 1), 1 at the first failing
// diagonal element: rows above it are final, the others intermediate.
int num_packed_pivot_test(double *L, int n, double *work, double tol);

// Computes row k of a packed lower Cholesky factor.
//   k      the row, 0-based; rows 0..k-1 of L hold the factor so far and row k holds,
//          on entry, row k of the matrix being factored (elements (k,0)..(k,k))
//   L      packed lower-triangular storage, row k overwritten
//   tol    a residual pivot r <= tol gives a zero diagonal element
// Returns the residual pivot r before the square root, also when it is at or below tol.
// A zero diagonal element of an earlier row gives 0 in that column.
double num_chol_append_row(int k, double *L, double tol);
