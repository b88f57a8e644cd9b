// Costs of the working-set operations on dense problems of growing size: one general
// constraint added and deleted again, the ratio test over all rows, and the feasible
// start from an infeasible point.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "tests/nlp_constraints/ws_fixture.h"

namespace {

// n parameters in [-1, 1], n/2 random inequalities a'x >= -1, half of them active.
std::unique_ptr<WsProblem> problem(int n, int technique = kNlpQuanew) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    std::vector<Vec> rows(n / 2, Vec(n));
    for (auto &r : rows)
        for (auto &v : r) v = U(rng);
    auto w = std::make_unique<WsProblem>(n, rows, Vec(rows.size(), -1.0), 0, technique);
    w->set_bounds(Vec(n, -1.0), Vec(n, 1.0));
    for (int k = 0; k < n / 4; ++k) nlp_add_to_working_set(&w->p, 0, 0, 0, 0, k, nullptr, nullptr, nullptr);
    return w;
}

void BM_AddDelete(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    auto w = problem(n);
    const int k = n / 4;
    for (auto _ : state) {
        nlp_add_to_working_set(&w->p, 0, 0, 0, 0, k, nullptr, w->proj.data(), nullptr);
        nlp_delete_from_working_set(&w->p, 0, 0, k, nullptr, w->proj.data(), nullptr, nullptr);
    }
}
BENCHMARK(BM_AddDelete)->Arg(10)->Arg(40)->Arg(100);

void BM_RatioTest(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    auto w = problem(n);
    Vec d(n);
    for (int j = 0; j < n; ++j) d[j] = (j % 3) - 1.0;
    int block;
    for (auto _ : state) {
        nlp_max_feasible_step(&w->p, 1, 0, w->x.data(), d.data(), &block, nullptr);
        benchmark::DoNotOptimize(w->p.max_feasible_step);
    }
}
BENCHMARK(BM_RatioTest)->Arg(10)->Arg(40)->Arg(100);

void BM_FeasibleStart(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto w = problem(n, kNlpNrridg);
        for (int j = 0; j < n; ++j) w->x[j] = j % 2 ? 3.0 : -3.0;
        state.ResumeTiming();
        benchmark::DoNotOptimize(nlp_find_feasible_start(&w->p, 2));
    }
}
BENCHMARK(BM_FeasibleStart)->Arg(10)->Arg(40);

}  // namespace
BENCHMARK_MAIN();
