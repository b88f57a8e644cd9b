// Routines of neighbouring rooms that the optimizer linear algebra calls, declared
// with the prototypes their own specifications give, until those rooms land: the
// ratio test of the working set and positioned reads of a host utility stream.
#pragma once

#include <cstdint>

struct NlpProblem;

// nlp/constraints: ratio test along d from x (long_step 0 caps the step at 1; limit 0
// watches everything); stores NlpProblem.max_feasible_step; nonzero when a constraint
// is violated or no positive step is possible.
int nlp_max_feasible_step(NlpProblem *p, int long_step, int limit, const double *x,
                          const double *d, int *block, int *list);

// host utility streams (services 48/8, 48/9) and the status report (39/130).
int host_util_seek(void *stream, int position);
int host_util_read(void *stream, void *buffer, int bytes);
void host_report_status(void *object, int status);
