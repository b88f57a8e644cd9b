// The optimizer's line searches: the first trial step, the eight LINESEARCH methods of
// the line-search slot with their shared step-shrinking recovery, the direct
// golden-section search of the post-convergence checks, and the slot's selection.
#pragma once

#include "nlp/problem/nlp_problem.h"

// First trial step along p->direction from p->x0 (slope g'd at x0; 0 without
// derivatives). Reads the record only.
double nlp_initial_step_length(NlpProblem *p, double slope);

// Results of the slot's line searches and of their step-shrinking recovery.
enum NlpLineSearchResult : int {
    kLsAccepted = 0,         // x, f, gradient and step of the accepted point in the record
    kLsFailed = 1,           // x, f and step restored to the start
    kLsDefaultFailed = -1,   // the same failure of the default search (method 2)
    // Failures of the recovery alone.
    kShrinkNoMove = -1,      // the shrunken step no longer moves x
    kShrinkFinalFailed = -1, // the objective failed at the step finally taken
    kShrinkFlatFailed = -2,  // along a flat objective no better point was found
    kShrinkPastCap = -2,     // a doubled step ran past the search's cap
    kShrinkEvalFailed = -3,  // an evaluation failed at a step too short to shrink further
};

// Slot operations: p in, kLsAccepted or a failure (kLsDefaultFailed for method 2,
// kLsFailed for the others). Methods 6 to 8 also return kLsAccepted with step 0 when no
// step is possible.
int nlp_line_search_1(NlpProblem *p);
int nlp_line_search_2(NlpProblem *p);
int nlp_line_search_3(NlpProblem *p);
int nlp_line_search_4(NlpProblem *p);
int nlp_line_search_5(NlpProblem *p);
int nlp_line_search_6(NlpProblem *p);
int nlp_line_search_7(NlpProblem *p);
int nlp_line_search_8(NlpProblem *p);

// Derivative-free search with a constraint-violation test (descent check of problems
// with nonlinear constraints); never installed in the slot. 0 success or no step, 1
// failure.
int nlp_line_search_direct(NlpProblem *p);

// Recovery of methods 1 to 5: shrinks the step from min(a, 1) until the objective
// falls. kLsAccepted (point, gradient and step in the record), kLsFailed or a kShrink
// failure.
int nlp_step_shrink(NlpProblem *p, double f0, double d, double p0, double a);

// The option defaults of the line searches, applied at problem set-up in this order:
// LINESEARCH (a technique's default outside 1..8; message 352/469 for a technique
// without line searches), MAXSTEP, INSTEP, DAMPSTEP, LSPRECISION; then the routine is
// installed in p->line_search_fn.
void nlp_line_search_defaults(NlpProblem *p);

// The routine for a LINESEARCH value (method 2 for every value outside 1..8).
NlpEvalFn nlp_line_search_routine(int line_search);
// Installs that routine in p->line_search_fn.
void nlp_line_search_install(NlpProblem *p);
