// The triangular kernel in all sixteen modes against dense references, its zero
// divisor count and aliasing rules, and the working-set factor solve.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "nlp/linalg/triangular.h"
#include "numeric/numeric.h"
#include "tests/nlp_linalg/support.h"

namespace {

// Checks the triangular solves and products against plain dense arithmetic on a seeded random
// upper matrix and an independent lower one. Both are kept twice, in the kernel's storage and as
// dense squares, so the two paths start from the same numbers. A mode number selects matrix,
// transposition, vector layout and solve or product, and the dense side decodes it on its own. The
// last test reverses the rows of the lower matrix into another layout and feeds the result of a
// forward solve to a backward one.
struct TriSetup {
    int n, nrhs, ld;
    Vec full, packed;   // R in a row-major n x ld array; L packed
    Mat Rd, Ld;         // dense n x n
};

TriSetup make(int n, int nrhs, std::mt19937 &rng) {
    TriSetup s{n, nrhs, n + 2, {}, {}, {}, {}};
    // The 99s stay below the diagonal and in the two padding columns of a row. The dense copy has
    // 0 below the diagonal, so a kernel that read there would miss the reference.
    s.full.assign(static_cast<size_t>(n) * s.ld, 99.0);   // junk outside the triangle
    s.packed.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
    s.Rd.assign(static_cast<size_t>(n) * n, 0.0);
    s.Ld.assign(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) {
            double v = random_vec(1, rng)[0] + (i == j ? 2.5 : 0.0);
            s.full[i * s.ld + j] = v;
            s.Rd[i * n + j] = v;
        }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double v = random_vec(1, rng)[0] + (i == j ? 2.5 : 0.0);
            s.packed[pk(i, j)] = v;
            s.Ld[i * n + j] = v;
        }
    return s;
}

// Dense reference of one mode for right-hand side c (natural order), result y.
Vec reference(int mode, const TriSetup &s, const Vec &c, const double *diag) {
    // Modes 11 to 18 are the products that belong to the solves 1 to 8. Bases 1 to 4 use R and 5
    // to 8 use L; an even base transposes R, an odd one transposes L. So an odd base gives an
    // upper triangle and an even one a lower: mode 7 solves with L', mode 18 multiplies by L.
    int base = mode > 10 ? mode - 10 : mode;
    int n = s.n;
    Mat M = base <= 4 ? s.Rd : s.Ld;
    if (base % 2 == (base <= 4 ? 0 : 1)) M = transpose(M, n);   // R' or L'
    if (diag)
        for (int i = 0; i < n; ++i) M[i * n + i] = diag[i];
    if (mode > 10) return matvec(M, c, n);
    Vec y(n, 0.0);
    bool upper = base % 2 == 1;
    for (int st = 0; st < n; ++st) {
        int i = upper ? n - 1 - st : st;
        double r = c[i];
        // The sum can run over the whole row: the other side of the triangle is 0, and upper
        // systems start at the last row, so the y[j] that matter are already known.
        for (int j = 0; j < n; ++j)
            if (j != i) r -= M[i * n + j] * y[j];
        y[i] = r / M[i * n + i];
    }
    return y;
}

TEST(TriangularKernel, AllModesAgainstDense) {
    std::mt19937 rng(31);
    const int n = 5, nrhs = 3;
    TriSetup s = make(n, nrhs, rng);
    std::vector<int> perm = {3, 0, 4, 1, 2};
    Vec diag = {1.5, -2.0, 3.0, 0.75, 2.0};
    for (int mode : {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18}) {
        int base = mode > 10 ? mode - 10 : mode;
        // Bases 3, 4, 7 and 8 keep a right-hand side in one run, b[k * bstride + i]; the others
        // interleave them, b[k + i * bstride]. In x a result is one run in both cases.
        bool contiguous = ((base - 1) / 2) % 2 == 1;
        bool scatter = base % 2 == 1;
        for (bool with_perm : {false, true})
            for (bool with_diag : {false, true}) {
                int bstride = contiguous ? n + 1 : nrhs + 1;
                Vec b = random_vec(contiguous ? nrhs * bstride : n * bstride, rng);
                int xstride = n + 2;
                Vec x(nrhs * xstride, -7.0), work(n, 0.0);
                const double *T = base <= 4 ? s.full.data() : s.packed.data();
                int r = nlp_triangular_kernel(mode, n, nrhs, s.ld, bstride, xstride,
                                              with_perm ? perm.data() : nullptr, T, b.data(),
                                              x.data(), with_diag ? diag.data() : nullptr,
                                              work.data());
                EXPECT_EQ(r, 0) << mode;
                for (int k = 0; k < nrhs; ++k) {
                    Vec c(n);
                    for (int i = 0; i < n; ++i) {
                        // The permutation acts on one side only. Even modes gather, odd modes
                        // scatter: with perm[0] = 3, mode 8 takes its first input from b[3], while
                        // mode 7 puts y[0] into x[3].
                        int pos = (with_perm && !scatter) ? perm[i] : i;
                        c[i] = contiguous ? b[k * bstride + pos] : b[k + pos * bstride];
                    }
                    Vec y = reference(mode, s, c, with_diag ? diag.data() : nullptr);
                    for (int i = 0; i < n; ++i) {
                        int pos = (with_perm && scatter) ? perm[i] : i;
                        EXPECT_NEAR(x[k * xstride + pos], y[i], 1e-12)
                            << "mode " << mode << " perm " << with_perm << " diag " << with_diag;
                    }
                    EXPECT_EQ(x[k * xstride + n], -7.0);   // beyond n untouched
                }
            }
    }
}

TEST(TriangularKernel, ZeroDivisorsAndBadModes) {
    // L = [[2], [1, 0], [1, 1, 3]]: y_1 = +0, counted once per right-hand side.
    Vec L = {2, 1, 0, 1, 1, 3};
    // Row 1 divides by 0 and yields +0, which the next row then uses: (6 - 1 * 1 - 1 * 0) / 3 = 5
    // / 3.
    Vec b = {2, 5, 6, 2, 5, 6, 2, 5, 6}, x(9, -1.0);
    EXPECT_EQ(nlp_triangular_kernel(8, 3, 1, 0, 0, 0, nullptr, L.data(), b.data(), x.data(), nullptr,
                                    nullptr),
              1);
    EXPECT_EQ(x[0], 1.0);
    EXPECT_EQ(x[1], 0.0);
    EXPECT_FALSE(std::signbit(x[1]));
    EXPECT_EQ(x[2], (6.0 - 1.0) / 3.0);
    // Three right-hand sides meet the same zero divisor, and the count is still 1.
    EXPECT_EQ(nlp_triangular_kernel(8, 3, 3, 0, 3, 3, nullptr, L.data(), b.data(), x.data(), nullptr,
                                    nullptr),
              1);
    Vec negz = {2, 1, -0.0, 1, 1, 3};
    EXPECT_EQ(nlp_triangular_kernel(8, 3, 1, 0, 0, 0, nullptr, negz.data(), b.data(), x.data(),
                                    nullptr, nullptr),
              1);
    // NaN is not a zero, so the count stays 0 and the NaN passes into the result.
    Vec nan = {2, 1, std::nan(""), 1, 1, 3};
    EXPECT_EQ(nlp_triangular_kernel(8, 3, 1, 0, 0, 0, nullptr, nan.data(), b.data(), x.data(),
                                    nullptr, nullptr),
              0);
    EXPECT_TRUE(std::isnan(x[1]));
    Vec diag = {2, 4, 0};   // the stored zero is ignored, diag's zero is counted
    EXPECT_EQ(nlp_triangular_kernel(8, 3, 1, 0, 0, 0, nullptr, L.data(), b.data(), x.data(),
                                    diag.data(), nullptr),
              1);
    EXPECT_EQ(nlp_triangular_kernel(18, 3, 1, 0, 0, 0, nullptr, L.data(), b.data(), x.data(),
                                    nullptr, nullptr),
              0);
    // The solve with diag has already replaced the NaN in x. Left there, it would be unequal to
    // itself and the comparisons with this copy could not succeed.
    Vec before = x;
    for (int bad : {0, 9, 10, 19, -3})
        EXPECT_EQ(nlp_triangular_kernel(bad, 3, 1, 0, 0, 0, nullptr, L.data(), b.data(), x.data(),
                                        nullptr, nullptr),
                  -1);
    EXPECT_EQ(x, before);
    EXPECT_EQ(nlp_triangular_kernel(7, 3, 0, 0, 0, 0, nullptr, L.data(), b.data(), x.data(), nullptr,
                                    nullptr),
              0);
    EXPECT_EQ(nlp_triangular_kernel(7, 0, 1, 0, 0, 0, nullptr, L.data(), b.data(), x.data(), nullptr,
                                    nullptr),
              0);
    EXPECT_EQ(x, before);
}

TEST(TriangularKernel, InPlaceProductsAndSolves) {
    std::mt19937 rng(5);
    const int n = 6;
    TriSetup s = make(n, 1, rng);
    Vec x = random_vec(n, rng), y = x;
    // L' before L gives L L' x, and the solves below undo it from the outside in, L first and then
    // L'. Input and output are one array, so the kernel must not overwrite an element it still has
    // to read.
    nlp_triangular_kernel(17, n, 1, 0, 0, 0, nullptr, s.packed.data(), y.data(), y.data(), nullptr,
                          nullptr);
    nlp_triangular_kernel(18, n, 1, 0, 0, 0, nullptr, s.packed.data(), y.data(), y.data(), nullptr,
                          nullptr);
    EXPECT_LT(max_abs_diff(y, matvec(matmul(s.Ld, transpose(s.Ld, n), n), x, n)), 1e-12);
    nlp_triangular_kernel(8, n, 1, 0, 0, 0, nullptr, s.packed.data(), y.data(), y.data(), nullptr,
                          nullptr);
    nlp_triangular_kernel(7, n, 1, 0, 0, 0, nullptr, s.packed.data(), y.data(), y.data(), nullptr,
                          nullptr);
    EXPECT_LT(max_abs_diff(y, x), 1e-12);
    // Full storage, interleaved, in place: R x = b then x = R' b into a separate vector.
    y = x;
    // Mode 11 forms R y and mode 1 solves with R, both over the same vector, so the pair must give
    // x back. With one right-hand side and bstride 1 the interleaved input lines up with the
    // output.
    nlp_triangular_kernel(11, n, 1, s.ld, 1, 0, nullptr, s.full.data(), y.data(), y.data(), nullptr,
                          nullptr);
    nlp_triangular_kernel(1, n, 1, s.ld, 1, 0, nullptr, s.full.data(), y.data(), y.data(), nullptr,
                          nullptr);
    EXPECT_LT(max_abs_diff(y, x), 1e-12);
    // A scattering mode with a permutation leaves the unpermuted result in work.
    std::vector<int> perm = {5, 4, 3, 2, 1, 0};
    Vec w(n), z(n);
    nlp_triangular_kernel(7, n, 1, 0, 0, 0, perm.data(), s.packed.data(), x.data(), z.data(),
                          nullptr, w.data());
    for (int i = 0; i < n; ++i) EXPECT_EQ(z[perm[i]], w[i]);
}

TEST(TriangularKernel, BuildsAgree) {
    std::mt19937 rng(6);
    const int n = 9;
    TriSetup s = make(n, 1, rng);
    Vec b = random_vec(n, rng), xw(n), xg(n);
    use_wide_build(true);
    nlp_triangular_kernel(8, n, 1, 0, 0, 0, nullptr, s.packed.data(), b.data(), xw.data(), nullptr,
                          nullptr);
    use_wide_build(false);
    nlp_triangular_kernel(8, n, 1, 0, 0, 0, nullptr, s.packed.data(), b.data(), xg.data(), nullptr,
                          nullptr);
    // Comparing bytes is stricter than ==: it tells 0.0 from -0.0, and a last-bit difference from
    // summing in another order would fail.
    EXPECT_EQ(std::memcmp(xw.data(), xg.data(), n * sizeof(double)), 0);
}

// Row i of the working-set factor: L(i,i), L(i,i-1), ..., L(i,0).
Vec active_layout(const Mat &Ld, int n) {
    Vec T(static_cast<size_t>(n) * (n + 1) / 2);
    // The diagonal comes first in a row, at i(i+1)/2: for i = 2, slots 3, 4 and 5 hold L(2,2),
    // L(2,1) and L(2,0).
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) T[i * (i + 1) / 2 + (i - j)] = Ld[i * n + j];
    return T;
}

TEST(ActiveFactorSolve, ForwardThenBackwardSolvesLLt) {
    std::mt19937 rng(14);
    const int n = 5;
    TriSetup s = make(n, 1, rng);
    Vec T = active_layout(s.Ld, n);
    Vec b = random_vec(n, rng), y(n), x(n);
    // Mode 1 solves L y = b and mode 2 solves L' x = y, so the second call needs the output of the
    // first.
    EXPECT_EQ(nlp_active_factor_solve(1, n, kNumMinNormal, T.data(), b.data(), y.data()), 0);
    EXPECT_EQ(nlp_active_factor_solve(2, n, kNumMinNormal, T.data(), y.data(), x.data()), 0);
    Mat A = matmul(s.Ld, transpose(s.Ld, n), n);
    EXPECT_LT(max_abs_diff(matvec(A, x, n), b), 1e-12);
    // Failures: a zero first diagonal writes nothing forward; backward writes x[1..].
    T[0] = 0.0;
    Vec z(n, -5.0);
    EXPECT_GT(nlp_active_factor_solve(1, n, kNumMinNormal, T.data(), b.data(), z.data()), 0);
    EXPECT_EQ(z, Vec(n, -5.0));
    EXPECT_EQ(nlp_active_factor_solve(0, n, kNumMinNormal, T.data(), b.data(), z.data()), 1);
    EXPECT_EQ(z[0], -5.0);
    EXPECT_NE(z[n - 1], -5.0);
    Vec one = {4}, b1 = {2}, x1(1);
    // With a single row both directions come down to the one division 2 / 4.
    for (int mode : {1, 2}) {
        nlp_active_factor_solve(mode, 1, 0.0, one.data(), b1.data(), x1.data());
        EXPECT_EQ(x1[0], 0.5);
    }
}

}  // namespace
