// Benchmarks of the least-squares QR and the sparse Hessian path: pivoted QR of a
// Jacobian, sparse Cholesky of a banded matrix with its solve, and a factor update.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "nlp/linalg/qr.h"
#include "nlp/linalg/sparse.h"
#include "nlp/linalg/sparse_ext.h"
#include "numeric/numeric.h"

namespace {

// Times a column-pivoted QR of a dense matrix, a sparse Cholesky factorisation with its solve, and
// the update of a sparse factor when a variable leaves and returns. The matrices come from
// formulas, so each run does the same arithmetic. Inputs that a kernel overwrites are restored
// inside the loop and that work is timed. The two sparse benchmarks share Band, whose one index
// array describes both the matrix and its factor.
void BM_QrColumnPivot(benchmark::State &state) {
    const int m = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    std::vector<double> A0(static_cast<size_t>(m) * n), A, rdiag(n), work(n);
    for (size_t i = 0; i < A0.size(); ++i) A0[i] = std::sin(1.0 + 3.0 * static_cast<double>(i));
    std::vector<int> piv(n);
    for (auto _ : state) {
        A = A0;
        // The pivots are cleared and A restored so that no pass starts from the previous pass's
        // result.
        for (int &p : piv) p = 0;
        benchmark::DoNotOptimize(nlp_qr_column_pivot(m, n, 0, n, 0, piv.data(),
                                                     kNumMinNormal, A.data(), nullptr,
                                                     rdiag.data(), work.data()));
    }
}
BENCHMARK(BM_QrColumnPivot)->Args({50, 10})->Args({200, 30});

// A banded positive definite matrix of half-bandwidth b in natural order: its factor
// pattern is the band itself.
struct Band {
    int n;
    std::vector<int> idx, perm;
    std::vector<double> val;
    // idx[i] to idx[i+1] bounds the off-diagonal entries of row i, whose columns and values sit at
    // the same positions in idx and val. Diagonals fill val[0] to val[n-1], and val[n] only keeps
    // the two arrays aligned. For n = 3 and b = 1, idx is 4, 4, 5, 6, 0, 1 and val starts 3, 3, 3,
    // 0.
    Band(int n_, int b) : n(n_), idx(n_ + 1), perm(n_), val(n_ + 1) {
        idx[0] = n + 1;
        for (int i = 0; i < n; ++i) {
            perm[i] = i;
            // A row or column has at most 2b off-diagonal entries of size at most 1, so a diagonal
            // of 2b + 1 keeps the matrix positive definite.
            val[i] = 2.0 * b + 1.0;
            for (int j = i - b < 0 ? 0 : i - b; j < i; ++j) {
                idx.push_back(j);
                val.push_back(std::cos(1.0 + i + 0.5 * j));
            }
            idx[i + 1] = static_cast<int>(idx.size());
        }
    }
};

void BM_SparseCholeskySolve(benchmark::State &state) {
    Band band(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<double> L(band.val.size()), x(band.n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(nlp_sparse_cholesky(1, 0, band.n, 1e-8, band.idx.data(),
                                                     band.idx.data(), band.perm.data(),
                                                     band.val.data(), L.data()));
        // The solve overwrites x, so the right-hand side is set to ones again.
        for (int i = 0; i < band.n; ++i) x[i] = 1.0;
        nlp_sparse_solve(band.n, band.perm.data(), band.idx.data(), L.data(), x.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SparseCholeskySolve)->Args({200, 3})->Args({1000, 5});

// Removing the first variable and entering it again.
void BM_SparseRemoveAndEnter(benchmark::State &state) {
    Band band(static_cast<int>(state.range(0)), 3);
    const int n = band.n;
    std::vector<double> L0(band.val.size()), L, R(2 * n), w(n);
    std::vector<int> map(n), pmap(n);
    nlp_sparse_cholesky(1, 0, n, 1e-8, band.idx.data(), band.idx.data(), band.perm.data(),
                        band.val.data(), L0.data());
    for (auto _ : state) {
        // Each pass updates a copy, leaving the full factor in L0 for the next one.
        L = L0;
        for (int v = 0; v < n; ++v) pmap[v] = map[v] = v;
        // Variable 0 gets -1 and the others move down one place: for n = 4 the map is -1, 0, 1, 2,
        // while pmap stays the identity.
        for (int v = 0; v < n; ++v) map[v] = v - 1;
        nlp_sparse_rotate_update(n, 0, map.data(), pmap.data(), band.idx.data(), band.perm.data(),
                                 L.data(), R.data(), w.data());
        // The identity map counts variable 0 as present again, which the two calls that enter it
        // work from.
        for (int v = 0; v < n; ++v) map[v] = v;
        double out = 0.0;
        nlp_sparse_enter_column(n, 0, map.data(), pmap.data(), band.idx.data(), band.idx.data(),
                                band.perm.data(), band.val.data(), L.data(), &out, w.data());
        // This call takes out from the column entry above, so the two cannot change places.
        nlp_sparse_rotate_eliminate(n, 0, out, map.data(), pmap.data(), band.idx.data(),
                                    band.perm.data(), L.data(), R.data(), w.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SparseRemoveAndEnter)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
