// Routines of the optimizer's other rooms that the core calls: the working set of
// bounds and linear constraints, the post-convergence checks and result tables, and
// the techniques dispatched by the run entry. Prototypes as their callers rely on them.
#pragma once

#include "nlp/core/nlp_problem.h"

// Working set (bounds and linear constraints).
int nlp_check_feasibility(NlpProblem *p, int set_lists, int with_nonlinear, int exponent);
int nlp_find_feasible_start(NlpProblem *p, int mode);
int nlp_feasible_start_point(NlpProblem *p);
void nlp_init_working_set(NlpProblem *p, int a, int mode, int b, int c, int d, int e);
void nlp_activeset_init(NlpProblem *p, int a, int b, int c);
void nlp_add_new_actives(NlpProblem *p, int form, int a, int *m, int b, double *M);
void nlp_release_constraint(NlpProblem *p, int form, int flag, int *m, double *M, double *M2);
// Ratio test along d from x: stores p->max_feasible_step (the optimizer linear algebra
// declares the same prototype).
int nlp_max_feasible_step(NlpProblem *p, int long_step, int limit, const double *x,
                          const double *d, int *block, int *list);

// Post-convergence checks, the covariance and the result tables (nlp/diagnostics).
#include "nlp/diagnostics/nlp_diagnostics.h"

// Derivative checks (the other share of the diagnostics).
int nlp_check_derivatives_fast(NlpProblem *p, int mode, double *work);
int nlp_check_constraint_derivatives_fast(NlpProblem *p, double *work1, double *work2);
void nlp_gradient_test(NlpProblem *p, int flag, double *matrix);
