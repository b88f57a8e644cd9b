// Cyclic move of one element of the ordering of a packed lower factor L (M = L L'),
// with L brought back to lower triangular form by rotations of adjacent columns.
#pragma once

// mode 1: position last moves to first (first..last-1 move one place back); any other
// mode: first moves to last (first+1..last move one place forward). Afterwards L L' is
// the permuted M. L: packed lower of order n. C (count > 0): companion with n rows,
// row stride stride, given the same rotations. work: n + last + 1 doubles; on return
// work[t] and work[n + t] hold the cosine and sine of rotation t < last - first.
// last <= first raises the floating-point overflow condition and moves nothing.
void nlp_factor_column_shift(int mode, int n, int count, int stride, int first, int last,
                             double *L, double *C, double *work);
