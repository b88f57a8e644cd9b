// The procedure's lowest layer as the layers above it see it: the context's records, the
// statement set-up step, the parse callbacks, the parsed statements and their options
// (the statement language itself is grammar/vt_grammar.h), run-long memory, and the
// result tables every layer writes.
#pragma once

#include <cstdint>

#include "module/module.h"
#include "proc/parse/grammar/vt_grammar.h"
#include "proc/parse/proc_context.h"

// ---------------------------------------------------------------------------
// The set-up step and the statement language.

// The set-up itself: 0 on success; every statement, data or compile error ends the run
// from inside (3000, 1012 or 1008).
int vt_parse_statements(ProcContext *ctx);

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

// ---------------------------------------------------------------------------
// Run-long memory: zero-filled blocks that live until the run ends; a request that
// cannot be met ends the run with 1016.
void *vt_setup_alloc(size_t bytes);
// A run-long array of n doubles (at least one).
double *vt_doubles(size_t n);

// A PARMS data set read BY group (BYDATA): the starting values of the current BY group, read
// into the parameters' records in the group's pool (called for every group after the first).
void vt_parms_data_group_start(ProcContext *ctx);

// ---------------------------------------------------------------------------
// A result table on the procedure's output manager: create, columns bound to storage,
// template, rows, end and publish. A negative status goes to the frame's check, which
// lets the accepted output status pass; the table is then silently dropped.

struct VtTable {
    void *obj = nullptr;
    void *tmpl = nullptr;
    bool dead = false;
};

// kind "rvx"/"data", the name, a label text of catalogue 0 and up to four further
// integer attributes given as key/value pairs (0 ends the list).
bool vt_table_create(void *manager, VtTable &t, const char *name, int label, const int *int_attrs = nullptr);
// Column of kind 3 (int), 5 (double), 6 (fixed buffer of width), 20 (counted text,
// NlpTextCell), 66 (host text object); label a text object or null; header a template
// header text or null.
void vt_table_column(VtTable &t, int kind, const char *name, int64_t name_len, const void *storage, int width,
                     void *label, const char *header);
void vt_table_columns_end(VtTable &t);
void vt_table_template(void *manager, VtTable &t, const char *path);
void vt_table_title(VtTable &t, void *text);
void vt_table_row(VtTable &t);
// Ends the table and, when publish is set, publishes it.
void vt_table_finish(void *manager, VtTable &t, bool publish = true);
// Copies the text of a numbered message into a blank-filled buffer of width bytes.
void vt_message_into(char *buffer, int width, int catalogue, int number);
