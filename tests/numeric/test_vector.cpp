// Vector kernels: the checked BLAS protocol, updates and their shortcuts, norms,
// dot products, the walks of packed storage against dense references, reflectors,
// and the agreement of the wide and generic builds.
#include <xmmintrin.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "numeric/numeric.h"
#include "tests/numeric/dense_ref.h"
#include "tests/support/fake_host.h"

namespace {

using VectorTest = NumHostTest;

// In MXCSR, bits 0 to 5 are the sticky exception flags, bits 7 to 12 their masks (0x1F80) and bits
// 13 and 14 the rounding mode. The tests below pick these fields apart with 0x3F, 0x1F80 and
// 0x6000.
constexpr uint32_t kHostCsr = 0x1F80;  // the host's state: all masked, flags clear

// Each block arranges one kind of floating-point exception, calls a checked kernel, then looks at
// the returned value, the recorded codes and sometimes MXCSR. The recording raise returns to the
// kernel, so the numeric result can still be checked after a raise.
TEST_F(VectorTest, CheckedCallRaisesTheVendorsOverflowAndKeepsTheHostsMasks) {
    // 1e300 * 1e300 exceeds the double range of about 1.8e308, so the dot product overflows to
    // infinity. The two trailing ones are reused below as a slice that stays quiet.
    double x[4] = {1e300, 1e300, 1.0, 1.0}, y[4] = {1e300, 1e300, 1.0, 1.0};
    _mm_setcsr(kHostCsr | 0x04);  // a divide-by-zero flag left by earlier code
    double r = num_dot_checked(x, y, 4);
    EXPECT_EQ(r, HUGE_VAL);
    // Exactly one code is expected: the stale divide-by-zero flag must not be reported as if this
    // call had caused it.
    EXPECT_EQ(raised(), std::vector<uint32_t>{kNumExcOverflow});
    uint32_t csr = _mm_getcsr();
    EXPECT_EQ(csr & 0x1F80u, kHostCsr);  // masks as the host had them
    EXPECT_TRUE(csr & 0x08);             // the vendor's overflow flag stays
    EXPECT_FALSE(csr & 0x04);            // flags were cleared before the call

    // The caller's control bits come back whatever they were (here round toward zero).
    clear_raised();
    // Bits 0x6000 select rounding toward zero. The sum 1 * 1 + 1 * 1 is exact, so the expected 2.0
    // does not depend on the mode.
    _mm_setcsr(kHostCsr | 0x6000);
    EXPECT_EQ(num_dot_checked(x + 2, y + 2, 2), 2.0);
    // Masking with ~0x3F drops the six status flags, leaving only control bits to compare.
    EXPECT_EQ(_mm_getcsr() & ~0x3Fu, kHostCsr | 0x6000);
    EXPECT_TRUE(raised().empty());

    clear_raised();
    // Rounding goes back to nearest here, so the blocks that follow do not inherit the directed
    // mode.
    _mm_setcsr(kHostCsr);
    // The first product is infinity times zero, which IEEE arithmetic defines as an invalid
    // operation yielding NaN. No finite overflow is involved, so the code must be invalid and
    // nothing else.
    double inf[3] = {HUGE_VAL, 1.0, 1.0}, zero[3] = {0.0, 1.0, 1.0};
    EXPECT_TRUE(std::isnan(num_dot_checked(inf, zero, 3)));
    EXPECT_EQ(raised(), std::vector<uint32_t>{kNumExcInvalid});

    clear_raised();
    // Only the product needs to overflow: 10 * 1e308 is already out of range before acc is added.
    double big[3] = {1e308, 1e308, 1e308}, acc[3] = {1e308, 1.0, 2.0};
    num_axpy(acc, big, 3, 10.0);
    EXPECT_EQ(acc[0], HUGE_VAL);
    EXPECT_EQ(raised(), std::vector<uint32_t>{kNumExcOverflow});

    clear_raised();
    // No single magnitude overflows here. The running sum does, since 1e308 + 1e308 is past the
    // largest double.
    EXPECT_EQ(num_asum(big, 1, 3), HUGE_VAL);
    EXPECT_EQ(raised(), std::vector<uint32_t>{kNumExcOverflow});
    // Exception flags are sticky and belong to the thread, so they are cleared before later code
    // runs.
    _mm_setcsr(kHostCsr);
}

// The argument is a set of MXCSR flag bits. Overflow (0x08) wins over divide-by-zero (0x04), which
// wins over invalid (0x01); denormal, underflow and inexact (0x02, 0x10, 0x20) raise nothing and
// give 0. Four calls therefore leave three records, one per nonzero return.
TEST_F(VectorTest, PendingFlagsRaiseOnlyTheFirstInItsOrder) {
    EXPECT_EQ(num_raise_pending(0x08 | 0x04 | 0x01), 1);
    EXPECT_EQ(num_raise_pending(0x04 | 0x01), 1);
    EXPECT_EQ(num_raise_pending(0x01 | 0x02 | 0x10 | 0x20), 1);
    EXPECT_EQ(num_raise_pending(0x02 | 0x10 | 0x20), 0);
    EXPECT_EQ(raised(), (std::vector<uint32_t>{kNumExcOverflow, kNumExcDivideByZero, kNumExcInvalid}));
}

// Random data makes nearly every operation inexact, so this also shows that the inexact flag alone
// raises nothing. Counts of zero and below must give a sum of 0.
TEST_F(VectorTest, CheckedCallsAreQuietOnOrdinaryData) {
    _mm_setcsr(kHostCsr);
    std::mt19937_64 rng(1);
    auto x = random_vec(rng, 37), y = random_vec(rng, 37);
    long double ref = 0, asum = 0;
    for (int i = 0; i < 37; i++) {
        ref += static_cast<long double>(x[i]) * y[i];
        asum += std::fabs(x[i]);
    }
    EXPECT_NEAR(num_dot_checked(x.data(), y.data(), 37), static_cast<double>(ref), 1e-14);
    EXPECT_NEAR(num_asum(x.data(), 1, 37), static_cast<double>(asum), 1e-13);
    EXPECT_EQ(num_dot_checked(x.data(), y.data(), 0), 0.0);
    EXPECT_EQ(num_asum(x.data(), 1, -1), 0.0);
    EXPECT_TRUE(raised().empty());
}

// Covers a count of zero and a negative one, with the target both separate from y and identical to
// it. The coefficients are chosen so that a processed element would change: alpha is 2, and the
// rotation with cosine 0 and sine 1 would swap the vectors.
TEST_F(VectorTest, UpdatesWithNoElementsTouchNothing) {
    double z[4] = {1, 2, 3, 4}, y[4] = {5, 6, 7, 8}, x[4] = {9, 9, 9, 9};
    double z0[4], y0[4];
    std::memcpy(z0, z, sizeof z);
    std::memcpy(y0, y, sizeof y);
    for (int n : {0, -3}) {
        num_axpy_to(z, y, x, n, 2.0);
        num_axpy_to(y, y, x, n, 2.0);
        num_add_to(z, y, x, n);
        num_add_to(y, y, x, n);
        num_axpy(y, x, n, 2.0);
        num_axpy_from_strided(y, x, 2, n, 2.0);
        num_axpy_to_strided(y, 2, x, n, 2.0);
        num_axpy_to_plain(z, y, x, n, 2.0);
        num_scale_to(z, x, n, 2.0);
        num_fill_strided(z, 1, n, 0.0);
        num_rotate_pair(z, 1, y, 1, n, 0.0, 1.0);
    }
    // Comparing bytes rather than values also catches a change that compares equal, such as 0.0
    // turning into -0.0.
    EXPECT_EQ(std::memcmp(z, z0, sizeof z), 0);
    EXPECT_EQ(std::memcmp(y, y0, sizeof y), 0);
}

// Every update against its elementwise definition, in place and into a separate
// target, across the lengths where the shortcuts, the vendor call and the block copy
// take over. Each element is one product and one sum, so results agree exactly.
TEST_F(VectorTest, UpdatesMatchTheirDefinition) {
    std::mt19937_64 rng(2);
    for (int n : {1, 2, 3, 4, 7, 12, 13, 40}) {
        // Both vectors hold 3 * n values because each serves once as the side with stride 3, whose
        // last element is at 3 * (n - 1).
        auto x = random_vec(rng, 3 * n), y = random_vec(rng, 3 * n);
        for (double alpha : {0.0, 1.0, -0.37}) {
            // The fill of 99.0 lies in the target beforehand, so an element the kernel skips shows
            // up as a mismatch.
            std::vector<double> want(n), z(n, 99.0);
            for (int i = 0; i < n; i++)
                want[i] = y[i] + alpha * x[i];
            num_axpy_to(z.data(), y.data(), x.data(), n, alpha);
            EXPECT_EQ(z, want) << "axpy_to n=" << n;
            std::vector<double> zp(n, 99.0);
            num_axpy_to_plain(zp.data(), y.data(), x.data(), n, alpha);
            EXPECT_EQ(zp, want) << "axpy_to_plain n=" << n;
            // In-place runs need a fresh copy each time, because y must survive unchanged for the
            // next alpha and the next kernel.
            std::vector<double> w(y.begin(), y.begin() + n);
            num_axpy_to(w.data(), w.data(), x.data(), n, alpha);
            EXPECT_EQ(w, want) << "axpy_to in place n=" << n;
            w.assign(y.begin(), y.begin() + n);
            num_axpy(w.data(), x.data(), n, alpha);
            EXPECT_EQ(w, want) << "axpy n=" << n;

            w.assign(y.begin(), y.begin() + n);
            num_axpy_from_strided(w.data(), x.data(), 3, n, alpha);
            for (int i = 0; i < n; i++)
                EXPECT_EQ(w[i], y[i] + alpha * x[3 * i]) << "from_strided n=" << n;
            std::vector<double> s(y);
            num_axpy_to_strided(s.data(), 3, x.data(), n, alpha);
            // Looks at all 3 * n positions, so the gaps are checked too: with n = 2, positions 0
            // and 3 are updated and 1, 2, 4 and 5 must keep their y values.
            for (int i = 0; i < 3 * n; i++)
                EXPECT_EQ(s[i], i % 3 ? y[i] : y[i] + alpha * x[i / 3]) << "to_strided n=" << n;
        }
        std::vector<double> sum(n), want(n);
        for (int i = 0; i < n; i++)
            want[i] = y[i] + x[i];
        num_add_to(sum.data(), y.data(), x.data(), n);
        EXPECT_EQ(sum, want);
        std::vector<double> w(y.begin(), y.begin() + n);
        num_add_to(w.data(), w.data(), x.data(), n);
        EXPECT_EQ(w, want);
    }
    EXPECT_TRUE(raised().empty());
}

// A comparison that treats an unordered result as equal would take the zero shortcut and copy y.
// With finite x and y, NaN in both outputs shows that alpha really entered the arithmetic.
TEST_F(VectorTest, NanAlphaIsNotZero) {
    double y[2] = {1, 2}, x[2] = {3, 4}, z[2] = {0, 0};
    num_axpy_to(z, y, x, 2, num_missing);
    EXPECT_TRUE(std::isnan(z[0]) && std::isnan(z[1]));
}

// Squaring 1e200 would overflow and squaring 3e-200 would underflow to zero, so these norms come
// out right only if elements are scaled first. The expected values are sqrt(2) * 1e200 and 5e-200,
// and no exception may be reported on the way.
TEST_F(VectorTest, NormsScaleAndSkipNegligibleElements) {
    double zeros[3] = {0, 0, 0}, v34[2] = {3, 4}, big[2] = {1e200, 1e200}, tiny_tail[2] = {1, 1e-20};
    double tinies[2] = {3e-200, 4e-200};
    for (bool wide : {false, true}) {
        use_wide(wide);
        EXPECT_EQ(num_norm2(3, 1, zeros), 0.0);
        EXPECT_EQ(num_norm2(2, 1, v34), 5.0);
        EXPECT_NEAR(num_norm2(2, 1, big) / 1e200, 1.4142135623730951, 4e-16);
        // The tail would add 1e-40 to a sum of 1, far below half a unit in the last place, so the
        // result is exactly 1.
        EXPECT_EQ(num_norm2(2, 1, tiny_tail), 1.0);
        EXPECT_NEAR(num_norm2(2, 1, tinies) / 1e-200, 5.0, 4e-15);
        // With stride 2 the norm reads 3 and -4 and must step over both 99s. The argument order
        // here is count, stride, data, unlike the strided maximum below.
        double strided[4] = {3, 99, -4, 99};
        EXPECT_EQ(num_norm2(2, 2, strided), 5.0);
        EXPECT_EQ(num_norm2(0, 1, v34), 0.0);
    }
    EXPECT_TRUE(raised().empty());
}

TEST_F(VectorTest, LargestMagnitudes) {
    double x[5] = {1, -7, 7, 3, -2};
    EXPECT_EQ(num_maxabs(x, 0), 0.0);
    EXPECT_EQ(num_maxabs(x, 5), 7.0);
    for (bool wide : {false, true}) {
        use_wide(wide);
        // Stride 0 reads x[0] five times, giving 1. Stride 2 with count 3 reads 1, 7 and -2,
        // giving 7.
        EXPECT_EQ(num_maxabs_strided(x, 0, 5), 1.0);
        EXPECT_EQ(num_maxabs_strided(x, 2, 3), 7.0);
        EXPECT_EQ(num_maxabs_strided(x, 1, 0), 0.0);
        EXPECT_EQ(num_maxabs_strided(x, 1, 5), 7.0);
    }
}

TEST_F(VectorTest, DotProductsAgainstLongDouble) {
    std::mt19937_64 rng(3);
    for (int n : {0, 1, 2, 3, 5, 8, 17, 100}) {
        // The extra element keeps the vectors nonempty when n is 0, so data() still points at
        // storage.
        auto x = random_vec(rng, 2 * n + 1), y = random_vec(rng, n + 1);
        long double ref = 0, mag = 0, refs = 0, mags = 0;
        for (int i = 0; i < n; i++) {
            ref += static_cast<long double>(x[i]) * y[i];
            mag += std::fabs(static_cast<long double>(x[i]) * y[i]);
            refs += static_cast<long double>(x[2 * i]) * y[i];
            mags += std::fabs(static_cast<long double>(x[2 * i]) * y[i]);
        }
        // The bound scales with the sum of magnitudes rather than the result, because cancellation
        // can make the result tiny while the rounding errors are not. The added 1e-300 keeps it
        // positive for n = 0.
        double tol = static_cast<double>(2.2e-16L * n * mag) + 1e-300;
        EXPECT_NEAR(num_dot(x.data(), y.data(), n), static_cast<double>(ref), tol);
        EXPECT_NEAR(num_dot_quads(x.data(), y.data(), n), static_cast<double>(ref), tol);
        EXPECT_NEAR(num_dot_strided(x.data(), 2, y.data(), n), static_cast<double>(refs),
                    static_cast<double>(2.2e-16L * n * mags) + 1e-300);
    }
    // The order of additions is part of the contract: each pair first, then the sum.
    double a[4] = {1e16, 1, -1e16, 1}, ones[4] = {1, 1, 1, 1};
    // Doubles near 1e16 are 2 apart, so both pairs round to 1e16 and -1e16 and the total is 0.
    // Adding strictly left to right would give 1 instead.
    EXPECT_EQ(num_dot(a, ones, 4), (1e16 + 1.0) + (-1e16 + 1.0));
    // With an odd count the last product is added after the pair.
    EXPECT_EQ(num_dot(a, ones, 3), (1e16 + 1.0) + -1e16);
}

// Full-row walks of packed storage against the unpacked matrix, for rows before,
// at and past n - 1, in both builds.
TEST_F(VectorTest, PackedWalksMatchTheDenseMatrix) {
    std::mt19937_64 rng(4);
    for (bool wide : {false, true}) {
        use_wide(wide);
        for (int n : {1, 2, 3, 6, 11}) {
            auto A = random_vec(rng, packed_size(n)), B = random_vec(rng, packed_size(n));
            auto x = random_vec(rng, 3 * n);
            // a and b are the references for the symmetric walks, t for the column walk, which
            // covers only rows i to n - 1.
            Dense a = unpack_sym(A.data(), n), b = unpack_sym(B.data(), n), t = unpack_tri(A.data(), n);
            for (int i = 0; i < n; i++) {
                const double *row = A.data() + num_packed_index(i, 0);
                // The column count runs through every cut of the row: short of the diagonal, on it
                // and past it. For n = 3 and i = 1, cols = 3 needs element (1, 2), which lies
                // beyond the diagonal and must be found through symmetry.
                for (int cols = 0; cols <= n; cols++) {
                    long double ref = 0, mag = 0, refs = 0, mags = 0;
                    for (int j = 0; j < cols; j++) {
                        ref += a[i * n + j] * x[j];
                        mag += std::fabs(a[i * n + j] * x[j]);
                        refs += a[i * n + j] * x[3 * j];
                        mags += std::fabs(a[i * n + j] * x[3 * j]);
                    }
                    double tol = static_cast<double>(4 * 2.2e-16L * mag) + 1e-300;
                    EXPECT_NEAR(num_packed_row_dot(row, i, x.data(), cols), static_cast<double>(ref), tol);
                    EXPECT_NEAR(num_packed_row_dot_strided(row, i, x.data(), 3, cols),
                                static_cast<double>(refs), static_cast<double>(4 * 2.2e-16L * mags) + 1e-300);
                }
                long double cref = 0, cmag = 0;
                for (int k = i; k < n; k++) {
                    cref += t[k * n + i] * x[k];
                    cmag += std::fabs(t[k * n + i] * x[k]);
                }
                EXPECT_NEAR(num_packed_col_dot(A.data() + num_packed_index(i, i), i, x.data(), n),
                            static_cast<double>(cref), static_cast<double>(4 * 2.2e-16L * cmag) + 1e-300);
                // Row i of A against row j of B equals element (i, j) of the product A * B, since
                // B is symmetric. All pairs are tried, so either row may reach its diagonal first.
                for (int j = 0; j < n; j++) {
                    long double ref = 0, mag = 0;
                    for (int k = 0; k < n; k++) {
                        ref += a[i * n + k] * b[j * n + k];
                        mag += std::fabs(a[i * n + k] * b[j * n + k]);
                    }
                    double got = num_packed_rows_dot(row, i, B.data() + num_packed_index(j, 0), j, n);
                    EXPECT_NEAR(got, static_cast<double>(ref), static_cast<double>(4 * 2.2e-16L * mag) + 1e-300);
                }
            }
        }
    }
}

// The column (3, 4) has norm 5, and its image takes the sign opposite to 3 to avoid cancellation:
// (-5, 0). The vector (3 + 5, 4) is stored scaled by 1/4 as (2, 1), and beta is half its squared
// length, 2.5. Check: (2 * 3 + 1 * 4) / 2.5 = 4, and (3, 4) - 4 * (2, 1) = (-5, 0).
TEST_F(VectorTest, HouseholderReflectorOfThreeFour) {
    double col[2] = {3, 4}, V[3] = {0, 0, 0}, beta = -1;
    EXPECT_EQ(num_householder_make(col, V, &beta, 0, 1, 2), 0);
    EXPECT_EQ(col[0], -5.0);
    EXPECT_EQ(col[1], 0.0);
    EXPECT_EQ(V[0], 2.0);
    EXPECT_EQ(V[1], 1.0);
    EXPECT_EQ(beta, 2.5);
    double zero[2] = {0, 0};
    // A zero column has nothing to reflect: the call returns 1 and sets beta to 0. Apply takes
    // that beta as a sign to do nothing, also returning 1, which avoids dividing by it.
    EXPECT_EQ(num_householder_make(zero, V, &beta, 0, 1, 2), 1);
    EXPECT_EQ(beta, 0.0);
    double y[2] = {1, 2};
    EXPECT_EQ(num_householder_apply(y, V, 0, 0.0, 1, 2), 1);
    EXPECT_EQ(y[0], 1.0);
}

// A reflector built from column k of a row-major matrix maps that column onto a
// multiple of e_k, and applying it to the column of values reproduces that image.
TEST_F(VectorTest, HouseholderReflectorsAnnihilateTheirColumn) {
    std::mt19937_64 rng(5);
    const int n = 6;
    auto A = random_vec(rng, n * n);
    std::vector<double> V(n * (n + 1) / 2 + n, 0.0);
    for (int k = 0; k < 3; k++) {
        // The column is copied before the call, because making the reflector overwrites it in
        // place with its image.
        std::vector<double> col(n);
        for (int t = 0; t < n; t++)
            col[t] = A[t * n + k];
        double beta;
        ASSERT_EQ(num_householder_make(A.data() + k, V.data(), &beta, k, n, n), 0);
        // These entries are compared with exact zero, while the applied copy below is allowed
        // rounding error.
        for (int t = k + 1; t < n; t++)
            EXPECT_EQ(A[t * n + k], 0.0);
        EXPECT_EQ(num_householder_apply(col.data(), V.data(), k, beta, 1, n), 0);
        EXPECT_NEAR(col[k], A[k * n + k], 1e-14);
        for (int t = k + 1; t < n; t++)
            EXPECT_NEAR(col[t], 0.0, 1e-14);
    }
}

// The update is p' = c * p + s * q and q' = c * q - s * p, with both right sides using the old
// values. The identity rotation comes first; then c = 0, s = 1 with stride 2 on p pairs p[0] with
// q[0] and p[2] with q[1], turning (3, 5) into (5, -3).
TEST_F(VectorTest, RotatePair) {
    double p[3] = {1, 2, 3}, q[3] = {4, 5, 6};
    num_rotate_pair(p, 1, q, 1, 3, 1.0, 0.0);
    EXPECT_EQ(p[2], 3.0);
    EXPECT_EQ(q[2], 6.0);
    num_rotate_pair(p, 2, q, 1, 2, 0.0, 1.0);
    EXPECT_EQ(p[0], 4.0);
    EXPECT_EQ(q[0], -1.0);
    EXPECT_EQ(p[2], 5.0);
    EXPECT_EQ(q[1], -3.0);
}

// Builds with the same order of additions agree bit for bit; the row walk (groups of
// four against pairs) and the norm (four partial sums against two) within a few units
// of the sum of magnitudes.
TEST_F(VectorTest, WideAndGenericBuildsAgree) {
    if (!wide_available())
        GTEST_SKIP() << "no wide vectors on this processor";
    std::mt19937_64 rng(6);
    for (int n : {1, 3, 8, 29, 64}) {
        auto x = random_vec(rng, 2 * n, -1e3, 1e3), y = random_vec(rng, n);
        auto A = random_vec(rng, packed_size(n));
        double out[2][4];
        std::vector<double> s[2], f[2];
        // Index 0 holds the generic build's results and index 1 the wide build's, both from the
        // same inputs.
        for (int b = 0; b < 2; b++) {
            use_wide(b == 1);
            out[b][0] = num_maxabs_strided(x.data(), 2, n);
            out[b][1] = num_dot_quads(x.data(), y.data(), n);
            out[b][2] = num_packed_rows_dot(A.data(), 0, A.data() + num_packed_index(n - 1, 0), n - 1, n);
            s[b].assign(n, 0.0);
            num_scale_to(s[b].data(), x.data(), n, -0.3);
            // The target starts as ones and only every second element is filled, so a build that
            // wrote into the gaps would differ from one that did not.
            f[b].assign(2 * n, 1.0);
            num_fill_strided(f[b].data(), 2, n, 7.0);
        }
        // Three slots per build are filled, hence the length of the comparison.
        EXPECT_EQ(std::memcmp(out[0], out[1], 3 * sizeof(double)), 0);
        EXPECT_EQ(s[0], s[1]);
        EXPECT_EQ(f[0], f[1]);

        double norm[2], row[2];
        for (int b = 0; b < 2; b++) {
            use_wide(b == 1);
            norm[b] = num_norm2(n, 1, x.data());
            row[b] = num_packed_row_dot(A.data() + num_packed_index(n - 1, 0), n - 1, y.data(), n);
        }
        EXPECT_NEAR(norm[0], norm[1], 4 * 2.2e-16 * norm[0]);
        // The row's magnitude sum sets the tolerance, since the dot product itself may nearly
        // cancel.
        double mag = 0;
        for (int j = 0; j < n; j++)
            mag += std::fabs(A[num_packed_index(n - 1, j)] * y[j]);
        EXPECT_NEAR(row[0], row[1], 4 * 2.2e-16 * mag);
    }
}

}  // namespace
