// The optimization techniques of this build, each run from p->x on one NlpProblem and
// returning a termination code (normally the iteration hook's final answer): NRRIDG,
// Newton-Raphson with ridging, and QUANEW, the quasi-Newton techniques with a line
// search (code 11 keeps a factor of the reduced Hessian approximation, code 10 an
// approximation of its inverse).
#pragma once

#include <cstddef>

#include "nlp/core/nlp_problem.h"

int nlp_nrridg(NlpProblem *p);
int nlp_quanew(NlpProblem *p);
int nlp_quanew10(NlpProblem *p);

// NRRIDG's evaluation at x with the tridiagonal system it prepares: kNlpTermStartValues
// (-1) objective failed, kNlpTermStartDerivs (-2) derivatives failed, kNlpTermNoProgress
// (-6) no feasible point, otherwise p->iter_flag (>= 0; 0 also when no free direction
// remains).
int nlp_nrridg_evaluate(NlpProblem *p, int with_f, int with_hessian);
