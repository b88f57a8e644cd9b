// The optimizer's triangular kernel: solves with and products by a triangular matrix
// in full row-major upper storage (R) or packed lower storage (L), selected by mode.
#pragma once

// Modes (solve; the product of the same matrix is the mode plus 10):
//   1 full R x = b, interleaved b, scatter      2 full R' x = b, interleaved, gather
//   3 full R x = b, contiguous b, scatter       4 full R' x = b, contiguous, gather
//   5 packed L' x = b, interleaved, scatter     6 packed L x = b, interleaved, gather
//   7 packed L' x = b, contiguous, scatter      8 packed L x = b, contiguous, gather
// n order; nrhs right-hand sides; ld leading dimension of full storage; bstride the
// element step (interleaved) or the vector step (contiguous) of b; xstride the vector
// step of x; perm optional positions (scatter writes result i at perm[i], gather reads
// component i from perm[i]); T the matrix; diag optional replacement of the stored
// diagonal; work n doubles, needed only by a scattering mode with perm.
// A zero divisor gives a +0 component and is counted; a solve returns the count per
// right-hand side, a product 0; n < 1 or nrhs < 1 returns 0; an unknown mode -1.
int nlp_triangular_kernel(int mode, int n, int nrhs, int ld, int bstride, int xstride,
                          const int *perm, const double *T, const double *b, double *x,
                          const double *diag, double *work);

// Solve with the working-set factor (row i: L(i,i), L(i,i-1), ..., L(i,0)). Mode 1
// forward: L y = b, y_i stored at x[n-1-i]; other modes backward: L' x = c with
// c_i = b[n-1-i]. b and x distinct. Result 0, or positive at |L(i,i)| <= tol.
int nlp_active_factor_solve(int mode, int n, double tol, const double *T, const double *b,
                            double *x);
