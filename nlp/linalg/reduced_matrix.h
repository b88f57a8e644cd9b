// Packed symmetric matrices between the full parameter space and the space of the
// free variables and the null-space basis Z: in-place reshaping, the free submatrix,
// reduced Hessians Z' H_FF Z, the expansion Z M Z' and general congruences.
#pragma once

// Shared conventions: packed symmetric storage (element (i, j), j <= i, at
// i(i+1)/2 + j); the free list fl with its first n_free entries the free variables;
// Z an n_free x n_red array by rows with row stride ld (row j belongs to fl[j]);
// H in form 2 is a diagonal of n doubles indexed by variable, else packed n x n.

// Reshapes the packed A in place; flags[j] == 0 marks the set S. Modes:
//   1 delete row and column k of the full n x n matrix
//   2 delete k from a matrix compressed to S plus k
//   3 compress the full matrix to S
//   4 in the S-plus-k layout set row and column k to 0 and (k, k) to values[0]
//   5 insert row and column k into a matrix compressed to S: 0 off the diagonal,
//     values[0] on it
//   6 the same with (k, j) = values[j] and (k, k) = values[k]
// Modes 5 and 6 need room for (m+1)(m+2)/2 elements (m = |S|). Other modes: nothing.
void nlp_packed_reshape(int mode, int n, int k, const int *flags, const double *values,
                        double *A);

// out := H(fl[i], fl[k]) packed of order n_free; out may be H. Form 2: diag_out receives
// the n diagonal values first and out is a packed diagonal matrix. Dense in place:
// diag_out and work are two n-double buffers, fl must be a permutation of 0..n-1
// (an entry outside it ends the run with host_abort(9999)); the elements behind the
// leading block are left undefined.
void nlp_free_submatrix(int form, int n, int n_free, const int *fl, const double *H, double *out,
                        double *diag_out, double *work);

// out := Z' H_FF Z, packed of order n_red (n_red <= 0: nothing). work: n_free doubles;
// rowbuf: optional n doubles (same result with or without it).
void nlp_reduced_hessian_z(int form, int n, int n_free, int n_red, int ld, const int *fl,
                           const double *H, const double *Z, double *out, double *work,
                           double *rowbuf);

// The leading n_red(n_red+1)/2 elements of the packed n x n H := Z' D Z with
// D = diag(H(fl[j], fl[j])). work: n_free doubles.
void nlp_reduced_diag_hessian_z(int n_free, int n_red, int ld, const int *fl, double *H,
                                const double *Z, double *work);

// out(fl[j], fl[l]) := (Z M Z')(j, l) in the packed n x n out for l <= j < n_free; other
// elements untouched. M packed of order n_red (n_red <= 0 writes zeros). work: n_red.
void nlp_expand_reduced_matrix(int n_free, int n_red, int ld, const int *fl, const double *M,
                               const double *Z, double *out, double *work);

// Modes 0 (store), 1 (add): out (packed n x n) := Z' A Z, A packed m x m, Z m x n with
// row stride ld, work m doubles. Modes 2 (store), 3 (add): out (packed m x m) := Z A Z',
// A packed n x n, work n doubles. A mode above 3 acts as 2, a negative one as 1.
void nlp_packed_congruence(int mode, int m, int n, int ld, const double *A, const double *Z,
                           double *out, double *work);

// out := B A B (add == 0) or out += B A B, all packed symmetric n x n.
void nlp_packed_sandwich(int add, int n, const double *A, const double *B, double *out);
