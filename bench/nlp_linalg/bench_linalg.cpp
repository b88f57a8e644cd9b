// Benchmarks of the hot optimizer linear-algebra kernels: the dense factorisation and
// solve of the Newton steps, the indefinite factor and the reduced Hessian Z' H Z.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "module/module.h"
#include "nlp/linalg/factor.h"
#include "nlp/linalg/indefinite.h"
#include "nlp/linalg/reduced_matrix.h"
#include "nlp/linalg/triangular.h"

namespace {

// A diagonally dominant packed matrix of order n.
std::vector<double> spd(int n) {
    // Packed rows of the lower triangle take n(n+1)/2 entries, 15 for n = 5. Each diagonal is n +
    // 1, while the n - 1 other entries of a row are at most 1 in size, so the matrix is positive
    // definite.
    std::vector<double> A(static_cast<size_t>(n) * (n + 1) / 2);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
            A[static_cast<size_t>(i) * (i + 1) / 2 + j] = i == j ? n + 1.0 : std::sin(1.0 + i * 7 + j);
    return A;
}

// The second benchmark argument picks the CPU features the module sees: 1 leaves AVX2 alone set, 0
// clears all. The variable is global and keeps its value after the benchmark ends.
void set_build(const benchmark::State &state) { mod_cpu_features = state.range(1) ? kCpuAvx2 : 0u; }

void BM_CholFactor(benchmark::State &state) {
    set_build(state);
    int n = static_cast<int>(state.range(0));
    NlpProblem p{};
    std::vector<double> A = spd(n), L(A.size());
    double logdet;
    for (auto _ : state) {
        benchmark::DoNotOptimize(nlp_chol_factor(&p, 2, n, 1e-8, &logdet, A.data(), L.data()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CholFactor)->ArgsProduct({{5, 20, 80}, {0, 1}});

void BM_CholSolve(benchmark::State &state) {
    set_build(state);
    int n = static_cast<int>(state.range(0));
    NlpProblem p{};
    std::vector<double> A = spd(n), L(A.size()), x(n, 1.0);
    double logdet;
    // Factoring once before the loop keeps its cost out of the solve timings.
    nlp_chol_factor(&p, 2, n, 1e-8, &logdet, A.data(), L.data());
    for (auto _ : state) {
        nlp_chol_solve(&p, 2, n, L.data(), x.data());
        // Multiplying by the same factor undoes the solve, so x returns to about its starting ones
        // instead of shrinking from pass to pass.
        nlp_chol_multiply(&p, 2, n, L.data(), x.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CholSolve)->ArgsProduct({{5, 20, 80}, {0, 1}});

void BM_BunchKaufman(benchmark::State &state) {
    set_build(state);
    int n = static_cast<int>(state.range(0));
    std::vector<double> A = spd(n), F(A.size());
    // Negating every third packed entry gives diagonals of both signs, hence an indefinite matrix:
    // for n = 5 the diagonals sit at 0, 2, 5, 9 and 14, and those at 0 and 9 turn negative.
    for (size_t i = 0; i < A.size(); i += 3) A[i] = -A[i];
    std::vector<int> piv(n);
    DeterminantInertia s;
    for (auto _ : state) {
        // F is refilled because the factorisation works in place; the copy counts in the time.
        F = A;
        benchmark::DoNotOptimize(nlp_bk_factor_tol(n, 1e-12, &s, F.data(), piv.data()));
    }
}
BENCHMARK(BM_BunchKaufman)->ArgsProduct({{5, 20, 80}, {0, 1}});

void BM_ReducedHessianZ(benchmark::State &state) {
    int n = static_cast<int>(state.range(0));
    int n_free = n - 1, n_red = n - 2;
    std::vector<double> H = spd(n), Z(static_cast<size_t>(n) * n), out(H.size()), work(n), row(n);
    std::vector<int> fl(n);
    // The index list runs backwards (4, 3, 2, 1, 0 for n = 5), so the kernel cannot profit from an
    // identity order.
    for (int i = 0; i < n; ++i) fl[i] = n - 1 - i;
    for (size_t i = 0; i < Z.size(); ++i) Z[i] = std::cos(0.3 * i);
    for (auto _ : state) {
        // Here the second argument decides whether a row buffer is passed or null, not which CPU
        // features are set.
        nlp_reduced_hessian_z(0, n, n_free, n_red, n, fl.data(), H.data(), Z.data(), out.data(),
                              work.data(), state.range(1) ? row.data() : nullptr);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReducedHessianZ)->ArgsProduct({{5, 20, 60}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
