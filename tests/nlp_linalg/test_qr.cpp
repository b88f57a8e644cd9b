// The pivoted Householder QR: Q'AP = R checked by replaying the stored reflections on
// the original matrix, R's diagonal against LAPACK's pivoted QR, the pivot
// constraints, the tolerance paths and the right-hand block.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nlp/linalg/qr.h"
#include "numeric/numeric.h"
#include "tests/nlp_linalg/support.h"

extern "C" void dgeqp3_(const int *m, const int *n, double *a, const int *lda, int *jpvt,
                        double *tau, double *work, const int *lwork, int *info);

namespace {

struct Qr {
    int m, n, lda;
    Vec A0, A, rdiag, work;
    std::vector<int> piv;
    int result = 0;
    Qr(int m_, int n_, Vec a) : m(m_), n(n_), lda(n_), A0(a), A(a), rdiag(n_, -7.0), work(n_, -7.0) {}
    double &at(int i, int j) { return A[i * lda + j]; }
    int run(std::vector<int> constraints, double tol, double *B = nullptr, int nb = 0) {
        piv = constraints;
        result = nlp_qr_column_pivot(m, n, nb, lda, nb, piv.empty() ? nullptr : piv.data(), tol,
                                     A.data(), B, rdiag.data(), work.data());
        return result;
    }
    // Applies the stored reflections of the processed steps to X (m rows, cols columns,
    // row stride ld), earliest first.
    void apply_q_transpose(Vec &X, int cols, int ld) {
        int steps = m < n ? m : n;
        for (int l = 0; l < steps; ++l) {
            double ul = at(l, l);
            if (ul == 0.0) continue;
            for (int c = 0; c < cols; ++c) {
                double t = 0.0;
                for (int i = l; i < m; ++i) t += at(i, l) * X[i * ld + c];
                for (int i = l; i < m; ++i) X[i * ld + c] -= at(i, l) * t / ul;
            }
        }
    }
    // Q'AP from the original matrix, with P from the returned pivots.
    Vec qtap() {
        Vec X(static_cast<size_t>(m) * n);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) X[i * n + j] = A0[i * lda + (piv.empty() ? j : piv[j])];
        apply_q_transpose(X, n, n);
        return X;
    }
    // |Q'AP - R| over the processed rows; below the diagonal R is 0.
    double r_error() {
        Vec X = qtap();
        double e = 0.0;
        int steps = m < n ? m : n;
        for (int i = 0; i < steps; ++i)
            for (int j = 0; j < n; ++j) {
                double r = j > i ? at(i, j) : j == i ? rdiag[i] : 0.0;
                e = std::fmax(e, std::fabs(X[i * n + j] - r));
            }
        for (int i = steps; i < m; ++i)
            for (int j = 0; j < steps; ++j) e = std::fmax(e, std::fabs(X[i * n + j]));
        return e;
    }
};

Vec random_matrix(int m, int n, std::mt19937 &rng) {
    Vec a(static_cast<size_t>(m) * n);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    for (auto &e : a) e = u(rng);
    return a;
}

double col_norm(const Vec &a, int m, int n, int j) {
    double s = 0.0;
    for (int i = 0; i < m; ++i) s += a[i * n + j] * a[i * n + j];
    return std::sqrt(s);
}

TEST(Qr, FullRankReplaysAndMatchesLapack) {
    std::mt19937 rng(11);
    for (auto [m, n] : {std::pair{4, 3}, std::pair{9, 6}, std::pair{20, 20}}) {
        Qr q(m, n, random_matrix(m, n, rng));
        ASSERT_EQ(q.run(std::vector<int>(n, 0), kNumMinNormal), 0);
        EXPECT_LT(q.r_error(), 1e-13) << m << "x" << n;
        // The first pivot is the column of largest norm; R(0, 0) is -nrm unless the
        // column's diagonal element was negative.
        int best = 0;
        for (int j = 1; j < n; ++j)
            if (col_norm(q.A0, m, n, j) > col_norm(q.A0, m, n, best)) best = j;
        EXPECT_EQ(q.piv[0], best);
        double nrm0 = col_norm(q.A0, m, n, best);
        EXPECT_NEAR(q.rdiag[0], q.A0[best] < 0.0 ? nrm0 : -nrm0, 1e-13);
        for (int l = 0; l < n; ++l) {
            EXPECT_GE(q.at(l, l), 1.0);
            EXPECT_LE(q.at(l, l), 2.0);
            EXPECT_EQ(q.work[l], -q.at(l, l));
        }
        // LAPACK's column-pivoted QR: the same pivots, |R(l, l)| alike.
        Vec F(static_cast<size_t>(m) * n);   // column-major
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) F[j * m + i] = q.A0[i * n + j];
        std::vector<int> jpvt(n, 0);
        Vec tau(n), wk(3 * n + 64 * (n + 1));
        int lw = static_cast<int>(wk.size()), info = 0;
        dgeqp3_(&m, &n, F.data(), &m, jpvt.data(), tau.data(), wk.data(), &lw, &info);
        ASSERT_EQ(info, 0);
        for (int l = 0; l < n; ++l) {
            EXPECT_EQ(q.piv[l], jpvt[l] - 1) << l;
            EXPECT_NEAR(std::fabs(q.rdiag[l]), std::fabs(F[l * m + l]), 1e-12);
        }
    }
}

TEST(Qr, TiesGoToTheHighestColumn) {
    // Four orthogonal columns of equal norm.
    Vec a = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    Qr q(4, 4, a);
    EXPECT_EQ(q.run({0, 0, 0, 0}, 0.0), 0);
    EXPECT_EQ(q.piv[0], 3);
    EXPECT_LT(q.r_error(), 1e-15);
}

TEST(Qr, PinnedColumnsAndBrokenConstraints) {
    std::mt19937 rng(5);
    Vec a = random_matrix(5, 3, rng);
    {
        Qr q(5, 3, a);
        EXPECT_EQ(q.run({2, 0, 1}, 0.0), 0);
        EXPECT_EQ(q.piv, (std::vector<int>{2, 0, 1}));
        EXPECT_LT(q.r_error(), 1e-13);
    }
    {
        Qr q(5, 3, a);
        EXPECT_EQ(q.run({0, -3, 0}, 0.0), 0);
        EXPECT_EQ(q.piv[2], 1);
        EXPECT_LT(q.r_error(), 1e-13);
    }
    struct Case {
        std::vector<int> c;
        int want;
    };
    for (const Case &c : {Case{{2, 0, 0}, -1}, Case{{1, 1, 0}, -2}, Case{{0, -1, 0}, -3},
                          Case{{0, 0, -2, 0}, -4}}) {
        int n = static_cast<int>(c.c.size());
        Qr q(5, n, random_matrix(5, n, rng));
        EXPECT_EQ(q.run(c.c, 0.0), c.want);
    }
}

TEST(Qr, DeficientColumnWithoutPivots) {
    // Column 1 is a multiple of column 0: after step 0 nothing of it remains.
    Vec a = {1, 2, 5, 2, 4, 1, 3, 6, 2, 4, 8, 7};
    Qr q(4, 3, a);
    EXPECT_EQ(q.run({}, 1e-10), 1);
    EXPECT_EQ(q.at(1, 1), 0.0);
    EXPECT_EQ(q.rdiag[1], 0.0);
    EXPECT_NE(q.rdiag[2], 0.0);
    EXPECT_EQ(q.work, Vec(3, -7.0));   // untouched without pivots
    EXPECT_LT(q.r_error(), 1e-13);
}

TEST(Qr, ToleranceAboveEveryNormMovesThenGivesUp) {
    Vec a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 1, 1};   // column norms up to about 12.5
    Qr q(4, 3, a);
    EXPECT_EQ(q.run({0, 0, 0}, 20.0), 3);
    EXPECT_EQ(q.piv, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(q.rdiag, Vec(3, 0.0));
    EXPECT_EQ(q.work, Vec(3, 0.0));
    Qr u(4, 3, a);
    EXPECT_EQ(u.run({}, 20.0), 3);
    Vec want = a;
    for (int l = 0; l < 3; ++l) want[l * 3 + l] = 0.0;
    EXPECT_EQ(u.A, want);
}

TEST(Qr, MovedColumnLandsBehindTrailingColumns) {
    // Column 0 is zero: it is tried at step 1 and moved behind the pinned column 2.
    Vec a = {0, 3, 1, 0, 4, 2, 0, 1, 7, 0, 2, 1};
    Qr q(4, 3, a);
    EXPECT_EQ(q.run({0, 0, -3}, 1e-12), 1);
    EXPECT_EQ(q.piv, (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(q.rdiag[2], 0.0);
    EXPECT_LT(q.r_error(), 1e-13);
}

TEST(Qr, WideMatrixRunsOnlyMSteps) {
    std::mt19937 rng(9);
    Vec a = random_matrix(2, 4, rng);
    Qr q(2, 4, a);
    EXPECT_EQ(q.run({0, 0, 0, 0}, 0.0), 0);
    EXPECT_LT(q.r_error(), 1e-13);
    // Columns 2 and 3: the norm estimates after step 0, which is the magnitude of their
    // last row after the first reflection.
    Vec X = q.qtap();
    for (int j = 2; j < 4; ++j) EXPECT_NEAR(q.rdiag[j], std::fabs(X[4 + j]), 1e-12);
}

TEST(Qr, NanColumnIsNeverDeficient) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    Qr q(3, 2, {1, 1, 2, 1, 3, nan});
    EXPECT_EQ(q.run({}, 1e300), 1);   // column 0 deficient, the NaN column is not
    EXPECT_TRUE(std::isnan(q.rdiag[1]));
}

TEST(Qr, SingleReflectionOnARightHandSide) {
    Vec x = {3, -1, 2, 5};
    Qr q(4, 1, x);
    Vec B = x;
    EXPECT_EQ(q.run({1}, kNumMinNormal, B.data(), 1), 0);
    double s = std::sqrt(9.0 + 1 + 4 + 25);
    EXPECT_NEAR(q.rdiag[0], -s, 1e-14);
    EXPECT_NEAR(B[0], -s, 1e-14);   // H x = -s e1
    for (int i = 1; i < 4; ++i) EXPECT_NEAR(B[i], 0.0, 1e-14);
    // A block of right-hand sides gets Q' as the replay does.
    std::mt19937 rng(3);
    Vec a = random_matrix(6, 3, rng), B2 = random_matrix(6, 2, rng), want = B2;
    Qr r(6, 3, a);
    r.run({0, 0, 0}, 0.0, B2.data(), 2);
    r.apply_q_transpose(want, 2, 2);
    EXPECT_LT(max_abs_diff(B2, want), 1e-13);
}

TEST(Qr, EmptyShapes) {
    Qr q(0, 2, {});
    q.rdiag = {5, 5};
    EXPECT_EQ(q.run({}, 0.0), 0);
    EXPECT_EQ(q.rdiag, Vec(2, 0.0));
    EXPECT_EQ(nlp_qr_column_pivot(3, 0, 0, 1, 0, nullptr, 0.0, nullptr, nullptr, nullptr,
                                  nullptr),
              0);
}

}  // namespace
