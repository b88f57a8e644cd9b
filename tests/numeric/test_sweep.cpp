// Sweep and unsweep against dense inverses and Schur complements, the triangular
// inverse with its pivot test, and the Cholesky row, with the stated small cases.
#include <cmath>
#include <cstring>
#include <string>

#include "numeric/numeric.h"
#include "tests/numeric/dense_ref.h"
#include "tests/support/fake_host.h"

namespace {

using SweepTest = NumHostTest;

// Gauss-Jordan inverse of a k x k dense matrix in long double (no pivoting needed for
// the positive definite blocks used here).
Dense inverse(Dense a, int k) {
    Dense inv(static_cast<size_t>(k) * k, 0.0L);
    for (int i = 0; i < k; i++)
        inv[i * k + i] = 1;
    for (int c = 0; c < k; c++) {
        // The pivot is saved because the loop below overwrites a[c][c] with 1; dividing by the
        // array element itself would leave the rest of the row unscaled. The factor f is saved for
        // the same reason before its element is cleared.
        long double p = a[c * k + c];
        for (int j = 0; j < k; j++) {
            a[c * k + j] /= p;
            inv[c * k + j] /= p;
        }
        for (int r = 0; r < k; r++) {
            if (r == c)
                continue;
            long double f = a[r * k + c];
            for (int j = 0; j < k; j++) {
                a[r * k + j] -= f * a[c * k + j];
                inv[r * k + j] -= f * inv[c * k + j];
            }
        }
    }
    return inv;
}

// A random symmetric positive definite matrix B B' + n I, packed.
std::vector<double> random_spd(std::mt19937_64 &rng, int n) {
    // BB' has no negative eigenvalue, so adding n to the diagonal keeps all eigenvalues at about n
    // or more. Pivots then stay far above the tolerances used in these tests.
    auto b = random_vec(rng, static_cast<size_t>(n) * n);
    std::vector<double> A(packed_size(n));
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++) {
            long double s = i == j ? n : 0;
            for (int k = 0; k < n; k++)
                s += static_cast<long double>(b[i * n + k]) * b[j * n + k];
            A[num_packed_index(i, j)] = static_cast<double>(s);
        }
    return A;
}

TEST_F(SweepTest, StatedSweepCases) {
    double A[3] = {4, 2, 3}, work[2];
    char flags[3] = "00";
    // A packs the matrix with rows (4, 2) and (2, 3). Sweeping pivot 0 gives 1/4, 2/4 and 3 - 2 *
    // 2 / 4 = 2. Sweeping pivot 1 as well gives the inverse, 0.375, -0.25 and 0.5.
    num_sweep(A, 0, 2, flags, work, 0.0);
    EXPECT_EQ(std::string(flags), "10");
    EXPECT_EQ(A[0], 0.25);
    EXPECT_EQ(A[1], 0.5);
    EXPECT_EQ(A[2], 2.0);
    num_sweep(A, 1, 2, flags, work, 0.0);
    EXPECT_EQ(std::string(flags), "11");
    EXPECT_EQ(A[0], 0.375);
    EXPECT_EQ(A[1], -0.25);
    EXPECT_EQ(A[2], 0.5);
    // Pivot 1 is already marked '1', so the same call now undoes its sweep and brings back the
    // values from before.
    num_sweep(A, 1, 2, flags, work, 0.0);
    EXPECT_EQ(std::string(flags), "10");
    EXPECT_EQ(A[0], 0.25);
    EXPECT_EQ(A[1], 0.5);
    EXPECT_EQ(A[2], 2.0);

    // The sign of the tolerance selects the test.
    double B[1] = {-4}, w1[1] = {123};
    char f1[2] = "0";
    // A positive tolerance compares the signed pivot, so -4 is rejected, and matrix, flag and work
    // array stay as they were. A negative one compares the magnitude, so -4 is accepted and
    // becomes -0.25.
    num_sweep(B, 0, 1, f1, w1, 1e-12);
    EXPECT_EQ(B[0], -4.0);
    EXPECT_EQ(f1[0], '0');
    EXPECT_EQ(w1[0], 123.0);
    num_sweep(B, 0, 1, f1, w1, -1e-12);
    EXPECT_EQ(B[0], -0.25);
    EXPECT_EQ(f1[0], '1');
    double Z[1] = {1e-13};
    // The previous sweep set the flag, and a set flag would ask for an unsweep, so it is cleared
    // before testing that 1e-13 is too small.
    f1[0] = '0';
    num_sweep(Z, 0, 1, f1, w1, -1e-12);
    EXPECT_EQ(f1[0], '0');
}

// Sweeping a set S of pivots leaves A_SS^-1, A_RS A_SS^-1, -A_SS^-1 A_SR and the Schur
// complement; sweeping the rest gives the inverse; unsweeping restores A. Both builds.
TEST_F(SweepTest, SweepInvariantOnRandomMatrices) {
    std::mt19937_64 rng(21);
    for (bool wide : {false, true}) {
        use_wide(wide);
        for (int n : {1, 2, 4, 7, 10}) {
            std::vector<double> A0 = random_spd(rng, n), A = A0, work(n);
            Dense a = unpack_sym(A0.data(), n);
            std::string flags(n, '0');
            std::vector<int> order(n);
            for (int i = 0; i < n; i++)
                order[i] = i;
            // The result should depend on which pivots are swept and not on their order, hence the
            // random order.
            std::shuffle(order.begin(), order.end(), rng);
            // Half of the pivots, rounded up, are swept first: 4 of 7, and for n = 1 the single
            // one, which leaves R empty.
            int ns = (n + 1) / 2;
            for (int t = 0; t < ns; t++)
                num_sweep(A.data(), order[t], n, flags.data(), work.data(), 1e-12);
            std::vector<int> S, R;
            for (int i = 0; i < n; i++)
                (flags[i] == '1' ? S : R).push_back(i);
            // Fails if a sweep was refused; the blocks below are sized and indexed by ns.
            ASSERT_EQ(static_cast<int>(S.size()), ns);
            int s = ns;
            Dense ass(s * s);
            for (int i = 0; i < s; i++)
                for (int j = 0; j < s; j++)
                    ass[i * s + j] = a[S[i] * n + S[j]];
            Dense inv = inverse(ass, s);
            // Only the lower triangle is stored, so both (i, j) and (j, i) read the same element.
            auto full = [&](int i, int j) { return A[num_packed_sym_index(i, j)]; };
            const long double tol = 1e-13L;
            for (int i = 0; i < s; i++)
                for (int j = 0; j < s; j++)
                    EXPECT_NEAR(full(S[i], S[j]), inv[i * s + j], tol);
            for (int r : R) {
                for (int i = 0; i < s; i++) {
                    long double ars_inv = 0;
                    for (int j = 0; j < s; j++)
                        ars_inv += a[r * n + S[j]] * inv[j * s + i];
                    // M(R,S) = A_RS A_SS^-1 and M(S,R) = -A_SS^-1 A_SR: one stored element.
                    long double want = r > S[i] ? ars_inv : -ars_inv;
                    EXPECT_NEAR(full(r, S[i]), want, tol) << "n=" << n;
                }
                for (int q : R) {
                    // Subtracts A_RS A_SS^-1 A_SR from A_RR, reading the blocks from the original
                    // matrix and not from the swept one.
                    long double schur = a[r * n + q];
                    for (int i = 0; i < s; i++)
                        for (int j = 0; j < s; j++)
                            schur -= a[r * n + S[i]] * inv[i * s + j] * a[S[j] * n + q];
                    EXPECT_NEAR(full(r, q), schur, 1e-12L);
                }
            }
            for (int t = ns; t < n; t++)
                num_sweep(A.data(), order[t], n, flags.data(), work.data(), 1e-12);
            EXPECT_EQ(flags, std::string(n, '1'));
            Dense ainv = inverse(a, n);
            for (int i = 0; i < n; i++)
                for (int j = 0; j <= i; j++)
                    EXPECT_NEAR(A[num_packed_index(i, j)], ainv[i * n + j], 1e-13L);
            // All flags are '1' now, so a second pass over the same pivots unsweeps them. The pass
            // need not run in reverse order to restore A0.
            for (int t = 0; t < n; t++)
                num_sweep(A.data(), order[t], n, flags.data(), work.data(), 1e-12);
            EXPECT_EQ(flags, std::string(n, '0'));
            for (size_t i = 0; i < A.size(); i++)
                EXPECT_NEAR(A[i], A0[i], 1e-12 * n);
        }
    }
}

TEST_F(SweepTest, SweepBuildsAgreeBitForBit) {
    if (!wide_available())
        GTEST_SKIP() << "no wide vectors on this processor";
    std::mt19937_64 rng(22);
    const int n = 17;
    std::vector<double> A0 = random_spd(rng, n), out[2];
    for (int b = 0; b < 2; b++) {
        use_wide(b == 1);
        std::vector<double> A = A0, work(n);
        std::string flags(n, '0');
        // Pivot 3 appears twice, so the sequence includes an unsweep between sweeps; 0, 8, 11 and
        // 16 end up swept.
        for (int k : {3, 0, 16, 8, 3, 11})
            num_sweep(A.data(), k, n, flags.data(), work.data(), 0.0);
        out[b] = A;
    }
    EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(double)), 0);
}

TEST_F(SweepTest, TriangularInverseStatedCases) {
    double one[1] = {4}, w[3];
    EXPECT_EQ(num_packed_pivot_test(one, 1, w, 1e-12), 0);
    EXPECT_EQ(one[0], 0.25);
    double tiny[1] = {1e-13};
    EXPECT_EQ(num_packed_pivot_test(tiny, 1, w, 1e-12), 1);
    // With n = 0 no pivot is examined, so even the tiny value gives success.
    EXPECT_EQ(num_packed_pivot_test(tiny, 0, w, 1e-12), 0);

    const double a = 2, b = 3, c = 5, d = 7, e = 11, f = 13;
    double L[6] = {a, b, c, d, e, f};
    EXPECT_EQ(num_packed_pivot_test(L, 3, w, 0.0), 0);
    // The inverse is again lower triangular and is written over L. The corner element is (3 * 11 -
    // 5 * 7) / (2 * 5 * 13) = -2 / 130.
    const double want[6] = {1 / a, -b / (a * c), 1 / c, (b * e - c * d) / (a * c * f), -e / (c * f), 1 / f};
    for (int i = 0; i < 6; i++)
        EXPECT_NEAR(L[i], want[i], 1e-16) << i;
}

TEST_F(SweepTest, TriangularInverseOnRandomFactors) {
    std::mt19937_64 rng(23);
    for (int n : {2, 5, 9}) {
        auto L = random_vec(rng, packed_size(n));
        // Diagonals cycle through 1.5, 2.5 and 3.5, which keeps the pivots above the tolerance and
        // the inverse from growing too large.
        for (int i = 0; i < n; i++)
            L[num_packed_index(i, i)] = 1.5 + i % 3;
        Dense l = unpack_tri(L.data(), n);
        std::vector<double> inv = L, work(n);
        ASSERT_EQ(num_packed_pivot_test(inv.data(), n, work.data(), 1e-10), 0);
        // The full square is compared with the identity, so the zeros above the diagonal are
        // checked too.
        Dense prod = matmul(l, unpack_tri(inv.data(), n), n, n, n);
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                EXPECT_NEAR(prod[i * n + j], i == j ? 1.0L : 0.0L, 1e-13L);

        // A failing pivot in row 2: the routine stops there with rows 0 and 1 final.
        if (n > 2) {
            std::vector<double> bad = L;
            // This pivot is negative and also below 1e-10 in magnitude. The three packed elements
            // compared below are rows 0 and 1, finished before row 2 is reached.
            bad[num_packed_index(2, 2)] = -1e-11;
            ASSERT_EQ(num_packed_pivot_test(bad.data(), n, work.data(), 1e-10), 1);
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(bad[k], inv[k]);
        }
    }
}

TEST_F(SweepTest, CholeskyRow) {
    double L[3] = {4, 2, 5};
    // Returns the pivot before the square root is taken, here 4, and stores the root 2. Row 1 then
    // gets 2 / 2 = 1 and the pivot 5 - 1 = 4.
    EXPECT_EQ(num_chol_append_row(0, L, 0.0), 4.0);
    EXPECT_EQ(L[0], 2.0);
    EXPECT_EQ(num_chol_append_row(1, L, 0.0), 4.0);
    EXPECT_EQ(L[1], 1.0);
    EXPECT_EQ(L[2], 2.0);
    double M[3] = {2, 2, 5};  // row 0 already factored to (2)
    // The pivot equals the tolerance of 4, which is not enough: it is still returned, but a 0 is
    // stored on the diagonal.
    EXPECT_EQ(num_chol_append_row(1, M, 4.0), 4.0);
    EXPECT_EQ(M[1], 1.0);
    EXPECT_EQ(M[2], 0.0);

    // A zero pivot gives zeros in its column below.
    double S[6] = {0, 3, 4, 5, 6, 9};
    EXPECT_EQ(num_chol_append_row(0, S, 0.0), 0.0);
    // Row 1 would need 3 / 0 in column 0. It stores 0 instead, so nothing is subtracted from its
    // diagonal and the root of 4 remains.
    num_chol_append_row(1, S, 0.0);
    EXPECT_EQ(S[1], 0.0);
    EXPECT_EQ(S[2], 2.0);

    std::mt19937_64 rng(24);
    for (int n : {1, 3, 8, 12}) {
        std::vector<double> A = random_spd(rng, n), F = A;
        // Rows must be appended from the top, as each one is solved against the factored rows
        // above it.
        for (int k = 0; k < n; k++)
            EXPECT_GT(num_chol_append_row(k, F.data(), 1e-12), 0.0);
        Dense l = unpack_tri(F.data(), n);
        Dense llt = matmul(l, transpose(l, n, n), n, n, n);
        Dense a = unpack_sym(A.data(), n);
        // The tolerance grows with the size of the matrix: for n = 12 it is 144 * 1e-13, about
        // 1.4e-11.
        for (size_t i = 0; i < a.size(); i++)
            EXPECT_NEAR(llt[i], a[i], 1e-13L * n * n);
    }
}

}  // namespace
