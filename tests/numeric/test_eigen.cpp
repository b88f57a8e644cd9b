// Eigenvalues of packed symmetric matrices against LAPACK (dsyev) on random and
// clustered matrices, the stated small cases, the reflections the reduction leaves,
// the QL iteration on its own, and the two builds.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "numeric/numeric.h"
#include "tests/numeric/dense_ref.h"
#include "tests/support/fake_host.h"

// Most tests draw a packed lower triangle from a fixed seed, keep the original and pass a copy to
// the routines, which overwrite their input. The whole driver, num_packed_eigenvalues, is judged
// by check_against_lapack, while num_packed_tridiagonalize and num_tridiag_ql are also called
// directly so that a failure can be placed in one stage. Those two share the array dee of 3n
// values: the diagonal, then the subdiagonal from index n + 1, then its squares from index 2n + 1.
// Results come largest first for positive k and smallest first for negative k, whereas the
// reference is ascending, so comparisons reverse the index where needed.
extern "C" void dsyev_(const char *jobz, const char *uplo, const int *n, double *a, const int *lda,
                       double *w, double *work, const int *lwork, int *info, size_t, size_t);

namespace {

// All eigenvalues in ascending order from LAPACK.
std::vector<double> lapack_eigenvalues(const std::vector<double> &packed, int n) {
    // The matrix is symmetric, so row order here and column order in LAPACK describe the same
    // matrix.
    Dense d = unpack_sym(packed.data(), n);
    std::vector<double> a(d.begin(), d.end()), w(n);
    int lwork = 8 * n + 16, info = 0;
    std::vector<double> work(lwork);
    // "N" asks for eigenvalues only. The trailing 1, 1 are the lengths of the two character
    // arguments, which Fortran passes after the others.
    dsyev_("N", "U", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
    EXPECT_EQ(info, 0);
    return w;
}

// Q diag(lambda) Q' with Q a product of random reflections, packed.
std::vector<double> with_spectrum(std::mt19937_64 &rng, const std::vector<double> &lambda) {
    int n = static_cast<int>(lambda.size());
    Dense q(static_cast<size_t>(n) * n, 0.0L);
    for (int i = 0; i < n; i++)
        q[i * n + i] = 1;
    // Each pass multiplies by I - 2vv'/v'v, which is orthogonal, so q stays orthogonal and q
    // diag(lambda) q' keeps the chosen spectrum.
    for (int r = 0; r < 3; r++) {
        auto v = random_vec(rng, n);
        long double vv = 0;
        for (double x : v)
            vv += static_cast<long double>(x) * x;
        Dense h(static_cast<size_t>(n) * n);
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                h[i * n + j] = (i == j ? 1.0L : 0.0L) - 2.0L * v[i] * v[j] / vv;
        q = matmul(h, q, n, n, n);
    }
    Dense dl(static_cast<size_t>(n) * n, 0.0L);
    for (int i = 0; i < n; i++)
        dl[i * n + i] = lambda[i];
    Dense a = matmul(q, matmul(dl, transpose(q, n, n), n, n, n), n, n, n);
    Dense p = pack_lower(a, n);
    // Rounding to double shifts the eigenvalues slightly from lambda. The checks therefore compute
    // their reference from this rounded matrix and never compare with lambda itself.
    return std::vector<double>(p.begin(), p.end());
}

double scale_of(const std::vector<double> &ascending) {
    // In an ascending list the largest magnitude sits at one of the two ends: -3 ... 4 gives 4.
    // The list must not be empty.
    return std::max(std::fabs(ascending.front()), std::fabs(ascending.back()));
}

// Runs the driver for k and checks the first |k| values against LAPACK's; entries past
// the count m that bisection found are missing, and m >= |k|.
void check_against_lapack(const std::vector<double> &A0, int n, int k, double tol_units) {
    std::vector<double> ref = lapack_eigenvalues(A0, n);
    // The fill value 12345 exposes slots the driver failed to write: it is not missing, so it
    // would be counted into m below and then fail the cluster comparison.
    std::vector<double> A = A0, ev(n, 12345.0), work(6 * n);
    ASSERT_EQ(num_packed_eigenvalues(n, A.data(), ev.data(), k, work.data()), 0) << "n=" << n << " k=" << k;
    int ak = std::abs(k);
    // The tolerance is absolute and follows the largest eigenvalue, because rounding in the
    // reduction scales with the whole matrix. With 8 units, n = 10 and scale 6 it is about
    // 1.1e-13, for tiny eigenvalues too.
    double tol = tol_units * n * 2.220446049250313e-16 * scale_of(ref);
    for (int i = 0; i < ak; i++) {
        // For n = 5, k = 2 compares with ref[4] and ref[3], and k = -2 with ref[0] and ref[1].
        double want = k > 0 ? ref[n - 1 - i] : ref[i];
        EXPECT_NEAR(ev[i], want, tol) << "n=" << n << " k=" << k << " i=" << i;
    }
    int m = ak;
    while (m < n && !num_is_missing(ev[m]))
        m++;
    for (int i = m; i < n; i++)
        EXPECT_TRUE(num_is_missing(ev[i]));
    // Values past |k| belong to a cluster at the end of the range.
    for (int i = ak; i < m; i++)
        EXPECT_NEAR(ev[i], ev[ak - 1], tol) << "n=" << n << " k=" << k;
}

using EigenTest = NumHostTest;

TEST_F(EigenTest, RandomMatricesMatchLapack) {
    std::mt19937_64 rng(51);
    for (bool wide : {false, true}) {
        use_wide(wide);
        for (int n : {1, 2, 3, 5, 10, 24}) {
            auto A = random_vec(rng, packed_size(n), -3, 3);
            for (int k : {1, -1, 2, -2, n / 2 + 1, -(n / 2 + 1), n, -n}) {
                // Small orders make some list entries too large, such as k = 2 for n = 1. The
                // driver rejects those with kNumEigenBadRequest, which StatedCases covers.
                if (std::abs(k) > n || k == 0)
                    continue;
                check_against_lapack(A, n, k, 8.0);
            }
        }
    }
}

TEST_F(EigenTest, ClusteredSpectraMatchLapack) {
    std::mt19937_64 rng(52);
    // The spectra mix exact multiples, gaps near or below the tolerance, and widely different
    // sizes. In the third, the first two values differ by 1e-21, far below rounding at scale 7, so
    // they can only be treated as equal.
    const std::vector<std::vector<double>> spectra = {
        {1, 1, 1, 2, 2, 5},
        {-3, -3, 0, 0, 0, 4, 4, 4, 4},
        {1e-9, 1e-9 * (1 + 1e-12), 1, 1 + 1e-13, 1 + 2e-13, 7},
        {2, 2, 2, 2, 2},
        {-1e3, 1e-6, 1e-6, 1e3},
    };
    for (const auto &lambda : spectra) {
        auto A = with_spectrum(rng, lambda);
        int n = static_cast<int>(lambda.size());
        // Running k through 1 to n with both signs puts the end of the range at each position,
        // inside clusters as well as between them.
        for (int k = 1; k <= n; k++) {
            check_against_lapack(A, n, k, 16.0);
            check_against_lapack(A, n, -k, 16.0);
        }
    }
}

TEST_F(EigenTest, StatedCases) {
    // The other tests give the driver 6n doubles of workspace; the largest order here is 5, which
    // needs 30.
    double work[36];
    double one[1] = {-2.5}, ev1[1];
    EXPECT_EQ(num_packed_eigenvalues(1, one, ev1, 1, work), 0);
    EXPECT_EQ(ev1[0], -2.5);
    // The input is destroyed even at order 1, so the element has to be set again before the next
    // call.
    EXPECT_EQ(one[0], 0.0);
    one[0] = 3.25;
    EXPECT_EQ(num_packed_eigenvalues(1, one, ev1, -1, work), 0);
    EXPECT_EQ(ev1[0], 3.25);

    struct Case {
        int k;
        double first, second;  // second missing when NaN
    };
    // For diag(2, 3), k = -1 returns 2 and a missing value, while k = 2 returns 3, 2 and k = -2
    // returns 2, 3.
    const Case cases[] = {{-1, 2, NAN}, {1, 3, NAN}, {2, 3, 2}, {-2, 2, 3}};
    for (const Case &c : cases) {
        double A[3] = {2, 0, 3}, ev[2];
        EXPECT_EQ(num_packed_eigenvalues(2, A, ev, c.k, work), 0);
        EXPECT_EQ(ev[0], c.first) << c.k;
        if (std::isnan(c.second))
            EXPECT_EQ(num_bits(ev[1]), kNumMissingBits) << c.k;
        else
            EXPECT_EQ(ev[1], c.second) << c.k;
    }

    // The range boundary inside the triple eigenvalue 2 takes the whole cluster.
    const double diag[5] = {1, 2, 2, 2, 3};
    for (auto [k, want] : {std::pair{3, std::vector<double>{3, 2, 2, 2}},
                           std::pair{-2, std::vector<double>{1, 2, 2, 2}}}) {
        std::vector<double> A(packed_size(5), 0.0), ev(5);
        for (int i = 0; i < 5; i++)
            A[num_packed_index(i, i)] = diag[i];
        ASSERT_EQ(num_packed_eigenvalues(5, A.data(), ev.data(), k, work), 0);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(ev[i], want[i]) << "k=" << k;
        // The one eigenvalue outside the range, 1 for k = 3 and 3 for k = -2, is replaced by the
        // missing value. The output therefore needs room for n values even when |k| is smaller.
        EXPECT_EQ(num_bits(ev[4]), kNumMissingBits);
    }
    // One value is requested, but both equal eigenvalues come back.
    double A44[3] = {4, 0, 4}, ev2[2];
    EXPECT_EQ(num_packed_eigenvalues(2, A44, ev2, 1, work), 0);
    EXPECT_EQ(ev2[0], 4.0);
    EXPECT_EQ(ev2[1], 4.0);

    double A[3] = {2, 1, 3}, ev[2] = {7, 7};
    EXPECT_EQ(num_packed_eigenvalues(2, A, ev, 3, work), kNumEigenBadRequest);
    EXPECT_EQ(num_packed_eigenvalues(2, A, ev, -3, work), kNumEigenBadRequest);
    EXPECT_EQ(num_packed_eigenvalues(0, A, ev, 1, work), kNumEigenBadRequest);
    EXPECT_EQ(num_packed_eigenvalues(2, nullptr, ev, 1, work), kNumEigenBadRequest);
    // k = 0 is a valid request that does nothing. The two checks after it also show that the
    // rejected calls left the matrix and the output as they were.
    EXPECT_EQ(num_packed_eigenvalues(2, A, ev, 0, work), 0);
    EXPECT_EQ(A[1], 1.0);
    EXPECT_EQ(ev[0], 7.0);
}

TEST_F(EigenTest, NonFiniteMatrixIsReportedNotSearched) {
    double A[3] = {1, num_missing, 2}, ev[2] = {0, 0}, work[12];
    EXPECT_EQ(num_packed_eigenvalues(2, A, ev, -1, work), kNumEigenFailed);
    // On failure the entire output is missing, not just the one value requested.
    EXPECT_TRUE(num_is_missing(ev[0]) && num_is_missing(ev[1]));
    double B[3] = {HUGE_VAL, 0, 1};
    EXPECT_EQ(num_packed_eigenvalues(2, B, ev, 1, work), kNumEigenFailed);
}

TEST_F(EigenTest, ReductionOfTwoByTwo) {
    const double a = 1.5, b = 2.0, c = -0.5;
    double A[3] = {a, b, c}, dee[6];
    // The diagonal arrives unchanged in dee[0..1], the subdiagonal in dee[3] with its sign
    // reversed, and its square in dee[5].
    num_packed_tridiagonalize(2, A, dee);
    EXPECT_EQ(dee[0], a);
    EXPECT_EQ(dee[1], c);
    EXPECT_EQ(dee[2], 0.0);
    EXPECT_EQ(dee[3], -b);
    EXPECT_EQ(dee[4], 0.0);
    EXPECT_EQ(dee[5], b * b);
    EXPECT_EQ(A[0], 0.0);
    // With b = 2 the stored row is v = 4 and the divisor is A(1,1)^2 = 8, so the reflection is 1 -
    // 16/8 = -1. That is what turns b into -b.
    EXPECT_EQ(A[1], 2 * b);
    EXPECT_EQ(A[2], std::sqrt(2.0) * b);
}

// The stored reflections reproduce T: P_1 ... P_{n-1} A P_{n-1} ... P_1 = T, with
// P_l = I - v_l v_l' / A(l,l)^2 and v_l the stored row l left of the diagonal.
TEST_F(EigenTest, StoredReflectionsReproduceTheTridiagonalForm) {
    std::mt19937_64 rng(53);
    for (int n : {2, 3, 6, 12}) {
        auto A0 = random_vec(rng, packed_size(n));
        std::vector<double> A = A0, dee(3 * n);
        num_packed_tridiagonalize(n, A.data(), dee.data());
        Dense m = unpack_sym(A0.data(), n);
        // The last row is reduced first, so P_{n-1} has to be applied first. Going upward would
        // combine the reflections in the wrong order.
        for (int l = n - 1; l >= 1; l--) {
            long double s = A[num_packed_index(l, l)];
            // A zero on the diagonal means no reflection was stored for this row, and forming P
            // would divide by zero.
            if (s == 0)
                continue;
            Dense p(static_cast<size_t>(n) * n, 0.0L);
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) {
                    // Row l's vector has entries only left of the diagonal, so P leaves
                    // coordinates l and above alone and keeps the rows already reduced.
                    long double vi = i < l ? A[num_packed_index(l, i)] : 0, vj = j < l ? A[num_packed_index(l, j)] : 0;
                    p[i * n + j] = (i == j ? 1.0L : 0.0L) - vi * vj / (s * s);
                }
            m = matmul(p, matmul(m, p, n, n, n), n, n, n);
        }
        for (int i = 0; i < n; i++) {
            EXPECT_NEAR(m[i * n + i], dee[i], 1e-13L * n) << "n=" << n;
            if (i > 0) {
                EXPECT_NEAR(m[i * n + i - 1], dee[n + i], 1e-13L * n) << "n=" << n;
                EXPECT_NEAR(dee[2 * n + i], dee[n + i] * dee[n + i], 1e-13 * (1 + dee[2 * n + i]));
            }
            // Everything left of the subdiagonal must have vanished. Rows 0 and 1 have no such
            // entries.
            for (int j = 0; j < i - 1; j++)
                EXPECT_NEAR(m[i * n + j], 0.0L, 1e-13L * n);
        }
    }
}

TEST_F(EigenTest, QlFindsAllEigenvaluesLargestFirst) {
    std::mt19937_64 rng(54);
    for (int n : {1, 2, 7, 20}) {
        auto A0 = random_vec(rng, packed_size(n), -2, 2);
        std::vector<double> ref = lapack_eigenvalues(A0, n);
        std::vector<double> A = A0, dee(3 * n), ev(n), scratch(n);
        std::vector<int> tags(n);
        num_packed_tridiagonalize(n, A.data(), dee.data());
        ASSERT_EQ(num_tridiag_ql(n, dee.data(), ev.data(), tags.data(), scratch.data()), 0);
        for (int i = 0; i < n; i++)
            EXPECT_NEAR(ev[i], ref[n - 1 - i], 8 * n * 2.2e-16 * scale_of(ref)) << "n=" << n;
    }
    // A split tridiagonal matrix: two blocks, tagged 1 and 2.
    double dee[9] = {5, 1, -1, 0, 0, 0.5, 0, 0, 0.25};
    double ev[3], scratch[3];
    int tags[3];
    // The second block is [[1, 0.5], [0.5, -1]], whose eigenvalues are +-sqrt(1 + 0.25) = +-0.5
    // sqrt(5), about +-1.118. The last three entries of dee must be the squares of the middle
    // three.
    ASSERT_EQ(num_tridiag_ql(3, dee, ev, tags, scratch), 0);
    EXPECT_EQ(ev[0], 5.0);
    EXPECT_EQ(tags[0], 1);
    EXPECT_NEAR(ev[1], 0.5 * std::sqrt(5.0), 1e-15);
    EXPECT_NEAR(ev[2], -0.5 * std::sqrt(5.0), 1e-15);
    EXPECT_EQ(tags[1], 2);
}

TEST_F(EigenTest, BuildsAgreeWithinRounding) {
    if (!wide_available())
        GTEST_SKIP() << "no wide vectors on this processor";
    std::mt19937_64 rng(55);
    const int n = 15;
    auto A0 = random_vec(rng, packed_size(n));
    std::vector<double> ev[2];
    for (int b = 0; b < 2; b++) {
        use_wide(b == 1);
        std::vector<double> A = A0, work(6 * n);
        ev[b].assign(n, 0.0);
        ASSERT_EQ(num_packed_eigenvalues(n, A.data(), ev[b].data(), -n, work.data()), 0);
    }
    // Each row's entries occur once in the packed triangle, so this sum is at least the largest
    // absolute row sum and hence bounds every eigenvalue's magnitude.
    double mag = 0;
    for (double v : A0)
        mag += std::fabs(v);
    for (int i = 0; i < n; i++)
        EXPECT_NEAR(ev[0][i], ev[1][i], 16 * 2.2e-16 * mag);
}

}  // namespace
