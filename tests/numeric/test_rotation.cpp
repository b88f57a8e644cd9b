// Plane rotations: construction cases, application with unit, strided and negative
// increments against the pairwise definition, and the two builds.
#include <cmath>
#include <cstring>

#include "numeric/numeric.h"
#include "tests/numeric/dense_ref.h"
#include "tests/support/fake_host.h"

namespace {

using RotationTest = NumHostTest;

struct MakeCase {
    double a, b;
    double r, c, s, z;  // a after, c, s, result; b after is always 0 unless b was 0
};

TEST_F(RotationTest, Construction) {
    const double r2 = std::sqrt(2.0);
    // The returned z encodes the rotation in one number: s when |a| > |b|, otherwise 1 / c, and 1
    // when c is 0. The sign of r follows the larger element, and b on a tie, so the last case has
    // a negative r.
    const MakeCase cases[] = {
        {3, 4, 5, 0.6, 0.8, 1 / 0.6},
        {-4, 3, -5, 0.8, -0.6, -0.6},
        {3, 3, 3 * r2, 1 / r2, 1 / r2, r2},
        {0, -5, -5, 0, 1, 1},
        {7, 0, 7, 1, 0, 0},
        {1e300, 1e300, 1e300 * r2, 1 / r2, 1 / r2, r2},  // no overflow
        {1e-300, -1e-300, -1e-300 * r2, -1 / r2, 1 / r2, -r2},
    };
    for (const MakeCase &t : cases) {
        // c and s start at -9, a value no rotation can have, so an output left unset is noticed.
        double a = t.a, b = t.b, c = -9, s = -9;
        double z = num_givens_make(&a, &b, &c, &s);
        EXPECT_NEAR(a, t.r, 1e-15 * std::fabs(t.r)) << t.a << "," << t.b;
        EXPECT_EQ(b, t.b == 0 ? t.b : 0.0);
        EXPECT_NEAR(c, t.c, 1e-15);
        EXPECT_NEAR(s, t.s, 1e-15);
        EXPECT_NEAR(z, t.z, 1e-15 * std::fabs(t.z));
        // The rotation maps the pair onto (r, 0).
        if (t.b != 0) {
            EXPECT_NEAR(c * t.a + s * t.b, t.r, 1e-15 * std::fabs(t.r));
            EXPECT_NEAR(c * t.b - s * t.a, 0.0, 1e-15 * std::fabs(t.r));
        }
    }
    // Applies the rotation of the case (0, -5), where c is 0: x becomes s * y = -5 and y becomes
    // -s * x, a zero.
    double c = 0, s = 1, x[1] = {0}, y[1] = {-5};
    num_givens_apply(1, 1, 1, c, s, x, y);
    EXPECT_EQ(x[0], -5.0);
    EXPECT_EQ(y[0], 0.0);
}

TEST_F(RotationTest, Application) {
    double x[1] = {3}, y[1] = {4};
    num_givens_apply(1, 1, 1, 0.6, 0.8, x, y);
    EXPECT_NEAR(x[0], 5.0, 1e-15);
    EXPECT_NEAR(y[0], 0.0, 1e-15);

    // Negative increment on x pairs x[2] with y[0], x[1] with y[1], x[0] with y[2].
    double xs[3] = {1, 2, 3}, ys[3] = {10, 20, 30};
    // With c = 0 and s = 1, x receives y and y receives -x, so the pairing can be read directly
    // from the values.
    num_givens_apply(3, -1, 1, 0.0, 1.0, xs, ys);
    EXPECT_EQ(xs[2], 10.0);
    EXPECT_EQ(ys[0], -3.0);
    EXPECT_EQ(xs[1], 20.0);
    EXPECT_EQ(ys[1], -2.0);
    EXPECT_EQ(xs[0], 30.0);
    EXPECT_EQ(ys[2], -1.0);

    double keep[2] = {1, 2}, keep2[2] = {3, 4};
    // With c = 0.3 the general formula would turn keep[0] into 0.3, so an unchanged 1 shows that s
    // == 0 returns early.
    num_givens_apply(2, 1, 1, 0.3, 0.0, keep, keep2);  // s == 0: nothing
    num_givens_apply(0, 1, 1, 0.3, 0.5, keep, keep2);
    EXPECT_EQ(keep[0], 1.0);
    EXPECT_EQ(keep2[1], 4.0);
}

TEST_F(RotationTest, StridedAndContiguousLoopsAgreeWithTheDefinitionInBothBuilds) {
    std::mt19937_64 rng(31);
    const int n = 23;
    const double c = 0.28, s = -0.96;
    // The lengths cover the largest strides used below, 3 for x and 2 for y.
    auto x0 = random_vec(rng, 3 * n), y0 = random_vec(rng, 2 * n);
    std::vector<double> results[2];
    for (int b = 0; b < 2; b++) {
        // Without wide vectors both passes run the same build, and the final comparison still
        // holds.
        use_wide(b == 1 && wide_available());
        for (auto [incx, incy] : {std::pair{1, 1}, {3, 2}, {-3, 2}, {2, -1}}) {
            std::vector<double> x = x0, y = y0;
            num_givens_apply(n, incx, incy, c, s, x.data(), y.data());
            for (int i = 0; i < n; i++) {
                // A negative increment starts at the far end: for n = 23 and incx = -3 the first
                // index is 66 and the last is 0.
                long ix = incx < 0 ? (1L - n) * incx + static_cast<long>(i) * incx : static_cast<long>(i) * incx;
                long iy = incy < 0 ? (1L - n) * incy + static_cast<long>(i) * incy : static_cast<long>(i) * incy;
                // Both expected values use the old x0 and y0, so the kernel must not feed the new
                // x into the update of y.
                EXPECT_EQ(x[ix], c * x0[ix] + s * y0[iy]);
                EXPECT_EQ(y[iy], c * y0[iy] - s * x0[ix]);
            }
            // Whole buffers are kept, gaps between the strides included, so a stray write in one
            // build also shows up.
            results[b].insert(results[b].end(), x.begin(), x.end());
            results[b].insert(results[b].end(), y.begin(), y.end());
        }
    }
    EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(double)), 0);
}

}  // namespace
