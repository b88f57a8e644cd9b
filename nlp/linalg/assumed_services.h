// Routines of neighbouring rooms that the optimizer linear algebra calls, declared
// with the prototypes their own specifications give, until those rooms land: the
// vector kernels of the numerical runtime, the ratio test of the working set and
// positioned reads of a host utility stream.
#pragma once

#include <cstdint>

struct NlpProblem;

// numeric/vector.h
double num_dot(const double *x, const double *y, int n);
void num_axpy_to(double *z, const double *y, const double *x, int n, double alpha);
double num_norm2(int n, int inc, const double *x);

// nlp/constraints: ratio test along d from x (long_step 0 caps the step at 1; limit 0
// watches everything); stores NlpProblem.max_feasible_step; nonzero when a constraint
// is violated or no positive step is possible.
int nlp_max_feasible_step(NlpProblem *p, int long_step, int limit, const double *x,
                          const double *d, int *block, int *list);

// host utility streams (services 48/8, 48/9) and the status report (39/130).
int host_util_seek(void *stream, int position);
int host_util_read(void *stream, void *buffer, int bytes);
void host_report_status(void *object, int status);
