// Eigen-decomposition of a packed symmetric matrix with eigenvectors, the
// eigenvalue-based generalized inverse built from it, and the optimizer's
// Eigenvalues table that marks the eigenvalues treated as zero.
#pragma once

// table_flag  nonzero: write the Eigenvalues table (and a note) on output
// storage     kNumStorageDiagonal: A holds n diagonal values; other: packed symmetric
// zero_count  how many eigenvalues the caller expects to vanish (tolerance missing)
// tol         eigenvalue tolerance, or any value with all exponent bits set (missing)
// A           the matrix; replaced by sum_m lambda'_m v_m v_m' (packed form only)
// ev          n doubles: the eigenvalues, largest first, then lambda' on return
// V           n x n row-major work; row m ends as eigenvector m
// w           n doubles of work; lambda' on return
// output      the output object that receives the table
// Returns -1 when an eigenvalue did not converge (A unchanged, no table), else the
// number of values set to zero; 0 for n < 1.
int num_eigenvalue_table(int table_flag, int storage, int n, int zero_count, double tol, double *A, double *ev,
                         double *V, double *w, void *output);

// Householder reduction of the full symmetric V (n x n, row-major) to tridiagonal
// form: d the diagonal, e the sub-diagonal (e[0] = 0, e[i] couples i - 1 and i);
// V receives the transformation, arranged for num_tridiag_ql_vectors.
void num_tridiagonalize_full(int n, double *V, double *d, double *e);

// Implicit QL iterations on the tridiagonal (d, e): eigenvalues into d, largest
// first; with vectors nonzero the rotations turn V's rows into the eigenvectors.
// Returns 0, or -(l + 1) when eigenvalue l needed more than 50 iterations.
int num_tridiag_ql_vectors(int n, double *V, double *d, double *e, int vectors);

// lambda'_k = 1/ev_k, or 0 for an eigenvalue counted as zero: with tol given, those
// with |ev_k| <= max(tol, 2.2250738585072014e-307); with tol missing, the zero_count
// values nearest zero (a window around the smallest magnitude), or only exact zeros
// when zero_count <= 0. Writes the table on request. Returns the number of zeros set.
int num_eigen_inverse_table(int table_flag, int n, int zero_count, double tol, const double *ev, double *lam,
                            void *output);
