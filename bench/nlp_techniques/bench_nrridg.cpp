// NRRIDG on the extended Rosenbrock function of growing size (one whole run per
// benchmark iteration) and the cost of one iteration-hook call without printing.
#include <benchmark/benchmark.h>

#include "tests/support/harness.h"

namespace {

void BM_NrridgExtendedRosenbrock(benchmark::State &state) {
    nlp_test_host_once();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        NlpTestProblem t(n, kNlpNrridg);
        for (int i = 0; i < n; ++i) t.x[static_cast<size_t>(i)] = i % 2 == 0 ? -1.2 : 1.0;
        t.custom = &nlp_test_extended_rosenbrock;
        t.p.max_iter = 200;
        t.p.max_func = 2000;
        benchmark::DoNotOptimize(nlp_nrridg(&t.p));
    }
}
BENCHMARK(BM_NrridgExtendedRosenbrock)->Arg(2)->Arg(10)->Arg(50)->Arg(100);

void BM_IterationHook(benchmark::State &state) {
    nlp_test_host_once();
    NlpTestProblem t(10, kNlpNrridg);
    t.p.prev_f = 2.0;
    t.p.f = 1.0;
    t.p.max_proj_grad = 1.0;
    t.p.dir_measure = 1.0;
    t.p.max_time = 1e300;
    for (auto _ : state) {
        t.p.iteration = 1;
        benchmark::DoNotOptimize(nlp_iteration_hook(&t.p, 1));
    }
}
BENCHMARK(BM_IterationHook);

}  // namespace

BENCHMARK_MAIN();
