// Compilation of the statement IR into register bytecode: symbol types, derivative
// patterns from data flow, the frame layout, and two code streams (values only; values
// with their derivative jets). Every operand is a frame index when this file is done.
#include "host/lang/codegen.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <array>
#include <map>
#include <set>
#include <unordered_map>

#include "host/lang/functions.h"
#include "host/lang/lang_value.h"
#include "host/lang/program.h"

// ---------------------------------------------------------------------------
// Program set-up shared with the services.

void host_lang_program_init(LangProgram *p) { *p = LangProgram(); }

// Gives each interned symbol its LangSymInfo entry. Call it after interning and before indexing
// syms with a new symbol, and take references to entries after the call, because growing the table
// can move them.
void host_lang_sync_symbols(LangProgram *p) {
    size_t n = p->ir.symbols.entries.size();
    if (p->syms.size() < n) p->syms.resize(n);
}

// Besides storing the message this raises error_count, which host_lang_finalize compares before
// and after its work to decide whether the program is usable. Code that rolls errors back must
// restore both the count and the message list.
void host_lang_error(LangProgram *p, int32_t line, int32_t column, const std::string &text) {
    p->messages.push_back(LangDiag{3, line, column, text});
    p->error_count++;
}

int32_t host_lang_declare(LangProgram *p, const char *name, size_t len, char type) {
    int32_t s = host_sym_intern(&p->ir.symbols, name, len, 0, 0);
    host_lang_sync_symbols(p);
    // The first declaration that names a type wins: after 'n', a later 'c' changes nothing. The
    // type is kept in declared as well, because analyse_declarations restarts from that field on
    // each run.
    if (p->syms[size_t(s)].declared == ' ' && type != ' ') p->syms[size_t(s)].declared = p->syms[size_t(s)].type = type;
    p->finalized = false;
    return s;
}

// Registers an expression to be evaluated outside the statements, under a made-up symbol that
// holds its result. The name carries the current symbol count, so with 12 symbols it is _EXPR12#.
// cg_program later compiles these expressions group by group.
int32_t host_lang_hidden_expr(LangProgram *p, int32_t expr, int group) {
    char name[40];
    int n = snprintf(name, sizeof name, "_EXPR%d#", int(p->ir.symbols.entries.size()));
    int32_t s = host_sym_intern(&p->ir.symbols, name, size_t(n), 0, 0);
    host_lang_sync_symbols(p);
    LangSymInfo &si = p->syms[size_t(s)];
    // The group is clamped to 0..2 and stored plus one, so that 0 can mean "not hidden": group -1
    // gives 1 and group 5 gives 3. cg_program compares with grp + 1 for the same reason.
    si.hidden = uint8_t(1 + (group < 0 ? 0 : (group > 2 ? 2 : group)));
    si.hidden_expr = expr;
    host_sym_mark(&p->ir.symbols, s, kSymAssigned);
    p->finalized = false;
    return s;
}

// ---------------------------------------------------------------------------
// Walking the IR.

template <class F>
static void walk_stmts(const ProgramIR &ir, int32_t s, F &&f) {
    // Calls f on a statement before its parts, in source order. Siblings are followed by the loop,
    // so recursion grows with nesting depth and not with program length. f must not add
    // statements, because st refers into ir.stmts and is read again after the call.
    for (; s >= 0; s = ir.stmts[size_t(s)].next) {
        const StmtNode &st = ir.stmts[size_t(s)];
        f(s);
        if (st.kind == kStmtIf || st.kind == kStmtDo || st.kind == kStmtDoIter || st.kind == kStmtSelect ||
            st.kind == kStmtWhen) {
            walk_stmts(ir, st.body, f);
            walk_stmts(ir, st.else_body, f);
        }
    }
}

// Visits a node before its operands. A negative index stands for an absent operand and ends the
// descent. The argument list is read for calls, array elements and IN alone, so subscripts and
// list members are visited too.
template <class F>
static void walk_expr(const ProgramIR &ir, int32_t e, F &&f) {
    if (e < 0) return;
    const ExprNode &x = ir.exprs[size_t(e)];
    f(e);
    walk_expr(ir, x.a, f);
    walk_expr(ir, x.b, f);
    if (x.kind == kExprCall || x.kind == kExprArrayElem || x.kind == kExprIn)
        for (int32_t i = 0; i < x.n_args; i++) walk_expr(ir, ir.args[size_t(x.first_arg + i)], f);
}

// Converts ASCII letters and leaves other bytes alone, whatever the locale.
static std::string upper(const char *s, size_t n) {
    std::string r(s, n);
    for (char &c : r)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return r;
}

// Element symbols of an array declaration, in order.
struct ArrayDecl {
    // Index of the declaring ARRAY statement.
    int32_t stmt;
    std::vector<int32_t> elems;
    // Subscript of the first element, taken from the first dimension: for bounds 2:5 it is 2, and
    // elems then holds four symbols.
    int32_t lo = 1;
};

// Working tables of one analysis run. analyse_declarations must fill types and arrays before
// analyse_patterns reads them. The queries build an instance and drop it, while host_lang_finalize
// keeps one through code generation, which reads arrays and caches patterns in node_pat.
struct Analysis {
    LangProgram *p;
    bool final_types = false;                     // every symbol gets a type (compile end)
    int32_t default_length = 8;                   // LENGTH DEFAULT=
    std::set<std::array<int32_t, 2>> need2;       // variable pairs some result needs
    std::set<std::array<int32_t, 3>> need3;       // variable triples some result needs
    std::map<int32_t, ArrayDecl> arrays;          // by array symbol
    std::vector<uint8_t> assigned;                // per symbol: target of some assignment
    int nwords = 0;
    std::vector<std::vector<uint64_t>> sympat;    // per symbol bitset of variables
    std::vector<int32_t> node_pat;                // per expression: interned pattern, -1 unknown
    std::map<std::vector<int32_t>, int32_t> pattern_ids;
};

// Decides from the top node alone: literals and concatenations are character, symbols and arrays
// follow their current type, and the rest, calls included, is numeric. The answer can therefore
// depend on how far type inference has come.
static bool is_char_expr(Analysis &A, int32_t e) {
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

// Zero stands both for an empty literal and for an expression that is no literal. The caller then
// falls back to the default length.
static int32_t string_len(const ProgramIR &ir, int32_t e) {
    const ExprNode &x = ir.exprs[size_t(e)];
    return x.kind == kExprString ? x.text_len : 0;
}

// Declarations: arrays, RETAIN, LENGTH, then types from assignments.
static void analyse_declarations(Analysis &A) {
    // Derives type, length, retention and initial values of the symbols, first from marks and
    // declaring statements, then from assignments. The order matters: an explicit declaration must
    // be in place before an assignment may settle a type that is still blank.
    LangProgram *p = A.p;
    ProgramIR &ir = p->ir;
    host_lang_sync_symbols(p);
    size_t ns = ir.symbols.entries.size();
    A.assigned.assign(ns, 0);
    // Types are derived afresh each time from declarations, so a later declaration (the input
    // data set) is never contradicted by an earlier guess.
    for (size_t s = 0; s < ns; s++) p->syms[s].type = p->syms[s].declared;
    for (size_t s = 0; s < ns; s++) {
        // Marks from the symbol table override the declared type, and a length recorded there
        // replaces the one held in syms.
        uint32_t mk = ir.symbols.entries[s].marks;
        if (mk & kSymCharacter) p->syms[s].type = 'c';
        if (mk & kSymRetained) p->syms[s].retained = 1;
        if (ir.symbols.entries[s].length > 0) p->syms[s].char_length = ir.symbols.entries[s].length;
    }
    auto on_stmt = [&](int32_t si) {
        const StmtNode &st = ir.stmts[size_t(si)];
        if (st.kind == kStmtArray) {
            ArrayDecl d;
            d.stmt = si;
            int32_t count = 1;
            for (int32_t k = 0; k < st.n_dims; k++) {
                // The first n_dims items hold the bounds; element names and initial values follow
                // them. The count multiplies the extents, so 2:5 gives 4, and a dimension whose
                // upper bound lies below its lower one contributes 0.
                const IrItem &it = ir.items[size_t(st.first_item + k)];
                if (k == 0) d.lo = it.lo;
                count *= (it.hi >= it.lo) ? it.hi - it.lo + 1 : 0;
            }
            if (st.n_dims != 1) host_lang_error(p, st.line, st.column, "Only one-dimensional arrays are supported.");
            std::vector<double> inits;
            for (int32_t k = st.n_dims; k < st.n_items; k++) {
                const IrItem &it = ir.items[size_t(st.first_item + k)];
                if (it.kind == kItemSymbol) d.elems.push_back(it.symbol);
                else if (it.kind == kItemInitial && it.expr >= 0) inits.push_back(ir.exprs[size_t(it.expr)].number);
            }
            // The name is copied, because interning element names below can grow the symbol table
            // and move its entries.
            const std::string an = ir.symbols.entries[size_t(st.symbol)].name;
            bool hi_star = st.n_dims == 1 && ir.items[size_t(st.first_item)].hi < 0;
            // A negative upper bound means that the size comes from the listed elements: three
            // names give a count of 3.
            if (hi_star) count = int32_t(d.elems.size());
            if (d.elems.empty()) {
                // Without listed elements the names are made up and counted from 1 whatever the
                // lower bound is: array a with three elements gets a1, a2, a3, or _a_t1 and so on
                // when temporary.
                for (int32_t k = 1; k <= count; k++) {
                    std::string en = st.array_temporary ? "_" + an + "_t" + std::to_string(k) : an + std::to_string(k);
                    d.elems.push_back(host_sym_intern(&ir.symbols, en.data(), en.size(), st.line, st.column));
                }
                // Both per-symbol tables must cover the new symbols before the loop below indexes
                // them.
                host_lang_sync_symbols(p);
                A.assigned.resize(ir.symbols.entries.size(), 0);
            } else if (int32_t(d.elems.size()) != count) {
                host_lang_error(p, st.line, st.column, "The number of elements of array " + an + " does not match its dimension.");
            }
            for (size_t k = 0; k < d.elems.size(); k++) {
                LangSymInfo &e = p->syms[size_t(d.elems[k])];
                if (st.array_char) { e.type = 'c'; if (st.element_length > 0) e.char_length = st.element_length; }
                // One initial value is enough to retain the whole array: with three elements and
                // the values 1 and 2, all three are retained and the first two get an initial
                // value.
                if (st.array_temporary || !inits.empty()) e.retained = 1;
                if (k < inits.size()) { e.initial.assign(1, inits[k]); e.has_initial = 1; }
            }
            // The array's own symbol carries the element type, which is where is_char_expr and the
            // code generator look it up.
            p->syms[size_t(st.symbol)].type = st.array_char ? 'c' : 'n';
            A.arrays[st.symbol] = d;
        } else if (st.kind == kStmtRetain) {
            // Symbols wait here until a value follows and then share it: for "a b 5 c 7", a and b
            // get 5 and c gets 7. Names after the last value are retained without an initial
            // value.
            std::vector<int32_t> pending;
            for (int32_t k = 0; k < st.n_items; k++) {
                const IrItem &it = ir.items[size_t(st.first_item + k)];
                if (it.kind == kItemAll) {
                    // Reaches the symbols known at this point of the walk. Hidden expressions are
                    // left out, since they are computed results and not program variables.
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
                            si.initial_text.assign(&ir.text[size_t(x.text_at)], size_t(x.text_len));
                            // A character value gives its type to a symbol that has none yet, but
                            // doesn't override a type already set.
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
                if (it.kind == kItemDefaultLength && it.length > 0) A.default_length = it.length;
                if (it.kind != kItemSymbol) continue;
                LangSymInfo &si = p->syms[size_t(it.symbol)];
                // A length on the item goes before the length of the whole statement. If neither
                // is positive, the length set earlier stays.
                int32_t len = it.length > 0 ? it.length : st.element_length;
                if (it.is_char) si.type = 'c';
                if (len > 0) si.char_length = len;
            }
        }
    };
    walk_stmts(ir, ir.first_stmt, on_stmt);
    // The walk may have interned array elements, so the tables are brought to full size again
    // before assignments index them.
    host_lang_sync_symbols(p);
    A.assigned.resize(ir.symbols.entries.size(), 0);

    // Types from assignments, in source order, until nothing changes (a character value
    // flowing through several variables).
    for (int pass = 0; pass < 4; pass++) {
        bool changed = false;
        auto on_assign = [&](int32_t si) {
            const StmtNode &st = ir.stmts[size_t(si)];
            if (st.kind == kStmtAssign) {
                const ExprNode &t = ir.exprs[size_t(st.target)];
                LangSymInfo &ts = p->syms[size_t(t.symbol)];
                // The first assignment in source order settles a blank type: after y = 'abc', the
                // statement x = y makes x character. A type once set is not revised here, so a
                // further pass that finds no blank target ends the loop.
                if (ts.type == ' ') {
                    ts.type = is_char_expr(A, st.value) ? 'c' : 'n';
                    changed = true;
                }
                if (ts.type == 'c' && ts.char_length == 0) {
                    // The first assigned value fixes the length: c = 'abcd' gives 4, and a value
                    // that is no literal, or an empty one, gives the default length. Longer values
                    // assigned later are cut to fit.
                    int32_t l = string_len(ir, st.value);
                    ts.char_length = l > 0 ? l : A.default_length;
                }
                // A subscript is known at run time alone, so assigning one element marks the whole
                // array as assigned.
                if (t.kind == kExprSymbol) A.assigned[size_t(t.symbol)] = 1;
                else
                    for (int32_t el : A.arrays[t.symbol].elems) A.assigned[size_t(el)] = 1;
            } else if (st.kind == kStmtDoIter && st.target >= 0) {
                // A DO index counts as an assigned symbol, so that it takes part in the clearing
                // decision of host_lang_finalize.
                int32_t s = ir.exprs[size_t(st.target)].symbol;
                if (p->syms[size_t(s)].type == ' ') p->syms[size_t(s)].type = 'n';
                A.assigned[size_t(s)] = 1;
            }
        };
        walk_stmts(ir, ir.first_stmt, on_assign);
        if (!changed) break;
    }
    for (size_t s = 0; s < p->syms.size(); s++) {
        LangSymInfo &si = p->syms[s];
        if (si.hidden) {
            // Hidden expressions have no assigning statement. Their type is read from the
            // expression, after the passes above have settled the symbols it uses.
            si.type = is_char_expr(A, si.hidden_expr) ? 'c' : 'n';
            A.assigned[s] = 1;
        }
        // A name only declared (a subject variable waiting for its data set) keeps ' ' until
        // the compile step ends; every name the statements use is numeric unless shown otherwise.
        uint32_t used = ir.symbols.entries[s].marks & (kSymReferenced | kSymAssigned);
        if (si.type == ' ' && (used || A.final_types)) si.type = 'n';
        if (si.type == 'c' && si.char_length <= 0) si.char_length = A.default_length;
        // A single retained symbol makes the program one that carries state from run to run.
        if (si.retained) p->keeps_state = true;
    }
}

// ---------------------------------------------------------------------------
// Derivative patterns: which derivative variables each symbol depends on.

static void bits_or(std::vector<uint64_t> &a, const std::vector<uint64_t> &b, bool *changed) {
    // Adds bits and removes none, and reports a change just when a bit is new. The fixed-point
    // loop in analyse_patterns relies on this to come to rest. Both vectors need the same length.
    for (size_t i = 0; i < a.size(); i++) {
        uint64_t n = a[i] | b[i];
        if (n != a[i]) { a[i] = n; if (changed) *changed = true; }
    }
}

// Collects the derivative variables of the numeric symbols found anywhere in the expression,
// subscripts and comparisons included. The result may thus be larger than the true dependence,
// which costs lanes but loses none. An array element stands for all elements of its array.
static void expr_bits(Analysis &A, int32_t e, std::vector<uint64_t> &out) {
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

// Turns a variable set into a lane layout: first one lane for each variable, then the needed
// pairs, then the needed triples. With variables {0, 2}, order 2 and needed pairs (0,0) and (0,2),
// lanes 0 and 1 are first derivatives, 2 and 3 are the pairs, and lanes is 4. Id 0 means no lanes.
static int32_t intern_pattern(Analysis &A, const std::vector<uint64_t> &bits) {
    std::vector<int32_t> vars;
    for (size_t w = 0; w < bits.size(); w++)
        for (int b = 0; b < 64; b++)
            if (bits[w] >> b & 1) vars.push_back(int32_t(w * 64 + size_t(b)));
    // Without a derivative request nothing carries lanes.
    if (vars.empty() || A.p->order == 0) return 0;
    // Equal variable sets share an id, so comparing two ids is enough to know that two slots have
    // the same layout. The scan above yields vars in ascending order, on which the binary searches
    // elsewhere depend.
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
                    // l2 holds positions within vars, not variable numbers, with the smaller
                    // position first. pair_lane remembers the lane, so that triples can refer to
                    // it.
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
                        // Six numbers describe a triple: its three positions and the lanes of its
                        // three pairs. The lookup with at() needs those pairs to exist, which
                        // holds because host_lang_finalize enters the pairs of each needed triple
                        // in need2.
                        int32_t e[6] = {i, j, k, pair_lane.at({i, j}), pair_lane.at({i, k}), pair_lane.at({j, k})};
                        pt.l3.insert(pt.l3.end(), e, e + 6);
                    }
    pt.lanes = m + pt.n2 + pt.n3;
    int32_t id = int32_t(A.p->patterns.size());
    A.p->patterns.push_back(pt);
    A.pattern_ids.emplace(vars, id);
    return id;
}

// Spreads variable sets along the data flow until nothing changes. Repetition is needed because a
// loop can feed a value from a later statement back into an earlier one. Conditions are not
// followed here, since derivative lanes travel with assigned values; reference_graph does follow
// them.
static void analyse_patterns(Analysis &A) {
    LangProgram *p = A.p;
    const ProgramIR &ir = p->ir;
    size_t ns = p->syms.size();
    // Rounds up to whole 64-bit words: 64 variables need one word and 65 need two.
    A.nwords = int((p->vars.size() + 63) / 64);
    A.sympat.assign(ns, std::vector<uint64_t>(size_t(A.nwords), 0));
    // Each derivative variable starts out depending on itself. Variable 70 sets bit 6 of word 1.
    for (size_t v = 0; v < p->vars.size(); v++) A.sympat[size_t(p->vars[v])][v / 64] |= 1ull << (v % 64);
    std::vector<uint64_t> tmp(size_t(A.nwords));
    for (int iter = 0; iter < 1000; iter++) {
        bool changed = false;
        auto on_stmt = [&](int32_t si) {
            const StmtNode &st = ir.stmts[size_t(si)];
            int32_t target = -1;
            std::vector<int32_t> srcs;
            if (st.kind == kStmtAssign) { target = st.target; srcs.push_back(st.value); }
            else if (st.kind == kStmtDoIter && st.target >= 0) {
                target = st.target;
                // An index receives its value from the start and is advanced by BY, so both pass
                // on their variables. TO merely bounds the loop and contributes none.
                for (int32_t d = st.do_spec; d >= 0; d = ir.do_specs[size_t(d)].next) {
                    srcs.push_back(ir.do_specs[size_t(d)].start);
                    if (ir.do_specs[size_t(d)].by >= 0) srcs.push_back(ir.do_specs[size_t(d)].by);
                }
            }
            if (target < 0) return;
            const ExprNode &t = ir.exprs[size_t(target)];
            // Character targets carry no derivatives, so nothing flows into them.
            if (p->syms[size_t(t.symbol)].type != 'n') return;
            std::fill(tmp.begin(), tmp.end(), 0);
            for (int32_t e : srcs) expr_bits(A, e, tmp);
            if (t.kind == kExprSymbol) bits_or(A.sympat[size_t(t.symbol)], tmp, &changed);
            else {
                auto it = A.arrays.find(t.symbol);
                if (it != A.arrays.end())
                    for (int32_t el : it->second.elems) bits_or(A.sympat[size_t(el)], tmp, &changed);
            }
        };
        walk_stmts(ir, ir.first_stmt, on_stmt);
        // Hidden expressions stand outside the statement list and have to be joined to the flow
        // separately, inside the same iteration, as they may refer to one another.
        for (size_t s = 0; s < ns; s++)
            if (p->syms[s].hidden && p->syms[s].type == 'n') {
                std::fill(tmp.begin(), tmp.end(), 0);
                expr_bits(A, p->syms[s].hidden_expr, tmp);
                bits_or(A.sympat[s], tmp, &changed);
            }
        // Every element of an array shares one pattern: a subscript chosen at run time
        // may read any of them.
        for (auto &kv : A.arrays) {
            // Two sweeps are needed: the first gathers the union over the elements, the second
            // gives it back to each of them.
            std::fill(tmp.begin(), tmp.end(), 0);
            for (int32_t el : kv.second.elems) bits_or(tmp, A.sympat[size_t(el)], nullptr);
            for (int32_t el : kv.second.elems) bits_or(A.sympat[size_t(el)], tmp, &changed);
        }
        if (!changed) break;
    }
}

// Runs the type analysis for its effect on p->syms and drops the rest. final_types stays false, so
// a name that is declared but unused can keep a blank type until its data set is known.
void host_lang_infer_types(LangProgram *p) {
    Analysis A;
    A.p = p;
    analyse_declarations(A);
}

// ---------------------------------------------------------------------------
// Requests.

static void pattern_bits_of(LangProgram *p, int32_t sym, std::vector<int32_t> *vars) {
    // Lists the positions in p->vars on which sym depends, in ascending order, so that callers can
    // use a binary search. It repeats both analyses in full; a caller with several functions
    // should keep the answers, as host_lang_request does.
    Analysis A;
    A.p = p;
    analyse_declarations(A);
    analyse_patterns(A);
    vars->clear();
    if (size_t(sym) >= A.sympat.size()) return;
    for (size_t v = 0; v < p->vars.size(); v++)
        if (A.sympat[size_t(sym)][v / 64] >> (v % 64) & 1) vars->push_back(int32_t(v));
}

// Registers derivatives of the given functions with respect to the given variables. A function is
// a symbol (kind 0) or an earlier result, which is then differentiated once more. Nothing is
// computed here: host_lang_finalize must run afterwards to lay out the new lanes.
int host_lang_request(LangProgram *p, const LangItem *funcs, int nf, const int32_t *var_syms, int nv,
                      LangRequestOut *out) {
    out->results.clear();
    out->wrt.clear();
    out->func.clear();
    host_lang_sync_symbols(p);
    std::vector<int32_t> vpos(static_cast<size_t>(nv));
    for (int j = 0; j < nv; j++) {
        // A variable already known keeps its position. With p->vars = {x} and a request for {y,
        // x}, y is appended and vpos becomes {1, 0}. The whole list is entered before any
        // dependence is computed, so the answers cached in deps stay usable throughout the call.
        auto it = std::find(p->vars.begin(), p->vars.end(), var_syms[j]);
        if (it == p->vars.end()) {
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
        if (funcs[f].kind == 0) base = funcs[f].index;
        else {
            // An unknown result index ends the call with -1. Variables and results entered before
            // that point stay registered.
            if (funcs[f].index < 0 || size_t(funcs[f].index) >= p->results.size()) return -1;
            const LangResult &r = p->results[size_t(funcs[f].index)];
            base = r.symbol;
            ord = r.order;
            std::copy(r.vars, r.vars + 3, mv);
        }
        if (ord >= 3) continue;     // no fourth derivatives: the request yields nothing for it
        if (!deps.count(base)) pattern_bits_of(p, base, &deps[base]);
        const std::vector<int32_t> &dv = deps[base];
        for (int j = 0; j < nv; j++) {
            int32_t v = vpos[size_t(j)];
            // No result is made for a variable on which the function doesn't depend. The output
            // can therefore be shorter than nf times nv, and out->func and out->wrt tell which
            // pair an entry belongs to.
            if (!std::binary_search(dv.begin(), dv.end(), v)) continue;
            bool inside = true;
            for (int k = 0; k < ord; k++) inside = inside && std::binary_search(dv.begin(), dv.end(), mv[k]);
            if (!inside) continue;
            LangResult r;
            r.symbol = base;
            r.order = ord + 1;
            // The new variable is put behind the earlier ones and sorted into place: {2, 5} with 3
            // added becomes {2, 3, 5}. Sorted order gives mixed derivatives one form, which the
            // comparison below and the needed sets both use. Unused places are zeroed.
            int32_t all[3] = {mv[0], mv[1], mv[2]};
            all[ord] = v;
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
                // The highest order requested decides whether intern_pattern stores pairs and
                // triples.
                p->order = std::max(p->order, r.order);
            }
            // Three parallel lists: the result index, the position within this request's variables
            // (not within p->vars), and the position within funcs.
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
    // Types are refreshed as a side effect, and the array table is needed to replace an array
    // reference by its elements.
    Analysis A;
    A.p = p;
    analyse_declarations(A);
    const ProgramIR &ir = p->ir;
    refs->assign(p->syms.size(), {});
    // Symbols of the conditions around the current statement, used as a stack: entering a
    // construct appends and leaving it cuts back to mark.
    std::vector<int32_t> cond;
    auto syms_of = [&](int32_t e, std::vector<int32_t> &out) {
        walk_expr(ir, e, [&](int32_t k) {
            const ExprNode &x = ir.exprs[size_t(k)];
            if (x.kind == kExprSymbol) out.push_back(x.symbol);
            else if (x.kind == kExprArrayElem) {
                auto it = A.arrays.find(x.symbol);
                if (it != A.arrays.end()) out.insert(out.end(), it->second.elems.begin(), it->second.elems.end());
            }
        });
    };
    // src is taken by value because an element target adds its own symbols to it. Which element is
    // written depends on the subscript, so the subscript's symbols become references of all
    // elements.
    auto add_target = [&](int32_t target_expr, std::vector<int32_t> src) {
        const ExprNode &t = ir.exprs[size_t(target_expr)];
        std::vector<int32_t> targets;
        if (t.kind == kExprSymbol) targets.push_back(t.symbol);
        else {
            auto it = A.arrays.find(t.symbol);
            if (it != A.arrays.end()) targets = it->second.elems;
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
                // The values of all WHEN parts are collected before the branches are walked.
                // Whether a branch runs, OTHERWISE included, depends on the tests of the other
                // branches too.
                if (st.kind == kStmtSelect)
                    for (int32_t w = st.body; w >= 0; w = ir.stmts[size_t(w)].next)
                        for (int32_t i = 0; i < ir.stmts[size_t(w)].n_args; i++)
                            syms_of(ir.args[size_t(ir.stmts[size_t(w)].first_arg + i)], cond);
                walk(st.body);
                walk(st.else_body);
                break;
            case kStmtWhen:
            case kStmtDo:
                walk(st.body);
                break;
            case kStmtDoIter:
                // WHILE, UNTIL and TO decide how often the body runs, so they count as conditions
                // for the body and the index. Start and BY flow into the index as values.
                if (st.value >= 0) syms_of(st.value, cond);
                if (st.until >= 0) syms_of(st.until, cond);
                for (int32_t d = st.do_spec; d >= 0; d = ir.do_specs[size_t(d)].next) {
                    const DoSpec &ds = ir.do_specs[size_t(d)];
                    syms_of(ds.start, src);
                    if (ds.to >= 0) syms_of(ds.to, cond);
                    if (ds.by >= 0) syms_of(ds.by, src);
                }
                if (st.target >= 0) add_target(st.target, src);
                // Added after the index got its own references, so the index becomes a condition
                // of the body alone.
                if (st.target >= 0) cond.push_back(ir.exprs[size_t(st.target)].symbol);
                walk(st.body);
                break;
            default: break;
            }
            cond.resize(mark);
        }
    };
    walk(ir.first_stmt);
    // A hidden expression refers directly to the symbols it contains and stands under no
    // condition.
    for (size_t s = 0; s < p->syms.size(); s++)
        if (p->syms[s].hidden) syms_of(p->syms[s].hidden_expr, (*refs)[s]);
}

static void closure(const std::vector<std::vector<int32_t>> &refs, int32_t s, std::vector<uint8_t> &seen,
                    std::vector<int32_t> *out) {
    // Searches with an explicit stack, so long reference chains don't deepen recursion. The start
    // symbol is not marked at first and appears in the output just when it can be reached from
    // itself, as after x = x + 1.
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

// Lists, sorted by index, the symbols on which the functions depend directly or through others.
// seen is shared between the functions, so a symbol used by two of them is listed once.
void host_lang_dependents(LangProgram *p, const LangItem *funcs, int nf, std::vector<int32_t> *out) {
    std::vector<std::vector<int32_t>> refs;
    reference_graph(p, &refs);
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
    // Tests both directions: the answer is true when a depends on b or b on a.
    for (int pass = 0; pass < 2; pass++) {
        std::vector<uint8_t> seen(p->syms.size(), 0);
        std::vector<int32_t> out;
        closure(refs, pass == 0 ? a : b, seen, &out);
        if (seen[size_t(pass == 0 ? b : a)]) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Code generation.

struct Opnd {
    // Tells how to read reg. For a numeric operand the value is in cell reg and its lanes follow
    // from reg + 1.
    bool chr;
    int32_t reg;        // frame index or character register
    // Pattern of the lanes behind the value, or 0 when the operand has none, as for constants and
    // in the value stream.
    int32_t pat;
};

struct Loop {
    // Indexes of jumps whose targets are not known yet. LEAVE jumps go to the end of the DO,
    // CONTINUE jumps to the point just before the UNTIL test and the increment.
    std::vector<int32_t> leave_fix, continue_fix;
};

// State of one pass over the program. host_lang_finalize makes one instance for each stream; the
// constant and register tables are shared, while the code and the temporaries belong to the pass.
struct Cg {
    LangProgram *p;
    Analysis *A;
    LangCode *code;
    bool jets;
    // Temporaries are handed out upwards and not given back within a pass, so an operand's cell
    // stays valid while later operands are compiled.
    int32_t temp_top;                          // next free frame index
    int32_t ctemp_top;                         // next free character byte
    std::unordered_map<uint64_t, int32_t> *consts;
    std::vector<int32_t> *sym_creg;            // per symbol: its character register
    std::vector<int32_t> *const_creg;          // per string expression node
    std::map<std::pair<int32_t, int32_t>, int32_t> map_ids;
    std::map<int32_t, int32_t> array_ids;
    std::vector<Loop> loops;
};

static int32_t lanes_of(const LangProgram *p, int32_t pat) { return p->patterns[size_t(pat)].lanes; }

// The value must have been entered by host_lang_finalize, since the lookup adds nothing. That
// covers 0, 1, missing, and the literals with their negatives. Code that needs another constant
// has to register it there first. Keys are bit patterns, so the search doesn't rely on comparing
// doubles.
static int32_t const_cell(Cg &g, double v) {
    uint64_t b = num_bits(v);
    auto it = g.consts->find(b);
    return it->second;
}

static int32_t node_pattern(Cg &g, int32_t e) {
    Analysis &A = *g.A;
    // Each expression's pattern is worked out once and kept for both streams. It doesn't depend on
    // g.jets, so callers must test jet_mode before treating the operand as one with lanes.
    // Character expressions get pattern 0.
    if (A.node_pat[size_t(e)] >= 0) return A.node_pat[size_t(e)];
    std::vector<uint64_t> bits(size_t(A.nwords), 0);
    if (!is_char_expr(A, e)) expr_bits(A, e, bits);
    int32_t id = intern_pattern(A, bits);
    A.node_pat[size_t(e)] = id;
    return id;
}

static int32_t new_temp(Cg &g, int32_t pat) {
    int32_t c = g.temp_top;
    // The value stream takes one cell. The jet stream takes one more for each lane, so a pattern
    // of 4 lanes uses 5 cells.
    g.temp_top += 1 + (g.jets ? lanes_of(g.p, pat) : 0);
    return c;
}

// Returns an index into cregs, not a byte offset. Character operands are passed around as such
// indexes.
static int32_t new_creg(Cg &g, int32_t len) {
    int32_t id = int32_t(g.code->cregs.size());
    g.code->cregs.push_back(LangCharReg{g.ctemp_top, len});
    g.ctemp_top += len;
    return id;
}

// Returns the instruction's index, so that a jump can be patched once its target is known.
static int32_t emit(Cg &g, uint16_t op, uint16_t fn, int32_t d, int32_t a, int32_t b, int32_t c) {
    g.code->instrs.push_back(LangInstr{op, fn, d, a, b, c});
    return int32_t(g.code->instrs.size() - 1);
}

// Index of a multiset's lane in a pattern (positions ascending), or -1 when not stored.
static int32_t lane_of(const LangPattern &P, int32_t order, const int32_t *pos) {
    // Lanes are ordered by variables, pairs, triples. In a pattern with two variables and the
    // pairs (0,0) and (0,1), the pair (0,1) is q = 1 and so lane 2 + 1 = 3. The positions must be
    // ascending, as the stored ones are.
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

// Lane map of a source pattern into a containing target pattern. Both hold the lanes of the
// same needed multisets, so every source lane has its place in the target.
static int32_t lane_map(Cg &g, int32_t src, int32_t dst) {
    // Maps are needed just where the layouts differ. A source without lanes and one with the same
    // id as the target are told by the two special codes and store nothing.
    if (src == 0) return kMapNone;
    if (src == dst) return kMapSame;
    auto key = std::make_pair(src, dst);
    auto it = g.map_ids.find(key);
    if (it != g.map_ids.end()) return it->second;
    const LangPattern &S = g.p->patterns[size_t(src)], &D = g.p->patterns[size_t(dst)];
    std::vector<int32_t> pos;
    // Translates source positions into target positions: {1, 4} inside {0, 1, 4} gives {1, 2}. The
    // target has to contain all source variables. Both lists ascend, so translated pairs and
    // triples stay ascending, as lane_of requires.
    for (int32_t v : S.vars) pos.push_back(int32_t(std::lower_bound(D.vars.begin(), D.vars.end(), v) - D.vars.begin()));
    int32_t ms = int32_t(S.vars.size());
    int32_t start = int32_t(g.code->maps.size());
    // The map lists target lanes in the order of the source lanes: variables, pairs, triples.
    // map_ids then lets later operands with the same two patterns reuse it.
    for (int32_t i = 0; i < ms; i++) g.code->maps.push_back(pos[size_t(i)]);
    for (int32_t q = 0; q < S.n2; q++) {
        int32_t pp[2] = {pos[size_t(S.l2[size_t(2 * q)])], pos[size_t(S.l2[size_t(2 * q + 1)])]};
        g.code->maps.push_back(lane_of(D, 2, pp));
    }
    for (int32_t q = 0; q < S.n3; q++) {
        const int32_t *e = &S.l3[size_t(6 * q)];
        int32_t pp[3] = {pos[size_t(e[0])], pos[size_t(e[1])], pos[size_t(e[2])]};
        g.code->maps.push_back(lane_of(D, 3, pp));
    }
    // Every needed multiset of a smaller pattern is a needed multiset of the larger one.
    for (size_t t = size_t(start); t < g.code->maps.size(); t++)
        if (g.code->maps[t] < 0) {
            host_lang_error(g.p, 0, 0, "Internal error: derivative lanes do not match.");
            // Lane 0 keeps the table free of negative indexes; the error has already made the
            // compilation fail.
            g.code->maps[t] = 0;
        }
    g.map_ids[key] = start;
    return start;
}

// Describes the lanes of one jet instruction: the result pattern and how each operand's lanes fit
// into it. The returned index goes into field c of the instruction. A negative bpat marks an
// operation with one operand.
static int32_t jet_op(Cg &g, int32_t dpat, int32_t apat, int32_t bpat) {
    LangJetOp j;
    j.pat = dpat;
    j.m = int32_t(g.p->patterns[size_t(dpat)].vars.size());
    j.lanes = lanes_of(g.p, dpat);
    j.a_map = lane_map(g, apat, dpat);
    j.a_lanes = lanes_of(g.p, apat);
    j.b_map = bpat < 0 ? kMapNone : lane_map(g, bpat, dpat);
    j.b_lanes = bpat < 0 ? 0 : lanes_of(g.p, bpat);
    g.code->jops.push_back(j);
    return int32_t(g.code->jops.size() - 1);
}

static Opnd cg_expr(Cg &g, int32_t e, int32_t hint);

// Numeric operand of a value-only context (conditions, subscripts, loop bounds).
static int32_t cg_num(Cg &g, int32_t e) {
    // Lanes are switched off while the operand is compiled, since its derivatives would not be
    // used, and the former mode is put back afterwards.
    bool save = g.jets;
    g.jets = false;
    Opnd o = cg_expr(g, e, -1);
    g.jets = save;
    if (o.chr) {
        const ExprNode &x = g.p->ir.exprs[size_t(e)];
        host_lang_error(g.p, x.line, x.column, "A character value is used where a number is required.");
        // A missing constant stands in for the bad operand, so compilation goes on and can report
        // further errors.
        return const_cell(g, lang_missing());
    }
    return o.reg;
}

// Pattern 0 uses the plain operations even in the jet stream, because there are no lanes to carry.
static bool jet_mode(Cg &g, int32_t pat) { return g.jets && pat != 0; }

static int32_t emit(Cg &g, uint16_t op, uint16_t fn, int32_t d, int32_t a, int32_t b, int32_t c);

// Branches on condition e: the jumps appended to `fix` are taken when the truth of e equals
// `sense` (missing counts as false); otherwise control falls through. AND, OR and NOT become
// jumps, and a numeric comparison is one fused instruction.
static void cg_cond(Cg &g, int32_t e, bool sense, std::vector<int32_t> *fix) {
    const ExprNode &x = g.p->ir.exprs[size_t(e)];
    if (x.kind == kExprUnary && x.op == kOpNot) {
        // NOT produces no instruction here: the wanted truth value is turned round and passed
        // down.
        cg_cond(g, x.a, !sense, fix);
        return;
    }
    if (x.kind == kExprBinary && (x.op == kOpAnd || x.op == kOpOr)) {
        bool all = x.op == kOpAnd;   // AND jumps out when false, OR when true
        // If one side alone can settle the outcome, both sides jump to fix: "a and b" with sense
        // false jumps as soon as one is false. Otherwise a can merely rule the jump out: with
        // sense true, a false a skips the test of b, and b decides.
        if (sense != all) {
            cg_cond(g, x.a, sense, fix);
            cg_cond(g, x.b, sense, fix);
        } else {
            std::vector<int32_t> skip;
            cg_cond(g, x.a, !sense, &skip);
            cg_cond(g, x.b, sense, fix);
            // The skip jumps land just behind the test of b, which is where control goes when the
            // branch is not taken.
            for (int32_t k : skip) g.code->instrs[size_t(k)].c = int32_t(g.code->instrs.size());
        }
        return;
    }
    if (x.kind == kExprBinary && x.op >= kOpEq && x.op <= kOpGe) {
        bool save = g.jets;
        g.jets = false;
        Opnd a = cg_expr(g, x.a, -1), b = cg_expr(g, x.b, -1);
        g.jets = save;
        if (!a.chr && !b.chr) {
            // The opcode is found by adding the comparison's distance from kOpEq, so the six jump
            // codes must stay in the order of the six comparison operators. Field d holds the
            // wanted truth value, and c is -1 until the caller patches it.
            fix->push_back(emit(g, uint16_t(kBcJeq + (x.op - kOpEq)), x.op, sense ? 1 : 0, a.reg, b.reg, -1));
            return;
        }
        // Character comparisons have no fused jump. Their truth goes to a temporary that kBcJf
        // tests. After a type error the jump is still emitted, so the caller's list of jumps stays
        // complete.
        int32_t t = g.temp_top++;
        if (a.chr && b.chr) emit(g, kBcCCmp, x.op, t, a.reg, b.reg, -1);
        else host_lang_error(g.p, x.line, x.column, "Character and numeric values are mixed in one operation.");
        fix->push_back(emit(g, kBcJf, sense ? 1 : 0, -1, t, -1, -1));
        return;
    }
    fix->push_back(emit(g, kBcJf, sense ? 1 : 0, -1, cg_num(g, e), -1, -1));
}

static int32_t dest(Cg &g, int32_t hint, int32_t pat) { return hint >= 0 ? hint : new_temp(g, pat); }

// Compiles a function call by the function's form: unary, binary, rounding with an optional second
// argument, or a fold over a list. Errors are reported and yield the missing constant, so the
// enclosing expression can still be compiled.
static Opnd cg_call(Cg &g, int32_t e, int32_t hint) {
    const ProgramIR &ir = g.p->ir;
    const ExprNode &x = ir.exprs[size_t(e)];
    const LangFunction *f = host_lang_function(&ir.text[size_t(x.text_at)], size_t(x.text_len));
    int32_t pat = node_pattern(g, e);
    std::string fname(&ir.text[size_t(x.text_at)], size_t(x.text_len));
    if (!f) {
        host_lang_error(g.p, x.line, x.column, "The function " + upper(fname.data(), fname.size()) + " is unknown.");
        return Opnd{false, const_cell(g, lang_missing()), 0};
    }
    // Allowed argument counts are 1 for unary, 2 for binary, 1 or 2 for rounding, and 1 to 1000
    // for the remaining form.
    int want_lo = f->form == kFnFormUnary ? 1 : (f->form == kFnFormBinary ? 2 : (f->form == kFnFormRound ? 1 : 1));
    int want_hi = f->form == kFnFormUnary ? 1 : (f->form == kFnFormBinary ? 2 : (f->form == kFnFormRound ? 2 : 1000));
    if (x.n_args < want_lo || x.n_args > want_hi) {
        host_lang_error(g.p, x.line, x.column, "The function " + upper(fname.data(), fname.size()) + " has the wrong number of arguments.");
        return Opnd{false, const_cell(g, lang_missing()), 0};
    }
    std::vector<Opnd> args;
    for (int32_t i = 0; i < x.n_args; i++) {
        int32_t ae = ir.args[size_t(x.first_arg + i)];
        // Arguments get no hint. Writing one into the target cell could destroy a value that a
        // later argument still reads, as in x = max(y + 1, x).
        Opnd o = cg_expr(g, ae, -1);
        if (o.chr) {
            host_lang_error(g.p, x.line, x.column, "The function " + upper(fname.data(), fname.size()) + " requires numeric arguments.");
            return Opnd{false, const_cell(g, lang_missing()), 0};
        }
        if (!g.jets) o.pat = 0;
        args.push_back(o);
    }
    uint16_t fi = uint16_t(host_lang_function_index(f));
    bool J = jet_mode(g, pat);
    if (f->form == kFnFormUnary || (f->form == kFnFormRound && args.size() == 1)) {
        int32_t d = dest(g, hint, pat);
        if (J) emit(g, kJFn1, fi, d, args[0].reg, -1, jet_op(g, pat, args[0].pat, -1));
        else emit(g, kBcFn1, fi, d, args[0].reg, -1, -1);
        return Opnd{false, d, J ? pat : 0};
    }
    if (f->form == kFnFormFold) {
        // min(a, b, c) = min(min(a, b), c): intermediate results carry the union pattern.
        Opnd acc = args[0];
        // A fold of one argument is a plain copy.
        if (args.size() == 1) {
            int32_t d = dest(g, hint, pat);
            if (J) emit(g, kJMov, 0, d, acc.reg, -1, jet_op(g, pat, acc.pat, -1));
            else emit(g, kBcMov, 0, d, acc.reg, -1, -1);
            return Opnd{false, d, J ? pat : 0};
        }
        uint16_t which = uint16_t(f->binary == host_lang_max ? 1 : 0);
        for (size_t i = 1; i < args.size(); i++) {
            // Just the last step writes to the target. In x = max(y, z, x) the intermediate max(y,
            // z) goes to a temporary, because x must still hold its old value when the second step
            // reads it.
            int32_t d = (i + 1 == args.size()) ? dest(g, hint, pat) : new_temp(g, pat);
            if (J) emit(g, kJFold, which, d, acc.reg, args[i].reg, jet_op(g, pat, acc.pat, args[i].pat));
            else emit(g, kBcFold, which, d, acc.reg, args[i].reg, -1);
            acc = Opnd{false, d, J ? pat : 0};
        }
        return acc;
    }
    int32_t d = dest(g, hint, pat);
    if (J) emit(g, kJFn2, fi, d, args[0].reg, args[1].reg, jet_op(g, pat, args[0].pat, args[1].pat));
    else emit(g, kBcFn2, fi, d, args[0].reg, args[1].reg, -1);
    return Opnd{false, d, J ? pat : 0};
}

// Finishes truth values, whose derivatives are zero. Their node still has the pattern of the
// symbols inside, so in the jet stream the lanes must be written, or a later operation would read
// stale cells as derivatives.
static Opnd zero_lanes_result(Cg &g, int32_t d, int32_t pat) {
    if (jet_mode(g, pat)) {
        emit(g, kBcZeroLanes, 0, d, -1, -1, lanes_of(g.p, pat));
        return Opnd{false, d, pat};
    }
    return Opnd{false, d, 0};
}

// Compiles an expression and tells where its result lies. hint is a cell that a computed numeric
// result may use, or -1 for a new temporary. Symbols and constants return their own cells
// regardless, so callers must go by the returned reg and must not write to it as if it were
// scratch space.
static Opnd cg_expr(Cg &g, int32_t e, int32_t hint) {
    LangProgram *p = g.p;
    const ProgramIR &ir = p->ir;
    const ExprNode &x = ir.exprs[size_t(e)];
    switch (x.kind) {
    case kExprNumber:
        // Literals need no instruction; their cells are filled in the initial frame.
        return Opnd{false, const_cell(g, x.missing_code ? lang_special_missing(x.missing_code) : x.number), 0};
    case kExprString:
        return Opnd{true, (*g.const_creg)[size_t(e)], 0};
    case kExprSymbol: {
        const LangSymInfo &si = p->syms[size_t(x.symbol)];
        if (si.type == 'c') return Opnd{true, (*g.sym_creg)[size_t(x.symbol)], 0};
        // A symbol is read in place. Lanes are announced in the jet stream alone, as the value
        // stream doesn't keep them up to date.
        return Opnd{false, si.cell, g.jets ? si.pattern : 0};
    }
    case kExprArrayElem: {
        auto it = g.A->arrays.find(x.symbol);
        if (it == g.A->arrays.end() || x.n_args != 1) {
            host_lang_error(p, x.line, x.column, "Array " + ir.symbols.entries[size_t(x.symbol)].name + " is not declared or has the wrong number of subscripts.");
            return Opnd{false, const_cell(g, lang_missing()), 0};
        }
        if (p->syms[size_t(x.symbol)].type == 'c') {
            host_lang_error(p, x.line, x.column, "Character arrays are not supported.");
            return Opnd{true, new_creg(g, 1), 0};
        }
        int32_t sub = cg_num(g, ir.args[size_t(x.first_arg)]);
        // analyse_patterns gives all elements of an array the same variables, so the first
        // element's pattern holds for whichever one the subscript picks.
        int32_t pat = it->second.elems.empty() ? 0 : p->syms[size_t(it->second.elems[0])].pattern;
        int32_t d = new_temp(g, pat);
        emit(g, kBcLoad, uint16_t(jet_mode(g, pat) ? 1 : 0), d, sub, g.array_ids[x.symbol], -1);
        return Opnd{false, d, jet_mode(g, pat) ? pat : 0};
    }
    case kExprUnary: {
        Opnd a = cg_expr(g, x.a, -1);
        if (a.chr) {
            host_lang_error(p, x.line, x.column, "A character value is used where a number is required.");
            return Opnd{false, const_cell(g, lang_missing()), 0};
        }
        int32_t pat = node_pattern(g, e);
        // Unary plus produces no code and passes the operand's cell on.
        if (x.op == kOpPlus) return a;
        const ExprNode &ax = ir.exprs[size_t(x.a)];
        // A negated literal becomes a constant. This works because host_lang_finalize registers
        // each numeric literal with its negative.
        if (x.op == kOpNeg && ax.kind == kExprNumber && !ax.missing_code) return Opnd{false, const_cell(g, -ax.number), 0};
        int32_t d = dest(g, hint, pat);
        if (x.op == kOpNeg) {
            if (jet_mode(g, pat)) emit(g, kJNeg, 0, d, a.reg, -1, jet_op(g, pat, a.pat, -1));
            else emit(g, kBcNeg, 0, d, a.reg, -1, -1);
            return Opnd{false, d, jet_mode(g, pat) ? pat : 0};
        }
        emit(g, kBcNot, 0, d, a.reg, -1, -1);
        return zero_lanes_result(g, d, pat);
    }
    case kExprIn: {
        Opnd a = cg_expr(g, x.a, -1);
        int32_t pat = node_pattern(g, e);
        int32_t d = dest(g, hint, pat);
        if (a.chr) {
            // The list is stored as register indexes; start and the count describe its part of
            // in_cregs.
            int32_t start = int32_t(g.code->in_cregs.size());
            for (int32_t i = 0; i < x.n_args; i++) {
                int32_t ae = ir.args[size_t(x.first_arg + i)];
                if (ir.exprs[size_t(ae)].kind != kExprString) {
                    host_lang_error(p, x.line, x.column, "An IN list of a character value must hold character constants.");
                    continue;
                }
                g.code->in_cregs.push_back((*g.const_creg)[size_t(ae)]);
            }
            emit(g, kBcCIn, 0, d, a.reg, int32_t(g.code->in_cregs.size()) - start, start);
            return Opnd{false, d, 0};
        }
        int32_t start = int32_t(g.code->in_values.size());
        auto num_of = [&](int32_t k) {
            const ExprNode &c = ir.exprs[size_t(k)];
            if (c.kind == kExprNumber) return c.missing_code ? lang_special_missing(c.missing_code) : c.number;
            // A negative number in a list arrives as a negation of a literal and is accepted as a
            // constant too.
            if (c.kind == kExprUnary && c.op == kOpNeg && ir.exprs[size_t(c.a)].kind == kExprNumber)
                return -ir.exprs[size_t(c.a)].number;
            host_lang_error(p, c.line, c.column, "An IN list must hold numeric constants.");
            return lang_missing();
        };
        for (int32_t i = 0; i < x.n_args; i++) {
            int32_t ae = ir.args[size_t(x.first_arg + i)];
            const ExprNode &c = ir.exprs[size_t(ae)];
            double lo, hi;
            if (c.kind == kExprRange) { lo = num_of(c.a); hi = num_of(c.b); }
            else lo = hi = num_of(ae);
            // Each entry is stored as a pair of bounds, a single number as twice itself: (1, 3:5)
            // becomes 1, 1, 3, 5. The count in the instruction counts pairs, here 2.
            g.code->in_values.push_back(lo);
            g.code->in_values.push_back(hi);
        }
        emit(g, kBcIn, 0, d, a.reg, x.n_args, start);
        return zero_lanes_result(g, d, pat);
    }
    case kExprCall:
        return cg_call(g, e, hint);
    case kExprBinary: {
        if (x.op == kOpConcat) {
            Opnd a = cg_expr(g, x.a, -1), b = cg_expr(g, x.b, -1);
            if (!a.chr || !b.chr) {
                host_lang_error(p, x.line, x.column, "Concatenation requires character values.");
                return Opnd{true, new_creg(g, 1), 0};
            }
            // Registers have fixed lengths, so the result takes the sum of both, capped at 32767:
            // lengths 8 and 4 give 12, whatever the values hold at run time.
            int32_t len = std::min<int32_t>(32767, g.code->cregs[size_t(a.reg)].length + g.code->cregs[size_t(b.reg)].length);
            int32_t d = new_creg(g, len);
            emit(g, kBcCCat, 0, d, a.reg, b.reg, -1);
            return Opnd{true, d, 0};
        }
        Opnd a = cg_expr(g, x.a, -1), b = cg_expr(g, x.b, -1);
        int32_t pat = node_pattern(g, e);
        bool cmp = x.op >= kOpEq && x.op <= kOpGe;
        if (a.chr || b.chr) {
            // Two character operands may be compared but not combined otherwise, and one of each
            // type is refused.
            if (!(a.chr && b.chr && cmp)) {
                host_lang_error(p, x.line, x.column, "Character and numeric values are mixed in one operation.");
                return Opnd{false, const_cell(g, lang_missing()), 0};
            }
            int32_t d = dest(g, hint, 0);
            emit(g, kBcCCmp, x.op, d, a.reg, b.reg, -1);
            return Opnd{false, d, 0};
        }
        int32_t d = dest(g, hint, pat);
        if (cmp || x.op == kOpAnd || x.op == kOpOr) {
            // The operator goes into fn, where kBcCmp reads which comparison to make. Derivatives
            // of the outcome are zero.
            emit(g, cmp ? kBcCmp : (x.op == kOpAnd ? kBcAnd : kBcOr), x.op, d, a.reg, b.reg, -1);
            return zero_lanes_result(g, d, pat);
        }
        bool J = jet_mode(g, pat);
        uint16_t vop = 0, jop = 0;
        switch (x.op) {
        case kOpAdd: vop = kBcAdd; jop = kJAdd; break;
        case kOpSub: vop = kBcSub; jop = kJSub; break;
        case kOpMul: vop = kBcMul; jop = kJMul; break;
        case kOpDiv: vop = kBcDiv; jop = kJDiv; break;
        // An exponent without lanes uses kJPowC; otherwise the exponent's derivatives take part as
        // well. The choice matters in the jet stream alone.
        case kOpPow: vop = kBcPow; jop = (b.pat == 0) ? kJPowC : kJPow; break;
        case kOpMin: vop = kBcOpMin; jop = kJOpMin; break;
        case kOpMax: vop = kBcOpMax; jop = kJOpMax; break;
        default:
            host_lang_error(p, x.line, x.column, "The operator is not supported.");
            return Opnd{false, const_cell(g, lang_missing()), 0};
        }
        if (J) emit(g, jop, 0, d, a.reg, b.reg, jet_op(g, pat, a.pat, b.pat));
        else emit(g, vop, 0, d, a.reg, b.reg, -1);
        return Opnd{false, d, J ? pat : 0};
    }
    default:
        host_lang_error(p, x.line, x.column, "The expression cannot be compiled.");
        return Opnd{false, const_cell(g, lang_missing()), 0};
    }
}

// Stores an evaluated operand into a numeric symbol's slot (value and lanes).
static void store_num(Cg &g, int32_t cell, int32_t pat, const Opnd &v) {
    // The move is left out when the value is already in the cell with the same layout. With
    // another pattern a jet move is needed, because the lanes have to be sorted into the target's
    // order.
    if (jet_mode(g, pat)) {
        if (v.reg == cell && v.pat == pat) return;
        emit(g, kJMov, 0, cell, v.reg, -1, jet_op(g, pat, v.pat, -1));
    } else if (v.reg != cell) {
        emit(g, kBcMov, 0, cell, v.reg, -1, -1);
    }
}

static void cg_assign_expr(Cg &g, int32_t target, int32_t value, int32_t line, int32_t column) {
    LangProgram *p = g.p;
    const ProgramIR &ir = p->ir;
    const ExprNode &t = ir.exprs[size_t(target)];
    const LangSymInfo &ts = p->syms[size_t(t.symbol)];
    if (t.kind == kExprArrayElem) {
        auto it = g.A->arrays.find(t.symbol);
        if (it == g.A->arrays.end() || t.n_args != 1 || ts.type == 'c') {
            host_lang_error(p, line, column, "The array element cannot be assigned.");
            return;
        }
        int32_t pat = it->second.elems.empty() ? 0 : p->syms[size_t(it->second.elems[0])].pattern;
        int32_t sub = cg_num(g, ir.args[size_t(t.first_arg)]);
        Opnd v = cg_expr(g, value, -1);
        if (v.chr) { host_lang_error(p, line, column, "A character value is assigned to a numeric array."); return; }
        // kBcStore copies a whole slot, so the value is first brought into a temporary with the
        // element pattern. The value's own cell may have fewer lanes in another order.
        int32_t slot = new_temp(g, pat);
        store_num(g, slot, pat, v);
        emit(g, kBcStore, uint16_t(jet_mode(g, pat) ? 1 : 0), slot, sub, g.array_ids[t.symbol], -1);
        return;
    }
    if (ts.type == 'c') {
        Opnd v = cg_expr(g, value, -1);
        if (!v.chr) { host_lang_error(p, line, column, "A numeric value is assigned to the character variable " + ir.symbols.entries[size_t(t.symbol)].name + "."); return; }
        emit(g, kBcCMov, 0, (*g.sym_creg)[size_t(t.symbol)], v.reg, -1, -1);
        return;
    }
    int32_t vpat = node_pattern(g, value);
    // In the jet stream the value may be computed straight into the target just when both patterns
    // agree. If the target depends on variables 0 and 1 and the value on 0 alone, the lanes
    // differ, so the value goes to a temporary and store_num maps it.
    int32_t hint = (!g.jets || vpat == ts.pattern) ? ts.cell : -1;
    // A bare symbol or constant is moved; anything computed lands in the target directly.
    const ExprNode &vx = ir.exprs[size_t(value)];
    if (vx.kind == kExprSymbol || vx.kind == kExprNumber || vx.kind == kExprArrayElem) hint = -1;
    Opnd v = cg_expr(g, value, hint);
    if (v.chr) { host_lang_error(p, line, column, "A character value is assigned to the numeric variable " + ir.symbols.entries[size_t(t.symbol)].name + "."); return; }
    store_num(g, ts.cell, ts.pattern, v);
}

// Jumps and kBcDoTest keep their target in field c, so one routine serves for all of them.
static void patch(Cg &g, int32_t at, int32_t target) { g.code->instrs[size_t(at)].c = target; }
// Index of the next instruction to be emitted; as a jump target it means "from here on".
static int32_t here(Cg &g) { return int32_t(g.code->instrs.size()); }

static void cg_block(Cg &g, int32_t s);

static void cg_stmt(Cg &g, int32_t si) {
    LangProgram *p = g.p;
    const ProgramIR &ir = p->ir;
    const StmtNode &st = ir.stmts[size_t(si)];
    switch (st.kind) {
    // Declarations took effect during analysis and the frame layout, so they produce no code.
    case kStmtNull:
    case kStmtRetain:
    case kStmtArray:
    case kStmtLength:
        break;
    case kStmtAssign:
        cg_assign_expr(g, st.target, st.value, st.line, st.column);
        break;
    case kStmtIf: {
        std::vector<int32_t> jf;
        // The collected jumps are taken when the condition is false or missing. They go to the
        // ELSE part if there is one, otherwise behind the THEN part.
        cg_cond(g, st.value, false, &jf);
        cg_block(g, st.body);
        if (st.else_body >= 0) {
            // Keeps the THEN part from running on into the ELSE code.
            int32_t j = emit(g, kBcJmp, 0, -1, -1, -1, -1);
            for (int32_t k : jf) patch(g, k, here(g));
            cg_block(g, st.else_body);
            patch(g, j, here(g));
        } else {
            for (int32_t k : jf) patch(g, k, here(g));
        }
        break;
    }
    case kStmtDo:
        cg_block(g, st.body);
        break;
    case kStmtDoIter: {
        g.loops.push_back(Loop());
        std::vector<int32_t> end_fix;
        int32_t idx_cell = -1, idx_pat = 0;
        if (st.target >= 0) {
            const ExprNode &t = ir.exprs[size_t(st.target)];
            idx_cell = p->syms[size_t(t.symbol)].cell;
            idx_pat = p->syms[size_t(t.symbol)].pattern;
        }
        if (st.do_spec < 0) {
            // DO WHILE / DO UNTIL without an index.
            int32_t top = here(g);
            // Layout: WHILE test, body, UNTIL test, jump back to top. CONTINUE lands on the UNTIL
            // test, so that test is not skipped.
            if (st.value >= 0) cg_cond(g, st.value, false, &end_fix);
            cg_block(g, st.body);
            int32_t cont = here(g);
            if (st.until >= 0) cg_cond(g, st.until, true, &end_fix);
            emit(g, kBcJmp, 1, -1, -1, -1, top);
            for (int32_t f : g.loops.back().continue_fix) patch(g, f, cont);
        } else {
            for (int32_t ds = st.do_spec; ds >= 0; ds = ir.do_specs[size_t(ds)].next) {
                const DoSpec &spec = ir.do_specs[size_t(ds)];
                // The body is compiled once for each specification: "i = 1, 5 to 7" gives one copy
                // that runs once and one that loops. CONTINUE belongs to its own copy, so its list
                // is emptied here, while LEAVE jumps gather until the end of the DO.
                g.loops.back().continue_fix.clear();
                // index = start
                cg_assign_expr(g, st.target, spec.start, st.line, st.column);
                int32_t to = -1, by = -1;
                if (spec.to >= 0) {
                    // The limit is copied into its own temporary before the loop, so changes the
                    // body makes to variables in TO don't move it. BY is treated likewise.
                    to = new_temp(g, 0);
                    int32_t tv = cg_num(g, spec.to);
                    emit(g, kBcMov, 0, to, tv, -1, -1);
                    if (spec.by >= 0) {
                        by = new_temp(g, 0);
                        int32_t bv = cg_num(g, spec.by);
                        emit(g, kBcMov, 0, by, bv, -1, -1);
                    } else {
                        by = const_cell(g, 1.0);
                    }
                }
                int32_t top = here(g);
                int32_t jt = -1;
                // The index is tested before the body, so a range that is empty from the start
                // runs it zero times. The exit is patched to after, where the next specification
                // begins.
                if (to >= 0) jt = emit(g, kBcDoTest, 0, by, idx_cell, to, -1);
                if (st.value >= 0) cg_cond(g, st.value, false, &end_fix);
                cg_block(g, st.body);
                int32_t cont = here(g);
                if (st.until >= 0) cg_cond(g, st.until, true, &end_fix);
                if (to >= 0) {
                    // index = index + by, keeping the index's derivative lanes consistent.
                    if (jet_mode(g, idx_pat)) emit(g, kJAdd, 0, idx_cell, idx_cell, by, jet_op(g, idx_pat, idx_pat, 0));
                    else emit(g, kBcAdd, 0, idx_cell, idx_cell, by, -1);
                    // Without TO there is neither an increment nor a jump back, and control goes
                    // on to the next specification.
                    emit(g, kBcJmp, 1, -1, -1, -1, top);
                }
                int32_t after = here(g);
                for (int32_t f : g.loops.back().continue_fix) patch(g, f, cont);
                // A single value runs the body once; WHILE/UNTIL leave the whole DO.
                if (jt >= 0) patch(g, jt, after);
            }
        }
        // WHILE, UNTIL and LEAVE jump here, past the specifications that remain.
        int32_t end = here(g);
        for (int32_t f : end_fix) patch(g, f, end);
        for (int32_t f : g.loops.back().leave_fix) patch(g, f, end);
        g.loops.pop_back();
        break;
    }
    case kStmtSelect: {
        std::vector<int32_t> end_fix;
        Opnd sel{false, -1, 0};
        if (st.value >= 0) {
            // The selector is evaluated once, before the first WHEN, and its derivatives are not
            // needed for the comparisons.
            bool save = g.jets;
            g.jets = false;
            sel = cg_expr(g, st.value, -1);
            g.jets = save;
        }
        for (int32_t w = st.body; w >= 0; w = ir.stmts[size_t(w)].next) {
            const StmtNode &wn = ir.stmts[size_t(w)];
            if (wn.kind != kStmtWhen) continue;
            // The values of one WHEN are alternatives: the first that matches jumps to the body.
            // If none does, the jump behind the tests leads on to the next WHEN.
            std::vector<int32_t> hit_fix;
            for (int32_t i = 0; i < wn.n_args; i++) {
                int32_t ae = ir.args[size_t(wn.first_arg + i)];
                int32_t c;
                if (st.value >= 0) {
                    bool save = g.jets;
                    g.jets = false;
                    Opnd v = cg_expr(g, ae, -1);
                    g.jets = save;
                    c = new_temp(g, 0);
                    if (v.chr != sel.chr) {
                        host_lang_error(p, wn.line, wn.column, "A WHEN value and the SELECT value differ in type.");
                        continue;
                    }
                    emit(g, sel.chr ? kBcCCmp : kBcCmp, kOpEq, c, sel.reg, v.reg, -1);
                } else {
                    // In a SELECT without an expression each WHEN value is itself a condition.
                    cg_cond(g, ae, true, &hit_fix);
                    continue;
                }
                hit_fix.push_back(emit(g, kBcJf, 1, -1, c, -1, -1));
            }
            int32_t next_when = emit(g, kBcJmp, 0, -1, -1, -1, -1);
            for (int32_t f : hit_fix) patch(g, f, here(g));
            cg_block(g, wn.body);
            // A finished branch jumps behind the whole group. If no WHEN matches, control falls
            // into OTHERWISE, or past the group when there is none.
            end_fix.push_back(emit(g, kBcJmp, 0, -1, -1, -1, -1));
            patch(g, next_when, here(g));
        }
        if (st.else_body >= 0) cg_block(g, st.else_body);
        int32_t end = here(g);
        for (int32_t f : end_fix) patch(g, f, end);
        break;
    }
    case kStmtWhen:
        cg_block(g, st.body);
        break;
    case kStmtLeave:
    case kStmtContinue:
        // Just iterative DO statements push an entry on g.loops, so LEAVE and CONTINUE act on the
        // innermost of them, straight through plain DO groups and SELECT.
        if (g.loops.empty()) {
            host_lang_error(p, st.line, st.column, st.kind == kStmtLeave ? "LEAVE is not inside a DO loop." : "CONTINUE is not inside a DO loop.");
            break;
        }
        (st.kind == kStmtLeave ? g.loops.back().leave_fix : g.loops.back().continue_fix)
            .push_back(emit(g, kBcJmp, 0, -1, -1, -1, -1));
        break;
    case kStmtStop:
        emit(g, kBcStop, 0, -1, -1, -1, -1);
        break;
    case kStmtAbort:
        emit(g, kBcAbort, 0, -1, st.value >= 0 ? cg_num(g, st.value) : -1, -1, -1);
        break;
    case kStmtFile:
        emit(g, kBcFile, st.file_target, -1, -1, -1, -1);
        break;
    case kStmtPut: {
        int32_t start = int32_t(g.code->puts.size());
        for (int32_t k = 0; k < st.n_items; k++) {
            const IrItem &it = ir.items[size_t(st.first_item + k)];
            // reg stays -1 for items that need no value, such as those that are told by their kind
            // alone.
            LangPutItem pi{it.kind, 0, -1, it.symbol};
            if (it.kind == kItemPutExpr || it.kind == kItemPutNamed || it.kind == kItemPutText) {
                int32_t e = it.expr;
                // A named item without an expression reads the symbol's own storage, so no code is
                // emitted for it.
                if (it.kind == kItemPutNamed && e < 0) {
                    const LangSymInfo &si = p->syms[size_t(it.symbol)];
                    pi.is_char = si.type == 'c';
                    pi.reg = si.type == 'c' ? (*g.sym_creg)[size_t(it.symbol)] : si.cell;
                } else if (e >= 0) {
                    bool save = g.jets;
                    g.jets = false;
                    Opnd o = cg_expr(g, e, -1);
                    g.jets = save;
                    pi.is_char = o.chr;
                    pi.reg = o.reg;
                }
            } else if (it.kind == kItemPutColumn || it.kind == kItemPutSkip) {
                pi.reg = it.expr >= 0 ? cg_num(g, it.expr) : -1;
            }
            g.code->puts.push_back(pi);
        }
        // The code for all item values comes before this instruction, so the values are complete
        // before the first item is written.
        emit(g, kBcPut, 0, -1, start, int32_t(g.code->puts.size()) - start, -1);
        break;
    }
    default:
        host_lang_error(p, st.line, st.column, "The statement cannot be compiled.");
        break;
    }
}

static void cg_block(Cg &g, int32_t s) {
    for (; s >= 0; s = g.p->ir.stmts[size_t(s)].next) cg_stmt(g, s);
}

// Emits the statements as the first code group and then three groups of hidden expressions, each
// closed by kBcEnd. Since hidden_start gives the entry of each group, a group can be entered by
// itself.
static void cg_program(Cg &g) {
    LangProgram *p = g.p;
    g.code->entry = 0;
    cg_block(g, p->ir.first_stmt);
    emit(g, kBcEnd, 0, -1, -1, -1, -1);
    for (int grp = 0; grp < 3; grp++) {
        g.code->hidden_start[grp] = here(g);
        for (size_t s = 0; s < p->syms.size(); s++) {
            const LangSymInfo &si = p->syms[s];
            if (si.hidden != grp + 1) continue;
            if (si.type == 'c') {
                Opnd v = cg_expr(g, si.hidden_expr, -1);
                if (v.chr) emit(g, kBcCMov, 0, (*g.sym_creg)[s], v.reg, -1, -1);
            } else {
                int32_t vpat = node_pattern(g, si.hidden_expr);
                // Follows the rule used for assignments: compute in place when the lanes agree,
                // otherwise let store_num map them.
                Opnd v = cg_expr(g, si.hidden_expr, (!g.jets || vpat == si.pattern) ? si.cell : -1);
                if (!v.chr) store_num(g, si.cell, si.pattern, v);
            }
        }
        emit(g, kBcEnd, 0, -1, -1, -1, -1);
    }
}

// ---------------------------------------------------------------------------

int host_lang_finalize(LangProgram *p) {
    // Turns the program into its executable form. Analysis gives types and patterns, these give
    // the frame layout, and the layout gives the code, so the steps can't change places. The
    // return value counts the new errors.
    host_lang_sync_symbols(p);
    int errors_before = p->error_count;
    // Entry 0 is the empty pattern, and real ones start at 1. Starting afresh also drops the
    // patterns of an earlier run, whose ids no longer hold.
    p->patterns.assign(1, LangPattern());
    Analysis A;
    A.p = p;
    A.final_types = true;
    for (const LangResult &r : p->results) {
        if (r.order == 2) A.need2.insert({r.vars[0], r.vars[1]});
        if (r.order == 3) {
            A.need3.insert({r.vars[0], r.vars[1], r.vars[2]});
            // A third derivative needs the second derivatives of its parts: (0, 1, 2) also enters
            // (0, 1), (0, 2) and (1, 2). r.vars is sorted, so the keys agree with the ascending
            // search in intern_pattern.
            A.need2.insert({r.vars[0], r.vars[1]});
            A.need2.insert({r.vars[0], r.vars[2]});
            A.need2.insert({r.vars[1], r.vars[2]});
        }
    }
    analyse_declarations(A);
    analyse_patterns(A);
    size_t ns = p->syms.size();
    for (size_t s = 0; s < ns; s++) {
        p->syms[s].pattern = p->syms[s].type == 'n' ? intern_pattern(A, A.sympat[s]) : 0;
    }
    // Numeric layout: retained slots, slots cleared at each run, other slots.
    int32_t top = 0;
    auto place = [&](size_t s) {
        LangSymInfo &si = p->syms[s];
        // A slot is the value followed by its lanes: with top = 10 and 4 lanes, the value is in
        // 10, the lanes in 11 to 14, and the next slot starts at 15.
        si.cell = top;
        top += 1 + lanes_of(p, si.pattern);
    };
    auto is_cleared = [&](size_t s) {
        const LangSymInfo &si = p->syms[s];
        // Names the symbols that belong in the range between clear_lo and clear_hi: those the
        // program assigns itself. Retained, input and redirected symbols are kept out, as are
        // symbols without an assignment.
        return A.assigned[s] && !si.retained && si.input_var <= 0 && !si.redirect;
    };
    // Symbols of one kind are placed together, so that each kind is one half-open range of cells.
    // A symbol placed in the wrong loop would be kept or cleared with the wrong group.
    p->state_lo = top;
    for (size_t s = 0; s < ns; s++) if (p->syms[s].type == 'n' && p->syms[s].retained) place(s);
    p->state_hi = top;
    p->clear_lo = top;
    for (size_t s = 0; s < ns; s++) if (p->syms[s].type == 'n' && !p->syms[s].retained && is_cleared(s)) place(s);
    p->clear_hi = top;
    for (size_t s = 0; s < ns; s++) if (p->syms[s].type == 'n' && !p->syms[s].retained && !is_cleared(s)) place(s);
    // Constants.
    std::unordered_map<uint64_t, int32_t> consts;
    std::vector<std::pair<int32_t, double>> const_vals;
    auto add_const = [&](double v) {
        uint64_t b = num_bits(v);
        // Equal bit patterns share one cell, so a literal used many times is stored once.
        if (consts.count(b)) return;
        consts[b] = top;
        const_vals.push_back({top, v});
        top += 1;
    };
    // These three are needed without appearing in the source: 1 is the default BY, and missing
    // replaces operands after an error.
    add_const(0.0);
    add_const(1.0);
    add_const(lang_missing());
    for (const ExprNode &x : p->ir.exprs)
        if (x.kind == kExprNumber) {
            add_const(x.missing_code ? lang_special_missing(x.missing_code) : x.number);
            if (!x.missing_code) add_const(-x.number);
        }
    // Character layout: retained, cleared, other, constants.
    std::vector<int32_t> sym_creg(ns, -1), const_creg(p->ir.exprs.size(), -1);
    LangCode proto;
    int32_t ctop = 0;
    auto cplace = [&](size_t s) {
        sym_creg[s] = int32_t(proto.cregs.size());
        // For character symbols cell is a byte offset into the character area, while sym_creg
        // holds the register index that instructions use.
        p->syms[s].cell = ctop;
        proto.cregs.push_back(LangCharReg{ctop, p->syms[s].char_length});
        ctop += p->syms[s].char_length;
    };
    p->cstate_lo = ctop;
    for (size_t s = 0; s < ns; s++) if (p->syms[s].type == 'c' && p->syms[s].retained) cplace(s);
    p->cstate_hi = ctop;
    p->cclear_lo = ctop;
    for (size_t s = 0; s < ns; s++) if (p->syms[s].type == 'c' && !p->syms[s].retained && is_cleared(s)) cplace(s);
    p->cclear_hi = ctop;
    for (size_t s = 0; s < ns; s++) if (p->syms[s].type == 'c' && !p->syms[s].retained && !is_cleared(s)) cplace(s);
    std::vector<std::pair<int32_t, std::string>> cconsts;
    for (size_t e = 0; e < p->ir.exprs.size(); e++) {
        const ExprNode &x = p->ir.exprs[e];
        if (x.kind != kExprString) continue;
        // Each literal node gets its own register, even when the texts are equal, because
        // const_creg is looked up by node.
        const_creg[e] = int32_t(proto.cregs.size());
        proto.cregs.push_back(LangCharReg{ctop, x.text_len});
        cconsts.push_back({ctop, std::string(&p->ir.text[size_t(x.text_at)], size_t(x.text_len))});
        ctop += x.text_len;
    }
    // Arrays.
    std::map<int32_t, int32_t> array_ids;
    for (auto &kv : A.arrays) {
        LangArray a;
        a.first = int32_t(proto.elements.size());
        a.n = int32_t(kv.second.elems.size());
        a.lo = kv.second.lo;
        a.symbol = kv.first;
        a.lanes = kv.second.elems.empty() ? 0 : lanes_of(p, p->syms[size_t(kv.second.elems[0])].pattern);
        // Elements can lie in different ranges of the frame, depending on whether they are
        // retained or assigned. Their cells are therefore listed one by one rather than computed
        // from the first.
        for (int32_t el : kv.second.elems) proto.elements.push_back(p->syms[size_t(el)].cell);
        array_ids[kv.first] = int32_t(proto.arrays.size());
        proto.arrays.push_back(a);
    }
    // Two code streams over one temporary region.
    int32_t temp_base = top, ctemp_base = ctop, temp_max = top, ctemp_max = ctop;
    // Cleared once for both passes, since a node's pattern is the same in each.
    A.node_pat.assign(p->ir.exprs.size(), -1);
    for (int pass = 0; pass < 2; pass++) {
        LangCode &code = pass == 0 ? p->value_code : p->jet_code;
        // Both streams start from the same registers and arrays and add their own temporaries and
        // tables, so symbols and constants have the same places in each.
        code = proto;
        Cg g;
        g.p = p;
        g.A = &A;
        g.code = &code;
        g.jets = pass == 1;
        g.temp_top = temp_base;
        g.ctemp_top = ctemp_base;
        g.consts = &consts;
        g.sym_creg = &sym_creg;
        g.const_creg = &const_creg;
        g.array_ids = array_ids;
        if (pass == 1) {
            // Errors are reported once, from the first stream.
            int ec = p->error_count;
            size_t mc = p->messages.size();
            cg_program(g);
            p->error_count = ec;
            // Cutting the list back to its former length also drops the second copy of each
            // message.
            p->messages.resize(mc);
        } else {
            cg_program(g);
        }
        // The streams use the same region for temporaries, so the frame is sized for the larger
        // need and not for the sum.
        temp_max = std::max(temp_max, g.temp_top);
        ctemp_max = std::max(ctemp_max, g.ctemp_top);
    }
    p->frame_size = temp_max;
    p->char_size = ctemp_max;
    // Starts at 1, so the value is usable as a buffer size even without derivatives.
    p->max_lanes = 1;
    for (const LangPattern &pt : p->patterns) p->max_lanes = std::max(p->max_lanes, pt.lanes);
    // Initial frame: missing everywhere, constants, retained initial values, derivative seeds.
    p->frame_init.assign(size_t(p->frame_size), lang_missing());
    for (auto &cv : const_vals) p->frame_init[size_t(cv.first)] = cv.second;
    p->char_init.assign(size_t(p->char_size), ' ');
    for (auto &cc : cconsts) std::memcpy(&p->char_init[size_t(cc.first)], cc.second.data(), cc.second.size());
    for (size_t s = 0; s < ns; s++) {
        const LangSymInfo &si = p->syms[s];
        if (si.type == 'n') {
            int32_t L = lanes_of(p, si.pattern);
            double v = (si.has_initial && !si.initial.empty()) ? si.initial[0] : lang_missing();
            p->frame_init[size_t(si.cell)] = v;
            // An initial value is a constant, so its derivatives are 0. A missing value gets
            // missing lanes.
            for (int32_t k = 1; k <= L; k++) p->frame_init[size_t(si.cell + k)] = lang_is_missing(v) ? lang_missing() : 0.0;
        } else if (si.has_initial) {
            // Text longer than the variable is cut, and a shorter one leaves the blanks set above.
            size_t n = std::min(si.initial_text.size(), size_t(si.char_length));
            std::memcpy(&p->char_init[size_t(si.cell)], si.initial_text.data(), n);
        }
    }
    p->redirect_syms.clear();
    for (size_t s = 0; s < ns; s++)
        if (p->syms[s].type == 'n' && p->syms[s].redirect) p->redirect_syms.push_back(int32_t(s));
    // -1 marks a variable with no seed lane, because it is not numeric or carries no lanes.
    p->seeds.assign(p->vars.size(), -1);
    for (size_t v = 0; v < p->vars.size(); v++) {
        int32_t s = p->vars[v];
        const LangSymInfo &si = p->syms[size_t(s)];
        if (si.type != 'n' || si.pattern == 0) continue;
        const LangPattern &pt = p->patterns[size_t(si.pattern)];
        if (pt.lanes == 0) continue;
        // A variable's derivative with respect to itself is 1 and with respect to the others 0.
        // For v = 3 with pattern variables {0, 3} and cell 20, pos is 1, so cell 22 gets 1 and the
        // other lanes 0. This overrides the missing lanes set above for a missing value.
        int32_t pos = int32_t(std::lower_bound(pt.vars.begin(), pt.vars.end(), int32_t(v)) - pt.vars.begin());
        for (int32_t k = 1; k <= pt.lanes; k++) p->frame_init[size_t(si.cell + k)] = 0.0;
        p->frame_init[size_t(si.cell + 1 + pos)] = 1.0;
        p->seeds[v] = si.cell + 1 + pos;
    }
    // Errors from before this call don't count against it; just new ones keep the program from
    // being finalized.
    p->finalized = p->error_count == errors_before;
    return p->error_count - errors_before;
}

// Cell of a result: the base symbol's lane for the multiset.
int32_t host_lang_result_cell(const LangProgram *p, int32_t result) {
    // Valid after host_lang_finalize, which assigns patterns and cells. r.vars is ascending, so
    // the positions found are ascending too, as lane_of expects.
    const LangResult &r = p->results[size_t(result)];
    const LangSymInfo &si = p->syms[size_t(r.symbol)];
    const LangPattern &pt = p->patterns[size_t(si.pattern)];
    int32_t pos[3] = {0, 0, 0};
    for (int k = 0; k < r.order; k++) {
        auto it = std::lower_bound(pt.vars.begin(), pt.vars.end(), r.vars[k]);
        // The result has no cell if its symbol no longer depends on the variable, and -1 tells the
        // caller so.
        if (it == pt.vars.end() || *it != r.vars[k]) return -1;
        pos[k] = int32_t(it - pt.vars.begin());
    }
    int32_t lane = lane_of(pt, r.order, pos);
    // The extra 1 steps over the value in front of the lanes: with cell 20, lane 3 is in cell 24.
    return lane < 0 ? -1 : si.cell + 1 + lane;
}
