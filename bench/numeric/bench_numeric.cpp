// Speed of the vector and packed kernels in the generic and the wide build (the
// second argument selects the build through the processor-feature word), and of the
// vendor call against the own loop for short updates.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "module/module.h"
#include "numeric/numeric.h"

namespace {

// The seed fixes the sequence, so repeated runs and both builds work on the same numbers from [-1,
// 1). Two operands of equal length need different seeds, or they would be identical.
std::vector<double> random_vec(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> v(n);
    for (double &x : v)
        x = u(rng);
    return v;
}

std::vector<double> spd(int n) {
    auto b = random_vec(static_cast<size_t>(n) * n, 9);
    std::vector<double> A(static_cast<size_t>(n) * (n + 1) / 2);
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++) {
            double s = i == j ? n : 0;
            for (int k = 0; k < n; k++)
                s += b[i * n + k] * b[j * n + k];
            A[num_packed_index(i, j)] = s;
        }
    return A;
}

// Overwrites the whole feature word, which is global and keeps its value after the benchmark
// returns, so a benchmark that compares builds must call this before its timed loop. Where the
// processor lacks AVX2, argument 1 also gives 0 and both rows time the generic code.
void select_build(const benchmark::State &state) {
    mod_cpu_features = state.range(1) && __builtin_cpu_supports("avx2") ? kCpuAvx2 : 0;
}

// Registers all sizes for the generic build, then again for the wide one: {8, 64} gives 8/0, 64/0,
// 8/1, 64/1. The order within a pair matters, since the benchmarks read the size from range(0) and
// select_build reads range(1).
void BuildArgs(benchmark::internal::Benchmark *b, std::initializer_list<int> sizes) {
    for (int w : {0, 1})
        for (int n : sizes)
            b->Args({n, w});
}

void BM_dot_pairs(benchmark::State &state) {
    int n = state.range(0);
    auto x = random_vec(n, 1), y = random_vec(n, 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(num_dot(x.data(), y.data(), n));
}
BENCHMARK(BM_dot_pairs)->Arg(4)->Arg(16)->Arg(256);

void BM_dot_quads(benchmark::State &state) {
    select_build(state);
    int n = state.range(0);
    auto x = random_vec(n, 1), y = random_vec(n, 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(num_dot_quads(x.data(), y.data(), n));
}
BENCHMARK(BM_dot_quads)->Apply([](auto *b) { BuildArgs(b, {4, 16, 256}); });

void BM_dot_checked(benchmark::State &state) {
    int n = state.range(0);
    auto x = random_vec(n, 1), y = random_vec(n, 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(num_dot_checked(x.data(), y.data(), n));
}
BENCHMARK(BM_dot_checked)->Arg(4)->Arg(16)->Arg(256);

// The checked vendor call from n = 3 on against the own loop of the same update.
void BM_axpy_vendor(benchmark::State &state) {
    int n = state.range(0);
    auto x = random_vec(n, 1), y = random_vec(n, 2);
    for (auto _ : state) {
        // y carries over between iterations. The tiny factor keeps it near its starting values: a
        // million iterations move an element by at most about 0.001.
        num_axpy(y.data(), x.data(), n, 1e-9);
        // The result lies in memory, not in a returned value; the clobber makes the compiler treat
        // the stores as observed, so it cannot drop them.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_axpy_vendor)->Arg(3)->Arg(6)->Arg(12)->Arg(32)->Arg(256);

void BM_axpy_own_loop(benchmark::State &state) {
    int n = state.range(0);
    auto x = random_vec(n, 1), y = random_vec(n, 2);
    for (auto _ : state) {
        num_axpy_to_plain(y.data(), y.data(), x.data(), n, 1e-9);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_axpy_own_loop)->Arg(3)->Arg(6)->Arg(12)->Arg(32)->Arg(256);

void BM_norm2(benchmark::State &state) {
    select_build(state);
    int n = state.range(0);
    auto x = random_vec(n, 3);
    for (auto _ : state)
        benchmark::DoNotOptimize(num_norm2(n, 1, x.data()));
}
BENCHMARK(BM_norm2)->Apply([](auto *b) { BuildArgs(b, {8, 64}); });

void BM_packed_row_dot(benchmark::State &state) {
    select_build(state);
    int n = state.range(0);
    auto A = random_vec(static_cast<size_t>(n) * (n + 1) / 2, 4), x = random_vec(n, 5);
    // The last row is the longest of the triangle: for n = 8 it holds 8 of the 36 stored entries.
    const double *row = A.data() + num_packed_index(n - 1, 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(num_packed_row_dot(row, n - 1, x.data(), n));
}
BENCHMARK(BM_packed_row_dot)->Apply([](auto *b) { BuildArgs(b, {8, 64}); });

void BM_packed_quadform(benchmark::State &state) {
    select_build(state);
    int n = state.range(0);
    auto A = random_vec(static_cast<size_t>(n) * (n + 1) / 2, 4), x = random_vec(n, 5);
    for (auto _ : state)
        benchmark::DoNotOptimize(num_packed_quadform(x.data(), A.data(), n, 1));
}
BENCHMARK(BM_packed_quadform)->Apply([](auto *b) { BuildArgs(b, {4, 16, 64}); });

void BM_packed_xtax(benchmark::State &state) {
    select_build(state);
    int n = state.range(0), m = 4;
    auto A = random_vec(static_cast<size_t>(n) * (n + 1) / 2, 4), X = random_vec(static_cast<size_t>(n) * m, 5);
    std::vector<double> C(m * (m + 1) / 2), work(n);
    for (auto _ : state) {
        num_packed_xtax(A.data(), n, X.data(), m, C.data(), work.data(), 0);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_packed_xtax)->Apply([](auto *b) { BuildArgs(b, {4, 16, 64}); });

void BM_packed_congruence(benchmark::State &state) {
    select_build(state);
    int n = state.range(0);
    auto A0 = random_vec(static_cast<size_t>(n) * (n + 1) / 2, 4), T = random_vec(A0.size(), 6);
    std::vector<double> A = A0, work(static_cast<size_t>(n) * n);
    for (auto _ : state) {
        // The kernel has no separate output, so A is restored for every pass to start from the
        // same values. The copy is timed too, 2080 doubles for n = 64, but allocates nothing
        // because the sizes match.
        A = A0;
        num_packed_congruence(T.data(), A.data(), n, work.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_packed_congruence)->Apply([](auto *b) { BuildArgs(b, {4, 16, 64}); });

void BM_packed_tri_times_dense(benchmark::State &state) {
    select_build(state);
    int n = state.range(0);
    auto L = random_vec(static_cast<size_t>(n) * (n + 1) / 2, 4), X = random_vec(static_cast<size_t>(n) * n, 5);
    std::vector<double> R(X.size());
    for (auto _ : state) {
        num_packed_tri_times_dense(L.data(), X.data(), R.data(), n, n);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_packed_tri_times_dense)->Apply([](auto *b) { BuildArgs(b, {4, 16, 64}); });

void BM_crossprod_accumulate(benchmark::State &state) {
    select_build(state);
    int p = state.range(0), m = 50;
    auto X = random_vec(static_cast<size_t>(m) * p, 5);
    std::vector<double> C(static_cast<size_t>(p) * (p + 1) / 2);
    for (auto _ : state) {
        num_crossprod_accumulate(X.data(), m, p, C.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_crossprod_accumulate)->Apply([](auto *b) { BuildArgs(b, {4, 16}); });

// A full inversion by sweeping every pivot, then unsweeping back.
void BM_sweep_all(benchmark::State &state) {
    select_build(state);
    int n = state.range(0);
    std::vector<double> A = spd(n), work(n);
    std::vector<char> flags(n, '0');
    for (auto _ : state) {
        // One iteration is n sweeps, one for each pivot. A and flags are not reset, so the next
        // iteration goes on from the state this one leaves.
        for (int k = 0; k < n; k++)
            num_sweep(A.data(), k, n, flags.data(), work.data(), 0.0);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_sweep_all)->Apply([](auto *b) { BuildArgs(b, {4, 16, 64}); });

void BM_smallest_eigenvalue(benchmark::State &state) {
    select_build(state);
    int n = state.range(0);
    std::vector<double> A0 = spd(n), A, ev(n), work(6 * n);
    for (auto _ : state) {
        // A starts empty, so the first copy allocates and later ones reuse the storage. The copy
        // is part of the measured time.
        A = A0;
        benchmark::DoNotOptimize(num_packed_eigenvalues(n, A.data(), ev.data(), -1, work.data()));
    }
}
BENCHMARK(BM_smallest_eigenvalue)->Apply([](auto *b) { BuildArgs(b, {4, 16, 64}); });

void BM_exp(benchmark::State &state) {
    auto x = random_vec(1024, 7);
    // Spreads the arguments over [-50, 50), where the results run from about 2e-22 to 5e21 and
    // neither overflow nor underflow.
    for (double &v : x)
        v *= 50;
    for (auto _ : state)
        for (double v : x)
            benchmark::DoNotOptimize(num_exp(v));
    // An iteration makes 1024 calls; counting them as items gives a rate per call.
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_exp);

}  // namespace

BENCHMARK_MAIN();
