// Factor storage modes of the optimizer: factorisations with log-determinant, the
// inverse through the factor, and the six solves and products with a stored factor.
// Plain kernels over caller arrays: no allocation, no messages.
#pragma once

#include "nlp/problem/nlp_problem.h"

// Factor storage modes (A symmetric of order n, R the right factor with A = R'R):
//   1 packed L D L': unit L below the diagonal, D_i on diagonal i; R = D^(1/2) L'
//   2 packed L L' with positive diagonal; R = L'
//   3 diagonal a held as n doubles; factor sqrt(a_i)
//   4 packed L L' of the symmetrically pivoted matrix, in place over A;
//     p->pivot_order[i] = problem index of the variable at factor position i
//   5 diagonal with pivoting, factor sqrt of the permuted diagonal
//   6 sparse L in the pattern p->sparse_factor_index, order p->sparse_perm; the stored
//     diagonal is 1/sqrt(pivot)
//   7 mode 6 restricted to the variables with p->sparse_map >= 0
//   0 derived: 4 with bounds or linear constraints, else 2; plus 1 for diagonal storage.
enum NlpFactorMode {
    kNlpFactorDerived = 0,
    kNlpFactorLdl = 1,
    kNlpFactorLlt = 2,
    kNlpFactorDiagonal = 3,
    kNlpFactorPivoted = 4,
    kNlpFactorPivotedDiagonal = 5,
    kNlpFactorSparse = 6,
    kNlpFactorSparseMapped = 7,
};
// A mode a routine does not offer, or a pivot order that is not a permutation of
// 0..n-1, ends the run through host_abort(9999).
// A tolerance below 2.2250738585072014e-308 becomes 2.2250738585072014e-306.
// A failed pivot i gives the result i+1 and the diagonal entry min(d, -2 tol).

// Factors A (storage of the mode) into L (L may be A in modes 1, 2, 3, 5; mode 4 is
// always in place over A; modes 6 and 7 factor what L holds and do not read A).
// *logdet: modes 1, 2, 4, 6 ln det A, mode 7 ln det of the submatrix of the variables
// the map keeps (0 for n < 1, -708.3964185 on a failed dense pivot; untouched on a
// failed sparse factorisation); modes 3 and 5 leave it alone.
// Result 0, i+1 for failed pivot i; modes 6 and 7 return the sparse result unchanged.
int nlp_chol_factor(NlpProblem *p, int mode, int n, double tol, double *logdet,
                    double *A, double *L);

// Inverse of a positive definite A into out (out may be A). Modes 1 and 2: packed
// inverse, result 0 or i+1 (out then holds the partial factor). Mode 3: reciprocals
// of the diagonal vector, result 1 for the first |a_i| < tol. Modes 4 to 7 abort.
int nlp_chol_invert(NlpProblem *p, int mode, int n, double tol, const double *A, double *out);

// In place on x (n doubles), with the factor L of the same mode.
// Solves return 1 at a tiny pivot (|d| <= 2.2250738585072014e-308, or an exactly zero
// diagonal met by the triangular kernel), else 0. Modes: solve 0..7, the rest 0..6.
int nlp_chol_solve(NlpProblem *p, int mode, int n, const double *L, double *x);        // A^-1 x
int nlp_chol_solve_upper(NlpProblem *p, int mode, int n, const double *L, double *x);  // R^-1 x
int nlp_chol_solve_lower(NlpProblem *p, int mode, int n, const double *L, double *x);  // R'^-1 x
void nlp_chol_multiply(NlpProblem *p, int mode, int n, const double *L, double *x);      // A x
void nlp_chol_multiply_upper(NlpProblem *p, int mode, int n, const double *L, double *x);// R x
void nlp_chol_multiply_lower(NlpProblem *p, int mode, int n, const double *L, double *x);// R'x
