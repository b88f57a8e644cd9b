// What the compiler's stages share: walking the statement IR, the analysis record that
// carries types, arrays and derivative patterns from one stage to the next, and the state
// of the code generator. The stages are compile_types (symbol types and declarations),
// compile_patterns (derivative patterns from data flow), compile_requests (derivative and
// dependency requests), compile_code (bytecode) and compile_finalize (layout, both code
// streams, the initial frame). Only the compile_* files of host/lang include this header.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/lang/program.h"

// ---------------------------------------------------------------------------
// Walking the IR: f(s) for every statement of a block and of the blocks inside it;
// f(e) for every node of an expression, operands and arguments after the node.

template <class F>
void walk_stmts(const ProgramIR &ir, int32_t s, F &&f) {
    for (; s >= 0; s = ir.stmts[size_t(s)].next) {
        host_lang_stop_if_interrupted();
        const StmtNode &st = ir.stmts[size_t(s)];
        f(s);
        if (st.kind == kStmtIf || st.kind == kStmtDo || st.kind == kStmtDoIter || st.kind == kStmtSelect ||
            st.kind == kStmtWhen) {
            walk_stmts(ir, st.body, f);
            walk_stmts(ir, st.else_body, f);
        }
    }
}

template <class F>
void walk_expr(const ProgramIR &ir, int32_t e, F &&f) {
    if (e < 0) return;
    std::vector<int32_t> spine;
    e = host_ir_left_spine(ir, e, &spine);
    for (int32_t s : spine) f(s);
    const ExprNode &x = ir.exprs[size_t(e)];
    f(e);
    walk_expr(ir, x.a, f);
    walk_expr(ir, x.b, f);
    if (x.kind == kExprCall || x.kind == kExprArrayElem || x.kind == kExprIn)
        for (int32_t i = 0; i < x.n_args; i++) walk_expr(ir, ir.args[size_t(x.first_arg + i)], f);
    for (size_t k = spine.size(); k-- > 0;) walk_expr(ir, ir.exprs[size_t(spine[k])].b, f);
}

// ---------------------------------------------------------------------------
// The analysis of one program, made afresh by every stage that needs it.

// Element symbols of an array declaration, in order.
struct ArrayDecl {
    int32_t stmt;
    std::vector<int32_t> elems;
    int32_t lo = 1;
};

struct Analysis {
    LangProgram *p;
    // Types (compile_types).
    bool final_types = false;                     // every symbol gets a type (compile end)
    int32_t default_length = kLangDefaultCharLength;  // LENGTH DEFAULT=
    std::map<int32_t, ArrayDecl> arrays;          // by array symbol
    std::vector<uint8_t> assigned;                // per symbol: target of some assignment
    // Derivative patterns (compile_patterns); need2 and need3 are filled by the caller.
    std::set<std::array<int32_t, 2>> need2;       // variable pairs some result needs
    std::set<std::array<int32_t, 3>> need3;       // variable triples some result needs
    int nwords = 0;                               // 64-bit words of a variable bitset
    std::vector<std::vector<uint64_t>> sympat;    // per symbol bitset of variables
    std::vector<int32_t> node_pat;                // per expression: interned pattern, -1 unknown
    std::map<std::vector<int32_t>, int32_t> pattern_ids;
};

// compile_types: declarations (ARRAY, RETAIN, LENGTH), then types from assignments. Sizes
// `assigned` to the symbol table and fills `arrays`.
void types_analyse(Analysis &A);
// Whether expression e has a character value, by the types known so far.
bool types_is_char(Analysis &A, int32_t e);

// compile_patterns: the variables each numeric symbol depends on, to a fixed point over
// loops, jumps and retained values. Needs types_analyse first.
void patterns_analyse(Analysis &A);
// ORs into out the variables expression e depends on.
void patterns_expr_bits(Analysis &A, int32_t e, std::vector<uint64_t> &out);
// The pattern of a variable bitset in p->patterns, added when new; 0 without variables or
// without a derivative request.
int32_t patterns_intern(Analysis &A, const std::vector<uint64_t> &bits);
// compile_degree: each symbol's degree in the random effects (LangSymInfo.effect_degree),
// from the module's marks of the parameters. Needs types_analyse first.
void degree_analyse(Analysis &A);
// Derivative lanes of a pattern.
inline int32_t patterns_lanes(const LangProgram *p, int32_t pat) { return p->patterns[size_t(pat)].lanes; }
// Index of a multiset's lane in a pattern (positions ascending), or -1 when not stored.
int32_t patterns_lane(const LangPattern &P, int32_t order, const int32_t *pos);

// ---------------------------------------------------------------------------
// compile_code: one code stream over the frame layout that compile_finalize made.

// The values of the expressions made of constants alone, computed once by the compiler as
// the executor computes them at every run (fold_constants); the code of each is a constant.
struct ConstFold {
    std::vector<double> value;   // per expression node
    std::vector<uint8_t> folded; // nonzero where value holds the node's value
    // The folded nodes whose value the code takes as a constant: those an expression that is
    // not folded, or a statement, reads (a chain's inner nodes are not needed).
    std::vector<uint8_t> needed;
};
void fold_constants(const ProgramIR &ir, ConstFold *out);

struct Cg {
    LangProgram *p;
    Analysis *A;
    LangCode *code;
    bool jets;                                 // the derivative stream: fused jet operations
    int32_t temp_top;                          // next free frame index
    int32_t ctemp_top;                         // next free character byte
    std::unordered_map<uint64_t, int32_t> *consts;   // constant's bits -> frame index
    std::vector<int32_t> *sym_creg;            // per symbol: its character register
    std::vector<int32_t> *const_creg;          // per string expression node
    std::map<std::pair<int32_t, int32_t>, int32_t> map_ids;
    std::map<int32_t, int32_t> array_ids;      // array symbol -> LangCode.arrays index
    // Jumps to patch at the end of each open iterative DO.
    struct Loop {
        std::vector<int32_t> leave_fix, continue_fix;
    };
    std::vector<Loop> loops;
    int32_t cur_stmt = -1;                     // statement whose code is being emitted
    // The derivative stream's operand patterns, for the variants made from it.
    struct VariantSources *sources = nullptr;
    const ConstFold *fold = nullptr;
};

// Per jet op of the derivative stream the patterns of operands a and b (-1: no operand b);
// per kBcZeroLanes its pattern.
struct VariantSources {
    std::vector<int32_t> jop_src;              // two per entry of LangCode.jops
    std::vector<std::pair<int32_t, int32_t>> zero_pats;   // (instruction, pattern)
};

// The statements, then each hidden group's expressions, each group ended by kBcEnd.
void code_program(Cg &g);

// ---------------------------------------------------------------------------
// compile_variants: the code variants of the derivative stream (LangProgram.variants),
// made from the finished jet code, its sources and the initial frame.
void variants_build(LangProgram *p, Analysis &A, const VariantSources &g);
