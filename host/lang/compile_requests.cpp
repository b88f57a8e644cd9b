// Derivative and dependency requests: a request records results (a base symbol and a
// multiset of variables), not code; dependencies follow the data flow and the conditions
// an assignment stands under.
#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "host/lang/compile_internal.h"

// Records which derivatives are wanted and answers which symbols influence which.
// host_lang_request adds the variables to the program, finds through the pattern analysis which of
// them a base symbol depends on, and stores one result per distinct multiset of variables. The
// dependency queries take another path: reference_graph lists each symbol's direct references,
// conditions included, and closure follows them transitively. Both paths rerun the type analysis
// on the program, so they see its current declarations.
static void pattern_bits_of(LangProgram *p, int32_t sym, std::vector<int32_t> *vars) {
    Analysis A;
    A.p = p;
    types_analyse(A);
    patterns_analyse(A);
    vars->clear();
    // A negative symbol turns into a huge size_t and is caught here too; the list then stays
    // empty.
    if (size_t(sym) >= A.sympat.size()) return;
    // Filled in ascending order, which the binary searches in host_lang_request rely on.
    for (size_t v = 0; v < p->vars.size(); v++)
        if (A.sympat[size_t(sym)][v / 64] >> (v % 64) & 1) vars->push_back(int32_t(v));
}

// results, wrt and func in out run in parallel: entry i is the derivative of funcs[func[i]] with
// respect to var_syms[wrt[i]]. Combinations without a dependency get no entry, so callers must
// read the positions from wrt and func. A result index out of range returns -1 and leaves in place
// what was added before it.
int host_lang_request(LangProgram *p, const LangItem *funcs, int nf, const int32_t *var_syms, int nv,
                      LangRequestOut *out) {
    out->results.clear();
    out->wrt.clear();
    out->func.clear();
    host_lang_sync_symbols(p);
    std::vector<int32_t> vpos(static_cast<size_t>(nv));
    for (int j = 0; j < nv; j++) {
        auto it = std::find(p->vars.begin(), p->vars.end(), var_syms[j]);
        if (it == p->vars.end()) {
            // New variables go to the end, because results already stored refer to variables by
            // their position in this list.
            p->vars.push_back(var_syms[j]);
            vpos[size_t(j)] = int32_t(p->vars.size() - 1);
        } else {
            vpos[size_t(j)] = int32_t(it - p->vars.begin());
        }
    }
    p->finalized = false;
    // Patterns with the enlarged variable list; a pattern only grows when variables are added,
    // so earlier results stay valid.
    std::map<int32_t, std::vector<int32_t>> deps;
    for (int f = 0; f < nf; f++) {
        int32_t base;
        int32_t ord = 0;
        int32_t mv[3] = {0, 0, 0};
        // Kind 0 names a symbol to differentiate. Any other kind names an earlier result, whose
        // multiset is extended by one more variable.
        if (funcs[f].kind == 0) base = funcs[f].index;
        else {
            if (funcs[f].index < 0 || size_t(funcs[f].index) >= p->results.size()) return -1;
            const LangResult &r = p->results[size_t(funcs[f].index)];
            base = r.symbol;
            ord = r.order;
            std::copy(r.vars, r.vars + 3, mv);
        }
        if (ord >= 3) continue;     // no fourth derivatives: the request yields nothing for it
        // The lookup runs both analyses over the whole program, so functions with the same base
        // share one answer. It has to come after the variable list is complete.
        if (!deps.count(base)) pattern_bits_of(p, base, &deps[base]);
        const std::vector<int32_t> &dv = deps[base];
        for (int j = 0; j < nv; j++) {
            int32_t v = vpos[size_t(j)];
            // Without a dependency the derivative is zero everywhere, and no result is stored for
            // it.
            if (!std::binary_search(dv.begin(), dv.end(), v)) continue;
            bool inside = true;
            for (int k = 0; k < ord; k++) inside = inside && std::binary_search(dv.begin(), dv.end(), mv[k]);
            if (!inside) continue;
            LangResult r;
            r.symbol = base;
            r.order = ord + 1;
            int32_t all[3] = {mv[0], mv[1], mv[2]};
            all[ord] = v;
            // Insertion sort of the first ord + 1 entries, so that equal multisets compare equal.
            // Extending {1, 4} by variable 2 gives {1, 4, 2} and, after one swap, {1, 2, 4}.
            for (int a = 1; a <= ord; a++)
                for (int b = a; b > 0 && all[b - 1] > all[b]; b--) std::swap(all[b - 1], all[b]);
            std::copy(all, all + 3, r.vars);
            for (int k = ord + 1; k < 3; k++) r.vars[k] = 0;
            // Permutations of one multiset share one result.
            int32_t found = -1;
            for (size_t q = 0; q < p->results.size(); q++) {
                const LangResult &o = p->results[q];
                if (o.symbol == r.symbol && o.order == r.order && std::equal(o.vars, o.vars + r.order, r.vars)) {
                    found = int32_t(q);
                    break;
                }
            }
            if (found < 0) {
                found = int32_t(p->results.size());
                p->results.push_back(r);
                // The order grows with the highest result stored. patterns_intern reads it to
                // decide whether pair and triple lanes are made.
                p->order = std::max(p->order, r.order);
            }
            out->results.push_back(found);
            out->wrt.push_back(j);
            out->func.push_back(f);
        }
    }
    return 0;
}

// Direct references of each symbol: the symbols of its assigned values and of every
// condition the assignment stands under.
static void reference_graph(LangProgram *p, std::vector<std::vector<int32_t>> *refs) {
    Analysis A;
    A.p = p;
    types_analyse(A);
    const ProgramIR &ir = p->ir;
    // Sized after types_analyse, which can add symbols for generated array elements.
    refs->assign(p->syms.size(), {});
    // Acts as a stack: the symbols of all conditions open at the current statement. Each statement
    // restores the length it found, so its conditions reach its own body and not the statements
    // after it.
    std::vector<int32_t> cond;
    auto syms_of = [&](int32_t e, std::vector<int32_t> &out) {
        walk_expr(ir, e, [&](int32_t k) {
            const ExprNode &x = ir.exprs[size_t(k)];
            if (x.kind == kExprSymbol) out.push_back(x.symbol);
            else if (x.kind == kExprArrayElem) {
                auto it = A.arrays.find(x.symbol);
                // The subscript is known only at run time, so any element may be the one read.
                if (it != A.arrays.end()) out.insert(out.end(), it->second.elems.begin(), it->second.elems.end());
            }
        });
    };
    auto add_target = [&](int32_t target_expr, std::vector<int32_t> src) {
        const ExprNode &t = ir.exprs[size_t(target_expr)];
        std::vector<int32_t> targets;
        if (t.kind == kExprSymbol) targets.push_back(t.symbol);
        else {
            auto it = A.arrays.find(t.symbol);
            if (it != A.arrays.end()) targets = it->second.elems;
            // The subscript decides which element changes, so its symbols count as sources, as do
            // the elements themselves. For a[i] = x over a1 and a2, both elements refer to x, i,
            // a1 and a2.
            syms_of(target_expr, src);
        }
        for (int32_t ts : targets) {
            auto &r = (*refs)[size_t(ts)];
            r.insert(r.end(), src.begin(), src.end());
            r.insert(r.end(), cond.begin(), cond.end());
        }
    };
    std::function<void(int32_t)> walk = [&](int32_t s) {
        for (; s >= 0; s = ir.stmts[size_t(s)].next) {
            const StmtNode &st = ir.stmts[size_t(s)];
            size_t mark = cond.size();
            std::vector<int32_t> src;
            switch (st.kind) {
            case kStmtAssign:
                syms_of(st.value, src);
                add_target(st.target, src);
                break;
            case kStmtIf:
            case kStmtSelect:
                if (st.value >= 0) syms_of(st.value, cond);
                if (st.kind == kStmtSelect)
                    for (int32_t w = st.body; w >= 0; w = ir.stmts[size_t(w)].next)
                        for (int32_t i = 0; i < ir.stmts[size_t(w)].n_args; i++)
                            syms_of(ir.args[size_t(ir.stmts[size_t(w)].first_arg + i)], cond);
                walk(st.body);
                walk(st.else_body);
                break;
            case kStmtWhen:
            case kStmtDo:
                // The values of a WHEN are already in cond, put there by its SELECT; a plain DO
                // has no condition.
                walk(st.body);
                break;
            case kStmtDoIter:
                if (st.value >= 0) syms_of(st.value, cond);
                if (st.until >= 0) syms_of(st.until, cond);
                for (int32_t d = st.do_spec; d >= 0; d = ir.do_specs[size_t(d)].next) {
                    const DoSpec &ds = ir.do_specs[size_t(d)];
                    syms_of(ds.start, src);
                    // The limit governs whether the body runs, so it joins the conditions, while
                    // start and step are sources of the loop variable. add_target appends cond as
                    // well, so the variable refers to the limit too.
                    if (ds.to >= 0) syms_of(ds.to, cond);
                    if (ds.by >= 0) syms_of(ds.by, src);
                }
                if (st.target >= 0) add_target(st.target, src);
                // Assignments in the body depend on the loop variable. It is pushed after its own
                // references are recorded, so this loop does not make it refer to itself.
                if (st.target >= 0) cond.push_back(ir.exprs[size_t(st.target)].symbol);
                walk(st.body);
                break;
            default: break;
            }
            cond.resize(mark);
        }
    };
    walk(ir.first_stmt);
    for (size_t s = 0; s < p->syms.size(); s++)
        if (p->syms[s].hidden) syms_of(p->syms[s].hidden_expr, (*refs)[s]);
}

// Depth-first search with an explicit stack. The start symbol is not marked, so it appears in out
// only when a cycle leads back to it: with y to a, a to b and b to a, starting at y yields a and
// b.
static void closure(const std::vector<std::vector<int32_t>> &refs, int32_t s, std::vector<uint8_t> &seen,
                    std::vector<int32_t> *out) {
    std::vector<int32_t> stack{s};
    while (!stack.empty()) {
        int32_t k = stack.back();
        stack.pop_back();
        for (int32_t r : refs[size_t(k)])
            if (!seen[size_t(r)]) {
                seen[size_t(r)] = 1;
                out->push_back(r);
                stack.push_back(r);
            }
    }
}

void host_lang_dependents(LangProgram *p, const LangItem *funcs, int nf, std::vector<int32_t> *out) {
    std::vector<std::vector<int32_t>> refs;
    reference_graph(p, &refs);
    // Shared by all functions, so a symbol reached from several of them is listed once. Nothing is
    // lost, since a marked symbol has already had its references followed.
    std::vector<uint8_t> seen(p->syms.size(), 0);
    out->clear();
    for (int f = 0; f < nf; f++) {
        int32_t base = funcs[f].kind == 0 ? funcs[f].index : p->results[size_t(funcs[f].index)].symbol;
        closure(refs, base, seen, out);
    }
    std::sort(out->begin(), out->end());
}

bool host_lang_symbol_depends(LangProgram *p, int32_t a, int32_t b) {
    std::vector<std::vector<int32_t>> refs;
    reference_graph(p, &refs);
    // Tests both directions, a reaching b and then b reaching a, each with a fresh seen. For a
    // equal to b the answer is true only if the symbol refers to itself, directly or through
    // others.
    for (int pass = 0; pass < 2; pass++) {
        std::vector<uint8_t> seen(p->syms.size(), 0);
        std::vector<int32_t> out;
        closure(refs, pass == 0 ? a : b, seen, &out);
        if (seen[size_t(pass == 0 ? b : a)]) return true;
    }
    return false;
}
