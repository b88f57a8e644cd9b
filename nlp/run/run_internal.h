// Private header of the run library: the tables a run writes around its technique and
// the history table the iteration hook writes.
#pragma once

#include "module/module.h"
#include "nlp/core/nlp_core.h"
#include "nlp/nlp.h"

// A log note of the run's end; a run whose job asks for no printed output (a search
// nested inside another run's objective) leaves the log alone.
template <typename... A>
void nlp_log_note(const NlpProblem *p, int number, A... args) {
    if (p->job && p->job->noprint) return;
    host_message(kNlpMsgs, number, args...);
}

// IterStart factoid and IterHist table; called by the hook at a nonzero print level.
void nlp_iteration_history_table(NlpProblem *p, int event, int first, int last);

// Notes, InputOpts and ProblemDescription at the start of a run.
void nlp_input_tables(NlpProblem *p);
// Closes the history, writes IterStop and ConvergenceStatus and the log messages of
// the termination code; flag 1 (infeasible start) stops after the tolerance notes.
int nlp_termination_tables(NlpProblem *p, int code, int flag);
// What the GCONV test compares with GCONV times the objective's size: g'H^-1g of the
// last iteration with the technique's own curvature (CONGRA its scaled gradient measure,
// LEVMAR its own). Meaningless for the simplex techniques, which keep no gradient.
double nlp_gconv_measure(const NlpProblem *p);
// The Hessian at an unconstrained or bounded run's point, at a met criterion, or where the
// technique found nothing lower (at_failure; NRLINS's point is then not moved), its value
// and gradient evaluated first: kNlpNewtonMoved when it promised a material
// decrease and the point was moved by its Newton step (the criterion met there is kept in
// newton_code; the technique starts again from the new point); kNlpNewtonAtOptimum when
// it is positive definite with g'H^-1g within GCONV of the objective and the decrease
// immaterial; kNlpNewtonStuck when it still promises a decrease the end's judgement would
// call material but the check has moved the point as often as it may: the technique cannot
// go on from where the check takes it, and the run has not converged. The point, its value
// and gradient and the model's state are otherwise left as they were.
enum NlpNewtonCheck { kNlpNewtonNone, kNlpNewtonMoved, kNlpNewtonAtOptimum, kNlpNewtonStuck };
NlpNewtonCheck nlp_newton_check(NlpProblem *p, int code, bool at_failure);
// What the Newton check counts as immaterial of what a positive definite Hessian still
// promises at a point of value f (in the objective's own terms, not -2 log L).
double nlp_newton_immaterial(const NlpProblem *p, double f);
// A hundredth of the end's bound at a point of value f: what the check counts as immaterial
// where |f| is small.
double nlp_newton_share(const NlpProblem *p, double f);
// LCEPS= is absolute: a parameter within it of a bound counts as on it, which in small
// units (a variance of 1e-10 beside its bound at 0) can be many of its own standard errors
// off it. At the result, a parameter so counted but not on its bound is freed where putting
// it on the bound would worsen the objective by more than is immaterial (by the Hessian kept
// at the result, else by its value there): it is an estimate, not a bound. One so counted
// (or on its bound) whose move costs nothing material is freed where the Newton step from
// the result puts the optimum inside the bound: the bound holds nothing there, and holding
// it would give the others the standard errors of a model without it.
void nlp_result_bounds_held(NlpProblem *p);
// A key of the point x by its bits, never 0: the end's judgement knows by it the point the
// check looked at (where the objective's value there may differ in its last bits, from
// inner searches started elsewhere).
uint64_t nlp_point_key(const NlpProblem *p);
// The failures that mean only that the technique found nothing lower than its point.
inline bool nlp_newton_stall(int code) {
    return code == kNlpTermNoDecrease || code == kNlpTermNoProgress || code == kNlpTermStepTooSmall;
}

// A parameter whose estimate grows without bound (unbounded.cpp). nlp_unbounded_along:
// whether the objective at the point (f0 there) falls toward a limit as parameter i
// doubles again and again, the others held, each fall at most three quarters of the one
// before (or, from the third on, within immaterial of what the ratio before foretells)
// (and, where it settles the matter, at least a fifth of it), until what the rest
// of such falls can bring is immaterial while they together are not; found, the value
// where that is so (to, with f_to there) and the fall from the point to the limit. The
// point is put back, the model's state is that of the last evaluation. A parameter a
// bound holds, at 0, or that meets a bound, a rise or a failed evaluation, is not.
struct NlpUnbounded {
    bool found = false;
    double to = 0.0, f_to = 0.0, fall = 0.0;
};
NlpUnbounded nlp_unbounded_along(NlpProblem *p, int i, double f0, double immaterial);
// The free parameter that may grow without bound by the gradient g and packed Hessian H at
// the point: the objective falls as its magnitude grows, and the curvature leaves it a
// spread at least as large as its magnitude (the widest such); -1 where none is.
int nlp_unbounded_candidate(const NlpProblem *p, const double *g, const double *H);
// With differenced derivatives, a parameter far out toward its limit has a gradient below
// the rounding of its differences (a negative binomial's theta at 4e3: -3.4e-6 against
// about 3e-6) and a curvature made of that rounding, so that neither the sign nor the
// spread that nlp_unbounded_candidate reads says anything. The parameters that are then
// looked at by their values alone: free, bounded on one side only (theta > 0, a t's
// degrees of freedom > 2) and standing off that bound on the side doubling moves away
// from it. The first such index at or after from; -1 where none is, or the derivatives
// are analytic.
int nlp_unbounded_differenced_candidate(const NlpProblem *p, int from);
// The warning that names the parameter found growing without bound (unbounded_param), and
// where differenced derivatives left more than immaterial of its fall, that the fit
// stands short of the limit.
void nlp_unbounded_note(const NlpProblem *p, double immaterial);
