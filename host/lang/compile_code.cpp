// Code generation: statements and expressions become register bytecode over the frame
// layout compile_finalize made, once as values only and once with fused jet operations.
// Conditions become jumps; every operand is a frame index or a character register.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "host/lang/bytecode.h"
#include "host/lang/compile_internal.h"
#include "host/lang/functions.h"
#include "host/lang/missing_values.h"
#include "module/data_records.h"


// Where a place of the generated statements is in the user's program: the statement whose
// event appended the line (its line and column), as the line numbers of the generated text
// continue those of the program and name lines that say something else or do not exist.
static void generated_place(const LangProgram *p, int32_t *line, int32_t *column) {
    // Origins hold half-open ranges of generated lines, so a line equal to `to` belongs to the
    // next range. An origin without a positive line is passed over, and when nothing matches both
    // line and column stay as they came in.
    for (const GeneratedOrigin &o : p->ir.generated_origins)
        if (*line >= o.from && *line < o.to && o.line > 0) {
            *line = o.line;
            *column = o.column;
            return;
        }
}

// A compile error of the statement being compiled. One in a generated statement is the
// user's statement's, and said once there: the generated lines copy an argument's text
// more than once.
static void cg_error(Cg &g, int32_t line, int32_t column, const std::string &text) {
    // Generated statements sit at the end of the statement list, so an index comparison is enough
    // to recognise one. The place is translated before the search because messages are stored
    // under the user's line and column; comparing the generated line would never find the earlier
    // report.
    if (g.cur_stmt >= g.p->ir.generated_stmts_from) {
        generated_place(g.p, &line, &column);
        for (const LangDiag &d : g.p->messages)
            if (d.line == line && d.column == column && d.text == text) return;
    }
    host_lang_error(g.p, line, column, text);
}

// Where an evaluated expression lies. The flag says which register space `reg` indexes, so it has
// to be tested before the number is used: frame cell 3 and character register 3 are unrelated.
struct Opnd {
    bool chr;
    int32_t reg;        // frame index or character register
    // Pattern id of the derivative lanes that follow the value in the frame. 0 means there are
    // none, which is also what value-only code gets for every operand.
    int32_t pat;
};

// Finds the frame cell that already holds the constant v. The lookup result is used untested, so
// each constant asked for during code generation must have been entered in `consts` beforehand; a
// new use of a constant here needs a matching entry there.
static int32_t const_cell(Cg &g, double v) {
    // The key is the bit pattern, not the number: missing values that are NaNs would not compare
    // equal to themselves, and 0.0 and -0.0 keep separate cells.
    uint64_t b = std::bit_cast<uint64_t>(v);
    auto it = g.consts->find(b);
    return it->second;
}

// below: the variables of e's operands when the caller has them already (a chain's running
// union), so that a long chain is not walked again at every one of its nodes.
static int32_t node_pattern(Cg &g, int32_t e, const std::vector<uint64_t> *below = nullptr) {
    Analysis &A = *g.A;
    // The pattern is cached per node, and a negative entry means not yet known. Once it is cached
    // `below` is ignored, so a caller must pass exactly the variables of the node's operands on
    // the first call.
    if (A.node_pat[size_t(e)] >= 0) return A.node_pat[size_t(e)];
    std::vector<uint64_t> bits(size_t(A.nwords), 0);
    // A character node keeps the empty set of variables, even if numbers were used to make it.
    if (!types_is_char(A, e)) {
        if (below) bits = *below;
        else patterns_expr_bits(A, e, bits);
    }
    int32_t id = patterns_intern(A, bits);
    A.node_pat[size_t(e)] = id;
    return id;
}

// Reserves the next free frame cells. The value comes first and its lanes directly behind it, so a
// pattern of 5 lanes takes 6 cells in the jet code and 1 in the value code. Cells are not handed
// back here, so a temporary stays valid for the code that follows.
static int32_t new_temp(Cg &g, int32_t pat) {
    int32_t c = g.temp_top;
    g.temp_top += 1 + (g.jets ? patterns_lanes(g.p, pat) : 0);
    return c;
}

// Reserves len characters of the temporary character area. The returned id is an index into
// `cregs`, not the offset itself.
static int32_t new_creg(Cg &g, int32_t len) {
    int32_t id = int32_t(g.code->cregs.size());
    g.code->cregs.push_back(LangCharReg{g.ctemp_top, len});
    g.ctemp_top += len;
    return id;
}

// Appends one instruction and returns its index. Callers keep the index of a jump whose target is
// still unknown and fill in field c later.
static int32_t emit(Cg &g, uint16_t op, uint16_t fn, int32_t d, int32_t a, int32_t b, int32_t c) {
    g.code->instrs.push_back(LangInstr{op, fn, d, a, b, c});
    return int32_t(g.code->instrs.size() - 1);
}

// Lane map of a source pattern into a containing target pattern. Both hold the lanes of the
// same needed multisets, so every source lane has its place in the target.
static int32_t lane_map(Cg &g, int32_t src, int32_t dst) {
    // The two cheap cases need no table: a source without lanes has nothing to map, and equal
    // patterns have equal layouts. Other pairs are built once and then shared through `map_ids`.
    if (src == 0) return kMapNone;
    if (src == dst) return kMapSame;
    auto key = std::make_pair(src, dst);
    auto it = g.map_ids.find(key);
    if (it != g.map_ids.end()) return it->second;
    const LangPattern &S = g.p->patterns[size_t(src)], &D = g.p->patterns[size_t(dst)];
    std::vector<int32_t> pos;
    // The variables of D must be sorted for this search. With source variables {2, 7} and target
    // variables {2, 5, 7}, `pos` becomes {0, 2}: the second source variable is the third one of
    // the target.
    for (int32_t v : S.vars) pos.push_back(int32_t(std::lower_bound(D.vars.begin(), D.vars.end(), v) - D.vars.begin()));
    int32_t ms = int32_t(S.vars.size());
    int32_t start = int32_t(g.code->maps.size());
    for (int32_t i = 0; i < ms; i++) g.code->maps.push_back(pos[size_t(i)]);
    for (int32_t q = 0; q < S.n2; q++) {
        // After the first-order lanes come the pairs, named by position within the source. They
        // are renumbered through `pos` before the lookup: in the example above, the source pair
        // (0, 1) is the target pair (0, 2).
        int32_t pp[2] = {pos[size_t(S.l2[size_t(2 * q)])], pos[size_t(S.l2[size_t(2 * q + 1)])]};
        g.code->maps.push_back(patterns_lane(D, 2, pp));
    }
    for (int32_t q = 0; q < S.n3; q++) {
        // Each third-order entry takes six numbers, of which the first three are the positions of
        // its variables; the lookup needs only those.
        const int32_t *e = &S.l3[size_t(6 * q)];
        int32_t pp[3] = {pos[size_t(e[0])], pos[size_t(e[1])], pos[size_t(e[2])]};
        g.code->maps.push_back(patterns_lane(D, 3, pp));
    }
    // Every needed multiset of a smaller pattern is a needed multiset of the larger one.
    for (size_t t = size_t(start); t < g.code->maps.size(); t++)
        if (g.code->maps[t] < 0) {
            host_lang_error(g.p, 0, 0, "Internal error: derivative lanes do not match.");
            // The bad lane is replaced by a valid index so that the rest of the table can still be
            // built; the error has already been recorded.
            g.code->maps[t] = 0;
        }
    g.map_ids[key] = start;
    return start;
}

// Records the lane layout of one jet instruction and returns the index that goes into its field c.
// A negative bpat means that the instruction has no second operand, whereas 0 means an operand
// without derivatives; both give kMapNone, and only the recorded sources tell them apart.
static int32_t jet_op(Cg &g, int32_t dpat, int32_t apat, int32_t bpat) {
    LangJetOp j;
    j.pat = dpat;
    j.m = int32_t(g.p->patterns[size_t(dpat)].vars.size());
    j.lanes = patterns_lanes(g.p, dpat);
    j.a_map = lane_map(g, apat, dpat);
    j.a_lanes = patterns_lanes(g.p, apat);
    j.b_map = bpat < 0 ? kMapNone : lane_map(g, bpat, dpat);
    j.b_lanes = bpat < 0 ? 0 : patterns_lanes(g.p, bpat);
    g.code->jops.push_back(j);
    // Two entries are added per jet operation, so those of operation i are at 2i and 2i+1. An
    // operation appended to `jops` elsewhere without them would shift all that follow.
    if (g.sources) {
        g.sources->jop_src.push_back(apat);
        g.sources->jop_src.push_back(bpat);
    }
    return int32_t(g.code->jops.size() - 1);
}

static Opnd cg_expr(Cg &g, int32_t e, int32_t hint);

// Evaluates the constant parts of the expressions in one forward pass, then finds which results
// still need a cell. In x + 2 * 3 the nodes 2, 3 and 2 * 3 are folded, but only 2 * 3 is needed:
// the sum reads it, while 2 and 3 are read by a folded node alone.
void fold_constants(const ProgramIR &ir, ConstFold *out) {
    const size_t n = ir.exprs.size();
    out->value.assign(n, 0.0);
    out->folded.assign(n, 0);
    out->needed.assign(n, 0);
    // Operands come before the nodes that read them; one that does not is left unfolded.
    auto known = [&](int32_t c, size_t e) { return c >= 0 && size_t(c) < e && out->folded[size_t(c)]; };
    for (size_t e = 0; e < n; e++) {
        const ExprNode &x = ir.exprs[e];
        double v = 0.0;
        bool ok = false;
        if (x.kind == kExprNumber) {
            // A missing constant is not folded, so an expression containing one is computed by the
            // run.
            ok = !x.missing_code;
            v = x.number;
        } else if (x.kind == kExprUnary && (x.op == kOpNeg || x.op == kOpPlus) && known(x.a, e)) {
            ok = true;
            v = x.op == kOpNeg ? -out->value[size_t(x.a)] : out->value[size_t(x.a)];
        } else if (x.kind == kExprBinary && known(x.a, e) && known(x.b, e)) {
            // What the executor would compute without a note: a result that overflows, a
            // division by zero, is left to the run, which notes it.
            const double a = out->value[size_t(x.a)], b = out->value[size_t(x.b)];
            ok = true;
            switch (x.op) {
            case kOpAdd: v = a + b; break;
            case kOpSub: v = a - b; break;
            case kOpMul: v = a * b; break;
            // The divisor is tested before the division, and the placeholder 0.0 is never used as
            // a result because `ok` is false.
            case kOpDiv: ok = b != 0; v = ok ? a / b : 0.0; break;
            default: ok = false;
            }
            // An overflow such as 1e300 * 1e300 leaves the node unfolded, and with it every node
            // above that reads it.
            ok = ok && !lang_not_finite(v);
        }
        out->folded[e] = ok;
        out->value[e] = ok ? v : 0.0;
    }
    // Read by a node not folded, or by none (a statement's): its code takes it as a constant.
    std::vector<uint8_t> read(n, 0);   // 1 by a folded node, 2 by another
    // The two kinds of reader are separate bits, so a constant shared by both ends up as 3 and is
    // still counted as needed.
    auto mark = [&](int32_t c, bool by_folded) {
        if (c >= 0 && size_t(c) < n) read[size_t(c)] |= by_folded ? 1 : 2;
    };
    for (size_t e = 0; e < n; e++) {
        const ExprNode &x = ir.exprs[e];
        const bool f = out->folded[e];
        mark(x.a, f);
        mark(x.b, f);
        // These kinds keep operands in the argument list rather than in a and b alone. Leaving one
        // out would not lose a constant whose readers are all unrecorded, but one also read by a
        // folded node would be marked as not needed.
        if (x.kind == kExprCall || x.kind == kExprArrayElem || x.kind == kExprIn)
            for (int32_t i = 0; i < x.n_args; i++) mark(ir.args[size_t(x.first_arg + i)], f);
    }
    // The value 1 means that folded nodes are the only readers. 0 covers a root that a statement
    // uses directly, which has no reading node but does need its cell.
    for (size_t e = 0; e < n; e++) out->needed[e] = out->folded[e] && read[e] != 1;
}

// Numeric operand of a value-only context (conditions, subscripts, loop bounds).
static int32_t cg_num(Cg &g, int32_t e) {
    // Derivatives are switched off for the whole subexpression, so its temporaries take one cell
    // each and no jet operations are made. The old mode has to be restored, since the caller may
    // be in the middle of jet code.
    bool save = g.jets;
    g.jets = false;
    Opnd o = cg_expr(g, e, -1);
    g.jets = save;
    if (o.chr) {
        const ExprNode &x = g.p->ir.exprs[size_t(e)];
        cg_error(g, x.line, x.column, "A character value is used where a number is required.");
        // An error yields the missing constant as a valid operand, so compilation goes on and can
        // report further errors.
        return const_cell(g, lang_missing());
    }
    return o.reg;
}

// Derivatives are carried only in the jet pass and only for a pattern with lanes; a constant
// subexpression gets plain value instructions even there.
static bool jet_mode(Cg &g, int32_t pat) { return g.jets && pat != 0; }

static bool is_and_or(const ExprNode &x) { return x.op == kOpAnd || x.op == kOpOr; }

// Branches on condition e: the jumps appended to `fix` are taken when the truth of e equals
// `sense` (missing counts as false); otherwise control falls through. AND, OR and NOT become
// jumps, and a numeric comparison is one fused instruction.
static void cg_cond(Cg &g, int32_t e, bool sense, std::vector<int32_t> *fix) {
    const ExprNode &x = g.p->ir.exprs[size_t(e)];
    if (x.kind == kExprUnary && x.op == kOpNot) {
        // Negation costs no instruction. A missing operand counts as false, so its negation counts
        // as true here.
        cg_cond(g, x.a, !sense, fix);
        return;
    }
    if (x.kind == kExprBinary && is_and_or(x)) {
        // A chain of ANDs and ORs, however long: each node passes its left operand a sense
        // and a list of jumps, and its right operand its own; an operand that must not end
        // the node's test jumps past its right operand instead.
        std::vector<int32_t> spine;
        // The spine lists the nodes from the outermost, e itself, down to the innermost, and
        // `first` is the leftmost operand. Working through the list keeps the recursion shallow
        // for long conditions.
        const int32_t first = host_ir_left_spine(g.p->ir, e, &spine, is_and_or);
        std::vector<bool> senses(spine.size() + 1);
        std::vector<std::vector<int32_t> *> fixes(spine.size() + 1);
        // All the lists are made before the loop takes their addresses; growing this vector later
        // would leave the pointers in `fixes` dangling.
        std::vector<std::vector<int32_t>> skips(spine.size());
        senses[0] = sense;
        fixes[0] = fix;
        for (size_t k = 0; k < spine.size(); k++) {
            const bool all = g.p->ir.exprs[size_t(spine[k])].op == kOpAnd;   // AND jumps out when false, OR when true
            // With sense false, `a and b` gives own = true: a false jumps straight to the caller's
            // list. `a or b` gives own = false: a is compiled with sense true into skips[k], so a
            // true a jumps past b, and only b false takes the caller's jump.
            const bool own = senses[k] != all;
            senses[k + 1] = own ? senses[k] : !senses[k];
            fixes[k + 1] = own ? fixes[k] : &skips[k];
        }
        cg_cond(g, first, senses.back(), fixes.back());
        for (size_t k = spine.size(); k-- > 0;) {
            cg_cond(g, g.p->ir.exprs[size_t(spine[k])].b, senses[k], fixes[k]);
            // The jumps are resolved once the right operand's code is complete, so they land on
            // the first instruction after it, which is the fall-through path of this node.
            for (int32_t j : skips[k]) g.code->instrs[size_t(j)].c = int32_t(g.code->instrs.size());
        }
        return;
    }
    if (x.kind == kExprBinary && x.op >= kOpEq && x.op <= kOpGe) {
        bool save = g.jets;
        // A truth value has no derivative, so only the values of both sides are computed.
        g.jets = false;
        Opnd a = cg_expr(g, x.a, -1), b = cg_expr(g, x.b, -1);
        g.jets = save;
        if (!a.chr && !b.chr) {
            // The jump opcodes must stand in the same order as the operators from kOpEq to kOpGe,
            // because the opcode is found by adding the operator's distance. Field d carries the
            // sense and c waits for the target.
            fix->push_back(emit(g, uint16_t(kBcJeq + (x.op - kOpEq)), x.op, sense ? 1 : 0, a.reg, b.reg, -1));
            return;
        }
        // Characters have no fused compare-and-jump: the comparison leaves its result in one cell,
        // which a separate jump then tests.
        int32_t t = g.temp_top++;
        if (a.chr && b.chr) emit(g, kBcCCmp, x.op, t, a.reg, b.reg, -1);
        else cg_error(g, x.line, x.column, "Character and numeric values are mixed in one operation.");
        fix->push_back(emit(g, kBcJf, sense ? 1 : 0, -1, t, -1, -1));
        return;
    }
    // The operand's code is emitted while the arguments are evaluated, so it always precedes the
    // jump that tests it.
    fix->push_back(emit(g, kBcJf, sense ? 1 : 0, -1, cg_num(g, e), -1, -1));
}

// A hint is a frame index where the caller wants the result; a negative one means no preference
// and takes a temporary. The caller must make sure that the lanes at the hinted place have the
// layout of pat.
static int32_t dest(Cg &g, int32_t hint, int32_t pat) { return hint >= 0 ? hint : new_temp(g, pat); }

// A statement argument (MODEL, RANDOM, ...) is compiled where the user wrote it and again
// inside the generated statements that copy its text: an error of the copy that repeats
// one already reported is not reported a second time.
static void call_error(Cg &g, int32_t e, const ExprNode &x, const std::string &text) {
    if (e >= g.p->ir.generated_from)
        for (const LangDiag &d : g.p->messages)
            if (d.text == text) return;
    cg_error(g, x.line, x.column, text);
}

static Opnd cg_call(Cg &g, int32_t e, int32_t hint) {
    const ProgramIR &ir = g.p->ir;
    const ExprNode &x = ir.exprs[size_t(e)];
    std::string fname = host_ir_text(ir, x);
    const LangFunction *f = host_lang_function(fname.data(), fname.size());
    int32_t pat = node_pattern(g, e);
    if (!f) {
        call_error(g, e, x, "The function " + host_sym_upper(fname.data(), fname.size()) + " is unknown.");
        return Opnd{false, const_cell(g, lang_missing()), 0};
    }
    // Bounds on the argument count: exactly one for the unary form, exactly two for the binary
    // form, one or two for rounding, and 1 to 1000 for a fold.
    int want_lo = f->form == kFnFormUnary ? 1 : (f->form == kFnFormBinary ? 2 : (f->form == kFnFormRound ? 1 : 1));
    int want_hi = f->form == kFnFormUnary ? 1 : (f->form == kFnFormBinary ? 2 : (f->form == kFnFormRound ? 2 : 1000));
    if (x.n_args < want_lo || x.n_args > want_hi) {
        call_error(g, e, x, "The function " + host_sym_upper(fname.data(), fname.size()) + " has the wrong number of arguments.");
        return Opnd{false, const_cell(g, lang_missing()), 0};
    }
    std::vector<Opnd> args;
    for (int32_t i = 0; i < x.n_args; i++) {
        int32_t ae = ir.args[size_t(x.first_arg + i)];
        // Arguments are evaluated without the hint, which goes only to the final instruction.
        // Handing it down would let one argument overwrite a variable that a later argument still
        // reads.
        Opnd o = cg_expr(g, ae, -1);
        if (o.chr) {
            cg_error(g, x.line, x.column, "The function " + host_sym_upper(fname.data(), fname.size()) + " requires numeric arguments.");
            return Opnd{false, const_cell(g, lang_missing()), 0};
        }
        if (!g.jets) o.pat = 0;
        args.push_back(o);
    }
    uint16_t fi = uint16_t(host_lang_function_index(f));
    bool J = jet_mode(g, pat);
    // Rounding with its second argument left out is called as a function of one argument; with
    // both given it takes the two-argument path at the end.
    if (f->form == kFnFormUnary || (f->form == kFnFormRound && args.size() == 1)) {
        int32_t d = dest(g, hint, pat);
        if (J) emit(g, kJFn1, fi, d, args[0].reg, -1, jet_op(g, pat, args[0].pat, -1));
        else emit(g, kBcFn1, fi, d, args[0].reg, -1, -1);
        return Opnd{false, d, J ? pat : 0};
    }
    if (f->form == kFnFormFold) {
        // min(a, b, c) = min(min(a, b), c): intermediate results carry the union pattern.
        Opnd acc = args[0];
        if (args.size() == 1) {
            int32_t d = dest(g, hint, pat);
            if (J) emit(g, kJMov, 0, d, acc.reg, -1, jet_op(g, pat, acc.pat, -1));
            else emit(g, kBcMov, 0, d, acc.reg, -1, -1);
            return Opnd{false, d, J ? pat : 0};
        }
        uint16_t which = uint16_t(f->binary == host_lang_max ? 1 : 0);
        for (size_t i = 1; i < args.size(); i++) {
            // Only the last step may write to the hinted cell. For x = min(a, b, x), putting
            // min(a, b) into x at once would destroy the third argument before it is read.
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

static Opnd zero_lanes_result(Cg &g, int32_t d, int32_t pat) {
    // A comparison or logical result has derivative zero, but its node may have a pattern with
    // lanes. Those cells can hold older contents and must be cleared before anything reads them as
    // derivatives.
    if (jet_mode(g, pat)) {
        // The index is taken before the instruction is appended, so it names the very instruction
        // emitted next.
        if (g.sources) g.sources->zero_pats.push_back({int32_t(g.code->instrs.size()), pat});
        emit(g, kBcZeroLanes, 0, d, -1, -1, patterns_lanes(g.p, pat));
        return Opnd{false, d, pat};
    }
    return Opnd{false, d, 0};
}

// The registers of a chain of concatenations share one place in the character area, as
// long as the chain's value: each link's register is the one before it, longer. The place
// is given when the chain is done, after every operand's own.
struct ConcatChain {
    // Links not yet placed. For operands of lengths 8, 4 and 10 the registers have lengths 12 and
    // 22, and both later get the same offset, so the chain takes 22 characters rather than 34.
    std::vector<int32_t> regs;
    int32_t length = 0;

    // The register of a link whose first operand is register a.
    int32_t link(Cg &g, int32_t a, int32_t len) {
        // A link that does not extend the previous one starts a new run, so the earlier registers
        // get their place first and the two runs do not overlap.
        if (!regs.empty() && regs.back() != a) place(g);
        regs.push_back(int32_t(g.code->cregs.size()));
        // The offset stays -1 until place() runs; whoever adds links must call it before the
        // register can be used at run time.
        g.code->cregs.push_back(LangCharReg{-1, len});
        length = std::max(length, len);
        return regs.back();
    }
    void place(Cg &g) {
        // Without links this changes nothing, so it can also end a chain of numeric operators.
        for (int32_t r : regs) g.code->cregs[size_t(r)].offset = g.ctemp_top;
        g.ctemp_top += length;
        regs.clear();
        length = 0;
    }
};

static Opnd cg_binary(Cg &g, int32_t e, Opnd a, Opnd b, int32_t hint, const std::vector<uint64_t> &below,
                      ConcatChain *chain);

static bool is_folded(const Cg &g, int32_t e) { return g.fold && g.fold->folded[size_t(e)]; }

static Opnd cg_expr(Cg &g, int32_t e, int32_t hint) {
    LangProgram *p = g.p;
    const ProgramIR &ir = p->ir;
    const ExprNode &x = ir.exprs[size_t(e)];
    // A folded node emits no code and ignores the hint; the caller gets the constant's cell and
    // moves it if the value must be elsewhere.
    if (is_folded(g, e)) return Opnd{false, const_cell(g, g.fold->value[size_t(e)]), 0};
    switch (x.kind) {
    case kExprNumber:
        return Opnd{false, const_cell(g, x.missing_code ? lang_special_missing(x.missing_code) : x.number), 0};
    case kExprString:
        return Opnd{true, (*g.const_creg)[size_t(e)], 0};
    case kExprSymbol: {
        const LangSymInfo &si = p->syms[size_t(x.symbol)];
        if (si.type == 'c') return Opnd{true, (*g.sym_creg)[size_t(x.symbol)], 0};
        // The variable's own cell is returned, not a copy. Code that needs the value after the
        // variable may have changed must copy it first, as the DO limits do.
        return Opnd{false, si.cell, g.jets ? si.pattern : 0};
    }
    case kExprArrayElem: {
        auto it = g.A->arrays.find(x.symbol);
        if (it == g.A->arrays.end() || x.n_args != 1) {
            cg_error(g, x.line, x.column, "Array " + ir.symbols.entries[size_t(x.symbol)].name + " is not declared or has the wrong number of subscripts.");
            return Opnd{false, const_cell(g, lang_missing()), 0};
        }
        if (p->syms[size_t(x.symbol)].type == 'c') {
            cg_error(g, x.line, x.column, "Character arrays are not supported.");
            return Opnd{true, new_creg(g, 1), 0};
        }
        int32_t sub = cg_num(g, ir.args[size_t(x.first_arg)]);
        // The first element's pattern stands for whichever element the subscript picks at run
        // time, so the elements need a common lane layout. An empty array gives a pattern without
        // lanes.
        int32_t pat = it->second.elems.empty() ? 0 : p->syms[size_t(it->second.elems[0])].pattern;
        int32_t d = new_temp(g, pat);
        emit(g, kBcLoad, uint16_t(jet_mode(g, pat) ? 1 : 0), d, sub, g.array_ids[x.symbol], -1);
        return Opnd{false, d, jet_mode(g, pat) ? pat : 0};
    }
    case kExprUnary: {
        Opnd a = cg_expr(g, x.a, -1);
        if (a.chr) {
            cg_error(g, x.line, x.column, "A character value is used where a number is required.");
            return Opnd{false, const_cell(g, lang_missing()), 0};
        }
        int32_t pat = node_pattern(g, e);
        if (x.op == kOpPlus) return a;
        const ExprNode &ax = ir.exprs[size_t(x.a)];
        // A negated literal uses a constant cell of its own, which must hold the negative number:
        // for -5 the lookup is for -5, not for 5.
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
            int32_t start = int32_t(g.code->in_cregs.size());
            for (int32_t i = 0; i < x.n_args; i++) {
                int32_t ae = ir.args[size_t(x.first_arg + i)];
                if (ir.exprs[size_t(ae)].kind != kExprString) {
                    cg_error(g, x.line, x.column, "An IN list of a character value must hold character constants.");
                    continue;
                }
                g.code->in_cregs.push_back((*g.const_creg)[size_t(ae)]);
            }
            // The count comes from the list and not from n_args, since a rejected item adds no
            // entry.
            emit(g, kBcCIn, 0, d, a.reg, int32_t(g.code->in_cregs.size()) - start, start);
            return Opnd{false, d, 0};
        }
        int32_t start = int32_t(g.code->in_values.size());
        auto num_of = [&](int32_t k) {
            const ExprNode &c = ir.exprs[size_t(k)];
            if (c.kind == kExprNumber) return c.missing_code ? lang_special_missing(c.missing_code) : c.number;
            if (c.kind == kExprUnary && c.op == kOpNeg && ir.exprs[size_t(c.a)].kind == kExprNumber)
                return -ir.exprs[size_t(c.a)].number;
            cg_error(g, c.line, c.column, "An IN list must hold numeric constants.");
            return lang_missing();
        };
        for (int32_t i = 0; i < x.n_args; i++) {
            int32_t ae = ir.args[size_t(x.first_arg + i)];
            const ExprNode &c = ir.exprs[size_t(ae)];
            double lo, hi;
            // Every item becomes a pair of bounds, a single value being a range of itself: (1,
            // 3:5) is stored as 1, 1, 3, 5 with a count of 2. The count is in items, not in stored
            // numbers.
            if (c.kind == kExprRange) { lo = num_of(c.a); hi = num_of(c.b); }
            else lo = hi = num_of(ae);
            g.code->in_values.push_back(lo);
            g.code->in_values.push_back(hi);
        }
        emit(g, kBcIn, 0, d, a.reg, x.n_args, start);
        return zero_lanes_result(g, d, pat);
    }
    case kExprCall:
        return cg_call(g, e, hint);
    case kExprBinary: {
        // A chain written flat, however long: its first operand, then each operator with its
        // right operand, left to right as written.
        std::vector<int32_t> spine;
        const int32_t first = host_ir_left_spine(ir, e, &spine);
        std::vector<uint64_t> below(size_t(g.A->nwords), 0);
        // `below` grows by each right operand as the loop reaches it, so every node finds the
        // union of its variables ready.
        patterns_expr_bits(*g.A, first, below);
        ConcatChain chain;
        // The chain's first links may be constants alone: their value is the first operand.
        size_t k = spine.size();
        while (k > 0 && is_folded(g, spine[k - 1])) k--;
        // For 2 * 3 * x the spine is the whole product, then 2 * 3. The inner node is folded, so k
        // drops from 2 to 1, the chain starts with the constant 6, and just the multiplication by
        // x is emitted. The skipped operands are constants and add nothing to `below`.
        Opnd acc = k < spine.size() ? Opnd{false, const_cell(g, g.fold->value[size_t(spine[k])]), 0} : cg_expr(g, first, -1);
        while (k-- > 0) {
            const int32_t b = ir.exprs[size_t(spine[k])].b;
            Opnd r = cg_expr(g, b, -1);
            patterns_expr_bits(*g.A, b, below);
            // Only the outermost node, k == 0, gets the hint. In x = a + b + x, writing a + b into
            // x would make the second addition read the wrong x.
            acc = cg_binary(g, spine[k], acc, r, k == 0 ? hint : -1, below, &chain);
        }
        // By now every operand has its own character space, so the shared place lies beyond all of
        // them and building the result cannot overwrite an operand.
        chain.place(g);
        return acc;
    }
    default:
        cg_error(g, x.line, x.column, "The expression cannot be compiled.");
        return Opnd{false, const_cell(g, lang_missing()), 0};
    }
}

// Binary node e applied to its operands a and b, already evaluated; below: the variables
// of its operands.
static Opnd cg_binary(Cg &g, int32_t e, Opnd a, Opnd b, int32_t hint, const std::vector<uint64_t> &below,
                      ConcatChain *chain) {
    LangProgram *p = g.p;
    const ExprNode &x = p->ir.exprs[size_t(e)];
    if (x.op == kOpConcat) {
        if (!a.chr || !b.chr) {
            cg_error(g, x.line, x.column, "Concatenation requires character values.");
            return Opnd{true, new_creg(g, 1), 0};
        }
        // The result's length is the sum of both lengths up to kVarMaxLength; beyond that the
        // register does not grow.
        int32_t len = std::min<int32_t>(kVarMaxLength,
                                        g.code->cregs[size_t(a.reg)].length + g.code->cregs[size_t(b.reg)].length);
        int32_t d = chain->link(g, a.reg, len);
        emit(g, kBcCCat, 0, d, a.reg, b.reg, -1);
        return Opnd{true, d, 0};
    }
    int32_t pat = node_pattern(g, e, &below);
    bool cmp = x.op >= kOpEq && x.op <= kOpGe;
    // The one operation allowed on characters here is a comparison of two of them, and its numeric
    // result has no lanes.
    if (a.chr || b.chr) {
        if (!(a.chr && b.chr && cmp)) {
            cg_error(g, x.line, x.column, "Character and numeric values are mixed in one operation.");
            return Opnd{false, const_cell(g, lang_missing()), 0};
        }
        int32_t d = dest(g, hint, 0);
        emit(g, kBcCCmp, x.op, d, a.reg, b.reg, -1);
        return Opnd{false, d, 0};
    }
    // Both operands are already evaluated, so d may be the cell of one of them: x = x + 1 adds in
    // place. The instructions must therefore cope with a destination that is also a source.
    int32_t d = dest(g, hint, pat);
    if (cmp || x.op == kOpAnd || x.op == kOpOr) {
        // Used as values, AND and OR evaluate both sides; skipping the right operand happens only
        // in cg_cond.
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
    // An exponent without lanes is constant as far as derivatives go and takes the operation for
    // that case; otherwise the exponent's own derivatives enter too.
    case kOpPow: vop = kBcPow; jop = (b.pat == 0) ? kJPowC : kJPow; break;
    case kOpMin: vop = kBcOpMin; jop = kJOpMin; break;
    case kOpMax: vop = kBcOpMax; jop = kJOpMax; break;
    default:
        cg_error(g, x.line, x.column, "The operator is not supported.");
        return Opnd{false, const_cell(g, lang_missing()), 0};
    }
    if (J) emit(g, jop, 0, d, a.reg, b.reg, jet_op(g, pat, a.pat, b.pat));
    else emit(g, vop, 0, d, a.reg, b.reg, -1);
    return Opnd{false, d, J ? pat : 0};
}

// Stores an evaluated operand into a numeric symbol's slot (value and lanes).
static void store_num(Cg &g, int32_t cell, int32_t pat, const Opnd &v) {
    if (jet_mode(g, pat)) {
        // The result was computed in place with the right layout. If the pattern differs, the move
        // is still needed to spread the lanes: those of u1 alone must find their positions among
        // those of u1 and u2.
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
            cg_error(g, line, column, "The array element cannot be assigned.");
            return;
        }
        int32_t pat = it->second.elems.empty() ? 0 : p->syms[size_t(it->second.elems[0])].pattern;
        // The subscript is evaluated before the value, so its instructions and any notes they give
        // come first.
        int32_t sub = cg_num(g, ir.args[size_t(t.first_arg)]);
        Opnd v = cg_expr(g, value, -1);
        if (v.chr) { cg_error(g, line, column, "A character value is assigned to a numeric array."); return; }
        // The value is first brought into the array's own lane layout, because the store has no
        // lane map and copies the slot as it stands.
        int32_t slot = new_temp(g, pat);
        store_num(g, slot, pat, v);
        emit(g, kBcStore, uint16_t(jet_mode(g, pat) ? 1 : 0), slot, sub, g.array_ids[t.symbol], -1);
        return;
    }
    if (ts.type == 'c') {
        Opnd v = cg_expr(g, value, -1);
        if (!v.chr) { cg_error(g, line, column, "A numeric value is assigned to the character variable " + ir.symbols.entries[size_t(t.symbol)].name + "."); return; }
        emit(g, kBcCMov, 0, (*g.sym_creg)[size_t(t.symbol)], v.reg, -1, -1);
        return;
    }
    int32_t vpat = node_pattern(g, value);
    // Computing straight into the target is allowed in jet code only if both patterns are equal,
    // since an operation lays out its lanes by the pattern of its own node. Otherwise the result
    // goes to a temporary and store_num maps the lanes.
    int32_t hint = (!g.jets || vpat == ts.pattern) ? ts.cell : -1;
    // A bare symbol or constant is moved; anything computed lands in the target directly.
    const ExprNode &vx = ir.exprs[size_t(value)];
    if (vx.kind == kExprSymbol || vx.kind == kExprNumber || vx.kind == kExprArrayElem) hint = -1;
    Opnd v = cg_expr(g, value, hint);
    if (v.chr) { cg_error(g, line, column, "A character value is assigned to the numeric variable " + ir.symbols.entries[size_t(t.symbol)].name + "."); return; }
    store_num(g, ts.cell, ts.pattern, v);
}

static void patch(Cg &g, int32_t at, int32_t target) { g.code->instrs[size_t(at)].c = target; }
static int32_t here(Cg &g) { return int32_t(g.code->instrs.size()); }

static void cg_block(Cg &g, int32_t s);

// The code from here on belongs to statement at (-1: none).
static void line_mark(Cg &g, int32_t at) {
    if (at < 0) return;
    const StmtNode &st = g.p->ir.stmts[size_t(at)];
    std::vector<LangLineMark> &marks = g.code->lines;
    // Two marks at one instruction would be ambiguous, so the later replaces the earlier. A
    // statement that emits nothing thus leaves no mark.
    if (!marks.empty() && marks.back().instr == here(g)) marks.pop_back();
    int32_t line = st.line, column = st.column;
    if (at >= g.p->ir.generated_stmts_from) generated_place(g.p, &line, &column);
    marks.push_back(LangLineMark{here(g), line, column});
}

static void cg_stmt_code(Cg &g, int32_t at);

static void cg_stmt(Cg &g, int32_t at) {
    const int32_t outer = g.cur_stmt;
    g.cur_stmt = at;
    line_mark(g, at);
    cg_stmt_code(g, at);
    g.cur_stmt = outer;
    // Code emitted after a nested statement, such as the jump back of a loop, belongs to the
    // enclosing statement again.
    line_mark(g, outer);
}

static void cg_stmt_code(Cg &g, int32_t at) {
    LangProgram *p = g.p;
    const ProgramIR &ir = p->ir;
    const StmtNode &st = ir.stmts[size_t(at)];
    switch (st.kind) {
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
        cg_cond(g, st.value, false, &jf);
        cg_block(g, st.body);
        if (st.else_body >= 0) {
            // This jump must be emitted before the false jumps are patched: they have to land
            // behind it, on the first instruction of the ELSE part.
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
        g.loops.push_back(Cg::Loop());
        std::vector<int32_t> end_fix;
        int32_t idx_cell = -1, idx_pat = 0;
        if (st.target >= 0) {
            const ExprNode &t = ir.exprs[size_t(st.target)];
            idx_cell = p->syms[size_t(t.symbol)].cell;
            idx_pat = p->syms[size_t(t.symbol)].pattern;
        }
        // The index-free form has one test before the body and one after it. CONTINUE goes to the
        // UNTIL test and not to the top, so that test is not bypassed.
        if (st.do_spec < 0) {
            // DO WHILE / DO UNTIL without an index.
            int32_t top = here(g);
            if (st.value >= 0) cg_cond(g, st.value, false, &end_fix);
            cg_block(g, st.body);
            int32_t cont = here(g);
            if (st.until >= 0) cg_cond(g, st.until, true, &end_fix);
            emit(g, kBcJmp, 1, -1, -1, -1, top);
            for (int32_t f : g.loops.back().continue_fix) patch(g, f, cont);
        } else {
            // The body is compiled anew for each item of the list: do i = 1, 5 to 9 holds it
            // twice, first run once and then as a loop.
            for (int32_t ds = st.do_spec; ds >= 0; ds = ir.do_specs[size_t(ds)].next) {
                const DoSpec &spec = ir.do_specs[size_t(ds)];
                // Each copy of the body has its own continuation point. Jumps of the previous copy
                // are already patched and must not be redirected to this one.
                g.loops.back().continue_fix.clear();
                // index = start
                cg_assign_expr(g, st.target, spec.start, st.line, st.column);
                int32_t to = -1, by = -1;
                if (spec.to >= 0) {
                    // The limit is evaluated once, before the first pass, and copied to a cell of
                    // its own. cg_num may return a variable's cell, and the body could then change
                    // the limit while the loop runs; the step is copied for the same reason.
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
                // The test stands before the body, so a range that is already exhausted runs it
                // zero times. It reads the step as well as the index and the limit.
                if (to >= 0) jt = emit(g, kBcDoTest, 0, by, idx_cell, to, -1);
                if (st.value >= 0) cg_cond(g, st.value, false, &end_fix);
                cg_block(g, st.body);
                int32_t cont = here(g);
                // UNTIL is tested before the index advances, so leaving here keeps the index of
                // the pass just done, whereas do i = 1 to 3 run to its limit leaves i at 4.
                if (st.until >= 0) cg_cond(g, st.until, true, &end_fix);
                if (to >= 0) {
                    // index = index + by, keeping the index's derivative lanes consistent.
                    if (jet_mode(g, idx_pat)) emit(g, kJAdd, 0, idx_cell, idx_cell, by, jet_op(g, idx_pat, idx_pat, 0));
                    else emit(g, kBcAdd, 0, idx_cell, idx_cell, by, -1);
                    emit(g, kBcJmp, 1, -1, -1, -1, top);
                }
                // An exhausted range continues with the next item of the list, whose code starts
                // here; WHILE, UNTIL and LEAVE jump to the end of the whole statement instead.
                int32_t after = here(g);
                for (int32_t f : g.loops.back().continue_fix) patch(g, f, cont);
                // A single value runs the body once; WHILE/UNTIL leave the whole DO.
                if (jt >= 0) patch(g, jt, after);
            }
        }
        int32_t end = here(g);
        for (int32_t f : end_fix) patch(g, f, end);
        for (int32_t f : g.loops.back().leave_fix) patch(g, f, end);
        // The entry is removed only after its jumps are patched; a later LEAVE then belongs to the
        // enclosing loop.
        g.loops.pop_back();
        break;
    }
    case kStmtSelect: {
        std::vector<int32_t> end_fix;
        Opnd sel{false, -1, 0};
        if (st.value >= 0) {
            bool save = g.jets;
            g.jets = false;
            // The selector is evaluated once, ahead of the WHEN parts, and each comparison reads
            // the same register.
            sel = cg_expr(g, st.value, -1);
            g.jets = save;
        }
        for (int32_t w = st.body; w >= 0; w = ir.stmts[size_t(w)].next) {
            const StmtNode &wn = ir.stmts[size_t(w)];
            if (wn.kind != kStmtWhen) continue;
            // Each listed value that matches jumps to the same body, so the values of one WHEN act
            // as alternatives.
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
                        cg_error(g, wn.line, wn.column, "A WHEN value and the SELECT value differ in type.");
                        continue;
                    }
                    emit(g, sel.chr ? kBcCCmp : kBcCmp, kOpEq, c, sel.reg, v.reg, -1);
                } else {
                    // Without a selector each WHEN argument is a condition of its own, and its
                    // true jumps join the same list.
                    cg_cond(g, ae, true, &hit_fix);
                    continue;
                }
                hit_fix.push_back(emit(g, kBcJf, 1, -1, c, -1, -1));
            }
            // Reached when none of the values matched; it skips this body and goes on to the next
            // WHEN or, after the last, to the alternative part.
            int32_t next_when = emit(g, kBcJmp, 0, -1, -1, -1, -1);
            for (int32_t f : hit_fix) patch(g, f, here(g));
            cg_block(g, wn.body);
            // Leaving after the body means that the first WHEN that matches is the only one to
            // run.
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
        // Loops are kept as a stack and the innermost one receives the jump. A plain DO group adds
        // no entry, so LEAVE inside one refers to the loop around it.
        if (g.loops.empty()) {
            cg_error(g, st.line, st.column, st.kind == kStmtLeave ? "LEAVE is not inside a DO loop." : "CONTINUE is not inside a DO loop.");
            break;
        }
        (st.kind == kStmtLeave ? g.loops.back().leave_fix : g.loops.back().continue_fix)
            .push_back(emit(g, kBcJmp, 0, -1, -1, -1, -1));
        break;
    case kStmtStop:
        emit(g, kBcStop, 0, -1, -1, -1, -1);
        break;
    case kStmtAbort:
        // Field a is -1 when no value was written, which cannot be mistaken for a frame index.
        emit(g, kBcAbort, 0, -1, st.value >= 0 ? cg_num(g, st.value) : -1, -1, -1);
        break;
    case kStmtFile:
        emit(g, kBcFile, st.file_target, -1, -1, -1, -1);
        break;
    case kStmtPut: {
        // The items of one PUT lie next to each other in `puts`, and the instruction holds their
        // start and count.
        int32_t start = int32_t(g.code->puts.size());
        for (int32_t k = 0; k < st.n_items; k++) {
            const IrItem &it = ir.items[size_t(st.first_item + k)];
            LangPutItem pi{it.kind, 0, -1, it.symbol};
            if (it.kind == kItemPutExpr || it.kind == kItemPutNamed || it.kind == kItemPutText) {
                int32_t e = it.expr;
                // A named variable without an expression is read directly from its own register,
                // so nothing is emitted for it.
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
            // The item is added after its expression's code has been emitted, so the registers it
            // names are filled before the PUT runs.
            g.code->puts.push_back(pi);
        }
        emit(g, kBcPut, 0, -1, start, int32_t(g.code->puts.size()) - start, -1);
        break;
    }
    default:
        cg_error(g, st.line, st.column, "The statement cannot be compiled.");
        break;
    }
}

static void cg_block(Cg &g, int32_t s) {
    for (; s >= 0; s = g.p->ir.stmts[size_t(s)].next) {
        // Checked before each statement, since nested lists multiply the work: a DO of three items
        // inside another of three compiles its inner body nine times.
        host_lang_stop_if_interrupted();
        cg_stmt(g, s);
    }
}

void code_program(Cg &g) {
    LangProgram *p = g.p;
    // The main program starts at instruction 0, so nothing may be emitted before it.
    g.code->entry = 0;
    cg_block(g, p->ir.first_stmt);
    emit(g, kBcEnd, 0, -1, -1, -1, -1);
    for (int grp = 0; grp < kHiddenGroupCount; grp++) {
        // Each hidden group is a separate entry point. Its start is recorded before any of its
        // code, and a group without expressions consists of its end instruction alone.
        g.code->hidden_start[grp] = here(g);
        // The hidden expressions were written in statements of their own (MODEL, PREDICT, ...).
        g.code->lines.push_back(LangLineMark{here(g), 0, 0});
        for (size_t s = 0; s < p->syms.size(); s++) {
            const LangSymInfo &si = p->syms[s];
            // Hidden groups are numbered from 1 in the symbols, with 0 left outside them all,
            // while hidden_start counts from 0.
            if (si.hidden != grp + 1) continue;
            if (si.type == 'c') {
                Opnd v = cg_expr(g, si.hidden_expr, -1);
                if (v.chr) emit(g, kBcCMov, 0, (*g.sym_creg)[s], v.reg, -1, -1);
            } else {
                int32_t vpat = node_pattern(g, si.hidden_expr);
                // The same rule as for an assignment: the result is computed in the symbol's cell
                // only if its lanes have that layout, and is otherwise moved there with a lane
                // map.
                Opnd v = cg_expr(g, si.hidden_expr, (!g.jets || vpat == si.pattern) ? si.cell : -1);
                if (!v.chr) store_num(g, si.cell, si.pattern, v);
            }
        }
        // Without its own end instruction a group would run on into the code of the next.
        emit(g, kBcEnd, 0, -1, -1, -1, -1);
    }
}
