// The job-coded application of a stored Householder QR factor, against LAPACK: Q (jobs
// 1 and 2) against the orthogonal factor of LAPACK's QR of the same matrix (columns
// signed as R's diagonal), the least-squares solution of job 3 against LAPACK's solver,
// Q'Q b = b through jobs 3 and 4, skipped steps and the lda checks.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nlp/linalg/nlp_linalg.h"
#include "tests/nlp_linalg/support.h"
#include "tests/support/harness.h"

extern "C" void dgeqrf_(const int *m, const int *n, double *a, const int *lda, double *tau, double *work,
                        const int *lwork, int *info);
extern "C" void dorgqr_(const int *m, const int *n, const int *k, double *a, const int *lda, const double *tau,
                        double *work, const int *lwork, int *info);
extern "C" void dgels_(const char *trans, const int *m, const int *n, const int *nrhs, double *a, const int *lda,
                       double *b, const int *ldb, double *work, const int *lwork, int *info);

namespace {

class OrthDecompTest : public ::testing::Test {
protected:
    void SetUp() override { use_host_core(); }
};

// A reproducible m x n matrix, row-major.
Vec sample(int m, int n, int seed) {
    Vec A(static_cast<size_t>(m * n));
    unsigned s = 12345u + 977u * static_cast<unsigned>(seed);
    for (double &a : A) {
        s = s * 1103515245u + 12345u;
        a = static_cast<double>((s >> 8) % 20001) / 10000.0 - 1.0;
    }
    return A;
}

struct Factor {
    int m, n;
    Vec A, d, work;
    Factor(int m_, int n_, const Vec &a) : m(m_), n(n_), A(a), d(static_cast<size_t>(n_ > m_ ? n_ : m_)), work(d) {
        nlp_qr_column_pivot(m, n, 0, n, 0, nullptr, 2.2250738585072014e-308, A.data(), nullptr, d.data(), work.data());
    }
};

// LAPACK's Q (m x cols, column-major) of the unpivoted QR of A, with R's diagonal.
void lapack_q(int m, int n, int cols, const Vec &A, Vec &Q, Vec &rdiag) {
    int lda = m, k = m < n ? m : n, info = 0, lwork = 64 * (m + n);
    int width = cols > n ? cols : n;
    Q.assign(static_cast<size_t>(m * width), 0.0);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) Q[static_cast<size_t>(j * m + i)] = A[static_cast<size_t>(i * n + j)];
    Vec tau(static_cast<size_t>(k)), work(static_cast<size_t>(lwork));
    dgeqrf_(&m, &n, Q.data(), &lda, tau.data(), work.data(), &lwork, &info);
    ASSERT_EQ(info, 0);
    rdiag.assign(static_cast<size_t>(k), 0.0);
    for (int j = 0; j < k; ++j) rdiag[static_cast<size_t>(j)] = Q[static_cast<size_t>(j * m + j)];
    dorgqr_(&m, &cols, &k, Q.data(), &lda, tau.data(), work.data(), &lwork, &info);
    ASSERT_EQ(info, 0);
}

TEST_F(OrthDecompTest, OrthogonalFactorAgainstLapack) {
    struct Shape {
        int m, n;
    };
    for (Shape s : {Shape{6, 4}, Shape{5, 5}, Shape{3, 5}, Shape{1, 3}, Shape{4, 1}}) {
        SCOPED_TRACE(std::to_string(s.m) + "x" + std::to_string(s.n));
        const int k = s.m < s.n ? s.m : s.n;
        const Vec A0 = sample(s.m, s.n, s.m * 10 + s.n);
        // Job 2: all of Q; job 1: its first n columns (the first min(m, n) of them
        // nonzero). Columns agree with LAPACK's up to the sign that R's diagonals differ by.
        for (int job : {2, 1}) {
            SCOPED_TRACE(job);
            const int cols = job == 2 ? s.m : s.n;
            Factor f(s.m, s.n, A0);
            Vec A(static_cast<size_t>(s.m * (s.m > s.n ? s.m : s.n)), 0.0);
            const int lda = job == 2 ? (s.m > s.n ? s.m : s.n) : s.n;
            for (int i = 0; i < s.m; ++i)
                for (int j = 0; j < s.n; ++j) A[static_cast<size_t>(i * lda + j)] = f.A[static_cast<size_t>(i * s.n + j)];
            Vec scratch(static_cast<size_t>(s.m));
            EXPECT_EQ(nlp_orth_decomp(job, s.m, s.n, lda, A.data(), nullptr, nullptr, nullptr, scratch.data()), 0);
            Vec Q, rd;
            lapack_q(s.m, s.n, job == 2 ? s.m : k, A0, Q, rd);
            for (int c = 0; c < cols; ++c) {
                double sign = c < k ? ((f.d[static_cast<size_t>(c)] < 0) == (rd[static_cast<size_t>(c)] < 0) ? 1.0 : -1.0) : 0.0;
                for (int i = 0; i < s.m; ++i) {
                    double ours = A[static_cast<size_t>(i * lda + c)];
                    if (c >= k && job == 1) {
                        EXPECT_EQ(ours, 0.0);
                    } else if (c < k) {
                        EXPECT_NEAR(ours, sign * Q[static_cast<size_t>(c * s.m + i)], 1e-13) << i << "," << c;
                    }
                }
            }
            if (job == 2) {
                // Q'Q = I, also for the columns beyond R's rows.
                for (int a = 0; a < s.m; ++a)
                    for (int b = 0; b < s.m; ++b) {
                        double t = 0.0;
                        for (int i = 0; i < s.m; ++i) t += A[static_cast<size_t>(i * lda + a)] * A[static_cast<size_t>(i * lda + b)];
                        EXPECT_NEAR(t, a == b ? 1.0 : 0.0, 1e-13);
                    }
            }
        }
    }
}

TEST_F(OrthDecompTest, LeastSquaresSolutionAndFitAgainstLapack) {
    struct Shape {
        int m, n;
    };
    for (Shape s : {Shape{7, 3}, Shape{4, 4}, Shape{3, 5}}) {
        SCOPED_TRACE(std::to_string(s.m) + "x" + std::to_string(s.n));
        const Vec A0 = sample(s.m, s.n, 7 * s.m + s.n);
        const int top = s.m > s.n ? s.m : s.n;
        Vec b0 = sample(top, 1, 99);
        Factor f(s.m, s.n, A0);
        Vec b = b0, x(static_cast<size_t>(s.n)), fit(static_cast<size_t>(top));
        EXPECT_EQ(nlp_orth_decomp(3, s.m, s.n, s.n, f.A.data(), b.data(), x.data(), fit.data(), f.d.data()), 0);
        if (s.m >= s.n) {
            // LAPACK's least-squares solution of the same system.
            int m = s.m, n = s.n, one = 1, info = 0, lwork = 256;
            Vec Acm(static_cast<size_t>(m * n)), bl(b0.begin(), b0.begin() + m), work(static_cast<size_t>(lwork));
            for (int i = 0; i < m; ++i)
                for (int j = 0; j < n; ++j) Acm[static_cast<size_t>(j * m + i)] = A0[static_cast<size_t>(i * n + j)];
            dgels_("N", &m, &n, &one, Acm.data(), &m, bl.data(), &m, work.data(), &lwork, &info);
            ASSERT_EQ(info, 0);
            for (int j = 0; j < n; ++j) EXPECT_NEAR(x[static_cast<size_t>(j)], bl[static_cast<size_t>(j)], 1e-12) << j;
            // The fit is A x.
            for (int i = 0; i < m; ++i) {
                double ax = 0.0;
                for (int j = 0; j < n; ++j) ax += A0[static_cast<size_t>(i * n + j)] * x[static_cast<size_t>(j)];
                EXPECT_NEAR(fit[static_cast<size_t>(i)], ax, 1e-12) << i;
            }
        } else {
            // A wide system: the basic solution on R's leading square solves A x = b.
            for (int j = s.m; j < s.n; ++j) EXPECT_EQ(x[static_cast<size_t>(j)], 0.0);
            for (int i = 0; i < s.m; ++i) {
                double ax = 0.0;
                for (int j = 0; j < s.n; ++j) ax += A0[static_cast<size_t>(i * s.n + j)] * x[static_cast<size_t>(j)];
                EXPECT_NEAR(ax, b0[static_cast<size_t>(i)], 1e-12) << i;
            }
        }
        // Job 4 undoes job 3 on the first min(m, n) components: Q (Q'b) restricted.
        Vec c = b;
        EXPECT_EQ(nlp_orth_decomp(4, s.m, s.n, s.n, f.A.data(), c.data(), nullptr, nullptr, nullptr), 0);
        for (int i = 0; i < s.m; ++i) EXPECT_NEAR(c[static_cast<size_t>(i)], fit[static_cast<size_t>(i)], 1e-13);
        // Jobs 5 and 6 are jobs 3 and 4.
        Vec b5 = b0, c6 = b;
        nlp_orth_decomp(5, s.m, s.n, s.n, f.A.data(), b5.data(), nullptr, nullptr, f.d.data());
        nlp_orth_decomp(6, s.m, s.n, s.n, f.A.data(), c6.data(), nullptr, nullptr, nullptr);
        for (int i = 0; i < s.m; ++i) {
            EXPECT_EQ(b5[static_cast<size_t>(i)], b[static_cast<size_t>(i)]);
            EXPECT_EQ(c6[static_cast<size_t>(i)], c[static_cast<size_t>(i)]);
        }
    }
}

TEST_F(OrthDecompTest, SkippedStepsAndSmallCases) {
    // 1 x 1: the factor stores 2 and -a.
    {
        double A = 2.0, d = -3.0, b = 6.0, x = 0.0, fit = 0.0;
        EXPECT_EQ(nlp_orth_decomp(3, 1, 1, 1, &A, &b, &x, &fit, &d), 0);
        EXPECT_EQ(b, -6.0);
        EXPECT_EQ(x, 2.0);
        EXPECT_EQ(fit, 6.0);
        double A0 = 0.0, d0 = 0.0, b0 = 6.0;
        EXPECT_EQ(nlp_orth_decomp(3, 1, 1, 1, &A0, &b0, &x, &fit, &d0), 1);
        EXPECT_EQ(b0, 6.0);
        EXPECT_EQ(x, 0.0);
        EXPECT_EQ(fit, 6.0);
    }
    // A zero middle column (no pivoting): its step is skipped, its solution component is
    // 0 and it takes no part in the substitution of the components above it.
    {
        const int m = 5, n = 3;
        Vec A0 = sample(m, n, 3);
        for (int i = 0; i < m; ++i) A0[static_cast<size_t>(i * n + 1)] = 0.0;
        Factor f(m, n, A0);
        ASSERT_EQ(f.A[1 * n + 1], 0.0);
        Vec b = sample(m, 1, 5), x(3), fit(5);
        EXPECT_EQ(nlp_orth_decomp(3, m, n, n, f.A.data(), b.data(), x.data(), fit.data(), f.d.data()), 1);
        EXPECT_EQ(x[1], 0.0);
        EXPECT_NEAR(f.d[2] * x[2], b[2], 1e-13);
        EXPECT_NEAR(f.d[0] * x[0] + f.A[2] * x[2], b[0], 1e-13);
    }
    // k = 0: job 4 clears b; lda too small for jobs 1 and 2 leaves A alone.
    {
        Vec b = {1, 2, 3};
        EXPECT_EQ(nlp_orth_decomp(4, 3, 0, 1, nullptr, b.data(), nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(b, (Vec{0, 0, 0}));
        Vec A = sample(3, 2, 1), A0 = A, scratch(3);
        EXPECT_EQ(nlp_orth_decomp(1, 3, 2, 1, A.data(), nullptr, nullptr, nullptr, scratch.data()), -1);
        EXPECT_EQ(nlp_orth_decomp(2, 3, 2, 2, A.data(), nullptr, nullptr, nullptr, scratch.data()), -1);
        EXPECT_EQ(A, A0);
        EXPECT_EQ(nlp_orth_decomp(9, 3, 2, 2, A.data(), b.data(), nullptr, nullptr, scratch.data()), 0);
        EXPECT_EQ(A, A0);
    }
}

}  // namespace
