// Public header of the profile-likelihood confidence limits: the options a job attaches
// (NlpJob.pcl_options), the per-call state, and the rules that prepare and search a
// profile (level list, thresholds, starting values, limit search on a bracket).
#pragma once

#include "nlp/problem/nlp_problem.h"

// Confidence-limit options of a job; the caller fills them, pcl_normalise_options
// rewrites them in place. "Missing" below means any double whose exponent is all ones.
struct PclOptions {
    // --- set by the owner of the job; normalised in place
    void *state;                  // PclState of the running computation (valid only during it)
    int kind;                     // nonzero asks for limits; 1 Wald only, 2 default set, 3 own levels
    int sigma_mode;               // 1 = quantiles times the variance factor u; 0 becomes 1
    int defaults;                 // 0 own settings; 1 default set; 2 default set, Wald limits only
    int n_alpha;                  // number of significance levels in alpha
    int print;                    // 0 no tables, 1 tables, 2+ tables and printed re-optimisations
    int notify;                   // report each limit found through the job's output callback
    int vectors;                  // hand the limit vectors to the output callback at the end
    int n_param;                  // entries of param_index; 0 = all n parameters
    int *param_index;             // 0-based parameters to profile (sorted ascending in place)
    double inner_max_iter;        // iteration limit of the refining re-optimisations (missing = by technique)
    double range_factor;          // factor of the equal-step starting values (missing = not used)
    double obj_scale;             // factor applied to every objective value (missing = 2)
    double *alpha;                // n_alpha significance levels (sorted descending in place)
    void *file;                   // profile-point file of the running computation
};

// Room the level list needs beyond the caller's alphas: the fixed grid and spare entries.
inline constexpr int kPclGridLevels = 12;
inline constexpr int kPclExtraLevels = 15;

// The level list of one computation, descending; flags mark the significance levels.
struct PclLevels {
    double *levels;               // [n_alpha + kPclExtraLevels]
    int *flags;                   // [n_alpha + kPclExtraLevels] 1 = a requested significance level
    int n_levels;
    int n_flagged;
    int n_alpha_slots;            // index of the last flagged level plus 1; 0 when none
};

// What a job's output callback (NlpJob.output_fn) receives: the problem, an event and a
// vector; the other values of an event travel in side_flag, func_calls, max_violation
// and lagrangian of the problem.
typedef int (*PclOutputFn)(NlpProblem *p, int event, double *vector);
enum PclEvent {
    kPclEventLimit = -11,    // one limit found: its point
    kPclEventVector = -12,   // one vector of limits per level and side
    kPclEventPoints = -13,   // the estimate, then the stored profile points
};

// Kinds of record in the profile-point file (ProfilePoint.status).
enum PclRecordStatus {
    kPclRecOpen = -1,        // limit placeholder, or (with a point) a limit beyond the bound
    kPclRecFound = 0,        // point re-optimised, or limit found
    kPclRecFixed = 1,        // parameter fixed in the problem: the estimate repeated
    kPclRecAtLower = 2,      // lower side with the estimate on its lower bound
    kPclRecAtUpper = 3,      // upper side with the estimate on its upper bound
};

// Fixed head of one record of the profile-point file; n doubles of the point follow
// it in the file, 28 + 8n bytes in all, fields without padding.
struct ProfilePoint {
    int32_t status;               // a PclRecordStatus
    int32_t parameter;            // 0-based index of the profiled parameter
    int32_t level;                // -1 for a profile point, else the level index of the limit
    double value;                 // profile point: the fixed value; limit: its alpha
    double objective;             // scaled objective (limit: its threshold); missing in a placeholder
};
inline constexpr int64_t kPclRecordHead = 28;

// State of one confidence-limit computation, in the driver's frame for the duration of
// the call; reached through PclOptions.state by every routine that holds the problem.
struct PclState {
    // --- the base problem, copied on entry to the computation
    NlpProblem *saved_problem;    // its callbacks and form serve every base evaluation
    PclOptions *options;
    NlpEvalFn technique_fn;       // runs the technique in NlpProblem.technique
    const double *alpha;          // the options' levels (the default four when not given)
    // --- the re-posed system's callbacks, put back after each base evaluation
    NlpEvalFn objective_fn;
    NlpEvalFn gradient_fn;
    NlpEvalFn hessian_fn;
    NlpHookFn hook_fn;
    // --- the whole call
    int technique;                // technique of the refining re-optimisations: 13, 8 or 10
    int fd_code, fd_flag;         // their finite-difference code and residual-save flag
    int had_bounds;               // the problem had bounds on entry
    int nx;                       // n, or n + 1 with nonlinear constraints
    int n_list;                   // parameters profiled
    int64_t record_size;          // bytes of one record, 28 + 8n
    PclLevels lv;                 // the levels, their flags and counts
    int *status_copy;             // [n] status on entry (zeros without bounds)
    double f_scaled;              // objective at the estimate times obj_scale
    double u;                     // factor of the chi-square quantiles
    double t99, t_stop;           // thresholds at 0.99 and twice that distance
    const double *se;             // standard errors for the starting values, or null
    double *xhat;                 // [3 nx] the estimate, then inside and outside points
    double *record_x;             // [n] buffer of one record's point
    double *planned;              // [n_levels] planned starting values of a side
    double *vec;                  // [2 nx] vectors handed to the output callback
    int bound_counts[2], n_eq, n_con;   // constraint counts kept with nonlinear constraints
    // --- the side being processed
    int side;                     // 1 lower side, 0 upper side
    int param;                    // parameter k
    int param_ordinal;            // its position in the processing order
    int obj_calls, grad_calls, hess_calls;   // cleared before each re-optimisation
    int *block_start;             // [2 n_list] first record of each (parameter, side) block
    int *block_points;            // [2 n_list] profile points of each block
    int *point_record;            // [3 (n_alpha + 15)] record of each position along the profile
    double *point_values;         // [3 (n_alpha + 15)] parameter value of each position
    double *point_fvals;          // [3 (n_alpha + 15)] scaled objective of each position
    double target;                // threshold of the level being searched
    // --- work memory of the refining re-optimisations
    double *grad_buffer;          // [2 nx] base gradient, then the residuals
    double *inner_hessian;        // packed nx
    double *orig_hessian;         // packed nx: the base Hessian
    double *column;               // [nx] one column of the system's Jacobian
    double *fd_buffer;            // [2 nx]
    double *hescal_buffer;        // [nx]
    double *reduced_buffer;       // [7 nx]
};

// True for the values the options treat as "not given": exponent field all ones.
bool pcl_is_missing(double v);

// Normalises the options for a problem of n parameters and the job's output callback
// and print flag. With the default set the four default levels are written into
// opt->alpha when the caller gave room (non-null).
void pcl_normalise_options(PclOptions *opt, const NlpJob *job, int n);

// Gap-halving insertion sorts used on the caller's arrays.
void pcl_sort_descending(double *a, int n);
void pcl_sort_ascending(int *a, int n);

// Builds the level list from the normalised options (sorting opt->alpha in place with
// the caller's settings). out->levels and out->flags need n_alpha + kPclExtraLevels entries.
void pcl_level_list(PclOptions *opt, PclLevels *out);

// Threshold of a significance level: f_scaled + u * chi-square quantile(1 - alpha; 1).
// Returns 0, or 1 when the quantile cannot be computed (*threshold untouched).
int pcl_threshold(double f_scaled, double u, double alpha, double *threshold);

// Planned starting values of one side (lower = 1 below the estimate, 0 above) for
// parameter estimate xhat with bounds lo, hi (+-1.7976931348623157e308 for none).
// se <= 0 or missing means no standard error. n_alpha_slots and range_factor as in the
// level list and options. Writes m = lv.n_levels values into s.
void pcl_start_values(const PclLevels &lv, int lower, double xhat, double se, double lo,
                      double hi, double range_factor, double *s);

// One re-optimisation of the limit search: the profile at parameter value v, with the
// current bracket (x_in, x_out) from which the whole start point is interpolated.
// Returns 0 with *f the scaled objective, kPclTechniqueUnusable (ends the whole search)
// or kPclLevelGivenUp.
constexpr int kPclLevelGivenUp = -1;
typedef int (*PclProfileFn)(void *ctx, double v, double x_in, double x_out, double *f);

// Refines a bracketed crossing of target by safeguarded secant steps. Inside point
// (x_in, f_in) lies below the target, outside point (x_out, f_out) at or above it.
// Returns 0 with *limit and *f_limit, 1 when the iteration bound was reached without
// convergence, 2 when the bracket is in the wrong order for the side, or the negative
// code of a failed re-optimisation.
int pcl_secant_limit(PclProfileFn fn, void *ctx, int lower, double target, double x_in,
                     double f_in, double x_out, double f_out, double *limit, double *f_limit);

// Position j of the first stored point at or above target whose predecessor (the
// estimate's f_hat for j = 0) lies at or below it, skipping missing values; -1 when none.
int pcl_bracket(double target, double f_hat, const double *F, int t);

// Finds the limit of one side from stored profile points v[0..t-1], F[0..t-1] in profile
// order (nearest the estimate first): brackets the first crossing after the estimate
// (xhat, f_hat) and refines it. Returns as pcl_secant_limit, or 3 when no stored point
// reaches the target (nothing bracketed).
int pcl_side_limit(PclProfileFn fn, void *ctx, int lower, double target, double xhat,
                   double f_hat, const double *v, const double *F, int t, double *limit,
                   double *f_limit);

// Profile-likelihood limit driver, called by the run entry after a successful technique
// when the job asks for confidence limits. technique_fn runs the technique in
// NlpProblem.technique (the run entry's dispatch) for every re-optimisation. Leaves the
// problem record as it found it. 0 limits produced (or nothing to do); 1 Wald limits
// only but no standard errors; -1 bad objective scale or no work memory; -2 no
// chi-square quantile, or the technique cannot re-optimise at a fixed value.
int nlp_pcl(NlpProblem *p, NlpEvalFn technique_fn);

// The confidence limits as the table "WaldLimits" (mode 1) or "WaldPLLimits" (mode 2,
// profile limits read back from the profile-point file). Returns the status of the last
// output request (negative: reported, the table left unfinished).
int nlp_pcl_limit_tables(NlpProblem *p, int mode);
// The limits, the estimate and the stored profile points handed to the job's output
// callback: mode 1 Wald vectors only, mode 2 Wald and profile-likelihood vectors.
void nlp_pcl_output_limits(NlpProblem *p, int mode);
// Solves the limits of one side that the search on stored points left open, directly as
// the re-posed least-squares system; writes them into their limit records.
int nlp_pcl_refine(NlpProblem *p);

// One optimisation of the problem as posed, optionally with parameter k fixed at v
// (status 2, both bounds and x[k] set to v; left so afterwards). Brings the point back
// into the feasible region first, then runs the technique in p->technique.
// Returns the technique's result (>= 0) or one of these.
enum PclOptimizeResult : int {
    kPclNoFeasibleStart = -1,
    kPclTechniqueUnusable = -2,   // the technique cannot be run here: the profile stops
    kPclTechniqueFailed = -3,
};
int nlp_pcl_optimize_fixed(NlpProblem *p, int fix, int k, double v);

// Callbacks of the re-posed system r_j = g_j (j != k), r_k = F - target / obj_scale,
// objective 0.5 |r|^2; its gradient J'r and crossproduct J'J with J the system's
// Jacobian (row k the gradient of F, the other rows those of its Hessian). The state is
// p->job->pcl_options->state.
enum PclCallbackResult : int {
    kPclCallbackDone = 0,
    kPclCallLimit = -1,             // MAXFUNC calls of the objective spent
    kPclDerivativesFailed = -3,     // a derivative of the base problem failed
    kPclObjectiveFailed = -3,       // the base objective failed
    kPclGradientFailed = -4,        // the base gradient failed
};
int nlp_pcl_objective(NlpProblem *p);
int nlp_pcl_gradient(NlpProblem *p);
int nlp_pcl_hessian(NlpProblem *p);

// Euclidean norm of v[0..n-1] scaled against overflow; saturates at the largest double.
double pcl_scaled_norm(const double *v, int n);
