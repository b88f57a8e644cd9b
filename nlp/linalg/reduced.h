// Reduced-space kernels: vectors and the Hessian between the full parameter space and
// the space of the free variables (NlpProblem.free_index) or the null-space basis of
// the active general constraints (NlpProblem.null_basis), the projected gradient with
// its measures, reduced inner products, the full-space direction of a reduced one, the
// orthogonalisation against stored columns and the subset products.
#pragma once

#include "nlp/problem/nlp_problem.h"

// Shape read from the record: n_free = n - n_active_bounds, n_red = n_free - n_active.
// The null-space form (Z) is used by the techniques nlp_keeps_null_basis names, or with
// n_active > 0. Every kernel except nlp_reduced_dot stops the run through
// host_abort(9999) for conset_mode 2.

void nlp_to_reduced(NlpProblem *p, const double *x, double *out);
void nlp_from_reduced(NlpProblem *p, const double *r, double *out);
void nlp_free_space_gradient(NlpProblem *p, double *out);
// Projected gradient into out (store != 0) or p->proj_gradient; sets p->max_proj_grad.
void nlp_projected_gradient(NlpProblem *p, int store, double *out);
double nlp_reduced_dot(NlpProblem *p, const double *ru, const double *rv, const double *u,
                       const double *v);
// p->work := full-space descent direction of the reduced s (scaled to unit length when
// its norm exceeds 10). The working set's nlp_expand_direction adds the ratio test.
void nlp_expand_reduced_direction(NlpProblem *p, const double *s);
// phase 1 reduces H in place (bounds only), 2 into out, 0 matrix only; form 0 packed,
// 1 sparse, 2 diagonal. Also the projected gradient into pg, p->max_proj_grad and
// p->scaled_grad_measure.
void nlp_reduce_hessian(NlpProblem *p, int phase, int form, double *pg, double *H, double *out);
void nlp_reduce_matrix(NlpProblem *p, int phase, int plain_ok, int form, double *aux, double *H,
                       double *out);
// type 1: norm of v (scaled by hescal_d when HESCAL is on); type 2: -0.5 v'(reduced
// gradient); other: 0. With bounds only v is snapped onto bounds it would reach or
// pass; out := the full-space vector of v.
double nlp_reduced_measure(NlpProblem *p, int type, double *v, double *out);

// Gram-Schmidt of v (m entries, stride v_stride) against k columns (in memory at
// cols + j*col_stride, or k records of max(m, col_stride) doubles from byte 0 of the
// utility stream cols when from_stream != 0). coef[j*coef_stride] receives the
// coefficients, *r the norm before normalisation. work: m doubles; buf: max(m, col_stride). Result 0; -1 m < k; -2 v is zero;
// -3 no acceptance after 10 passes. A failed stream read ends the run with 1020.
int nlp_orthogonalize_vector(int from_stream, int m, int k, int col_stride, int v_stride,
                             int coef_stride, void *cols, double *v, double *coef, double *r,
                             double *work, double *buf);

// y := A x for the packed symmetric A of order k, or A(idx, idx) x on a subset of a
// larger packed A. y must not overlap x.
void nlp_packed_symv(int k, const int *idx, const double *A, const double *x, double *y);
// y := H x for a Hessian in form 0 (packed, optional subset idx), 1 (sparse, idx a
// variable map or null) or 2 (diagonal, y_i = H[idx[i]] x_i).
void nlp_hessian_symv(NlpProblem *p, int form, int k, const int *idx, const double *H,
                      const double *x, double *y);

// Rewrites NlpProblem.free_index for the sparse Hessian store: free variables first, in
// factor order (p->sparse_perm) with sparse storage, else ascending. notify is unused:
// the record has no sparse-structure callback to tell. Result 0.
int nlp_sparse_hessian_permutation(NlpProblem *p, int notify);
