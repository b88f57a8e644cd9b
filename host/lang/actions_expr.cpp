// Semantic actions that build expression trees on the value stack: constants, names,
// calls and array elements, operators, IN lists and parentheses.
#include <string>
#include <vector>

#include "host/lang/actions_internal.h"

namespace lang_actions {

int32_t Actions::pop() {
    if (vstack.empty()) return host_ir_number(ir, 0, '.', 0, 0);  // only after a failed repair
    int32_t e = vstack.back();
    vstack.pop_back();
    return e;
}

std::vector<int32_t> Actions::pop_to_mark() {
    size_t m = marks.empty() ? vstack.size() : marks.back();
    if (!marks.empty()) marks.pop_back();
    if (m > vstack.size()) m = vstack.size();
    std::vector<int32_t> args(vstack.begin() + long(m), vstack.end());
    vstack.resize(m);
    return args;
}

NameRef Actions::pop_name() {
    if (names.empty()) return NameRef{"", 0, 0, true};
    NameRef n = names.back();
    names.pop_back();
    return n;
}

// Every expression reaches the value stack here. One taller than the walkers may recurse
// is reported once per statement and stands as a missing value from then on, so that
// nothing reachable from the statement is deeper than the limit.
void Actions::push_expr(int32_t k) {
    const ExprNode &e = ir->exprs[size_t(k)];
    if (e.height > kIrMaxExprHeight) {
        int32_t line = e.line, column = e.column;
        if (!expr_too_tall) {
            expr_too_tall = true;
            error(line, column, kMsgTooDeep,
                  "The expression is nested too deeply: it has more than " +
                      std::to_string(kIrMaxExprHeight) + " levels of parentheses, calls or operators (a chain written flat, as a + b + c, counts as one).");
        }
        k = host_ir_number(ir, 0, '.', line, column);
    }
    vstack.push_back(k);
}

int32_t Actions::name_expr(const NameRef &n) {
    if (n.synthetic) return host_ir_number(ir, 0, '.', n.line, n.column);
    int32_t k = intern(n.text, n.line, n.column, kSymReferenced);
    return host_ir_symbol(ir, k, n.line, n.column);
}

void Actions::array_elem(const NameRef &n, const std::vector<int32_t> &args, bool must_be_array) {
    if (n.synthetic) {
        push_expr(host_ir_number(ir, 0, '.', n.line, n.column));
        return;
    }
    int32_t k = host_sym_find(&ir->symbols, n.text.data(), n.text.size());
    bool is_array = k >= 0 && (ir->symbols.entries[size_t(k)].marks & kSymArray);
    if (!is_array && !must_be_array) {
        push_expr(host_ir_call(ir, n.text.data(), n.text.size(), args.data(), int32_t(args.size()), n.line,
                               n.column));
        return;
    }
    if (!is_array) error(n.line, n.column, kMsgNotArray, "'" + n.text + "' is not an array: declare it with ARRAY before using subscripts.");
    k = intern(n.text, n.line, n.column, kSymReferenced);
    push_expr(host_ir_array_elem(ir, k, args.data(), int32_t(args.size()), n.line, n.column));
}

void Actions::expr_number(const Token *t) {
    double v = token_number(t);
    push_expr(host_ir_number(ir, v, 0, t ? t->line : 0, t ? t->column : 0));
}

void Actions::expr_string(const Token *t) {
    std::string w = synthetic(t) ? "" : t->text;
    push_expr(host_ir_string(ir, w.data(), w.size(), t ? t->line : 0, t ? t->column : 0));
}

void Actions::expr_missing(const Token *t) {
    push_expr(host_ir_number(ir, 0, synthetic(t) ? '.' : t->missing_code, t ? t->line : 0, t ? t->column : 0));
}

// The name just read waits for what follows it: a symbol, a call or an array element.
void Actions::expr_name(const Token *t) {
    names.push_back(NameRef{synthetic(t) ? "" : t->text, t ? t->line : 0, t ? t->column : 0, synthetic(t)});
}

// name(args) as a call or an array element; name[args] only as an array element.
void Actions::expr_call(bool must_be_array) {
    std::vector<int32_t> args = pop_to_mark();
    array_elem(pop_name(), args, must_be_array);
}

void Actions::expr_binary(int op) {
    int32_t b = pop(), a = pop();
    bool range = op == kRangeJoin;
    int32_t k = host_ir_binary(ir, range ? uint8_t(kOpNone) : uint8_t(op), a, b);
    if (range) ir->exprs[size_t(k)].kind = kExprRange;
    push_expr(k);
}

void Actions::expr_unary(int op) {
    int32_t a = pop();
    const ExprNode &e = ir->exprs[size_t(a)];
    push_expr(host_ir_unary(ir, uint8_t(op), a, e.line, e.column));
}

void Actions::expr_in() {
    std::vector<int32_t> args = pop_to_mark();
    int32_t a = pop();
    push_expr(host_ir_in(ir, a, args.data(), int32_t(args.size())));
}

void Actions::expr_paren() {
    if (!vstack.empty()) ir->exprs[size_t(vstack.back())].parenthesized = 1;
}

}  // namespace lang_actions
