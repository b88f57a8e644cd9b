// Lagrange multipliers of the working set (first-order and second-order estimates)
// and the Lagrangian of problems with nonlinear constraints; finite-difference
// intervals (FDINT).
#pragma once

#include "nlp/problem/nlp_problem.h"

// First-order multipliers of the active bounds and general constraints for the
// gradient-like v (full length n, or reduced coordinates when reduced is 1) into dst:
// entries 0..nab-1 the bound-held variables, then the working-set constraints.
void nlp_lagrange_multipliers(NlpProblem *p, int reduced, const double *v, double *dst);
// Second-order estimates into p->multipliers2: 0, or 3 when the reduced Hessian is
// singular (all entries missing).
int nlp_second_order_multipliers(NlpProblem *p);
// Lagrangian value (and, with with_gradient, its gradient in p->nlc_vector and its
// largest component in p->nlc_stat); nothing without nonlinear constraints.
void nlp_nonlinear_multipliers(NlpProblem *p, int with_gradient);

// Finite-difference intervals per parameter into p->fd_steps (fdint 1 OBJ, 2 CON, 3 ALL;
// 0 returns at once), derivative estimates into the gradient and constraint Jacobian.
int nlp_fd_intervals(NlpProblem *p, int fdint);
// Whether the last interval estimation found the objective's gradient constant along
// parameter i (confirmed at a second point).
bool nlp_fd_gradient_constant(const NlpProblem *p, int i);
// Objective (which < 0) or constraint which at x + h e_var and x + 2h e_var into F1, F2;
// var < 0 evaluates at x. 0, -1/-2 first evaluation failed (objective/constraint),
// -3/-4 second evaluation failed. x and the phase are restored.
int nlp_fd_perturbed_eval(NlpProblem *p, int which, int var, double h, double *F1, double *F2);
