// The compiler's derivative patterns: which derivative variables each numeric symbol
// depends on (a forward pass over the data flow, to a fixed point), and which lanes a jet
// of those variables stores (the second- and third-order multisets some request needs).
#include <map>
#include <utility>
#include <vector>

#include "host/lang/compile_internal.h"
#include "module/invariant.h"

// Works out, for each numeric symbol, a bitset of the derivative variables its value may depend
// on, and turns such bitsets into numbered lane layouts. patterns_analyse seeds the bitsets with
// the variables themselves and repeats a walk of the statements, ORing sources into targets until
// nothing changes. patterns_intern lists the variables of a bitset and assigns their lanes, and
// patterns_lane finds a lane again from positions. need2 and need3 must be filled before
// interning, since they decide which higher-order lanes exist.
static void bits_or(std::vector<uint64_t> &a, const std::vector<uint64_t> &b, bool *changed) {
    for (size_t i = 0; i < a.size(); i++) {
        uint64_t n = a[i] | b[i];
        if (n != a[i]) { a[i] = n; if (changed) *changed = true; }
    }
}

// out is added to, not cleared, so a caller can gather several expressions into one bitset but has
// to zero it first. The walk also enters subscripts, so the variables behind a subscript count as
// well.
void patterns_expr_bits(Analysis &A, int32_t e, std::vector<uint64_t> &out) {
    const ProgramIR &ir = A.p->ir;
    walk_expr(ir, e, [&](int32_t k) {
        const ExprNode &x = ir.exprs[size_t(k)];
        if (x.kind == kExprSymbol && A.p->syms[size_t(x.symbol)].type == 'n') bits_or(out, A.sympat[size_t(x.symbol)], nullptr);
        else if (x.kind == kExprArrayElem) {
            auto it = A.arrays.find(x.symbol);
            if (it != A.arrays.end())
                for (int32_t el : it->second.elems) bits_or(out, A.sympat[size_t(el)], nullptr);
        }
    });
}

int32_t patterns_intern(Analysis &A, const std::vector<uint64_t> &bits) {
    std::vector<int32_t> vars;
    for (size_t w = 0; w < bits.size(); w++)
        for (int b = 0; b < 64; b++)
            if (bits[w] >> b & 1) vars.push_back(int32_t(w * 64 + size_t(b)));
    // Without a derivative request nothing carries lanes.
    if (vars.empty() || A.p->order == 0) return 0;
    // The ascending variable list alone is the key. need2, need3 and the order must therefore stay
    // fixed while one Analysis is interning: a pattern found here keeps the lanes it was first
    // given.
    auto it = A.pattern_ids.find(vars);
    if (it != A.pattern_ids.end()) return it->second;
    LangPattern pt;
    int32_t m = int32_t(vars.size()), K = A.p->order;
    pt.vars = vars;
    std::map<std::pair<int32_t, int32_t>, int32_t> pair_lane;
    if (K >= 2)
        for (int32_t i = 0; i < m; i++)
            for (int32_t j = i; j < m; j++)
                if (A.need2.count({vars[size_t(i)], vars[size_t(j)]})) {
                    // Pair lanes follow the m first-order lanes. With two variables and all pairs
                    // needed, (0,0), (0,1) and (1,1) get lanes 2, 3 and 4.
                    pair_lane[{i, j}] = m + pt.n2++;
                    pt.l2.push_back(i);
                    pt.l2.push_back(j);
                }
    if (K >= 3)
        for (int32_t i = 0; i < m; i++)
            for (int32_t j = i; j < m; j++)
                for (int32_t k = j; k < m; k++)
                    if (A.need3.count({vars[size_t(i)], vars[size_t(j)], vars[size_t(k)]})) {
                        pt.n3++;
                        // A triple stores its three positions and the lanes of its three pairs.
                        // at() throws for a pair without a lane, so need2 must hold every pair of
                        // each triple in need3.
                        int32_t e[6] = {i, j, k, pair_lane.at({i, j}), pair_lane.at({i, k}), pair_lane.at({j, k})};
                        pt.l3.insert(pt.l3.end(), e, e + 6);
                    }
    pt.lanes = m + pt.n2 + pt.n3;
    // 0 means no lanes, so p->patterns must already have an entry 0 before the first real pattern
    // is added.
    int32_t id = int32_t(A.p->patterns.size());
    A.p->patterns.push_back(pt);
    A.pattern_ids.emplace(vars, id);
    return id;
}

void patterns_analyse(Analysis &A) {
    LangProgram *p = A.p;
    const ProgramIR &ir = p->ir;
    size_t ns = p->syms.size();
    // Rounded up to whole words: 70 variables need 2, and variable 69 is bit 5 of word 1.
    A.nwords = int((p->vars.size() + 63) / 64);
    A.sympat.assign(ns, std::vector<uint64_t>(size_t(A.nwords), 0));
    for (size_t v = 0; v < p->vars.size(); v++) A.sympat[size_t(p->vars[v])][v / 64] |= 1ull << (v % 64);
    std::vector<uint64_t> tmp(size_t(A.nwords));
    // Bits are only added, so the passes settle. A value that flows backwards needs another pass:
    // in a loop with b = a; a = x; the bits of x reach a in the first pass and b in the second.
    for (int iter = 0; iter < 1000; iter++) {
        bool changed = false;
        auto on_stmt = [&](int32_t si) {
            const StmtNode &st = ir.stmts[size_t(si)];
            int32_t target = -1;
            std::vector<int32_t> srcs;
            if (st.kind == kStmtAssign) { target = st.target; srcs.push_back(st.value); }
            else if (st.kind == kStmtDoIter && st.target >= 0) {
                target = st.target;
                // The start and the step enter the loop variable's value. The upper limit only
                // decides how often the body runs, so it adds no derivative.
                for (int32_t d = st.do_spec; d >= 0; d = ir.do_specs[size_t(d)].next) {
                    srcs.push_back(ir.do_specs[size_t(d)].start);
                    if (ir.do_specs[size_t(d)].by >= 0) srcs.push_back(ir.do_specs[size_t(d)].by);
                }
            }
            if (target < 0) return;
            const ExprNode &t = ir.exprs[size_t(target)];
            if (p->syms[size_t(t.symbol)].type != 'n') return;
            std::fill(tmp.begin(), tmp.end(), 0);
            for (int32_t e : srcs) patterns_expr_bits(A, e, tmp);
            if (t.kind == kExprSymbol) bits_or(A.sympat[size_t(t.symbol)], tmp, &changed);
            else {
                auto it = A.arrays.find(t.symbol);
                if (it != A.arrays.end())
                    for (int32_t el : it->second.elems) bits_or(A.sympat[size_t(el)], tmp, &changed);
            }
        };
        walk_stmts(ir, ir.first_stmt, on_stmt);
        for (size_t s = 0; s < ns; s++)
            if (p->syms[s].hidden && p->syms[s].type == 'n') {
                std::fill(tmp.begin(), tmp.end(), 0);
                patterns_expr_bits(A, p->syms[s].hidden_expr, tmp);
                bits_or(A.sympat[s], tmp, &changed);
            }
        // Every element of an array shares one pattern: a subscript chosen at run time
        // may read any of them.
        for (auto &kv : A.arrays) {
            // tmp first collects the union of all elements and is then spread back to each of
            // them.
            std::fill(tmp.begin(), tmp.end(), 0);
            for (int32_t el : kv.second.elems) bits_or(tmp, A.sympat[size_t(el)], nullptr);
            for (int32_t el : kv.second.elems) bits_or(A.sympat[size_t(el)], tmp, &changed);
        }
        if (!changed) break;
    }
}

// pos holds positions within P.vars, not variable numbers, and must ascend because the stored
// multisets do. With 2 variables and 3 pairs, the triple at q = 2 is lane 2 + 3 + 2 = 7.
int32_t patterns_lane(const LangPattern &P, int32_t order, const int32_t *pos) {
    VT_ASSERT(order >= 1 && order <= 3);
    int32_t m = int32_t(P.vars.size());
    if (order == 1) return pos[0];
    if (order == 2) {
        for (int32_t q = 0; q < P.n2; q++)
            if (P.l2[size_t(2 * q)] == pos[0] && P.l2[size_t(2 * q + 1)] == pos[1]) return m + q;
        return -1;
    }
    for (int32_t q = 0; q < P.n3; q++) {
        const int32_t *e = &P.l3[size_t(6 * q)];
        if (e[0] == pos[0] && e[1] == pos[1] && e[2] == pos[2]) return m + P.n2 + q;
    }
    return -1;
}
