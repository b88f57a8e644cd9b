// When a program is compiled to native code and on which thread: the threshold and the
// step's hint, the compile beside the runs where the host may use more than one processor
// (the runs keep to the executor meanwhile and switch once the code is ready, with the same
// bits), waited for by the run that starts it where it may not (but for a signal), and the
// program's owner waiting for a compile still running before it goes or takes other code;
// a program its size keeps on the executor is noted at the step's end.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/lang/host_lang.h"
#include "host/lang/native_boundary.h"
#include "tests/support/lang_fixture.h"

namespace {

#ifdef VANTREL_NATIVE_CODE
#define NATIVE_OR_SKIP()
#else
#define NATIVE_OR_SKIP() GTEST_SKIP() << "built without LLVM: every program runs on the executor"
#endif

// The host's processor count for one test.
struct Processors {
    explicit Processors(int n) { host_option_set("HOST.CPUCOUNT", std::to_string(n)); }
    ~Processors() { host_option_clear("HOST.CPUCOUNT"); }
};

// LLVM in the process, so that every threshold is the compile's alone whatever ran before.
void load_translator() {
    LangFixture fx;
    ASSERT_TRUE(fx.parse("y = a;")) << fx.error;
    fx.sym("a");
    fx.request_all("y", {"a"}, 1);
    ASSERT_TRUE(fx.compile()) << fx.error;
    host_lang_jit_policy(kLangJitAlways);
    host_lang_jit_attach(&fx.prog);
    host_lang_jit_policy(kLangJitAuto);
    ASSERT_TRUE(host_lang_jit_ready(&fx.prog));
}

// A program with derivatives, its runs and their results.
struct Model {
    LangFixture fx;
    double *x = nullptr, *y = nullptr, *dy = nullptr;

    void build() {
        ASSERT_TRUE(fx.parse("eta = b0 + b1*x; y = exp(eta) - eta*x;")) << fx.error;
        for (const char *v : {"x", "b0", "b1"}) fx.sym(v);
        std::vector<int32_t> r = fx.request_all("y", {"b0", "b1"}, 2);
        ASSERT_TRUE(fx.compile()) << fx.error;
        fx.set("b0", 0.25);
        fx.set("b1", -0.5);
        x = host_lang_value_addr(&fx.inst, host_sym_find(&fx.prog.ir.symbols, "x", 1));
        y = host_lang_value_addr(&fx.inst, host_sym_find(&fx.prog.ir.symbols, "y", 1));
        dy = host_lang_result_addr(&fx.inst, r[0]);
    }
    // Runs n observations from number `from`; keeps the value and first derivative of each.
    void run(long from, long n, std::vector<double> *out = nullptr) {
        int fail = 0;
        for (long r = from; r < from + n; r++) {
            *x = double((r * 7) % 101) / 10.0 - 5.0;
            host_lang_run(&fx.inst, 1, 0, &fail);
            if (out) {
                out->push_back(*y);
                out->push_back(*dy);
            }
        }
    }
    long threshold() const { return host_lang_jit_threshold(&fx.prog); }
    int state() const { return fx.prog.jit->state.load(); }
};

// The rule: with enough runs to come, the program is compiled at once, on a thread of its
// own where the host may use more processors (the hint itself starts it, before any run) and
// at the next run otherwise; with too few, at the threshold and not before, on the same
// thread as the hint would have used. Beside the runs the bar is half as high.
TEST(NativeCodePolicy, WhenAndWhereTheProgramIsCompiled) {
    NATIVE_OR_SKIP();
    load_translator();
    struct Case {
        const char *what;
        int processors;
        double made, expected;   // fractions of the threshold
        bool at_once;
    };
    const Case cases[] = {
        {"one processor: half the threshold still to come", 1, 0.0, 0.51, true},
        {"one processor: a little less than half", 1, 0.0, 0.49, false},
        {"one processor: half made, a quarter to come", 1, 0.5, 0.26, true},
        {"one processor: half made, less than a quarter to come", 1, 0.5, 0.24, false},
        {"one processor: nothing expected", 1, 0.0, 0.0, false},
        {"beside: a quarter of the threshold to come", 4, 0.0, 0.26, true},
        {"beside: a little less than a quarter", 4, 0.0, 0.24, false},
        {"beside: a quarter made, an eighth to come", 4, 0.25, 0.13, true},
        {"beside: a quarter made, less than an eighth", 4, 0.25, 0.11, false},
        {"beside: nothing expected", 4, 0.0, 0.0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Processors cpus(c.processors);
        const bool beside = c.processors > 1;
        Model m;
        m.build();
        host_lang_jit_attach(&m.fx.prog);
        const long threshold = m.threshold();
        ASSERT_GT(threshold, 30000);
        const long made = long(c.made * double(threshold));
        m.run(0, made);
        host_lang_jit_expect(&m.fx.prog, long(c.expected * double(threshold)));
        // Beside, the hint starts the compile, and the step's thread does not wait for it.
        EXPECT_EQ(m.state() != kJitWaiting, beside && c.at_once);
        m.run(made, 1);
        if (c.at_once) {
            if (!beside) {
                EXPECT_TRUE(host_lang_jit_ready(&m.fx.prog));
            }
            host_lang_jit_wait(&m.fx.prog);
            EXPECT_TRUE(host_lang_jit_ready(&m.fx.prog));
            continue;
        }
        m.run(made + 1, threshold - made - 2);
        host_lang_jit_wait(&m.fx.prog);
        EXPECT_EQ(m.state(), kJitWaiting);
        // An instance hands its runs on in batches of 256; the compile starts at the batch
        // that reaches the threshold.
        m.run(threshold, 300);
        if (!beside) {
            EXPECT_TRUE(host_lang_jit_ready(&m.fx.prog));
        }
        host_lang_jit_wait(&m.fx.prog);
        EXPECT_TRUE(host_lang_jit_ready(&m.fx.prog));
    }
}

// While the compile runs beside, the runs go on on the executor; once the code is ready they
// switch to it, and every run gives the bits of a program that never leaves the executor.
TEST(NativeCodePolicy, RunsGoOnWhileTheCompileRunsAndSwitchAfter) {
    NATIVE_OR_SKIP();
    load_translator();
    Processors cpus(4);
    Model m, ref;
    m.build();
    ref.build();
    host_lang_jit_attach(&m.fx.prog);
    host_lang_jit_expect(&m.fx.prog, m.threshold());
    ASSERT_NE(m.state(), kJitWaiting);
    std::vector<double> got, want;
    long runs = 0, before_ready = 0;
    while (!host_lang_jit_ready(&m.fx.prog)) {
        ASSERT_EQ(m.state(), kJitCompiling);
        m.run(runs, 100, &got);
        runs += 100;
        before_ready = runs;
    }
    m.run(runs, 20000, &got);
    runs += 20000;
    EXPECT_GT(before_ready, 0);
    ref.run(0, runs, &want);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
}

// A program that goes, is set anew or takes other code while its compile runs beside waits
// for the compile: nothing of it is read after it changes, and its native code goes with
// the last of its holders, the compile's thread included.
TEST(NativeCodePolicy, TheOwnerWaitsForACompileStillRunning) {
    NATIVE_OR_SKIP();
    load_translator();
    Processors cpus(4);
    for (const char *how : {"destroyed", "attached again", "set anew"}) {
        SCOPED_TRACE(how);
        auto m = std::make_unique<Model>();
        m->build();
        host_lang_jit_attach(&m->fx.prog);
        host_lang_jit_expect(&m->fx.prog, m->threshold());
        ASSERT_EQ(m->state(), kJitCompiling);
        std::weak_ptr<LangJit> code = m->fx.prog.jit.shared();
        if (std::strcmp(how, "destroyed") == 0) {
            m.reset();
        } else if (std::strcmp(how, "attached again") == 0) {
            host_lang_jit_attach(&m->fx.prog);
            EXPECT_EQ(m->state(), kJitWaiting);
        } else {
            host_lang_program_init(&m->fx.prog);
            EXPECT_EQ(m->fx.prog.jit, nullptr);
        }
        EXPECT_TRUE(code.expired());
    }
}

// Where the host may use one processor the run that starts the compile waits for it, and a
// signal found it waiting for the whole compile (seconds, for a long program) before the step
// could stop. A signal ends the wait: the run goes on on the executor and the compile runs to
// its end on its thread.
TEST(NativeCodePolicy, OnOneProcessorASignalEndsTheWaitForTheCompile) {
    NATIVE_OR_SKIP();
    host_core_init();
    load_translator();
    Processors cpus(1);
    static Model *m = nullptr;
    Model model, ref;
    model.build();
    ref.build();
    m = &model;
    host_lang_jit_attach(&m->fx.prog);
    host_lang_jit_expect(&m->fx.prog, m->threshold());   // the next run compiles
    static std::vector<double> got;
    got.clear();
    const int status = host_run_step(
        [] {
            host_step_interrupt(SIGTERM);
            m->run(0, 1, &got);
            host_end_step(1012);
        },
        "", 1);
    EXPECT_EQ(status, 1012);
    EXPECT_EQ(m->state(), kJitCompiling);
    std::vector<double> want;
    ref.run(0, 1, &want);
    EXPECT_EQ(got, want);
    host_lang_jit_wait(&m->fx.prog);
    EXPECT_TRUE(host_lang_jit_ready(&m->fx.prog));
}

// A program whose size made its compile cost more than its runs would save stayed on the
// executor without a word (a flat sum of a thousand terms, where one of three hundred was
// compiled). The step's end says so where the runs made would have repaid the compile of a
// program of its size without that cost; a short step's program, which native code would
// not repay anyway, has no note.
TEST(NativeCodePolicy, AProgramLeftOnTheExecutorForItsSizeIsNoted) {
    NATIVE_OR_SKIP();
    load_translator();
    std::vector<std::string> notes;
    host_log_set_sink(
        [](int kind, const char *text, size_t len, void *arg) {
            if (kind == kLogNote) static_cast<std::vector<std::string> *>(arg)->emplace_back(text, len);
        },
        &notes);
    std::string sum = "x";
    for (int k = 1; k < 600; k++) sum += " + x";
    struct Case {
        const char *what;
        std::string program;
        bool noted;
    } cases[] = {
        {"600 terms", "y = b0 * (" + sum + ");", true},
        {"a short program", "y = b0 * (x + x);", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        notes.clear();
        LangFixture fx;
        ASSERT_TRUE(fx.parse(c.program)) << fx.error;
        for (const char *v : {"x", "b0"}) fx.sym(v);
        fx.request_all("y", {"b0"}, 1);
        ASSERT_TRUE(fx.compile()) << fx.error;
        host_lang_jit_attach(&fx.prog);
        // Well above the threshold the compile would have without its part that grows with
        // the size (600 terms: 2.4 times less), and below the threshold it has.
        const long runs = long(0.6 * double(host_lang_jit_threshold(&fx.prog)));
        int fail = 0;
        for (long r = 0; r < runs; r++) host_lang_run(&fx.inst, 1, 0, &fail);
        EXPECT_EQ(fx.prog.jit->state.load(), kJitWaiting);
        host_lang_jit_report(&fx.prog);
        ASSERT_EQ(notes.size(), c.noted ? 1u : 0u);
        if (c.noted) {
            EXPECT_NE(notes[0].find("ran on the host's executor, not as native code: compiling their"),
                      std::string::npos)
                << notes[0];
        }
    }
    host_log_set_sink(nullptr, nullptr);
}

}  // namespace
