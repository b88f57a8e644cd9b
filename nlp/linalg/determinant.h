// Determinant (decimal mantissa and exponent) and inertia of a symmetric matrix,
// packed or diagonal, with a three-part singularity tolerance; optionally the inverse.
#pragma once

#include "nlp/linalg/indefinite.h"

// summary_only  nonzero: stop after the summary; zero: also invert a nonsingular matrix
// storage       2: A holds the n diagonal values; other: packed symmetric n(n+1)/2
// n             order (nothing is written for n < 1)
// abs_tol, rel_tol, diag_tol
//               pivot of row i is judged against max(abs_tol, rel_tol * max|a_kk|,
//               diag_tol * |a_ii|); a matrix scaled to a unit diagonal first is judged
//               against rel_tol itself (its largest diagonal), diag_tol and abs_tol on the
//               scaled entries; diag_tol is not used by the diagonal form
// A             the matrix: the diagonal form gets reciprocals, the packed form the
//               factor (summary only) or the inverse
// summary       filled
// scale         packed: n doubles, receives sqrt(|a_ii|)
// tolerances    packed: n doubles, receives the per-row tolerances (may be scale when
//               summary_only is set)
// pivots        packed: n ints, receives the factorisation's pivots
// Returns 0 for n < 1; diagonal: 0, or -1 when a value lies within the tolerance;
// packed: -1 when the factorisation skipped a pivot, else 1 scaled or 0 unscaled.
int nlp_inertia_determinant(int summary_only, int storage, int n, double abs_tol, double rel_tol,
                            double diag_tol, double *A, DeterminantInertia *summary, double *scale,
                            double *tolerances, int *pivots);
