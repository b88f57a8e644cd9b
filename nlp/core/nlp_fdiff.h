// Finite-difference derivatives of the optimizer: gradients, constraint and
// least-squares Jacobians and Hessians, installed in the problem's derivative callbacks
// when analytic derivatives are missing, and the rules they share (relative and
// absolute steps, the shift away from bounds, guarded accumulation).
#pragma once

#include "nlp/problem/nlp_problem.h"

// Gradient callbacks: 0, -2 no usable step for some parameter (also when the objective
// cannot be evaluated at a base point shifted away from a bound), -3 a component
// overflowed, -10 the objective could not be evaluated again at x. f is unchanged.
int nlp_fd_gradient_forward(NlpProblem *p);
int nlp_fd_gradient_central(NlpProblem *p);
// Forward or central by the units digit of fd_code at each call (2 central), so that the
// iteration hook's switch to central differences near the solution takes effect.
int nlp_fd_gradient_by_code(NlpProblem *p);
// The differencing sweep of the gradient routines: central 0 forward, else central;
// eta the relative step without per-parameter steps; f_base the value at the base point.
int nlp_fd_gradient_sweep(NlpProblem *p, int central, double eta, double f_base);

// Hessian callbacks (storage by hess_storage, or the job's least-squares code): the
// routines on values also deliver the gradient. Codes as documented in each routine.
int nlp_fd_hessian_values_forward(NlpProblem *p);
int nlp_fd_hessian_values_central(NlpProblem *p);
int nlp_fd_hessian_gradients_forward(NlpProblem *p);
int nlp_fd_hessian_gradients_central(NlpProblem *p);
// Central differences of a gradient that is itself differenced from values (its noise is
// that of the values over its step): the step 10^(-fdigits/4) of a second difference,
// longer than the one above. Both take a parameter at a bound one-sided, at x.
int nlp_fd_hessian_differenced_gradients(NlpProblem *p);

// Jacobian of the nonlinear constraints into nlc_jacobian: 0, -1 the constraints cannot
// be evaluated at the base point, -2 no usable step for some parameter, -10 the final
// evaluation at x failed.
int nlp_fd_constraint_jacobian_forward(NlpProblem *p);

// Jacobian of the m terms of a least-squares objective by forward differences: the
// gradient, the crossproduct J'J (diagonal or packed) and column i of J as row i of the
// row work stream. 0, -2 no usable step, -3 gradient overflow, -9 crossproduct overflow,
// -10 the final evaluation at x failed. Stops the run (9999) without terms.
int nlp_fd_jacobian_forward(NlpProblem *p);


// Shared rules.
double nlp_fd_relative_step(double digits);       // 10^(-digits/2), or 2.107342425544702e-8
double nlp_fd_central_step(double eta);           // eta^(2/3)
double nlp_fd_absolute_step(double x, double s);  // representable (1 + |x|) s, floored
double nlp_fd_smallest_step(double x);            // max(1, |x|) 1.110223024625157e-15
// s += v unless that would overflow; then s = +-DBL_MAX and -1.
int nlp_fd_guarded_add(double *s, double v);
// s += a b with the same guard; -1 without adding when a b would overflow.
int nlp_fd_accumulate_product(double *s, double a, double b);
