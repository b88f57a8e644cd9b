// The executor: runs a compiled program's bytecode on one instance. No allocation, lock or
// name lookup happens here; domain errors give missing values and count a note.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/core/host_core.h"
#include "host/lang/bytecode.h"
#include "host/lang/exec_internal.h"
#include "host/lang/functions.h"
#include "host/lang/missing_values.h"
#include "host/lang/program.h"

// ---------------------------------------------------------------------------
// The executor's own lane loops, two lanes at a time like those it shares with native code's
// routines (exec_internal.h).
static inline void lanes_fill(double *g, double x, int32_t n) {
    LaneV2 xv = {x, x};
    int32_t t = 0;
    for (; t + 4 <= n; t += 4) {
        lv_store(g + t, xv);
        lv_store(g + t + 2, xv);
    }
    for (; t + 2 <= n; t += 2) lv_store(g + t, xv);
    if (t < n) g[t] = x;
}
// The cells cleared at the start of every run: a longer stretch, eight at a time.
static void cells_fill(double *g, double x, int32_t n) {
    LaneV2 xv = {x, x};
    int32_t t = 0;
    for (; t + 8 <= n; t += 8) {
        lv_store(g + t, xv);
        lv_store(g + t + 2, xv);
        lv_store(g + t + 4, xv);
        lv_store(g + t + 6, xv);
    }
    lanes_fill(g + t, x, n - t);
}
static inline void lanes_copy(double *g, const double *u, int32_t n) {
    int32_t t = 0;
    for (; t + 2 <= n; t += 2) lv_store(g + t, lv_load(u + t));
    if (t < n) g[t] = u[t];
}
// g = f1 u + f2 v
static inline void lanes_lin2(double *g, double f1, const double *u, double f2, const double *v, int32_t n) {
    LaneV2 f1v = {f1, f1}, f2v = {f2, f2};
    int32_t t = 0;
    for (; t + 2 <= n; t += 2) lv_store(g + t, f1v * lv_load(u + t) + f2v * lv_load(v + t));
    if (t < n) g[t] = f1 * u[t] + f2 * v[t];
}
// g = u b + a v
static inline void lanes_leibniz1(double *g, const double *u, double b, double a, const double *v, int32_t n) {
    LaneV2 av = {a, a}, bv = {b, b};
    int32_t t = 0;
    for (; t + 2 <= n; t += 2) lv_store(g + t, lv_load(u + t) * bv + av * lv_load(v + t));
    if (t < n) g[t] = u[t] * b + a * v[t];
}

// ---------------------------------------------------------------------------
// Jet rules on the lanes of one target pattern P: m first derivatives, then the stored
// second-order lanes (P.l2 gives their positions), then the third-order lanes (P.l3 gives
// their positions and the lanes of their pairs). Operands are in the same layout.
// Where an operand's map leaves zero lanes, each rule ends its lanes with + 0, so that a zero
// lane is +0 whatever the signs of its terms: native code leaves out the terms with such a
// lane, which can change only the sign of a zero, and so computes the same bits.
static void lanes_unsigned_zeros(double *g, const LangPattern &P, int K) {
    const int32_t n = int32_t(P.vars.size()) + (K >= 2 ? P.n2 : 0) + (K >= 3 ? P.n3 : 0);
    const LaneV2 zero = {0.0, 0.0};
    int32_t t = 0;
    for (; t + 2 <= n; t += 2) lv_store(g + t, lv_load(g + t) + zero);
    if (t < n) g[t] = g[t] + 0.0;
}

// g = f(u): Faa di Bruno to third order.
static void chain1_terms(int K, const LangPattern &P, const double *f, const double *u, double *g) {
    const int m = int(P.vars.size());
    lanes_scale_left(g, f[1], u, m);
    if (K < 2) return;
    const int32_t *l2 = P.l2.data();
    for (int q = 0, c = m; q < P.n2; q++, c++) {
        int i = l2[2 * q], j = l2[2 * q + 1];
        g[c] = f[1] * u[c] + f[2] * u[i] * u[j];
    }
    if (K < 3) return;
    const int32_t *l3 = P.l3.data();
    for (int q = 0, c = m + P.n2; q < P.n3; q++, c++) {
        const int32_t *e = l3 + 6 * q;
        int i = e[0], j = e[1], k = e[2];
        g[c] = f[1] * u[c] + f[2] * (u[e[3]] * u[k] + u[e[4]] * u[j] + u[e[5]] * u[i]) + f[3] * u[i] * u[j] * u[k];
    }
}

// g = f(u, v) with partials f = (value, fu, fv, fuu, fuv, fvv, fuuu, fuuv, fuvv, fvvv).
static void chain2_terms(int K, const LangPattern &P, const double *f, const double *u, const double *v, double *g) {
    const int m = int(P.vars.size());
    lanes_lin2(g, f[1], u, f[2], v, m);
    if (K < 2) return;
    const int32_t *l2 = P.l2.data();
    for (int q = 0, c = m; q < P.n2; q++, c++) {
        int i = l2[2 * q], j = l2[2 * q + 1];
        g[c] = f[1] * u[c] + f[2] * v[c] + f[3] * u[i] * u[j] + f[4] * (u[i] * v[j] + u[j] * v[i]) + f[5] * v[i] * v[j];
    }
    if (K < 3) return;
    const int32_t *l3 = P.l3.data();
    for (int q = 0, c = m + P.n2; q < P.n3; q++, c++) {
        const int32_t *e = l3 + 6 * q;
        int i = e[0], j = e[1], k = e[2];
        double uij = u[e[3]], uik = u[e[4]], ujk = u[e[5]], vij = v[e[3]], vik = v[e[4]], vjk = v[e[5]];
        g[c] = f[1] * u[c] + f[2] * v[c] + f[3] * (uij * u[k] + uik * u[j] + ujk * u[i]) +
               f[4] * (uij * v[k] + uik * v[j] + ujk * v[i] + vij * u[k] + vik * u[j] + vjk * u[i]) +
               f[5] * (vij * v[k] + vik * v[j] + vjk * v[i]) + f[6] * u[i] * u[j] * u[k] +
               f[7] * (u[i] * u[j] * v[k] + u[i] * u[k] * v[j] + u[j] * u[k] * v[i]) +
               f[8] * (u[i] * v[j] * v[k] + u[j] * v[i] * v[k] + u[k] * v[i] * v[j]) + f[9] * v[i] * v[j] * v[k];
    }
}

// g = a b by Leibniz.
static void mul_terms(int K, const LangPattern &P, double a, double b, const double *u, const double *v, double *g) {
    const int m = int(P.vars.size());
    lanes_leibniz1(g, u, b, a, v, m);
    if (K < 2) return;
    const int32_t *l2 = P.l2.data();
    for (int q = 0, c = m; q < P.n2; q++, c++) {
        int i = l2[2 * q], j = l2[2 * q + 1];
        g[c] = u[c] * b + u[i] * v[j] + u[j] * v[i] + a * v[c];
    }
    if (K < 3) return;
    const int32_t *l3 = P.l3.data();
    for (int q = 0, c = m + P.n2; q < P.n3; q++, c++) {
        const int32_t *e = l3 + 6 * q;
        int i = e[0], j = e[1], k = e[2];
        g[c] = u[c] * b + u[e[3]] * v[k] + u[e[4]] * v[j] + u[e[5]] * v[i] + u[i] * v[e[5]] + u[j] * v[e[4]] +
               u[k] * v[e[3]] + a * v[c];
    }
}

void jet_chain1(int K, const LangPattern &P, const double *f, const double *u, double *g, int zeros) {
    chain1_terms(K, P, f, u, g);
    if (zeros) lanes_unsigned_zeros(g, P, K);
}

void jet_chain2(int K, const LangPattern &P, const double *f, const double *u, const double *v, double *g, int zeros) {
    chain2_terms(K, P, f, u, v, g);
    if (zeros) lanes_unsigned_zeros(g, P, K);
}

void jet_mul(int K, const LangPattern &P, double a, double b, const double *u, const double *v, double *g, int zeros) {
    mul_terms(K, P, a, b, u, v, g);
    if (zeros) lanes_unsigned_zeros(g, P, K);
}

// ---------------------------------------------------------------------------

struct Run {
    LangInstance *in;
    const LangProgram *p;
    const LangCode *code;
    double *F;
    char *C;
    int K;
    double *sa, *sb, *so, *zero;
    long back_edges;
};

static inline bool truth(double x) { return !lang_is_missing(x) && x != 0; }

// Outcome of comparison op (kOpEq .. kOpGe) given a three-way result c: bit c+1 of its mask.
static const uint8_t kCmpMask[6] = {
    0x2,    // eq: c == 0
    0x5,    // ne: c != 0
    0x1,    // lt: c < 0
    0x3,    // le: c <= 0
    0x4,    // gt: c > 0
    0x6,    // ge: c >= 0
};
static inline bool cmp_holds(int op, int c) { return (kCmpMask[op - kOpEq] >> (c + 1)) & 1; }

// Whether a conditional jump on (a OP b) is taken: its truth equals the sense (d of the
// instruction). Two numbers compare directly; a missing operand goes by the missing order.
template <int OP> static inline bool cmp_jump(double a, double b, int32_t sense) {
    bool v;
    if (__builtin_expect(!lang_is_missing(a) && !lang_is_missing(b), 1)) {
        if constexpr (OP == kOpEq) v = a == b;
        else if constexpr (OP == kOpNe) v = a != b;
        else if constexpr (OP == kOpLt) v = a < b;
        else if constexpr (OP == kOpLe) v = a <= b;
        else if constexpr (OP == kOpGt) v = a > b;
        else v = a >= b;
    } else {
        v = cmp_holds(OP, lang_compare(a, b));
    }
    return v == (sense == 1);
}

// Three-way comparison as lang_compare gives it, without branches when neither is missing.
static inline int cmp3(double a, double b) {
    if (__builtin_expect(!lang_is_missing(a) && !lang_is_missing(b), 1)) return int(a > b) - int(a < b);
    return lang_compare(a, b);
}

static inline const double *jet_arg(Run &r, int32_t cell, int32_t map, int32_t src_lanes, int32_t lanes, double *buf) {
    if (map == kMapSame) return r.F + cell + 1;
    if (map == kMapNone) return r.zero;
    lanes_fill(buf, 0.0, lanes);
    const int32_t *mp = r.code->maps.data() + map;
    const double *src = r.F + cell + 1;
    for (int32_t t = 0; t < src_lanes; t++) buf[mp[t]] = src[t];
    return buf;
}

// Where a fused operation writes its lanes: straight into the target unless the target is
// also an operand (p = p*(1-r)), then into scratch first.
static inline double *jet_out(Run &r, const LangInstr &I) {
    return (I.d != I.a && I.d != I.b) ? r.F + I.d + 1 : r.so;
}

// Completes a fused result: the value and its lanes (missing lanes with a missing value).
static inline void jet_store(Run &r, int32_t d, double v, const LangJetOp &j, const double *g) {
    double *out = r.F + d;
    out[0] = v;
    if (lang_is_missing(v)) lanes_fill(out + 1, lang_missing(), j.lanes);
    else if (g != out + 1) lanes_copy(out + 1, g, j.lanes);
}

// A note of instruction I: the first of its kind also records its statement.
static inline double note(Run &r, const LangInstr &I, int kind) {
    if (r.in->notes[kind] != 0) [[likely]] r.in->notes[kind]++;
    else host_lang_note(r.in, r.code, int32_t(&I - r.code->instrs.data()), kind);
    return lang_missing();
}

// Missing or non-finite results of arithmetic become missing with a note.
static inline double arith_result(Run &r, const LangInstr &I, double v) {
    if (std::isfinite(v)) return v;
    return note(r, I, lang_is_missing(v) ? kNoteDomain : kNoteOverflow);
}

// Why an arithmetic result is not a finite number: a missing operand, else overflow.
static double arith_failed(Run &r, const LangInstr &I, double a, double b) {
    return note(r, I, (lang_is_missing(a) || lang_is_missing(b)) ? kNoteMissingOperand : kNoteOverflow);
}

static int status_note(int st) { return st == kFnOverflow ? kNoteOverflow : (st == kFnDivZero ? kNoteDivZero : kNoteDomain); }

static bool lanes_finite(const double *f, int K) {
    for (int k = 1; k <= K; k++)
        if (!std::isfinite(f[k])) return false;
    return true;
}

static void put_number(std::string &line, double v) {
    char buf[40];
    if (lang_is_missing(v)) {
        line += lang_missing_name(v);
        return;
    }
    int n = snprintf(buf, sizeof buf, "%.12g", v);
    line.append(buf, size_t(n));
}

static void put_flush(Run &r) {
    LangInstance *in = r.in;
    if (in->put_sink) in->put_sink(in->file_target, in->line.data(), in->line.size(), in->put_arg);
    else if (in->file_target == kFilePrint) host_listing_line(in->line.data(), in->line.size());
    else host_log_line(kLogPlain, in->line.c_str());
    in->line.clear();
}

static void do_put(Run &r, int32_t first, int32_t n) {
    std::string &line = r.in->line;
    line.clear();
    for (int32_t k = first; k < first + n; k++) {
        const LangPutItem &it = r.code->puts[size_t(k)];
        auto chars = [&](int32_t reg) {
            const LangCharReg &cr = r.code->cregs[size_t(reg)];
            int32_t len = cr.length;
            while (len > 0 && r.C[cr.offset + len - 1] == ' ') len--;
            line.append(r.C + cr.offset, size_t(len));
        };
        auto sep = [&]() {
            if (!line.empty() && line.back() != ' ') line += ' ';
        };
        switch (it.kind) {
        case kItemPutText:
            sep();
            if (it.reg >= 0) chars(it.reg);
            break;
        case kItemPutExpr:
            sep();
            if (it.reg >= 0) { if (it.is_char) chars(it.reg); else put_number(line, r.F[it.reg]); }
            break;
        case kItemPutNamed:
            sep();
            line += r.p->ir.symbols.entries[size_t(it.symbol)].name;
            line += '=';
            if (it.reg >= 0) { if (it.is_char) chars(it.reg); else put_number(line, r.F[it.reg]); }
            break;
        case kItemPutNewline:
            put_flush(r);
            break;
        case kItemPutColumn:
        case kItemPutSkip: {
            double v = it.reg >= 0 ? r.F[it.reg] : 1;
            if (lang_is_missing(v) || v < 0 || v > 32767) break;
            size_t col = size_t(v);
            if (it.kind == kItemPutColumn) { if (col > 0 && line.size() < col - 1) line.resize(col - 1, ' '); }
            else line.append(col, ' ');
            break;
        }
        default: break;
        }
    }
    put_flush(r);
}

static inline bool elem_index(const LangArray &a, double sub, int32_t *idx) {
    if (lang_is_missing(sub)) return false;
    double k = std::floor(sub) - a.lo;
    if (!(k >= 0 && k < a.n)) return false;
    *idx = int32_t(k);
    return true;
}

// Records why and where the run stops (pc is the failing instruction) and stops it.
static int fail(Run &r, int32_t pc, int reason) { return host_lang_exec_fail(r.in, r.code, pc, reason); }

LangLineMark host_lang_statement_of(const LangCode *code, int32_t pc) {
    const std::vector<LangLineMark> &marks = code->lines;
    auto it = std::upper_bound(marks.begin(), marks.end(), pc,
                               [](int32_t at, const LangLineMark &m) { return at < m.instr; });
    return it == marks.begin() ? LangLineMark{pc, 0, 0} : *(it - 1);
}

void host_lang_note(LangInstance *in, const LangCode *code, int32_t pc, int kind) {
    if (in->notes[kind]++ != 0) return;
    const LangLineMark at = host_lang_statement_of(code, pc);
    in->note_line[kind] = at.line;
    in->note_column[kind] = at.column;
    in->note_observation[kind] = in->observation ? *in->observation : -1;
}

int host_lang_exec_fail(LangInstance *in, const LangCode *code, int32_t pc, int reason) {
    const LangLineMark at = host_lang_statement_of(code, pc);
    in->last_error_line = at.line;
    in->last_error_column = at.column;
    in->last_error_reason = reason;
    t_fail_at = at;
    t_fail_reason = reason;
    return kRunFail;
}

// ---------------------------------------------------------------------------
// The steps of exec_group, one per instruction or family of instructions. Each is inlined
// into the dispatch loop, so an instruction costs no call; a step that can stop the run says
// so by its result, and the loop stops it. F is the loop's own copy of r.F.

// ---- values: arithmetic and functions

[[gnu::always_inline]] static inline void op_neg(Run &r, double *F, const LangInstr &I) {
    double a = F[I.a];
    F[I.d] = lang_is_missing(a) ? note(r, I, kNoteMissingOperand) : -a;
}

// Stored values are never infinite, so a missing operand or a failure always shows in the
// result: one test on it, and the reason is sorted out only then.
template <int OP>
[[gnu::always_inline]] static inline void op_arith(Run &r, double *F, const LangInstr &I) {
    double a = F[I.a], b = F[I.b], v;
    if constexpr (OP == kBcAdd) v = a + b;
    else if constexpr (OP == kBcSub) v = a - b;
    else v = a * b;
    F[I.d] = lang_not_finite(v) ? arith_failed(r, I, a, b) : v;
}

[[gnu::always_inline]] static inline void op_div(Run &r, double *F, const LangInstr &I) {
    double a = F[I.a], b = F[I.b];
    if (b == 0 && !lang_is_missing(a)) {
        F[I.d] = note(r, I, kNoteDivZero);
        return;
    }
    double v = a / b;
    F[I.d] = lang_not_finite(v) ? arith_failed(r, I, a, b) : v;
}

[[gnu::always_inline]] static inline void op_pow(Run &r, double *F, const LangInstr &I) {
    double a = F[I.a], b = F[I.b], f[10];
    if (lang_is_missing(a) || lang_is_missing(b)) {
        F[I.d] = note(r, I, kNoteMissingOperand);
        return;
    }
    int st = host_lang_pow_const(a, b, 0, f);
    F[I.d] = st ? note(r, I, status_note(st)) : f[0];
}

[[gnu::always_inline]] static inline void op_fn1(Run &r, double *F, const LangInstr &I) {
    double a = F[I.a], f[4];
    if (lang_is_missing(a)) {
        F[I.d] = note(r, I, kNoteMissingOperand);
        return;
    }
    int st = host_lang_function_at(I.fn)->unary(a, 0, f);
    F[I.d] = st ? note(r, I, status_note(st)) : f[0];
}

[[gnu::always_inline]] static inline void op_fn2(Run &r, double *F, const LangInstr &I) {
    double a = F[I.a], b = F[I.b], f[10];
    if (lang_is_missing(a) || lang_is_missing(b)) {
        F[I.d] = note(r, I, kNoteMissingOperand);
        return;
    }
    int st = host_lang_function_at(I.fn)->binary(a, b, 0, f);
    F[I.d] = st ? note(r, I, status_note(st)) : f[0];
}

[[gnu::always_inline]] static inline void op_fold(double *F, const LangInstr &I) {
    double a = F[I.a], b = F[I.b], f[10];
    if (lang_is_missing(a) && lang_is_missing(b)) {
        F[I.d] = lang_missing();
        return;
    }
    (I.fn ? host_lang_max : host_lang_min)(a, b, 0, f);
    F[I.d] = f[0];
}

// a >< b and a <> b: missing sorts lowest.
[[gnu::always_inline]] static inline void op_pick(double *F, const LangInstr &I) {
    double a = F[I.a], b = F[I.b];
    int c = lang_compare(a, b);
    F[I.d] = (I.op == kBcOpMin) == (c <= 0) ? a : b;
}

// ---- comparisons

[[gnu::always_inline]] static inline void op_in(Run &r, double *F, const LangInstr &I) {
    double a = F[I.a];
    const double *v = r.code->in_values.data() + I.c;
    bool hit = false;
    for (int32_t k = 0; k < I.b && !hit; k++) hit = lang_compare(a, v[2 * k]) >= 0 && lang_compare(a, v[2 * k + 1]) <= 0;
    F[I.d] = hit ? 1.0 : 0.0;
}

// ---- characters

[[gnu::always_inline]] static inline void op_ccmp(Run &r, double *F, const LangInstr &I) {
    const LangCharReg &A = r.code->cregs[size_t(I.a)], &B = r.code->cregs[size_t(I.b)];
    int32_t n = std::max(A.length, B.length), c = 0;
    for (int32_t k = 0; k < n && c == 0; k++) {
        unsigned char ca = k < A.length ? (unsigned char)r.C[A.offset + k] : ' ';
        unsigned char cb = k < B.length ? (unsigned char)r.C[B.offset + k] : ' ';
        c = ca < cb ? -1 : (ca > cb ? 1 : 0);
    }
    F[I.d] = cmp_holds(I.fn, c) ? 1.0 : 0.0;
}

[[gnu::always_inline]] static inline void op_cmov(Run &r, const LangInstr &I) {
    const LangCharReg &D = r.code->cregs[size_t(I.d)], &A = r.code->cregs[size_t(I.a)];
    int32_t n = std::min(D.length, A.length);
    std::memmove(r.C + D.offset, r.C + A.offset, size_t(n));
    if (D.length > n) std::memset(r.C + D.offset + n, ' ', size_t(D.length - n));
}

// The left value keeps its trailing blanks, as the language defines ||.
[[gnu::always_inline]] static inline void op_ccat(Run &r, const LangInstr &I) {
    const LangCharReg &D = r.code->cregs[size_t(I.d)], &A = r.code->cregs[size_t(I.a)],
                      &B = r.code->cregs[size_t(I.b)];
    int32_t na = std::min(A.length, D.length), nb = std::min(B.length, D.length - na);
    // A link of a chain of concatenations holds its first operand already.
    if (D.offset != A.offset) std::memmove(r.C + D.offset, r.C + A.offset, size_t(na));
    std::memmove(r.C + D.offset + na, r.C + B.offset, size_t(nb));
    if (D.length > na + nb) std::memset(r.C + D.offset + na + nb, ' ', size_t(D.length - na - nb));
}

[[gnu::always_inline]] static inline void op_cin(Run &r, double *F, const LangInstr &I) {
    const LangCharReg &A = r.code->cregs[size_t(I.a)];
    bool hit = false;
    for (int32_t k = 0; k < I.b && !hit; k++) {
        const LangCharReg &B = r.code->cregs[size_t(r.code->in_cregs[size_t(I.c + k)])];
        int32_t n = std::max(A.length, B.length);
        bool eq = true;
        for (int32_t q = 0; q < n && eq; q++) {
            char ca = q < A.length ? r.C[A.offset + q] : ' ', cb = q < B.length ? r.C[B.offset + q] : ' ';
            eq = ca == cb;
        }
        hit = eq;
    }
    F[I.d] = hit ? 1.0 : 0.0;
}

// ---- arrays

// d = array b [a] (LOAD) or array b [a] = d, the whole slot for a jet (fn); false when the
// subscript is missing or out of range.
template <bool LOAD>
[[gnu::always_inline]] static inline bool op_element(Run &r, double *F, const LangInstr &I) {
    const LangArray &a = r.code->arrays[size_t(I.b)];
    int32_t k;
    if (!elem_index(a, F[I.a], &k)) return false;
    int32_t cell = r.code->elements[size_t(a.first + k)];
    size_t bytes = sizeof(double) * size_t(1 + (I.fn ? a.lanes : 0));
    if constexpr (LOAD) std::memcpy(F + I.d, F + cell, bytes);
    else std::memcpy(F + cell, F + I.d, bytes);
    return true;
}

// ---- fused value and derivative operations

[[gnu::always_inline]] static inline void jet_mov(Run &r, double *F, const LangInstr &I, const LangJetOp &j) {
    double v = F[I.a];
    if (j.a_map == kMapNone) {
        // A constant or a value without lanes: zero lanes, or missing ones.
        F[I.d] = v;
        lanes_fill(F + I.d + 1, lang_is_missing(v) ? lang_missing() : 0.0, j.lanes);
        return;
    }
    const double *u = jet_arg(r, I.a, j.a_map, j.a_lanes, j.lanes, r.sa);
    if (u != F + I.d + 1) jet_store(r, I.d, v, j, u);
    else F[I.d] = v;
}

[[gnu::always_inline]] static inline void jet_neg(Run &r, double *F, const LangInstr &I, const LangJetOp &j) {
    double a = F[I.a];
    const double *u = jet_arg(r, I.a, j.a_map, j.a_lanes, j.lanes, r.sa);
    double *g = F + I.d + 1;     // lane by lane: safe in place
    lanes_neg(g, u, j.lanes);
    jet_store(r, I.d, lang_is_missing(a) ? note(r, I, kNoteMissingOperand) : -a, j, g);
}

// Sums, differences and products.
[[gnu::always_inline]] static inline void jet_arith(Run &r, double *F, const LangInstr &I, const LangJetOp &j,
                                                    const LangPattern *pats) {
    double a = F[I.a], b = F[I.b], v;
    // The usual case first: operands in the target's layout or without lanes, a finite
    // result (a missing operand never gives one), and no product of two jets.
    if ((j.a_map & j.b_map) < 0 && (I.op != kJMul || j.a_map == kMapNone || j.b_map == kMapNone)) {
        v = I.op == kJAdd ? a + b : (I.op == kJSub ? a - b : a * b);
        if (!lang_not_finite(v)) {
            const double *u = j.a_map == kMapSame ? F + I.a + 1 : r.zero;
            const double *w = j.b_map == kMapSame ? F + I.b + 1 : r.zero;
            double *g = F + I.d + 1;
            if (I.op == kJAdd) lanes_add(g, u, w, j.lanes);
            else if (I.op == kJSub) lanes_sub(g, u, w, j.lanes);
            else if (j.a_map == kMapNone) lanes_scale_left(g, a, w, j.lanes);
            else lanes_scale_left(g, b, u, j.lanes);
            F[I.d] = v;
            return;
        }
    }
    // Sums and products with a lane-free factor go lane by lane, each lane read before
    // it is written, so they need no temporary even when the target is an operand.
    double *g = F + I.d + 1;
    if (lang_is_missing(a) || lang_is_missing(b)) {
        jet_store(r, I.d, note(r, I, kNoteMissingOperand), j, g);
        return;
    }
    const double *u = jet_arg(r, I.a, j.a_map, j.a_lanes, j.lanes, r.sa);
    const double *w = jet_arg(r, I.b, j.b_map, j.b_lanes, j.lanes, r.sb);
    if (I.op == kJAdd) {
        v = arith_result(r, I, a + b);
        lanes_add(g, u, w, j.lanes);
    } else if (I.op == kJSub) {
        v = arith_result(r, I, a - b);
        lanes_sub(g, u, w, j.lanes);
    } else {
        v = arith_result(r, I, a * b);
        if (j.a_map == kMapNone) lanes_scale_left(g, a, w, j.lanes);
        else if (j.b_map == kMapNone) lanes_scale_left(g, b, u, j.lanes);
        else {
            g = jet_out(r, I);
            jet_mul(r.K, pats[j.pat], a, b, u, w, g, jet_rule_zeros(j, false));
        }
    }
    jet_store(r, I.d, v, j, g);
}

// a >< b and a <> b: missing sorts lowest; the chosen operand brings its own lanes.
[[gnu::always_inline]] static inline void jet_pick(Run &r, double *F, const LangInstr &I, const LangJetOp &j) {
    double a = F[I.a], b = F[I.b];
    int c = lang_compare(a, b);
    bool take_a = (I.op == kJOpMin) == (c <= 0);
    const double *u = take_a ? jet_arg(r, I.a, j.a_map, j.a_lanes, j.lanes, r.sa)
                             : jet_arg(r, I.b, j.b_map, j.b_lanes, j.lanes, r.sb);
    jet_store(r, I.d, take_a ? a : b, j, u);
}

// The lanes g of a binary function's result from its partials f (as jet_chain2 takes
// them): by the chain rule on the one operand with lanes when the other has none, else on
// both. Partials that are not finite give missing lanes and a note.
[[gnu::always_inline]] static inline void jet_binary_lanes(Run &r, const LangInstr &I, const LangJetOp &j,
                                                           const LangPattern *pats, const double *f, double *g) {
    const int zeros = jet_rule_zeros(j, I.op == kJDiv);
    if (I.op == kJPowC) {
        const double *u = jet_arg(r, I.a, j.a_map, j.a_lanes, j.lanes, r.sa);
        jet_chain1(r.K, pats[j.pat], f, u, g, zeros);
    } else if (j.b_map == kMapNone) {
        double f1[4] = {f[0], f[1], f[3], f[6]};
        const double *u = jet_arg(r, I.a, j.a_map, j.a_lanes, j.lanes, r.sa);
        if (!lanes_finite(f1, r.K)) { note(r, I, kNoteDomain); std::fill(g, g + j.lanes, lang_missing()); }
        else jet_chain1(r.K, pats[j.pat], f1, u, g, zeros);
    } else if (j.a_map == kMapNone) {
        double f1[4] = {f[0], f[2], f[5], f[9]};
        const double *w = jet_arg(r, I.b, j.b_map, j.b_lanes, j.lanes, r.sb);
        if (!lanes_finite(f1, r.K)) { note(r, I, kNoteDomain); std::fill(g, g + j.lanes, lang_missing()); }
        else jet_chain1(r.K, pats[j.pat], f1, w, g, zeros);
    } else {
        const double *u = jet_arg(r, I.a, j.a_map, j.a_lanes, j.lanes, r.sa);
        const double *w = jet_arg(r, I.b, j.b_map, j.b_lanes, j.lanes, r.sb);
        int np = r.K >= 3 ? 10 : (r.K == 2 ? 6 : 3);
        bool ok = true;
        for (int k = 1; k < np; k++) ok = ok && std::isfinite(f[k]);
        if (!ok) { note(r, I, kNoteDomain); std::fill(g, g + j.lanes, lang_missing()); }
        else jet_chain2(r.K, pats[j.pat], f, u, w, g, zeros);
    }
}

// Quotients, powers, binary functions and min/max ignoring missing.
[[gnu::always_inline]] static inline void jet_binary(Run &r, double *F, const LangInstr &I, const LangJetOp &j,
                                                     const LangPattern *pats) {
    double *g = jet_out(r, I);
    double a = F[I.a], b = F[I.b], f[10];
    int st = kFnOk;
    if (I.op == kJFold) {
        if (lang_is_missing(a) && lang_is_missing(b)) { jet_store(r, I.d, lang_missing(), j, g); return; }
    } else if (lang_is_missing(a) || lang_is_missing(b)) {
        jet_store(r, I.d, note(r, I, kNoteMissingOperand), j, g);
        return;
    }
    switch (I.op) {
    case kJDiv: st = host_lang_div(a, b, r.K, f); break;
    case kJPow: st = host_lang_pow(a, b, r.K, f); break;
    case kJPowC: st = host_lang_pow_const(a, b, r.K, f); break;
    case kJFold: st = (I.fn ? host_lang_max : host_lang_min)(a, b, r.K, f); break;
    default: st = host_lang_function_at(I.fn)->binary(a, b, r.K, f); break;
    }
    if (st) { jet_store(r, I.d, note(r, I, status_note(st)), j, g); return; }
    jet_binary_lanes(r, I, j, pats, f, g);
    jet_store(r, I.d, f[0], j, g);
}

[[gnu::always_inline]] static inline void jet_fn1(Run &r, double *F, const LangInstr &I, const LangJetOp &j,
                                                  const LangPattern *pats) {
    double *g = jet_out(r, I);
    double a = F[I.a], f[4];
    if (lang_is_missing(a)) { jet_store(r, I.d, note(r, I, kNoteMissingOperand), j, g); return; }
    int st = host_lang_function_at(I.fn)->unary(a, r.K, f);
    if (st) { jet_store(r, I.d, note(r, I, status_note(st)), j, g); return; }
    const double *u = jet_arg(r, I.a, j.a_map, j.a_lanes, j.lanes, r.sa);
    if (!lanes_finite(f, r.K)) { note(r, I, kNoteDomain); std::fill(g, g + j.lanes, lang_missing()); }
    else jet_chain1(r.K, pats[j.pat], f, u, g, jet_rule_zeros(j, false));
    jet_store(r, I.d, f[0], j, g);
}

// ---------------------------------------------------------------------------
// Runs the code from pc to the end of its group: the dispatch loop over the steps above.
static int exec_group(Run &r, int32_t pc, double *abort_code) {
    const LangInstr *code = r.code->instrs.data();
    const LangJetOp *jops = r.code->jops.data();
    const LangPattern *pats = r.p->patterns.data();
    double *F = r.F;
    for (;;) {
        const LangInstr &I = code[pc++];
        switch (I.op) {
        case kBcEnd: return kRunEnd;
        // ---- values
        case kBcMov: F[I.d] = F[I.a]; break;
        case kBcNeg: op_neg(r, F, I); break;
        case kBcAdd: op_arith<kBcAdd>(r, F, I); break;
        case kBcSub: op_arith<kBcSub>(r, F, I); break;
        case kBcMul: op_arith<kBcMul>(r, F, I); break;
        case kBcDiv: op_div(r, F, I); break;
        case kBcPow: op_pow(r, F, I); break;
        case kBcFn1: op_fn1(r, F, I); break;
        case kBcFn2: op_fn2(r, F, I); break;
        case kBcFold: op_fold(F, I); break;
        case kBcOpMin: case kBcOpMax: op_pick(F, I); break;
        // ---- comparisons and logic
        case kBcCmp: F[I.d] = cmp_holds(I.fn, cmp3(F[I.a], F[I.b])) ? 1.0 : 0.0; break;
        case kBcNot: F[I.d] = truth(F[I.a]) ? 0.0 : 1.0; break;
        case kBcAnd: F[I.d] = (truth(F[I.a]) && truth(F[I.b])) ? 1.0 : 0.0; break;
        case kBcOr: F[I.d] = (truth(F[I.a]) || truth(F[I.b])) ? 1.0 : 0.0; break;
        case kBcIn: op_in(r, F, I); break;
        // ---- characters
        case kBcCCmp: op_ccmp(r, F, I); break;
        case kBcCMov: op_cmov(r, I); break;
        case kBcCCat: op_ccat(r, I); break;
        case kBcCIn: op_cin(r, F, I); break;
        // ---- jumps
        case kBcJmp:
            if (I.fn == 1 && ++r.back_edges > kLangLoopLimit) return fail(r, pc - 1, kFailLoopLimit);
            pc = I.c;
            break;
        case kBcJf:
            if (truth(F[I.a]) == (I.fn != 0)) pc = I.c;
            break;
        case kBcJeq: if (cmp_jump<kOpEq>(F[I.a], F[I.b], I.d)) pc = I.c; break;
        case kBcJne: if (cmp_jump<kOpNe>(F[I.a], F[I.b], I.d)) pc = I.c; break;
        case kBcJlt: if (cmp_jump<kOpLt>(F[I.a], F[I.b], I.d)) pc = I.c; break;
        case kBcJle: if (cmp_jump<kOpLe>(F[I.a], F[I.b], I.d)) pc = I.c; break;
        case kBcJgt: if (cmp_jump<kOpGt>(F[I.a], F[I.b], I.d)) pc = I.c; break;
        case kBcJge: if (cmp_jump<kOpGe>(F[I.a], F[I.b], I.d)) pc = I.c; break;
        case kBcDoTest: {
            double i = F[I.a], to = F[I.b], by = F[I.d];
            if (lang_is_missing(i) || lang_is_missing(to) || lang_is_missing(by)) { pc = I.c; break; }
            if (by == 0) return fail(r, pc - 1, kFailDoByZero);
            if ((by > 0 && i > to) || (by < 0 && i < to)) pc = I.c;
            break;
        }
        // ---- arrays
        case kBcLoad:
            if (!op_element<true>(r, F, I)) return fail(r, pc - 1, kFailSubscript);
            break;
        case kBcStore:
            if (!op_element<false>(r, F, I)) return fail(r, pc - 1, kFailSubscript);
            break;
        // ---- statements
        case kBcPut: do_put(r, I.a, I.b); break;
        case kBcFile: r.in->file_target = I.fn; break;
        case kBcAbort:
            *abort_code = I.a >= 0 ? F[I.a] : -1;
            return kRunAbort;
        case kBcStop: return kRunStop;
        case kBcFail: return fail(r, pc - 1, kFailStatement);
        case kBcZeroLanes: lanes_fill(F + I.d + 1, lang_is_missing(F[I.d]) ? lang_missing() : 0.0, I.c); break;
        // ---- fused value and derivative operations
        case kJMov: jet_mov(r, F, I, jops[I.c]); break;
        case kJNeg: jet_neg(r, F, I, jops[I.c]); break;
        case kJAdd: case kJSub: case kJMul: jet_arith(r, F, I, jops[I.c], pats); break;
        case kJOpMin: case kJOpMax: jet_pick(r, F, I, jops[I.c]); break;
        case kJDiv: case kJPow: case kJPowC: case kJFn2: case kJFold: jet_binary(r, F, I, jops[I.c], pats); break;
        case kJFn1: jet_fn1(r, F, I, jops[I.c], pats); break;
        default:
            return fail(r, pc - 1, kFailStatement);
        }
    }
}

// A run on the executor (variant: the variant whose code this is, or null). Kept out of
// host_lang_run so that a native run does not pay for its frame.
__attribute__((noinline)) int host_lang_exec_run(LangInstance *in, const LangCode *code, const LangVariant *variant,
                                                 int purpose, int *failure) {
    const LangProgram *p = in->prog;
    Run r;
    r.in = in;
    r.p = p;
    r.code = code;
    r.F = in->frame.data();
    r.C = in->chars.data();
    r.K = p->order;
    size_t L = size_t(p->max_lanes + 1);
    r.sa = in->scratch.data();
    r.sb = r.sa + L;
    r.so = r.sb + L;
    r.zero = r.so + L;
    r.back_edges = 0;
    // The host runs every step and thread with floating-point traps masked (control word
    // kHostFpControlWord), and every operation here is checked before or after, so the control word is
    // neither read nor changed: reading it alone would cost a fifth of a short run.
    // Only the cells this code could read before writing them (or leave for the module)
    // start each run cleared; the compiler worked them out per code stream.
    const double ms = lang_missing();
    const LangCode &setup = *r.code;
    for (size_t k = 0; k < setup.clear_cells.size(); k += 2)
        cells_fill(r.F + setup.clear_cells[k], ms, setup.clear_cells[k + 1]);
    for (size_t k = 0; k < setup.blank_bytes.size(); k += 2)
        std::memset(r.C + setup.blank_bytes[k], ' ', size_t(setup.blank_bytes[k + 1]));
    for (size_t k = 0; k < setup.zero_cells.size(); k += 2) lanes_fill(r.F + setup.zero_cells[k], 0.0, setup.zero_cells[k + 1]);
    if (in->use_redirect)
        for (const auto &[cell, from] : p->redirect_cells) r.F[cell] = *from;
    in->file_target = kFileLog;
    double abort_code = -1;
    int rc = exec_group(r, r.code->entry, &abort_code);
    int severity = 0;
    if (rc == kRunAbort) severity = abort_severity(abort_code);
    else if (rc == kRunFail) *failure = 1;
    if (rc == kRunEnd || rc == kRunStop) {
        const LangInstr *ins = r.code->instrs.data();
        rc = kRunEnd;
        if (ins[r.code->hidden_start[kHiddenModel]].op != kBcEnd)
            rc = exec_group(r, r.code->hidden_start[kHiddenModel], &abort_code);
        if (rc == kRunEnd && (purpose == kHiddenContrast || purpose == kHiddenPredict) &&
            ins[r.code->hidden_start[purpose]].op != kBcEnd)
            rc = exec_group(r, r.code->hidden_start[purpose], &abort_code);
        if (rc == kRunFail) *failure = 1;
    }
    if (variant) {
        // The results where the module reads them: kept lanes to their full-layout cells,
        // the others missing.
        const int32_t *mv = variant->moves.data();
        for (size_t k = 0; k < variant->moves.size(); k += 2) r.F[mv[k + 1]] = r.F[mv[k]];
        for (int32_t c : variant->unset) r.F[c] = ms;
    }
    return severity;
}
