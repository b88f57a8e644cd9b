// The compiler's first stage: symbol types and lengths, arrays and retained marks, from
// the declarations (ARRAY, RETAIN, LENGTH, the input data set) and then the assignments.
#include <string>
#include <vector>

#include "host/lang/compile_internal.h"
#include "host/lang/missing_values.h"

// Gives symbols their type, character length, initial value and retained mark, and collects the
// elements of each array. types_analyse starts again from the declared types, applies the symbol
// marks, walks the declaring statements, and then lets assignments type what is still open. A last
// loop settles hidden symbols and defaults. The order matters: declarations come before
// assignments so that a guess cannot override them, and types_is_char answers from the types
// settled so far. Results live partly in the Analysis and partly in p->syms, which outlasts it.
bool types_is_char(Analysis &A, int32_t e) {
    const ProgramIR &ir = A.p->ir;
    const ExprNode &x = ir.exprs[size_t(e)];
    switch (x.kind) {
    case kExprString: return true;
    case kExprSymbol: return A.p->syms[size_t(x.symbol)].type == 'c';
    case kExprArrayElem: return A.p->syms[size_t(x.symbol)].type == 'c';
    case kExprBinary: return x.op == kOpConcat;
    case kExprUnary: return false;
    default: return false;
    }
}

// 0 for anything but a literal, which makes the caller fall back to the default length.
static int32_t string_len(const ProgramIR &ir, int32_t e) {
    const ExprNode &x = ir.exprs[size_t(e)];
    return x.kind == kExprString ? x.text_len : 0;
}

void types_analyse(Analysis &A) {
    LangProgram *p = A.p;
    ProgramIR &ir = p->ir;
    host_lang_sync_symbols(p);
    size_t ns = ir.symbols.entries.size();
    A.assigned.assign(ns, 0);
    p->keeps_state = false;
    // Types are derived afresh each time from declarations, so a later declaration (the input
    // data set) is never contradicted by an earlier guess.
    for (size_t s = 0; s < ns; s++) {
        // Types and assignment counts start over here, while lengths, initial values and retained
        // marks from an earlier run are not cleared by this loop.
        p->syms[s].type = p->syms[s].declared;
        p->syms[s].array_assigns = 0;
    }
    for (size_t s = 0; s < ns; s++) {
        uint32_t mk = ir.symbols.entries[s].marks;
        if (mk & kSymCharacter) p->syms[s].type = 'c';
        if (mk & kSymRetained) p->syms[s].retained = 1;
        if (ir.symbols.entries[s].length > 0) p->syms[s].char_length = ir.symbols.entries[s].length;
    }
    auto on_stmt = [&](int32_t at) {
        const StmtNode &st = ir.stmts[size_t(at)];
        if (st.kind == kStmtArray) {
            ArrayDecl d;
            d.stmt = at;
            int32_t count = 0;
            if (st.n_dims == 1) {
                const IrItem &it = ir.items[size_t(st.first_item)];
                d.lo = it.lo;
                // Both bounds are included: 0 to 4 gives 5 elements, and an upper bound below the
                // lower gives 0.
                count = it.hi >= it.lo ? it.hi - it.lo + 1 : 0;
            } else {
                host_lang_error(p, st.line, st.column, "Only one-dimensional arrays are supported.");
            }
            std::vector<double> inits;
            // The first n_dims items are the bounds; element names and initial values follow them.
            for (int32_t k = st.n_dims; k < st.n_items; k++) {
                const IrItem &it = ir.items[size_t(st.first_item + k)];
                if (it.kind == kItemSymbol) d.elems.push_back(it.symbol);
                else if (it.kind == kItemInitial && it.expr >= 0) inits.push_back(ir.exprs[size_t(it.expr)].number);
            }
            // A copy, because interning the generated names below adds to the table this name
            // comes from.
            const std::string an = ir.symbols.entries[size_t(st.symbol)].name;
            bool hi_star = st.n_dims == 1 && ir.items[size_t(st.first_item)].hi < 0;
            // A negative upper bound means the size is taken from the listed names. With no names
            // listed the count is 0 and no elements are generated.
            if (hi_star) count = int32_t(d.elems.size());
            if (d.elems.empty()) {
                for (int32_t k = 1; k <= count; k++) {
                    // An array a of 3 without listed names gets a1, a2 and a3; a temporary one
                    // gets _a_t1, _a_t2 and _a_t3.
                    std::string en = st.array_temporary ? "_" + an + "_t" + std::to_string(k) : an + std::to_string(k);
                    d.elems.push_back(host_sym_intern(&ir.symbols, en.data(), en.size(), st.line, st.column));
                }
                // The new names need their entries in p->syms before the loop below indexes it by
                // element.
                host_lang_sync_symbols(p);
                A.assigned.resize(ir.symbols.entries.size(), 0);
            } else if (int32_t(d.elems.size()) != count) {
                host_lang_error(p, st.line, st.column, "The number of elements of array " + an + " does not match its dimension.");
            }
            for (size_t k = 0; k < d.elems.size(); k++) {
                LangSymInfo &e = p->syms[size_t(d.elems[k])];
                if (st.array_char) { e.type = 'c'; if (st.element_length > 0) e.char_length = st.element_length; }
                // A single initial value retains the whole array. With 3 elements and 2 values,
                // all three are retained but only the first two get an initial value; surplus
                // values are ignored.
                if (st.array_temporary || !inits.empty()) e.retained = 1;
                if (k < inits.size()) { e.initial.assign(1, inits[k]); e.has_initial = 1; }
            }
            // The array's own symbol carries a type as well, since types_is_char looks there for
            // an element reference and an assignment to an element checks it.
            p->syms[size_t(st.symbol)].type = st.array_char ? 'c' : 'n';
            A.arrays[st.symbol] = d;
        } else if (st.kind == kStmtRetain) {
            // Names waiting for a value: an initial value applies to every name since the previous
            // one. In RETAIN a b 0 c, both a and b start at 0 and c gets no initial value.
            std::vector<int32_t> pending;
            for (int32_t k = 0; k < st.n_items; k++) {
                const IrItem &it = ir.items[size_t(st.first_item + k)];
                if (it.kind == kItemAll) {
                    for (LangSymInfo &si : p->syms)
                        if (!si.hidden) si.retained = 1;
                    continue;
                }
                if (it.kind == kItemSymbol) {
                    p->syms[size_t(it.symbol)].retained = 1;
                    if (it.is_char) p->syms[size_t(it.symbol)].type = 'c';
                    pending.push_back(it.symbol);
                } else if (it.kind == kItemInitial && it.expr >= 0) {
                    const ExprNode &x = ir.exprs[size_t(it.expr)];
                    for (int32_t s : pending) {
                        LangSymInfo &si = p->syms[size_t(s)];
                        si.has_initial = 1;
                        if (x.kind == kExprString) {
                            si.initial_text = host_ir_text(ir, x);
                            // Text settles a type that is still open but does not override one
                            // already given.
                            if (si.type == ' ') si.type = 'c';
                        } else {
                            si.initial.assign(1, x.missing_code ? lang_special_missing(x.missing_code) : x.number);
                        }
                    }
                    pending.clear();
                }
            }
        } else if (st.kind == kStmtLength) {
            for (int32_t k = 0; k < st.n_items; k++) {
                const IrItem &it = ir.items[size_t(st.first_item + k)];
                // Used only after this walk has finished, so the default also covers variables
                // whose statements come before the LENGTH statement.
                if (it.kind == kItemDefaultLength && it.length > 0) A.default_length = it.length;
                if (it.kind != kItemSymbol) continue;
                LangSymInfo &si = p->syms[size_t(it.symbol)];
                // The item's own length goes before the statement's; when neither is positive, the
                // length already known stays.
                int32_t len = it.length > 0 ? it.length : st.element_length;
                if (it.is_char) si.type = 'c';
                if (len > 0) si.char_length = len;
            }
        }
    };
    walk_stmts(ir, ir.first_stmt, on_stmt);
    host_lang_sync_symbols(p);
    A.assigned.resize(ir.symbols.entries.size(), 0);

    // Types from assignments, in source order, until nothing changes (a character value
    // flowing through several variables).
    for (int pass = 0; pass < 4; pass++) {
        bool changed = false;
        auto on_assign = [&](int32_t at) {
            const StmtNode &st = ir.stmts[size_t(at)];
            if (st.kind == kStmtAssign) {
                const ExprNode &t = ir.exprs[size_t(st.target)];
                LangSymInfo &ts = p->syms[size_t(t.symbol)];
                // The first assignment in source order decides, and later ones do not change it:
                // after x = 'ab', a later x = 5 leaves x character.
                if (ts.type == ' ') {
                    ts.type = types_is_char(A, st.value) ? 'c' : 'n';
                    changed = true;
                }
                if (ts.type == 'c' && ts.char_length == 0) {
                    // The length also comes from the first assignment that finds none set. After x
                    // = 'ab' the length is 2, and a longer literal further down does not widen it.
                    // Any other character expression, or an empty literal, takes the default
                    // length.
                    int32_t l = string_len(ir, st.value);
                    ts.char_length = l > 0 ? l : A.default_length;
                }
                if (t.kind == kExprSymbol) A.assigned[size_t(t.symbol)] = 1;
                else
                    for (int32_t el : A.arrays[t.symbol].elems) A.assigned[size_t(el)] = 1;
            } else if (st.kind == kStmtDoIter && st.target >= 0) {
                int32_t s = ir.exprs[size_t(st.target)].symbol;
                // An iterative DO counts, so a loop variable of open type is numeric.
                if (p->syms[size_t(s)].type == ' ') p->syms[size_t(s)].type = 'n';
                A.assigned[size_t(s)] = 1;
            }
        };
        walk_stmts(ir, ir.first_stmt, on_assign);
        if (!changed) break;
    }
    // An element assigned through its array is defined by the statements, as if assigned
    // by name: no implicit parameter, and the checks on assigned names see it.
    walk_stmts(ir, ir.first_stmt, [&](int32_t at) {
        const StmtNode &st = ir.stmts[size_t(at)];
        if (st.kind != kStmtAssign || ir.exprs[size_t(st.target)].kind != kExprArrayElem) return;
        auto arr = A.arrays.find(ir.exprs[size_t(st.target)].symbol);
        if (arr == A.arrays.end()) return;
        // A counter, so this walk stands outside the passes above; inside them a statement would
        // be counted once per pass.
        for (int32_t el : arr->second.elems) ++p->syms[size_t(el)].array_assigns;
    });
    for (size_t s = 0; s < p->syms.size(); s++) {
        LangSymInfo &si = p->syms[s];
        if (si.hidden) {
            // No statement assigns a hidden symbol. Its expression alone gives the type, which is
            // possible here because the symbols it reads have been through the passes.
            si.type = types_is_char(A, si.hidden_expr) ? 'c' : 'n';
            A.assigned[s] = 1;
        }
        // A name only declared (a subject variable waiting for its data set) keeps ' ' until
        // the compile step ends; every name the statements use is numeric unless shown otherwise.
        uint32_t used = ir.symbols.entries[s].marks & (kSymReferenced | kSymAssigned);
        if (si.type == ' ' && (used || A.final_types)) si.type = 'n';
        // Comes after the type is final, so no character symbol leaves this stage with a length of
        // zero unless the default itself is zero.
        if (si.type == 'c' && si.char_length <= 0) si.char_length = A.default_length;
        // A variable of the input data set is read afresh for every observation: retaining
        // it keeps nothing, and a kept copy restored later would overwrite the value read.
        if (si.retained && si.input_var > 0) si.retained = 0;
        // Checked after input variables have lost their mark, so they cannot make the program
        // count as keeping state.
        if (si.retained) p->keeps_state = true;
    }
}

// The Analysis is dropped on return; what remains is the symbol information and keeps_state in p.
// final_types stays false, so names that are merely declared may keep the type ' '.
void host_lang_infer_types(LangProgram *p) {
    Analysis A;
    A.p = p;
    types_analyse(A);
}
