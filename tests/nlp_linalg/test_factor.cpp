// Factor storage modes: factorisations, log-determinants, inverse, solves and
// products in every mode, their published examples and their aborts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nlp/linalg/factor.h"
#include "nlp/linalg/sparse.h"
#include "nlp/linalg/tridiag.h"
#include "tests/nlp_linalg/support.h"

namespace {

constexpr double kTol = 1e-8;

// ln det of a packed SPD matrix from its LAPACK eigenvalues.
double lapack_logdet(const Vec &A, int n) {
    double s = 0.0;
    for (double e : lapack_eigenvalues(A, n)) s += std::log(e);
    return s;
}

// Dense P L L' P' (mode 4) or L L' from a packed factor.
Mat reconstruct(const Vec &L, int n, int mode, const int *order) {
    Mat Ld = unpack_lower(L, n);
    if (mode == 1) {
        Mat D(static_cast<size_t>(n) * n, 0.0);
        for (int i = 0; i < n; ++i) {
            D[i * n + i] = Ld[i * n + i];
            Ld[i * n + i] = 1.0;
        }
        return matmul(matmul(Ld, D, n), transpose(Ld, n), n);
    }
    Mat B = matmul(Ld, transpose(Ld, n), n);
    if (!order) return B;
    Mat A(B.size());
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) A[order[i] * n + order[j]] = B[i * n + j];
    return A;
}

class FactorModes : public ::testing::TestWithParam<std::tuple<int, bool>> {};

// Every dense mode, both builds: the factor reproduces A, ln det matches LAPACK, and
// each solve undoes its product.
TEST_P(FactorModes, RoundTrips) {
    auto [mode, wide] = GetParam();
    use_host_core();
    use_wide_build(wide);
    const int n = 6;
    std::mt19937 rng(17 + mode);
    Vec A = sym_with_eigenvalues({0.5, 1.0, 2.0, 3.5, 7.0, 11.0}, rng);
    ProblemFixture fx(n);
    bool diag = mode == 3 || mode == 5;
    Vec Ain = A;
    if (diag) {
        Ain.assign({0.5, 4.0, 2.0, 9.0, 1.5, 3.0});
        A.assign(n * (n + 1) / 2, 0.0);
        for (int i = 0; i < n; ++i) A[pk(i, i)] = Ain[i];
    }
    Vec L = Ain;
    double logdet = 123.0;
    ASSERT_EQ(nlp_chol_factor(&fx.p, mode, n, kTol, &logdet, Ain.data(), L.data()), 0);
    const Vec &F = mode == 4 ? Ain : L;
    if (!diag) {
        Mat B = reconstruct(F, n, mode, mode == 4 ? fx.pivot.data() : nullptr);
        EXPECT_LT(max_abs_diff(B, unpack_sym(A, n)), 1e-12);
        EXPECT_NEAR(logdet, lapack_logdet(A, n), 1e-12);
    } else {
        EXPECT_EQ(logdet, 123.0);
    }
    if (mode == 4 || mode == 5) {
        std::vector<int> sorted = fx.pivot;
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < n; ++i) EXPECT_EQ(sorted[i], i);
    }
    Vec x = random_vec(n, rng);
    Vec Ax = matvec(unpack_sym(A, n), x, n);
    Vec y = x;
    nlp_chol_multiply(&fx.p, mode, n, F.data(), y.data());
    EXPECT_LT(max_abs_diff(y, Ax), 1e-12);
    EXPECT_EQ(nlp_chol_solve(&fx.p, mode, n, F.data(), y.data()), 0);
    EXPECT_LT(max_abs_diff(y, x), 1e-12);
    y = x;
    nlp_chol_multiply_upper(&fx.p, mode, n, F.data(), y.data());
    Vec Rx = y;
    EXPECT_EQ(nlp_chol_solve_upper(&fx.p, mode, n, F.data(), y.data()), 0);
    EXPECT_LT(max_abs_diff(y, x), 1e-12);
    nlp_chol_multiply_lower(&fx.p, mode, n, F.data(), Rx.data());
    EXPECT_LT(max_abs_diff(Rx, Ax), 1e-12);   // R'R x = A x
    y = x;
    nlp_chol_multiply_lower(&fx.p, mode, n, F.data(), y.data());
    EXPECT_EQ(nlp_chol_solve_lower(&fx.p, mode, n, F.data(), y.data()), 0);
    EXPECT_LT(max_abs_diff(y, x), 1e-12);
    use_wide_build(false);
}

INSTANTIATE_TEST_SUITE_P(Modes, FactorModes,
                         ::testing::Combine(::testing::Values(1, 2, 3, 4, 5), ::testing::Bool()));

TEST(Factor, BuildsAgreeBitForBit) {
    use_host_core();
    const int n = 7;
    std::mt19937 rng(5);
    Vec A = sym_with_eigenvalues({0.1, 0.3, 1, 2, 4, 8, 16}, rng);
    ProblemFixture fx(n);
    Vec Lw = A, Lg = A, xw = random_vec(n, rng), xg = xw;
    double dw = 0, dg = 0;
    use_wide_build(true);
    nlp_chol_factor(&fx.p, 2, n, kTol, &dw, A.data(), Lw.data());
    nlp_chol_solve(&fx.p, 2, n, Lw.data(), xw.data());
    use_wide_build(false);
    nlp_chol_factor(&fx.p, 2, n, kTol, &dg, A.data(), Lg.data());
    nlp_chol_solve(&fx.p, 2, n, Lg.data(), xg.data());
    EXPECT_EQ(std::memcmp(Lw.data(), Lg.data(), Lw.size() * 8), 0);
    EXPECT_EQ(std::memcmp(xw.data(), xg.data(), xw.size() * 8), 0);
    EXPECT_EQ(dw, dg);
}

TEST(Factor, PublishedExamples) {
    use_host_core();
    ProblemFixture fx(3);
    double ld = 0;
    {   // relative pivot test fails even with the smallest tolerance
        Vec A = {1, 1, 1 + 1e-14};
        EXPECT_EQ(nlp_chol_factor(&fx.p, 2, 2, 0.0, &ld, A.data(), A.data()), 2);
        EXPECT_LE(A[2], -2 * 2.2250738585072014e-306);
        EXPECT_EQ(ld, -708.3964185);   // the documented ln det of a failed dense factor
    }
    {   // mode 4 on diag(1, 3, 3)
        Vec A = {1, 0, 3, 0, 0, 3};
        EXPECT_EQ(nlp_chol_factor(&fx.p, 4, 3, kTol, &ld, A.data(), nullptr), 0);
        EXPECT_EQ(fx.pivot, (std::vector<int>{1, 2, 0}));
        EXPECT_DOUBLE_EQ(A[0], std::sqrt(3.0));
        EXPECT_DOUBLE_EQ(A[2], std::sqrt(3.0));
        EXPECT_DOUBLE_EQ(A[5], 1.0);
        EXPECT_DOUBLE_EQ(ld, std::log(9.0));
    }
    {   // mode 4 with a null pivot order equals mode 2 over A
        std::mt19937 rng(3);
        Vec A = sym_with_eigenvalues({1, 2, 5}, rng), B = A, L2 = A;
        NlpProblem q = fx.p;
        q.pivot_order = nullptr;
        double l4 = 0, l2 = 0;
        EXPECT_EQ(nlp_chol_factor(&q, 4, 3, kTol, &l4, B.data(), nullptr), 0);
        EXPECT_EQ(nlp_chol_factor(&q, 2, 3, kTol, &l2, A.data(), L2.data()), 0);
        EXPECT_LT(max_abs_diff(B, L2), 1e-14);
    }
    {   // mode 5 on (1, 3, 2)
        Vec a = {1, 3, 2}, L(3);
        double keep = 7.0;
        EXPECT_EQ(nlp_chol_factor(&fx.p, 5, 3, kTol, &keep, a.data(), L.data()), 0);
        EXPECT_EQ(fx.pivot, (std::vector<int>{1, 2, 0}));
        EXPECT_DOUBLE_EQ(L[0], std::sqrt(3.0));
        EXPECT_DOUBLE_EQ(L[1], std::sqrt(2.0));
        EXPECT_DOUBLE_EQ(L[2], 1.0);
        EXPECT_EQ(keep, 7.0);
    }
    {   // mode 3: a_i == tol passes; a negative entry fails with itself as marker
        Vec a = {1e-8, -1.0}, L(2);
        EXPECT_EQ(nlp_chol_factor(&fx.p, 3, 2, 1e-8, &ld, a.data(), L.data()), 2);
        EXPECT_DOUBLE_EQ(L[0], 1e-4);
        EXPECT_EQ(L[1], -1.0);
    }
    {   // mode 1 with a negative pivot fails although L D L' exists
        Vec A = {1, 2, 1};
        EXPECT_EQ(nlp_chol_factor(&fx.p, 1, 2, kTol, &ld, A.data(), A.data()), 2);
        EXPECT_EQ(ld, -708.3964185);   // the documented ln det of a failed dense factor
        EXPECT_EQ(A[2], -3.0);
    }
    for (int mode : {1, 2, 4}) {   // n = 0 stores a zero log-determinant
        ld = 5.0;
        EXPECT_EQ(nlp_chol_factor(&fx.p, mode, 0, kTol, &ld, nullptr, nullptr), 0);
        EXPECT_EQ(ld, 0.0);
    }
    for (int mode : {3, 5}) {
        ld = 5.0;
        EXPECT_EQ(nlp_chol_factor(&fx.p, mode, 0, kTol, &ld, nullptr, nullptr), 0);
        EXPECT_EQ(ld, 5.0);
    }
    // Mode 0 derivation: 2 without constraints, 4 with bounds, +1 for diagonal storage.
    {
        NlpProblem q = fx.p;
        q.has_bounds = 1;
        q.hess_storage = 2;
        Vec a = {1, 3, 2}, L(3);
        EXPECT_EQ(nlp_chol_factor(&q, 0, 3, kTol, &ld, a.data(), L.data()), 0);
        EXPECT_EQ(fx.pivot, (std::vector<int>{1, 2, 0}));   // mode 5
    }
}

TEST(Factor, Inverse) {
    use_host_core();
    ProblemFixture fx(5);
    Vec one = {4};
    EXPECT_EQ(nlp_chol_invert(&fx.p, 2, 1, kTol, one.data(), one.data()), 0);
    EXPECT_DOUBLE_EQ(one[0], 0.25);
    Vec two = {4, 2, 3};
    EXPECT_EQ(nlp_chol_invert(&fx.p, 1, 2, kTol, two.data(), two.data()), 0);
    EXPECT_DOUBLE_EQ(two[0], 0.375);
    EXPECT_DOUBLE_EQ(two[1], -0.25);
    EXPECT_DOUBLE_EQ(two[2], 0.5);
    std::mt19937 rng(9);
    Vec A = sym_with_eigenvalues({0.2, 1, 3, 4, 9}, rng), out(A.size());
    EXPECT_EQ(nlp_chol_invert(&fx.p, 2, 5, kTol, A.data(), out.data()), 0);
    Mat I = matmul(unpack_sym(A, 5), unpack_sym(out, 5), 5);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) EXPECT_NEAR(I[i * 5 + j], i == j ? 1.0 : 0.0, 1e-12);
    Vec d = {2, -4, 1e-9}, r(3, 0.0);
    EXPECT_EQ(nlp_chol_invert(&fx.p, 3, 3, 1e-8, d.data(), r.data()), 1);
    EXPECT_EQ(r[0], 0.5);
    EXPECT_EQ(r[1], -0.25);
    Vec bad = {1, 2, 1};
    EXPECT_EQ(nlp_chol_invert(&fx.p, 2, 2, kTol, bad.data(), bad.data()), 2);
}

TEST(Factor, SolveAndProductExamples) {
    use_host_core();
    ProblemFixture fx(3);
    Vec L1 = {4, 0.5, 2};   // A = [[4, 2], [2, 3]] as L D L'
    Vec b = {2, 1};
    EXPECT_EQ(nlp_chol_solve(&fx.p, 1, 2, L1.data(), b.data()), 0);
    EXPECT_DOUBLE_EQ(b[0], 0.5);
    EXPECT_DOUBLE_EQ(b[1], 0.0);
    Vec L2 = {2, 1, 1e-310};
    b = {4, 1};
    EXPECT_EQ(nlp_chol_solve(&fx.p, 2, 2, L2.data(), b.data()), 1);
    EXPECT_EQ(b[0], 2.0);   // solved before the tiny pivot stopped the solve
    EXPECT_EQ(b[1], 1.0);
    Vec Lz = {2, 1, 0, 1, 1, 3};   // L(1, 1) exactly 0
    b = {1, 1, 3};
    EXPECT_EQ(nlp_chol_solve_upper(&fx.p, 2, 3, Lz.data(), b.data()), 1);
    EXPECT_EQ(b[2], 1.0);
    EXPECT_EQ(b[1], 0.0);
    EXPECT_DOUBLE_EQ(b[0], (1.0 - 1.0 * 1.0) / 2.0);
    Vec d = {2, 3}, x = {1, 1};
    nlp_chol_multiply(&fx.p, 3, 2, d.data(), x.data());
    EXPECT_EQ(x, (Vec{4, 9}));
    x = {1, 1};
    nlp_chol_multiply_upper(&fx.p, 3, 2, d.data(), x.data());
    EXPECT_EQ(x, (Vec{2, 3}));
    Vec Lr = {4, 0.5, 1};
    x = {1, 1};
    nlp_chol_multiply_upper(&fx.p, 1, 2, Lr.data(), x.data());
    EXPECT_EQ(x, (Vec{3, 1}));
    x = {1, 1};
    nlp_chol_multiply_lower(&fx.p, 1, 2, Lr.data(), x.data());
    EXPECT_EQ(x, (Vec{2, 2}));
    // n = 0 leaves x alone; n = 1 in the pivoted modes does not read the pivot order.
    NlpProblem q = fx.p;
    q.pivot_order = nullptr;
    int bogus[1] = {99};
    q.pivot_order = bogus;
    Vec one = {2};
    x = {8};
    EXPECT_EQ(nlp_chol_solve(&q, 4, 1, one.data(), x.data()), 0);
    EXPECT_EQ(x[0], 2.0);
    EXPECT_EQ(nlp_chol_solve(&q, 5, 0, one.data(), x.data()), 0);
}

TEST(Factor, ImpossibleModesAndBrokenPivotOrdersAbort) {
    ProblemFixture fx(3);
    Vec A = {4, 1, 3, 0, 1, 2}, L = A, x = {1, 2, 3};
    double ld = 0;
    struct Case {
        const char *what;
        std::function<void()> fn;
    };
    NlpProblem bounds = fx.p;
    bounds.has_bounds = 1;
    Case cases[] = {
        {"factor mode 8", [&] { nlp_chol_factor(&fx.p, 8, 3, kTol, &ld, A.data(), L.data()); }},
        {"factor mode -1", [&] { nlp_chol_factor(&fx.p, -1, 3, kTol, &ld, A.data(), L.data()); }},
        {"invert mode 4", [&] { nlp_chol_invert(&fx.p, 4, 3, kTol, A.data(), L.data()); }},
        {"invert mode 0 with bounds",
         [&] { nlp_chol_invert(&bounds, 0, 3, kTol, A.data(), L.data()); }},
        {"solve mode 9", [&] { nlp_chol_solve(&fx.p, 9, 3, L.data(), x.data()); }},
        {"multiply mode 7", [&] { nlp_chol_multiply(&fx.p, 7, 3, L.data(), x.data()); }},
        {"upper solve mode 7", [&] { nlp_chol_solve_upper(&fx.p, 7, 3, L.data(), x.data()); }},
        {"lower product mode 7", [&] { nlp_chol_multiply_lower(&fx.p, 7, 3, L.data(), x.data()); }},
        {"repeated pivot entry", [&] {
             fx.pivot = {0, 2, 2};
             nlp_chol_solve(&fx.p, 4, 3, L.data(), x.data());
         }},
        {"pivot entry out of range", [&] {
             fx.pivot = {0, 3, 1};
             nlp_chol_multiply(&fx.p, 5, 3, L.data(), x.data());
         }},
        {"negative pivot entry", [&] {
             fx.pivot = {-1, 0, 1};
             nlp_chol_solve_lower(&fx.p, 4, 3, L.data(), x.data());
         }},
    };
    for (auto &c : cases) EXPECT_EQ(abort_status(c.fn), 9999) << c.what;
}

// Dense right factor of mode 6 in variable order, R = P'L'P with (P x)[perm[v]] = x[v]:
// R(v, w) = L(perm[w], perm[v]), L the dense factor (its stored diagonal is 1 / L(i, i)).
Mat sparse_right_factor(const SparseMat &F, const Vec &Lval, const std::vector<int> &perm, int n) {
    Mat L(static_cast<size_t>(n) * n, 0.0), R(L.size());
    for (int i = 0; i < n; ++i) {
        L[i * n + i] = 1.0 / Lval[i];
        for (int u = F.idx[i]; u < F.idx[i + 1]; ++u) L[i * n + F.idx[u]] = Lval[u];
    }
    for (int v = 0; v < n; ++v)
        for (int w = 0; w < n; ++w) R[v * n + w] = L[perm[w] * n + perm[v]];
    return R;
}

// The sparse modes factor, solve and multiply through the problem's sparse index
// arrays and report ln det A like the dense modes (the stored diagonal is 1/sqrt(pivot)).
// The orderings are not their own inverses, so a permutation applied the wrong way
// round in any operation shows; every result is checked against the dense matrix.
TEST(Factor, SparseModesAgreeWithTheDenseMatrix) {
    use_host_core();
    struct Case {
        const char *what;
        int n;
        Mat M;
        std::vector<int> perm, map;
    };
    std::vector<Case> cases = {
        {"3 x 3", 3, {4, 2, 0, 2, 5, 1, 0, 1, 3}, {2, 0, 1}, {-1, 0, 1}},
    };
    {
        const int n = 9;
        std::mt19937 rng(29);
        Case c{"random 9 x 9", n, random_sparse_spd(n, 0.3, rng), {}, {}};
        c.perm = {3, 7, 0, 8, 5, 1, 4, 2, 6};
        for (int v = 0, r = 0; v < n; ++v) c.map.push_back(v % 3 == 1 ? -(v + 1) : r++);
        cases.push_back(c);
    }
    for (const Case &c : cases)
        for (bool wide : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (wide ? ", wide build" : ", generic build"));
            use_wide_build(wide);
            const int n = c.n;
            bool self_inverse = true;
            for (int v = 0; v < n; ++v) self_inverse = self_inverse && c.perm[c.perm[v]] == v;
            ASSERT_FALSE(self_inverse);
            ProblemFixture fx(n);
            fx.sperm = c.perm;
            SparseMat A = to_sparse(c.M, n), F = factor_pattern_of(c.M, n, fx.sperm);
            fx.p.sparse_index = A.idx.data();
            fx.p.sparse_factor_index = F.idx.data();
            fx.p.sparse_perm = fx.sperm.data();
            Vec L = F.val;
            nlp_sparse_load(nullptr, nullptr, 0, n, A.idx.data(), F.idx.data(), fx.sperm.data(),
                            A.val.data(), L.data());
            double ld = 42.0;
            ASSERT_EQ(nlp_chol_factor(&fx.p, 6, n, 1e-8, &ld, nullptr, L.data()), 0);
            EXPECT_NEAR(ld, lapack_logdet(pack_sym(c.M, n), n), 1e-13);
            const Mat R = sparse_right_factor(F, L, c.perm, n), Rt = transpose(R, n);
            ASSERT_LT(max_abs_diff(matmul(Rt, R, n), c.M), 1e-13);   // the reference itself

            std::mt19937 rng(5);
            const Vec b = random_vec(n, rng);
            Vec x = b;
            EXPECT_EQ(nlp_chol_solve(&fx.p, 6, n, L.data(), x.data()), 0);
            EXPECT_LT(max_abs_diff(x, lapack_spd_solve(c.M, b, n)), 1e-13);
            x = b;
            nlp_chol_multiply(&fx.p, 6, n, L.data(), x.data());
            EXPECT_LT(max_abs_diff(x, matvec(c.M, b, n)), 1e-13);
            x = b;
            nlp_chol_multiply_upper(&fx.p, 6, n, L.data(), x.data());
            EXPECT_LT(max_abs_diff(x, matvec(R, b, n)), 1e-13);
            x = b;
            nlp_chol_multiply_lower(&fx.p, 6, n, L.data(), x.data());
            EXPECT_LT(max_abs_diff(x, matvec(Rt, b, n)), 1e-13);
            x = b;
            EXPECT_EQ(nlp_chol_solve_upper(&fx.p, 6, n, L.data(), x.data()), 0);
            EXPECT_LT(max_abs_diff(matvec(R, x, n), b), 1e-13);
            x = b;
            EXPECT_EQ(nlp_chol_solve_lower(&fx.p, 6, n, L.data(), x.data()), 0);
            EXPECT_LT(max_abs_diff(matvec(Rt, x, n), b), 1e-13);
            EXPECT_EQ(fx.sperm, c.perm);   // the marks are gone

            // Mode 7 on the variables the map keeps: ln det and the solve of that
            // submatrix in reduced coordinates; the rows left out hold 0 after the load.
            fx.smap = c.map;
            std::vector<int> in;
            for (int v = 0; v < n; ++v)
                if (c.map[v] >= 0) in.push_back(v);
            const int m = static_cast<int>(in.size());
            Mat S(static_cast<size_t>(m) * m);
            for (int a = 0; a < m; ++a)
                for (int e = 0; e < m; ++e) S[a * m + e] = c.M[in[a] * n + in[e]];
            nlp_sparse_load(fx.smap.data(), fx.spmap.data(), 0, n, A.idx.data(), F.idx.data(),
                            fx.sperm.data(), A.val.data(), L.data());
            ld = 42.0;
            ASSERT_EQ(nlp_chol_factor(&fx.p, 7, n, 1e-8, &ld, nullptr, L.data()), 0);
            EXPECT_NEAR(ld, lapack_logdet(pack_sym(S, m), m), 1e-13);
            Vec r = random_vec(n, rng), want = r;
            Vec sub = lapack_spd_solve(S, Vec(r.begin(), r.begin() + m), m);
            std::copy(sub.begin(), sub.end(), want.begin());
            nlp_chol_solve(&fx.p, 7, n, L.data(), r.data());
            EXPECT_LT(max_abs_diff(r, want), 1e-13);

            // A failing sparse factorisation passes its code and keeps logdet.
            nlp_sparse_load(fx.smap.data(), fx.spmap.data(), 0, n, A.idx.data(), F.idx.data(),
                            fx.sperm.data(), A.val.data(), L.data());
            const int last = in.back();
            L[fx.sperm[last]] = -1.0;   // the loaded diagonal of a variable taking part
            EXPECT_EQ(nlp_chol_factor(&fx.p, 7, n, 1e-8, &ld, nullptr, L.data()), ~fx.sperm[last]);
            EXPECT_NEAR(ld, lapack_logdet(pack_sym(S, m), m), 1e-13);
        }
}

}  // namespace
