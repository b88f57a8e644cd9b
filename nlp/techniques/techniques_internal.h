// Shared pieces of the Newton, trust-region, dogleg and conjugate-gradient techniques:
// the underflow-safe inner product, the direction correction at bounds, the trust-region
// step with its record and assessment, and the dogleg record with its assessment.
#pragma once

#include "nlp/core/nlp_problem.h"
#include "nlp/techniques/nlp_techniques.h"

// Inner product of m values that skips every term whose product could underflow: x_i y_i
// is added only when mu = max(|x_i|, |y_i|) >= kNlpSafeDotFloor and either mu > 1 or
// |(x_i / floor) y_i| >= floor. 0 when m < 1.
inline constexpr double kNlpSafeDotFloor = 1.491668147e-153;
double nlp_safe_dot(int m, const double *x, const double *y);

// Below this a norm or pivot counts as zero (10 times the smallest normal double).
inline constexpr double kNlpTiny307 = 2.2250738585072014e-307;

// A start whose feasible point was found only at a widened tolerance is tested again at
// that tolerance (the exponent the search raised), and a point that still fails after
// this many searches counts as infeasible: the re-test cannot loop.
inline constexpr int kNlpFeasibleSearches = 3;
inline int nlp_start_test_exponent(const NlpProblem *p, int searches) { return searches == 0 ? 0 : p->tol_exp; }

// A technique without a sparse-Hessian form refuses sparse storage with a message
// (name: the technique's name) rather than reading the sparse values as a dense matrix:
// true when refused.
bool nlp_refuse_sparse_hessian(const NlpProblem *p, const char *name);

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
    int assess_code;       // 4 at each iteration start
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
