// The procedure context: one record per run, zero-filled by the driver and filled
// by statement set-up; nearly every procedure routine takes it. Also the records that
// hang from it: RANDOM levels, parameter records, the PARMS data set and BOUNDS pairs.
#pragma once

#include <cstdint>

#include "module/module.h"
#include "nlp/nlp.h"

// Integration methods (ProcContext.method). METHOD= stores the first four (the grammar's
// codes of the procedure statement's Method slot); a discrete RANDOM level sets the last.
enum VtMethod {
    kVtMethodGauss = 0,      // adaptive or plain Gauss-Hermite quadrature
    kVtMethodFiro = 1,       // first-order approximation of the marginal likelihood
    kVtMethodHardy = 2,      // trapezoidal integration of one effect
    kVtMethodIsamp = 3,      // importance sampling
    kVtMethodDiscrete = 4,   // a discrete distribution: a sum over its support points
};

// Whether the method's objective fills the parameter gradient when asked (with one RANDOM
// level or none); the others leave the main optimisation to finite differences.
constexpr bool vt_method_has_gradient(int method) {
    return method == kVtMethodGauss || method == kVtMethodIsamp || method == kVtMethodDiscrete;
}

// The largest Gauss-Hermite rule whose weights double precision holds in full: from 729
// points on, the roots of the outermost weights (the first row of the eigenvectors) fall
// below the smallest normal double and lose their digits, and past about 760 they vanish,
// so that more points add only tail points without weight while the rule's work grows
// with the square of their number. Every rule the procedure builds keeps to it, whether
// QPOINTS= or the choice of the points sets its size.
inline constexpr int kVtGaussHermiteMaxPoints = 728;

// Whether the BY groups integrate with a Gauss-Hermite rule: normal RANDOM levels under
// METHOD=GAUSS. Importance sampling's points are draws, FIRO and HARDY take none, and a
// discrete level's support is its own rule.
inline bool vt_builds_gauss_hermite_rule(int method, int n_random) {
    return method == kVtMethodGauss && n_random > 0;
}

// How the mode searches of the optimizer's evaluations so far placed their modes
// (ProcContext.eb_search_trace; a threaded pass keeps the largest of its workers'): none
// ran; each followed from the parameters alone; some one followed from where an earlier
// evaluation left it, or stopped short of the covariance's placing (see vt_eb_step).
inline constexpr uint8_t kVtSearchNone = 0;
inline constexpr uint8_t kVtSearchOwn = 1;
inline constexpr uint8_t kVtSearchFromState = 2;

// The order code of a BY variable that DESCENDING precedes (ProcContext.by_descending).
inline constexpr int32_t kVtByDescending = 1;

// Where the data passes of a BY group read their observations (ProcContext.read_mode).
enum VtReadMode {
    kVtReadCache = 0,        // the observation cache filled when the group was read
    kVtReadDataSet = 1,      // the input data set, from the group's first observation
};

// Whether worker-thread evaluation is on and, when it is off, why (ProcContext.threads_state).
// Threads come on only from the option and, once off, stay off for the rest of the run.
enum VtThreadsState : uint8_t {
    kVtThreadsNotAsked = 0,       // no NTHREADS$, or 0
    kVtThreadsOn = 1,             // NTHREADS$ given, and nothing has switched them off since
    kVtThreadsOffNosortsub,       // NOSORTSUB keeps the data out of memory (message 651)
    kVtThreadsOffMethod,          // METHOD other than GAUSS (message 652)
    kVtThreadsOffEbiter,          // the block iteration of nested adaptive levels (a note)
    kVtThreadsOffCarriedValues,   // the program carries values between observations (a note)
    kVtThreadsOffFailed,          // the pool could not be set up (message 654)
    kVtThreadsOffNotCached,       // a BY group's observations could not be cached (message 653)
    kVtThreadsOffWorkerCopy,      // a worker's own copy of the context, which evaluates its share itself
};

// Distributions: of the MODEL statement (ProcContext.dist_code, normal to gamma) and of a
// RANDOM statement (RandomLevel.dist_kind, normal or discrete); the grammar's codes.
enum VtDist {
    kVtDistNormal = 0,
    kVtDistT = 1,
    kVtDistBinary = 2,
    kVtDistBinomial = 3,
    kVtDistPoisson = 4,
    kVtDistGeneral = 5,
    kVtDistNegbin = 6,
    kVtDistGamma = 7,
    kVtDistDiscrete = 8,
};

// FD= and FDHESSIAN= as given (ProcContext.fd_mode, fdhessian_mode); the optimizer problem's
// fd_code and fd_hessian use the same codes for the kinds they take.
enum VtFdMode {
    kVtFdNotGiven = 0,
    kVtFdForward = 1,        // FORWARD (the grammar's code)
    kVtFdCentral = 2,        // CENTRAL (the grammar's code)
    kVtFdOther = 3,          // given without a kind, or with a number
};

// What the gathering after a program run (vt_gather_derivatives) takes from it
// (ProcContext.gather_bits); the run's caller sets the bits it needs.
enum VtGatherBit {
    kVtGatherValue = 1,          // the log-likelihood, into obs_ll (alone: the quadrature's inner loop)
    kVtGatherGradient = 2,       // first derivatives: nolevel_gradient, or each level's gradient
    kVtGatherEffectHessian = 4,  // second derivatives by the effects, added to each level's inner Hessian
    kVtGatherMixed = 8,          // second derivatives by effects and parameters, into mixed_last
    kVtGatherThird = 16,         // third derivatives, summed into third_sum
    kVtGatherEffectsOnly = 32,   // with kVtGatherGradient: the effects' entries only (a run that computed no parameter derivatives)
};

struct SubjectRecord;
struct GradRecordDesc;
struct ProcContext;

// Bytes of ProcContext.by_label, its NUL included: BY values beyond it are left out.
inline constexpr int kVtByLabelSize = 160;

// The steps of a run, as the driver sequences them. The driver records its table in the
// context before the set-up, so that termination, which every layer may reach, can call
// the releases of the layers above it; tests point the driver at a table of their own.
struct ProcSteps {
    int (*parse_statements)(ProcContext *);
    int (*threads_setup)(ProcContext *);
    int (*specifications_table)(ProcContext *);
    int (*read_by_group)(ProcContext *);
    int (*initial_data_pass)(ProcContext *);
    int (*threads_partition)(ProcContext *);
    int (*start_tables)(ProcContext *);
    int (*optimize_external)(ProcContext *);
    int (*optimize)(ProcContext *);
    int (*threads_merge_output)(ProcContext *);
    int (*gradient_output)(ProcContext *);
    int (*contrast_statements)(ProcContext *);
    int (*estimate_statements)(ProcContext *);
    int (*predictions)(ProcContext *);
    int (*mcmc)(ProcContext *);
    int (*re_output_final_sort)(ProcContext *);
    // used by termination (through ProcContext.steps)
    void (*re_arrays_release)(ProcContext *);
    void (*threads_teardown)(ProcContext *);
};
struct VtEstimation;

// The most effects of a G whose fit may continue in its factor's coordinates.
inline constexpr int kVtGFactorMaxEffects = 16;

// One RANDOM statement: the effects, their covariance or support expressions, the
// subject variable, the output data sets and the work arrays sized at set-up. q effects,
// t = q(q+1)/2, n model parameters, c expressions, N observations of the BY group.
struct RandomLevel {
    uint8_t g_failed;                        // a covariance expression of G was not finite
    uint8_t df_given;                        // DF= given on this RANDOM statement
    uint8_t subject_ready;                   // per-subject set-up of the level done for the current subject
    uint8_t g_indefinite;                    // G has a variance below -SINGVAR or a negative eigenvalue
    uint8_t g_singular;                      // G positive semidefinite with a Cholesky pivot below SINGCHOL
    uint8_t g_singular_covariance;           // G singular with every variance positive: an effect a linear combination of the others
    uint8_t single_point;                    // the current subject is integrated with one point at its mode
    uint8_t *subject_end;                    // 1 = last observation of a subject (first half of a 2N-byte block)
    uint8_t *last_used_in_subject;           // 1 = last usable observation of a subject (second half of that block)
    uint8_t *zero_pivots;                    // 1 = Cholesky pivot of G dropped: what is left of its variance at most SINGCHOL times it (normal levels)
    uint8_t order_warned;                    // the unsorted-subject message (503/337 or 503/754) was given for this level
    uint8_t g_from_parameters;               // the means and G read the model parameters alone (no data, no assigned symbol)
    // The form without G^-1 also takes an effect whose factor pivot is small against its
    // data, while a run goes on in the coordinates of G's factor (proc/estimation).
    uint8_t pivot_form;
    // G written through expressions (some element not a parameter of its own, e.g. through
    // its Cholesky factor): the form without G^-1 takes a small factor pivot at every point.
    uint8_t g_through_exprs;
    uint8_t band_held;                       // the Hessian at the result takes each variance less band_base, and band_regular's by the regular form (see vt_g_hold_band)
    double *band_base;                       // q: a variance the result left inside its floor's band, else 0 (normal levels)
    uint8_t *band_regular;                   // q: 1 = a variance the result left just above its floor keeps the regular form below it while held
    int32_t dist_kind;                       // VtDist: kVtDistNormal or kVtDistDiscrete
    const ParsedStatement *statement;        // its RANDOM statement, where set-up messages about it point
    int32_t effect_name_width;               // longest effect name
    int32_t n_exprs;                         // number of expressions: q means then q(q+1)/2 covariance elements, or the discrete support values
    int32_t n_effects;                       // q
    int32_t n_packed;                        // q(q+1)/2
    int32_t n_qp;                            // q n
    int32_t n_point_arrays;                  // q + n, the number of per-point derivative arrays
    int32_t subject_type;                    // subject variable kVarNumeric or kVarCharacter
    int32_t subject_width;                   // display width of numeric subject values (kept by the host's value formatter)
    int32_t *g_const;                        // 1 = G does not depend on parameter j
    int32_t *skip_dfactor;                   // 1 = no derivative of the singular-case factor for parameter j (`zero_block` and `g_const` both set)
    int32_t n_points;                        // points of the level: QPOINTS^q (Gauss-Hermite), QPOINTS (importance sampling), support rows + 1 (discrete, the last point implied)
    int32_t support_size;                    // (q + 1) `n_points` (discrete)
    int32_t grid_size;                       // product of `n_points` over this level and all later levels
    int32_t n_subjects_rep;                  // subjects with usable observations, weighted by REPLICATE (subject count for DF and BIC)
    int32_t n_subjects_used;                 // subjects with at least one usable observation
    int32_t n_mode_values;                   // `n_subjects_used` q
    int32_t max_subject_used;                // largest number of usable observations of one subject
    int32_t subject_first_obs;               // observation index of the current subject's first observation (data-set read mode)
    int32_t subject_decimals;                // display decimals of numeric subject values
    int32_t subject_count;                   // subjects finished in this pass
    int32_t *subject_var_nums;               // the SUBJECT= variable numbers of the statement (first = this level's subject)
    double point_quad;                       // z'z (Gauss-Hermite) or z'z/2 (importance sampling) of the current point
    double alpha;                            // ALPHA= of the statement, else `ProcContext.alpha`
    double df;                               // DF= of the statement, else -1
    double logdet_g;                         // log det G (0 when a pivot is zero)
    double logdet_scale;                     // log det S^2 of the grid scaling matrix S
    double point_log_weight;                 // log weight of the current point: Gauss-Hermite sum, the importance-sampling constant log(sqrt(2 pi)/QPOINTS), or the log of a discrete probability
    double *is_draws;                        // importance-sampling normal draws, point-major, kept and extended across rule builds
    double *h_inverse;                       // swept data Hessian (singular G, first pass)
    double *hg_inverse;                      // (H^-1 + G)^-1 (singular G, second pass)
    double *expr_saved;                      // expression values at the subject's first usable observation
    double *dlogdet_g;                       // d log det G / d theta_j
    double *dlogdet_scale;                   // derivative of the log det of the inverse inner Hessian
    double *g_copy;                          // G as built from the expressions
    double *g_factor;                        // packed lower Cholesky factor L of G
    double *g_inv_factor;                    // packed L^-1 (singular directions zeroed)
    double *dg_sandwich;                     // L^-1 dG_j L^-T per parameter
    double *dg;                              // dG/d theta_j per parameter
    double *g_inverse;                       // packed G^-1
    double *point_values;                    // one value per grid point (`grid_size` entries), reallocated at every rule build
    double *point_weights;                   // normalised point weights of the last subject (discrete: `n_points`)
    double *point_gradients;                 // with `point_weights` and derivatives: their n parameter derivatives per point
    // Every grid point of the current subject, formed once at its set-up since the points
    // depend on the subject (centre, scale, support) and not on its observations. Sized
    // with `point_values` at every rule build (layout: vt_point_table_bytes); null when the
    // grid is too large to keep or there are several levels: each observation forms them.
    double *point_table;
    double *effects;                         // current random-effect values u; the effects' program symbols read these cells
    double *z;                               // standardised point coordinates
    double *scaled_z;                        // S z
    double *saved_effects;                   // effects of the last accepted Newton iterate (step halving)
    double *scale_factor;                    // packed lower scaling factor S of the grid
    double *support;                         // discrete support rows
    double *support_derivs;                  // derivatives of the support rows
    double **expr_values;                   // value cells of the statement's expressions after a program run
    double **point_arrays;                  // `n_point_arrays` arrays of grid values
    HostDataSet *out_ds;                     // OUT= data set, or the internal data set of the level
    HostDataSet *outp_ds;                    // OUTP= data set (discrete levels)
    void *subject_position;                  // host position of the current subject's first observation (`ProcContext.position_note_size` bytes)
    void *prev_subject;                      // subject value of the previous observation in data passes
    ExprList expr_list;                      // the statement's expressions (count c)
    ExprList *expr_deriv_exprs;              // results of `expr_deriv_request`
    ExprList effect_names;                   // the effects' program symbols (count q)
    ExprList subject_list;                   // one entry: the subject variable's program symbol
    DerivRequest *expr_deriv_request;        // derivatives of the expressions with respect to the parameters
    const VarDescriptor *subject_var;        // the subject variable of the input data set
    void *out_cursor;                        // first word `out_ds`
    void *outp_cursor;                       // first word `outp_ds`
    const VarDescriptor **subject_vars;     // all SUBJECT= variables, own first, then the outer ones (several levels only)
    int32_t n_subject_vars;                  // their number, the nesting depth (several levels only; 0 otherwise); the set-up orders the levels by it
    void *subject_constants;                 // variables that must be constant within a subject
    SubjectRecord *subjects;                 // first subject of the level in the BY group
    SubjectRecord *cur_subject;              // the outermost subject whose joint problem is being solved (outermost level only)
    const SubjectRecord *setup_formed;       // the subject whose set-up formed G and the means read from the parameters alone in this pass (nested levels)
    int32_t n_subjects;                      // subjects of the level in the BY group
    char *value_text_a;                      // subject-value buffer of a character subject (nested layout)
    char *value_text_b;                      // second character subject-value buffer
    uint8_t out_named;                       // OUT= given by the user (0 for the internal data set)
    HostDataSet *outri_ds;                   // OUTRI$= data set
    void *outri_cursor;                      // first word `outri_ds`
    OutputRecord *outri_output;              // its output record, laid out at the first trace row of the run
    double *outri_values;                    // the row the record is bound to: parameters, then each subject's first effect
    int32_t outri_width;                     // subjects the layout has room for; -1 once the trace cannot be written
    int32_t *joint_pos;                      // position of each effect's result in the joint list
    int32_t effect_offset;                   // number of effects of the levels before this one
    SubjectRecord **obs_subject;            // subject of each observation
    int32_t *obs_aux;                        // per observation, the offset of the level's effects in the outermost subject's joint vector (PREDICT statements with several levels)
    int32_t max_value_len;                   // longest character subject value
    double *joint_grad_work;                 // gradient accumulator of the joint empirical Bayes gradient (nested layout)
    double *nested_mixed;                    // summed mixed derivatives of the nested prediction pass
    char *sweep_status;                      // pivot status characters of the host sweep
    int32_t *zero_block;                     // 1 = the parameter's derivative block of the inner Hessian is zero
    double *sg_work;                         // work matrices of the singular-G formulas
    double *sg_packed;                       // packed work matrices of the singular-G formulas
    double *q_work;                          // derivatives of the log-likelihood with respect to the effects; work vector
    double *diag_work;                       // diagonal copy and work vector of the empirical Bayes step
    double *effect_hessian;                  // second derivatives with respect to the effects (FIRO: q + q(q+1)/2 + 1)
    double *qq_work;                         // work matrix
    double *mixed_block;                     // mixed second derivatives (effects by parameters)
    double *n_pair;                          // first half of a 2n block
    double *third;                           // third derivatives, one block per joint variable
    double *mixed_last;                      // copy of the last mixed block
    double *mixed_sum;                       // sum of the mixed derivatives over the subject, then d(mode)/d theta
    double *gradient;                        // gradient of the current observation (parameters then effects)
    double *inner_hessian;                   // packed inner Hessian bordered by its gradient row
    double *inner_hessian_copy;              // copy kept for the ridge retry
    double *third_sum;                       // running sum of `third`
    double *dfactor;                         // dL/d theta_j of the G factor
    double *dscale_factor;                   // derivative of `scale_factor`
    double *sg_dmatrix;                      // derivative matrices of the singular-G formulas
    double *sg_dmode_base;                   // mode-derivative terms of the singular-G case
    double *sg_dwork;                        // scratch of the singular-G scale derivatives, taken on first use
    uint8_t *null_moves;                     // 1 = parameter j moves a singular G off its null space (taken on first use)
    double *prior_grad;                      // gradient of the log normal density of u at the mode
    double *data_hessian;                    // data part of the inner Hessian (singular G)
    double *level_work;                      // work block of the level
    double **d1_slots;                       // values of `d1_request`
    double **firo_dvalues;                   // values of `firo_request`
    double **predict_dep_values;             // values of `predict_deps`
    ExprList *vars;                          // the n parameters then the level's q effects
    ExprList *d1_exprs;                      // first-derivative results
    ExprList *d1_effect_exprs;               // first derivatives with respect to the level's effects
    ExprList *d2_exprs;                      // second-derivative results
    ExprList *d3_exprs;                      // third-derivative results
    ExprList *firo_d1_exprs;                 // FIRO first-derivative results
    NlpProblem *inner_problem;               // the level's inner optimisation problem
    DerivRequest *d1_request;                // first derivatives of the log-likelihood, joint variables
    DerivRequest *d2_request;                // second derivatives
    DerivRequest *d3_request;                // third derivatives
    DerivRequest *firo_request;              // the FIRO mean and variance by parameters and effects
    DerivRequest *predict_deps;              // PREDICT dependencies
    // Where each derivative result of the requests above goes in the gathering, worked
    // out once per step on the main thread (null until then: the gathering then reads
    // the requests' indices as it goes). Read-only; a worker's copy of the level shares it.
    const struct VtGatherMap *gather_map;
    // Per mode search of a subject: what its Newton walks gather besides the inner
    // objective (VtWalkSums bits), so that the walk that ends at the mode also serves
    // what would otherwise need further walks there; and, counted among the observations
    // the last walk visited, the first whose run failed (-1 none).
    int32_t walk_sums;
    int32_t walk_failed_obs;
    // Per walk of a mode search: the walk runs lean (the effects' derivatives only, no
    // further sums), and whether the last walk gathered the walk_sums.
    int32_t walk_lean;
    int32_t walk_gathered;
    // The level's last mode search ended on the walk after its first Newton step (a
    // normal response linear in the effects always does): the next search expects the
    // same and gathers on that walk. A group read from the data set only: cached subjects
    // keep their own (SubjectRecord.walk_one_step).
    int32_t walk_one_step;
    // A walk of a search judged on the scale of its sums (walk_magnitudes set) also sums
    // what those sums' rounding grows with: the magnitudes of the observations'
    // log-likelihoods and of their effect gradients' entries, and the terms it visited.
    int32_t walk_magnitudes;
    int32_t walk_terms;
    double walk_abs_ll, walk_abs_grad;
    // The largest entry of the last Newton step of the level's last mode search when that
    // search used all its EBSTEPS= steps without converging (NaN otherwise): what a message
    // says of it.
    double search_last_step;
    // G^-1 dG_j G^-1 per parameter (n t), formed with dg_sandwich where the grid is scaled
    // at the modes: the same for every subject that keeps G. Null where the level has none
    // (several levels): the sensitivities form it per subject.
    double *dg_inverse_sandwich;
    // While a run goes on in the coordinates of G's factor (G = L L'): the optimizer's
    // variable of each packed element of L, and the optimizer's point, which holds L while
    // the evaluation stands at G. G's derivatives are then taken along L's elements. Null
    // otherwise.
    const int32_t *factor_param;
    const double *factor_point;
    uint8_t factor_differenced;              // a pass in those coordinates differenced its gradient itself
};

// Value slots: a list's value array holds, per entry, the address of the program's cell
// (filled when the compile ends); a single value slot (ll_value, response_value,
// replicate_value) is that address itself.

// One model parameter.
struct ParamInfo {
    int32_t n_start;                           // number of starting values
    int32_t name_len;                          // length of the name
    uint8_t has_upper;                         // an upper bound was given
    uint8_t has_lower;                         // a lower bound was given
    char name[32];                             // blank-padded
    uint8_t lower_strict;                      // the lower bound came from a strict relation (> c: c + LCEPS)
    uint8_t upper_strict;                      // the upper bound came from a strict relation (< c: c - LCEPS)
    double lower;                              // -kNumBig until a bound is given
    double upper;                              // kNumBig until a bound is given
    const double *start_values;                // owned by the compiler symbol
    double *value;                             // the parameter's element of ProcContext.x
    ProgramSymbol *symbol;
};

// The PARMS data set (DATA= or PDATA= on the PARMS statement).
struct ParmsData {
    uint8_t column_layout;                     // 1 every numeric variable a parameter, rows points
    uint8_t bydata;                            // BYDATA in force
    HostDataSet *ds;
    ReadBinding *binding;
    int32_t n_params;                          // parameters the data set supplies
    int32_t n_rows;                            // observations to read
    char param_text[40];                       // bound to "Parameter"
    int32_t n_vars;                            // variables (1 in the row layout)
    int32_t estimate_var, parameter_var;       // variable numbers of "Estimate" and "Parameter"
    ProgramSymbol **symbols;                   // parameter symbols in data-set order
    double *values;                            // column marks, then the bound value buffer
    double estimate;                           // bound to "Estimate"
    void *cursor;                              // 80-byte host cursor, first word the data set
};

// One BOUNDS statement: its chains as pairs, lower member first, strict and
// non-strict pairs apart.
struct BoundsRecord {
    BoundsRecord *next;
    ExprList le_lower, le_upper;               // lower <= upper
    ExprList lt_lower, lt_upper;               // lower < upper
    ExprList items;                            // the statement's items, taken over from slot 1
    const SlotItem *slot_items;                // the same items as parsed: the constants' values
    const ParsedStatement *statement;          // where set-up messages about it point
};

// The per-subject gradient records of SUBGRADIENT=: the utility file they are spilled to,
// the output data set they end in, and the record layout (n gradient values, the
// observation number, then the subject value).
struct GradRecordDesc {
    HostUtilFile *file;                        // opened by the objective routine
    char library[8];                           // "WORK    "
    int16_t name_word;                         // 7
    char member[8];                            // "VTRSGR  "
    char member_type[8];                       // "UTILITY "
    uint32_t open_flags;                       // 0x2000008
    int32_t open_flags2;                       // 0
    int32_t mode;                              // 3
    void *out_cursor;                          // 80-byte write cursor, first word out_ds
    HostDataSet *out_ds;                       // the SUBGRADIENT= data set
    OutputRecord *out_record;
    char *record;                              // record_len bytes
    char *subject_slot;                        // record + 8n + 8
    char *obs_slot;                            // record + 8n
    int32_t record_len;                        // 8n + 8 + subject bytes, rounded up to 8
    ProgramSymbol *subject_symbol;             // one level only
    const VarDescriptor *subject_var;
    int32_t n_records;
};

// An error a parse event met: message 503/number with two arguments, reported with its
// status once the parse is known to be free of syntax errors (number 0: none).
struct VtDeferredError {
    int32_t number, arg1, arg2, status;
    int32_t line, column;   // the statement it is about
    const char *text;       // a static text the message shows before arg1 and arg2, or null; then
                            //     each count is followed by the word that agrees with it (the
                            //     first's plural ending, the second's "was" or "were")
};

// One kind of failed run of the model program: why and at which statement the statements
// stopped, how often, and the first observation (smallest index in the BY group) it met.
struct VtRunFailure {
    int32_t reason;          // ProgramFailReason
    int32_t line, column;    // the statement (line 0: the expressions of the procedure's statements)
    int32_t first_obs;
    int64_t count;
};
inline constexpr int kVtRunFailureKinds = 8;
// The failed runs of a fit by kind; kinds past the table count together.
struct VtRunFailures {
    int32_t n_kinds;
    int32_t others_first;    // first observation of the kinds past the table
    int64_t others;          // their runs
    VtRunFailure kinds[kVtRunFailureKinds];
};

// Where the observation cache finds one data variable's values (ProcContext.cache_sources):
// observation i of the BY group at base + i * stride, `length` bytes. The base is the host's
// own column of the input data set when the host shows it, else a slice of the cache's copy.
// A character variable the cache copies is packed instead (ends not null): observation i's
// bytes run from base + ends[i - 1] (base for the first) to base + ends[i], the value being
// those bytes blank-padded to `length`.
struct VtCacheSource {
    const uint8_t *base;
    int64_t stride;
    int32_t length;
    void *to;   // the main instance's variable it loads into (a worker's copy has its own)
    const int64_t *ends;
};

// A data variable the program assigns (ProcContext.input_restore). Every run of the program at
// an observation starts from the observation as read, so the variable is put back before each
// run: from the cache's row, or from the copy taken when the data set was read.
struct VtInputRestore {
    void *cell;       // the main instance's variable
    int32_t length;   // 8 for a number, the variable's length for a character one
    int32_t var;      // its place among the data variables of the cache (ProcContext.cache_sources)
};
// ProcContext.input_row when the data variables hold no cache row.
inline constexpr int32_t kVtInputRead = -1;   // the values of the last read of the data set
inline constexpr int32_t kVtInputNone = -2;   // nothing loaded since the BY group was read

// The procedure context. Fields are grouped by what they describe, each group headed by the
// lifetime of its values: per run (fixed once the set-up returns), per BY group, per
// evaluation of the objective, or per subject.
struct ProcContext {
    // The run's frame. Per run: the driver and the set-up make it; termination reads it.
    const ProcSteps *steps;                  // the driver's step table (driver/driver.h), recorded before the set-up
    CompileArea *compile_area;               // compile work area of the run (set by the driver)
    struct ProgramRun *program_run;          // the host's record of the main instance's runs, taken at the first run after the compile (null before)
    void *output_manager;                    // output manager of the run
    int32_t severity;                        // worst status so far (4, 1012)
    uint8_t errors_reported;                 // the compiler's pending errors were reported once (exit callback or termination)
    int32_t compile_error;                   // error flag registered with the compiler
    int32_t compile_error_count;             // error count registered with the compiler
    VtDeferredError parse_error;             // statement error met by a parse event (MODEL, CMPTMODEL)

    // The procedure statement's options. Per run: set by the set-up (vt_options.cpp, and before it the
    // MODEL statement's parse event for METHOD=, FD=, FDHESSIAN=, EMPIRICAL, SINGVAR= and LB); a few are
    // reset by RANDOM (adaptive, adaptive_scale, empirical, method) and by the data passes.
    HostDataSet *input_ds;                   // DATA= data set
    int32_t n_input_vars;                    // number of variables of the input data set
    int32_t position_note_size;              // bytes of an input position note
    int32_t n_by;                            // number of BY variables
    int32_t *by_vars;                        // BY variable numbers
    const int32_t *by_descending;            // per BY variable: kVtByDescending when its values descend
    // How messages about the current BY group name it: " (name=value ...)" after "this BY
    // group", empty without BY variables. Per BY group: set by vt_by_group_label.
    char by_label[kVtByLabelSize];
    int32_t method;                          // VtMethod
    int32_t fd_mode;                         // VtFdMode of FD=
    int32_t fdhessian_mode;                  // VtFdMode of FDHESSIAN=
    uint8_t use_external_optimizer;          // host optimizer extension (1) or the module's optimizer (0)
    uint8_t technique_none;                  // TECHNIQUE=NONE
    uint8_t adaptive;                        // adaptive quadrature on; cleared without RANDOM statements and for a discrete level
    uint8_t adaptive_scale;                  // adaptive scaling of the grid; also decides third derivatives
    int32_t qpoints_option;                  // QPOINTS as given (-1 absent: the count is chosen per BY group)
    double qfac;                             // QFAC
    double qmax;                             // QMAX
    double qscalefac;                        // QSCALEFAC
    double qtol;                             // QTOL
    double singchol;                         // SINGCHOL
    uint8_t singchol_given;                  // SINGCHOL= given: a G written through expressions drops its pivots below it too
    double singsweep;                        // SINGSWEEP
    double singvar;                          // SINGVAR
    double btol;                             // BTOL
    double alpha;                            // ALPHA
    double df;                               // DF
    uint8_t df_given;                        // DF= given with a value other than -1
    uint8_t fdigits_given;                   // FDIGITS= given: the optimization takes it as it stands
    int32_t seed;                            // SEED (resolved)
    uint8_t empirical;                       // EMPIRICAL given; cleared with several RANDOM levels
    uint8_t lb;                              // LB given
    uint8_t itdetails;                       // ITDETAILS given
    uint8_t lognote;                         // LOGNOTE given
    int32_t note_level;                      // LOGNOTE level (1 when given without value)
    uint8_t debug;                           // DEBUG$ given: debug log lines and messages 356/357 of the empirical Bayes step, the ridge log line and the G-matrix warning line
    uint8_t corr;                            // CORR given
    uint8_t cov;                             // COV given
    uint8_t ecorr;                           // ECORR given
    uint8_t ecov;                            // ECOV given
    uint8_t eder;                            // EDER given
    uint8_t hess;                            // HESS given
    uint8_t start;                           // START given
    uint8_t grad_out;                        // SUBGRADIENT= given and in force
    uint8_t retfail;                         // RETFAIL$ given
    uint8_t cmpderseq;                       // CMPDERSEQ$ given (per-level derivative requests)
    uint8_t nosortsub;                       // NOSORTSUB given
    uint8_t reobsinfo;                       // REOBSINFO$ given
    uint8_t ebopt;                           // EBOPT given
    uint8_t report_eb_failures;              // failed fallback mode searches are reported (after the first data pass)
    uint8_t ebzstart;                        // EBZSTART given
    uint8_t ebmgradterm;                     // EBMGRADTERM$: the nested block iteration ends on its gradient test
    int32_t ebsteps;                         // EBSTEPS
    uint8_t ebsteps_given;                   // EBSTEPS given
    int32_t ebsubsteps;                      // EBSUBSTEPS
    uint8_t ebsubsteps_given;                // EBSUBSTEPS given
    double ebssfrac;                         // EBSSFRAC
    uint8_t ebssfrac_given;                  // EBSSFRAC given
    double ebsstol;                          // EBSSTOL
    uint8_t ebsstol_given;                   // EBSSTOL given
    double ebtol;                            // EBTOL
    uint8_t ebtol_given;                     // EBTOL given
    uint8_t eb_spread_steps;                 // the covariance's Hessian is differenced: see vt_eb_step
    uint8_t eb_search_trace;                 // the optimizer's mode searches so far: see vt_eb_step
    double ebmtol;                           // EBMTOL$
    uint8_t nested_alt_search;               // EBITER$ given: the other nested-level search is used
    HostDataSet *outr;                       // OUTR= data set
    void *outr_cursor;                       // 80-byte cursor block of OUTR=
    void *outr_record;                       // output record of OUTR= (8-byte block)
    HostDataSet *outq;                       // OUTQ= data set
    OutputRecord *outq_record;               // its output record, laid out at its first rows in the run
    ObsCursor *outq_cursor;                  // its write cursor
    double *outq_values;                     // bound to its variables: the abscissas, then LogWeight
    double log_2pi;                          // log(2 pi)

    // The model. Per run: MODEL, PARMS, RANDOM, REPLICATE, MCMC and ID as the set-up reads them (vt_model.cpp,
    // vt_random.cpp, vt_parms_data.cpp, vt_id.cpp).
    int32_t dist_code;                       // VtDist of the MODEL statement (kVtDistNormal .. kVtDistGamma)
    ExprList *response_list;                 // the MODEL response
    ExprList *ll_list;                       // the symbol "_ll"
    ExprList *variance_list;                 // the symbol "_var" of the normal and t distributions, else null
    char variance_text[64];                  // the MODEL's variance argument as written (cut to 63 bytes), for messages
    int32_t variance_text_len;
    ExprList *firo_list;                     // FIRO distribution arguments
    int32_t n_params;                        // number of model parameters n
    ParamInfo *params;                       // parameter records
    ExprList *param_list;                    // parameter symbols in order
    int32_t param_name_max;                  // longest parameter name
    uint8_t *param_unused;                   // n bytes: 1 = the objective does not depend on it (warned at set-up)
    double *x;                               // parameter vector (n; saved_x follows it in one block)
    double *saved_x;                         // point of the last evaluation with derivatives
    int32_t grid_size;                       // points of the starting-value grid
    int32_t n_best;                          // BEST= (number of best grid points kept)
    uint8_t best_given;                      // BEST= given on PARMS
    void *best_points;                       // BEST entries (16 bytes each)
    ParmsData *parms_data;                   // PARMS data set record
    uint8_t parms_data_used;                 // a PARMS data set is used
    int32_t n_random;                        // number of RANDOM levels
    RandomLevel **levels;                   // RANDOM levels, innermost first
    uint8_t random_present;                  // RANDOM statements were set up
    uint8_t re_out[2];                       // [0] random-effect output requested, [1] a RANDOM statement has OUTP=
    int32_t joint_size;                      // total random effects over all levels
    int32_t current_level;                   // level being set up
    char *level_name_buf;                    // 15-byte name buffer of the level being set up
    uint8_t replicate;                       // a REPLICATE statement is present
    ExprList *replicate_list;                // the REPLICATE variable
    const VarDescriptor *replicate_var;      // descriptor of the REPLICATE variable
    uint8_t mcmc;                            // an MCMC statement is present
    ExprList *id_vars;                       // ID variables: program symbols, in column order
    int32_t n_id;                            // number of ID variables (entries of id_vars)

    // The inference statements. Per run: CONTRAST, ESTIMATE and PREDICT as the set-up reads them, with
    // the work arrays their steps use.
    int32_t n_contrast;                      // number of CONTRAST statements
    int32_t n_contrast_rows;                 // total CONTRAST rows
    ExprList *contrast_list;                 // all CONTRAST rows
    char **contrast_labels;                 // CONTRAST label texts
    int32_t *contrast_label_len;             // label length per CONTRAST
    int32_t contrast_label_max;              // longest CONTRAST label
    int32_t *contrast_rows;                  // rows per CONTRAST
    int32_t contrast_rows_max;               // largest CONTRAST row count
    double *contrast_work;                   // CONTRAST work (3 doubles per row of the largest)
    double *contrast_packed;                 // packed matrix of the largest CONTRAST
    int32_t n_estimate;                      // number of ESTIMATE statements
    ExprList *estimate_list;                 // ESTIMATE expressions
    char **estimate_labels;                 // ESTIMATE label texts
    int32_t *estimate_label_len;             // label length per ESTIMATE
    int32_t estimate_label_max;              // longest ESTIMATE label
    double *estimate_cov;                    // ESTIMATE covariance work (ECOV/ECORR)
    int32_t n_predict;                       // number of PREDICT statements
    ExprList *predict_list;                  // PREDICT expressions
    void *predict_info;                      // 80-byte record per PREDICT (first word OUT= data set)
    double *predict_cov;                     // packed covariance over parameters and effects for PREDICT
    int32_t label_width;                     // width of the label buffer
    char *label_buf;                         // label buffer (label_width bytes)

    // The compiled program's derivative code and value slots. Per run: requested by the set-up
    // (vt_derivs.cpp); the slots are filled when the compile ends.
    uint8_t mixed_derivs;                    // second derivatives also with respect to the parameters
    uint8_t re_second_derivs;                // second derivatives with respect to the random effects requested
    uint8_t third_derivs;                    // third derivatives requested
    int32_t keeps_program_state;             // the program keeps state between observations
    // The log-likelihood is a polynomial of degree two at most in the random effects (a
    // normal response whose mean is affine in them and whose variance is free of them, or
    // a general one the compiler finds quadratic): a mode is one Newton step from anywhere.
    uint8_t ll_quadratic;
    ReadBinding *transfer_binding;           // observation-to-program transfer
    double *ll_value;                        // value slot of "_ll"
    double *variance_value;                  // value slot of "_var" (with variance_list)
    double *response_value;                  // value slot of the response
    double *replicate_value;                 // value slot of the REPLICATE variable
    ExprList *nolevel_vars;                  // parameters as derivative variables without RANDOM
    DerivRequest *deriv_request;             // first derivatives without RANDOM
    ExprList *nolevel_d1_exprs;              // first-derivative results without RANDOM
    double **grad_values;                    // first derivatives without RANDOM
    ExprList *firo_d1_exprs;                 // FIRO first-derivative results without RANDOM
    double **firo_values;                    // value slots of the FIRO arguments
    DerivRequest *contrast_deps;             // CONTRAST dependencies
    double **contrast_values;                // value slot per CONTRAST row
    double **contrast_dep_values;            // values of the CONTRAST dependents
    double *contrast_gradients;              // CONTRAST rows times n
    DerivRequest *estimate_deps;             // ESTIMATE dependencies
    double **estimate_values;                // value slot per ESTIMATE
    double **estimate_dep_values;            // values of the ESTIMATE dependents
    double *estimate_gradients;              // ESTIMATE count times n
    DerivRequest *predict_deps;              // PREDICT dependencies without RANDOM
    double **predict_values;                 // value slot per PREDICT
    double **predict_dep_values;             // values of the PREDICT dependents
    ExprList *joint_vars;                    // parameters and all effects
    ExprList *joint_effects;                 // all effects
    DerivRequest *joint_d1;                  // joint first-derivative request
    ExprList *joint_d1_effect_exprs;         // joint first derivatives with respect to effects
    DerivRequest *joint_d2;                  // joint second-derivative request
    ExprList *joint_d2_exprs;                // joint second-derivative results
    DerivRequest *joint_d3;                  // joint third-derivative request
    int32_t n_point_reset;                   // program variables restored before each point
    double **point_reset_slots;             // value addresses of restored program variables
    double *point_reset_values;              // their values, one row per grid point
    int32_t n_input_restore;                 // data variables the program assigns
    VtInputRestore *input_restore;           // (n_input_restore) put back before every run
    uint8_t *input_read_values;              // their values as the last read of the data set gave them

    // Fixed work arrays of the data passes. Per run: sized by the set-up once n and every level's q are
    // known (vt_work.cpp); their contents change with every observation.
    ObsCursor *input_cursor;                 // 80-byte observation cursor of the input
    double *nolevel_gradient;                // gradient of one observation without RANDOM (n)
    double *nolevel_point_value;             // single point value cell without RANDOM
    double *empirical_matrix;                // packed sum of subject gradient outer products
    GradRecordDesc *grad_rec_desc;           // gradient-record output descriptor

    // The main optimisation. The records per run (set-up), the status per BY group (the estimation layer,
    // proc/estimation).
    NlpProblem *optrec;                      // main optimizer problem
    NlpJob *nlp_job;                         // job record of the main problem
    HostMemory *optrec_pool;                 // pool of the optimizer records
    VtEstimation *estimation;                // per-run state of the estimation layer (proc/estimation/vt_estimation.h)
    void *znlo_ext;                          // host optimizer extension of the main run
    void *znlo_inst;                         // host optimizer instance of the main run
    void *bridge_record;                     // record of the optimizer-output bridge
    uint8_t bridge_loaded;                   // bridge module loaded
    int32_t opt_status;                      // optimisation status (> 0 estimates available)
    uint8_t converged;                       // the optimizer reported convergence
    double prev_objective;                   // previous objective shown in iteration rows
    uint8_t empirical_done;                  // outer products of subject gradients accumulated at the solution
    uint8_t grad_recs_stored;                // gradient records were stored at the solution

    // Runs of the model program that failed during the fit. Per BY group: cleared before the start
    // tables, counted on the passes' error paths (a worker's copy counts its own, merged after each
    // threaded evaluation), reported once per kind after the fit (vt_run_failures.cpp).
    VtRunFailures run_failures;

    // The BY group. Per BY group: set when the group is read (vt_obs_cache.cpp) and by its first data
    // pass (vt_first_pass.cpp); the arrays live in the group's pools.
    int64_t group_base;                      // observation number of the BY group's start
    int64_t run_observation;                 // the observation the program's data cells hold (0-based in
                                             // the data set, -1 none): the host names it with a first note
    int32_t n_obs_read;                      // observations of the BY group
    int32_t n_obs_used;                      // observations used
    double response_variance;                // variance of the used observations' responses (0: none)
    uint8_t *obs_excluded;                   // one byte per observation of the BY group: excluded from the likelihood
    int32_t read_mode;                       // VtReadMode of the BY group's data passes
    uint8_t cache_unavailable;               // a one-level model reads the data set instead of the cache
    int32_t subject_changes;                 // SUBJECT value changes during the first pass
    HostMemory *work_pool;                   // pool of the current BY group
    HostMemory *eval_pool;                   // pool of the data passes of the BY group
    void *data_vars;                         // program symbols of the data variables
    int32_t n_data_vars;                     // data variables
    int32_t n_numeric_vars;                  // numeric data variables
    int32_t n_char_bytes;                    // character bytes per observation
    double *cache_numeric;                   // numeric slice of the cache's copy (variables the host does not show)
    uint8_t *cache_char;                     // character slice of the cache's copy
    int32_t cache_numeric_width;             // numeric values per row of the copy
    int32_t cache_char_width;                // character variables in the copy (packed, VtCacheSource)
    VtCacheSource *cache_sources;            // (n_data_vars) where each data variable's values are
    int32_t input_row;                       // the cache row the data variables hold, or kVtInputRead, kVtInputNone
    void *obs_subject;                       // subject of each observation (cache)
    uint8_t *pred_obs_flags;                 // per-observation flags of the prediction pass
    uint8_t later_by_group;                  // an earlier BY group of the run made its pass pool
    uint8_t *point_state_a;                  // per-point copies of the program's first state area
    uint8_t *point_state_b;                  // per-point copies of the second state area
    double *subject_modes;                   // per-subject random-effect modes (read mode 1, one level)
    double *firo_resid;                      // FIRO residuals
    double *firo_mean;                       // FIRO conditional means
    double *firo_var;                        // FIRO conditional variances
    double *firo_cov;                        // FIRO packed covariance
    double *firo_dmean;                      // FIRO mean and variance derivatives
    double *firo_z;                          // FIRO effect derivative rows
    char *firo_status;                       // FIRO sweep status
    uint8_t *held_state;                     // the program's state areas as a subject's or observation's first run found them
    uint8_t *obs_states;                     // nested levels: the state areas each observation's run in the pass's order found
    int32_t obs_states_on;                   // every run starts from its observation's copy in obs_states

    // The integration rule. Per BY group: the number of points is chosen at the first usable start
    // point (set_qpoints in the estimation layer's vt_start_tables.cpp is its only writer); the rule
    // and the grid are built for it (vt_gauss_hermite.cpp) in the group's pass pool.
    int32_t qpoints;                         // points of the rule in use (QPOINTS^q per Gauss-Hermite level); 0 until chosen, and for a discrete level
    int32_t prev_qpoints;                    // QPOINTS of the previous rule build
    double *gh_abscissas;                    // quadrature abscissas (first half of a 2*QPOINTS block)
    double *gh_log_weights;                  // quadrature log weights

    // Nested RANDOM levels. Per BY group: the joint-problem arrays (vt_re_arrays.cpp) and the marks of
    // the nested passes (vt_nested_*.cpp).
    uint8_t re_rebuild;                      // rebuild the nested random-effect arrays on release
    int32_t *joint_map;                      // index map of the joint effects
    int32_t *joint_maps;                     // per observation the joint index of each effect column
    int64_t *obs_part_bases;                 // per usable observation of a used subject, for each level (innermost
                                             // first): where that level's subject of it keeps its part of the
                                             // outermost subject's nested arrays (SubjectJoint.profile_base)
    int32_t *joint_lanes;                    // the joint effect Hessian's result, row and column per entry (null: no such lanes)
    int32_t n_joint_lanes;                   // entries of `joint_lanes`
    int32_t *outer_lanes;                    // the outer gradient's mixed then third-derivative entries (vt_re_outer_lanes; null: none)
    int32_t n_outer_mixed, n_outer_third;    // entries of each kind in `outer_lanes`
    // Per entry of `joint_lanes`, then per third-derivative entry of `outer_lanes`: the level
    // whose subject's part of the nested arrays holds its pair of effects and its place
    // there (vt_re_column_within), found once for the BY group.
    int64_t *lane_within;
    int8_t *lane_level;
    double *joint_factor;                    // packed joint scaling factor (z and product follow)
    double *joint_z;                         // joint standardised point
    double *joint_product;                   // joint scaled point
    uint8_t *nested_obs_mark;                // one mark byte per observation of the BY group: members of an outermost subject while they are collected, observations visited by the joint log-determinant
    uint8_t *nested_obs_mark2;               // second mark byte per observation of the BY group: observations visited by the joint gradient
    void *nested_small_work;                 // 40-byte work area of the nested-level passes; its first two doubles receive the mantissa and decimal exponent of the joint determinant
    void *znlo_nested_ext;                   // extension handle of the nested mode search
    void *znlo_nested_inst;                  // extension instance of the current outermost subject
    uint8_t start_at_means;                  // nested search starts from the prior means
    uint8_t re_general_paths;                // 1: the routines on the joint matrices take their general loops for one-effect members as well (the tests' reference for those members' own paths); 0 in a run

    // One evaluation. Per evaluation of the objective (or one program run within it): what is wanted,
    // set by its caller (the estimation, inference and prediction steps), and what came out, set by
    // the likelihood passes and the host's program run.
    int32_t deriv_order;                     // derivatives wanted from the objective (0 value, 1 value and gradient)
    int32_t exec_mode;                       // ProgramRunMode handed to the program run
    int32_t exec_variant;                    // ProgramRunMode run instead of kProgramRunDerivatives (0 none): the part of the derivatives the runs need
    int32_t gather_bits;                     // VtGatherBit set: what vt_gather_derivatives takes from the next run
    int32_t run_failed;                      // set by the host when a program run failed
    double obs_ll;                           // log-likelihood of the current observation
    double objective_value;                  // objective of the last evaluation
    int32_t eval_purpose;                    // evaluation purpose registered with the compiler (an EvalPurpose)
    int32_t eb_level_index;                  // per subject: level whose subject the EB step works on
    uint8_t external_gradient_call;          // set while the extension's value-and-gradient callback runs
    uint32_t pass_serial;                    // counts the objective's passes: what the last one left is what a later pass has not overwritten
    const struct VtEvalRequest *eval_request;  // what the caller of the evaluation in progress asked of it (vt_objective's own; null between evaluations)
    uint8_t keep_point_weights;              // the prediction pass asks the quadrature objective to keep point weights
    uint8_t firo_subject_pass;               // one-subject pass of the first-order objective (predictions)
    uint8_t prediction_pass;                 // prediction pass with several levels running
    uint8_t pass_stoppable;                  // a signal may cut a pass short: the optimizer has an iterate to go back to or is still before its first, the start's passes or the reading run
    int64_t stop_work;                       // units of work left before the next look for a signal (vt_pass_stopped)
    int32_t search_failure_point;            // > 0: the mode search that fails next names its subject for this starting point, then -1

    // Predictions. Per run: the state of the prediction pass and its output records, kept by the
    // prediction pass (proc/predict, vt_predict.h).
    void *predict_state;                     // per-run state of the prediction pass and its output records

    // The MCMC sampler. Per run (the OUT= layout) and per BY group (the current effects), kept by the
    // sampler (proc/mcmc).
    double *eb_modes;                        // MCMC: per subject of the first level, its q current effects
    double *subject_logpost;                 // MCMC: per subject, log density of its data and effects
    OutputRecord *mcmc_record;               // MCMC OUT= output record (laid out at the first use in the run)
    ObsCursor *mcmc_cursor;                  // MCMC OUT= write cursor
    double mcmc_sample_no;                   // MCMC: bound to the Sample variable
    double *mcmc_out_effects;                // MCMC: run-long copy of the effects bound to OUT= (laid-out subjects)
    int32_t mcmc_out_subjects;               // MCMC: subjects in the OUT= layout

    // Worker threads. Per run: NTHREADS$ and the switch (vt_threads_switch, whoever turns it off), the
    // workers' optimizer extension and the pool (proc/parallel: vt_thread_settings.cpp, vt_pool.cpp).
    int32_t thread_count;                    // NTHREADS$ (negative: processor count)
    uint8_t threads_on;                      // worker-thread evaluation on: written only by vt_threads_switch
    VtThreadsState threads_state;            // on, or why off: beside threads_on, by the same routine
    void *znlo_worker_ext;                   // host optimizer extension handle of the workers
    struct VtWorkerPool *worker_pool;        // the running pool (proc/parallel), or null
    int (*objective_threaded)(ProcContext *);  // the pool's evaluation, set with the pool
    struct VtProgramView *program_view;      // in a worker's copy of the context: its own program instance and share; null on the main thread
};

// Whether nested RANDOM levels give the optimizer the analytic gradient of the objective:
// the adaptive rule centred at each outermost subject's joint mode and scaled by its joint
// covariance, whose Hessian the joint Newton search factors, with one point (the Laplace
// form) or several. A pass whose program keeps state on a grid of several points, or where
// a subject's G is singular, differences the objective itself.
inline bool vt_nested_gradient_for(const ProcContext *ctx) {
    return ctx->n_random >= 2 && ctx->method == kVtMethodGauss && ctx->adaptive && ctx->adaptive_scale &&
           !ctx->nested_alt_search && !ctx->cmpderseq;
}
