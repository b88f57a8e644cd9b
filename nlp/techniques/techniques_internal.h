// Shared pieces of the Newton, trust-region, dogleg and conjugate-gradient techniques:
// the underflow-safe inner product, the direction correction at bounds, the trust-region
// step with its record and assessment, the dogleg record with its assessment, and the
// stages of the Gauss-Newton and hybrid least-squares techniques.
#pragma once

#include "nlp/problem/nlp_problem.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/nlp_techniques.h"

// Inner product of m values that skips every term whose product could underflow: x_i y_i
// is added only when mu = max(|x_i|, |y_i|) >= kNlpSafeDotFloor and either mu > 1 or
// |(x_i / floor) y_i| >= floor. 0 when m < 1.
inline constexpr double kNlpSafeDotFloor = 1.491668147e-153;
double nlp_safe_dot(int m, const double *x, const double *y);

// The largest ridge of the ridged Newton techniques, ten orders below the largest double:
// H + lambda I and the trial point stay finite through the last growth; a ridge this large
// would leave a zero step anyway.
inline constexpr double kNlpRidgeCeiling = 1.7976931348623157e298;

// Whether the problem has bounds or linear constraints (a working set to keep).
inline bool nlp_constrained(const NlpProblem *p) { return p->has_bounds || p->has_linear; }
// Dimension of the space the active bounds and linear constraints leave free.
inline int nlp_reduced_dim(const NlpProblem *p) { return p->n - p->n_active_bounds - p->n_active; }
// Back to the iteration's start point x0 with its objective value (a rejected trial).
inline void nlp_back_to_x0(NlpProblem *p) {
    nlp_copy(p->x, p->x0, p->n);
    p->f = p->prev_f;
}
// The same with x0's gradient g0 put back: a run that ends there is not evaluated again,
// and a trial made since by an objective that delivers its gradient with the value (or a
// slope test) left its own in the record.
inline void nlp_back_to_x0(NlpProblem *p, const double *g0) {
    nlp_back_to_x0(p);
    nlp_copy(p->gradient, g0, p->n);
}

// The end of a run whose line search found the evaluations or the time spent: back at x0
// without evaluating it again (the run's end does, after the last row), so that no call
// goes past MAXFUNC= and the last iteration has no second row; the hook answers with the
// limit (-8 or -9), or a restart the technique makes.
inline int nlp_limits_exit(NlpProblem *p) {
    nlp_back_to_x0(p);
    return p->iteration_hook(p, kNlpEventLimits);
}

// A start whose feasible point was found only at a widened tolerance is tested again at
// that tolerance (the exponent the search raised), and a point that still fails after
// this many searches counts as infeasible: the re-test cannot loop.
inline constexpr int kNlpFeasibleSearches = 3;
inline int nlp_start_test_exponent(const NlpProblem *p, int searches) { return searches == 0 ? 0 : p->tol_exp; }

// --- the evaluation at a start of the Newton-type techniques (NEWRAP, NRRIDG, TRUREG,
// LEVMAR, DBLDOG, QUANEW)
// The objective at a start, with FDECREASE of a least-squares problem defaulting to a
// twentieth of |f|: false when the evaluation failed.
bool nlp_start_value(NlpProblem *p);
// The second derivatives (the Hessian callback), or with with_hessian 0 the identity in
// their place and the gradient (the next step is then a scaled steepest descent): false
// when the callback failed.
bool nlp_start_derivatives(NlpProblem *p, int with_hessian);
// The start of an iteration of the quasi-Newton and conjugate-gradient techniques: x0, f
// and the gradient kept (prev_f, step_vec), and the largest feasible step along
// p->direction from x0 in p->max_feasible_step: to the first bound or linear constraint
// that blocks, kNumBig when none does.
void nlp_start_iteration(NlpProblem *p);
// The working set at the point just evaluated, for a problem with bounds or linear
// constraints (0 at once without). At a (re)start (`start`, the `searches`-th search for a
// feasible point): a feasible point starts the working set; an infeasible one sends the
// search for a feasible point, 1 to evaluate again there, kNlpTermNoProgress when none is
// found or when kNlpFeasibleSearches were made. After a step the constraints met join the
// working set and one may be released. 0 when done.
int nlp_start_working_set(NlpProblem *p, int start, int searches);

// A technique without a sparse-Hessian form refuses sparse storage with a message
// (name: the technique's name) rather than reading the sparse values as a dense matrix:
// true when refused.
bool nlp_refuse_sparse_hessian(const NlpProblem *p, const char *name);

// --- the Newton techniques' longer step (NRRIDG and NEWRAP)
// A Newton step from x0 that fell by much more than its quadratic model said (a variance
// far below its optimum, where the objective falls like 1/s2e and each Newton step
// multiplies s2e by only about 1.5) is doubled, x0 + 2^k t d, while the objective keeps
// falling, within limits on how far each parameter moves, where the fall along d is the
// parameter it moves furthest for its size (g0, the gradient at x0; nrridg.cpp). p->x and p->f end
// at the lowest point, evaluated last so that what the objective leaves in the record
// belongs to it. Only without bounds and constraints and outside the inner problems
// (HESCAL); returns the factor the step was multiplied by (1: none), 0 when the lowest
// point could not be evaluated again (p->x is then that point, unevaluated).
double nlp_newton_longer_step(NlpProblem *p, const double *x0, const double *g0, const double *d, double t);
// Where that doubling is refused because another parameter would move too far, the one
// positive parameter that carries at least half of the slope and that the step multiplies
// by about 1.5 (the Newton step on b / x: a residual variance far below its optimum) goes
// on alone from x0, the others where they were, while the objective keeps falling; taken
// only where the fall goes on over orders of its size (nrridg.cpp). Returns 1, or 0 when
// the point to keep could not be evaluated again.
double nlp_push_variance(NlpProblem *p, const double *x0, const double *g0, const double *d, double t);

// --- descent-direction correction (NEWRAP at bounds and linear inequalities)
// 0 d unchanged, 1 replaced by the projected steepest descent, 2 bent towards it.
// Updates p->direction and p->max_feasible_step.
int nlp_correct_search_direction(NlpProblem *p);
// Ratio test along d from x0 over the free bounds and the inactive linear inequalities:
// the blocking constraint number (i lower bound of i, n + i its upper bound, 2n + j row
// j) or -1; *step the step to it (kNumBig when nothing blocks).
int nlp_max_step_to_bounds(NlpProblem *p, const double *x0, const double *d, double *step);

// --- conjugate gradients
// Evaluation at the start of a cycle: 0, kNlpTermStartValues, kNlpTermStartDerivs or
// kNlpTermNoProgress (no feasible point).
int nlp_congra_start_eval(NlpProblem *p);
// Working set and the relative-gradient measure after a step; always 0.
int nlp_congra_step_measures(NlpProblem *p);

// --- NRLINS: the value and derivative callbacks of the ridged Newton solver. A failed
// value is kNumBig with eval_failed set; failed derivatives leave the gradient at kNumBig.
double nlp_nrlins_value(NlpProblem *p);
int nlp_nrlins_derivatives(NlpProblem *p);

// --- assessment codes of the trust-region and double-dogleg steps
enum TrustAssessCode : int {
    kAssessGood = 3,                // a decrease near the model's: step taken, radius kept
    kAssessTake = 4,                // take the step (the code at every iteration start)
    kAssessRetry = 5,               // try the step again with another radius
    kAssessReasonableStep = 6,      // try a step of reasonable length before a singular verdict
    kAssessStepConverged = 7,       // the relative step is within XCONV
    kAssessReductionConverged = 8,  // the predicted reduction is within the relative tolerance
    kAssessBothConverged = 9,       // both of the above
    kAssessSingular = 11,           // singular convergence
};
// The convergence codes are this plus the sum of the tests that hold.
constexpr int kAssessConvergenceBase = 6;
constexpr int kAssessStepTest = kAssessStepConverged - kAssessConvergenceBase;
constexpr int kAssessReductionTest = kAssessReductionConverged - kAssessConvergenceBase;
// Codes above this end the assessment: the iteration converged or is done with the step.
constexpr int kAssessLastTrial = kAssessRetry;
// The convergence kind a technique keeps until its next restart: nonzero for a
// convergence code (the code less 4), 0 for none.
constexpr int trust_convergence_kind(int code) { return code - 4; }

// --- trust-region technique (TruregState and nlp_trureg_step: nlp_techniques.h)
// Over-estimate of the smallest singular value of the lower factor L (packed by rows, or
// m diagonal values) with an approximate singular vector y.
void nlp_min_sv_estimate_packed(int m, const double *L, double *sigma, double *y);
void nlp_min_sv_estimate_diag(int m, const double *L, double *sigma, double *y);
// TRUREG's evaluation: evaluate_f 1 at a (re)start, 0 after a step; with_hessian 0 puts
// the identity in place of the Hessian. 0, kNlpTermStartValues, kNlpTermStartDerivs or
// kNlpTermNoProgress.
int nlp_trureg_evaluate(TruregState *s, int evaluate_f, int with_hessian);
// Assessment of a trust-region trial point: leaves code, restore, radius_factor.
void nlp_trureg_assess(TruregState *s);

// --- double-dogleg technique
struct DoglegState {
    NlpProblem *problem;
    int assess_code;       // a TrustAssessCode; kAssessTake at each iteration start
    int saved_code;
    int restore_action;    // 0 none, 1 x := x0, 2 keep the step as best, 3 take the best back
    int converged_code;
    int best_calls;
    int radius_changes;
    int newton_valid;
    double best_f;
    double rel_step;
    double curvature_norm;     // |L' g/d^2|
    double radius_factor;
    double increase_factor;    // 2
    double singular_radius;    // 1
    double singular_tol;       // 1e-14
    double newton_norm;        // |d H^-1 g|
    double step_norm;
    double best_norm;
    double step_slope;
    double best_slope;
    double newton_reduction;   // g'H^-1 g / 2
    double best_pred;
    double xconv_tol;          // 1.053671212772351e-12
    double relfun_tol;         // 1e-14
    double scaled_gnorm;       // |g_red / d|
    int full_newton;           // the current step is the full Newton step
};
void nlp_dbldog_assess(DoglegState *s);
// DBLDOG's evaluations at a (re)start (may clear *have_hessian) and after a step:
// 0, kNlpTermStartValues, kNlpTermStartDerivs or kNlpTermNoProgress.
int nlp_dbldog_start_eval(DoglegState *s, int *have_hessian);
int nlp_dbldog_step_eval(DoglegState *s);

// Relative step max_i |x_i - x0_i| / max(|x_i|, |x0_i|, XSIZE) (kNumBig for a change of a
// zero component).
double nlp_relative_step(const NlpProblem *p);

// --- quadratic active-set solver
// Kind of the reduced-Hessian factor, fixed from the Hessian storage and the constraints.
enum NlpQpFactorKind { kQpDense = 0, kQpSparse = 1, kQpDiagonal = 2 };
// The solver; with ws_factor set the working-set routines build and update the factor
// in p->reduced_hessian themselves (the caller leaves its factor there).
int nlp_nlpqas_run(NlpProblem *p, int ws_factor);
// Factor of the reduced Hessian into p->reduced_hessian for the kind and storage mode;
// *factor_dim := the reduced dimension. 0 dense or diagonal factor, 1 sparse factor, -1
// the sparse ridge grew past its limit. A dense matrix that is not positive definite is
// factored with the modified Cholesky factorisation; its increment goes to p->ridge.
int nlp_nlpqas_step(NlpProblem *p, int kind, int mode, int unused, int *factor_dim);
// --- Gauss-Newton technique
// GAUNEW's record for one call, on the technique's stack.
struct GaunewState {
    NlpProblem *problem;
    // the current direction and its retries
    int released_status;     // status of the bound the last evaluation released
    int newton_allowed;      // set before every step choice
    int retry;               // 1 after a rejected step until the step choice has seen it
    int step_type;           // 1 full-rank Gauss-Newton, -1 truncated, -2 Newton
    int rank;                // pivoted columns of the current direction (negative: Newton)
    int retries;             // rejected steps in a row
    int trial_rank;          // columns of the step being retried; 0 once retries are exhausted
    int released_index;      // parameter released by the last evaluation, -1 for none
    int best_rank;           // column count of the best retry
    double x_norm;           // |x| at the iteration start
    double dir_norm;         // |direction|
    double rhs_norm;         // |Q'(-r)| over the free columns
    double pred_red;         // reduction of the sum of squares the linear model promises
    double f;                // objective at the current point
    double two_f;            // sum of squares at the iteration start
    double rhs_norm_cut;     // |Q'(-r)| over fewer components
    double step_norm;        // |x - x0| of the last step
    double f_rejected;       // objective at the last rejected trial
    double best_reduction;   // largest f(x0) - f(trial) among the retries
    double small_dir_ratio;  // 1.05e-8 / (|direction| + eps)
    // the last accepted steps
    int step_type_last;
    int step_type_before;
    int rank_last;
    double rhs_norm_last;
    double step_length_last;
    double pred_red_last;
    double two_f_last;
    double max_step_last;
    bool have_f;             // an objective value has been computed at some point
};
// Results of GAUNEW's evaluation stage and step choice. The technique keeps the last one
// to decide whether the iteration may go on.
enum GaunewCode : int {
    kGaunewReady = 0,
    kGaunewTinyPivot = 1,             // a solve met a zero or tiny pivot; the direction stands
    kGaunewObjectiveFailed = -1,
    kGaunewDifferenceFailed = -2,     // a difference evaluation of the Jacobian failed
    kGaunewRidgeLimit = -3,           // the Newton matrix stayed indefinite up to the ridge limit
    kGaunewNewtonRefused = -4,        // a Newton step was chosen but not allowed this time
    kGaunewStageFailed = -5,          // a stage that failed outright (none reports it today)
    kGaunewSecondOrderFailed = -11,   // the objective failed in the second-order differences
};
// A code below this ends the iteration through the failure event; codes from it up to
// kGaunewRidgeLimit send the step choice back to the pre-step check.
constexpr int kGaunewLowestRetryCode = -10;

// Jacobian at x (callback, or forward differences), HESCAL column scaling, the gradient
// measures, the pivoted QR factor with the held columns last, the rank, the direction
// and at most one released bound. kGaunewReady, kGaunewTinyPivot (re-solve met a zero
// pivot), kGaunewObjectiveFailed or kGaunewDifferenceFailed.
int nlp_gaunew_factor_step(GaunewState *s, int *rank, double *pred_red, double *rhs_norm, double *gnorm);
// The Gauss-Newton direction on the first *k pivoted columns (the count may drop at a
// skipped reflection) with the reduction the linear model predicts for *k columns.
void nlp_gaunew_truncated_step(GaunewState *s, int *k, double *pred_red);
// The choice between full-rank, truncated and Newton directions: kGaunewReady,
// kGaunewTinyPivot (the Newton solve), kGaunewRidgeLimit, kGaunewNewtonRefused or
// kGaunewSecondOrderFailed.
int nlp_gaunew_step(GaunewState *s);
// GAUNEW's curved least-squares step along p->direction: 0 step taken (maybe of length
// 0), a negative failure code on failure (x at x0, p->step 0).
int nlp_gaunew_curved_step(NlpProblem *p);
// --- hybrid quasi-Newton technique
// HYQUAN's evaluation at a (re)start: value, J'J and gradient (a feasible point first),
// the working set, the quasi-Newton factor B (from J'J while *start_with_g holds; the
// flag drops when that factor fails) and the factor of the reduced J'J (*no_gn set when
// it fails). 0, kNlpTermStartValues (also a ridge at its limit), kNlpTermStartDerivs or
// kNlpTermNoProgress (no feasible point).
int nlp_hyquan_start_eval(NlpProblem *p, int *start_with_g, int *no_gn);
// The same after an accepted step, with the working set updated and B kept in step with
// it: 0, kNlpTermStartValues or kNlpTermStartDerivs.
int nlp_hyquan_derivatives(NlpProblem *p, int *start_with_g, int *no_gn);
// HYQUAN's curved step along p->direction: 0 a step taken, or none with the start point
// restored (nothing to gain: the bound is at x0, the projected gradient within ABSGCONV,
// a flat slope); -1 an uphill direction or a failed evaluation at the best point, -3 the
// model failed in a bracket too short to halve, -5 the search stalled or its bracket
// closed without a lower point.
int nlp_hyquan_curved_step(NlpProblem *p);
