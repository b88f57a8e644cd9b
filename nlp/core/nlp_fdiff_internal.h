// Pieces the finite-difference routines share: per-parameter steps, the shift of the
// base point away from bounds and its undoing, and saving the objective's terms.
#pragma once

#include "nlp/core/nlp_internal.h"

inline constexpr double kFdStepFloor = 1.110223024625157e-15;
inline constexpr double kFdAccLimit = 1.7976931348623156e306;
// The smallest size a relative step scales: its steps (relative steps down to 1e-16) are
// still normal numbers.
inline constexpr double kFdSmallestScale = 1e-280;

// Whether a signal asked a job's run to stop: the differencing loops, n columns of up to
// some fifty halvings each, end with kFdStopped rather than run on to their end.
inline bool nlp_fd_stopped(const NlpProblem *p) { return p->job && nlp_interrupted(p); }

// Relative step of parameter i: the FDINT interval (forward or central half) when the
// objective's intervals were estimated, else eta.
double nlp_fd_param_step(const NlpProblem *p, int i, bool central, double eta);
// Copies x to p->work and moves parameters whose step would leave the bounds (forward
// or central rule; relative steps nlp_fd_param_step(p, i, central_half, eta)); true
// when one moved. reach: the largest multiple of the step a central rule takes to
// either side.
bool nlp_fd_shift(NlpProblem *p, bool central, bool central_half, double eta, int reach = 1);
// The objective at x as a value for a difference: a failed call, or the failure value
// an objective gives at a point it cannot evaluate, is none (a difference of it would be
// of the order 1e77 / h).
bool nlp_fd_difference_value(NlpProblem *p);
// x back from p->work and the objective again at x: -10 when that fails, else result.
int nlp_fd_unshift(NlpProblem *p, int result);
void nlp_fd_save_terms(NlpProblem *p);
void nlp_fd_restore_terms(NlpProblem *p);
