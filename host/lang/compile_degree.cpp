// The degree of each symbol's value as a polynomial in the random effects (the derivative
// variables that are not model parameters): free of them, affine, quadratic, or other for
// anything else and anything the analysis cannot vouch for. A caller
// that solves for the effects in one Newton step relies on a "2": every doubt says "other".
#include <algorithm>
#include <cmath>
#include <vector>

#include "host/lang/compile_internal.h"

namespace {

constexpr uint8_t kOther = kDegreeOther;

struct Degrees {
    Analysis &A;
    const ProgramIR &ir;
    std::vector<uint8_t> deg;   // per symbol
    bool changed = false;
    bool unsure = false;        // a jump whose taking depends on the effects
};

uint8_t cap(int d) { return uint8_t(std::min(d, int(kOther))); }

// Degree of any element of an array: a subscript chosen at run time may read any of them.
uint8_t array_degree(Degrees &D, int32_t array) {
    auto it = D.A.arrays.find(array);
    if (it == D.A.arrays.end()) return kOther;
    uint8_t d = 0;
    for (int32_t el : it->second.elems) d = std::max(d, D.deg[size_t(el)]);
    return d;
}

uint8_t expr_degree(Degrees &D, int32_t e);

// The larger degree of a node's arguments.
uint8_t args_degree(Degrees &D, const ExprNode &x) {
    uint8_t d = 0;
    for (int32_t i = 0; i < x.n_args; i++) d = std::max(d, expr_degree(D, D.ir.args[size_t(x.first_arg + i)]));
    return d;
}

// A constant, non-negative whole exponent, or -1.
int whole_exponent(const ExprNode &x) {
    if (x.kind != kExprNumber || x.missing_code || !(x.number >= 0.0) || x.number > 3.0) return -1;
    return x.number == std::floor(x.number) ? int(x.number) : -1;
}

bool is_missing_constant(const ProgramIR &ir, int32_t e) {
    return e >= 0 && ir.exprs[size_t(e)].kind == kExprNumber && ir.exprs[size_t(e)].missing_code != 0;
}

// Anything but a polynomial of the effects, unless every operand is free of them.
uint8_t free_or_other(uint8_t d) { return d == 0 ? uint8_t(0) : kOther; }

// Binary node x of operands of degrees a and b.
uint8_t binary_degree(Degrees &D, const ExprNode &x, uint8_t a, uint8_t b) {
    switch (x.op) {
    case kOpAdd:
    case kOpSub:
        return std::max(a, b);
    case kOpMul:
        return cap(a + b);
    case kOpDiv:
        return b == 0 ? a : kOther;
    case kOpPow: {
        if (a == 0 && b == 0) return 0;
        const int k = whole_exponent(D.ir.exprs[size_t(x.b)]);
        return k < 0 ? kOther : cap(a * k);
    }
    case kOpEq:
    case kOpNe:
        // The effects are never missing, so whether a polynomial of them is missing
        // follows from its coefficients alone: the test is free of the effects.
        if (is_missing_constant(D.ir, x.a) || is_missing_constant(D.ir, x.b))
            return std::max(a, b) < kOther ? 0 : kOther;
        return free_or_other(std::max(a, b));
    default:
        return free_or_other(std::max(a, b));
    }
}

uint8_t expr_degree(Degrees &D, int32_t e) {
    if (e < 0) return 0;
    const ExprNode &x = D.ir.exprs[size_t(e)];
    switch (x.kind) {
    case kExprNumber:
    case kExprString:
        return 0;
    case kExprSymbol:
        return D.deg[size_t(x.symbol)];
    case kExprArrayElem:
        return args_degree(D, x) ? kOther : array_degree(D, x.symbol);
    case kExprUnary:
        return x.op == kOpNeg || x.op == kOpPlus ? expr_degree(D, x.a) : free_or_other(expr_degree(D, x.a));
    case kExprBinary: {
        // A chain written flat, however long, left to right.
        std::vector<int32_t> spine;
        uint8_t d = expr_degree(D, host_ir_left_spine(D.ir, e, &spine));
        for (size_t k = spine.size(); k-- > 0;) {
            const ExprNode &s = D.ir.exprs[size_t(spine[k])];
            d = binary_degree(D, s, d, expr_degree(D, s.b));
        }
        return d;
    }
    case kExprCall:
    case kExprIn:
        return free_or_other(std::max(expr_degree(D, x.a), args_degree(D, x)));
    case kExprRange:
        return free_or_other(std::max(expr_degree(D, x.a), expr_degree(D, x.b)));
    default:
        return kOther;
    }
}

void raise_to(Degrees &D, int32_t sym, uint8_t d) {
    if (d > D.deg[size_t(sym)]) {
        D.deg[size_t(sym)] = d;
        D.changed = true;
    }
}

// An assignment of degree d to a symbol or to an array element (any element, for a
// subscript known at run time only).
void assign(Degrees &D, int32_t target, uint8_t d) {
    const ExprNode &t = D.ir.exprs[size_t(target)];
    if (t.kind == kExprSymbol) {
        raise_to(D, t.symbol, d);
        return;
    }
    if (args_degree(D, t)) d = kOther;
    auto it = D.A.arrays.find(t.symbol);
    if (it == D.A.arrays.end()) {
        D.unsure = true;
        return;
    }
    for (int32_t el : it->second.elems) raise_to(D, el, d);
}

// The statements of a block under conditions of degree c: a value assigned where whether
// it is assigned at all depends on the effects is no polynomial of them.
void block(Degrees &D, int32_t s, uint8_t c) {
    for (; s >= 0; s = D.ir.stmts[size_t(s)].next) {
        const StmtNode &st = D.ir.stmts[size_t(s)];
        switch (st.kind) {
        case kStmtAssign:
            assign(D, st.target, c ? kOther : expr_degree(D, st.value));
            break;
        case kStmtIf: {
            const uint8_t k = std::max(c, expr_degree(D, st.value));
            block(D, st.body, k);
            block(D, st.else_body, k);
            break;
        }
        case kStmtDo:
            block(D, st.body, c);
            break;
        case kStmtDoIter: {
            // How often the body runs, and the index's values, follow the specifications
            // and the WHILE and UNTIL conditions.
            uint8_t k = std::max({c, expr_degree(D, st.value), expr_degree(D, st.until)});
            for (int32_t d = st.do_spec; d >= 0; d = D.ir.do_specs[size_t(d)].next) {
                const DoSpec &sp = D.ir.do_specs[size_t(d)];
                k = std::max({k, expr_degree(D, sp.start), expr_degree(D, sp.to), expr_degree(D, sp.by)});
            }
            if (st.target >= 0) assign(D, st.target, k ? kOther : 0);
            block(D, st.body, k);
            break;
        }
        case kStmtSelect: {
            // Which WHEN runs depends on every value of the chain before it.
            uint8_t k = std::max(c, expr_degree(D, st.value));
            for (int32_t w = st.body; w >= 0; w = D.ir.stmts[size_t(w)].next) {
                const StmtNode &when = D.ir.stmts[size_t(w)];
                for (int32_t i = 0; i < when.n_args; i++)
                    k = std::max(k, expr_degree(D, D.ir.args[size_t(when.first_arg + i)]));
            }
            for (int32_t w = st.body; w >= 0; w = D.ir.stmts[size_t(w)].next) block(D, D.ir.stmts[size_t(w)].body, k);
            block(D, st.else_body, k);
            break;
        }
        case kStmtLeave:
        case kStmtContinue:
        case kStmtStop:
        case kStmtAbort:
            if (c) D.unsure = true;
            break;
        default:
            break;
        }
    }
}

}  // namespace

void degree_analyse(Analysis &A) {
    LangProgram *p = A.p;
    const size_t ns = p->syms.size();
    Degrees D{A, p->ir, std::vector<uint8_t>(ns, 0)};
    // Without the module's marks every derivative variable counts as an effect.
    std::vector<uint8_t> is_effect(ns, 0);
    for (size_t v = 0; v < p->vars.size(); v++) {
        const bool param = v < p->var_is_param.size() && p->var_is_param[v];
        if (!param) {
            is_effect[size_t(p->vars[v])] = 1;
            D.deg[size_t(p->vars[v])] = 1;
        }
    }
    // Degrees only grow, and stop at kDegreeOther: the passes end.
    do {
        D.changed = false;
        block(D, p->ir.first_stmt, 0);
        for (size_t s = 0; s < ns; s++) {
            if (p->syms[s].hidden) raise_to(D, int32_t(s), expr_degree(D, p->syms[s].hidden_expr));
            // A retained value comes from the runs before, at other effects; an effect the
            // statements assign is no longer the effect.
            if ((p->syms[s].retained && D.deg[s] > 0) || (is_effect[s] && A.assigned[s]))
                raise_to(D, int32_t(s), kOther);
        }
    } while (D.changed && !D.unsure);
    for (size_t s = 0; s < ns; s++) p->syms[s].effect_degree = D.unsure ? kOther : D.deg[s];
}
