// QUANEW codes 10 and 11 on the extended Rosenbrock function of growing size (one whole
// run per benchmark iteration), one quasi-Newton update per form, one default line
// search along a fixed direction and one finite-difference gradient.
#include <benchmark/benchmark.h>

#include <vector>

#include "nlp/nlp.h"
#include "nlp/techniques/nlp_techniques.h"
#include "numeric/numeric.h"
#include "tests/support/harness.h"

namespace {

// Times whole quasi-Newton runs and, apart from them, three of their parts: a matrix update, a
// line search and a difference gradient. The benchmarks built on NlpTestProblem start the host
// first and then call start, which sets the point, objective and limits and installs the update
// and line-search routines. The update benchmark instead uses a bare NlpProblem with its own
// arrays.
void start(NlpTestProblem &t) {
    for (int i = 0; i < t.p.n; ++i) t.x[static_cast<size_t>(i)] = i % 2 == 0 ? -1.2 : 1.0;
    t.custom = &nlp_test_extended_rosenbrock;
    t.p.max_iter = 2000;
    t.p.max_func = 20000;
    t.p.update = 1;
    nlp_qn_update_install(&t.p);
    nlp_line_search_install(&t.p);
}

void BM_QuanewExtendedRosenbrock(benchmark::State &state) {
    nlp_test_host_once();
    const int n = static_cast<int>(state.range(0)), technique = static_cast<int>(state.range(1));
    for (auto _ : state) {
        // The run changes the problem, so each pass builds and starts a new one within the timed
        // section.
        NlpTestProblem t(n, technique);
        start(t);
        // Code 10 has its own entry point; the other code used here, 11, goes to nlp_quanew.
        benchmark::DoNotOptimize(technique == kNlpQuanew10 ? nlp_quanew10(&t.p) : nlp_quanew(&t.p));
    }
}
BENCHMARK(BM_QuanewExtendedRosenbrock)->Args({2, 11})->Args({10, 11})->Args({50, 11})->Args({10, 10})->Args({50, 10});

void BM_QnUpdate(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0)), form = static_cast<int>(state.range(1));
    NlpProblem p{};
    p.n = n;
    p.step = 1.0;
    const size_t un = static_cast<size_t>(n);
    std::vector<double> A0(un * (un + 1) / 2, 0.0), A, s(un), y(un), s0(un), y0(un), w1(un), w2(un), w3(un);
    for (int i = 0; i < n; ++i) {
        // i(i+3)/2 is the diagonal position in the packed lower triangle: 0, 2, 5 for the first
        // three rows. The start matrix is thus a multiple of the identity, 1.5 for form 3 and 2
        // otherwise.
        A0[static_cast<size_t>(i) * (i + 3) / 2] = form == 3 ? 1.5 : 2.0;
        s0[static_cast<size_t>(i)] = 0.1 + 0.01 * i;
        y0[static_cast<size_t>(i)] = 0.3 - 0.005 * i;
    }
    for (auto _ : state) {
        // The update receives writable pointers to all three arrays, so they are restored from
        // their originals each pass; these copies are timed.
        A = A0;
        s = s0;
        y = y0;
        benchmark::DoNotOptimize(
            nlp_qn_update(&p, form, 0, s.data(), y.data(), A.data(), w1.data(), w2.data(), w3.data()));
    }
}
BENCHMARK(BM_QnUpdate)->Args({10, 1})->Args({10, 2})->Args({10, 3})->Args({100, 1})->Args({100, 2})->Args({100, 3});

void BM_LineSearch2(benchmark::State &state) {
    nlp_test_host_once();
    const int n = 10;
    NlpTestProblem t(n, kNlpQuanew);
    start(t);
    t.p.ls_precision = 0.4;
    // The value and gradient at the starting point are computed once and saved, so restoring them
    // in the loop needs no evaluation.
    nlp_test_extended_rosenbrock(t.p, 2);
    const double f0 = t.p.f;
    std::vector<double> g(t.p.gradient, t.p.gradient + n), x(t.p.x, t.p.x + n);
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            // The search moves the point and its related state, so current and saved copies both
            // go back to the start before each call.
            t.p.x[i] = t.p.x0[i] = x[static_cast<size_t>(i)];
            t.p.gradient[i] = t.p.step_vec[i] = g[static_cast<size_t>(i)];
            // The direction is the negative gradient scaled by 1e-3, a descent direction that is
            // the same in every pass.
            t.p.direction[i] = -g[static_cast<size_t>(i)] * 1e-3;
        }
        t.p.f = f0;
        t.p.line_searches = 0;
        // A huge bound keeps constraints from cutting the step short.
        t.p.max_feasible_step = kNumBig;
        benchmark::DoNotOptimize(nlp_line_search_2(&t.p));
    }
}
BENCHMARK(BM_LineSearch2);

void BM_FdGradient(benchmark::State &state) {
    nlp_test_host_once();
    const int n = static_cast<int>(state.range(0));
    NlpTestProblem t(n, kNlpQuanew);
    start(t);
    // The function is evaluated once at the start before the loop, so that call stays out of the
    // gradient's time.
    nlp_test_extended_rosenbrock(t.p, 1);
    for (auto _ : state) benchmark::DoNotOptimize(nlp_fd_gradient_central(&t.p));
}
BENCHMARK(BM_FdGradient)->Arg(10)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
