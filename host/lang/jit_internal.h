// What native code shares with the host: the run context it reads, the routines it calls for
// the instructions it does not inline (each the executor's case for that instruction), and
// the interface of the translator module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/lang/exec_internal.h"
#include "host/lang/program.h"

// One run of one instance, as native code sees it: filled per group call, so it holds only
// what the instance and the run give; the rest the routines find through the instance.
// Generated code reads the first five fields at their offsets (checked below).
struct JitCtx {
    double *F;                      // the instance's frame
    long *notes;                    // the instance's note counts (LangNote)
    long *back_edges;               // the run's loop count
    double *abort_code;             // where ABORT leaves its code
    double *scratch;                // the instance's four scratch jet vectors (JitScratch), each
                                    // max_lanes + 1 long, as the executor lays them out
    LangInstance *in;
    const LangCode *code;
};
static_assert(offsetof(JitCtx, F) == 0 && offsetof(JitCtx, notes) == 8 && offsetof(JitCtx, back_edges) == 16 &&
              offsetof(JitCtx, abort_code) == 24 && offsetof(JitCtx, scratch) == 32);
enum JitScratch : int { kScratchA = 0, kScratchB, kScratchOut, kScratchZero };

// Value operations whose result goes through a library routine or the missing order.
double jrt_arith_failed(JitCtx *x, double a, double b);
double jrt_fold(int32_t fn, double a, double b);
double jrt_opminmax(int32_t is_min, double a, double b);
int32_t jrt_cmp_missing(int32_t op, double a, double b);   // a comparison with a missing operand
double jrt_in(JitCtx *x, int32_t pc);
// Array elements and DO tests: 0 go on, 1 jump (DO test), kRunFail after recording the failure.
int32_t jrt_load(JitCtx *x, int32_t pc);
int32_t jrt_store(JitCtx *x, int32_t pc);
int32_t jrt_dotest(JitCtx *x, int32_t pc);
int32_t jrt_fail(JitCtx *x, int32_t pc, int32_t reason);
// Fused value-and-jet operations, whole (or, for sums and products, past the usual case).
void jrt_jmov(JitCtx *x, int32_t pc);
void jrt_jneg(JitCtx *x, int32_t pc);
void jrt_jarith(JitCtx *x, int32_t pc);
void jrt_jbinary(JitCtx *x, int32_t pc);
void jrt_jfn1(JitCtx *x, int32_t pc);

// A compiled group: returns kRunEnd, kRunStop, kRunAbort or kRunFail.
typedef int32_t (*JitGroupFn)(JitCtx *x);

struct LangFunction;

// The host's routines the translator puts into native code (it links nothing of the host).
struct JitRoutines {
    double (*arith_failed)(JitCtx *, double, double);
    double (*fold)(int32_t, double, double);
    double (*opminmax)(int32_t, double, double);
    int32_t (*cmp_missing)(int32_t, double, double);
    double (*in)(JitCtx *, int32_t);
    int32_t (*load)(JitCtx *, int32_t);
    int32_t (*store)(JitCtx *, int32_t);
    int32_t (*dotest)(JitCtx *, int32_t);
    int32_t (*fail)(JitCtx *, int32_t, int32_t);
    void (*jmov)(JitCtx *, int32_t);
    void (*jneg)(JitCtx *, int32_t);
    void (*jarith)(JitCtx *, int32_t);
    void (*jbinary)(JitCtx *, int32_t);
    void (*jfn1)(JitCtx *, int32_t);
    void (*chain1)(int, const LangPattern &, const double *, const double *, double *);
    void (*chain2)(int, const LangPattern &, const double *, const double *, const double *, double *);
    void (*mul)(int, const LangPattern &, double, double, const double *, const double *, double *);
    int (*div)(double, double, int, double *);
    int (*pow2)(double, double, int, double *);
    int (*pow_const)(double, double, int, double *);
    const LangFunction *(*function_at)(int);
};

// A program's code streams: the value code, the jet code, then its variants in run-mode
// order (a variant the program does not have is left out: null entries).
inline constexpr int kJitStreams = 2 + kLangVariantCount;
inline const LangCode *jit_stream(const LangProgram &p, int s) {
    if (s == 0) return &p.value_code;
    if (s == 1) return &p.jet_code;
    const LangVariant &v = p.variants[size_t(s - 2)];
    return v.built ? &v.code : nullptr;
}

// Native code of a program's streams, each group from its first instruction: the entry,
// then the hidden groups.
struct JitCompiled {
    void *handle = nullptr;                                // the translator's, released by it
    JitGroupFn fn[kJitStreams][1 + kHiddenGroupCount] = {};
};

// The translator's entry points (C names, looked up after loading it). Compile returns 0,
// or -1 when the program holds an instruction it does not translate or LLVM fails.
#define VT_LANG_JIT_COMPILE "vt_lang_jit_compile"
#define VT_LANG_JIT_RELEASE "vt_lang_jit_release"
typedef int (*JitCompileFn)(const LangProgram *p, const JitRoutines *r, JitCompiled *out);
typedef void (*JitReleaseFn)(void *handle);
