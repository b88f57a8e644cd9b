// Eigenvalues of packed symmetric matrices: Householder reduction to tridiagonal
// form, bisection with Sturm counts over an index range, and the implicit QL
// iteration that finds all eigenvalues when bisection falls short; and the QL
// iteration that also rotates the first row of the eigenvectors (Golub-Welsch).
#pragma once

// Work layout shared by the routines below (work: 6n doubles of the caller):
//   d  = work[0 .. n-1]       diagonal of the tridiagonal matrix T
//   e  = work[n .. 2n-1]      sub-diagonal, e[l] = T(l, l-1), e[0] = 0
//   e2 = work[2n .. 3n-1]     squares of e; an entry set to exactly 0 marks a split
//   tags = the first n 32-bit ints at work[3n ..]: block number of each eigenvalue
//   work[4n .. 6n-1]          lower and upper bisection bounds per index; the QL
//                             iteration uses work[4n .. 5n-1] for its sub-diagonal
// dee means the 3n doubles d, e, e2 in this layout.

// The |k| largest (k > 0, largest first) or smallest (k < 0, smallest first)
// eigenvalues of a packed symmetric matrix.
//   n      order
//   A      packed symmetric n x n; destroyed (holds the reduction's reflections)
//   ev     n doubles: the eigenvalues; entries past the computed ones hold the
//          missing value after a bisection-only run
//   k      how many and which end; k == 0 returns 0 at once and touches nothing
//   work   6n doubles, layout above
// Returns 0; kNumEigenBadRequest when n < 1, |k| > n or an array is null (nothing
// touched); kNumEigenFailed when the QL fallback fails or T is not finite (ev then
// holds no usable values).
// More than |k| values are delivered when the range ends inside a cluster of equal
// eigenvalues. Two builds; the reduction's row products follow num_packed_row_dot, so
// the last bits may differ between them.
inline constexpr int kNumEigenBadRequest = 99;
inline constexpr int kNumEigenFailed = -30;
int num_packed_eigenvalues(int n, double *A, double *ev, int k, double *work);

// Reduces packed symmetric A to T = P_1 ... P_{n-1} A P_{n-1} ... P_1.
//   n      order
//   A      packed symmetric n x n; overwritten: row l left of the diagonal holds v_l and
//          A(l, l) holds the scale with P_l = I - v_l v_l' / A(l, l)^2 (A(l, l) == 0
//          means P_l = I)
//   dee    3n doubles receiving d, e, e2
// Two builds.
void num_packed_tridiagonalize(int n, double *A, double *dee);

// Bisection for the eigenvalues of index range k of T (Sturm-sequence counts).
//   n      order
//   k      k > 0: the k largest, k < 0: the |k| smallest
//   tol    absolute tolerance; <= 0 selects eps times the block's Gerschgorin bound
//   dee    d, e, e2 of T; negligible couplings are marked by zeroing their e2
//   w      out: the m eigenvalues, descending for k > 0, ascending for k < 0
//   tags   out: block number of each eigenvalue
//   bounds 2n doubles of scratch (lower bounds, then upper bounds)
// Returns m, the number of eigenvalues delivered in w: the size of the range found (it
// may exceed |k| inside a cluster; 0 when the range is empty), or fewer when the
// blocks' counts at an exact tie with a diagonal value disagree with the range's.
int num_tridiag_bisect(int n, int k, double tol, double *dee, double *w, int *tags,
                       double *bounds);

// Implicit QL iteration for all eigenvalues of a symmetric tridiagonal T and the first
// row of its eigenvector matrix (the Golub-Welsch rule needs no more of the vectors).
//   n      order; n < 1 does nothing
//   d      n doubles: the diagonal of T; out: the eigenvalues, ascending
//   e      n doubles: the sub-diagonal, e[i] = T(i+1, i) for i < n-1; destroyed
//   z      n doubles: the first row of the matrix the rotations are applied to (e_1 for
//          the eigenvectors of T); out: that row rotated, z[i] paired with d[i]
// Each eigenvalue takes at most 30 QL sweeps; a coupling counts as zero below half an
// epsilon of its two diagonal neighbours. Returns 0, or l+1 when eigenvalue l did not
// converge (d and z then hold no usable values).
int num_tridiag_ql_first_row(int n, double *d, double *e, double *z);

// Implicit QL iteration for all eigenvalues of T.
//   n      order
//   dee    d, e, e2 of T; e2 split marks are honoured and new ones set
//   ev     out: the n eigenvalues, largest first
//   tags   out: block number of each eigenvalue
//   scratch n doubles (working sub-diagonal)
// Returns 0, or -(j+1) when eigenvalue j (0-based) did not converge in 50 steps.
int num_tridiag_ql(int n, double *dee, double *ev, int *tags, double *scratch);
