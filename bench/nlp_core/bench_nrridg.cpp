// NRRIDG on the extended Rosenbrock function of growing size (one whole run per
// benchmark iteration) and the cost of one iteration-hook call without printing.
#include <benchmark/benchmark.h>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"
#include "host/output/output_system.h"
#include "module/module_data.h"
#include "tests/nlp_core/harness.h"

namespace {

// Times whole nlp_nrridg runs from a fixed start and, separately, single calls of the iteration
// hook. Both benchmarks first pass through host_once, whose flag lets the setup happen once per
// process. The solver reaches the objective through the test problem's custom pointer, and the
// objective writes its results straight into the problem.
void host_once() {
    static bool done = false;
    if (done) return;
    done = true;
    host_core_init();
    host_msg_register_services();
    host_output_register_services();
    mod_root = host_root();
    mod_session = host_session();
}

// Extended Rosenbrock: sum over pairs of 100 (x2k+1 - x2k^2)^2 + (1 - x2k)^2.
void extended_rosenbrock(NlpProblem &p, int what) {
    const int n = p.n;
    p.f = 0.0;
    // The code what is cumulative: the value is always computed, 2 adds the gradient and 3 also
    // the Hessian.
    if (what >= 2)
        for (int i = 0; i < n; ++i) p.gradient[i] = 0.0;
    // Clearing is needed because the loop below writes only the entries within a pair; those
    // linking different pairs must be zero.
    if (what == 3)
        for (int k = 0; k < p.packed_len; ++k) p.hessian[k] = 0.0;
    for (int k = 0; k + 1 < n; k += 2) {
        double a = p.x[k], b = p.x[k + 1];
        double r = b - a * a;
        p.f += 100.0 * r * r + (1.0 - a) * (1.0 - a);
        if (what >= 2) {
            p.gradient[k] = -400.0 * a * r - 2.0 * (1.0 - a);
            p.gradient[k + 1] = 200.0 * r;
        }
        if (what == 3) {
            // The lower triangle is packed by rows, with entry (i, j) at i(i+1)/2 + j. kk is the
            // diagonal of row k and k1 the start of row k+1: for k = 2 they are 5 and 6, so
            // entries 5, 8 and 9 are set.
            long kk = static_cast<long>(k) * (k + 3) / 2;
            long k1 = static_cast<long>(k + 1) * (k + 2) / 2;
            p.hessian[kk] = 1200.0 * a * a - 400.0 * b + 2.0;
            p.hessian[k1 + k] = -400.0 * a;
            p.hessian[k1 + k + 1] = 200.0;
        }
    }
}

void BM_NrridgExtendedRosenbrock(benchmark::State &state) {
    host_once();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // A new problem per pass restarts the run from the same point with fresh state; building
        // it is timed too.
        NlpTestProblem t(n, 4);
        for (int i = 0; i < n; ++i) t.x[static_cast<size_t>(i)] = i % 2 == 0 ? -1.2 : 1.0;
        t.custom = &extended_rosenbrock;
        t.p.max_iter = 200;
        t.p.max_func = 2000;
        benchmark::DoNotOptimize(nlp_nrridg(&t.p));
    }
}
BENCHMARK(BM_NrridgExtendedRosenbrock)->Arg(2)->Arg(10)->Arg(50)->Arg(100);

void BM_IterationHook(benchmark::State &state) {
    host_once();
    NlpTestProblem t(10, 4);
    t.p.prev_f = 2.0;
    t.p.f = 1.0;
    t.p.max_proj_grad = 1.0;
    t.p.dir_measure = 1.0;
    t.p.max_time = 1e300;
    for (auto _ : state) {
        // The iteration number is set again before each call, so every pass presents the hook with
        // the same one.
        t.p.iteration = 1;
        benchmark::DoNotOptimize(nlp_iteration_hook(&t.p, 1));
    }
}
BENCHMARK(BM_IterationHook);

}  // namespace

BENCHMARK_MAIN();
