// Symmetric indefinite factorisation: inertia and determinant against LAPACK
// eigenvalues, inverse and solves, published examples; and the modified Cholesky.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "nlp/linalg/indefinite.h"
#include "numeric/numeric.h"
#include "tests/nlp_linalg/support.h"

namespace {

// Checks two factorisations of packed symmetric matrices, stored as the lower triangle row by row,
// so {a00, a10, a11, a20, ...}. The random test builds a matrix, takes its eigenvalues from LAPACK
// and reduces them to this struct, which the factor's own counts and determinant must match. The
// factor and its pivots then feed a solve and an inverse, both multiplied back against the
// unpacked matrix. The fixed cases pin exact pivots, return counts and edge inputs, while the
// modified Cholesky is checked by rebuilding the permuted, shifted matrix from its factor.
struct Inertia {
    int pos = 0, neg = 0, zero = 0;
    double logabs = 0.0;
    int sign = 1;
};

// The determinant is the product of the eigenvalues, kept as a log magnitude and a sign so that it
// cannot overflow. For {-2, 3, 0.5} this gives pos 2, neg 1, logabs log 3 and sign -1, that is -3.
Inertia from_eigenvalues(const Vec &eig, double tol) {
    Inertia r;
    for (double e : eig) {
        if (std::fabs(e) <= tol) {
            ++r.zero;
        } else {
            (e > 0 ? r.pos : r.neg)++;
        }
        // Eigenvalues counted as zero are added here too, so an exact zero makes logabs minus
        // infinity; comparing logabs is useful only for nonsingular matrices.
        r.logabs += std::log(std::fabs(e));
        if (e < 0) r.sign = -r.sign;
    }
    return r;
}

// Random symmetric matrices with eigenvalues of both signs, some chosen to force
// 2 x 2 pivots (zero diagonal); inertia, determinant, inverse and solve.
TEST(BunchKaufman, AgainstLapack) {
    use_host_core();
    std::mt19937 rng(21);
    int blocks_seen = 0, interchanges_seen = 0, block_interchanges_seen = 0;
    for (int trial = 0; trial < 40; ++trial) {
        int n = 2 + trial % 7;
        Vec eig = random_vec(n, rng);
        // Keeps the sign but moves every magnitude to at least 0.2, away from singularity: -0.5
        // becomes -1.7.
        for (auto &e : eig) e = (e < 0 ? -1.0 : 1.0) * (0.2 + 3.0 * std::fabs(e));
        Vec A = sym_with_eigenvalues(eig, rng);
        if (trial % 3 == 0)
            for (int i = 0; i < n; ++i) A[pk(i, i)] = 0.0;   // forces 2 x 2 blocks
        // Clearing the diagonal changes the spectrum, so the reference must come from the finished
        // matrix and not from eig.
        Vec ref = lapack_eigenvalues(A, n);
        ASSERT_EQ(static_cast<int>(ref.size()), n);
        Inertia want = from_eigenvalues(ref, 1e-12);
        Vec F = A;
        std::vector<int> piv(n);
        DeterminantInertia s{};
        ASSERT_EQ(nlp_bk_factor_tol(n, 1e-12, &s, F.data(), piv.data()), 0);
        EXPECT_EQ(s.positive, want.pos);
        EXPECT_EQ(s.negative, want.neg);
        EXPECT_EQ(s.zero, want.zero);
        EXPECT_GE(std::fabs(s.mantissa), 1.0);
        EXPECT_LT(std::fabs(s.mantissa), 10.0);
        EXPECT_EQ(s.mantissa < 0 ? -1 : 1, want.sign);
        // The determinant is mantissa times 10 to the exponent. Comparing logs makes the 1e-9
        // margin a relative one whatever the size of the determinant.
        EXPECT_NEAR(std::log(std::fabs(s.mantissa)) + s.exponent * std::log(10.0), want.logabs, 1e-9);
        for (int k = 0; k < n;) {
            // Both entries of a block are negative, hence the step of 2. The complement keeps row
            // 0 distinguishable: ~0 is -1, whereas a plain minus sign would leave 0 looking like a
            // 1 x 1 pivot.
            if (piv[k] < 0) {   // a block on rows k, k+1; interchanged when ~piv != k
                ++blocks_seen;
                if (~piv[k] != k) ++block_interchanges_seen;
                k += 2;
            } else {
                if (piv[k] != k) ++interchanges_seen;
                k += 1;
            }
        }
        // Solve two right-hand sides (stride 3) and check A X = B.
        Mat Ad = unpack_sym(A, n);
        // Rows hold three values but only two are right-hand sides; the third column is padding
        // that the solve must not touch, checked below by exact equality.
        Vec X(static_cast<size_t>(n) * 3), B;
        for (auto &v : X) v = random_vec(1, rng)[0];
        B = X;
        nlp_bk_solve(n, 2, 3, F.data(), X.data(), piv.data());
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i) {
                double r = 0.0;
                for (int j = 0; j < n; ++j) r += Ad[i * n + j] * X[j * 3 + c];
                EXPECT_NEAR(r, B[i * 3 + c], 1e-10);
            }
        for (int i = 0; i < n; ++i) EXPECT_EQ(X[i * 3 + 2], B[i * 3 + 2]);
        // Inverse
        Vec work(n);
        // The inverse overwrites the factor in F, so this has to come after the solve.
        nlp_bk_inverse(n, F.data(), piv.data(), work.data());
        Mat P = matmul(Ad, unpack_sym(F, n), n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) EXPECT_NEAR(P[i * n + j], i == j ? 1.0 : 0.0, 1e-10);
    }
    // These guards fail if the random matrices stop reaching 2 x 2 blocks or either kind of
    // interchange, which would leave those paths untested without notice.
    EXPECT_GT(blocks_seen, 0);
    EXPECT_GT(interchanges_seen, 0);
    EXPECT_GT(block_interchanges_seen, 0);
}

TEST(BunchKaufman, PublishedExamples) {
    use_host_core();
    // Shared by the cases below, so each factorisation must overwrite it and not accumulate: the
    // zero matrix leaves zero at 3 and the next case expects 0.
    DeterminantInertia s{};
    std::vector<int> piv(3);
    {   // n = 0
        // An empty matrix has determinant 1, the empty product, and its null arrays must not be
        // read.
        EXPECT_EQ(nlp_bk_factor_tol(0, 1e-12, &s, nullptr, nullptr), 0);
        EXPECT_EQ(s.mantissa, 1.0);
        EXPECT_EQ(s.exponent, 0.0);
        EXPECT_EQ(s.positive + s.negative + s.zero, 0.0);
    }
    {   // n = 1
        Vec a = {-250.0};
        EXPECT_EQ(nlp_bk_factor_tol(1, 1e-12, &s, a.data(), piv.data()), 0);
        EXPECT_EQ(piv[0], 0);
        EXPECT_DOUBLE_EQ(s.mantissa, -2.5);
        EXPECT_EQ(s.exponent, 2.0);
        EXPECT_EQ(s.negative, 1.0);
        // The return value counts rejected pivots; 1e-13 lies within the tolerance of 1e-12.
        Vec z = {1e-13};
        EXPECT_EQ(nlp_bk_factor_tol(1, 1e-12, &s, z.data(), piv.data()), 1);
    }
    {   // the zero matrix
        Vec a(6, 0.0);
        // With a tolerance of 0 all three pivots are still rejected, so a pivot equal to the
        // tolerance counts as zero.
        EXPECT_EQ(nlp_bk_factor_tol(3, 0.0, &s, a.data(), piv.data()), 3);
        EXPECT_EQ(piv, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(s.mantissa, 0.0);
        EXPECT_EQ(s.exponent, 0.0);
        EXPECT_EQ(s.zero, 3.0);
    }
    {   // tests b and c both hold: the interchange is made
        Vec a = {1.5, 2.0, 0.7, 0.5, 0.1, 0.3};
        EXPECT_EQ(nlp_bk_factor_tol(3, 1e-12, &s, a.data(), piv.data()), 0);
        EXPECT_EQ(piv, (std::vector<int>{0, 1, 0}));
        // The determinant is 1.5 * 0.2 - 2 * 0.55 + 0.5 * (-0.15) = -0.875, normalised to -8.75
        // and exponent -1.
        EXPECT_NEAR(s.mantissa, -8.75, 1e-13);
        EXPECT_EQ(s.exponent, -1.0);
        EXPECT_EQ(s.positive, 2.0);
        EXPECT_EQ(s.negative, 1.0);
        EXPECT_EQ(s.zero, 0.0);
    }
    {   // a pure 2 x 2 block; its inverse is itself and it swaps a right-hand side
        Vec a = {0, 1, 0};
        std::vector<int> p2(2);
        EXPECT_EQ(nlp_bk_factor_tol(2, 1e-12, &s, a.data(), p2.data()), 0);
        EXPECT_EQ(p2, (std::vector<int>{-1, -1}));
        EXPECT_EQ(s.mantissa, -1.0);
        EXPECT_EQ(s.exponent, 0.0);
        EXPECT_EQ(s.positive, 1.0);
        EXPECT_EQ(s.negative, 1.0);
        Vec b = {3, 5};
        nlp_bk_solve(2, 1, 1, a.data(), b.data(), p2.data());
        EXPECT_EQ(b, (Vec{5, 3}));
        Vec w(2);
        nlp_bk_inverse(2, a.data(), p2.data(), w.data());
        EXPECT_EQ(a, (Vec{0, 1, 0}));
    }
    {   // a chosen 2 x 2 block within the tolerance leaves both rows
        // Rows 1 and 2 have zero diagonals and are coupled only by 1e-13. Both count as zero, with
        // identity pivots instead of the negative block marks.
        Vec a = {2, 0, 0, 0, 1e-13, 0};
        Vec before = a;
        EXPECT_EQ(nlp_bk_factor_tol(3, 1e-12, &s, a.data(), piv.data()), 2);
        EXPECT_EQ(piv, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(a, before);
        EXPECT_EQ(s.mantissa, 0.0);
        EXPECT_EQ(s.positive, 1.0);
        EXPECT_EQ(s.zero, 2.0);
    }
    {   // diag(2, -1, 0): tolerant solve passes the unused pivots through
        Vec a = {2, 0, -1, 0, 0, 0};
        EXPECT_EQ(nlp_bk_factor_tol(3, 1e-8, nullptr, a.data(), piv.data()), 1);
        Vec b = {4, 7, 9};
        nlp_bk_solve_tol(3, 1, 1, 1e-8, a.data(), b.data(), piv.data());
        // Only 4 is divided, by 2. The factorisation counted just the zero pivot as rejected, yet
        // the tolerant solve also leaves the row of pivot -1 alone: 7 stays 7 and does not become
        // -7.
        EXPECT_EQ(b, (Vec{2, 7, 9}));
    }
}

// Per-row tolerances travel with the rows; the factor is that of the single-value form.
TEST(BunchKaufman, PerRowTolerancesArePermuted) {
    Vec a = {1.5, 2.0, 0.7, 0.5, 0.1, 0.3}, b = a;
    Vec tol = {1e-12, 2e-12, 3e-12};
    std::vector<int> p1(3), p2(3);
    EXPECT_EQ(nlp_bk_factor(3, tol.data(), nullptr, a.data(), p1.data()), 0);
    EXPECT_EQ(nlp_bk_factor_tol(3, 1e-12, nullptr, b.data(), p2.data()), 0);
    // The caller's tolerance array is reordered in place, so it cannot be reused for the original
    // row order.
    EXPECT_EQ(tol, (Vec{3e-12, 2e-12, 1e-12}));   // rows 2 and 0 interchanged
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(a, b);
}

TEST(BunchKaufman, BuildsAgree) {
    std::mt19937 rng(2);
    Vec A = sym_with_eigenvalues({-3, -1, 0.5, 2, 4, 7, -6}, rng), Fw = A, Fg = A;
    std::vector<int> pw(7), pg(7);
    use_wide_build(true);
    nlp_bk_factor_tol(7, 1e-12, nullptr, Fw.data(), pw.data());
    use_wide_build(false);
    nlp_bk_factor_tol(7, 1e-12, nullptr, Fg.data(), pg.data());
    EXPECT_EQ(pw, pg);
    // Compares bytes, so the two builds must agree to the last bit; even 0.0 against -0.0 would
    // fail.
    EXPECT_EQ(std::memcmp(Fw.data(), Fg.data(), Fw.size() * sizeof(double)), 0);
}

// L L' = P A P' + diag(shift) with shift >= 0; shift = 0 for positive definite A.
void check_modified(const Vec &A, int n, bool expect_zero_shift) {
    // Shifts start at -1 so that an entry left unwritten fails the sign check below.
    Vec L = A, shift(n, -1.0), work(n);
    std::vector<int> perm(n);
    double delta = nlp_modified_cholesky(n, perm.data(), 0.0, 0.0, L.data(), shift.data(), work.data());
    Mat Ld = unpack_lower(L, n);
    Mat B = matmul(Ld, transpose(Ld, n), n);
    Mat Ad = unpack_sym(A, n);
    double scale = 0.0;
    for (double v : Ad) scale = std::fmax(scale, std::fabs(v));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // Shifts are indexed by pivot position, not by original row: shift[i] belongs to row
            // perm[i] of A.
            double want = Ad[perm[i] * n + perm[j]] + (i == j ? shift[i] : 0.0);
            EXPECT_NEAR(B[i * n + j], want, 1e-12 * (1 + scale + delta));
        }
    double maxshift = 0.0;
    for (double sft : shift) {
        EXPECT_GE(sft, 0.0);
        maxshift = std::fmax(maxshift, sft);
    }
    EXPECT_EQ(delta, maxshift);
    if (expect_zero_shift) {
        EXPECT_EQ(delta, 0.0);
    }
    // the same factor without a shift vector
    Vec L2 = A;
    std::vector<int> perm2(n);
    EXPECT_EQ(nlp_modified_cholesky(n, perm2.data(), 0.0, 0.0, L2.data(), nullptr, work.data()), delta);
    EXPECT_EQ(L2, L);
}

TEST(ModifiedCholesky, FactorIdentity) {
    std::mt19937 rng(40);
    for (int trial = 0; trial < 12; ++trial) {
        int n = 2 + trial % 6;
        Vec eig = random_vec(n, rng);
        bool pd = trial % 2 == 0;
        // Even trials have eigenvalues of at least 0.5 and must need no shift. Odd trials may
        // still come out positive definite, so for them the zero-shift check is merely dropped.
        for (auto &e : eig) e = pd ? 0.5 + std::fabs(e) : 3.0 * e;
        check_modified(sym_with_eigenvalues(eig, rng), n, pd);
    }
    check_modified({1, 1, 1}, 2, false);
    check_modified({-1, 0.5, 2, 0.3, -0.2, 4}, 3, false);
}

TEST(ModifiedCholesky, PublishedExamples) {
    const double tau = 4.806217383937356e-6;
    Vec work(4), shift(4);
    std::vector<int> perm(4);
    {
        Vec a = {1, 1, 1};
        double d = nlp_modified_cholesky(2, perm.data(), 0.0, 0.0, a.data(), shift.data(), work.data());
        // The matrix of ones has eigenvalues 0 and 2; the expected shift is their spread times tau
        // / (1 - tau), about 9.61e-6.
        EXPECT_DOUBLE_EQ(d, 2 * tau / (1 - tau));
    }
    {
        Vec a = {-2};
        double d = nlp_modified_cholesky(1, perm.data(), 0.0, 0.0, a.data(), shift.data(), work.data());
        EXPECT_DOUBLE_EQ(d, 2 * (1 + tau));
        // The root is about 0.0031, so a rounding error of 2.2e-16 in the shifted diagonal grows
        // to about 3.6e-14 here, too much for a comparison in ulps.
        EXPECT_NEAR(a[0], std::sqrt(2 * tau), 1e-13);   // -2 + 2(1 + tau) cancels
        Vec b = {4};
        EXPECT_EQ(nlp_modified_cholesky(1, perm.data(), 0.0, 0.0, b.data(), shift.data(), work.data()), 0.0);
        EXPECT_EQ(b[0], 2.0);
    }
    {
        Vec z(6, 0.0);
        EXPECT_EQ(nlp_modified_cholesky(3, perm.data(), 0.0, 0.0, z.data(), shift.data(), work.data()), 0.0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_DOUBLE_EQ(z[pk(i, i)], std::sqrt(1.491668147e-154));
            EXPECT_EQ(shift[i], kNumTiny);
        }
        // The 1 x 1 zero matrix gets a plain 0 shift, whereas order 3 above fills the shifts with
        // kNumTiny while still returning 0.
        Vec z1 = {0.0};
        EXPECT_EQ(nlp_modified_cholesky(1, perm.data(), 0.0, 0.0, z1.data(), shift.data(), work.data()), 0.0);
        EXPECT_EQ(shift[0], 0.0);
    }
    {   // a multiple of the identity keeps the identity permutation
        Vec a = {3, 0, 3, 0, 0, 3, 0, 0, 0, 3};
        nlp_modified_cholesky(4, perm.data(), 0.0, 0.0, a.data(), shift.data(), work.data());
        EXPECT_EQ(perm, (std::vector<int>{0, 1, 2, 3}));
    }
    {   // a negative diagonal skips phase one; shifts never decrease along the pivots
        std::mt19937 rng(77);
        Vec a = sym_with_eigenvalues({-5, -1, 2, 3}, rng);
        a[pk(2, 2)] = -4.0;
        nlp_modified_cholesky(4, perm.data(), 0.0, 0.0, a.data(), shift.data(), work.data());
        for (int i = 1; i < 4; ++i) EXPECT_GE(shift[i], shift[i - 1]);
    }
}

}  // namespace
