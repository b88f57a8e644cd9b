// What the executor and the native code of a program share, so that both compute every
// value and derivative lane with the same routines: the jet rules, the failure record of a
// run and the loop limit.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/lang/program.h"
#include "host/lang/run_codes.h"

// Lane-wise loops two lanes at a time, the executor's and its routines' for native code
// alike. Each lane is one IEEE operation exactly as the scalar form (no contraction, no
// reassociation), so the bits do not depend on the width used.
typedef double LaneV2 __attribute__((vector_size(16)));

static inline LaneV2 lv_load(const double *p) {
    LaneV2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
static inline void lv_store(double *p, LaneV2 v) { std::memcpy(p, &v, sizeof v); }

// g = u + w. Where both lanes are NaN the sum keeps u's: which NaN the hardware passes on
// depends on the operand order the compiler picks, so the rule is stated (native code keeps
// the same one).
typedef long long LaneM2 __attribute__((vector_size(16)));
static inline void lanes_add(double *g, const double *u, const double *w, int32_t n) {
    int32_t t = 0;
    for (; t + 2 <= n; t += 2) {
        LaneV2 a = lv_load(u + t), s = a + lv_load(w + t);
        LaneM2 nan = a != a;
        lv_store(g + t, (LaneV2)(((LaneM2)a & nan) | ((LaneM2)s & ~nan)));
    }
    if (t < n) g[t] = u[t] != u[t] ? u[t] : u[t] + w[t];
}
static inline void lanes_sub(double *g, const double *u, const double *w, int32_t n) {
    int32_t t = 0;
    for (; t + 2 <= n; t += 2) lv_store(g + t, lv_load(u + t) - lv_load(w + t));
    if (t < n) g[t] = u[t] - w[t];
}
static inline void lanes_neg(double *g, const double *u, int32_t n) {
    int32_t t = 0;
    for (; t + 2 <= n; t += 2) lv_store(g + t, -lv_load(u + t));
    if (t < n) g[t] = -u[t];
}
// g = a * w
static inline void lanes_scale_left(double *g, double a, const double *w, int32_t n) {
    LaneV2 av = {a, a};
    int32_t t = 0;
    for (; t + 2 <= n; t += 2) lv_store(g + t, av * lv_load(w + t));
    if (t < n) g[t] = a * w[t];
}

// Jet rules on the lanes of one target pattern P (see exec.cpp): g = f(u), g = f(u, v) with
// the ten partials of f, and g = a b by Leibniz. zeros (jet_rule_zeros): native code leaves
// out some of the rule's terms, and every lane ends with + 0.
void jet_chain1(int K, const LangPattern &P, const double *f, const double *u, double *g, int zeros);
void jet_chain2(int K, const LangPattern &P, const double *f, const double *u, const double *v, double *g, int zeros);
void jet_mul(int K, const LangPattern &P, double a, double b, const double *u, const double *v, double *g, int zeros);

// This thread's last failed run, for the log (kept by run.cpp): a run fails at most once per
// observation, so keeping it costs nothing on the per-observation path. Constant-initialized,
// so other files reach it without a call to an initializer.
extern thread_local constinit LangLineMark t_fail_at;
extern thread_local constinit int t_fail_reason;

// The statement instruction pc of `code` belongs to (line 0 where no statement marks it).
LangLineMark host_lang_statement_of(const LangCode *code, int32_t pc);

// Records why and where a run stops (pc: the failing instruction of `code`) for the log and
// the instance; returns the executor's code of a failed run.
int host_lang_exec_fail(LangInstance *in, const LangCode *code, int32_t pc, int reason);

// A run of `code` (variant: the variant whose code this is, or null) on the executor, as
// host_lang_run makes it when the stream has no native code: the set-up, the statements, the
// hidden groups the purpose names and a variant's moves. Returns the run's severity; a failed
// group sets *failure.
int host_lang_exec_run(LangInstance *in, const LangCode *code, const LangVariant *variant, int purpose, int *failure);
