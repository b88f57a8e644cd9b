// Plane (Givens) rotations: construction in the manner of the BLAS drotg, with the
// reconstruction value as result, and application to two strided vectors.
#pragma once

// Builds the rotation (c, s) that maps (a, b) to (r, 0).
//   a, b   in: the pair; out: a = r and b = 0 (both unchanged when b == 0 on entry;
//          a = b, b = 0 when a == 0 on entry)
//   c, s   out: the rotation, c^2 + s^2 = 1
// Returns z: s when |a| > |b| on entry, else 1/c when |c| > 2.225073858507202e-305,
// else 1; 0 when b == 0 and 1 when a == 0.
double num_givens_make(double *a, double *b, double *c, double *s);

// Rotates the pairs (x_i, y_i), i < n: x_i' = c x_i + s y_i, y_i' = c y_i - s x_i.
//   n      pair count; n <= 0 or s == 0 does nothing
//   incx, incy
//          increments; a negative increment walks its vector from the far end, the
//          first element used being x[(1 - n) incx]
//   c, s   the rotation; c == 0 maps each pair to (y_i, -x_i) whatever s holds
//   x, y   the vectors, rotated in place
// Two builds.
void num_givens_apply(int n, int incx, int incy, double c, double s, double *x, double *y);
