// Builders of the statement IR: each appends one record and returns its index.
#include "host/lang/ir.h"

#include <algorithm>
#include <cmath>

// Pushing the record may move the whole array, so references into `exprs` taken before this call
// are stale after it; callers keep the returned index instead. Fields not set here stay zero, so a
// new node starts as a leaf of height 0.
static int32_t new_expr(ProgramIR *ir, uint8_t kind, int32_t line, int32_t column) {
    ExprNode e{};
    e.kind = kind;
    e.line = line;
    e.column = column;
    e.a = e.b = e.symbol = e.first_arg = e.text_at = -1;
    ir->exprs.push_back(e);
    return int32_t(ir->exprs.size() - 1);
}

static int32_t add_text(ProgramIR *ir, const char *s, size_t len) {
    int32_t at = int32_t(ir->text.size());
    ir->text.insert(ir->text.end(), s, s + len);
    return at;
}

// An absent operand counts as -1, so a parent that adds 1 to it comes out at 0, the height of a
// leaf.
static int32_t height_of(const ProgramIR *ir, int32_t k) { return k >= 0 ? ir->exprs[size_t(k)].height : -1; }

// Reads `e->a`, so a caller whose node has an operand must set it first. Arguments of heights 0
// and 2 with no operand give height 3; an empty list with no operand gives 0. `args` must not
// point into `ir->args`, which grows here.
static void take_args(ProgramIR *ir, ExprNode *e, const int32_t *args, int32_t n) {
    e->first_arg = int32_t(ir->args.size());
    e->n_args = n;
    ir->args.insert(ir->args.end(), args, args + n);
    int32_t h = height_of(ir, e->a);
    for (int32_t i = 0; i < n; i++) h = std::max(h, height_of(ir, args[i]));
    e->height = h + 1;
}

int32_t host_ir_number(ProgramIR *ir, double v, char missing_code, int32_t line, int32_t column) {
    int32_t k = new_expr(ir, kExprNumber, line, column);
    // A nonzero missing code wins over `v`, which is then ignored.
    ir->exprs[size_t(k)].number = missing_code ? std::nan("") : v;
    ir->exprs[size_t(k)].missing_code = missing_code;
    return k;
}

int32_t host_ir_string(ProgramIR *ir, const char *s, size_t len, int32_t line, int32_t column) {
    int32_t k = new_expr(ir, kExprString, line, column);
    int32_t at = add_text(ir, s, len);
    ir->exprs[size_t(k)].text_at = at;
    ir->exprs[size_t(k)].text_len = int32_t(len);
    return k;
}

int32_t host_ir_symbol(ProgramIR *ir, int32_t symbol, int32_t line, int32_t column) {
    int32_t k = new_expr(ir, kExprSymbol, line, column);
    ir->exprs[size_t(k)].symbol = symbol;
    return k;
}

int32_t host_ir_unary(ProgramIR *ir, uint8_t op, int32_t a, int32_t line, int32_t column) {
    int32_t k = new_expr(ir, kExprUnary, line, column);
    ir->exprs[size_t(k)].op = op;
    ir->exprs[size_t(k)].a = a;
    ir->exprs[size_t(k)].height = height_of(ir, a) + 1;
    return k;
}

// For a + b - c the inner node gets max(0, 0 + 1) = 1 and the outer max(1, 0 + 1) = 1, while a -
// (b + c) gets max(0, 1 + 1) = 2.
int32_t host_ir_binary(ProgramIR *ir, uint8_t op, int32_t a, int32_t b) {
    const ExprNode &l = ir->exprs[size_t(a)];
    // `l` is last used here: its position is passed by value before the array grows.
    int32_t k = new_expr(ir, kExprBinary, l.line, l.column);
    ir->exprs[size_t(k)].op = op;
    ir->exprs[size_t(k)].a = a;
    ir->exprs[size_t(k)].b = b;
    // The left operand is followed by a loop, not a call: it adds no level.
    ir->exprs[size_t(k)].height = std::max(height_of(ir, a), height_of(ir, b) + 1);
    return k;
}

// For a + b - c the spine receives the minus node, then the plus node, and the index of a is
// returned.
int32_t host_ir_left_spine(const ProgramIR &ir, int32_t e, std::vector<int32_t> *spine,
                           bool (*in_chain)(const ExprNode &)) {
    spine->clear();
    while (e >= 0) {
        const ExprNode &x = ir.exprs[size_t(e)];
        // Stopping before the push leaves `e` at the refused node, which becomes the operand
        // returned.
        if (x.kind != kExprBinary || (in_chain && !in_chain(x))) break;
        spine->push_back(e);
        e = x.a;
    }
    return e;
}

int32_t host_ir_call(ProgramIR *ir, const char *name, size_t len, const int32_t *args, int32_t n, int32_t line,
                     int32_t column) {
    int32_t k = new_expr(ir, kExprCall, line, column);
    int32_t at = add_text(ir, name, len);
    // This pointer is taken after the node is appended and stays valid, since what follows grows
    // only `text` and `args`.
    ExprNode *e = &ir->exprs[size_t(k)];
    e->text_at = at;
    e->text_len = int32_t(len);
    take_args(ir, e, args, n);
    return k;
}

int32_t host_ir_array_elem(ProgramIR *ir, int32_t symbol, const int32_t *args, int32_t n, int32_t line,
                           int32_t column) {
    int32_t k = new_expr(ir, kExprArrayElem, line, column);
    ir->exprs[size_t(k)].symbol = symbol;
    take_args(ir, &ir->exprs[size_t(k)], args, n);
    return k;
}

int32_t host_ir_in(ProgramIR *ir, int32_t a, const int32_t *args, int32_t n) {
    const ExprNode &l = ir->exprs[size_t(a)];
    int32_t k = new_expr(ir, kExprIn, l.line, l.column);
    // Set before the list is taken, so that the height covers the tested operand too.
    ir->exprs[size_t(k)].a = a;
    take_args(ir, &ir->exprs[size_t(k)], args, n);
    return k;
}

int32_t host_ir_stmt(ProgramIR *ir, uint8_t kind, int32_t line, int32_t column) {
    StmtNode s{};
    s.kind = kind;
    s.line = line;
    s.column = column;
    // Zero is a valid index, so each link needs -1 to mean none.
    s.next = s.target = s.value = s.until = s.body = s.else_body = s.do_spec = s.symbol = -1;
    s.first_arg = s.first_item = -1;
    ir->stmts.push_back(s);
    return int32_t(ir->stmts.size() - 1);
}

void host_ir_append_top(ProgramIR *ir, int32_t s) {
    // An empty chain has `last_stmt` at -1, and then `s` becomes its head as well as its tail.
    if (ir->last_stmt >= 0) ir->stmts[size_t(ir->last_stmt)].next = s;
    else ir->first_stmt = s;
    ir->last_stmt = s;
}
