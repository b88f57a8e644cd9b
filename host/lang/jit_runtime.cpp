// The routines native code calls for the instructions it does not inline: each follows the
// executor's case for its instruction step by step (same checks in the same order, the
// executor's jet rules and function table), so every lane, note and failure is the same.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/lang/bytecode.h"
#include "host/lang/exec_internal.h"
#include "host/lang/functions.h"
#include "host/lang/native_boundary.h"
#include "host/lang/missing_values.h"

// Carries out single instructions for native code: a routine given pc finds the instruction in the
// context's code, reads its operands from the frame F and leaves its result there. A jet lies in
// the frame as its value followed by its derivative lanes. The jet routines bring operand lanes
// into the result's layout with jet_arg, compute where no operand is overwritten too early, and
// finish in jet_store, which turns the lanes missing whenever the value is. The scratch vectors
// belong to the instance and are reused by each instruction, so nothing in them outlives a call.
static inline const LangProgram *xp(const JitCtx *x) { return x->in->prog; }
static inline int xk(const JitCtx *x) { return x->in->prog->order; }
// Each vector takes max_lanes + 1 doubles: with max_lanes 5, kScratchOut (2) starts at double 12.
static inline double *xs(const JitCtx *x, int k) { return x->scratch + size_t(k) * size_t(x->in->prog->max_lanes + 1); }

static inline double note(JitCtx *x, int32_t pc, int kind) {
    host_lang_note(x->in, x->code, pc, kind);
    return lang_missing();
}

void jrt_note(JitCtx *x, int32_t pc, int32_t kind) { host_lang_note(x->in, x->code, pc, kind); }

// Meant for a status other than kFnOk; whatever is neither overflow nor a division by zero counts
// as a domain error.
static int status_note(int st) { return st == kFnOverflow ? kNoteOverflow : (st == kFnDivZero ? kNoteDivZero : kNoteDomain); }

// Checks derivatives 1 to K only; f[0], the value, is left to the caller.
static bool lanes_finite(const double *f, int K) {
    for (int k = 1; k <= K; k++)
        if (!std::isfinite(f[k])) return false;
    return true;
}

static inline double arith_result(JitCtx *x, int32_t pc, double v) {
    if (std::isfinite(v)) return v;
    return note(x, pc, lang_is_missing(v) ? kNoteDomain : kNoteOverflow);
}

static inline void fill(double *g, double v, int32_t n) { std::fill(g, g + n, v); }

// Gives an operand's lanes in the result's layout. With kMapSame the pointer leads into the frame
// itself, so writing the result there changes the operand. Otherwise source lane t goes to lane
// mp[t]: lanes (5, 7) with map (0, 2) and three result lanes become (5, 0, 7). Two operands in use
// together need separate buffers, hence kScratchA and kScratchB.
static inline const double *jet_arg(JitCtx *x, int32_t cell, int32_t map, int32_t src_lanes, int32_t lanes, double *buf) {
    if (map == kMapSame) return x->F + cell + 1;
    // The zero vector is shared by all operands without lanes, so it must only be read.
    if (map == kMapNone) return xs(x, kScratchZero);
    fill(buf, 0.0, lanes);
    const int32_t *mp = x->code->maps.data() + map;
    const double *src = x->F + cell + 1;
    for (int32_t t = 0; t < src_lanes; t++) buf[mp[t]] = src[t];
    return buf;
}

// Where the result cell is also an operand's, the lanes are built in scratch, since the chain and
// product rules may still need operand lanes after writing the first results; jet_store then
// copies them over.
static inline double *jet_out(JitCtx *x, const LangInstr &I) { return (I.d != I.a && I.d != I.b) ? x->F + I.d + 1 : xs(x, kScratchOut); }

// With a missing v, g is not read, so callers may pass a g they never filled.
static inline void jet_store(JitCtx *x, int32_t d, double v, const LangJetOp &j, const double *g) {
    double *out = x->F + d;
    out[0] = v;
    if (lang_is_missing(v)) fill(out + 1, lang_missing(), j.lanes);
    else if (g != out + 1) std::memmove(out + 1, g, sizeof(double) * size_t(j.lanes));
}

static inline bool elem_index(const LangArray &a, double sub, int32_t *idx) {
    if (lang_is_missing(sub)) return false;
    double k = std::floor(sub) - a.lo;
    // Subscripts are floored before the test: with lo 1 and n 3, 3.9 gives index 2 and 0.5 gives
    // -1, which is refused. The test comes before the cast so that the conversion to int32_t is
    // only made for a value within the array.
    if (!(k >= 0 && k < a.n)) return false;
    *idx = int32_t(k);
    return true;
}

// ---------------------------------------------------------------------------
double jrt_arith_failed(JitCtx *x, int32_t pc, double a, double b) {
    return note(x, pc, (lang_is_missing(a) || lang_is_missing(b)) ? kNoteMissingOperand : kNoteOverflow);
}

// A nonzero fn takes the maximum, zero the minimum. Two missing operands give missing without a
// note; a single one is left to the function. Order 0 asks for no derivatives.
double jrt_fold(int32_t fn, double a, double b) {
    double f[10];
    if (lang_is_missing(a) && lang_is_missing(b)) return lang_missing();
    (fn ? host_lang_max : host_lang_min)(a, b, 0, f);
    return f[0];
}

double jrt_opminmax(int32_t is_min, double a, double b) {
    int c = lang_compare(a, b);
    // On a tie the minimum returns a and the maximum b; kJOpMin and kJOpMax choose the same side.
    return (is_min != 0) == (c <= 0) ? a : b;
}

int32_t jrt_cmp_missing(int32_t op, double a, double b) {
    static const uint8_t mask[6] = {0x2, 0x5, 0x1, 0x3, 0x4, 0x6};   // eq ne lt le gt ge: bit c+1
    // Relies on lang_compare returning exactly -1, 0 or 1 and on the operation codes following
    // kOpEq in the table's order. An le with equal operands tests bit 1 of 0x3 and gives 1.
    return (mask[op - kOpEq] >> (lang_compare(a, b) + 1)) & 1;
}

double jrt_in(JitCtx *x, int32_t pc) {
    const LangInstr &I = x->code->instrs[size_t(pc)];
    double a = x->F[I.a];
    const double *v = x->code->in_values.data() + I.c;
    bool hit = false;
    // The list is I.b pairs of inclusive bounds, so a pair with equal ends matches one value, and
    // an empty list gives 0.
    for (int32_t k = 0; k < I.b && !hit; k++) hit = lang_compare(a, v[2 * k]) >= 0 && lang_compare(a, v[2 * k + 1]) <= 0;
    return hit ? 1.0 : 0.0;
}

// The frame cell of the element an array instruction addresses and the bytes its slot
// holds; false for a subscript out of range.
static bool element_slot(JitCtx *x, const LangInstr &I, int32_t *cell, size_t *bytes) {
    // The elements table names a cell for each element, so an array need not lie together in the
    // frame. A nonzero I.fn moves the lanes too: with 3 lanes, 4 doubles instead of 1.
    const LangArray &a = x->code->arrays[size_t(I.b)];
    int32_t k;
    if (!elem_index(a, x->F[I.a], &k)) return false;
    *cell = x->code->elements[size_t(a.first + k)];
    *bytes = sizeof(double) * size_t(1 + (I.fn ? a.lanes : 0));
    return true;
}

int32_t jrt_load(JitCtx *x, int32_t pc) {
    const LangInstr &I = x->code->instrs[size_t(pc)];
    int32_t cell;
    size_t bytes;
    if (!element_slot(x, I, &cell, &bytes)) return jrt_fail(x, pc, kFailSubscript);
    std::memcpy(x->F + I.d, x->F + cell, bytes);
    return 0;
}

int32_t jrt_store(JitCtx *x, int32_t pc) {
    const LangInstr &I = x->code->instrs[size_t(pc)];
    int32_t cell;
    size_t bytes;
    if (!element_slot(x, I, &cell, &bytes)) return jrt_fail(x, pc, kFailSubscript);
    // In a store I.d is the source cell, not the result.
    std::memcpy(x->F + cell, x->F + I.d, bytes);
    return 0;
}

int32_t jrt_dotest(JitCtx *x, int32_t pc) {
    const LangInstr &I = x->code->instrs[size_t(pc)];
    double i = x->F[I.a], to = x->F[I.b], by = x->F[I.d];
    // Tested before the zero step: a missing bound ends the loop quietly even when by is 0, which
    // otherwise fails the run.
    if (lang_is_missing(i) || lang_is_missing(to) || lang_is_missing(by)) return 1;
    if (by == 0) return jrt_fail(x, pc, kFailDoByZero);
    // With to 3 and by 1, i = 3 goes on and i = 4 leaves; a negative step turns the comparison
    // round.
    return ((by > 0 && i > to) || (by < 0 && i < to)) ? 1 : 0;
}

int32_t jrt_fail(JitCtx *x, int32_t pc, int32_t reason) { return host_lang_exec_fail(x->in, x->code, pc, reason); }

// ---------------------------------------------------------------------------
void jrt_jmov(JitCtx *x, int32_t pc) {
    const LangInstr &I = x->code->instrs[size_t(pc)];
    const LangJetOp &j = x->code->jops[size_t(I.c)];
    double *F = x->F;
    double v = F[I.a];
    // A source without lanes is a constant, so its derivatives are zero, or missing along with its
    // value.
    if (j.a_map == kMapNone) {
        F[I.d] = v;
        fill(F + I.d + 1, lang_is_missing(v) ? lang_missing() : 0.0, j.lanes);
        return;
    }
    const double *u = jet_arg(x, I.a, j.a_map, j.a_lanes, j.lanes, xs(x, kScratchA));
    // Equal pointers mean the lanes already stand in the result's place, and only the value is
    // written.
    if (u != F + I.d + 1) jet_store(x, I.d, v, j, u);
    else F[I.d] = v;
}

void jrt_jneg(JitCtx *x, int32_t pc) {
    const LangInstr &I = x->code->instrs[size_t(pc)];
    const LangJetOp &j = x->code->jops[size_t(I.c)];
    double *F = x->F;
    double a = F[I.a];
    const double *u = jet_arg(x, I.a, j.a_map, j.a_lanes, j.lanes, xs(x, kScratchA));
    double *g = F + I.d + 1;
    lanes_neg(g, u, j.lanes);
    // The lanes were negated before the missing test; for a missing operand jet_store overwrites
    // them.
    jet_store(x, I.d, lang_is_missing(a) ? note(x, pc, kNoteMissingOperand) : -a, j, g);
}

// Sums and products past the usual case (operands in other layouts, a product of two jets,
// a missing operand or a result that is not a finite number).
void jrt_jarith(JitCtx *x, int32_t pc) {
    const LangInstr &I = x->code->instrs[size_t(pc)];
    const LangJetOp &j = x->code->jops[size_t(I.c)];
    double *F = x->F;
    double a = F[I.a], b = F[I.b], v;
    double *g = F + I.d + 1;
    if (lang_is_missing(a) || lang_is_missing(b)) {
        jet_store(x, I.d, note(x, pc, kNoteMissingOperand), j, g);
        return;
    }
    const double *u = jet_arg(x, I.a, j.a_map, j.a_lanes, j.lanes, xs(x, kScratchA));
    const double *w = jet_arg(x, I.b, j.b_map, j.b_lanes, j.lanes, xs(x, kScratchB));
    if (I.op == kJAdd) {
        v = arith_result(x, pc, a + b);
        lanes_add(g, u, w, j.lanes);
    } else if (I.op == kJSub) {
        v = arith_result(x, pc, a - b);
        lanes_sub(g, u, w, j.lanes);
    } else {
        v = arith_result(x, pc, a * b);
        // A factor without lanes is a constant that scales the other's lanes: a = 3 with w = (2,
        // 5) gives (6, 15). If neither has lanes, w is the zero vector.
        if (j.a_map == kMapNone) lanes_scale_left(g, a, w, j.lanes);
        else if (j.b_map == kMapNone) lanes_scale_left(g, b, u, j.lanes);
        else {
            // Unlike the lane-by-lane rules above, the product rule combines different lanes of
            // both operands, so it must not write over them.
            g = jet_out(x, I);
            jet_mul(xk(x), xp(x)->patterns[size_t(j.pat)], a, b, u, w, g, jet_rule_zeros(j, false));
        }
    }
    jet_store(x, I.d, v, j, g);
}

void jrt_jbinary(JitCtx *x, int32_t pc) {
    const LangInstr &I = x->code->instrs[size_t(pc)];
    const LangJetOp &j = x->code->jops[size_t(I.c)];
    const LangPattern &P = xp(x)->patterns[size_t(j.pat)];
    double *F = x->F;
    const int K = xk(x);
    double *g = jet_out(x, I);
    double a = F[I.a], b = F[I.b], f[10];
    int st = kFnOk;
    // A fold goes on with one missing operand, and kJOpMin and kJOpMax order missing values like
    // others and copy the chosen jet whole; the remaining operations note a missing operand.
    if (I.op == kJFold) {
        if (lang_is_missing(a) && lang_is_missing(b)) return jet_store(x, I.d, lang_missing(), j, g);
    } else if (I.op == kJOpMin || I.op == kJOpMax) {
        int c = lang_compare(a, b);
        bool take_a = (I.op == kJOpMin) == (c <= 0);
        const double *u = take_a ? jet_arg(x, I.a, j.a_map, j.a_lanes, j.lanes, xs(x, kScratchA))
                                 : jet_arg(x, I.b, j.b_map, j.b_lanes, j.lanes, xs(x, kScratchB));
        return jet_store(x, I.d, take_a ? a : b, j, u);
    } else if (lang_is_missing(a) || lang_is_missing(b)) {
        return jet_store(x, I.d, note(x, pc, kNoteMissingOperand), j, g);
    }
    switch (I.op) {
    case kJDiv: st = host_lang_div(a, b, K, f); break;
    case kJPow: st = host_lang_pow(a, b, K, f); break;
    case kJPowC: st = host_lang_pow_const(a, b, K, f); break;
    case kJFold: st = (I.fn ? host_lang_max : host_lang_min)(a, b, K, f); break;
    default: st = host_lang_function_at(I.fn)->binary(a, b, K, f); break;
    }
    if (st) return jet_store(x, I.d, note(x, pc, status_note(st)), j, g);
    double v = f[0];
    const int zeros = jet_rule_zeros(j, I.op == kJDiv);
    // The constant exponent has no derivatives, so f already holds those of one argument in order
    // and goes to jet_chain1 as it is.
    if (I.op == kJPowC) {
        const double *u = jet_arg(x, I.a, j.a_map, j.a_lanes, j.lanes, xs(x, kScratchA));
        jet_chain1(K, P, f, u, g, zeros);
    } else if (j.b_map == kMapNone) {
        // f holds the value, then the partials by order: a, b; aa, ab, bb; aaa to bbb. Entries 1,
        // 3 and 6 are those in a alone, and 2, 5 and 9 below those in b alone.
        double f1[4] = {f[0], f[1], f[3], f[6]};
        const double *u = jet_arg(x, I.a, j.a_map, j.a_lanes, j.lanes, xs(x, kScratchA));
        if (!lanes_finite(f1, K)) { note(x, pc, kNoteDomain); fill(g, lang_missing(), j.lanes); }
        else jet_chain1(K, P, f1, u, g, zeros);
    } else if (j.a_map == kMapNone) {
        double f1[4] = {f[0], f[2], f[5], f[9]};
        const double *w = jet_arg(x, I.b, j.b_map, j.b_lanes, j.lanes, xs(x, kScratchB));
        if (!lanes_finite(f1, K)) { note(x, pc, kNoteDomain); fill(g, lang_missing(), j.lanes); }
        else jet_chain1(K, P, f1, w, g, zeros);
    } else {
        const double *u = jet_arg(x, I.a, j.a_map, j.a_lanes, j.lanes, xs(x, kScratchA));
        const double *w = jet_arg(x, I.b, j.b_map, j.b_lanes, j.lanes, xs(x, kScratchB));
        // Two arguments have 2, 3 and 4 partials of orders 1, 2 and 3; with the value that makes
        // 3, 6 or 10 entries.
        int np = K >= 3 ? 10 : (K == 2 ? 6 : 3);
        bool ok = true;
        for (int k = 1; k < np; k++) ok = ok && std::isfinite(f[k]);
        if (!ok) { note(x, pc, kNoteDomain); fill(g, lang_missing(), j.lanes); }
        else jet_chain2(K, P, f, u, w, g, zeros);
    }
    jet_store(x, I.d, v, j, g);
}

void jrt_jfn1(JitCtx *x, int32_t pc) {
    const LangInstr &I = x->code->instrs[size_t(pc)];
    const LangJetOp &j = x->code->jops[size_t(I.c)];
    double *F = x->F;
    double *g = jet_out(x, I);
    double a = F[I.a], f[4];
    if (lang_is_missing(a)) return jet_store(x, I.d, note(x, pc, kNoteMissingOperand), j, g);
    int st = host_lang_function_at(I.fn)->unary(a, xk(x), f);
    if (st) return jet_store(x, I.d, note(x, pc, status_note(st)), j, g);
    const double *u = jet_arg(x, I.a, j.a_map, j.a_lanes, j.lanes, xs(x, kScratchA));
    // A derivative that is not finite costs only the lanes: they become missing with a note, while
    // the value f[0] is still stored.
    if (!lanes_finite(f, xk(x))) { note(x, pc, kNoteDomain); fill(g, lang_missing(), j.lanes); }
    else jet_chain1(xk(x), xp(x)->patterns[size_t(j.pat)], f, u, g, jet_rule_zeros(j, false));
    jet_store(x, I.d, f[0], j, g);
}
