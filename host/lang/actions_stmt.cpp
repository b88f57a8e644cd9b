// Semantic actions that build the programming statements and their block structure:
// assignments, IF/ELSE pairing, DO groups and loops, SELECT/WHEN/OTHERWISE, END, the
// statements without operands, ABORT and FILE, and the refusal of what is not supported.
#include <string>
#include <vector>

#include "host/lang/actions_internal.h"

namespace lang_actions {

// A statement nested deeper than the walkers may recurse is reported once and left out of
// the program; what nests inside it is then out of reach as well.
bool Actions::too_deep(int32_t st, int32_t depth) {
    StmtNode &n = ir->stmts[size_t(st)];
    n.depth = depth;
    if (depth <= kIrMaxStmtDepth) return false;
    if (!stmt_too_deep) {
        stmt_too_deep = true;
        error(n.line, n.column, kMsgTooDeep,
              "The statements are nested too deeply: more than " + std::to_string(kIrMaxStmtDepth) +
                  " levels of DO, SELECT and IF-THEN-ELSE.");
    }
    return true;
}

// Places a finished statement: as the part a THEN, ELSE, WHEN or OTHERWISE waits for, else
// at the end of the innermost open block, else at the top level.
void Actions::emit(int32_t st) {
    StmtNode &n = ir->stmts[size_t(st)];
    if (attach.stmt >= 0) {
        StmtNode &a = ir->stmts[size_t(attach.stmt)];
        if (too_deep(st, a.depth + 1)) {
            attach = Attach{};
            return;
        }
        if (attach.which == 1 || attach.which == 3) a.body = st;
        else a.else_body = st;
        attach = Attach{};
        return;
    }
    if (blocks.empty()) {
        host_ir_append_top(ir, st);
        return;
    }
    Block &b = blocks.back();
    if (too_deep(st, ir->stmts[size_t(b.stmt)].depth + 1)) return;
    if (ir->stmts[size_t(b.stmt)].kind == kStmtSelect) {
        error(n.line, n.column, kMsgStructure, "Only WHEN, OTHERWISE or END may follow SELECT.");
        return;
    }
    if (b.last >= 0) ir->stmts[size_t(b.last)].next = st;
    else ir->stmts[size_t(b.stmt)].body = st;
    b.last = st;
}

int32_t Actions::new_stmt(uint8_t kind, const Token *at) {
    return host_ir_stmt(ir, kind, at ? at->line : 0, at ? at->column : 0);
}

void Actions::open_block(int32_t st) {
    int32_t owner = -1;
    // A DO that is the THEN part of an IF hands the ELSE pairing to its END.
    for (int32_t k : unit_ifs)
        if (ir->stmts[size_t(k)].body == st) owner = k;
    blocks.push_back(Block{st, owner, -1});
}

void Actions::assign() {
    int32_t value = pop(), target = pop();
    const ExprNode &te = ir->exprs[size_t(target)];
    int32_t st = host_ir_stmt(ir, kStmtAssign, te.line, te.column);
    ir->stmts[size_t(st)].target = target;
    ir->stmts[size_t(st)].value = value;
    if (te.kind == kExprSymbol) {
        host_sym_mark(&ir->symbols, te.symbol, kSymAssigned);
        ++ir->symbols.entries[size_t(te.symbol)].assign_count;
    }
    emit(st);
}

// -----------------------------------------------------------------------
// IF-THEN-ELSE.

void Actions::if_then() {
    int32_t cond = pop();
    const ExprNode &c = ir->exprs[size_t(cond)];
    int32_t st = host_ir_stmt(ir, kStmtIf, c.line, c.column);
    ir->stmts[size_t(st)].value = cond;
    emit(st);
    unit_ifs.push_back(st);
    attach = Attach{st, 1};
}

int Actions::else_part(const Token *t) {
    if (last_if < 0) {
        error(t ? t->line : 0, t ? t->column : 0, kMsgStructure, "ELSE does not follow an IF-THEN statement.");
        return 1;
    }
    attach = Attach{last_if, 2};
    last_if = -1;
    return 0;
}

// -----------------------------------------------------------------------
// DO groups and loops; END.

// One start [TO to [BY by]] of an iterative DO, chained after the statement's earlier ones.
void Actions::do_spec(int parts) {
    DoSpec sp{-1, -1, -1, -1};
    if (parts == 3) sp.by = pop();
    if (parts >= 2) sp.to = pop();
    sp.start = pop();
    ir->do_specs.push_back(sp);
    int32_t k = int32_t(ir->do_specs.size() - 1);
    if (!do_specs.empty()) ir->do_specs[size_t(do_specs.back())].next = k;
    do_specs.push_back(k);
}

void Actions::do_cond(int which) {
    if (which == 0) do_while = pop();
    else do_until = pop();
}

void Actions::do_group(int form, const Token *t) {
    int32_t st;
    if (form == 0) {
        st = new_stmt(kStmtDo, t);
    } else {
        st = new_stmt(kStmtDoIter, t);
        StmtNode &loop = ir->stmts[size_t(st)];
        if (form == 1) {
            loop.do_spec = do_specs.empty() ? -1 : do_specs.front();
            loop.value = do_while;
            loop.until = do_until;
            int32_t target = pop();
            loop.target = target;
            const ExprNode &te = ir->exprs[size_t(target)];
            loop.line = te.line;
            loop.column = te.column;
            if (te.kind == kExprSymbol) host_sym_mark(&ir->symbols, te.symbol, kSymAssigned);
        } else if (form == 2) {
            loop.value = pop();
        } else {
            loop.until = pop();
        }
    }
    do_specs.clear();
    do_while = do_until = -1;
    emit(st);
    open_block(st);
}

void Actions::end_group(const Token *t) {
    unit_is_end = true;
    if (blocks.empty()) {
        error(t ? t->line : 0, t ? t->column : 0, kMsgStructure, "END does not close a DO or SELECT group.");
        return;
    }
    last_if = -1;
    if (blocks.back().owner_if >= 0 && ir->stmts[size_t(blocks.back().owner_if)].else_body < 0)
        last_if = blocks.back().owner_if;
    blocks.pop_back();
}

// -----------------------------------------------------------------------
// SELECT, WHEN and OTHERWISE.

void Actions::select_group(bool has_expr, const Token *t) {
    int32_t st = new_stmt(kStmtSelect, t);
    if (has_expr) ir->stmts[size_t(st)].value = pop();
    emit(st);
    open_block(st);
}

int Actions::when(const Token *t) {
    std::vector<int32_t> vals = pop_to_mark();
    if (blocks.empty() || ir->stmts[size_t(blocks.back().stmt)].kind != kStmtSelect) {
        error(t ? t->line : 0, t ? t->column : 0, kMsgStructure, "WHEN is not inside a SELECT group.");
        return 1;
    }
    int32_t st = vals.empty() ? new_stmt(kStmtWhen, t)
                              : host_ir_stmt(ir, kStmtWhen, ir->exprs[size_t(vals[0])].line,
                                             ir->exprs[size_t(vals[0])].column);
    StmtNode &w = ir->stmts[size_t(st)];
    w.first_arg = int32_t(ir->args.size());
    w.n_args = int32_t(vals.size());
    ir->args.insert(ir->args.end(), vals.begin(), vals.end());
    Block &b = blocks.back();
    if (ir->stmts[size_t(b.stmt)].else_body >= 0)
        error(w.line, w.column, kMsgStructure, "WHEN follows OTHERWISE in a SELECT group.");
    if (b.last >= 0) ir->stmts[size_t(b.last)].next = st;
    else ir->stmts[size_t(b.stmt)].body = st;
    b.last = st;
    attach = Attach{st, 3};
    return 0;
}

int Actions::otherwise(const Token *t) {
    if (blocks.empty() || ir->stmts[size_t(blocks.back().stmt)].kind != kStmtSelect) {
        error(t ? t->line : 0, t ? t->column : 0, kMsgStructure, "OTHERWISE is not inside a SELECT group.");
        return 1;
    }
    attach = Attach{blocks.back().stmt, 4};
    return 0;
}

// -----------------------------------------------------------------------
// Statements of one word, ABORT, FILE, and those refused.

void Actions::simple_stmt(int kind, const Token *t) { emit(new_stmt(uint8_t(kind), t)); }

void Actions::abort_stmt(bool has_code, const Token *t) {
    int32_t code = has_code ? pop() : -1;
    int32_t st = new_stmt(kStmtAbort, t);
    ir->stmts[size_t(st)].value = code;
    emit(st);
}

void Actions::file_stmt(int target, const Token *t) {
    int32_t st = new_stmt(kStmtFile, t);
    ir->stmts[size_t(st)].file_target = uint8_t(target);
    emit(st);
}

int Actions::refuse(const Token *t) {
    std::string w = synthetic(t) ? std::string("statement") : host_sym_upper(t->text.data(), t->text.size());
    std::string msg = t && t->type == kTokString ? "FILE with a path is not supported; only FILE LOG and FILE PRINT are."
                                                 : "The " + w + " statement is not supported in this procedure.";
    error(t ? t->line : 0, t ? t->column : 0, kMsgUnsupported, msg);
    return 1;
}

}  // namespace lang_actions
