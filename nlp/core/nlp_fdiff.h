// Finite-difference derivatives of the optimizer: gradients, constraint and
// least-squares Jacobians and Hessians, installed in the problem's derivative callbacks
// when analytic derivatives are missing, and the rules they share (relative and
// absolute steps, the shift away from bounds, guarded accumulation).
#pragma once

#include "nlp/problem/nlp_problem.h"

// Results of the difference gradients and Jacobians.
enum NlpFdResult : int {
    kFdDone = 0,
    kFdBaseFailed = -1,           // constraints: no values at the base point
    kFdNoStep = -2,               // no usable step for some parameter
    kFdShiftedBaseFailed = -2,    // the objective failed at a base shifted off a bound
    kFdOverflow = -3,             // a gradient component overflowed
    kFdCrossproductOverflow = -9, // a crossproduct entry overflowed
    kFdEndFailed = -10,           // the evaluation at x afterwards failed
    kFdStopped = -12,             // a signal asked the run to stop (also from the Hessians)
};
// What the guarded sums below report.
enum NlpFdSumResult : int { kFdSumAdded = 0, kFdSumOverflow = -1 };

// Gradient callbacks: kFdDone, kFdNoStep (also kFdShiftedBaseFailed), kFdOverflow or
// kFdEndFailed. f is unchanged.
int nlp_fd_gradient_forward(NlpProblem *p);
int nlp_fd_gradient_central(NlpProblem *p);
// Forward or central by the units digit of fd_code at each call (2 central), so that the
// iteration hook's switch to central differences near the solution takes effect.
int nlp_fd_gradient_by_code(NlpProblem *p);
// The differencing sweep of the gradient routines: central 0 forward, else central;
// eta the relative step without per-parameter steps; f_base the value at the base point;
// retake: a component whose difference leaves the objective unchanged is taken again at
// longer steps (a Hessian's sweep searches its steps itself).
int nlp_fd_gradient_sweep(NlpProblem *p, int central, double eta, double f_base, bool retake);

// Results of the Hessian callbacks. The routines on values also pass on the failures of
// their gradient sweep (the gradient callbacks' codes above).
enum NlpFdHessianResult : int {
    kFdHessianDone = 0,
    kFdHessianNoScratch = -1,            // no scratch block: nothing was differenced
    kFdHessianBaseFailed = -1,           // objective or gradient failed at the base point
    kFdHessianShiftedBaseFailed = -2,    // the objective failed at the base shifted off a bound
    kFdHessianPlusFailed = -2,           // the objective failed at x + t e_i (or x + 2t e_i)
    kFdHessianMinusFailed = -3,          // the objective failed at x - t e_i (or x - 2t e_i)
    kFdHessianPlusMixedFailed = -4,      // the objective failed at x + t e_i +- t_j e_j
    kFdHessianMinusMixedFailed = -5,     // the objective failed at x - t e_i +- t_j e_j
    kFdHessianGradientFailed = -2,       // the gradient failed at a displaced point
    kFdHessianObjectiveFailed = -3,      // the objective failed at a displaced point
    kFdHessianEndObjectiveFailed = -10,  // the objective failed again at x after a shift
    kFdHessianEndGradientFailed = -11,   // the gradient failed again at x after a shift
};

// Hessian callbacks (storage by hess_storage, or the job's least-squares code): the
// routines on values also deliver the gradient.
int nlp_fd_hessian_values_forward(NlpProblem *p);
int nlp_fd_hessian_values_central(NlpProblem *p);
int nlp_fd_hessian_gradients_forward(NlpProblem *p);
int nlp_fd_hessian_gradients_central(NlpProblem *p);
// Central differences of a gradient that is itself differenced from values (its noise is
// that of the values over its step): the step 10^(-fdigits/4) of a second difference,
// longer than the one above. Both take a parameter at a bound one-sided, at x.
int nlp_fd_hessian_differenced_gradients(NlpProblem *p);

// Jacobian of the nonlinear constraints into nlc_jacobian: kFdDone, kFdBaseFailed,
// kFdNoStep or kFdEndFailed.
int nlp_fd_constraint_jacobian_forward(NlpProblem *p);

// Jacobian of the m terms of a least-squares objective by forward differences: the
// gradient, the crossproduct J'J (diagonal or packed) and column i of J as row i of the
// row work stream. kFdDone, kFdNoStep (also kFdShiftedBaseFailed), kFdOverflow,
// kFdCrossproductOverflow or kFdEndFailed. Stops the run (9999) without terms.
int nlp_fd_jacobian_forward(NlpProblem *p);


// Shared rules.
double nlp_fd_relative_step(double digits);       // 10^(-digits/2), or 2.107342425544702e-8
double nlp_fd_central_step(double eta);           // eta^(2/3)
// Parameter i of a problem at the value x: the scale a relative step multiplies, the larger
// of |x| and the scale its curvature showed (fd_scale), or 1 where neither is known; the
// representable step scale * s, floored at 1.110223024625157e-15 |x| and finite; the
// smallest step, scale * 1.110223024625157e-15.
double nlp_fd_step_scale(const NlpProblem *p, int i, double x);
double nlp_fd_absolute_step(const NlpProblem *p, int i, double x, double s);
double nlp_fd_smallest_step(const NlpProblem *p, int i, double x);
// FDINT's forward (or central) interval of parameter i as a step relative to its scale.
double nlp_fd_interval_step(const NlpProblem *p, int i, bool central);
// s += v unless that would overflow; then s = +-DBL_MAX and kFdSumOverflow.
int nlp_fd_guarded_add(double *s, double v);
// s += a b with the same guard; kFdSumOverflow without adding when a b would overflow.
int nlp_fd_accumulate_product(double *s, double a, double b);
