// The Wald F of a CONTRAST statement against an independent generalized inverse (the
// pseudo-inverse of J V J' by its eigen-decomposition in long double), its rank in
// dependent and degenerate cases, the tolerance for tiny pivots, and the Jacobian
// gathered from derivative entries with a row that is not finite.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "host/core/host_core.h"
#include "module/module.h"
#include "proc/contrast/vt_contrast.h"

namespace {

using Mat = std::vector<std::vector<long double>>;

class ContrastTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_core_init();
        mod_root = host_root();
    }
};

// A positive definite covariance of three estimates, packed.
const std::vector<double> kV = {0.50, 0.10, 0.80, -0.05, 0.20, 0.30};
const std::vector<double> kB = {1.3, -0.4, 2.1};

long double v_at(int i, int j) { return kV[i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i]; }

// Jacobi eigen-decomposition of a small symmetric matrix.
void jacobi(Mat &A, Mat &Q) {
    const size_t m = A.size();
    Q.assign(m, std::vector<long double>(m, 0));
    for (size_t i = 0; i < m; i++) Q[i][i] = 1;
    for (int sweep = 0; sweep < 100; sweep++) {
        long double off = 0;
        for (size_t p = 0; p < m; p++)
            for (size_t q = p + 1; q < m; q++) off += A[p][q] * A[p][q];
        if (off < 1e-40L) return;
        for (size_t p = 0; p < m; p++)
            for (size_t q = p + 1; q < m; q++) {
                if (std::fabs(A[p][q]) < 1e-300L) continue;
                long double th = (A[q][q] - A[p][p]) / (2 * A[p][q]);
                long double t = (th >= 0 ? 1 : -1) / (std::fabs(th) + std::sqrt(th * th + 1));
                long double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (size_t k = 0; k < m; k++) {
                    long double akp = A[k][p], akq = A[k][q];
                    A[k][p] = c * akp - s * akq;
                    A[k][q] = s * akp + c * akq;
                }
                for (size_t k = 0; k < m; k++) {
                    long double apk = A[p][k], aqk = A[q][k];
                    A[p][k] = c * apk - s * aqk;
                    A[q][k] = s * apk + c * aqk;
                }
                for (size_t k = 0; k < m; k++) {
                    long double qkp = Q[k][p], qkq = Q[k][q];
                    Q[k][p] = c * qkp - s * qkq;
                    Q[k][q] = s * qkp + c * qkq;
                }
            }
    }
}

// (g' (J V J')^+ g / rank, rank) with the rank from eigenvalues above 1e-9 of the largest.
std::pair<long double, int> reference_wald(const std::vector<double> &J, const std::vector<double> &g, int m) {
    Mat A(m, std::vector<long double>(m, 0));
    for (int a = 0; a < m; a++)
        for (int b = 0; b < m; b++)
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++) A[a][b] += J[a * 3 + i] * v_at(i, j) * J[b * 3 + j];
    Mat Q;
    jacobi(A, Q);
    long double top = 0;
    for (int k = 0; k < m; k++) top = std::max(top, std::fabs(A[k][k]));
    long double q = 0;
    int rank = 0;
    for (int k = 0; k < m; k++) {
        if (A[k][k] <= 1e-9L * top) continue;
        rank++;
        long double proj = 0;
        for (int a = 0; a < m; a++) proj += Q[a][k] * g[a];
        q += proj * proj / A[k][k];
    }
    return {rank ? q / rank : q, rank};
}

double wald(const std::vector<double> &J, const std::vector<double> &g, int m, double *numdf, double singsweep = 1.110223e-12) {
    std::vector<double> gram(m * (m + 1) / 2 + 1), vec(3 * m), xtax(3);
    std::vector<char> piv(m);
    VtWaldWork w{gram.data(), vec.data(), xtax.data(), piv.data()};
    return vt_wald_f(J.data(), g.data(), m, 3, kV.data(), singsweep, &w, numdf);
}

// Linear contrasts L b: the values are L b and the Jacobian is L.
std::vector<double> values_of(const std::vector<double> &L, int m) {
    std::vector<double> g(m, 0.0);
    for (int a = 0; a < m; a++)
        for (int i = 0; i < 3; i++) g[a] += L[a * 3 + i] * kB[i];
    return g;
}

TEST_F(ContrastTest, WaldStatisticEqualsThePseudoInverseFormWithItsRank) {
    struct Case {
        const char *what;
        std::vector<double> L;
        int m, rank;
    } cases[] = {
        {"one row", {1, 0, 0}, 1, 1},
        {"two independent rows", {1, -1, 0, 0, 1, 2}, 2, 2},
        {"three independent rows", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 3, 3},
        {"a-b and b-a", {1, -1, 0, -1, 1, 0}, 2, 1},
        {"third row the sum of the first two", {1, 0, 1, 0, 2, -1, 1, 2, 0}, 3, 2},
        {"a repeated row between two others", {1, 0, 0, 0, 0, 1, 1, 0, 0}, 3, 2},
        {"dependent row first", {2, -2, 0, 1, -1, 0, 0, 0, 1}, 3, 2},
    };
    for (const Case &c : cases) {
        const std::vector<double> g = values_of(c.L, c.m);
        double numdf = -1;
        const double f = wald(c.L, g, c.m, &numdf);
        auto ref = reference_wald(c.L, g, c.m);
        EXPECT_EQ(numdf, c.rank) << c.what;
        EXPECT_EQ(ref.second, c.rank) << c.what;
        EXPECT_NEAR(f, static_cast<double>(ref.first), 1e-12 * static_cast<double>(ref.first)) << c.what;
    }
}

TEST_F(ContrastTest, ClosedFormOfOneRowAndOfTheDependentPair) {
    // One row: F = (Lb)^2 / L V L'. The pair a-b, b-a tests the same single hypothesis.
    double numdf = 0;
    const double d = kB[0] - kB[1], var = 0.50 + 0.80 - 2 * 0.10;
    EXPECT_NEAR(wald({1, -1, 0}, {d}, 1, &numdf), d * d / var, 1e-15 * d * d / var);
    EXPECT_EQ(numdf, 1);
    EXPECT_NEAR(wald({1, -1, 0, -1, 1, 0}, {d, -d}, 2, &numdf), d * d / var, 1e-13 * d * d / var);
    EXPECT_EQ(numdf, 1);
}

TEST_F(ContrastTest, RowsWithoutParametersAreRejectedPivots) {
    double numdf = -1;
    // An expression that does not depend on the parameters: rank 0, F is the (zero) form.
    EXPECT_EQ(wald({0, 0, 0}, {3.0}, 1, &numdf), 0.0);
    EXPECT_EQ(numdf, 0);
    // Beside a real row it adds nothing.
    const double f = wald({0, 0, 0, 0, 1, 0}, {3.0, kB[1]}, 2, &numdf);
    EXPECT_EQ(numdf, 1);
    EXPECT_NEAR(f, kB[1] * kB[1] / 0.80, 1e-15);
}

TEST_F(ContrastTest, TinyDiagonalIsJudgedAgainstTheAbsoluteTolerance) {
    // J V J' of a row scaled by s is s^2 L V L'. Above 1.49e-154 the tolerance is relative
    // and the pivot is kept however small; at or below it SINGSWEEP itself rejects it.
    double numdf = -1;
    const double kept = 1e-60;  // diagonal about 5e-121
    const double f = wald({kept, 0, 0}, {kept * kB[0]}, 1, &numdf);
    EXPECT_EQ(numdf, 1);
    EXPECT_NEAR(f, kB[0] * kB[0] / 0.50, 1e-12);
    wald({1e-80, 0, 0}, {1e-80 * kB[0]}, 1, &numdf);  // diagonal 5e-161
    EXPECT_EQ(numdf, 0);
    // A diagonal of 1e-20 against an absolute tolerance of 1e-12 would be rejected too;
    // relative to itself it is a full pivot.
    wald({1e-10 / std::sqrt(0.5), 0, 0}, {1.0}, 1, &numdf);
    EXPECT_EQ(numdf, 1);
}

TEST_F(ContrastTest, OverflowingVarianceGivesMissingResults) {
    double numdf = 0;
    const double f = wald({1e200, 0, 0, 0, 1, 0}, {1.3e200, kB[1]}, 2, &numdf);
    EXPECT_TRUE(std::isnan(f));
    EXPECT_TRUE(std::isnan(numdf));
}

TEST_F(ContrastTest, JacobianZeroesAndMarksARowWithANonFiniteDerivative) {
    // Rows: 0 gets entries at columns 2 and 0; row 1 has an infinite entry between two
    // finite ones; row 2 a NaN; row 3 the host's missing value.
    double missing;
    const uint64_t bits = 0xFFFFD10000000000ull;
    std::memcpy(&missing, &bits, 8);
    double vals[] = {4.0, 1.5, 2.0, std::numeric_limits<double>::infinity(), 7.0,
                     std::numeric_limits<double>::quiet_NaN(), missing, 9.0};
    int32_t func[] = {0, 0, 1, 1, 1, 2, 3, 3};
    int32_t wrt[] = {2, 0, 0, 1, 2, 1, 0, 2};
    double *slots[8];
    for (int k = 0; k < 8; k++) slots[k] = &vals[k];
    DerivRequest r{};
    r.results.count = 8;
    r.func = func;
    r.wrt = wrt;
    std::vector<double> J(4 * 3, -1.0);
    uint8_t bad[4] = {9, 9, 9, 9};
    vt_inference_jacobian(&r, slots, 4, 3, J.data(), bad);
    const std::vector<double> want = {1.5, 0, 4.0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(J, want);
    EXPECT_EQ(bad[0], 0);
    EXPECT_EQ(bad[1], 1);
    EXPECT_EQ(bad[2], 1);
    EXPECT_EQ(bad[3], 1);
}

}  // namespace
