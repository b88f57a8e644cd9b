// Native code for compiled programs, host side: when to compile, loading the translator,
// and running the shared native code on an instance's frame; without the translator every
// program stays on the executor.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "host/core/host_core.h"
#include "host/lang/bytecode.h"
#include "host/lang/exec_internal.h"
#include "host/lang/functions.h"
#include "host/lang/host_lang.h"
#include "host/lang/native_boundary.h"
#include "host/msg/host_msg.h"
#include "module/message_numbers.h"

static std::atomic<int> g_policy{kLangJitAuto};
static std::atomic<bool> g_translator_loaded{false};   // LLVM is in the process already

void host_lang_jit_policy(int policy) { g_policy.store(policy, std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// The translator module: beside the executable first, then where this build put it.

namespace {

struct Translator {
    JitCompileFn compile = nullptr;
    JitReleaseFn release = nullptr;
};

// The translator's file, or empty in a build without it.
std::string translator_path() {
#ifdef VANTREL_LANG_JIT_PATH
    std::string path = VANTREL_LANG_JIT_PATH;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        std::string dir(exe);
        std::string beside = dir.substr(0, dir.rfind('/')) + "/qallangjit.so";
        if (access(beside.c_str(), R_OK) == 0) path = beside;
    }
    return path;
#else
    return std::string();
#endif
}

const Translator &translator() {
    static Translator t;
    static std::once_flag once;
    std::call_once(once, []() {
#ifdef VANTREL_LANG_JIT_PATH
        const std::string path = translator_path();
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) return;
        // Built against other records: nothing of it may run (its library stays mapped, as a
        // loaded translator does).
        auto stamp = reinterpret_cast<JitStampFn>(dlsym(h, VT_LANG_JIT_STAMP));
        if (!host_lang_jit_stamp_matches(stamp ? stamp() : nullptr)) return;
        auto c = reinterpret_cast<JitCompileFn>(dlsym(h, VT_LANG_JIT_COMPILE));
        auto r = reinterpret_cast<JitReleaseFn>(dlsym(h, VT_LANG_JIT_RELEASE));
        if (c && r) {
            t.compile = c;
            t.release = r;
            g_translator_loaded.store(true, std::memory_order_relaxed);
        }
#endif
    });
    return t;
}

}  // namespace

bool host_lang_jit_stamp_matches(const JitStamp *theirs) {
    // The version first: a stamp of another version may be laid out otherwise.
    if (theirs && theirs->version == kJitStampVersion && std::memcmp(theirs, &kJitStampHere, sizeof(JitStamp)) == 0)
        return true;
    hm_log_text(hm_status_text(kStatusNativeStampMismatch));
    return false;
}

namespace {

const JitRoutines kRoutines = {
    jrt_arith_failed, jrt_fold, jrt_opminmax, jrt_cmp_missing, jrt_in,
    jrt_load, jrt_store, jrt_dotest, jrt_fail, jrt_jmov, jrt_jneg, jrt_jarith, jrt_jbinary, jrt_jfn1,
    jet_chain1, jet_chain2, jet_mul, host_lang_pow, host_lang_pow_const, host_lang_function_at, jrt_note,
};

bool compile(LangJit *J) {
    const Translator &t = translator();
    // Where threads may work, the translator builds the program's streams side by side.
    J->compiled.threads = J->beside ? kJitStreams : 1;
    if (!t.compile || t.compile(J->prog, &kRoutines, &J->compiled) != kJitCompiled) return false;
    for (int s = 0; s < kJitStreams; s++) {
        const LangCode *stream = jit_stream(*J->prog, s);
        if (stream && !J->compiled.run[s]) return false;
        J->native[s].code = stream;
        J->native[s].run = J->compiled.run[s];
    }
    return true;
}

// Publishes the outcome of a compile: ready code first, then the program it serves, which
// is what runs test.
void finish(LangJit *J, bool ok) {
    J->state.store(ok ? kJitReady : kJitFailed, std::memory_order_release);
    if (ok) J->ready_for.store(J->prog, std::memory_order_release);
}

void join(LangJit *J) {
    if (J->compiler.joinable()) J->compiler.join();
}

// Takes the compile (once: a caller that finds it taken keeps to the executor) and does it
// beside the runs where threads may work, or for the caller, which waits. True when the code
// is ready on return.
bool start(const std::shared_ptr<LangJit> &J) {
    int expect = kJitWaiting;
    if (!J->state.compare_exchange_strong(expect, kJitCompiling, std::memory_order_acq_rel)) return false;
    // On a thread of its own either way, which holds the code's record; the program it reads
    // stays, since its owner joins the thread before it changes or goes.
    try {
        J->compiler = std::thread([J]() { finish(J.get(), compile(J.get())); });
    } catch (const std::system_error &) {
        // No thread to be had: the compile is the caller's.
        bool ok = compile(J.get());
        finish(J.get(), ok);
        return ok;
    }
    if (J->beside) return false;
    // Where threads may not work, the caller waits for the compile as if it did it, but
    // looks for a signal meanwhile: a long program's compile takes seconds, which a stopped
    // step need not wait for (its runs go on on the executor to the step's next look, and
    // the step's end leaves the compile to itself).
    while (J->state.load(std::memory_order_acquire) == kJitCompiling) {
        if (host_step_interrupt_signal() != 0) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    join(J.get());
    return J->state.load(std::memory_order_acquire) == kJitReady;
}

// Threads may work beside the step's: the host may use more than one processor.
bool threads_may_work() {
    const char *v = host_option_get("HOST.CPUCOUNT");
    return v && std::atol(v) > 1;
}

}  // namespace

LangJit::~LangJit() {
    join(this);
    if (compiled.handle) translator().release(compiled.handle);
}

void LangJitRef::assign(std::shared_ptr<LangJit> p) noexcept {
    if (p_) join(p_.get());
    p_ = std::move(p);
}

void host_lang_jit_wait(const LangProgram *p) {
    if (p->jit && p->jit->prog == p) join(p->jit.get());
}

bool host_lang_jit_compiling(const LangProgram *p) {
    return p->jit && p->jit->prog == p && p->jit->compiler.joinable() &&
           p->jit->state.load(std::memory_order_acquire) == kJitCompiling;
}

// ---------------------------------------------------------------------------

// Compiling costs a fixed part and a part per instruction (about 5 ms, and 1.25 ms per
// instruction with the jet rules written out and vectorized: some 110 ms for the logistic
// model's 82, measured at -O2; the translator's -O1 costs a fifth to a third less, which
// the figures keep as their margin), and the first compile of a process also loads the
// translator (about 25 ms, with the parts of LLVM it uses linked into it); native code
// saves a part of every run that grows with the jet code's instructions (about 9.5 ns
// each). The program is compiled once the runs of this
// step (its observations times the runs each has had so far) have lost about what compiling
// costs: a step never loses more than twice the best choice, and a long one gains nearly
// all there is.
//
// Beyond some 500 instructions the translator's optimisation grows about with their square
// (a flat sum of 4,000 terms with its second derivatives: 8,000 instructions, 294 s and
// 1.3 GB), so the part per instruction grows with the size there; otherwise a long program
// in a long step would start a compile the step then waits minutes for. (with_size false:
// the threshold as if the part per instruction stayed, which says whether the size alone
// kept a program that ran that often on the executor.)
static constexpr double kJitSizeKnee = 500.0;
static double jit_instructions(const LangProgram &p) {
    return double(p.value_code.instrs.size() + p.jet_code.instrs.size());
}
static long jit_threshold(const LangProgram &p, bool with_size = true) {
    const double instrs = jit_instructions(p);
    const double load_ns = g_translator_loaded.load(std::memory_order_relaxed) ? 0.0 : 2.5e7;
    const double per_instr_ns = 1.25e6 * (with_size ? std::fmax(1.0, instrs / kJitSizeKnee) : 1.0);
    const double compile_ns = load_ns + 5e6 + per_instr_ns * instrs;
    const double saved_per_run_ns = 9.5 * double(p.jet_code.instrs.size()) + 20.0;
    return long(compile_ns / saved_per_run_ns);
}

void host_lang_jit_attach(LangProgram *p) {
    p->jit.reset();
    int policy = g_policy.load(std::memory_order_relaxed);
    if (policy == kLangJitOff || !p->finalized) return;
    auto J = std::make_shared<LangJit>();
    J->prog = p;
    J->beside = policy == kLangJitAuto && threads_may_work();
    J->threshold = policy == kLangJitAlways ? 0 : jit_threshold(*p);
    if (policy == kLangJitAlways) finish(J.get(), compile(J.get()));
    p->jit.assign(std::move(J));
}

// Why a program's compile failed, for the note: the first operation of its code that native
// code does not run, with the line of its statement; empty when there is none (the
// translator itself failed).
static std::string untranslated(const LangProgram &p) {
    for (int s = 0; s < kJitStreams; s++) {
        const LangCode *code = jit_stream(p, s);
        for (size_t pc = 0; code && pc < code->instrs.size(); pc++) {
            const int op = code->instrs[pc].op;
            if (jit_translatable(op)) continue;
            const char *what = op == kBcCCmp   ? "a comparison of character values"
                               : op == kBcCMov ? "an assignment of a character value"
                               : op == kBcCCat ? "a concatenation of character values"
                               : op == kBcCIn  ? "an IN list of character values"
                                               : "a PUT or FILE statement";
            const LangLineMark at = host_lang_statement_of(code, int32_t(pc));
            char text[160];
            if (at.line > 0)
                std::snprintf(text, sizeof text, "line %d holds %s, which native code does not run", int(at.line), what);
            else
                std::snprintf(text, sizeof text, "they hold %s, which native code does not run", what);
            return text;
        }
    }
    return std::string();
}

void host_lang_jit_report(const LangProgram *p) {
    const LangJit *J = p->jit.get();
    if (!J || J->prog != p || g_policy.load(std::memory_order_relaxed) != kLangJitAuto) return;
    const int state = J->state.load(std::memory_order_acquire);
    if (state == kJitFailed) {
        const std::string why = untranslated(*p);
        if (why.empty())
            host_logf(kLogNote, "The programming statements could not be compiled to native code (the translator "
                      "failed on them): they ran on the host's executor.");
        else
            host_logf(kLogNote, "The programming statements could not be compiled to native code: %s. They ran on "
                      "the host's executor.", why.c_str());
        return;
    }
    const long runs = J->runs.load(std::memory_order_relaxed);
    const std::string path = translator_path();
    if (state != kJitWaiting || jit_instructions(*p) <= kJitSizeKnee || runs < jit_threshold(*p, false) ||
        path.empty() || access(path.c_str(), R_OK) != 0)
        return;
    host_logf(kLogNote, "The programming statements ran on the host's executor, not as native code: compiling "
              "their %.0f instructions would have taken longer than the %ld runs of them in this step could save.",
              jit_instructions(*p), runs);
}

bool host_lang_jit_ready(const LangProgram *p) {
    return p->jit && p->jit->prog == p && p->jit->state.load(std::memory_order_acquire) == kJitReady;
}

long host_lang_jit_threshold(const LangProgram *p) {
    return p->jit && p->jit->prog == p ? std::atomic_ref<long>(p->jit->threshold).load(std::memory_order_relaxed) : -1;
}

// The runs a step says are still to come count with those made so far. Compiling now costs
// the runs made plus the compile; if the step makes at least the runs it expects, the best
// choice costs no less than the smaller of the compile and all those runs, so compiling now
// stays within twice the best once the runs made and twice those expected reach the
// threshold. A step that expects fewer keeps the threshold; one that ends sooner than it
// said (an error) has lost at most one compile.
//
// Beside the runs, the compile costs the step's thread nothing while the step outlasts it;
// a step that ends first waits for the rest of it (but for one a signal stopped, which
// leaves it: program_services.cpp). What that wait costs is at most the runs
// the step would have made on the executor in the compile's time, and a run on the executor
// costs at least twice what native code saves of it (about 2.3 times, for the program's own
// work alone): the same bound holds at half the threshold. Without a hint the threshold
// stays, as the runs a step has made say little of those to come.
void host_lang_jit_expect(const LangProgram *p, long runs) {
    LangJit *J = p->jit.get();
    if (!J || J->prog != p || runs <= 0 || J->state.load(std::memory_order_acquire) != kJitWaiting) return;
    std::atomic_ref<long> threshold(J->threshold);
    const long bar = J->beside ? threshold.load(std::memory_order_relaxed) / 2 : threshold.load(std::memory_order_relaxed);
    const long rest = bar - J->runs.load(std::memory_order_relaxed);
    if (2 * runs < rest) return;
    if (J->beside) start(p->jit.shared());
    else threshold.store(0, std::memory_order_relaxed);
}

const LangNative *host_lang_jit_count(const LangProgram *p, int stream, long *instance_runs) {
    LangJit *J = p->jit.get();
    if (!J || J->prog != p) return nullptr;
    int s = J->state.load(std::memory_order_acquire);
    if (s == kJitReady) return &J->native[stream];
    if (s != kJitWaiting) return nullptr;
    // Each instance counts its own runs and adds them to the shared count in batches, so that
    // worker threads do not contend for one counter on every run.
    constexpr long kBatch = 256;
    const long mine = ++*instance_runs;
    // A step's hint may lower the threshold while other instances run.
    const long threshold = std::atomic_ref<long>(J->threshold).load(std::memory_order_relaxed);
    if (mine < kBatch && mine < threshold) return nullptr;
    *instance_runs = 0;
    if (J->runs.fetch_add(mine, std::memory_order_relaxed) + mine < threshold) return nullptr;
    // One thread starts the compile; the others keep to the executor until the code is ready.
    return start(p->jit.shared()) ? &J->native[stream] : nullptr;
}
