// Householder QR with optional column pivoting, A P = Q R, for the least-squares
// techniques: the factors overwrite A, Q' is applied to an optional right-hand block.
#pragma once

// A: m x n row-major, row stride lda; B: m x nb row-major, row stride ldb, or null
// (then nb is 0). pivots (or null: no pivoting): on entry per column 0 free, v > 0
// pinned to leading position v, v < 0 pinned to trailing position -v (1-based); on
// return the entry index of the column at each position. A column whose remaining
// norm is at most tol is deficient; with pivots it is first moved to the end.
// On return: Householder vector u of step l in column l from row l down (A(l, l) = u_l,
// H_l = I - u u' / u_l), R above the diagonal, rdiag[l] = R(l, l) (0 when deficient);
// with pivots work[l] = -u_l. Result: the number of deficient steps, or ~t for the
// first pinned position t that no column claims. Allocates nothing.
int nlp_qr_column_pivot(int m, int n, int nb, int lda, int ldb, int *pivots, double tol,
                        double *A, double *B, double *rdiag, double *work);
