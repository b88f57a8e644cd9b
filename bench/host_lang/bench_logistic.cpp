// Cost per observation of a logistic random-intercept model with first and second
// derivatives: the compiled program (user statements plus the generated binary text) on the
// executor and as native code, against the same model written by hand in C++; and of the
// normal random intercept and slope model's program on both paths.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "host/lang/host_lang.h"
#include "tests/support/parse_fixture.h"

static const char *kProgram =
    "eta = b0 + b1*x + u; expeta = exp(eta); p = expeta/(1+expeta);\n"
    "if y = . then _ll = .;\n"
    "else if p = . then _ll = .;\n"
    "else do;\n"
    "_r = y; _p = p; if (_r<0) or (_r>1) then _ll = -1e+20;\n"
    "else if ((_r>0) and (_p<=1.11022e-16)) then _ll = -1e+20;\n"
    "else if ((_r<1) and (_p>=1)) then _ll = -1e+20;\n"
    "else do; _ll = 0; if (_r > 0) then _ll = _ll + _r*log(_p);\n"
    "if (_r < 1) then _ll = _ll + (1-_r)*log(1-_p); end;\n"
    "end;\n";

struct Data {
    std::vector<double> x, y;
    Data() {
        uint32_t s = 12345;
        for (int i = 0; i < 1000; i++) {
            s = s * 1103515245u + 12345u;
            x.push_back(double(s % 1000) / 250.0 - 2.0);
            s = s * 1103515245u + 12345u;
            y.push_back(double((s >> 16) & 1));
        }
    }
};
static const Data kData;

static int32_t sym(LangProgram *p, const char *n) { return host_sym_find(&p->ir.symbols, n, std::strlen(n)); }

// The normal random intercept and slope model's program: its mean and the text the MODEL
// statement's normal(mean, s2e) generates, whose LOG(_var) has the same argument in every
// observation's run.
static const char *kNormalProgram =
    "mean = b0 + u0 + (b1 + u1)*x;\n"
    "_resid = y - mean; _var = s2e;\n"
    "if (abs(_resid) > 1.34078079299425971e+154) or (_var < 1e-12) then _ll = -1e+20;\n"
    "else _ll = -0.5*(1.8378770664093453 + _resid**2 / _var + log(_var));\n";

struct Model {
    const char *text;
    std::vector<const char *> vars;   // the parameters, then the random effects
    std::vector<uint8_t> is_param;
    std::vector<double> at;           // the variables' values
};
static const Model kLogistic{kProgram, {"b0", "b1", "u"}, {1, 1, 0}, {-0.5, 0.8, 0.3}};
static const Model kNormal{kNormalProgram, {"b0", "b1", "s2e", "u0", "u1"}, {1, 1, 1, 0, 0}, {0.2, 0.8, 1.3, 0.3, -0.1}};

// A model's program compiled with the value's first derivatives by its variables and, of
// those, either every second derivative (full Hessian) or those of the derivatives by the
// random effects alone (what the quadrature asks); the result lists come back for the
// caller's cells. False after reporting the failure on the benchmark.
static bool compile_model(benchmark::State &state, const Model &m, LangProgram &prog, bool full_hessian, int32_t *ll_symbol,
                          LangRequestOut *d1, LangRequestOut *d2) {
    host_lang_program_init(&prog);
    auto parsed = parse_program(std::string("vantrel data=d;\n") + m.text);
    if (!parsed->msgs.empty()) {
        state.SkipWithError("parse failed");
        return false;
    }
    prog.ir = std::move(parsed->ses.ir);
    host_lang_sync_symbols(&prog);
    std::vector<int32_t> vars;
    for (const char *v : m.vars) vars.push_back(sym(&prog, v));
    LangItem ll{0, sym(&prog, "_ll")};
    *ll_symbol = ll.index;
    const int nv = int(vars.size());
    host_lang_request(&prog, &ll, 1, vars.data(), nv, d1);
    std::vector<LangItem> f2;
    for (int k = 0; k < int(d1->results.size()); k++)
        if (full_hessian || !m.is_param[size_t(k)]) f2.push_back(LangItem{1, d1->results[size_t(k)]});
    host_lang_request(&prog, f2.data(), int(f2.size()), vars.data(), nv, d2);
    prog.var_is_param = m.is_param;
    if (host_lang_finalize(&prog) != 0) {
        state.SkipWithError("compile failed");
        return false;
    }
    return true;
}

// One model's runs over the data set: the program at each observation, every result read.
static void run_model(benchmark::State &state, const Model &m) {
    const int mode = int(state.range(0));
    LangProgram prog;
    int32_t ll_symbol;
    LangRequestOut d1, d2;
    // Argument 1: the full Hessian; argument 2: what the quadrature asks.
    if (!compile_model(state, m, prog, state.range(1) == 1, &ll_symbol, &d1, &d2)) return;
    if (state.range(2) == 1) {
        host_lang_jit_policy(kLangJitAlways);
        host_lang_jit_attach(&prog);
        host_lang_jit_policy(kLangJitAuto);
        if (!host_lang_jit_ready(&prog)) {
            state.SkipWithError("no native code");
            return;
        }
    }
    LangInstance in;
    host_lang_instance_init(&in, &prog);
    for (size_t k = 0; k < m.vars.size(); k++) *host_lang_value_addr(&in, sym(&prog, m.vars[k])) = m.at[k];
    double *xc = host_lang_value_addr(&in, sym(&prog, "x")), *yc = host_lang_value_addr(&in, sym(&prog, "y"));
    std::vector<double *> cells;
    cells.push_back(host_lang_value_addr(&in, ll_symbol));
    for (int32_t r : d1.results) cells.push_back(host_lang_result_addr(&in, r));
    for (int32_t r : d2.results) cells.push_back(host_lang_result_addr(&in, r));
    size_t n = kData.x.size();
    for (auto _ : state) {
        double acc = 0;
        for (size_t i = 0; i < n; i++) {
            *xc = kData.x[i];
            *yc = kData.y[i];
            int failure;
            host_lang_run(&in, mode, 0, &failure);
            for (double *c : cells) acc += *c;
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

static void BM_CompiledProgram(benchmark::State &state) { run_model(state, kLogistic); }
static void BM_NormalProgram(benchmark::State &state) { run_model(state, kNormal); }
// Arguments: execution mode (0 values only, 1 values with derivatives, 2 those by u alone,
// 3 first derivatives); second derivatives requested (1 the full Hessian, 2 only those of
// d/du); 0 the executor, 1 native code.
BENCHMARK(BM_CompiledProgram)->Args({1, 1, 0})->Args({1, 2, 0})->Args({0, 1, 0})->Args({2, 2, 0})->Args({3, 2, 0})
    ->Args({1, 1, 1})->Args({1, 2, 1})->Args({0, 1, 1})->Args({2, 2, 1})->Args({3, 2, 1});
// The same arguments for the normal model, whose responses here are the logistic's 0s and 1s.
BENCHMARK(BM_NormalProgram)->Args({1, 1, 0})->Args({1, 2, 0})->Args({0, 1, 0})->Args({2, 2, 0})->Args({3, 2, 0})
    ->Args({1, 1, 1})->Args({1, 2, 1})->Args({0, 1, 1})->Args({2, 2, 1})->Args({3, 2, 1});

// What native code costs once: translating both code streams and compiling them.
static void BM_NativeCompile(benchmark::State &state) {
    LangProgram prog;
    int32_t ll_symbol;
    LangRequestOut d1, d2;
    if (!compile_model(state, kLogistic, prog, true, &ll_symbol, &d1, &d2)) return;
    host_lang_jit_policy(kLangJitAlways);
    for (auto _ : state) {
        host_lang_jit_attach(&prog);
        if (!host_lang_jit_ready(&prog)) state.SkipWithError("no native code");
    }
    host_lang_jit_policy(kLangJitAuto);
    // A label, not a counter: the CSV report wants the same counters in every row.
    state.SetLabel(std::to_string(prog.value_code.instrs.size() + prog.jet_code.instrs.size()) + " instructions");
}
BENCHMARK(BM_NativeCompile)->Unit(benchmark::kMillisecond);

// The same model by hand: one loop over the data, each variant adding what its run computes
// beyond the log-likelihood (inlined, so each is the plain loop).
template <class Extra>
static inline void hand_loop(benchmark::State &state, Extra extra) {
    double b0 = -0.5, b1 = 0.8, u = 0.3;
    size_t n = kData.x.size();
    for (auto _ : state) {
        double acc = 0;
        for (size_t i = 0; i < n; i++) {
            double x = kData.x[i], y = kData.y[i];
            double e = std::exp(b0 + b1 * x + u), p = e / (1 + e);
            double ll = 0;
            if (y > 0) ll += y * std::log(p);
            if (y < 1) ll += (1 - y) * std::log(1 - p);
            acc += ll + extra(x, y, p);
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

// Value, gradient and the full Hessian by (b0, b1, u).
static void BM_HandWritten(benchmark::State &state) {
    hand_loop(state, [](double x, double y, double p) {
        double r = y - p, w = -p * (1 - p), s = 0;
        double z[3] = {1, x, 1};
        for (int a = 0; a < 3; a++) s += r * z[a];
        for (int a = 0; a < 3; a++)
            for (int b = a; b < 3; b++) s += w * z[a] * z[b];
        return s;
    });
}
BENCHMARK(BM_HandWritten);

// What the quadrature asks: value, gradient and the second derivatives of d/du.
static void BM_HandWrittenMixed(benchmark::State &state) {
    hand_loop(state, [](double x, double y, double p) { return (y - p) * (2 + x) - p * (1 - p) * (2 + x); });
}
BENCHMARK(BM_HandWrittenMixed);

// The values alone: the counterpart of the executor's value mode.
static void BM_HandWrittenValue(benchmark::State &state) {
    hand_loop(state, [](double, double, double) { return 0.0; });
}
BENCHMARK(BM_HandWrittenValue);

// What a mode search's walk asks: value, d/du and d2/du2.
static void BM_HandWrittenEffect(benchmark::State &state) {
    hand_loop(state, [](double, double y, double p) { return (y - p) - p * (1 - p); });
}
BENCHMARK(BM_HandWrittenEffect);

// What a quadrature point asks: value and gradient.
static void BM_HandWrittenFirst(benchmark::State &state) {
    hand_loop(state, [](double x, double y, double p) { return (y - p) * (2 + x); });
}
BENCHMARK(BM_HandWrittenFirst);

BENCHMARK_MAIN();
