// The quasi-Newton matrix of the techniques (initial diagonal or ridged matrix, its
// reduction to the free or null space, scaling and factor) and the search directions
// computed from it.
#pragma once

#include "nlp/problem/nlp_problem.h"

// Mode 1: initial diagonal (have_matrix 0) or ridge added (have_matrix set) over all n.
// Mode 2: reduce to the free or null space, optionally scale, factor (chol 1 L D L',
// 2 L L', 0 plain L L' factor or reciprocals of a diagonal). 0 success; in mode 2 nonzero
// when the factorisation failed. A chol outside 0..2 stops the run (9999).
int nlp_qn_matrix(NlpProblem *p, int mode, int have_matrix, int scale, int chol, double *H);

// Newton-type direction: out = rhs (m reduced components), solved with the leading k
// rows of the factor L when solve is set, unscaled, mapped into p->direction. 0, or -5
// when the solve met a tiny pivot (out is then rhs).
int nlp_qn_search_direction(NlpProblem *p, int solve, int pivoted, int mode, int k, double *out,
                            const double *rhs, const double *L);

// Direction of the quasi-Newton techniques from the negative reduced gradient (work,
// m doubles): kind 0 steepest descent, kind < 0 times the inverse approximation M,
// kind > 0 solved with the factor M in mode. Result in direction (full space): 0, or
// 251 when the solve failed and steepest descent was used.
int nlp_search_direction_restart(NlpProblem *p, int kind, int pivoted, int mode, int k, double *work,
                                 double *direction, const double *M);

// Bends a direction that runs into bounds (bounds only): 1 when p->direction was
// replaced (and *slope updated), else 0.
int nlp_shrink_bound_step(NlpProblem *p, int flag, double *slope);
