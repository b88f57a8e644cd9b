// The optimizer problem record NlpProblem and its extension NlpJob: sizes, options,
// work vectors, working set, callbacks, counters and output handles of one optimisation,
// with the technique and termination codes. First argument of nearly every nlp_ routine.
#pragma once

#include <cstdint>
#include <cstring>

#include "module/module.h"

struct NlpProblem;
struct NlpJob;

// An option or value field that holds "not given" or no number: its exponent bits are all
// ones (the missing value, any NaN, an infinity). Options keep the missing value until the
// option check supplies their defaults.
inline bool nlp_is_missing_or_inf(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return ((u >> 52) & 0x7FF) == 0x7FF;
}
// The optimizer's thresholds near underflow, kNlpTinyE = 2.2250738585072014e-E: the smallest
// normal double (kNumMinNormal, which the e-308 literal is exactly) times 10^(308 - E). Each
// is the decimal literal the routines were tuned with, not a product of machine constants
// (which would round differently); every optimizer folder and the linear algebra use these.
inline constexpr double kNlpTiny300 = 2.2250738585072014e-300;
inline constexpr double kNlpTiny303 = 2.2250738585072014e-303;
// The floor of LCEPS (feas_tol), and of the optimizer's relative tests.
inline constexpr double kNlpTiny304 = 2.2250738585072014e-304;
inline constexpr double kNlpTiny305 = 2.2250738585072014e-305;
// The tolerance that replaces anything below the smallest normal double.
inline constexpr double kNlpTiny306 = 2.2250738585072014e-306;
// Below this a norm or pivot counts as zero.
inline constexpr double kNlpTiny307 = 2.2250738585072014e-307;
// About the square root of the smallest normal double, as the decimal literal the routines
// were tuned with: a square that would underflow, a pivot or step too small to divide by.
inline constexpr double kNlpSqrtTiny = 1.491668147e-154;
// The value an objective callback gives at a point it cannot evaluate (the largest double
// below 2^256): a very poor point to the techniques, a failed evaluation to a difference.
inline constexpr double kNlpFailValue = 1.1579208923731618e77;
// GCONV's default: also the share of the objective's size below which the decrease the
// Hessian at a result still promises is immaterial, whatever GCONV a run was given.
inline constexpr double kNlpDefaultGconv = 1e-8;

// Callbacks take the record first; 0 is success.
typedef int (*NlpEvalFn)(NlpProblem *p);
typedef int (*NlpHookFn)(NlpProblem *p, int event);
typedef int (*NlpRowFn)(NlpProblem *p, int k, double *row);
typedef int (*NlpUpdateFn)(NlpProblem *p, ...);
typedef int (*NlpFlagFn)(NlpProblem *p, int flag);

// A parameter or residual name: 16-bit length (at most 32), 32 blank-padded characters.
struct NlpName {
    int16_t len;
    char text[32];
};
static_assert(sizeof(NlpName) == 34, "names are 34-byte entries");

// Technique codes (NlpProblem.technique); TECHNIQUE= stores them directly.
enum NlpTechnique {
    kNlpNone = 1,
    kNlpTrureg = 2,
    kNlpNewrap = 3,
    kNlpNrridg = 4,
    kNlpNrlins = 5,
    kNlpOldrap = 6,      // no technique; result 0
    kNlpGaunew = 7,
    kNlpLevmar = 8,
    kNlpDbldog = 9,
    kNlpQuanew10 = 10,   // QUANEW updating the inverse (BFGS, DFP)
    kNlpQuanew = 11,     // QUANEW updating a factor (DBFGS, DDFP; DUQUAN); the default
    kNlpHyquan = 12,
    kNlpCongra = 13,
    kNlpNmsimp = 14,
    kNlpNmsim2 = 15,
    kNlpQuadas = 16,
    kNlpQuadForm = 20,   // quadratic form, no technique; forces has_bounds
    kNlpVmcwd = 21,
};

// Techniques that keep the null-space basis Z of the working set even while no general
// constraint is active; the reduced-space kernels and the working set read Z by this rule.
inline bool nlp_keeps_null_basis(int technique) {
    return technique == kNlpDbldog || technique == kNlpQuanew10 || technique == kNlpQuanew ||
           technique == kNlpHyquan || technique == kNlpQuadas;
}

// Termination codes: result of a technique, of the iteration hook and of nlp_run.
enum NlpTermination {
    kNlpTermNoCriterion = 0,
    kNlpTermAbsconv = 1,
    kNlpTermAbsfconv = 2,
    kNlpTermAbsgconv = 3,
    kNlpTermAbsxconv = 4,
    kNlpTermFconv = 5,
    kNlpTermGconv = 6,
    kNlpTermXconv = 7,
    kNlpTermFconv2 = 8,
    kNlpTermGconv2 = 9,
    kNlpTermAllFixed = 10,       // all parameters fixed or at active constraints
    kNlpTermRestart = 100,       // hook result only, never final
    // 101..109: criterion code-100 met without its run of successive iterations;
    // other positive values: a stop requested by a hook.
    kNlpTermStartValues = -1,    // start evaluation failed: objective or constraint values
    kNlpTermStartDerivs = -2,    // start evaluation failed: derivatives or a derivative check
    kNlpTermFinalValues = -3,    // an evaluation of values failed during the run or at the result
    kNlpTermFinalDerivs = -4,    // an evaluation of derivatives failed during the run or at the result
    kNlpTermNoDecrease = -5,     // the technique found no point that lowers f (or f rose)
    kNlpTermNoProgress = -6,     // no further progress (NRRIDG, QUANEW: also no feasible point
                                 //     found again after a step left the feasible region)
    kNlpTermStepTooSmall = -7,   // the step became too small
    kNlpTermMaxIter = -8,        // MAXITER or MAXFUNC (also when not positive)
    kNlpTermMaxTime = -9,        // MAXTIME (also when not positive)
    kNlpTermInfeasible = -10,    // no feasible starting point
    kNlpTermNotAvailable = -11,  // a technique this build does not have
};
// A criterion met without its run of successive iterations: this plus the criterion.
constexpr int kNlpTermUnsustainedBase = 100;
inline int nlp_term_unsustained(int criterion) { return kNlpTermUnsustainedBase + criterion; }

// What FDINT computes intervals for (NlpProblem.fdint): nothing, the objective (OBJ), the
// nonlinear constraints (CON) or both (ALL).
enum NlpFdint { kNlpFdintNone = 0, kNlpFdintObjective = 1, kNlpFdintConstraints = 2, kNlpFdintAll = 3 };

// The finite-difference code (NlpProblem.fd_code) packs one decimal digit per kind of
// derivative: 0 analytic, 1 forward, 2 central (the units digit also 3: FD given without a
// value; the thousands digit also 3 and 4: forward and central differences of gradients
// rather than of values). nlp_fd_digit reads the digit of one kind.
enum NlpFdKind {
    kNlpFdGradient = 0,      // units: the gradient
    kNlpFdJacobian = 1,      // tens: the least-squares Jacobian
    kNlpFdCrossproduct = 2,  // hundreds: the crossproduct J'J
    kNlpFdHessian = 3,       // thousands: the Hessian
    kNlpFdNlcJacobian = 4,   // ten-thousands: the Jacobian of the nonlinear constraints
};
inline int nlp_fd_digit(int code, NlpFdKind kind) {
    int place = 1;
    for (int k = 0; k < kind; ++k) place *= 10;
    return (code / place) % 10;
}

// Where a parameter stands (NlpProblem.status): free, held at its lower or upper bound,
// or fixed (equal bounds).
enum NlpBoundStatus { kNlpBoundFree = 0, kNlpBoundLower = 1, kNlpBoundUpper = -1, kNlpBoundFixed = 2 };

// Storage of NlpProblem.hessian (hess_storage), also the form argument of the kernels that
// take a Hessian.
enum NlpHessStorage { kNlpHessPacked = 0, kNlpHessSparse = 1, kNlpHessDiagonal = 2 };

// Working sets of the constraints (NlpProblem.conset_mode): none, the dense working set of
// nlp/constraints, or the second (range-space) one of nlp/constraints.
enum NlpConsetMode { kNlpConsetNone = 0, kNlpConsetDense = 1, kNlpConsetRange = 2 };

// Evaluation phases (NlpProblem.phase): what the next callbacks evaluate for. The
// callbacks read the value; the finite-difference routines restore the caller's phase.
inline constexpr double kNlpPhaseFinal = -1.0;            // the result, evaluated again
inline constexpr double kNlpPhaseStart = 2.0;             // the start point
inline constexpr double kNlpPhaseGradientTest = 3.0;      // the detailed gradient test (left set)
inline constexpr double kNlpPhaseRunning = 4.0;           // the iterations
inline constexpr double kNlpPhaseChecks = 6.0;            // post-convergence checks
inline constexpr double kNlpPhaseFdValues = 7.0;          // differences of values: gradient, Jacobian
inline constexpr double kNlpPhaseFdHessianValues = 8.0;   // Hessian from values
inline constexpr double kNlpPhaseFdHessianGradients = 9.0;// Hessian from gradients
inline constexpr double kNlpPhaseIntervals = 10.0;        // FDINT, second-order constraint terms
inline constexpr double kNlpPhaseFdConstraints = 11.0;    // Jacobian of the nonlinear constraints

// Requests stored in NlpProblem.eval_what before a callback.
enum NlpEvalRequest { kNlpEvalValue = 1, kNlpEvalGradient = 2, kNlpEvalHessian = 3 };

// Events a technique passes to the iteration hook besides its failure codes.
// kNlpEventNewtonMove: the Newton check at a met criterion moved the point (an iteration of
// its own, with its row in the iteration history); the hook tests nothing at it.
// kNlpEventLimits: a line search found MAXFUNC= or MAXTIME= spent and the technique stops at
// x0 without evaluating it again; no row, and the hook answers with the limit.
enum NlpHookEvent { kNlpEventLimits = 0, kNlpEventIteration = 1, kNlpEventNewtonMove = 3, kNlpEventStart = 10 };

// Arrays are owned by the record's pool; "[k]" in a comment gives the length.
// Options the user did not give hold the host's missing value until the check.
struct NlpProblem {
    // --- sizes and problem form
    int n;                        // number of parameters (owner)
    int packed_len;               // n(n+1)/2 (alloc; the check refuses a record where it differs)
    int m;                        // residual functions of a least-squares problem (owner)
    double print_level;           // 0..4 from the NlpJob print flags; 0 = the library writes no tables
    int maximize;                 // nonzero: f holds the negated objective; tables show the user's sign
    int quadratic;                // quadratic objective (QUADAS problems)
    int least_squares;            // least-squares problem with m residual functions
    int form_flags[2];            // two further problem-form flags
    int plain_objective;          // nonzero: the objective callback delivers f only (not the terms)

    // --- technique and its variants
    int technique;                // technique code; 0 or negative = choose by default
    int version;                  // VERSION 1..3 (default 2)
    int update;                   // decoded update code 1..4 (0 = none)
    int hescal;                   // HESCAL 0..3 (options store value + 1, the check corrects)
    int inhess_flag;              // INHESSIAN without a value: initial Hessian at the start point
    double inhessian;             // INHESSIAN value (missing = not given)
    double restart;               // RESTART (CONGRA 0, LEVMAR 60, else 2147483647)

    // --- constraints
    int has_bounds;               // bounds present
    int has_linear;               // general linear constraints present
    int has_nonlinear;            // nonlinear constraints present
    int n_eq_extra;               // further equality count added into n_eq; never set
    int n_lin;                    // linear constraints, equalities first
    int n_lin_eq;                 // linear equalities
    int n_nlc;                    // nonlinear constraints, equalities first
    int n_nlc_eq;                 // nonlinear equalities
    int n_eq;                     // n_eq_extra + n_lin_eq
    int n_con;                    // n_eq + n_lin
    double feas_tol;              // LCEPS (default 1e-8); effective tolerance feas_tol * 10^tol_exp
    double lin_sing_tol;          // LCSINGULAR (default 1e-8, clamped to [0, 0.1])
    double release_tol;           // LCDEACT (missing = derived by the working-set routines)
    void *factor_file;            // utility stream of the second active-set implementation's factors

    // --- steps, line search and derivatives
    int line_search;              // LINESEARCH 1..8; 0 = none
    double instep;                // INSTEP (default 1; 0.5 for NMSIMP with nonlinear constraints)
    double max_step;              // MAXSTEP (default the largest finite double)
    double damp_step;             // DAMPSTEP (missing = none; NEWRAP default 4.0)
    double ls_precision;          // LSPRECISION
    int max_step_iters;           // MAXSTEP's [n] (2147483647 when not given)
    double hess_sing_tol;         // SINGHESS pivot tolerance of the Hessian factorisations (1e-8)
    double optcheck_radius;       // OPTCHECK radius (missing = off; bare option 0.1)
    double step_warn;             // step length from which a warning is printed (1e20)
    int grad_check;               // GRADCHECK 0 none, 1 fast, 2 detail
    int deriv_level;              // 0 none, 1 gradient, 2 Jacobian, 3 crossproduct, 4 Hessian
    int fd_code;                  // finite-difference code by decimal digit (nlp_fd_digit); 0 = analytic
    int fd_hessian;               // FDHESSIAN kind: 1 forward, 2 central, 3 without a value
    int skip_residual_save;       // 1: finite differences need not save the residuals
    double fd_switch;             // forward-to-central switch factor (100; -1 never)
    int fdint;                    // FDINT, an NlpFdint
    double fdigits;               // FDIGITS (12.653559774527022, within [1, 31.307119549054043])
    double cdigits;               // constraint digits (15.653559774527022, same clamp)
    int hess_storage;             // NlpHessStorage: 0 dense packed, 1 row-indexed sparse, 2 diagonal (DIAHES)
    int release_mode;             // flag NRRIDG hands to nlp_release_constraint
    void *row_stream;             // work stream of stored rows (Jacobian)
    void *hessian_stream;         // stored copy of a quadratic problem's linear term and Hessian
    int no_hessian_restore;       // nonzero: the second QUADAS driver works with the Hessian and
                                  //     linear term in memory and never reads the stored copy back
    int reeval_f;                 // re-evaluate f before a constraint Jacobian when needed
    int eval_what;                // next callback computes: 1 value, 2 gradient, 3 Hessian

    // --- limits and termination criteria (missing until the check supplies defaults)
    double max_time;              // MAXTIME, seconds
    int min_iter;                 // MINITER (-1 when not given)
    double max_iter;              // MAXITER
    double aux_limit;             // MAXITER's [n]: sub-problem iteration limit (20)
    double max_func;              // MAXFUNC
    double absconv;               // ABSCONV, in the user's sign
    double absfconv;              // ABSFCONV
    double fconv;                 // FCONV
    double fconv2;                // FCONV2
    double absxconv;              // ABSXCONV
    double xconv;                 // XCONV
    double absgconv;              // ABSGCONV
    double gconv;                 // GCONV
    double noisy_objective;       // nonzero: f comes out of inner searches (nested levels that are not
                                  //     normal), whose noise at the result the end of a run measures
    double gconv2;                // GCONV2
    double fsize;                 // FSIZE
    double xsize;                 // XSIZE
    int *crit_runs;               // [20]: entry k-1 the [n] of criterion k; entry k+9 its current run
    int criteria_given;           // bit k set: the caller gave criterion k (an NlpTermination code)
                                  //     itself, where it ends the run as it stands

    // --- work vectors
    int *pivot_order;             // [n] pivot order of factor storage modes 4 and 5: entry i is the
                                  //     problem-order index of the variable at factor position i
    int *int_work;                // [n] integer work list (second half of the pivot_order block)
    NlpName *param_names;         // [n] parameter names
    NlpName *residual_names;      // [m] residual-function names
    int max_name_len;             // longest parameter name
    int max_residual_name_len;    // longest residual-function name
    double *vector_block;         // block carved into x0, gradient, step_vec, direction, work
    double *x;                    // [n] current point (the owner's vector)
    double *x0;                   // [n] point at the start of the current step
    double *gradient;             // [n] gradient at x
    double *step_vec;             // [n] third vector of the block: the gradient at x0 (copied before
                                  //     each line search); NRRIDG's right-hand side r
    double *direction;            // [n] search direction
    double *residuals;            // [m] residual values
    double *work;                 // [n] work vector
    double *tech_work;            // [max(7n, technique need)] technique work array; NRRIDG keeps its
                                  //     tridiagonal blocks of n doubles here (6n)
    double *residual_work;        // [m] (3m for GAUNEW and HYQUAN)
    double *hessian;              // [n(n+1)/2] packed Hessian or crossproduct (storage hess_storage)
    double *hessian2;             // [n(n+1)/2] second packed matrix
    double *jacobian;             // [m*n] least-squares Jacobian
    double *hescal_d;             // [n] HESCAL scaling vector
    double *qn_vector;            // [n] vector of QUANEW code 10 and QUADAS
    uint8_t *fd_marks;            // [2n] finite-difference marks
    double *fd_work;              // [max(2m, m+n)] finite-difference work
    double *fd_steps;             // [2n] second-derivative differences
    double *fd_scale;             // [n] each parameter's own scale for difference steps: 1/sqrt(h_ii) of
                                  //     the last Hessian that measured it (0 = not yet; null = none kept)
    double fd_scale_f;            // the largest |f| where a difference of values set a scale in fd_scale
                                  //     for its rounding since they were last forgotten (0 = none set so)
    double *data_scale;           // [n] each parameter's size as the data put it (a variance: the
                                  //     response's variance), 0 where they say nothing; null = none
    double *cov_vector;           // [n] per-parameter vector of the covariance step
    int *status;                  // [n] an NlpBoundStatus per parameter
    double *lower;                // [n] lower bounds; -1.7976931348623157e308 = none
    double *upper;                // [n] upper bounds; +1.7976931348623157e308 = none
    int *free_index;              // [n] free variables first (n - n_active_bounds of them)
    int *working_set;             // [max(n, n_con)] active general constraints (nonlinear k as k + n_lin)
    int *working_set_saved;       // [max(n, n_con)] saved copy
    int *nlc_index;               // [max(n, n_con)] third index list (nonlinear constraints)
    double *lin_rows;             // [n_lin*n] linear-constraint rows
    double *lin_rhs;              // [n_lin] right-hand sides (a'x = b equalities, a'x >= b inequalities)
    double *reduced_hessian;      // [n(n+1)/2] packed reduced Hessian of the null-space form
    double *proj_gradient;        // projected gradient
    double *multipliers;          // first-order Lagrange-multiplier estimates
    double *row_buffer;           // one general-constraint row from lincon_row_fn
    double *multipliers2;         // second-order Lagrange-multiplier estimates
    double *null_basis;           // [n*n] null-space basis Z, row stride n; row j belongs to free_index[j]
    double *active_factor;        // packed lower factor of the active rows; each row diagonal first,
                                  //     then its other entries in descending column order
    double *range_vectors;        // [4n] second working set: transformed gradient u, range coefficients c
                                  //     (the multipliers' right-hand sides, entries n .. n+n_active-1),
                                  //     projected direction d, bound gradient terms by variable
    uint8_t *nlc_marks;           // [10 * n_nlc] constraint marks
    double *nlc_values;           // [n_nlc] nonlinear constraint values
    double *nlc_jacobian;         // [n*n_nlc] their Jacobian
    double *nlc_vector;           // [n] QUANEW code 10 with nonlinear constraints
    uint8_t matrix_flags[3];      // 1 = hessian, reduced_hessian, hessian2 allocated

    // sparse Hessian storage (row-indexed; the procedure never selects it)
    int *sparse_index;            // index array of the sparse Hessian
    int *sparse_factor_index;     // index array of the sparse factor's pattern
    int *sparse_perm;             // [n] factor position of each variable
    int *sparse_map;              // [n] variable map of the bounds case (negative = excluded)
    int *sparse_perm_map;         // [n] the same map in factor order

    // --- callbacks
    NlpEvalFn objective_fn;       // objective at x into f; counts func_calls
    NlpEvalFn gradient_fn;        // gradient at x; counts grad_calls
    NlpEvalFn jacobian_fn;        // least-squares Jacobian (m rows of n)
    NlpEvalFn hessian_fn;         // packed Hessian at x; counts hess_calls
    NlpEvalFn nlc_fn;             // nonlinear constraint values
    NlpEvalFn nlc_jacobian_fn;    // their Jacobian
    NlpHookFn user_hook;          // optional; called first by the library's hook
    NlpHookFn iteration_hook;     // 0 go on, 100 restart, other = stop with that code
    NlpRowFn lincon_row_fn;       // n coefficients of linear constraint k into row
    NlpUpdateFn update_fn;        // quasi-Newton update routine
    NlpEvalFn line_search_fn;     // line-search routine chosen by line_search

    // --- counters and running state
    double eval_failed;           // nonzero marks a failed evaluation or sub-problem
    double iteration;             // iteration count
    double last_iterate;          // iteration count of the last iterate the hook was told of (the
                                  //     start, an iteration's end, a Newton move); -1 before the first
    double phase;                 // evaluation phase (kNlpPhaseStart ...)
    int last_code;                // result of the last run
    int tol_exp;                  // exponent k of the feasibility tolerance factor 10^k
    int iter_msg_level;           // 1..3 from the host option "-nlpitermsg"
    int conset_mode;              // NlpConsetMode: 1 working set kept; 0 none; 2 second implementation
                                  //     (stored by a caller that wants it)
    int ws_init_mode;             // nonzero: working set at the solution initialised with mode 2
    int func_calls;
    int grad_calls;
    int hess_calls;
    int nlc_jac_calls;
    int updates;                  // quasi-Newton updates applied
    int line_searches;            // line-search calls
    int iter_since_restart;       // accepted iterations since the last (re)start
    int restarts;
    int iter_flag;                // per-iteration status flag of the iteration history: set when the
                                  //     last factorisation met non-positive curvature or the last
                                  //     update was skipped (NRRIDG: count of tiny tridiagonal pivots)
    int n_active_nlc;             // active nonlinear constraints
    int n_active;                 // active general constraints
    int n_active_bounds;          // active bounds and fixed parameters
    int ws_changes;               // working-set changes in the current iteration
    int last_released;            // index + 1 of the constraint released last (0 = none)
    int newton_moves;             // moves of the run's Newton check at a met criterion
    int newton_code;              // the criterion met where it last moved the point
    int newton_matrix;            // a move left the check's Hessian in hessian for the technique's restart
    uint64_t newton_stay_point;   // the point (nlp_point_key) the check last left as it was after
                                  //     finding the Newton step's fall immaterial (0: none)
    uint64_t newton_short_point;  // the point where the check last found the Newton step's promise
                                  //     above its bar and could not move: its moves spent, or no
                                  //     iteration left for one (0: none)
    double newton_mid_q;          // g'H^-1g where the check moved the point halfway to its limit (where
                                  //     the moves end without converging, the last one: the stop quotes it)
    double qn_promise;            // QUANEW: what its model promised at the start of the last iteration
                                  //     (half its direction measure; 0 where none is known)
    NlpEvalFn newton_objective;   // the run's own objective: an auxiliary search on the record has another
    int unbounded_param;          // index + 1 of a parameter found growing without bound (0: none)
    double unbounded_fall;        // how far the objective falls from the point toward its limit
    double f;                     // current objective value (minimisation sense)
    double prev_f;                // value before the last step
    double max_proj_grad;         // largest projected-gradient component
    double scaled_grad_measure;   // largest |pg_i| / sqrt(|f h_ii|) over positive reduced h_ii
                                  //     (GCONV of CONGRA, GCONV2 of least squares)
    double max_lag_grad;          // largest projected Lagrangian-gradient component
    double lm_gconv_measure;      // LEVMAR's own GCONV measure
    double dir_measure;           // decrease the technique's model predicts for its last step: minus
                                  //     the directional derivative (line-search techniques), -g'd/2
                                  //     (NRRIDG); the simplex techniques keep their progress measure
    double ridge;                 // ridge added to the Newton or quasi-Newton matrix
    double lambda;                // Marquardt or dogleg lambda
    double trust_radius;          // trust-region radius
    double step_stat1;            // trust-region and dogleg step statistics
    double step_stat2;
    double radius;                // ratio of actual to predicted decrease of the last accepted step
                                  //     (NRRIDG, LEVMAR); the simplex radius
    double elapsed;               // clock at the start of the run, then the elapsed seconds
    double f_decrease;            // decrease of f over the last iteration
    double step;                  // current step length
    double max_feasible_step;     // largest step before a bound or constraint blocks
    double lagrangian;            // Lagrangian value
    double merit;                 // merit-function value of the constrained techniques
    double nlc_stat;              // statistic of QUANEW with nonlinear constraints
    double max_violation;         // largest constraint violation
    double result_gHg;            // g'H^-1g at the result with the Hessian of the final derivatives
                                  //     (nlp_result_relative_gradient); missing: not formed there;
                                  //     kNlpResultNotDefinite: that Hessian is not positive definite
    int side_flag;                // side of the confidence limits handed to the job's output callback
    double *ls_reduced_dir;       // reduced direction the line searches use for slopes
    void *owner;                  // the owning ProcContext
    void *technique_record;       // private record of the running technique
    NlpJob *job;                  // extension record (may be null)
    void *output;                 // output object of the library's tables
    void *history_object;         // handle of the last template request of the history table,
                                  //     published when the table closes
    void *history_table;          // open iteration-history table (null = none)
    // Row buffer of the library's iteration history; the table's columns point here.
    int hist_iter;                // iteration as an int
    int hist_active;              // active bounds and constraints
    double hist_f;                // objective in the user's sign
    double hist_df;               // decrease of the objective
    double hist_gmax;             // largest gradient component
    double hist_pred;             // predicted decrease (sign by technique)
    OutputTextCell hist_flag1;    // the two one-character flags
    OutputTextCell hist_flag2;
    int iteration_count;          // kept by the procedure's iteration-table writer (-1 before the first)
    double row_objective;         // last history row of the procedure: objective in the user's sign,
    double row_change;            //     objective change,
    double row_gradient;          //     gradient measure,
    double row_slope;             //     direction measure

    // --- working set of bounds and linear constraints (added by nlp/constraints)
    int n_dependent;              // general constraints parked as dependent behind the active ones
    int n_dependent_bounds;       // parameters flagged at a bound whose bound was dependent: still free
    double *rotations;            // [2n] plane rotations of the last update: cosines, then sines

    // --- how the constraint tables show the nonlinear constraints (caller; all optional)
    const char *nlc_names;        // n_nlc blank-padded names of nlc_name_width characters; null = none
    int nlc_name_width;           // 0 = no names
    const double *nlc_offset;     // [n_nlc] constant of each constraint's shown value; with nlc_sign
    const int16_t *nlc_sign;      // [n_nlc] negative: the value is offset - c, else offset + c

    // --- second (range-space) working set and its QUADAS driver (caller allocates; version 1)
    double *basis_column;         // [n] one range column on its way to and from factor_file
    double *hessian_factor;       // Cholesky factor of the Hessian in free_index order: packed lower
                                  //     n(n+1)/2 (storage 0), n square roots (2), sparse factor values (1)
    int has_linear_term;          // a quadratic objective's linear term is present
    double *linear_term;          // [n] its values
    double const_term;            // constant term of a quadratic objective
    int restart_iter;             // iterations since the last (re)start of the QUADAS driver
    double slope;                 // minus half the directional derivative of the last direction
};

// Extension record, zero-filled at allocation.
struct NlpJob {
    void *pcl_options;            // PclOptions of the profile-likelihood limits (null = none)
    int cov_type;                 // COVARIANCE 1..6 (M, H, J, B, E, U; 0 = default)
    double sigsq;                 // SIGSQ (missing when not given)
    char vardef[8];               // VARDEF word, blank padded
    double asingular;             // ASINGULAR (0 -> 1.491668147e-154)
    double msingular;             // MSINGULAR (0 -> 1e-12)
    double vsingular;             // VSINGULAR (0 -> 1e-8)
    double covsing;               // COVSING (missing when not given)
    int g4;                       // G4 (0 -> 60)
    double n_params;              // n as a double
    double cfactor;               // CFACTOR (missing when not given)
    double *nobs_block;           // first double: observations behind the problem
    uint8_t pnone, pall, pshort, psummary, phistory, pinit;   // print flags
    uint8_t pstart_arg;           // last argument of the result-table routine
    uint8_t phessian;             // PHESSIAN
    uint8_t want_cov;             // covariance of the estimates wanted
    uint8_t pcov, noeignum, peigval;
    uint8_t noprint;              // no printed output at all: no tables and no log notes of the run
    uint8_t result_notes_later;   // the caller issues the notes on the result (nlp_result_notes)
                                  //     itself, once it has the Hessian of its covariance
    uint8_t result_tables_later;  // the caller writes the result tables (nlp_result_tables) once it
                                  //     has put its matrices in the work stream
    uint8_t gradient_differenced; // the caller differences the values for the gradient, beyond the
                                  //     kinds of fd_code: the tables show it as fd_code 1 does
    int result_tables_level;      // what a run left for nlp_result_tables: -1 nothing, else the
                                  //     level of the estimates (0 none); with result_matrices_due
    uint8_t result_matrices_due;  //     the matrix tables at the solution
    int diag_storage[2];          // both 2 with DIAHES
    int deriv_kind;               // 1 with second derivatives (deriv_level 4), else 4
    int cov_needed;               // want_cov or pcov
    void *util_stream;            // utility stream of the optimisation
    NlpEvalFn saved_objective_fn; // copies of the callbacks, used by the run entry in preference
    NlpEvalFn saved_gradient_fn;
    NlpEvalFn saved_hessian_fn;
    NlpEvalFn saved_nlc_fn;
    NlpEvalFn saved_nlc_jacobian_fn;
    NlpFlagFn final_derivs_fn;    // derivatives and matrices at the solution
    NlpFlagFn matrix_tables_fn;   // matrix tables
    void *output_fn;              // output callback of the profile-limit routine

    // The Hessian at the result (nlp_result_hessian), kept where the caller gives it room, so
    // that the Newton check, the judgement and the covariance take one Hessian at a point
    // that did not move.
    NlpEvalFn result_hessian_fn;  // the Hessian the covariance takes at x, into p->hessian (its
                                  //     kind and digits); null: the problem's own
    double *result_point;         // [n] the point it was taken at (null: none is kept)
    double *result_hessian;       // [n(n+1)/2] packed
    int result_kept;              // result_hessian holds the Hessian at result_point
    uint8_t result_hessian_again; // the caller's evaluations at the result differ after the run
                                  //     from the run's own: the covariance takes its Hessian
                                  //     anew there rather than the one the run's check kept
    uint8_t result_points_own;    // with result_hessian_again: the caller's evaluations since
                                  //     the run began followed from their points alone, as
                                  //     the covariance's do, and left nothing else behind: at
                                  //     a point the run's check evaluated, its values serve
    uint8_t result_modes_placed;  // set while the Newton check at a technique's failure takes
                                  //     the Hessian again with the caller's inner searches
                                  //     taken to their ends, as the covariance's are
    uint8_t hessian_of_exact_gradients;  // the run's Hessian is a difference of the caller's
                                  //     analytic gradients at a step nobody named (a kind set
                                  //     in fd_hessian all the same): its diagonal is as good
                                  //     a measure of the curvatures as an analytic one's
};
