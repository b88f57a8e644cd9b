// The optimization techniques of this build, each run from p->x on one NlpProblem and
// returning a termination code (normally the iteration hook's final answer): NRRIDG,
// Newton-Raphson with ridging, and QUANEW, the quasi-Newton techniques with a line
// search (code 11 keeps a factor of the reduced Hessian approximation, code 10 an
// approximation of its inverse); NEWRAP, Newton-Raphson with a ridge and a line search;
// TRUREG, trust-region Newton steps; DBLDOG, double-dogleg steps on a quasi-Newton
// factor; CONGRA, nonlinear conjugate gradients; NRLINS, the ridged Newton solver of the
// numerical library; and the least-squares techniques LEVMAR (Levenberg-Marquardt on a
// tridiagonal reduction of J'J), GAUNEW (Gauss-Newton on a pivoted QR factor of J) and
// HYQUAN (Gauss-Newton and quasi-Newton matrices side by side); QUADAS and VMCWD; NMSIMP,
// NMSIM2 and the constrained simplex.
#pragma once

#include <cstddef>

#include "nlp/problem/nlp_problem.h"

int nlp_nrridg(NlpProblem *p);
int nlp_quanew(NlpProblem *p);
int nlp_quanew10(NlpProblem *p);
int nlp_newrap(NlpProblem *p);
int nlp_trureg(NlpProblem *p);
int nlp_dbldog(NlpProblem *p);
int nlp_congra(NlpProblem *p);
int nlp_nrlins(NlpProblem *p);
int nlp_levmar(NlpProblem *p);
int nlp_gaunew(NlpProblem *p);
int nlp_hyquan(NlpProblem *p);

// LEVMAR's evaluation at x: full (at a (re)start: objective, new working set, first
// radius) or update (after a step); J'J from the Hessian callback, or the identity
// without crossproduct. Leaves the tridiagonal (or diagonal) T of the scaled reduced
// J'J in tech_work blocks 0 and 1, Q's in step_vec and |s| in *gnorm. Non-negative on
// success, kNlpTermStartValues, kNlpTermStartDerivs or kNlpTermNoProgress (no feasible
// point).
int nlp_levmar_evaluate(NlpProblem *p, int full, int with_crossproduct, double *gnorm);
// The Levenberg-Marquardt step for p->trust_radius on that system: the reduced, unscaled
// step in p->direction, the parameter in p->lambda, the Gauss-Newton ridge in p->ridge,
// *q = sqrt(p's) of the step, *lgn the length of the Gauss-Newton step.
enum LevmarStepResult : int {
    kLevmarStepDone = 0,
    kLevmarStepTooShort = -1,   // a Gauss-Newton step too short to measure
    kLevmarStepUnsettled = -2,  // the search for the parameter did not settle
};
int nlp_levmar_step(NlpProblem *p, double gnorm, double *q, double *lgn);

// Local minimisers of the quartic phi(t) = |p + t v + t^2 w|^2 / 2 along a curved
// least-squares path: p is block 0 of p->residual_work, v the m values at vw and w the m
// values after them. Newton's method from t0 when phi is convex enough there, otherwise
// the roots of phi' in closed form; with two local minima the first candidate is the one
// on t0's side. Steps are clipped to [lo, hi] (hi wins when lo > hi); the values are
// phi at the returned steps. A model without any curvature returns t0 clipped.
void nlp_quartic_path_minimize(NlpProblem *p, double lo, double hi, double t0, double *step_a, double *value_a,
                               double *step_b, double *value_b, double *vw);
// QUADAS: the quadratic active-set solver on the objective, gradient and Hessian
// callbacks (the Hessian is constant; it is evaluated at every (re)start and working-set
// rebuild). Also the solver of the quadratic sub-problems posed on a record.
int nlp_nlpqas(NlpProblem *p);
// VMCWD: sequential quadratic programming with a watchdog merit function under nonlinear,
// linear and bound constraints; n_eq and n_con count the constraints in its order
// (equalities: nonlinear, linear, fixed parameters; then nonlinear and linear
// inequalities and the present bounds of the other parameters).
int nlp_vmcwd(NlpProblem *p);
// The simplex techniques, function values only: NMSIMP and NMSIM2 (Nelder-Mead under
// bounds) and, for NMSIMP with nonlinear constraints, the constrained simplex of linear
// approximations in a trust region.
int nlp_nmsimp(NlpProblem *p);
int nlp_nmsim2(NlpProblem *p);
int nlp_nmsimp_nlc(NlpProblem *p);
// What a set-up gives the constrained simplex: n_con = the number of its constraint
// functions c(x) >= 0 (nonlinear constraints and their equalities negated, finite bounds,
// linear rows and their equalities negated); nlc_values n_con + 2 doubles, nlc_jacobian
// (n_con + 2)(n + 1), working_set n_con + 1 entries, tech_work as below.
int constrained_simplex_function_count(const NlpProblem *p);
inline size_t nlp_nmsimp_nlc_work(size_t n, size_t n_con) { return n * (3 * n + n_con + 7) + 2 * n_con + 2; }
// QUANEW with nonlinear constraints: sequential quadratic programming on a damped BFGS
// factor with an exact-penalty merit function and a watchdog; the constraints in the
// same order as VMCWD's, the stopping rules those of the iteration hook.
int nlp_quanew_nlc(NlpProblem *p);

// NRRIDG's evaluation at x with the tridiagonal system it prepares: kNlpTermStartValues
// (-1) objective failed, kNlpTermStartDerivs (-2) derivatives failed, kNlpTermNoProgress
// (-6) no feasible point, otherwise p->iter_flag (>= 0; 0 also when no free direction
// remains).
int nlp_nrridg_evaluate(NlpProblem *p, int with_f, int with_hessian);

// NEWRAP's evaluation at x: mode 1 at a (re)start (objective, feasibility, working set
// rebuilt), 0 after a step (working set updated); leaves the reduced, scaled Newton system
// (right-hand side in step_vec, matrix in hessian, its diagonal at tech_work + n).
// 0, kNlpTermStartValues, kNlpTermStartDerivs or kNlpTermNoProgress (no feasible point).
int nlp_newrap_evaluate(NlpProblem *p, int mode, int newton);

// The trust-region technique's record, shared by its driver, step and assessment.
struct TruregState {
    NlpProblem *problem;
    // per iteration, kept by the driver and the assessment
    int code;              // assessment code (TrustAssessCode); 4 at every iteration start
    int saved_code;        // code kept across a singular-convergence test step
    int converged;         // 0, or a convergence code minus 4 (cleared by a restart)
    int restore;           // 0 none, 1 x := x0, 2 save the step as best, 3 take the best back
    int best_calls;        // func_calls at the best point of the iteration
    int radius_changes;    // radius increases (+) and decreases (-) within the iteration
    int stage;             // negative after a trial that could not be evaluated
    double best_f;
    double rel_step;       // relative step of the trial
    double radius_factor;  // next radius = factor * step length
    // constants, set at every (re)start
    double decrease_factor;    // 0.5
    double increase_factor;    // 2
    double reasonable_step;    // 1: radius of the singular-convergence test step
    double singular_tol;       // 1e-14
    // the step and its best copy
    double prev_radius;        // radius of the previous step computation (0 after a start)
    double newton_length;      // |H^-1 b|, or minus a lower bound of the shift
    double step_length;        // scaled length of the step
    double best_length;
    double step_slope;         // g's of the step (negative)
    double best_slope;
    double newton_reduction;   // reduction predicted for the Newton step (0 if indefinite)
    double best_pred;
    // kept by the step routine between calls for the same b and H
    double max_abs_hess, eig_upper, eig_lower, shift_lower_saved, shift_upper_saved, saved_length,
        inv_slope0;
    double x_conv_tol;     // 1.053671212772351e-12
    double f_conv_tol;     // 1e-14
    double grad_norm;      // norm of the scaled reduced gradient
    // The user's HESCAL, and whether the technique scales its steps itself: without HESCAL,
    // a problem whose curvatures differ by many orders (data in small units) takes its
    // steps in the Hessian's diagonal scale once the unscaled steps have stalled.
    int user_hescal;
    bool own_scale;
    double own_scale_big;  // largest root of the Hessian's diagonal at the last Hessian
};

// The trust-region step for the radius p->trust_radius, with p->step_vec the negative
// scaled reduced gradient b and p->hessian (or reduced_hessian with linear constraints and
// non-packed storage) the scaled reduced Hessian H: q with (H + lambda I) q = b,
// |q| within 10 per cent of the radius unless the Newton step is shorter; reduced and
// unscaled in p->direction, the shift in p->lambda (negated when the hard case extended
// the step), the predicted reduction in p->dir_measure. *k < 0 asks for a fresh call;
// k >= 0 reuses what the last call for the same b and H left. Work: p->hessian2 (the
// factor), tech_work from 2n. Returns 0, or -1 when H or b is not finite.
int nlp_trureg_step(TruregState *s, int *k);
