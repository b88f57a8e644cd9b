// The executor: runs a compiled program's bytecode on one instance. No allocation, lock or
// name lookup happens here; domain errors give missing values and count a note.
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/core/host_core.h"
#include "host/lang/codegen.h"
#include "host/lang/functions.h"
#include "host/lang/lang_value.h"
#include "host/lang/program.h"

static const long kLoopLimit = 100000000;   // back edges per run before the run is stopped

void host_lang_instance_init(LangInstance *in, const LangProgram *p) {
    in->prog = p;
    in->frame = p->frame_init;
    in->chars = p->char_init;
    in->scratch.assign(size_t(4 * (p->max_lanes + 1)), 0.0);
    in->saved_state.assign(size_t(p->state_hi - p->state_lo), 0.0);
    in->saved_cstate.assign(size_t(p->cstate_hi - p->cstate_lo), ' ');
    for (long &n : in->notes) n = 0;
    in->file_target = 1;
    in->line.clear();
    in->line.reserve(256);
}

void host_lang_begin_pass(LangInstance *in) {
    const LangProgram *p = in->prog;
    std::copy(p->frame_init.begin() + p->state_lo, p->frame_init.begin() + p->state_hi, in->frame.begin() + p->state_lo);
    std::copy(p->char_init.begin() + p->cstate_lo, p->char_init.begin() + p->cstate_hi, in->chars.begin() + p->cstate_lo);
}

void host_lang_state_save(LangInstance *in) {
    const LangProgram *p = in->prog;
    std::memcpy(in->saved_state.data(), in->frame.data() + p->state_lo, sizeof(double) * size_t(p->state_hi - p->state_lo));
    std::memcpy(in->saved_cstate.data(), in->chars.data() + p->cstate_lo, size_t(p->cstate_hi - p->cstate_lo));
}

void host_lang_state_restore(LangInstance *in) {
    const LangProgram *p = in->prog;
    std::memcpy(in->frame.data() + p->state_lo, in->saved_state.data(), sizeof(double) * size_t(p->state_hi - p->state_lo));
    std::memcpy(in->chars.data() + p->cstate_lo, in->saved_cstate.data(), size_t(p->cstate_hi - p->cstate_lo));
}

double *host_lang_value_addr(LangInstance *in, int32_t symbol) {
    const LangSymInfo &si = in->prog->syms[size_t(symbol)];
    if (si.type != 'n' || si.cell < 0) return nullptr;
    return in->frame.data() + si.cell;
}

char *host_lang_char_addr(LangInstance *in, int32_t symbol, int32_t *length) {
    const LangSymInfo &si = in->prog->syms[size_t(symbol)];
    if (si.type != 'c' || si.cell < 0) return nullptr;
    *length = si.char_length;
    return in->chars.data() + si.cell;
}

double *host_lang_result_addr(LangInstance *in, int32_t result) {
    int32_t c = host_lang_result_cell(in->prog, result);
    return c < 0 ? nullptr : in->frame.data() + c;
}

// ---------------------------------------------------------------------------
// Jet rules on dense lanes of one target pattern: m variables, order K. The second-order
// lane of (i <= j) sits at m + i(2m-i+1)/2 + (j-i); third-order lanes follow in (i<=j<=k) order.

static inline int r2(int i, int m) { return m + i * (2 * m - i + 1) / 2 - i; }

// g = f(u): Faa di Bruno to third order.
template <int K>
static void jet_chain1_k(int m, const double *f, const double *u, double *g) {
    for (int i = 0; i < m; i++) g[i] = f[1] * u[i];
    if (K < 2) return;
    int c = m;
    for (int i = 0; i < m; i++)
        for (int j = i; j < m; j++, c++) g[c] = f[1] * u[c] + f[2] * u[i] * u[j];
    if (K < 3) return;
    for (int i = 0; i < m; i++) {
        const double *ui = u + r2(i, m);
        for (int j = i; j < m; j++) {
            const double *uj = u + r2(j, m);
            for (int k = j; k < m; k++, c++)
                g[c] = f[1] * u[c] + f[2] * (ui[j] * u[k] + ui[k] * u[j] + uj[k] * u[i]) + f[3] * u[i] * u[j] * u[k];
        }
    }
}

// g = f(u, v) with partials f = (value, fu, fv, fuu, fuv, fvv, fuuu, fuuv, fuvv, fvvv).
template <int K>
static void jet_chain2_k(int m, const double *f, const double *u, const double *v, double *g) {
    for (int i = 0; i < m; i++) g[i] = f[1] * u[i] + f[2] * v[i];
    if (K < 2) return;
    int c = m;
    for (int i = 0; i < m; i++)
        for (int j = i; j < m; j++, c++)
            g[c] = f[1] * u[c] + f[2] * v[c] + f[3] * u[i] * u[j] + f[4] * (u[i] * v[j] + u[j] * v[i]) + f[5] * v[i] * v[j];
    if (K < 3) return;
    for (int i = 0; i < m; i++) {
        const double *ui = u + r2(i, m), *vi = v + r2(i, m);
        for (int j = i; j < m; j++) {
            const double *uj = u + r2(j, m), *vj = v + r2(j, m);
            for (int k = j; k < m; k++, c++) {
                double uij = ui[j], uik = ui[k], ujk = uj[k], vij = vi[j], vik = vi[k], vjk = vj[k];
                g[c] = f[1] * u[c] + f[2] * v[c] + f[3] * (uij * u[k] + uik * u[j] + ujk * u[i]) +
                       f[4] * (uij * v[k] + uik * v[j] + ujk * v[i] + vij * u[k] + vik * u[j] + vjk * u[i]) +
                       f[5] * (vij * v[k] + vik * v[j] + vjk * v[i]) + f[6] * u[i] * u[j] * u[k] +
                       f[7] * (u[i] * u[j] * v[k] + u[i] * u[k] * v[j] + u[j] * u[k] * v[i]) +
                       f[8] * (u[i] * v[j] * v[k] + u[j] * v[i] * v[k] + u[k] * v[i] * v[j]) + f[9] * v[i] * v[j] * v[k];
            }
        }
    }
}

// g = a b by Leibniz.
template <int K>
static void jet_mul_k(int m, double a, double b, const double *u, const double *v, double *g) {
    for (int i = 0; i < m; i++) g[i] = u[i] * b + a * v[i];
    if (K < 2) return;
    int c = m;
    for (int i = 0; i < m; i++)
        for (int j = i; j < m; j++, c++) g[c] = u[c] * b + u[i] * v[j] + u[j] * v[i] + a * v[c];
    if (K < 3) return;
    for (int i = 0; i < m; i++) {
        const double *ui = u + r2(i, m), *vi = v + r2(i, m);
        for (int j = i; j < m; j++) {
            const double *uj = u + r2(j, m), *vj = v + r2(j, m);
            for (int k = j; k < m; k++, c++)
                g[c] = u[c] * b + ui[j] * v[k] + ui[k] * v[j] + uj[k] * v[i] + u[i] * vj[k] + u[j] * vi[k] +
                       u[k] * vi[j] + a * v[c];
        }
    }
}

static inline void jet_chain1(int K, int m, const double *f, const double *u, double *g) {
    if (K == 1) jet_chain1_k<1>(m, f, u, g);
    else if (K == 2) jet_chain1_k<2>(m, f, u, g);
    else jet_chain1_k<3>(m, f, u, g);
}
static inline void jet_chain2(int K, int m, const double *f, const double *u, const double *v, double *g) {
    if (K == 1) jet_chain2_k<1>(m, f, u, v, g);
    else if (K == 2) jet_chain2_k<2>(m, f, u, v, g);
    else jet_chain2_k<3>(m, f, u, v, g);
}
static inline void jet_mul(int K, int m, double a, double b, const double *u, const double *v, double *g) {
    if (K == 1) jet_mul_k<1>(m, a, b, u, v, g);
    else if (K == 2) jet_mul_k<2>(m, a, b, u, v, g);
    else jet_mul_k<3>(m, a, b, u, v, g);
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

static inline const double *jet_arg(Run &r, int32_t cell, int32_t map, int32_t src_lanes, int32_t lanes, double *buf) {
    if (map == kMapSame) return r.F + cell + 1;
    if (map == kMapNone) return r.zero;
    std::fill(buf, buf + lanes, 0.0);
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
    if (lang_is_missing(v)) {
        double ms = lang_missing();
        for (int32_t t = 1; t <= j.lanes; t++) out[t] = ms;
    } else if (g != out + 1) {
        for (int32_t t = 0; t < j.lanes; t++) out[1 + t] = g[t];
    }
}

static inline double note(Run &r, int kind) {
    r.in->notes[kind]++;
    return lang_missing();
}

// Missing or non-finite results of arithmetic become missing with a note.
static inline double arith_result(Run &r, double v) {
    if (std::isfinite(v)) return v;
    return note(r, lang_is_missing(v) ? kNoteDomain : kNoteOverflow);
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
        int rk = lang_missing_rank(v);
        if (rk == 0xD1) line += '.';
        else if (rk == 0xD0) line += '_';
        else line += char('A' + (rk - 0xD2));
        return;
    }
    int n = snprintf(buf, sizeof buf, "%.12g", v);
    line.append(buf, size_t(n));
}

static void put_flush(Run &r) {
    LangInstance *in = r.in;
    if (in->put_sink) in->put_sink(in->file_target, in->line.data(), in->line.size(), in->put_arg);
    else if (in->file_target == 2) host_listing_line(in->line.data(), in->line.size());
    else host_log_line(0, in->line.c_str());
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

static inline bool elem_index(Run &r, const LangArray &a, double sub, int32_t *idx) {
    if (lang_is_missing(sub)) return false;
    double k = std::floor(sub) - a.lo;
    if (!(k >= 0 && k < a.n)) return false;
    *idx = int32_t(k);
    return true;
}

enum { kRunEnd = 0, kRunStop, kRunAbort, kRunFail };

static int exec_group(Run &r, int32_t pc, double *abort_code) {
    const LangInstr *code = r.code->instrs.data();
    double *F = r.F;
    for (;;) {
        const LangInstr &I = code[pc++];
        switch (I.op) {
        case kBcEnd: return kRunEnd;
        case kBcMov: F[I.d] = F[I.a]; break;
        case kBcNeg: {
            double a = F[I.a];
            F[I.d] = lang_is_missing(a) ? note(r, kNoteMissingOperand) : -a;
            break;
        }
        case kBcAdd: case kBcSub: case kBcMul: {
            double a = F[I.a], b = F[I.b];
            if (lang_is_missing(a) || lang_is_missing(b)) { F[I.d] = note(r, kNoteMissingOperand); break; }
            F[I.d] = arith_result(r, I.op == kBcAdd ? a + b : (I.op == kBcSub ? a - b : a * b));
            break;
        }
        case kBcDiv: {
            double a = F[I.a], b = F[I.b];
            if (lang_is_missing(a) || lang_is_missing(b)) { F[I.d] = note(r, kNoteMissingOperand); break; }
            if (b == 0) { F[I.d] = note(r, kNoteDivZero); break; }
            F[I.d] = arith_result(r, a / b);
            break;
        }
        case kBcPow: {
            double a = F[I.a], b = F[I.b], f[10];
            if (lang_is_missing(a) || lang_is_missing(b)) { F[I.d] = note(r, kNoteMissingOperand); break; }
            int st = host_lang_pow_const(a, b, 0, f);
            F[I.d] = st ? note(r, status_note(st)) : f[0];
            break;
        }
        case kBcFn1: {
            double a = F[I.a], f[4];
            if (lang_is_missing(a)) { F[I.d] = note(r, kNoteMissingOperand); break; }
            int st = host_lang_function_at(I.fn)->unary(a, 0, f);
            F[I.d] = st ? note(r, status_note(st)) : f[0];
            break;
        }
        case kBcFn2: {
            double a = F[I.a], b = F[I.b], f[10];
            if (lang_is_missing(a) || lang_is_missing(b)) { F[I.d] = note(r, kNoteMissingOperand); break; }
            int st = host_lang_function_at(I.fn)->binary(a, b, 0, f);
            F[I.d] = st ? note(r, status_note(st)) : f[0];
            break;
        }
        case kBcFold: {
            double a = F[I.a], b = F[I.b], f[10];
            if (lang_is_missing(a) && lang_is_missing(b)) { F[I.d] = lang_missing(); break; }
            (I.fn ? host_lang_max : host_lang_min)(a, b, 0, f);
            F[I.d] = f[0];
            break;
        }
        case kBcOpMin: case kBcOpMax: {
            double a = F[I.a], b = F[I.b];
            int c = lang_compare(a, b);
            F[I.d] = (I.op == kBcOpMin) == (c <= 0) ? a : b;
            break;
        }
        case kBcCmp: {
            int c = lang_compare(F[I.a], F[I.b]);
            bool v = false;
            switch (I.fn) {
            case kOpEq: v = c == 0; break;
            case kOpNe: v = c != 0; break;
            case kOpLt: v = c < 0; break;
            case kOpLe: v = c <= 0; break;
            case kOpGt: v = c > 0; break;
            case kOpGe: v = c >= 0; break;
            }
            F[I.d] = v ? 1.0 : 0.0;
            break;
        }
        case kBcNot: F[I.d] = truth(F[I.a]) ? 0.0 : 1.0; break;
        case kBcAnd: F[I.d] = (truth(F[I.a]) && truth(F[I.b])) ? 1.0 : 0.0; break;
        case kBcOr: F[I.d] = (truth(F[I.a]) || truth(F[I.b])) ? 1.0 : 0.0; break;
        case kBcIn: {
            double a = F[I.a];
            const double *v = r.code->in_values.data() + I.c;
            bool hit = false;
            for (int32_t k = 0; k < I.b && !hit; k++) hit = lang_compare(a, v[2 * k]) >= 0 && lang_compare(a, v[2 * k + 1]) <= 0;
            F[I.d] = hit ? 1.0 : 0.0;
            break;
        }
        case kBcCCmp: {
            const LangCharReg &A = r.code->cregs[size_t(I.a)], &B = r.code->cregs[size_t(I.b)];
            int32_t n = std::max(A.length, B.length), c = 0;
            for (int32_t k = 0; k < n && c == 0; k++) {
                unsigned char ca = k < A.length ? (unsigned char)r.C[A.offset + k] : ' ';
                unsigned char cb = k < B.length ? (unsigned char)r.C[B.offset + k] : ' ';
                c = ca < cb ? -1 : (ca > cb ? 1 : 0);
            }
            bool v = false;
            switch (I.fn) {
            case kOpEq: v = c == 0; break;
            case kOpNe: v = c != 0; break;
            case kOpLt: v = c < 0; break;
            case kOpLe: v = c <= 0; break;
            case kOpGt: v = c > 0; break;
            case kOpGe: v = c >= 0; break;
            }
            F[I.d] = v ? 1.0 : 0.0;
            break;
        }
        case kBcCMov: {
            const LangCharReg &D = r.code->cregs[size_t(I.d)], &A = r.code->cregs[size_t(I.a)];
            int32_t n = std::min(D.length, A.length);
            std::memmove(r.C + D.offset, r.C + A.offset, size_t(n));
            if (D.length > n) std::memset(r.C + D.offset + n, ' ', size_t(D.length - n));
            break;
        }
        case kBcCCat: {
            // The left value keeps its trailing blanks, as the language defines ||.
            const LangCharReg &D = r.code->cregs[size_t(I.d)], &A = r.code->cregs[size_t(I.a)],
                              &B = r.code->cregs[size_t(I.b)];
            int32_t na = std::min(A.length, D.length), nb = std::min(B.length, D.length - na);
            std::memmove(r.C + D.offset, r.C + A.offset, size_t(na));
            std::memmove(r.C + D.offset + na, r.C + B.offset, size_t(nb));
            if (D.length > na + nb) std::memset(r.C + D.offset + na + nb, ' ', size_t(D.length - na - nb));
            break;
        }
        case kBcCIn: {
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
            break;
        }
        case kBcJmp:
            if (I.fn == 1 && ++r.back_edges > kLoopLimit) return kRunFail;
            pc = I.c;
            break;
        case kBcJf:
            if (!truth(F[I.a])) pc = I.c;
            break;
        case kBcJcmp: {
            double a = F[I.a], b = F[I.b];
            bool v;
            if (!lang_is_missing(a) && !lang_is_missing(b)) {
                switch (I.fn) {
                case kOpEq: v = a == b; break;
                case kOpNe: v = a != b; break;
                case kOpLt: v = a < b; break;
                case kOpLe: v = a <= b; break;
                case kOpGt: v = a > b; break;
                default: v = a >= b; break;
                }
            } else {
                int c = lang_compare(a, b);
                switch (I.fn) {
                case kOpEq: v = c == 0; break;
                case kOpNe: v = c != 0; break;
                case kOpLt: v = c < 0; break;
                case kOpLe: v = c <= 0; break;
                case kOpGt: v = c > 0; break;
                default: v = c >= 0; break;
                }
            }
            if (!v) pc = I.c;
            break;
        }
        case kBcLoad: {
            const LangArray &a = r.code->arrays[size_t(I.b)];
            int32_t k;
            if (!elem_index(r, a, F[I.a], &k)) return kRunFail;
            int32_t cell = r.code->elements[size_t(a.first + k)];
            std::memcpy(F + I.d, F + cell, sizeof(double) * size_t(1 + (I.fn ? a.lanes : 0)));
            break;
        }
        case kBcStore: {
            const LangArray &a = r.code->arrays[size_t(I.b)];
            int32_t k;
            if (!elem_index(r, a, F[I.a], &k)) return kRunFail;
            int32_t cell = r.code->elements[size_t(a.first + k)];
            std::memcpy(F + cell, F + I.d, sizeof(double) * size_t(1 + (I.fn ? a.lanes : 0)));
            break;
        }
        case kBcDoTest: {
            double i = F[I.a], to = F[I.b], by = F[I.d];
            if (lang_is_missing(i) || lang_is_missing(to) || lang_is_missing(by)) { pc = I.c; break; }
            if (by == 0) return kRunFail;
            if ((by > 0 && i > to) || (by < 0 && i < to)) pc = I.c;
            break;
        }
        case kBcPut: do_put(r, I.a, I.b); break;
        case kBcFile: r.in->file_target = I.fn; break;
        case kBcAbort:
            *abort_code = I.a >= 0 ? F[I.a] : -1;
            return kRunAbort;
        case kBcStop: return kRunStop;
        case kBcFail: return kRunFail;
        case kBcZeroLanes: {
            double fill = lang_is_missing(F[I.d]) ? lang_missing() : 0.0;
            for (int32_t t = 1; t <= I.c; t++) F[I.d + t] = fill;
            break;
        }
        // ---- fused value and derivative operations ----
        case kJMov: {
            const LangJetOp &j = r.code->jops[size_t(I.c)];
            const double *u = jet_arg(r, I.a, j.a_map, j.a_lanes, j.lanes, r.sa);
            double v = F[I.a];
            if (u != F + I.d + 1) jet_store(r, I.d, v, j, u);
            else F[I.d] = v;
            break;
        }
        case kJNeg: {
            const LangJetOp &j = r.code->jops[size_t(I.c)];
            double a = F[I.a];
            const double *u = jet_arg(r, I.a, j.a_map, j.a_lanes, j.lanes, r.sa);
            double *g = jet_out(r, I);
            for (int32_t t = 0; t < j.lanes; t++) g[t] = -u[t];
            jet_store(r, I.d, lang_is_missing(a) ? note(r, kNoteMissingOperand) : -a, j, g);
            break;
        }
        case kJAdd: case kJSub: case kJMul: {
            const LangJetOp &j = r.code->jops[size_t(I.c)];
            double a = F[I.a], b = F[I.b], v;
            const double *u = jet_arg(r, I.a, j.a_map, j.a_lanes, j.lanes, r.sa);
            const double *w = jet_arg(r, I.b, j.b_map, j.b_lanes, j.lanes, r.sb);
            double *g = jet_out(r, I);
            if (lang_is_missing(a) || lang_is_missing(b)) v = note(r, kNoteMissingOperand);
            else if (I.op == kJAdd) {
                v = arith_result(r, a + b);
                for (int32_t t = 0; t < j.lanes; t++) g[t] = u[t] + w[t];
            } else if (I.op == kJSub) {
                v = arith_result(r, a - b);
                for (int32_t t = 0; t < j.lanes; t++) g[t] = u[t] - w[t];
            } else {
                v = arith_result(r, a * b);
                if (j.a_map == kMapNone) for (int32_t t = 0; t < j.lanes; t++) g[t] = a * w[t];
                else if (j.b_map == kMapNone) for (int32_t t = 0; t < j.lanes; t++) g[t] = b * u[t];
                else jet_mul(r.K, j.m, a, b, u, w, g);
            }
            jet_store(r, I.d, v, j, g);
            break;
        }
        case kJDiv: case kJPow: case kJPowC: case kJFn2: case kJFold: case kJOpMin: case kJOpMax: {
            const LangJetOp &j = r.code->jops[size_t(I.c)];
            double *g = jet_out(r, I);
            double a = F[I.a], b = F[I.b], f[10];
            double v;
            int st = kFnOk;
            if (I.op == kJFold) {
                if (lang_is_missing(a) && lang_is_missing(b)) { jet_store(r, I.d, lang_missing(), j, g); break; }
            } else if (I.op == kJOpMin || I.op == kJOpMax) {
                // Missing sorts lowest; the chosen operand brings its own lanes.
                int c = lang_compare(a, b);
                bool take_a = (I.op == kJOpMin) == (c <= 0);
                const double *u = take_a ? jet_arg(r, I.a, j.a_map, j.a_lanes, j.lanes, r.sa)
                                         : jet_arg(r, I.b, j.b_map, j.b_lanes, j.lanes, r.sb);
                jet_store(r, I.d, take_a ? a : b, j, u);
                break;
            } else if (lang_is_missing(a) || lang_is_missing(b)) {
                jet_store(r, I.d, note(r, kNoteMissingOperand), j, g);
                break;
            }
            switch (I.op) {
            case kJDiv: st = host_lang_div(a, b, r.K, f); break;
            case kJPow: st = host_lang_pow(a, b, r.K, f); break;
            case kJPowC: st = host_lang_pow_const(a, b, r.K, f); break;
            case kJFold: st = (I.fn ? host_lang_max : host_lang_min)(a, b, r.K, f); break;
            default: st = host_lang_function_at(I.fn)->binary(a, b, r.K, f); break;
            }
            if (st) { jet_store(r, I.d, note(r, status_note(st)), j, g); break; }
            v = f[0];
            if (I.op == kJPowC) {
                const double *u = jet_arg(r, I.a, j.a_map, j.a_lanes, j.lanes, r.sa);
                jet_chain1(r.K, j.m, f, u, g);
            } else if (j.b_map == kMapNone) {
                double f1[4] = {f[0], f[1], f[3], f[6]};
                const double *u = jet_arg(r, I.a, j.a_map, j.a_lanes, j.lanes, r.sa);
                if (!lanes_finite(f1, r.K)) { note(r, kNoteDomain); std::fill(g, g + j.lanes, lang_missing()); }
                else jet_chain1(r.K, j.m, f1, u, g);
            } else if (j.a_map == kMapNone) {
                double f1[4] = {f[0], f[2], f[5], f[9]};
                const double *w = jet_arg(r, I.b, j.b_map, j.b_lanes, j.lanes, r.sb);
                if (!lanes_finite(f1, r.K)) { note(r, kNoteDomain); std::fill(g, g + j.lanes, lang_missing()); }
                else jet_chain1(r.K, j.m, f1, w, g);
            } else {
                const double *u = jet_arg(r, I.a, j.a_map, j.a_lanes, j.lanes, r.sa);
                const double *w = jet_arg(r, I.b, j.b_map, j.b_lanes, j.lanes, r.sb);
                int np = r.K >= 3 ? 10 : (r.K == 2 ? 6 : 3);
                bool ok = true;
                for (int k = 1; k < np; k++) ok = ok && std::isfinite(f[k]);
                if (!ok) { note(r, kNoteDomain); std::fill(g, g + j.lanes, lang_missing()); }
                else jet_chain2(r.K, j.m, f, u, w, g);
            }
            jet_store(r, I.d, v, j, g);
            break;
        }
        case kJFn1: {
            const LangJetOp &j = r.code->jops[size_t(I.c)];
            double *g = jet_out(r, I);
            double a = F[I.a], f[4];
            if (lang_is_missing(a)) { jet_store(r, I.d, note(r, kNoteMissingOperand), j, g); break; }
            int st = host_lang_function_at(I.fn)->unary(a, r.K, f);
            if (st) { jet_store(r, I.d, note(r, status_note(st)), j, g); break; }
            const double *u = jet_arg(r, I.a, j.a_map, j.a_lanes, j.lanes, r.sa);
            if (!lanes_finite(f, r.K)) { note(r, kNoteDomain); std::fill(g, g + j.lanes, lang_missing()); }
            else jet_chain1(r.K, j.m, f, u, g);
            jet_store(r, I.d, f[0], j, g);
            break;
        }
        default:
            return kRunFail;
        }
    }
}

int host_lang_run(LangInstance *in, int mode, int purpose, int *failure) {
    const LangProgram *p = in->prog;
    Run r;
    r.in = in;
    r.p = p;
    r.code = mode ? &p->jet_code : &p->value_code;
    r.F = in->frame.data();
    r.C = in->chars.data();
    r.K = p->order;
    size_t L = size_t(p->max_lanes + 1);
    r.sa = in->scratch.data();
    r.sb = r.sa + L;
    r.so = r.sb + L;
    r.zero = r.so + L;
    r.back_edges = 0;
    *failure = 0;
    // The statements run with floating-point exceptions masked whatever the caller's mode.
    unsigned csr = _mm_getcsr();
    if (csr != 0x1F80u) _mm_setcsr(0x1F80u);
    const double ms = lang_missing();
    std::fill(r.F + p->clear_lo, r.F + p->clear_hi, ms);
    if (p->cclear_hi > p->cclear_lo) std::memset(r.C + p->cclear_lo, ' ', size_t(p->cclear_hi - p->cclear_lo));
    if (in->use_redirect)
        for (int32_t s : p->redirect_syms) r.F[p->syms[size_t(s)].cell] = *p->syms[size_t(s)].redirect;
    in->file_target = 1;
    double abort_code = -1;
    int rc = exec_group(r, r.code->entry, &abort_code);
    int severity = 0;
    if (rc == kRunAbort) {
        severity = 3;
        if (!lang_is_missing(abort_code) && abort_code > 3 && abort_code < 1e6) severity = int(abort_code);
    } else if (rc == kRunFail) {
        *failure = 1;
    }
    if (rc == kRunEnd || rc == kRunStop) {
        const LangInstr *ins = r.code->instrs.data();
        rc = kRunEnd;
        if (ins[r.code->hidden_start[0]].op != kBcEnd) rc = exec_group(r, r.code->hidden_start[0], &abort_code);
        if (rc == kRunEnd && (purpose == 1 || purpose == 2) && ins[r.code->hidden_start[purpose]].op != kBcEnd)
            rc = exec_group(r, r.code->hidden_start[purpose], &abort_code);
        if (rc == kRunFail) *failure = 1;
    }
    if (csr != 0x1F80u) _mm_setcsr(csr);
    return severity;
}
