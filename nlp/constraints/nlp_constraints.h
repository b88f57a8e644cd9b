// The working sets of bounds and linear constraints: the dense one (feasibility test, add
// and delete with the null-space basis kept orthonormal, ratio test, newly active
// constraints, release by multiplier, rebuild, feasible start) and the second, range-space
// one with its feasible start and its QUADAS driver.
#pragma once

#include "nlp/problem/nlp_problem.h"

// Constraint codes of the ratio test and phase 1: j lower bound of parameter j, n + j its
// upper bound, 2n + k general linear constraint k.

// -1 when a bound or constraint is violated beyond feas_tol * 10^exponent, else 0.
// set_lists != 0 also writes status, the active list and the counts.
int nlp_check_feasibility(NlpProblem *p, int set_lists, int with_nonlinear, int exponent);

// Places parameters on (mode 0) or inside (1: 0.001, other: 0.1 of the box) their bounds;
// result the number of fixed parameters and bound placements.
int nlp_put_on_bounds(NlpProblem *p, int mode);

// kind 0: general constraint index; 1, -1, 2: the bound of parameter index with that
// status. vector (null-space coordinates) and factor (packed, order *dimension) follow
// the basis. 0 added, 1 dependent (recorded, not added).
int nlp_add_to_working_set(NlpProblem *p, int test_only, int factor_mode, int no_tolerance,
                           int kind, int index, int *dimension, double *vector, double *factor);

// Frees parameter index (is_bound != 0) or removes general constraint index. The factor
// gains a row from the Hessian. 0 done; 1 not active / unit row; 2 non-positive pivot.
int nlp_delete_from_working_set(NlpProblem *p, int factor_mode, int is_bound, int index,
                                int *dimension, double *vector, double *factor,
                                const double *hessian);

// Ratio test along d from x; stores p->max_feasible_step. v > 0 violated constraints
// pushed further (step 0); -1 blocked at once; 0 positive step.
int nlp_max_feasible_step(NlpProblem *p, int long_step, int limit, const double *x,
                          const double *d, int *block, int *list);

// p->work := the full-space descent direction of the reduced s (nlp_expand_reduced_direction),
// then the ratio test along it from p->x. 1 when no positive step is possible, else 0.
int nlp_expand_direction(NlpProblem *p, const double *s, int *block, int *list);

// Takes the bounds and linear constraints met at x into the working set; sets
// p->ws_changes. With count_violations, minus the number of violated ones, else 0.
int nlp_add_new_actives(NlpProblem *p, int factor_mode, int count_violations, int *dimension,
                        double *vector, double *factor);
// Offers the parked (dependent) constraints again; 1 when one entered.
int nlp_resync_working_set(NlpProblem *p, int factor_mode);

// Releases an active bound or inequality with a wrong-signed multiplier.
int nlp_release_constraint(NlpProblem *p, int factor_mode, int second_order, int *dimension,
                           double *factor, const double *hessian);
int nlp_release_candidates(NlpProblem *p, int second_order, double tol);
// Releases the count constraints the caller listed in working_set_saved; 0, or 1 when a
// deletion failed.
int nlp_release_listed_constraints(NlpProblem *p, int factor_mode, int count, int *dimension,
                                   double *vector, double *factor, const double *hessian);

// First-order multipliers of the dense working set (conset_mode other than 2): bound
// entries first (bound part of free_index), then working_set order. reduced != 0: values
// is the reduced gradient (Z'g on the free block, then the bound components).
void nlp_ws_multipliers(NlpProblem *p, int reduced, const double *values, double *dest);

// Rebuilds the working set from the lists of the feasibility test. Always 0.
int nlp_init_working_set(NlpProblem *p, int release, int multiplier_mode, int factor_mode,
                         double *reduced_vector, double *factor, const double *hessian);

// Results of the two feasible-start routines; x is restored after a failure.
enum NlpFeasibleStartResult : int {
    kFeasibleAtEntry = 0,          // feasible already, or nothing to satisfy
    kFeasibleOnBounds = 1,         // after the push onto the bounds
    kFeasibleAfterSearch = 2,      // after phase 1 or the working-set projections
    kFeasibleWidened = 3,          // after widening the tolerance once more
    kFeasibleNoMemory = -1,        // no work memory
    kFeasibleFailed = -2,
    kFeasibleFailedWidened = -3,   // failed even with the widened tolerance
};

// Feasible start with the first working set: kFeasibleAtEntry, kFeasibleOnBounds,
// kFeasibleAfterSearch (phase 1), kFeasibleWidened, kFeasibleNoMemory or kFeasibleFailed.
int nlp_find_feasible_start(NlpProblem *p, int mode);

// Results of the phase-1 routines.
enum NlpPhase1Result : int {
    kPhase1Done = 0,               // feasible, or (step) the target constraint holds
    kPhase1NoDirection = 1,        // minimize: no direction left before any release
    kPhase1LowerStillViolated = -1,  // step: the target's upper bound joined, its lower still fails
    kPhase1InfeasibleAtZero = -1,  // minimize: no infeasibility summed, yet the test fails
    kPhase1Stalled = -2,           // minimize: no null space or no decrease left
    kPhase1ReleaseFailed = -2,     // no constraint could be released
    kPhase1StepFailed = -2,        // project: the step to a violated constraint failed
    kPhase1TooManyActive = -2,     // project: more active constraints than parameters
    kPhase1RebuildFailed = -3,     // the working set could not be rebuilt
    kPhase1StepLimit = -3,         // step: its iteration limit
    kPhase1NoFreedom = -4,         // minimize: more active constraints than free parameters
    kPhase1OuterLimit = -10,       // minimize: its limit of outer iterations
};

// Phase 1.
int nlp_phase1_rebuild_working_set(NlpProblem *p, int mode);
int nlp_phase1_project(NlpProblem *p, int mode, int preference);
int nlp_phase1_step(NlpProblem *p, int code, int preference);
int nlp_phase1_minimize(NlpProblem *p, int mode, int preference);
int nlp_sum_infeasibilities(NlpProblem *p, int with_gradient, double *sum, double *gradient);
int nlp_phase1_release(NlpProblem *p, int preference, double *reduced);

// Moves x to the minimiser of 0.5 t |z|^2 + g'z (or of the quadratic with Hessian H) on
// the working set's constraints.
enum NlpRestoreResult : int {
    kRestoreDone = 0,
    kRestoreBadScale = -1,       // no H and t not finite or too small; x unchanged
    kRestoreSolveFailed = -2,    // the solve with the reduced factor failed
};
int nlp_restore_active_constraints(NlpProblem *p, int skip_multipliers, int keep, double t,
                                   const double *g, const double *H, double *out);

// The second (range-space) working set (NlpProblem.conset_mode 2 and the second QUADAS
// driver). The active general constraints are kept as an orthonormal basis of their rows
// in the metric of a Hessian factor (range_vectors, null_basis or factor_file,
// active_factor), the bounds only as the split of free_index. hessian_factor: the
// Cholesky factor of the Hessian in free_index order, in the form hess_storage names
// (null: the identity metric). step: how far along the projected direction the point has
// moved since the range vectors were last brought up to date.

// Rebuilds the set from the previous one at x; with a factor, first factors
// NlpProblem.hessian into it in the new free order. Always 0.
int nlp_activeset_init(NlpProblem *p, int release_flag, int multiplier_flag, double *hessian_factor);
// kind 0: general constraint index; 1, -1, 2: the bound of variable index with that
// status. 0 added; 1 deferred (or, test_only, would be).
int nlp_activeset_add_constraint(NlpProblem *p, int test_only, int kind, int index, double step,
                                 double *hessian_factor);
// status 0: the general constraint at working-set position index; else the bound of
// variable index. Always 0.
int nlp_activeset_remove_constraint(NlpProblem *p, int status, int index, double step,
                                    double *hessian_factor);
// Takes in the bounds and rows met at x (ws_changes := their number); nonzero when any.
int nlp_activeset_add_new_actives(NlpProblem *p, double step, double *hessian_factor);
// Releases the most wrong-signed multiplier's constraint (and more while the deferred
// constraints come back); nonzero when the set shrank, with last_released and ws_changes
// (complemented) set.
int nlp_activeset_drop_by_multiplier(NlpProblem *p, double step, double *hessian_factor);
// Offers the deferred bounds and rows again; 1 when one entered.
int nlp_activeset_reoffer_deferred(NlpProblem *p, double *hessian_factor);

// Feasible start with the second working set: kFeasibleAtEntry, kFeasibleOnBounds,
// kFeasibleAfterSearch, kFeasibleWidened (one more raise of tol_exp), kFeasibleFailed or
// kFeasibleFailedWidened.
int nlp_feasible_start_point(NlpProblem *p);

// The second QUADAS driver (technique 16 with version 1): a quadratic objective
// c + q'x + x'Hx/2 under bounds and linear constraints on the second working set.
int nlp_quadas2(NlpProblem *p);
