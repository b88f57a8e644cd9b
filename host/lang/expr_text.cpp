// Source text of expressions and statements from the IR: the bounded text of one
// expression for generated statements, and the LIST listing of the program.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/lang/missing_values.h"
#include "host/lang/listing.h"

// Turns the program's IR back into source text, either one expression into a caller's buffer or
// the whole program line by line into a sink. Both paths go through expr_string, which walks the
// expression tree recursively and appends to one growing string, taking operators and constants
// from two small helpers. For the listing, a recursive pair of functions walks the statement
// chains, where a negative index ends a chain or marks an absent part, and indents three spaces
// per nesting level. Nothing is kept between calls and the IR is only read.
static const char *op_text(uint8_t op) {
    switch (op) {
    case kOpNeg: return "-";
    case kOpPlus: return "+";
    case kOpNot: return "not ";
    case kOpAdd: return " + ";
    case kOpSub: return " - ";
    case kOpMul: return "*";
    case kOpDiv: return "/";
    case kOpPow: return "**";
    case kOpMin: return " >< ";
    case kOpMax: return " <> ";
    case kOpConcat: return " || ";
    case kOpEq: return " = ";
    case kOpNe: return " ne ";
    case kOpLt: return " < ";
    case kOpLe: return " <= ";
    case kOpGt: return " > ";
    case kOpGe: return " >= ";
    case kOpAnd: return " and ";
    case kOpOr: return " or ";
    default: return " ? ";
    }
}

// A missing value prints as a lone period, or as a period and its code letter, so code 'A' gives
// .A. With code 0 the value itself decides. Fifteen significant digits print 0.1 as 0.1, where
// seventeen would give 0.10000000000000001.
static void number_text(double v, char missing_code, std::string &out) {
    if (missing_code == '.' || (missing_code == 0 && lang_is_missing(v))) { out += '.'; return; }
    if (missing_code) { out += '.'; out += missing_code; return; }
    char b[40];
    snprintf(b, sizeof b, "%.15g", v);
    out += b;
}

// Appends to out and never clears it, so callers can build a line around the expression. The index
// e must be valid here; optional parts are tested by the callers before they get this far.
static void expr_string(const ProgramIR *ir, int32_t e, std::string &out, bool top) {
    const ExprNode &x = ir->exprs[size_t(e)];
    switch (x.kind) {
    case kExprNumber: number_text(x.number, x.missing_code, out); return;
    case kExprString: {
        out += '\'';
        for (int32_t k = 0; k < x.text_len; k++) {
            char c = ir->text[size_t(x.text_at + k)];
            out += c;
            // A quote inside the literal is doubled, so the text it's is written as 'it''s' and
            // the literal does not end early.
            if (c == '\'') out += '\'';
        }
        out += '\'';
        return;
    }
    case kExprSymbol: out += ir->symbols.entries[size_t(x.symbol)].name; return;
    case kExprArrayElem:
    case kExprCall: {
        if (x.kind == kExprCall) out += host_ir_text(*ir, x);
        else out += ir->symbols.entries[size_t(x.symbol)].name;
        // Calls take parentheses and array elements take braces, which keeps a subscript
        // distinguishable from a function call: f(x, 2) against a{i, 2}.
        out += x.kind == kExprCall ? '(' : '{';
        for (int32_t i = 0; i < x.n_args; i++) {
            if (i) out += ", ";
            expr_string(ir, ir->args[size_t(x.first_arg + i)], out, true);
        }
        out += x.kind == kExprCall ? ')' : '}';
        return;
    }
    case kExprRange:
        expr_string(ir, x.a, out, true);
        out += ':';
        expr_string(ir, x.b, out, true);
        return;
    default: break;
    }
    // Compound expressions are parenthesised, so the text keeps its meaning wherever it is put.
    (void)top;
    out += '(';
    if (x.kind == kExprUnary) {
        out += op_text(x.op);
        expr_string(ir, x.a, out, false);
    } else if (x.kind == kExprBinary) {
        // A chain written flat, however long: every link in parentheses of its own.
        std::vector<int32_t> spine;
        // The links of a left-leaning chain are collected into spine, outermost first, and the
        // leftmost operand is returned. Looping over them keeps a sum of thousands of terms from
        // recursing once per term.
        const int32_t first = host_ir_left_spine(*ir, e, &spine);
        // The outermost link already has the parenthesis opened above, so one fewer is added here.
        // For a + b - c the spine has two links: "((a", then " + b)", then " - c" and the final
        // ")", giving ((a + b) - c).
        out.append(spine.size() - 1, '(');
        expr_string(ir, first, out, false);
        for (size_t k = spine.size(); k-- > 0;) {
            const ExprNode &s = ir->exprs[size_t(spine[k])];
            out += op_text(s.op);
            expr_string(ir, s.b, out, false);
            // Link 0 is the outermost one; its parenthesis is closed by the common line at the
            // end.
            if (k) out += ')';
        }
    } else if (x.kind == kExprIn) {
        expr_string(ir, x.a, out, false);
        out += " in (";
        for (int32_t i = 0; i < x.n_args; i++) {
            if (i) out += ", ";
            expr_string(ir, ir->args[size_t(x.first_arg + i)], out, true);
        }
        out += ')';
    }
    out += ')';
}

// Returns the text's length, or -1 when it does not fit. An index outside the IR yields empty text
// and length 0. With a nonzero size the buffer is zero-terminated in either case.
int host_lang_expr_text(const ProgramIR *ir, int32_t e, char *buf, size_t size) {
    std::string t;
    if (e >= 0 && size_t(e) < ir->exprs.size()) expr_string(ir, e, t, true);
    if (size == 0) return -1;
    // Equality counts as too long because the terminator needs a byte: eight characters in a
    // buffer of 8 leave seven plus the zero, and -1.
    if (t.size() >= size) {
        std::memcpy(buf, t.data(), size - 1);
        buf[size - 1] = 0;
        return -1;
    }
    std::memcpy(buf, t.data(), t.size());
    buf[t.size()] = 0;
    return int(t.size());
}

// Declared ahead because it and one() call each other for nested statements.
static void stmt_lines(const LangProgram *p, int32_t s, int depth, LangLineSink sink, void *arg);

// Prints a single statement with everything nested in it, but not its successors; whoever owns a
// chain follows next. The prefix goes on the first line only.
static void one(const LangProgram *p, int32_t s, int depth, LangLineSink sink, void *arg, const char *prefix) {
    const ProgramIR &ir = p->ir;
    const StmtNode &st = ir.stmts[size_t(s)];
    std::string t(size_t(depth) * 3, ' ');
    t += prefix;
    auto ex = [&](int32_t e) { expr_string(&ir, e, t, true); };
    // After each line t is reset to the bare indentation, ready for a closing "end;" or "else".
    // The sink gets a pointer into t, so it has to use or copy the text before it returns.
    auto flush = [&]() { sink(t.data(), t.size(), arg); t.assign(size_t(depth) * 3, ' '); };
    switch (st.kind) {
    case kStmtNull: t += ";"; flush(); break;
    case kStmtAssign: ex(st.target); t += " = "; ex(st.value); t += ';'; flush(); break;
    case kStmtIf:
        t += "if "; ex(st.value); t += " then"; flush();
        stmt_lines(p, st.body, depth + 1, sink, arg);
        if (st.else_body >= 0) { t += "else"; flush(); stmt_lines(p, st.else_body, depth + 1, sink, arg); }
        break;
    case kStmtDo:
        t += "do;"; flush();
        for (int32_t b = st.body; b >= 0; b = ir.stmts[size_t(b)].next) stmt_lines(p, b, depth + 1, sink, arg);
        t += "end;"; flush();
        break;
    case kStmtDoIter:
        t += "do";
        if (st.target >= 0) {
            t += ' '; ex(st.target); t += " = ";
            // One loop may have several specifications, joined by commas, as in do i = 1 to 9 by
            // 2, 20; where the second has neither a limit nor a step.
            for (int32_t d = st.do_spec; d >= 0; d = ir.do_specs[size_t(d)].next) {
                const DoSpec &ds = ir.do_specs[size_t(d)];
                ex(ds.start);
                if (ds.to >= 0) { t += " to "; ex(ds.to); }
                if (ds.by >= 0) { t += " by "; ex(ds.by); }
                if (ds.next >= 0) t += ", ";
            }
        }
        if (st.value >= 0) { t += " while("; ex(st.value); t += ')'; }
        if (st.until >= 0) { t += " until("; ex(st.until); t += ')'; }
        t += ';'; flush();
        for (int32_t b = st.body; b >= 0; b = ir.stmts[size_t(b)].next) stmt_lines(p, b, depth + 1, sink, arg);
        t += "end;"; flush();
        break;
    case kStmtSelect:
        t += "select";
        if (st.value >= 0) { t += " ("; ex(st.value); t += ')'; }
        t += ';'; flush();
        // The when clauses are statement nodes of their own, chained through next, with their
        // alternatives in the argument list. Their header lines sit one level in and their bodies
        // two, so they are built in a separate string while t keeps the indentation of the select.
        for (int32_t w = st.body; w >= 0; w = ir.stmts[size_t(w)].next) {
            const StmtNode &wn = ir.stmts[size_t(w)];
            std::string h(size_t(depth + 1) * 3, ' ');
            h += "when (";
            for (int32_t i = 0; i < wn.n_args; i++) { if (i) h += ", "; expr_string(&ir, ir.args[size_t(wn.first_arg + i)], h, true); }
            h += ')';
            sink(h.data(), h.size(), arg);
            stmt_lines(p, wn.body, depth + 2, sink, arg);
        }
        if (st.else_body >= 0) {
            std::string h(size_t(depth + 1) * 3, ' ');
            h += "otherwise";
            sink(h.data(), h.size(), arg);
            stmt_lines(p, st.else_body, depth + 2, sink, arg);
        }
        t += "end;"; flush();
        break;
    case kStmtLeave: t += "leave;"; flush(); break;
    case kStmtContinue: t += "continue;"; flush(); break;
    case kStmtStop: t += "stop;"; flush(); break;
    case kStmtAbort: t += "abort"; if (st.value >= 0) { t += ' '; ex(st.value); } t += ';'; flush(); break;
    case kStmtFile: t += st.file_target == kFilePrint ? "file print;" : "file log;"; flush(); break;
    case kStmtRetain: case kStmtArray: case kStmtLength: case kStmtPut: {
        t += st.kind == kStmtRetain ? "retain" : (st.kind == kStmtArray ? "array" : (st.kind == kStmtLength ? "length" : "put"));
        if (st.kind == kStmtArray) { t += ' '; t += ir.symbols.entries[size_t(st.symbol)].name; }
        for (int32_t k = 0; k < st.n_items; k++) {
            const IrItem &it = ir.items[size_t(st.first_item + k)];
            t += ' ';
            switch (it.kind) {
            case kItemSymbol: t += ir.symbols.entries[size_t(it.symbol)].name; if (st.kind == kStmtLength && it.length > 0) { t += it.is_char ? " $" : " "; t += std::to_string(it.length); } break;
            // Only the extent is written: lo = 1 and hi = 5 print {5}. A negative hi stands for a
            // dimension printed as {*}.
            case kItemArrayDim: t += '{'; t += it.hi < 0 ? "*" : std::to_string(it.hi - it.lo + 1); t += '}'; break;
            case kItemPutNamed: t += ir.symbols.entries[size_t(it.symbol)].name; t += '='; break;
            case kItemPutNewline: t += '/'; break;
            default: if (it.expr >= 0) ex(it.expr); break;
            }
        }
        t += ';'; flush();
        break;
    }
    default: t += "?;"; flush(); break;
    }
}

// A negative index prints nothing, so callers may pass the body of a branch without testing it.
static void stmt_lines(const LangProgram *p, int32_t s, int depth, LangLineSink sink, void *arg) {
    if (s >= 0) one(p, s, depth, sink, arg, "");
}

// Top-level statements form one chain from first_stmt, printed at depth 0 in chain order.
void host_lang_list_program(const LangProgram *p, LangLineSink sink, void *arg) {
    for (int32_t s = p->ir.first_stmt; s >= 0; s = p->ir.stmts[size_t(s)].next) stmt_lines(p, s, 0, sink, arg);
}
