// The host's semantic actions: the dispatch of every action of the grammar descriptor to its
// step (the steps live in the other actions_*.cpp files, by kind), the life of a statement
// (begin, end, skip after an error) and the parse of one text that drives them.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/lang/actions_internal.h"
#include "module/data_records.h"
#include "module/status_codes.h"

namespace lang_actions {

void Actions::error(int32_t line, int32_t col, int32_t number, const std::string &text) {
    host_lang_message(s, line, col, number, "%s", text.c_str());
    ++res->n_compile_errors;
    res->status = kStatusStatements;
}

void Actions::syntax_like(const Token *t, int32_t number, const std::string &text) {
    host_lang_message(s, t ? t->line : 0, t ? t->column : 0, number, "%s", text.c_str());
    ++res->n_syntax_errors;
    res->status = kStatusStatements;
}

// A character length written in the program; 0 (the default length) after an error for a
// value no character variable can have.
int32_t Actions::char_length(double v, const Token *t) {
    if (v >= 1 && v <= kVarMaxLength && v == std::floor(v)) return int32_t(v);
    error(t ? t->line : 0, t ? t->column : 0, kMsgBadValue,
          "A character length must be a whole number from 1 to " + std::to_string(kVarMaxLength) + ".");
    return 0;
}

int32_t Actions::intern(const std::string &name, int32_t line, int32_t col, uint32_t marks_) {
    int32_t k = host_sym_intern(&ir->symbols, name.data(), name.size(), line, col);
    // A name met again in other letters is the same name; a message about it may need to
    // say so, where the user sees two.
    if (ir->symbols.entries[size_t(k)].name != name) marks_ |= kSymRespelt;
    host_sym_mark(&ir->symbols, k, marks_);
    return k;
}

// Value of the number token t, negated after a "-"; value_at is where it was written.
double Actions::token_number(const Token *t) {
    double v = synthetic(t) ? 0.0 : t->value;
    value_at = negate ? minus_at : t;
    if (negate) v = -v;
    negate = false;
    return v;
}

const char *Actions::arena_text(const std::string &t) {
    char *p = static_cast<char *>(host_lang_alloc(s, t.size() + 1));
    std::memcpy(p, t.data(), t.size());
    return p;
}

// -----------------------------------------------------------------------
int Actions::run(int type, const int16_t *d, int n, const Token *t) {
    switch (type) {
    // --- statement nodes and option values
    case kActOpen: open(d[0], t); return 0;
    case kActFlag: set_flag(d[0]); return 0;
    case kActSlot: option_slot(d, n, t); return 0;
    case kActRange: option_range(d, n); return 0;
    case kActNegate: option_negate(t); return 0;
    case kActOptNumber: store_number(token_number(t), t); return 0;
    case kActOptMissing: store_missing(); return 0;
    case kActOptKeyText: store_key_text(t); return 0;
    case kActOptLabel: store_label(t); return 0;
    case kActCode: store_code(d[0], d[1]); return 0;
    case kActDataSet: store_data_set(d[0], d[1]); return 0;
    case kActDsName: data_set_name(d[0], t); return 0;
    case kActDsOption: data_set_options(d[0], t); return 0;
    case kActDiag: diag_switch(d[0]); return 0;
    // --- lists
    case kActListBegin: return list_begin(d[0], t);
    case kActListName: list_item_name(d[0], n > 1 ? d[1] : 0, t); return 0;
    case kActListExpr: list_expr(); return 0;
    case kActListNumber: list_number(t); return 0;
    case kActListEnd: list_close(); return 0;
    case kActRole: pending_role = d[0]; return 0;
    case kActVarBegin: return var_begin(d[0], t);
    case kActVarName: var_name(t); return 0;
    case kActVarRange: var_range(t); return 0;
    case kActVarForm: var_form(d[0], t); return 0;
    case kActByOrder: by_order(d[0]); return 0;
    case kActWordsBegin: words_begin(d[0]); return 0;
    case kActRelation: words_relation(d[2]); return 0;
    case kActWordsEnd: words_end(); return 0;
    // --- PARMS
    case kActParmsName: parms_name(t); return 0;
    case kActNumConst: numconsts.push_back(token_number(t)); return 0;
    case kActParmsValue: parms_value(); return 0;
    case kActParmsTo: parms_to(d[0] != 0, t); return 0;
    case kActParmsEnd: finish_parms(); return 0;
    // --- expressions
    case kActExprNumber: expr_number(t); return 0;
    case kActExprString: expr_string(t); return 0;
    case kActExprMissing: expr_missing(t); return 0;
    case kActExprName: expr_name(t); return 0;
    case kActExprSymbol: push_expr(name_expr(pop_name())); return 0;
    case kActExprCall: expr_call(false); return 0;
    case kActExprElem: expr_call(true); return 0;
    case kActMark: marks.push_back(vstack.size()); return 0;
    case kActExprBinary: expr_binary(d[0]); return 0;
    case kActExprUnary: expr_unary(d[0]); return 0;
    case kActExprIn: expr_in(); return 0;
    case kActExprParen: expr_paren(); return 0;
    // --- programming statements
    case kActAssign: assign(); return 0;
    case kActIf: if_then(); return 0;
    case kActElse: return else_part(t);
    case kActDoSpec: do_spec(d[0]); return 0;
    case kActDoCond: do_cond(d[0]); return 0;
    case kActDo: do_group(d[0], t); return 0;
    case kActEnd: end_group(t); return 0;
    case kActSelect: select_group(d[0] != 0, t); return 0;
    case kActWhen: return when(t);
    case kActOtherwise: return otherwise(t);
    case kActSimple: simple_stmt(d[0], t); return 0;
    case kActAbort: abort_stmt(d[0] != 0, t); return 0;
    case kActFile: file_stmt(d[0], t); return 0;
    case kActRefuse: return refuse(t);
    // --- statements from item lists
    case kActArray: array_begin(); return 0;
    case kActArrayDim: array_dim(d[0], t); return 0;
    case kActArrayAttr: array_attr(d[0], t); return 0;
    case kActListItem: return list_item(d[0], t);
    case kActListStmt: item_stmt(d[0], t); return 0;
    case kActStmtEnd: stmt_end(); return 0;
    default:
        if (type >= kActEventFirst && type <= kActEventLast) parse_event(type);
        return 0;
    }
}

// One of the module's parse events: the statement node records it, and the module hears it.
void Actions::parse_event(int type) {
    if (cur) {
        cur->event = uint16_t(type);
        cur->marks |= kStatementEventPassed;
    }
    uint16_t ev = uint16_t(type);
    if (event_fn) event_fn(nullptr, nullptr, &ev, area);
}

// -----------------------------------------------------------------------
// The life of a statement.

void Actions::statement_begin(const Token *) {
    cur = nullptr;
    res->current = nullptr;
    pending_slot = -1;
    range_lo = range_hi = negate = false;
    unit_ifs.clear();
    unit_is_end = false;
    attach = Attach{};
    list_slot = var_slot = words_slot = -1;
    items.clear();
    pending_ds = nullptr;
}

void Actions::stmt_end() {
    list_close();
    if (attach.stmt >= 0) attach = Attach{};
    if (!unit_is_end) {
        last_if = -1;
        for (int32_t k : unit_ifs) {
            const StmtNode &n = ir->stmts[size_t(k)];
            // A unit opens at most one DO (its ";" ends the unit), so a THEN part that is
            // still open is the innermost block; scanning them all made deep nesting quadratic.
            bool open_do = !blocks.empty() && blocks.back().stmt == n.body;
            if (n.else_body < 0 && !open_do) last_if = k;
        }
    }
    vstack.clear();
    marks.clear();
    names.clear();
    expr_too_tall = false;
    prog_items.clear();
    do_specs.clear();
    numconsts.clear();
    array_stmt = -1;
}

void Actions::statement_skipped() {
    // Whatever the statement built so far stays; its open lists are closed so the
    // node stays consistent, and no pairing or attachment survives it.
    if (cur) cur->marks |= kStatementSkipped;
    if (cur && !parms_groups.empty()) finish_parms();
    if (cur && words_slot >= 0) words_end();
    stmt_end();
    last_if = -1;
}

}  // namespace lang_actions

namespace {

using lang_actions::Actions;

int hook_action(void *u, int type, const int16_t *data, int n, const Token *last, const Token *prev) {
    Actions *a = static_cast<Actions *>(u);
    a->prev = prev;
    return a->run(type, data, n, last);
}
void hook_begin(void *u, const Token *first) { static_cast<Actions *>(u)->statement_begin(first); }
void hook_skipped(void *u) { static_cast<Actions *>(u)->statement_skipped(); }

}  // namespace

void hl_parse_text(LangSession *s, const std::string &text, int32_t first_line, const GrammarDescriptor *grammar,
                   ParseResult *result, ParseEventFn event, CompileArea *area) {
    result->host_session = s;
    KeywordIndex ix;
    host_scan_index(&ix, grammar);
    int32_t scan_errors = 0;
    std::vector<Token> toks = host_scan(s, text, first_line, &ix, &scan_errors);

    lang_actions::Actions a{};
    a.s = s;
    a.source = &text;
    a.g = grammar;
    a.res = result;
    a.event_fn = event;
    a.area = area;
    a.ir = &s->ir;
    ParserHooks hooks{&a, hook_action, hook_begin, hook_skipped};
    ParserStats stats{};
    host_ll_parse(s, grammar, toks, &hooks, &stats);
    if (!a.blocks.empty()) {
        const StmtNode &open = s->ir.stmts[size_t(a.blocks.back().stmt)];
        a.error(open.line, open.column, kMsgStructure,
                open.kind == kStmtSelect ? "The SELECT group has no END." : "The DO group has no END.");
    }
    result->n_syntax_errors += uint32_t(stats.syntax_errors + scan_errors);
    result->n_statements += uint32_t(stats.statements);
    if (result->n_syntax_errors) result->status = kStatusStatements;
    result->current = nullptr;
}
