// Inside the set-up: the routines that turn the procedure statement's options, MODEL,
// PARMS, RANDOM, REPLICATE and BOUNDS into the procedure context, the optimizer problem
// record, and the helpers the set-up's files share.
#pragma once

#include <cstdint>

#include "module/module.h"
#include "proc/parse/vt_parse.h"

// Procedure-statement options into the context (the statement is the first parsed node).
void vt_proc_options(ProcContext *ctx, const ParsedStatement *proc);
void vt_qpoints_option(ProcContext *ctx, const ParsedStatement *proc);
// An option that becomes a count: a whole number within [lo, hi] when given, else message
// and the end of the step with the statement-error status.
void vt_whole_option(ProcContext *ctx, const ParsedStatement *node, int slot, const char *name, double lo, double hi);
// MODEL statement: response, "_ll" or the first-order argument list.
void vt_model_statement(ProcContext *ctx);
// PARMS statement, implicit parameters, the parameter vector and records, grid and BEST=.
void vt_parms_statement(ProcContext *ctx);
// The PARMS data set: layout, bindings and its parameters; then the starting values of its
// k-th parameter (those of the current BY group when it is read BY group) into out, at most
// room of them, returning their number.
void vt_parms_data_open(ProcContext *ctx, const ParsedStatement *parms);
int vt_parms_data_values(ProcContext *ctx, int k, double *out, int room);
// MCMC count, RANDOM levels with their nesting order and the option resets.
void vt_random_levels(ProcContext *ctx);
// REPLICATE statement.
void vt_replicate_statement(ProcContext *ctx);
// Assignment checks of parameters, effects, response, subject and REPLICATE variables.
void vt_assignment_checks(ProcContext *ctx);
// ID statement: its items as the program variables of the PREDICT data sets (id_vars, n_id).
void vt_id_statement(ProcContext *ctx);

// CONTRAST, ESTIMATE and PREDICT expressions, labels and arrays.
void vt_inference_statements(ProcContext *ctx);

// Derivative requests, covariance checks, value slots and listings.
void vt_derivative_code(ProcContext *ctx);

// The SUBGRADIENT= record descriptor and output data set, and the fixed work arrays.
void vt_grad_record_desc(ProcContext *ctx);
void vt_work_arrays(ProcContext *ctx);

// Built-in distributions: writes the MODEL statement's log-likelihood statements into the
// generated-source stream (called at the MODEL statement's closing event).
int vt_distribution_code(ProcContext *ctx);
// Once the input's variables are known: ends the run when the input data set holds a
// variable that the distribution's generated lines assign, naming it.
void vt_distribution_names_check(ProcContext *ctx, const ParsedStatement *model);
// After the compile: whether the log-likelihood is quadratic in the random effects
// (ProcContext.ll_quadratic), from the degrees the compiler gives the generated statements.
void vt_quadratic_loglik(ProcContext *ctx);

// One RANDOM statement as a level.
RandomLevel *vt_random_statement(ProcContext *ctx, ParsedStatement *node);

// The main optimizer problem: record, derivative modes, TECHNIQUE=, names and bounds.
// 0, or 1016 when its arrays cannot be had.
int vt_setup_optimizer(ProcContext *ctx);

// Optimizer problem records: options marked not given, the procedure statement's optimizer
// options copied, job defaults and work arrays (0 or 1016), and the check that resolves the
// technique and its defaults (0, 2000 after error-level conflicts, 1 for a broken record,
// 1020 when the job's utility stream cannot be opened).
void vt_optrec_defaults(NlpProblem *p);
void vt_optrec_copy_options(const ParsedStatement *node, NlpProblem *p);
int vt_optrec_alloc(HostMemory *memory, NlpProblem *p);
// Whether the matrices of the parameters' size that a fit of the record takes (on the
// extension's path when external) fit in half the machine's memory and the record's int
// indices; when not, says so with their size (503/1960).
bool vt_optrec_fits(const NlpProblem *p, bool external);
int vt_optrec_check(NlpProblem *p);
// The factor of the forward-to-central switch when FD= gives none.
constexpr double kVtFdSwitchDefault = 100.0;

// BOUNDS: turns one statement's chains into pairs; `marks` holds (position, operator) words.
void vt_bounds_statement(ProcContext *ctx, BoundsRecord *rec, int n_words, const int32_t *marks);
// Applies the pairs of every record to lower and upper (n entries each); `feas_tol` moves a
// strict bound inward.
void vt_bounds_apply(ProcContext *ctx, const BoundsRecord *first, double feas_tol, double *lower, double *upper);
// Reads the BOUNDS statements into records (slots cleared in the nodes); null when none.
BoundsRecord *vt_bounds_records(ProcContext *ctx);
// A name the statements would make a parameter that a BOUNDS statement gives where it means
// a value no bound can take (NaN, INF, INFINITY, in any case): the run ends with a message
// that names it there, rather than relate two parameters.
void vt_bounds_refuse_number_word(ProcContext *ctx, const ProgramSymbol *s);

// ---------------------------------------------------------------------------
// Helpers shared by the set-up's files.

// Default of SINGCHOL, SINGSWEEP, SINGVAR and EBTOL: 10^4 times the half machine epsilon
// (kNumEpsHalf), small against 1 yet far above rounding noise in the pivots it tests.
inline constexpr double kVtTolDefault = 1.110223024625157e-12;
// EBSTEPS= when not given: the Newton steps of the random-effect searches.
inline constexpr int kVtEbstepsDefault = 50;

// Ends the run with a status (the termination routine).
[[noreturn]] void vt_setup_exit(ProcContext *ctx, int status);

// Where in the program a set-up message points, as the parser's own messages do: the
// keyword of the statement it is about, or one item of that statement's options.
struct VtPlace {
    int32_t line, column;   // line 0: no place
};
inline VtPlace vt_place(const ParsedStatement *node) { return node ? VtPlace{node->line, node->column} : VtPlace{0, 0}; }
// An item's own place when the parser recorded one, else its statement's.
inline VtPlace vt_place(const SlotItem *item, const ParsedStatement *node) {
    return item && item->line > 0 ? VtPlace{item->line, item->column} : vt_place(node);
}
// The procedure statement: the place of the step's own options and of what the step lacks.
VtPlace vt_proc_place();

// Issues message 503/number (with its arguments) at a place.
#define vt_message_at(place, number, ...) \
    host_message_at(kVtMsgs, number, (place).line, (place).column __VA_OPT__(, ) __VA_ARGS__)
// Issues message 503/number at a place and ends the run with the status.
#define vt_setup_fail_at(ctx, place, status, ...) (vt_message_at(place, __VA_ARGS__), vt_setup_exit(ctx, status))
// The same at the procedure statement.
#define vt_setup_fail(ctx, status, ...) vt_setup_fail_at(ctx, vt_proc_place(), status, __VA_ARGS__)

// Ends the set-up with message number (arguments: the name, the distribution) at where when
// the distribution's generated lines assign the name of s, a parameter or a random effect.
void vt_refuse_generated_name(ProcContext *ctx, const ProgramSymbol *s, VtPlace where, int number);

// A fresh expression list of `capacity` entries, and adding to one; a compiler failure ends
// the run with 1012.
ExprList *vt_new_list(ProcContext *ctx, int capacity);
void vt_list_add(ProcContext *ctx, ExprList *list, const void *item);
// An 80-byte cursor block whose first word is the data set.
void *vt_cursor_block(HostDataSet *ds);
// Ends the run with 1012 when the compiler's error flag is set.
void vt_check_compile_error(ProcContext *ctx);
// Keeps an error met by a parse event, to be reported with its status once the parse is
// known to be free of syntax errors; an error of a higher status replaces it, of the same
// status the later one does.
void vt_defer_statement_error(ProcContext *ctx, VtPlace at, int status, int number, int arg1 = 0, int arg2 = 0,
                              const char *text = nullptr);
