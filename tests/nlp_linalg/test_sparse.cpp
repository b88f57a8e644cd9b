// The sparse symmetric kernels: storage builders, loading into the factor pattern, the
// sparse Cholesky with its result codes, and the solves and products, against dense
// references (LAPACK for the solves) on random positive definite matrices with fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "nlp/linalg/sparse.h"
#include "nlp/linalg/sparse_ext.h"
#include "tests/nlp_linalg/support.h"

namespace {

// Runs the sparse kernels on small hand-worked systems and on seeded random ones, and compares the
// outcome with dense arithmetic on the same numbers. In the shared storage, slots 0..n-1 hold the
// diagonal, slot n holds no matrix entry, and row i's entries left of the diagonal lie at
// idx[i]..idx[i+1]-1. A dense matrix is turned into its own pattern and that of its factor; the
// factorization fills the factor's values, and the solves and products then need the same pattern
// with its permutation or map. Factor diagonals are kept as reciprocals, and a stored 0 there
// marks a failed row.
const double kNan = std::numeric_limits<double>::quiet_NaN();

// The result is used as perm[v] = factor position of variable v, not the other way round. The call
// advances the generator, and std::shuffle may order the same seed differently under another
// standard library.
std::vector<int> random_perm(int n, std::mt19937 &rng) {
    std::vector<int> p(n);
    std::iota(p.begin(), p.end(), 0);
    std::shuffle(p.begin(), p.end(), rng);
    return p;
}

// The dense lower factor from a sparse one (Lval holds 1 / L(i, i)).
Mat dense_factor(const SparseMat &F, const Vec &Lval, int n) {
    Mat D(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) {
        // Needs a factorization that ended with result 0: a failed pivot is stored as 0 and would
        // become infinity here. The caller asserts the result first.
        D[i * n + i] = 1.0 / Lval[i];
        for (int u = F.idx[i]; u < F.idx[i + 1]; ++u) D[i * n + F.idx[u]] = Lval[u];
    }
    return D;
}

// A random positive definite problem with its permutation and factor pattern.
struct Problem {
    int n;
    Mat M;
    std::vector<int> perm;
    SparseMat A, F;
    // Matrix and permutation are drawn from one generator in this order. Swapping the draws
    // changes the problem behind a seed, and one test asserts that its seeds give fill. A is
    // stored in variable order, F in factor order.
    Problem(int n_, double density, unsigned seed) : n(n_) {
        std::mt19937 rng(seed);
        M = random_sparse_spd(n, density, rng);
        perm = random_perm(n, rng);
        A = to_sparse(M, n);
        F = factor_pattern_of(M, n, perm);
    }
    // M in factor order.
    Mat permuted() const {
        Mat P(static_cast<size_t>(n) * n);
        for (int v = 0; v < n; ++v)
            for (int w = 0; w < n; ++w) P[perm[v] * n + perm[w]] = M[v * n + w];
        return P;
    }
};

TEST(Sparse, SmallExampleFactorSolveAndProducts) {
    // Row 0 has the empty range 3..3 and row 1 the single place 3 with column 0, so the values
    // spell [[4, 2], [2, 5]]. No fill arises, so the factor can share the pattern: L = [[2, 0],
    // [1, 2]], with both diagonals stored as 0.5.
    std::vector<int> Aidx = {3, 3, 4, 0}, Lidx = Aidx;
    Vec Aval = {4, 5, 0, 2}, Lval(4, -1.0);
    std::vector<int> perm = {0, 1};
    ASSERT_EQ(nlp_sparse_cholesky(1, 0, 2, 1e-8, Aidx.data(), Lidx.data(), perm.data(),
                                  Aval.data(), Lval.data()),
              0);
    EXPECT_EQ(Lval[0], 0.5);
    EXPECT_EQ(Lval[1], 0.5);
    EXPECT_EQ(Lval[3], 1.0);
    Vec x = {8, 9};
    nlp_sparse_solve_lower(0, 2, nullptr, Lidx.data(), Lval.data(), x.data());
    EXPECT_EQ(x, (Vec{4, 2.5}));
    x = {8, 9};
    // The full solve carries on backward from (4, 2.5): 2.5 / 2 = 1.25, then (4 - 1 * 1.25) / 2 =
    // 1.375. The numbers are exact in binary, so plain equality holds.
    nlp_sparse_solve(2, nullptr, Lidx.data(), Lval.data(), x.data());
    EXPECT_EQ(x, (Vec{1.375, 1.25}));
    // L' has to come first, since A x = L (L' x): (1.375, 1.25) goes to (4, 2.5) and then to the
    // right-hand side (8, 9).
    nlp_sparse_multiply_upper(0, 2, nullptr, Lidx.data(), Lval.data(), x.data());
    nlp_sparse_multiply_lower(0, 2, nullptr, Lidx.data(), Lval.data(), x.data());
    EXPECT_EQ(x, (Vec{8, 9}));
}

TEST(Sparse, RandomMatricesWithFillAgreeWithDense) {
    for (auto [n, density, seed] : {std::tuple{12, 0.15, 1u}, std::tuple{40, 0.06, 2u},
                                    std::tuple{60, 0.04, 3u}}) {
        Problem pr(n, density, seed);
        // Without fill the factor would have just the places of the matrix, and a kernel that
        // never created an entry would pass too.
        ASSERT_GT(pr.F.idx[n], pr.A.idx[n]) << "the ordering should cause fill";
        Vec L(pr.F.idx[n], -3.0);
        ASSERT_EQ(nlp_sparse_cholesky(1, 0, n, 1e-8, pr.A.idx.data(), pr.F.idx.data(),
                                      pr.perm.data(), pr.A.val.data(), L.data()),
                  0);
        Mat D = dense_factor(pr.F, L, n);
        EXPECT_LT(max_abs_diff(matmul(D, transpose(D, n), n), pr.permuted()), 1e-12);
        std::mt19937 rng(seed + 100);
        Vec b = random_vec(n, rng), x = b;
        // A copy is kept because the solve puts marks into the permutation while it works; left
        // behind, they would misdirect the calls below that use the same array.
        std::vector<int> perm0 = pr.perm;
        nlp_sparse_solve(n, pr.perm.data(), pr.F.idx.data(), L.data(), x.data());
        EXPECT_EQ(pr.perm, perm0);   // the marks are gone
        EXPECT_LT(max_abs_diff(x, lapack_spd_solve(pr.M, b, n)), 1e-12);
        // The half solves and products permute as the full solve does: x := S' L^-1 S x.
        Vec y = b, z(n), ref(n);
        for (int v = 0; v < n; ++v) z[pr.perm[v]] = b[v];   // scatter
        Vec lz(n, 0.0);
        for (int i = 0; i < n; ++i) {   // dense forward solve
            double s = z[i];
            for (int j = 0; j < i; ++j) s -= D[i * n + j] * lz[j];
            lz[i] = s / D[i * n + i];
        }
        for (int v = 0; v < n; ++v) ref[v] = lz[pr.perm[v]];   // gather
        nlp_sparse_solve_lower(0, n, pr.perm.data(), pr.F.idx.data(), L.data(), y.data());
        EXPECT_LT(max_abs_diff(y, ref), 1e-12);
        // Multiplying by L undoes the half solve, so y is b again up to rounding, and the upper
        // pair below starts from that value.
        nlp_sparse_multiply_lower(0, n, pr.perm.data(), pr.F.idx.data(), L.data(), y.data());
        EXPECT_LT(max_abs_diff(y, b), 1e-12);
        nlp_sparse_multiply_upper(0, n, pr.perm.data(), pr.F.idx.data(), L.data(), y.data());
        nlp_sparse_solve_upper(0, n, pr.perm.data(), pr.F.idx.data(), L.data(), y.data());
        EXPECT_LT(max_abs_diff(y, b), 1e-12);
    }
}

TEST(Sparse, MappedFactorAndSolveOverTheVariablesTakingPart) {
    Problem pr(30, 0.1, 7);
    const int n = pr.n;
    std::vector<int> map(n), pmap(n, 99);
    std::vector<int> in;
    for (int v = 0, r = 0; v < n; ++v) {
        // A variable taking part gets the next reduced number; one left out gets -(v + 1), which
        // is negative even for variable 0. The map runs 0, -2, 1, 2, 3, -6 and so on: 8 of the 30
        // variables drop out and m is 22.
        map[v] = v % 4 == 1 ? -(v + 1) : r++;
        if (map[v] >= 0) in.push_back(v);
    }
    const int m = static_cast<int>(in.size());
    Vec L(pr.F.idx[n]);
    ASSERT_EQ(nlp_sparse_cholesky_mapped(1, map.data(), pmap.data(), 0, n, 1e-8, pr.A.idx.data(),
                                         pr.F.idx.data(), pr.perm.data(), pr.A.val.data(),
                                         L.data()),
              0);
    // The factorization leaves the map in factor order in pmap. The mapped solves and products
    // with L below take only that array, so they depend on this call having filled it.
    for (int v = 0; v < n; ++v) EXPECT_EQ(pmap[pr.perm[v]], map[v]);
    Mat S(static_cast<size_t>(m) * m);
    // S follows the reduced numbers, which rise with the variable number, although the factor
    // itself was built in factor order. So b and x have length m and are not permuted.
    for (int a = 0; a < m; ++a)
        for (int b = 0; b < m; ++b) S[a * m + b] = pr.M[in[a] * n + in[b]];
    std::mt19937 rng(70);
    Vec b = random_vec(m, rng), x = b;
    nlp_sparse_solve_mapped(n, pmap.data(), pr.F.idx.data(), L.data(), x.data());
    EXPECT_LT(max_abs_diff(x, lapack_spd_solve(S, b, m)), 1e-12);
    // Mapped half operations: no permutation, L L' = S in reduced coordinates.
    nlp_sparse_multiply_upper(1, n, pmap.data(), pr.F.idx.data(), L.data(), x.data());
    nlp_sparse_multiply_lower(1, n, pmap.data(), pr.F.idx.data(), L.data(), x.data());
    EXPECT_LT(max_abs_diff(x, b), 1e-12);
    nlp_sparse_solve_lower(1, n, pmap.data(), pr.F.idx.data(), L.data(), x.data());
    nlp_sparse_solve_upper(1, n, pmap.data(), pr.F.idx.data(), L.data(), x.data());
    EXPECT_LT(max_abs_diff(x, lapack_spd_solve(S, b, m)), 1e-12);
    // The symmetric product through the map clears all n entries of y.
    Vec y(n, 5.0), want = matvec(S, b, m);
    // This product takes map and not pmap, because the matrix is stored by variable and not by
    // factor position.
    nlp_sparse_symv(map.data(), n, pr.A.idx.data(), pr.A.val.data(), b.data(), y.data());
    EXPECT_LT(max_abs_diff(Vec(y.begin(), y.begin() + m), want), 1e-13);
    for (int i = m; i < n; ++i) EXPECT_EQ(y[i], 0.0);
}

TEST(Sparse, LoadPlacesEntriesInFactorOrder) {
    // Arrow matrix: variable 0 couples with everything; ordered first it fills.
    const int n = 4;
    Mat M = {9, 1, 2, 3, 1, 8, 0, 0, 2, 0, 7, 0, 3, 0, 0, 6};
    std::vector<int> perm = {0, 3, 1, 2};
    SparseMat A = to_sparse(M, n), F = factor_pattern_of(M, n, perm);
    Vec L(F.idx[n], -1.0);
    nlp_sparse_load(nullptr, nullptr, 0, n, A.idx.data(), F.idx.data(), perm.data(), A.val.data(),
                    L.data());
    Mat P(n * n, 0.0);
    for (int v = 0; v < n; ++v)
        for (int w = 0; w < n; ++w) P[perm[v] * n + perm[w]] = M[v * n + w];
    int fill = 0;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(L[i], P[i * n + i]);
        for (int u = F.idx[i]; u < F.idx[i + 1]; ++u) {
            EXPECT_EQ(L[u], P[i * n + F.idx[u]]);   // fill positions end as 0
            fill += P[i * n + F.idx[u]] == 0.0;
        }
    }
    EXPECT_EQ(fill, 3);
    // Through a map: variable 3 (factor position 2) is left out.
    std::vector<int> map = {0, 1, 2, -4}, pmap(n, 7);
    nlp_sparse_load(map.data(), pmap.data(), 0, n, A.idx.data(), F.idx.data(), perm.data(),
                    A.val.data(), L.data());
    EXPECT_EQ(pmap, (std::vector<int>{0, 2, -4, 1}));
    // The earlier load left 6 on this diagonal, so the 0 shows that a load clears what an excluded
    // variable had there.
    EXPECT_EQ(L[2], 0.0);
    for (int i = 0; i < n; ++i)
        for (int u = F.idx[i]; u < F.idx[i + 1]; ++u)
            if (i == 2 || F.idx[u] == 2) {
                EXPECT_EQ(L[u], 0.0);
            }
    // A diagonal matrix: idx all n + 1, the diagonal copied in factor order.
    std::vector<int> didx(n + 1, n + 1);
    Vec dval = {1, 2, 3, 4, 0}, Ld(n + 1, -1.0);
    nlp_sparse_load(nullptr, nullptr, 0, n, didx.data(), didx.data(), perm.data(), dval.data(),
                    Ld.data());
    EXPECT_EQ(Vec(Ld.begin(), Ld.begin() + n), (Vec{1, 3, 4, 2}));
    // An entry of A without a place in the pattern: the overflow signal, nothing stored.
    Vec Lx(n + 1, -1.0);
    EXPECT_EQ(abort_status([&] {
                  nlp_sparse_load(nullptr, nullptr, 0, n, A.idx.data(), didx.data(), perm.data(),
                                  A.val.data(), Lx.data());
              }),
              1012);
    // The start values of -1 are gone, so the array is cleared first. Then variables 0 and 1 put 9
    // and 8 into slots 0 and 3, and the entry (1, 0) finds no place at (3, 0) before 7 and 6 are
    // loaded.
    EXPECT_EQ(Vec(Lx.begin(), Lx.begin() + n), (Vec{9, 0, 0, 8}));   // stopped at the first entry
}

TEST(Sparse, CholeskyResultCodes) {
    // Diagonal matrices of order 8: the pivots are the diagonal itself.
    const int n = 8;
    std::vector<int> idx(n + 1, n + 1);
    struct Case {
        const char *what;
        Vec diag;
        double tol;
        int want;
    };
    const double t = 1e-6;
    Vec ok(n, 2.0);
    auto with = [&](std::initializer_list<std::pair<int, double>> set) {
        Vec d = ok;
        for (auto [i, v] : set) d[i] = v;
        d.push_back(0.0);
        return d;
    };
    // A pivot passes when d > tol, counts as near zero within [-tol, tol] or when it is NaN, and
    // is negative below -tol. The result is 0 if the rows pass, r + 1 for the last near-zero row
    // r, or ~r for a negative row, which outranks near-zero ones: -1 at row 3 with 0 at row 7
    // gives ~3 = -4.
    const Case cases[] = {
        {"all pass", with({}), t, 0},
        {"near zero at rows 2 and 5", with({{2, 0.0}, {5, 1e-7}}), t, 6},
        {"negative at 3, near zero at 7", with({{3, -1.0}, {7, 0.0}}), t, ~3},
        {"exactly tol fails", with({{4, t}}), t, 5},
        {"exactly -tol is near zero", with({{4, -t}}), t, 5},
        {"just below -tol is negative", with({{4, -2 * t}}), t, ~4},
        {"a NaN pivot fails", with({{1, kNan}}), t, 2},
        {"a NaN tolerance judges against zero", with({{6, -1e-300}}), kNan, ~6},
    };
    for (const Case &c : cases) {
        Vec L = c.diag;
        // The leading 0 means that L already holds the matrix, so the index, permutation and
        // values of A can be null, and the copy is factored in place.
        int r = nlp_sparse_cholesky(0, 0, n, c.tol, nullptr, idx.data(), nullptr, nullptr,
                                    L.data());
        EXPECT_EQ(r, c.want) << c.what;
        for (int i = 0; i < n; ++i) {
            double d = c.diag[i];
            // Against a NaN tolerance d > tol is false for any d, while the kernel then compares
            // with zero, so the expectation has to switch as well. A failed row must end with 0 on
            // its diagonal.
            bool pass = std::isnan(c.tol) ? d > 0.0 : d > c.tol;
            EXPECT_EQ(L[i], pass ? 1.0 / std::sqrt(d) : 0.0) << c.what << " row " << i;
        }
    }
    // start = end: nothing factored.
    Vec L = with({{0, -5.0}});
    EXPECT_EQ(nlp_sparse_cholesky(0, 3, 3, t, nullptr, idx.data(), nullptr, nullptr, L.data()), 0);
    EXPECT_EQ(L, with({{0, -5.0}}));
}

TEST(Sparse, FailedRowDropsOutOfTheSolve) {
    // Row 1 has a zero pivot; the rest is [[4, 2], [2, 5]] on rows 0 and 2.
    std::vector<int> idx = {4, 4, 5, 7, 0, 0, 1};
    // Places 4, 5 and 6 are (1, 0) = 0, (2, 0) = 2 and (2, 1) = 3. The 3 ties row 2 to the failing
    // row and must have no effect: without it, 8 and 9 give 1.375 and 1.25 as in the small
    // example.
    Vec val = {4, 0, 5, 0, 0, 2, 3};
    std::vector<int> perm = {0, 1, 2};
    Vec L(7);
    EXPECT_EQ(nlp_sparse_cholesky(1, 0, 3, 1e-8, idx.data(), idx.data(), perm.data(), val.data(),
                                  L.data()),
              2);
    EXPECT_EQ(L[1], 0.0);
    Vec x = {8, 123, 9};
    nlp_sparse_solve(3, perm.data(), idx.data(), L.data(), x.data());
    EXPECT_NEAR(x[0], 1.375, 1e-15);
    EXPECT_EQ(x[1], 0.0);
    EXPECT_NEAR(x[2], 1.25, 1e-15);
}

TEST(Sparse, MappedFactorLeavesExcludedRowsAlone) {
    // pmap [0, -1, 1]: rows 0 and 2 form [[4, 2], [2, 5]]; row 1 keeps its values.
    std::vector<int> idx = {4, 4, 5, 7, 0, 0, 1}, pmap = {0, -1, 1};
    // 99, 77 and 55 are the diagonal, row and column values of the excluded row. Only 4, 5 and 2
    // change: (2, 0) becomes 2 / 2 = 1, and the second pivot is 5 - 1 = 4, stored as 0.5.
    Vec L = {4, 99, 5, 0, 77, 2, 55};
    EXPECT_EQ(nlp_sparse_cholesky_mapped(0, nullptr, pmap.data(), 0, 3, 1e-8, nullptr, idx.data(),
                                         nullptr, nullptr, L.data()),
              0);
    EXPECT_EQ(L, (Vec{0.5, 99, 0.5, 0, 77, 1, 55}));
}

TEST(Sparse, PermutationDirections) {
    // A diagonal factor diag(1, 2, 4) and perm = [1, 2, 0], not its own inverse: the
    // full solve and the half solves both take variable v to factor position perm[v].
    std::vector<int> idx(4, 4), perm = {1, 2, 0};
    Vec L = {1, 0.5, 0.25, 0};
    // Variable 0 uses position 1, where L L' is 4, so 16 becomes 4. Reading the permutation the
    // other way would take position 2 and give 16 / 16 = 1.
    Vec x = {16, 32, 64};
    nlp_sparse_solve(3, perm.data(), idx.data(), L.data(), x.data());
    EXPECT_EQ(x, (Vec{16.0 / 4, 32.0 / 16, 64.0 / 1}));
    x = {16, 32, 64};
    nlp_sparse_solve_lower(0, 3, perm.data(), idx.data(), L.data(), x.data());
    EXPECT_EQ(x, (Vec{16.0 / 2, 32.0 / 4, 64.0 / 1}));
    // n = 1: the permutation is not read.
    std::vector<int> bad = {5};
    Vec one = {3};
    nlp_sparse_solve(1, bad.data(), idx.data(), L.data(), one.data());
    EXPECT_EQ(one, Vec{3});
    // An entry outside 0..n-1 ends the run before x moves.
    std::vector<int> broken = {0, 5, 1};
    x = {1, 2, 3};
    EXPECT_EQ(abort_status([&] {
                  nlp_sparse_solve(3, broken.data(), idx.data(), L.data(), x.data());
              }),
              9999);
    EXPECT_EQ(x, (Vec{1, 2, 3}));
}

TEST(Sparse, ProjectionAndResidual) {
    Problem pr(15, 0.2, 12);
    // V has n rows of stride lda = 6, of which the first m = 4 columns take part. C = V' A V is
    // symmetric, so only its lower triangle is stored, entry (i, j) at i(i+1)/2 + j: (3, 1) is at
    // 7.
    const int n = pr.n, m = 4, lda = 6;
    std::mt19937 rng(5);
    Vec V = random_vec(n * lda, rng), C(m * (m + 1) / 2), w(n);
    nlp_sparse_project(n, m, lda, pr.A.idx.data(), pr.A.val.data(), V.data(), C.data(), w.data());
    for (int i = 0; i < m; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = 0.0;
            for (int k = 0; k < n; ++k)
                for (int l = 0; l < n; ++l) s += V[k * lda + i] * pr.M[k * n + l] * V[l * lda + j];
            EXPECT_NEAR(C[i * (i + 1) / 2 + j], s, 1e-12);
        }
    // With no rows the sums are empty, so the three packed entries of order 2 must be set to 0 and
    // not keep -1.
    Vec Cz(3, -1.0);
    nlp_sparse_project(0, 2, 1, pr.A.idx.data(), pr.A.val.data(), V.data(), Cz.data(), w.data());
    EXPECT_EQ(Cz, Vec(3, 0.0));
    Vec x = random_vec(n, rng), b = random_vec(n, rng), r(n);
    // The return value is the root mean square sqrt(sum / n) of b - A x, not its plain norm; the
    // vector itself goes to r.
    double res = nlp_sparse_residual(n, pr.A.idx.data(), pr.A.val.data(), x.data(), b.data(),
                                     r.data());
    Vec Ax = matvec(pr.M, x, n), want(n);
    double ss = 0.0;
    for (int i = 0; i < n; ++i) {
        want[i] = b[i] - Ax[i];
        ss += want[i] * want[i];
    }
    EXPECT_LT(max_abs_diff(r, want), 1e-13);
    EXPECT_NEAR(res, std::sqrt(ss / n), 1e-13);
    // In place over b.
    nlp_sparse_residual(n, pr.A.idx.data(), pr.A.val.data(), x.data(), b.data(), b.data());
    EXPECT_EQ(b, r);
    // The symmetric product without a map.
    Vec y(n);
    nlp_sparse_symv(nullptr, n, pr.A.idx.data(), pr.A.val.data(), x.data(), y.data());
    EXPECT_LT(max_abs_diff(y, Ax), 1e-13);
}

TEST(Sparse, FromTriplets) {
    Problem pr(10, 0.3, 4);
    const int n = pr.n;
    // Triplets of the lower triangle in a scrambled order.
    std::vector<int> rows, cols;
    Vec vals;
    for (int i = n - 1; i >= 0; --i)
        for (int j = 0; j <= i; ++j)
            if (pr.M[i * n + j] != 0.0) {
                rows.push_back(i);
                cols.push_back(j);
                vals.push_back(pr.M[i * n + j]);
            }
    std::mt19937 rng(1);
    // One shuffled order is applied to rows, columns and values alike, so the triplets stay whole,
    // and the index must not depend on the order they arrive in.
    std::vector<int> order = random_perm(static_cast<int>(rows.size()), rng);
    std::vector<int> r2, c2;
    Vec v2;
    for (int k : order) {
        r2.push_back(rows[k]);
        c2.push_back(cols[k]);
        v2.push_back(vals[k]);
    }
    const int nnz = static_cast<int>(r2.size());
    std::vector<int> idx(pr.A.idx.size());
    Vec val(pr.A.val.size(), -1.0);
    EXPECT_EQ(nlp_sparse_from_triplets(2, n, nnz, r2.data(), c2.data(), v2.data(), idx.data(),
                                       val.data()),
              0);
    EXPECT_EQ(idx, pr.A.idx);
    Vec want = pr.A.val;
    // Slot n receives the number of entries below the diagonal: with n = 10, an index ending at
    // idx[n] = 30 would put 19 there.
    want[n] = pr.A.idx[n] - n - 1.0;
    EXPECT_EQ(val, want);
    // Mode 0 builds the index only; mode 1 refills values.
    Vec untouched(val.size(), -2.0);
    EXPECT_EQ(nlp_sparse_from_triplets(0, n, nnz, r2.data(), c2.data(), v2.data(), idx.data(),
                                       untouched.data()),
              0);
    EXPECT_EQ(untouched, Vec(val.size(), -2.0));
    for (auto &v : v2) v *= 2.0;
    EXPECT_EQ(nlp_sparse_from_triplets(1, n, nnz, r2.data(), c2.data(), v2.data(), idx.data(),
                                       val.data()),
              0);
    EXPECT_EQ(val[n + 1], 2.0 * pr.A.val[n + 1]);

    struct Case {
        const char *what;
        int mode;
        std::vector<int> r, c;
        Vec v;
        int want;
    };
    // Positive results tell the kind of refusal: 1 for an entry above the diagonal, 2 for a
    // repeated one below it, 3 for a refill without a place in the index. A zero diagonal in row r
    // gives ~r, so row 1 gives -2.
    const Case cases[] = {
        {"(1, 0) accepted", 2, {0, 1, 1}, {0, 1, 0}, {1, 1, 0.5}, 0},
        {"(0, 1) refused", 2, {0, 1, 0}, {0, 1, 1}, {1, 1, 0.5}, 1},
        {"repeated off-diagonal", 2, {0, 1, 1, 1}, {0, 1, 0, 0}, {1, 1, 0.5, 0.5}, 2},
        {"repeated diagonal keeps the later", 2, {0, 0, 1}, {0, 0, 1}, {0, 3, 1}, 0},
        {"zero diagonal", 2, {0, 1}, {0, 1}, {1, 0}, ~1},
        {"refill outside the pattern", 1, {1}, {0}, {1}, 3},
    };
    for (const Case &c : cases) {
        // This index has no entries below the diagonal. The refill case relies on that, as its
        // triplet (1, 0) then has nowhere to go; mode 2 builds its own index.
        std::vector<int> ix = {3, 3, 3, 0, 0, 0};
        Vec vl = {1, 1, 0, 0, 0, 0};
        int r = nlp_sparse_from_triplets(c.mode, 2, static_cast<int>(c.r.size()), c.r.data(),
                                         c.c.data(), c.v.data(), ix.data(), vl.data());
        EXPECT_EQ(r, c.want) << c.what;
    }
    std::vector<int> ix(4);
    Vec vl(4);
    int rr[] = {0, 0, 1}, cc[] = {0, 0, 1};
    // The first value for the repeated diagonal is 0, so a zero check made while reading would
    // refuse the input. The later 3 has to replace it before the check.
    double vv[] = {0, 3, 1};
    nlp_sparse_from_triplets(2, 2, 3, rr, cc, vv, ix.data(), vl.data());
    EXPECT_EQ(vl[0], 3.0);
}

TEST(Sparse, FactorPatternFromNeighbourLists) {
    Problem pr(16, 0.15, 9);
    const int n = pr.n;
    // One list per variable: its neighbours in the filled graph (both triangles);
    // element e is variable e, pos = perm; row i is the list of the variable there.
    std::vector<int> inv(n), count(n), head(n), elem, next, order(n);
    for (int v = 0; v < n; ++v) inv[pr.perm[v]] = v;
    auto filled = [&](int a, int b) {   // factor positions a > b in the pattern?
        for (int u = pr.F.idx[a]; u < pr.F.idx[a + 1]; ++u)
            if (pr.F.idx[u] == b) return true;
        return false;
    };
    for (int v = 0; v < n; ++v) {
        head[v] = static_cast<int>(elem.size());
        for (int w = n - 1; w >= 0; --w) {
            int a = pr.perm[v], b = pr.perm[w];
            // A list holds neighbours on both sides of its variable, so the kernel must keep just
            // the positions before the row's own. They run by falling variable number, which says
            // nothing about their factor positions.
            if (a != b && filled(std::max(a, b), std::min(a, b))) {
                elem.push_back(w);
                // The link is the index of the cell after this one. At the end of a list it points
                // to the start of the following list or past the array, so count, and not next,
                // has to end the walk.
                next.push_back(static_cast<int>(elem.size()));
            }
        }
        count[v] = static_cast<int>(elem.size()) - head[v];
    }
    for (int i = 0; i < n; ++i) order[i] = inv[i];
    std::vector<int> Lidx(pr.F.idx.size(), -1);
    int total = -1;
    EXPECT_EQ(nlp_sparse_factor_pattern(n, &total, order.data(), pr.perm.data(), count.data(),
                                        head.data(), elem.data(), next.data(), Lidx.data()),
              0);
    // The total includes the n + 1 leading slots, so it is the length the factor's value array
    // needs.
    EXPECT_EQ(total, pr.F.idx[n]);
    EXPECT_EQ(Lidx, pr.F.idx);
    int one = -1, empty = 7;
    // With n = 0 the lists are not needed, hence the nulls. The index still has its one leading
    // slot, which holds n + 1 = 1, and the total is 1 as well.
    EXPECT_EQ(nlp_sparse_factor_pattern(0, &one, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, &empty),
              0);
    EXPECT_EQ(empty, 1);
    EXPECT_EQ(one, 1);
}

}  // namespace
