// The estimation run through the host's optimizer extension and the result tables of
// the procedure: estimates and t tests, parameter matrices, iteration history and
// convergence status, fit statistics and the Specifications table.
#pragma once

#include <cmath>
#include <cstdint>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/parse/vt_parse.h"

// One t test: the table routines fill the first four and bind their columns here.
struct TTestRecord {
    double estimate, std_error, df, alpha;
    double t_value, p_value, lower, upper;
};
static_assert(sizeof(TTestRecord) == 64);

// 0 when computed; 1 when an input was not a number (t, p and limits missing).
int vt_t_test(TTestRecord *t);

// The variance below which a quantity of value x counts as known exactly: SINGVAR, and where
// |x| < 1 SINGVAR x^2, so that a quantity in small units (a slope per second rather than per
// day) keeps the standard error it has in any other. A NaN x takes SINGVAR.
inline double vt_variance_floor(double singvar, double x) { return singvar * std::fmin(1.0, x * x); }

// The standard error of a variance v that must count as one: sqrt(v) for v at or above
// floor and above 0; missing otherwise (also for a NaN v).
inline double vt_std_error_above(double v, double floor) {
    return v >= floor && v > 0.0 ? std::sqrt(v) : num_missing;
}

// Row of the iteration tables; the IterHistory columns are bound to it.
struct VtIterRow {
    OutputTextCell flag1, flag2;
    int32_t active, iter, calls, restarts;
    double neg_log_like, diff, max_grad, slope;
    double ridge, rho, step, lambda;
};

// What the estimate and iteration tables read of one optimizer run. Each optimizer
// path fills it from its own records (the extension's instance or the library's
// problem); the tables are then the same code for both.
struct VtRunView {
    int n;
    double *x;                     // estimates; ITDETAILS columns bind to its elements
    double *gradient;              // gradient at x (may be null)
    int maximize;
    bool bounds_present;
    int active_bounds, active_constraints;
    const int32_t *status;
    const double *lower, *upper;
    double tol_base;               // bound tolerance c = tol_base x 10^tol_exp
    int tol_exp;
    int technique;
    double f, iteration;
    int calls, restarts, flag1_count, last_released;
    double max_grad, slope, ridge, rho, step, lambda;
    int min_iter;
    double iter_limit, func_limit, time_limit;
    const int *crit_runs;          // entry c-1: the run requirement of criterion c
};

// Per-run state of the estimation layer: one record per run, made in the run's memory when
// the Specifications step begins the run, reached through ProcContext.estimation.
struct VtEstimation {
    ProcContext *ctx;
    int table_mode;                // -1 starting, 0 Hessian, 1 estimates/covariance, 2 correlation, event, 1000 + code
    uint8_t cov_ready;             // cov_estimates holds this fit's covariance (either optimizer path)
    uint8_t status_written, crossprod_ready, in_gradient;
    double last_objective;         // objective kept between iteration events
    double *ext_hessian, *ext_cov; // packed, from the extension
    unsigned char *ext_summary_a, *ext_summary_b;
    double *cov_estimates;         // packed covariance of the estimates
    double *std_errors;            // n standard errors
    double *display;               // packed Hessian display buffer
    double *deriv_row;             // n doubles: the matrix tables' row vector
    int n_alloc;                   // n the arrays above were made for
    NlpJob *saved_job;
    VtIterRow row;
    // The Iter of the history's last row, once a run wrote one (row_written).
    int32_t last_row_iter;
    uint8_t row_written;
    char flag_text[2][2];
    void *iter_table, *iter_tmpl; // open IterHistory and its template object
    double first_grid_value;       // objective of the best starting point
    TTestRecord tt;
    const double *std_source;      // standard errors the estimates table shows
    double cov_inertia[5];         // summary of the last matrix block read from the stream
    // The callbacks' last evaluated point, served again without a pass when asked again;
    // cleared when a run of the optimizer begins.
    double *last_x, *last_gradient; // n each
    double *last_modes;             // the modes that point left (last_mode_cap doubles)
    int64_t last_mode_cap;
    double last_f;
    uint8_t last_valid, last_has_gradient;
    // The last point is the start's, which the BY group's start tables evaluated with its
    // gradient: the optimizer's run keeps it when it begins (vt_last_point_begin_run).
    uint8_t start_kept;
    uint32_t last_serial;           // the pass that left the last point (ProcContext.pass_serial)
    // The last iterate with its value and gradient, served after a signal, when every pass
    // stops at once: the optimizer goes back to its last iterate and asks for it again.
    // Entry 0 is the callbacks' last point evaluated with a gradient, entry 1 the one an
    // iteration's end (the optimizer's event) took from it. Cleared with the last point.
    double *stop_x, *stop_gradient; // 2n each
    double stop_f[2];
    uint8_t stop_valid[2];
    // Set when a signal cut a pass of the optimizer's run before its first iterate (the
    // objective then failed); cleared when a run begins (vt_first_iterate_begin).
    uint8_t start_cut;
    // Set when a covariance type asked for the subjects' gradient crossproduct and the
    // pass could not form it; cleared when a run of the optimizer begins.
    uint8_t xprod_failed;
    // Set when the BY group's evaluations were noted as long (vt_start_tables): the log then
    // shows each iteration as it completes, as with LOGNOTE=2.
    uint8_t long_evaluation;
    // FDIGITS of the module's own optimizer's problem while a run holds the run's digits
    // there (vt_function_digits): the covariance's digits depend on it.
    double user_fdigits;
    // The iterates of the run's last kVtRecentIterates rows, each as its Iter and then its n
    // parameters (a ring of n + 1 doubles each, made at the first row): the end of a run
    // that stopped without a result reads how a variance was moving.
    double *recent_x;
    int recent_n;
    // A run that goes on in the Cholesky coordinates of the one level's G (vt_g_factor.cpp):
    // the parameters that are G's packed elements, in G's order, and the level's effects;
    // gf_on while the optimizer's variables for them are the factor's, gf_done once a fit
    // has continued so. gf_y (n) holds the optimizer's point while an evaluation stands at G.
    int32_t gf_param[kVtGFactorMaxEffects * (kVtGFactorMaxEffects + 1) / 2];
    int32_t gf_q;
    uint8_t gf_on, gf_done;
    double *gf_y;
    double gf_lower[kVtGFactorMaxEffects];   // the variances' lower bounds, lifted meanwhile
    double gf_max_iter, gf_max_func;   // the problem's limits before the continuation raised them
    int32_t gf_first_code;   // the code the run ended with before it went on
    double gf_first_f;       // and its objective there
    // The factor at the last point kept (last_x holds its G): a factor with the same G (a
    // column's sign) has the same value but another gradient, by the factor's elements.
    double gf_key[kVtGFactorMaxEffects * (kVtGFactorMaxEffects + 1) / 2];
};

// How many of the last iterates the run keeps (VtEstimation.recent_x).
inline constexpr int kVtRecentIterates = 6;
// The parameters at iteration iter of this run, while it is one of the last kept; else null.
const double *vt_recent_iterate(const VtEstimation *e, int iter);

// The covariance of the estimates the last fit left (packed), or null when it left none.
// Every inference step reads it here, whichever optimizer path made the fit.
inline const double *vt_estimates_covariance(const VtEstimation *e) {
    return e && e->cov_ready && e->cov_estimates ? e->cov_estimates : nullptr;
}

// Begins the record of a run (the Specifications step does, once per run).
void vt_estimation_begin_run(ProcContext *ctx);
// The main problem's callbacks: the objective (plain, or traced with LOGNOTE=3), the
// gradient check that serves the gradient of the last evaluation, and the event hook
// around the library's; then the library's finite differences where the objective
// delivers no gradient (by fd_code and fd_hessian). The Specifications step installs
// them on ProcContext.optrec.
void vt_install_problem_callbacks(ProcContext *ctx, NlpProblem *p);
int vt_opt_objective(NlpProblem *p);
int vt_opt_objective_traced(NlpProblem *p);
// The objective for the optimizer extension, which counts the run's calls: number is the
// call's in its count (the problem's count takes it, and LOGNOTE=3 notes it), 0 for an
// evaluation the run does not count (no note).
int vt_opt_objective_numbered(NlpProblem *p, int number);
int vt_opt_parameter_check(NlpProblem *p);
int vt_opt_event(NlpProblem *p, int event);
// Forgets the objective's last point (value, gradient, modes), which it serves again
// without a pass; each BY group's start and each run of the optimizer begins with it, so
// none crosses a BY group.
void vt_last_point_clear(ProcContext *ctx);
// Whether the optimizer's first asks at the start (its value and gradient) can be served
// from a pass the start tables make: the objective serves a last point to the main problem
// and delivers its gradient.
bool vt_start_point_servable(const ProcContext *ctx);
// The start tables' pass at the start, made with the gradient, becomes the objective's last
// point (the modes it left with it), which the optimizer's run then keeps.
void vt_keep_start_point(ProcContext *ctx);
// A run of the optimizer begins: the last point is forgotten as by vt_last_point_clear,
// unless it is the start's that the start tables kept.
void vt_last_point_begin_run(ProcContext *ctx);
// At an iteration's end (the optimizer's event at x): the last point evaluated with a
// gradient becomes the iterate served after a signal. Once a signal came, only when that
// point is x and an iterate was kept before.
void vt_stop_point_commit(ProcContext *ctx, const double *x);
// A run of the optimizer begins, after vt_last_point_clear: its passes before the first
// iterate (the value and gradient at the start) take as long as an iteration's, and a
// signal that comes during them cuts them short as it cuts the start's. One that came
// before (a starting grid it stopped, which the fit then starts from) lets them run whole,
// and the fit stops at its first iteration with that point's results.
void vt_first_iterate_begin(ProcContext *ctx);
// After the run: a signal cut its passes before the first iterate, which failed the
// evaluation, and it has nothing to report (the caller then says so, as for a start that a
// signal cut).
bool vt_cut_before_first_iterate(ProcContext *ctx);
// The record of this run.
VtEstimation *vt_estimation(ProcContext *ctx);
// Sizes the per-problem arrays for n parameters; 1016 when memory is exhausted.
int vt_estimation_arrays(VtEstimation *e, int n);

// Driver steps.
int vt_specifications_table(ProcContext *ctx);
int vt_optimize_external(ProcContext *ctx);
// Tells the host the model-program runs a fit makes at the least for each observation of the
// input, once the program is final, and a BY group's at the least once the group is read.
void vt_expect_fit_runs_per_obs(ProcContext *ctx);
void vt_expect_fit_runs(ProcContext *ctx);
// Starting evaluation, quadrature points, Dimensions and Parameters; 1 stops the group.
int vt_start_tables(ProcContext *ctx);
// The start's variances of G: one that is a level's only one and lies below SINGVAR is
// named; where a variance is zero with a covariance of its effect among the parameters,
// and the technique needs derivatives, it moves inside with a note.
void vt_start_variances(ProcContext *ctx);
// Each parameter's size as the BY group's data put it, into the problem's data_scale: the
// responses' variance for the elements of a normal RANDOM level's G and for the normal
// MODEL's variance, each a parameter by itself; 0 for the rest.
void vt_data_scales(ProcContext *ctx);
// The parameter that is the normal or t MODEL's variance by itself (its name is the
// distribution's variance argument), or -1.
int vt_model_variance_param(const ProcContext *ctx);
// Poses the main problem to the instance in ctx->znlo_inst and runs it: 0, 4 or 1016.
int vt_znlo_run(ProcContext *ctx, NlpProblem *p);

// Callbacks of the extension.
int vt_znlo_objective(ZnloInstance *inst);
int vt_znlo_objective_gradient(ZnloInstance *inst);
int vt_znlo_start(ZnloInstance *inst);
int vt_znlo_iteration(ZnloInstance *inst);

// Result tables of the extension path; the selector is VtEstimation.table_mode.
int write_parameter_estimates_ext(ProcContext *ctx);
int write_matrix_table_ext(ProcContext *ctx);
int write_iteration_tables(ProcContext *ctx);
// The same tables on the module's optimizer path; mode becomes VtEstimation.table_mode
// (the event the optimizer's event callback hands over, or the matrix wanted).
void vt_parameter_estimates_table(ProcContext *ctx, int mode);
void vt_hessian_tables(ProcContext *ctx, int mode);
void vt_iteration_tables(ProcContext *ctx, int mode);
// The shared writers behind both paths.
void vt_estimates_table(ProcContext *ctx, const VtRunView &v);
// Matrix table of e->table_mode; M is the packed Hessian for modes -1 and 0.
void vt_matrix_table(ProcContext *ctx, int n, const double *hessian);
void vt_iteration_rows(ProcContext *ctx, const VtRunView &v);
// The main problem's iteration count, as the event callbacks of both paths see it.
void vt_count_iteration(ProcContext *ctx, double iteration);
// The views of the library's problem record and of the extension's instance.
VtRunView vt_view_of_problem(const NlpProblem *p);
VtRunView vt_view_of_extension(const ZnloInstance *inst);

// Estimation through the module's optimizer library (driver step).
int vt_optimize(ProcContext *ctx);
// FitStatistics from the negative log-likelihood f of the last iteration row; BIC
// counts the subjects of the first RANDOM level or of the last.
void vt_fit_statistics(ProcContext *ctx, double f, bool first_level);
// The Hessian display buffer from a packed matrix or from n diagonal values.
void vt_display_hessian(VtEstimation *e, int n, const double *values, bool diagonal);
// Bound snapping of the estimates in x (n) with B = base x 10^k.
void vt_snap_to_bounds(int n, double *x, const double *lower, const double *upper, const int32_t *status,
                       double base, int k);
// Degrees of freedom of the t tests (ProcContext.df and the levels' df).
void vt_degrees_of_freedom(ProcContext *ctx, bool df_given);
// Copies the extension's Hessian record into a buffer of n(n+1)/2 doubles; false when
// the record is empty or claims more elements than the buffer holds.
bool vt_copy_hessian_record(const ZnloHessianRec *h, double *out, int n);
// Element (i, k) of a packed symmetric matrix.
inline double vt_packed_at(const double *M, int i, int k) {
    return M[num_packed_sym_index(i, k)];
}
// B := A B A for packed symmetric A and B of order n; work holds n x n doubles.
void vt_packed_sandwich(const double *A, double *B, int n, double *work);
// With EMPIRICAL: the sandwich covariance from the subject-gradient crossproducts and
// its standard errors, or message 503/142 when they were not accumulated.
void vt_sandwich_errors(ProcContext *ctx, int n);
// Maps a negative optimizer code to the severity it raises (0, 4 or 1012).
int vt_failure_severity(int code, double iterations, int min_iter);
// A fit whose likelihood cannot be evaluated where it ended: the evaluation there is made
// once more with the failure notes of ITDETAILS on, so that the log says where it fails.
void vt_explain_failed_evaluation(ProcContext *ctx);
// A run that ended with the response distribution's variance (a parameter) on SINGVAR and
// the likelihood still rising toward it, or one that stopped without a result with it below
// twice SINGVAR and so rising: warned, naming SINGVAR=.
// A run that stopped without a result with a variance of a normal RANDOM level (a parameter
// alone on G's diagonal) within SINGVAR of zero, or falling toward SINGVAR at a rate that
// reaches it within the iteration limit, is warned as well.
void vt_model_variance_at_singvar(ProcContext *ctx, const VtRunView &v);
// After the run: a result whose objective is the failure value is no fit. It gets its
// notes and message 503/2110 and becomes the optimizer's failure at the result (the run's
// status an error); true then. opt_status is the run's code, f its objective.
bool vt_result_unevaluated(ProcContext *ctx, int *opt_status, double f);
// Names in a warning (503/1872) the parameters whose rows of the final Hessian (packed, n
// parameters) are zero, so that the data say nothing about them at the estimates; those
// the set-up found unused are named already. A diagonal Hessian tells nothing of a row.
void vt_flat_parameters(ProcContext *ctx, int n, const double *hessian, bool diagonal);
// After the warning that the final Hessian is not positive definite: names in a warning
// (503/2303) per linear dependency at the estimates x the parameters it involves, as the
// LinDep table writes its row (b0 and b00 of a model that adds them), so that the user
// learns which ones the data cannot tell apart.
void vt_related_parameters(ProcContext *ctx, int n, const double *hessian, bool diagonal, const double *x);
// The function digits and FCONV a run uses, from the problem's FDIGITS and the levels.
void vt_function_digits(const ProcContext *ctx, const NlpProblem *p, double *fdigits, double *fconv);
// The digits of the final Hessian on either path (user_fdigits: FDIGITS as given or by
// default; fdigits: the iterations').
double vt_covariance_digits(const ProcContext *ctx, double user_fdigits, double fdigits);
// The final Hessian's routine where neither FD= nor FDHESSIAN= named its kind, as the
// optimizer extension takes it: central differences of the analytic gradient, or of the
// central difference gradient without one; null where a kind was named.
NlpEvalFn vt_unnamed_hessian_fn(const ProcContext *ctx, const NlpProblem *p);
