// Entry points of the optimizer's diagnostics: the derivatives and covariance at the
// solution, the matrix and result tables, the linear-dependency table, the
// post-convergence checks the iteration hook runs, the derivative checks and the
// constraint tables.
#pragma once

#include <cstdint>
#include <vector>

#include "nlp/core/nlp_core.h"
#include "nlp/diagnostics/lindep.h"
#include "nlp/linalg/nlp_linalg.h"

// Derivative requests of a job. The record of this build carries the Hessian and
// covariance requests and their print switches; the least-squares Jacobian, the
// crossproduct families and the emit switches are requests the procedure never makes,
// so they are read as 0 from the record and can only be given by a caller that poses
// such a problem (nlp_final_derivatives_for).
struct NlpDerivRequests {
    int need_jacobian, need_hessian, need_xprod, need_nlc_jacobian, need_covariance;
    int cov_type;
    int hess_out_form, xprod_out_form;
    uint8_t print_jacobian, print_xprod, print_hessian, print_nlc_jacobian, print_cov;
    uint8_t emit_jacobian, emit_xprod, emit_hessian, emit_nlc_jacobian;
    NlpEvalFn jacobian_fn;         // records into the row stream
    NlpEvalFn xprod_fn;            // crossproduct into the Hessian array; with *xprod_mode
    int *xprod_mode;               //     set, the covariance crossproduct (may be null)
};
// The requests of the problem's job record (all 0 without a job).
NlpDerivRequests nlp_job_requests(const NlpProblem *p);

// Message 549/number without arguments to the log and, at a nonzero print level, as a note
// on the problem's output; false when the note failed (reported).
bool nlp_message_note(NlpProblem *p, int number);

// --- pools of one call
void *nlp_pool_alloc(void *pool, int64_t bytes);

// --- derivatives at the start and at the solution
// Installed in NlpJob.final_derivs_fn and NlpJob.matrix_tables_fn; the result is 0.
// At the solution (flag 1) the Hessian's relative gradient is left in
// NlpProblem.result_gHg for the judgement of the run's end.
int nlp_final_derivatives(NlpProblem *p, int flag);
void nlp_final_derivatives_for(NlpProblem *p, int flag, const NlpDerivRequests *rq);
// A caller's own matrices in the work stream, as the final derivatives and the covariance
// computation keep theirs, for the matrix and estimate tables: the directory written
// anew; the packed Hessian H at x (null: none) with its reduced form where bounds are
// active; the packed covariance C (null: none) with the n standard errors se.
void nlp_keep_result_matrices(NlpProblem *p, const double *H, const double *C, const double *se);
// Whether the gradient g holds parameter i at one of its bounds (it points outwards).
bool nlp_held_at_bound(const NlpProblem *p, const double *g, int i);
// What the packed Hessian H at the result says of the gradient g there, over the
// parameters no bound holds. A parameter that the Newton step would take past a bound is
// held at that bound and the others' step taken again. The eigenvalues that the covariance
// step's test counts as zero or negative (on H scaled to a unit diagonal) span the
// directions without positive curvature: the Newton step is taken on the others, and
// minus the gradient's part in them, scaled to change a parameter by its size or its
// curvature's scale, is the direction along which the objective is still to be looked at.
struct NlpResultStep {
    double q = kNumBig;             // twice the decrease the step promises; kNumBig: H is null
                                    //     (not evaluated) or has a missing value
    int offending = 0;              // directions without positive curvature
    std::vector<double> descent;    // n: that direction (empty without one)
    std::vector<double> newton;     // n: the step itself (on the positive-curvature part)
    double reach = kNumBig;         // the multiple of descent at which the first bound stops it
};
NlpResultStep nlp_result_step(NlpProblem *p, const double *g, const double *H);
// q of nlp_result_step (g'H^-1g where H is positive definite and no bound is in the way),
// or kNlpResultNotDefinite where H has directions without positive curvature: then the
// judgement takes the Hessian again and looks along them.
inline constexpr double kNlpResultNotDefinite = -1.0;
double nlp_result_relative_gradient(NlpProblem *p, const double *g, const double *H);
// Whether a parameter at x sits at 0 against a move d of it: even the shortest of the
// end's trials along d (2^-kNlpZeroHalvings of it) would take it across 0.
inline constexpr int kNlpZeroHalvings = 10;
bool nlp_at_zero_against(double x, double d);
// The decrease below which what the Hessian at the result still promises is immaterial:
// the one-level default GCONV's share of max(|f|, FSIZE), or the objective's precision
// (FDIGITS) where that is coarser.
double nlp_precision_decrease(const NlpProblem *p, double f);
// The Newton step with the parameters of held (1) held where they are: their gradient
// components 0 and their rows and columns of H those of the unit matrix.
NlpResultStep nlp_result_step_held(NlpProblem *p, std::vector<double> g, std::vector<double> H,
                                   const std::vector<char> &held);
// Whether a step with parameters held (nlp_result_step_held) says the point is the optimum
// with them where they are: no direction without positive curvature, and a decrease within
// GCONV of the objective f and immaterial.
bool nlp_result_optimum_held(const NlpProblem *p, const NlpResultStep &held, double f);
// The parameters (1) that no bound holds and that sit at 0 against the Newton step of the
// packed Hessian H with the gradient g at the result, which would take them below 0 while
// the objective rises off 0 with each by more than is immaterial, where with them held the
// point is the optimum: a variance without a bound that ended on its boundary, where the
// model cannot follow it below. Empty where there is none, and with general constraints.
std::vector<char> nlp_result_held_at_zero(NlpProblem *p, const double *g, const double *H);
// The log's note that parameter i is so held, and what that does to the standard errors.
void nlp_held_at_zero_note(const NlpProblem *p, int i);
// Adds the second-order terms of the active nonlinear constraints to the packed M;
// the base Jacobian and gradient are kept at byte offset scratch of the work stream.
enum NlpLagrangianResult : int {
    kLagrangianAdded = 0,
    kLagrangianEvalFailed = -10,   // the point could not be evaluated again at the end
};
int nlp_lagrangian_correction(NlpProblem *p, double *M, int64_t scratch);

// --- covariance of the estimates
// What the covariance step did; a note has said why wherever there is no covariance.
enum NlpCovarianceResult : int {
    kCovarianceEnded = 0,             // written, or a note says why not (every parameter active, the inversion failed)
    kCovarianceNoMatrix = -1,         // no job or work stream, or a matrix the type needs was not stored
    kCovarianceNoMemory = -2,         // no room for the arrays of the first pass
    kCovarianceNoMemoryBordered = -3, // no room for the arrays of the second pass on the bordered matrix
};
int nlp_covariance_matrix(NlpProblem *p, int64_t end_offset);
// Divisor v (degrees of freedom of the t tests) and scale factor s of the job's
// covariance type t; the messages of the scale rule when issue is set.
void nlp_cov_scale(NlpProblem *p, int t, double *v, double *s, int issue);
int nlp_cov_resolved_type(const NlpProblem *p, const NlpDerivRequests *rq);
// The stored matrices a covariance type t (1..6) combines: the one it inverts and the
// middle one of the sandwich types (kNlpCovNone for the plain types and for t out of range).
// Between least-squares and other problems the two crossproducts swap roles.
enum { kNlpCovHessian, kNlpCovXprod, kNlpCovCovXprod, kNlpCovNone };
void nlp_cov_roles(int least_squares, int t, int *inverted, int *middle);
// Whether covariance type t of a problem that is not least squares needs a crossproduct.
inline bool nlp_cov_needs_xprod(int t) { return t == 1 || (t >= 3 && t <= 6); }
// The covariance step's inverse of the packed symmetric A of order m, in place, for a
// matrix held in memory (the optimizer extension's Hessian, the judgement of a run's end).
// The inertia is tested with the job's ASINGULAR, MSINGULAR and VSINGULAR (their defaults
// without a job) on A scaled to a unit diagonal, so that the verdict does not depend on the
// parameters' units; a singular A gets the generalized inverse, by its eigenvalues up to G4
// parameters and by the sweep above, with the covariance step's note unless quiet.
// summary receives the inertia (DeterminantInertia's conventions).
enum NlpCovInverse : int {
    kNlpCovPositiveDefinite = 0,   // A holds the inverse
    kNlpCovIndefinite = 1,         // nonsingular with negative eigenvalues: A holds the inverse
    kNlpCovSingular = 2,           // A holds the generalized inverse
    kNlpCovInverseFailed = -1,     // no room for the work arrays, or the eigenvalues failed: A is lost
};
int nlp_cov_packed_inverse(NlpProblem *p, int m, double *A, DeterminantInertia *summary, bool quiet);
// The summary of the covariance matrix C of order n (packed, or n values in form
// kNumStorageDiagonal) into cs and, when it has a zero eigenvalue and the job asks for the
// eigenvalues (PEIGVAL), the table of the linear dependencies among the parameters it
// shows. C is left as it was; false when the work arrays cannot be had.
bool nlp_cov_dependencies(NlpProblem *p, int form, const double *C, MatrixSummary *cs);
void nlp_cov_sandwich(int n, const double *M, const double *A, double *out);
void nlp_cov_sandwich_diag(int n, const double *D, const double *A, double *out);

// --- matrix printing and tables
void nlp_print_matrix(void *output, const char *name, int shape, int n, const double *values,
                      const NlpName *labels, int title, int label);
// cov_form: storage form of the covariance (kind 5): kNumStorageDiagonal, else packed.
void nlp_matrix_kind_table(NlpProblem *p, int kind, int flag, double *matrix, MatrixSummary *summary, int cov_form);
void nlp_matrix_summary(NlpProblem *p, int kind, int flag, int print, double *matrix, MatrixSummary *summary);
int nlp_matrix_tables(NlpProblem *p, int flag);
void nlp_matrix_tables_for(NlpProblem *p, int flag, const NlpDerivRequests *rq);
void nlp_parameter_estimates_tables(NlpProblem *p, int mode, int residual_flag);

// --- post-convergence checks
double nlp_largest_violation(NlpProblem *p);
int nlp_perturbation_check(NlpProblem *p, int after_iteration);
int nlp_eval_f_hessian(NlpProblem *p);
// The packed Hessian at x into H: the one kept at x where the job keeps it, else evaluated
// (the job's result_hessian_fn, the covariance's own, or the problem's Hessian) and kept
// where the job gives it room. 0, or the evaluation's failure. The objective, gradient and
// model state are those the evaluation leaves. at_point: the caller has just evaluated the
// objective at x, whose state the covariance's Hessian starts from.
int nlp_result_hessian(NlpProblem *p, double *H, bool at_point = false);
// The kept Hessian at x into H: false where none is kept there.
bool nlp_result_hessian_kept(const NlpProblem *p, double *H);
// Keeps the packed Hessian H as the one at x, where the job gives it room.
void nlp_result_hessian_keep(NlpProblem *p, const double *H);
// A new run, or the caller's problem changed: nothing kept stands.
void nlp_result_hessian_forget(NlpProblem *p);
int nlp_reevaluate_point(NlpProblem *p, int rebuild);
// The descent and curvature test at the stopping point: a move along a direction of
// negative curvature of the reduced Hessian, where there is one and it finds a lower value.
enum NlpDescentResult : int {
    kDescentMoved = 0,          // x moved to a lower (and, with nonlinear constraints, feasible) point
    kDescentSingular = 1,       // no negative curvature, but a zero one
    kDescentPositive = 2,       // the reduced Hessian is positive definite (or no parameter is free)
    kDescentNoMove = 3,         // a negative pivot, but no lower point along its direction; x as it was
    kDescentNotRun = -1,        // no derivatives, constraints it cannot rebuild, or an evaluation failed
    kDescentNoMemory = -2,
};
int nlp_descent_check(NlpProblem *p, int rebuild);
// Whether the constraints are violated at x beyond their tolerance (mode 1: also the
// squares' gradient and Hessian in A).
enum NlpViolationResult : int {
    kViolationNone = 0,
    kViolationSome = 1,              // largest and sumsq say how much
    kViolationEvalFailed = -1,       // the constraints could not be evaluated
    kViolationJacobianFailed = -2,   // nor their Jacobian
};
int nlp_violation_squares(NlpProblem *p, int mode, int *counter, double *largest, double *sumsq, double *A);
// Moves x towards the feasible region of the nonlinear constraints by Newton steps on
// the squared violations.
enum NlpFeasibilityResult : int {
    kFeasibleReached = 0,      // x is feasible (or was)
    kFeasibleCloser = 3,       // less violated than at entry, not feasible; x at the best point
    kFeasibleNoStart = -1,     // no work arrays, or the constraints failed at entry; x as at entry
    kFeasibleStalled = -3,     // the steps ran out, or the constraints failed, no closer; x as at entry
    kFeasibleNoDirection = -5, // no step reduced the violation, no closer; x as at entry
};
int nlp_restore_nonlinear_feasibility(NlpProblem *p, int mode);

// --- derivative checks (GRADCHECK) at the start point
// The results of the fast derivative checks.
enum NlpCheckResult : int {
    kCheckRan = 0,                // the check ran (a warning when a derivative disagrees)
    kCheckNotPlaced = 1,          // a parameter at zero could not be moved for it
    kCheckNotPlacedAtBound = 2,   // a parameter could not be moved inside its bounds (the gradient's check; the constraints' gives kCheckNotPlaced)
    kCheckDisplacedFailed = -1,   // the values at the displaced point failed
    kCheckPointFailed = -2,       // the values at the check point failed
    kCheckDerivativesFailed = -3, // the derivatives failed
    kCheckRestoreFailed = -4,     // the values at the restored start failed
};
// The fast check of the gradient (mode 0) or of the least-squares Jacobian (other modes;
// values receives the residuals at the displaced point, m doubles): 549/47 when a
// derivative disagrees.
int nlp_check_derivatives_fast(NlpProblem *p, int mode, double *values);
// The same for the Jacobian of the nonlinear constraints (549/48); measures receives
// the measure of every constraint, values_plus their values at the displaced point.
int nlp_check_constraint_derivatives_fast(NlpProblem *p, double *measures, double *values_plus);
// The detailed test (detail nonzero: GradTest and the asymmetry tables, matrix receives
// the packed absolute asymmetries; null: a block of the call's own) or the summary test
// (zero components only). The result of the evaluation at the restored start point.
int nlp_gradient_test(NlpProblem *p, int detail, double *matrix);
// ResDistr, SymDif with its threshold note, and SymDifRO from the packed asymmetries.
void nlp_asymmetry_tables(NlpProblem *p, const double *matrix);

// --- constraint tables of the listing (code: the result-table code, negative before
// the run; -10 writes no dependency tables)
void nlp_lincon_table(NlpProblem *p, int code);
void nlp_lincon_solution_table(NlpProblem *p);
void nlp_nonlinear_constraints_table(NlpProblem *p, int code);
// DepBoundCons, LinDepLinCon, DepNonlinCon or LinDepGradNonLin for the dependent
// bounds and constraints of the working set.
void nlp_dependency_tables(NlpProblem *p);
