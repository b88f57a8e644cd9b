// The marginal likelihood of one BY group: the observation cache and subjects, the
// program run per observation, the G matrix, each subject's empirical Bayes mode,
// the Gauss-Hermite rule and the quadrature objective.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "numeric/numeric.h"
#include "proc/parse/vt_parse.h"

// Calls f with a level's number of effects q as a compile-time constant when it is one to
// three (the usual random intercept and slopes), and with 0 for any other q. A routine
// written for std::integral_constant<int, Q> with q = Q > 0 ? Q : its runtime count then
// has every loop over the effects unrolled at the small orders, each operation the same
// and in the same order as in its general form, so that the bits are the same.
template <class F>
inline decltype(auto) vt_small_order(int q, F &&f) {
    switch (q) {
    case 1:
        return f(std::integral_constant<int, 1>());
    case 2:
        return f(std::integral_constant<int, 2>());
    case 3:
        return f(std::integral_constant<int, 3>());
    default:
        return f(std::integral_constant<int, 0>());
    }
}

struct ZnloInstance;
struct SubjectRecord;
struct VtOuterCells;
struct VtCarryCells;

// What the joint mode search of nested RANDOM statements keeps per subject: the outermost
// subject's joint problem, each member's block of it and its mode derivatives. Allocated
// zero-filled from the BY-group pool with its subject, and only with nested levels: with
// one level no subject has one. Arrays marked (q), (qq) are sized by the level's q and
// q(q+1)/2; m is n_joint, Z profile_size.
//
// The symmetric joint matrices of an outermost subject (the Hessian by the effects, its
// factor, its inverse on the pattern and the inverse's factor) are kept in nested storage:
// a member's effects meet only its own and those of the subjects that contain it (its
// ancestors), so its part holds its own block (packed, qq entries) and then its border,
// one row of q entries for each of its ancestors' rows (member_places, in their order).
// Each member's part starts at its profile_base; an entry off the pattern is zero in the
// Hessian and its factor. The inverse itself is dense: its other entries are formed
// column by column from the factor where a product needs them.
struct SubjectJoint {
    // Every subject of a nested level: its block of the search, what every pass reads first.
    double *prior_mean;              // (q)
    double *joint_grad;              // (q)
    double *saved_mode;              // (q) copy of the mode taken before a nested search
    double *joint_var;               // (q)
    double *adj_work;                // (3 qq)
    int64_t profile_base;            // its part's first entry in its outermost subject's nested arrays
    uint8_t singular_mode;
    uint8_t members_singular;        // the outermost subject: a member's G was singular at the last set-up
    double *prev_mode;               // (q) mode before the latest step of the block iteration
    double *adj_factor;              // (qq)
    double *mode_dparam;             // (n q)
    double *joint_grad_perturbed;    // (q)
    double *hess_block;              // (qq)
    double *block_work, *block_diag; // (q+1) each
    double *square_work;             // (q q)
    char *block_pivots;
    double *hess_block_saved;        // (qq + q + 1)
    double *block_swept;             // (qq)
    double *block_addend;            // (qq)
    // The outermost subject: the joint problem over its own and its members' effects.
    double joint_logdet;
    int32_t n_joint;
    int32_t n_members;
    int64_t profile_size;
    NlpProblem *joint_problem;
    SubjectRecord **members;
    // Per member, in stride 2 + ProcContext.joint_size: its first position in the joint
    // vector, the number of rows of the subjects that contain it, and those rows.
    int32_t *member_places;
    int32_t *member_of;              // (m) the member each joint position belongs to
    // The members whose nearest ancestor is member k, in member order:
    // children[child_start[k] .. child_start[k + 1]).
    int32_t *child_start, *children;
    double *joint_hess;              // (Z) the Hessian by the effects, factored in place
    double *cov_profile;             // (Z) its inverse, the joint covariance, on the pattern
    double *chol_profile;            // (Z) the covariance's Cholesky factor on the pattern (grid scaling)
    double *sing_factor;             // (Z) the factor of I + Lg' H Lg where the search at a singular G made it
    // (packed m, the task's memory) the whole joint covariance where a search formed it
    // densely (the quasi-Newton search, the block iteration at predictions), or the data
    // Hessian the unscaled search at a singular G leaves for the predictions, else null: the
    // covariance is then the factor's (at a singular G, Lg times sing_factor's inverse times Lg').
    double *dense_cov;
    double *saved_grad;              // (m)
    double *sweep_vec, *sweep_diag;  // (m + 1)
    double *work_vec;                // (m)
    double *cross_deriv, *mode_deriv;// (n m)
    double *joint_prior_mean;        // (m)
    double *outer_sums;              // (2n + m) the outer gradient's sums, with the analytic nested gradient
    double *alt_vector;              // (m) a further vector of the block iteration
    // A log-likelihood quadratic in the effects: the pass's sums made on the search's one run
    // per observation and carried to the mode (carried set by the search, cleared by the
    // pass). The joint negative log density at the mode, the REPLICATE weight, and the third
    // derivatives by two effects and each parameter summed over the observations (n nested
    // arrays; an entry off the diagonal holds both of its orders), which the gradient's
    // carry needs.
    uint8_t carried;
    double carried_value, carried_weight;
    double *carry_third;             // (n Z)
    // Bit i (the last bit for every parameter from the 64th on): the carried third
    // derivatives by parameter i have had an entry; a row without one stays unread and
    // uncleared, being zero.
    uint64_t carry_rows;
    // The dense work of the paths that keep dense joint matrices (the search at a singular
    // G where it differences the gradient, the polish of the quasi-Newton search, the block iteration's log-determinant, the
    // gradient on a grid of several points): arrays of one block of the task's memory taken
    // for the path and given back when it ends (dense_block, grid_block), null otherwise.
    void *dense_block, *grid_block;
    double *fd_rows;                 // (m m)
    double *bordered;                // (packed m + m + 1)
    double *dense_work;
    double *packed_work;
    double *joint_hessian, *joint_tols;
    int32_t *joint_pivots;
    double *grid_moves;              // the grid's movement with the parameters (vt_nested_grid_size)
    char *pivot_status;              // (m + 2) from the pass pool, kept
};

// One subject of one RANDOM level in the BY group; allocated zero-filled from the
// BY-group pool. Arrays marked (q), (qq) are sized by the level's q and q(q+1)/2.
struct SubjectRecord {
    SubjectRecord *next;             // next subject of the level
    int32_t level_index;             // index of the level in ProcContext.levels
    double value_num;                // SUBJECT value, numeric levels
    char *value_chr;                 // SUBJECT value, character levels, without its trailing blanks
    int32_t value_len;               // its bytes (the value is them blank-padded to the declared length)
    int32_t n_obs;                   // observations of the subject
    int32_t split_count;             // working count of the nesting; n_obs once complete
    int32_t *obs;                    // 1-based observation numbers, ascending
    int32_t shown_obs;               // observation numbers listed by REObsInfo
    char *value_text;                // value as text ("%g" trimmed, or the bytes)
    int32_t value_text_len;
    char *nested_name;               // outer nested name "-" value text (several levels)
    int32_t nested_name_len;
    int32_t first_used;              // 0-based index of the first usable observation (cache)
    double *eb_mode;                 // (q) empirical Bayes mode; first element 0 = none stored
    double *scale_factor;            // (qq)
    double *g_factor;                // (qq)
    double *g_inv_factor;            // (qq)
    double *dg_sandwich;             // (n qq)
    double *dg;                      // (n qq)
    double logdet_g;
    uint8_t single_point;
    uint8_t g_singular;
    uint8_t none_used;               // no usable observation (first data pass)
    // The subject's last mode search ended on the walk after its first Newton step: its
    // next search expects the same (RandomLevel.walk_one_step, kept per subject so that
    // a subject's runs do not depend on which subject a pass took before it).
    uint8_t walk_one_step;
    // G, its factors, their derivatives and the prior means are those of the subject that
    // formed them for its level in the pass (a G that reads the parameters alone): the
    // record's arrays point at that subject's, whose values every subject of the level
    // would copy. Its own arrays are untouched until it forms G itself.
    uint8_t g_shared;
    int32_t q;                       // q of the level
    double *pred_matrix;             // ((q+n)(q+n+1)/2), one level with PREDICT
    SubjectJoint *joint;             // nested levels only, null with one level
};

// What a worker thread's copy of the context (ProcContext.program_view) runs the
// per-subject routines on: its own instance of the compiled program, where the main
// program reads the parameters and effects from the module's cells, and the worker's
// share of the subjects. Per run, but the data variables and the share per BY group.
struct VtProgramView {
    void *instance;                  // the worker's program instance
    double **param_cells;            // (n) the parameters' cells in the instance
    double ***effect_cells;          // per level, (q) the effects' cells in the instance
    void **data_addr;                // (n_data_vars) the data variables, in the cache's order
    // The share of the outermost level: blocks of `block` subjects from `first`, each
    // followed by a skip of `skip` subjects; with `last`, the share ends after that subject.
    SubjectRecord *first;
    const SubjectRecord *last;
    int32_t block, skip;
    // Without RANDOM statements the share is a block of cached observations, both inclusive.
    int32_t first_obs, last_obs;
    // The program's state areas as the instance keeps them (a program that carries values
    // from one observation to the next): the record the per-point copies save and restore.
    const CompiledProgramRecord *record;
    // Set by a share whose analytic gradient could not be formed: the main thread
    // differences the pooled objective instead, as a one-thread pass differences its own.
    uint8_t differenced;
};

// The compiled program's record whose state areas a pass saves per point: the worker's
// instance's on a worker's copy of the context, the main program's otherwise.
inline const CompiledProgramRecord *vt_state_record(const ProcContext *ctx) {
    return ctx->program_view ? ctx->program_view->record : host_program_record(ctx->compile_area);
}

// The outermost subjects a pass walks: every subject of the level on the main thread,
// the share of the worker whose copy of the context it is otherwise. left counts the
// subjects still to take in the current block.
inline SubjectRecord *vt_share_first(const ProcContext *ctx, SubjectRecord *all, int *left) {
    const VtProgramView *v = ctx->program_view;
    *left = v ? v->block : 0;
    return v ? v->first : all;
}
inline SubjectRecord *vt_share_next(const ProcContext *ctx, SubjectRecord *s, int *left) {
    const VtProgramView *v = ctx->program_view;
    if (v && s == v->last) return nullptr;
    s = s->next;
    if (v && --*left == 0) {
        for (int b = 0; b < v->skip && s; b++) s = s->next;
        *left = v->block;
    }
    return s;
}

// A pass of a worker's copy of the context begins: the instance's retained values from
// their start and the point into the instance's cells, once for the pass (the point does
// not change within it), so that no run writes them again.
inline void vt_view_begin_pass(const ProcContext *ctx) {
    const VtProgramView *v = ctx->program_view;
    host_program_instance_begin_pass(v->instance);
    for (int j = 0; j < ctx->n_params; j++) *v->param_cells[j] = ctx->x[j];
}

// Whether a signal (SIGINT, SIGTERM) asked the run to stop, looked for by the work done rather
// than by the units a walk visits, so that a few large subjects, or a grid of many points, are
// cut as soon as many small ones: every run of the program counts one unit (vt_run_program,
// on the main thread and on each worker's copy of the context), other work of about a run's
// cost counts what it does (the grouping of the subjects, a unit an observation), and a look
// comes after kVtStopWork units, at the first test of a pass (vt_pass_stop_begin) and at its
// end (vt_pass_stopped_now). A look is the host's flag, no system call. Tests are made while
// the data are read and grouped and the first data pass runs, while the start's passes run
// and once the optimizer has an iterate to go back to (ProcContext.pass_stoppable). A pass it
// stops ends as a failed evaluation: the reading ends the BY group, the start ends it without
// estimates (or the starting grid at the point reached), the line searches end at once and the
// optimizer stops at the last iterate, as it does at an iteration's end. Once a look has seen
// the signal, every later test sees it again, so that a walk it cut is never taken for a
// whole one. The passes between the start and the optimizer's first iterate are cut too, and
// the fit then ends without an iterate, as at the start (vt_first_iterate_begin); after a
// signal that stopped a starting grid they run whole, and the optimizer stops at its first
// iteration's end with the best point's results.
inline constexpr int64_t kVtStopWork = 128;
[[gnu::cold]] [[gnu::noinline]] bool vt_stop_look(ProcContext *ctx);
inline bool vt_pass_stopped(ProcContext *ctx, int64_t work = 0) {
    return (ctx->stop_work -= work) <= 0 && vt_stop_look(ctx);
}
inline void vt_pass_stop_begin(ProcContext *ctx) { ctx->stop_work = 0; }
// A look now, whatever the work since the last: at a pass's end, a signal seen now (or
// earlier) leaves the pass failed, whatever walk it cut.
inline bool vt_pass_stopped_now(ProcContext *ctx) {
    ctx->stop_work = 0;
    return vt_stop_look(ctx);
}
// Work a pass does point by point besides the program's runs (zeroing a grid's cells,
// a subject's integration over them, seeding the points' copies of the program's state)
// counts too, a unit for every kVtStopValues values it touches, and is cut between blocks
// of kVtStopBlock points: a grid of millions of points is left as soon as its runs would
// be, and a block of values touched once is a full kVtStopWork (a part of a unit counts as
// one). The blocks keep each loop's
// order, so that what it sums is the same to the bit.
inline constexpr int64_t kVtStopValues = 32;
inline constexpr size_t kVtStopBlock = size_t(kVtStopWork * kVtStopValues);
// body(begin, end) over the points [0, n) block by block, each point touching
// values_per_point values; false once a look has seen a signal, with the points from that
// block on left undone (the pass fails, and whatever it left is set again by the next).
template <class Body>
inline bool vt_points_stoppable(ProcContext *ctx, size_t n, int64_t values_per_point, Body &&body) {
    for (size_t b = 0; b < n; b += kVtStopBlock) {
        const size_t e = n - b > kVtStopBlock ? b + kVtStopBlock : n;
        if (vt_pass_stopped(ctx, (int64_t(e - b) * values_per_point + kVtStopValues - 1) / kVtStopValues)) return false;
        body(b, e);
    }
    return true;
}
// n doubles at p set to zero as such work; false once a signal was seen.
inline bool vt_zero_points(ProcContext *ctx, double *p, size_t n) {
    return vt_points_stoppable(ctx, n, 1, [p](size_t b, size_t e) { std::memset(p + b, 0, (e - b) * sizeof(double)); });
}

// The failure value of the objective routines: the largest double below 2^256.
inline constexpr double kVtFailValue = kNlpFailValue;
// Log-space terms below this count as zero.
inline constexpr double kVtExpFloor = -708.3964185;
// What is left of a cancellation of terms, relative to their sizes, that counts as none:
// rounding, not a derivative. A tolerance of the arithmetic, not SINGVAR's floor for
// variances, whose value a user chooses for the units of the data.
inline constexpr double kVtCancelled = 1.110223024625157e-12;

// BY-group reading and the observation cache.
int vt_read_by_group(ProcContext *ctx);
// A signal stopped the reading, the grouping of the subjects or the first data pass: its
// message (503/1782), the error severity, and 1, which ends the BY group.
int vt_reading_stopped(ProcContext *ctx);
void vt_load_cached_obs(ProcContext *ctx, int i);
// Reads the BY group twice through the transfer and keeps the values of the `n` character
// variables `syms` without their trailing blanks, so that the memory follows the bytes of
// the data and not the observations times the declared length: variable k's values lie back
// to back from bases[k], observation i's ending at ends[k][i] bytes past it (VtCacheSource).
// From `pool`. 0, kStatusNoMemory, or (`stoppable`) kVtSubjectsStopped when a signal asked
// the run to stop.
int vt_read_packed_texts(ProcContext *ctx, HostMemory *pool, const ProgramSymbol *const *syms, int n,
                         const uint8_t **bases, const int64_t **ends, bool stoppable);
// Reads the next observation of the BY group through the input cursor and, when a
// transfer binding exists, moves its values into the program's variables. Returns
// 1 while an observation was read, 0 at the end of the group.
int vt_read_next_obs(ProcContext *ctx, int transfer);
// Loads the BY group's first observation into the program's variables, from the cache
// or by rereading the data set from the start of the group.
void vt_load_first_observation(ProcContext *ctx);

// Subjects of every RANDOM level: kStatusOk built, kVtSubjectsStopped, or kStatusNoMemory.
// A data error or a signal stopped the grouping; its message is issued.
constexpr int kVtSubjectsStopped = 2;
int vt_subject_structure(ProcContext *ctx);
// Points a nested subject's G arrays and prior means at its own block again; with
// keep_values, holding the values they held (for a caller that writes only some of them).
void vt_record_own_g(const ProcContext *ctx, const RandomLevel *lv, SubjectRecord *s, bool keep_values);
// Widens the level's display format of numeric subject values (RandomLevel.subject_width
// and subject_decimals), with which messages print a subject value, so that the value
// shows as it is; the width grows to kVtSubjectWidthLimit at most, beyond which a value
// still prints whole.
inline constexpr int kVtSubjectWidthLimit = 12;
inline void vt_widen_subject_format(RandomLevel *lv, double value) {
    host_format_value(&value, 1, int(sizeof(int32_t)), kVtSubjectWidthLimit, &lv->subject_width, &lv->subject_decimals);
}
// Subject-structure diagnostics of a BY group (REOBSINFO): REParameters then REObsInfo.
void vt_reparameters_table(ProcContext *ctx);
void vt_reobsinfo_table(ProcContext *ctx);

// One run of the compiled model program for the current observation; the host's
// severity (3 or more ends the procedure).
int vt_run_program(ProcContext *ctx);
// A run of the main instance that also says whether it left a trace besides its values: a
// note counted, or output of PUT statements (which a run of the same observation again
// would leave again).
int vt_run_program_traced(ProcContext *ctx, bool *trace);
// Failed runs during the fit, counted by kind (ProcContext.run_failures): a pass whose run
// failed at observation index obs calls vt_run_failed at once, while the host still knows
// where the statements stopped. Clear starts a fit; merge adds a worker's counts; report
// gives one warning per kind and clears. Only a failed run calls vt_run_failed: it stays off
// the passes' path.
[[gnu::cold]] [[gnu::noinline]] void vt_run_failed(ProcContext *ctx, int obs);
void vt_run_failures_clear(ProcContext *ctx);
void vt_run_failures_merge(ProcContext *ctx, const ProcContext *worker);
void vt_run_failures_report(ProcContext *ctx);
// Log-likelihood and derivatives after a run, by ProcContext.gather_bits; 1 when the
// log-likelihood is not finite.
int vt_gather_derivatives(ProcContext *ctx);
// A quadrature point's run of a one-level pass, gathered straight into point k: the value
// into the level's point cell (as vt_cell_add), then, when grad, each first derivative into
// its point array. Only for a level whose map has point_direct and with gather_bits value
// and gradient; the same sums as vt_gather_derivatives followed by adding the level's
// gradient into the point arrays. False when the point has no value.
bool vt_gather_point(ProcContext *ctx, RandomLevel *lv, int k, bool grad);
// A mode search's walk with the one-level bits of a full run (value, gradient, effect Hessian,
// and the mixed and third derivatives when ctx->gather_bits asks for them), added straight
// into its sums where the level's map is direct: the effects' gradient into effect_gradient
// (subtracted), the Hessian into inner_hessian, and for the walk's sums (VtWalkSums bits) the
// mixed, third, point-cell and point-gradient sums, bit for bit what vt_gather_derivatives
// and the walk's additions give to sums that hold no -0 (a walk's start at +0). The run's
// blocks (gradient, effect Hessian, mixed, third) are not formed. False, nothing gathered,
// when the map is not direct or the value is not finite: the caller gathers as for any run.
bool vt_gather_walk(ProcContext *ctx, RandomLevel *lv, double *effect_gradient, int walk);

// Where the derivative results of one level go in the gathering (RandomLevel.gather_map):
// the request entries each target takes, in request order, with the entries no target
// takes left out and the chain rule's terms through the means listed per effect. The
// gathering then adds the same values in the same order as when it reads the requests'
// indices itself. Entries are indices into the level's requests, so a worker's copies of
// the requests (the same entries, their slots in the worker's instance) use the same map.
struct VtGatherMap {
    int32_t n_grad;            // every first-derivative entry: (entry, variable, effect or -1)
    const int32_t *grad;       //   effect -1: no terms through the means (a parameter, or not a normal level)
    int32_t n_effect_d1;       // first-derivative entries of effects: (entry, effect)
    const int32_t *effect_d1;
    const int32_t *mean_start; // (q + 1) per effect e, mean[mean_start[e] .. mean_start[e + 1]):
    const int32_t *mean;       //   (expression-derivative entry, parameter) of mean e by a parameter
    int32_t n_hessian;         // second-derivative entries of the effect Hessian: (entry, packed index)
    const int32_t *hessian;
    int32_t n_mixed;           // every second-derivative entry: (entry, row offset r n, column c)
    const int32_t *mixed;      //   c < n a parameter, else effect c - n through the means
    int32_t n_third;           // third-derivative entries with l <= m: (entry, c qq + index, index, effect or -1)
    const int32_t *third;
    bool point_direct;         // no first-derivative entry has terms through the means, so each
                               //   gradient element is at most one entry
    const int32_t *point;      // per gradient element (n + q): its first-derivative entry, or -1
    bool walk_direct;          // means free of the parameters and second derivatives requested:
                               //   every element a mode search's walk sums takes one entry at most
    int32_t n_hessian_last;    // per effect Hessian element that an entry sets, the entry that sets
    const int32_t *hessian_last;   //   it last: (entry, packed index)
    int32_t n_third_by_parameter;      // the third entries by two effects and a parameter, as in third
    const int32_t *third_by_parameter;
    // A mode search's walk (vt_gather_walk) adds each entry straight into its sum, an element
    // without an entry adding nothing: the lists it reads, as (entry, element) pairs in the
    // order of the lists above.
    int32_t n_walk_mixed;              // mixed entries by a parameter: element r n + c of mixed_sum
    const int32_t *walk_mixed;
    int32_t n_walk_third, n_walk_third_by_parameter;   // third entries: element c qq + index
    const int32_t *walk_third, *walk_third_by_parameter;
    int32_t n_walk_effects;            // first-derivative entries of the effects: effect k
    const int32_t *walk_effects;
    int32_t n_walk_point;              // first-derivative entries: gradient element i (n + q of them)
    const int32_t *walk_point;
};
// Works out the maps of every level once per step, on the main thread, before the first
// pass; false when memory ran out. Gathering with random levels reads only the maps.
bool vt_gather_maps(ProcContext *ctx);

// The first pass over the BY group at the starting values.
int vt_initial_data_pass(ProcContext *ctx);

// G of the level ProcContext.current_level: 0, or 1 when an expression is not finite.
int vt_g_matrix(ProcContext *ctx);
// The first effect whose variance in the level's current expressions is negative beyond
// what G's check takes as zero, or -1: the variance that makes G indefinite on its own.
int vt_g_variance_negative(const RandomLevel *lv, double singvar);
// The Hessian at the result, where a variance without covariances ended inside the band
// that G's check takes as zero, near its edge: the likelihood inside is the one at 0, and
// differences that step out of the band from a point inside it mix the two forms (the
// gradient at 0 on one side, at the point stepped to on the other). While held, G takes
// each such variance less its value at the result, so that the differences are those
// about 0, the point the likelihood evaluates. A variance without covariances that ended
// a little above the band keeps the regular form below the band's edge while held, and a
// step of it to 0 or below fails, so that its differences stay on its own side. Hold
// reads G as the last evaluation left it; whether any variance was taken. Release ends it.
bool vt_g_hold_band(ProcContext *ctx);
void vt_g_release_band(ProcContext *ctx);
// Whether the subject's regular G has a variance without covariances that is small against
// what the data say of its effect, by the data's Hessian that the mode search's last walk
// left (an effect the data say nothing of has no cancellation to fear; one with a
// covariance that small lies on the edge of the semidefinite matrices, where G is judged
// by its correlations).
bool vt_g_small_against_data(const RandomLevel *lv);
// The same for a subject whose mode search in the regular form left its effects' posterior
// variances w (the diagonal of (H + G^-1)^-1), with G = L L' (L packed, q effects): for a
// variance g and the data's curvature h the posterior's is g / (1 + g h), so a g h that
// small leaves w within that fraction of g (the data's own curvature is lost in H + G^-1
// there).
bool vt_g_small_against_posterior(const double *L, int q, const double *w);
// Takes the level's regular G, as vt_g_matrix formed it, in the form of a singular one,
// which needs no G^-1: the mode search and the scale's derivatives from G and the data
// Hessian, log det G left to them (0), the factor's derivatives formed. Both forms are
// exact; where a variance is small against what the data say of its effect, terms of the
// size of its inverse cancel in the regular one and leave its derivatives to rounding.
void vt_g_without_inverse(ProcContext *ctx, RandomLevel *lv);
// G = L L', both packed by rows, lower triangle.
void vt_g_from_factor(int q, const double *L, double *G);
// While a run goes on in the coordinates of the level's G factor: sets G's elements in x to
// those of the factor (as the optimizer's point holds it) with the element that parameter j
// carries moved by h, and returns true; false where j carries no element of the factor.
bool vt_g_factor_moved(const RandomLevel *lv, double *x, int j, double h);
int vt_chol_derivative(int q, int n, const double *L, const double *dG, const int32_t *skip,
                       double tol, double *work, double *out);

// The empirical Bayes search of one subject.
int vt_eb_objective(NlpProblem *p);
double vt_eb_newton_step(ProcContext *ctx, int with_gradient, int allow_ridge);
double vt_eb_ridge(double *A, int n, int debug);
// Sweeps pivots 0..q-1 of the packed order-m matrix A in place (status: q + 1 characters,
// diag: q, work: m); a pivot that cannot be swept stops the sweep with ridge_exit (false)
// and is otherwise left out, its row and column zeroed. logdet: minus the sum of the logs
// of the swept pivots.
bool vt_sweep_pivots(ProcContext *ctx, double *A, int q, int m, char *status, double *diag, double *work,
                     bool ridge_exit, bool negate_tol, double *logdet);
// A diagonal at or below about the square root of the smallest normal double (2^-511) cannot scale
// the sweep's relative tolerance: SINGSWEEP then stands as an absolute one.
inline constexpr double kSweepScaleFloor = 1.491668147e-154;
int vt_eb_step(ProcContext *ctx);
// What the Newton walks of vt_eb_step gather besides the inner objective
// (RandomLevel.walk_sums). Each walk starts its sums afresh, so the walk at the mode
// leaves its own; the runs and sums are the ones a further walk at the mode would make.
enum VtWalkSums {
    // The mixed and third derivatives the sensitivities need (mixed_sum, third_sum).
    kVtWalkSensitivity = 1,
    // A one-point grid at the mode: the pass's cell of point 0 (the summed log-likelihood,
    // dead at an impossible value) and, with kVtWalkPassGradient, its gradient arrays.
    kVtWalkPassCell = 2,
    kVtWalkPassGradient = 4,
};
// Puts the input back at the saved first observation of the level's current subject
// (reading the data set); the next read returns it.
void vt_point_subject(ProcContext *ctx, RandomLevel *lv);
// The level the empirical Bayes code works on.
RandomLevel *vt_eb_level(ProcContext *ctx);
// Issues a subject message (numeric_number for a numeric subject variable, character_number
// for a character one) with the iteration, the variable and its value.
void vt_subject_message(ProcContext *ctx, RandomLevel *lv, int numeric_number, int character_number);
// The current subject's value as its message names it (a number to 15 digits, the text without
// trailing blanks) into buf of cap bytes; its length.
int vt_subject_value_text(const RandomLevel *lv, char *buf, int cap);

// A program that carries values from one observation to the next (RETAIN) is run at an
// observation many times: by a subject's set-up, every walk of its mode search, every
// point of a grid or node of an integral, the runs of a linearisation or a prediction.
// Each of those runs starts from the state the subject's (or the observation's) first run
// found, held here: vt_state_hold keeps the program's state areas as they stand,
// vt_state_back puts them back. A subject's state and an observation's are held apart, as
// the runs of one observation may take in a search over its subject. Both do nothing for
// a program without such state. vt_held_state_work takes the holding area for the group.
enum VtHeldState { kVtHeldSubject = 0, kVtHeldObservation = 1 };
void vt_state_hold(ProcContext *ctx, VtHeldState which = kVtHeldSubject);
void vt_state_back(ProcContext *ctx, VtHeldState which = kVtHeldSubject);
int vt_held_state_work(ProcContext *ctx);
// One copy of the program's state areas: its size in bytes, and the copy into and out of area.
size_t vt_state_size(const ProcContext *ctx);
void vt_state_save_to(const ProcContext *ctx, uint8_t *area);
void vt_state_load_from(const ProcContext *ctx, const uint8_t *area);
// With two or more levels the mode searches run an outermost subject's observations level
// by level and member by member, never in the pass's order, and a block iteration's
// searches run the inner subjects alone: vt_obs_states_begin runs every observation once in
// the pass's order (the effects at the stored modes), keeping the state each run found, and
// until vt_obs_states_end every run of an observation starts from that copy (the host's run
// restores it, vt_obs_state_restore). End puts the program back at the pass's start. Both do
// nothing for a program without such state; begin is false when a signal cut its walk.
bool vt_obs_states_begin(ProcContext *ctx);
void vt_obs_states_end(ProcContext *ctx);
void vt_obs_state_restore(ProcContext *ctx);

// Walks the current subject's observations of the level as the inner objective does:
// positioned, other levels at their modes, excluded ones run only for the program's
// state; visit is called after each run of a usable observation (ran: it succeeded). The
// walk starts from the held state (vt_state_hold).
typedef void (*VtObsVisit)(ProcContext *ctx, RandomLevel *lv, bool ran, void *arg);
void vt_eb_subject_walk(ProcContext *ctx, RandomLevel *lv, VtObsVisit visit, void *arg);
// The same walk with the visit inlined: one call per subject for the Newton walks, which
// run it for every subject at every step of every search.
template <class Visit>
inline void vt_eb_subject_walk_with(ProcContext *ctx, RandomLevel *lv, Visit &&visit) {
    ctx->exec_mode = kProgramRunDerivatives;
    // Every walk over the subject starts from the values the subject's first run found.
    if (ctx->keeps_program_state) vt_state_back(ctx);
    const bool cached = ctx->read_mode == kVtReadCache;
    const SubjectRecord *subj = lv->cur_subject;
    const int count = cached ? subj->n_obs : INT32_MAX;
    if (!cached) vt_point_subject(ctx, lv);
    for (int i = 0; i < count; i++) {
        // A stop cuts the walk as a failed run does: its sums are never taken for the subject's.
        if (vt_pass_stopped(ctx)) {
            visit(false);
            break;
        }
        int o;
        if (cached) {
            o = subj->obs[i] - 1;
            vt_load_cached_obs(ctx, o);
        } else {
            if (!vt_read_next_obs(ctx, 1)) break;
            o = lv->subject_first_obs + i;
        }
        if (!ctx->obs_excluded[o]) {
            for (int j = 0; j < ctx->n_random; j++) {
                if (j == ctx->eb_level_index) continue;
                RandomLevel *other = ctx->levels[j];
                const double *mode = other->obs_subject[o]->eb_mode;
                for (int k = 0; k < other->n_effects; k++) other->effects[k] = mode[k];
            }
            vt_run_program(ctx);
            if (ctx->run_failed) [[unlikely]] vt_run_failed(ctx, o);
            visit(ctx->run_failed == 0);
        } else if (ctx->keeps_program_state) {
            vt_run_program(ctx);
        }
        if (lv->subject_end[o]) break;
    }
}
// The level's full and packed work matrices of the singular-G forms, taken from the run's
// memory on first use and kept for the run.
void vt_level_matrix_work(RandomLevel *lv);
// Derivatives of the subject's mode, of log det H^-1 and of its factor by the parameters.
void vt_eb_sensitivities(ProcContext *ctx);
// Block k of the third-derivative sums made total along the mode's movement; true when
// no entry exceeds SINGVAR (ProcContext.singvar), which it records in zero_block.
bool vt_eb_total_block(ProcContext *ctx, RandomLevel *lv, int k);
// The same with a singular G under adaptive scaling, once the mode derivatives are formed.
void vt_eb_singular_sensitivities(ProcContext *ctx, RandomLevel *lv);

// The Gauss-Hermite rule, importance-sampling draws and per-level grids; a grid whose arrays
// would need more than vt_half_machine_memory() ends the step (503/1781, 1016).
int vt_gauss_hermite_rule(ProcContext *ctx);
// Bytes of a level's per-subject point table (RandomLevel.point_table) for a grid of
// grid_size points, 0 when the level keeps none: several levels, or a table above
// kVtPointTableMaxBytes, whose reading would cost more than forming the points again.
inline constexpr size_t kVtPointTableMaxBytes = size_t(2) << 20;
size_t vt_point_table_bytes(const ProcContext *ctx, const RandomLevel *lv, int64_t grid_size);

// The joint-problem arrays of nested levels: built with ProcContext.re_rebuild set,
// released otherwise. 0, or 1016 when a size check or an allocation fails.
int vt_re_arrays_release(ProcContext *ctx);
// Clears the marks of the observations of level lv's subjects within outermost subject S
// (those of its usable observations): the marks a walk over S's members set, without a
// pass over the whole group.
void vt_re_clear_marks(const ProcContext *ctx, const RandomLevel *lv, const SubjectRecord *S, uint8_t *marks);
int vt_re_size_check(double count);
// The termination routine's form: release whatever may exist.
void vt_re_arrays_release_step(ProcContext *ctx);
// Whether the nested arrays are used at all: several levels, METHOD=GAUSS and adaptive
// quadrature, PREDICT statements or random-effect output.
bool vt_re_arrays_wanted(const ProcContext *ctx);

// The support rows of a discrete level from its expressions after a run, the last row
// implied (probabilities summing to one, mean zero), and with derivs their parameter
// derivatives; false when a value is not finite, a listed probability is not in [0, 1] or
// the implied probability is not in (0, 1).
bool vt_discrete_support(ProcContext *ctx, RandomLevel *lv, bool derivs);
// The probability vt_discrete_support gives the implied last row (1 minus the given rows'
// probabilities), from the expressions after a run; NaN when a support value is not finite.
double vt_discrete_implied_probability(const RandomLevel *lv);
// The first listed row (from 1) whose probability is not in [0, 1] after a run, or 0.
int vt_discrete_bad_row(const RandomLevel *lv);
// The SUBGRADIENT= rows of the BY group from the records stored at the solution: 0, or
// 1 when the record file could not be read (message 503/145, severity 1012).
int vt_gradient_output(ProcContext *ctx);
// Opens the gradient-record file, or empties the one an earlier evaluation filled, and
// positions it at its start; false (message 503/145, output switched off) when it cannot.
bool vt_grad_records_begin(ProcContext *ctx);
// Puts the current subject value into a gradient record's subject field.
void vt_grad_record_subject(GradRecordDesc *d, int n_params);
// Nested RANDOM levels: the quadrature pass, the joint mode search per outermost subject
// (0 solved, 1 failed), its joint log density (0, or 1 at the failure value) and the
// derivatives of the joint modes by the parameters; the block iteration over the levels
// and the joint log-determinant it ends with (the missing value when not positive).
int vt_objective_nested(ProcContext *ctx);
// What the joint searches make for the pass besides the modes, where the log-likelihood is
// quadratic in the effects and the pass's grid is the one point at each mode: nothing, the
// value at the mode, or the value and the outer gradient's sums at the mode.
enum VtJointCarry { kVtCarryNone = 0, kVtCarryValue = 1, kVtCarryGradient = 2 };
int vt_re_mode_search(ProcContext *ctx, int carry = kVtCarryNone);
// Each subject's G, its factors, their parameter derivatives and its prior means, as the
// joint searches and the modes' derivatives need them: 0, or 1 when a run or G failed.
int vt_re_subject_setup(ProcContext *ctx);
int vt_re_subject_search(ProcContext *ctx, int carry = kVtCarryNone);
int vt_re_newton_search(ProcContext *ctx);
int re_joint_logdens(ProcContext *ctx);
// The joint problem from the effect-derivative lanes. The lanes of the joint Hessian (per
// entry: result, row and column in an observation's row of the joint maps), counted, and
// written when `lanes` is given; false when the requests give no such lanes. The value,
// gradient (and Hessian in joint_hess) of S at its members' modes, one run per
// observation: 0, or 1 at the failure value. The Hessian factored in place by the nesting
// (false when not positive definite; logdet: log det H) and solves with the factor.
// Newton's method from P->x: 0 with the modes, joint_logdet and cov_profile set, 1 when it
// did not settle.
bool vt_re_joint_lanes(ProcContext *ctx, int32_t *lanes, int *count);
// The entries the outer gradient reads, counted, and written when `lanes` is given: the
// mixed second derivatives (result, effect column, parameter) and then every third
// derivative (result, effect columns a and b, variable: a parameter i as i, an effect as n
// + its column). False when the requests give no such entries or a level's means move
// with the parameters.
bool vt_re_outer_lanes(ProcContext *ctx, int32_t *lanes, int *n_mixed, int *n_third);
// The outer gradient of the Laplace form, one outermost subject at a time through the
// pass's one run per observation at the joint mode: the sums begun, an observation's
// derivatives added (after its run), and the subject's gradient, times its REPLICATE
// weight r, added into grad.
void vt_re_outer_begin(ProcContext *ctx, SubjectRecord *S);
// (vt_re_outer_cells: where its results are, at the end of this header)
void vt_re_outer_observation(ProcContext *ctx, SubjectRecord *S, int o, const VtOuterCells *cells);
void vt_re_outer_end(ProcContext *ctx, SubjectRecord *S, double r, double *grad);
// The same end for a subject of the search at a singular G (scaled, from the effect lanes);
// false when its dense work cannot be taken.
bool vt_re_outer_end_singular(ProcContext *ctx, SubjectRecord *S, double r, double *grad);
// The outer gradient on a grid of several points per effect (vt_nested_grid_gradient.cpp).
// Doubles of an outermost subject's grid_moves, third_by_effects being the number of outer
// third-derivative lanes by three effects; whether the BY group's arrays let a pass sum it.
// The grid's work is dense and taken per subject for its share of a pass.
size_t vt_nested_grid_size(const ProcContext *ctx, const SubjectRecord *S, int third_by_effects);
bool vt_nested_grid_usable(const ProcContext *ctx);
// Per outermost subject before its observations: one run of each at the joint modes with
// every derivative, and from it the modes' and the grid factor's movement; false when a run
// failed, the dense work could not be taken or a signal cut it (the evaluation fails).
// Clears the cells' derivative sums of every level.
bool vt_nested_grid_begin(ProcContext *ctx, SubjectRecord *S);
// After the subject's observations: the dense work vt_nested_grid_begin took given back.
void vt_nested_grid_end(SubjectRecord *S);
// After the first-derivative run of observation o at point k whose cell is live: the
// derivative of the cell's terms by each parameter into the innermost level's point arrays
// (last: the levels whose subject ends at o, after their prior terms were added).
void vt_nested_grid_point(ProcContext *ctx, int o, int k, const bool *last);
// At level l's subject end, for the chunk of P cells at c0 (largest cell top, sum s of their
// exponentials, REPLICATE weight r): the chunk's derivative folded into cell chunk of the
// next level, or into grad at the outermost level; the chunk's sums cleared. False when a
// signal cut it (the evaluation fails; the next pass's vt_nested_grid_begin clears the sums).
bool vt_nested_grid_fold(ProcContext *ctx, int l, int o, int c0, int P, double top, double s, int chunk, double r,
                         double *grad);
// The data term alone (no priors) with its gradient (also in the members' joint_grad) and
// packed Hessian in spare_packed, from one effect-derivative run per observation, for the
// search at a singular G: 0, or 1 at the failure value.
int vt_re_joint_data(ProcContext *ctx, SubjectRecord *S);
// The same sums where the log-likelihood is quadratic in the effects, from the search's run
// of each observation at the stored modes: begun, an observation's derivatives added (after
// its run), then carried by the search's step to the mode (`step`: the stored modes less the
// mode), and the traces with the joint covariance once that is formed.
void vt_re_carry_begin(ProcContext *ctx, SubjectRecord *S);
// base: where each level's subject of observation o keeps its part of the nested arrays
// (the caller's, which it has looked up for the observation already).
void vt_re_carry_observation(ProcContext *ctx, SubjectRecord *S, int o, const VtCarryCells *cells,
                             const int64_t *base);
void vt_re_carry_step(ProcContext *ctx, SubjectRecord *S, const double *step);
void vt_re_carry_traces(ProcContext *ctx, SubjectRecord *S);
// A searched subject's whole share of the pass, made while its arrays are at hand: the one
// point's value into carried_value, each member counted in its level, and (carrying the
// gradient) the traces and the subject's gradient before its weight, which
// vt_re_carried_gradient adds into grad times r.
void vt_re_carried_value(ProcContext *ctx, SubjectRecord *S);
void vt_re_carry_finish(ProcContext *ctx, SubjectRecord *S);
void vt_re_carried_gradient(const ProcContext *ctx, const SubjectRecord *S, double r, double *grad);
// With carry, the observations' sums of the pass are made on the same runs (kVtCarryGradient:
// runs of every derivative, which the caller sets).
int vt_re_joint_eval(ProcContext *ctx, SubjectRecord *S, bool hessian, int carry = kVtCarryNone);
bool vt_re_joint_factor(ProcContext *ctx, SubjectRecord *S, double *logdet);
void vt_re_joint_solve(ProcContext *ctx, SubjectRecord *S, double *v);
// H^-1 on the pattern into cov_profile from vt_re_joint_factor's factor: each entry as the
// unit solve of its column gives it (work: n_joint doubles, zero, left zero).
void vt_re_joint_inverse(const ProcContext *ctx, const SubjectRecord *S, double *work);
// The same three on another nested array A of S: factored in place (pivots whose square is
// not above floor[k], k the joint position, fail it; no floor: not above zero), a solve
// with its factor, and its inverse on the pattern into C.
bool vt_re_profile_factor(const ProcContext *ctx, const SubjectRecord *S, double *A, const double *floor, double *logdet);
void vt_re_profile_solve(const ProcContext *ctx, const SubjectRecord *S, const double *A, double *v);
void vt_re_profile_inverse(const ProcContext *ctx, const SubjectRecord *S, const double *A, double *C, double *work);
// Each column c of H^-1 from the factor in turn, its entries c and below in work (n_joint
// doubles), handed to visit(arg, c, work): the unit solves' bits.
void vt_re_cov_columns(const ProcContext *ctx, const SubjectRecord *S, double *work, void (*visit)(void *, int, const double *),
                       void *arg);

// The nested storage of the joint matrices (SubjectJoint), vt_nested_profile.cpp.
// The members' places of S (member_places) from the joint maps, and their links: from the
// places, the member of each position (member_of), the children lists, each member's
// profile_base and S's profile_size.
void vt_re_member_places(const ProcContext *ctx, SubjectRecord *S);
void vt_re_member_links(const ProcContext *ctx, SubjectRecord *S);
// One-effect paths. A member with one effect (the usual random intercept), and a subject
// whose members all have one effect and border it alone, get paths of their own in the
// routines on the joint matrices: the factor, its solves, the inverse and its columns, the
// inverse's factor (vt_nested_joint.cpp, vt_nested_profile.cpp) and the members' prior terms
// of the outer gradient (vt_nested_gradient.cpp). Each gives the general loops' bits:
//  - the build neither contracts nor reorders floating-point operations (-ffp-contract=off,
//    no fast-math), so an operation written once rounds once, as in the loops;
//  - at one effect every loop runs once or not at all, and the path performs what is left,
//    on the same operands in the same order; it skips only what the general path skips too
//    (a zero sandwich, a block still zero in the sparse solve);
//  - a sum the loops or kernels start at 0.0 keeps that start (`0.0 + x`, and `2.0 * 0.0`
//    where a kernel adds a vanishing cross term), since dropping it turns -0 into +0 and
//    nothing else; a sum started from an entry is written without it.
// ProcContext.re_general_paths sends every shape through the general loops, which is how
// the tests hold the paths to those bits, with -0, NaN and infinite entries among the cases.
//
// Whether S and each member have one effect and every member borders S alone (two levels
// of random intercepts): member m at position m, its part at 2m - 1 (its own entry, then
// its border). False under re_general_paths.
bool vt_re_one_effect_arrow(const ProcContext *ctx, const SubjectRecord *S);
// Whether a member with q effects takes the one-effect path.
inline bool vt_re_one_effect(const ProcContext *ctx, int q) { return q == 1 && !ctx->re_general_paths; }
// Entries of the part of a member of level l.
int64_t vt_re_part_size(const ProcContext *ctx, int l);
// The place in its part of the entry of a member of level li whose effect e meets effect f
// of its ancestor of level lj (lj == li: its own block, e >= f).
int64_t vt_re_within(const ProcContext *ctx, int li, int e, int lj, int f);
// The same for columns a and b of an observation's row of the joint maps, with the level
// whose subject's part holds it.
int64_t vt_re_column_within(const ProcContext *ctx, int a, int b, int *level);
// The offset of entry (i, j) of S's joint matrices in their nested arrays, -1 off the pattern.
int64_t vt_re_entry(const ProcContext *ctx, const SubjectRecord *S, int i, int j);
// The nested array A as packed symmetric D of order n_joint (zero off the pattern), and
// back: the pattern's entries of D into A.
void vt_re_profile_expand(const ProcContext *ctx, const SubjectRecord *S, const double *A, double *D);
void vt_re_profile_gather(const ProcContext *ctx, const SubjectRecord *S, const double *D, double *A);
// y = A x, x'Ax and trace(AB) for nested arrays A, B: for a finite x, or a finite B off the
// pattern, the bits of num_packed_matvec_strided, num_packed_quadform and
// num_packed_trace_product on the packed matrices.
void vt_re_profile_matvec(const ProcContext *ctx, const SubjectRecord *S, const double *A, const double *x, double *y);
double vt_re_profile_quadform(const ProcContext *ctx, const SubjectRecord *S, const double *A, const double *x);
double vt_re_profile_trace_product(const ProcContext *ctx, const SubjectRecord *S, const double *A, const double *B);
// chol_profile: the Cholesky factor of the covariance on the pattern (from cov_profile),
// as the row-by-row factor of the whole covariance gives it there, pivots below SINGCHOL
// relative to their diagonal left out (sweep_diag: scratch).
void vt_re_cov_factor(ProcContext *ctx, SubjectRecord *S);
// Y = C X for the whole covariance C of S and k vectors, rows of X and Y of n_joint: the
// bits of num_packed_matvec_strided on C (work: n_joint doubles).
void vt_re_cov_times(const ProcContext *ctx, const SubjectRecord *S, const double *X, double *Y, int k, double *work);
// The whole covariance as packed D (work: n_joint doubles).
void vt_re_cov_dense(const ProcContext *ctx, const SubjectRecord *S, double *D, double *work);
// Dense work of a path for outermost subject S: count doubles of the task's memory, zero;
// null after message 503/1800 and severity 1016 when it cannot be taken. Given back with
// vt_re_dense_give (which clears the pointer).
double *vt_re_dense_take(ProcContext *ctx, const SubjectRecord *S, double count);
void vt_re_dense_give(void **block);
// S's dense_cov taken (false as vt_re_dense_take fails) or given back.
bool vt_re_dense_cov_take(ProcContext *ctx, SubjectRecord *S);
void vt_re_dense_cov_drop(SubjectRecord *S);
int vt_re_joint_newton(ProcContext *ctx, SubjectRecord *S, int carry = kVtCarryNone);
// Whether the nested objective's joint searches are all Newton's on the analytic Hessian
// (the effect lanes, not the block iteration).
bool vt_re_joint_smooth(const ProcContext *ctx);
// Whether a subject of any level had a singular G at the last pass.
bool vt_re_any_singular(const ProcContext *ctx);
// The start of a joint search gathered into x, and x handed to the members' modes.
void vt_re_gather_start(ProcContext *ctx, SubjectRecord *S, double *x);
void vt_re_distribute(SubjectRecord *S, const double *x);
void vt_re_mode_derivatives(ProcContext *ctx);
int vt_re_cb_value(ZnloInstance *inst);
int vt_re_cb_value_gradient(ZnloInstance *inst);
// The search at a singular G: from the data Hessian H in joint_hess, the factor of
// M = I + Lg' H Lg in sing_factor (Lg the members' G factors, block-diagonal) and the
// Newton step from P->x in work_vec; -log det M, or the missing value when M cannot be
// factored even after one ridge of H (with allow_ridge).
double vt_re_joint_sweep(ProcContext *ctx, int allow_ridge);
// Nested arrays of S with the members' G factors Lg: B = Lg' A Lg (transposed) or Lg A Lg'
// on the pattern, which Lg's blocks keep.
void vt_re_factor_congruence(const ProcContext *ctx, const SubjectRecord *S, const double *A, double *B, bool transposed);
// v = Lg M^-1 Lg' v for M's factor Mf (the covariance at a singular G, times v).
void vt_re_factor_solve(const ProcContext *ctx, const SubjectRecord *S, const double *Mf, double *v);
// Each member's own block of H - H W H, W = Lg M^-1 Lg' (M's factor Mf), into its adj_work,
// in time linear in the members; false when the work cannot be taken.
bool vt_re_singular_blocks(ProcContext *ctx, SubjectRecord *S, const double *H, const double *Mf);
// Packed C of order n factored row by row in place (num_chol_append_row), pivots below
// SINGCHOL relative to their diagonal (saved in d, n doubles) left out.
void vt_re_factor_rows(const ProcContext *ctx, double *C, int n, double *d);
double vt_re_member_sweep(ProcContext *ctx, SubjectRecord *M, int allow_ridge);
// The block iteration: 0 converged, 1 failed, 2 a singular G met (modes untouched).
int vt_eb_estimates_record(ProcContext *ctx);
// Appends the block iteration's current parameters and each subject's first effect to the
// RANDOM OUTRI$= trace, when a level has one; a failed write is reported once and ends the
// trace for the run.
void vt_outri_trace(ProcContext *ctx);
double vt_eb_joint_logdet(ProcContext *ctx);
int vt_eb_joint_gradient(ProcContext *ctx, int c);
// The per-subject set-up shared by the nested searches and pass: a run at zero effects
// and G of level l, each false with its ITDETAILS message (o: the observation index).
bool vt_re_zero_run(ProcContext *ctx, int o);
// The subject's first observation that takes part in the passes, or -1 when none does;
// a subject without one is neither set up nor searched.
int vt_re_first_usable(const ProcContext *ctx, const SubjectRecord *T);
bool vt_re_level_g(ProcContext *ctx, int l, int o);
void vt_re_fail_message(ProcContext *ctx, int number, int obs);

// Adds an observation's log-likelihood to a grid cell. A failure value (vt_ll_failed, the
// program's "impossible") kills the cell for the rest of its subject; returns whether
// the cell is still alive.
inline bool vt_cell_add(double &cell, double ll, int32_t dist_code) {
    if (vt_ll_failed(ll, dist_code))
        cell = -kNumBig;
    else if (cell != -kNumBig)
        cell += ll;
    return cell != -kNumBig;
}

// The objective: the negative marginal log-likelihood of the BY group.
int vt_objective_quadrature(ProcContext *ctx);
// For the worker pool, which marks on each worker's level copy the parameters that move a
// singular G off its null space: the main level's marks cleared (taken on first use; null
// when memory is exhausted), and the marked entries of the pooled gradient replaced by the
// one-sided differences of pooled values that the main thread's own pass takes.
uint8_t *vt_null_moves_reset(ProcContext *ctx, RandomLevel *lv);
void vt_null_moves_difference(ProcContext *ctx, const RandomLevel *lv);
// The gradient of the main optimisation by forward differences of the objective at x,
// for a pooled evaluation whose shares could not form it analytically.
void vt_objective_forward_differences(ProcContext *ctx);
// FDIGITS' default, -log10(eps) - 3, and the function digits of the objective: a run that
// kept the default takes the digits a double holds; with nested levels, whose objective
// carries the inner mode searches' tolerance, half of them.
inline constexpr double kVtDefaultDigits = 12.653559774527022;
double vt_objective_digits(const ProcContext *ctx, double fdigits);
// The same for a nested pass, whose objective carries the joint searches' tolerance (a
// subject with a singular G): steps of the square root of its precision, as the optimizer
// takes them where it differences the objective itself.
void vt_objective_nested_differences(ProcContext *ctx);
// The gradient a pass that was to give one leaves where the point cannot be evaluated: the
// differences' last gradient at the solution, missing (1 returned) where the caller must
// be told, and ones while iterating.
int vt_failed_pass_gradient(ProcContext *ctx);
// The objective at the current point, as the fit's state asks for it.
int vt_objective(ProcContext *ctx);
// What a caller asks of an evaluation beyond what the fit's state asks for.
struct VtEvalRequest {
    // Sum the subjects' gradient outer products into this packed n(n+1)/2 matrix, as at the
    // solution, on the calling thread (its pass needs no per-worker matrices) and without
    // gradient records. The fit's own state, the objective value included, is left as the
    // evaluation found it. Required: the one thing a request asks for so far.
    double *outer_products;
    // Out: the products were summed over every subject at a point that could be evaluated.
    bool outer_formed;
};
// The objective at the current point with what rq asks for; the evaluations it makes on
// the way (differences) serve the request too.
int vt_objective(ProcContext *ctx, VtEvalRequest *rq);
// The first-order objective (METHOD=FIRO) and its per-group work arrays, which the
// first data pass sizes by the largest subject (0, or 1016 when memory is exhausted).
int vt_objective_firo(ProcContext *ctx);
int vt_firo_work_arrays(ProcContext *ctx);
// The trapezoidal integration of a single random effect (METHOD=HARDY).
int vt_objective_hardy(ProcContext *ctx);
// With ITDETAILS, the objective's failure message 503/number for the 0-based observation
// obs, with the optimizer's iteration.
void vt_obs_fail_message(ProcContext *ctx, int number, int obs);
// Whether the objective fills the parameter gradient when asked (deriv_order 1), so the
// main optimisation can take it instead of differencing the objective: one RANDOM level
// (Gauss-Hermite quadrature, importance sampling or a discrete distribution), none, or
// nested levels with adaptive scaling.
// For nested levels the joint searches must be Newton's on the analytic Hessian, and a rule
// of several points needs the BY group's arrays of the grid's movement, a program that keeps
// no state and subjects with a positive definite G: otherwise the optimizer differences the
// objective itself, as the analytic gradient's fallback in a pass would only do less well.
inline bool vt_objective_gradient_for(const ProcContext *ctx) {
    if (ctx->n_random <= 1) return vt_method_has_gradient(ctx->method);
    return vt_nested_gradient_for(ctx) && vt_re_joint_smooth(ctx) &&
           (ctx->qpoints == 1 || (vt_nested_grid_usable(ctx) && !vt_re_any_singular(ctx)));
}

// A copy of a member's few doubles (its effects, mostly one): the copy of one costs less
// than the library's call.
inline void vt_copy_few(double *to, const double *from, int n) {
    if (n == 1)
        *to = *from;
    else
        std::memcpy(to, from, size_t(n) * sizeof(double));
}

// The result cells of the lanes an observation's sums read, looked up once for a walk
// (the cells stay for the pass) so that an observation follows no request to its results:
// the parameters' first derivatives, then the mixed and third-derivative lanes in the
// order of ProcContext.outer_lanes, and for each third-derivative lane the level whose
// subject's part of the nested arrays holds its pair of effects and the place there.
// `usable` false: more lanes than the table holds, and the observations read the requests.
struct VtOuterCells {
    static constexpr int kCap = 96;
    const double *first[kCap];
    int32_t first_param[kCap];
    const double *lane[kCap];
    int64_t within[kCap];
    int8_t level[kCap];
    int32_t n_first, n_lanes;
    bool usable;
};
// The table for vt_re_outer_observation (every lane), or with by_effects false for
// vt_re_carry_cells (the third-derivative lanes by a parameter alone).
void vt_re_outer_cells(const ProcContext *ctx, bool by_effects, VtOuterCells *cells);
// One subject's table for vt_re_carry_observation: the lanes of vt_re_outer_cells (by a
// parameter alone) in their order, each in one record with its places in the subject's
// arrays, so that an observation's sums read no lane through three tables. Not usable
// where the outer table is not (more lanes than it holds): the requests are read then.
struct VtCarryCells {
    static constexpr int kCap = VtOuterCells::kCap;
    struct First {
        const double *cell;
        int32_t param;
    };
    struct Mixed {
        const double *cell;
        int64_t row;        // the parameter's row of cross_deriv
        int32_t column;     // the effect's column in the observation's joint map
    };
    struct Third {
        const double *cell;
        int64_t offset;     // the parameter's rows of carry_third and the entry's place in its part
        int32_t param, column_a, column_b, level;
    };
    First first[kCap];
    Mixed mixed[kCap];
    Third third[kCap];
    int32_t n_first, n_mixed, n_third;
    bool usable;
};
void vt_re_carry_cells(const ProcContext *ctx, const SubjectRecord *S, VtCarryCells *cells);
