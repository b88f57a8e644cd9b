// Routines of the optimizer's other rooms that the core calls: the working set of
// bounds and linear constraints, the post-convergence checks and result tables, and
// the techniques dispatched by the run entry. Prototypes as their callers rely on them.
#pragma once

// The dense working set of bounds and linear constraints and its feasible start come
// with their own room's header.
#include "nlp/constraints/working_set.h"
#include "nlp/core/nlp_problem.h"

// The second (range-space) working set, not part of this build.
int nlp_feasible_start_point(NlpProblem *p);
void nlp_activeset_init(NlpProblem *p, int a, int b, int c);

// Post-convergence checks, the covariance and the result tables (nlp/diagnostics).
#include "nlp/diagnostics/nlp_diagnostics.h"

// Derivative checks (the other share of the diagnostics).
int nlp_check_derivatives_fast(NlpProblem *p, int mode, double *work);
int nlp_check_constraint_derivatives_fast(NlpProblem *p, double *work1, double *work2);
void nlp_gradient_test(NlpProblem *p, int flag, double *matrix);
