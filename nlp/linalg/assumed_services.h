// Routines of neighbouring rooms that the optimizer linear algebra calls, declared
// with the prototypes their own specifications give, until those rooms land: the
// ratio test of the working set.
#pragma once

#include <cstdint>

struct NlpProblem;

// nlp/constraints: ratio test along d from x (long_step 0 caps the step at 1; limit 0
// watches everything); stores NlpProblem.max_feasible_step; nonzero when a constraint
// is violated or no positive step is possible.
int nlp_max_feasible_step(NlpProblem *p, int long_step, int limit, const double *x,
                          const double *d, int *block, int *list);
