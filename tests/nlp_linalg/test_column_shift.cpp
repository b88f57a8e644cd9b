// The factor column shift: L L' after a move equals the cyclically permuted M, a move
// and its inverse give back L L', the companion keeps L C, and an empty range signals.
#include <gtest/gtest.h>

#include <cmath>

#include "nlp/linalg/column_shift.h"
#include "tests/nlp_linalg/support.h"

namespace {

// A random packed lower factor with a positive diagonal.
Vec random_factor(int n, std::mt19937 &rng) {
    Vec L(static_cast<size_t>(n) * (n + 1) / 2);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) L[pk(i, j)] = j == i ? 1.0 + std::fabs(u(rng)) : u(rng);
    return L;
}

Mat llt(const Vec &L, int n) {
    Mat D = unpack_lower(L, n);
    return matmul(D, transpose(D, n), n);
}

// order[new position] = old position after the move.
std::vector<int> moved_order(int mode, int n, int first, int last) {
    std::vector<int> o(n);
    for (int i = 0; i < n; ++i) o[i] = i;
    if (mode == 1) {
        for (int i = first; i <= last; ++i) o[i] = i == first ? last : i - 1;
    } else {
        for (int i = first; i <= last; ++i) o[i] = i == last ? first : i + 1;
    }
    return o;
}

// Packed storage has no upper part to check; the new diagonal must be finite.
bool finite_diagonal(const Vec &L, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(L[pk(i, i)])) return false;
    return true;
}

TEST(ColumnShift, ProductIsThePermutedMatrix) {
    std::mt19937 rng(21);
    const int n = 7;
    for (int mode : {1, 2})
        for (auto [first, last] : {std::pair{0, 6}, std::pair{2, 3}, std::pair{1, 5},
                                   std::pair{4, 6}, std::pair{0, 1}}) {
            Vec L = random_factor(n, rng);
            Mat M = llt(L, n);
            Vec work(2 * n, -1.0);
            nlp_factor_column_shift(mode, n, 0, 0, first, last, L.data(), nullptr, work.data());
            ASSERT_TRUE(finite_diagonal(L, n));
            std::vector<int> o = moved_order(mode, n, first, last);
            Mat want(static_cast<size_t>(n) * n);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) want[i * n + j] = M[o[i] * n + o[j]];
            EXPECT_LT(max_abs_diff(llt(L, n), want), 1e-13)
                << "mode " << mode << " " << first << ".." << last;
            for (int t = 0; t < last - first; ++t)
                EXPECT_NEAR(work[t] * work[t] + work[n + t] * work[n + t], 1.0, 1e-15);
        }
}

TEST(ColumnShift, MoveAndInverseRestoreTheFactor) {
    std::mt19937 rng(8);
    const int n = 6;
    for (auto [first, last] : {std::pair{0, 5}, std::pair{1, 3}, std::pair{3, 4}}) {
        Vec L0 = random_factor(n, rng), L = L0, work(2 * n);
        nlp_factor_column_shift(1, n, 0, 0, first, last, L.data(), nullptr, work.data());
        nlp_factor_column_shift(2, n, 0, 0, first, last, L.data(), nullptr, work.data());
        EXPECT_LT(max_abs_diff(llt(L, n), llt(L0, n)), 1e-13);
        // With a positive diagonal the factor itself returns up to column signs.
        for (int j = 0; j < n; ++j) {
            double sg = L[pk(j, j)] < 0.0 ? -1.0 : 1.0;
            for (int i = j; i < n; ++i) EXPECT_NEAR(sg * L[pk(i, j)], L0[pk(i, j)], 1e-13);
        }
    }
}

TEST(ColumnShift, CompanionKeepsTheProductAndItsSpareColumn) {
    std::mt19937 rng(4);
    const int n = 5, stride = 3;
    Vec L = random_factor(n, rng), C = random_vec(n * stride, rng), C0 = C, work(2 * n);
    Mat D0 = unpack_lower(L, n);
    auto product = [&](const Mat &D, const Vec &c) {
        Vec P(static_cast<size_t>(n) * 2, 0.0);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < 2; ++j)
                for (int k = 0; k < n; ++k) P[i * 2 + j] += D[i * n + k] * c[k * stride + j];
        return P;
    };
    Vec before = product(D0, C0);
    nlp_factor_column_shift(2, n, 2, stride, 1, 4, L.data(), C.data(), work.data());
    Vec after = product(unpack_lower(L, n), C);
    std::vector<int> o = moved_order(2, n, 1, 4);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < 2; ++j) EXPECT_NEAR(after[i * 2 + j], before[o[i] * 2 + j], 1e-13);
    for (int r = 0; r < n; ++r) EXPECT_EQ(C[r * stride + 2], C0[r * stride + 2]);
}

TEST(ColumnShift, ZeroEntryGivesTheIdentityRotation) {
    // M = [[4, 10], [10, 25]] (singular, L(1, 1) = 0): moving position 1 to 0 has a
    // zero to eliminate, so its rotation is (1, 0).
    Vec L = {2, 5, 0}, work(4, -1.0);
    nlp_factor_column_shift(1, 2, 0, 0, 0, 1, L.data(), nullptr, work.data());
    EXPECT_EQ(work[0], 1.0);
    EXPECT_EQ(work[2], 0.0);
    EXPECT_EQ(L, (Vec{5, 2, 0}));
    // diag(4, 9): the one rotation is a swap, L L' = diag(9, 4).
    L = {2, 0, 3};
    nlp_factor_column_shift(1, 2, 0, 0, 0, 1, L.data(), nullptr, work.data());
    EXPECT_EQ(llt(L, 2), (Mat{9, 0, 0, 4}));
}

TEST(ColumnShift, EmptyRangeSignalsAndMovesNothing) {
    std::mt19937 rng(2);
    Vec L = random_factor(4, rng), L0 = L, work(8);
    EXPECT_EQ(abort_status([&] {
                  nlp_factor_column_shift(1, 4, 0, 0, 2, 2, L.data(), nullptr, work.data());
              }),
              1012);
    EXPECT_EQ(L, L0);
}

}  // namespace
