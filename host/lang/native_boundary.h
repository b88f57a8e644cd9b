// What native code shares with the host: the run context it reads, the routines it calls for
// the instructions it does not inline (each the executor's case for that instruction), and
// the interface of the translator module.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "host/lang/bytecode.h"
#include "host/lang/functions.h"
#include "host/lang/program.h"
#include "host/lang/run_codes.h"

// One run of one instance, as native code sees it: filled once per run, so it holds only
// what the instance and the run give; the rest the routines find through the instance.
// Generated code reads the first six fields at their offsets (checked below).
struct JitCtx {
    double *F;                      // the instance's frame
    long *notes;                    // the instance's note counts (LangNote)
    long *back_edges;               // the run's loop count
    double *abort_code;             // where ABORT leaves its code
    double *scratch;                // the instance's four scratch jet vectors (JitScratch), each
                                    // max_lanes + 1 long, as the executor lays them out, and
                                    // then native code's kept rules (kJitMemoDoubles)
    int64_t redirect;               // nonzero: the run reads the redirected values first
                                    // (LangInstance::use_redirect)
    LangInstance *in;
    const LangCode *code;
};
enum JitScratch : int { kScratchA = 0, kScratchB, kScratchOut, kScratchZero };
// After the four vectors, native code keeps the last argument, value and partials of EXP and
// LOG at a few slots per kind of run (values alone or the jet): an argument that stays the
// same from run to run (a variance parameter's LOG, in nearly every normal model) is then
// met again at its instruction and read back, which gives the bits the rule gives. A slot
// is an argument and then up to four values.
inline constexpr int kJitMemoSlots = 4, kJitMemoStride = 5, kJitMemoRegions = 4;
inline constexpr size_t kJitMemoDoubles = size_t(kJitMemoSlots) * kJitMemoStride * kJitMemoRegions;
// Where the slots start in the scratch of a program whose jets are max_lanes long.
constexpr size_t jit_memo_at(int32_t max_lanes) { return size_t(kScratchZero + 1) * size_t(max_lanes + 1); }

// Value operations whose result goes through a library routine or the missing order.
double jrt_arith_failed(JitCtx *x, int32_t pc, double a, double b);
// A note of instruction pc (host_lang_note): native code's missing-value path.
void jrt_note(JitCtx *x, int32_t pc, int32_t kind);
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

// A whole run of one code stream, as the executor's path through host_lang_run does it
// after finding the stream: the redirected values read from the addresses the program holds
// when the context asks for them, the set-up's cleared and zeroed cells (the host blanks the
// character bytes; neither meets those cells), the
// statements, then on their end or STOP the MODEL group and the group `purpose` names, then a
// variant's moves and unset cells. Returns kRunAbort when the statements ended in ABORT (its
// code in *abort_code), kRunFail when a group failed, else kRunEnd.
typedef int32_t (*JitRunFn)(JitCtx *x, int32_t purpose);


// The host's routines the translator puts into native code (it links nothing of the host).
struct JitRoutines {
    double (*arith_failed)(JitCtx *, int32_t, double, double);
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
    void (*chain1)(int, const LangPattern &, const double *, const double *, double *, int);
    void (*chain2)(int, const LangPattern &, const double *, const double *, const double *, double *, int);
    void (*mul)(int, const LangPattern &, double, double, const double *, const double *, double *, int);
    int (*pow2)(double, double, int, double *);
    int (*pow_const)(double, double, int, double *);
    const LangFunction *(*function_at)(int);
    void (*note)(JitCtx *, int32_t, int32_t);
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

// Native code of a program's streams: one run function each (null for a stream the program
// does not have).
struct JitCompiled {
    void *handle = nullptr;                                // the translator's, released by it
    JitRunFn run[kJitStreams] = {};
    int32_t threads = 1;                                   // given: threads the compile may use
};

// The native code of one code stream, as host_lang_run calls it.
struct LangNative {
    const LangCode *code = nullptr;     // the stream, for the routines' failure records
    JitRunFn run = nullptr;
};

enum JitState : int { kJitWaiting = 0, kJitCompiling, kJitReady, kJitFailed };

// A program's native code and the count of runs that decides when compiling pays. Held by
// the program `prog` (LangProgram::jit), whose addresses its code holds, and by a compile
// running beside the runs.
struct LangJit {
    const LangProgram *prog = nullptr;     // the program whose addresses the code holds
    std::atomic<int> state{kJitWaiting};
    // prog once its native code is ready (null before): what a run tests, one load.
    std::atomic<const LangProgram *> ready_for{nullptr};
    std::atomic<long> runs{0};
    long threshold = 0;                    // runs of the step before compiling pays
    LangNative native[kJitStreams];        // value code, jet code, variants
    JitCompiled compiled;
    // Threads may work: the runs keep to the executor while the compile runs (otherwise the
    // run that starts it waits for it). The compile's thread either way, joined by the owner
    // of prog (LangJitRef) before prog may change or go.
    bool beside = false;
    std::thread compiler;
    ~LangJit();
};

// The stream's code of p is not ready for native runs: counts this run toward compiling
// (and compiles once that pays); returns the stream's native code when it is ready now.
const LangNative *host_lang_jit_count(const LangProgram *p, int stream, long *instance_runs);

// The native code of stream s (see jit_stream) of p, or null while p runs on the executor.
// Once the code is ready this is the whole cost: each run before it is counted.
static inline const LangNative *host_lang_jit_find(const LangProgram *p, int stream, long *instance_runs) {
    const LangJit *J = p->jit.get();
    if (__builtin_expect(J != nullptr && J->ready_for.load(std::memory_order_acquire) == p, 1))
        return &J->native[stream];
    return host_lang_jit_count(p, stream, instance_runs);
}

// Whether native code translates an operation: character values (comparisons, assignments,
// concatenations, IN lists) and PUT and FILE output stay on the executor, and so does a
// program that holds one. The host names such an operation when it says why a program ran
// on the executor.
inline bool jit_translatable(int op) {
    switch (op) {
    case kBcPut: case kBcFile: case kBcCCmp: case kBcCMov: case kBcCCat: case kBcCIn: return false;
    default: return op >= 0 && op < kBcCount;
    }
}

// The translator's entry points (C names, looked up after loading it). Compile returns
// kJitCompiled, or kJitNotCompiled when the program holds an instruction it does not
// translate or LLVM fails.
enum JitCompileResult : int { kJitCompiled = 0, kJitNotCompiled = -1 };
#define VT_LANG_JIT_COMPILE "vt_lang_jit_compile"
#define VT_LANG_JIT_RELEASE "vt_lang_jit_release"
typedef int (*JitCompileFn)(const LangProgram *p, const JitRoutines *r, JitCompiled *out);
typedef void (*JitReleaseFn)(void *handle);

// The translator's stamp: what it was built against of the records it shares with the host.
// A translator built from another tree reads programs and the run context at other offsets,
// so the host loads it only when its stamp equals the host's own (host_lang_jit_stamp_matches)
// and otherwise keeps every program on the executor.
inline constexpr uint32_t kJitStampVersion = 3;    // the interface's own changes (entry points, routines,
                                                   // what the scratch holds: 2, the kept rules;
                                                   // 3, jet rules whose zero lanes are +0)
struct JitStamp {
    uint32_t version;
    uint32_t op_count;               // kBcCount
    uint32_t streams;                // kJitStreams
    uint32_t sizes[12];              // the shared records, in the order of kJitStampHere
    uint32_t ctx_offsets[6];         // the fields of JitCtx that generated code reads
    // The fields of the other shared records that the translator reads or puts into code:
    // records of unchanged sizes may still have their fields in another order.
    uint32_t field_offsets[75];
};
inline constexpr JitStamp kJitStampHere = {
    kJitStampVersion,
    uint32_t(kBcCount),
    uint32_t(kJitStreams),
    {uint32_t(sizeof(JitCtx)), uint32_t(sizeof(JitRoutines)), uint32_t(sizeof(JitCompiled)), uint32_t(sizeof(LangProgram)),
     uint32_t(sizeof(LangCode)), uint32_t(sizeof(LangVariant)), uint32_t(sizeof(LangInstr)), uint32_t(sizeof(LangJetOp)),
     uint32_t(sizeof(LangPattern)), uint32_t(sizeof(LangFunction)), uint32_t(sizeof(LangSymInfo)), uint32_t(sizeof(LangInstance))},
    {uint32_t(offsetof(JitCtx, F)), uint32_t(offsetof(JitCtx, notes)), uint32_t(offsetof(JitCtx, back_edges)),
     uint32_t(offsetof(JitCtx, abort_code)), uint32_t(offsetof(JitCtx, scratch)), uint32_t(offsetof(JitCtx, redirect))},
    {
#define VT_JIT_AT(record, field) uint32_t(offsetof(record, field))
        VT_JIT_AT(JitRoutines, arith_failed), VT_JIT_AT(JitRoutines, fold), VT_JIT_AT(JitRoutines, opminmax),
        VT_JIT_AT(JitRoutines, cmp_missing), VT_JIT_AT(JitRoutines, in), VT_JIT_AT(JitRoutines, load),
        VT_JIT_AT(JitRoutines, store), VT_JIT_AT(JitRoutines, dotest), VT_JIT_AT(JitRoutines, fail),
        VT_JIT_AT(JitRoutines, jmov), VT_JIT_AT(JitRoutines, jneg), VT_JIT_AT(JitRoutines, jarith),
        VT_JIT_AT(JitRoutines, jbinary), VT_JIT_AT(JitRoutines, jfn1), VT_JIT_AT(JitRoutines, chain1),
        VT_JIT_AT(JitRoutines, chain2), VT_JIT_AT(JitRoutines, mul), VT_JIT_AT(JitRoutines, pow2),
        VT_JIT_AT(JitRoutines, pow_const), VT_JIT_AT(JitRoutines, function_at), VT_JIT_AT(JitRoutines, note),
        VT_JIT_AT(JitCompiled, handle), VT_JIT_AT(JitCompiled, run), VT_JIT_AT(JitCompiled, threads),
        VT_JIT_AT(LangProgram, syms), VT_JIT_AT(LangProgram, patterns), VT_JIT_AT(LangProgram, order),
        VT_JIT_AT(LangProgram, frame_size), VT_JIT_AT(LangProgram, max_lanes), VT_JIT_AT(LangProgram, frame_init),
        VT_JIT_AT(LangProgram, value_code), VT_JIT_AT(LangProgram, jet_code), VT_JIT_AT(LangProgram, variants),
        VT_JIT_AT(LangProgram, redirect_cells), VT_JIT_AT(LangProgram, vars), VT_JIT_AT(LangProgram, var_is_param),
        VT_JIT_AT(LangCode, instrs), VT_JIT_AT(LangCode, jops), VT_JIT_AT(LangCode, maps), VT_JIT_AT(LangCode, arrays),
        VT_JIT_AT(LangCode, entry), VT_JIT_AT(LangCode, hidden_start), VT_JIT_AT(LangCode, clear_cells),
        VT_JIT_AT(LangCode, zero_cells),
        VT_JIT_AT(LangVariant, built), VT_JIT_AT(LangVariant, code),
        VT_JIT_AT(LangInstr, op), VT_JIT_AT(LangInstr, fn), VT_JIT_AT(LangInstr, d), VT_JIT_AT(LangInstr, a),
        VT_JIT_AT(LangInstr, b), VT_JIT_AT(LangInstr, c),
        VT_JIT_AT(LangJetOp, pat), VT_JIT_AT(LangJetOp, m), VT_JIT_AT(LangJetOp, lanes), VT_JIT_AT(LangJetOp, a_map),
        VT_JIT_AT(LangJetOp, a_lanes), VT_JIT_AT(LangJetOp, b_map), VT_JIT_AT(LangJetOp, b_lanes),
        VT_JIT_AT(LangPattern, vars), VT_JIT_AT(LangPattern, lanes), VT_JIT_AT(LangPattern, n2),
        VT_JIT_AT(LangPattern, n3), VT_JIT_AT(LangPattern, l2), VT_JIT_AT(LangPattern, l3),
        VT_JIT_AT(LangArray, first), VT_JIT_AT(LangArray, n), VT_JIT_AT(LangArray, lo), VT_JIT_AT(LangArray, lanes),
        VT_JIT_AT(LangArray, symbol),
        VT_JIT_AT(LangSymInfo, type), VT_JIT_AT(LangSymInfo, cell), VT_JIT_AT(LangSymInfo, pattern),
        VT_JIT_AT(LangSymInfo, retained), VT_JIT_AT(LangSymInfo, input_var),
#undef VT_JIT_AT
    },
};
// Every field offset given (the last is nonzero): a shorter list would leave zeros that match.
static_assert(kJitStampHere.field_offsets[sizeof kJitStampHere.field_offsets / sizeof(uint32_t) - 1] != 0);
#define VT_LANG_JIT_STAMP "vt_lang_jit_stamp"
typedef const JitStamp *(*JitStampFn)();

// Whether a translator's stamp is this host's; on a mismatch the log gets a note (once per
// process: the translator is loaded once) and the caller keeps to the executor.
bool host_lang_jit_stamp_matches(const JitStamp *theirs);
