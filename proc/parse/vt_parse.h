// The procedure's lowest layer as the layers above it see it: the context's records, the
// statement set-up step, the parse callbacks, the parsed statements and their options
// (the statement language itself is grammar/vt_grammar.h), run-long memory, and the
// result tables every layer writes.
#pragma once

#include <cstdint>

#include "module/module.h"
#include "proc/parse/grammar/vt_grammar.h"
#include "proc/parse/proc_context.h"
#include "proc/parse/vt_terminate.h"

// ---------------------------------------------------------------------------
// The set-up step and the statement language.

// The set-up itself: 0 on success; every statement, data or compile error ends the run
// from inside (3000, 1012 or 1008).
int vt_parse_statements(ProcContext *ctx);
// The parameter that is element at of a normal level's packed G by itself, or -1.
int vt_g_element_param(const ProcContext *ctx, const RandomLevel *lv, int at);

// The log-likelihood the generated statements of a built-in distribution give where it
// cannot be computed (a response the distribution cannot produce, parameters out of range):
// the most negative double, which none of their finite values can reach (the normal's is at
// least half of it), so that a start far from the data (a residual variance 1e-9 beside
// residuals of 1e5) keeps its true log-likelihood of -1e21 instead of passing for a failure.
inline constexpr double kVtDistFailLl = -1.7976931348623157e308;
// A log-likelihood of general() at or below this is the program's own "cannot be computed".
inline constexpr double kVtUserFailLl = -1e20;

// Whether an observation's log-likelihood marks an evaluation that failed there: the
// built-in distributions' failure value, or for general() any value at or below
// kVtUserFailLl. Values above kVtUserFailLl decide at the first comparison. A missing value
// (NaN) gives false: callers that take it as a failure test it first.
inline bool vt_ll_failed(double ll, int32_t dist_code) {
    return ll <= kVtUserFailLl && (ll <= kVtDistFailLl || dist_code == kVtDistGeneral);
}
// The largest residual, in magnitude, whose square the normal and t log-likelihoods form
// (the square root of the largest double); beyond it they give kVtDistFailLl.
inline constexpr double kVtDistResidualLimit = 1.3407807929942596e154;

// The parser's event callback at the ends of CMPTMODEL, MODEL, RANDOM, CONTRAST,
// ESTIMATE, PREDICT and REPLICATE statements (events 77 to 83).
int vt_parse_event(void *unused1, void *unused2, const uint16_t *event, CompileArea *area);

// The exit callback installed before parsing: reports the compiler's pending errors once
// per run (the termination routine does the same under the same flag).
void vt_parse_error(void);

// ---------------------------------------------------------------------------
// Parsed statements: their option slots (numbered as vt_grammar_names.h names them).

// The run's parse result.
ParseResult *vt_parse_result();
// Number of statements whose name begins with `name`; last match through `node`.
int vt_statements(const char *name, ParsedStatement **node);
// Option slot s of a node, or null when the node has fewer slots or the slot is empty.
const OptionSlot *vt_slot(const ParsedStatement *node, int s);
double vt_slot_number(const ParsedStatement *node, int s, double dflt);
HostDataSet *vt_slot_data_set(const ParsedStatement *node, int s);

// The inner problem of a RANDOM level's empirical Bayes fallback search: NRRIDG on the
// level's q effects, moved in place at lv->effects, named by the effects, silent, with
// ABSGCONV and GCONV at EBTOL and the other options at their defaults; its job and arrays
// last for the run. The caller installs the callbacks. Null when memory runs out.
NlpProblem *vt_inner_problem(ProcContext *ctx, RandomLevel *lv);

// ---------------------------------------------------------------------------
// Run-long memory: zero-filled blocks that live until the run ends; a request that
// cannot be met ends the run with 1016.
void *vt_setup_alloc(size_t bytes);
// Half the machine's physical memory in bytes, the most one request of a step may claim
// (the largest double when the system does not say).
double vt_half_machine_memory();
// A run-long array of n doubles (at least one).
double *vt_doubles(size_t n);
// Appends the bound values of an output record as one observation through the data set's
// write cursor (the 80-byte block whose first word is the data set); a nonzero status is
// reported and returned.
int vt_write_observation(OutputRecord *rec, void *cursor);

// A PARMS data set read BY group (BYDATA): the starting values of the current BY group, read
// into the parameters' records in the group's pool (called for every group after the first).
void vt_parms_data_group_start(ProcContext *ctx);

// ---------------------------------------------------------------------------
// The writer of a result table on the procedure's output manager, labels from the host's
// catalogue: a failed request ends the run with 120 unless the output system accepted it,
// and the table is then silently dropped. One writer per table: a dropped table leaves the
// next one alone.
ModTableWriter vt_table_writer(const ProcContext *ctx);
// The current BY group's name in ProcContext.by_label, from the input's BY values.
void vt_by_group_label(ProcContext *ctx);
// The number of a message that speaks of "this BY group" where the step has BY groups, or
// of its companion that speaks of the input data set where it has none. The companion
// takes the same arguments: it reads the BY label, which is empty then, and shows nothing.
int vt_by_message(const ProcContext *ctx, int number);
// A BY group begins: its name for the messages about it, its BY line on the listing
// before the group's tables, and the log's note of the group after the lines about it,
// which vt_by_group_end writes when the group's work is done (the host writes it when the
// step ends inside a group).
void vt_by_group_begin(ProcContext *ctx);
void vt_by_group_end(ProcContext *ctx);
// A signal stopped the run's fits before the current BY group: the log says once that it and
// the groups after it are not run.
void vt_by_groups_not_run(ProcContext *ctx);
// The names of symbols for a message (503/number): as many as fit the buffer beside the
// message's text, separated by commas, and ", ..." once for those that do not; returns the
// length written (no NUL).
int vt_name_list(ProgramSymbol *const *syms, int n, int number, char *buf, int size);
// A warning that names parameters (n >= 1): message one for a single name, many for
// several, each taking the list of names (as many as fit a line of size bytes with the
// message's text, at most 800, then ", ..."); the run's severity rises to a warning.
void vt_parameters_warning(ProcContext *ctx, ProgramSymbol *const *syms, int n, int one, int many,
                           int size = 400);
// Copies the text of a numbered message into a blank-filled buffer of width bytes.
void vt_message_into(char *buffer, int width, int catalogue, int number);

// ---------------------------------------------------------------------------
// The threads switch: the one writer of ProcContext.threads_on and of threads_state beside
// it. kVtThreadsOn (only from the option, before anything could switch them off) turns
// worker-thread evaluation on; any other state turns it off, and threads that are off stay
// off with the first reason they were switched off for.
void vt_threads_switch(ProcContext *ctx, VtThreadsState state);
