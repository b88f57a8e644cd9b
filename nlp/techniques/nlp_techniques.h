// QUANEW, the quasi-Newton techniques with a line search: code 11 keeps a factor of the
// (reduced) Hessian approximation, code 10 an approximation of its inverse.
#pragma once

#include "nlp/core/nlp_problem.h"

// Run from p->x; the termination code (normally the iteration hook's final answer).
int nlp_quanew(NlpProblem *p);
int nlp_quanew10(NlpProblem *p);
