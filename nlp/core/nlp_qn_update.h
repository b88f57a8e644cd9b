// Quasi-Newton updates of the techniques' second-derivative approximations (BFGS and
// DFP families in three forms: packed inverse, packed L D L' factor, packed L L'
// factor) and the factor kernels they use.
#pragma once

#include "nlp/problem/nlp_problem.h"

// The exact type of the routines held in NlpProblem.update_fn; callers cast back to it.
typedef int (*NlpQnUpdateFn)(NlpProblem *p, int form, int scale, double *s, double *y, double *A,
                             double *w1, double *w2, double *w3);

// BFGS family and DFP family. form 1 inverse H, 2 L D L', anything else L L'; k = n -
// n_active_bounds - n_active. 0 applied; 1, 2, 3 skipped by a test; -1, -2 a form-2
// factor modification lost rank.
int nlp_qn_update(NlpProblem *p, int form, int scale, double *s, double *y, double *A, double *w1,
                  double *w2, double *w3);
int nlp_qn_update_type2(NlpProblem *p, int form, int scale, double *s, double *y, double *A,
                        double *w1, double *w2, double *w3);
// Installs the family of p->update (2 DFP, anything else BFGS) in p->update_fn.
void nlp_qn_update_install(NlpProblem *p);
// Calls p->update_fn with its exact type.
int nlp_qn_update_call(NlpProblem *p, int form, int scale, double *s, double *y, double *A,
                       double *w1, double *w2, double *w3);

// Packed L D L' factor F of A := factor of A + sigma z z'. b is the rank code (b <= 0
// announces a rank change); returns the new code. z and work (n doubles) are overwritten.
int nlp_chol_rank1_update(int n, int b, double target, double sigma, double *F, double *z,
                          double *work);
// Packed lower L (order k = n - n_active_bounds - n_active) := lower triangular factor
// of (L + v u')(L + v u')' by plane rotations; u is overwritten, work is fill-in.
void nlp_chol_rank1_givens(NlpProblem *p, double *L, double *u, const double *v, double *work);
