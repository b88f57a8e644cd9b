// Special functions and the incomplete beta and gamma ratios against 60-digit decimal
// references (reference_values.inc, made by make_reference_values.py), and their edges.
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/numeric.h"
#include "tests/support/fake_host.h"
#include "tests/numeric_special/reference_check.h"

namespace {
#include "tests/numeric_special/reference_values.inc"

TEST(SpecialFunctions, LogGammaAndLogBetaMatchReferences) {
    // Log gamma crosses 0 at 1 and 2, where a relative bound shrinks to nothing. The floor of
    // 2e-16 takes over once |want| drops below 0.1.
    for (auto &c : kLgammaRef)
        EXPECT_TRUE(Near(num_lgamma(c[0]), c[1], 2e-15, 2e-16)) << "lgamma " << c[0];
    for (auto &c : kLogBetaRef)
        EXPECT_TRUE(Near(num_log_beta(c[0], c[1]), c[2], 5e-15, 5e-15)) << "lbeta " << c[0] << "," << c[1];
}

TEST(SpecialFunctions, LogGammaEdges) {
    // Zero and negative arguments give the out-of-range value, even -3.5, where the gamma function
    // itself is finite.
    EXPECT_EQ(num_lgamma(0.0), kNumLgammaOutOfRange);
    EXPECT_EQ(num_lgamma(-3.5), kNumLgammaOutOfRange);
    EXPECT_EQ(num_lgamma(1.0), 0.0);
    // Just below 1 the true value is about 6e-17, and the routine must return exactly 0 there too.
    EXPECT_EQ(num_lgamma(std::nextafter(1.0, 0.0)), 0.0);
    EXPECT_EQ(num_lgamma(2.0), 0.0);
    // log Gamma(5/2) = log(3/2) + log Gamma(3/2), and Gamma(3/2) = sqrt(pi)/2.
    EXPECT_EQ(num_lgamma(2.5), std::log(1.5) - 0.12078223763524522);
    // The arguments lie on either side of 15 and are held to the same bound against the standard
    // library.
    EXPECT_NEAR(num_lgamma(14.999), std::lgamma(14.999), 4e-15 * std::lgamma(14.999));
    EXPECT_NEAR(num_lgamma(15.0), std::lgamma(15.0), 4e-15 * std::lgamma(15.0));
    EXPECT_EQ(num_log_beta(0.0, 1.0), kNumLogBetaOutOfRange);
    double m;
    ASSERT_EQ(log_multivariate_gamma(3.0, 2, &m), 0);
    // Gamma_2(x) = pi^(1/2) Gamma(x) Gamma(x - 1/2)
    EXPECT_NEAR(m, 0.5 * std::log(M_PI) + std::lgamma(3.0) + std::lgamma(2.5), 1e-14);
    ASSERT_EQ(log_multivariate_gamma(5.0, 4, &m), 0);
    // For dimension p the power of pi is p (p - 1) / 4, which is 3 for p = 4, and the gamma
    // arguments step down by halves from 5 to 3.5.
    EXPECT_NEAR(m, 3 * std::log(M_PI) + std::lgamma(5.0) + std::lgamma(4.5) + std::lgamma(4.0) + std::lgamma(3.5),
                1e-13);
    // Dimension 3 needs x above (3 - 1) / 2 = 1, so x = 1 is the first value refused, and the
    // result is set to missing.
    EXPECT_EQ(log_multivariate_gamma(1.0, 3, &m), 1);
    EXPECT_TRUE(num_is_missing(m));
}

TEST(SpecialFunctions, ErrorFunctionFamilyMatchesReferences) {
    for (auto &c : kErfRef)
        EXPECT_TRUE(Near(num_erf(c[0]), c[1], 4e-16)) << "erf " << c[0];
    // Far-tail erfc carries the rounding of z*z, about z^2 ulp relative.
    for (auto &c : kErfcRef)
        EXPECT_TRUE(Near(num_erfc(c[0]), c[1], 4e-16 * std::fmax(8.0, c[0] * c[0]))) << "erfc " << c[0];
    for (auto &c : kNormalCdfRef)
        EXPECT_TRUE(Near(num_normal_cdf(c[0]), c[1], 4.5e-16 * std::fmax(8.0, c[0] * c[0] / 2))) << "Phi " << c[0];
    EXPECT_EQ(num_normal_cdf(0.0), 0.5);
    // Phi(-40) is about 1e-350, below the smallest double, so the result is exactly 0.
    EXPECT_EQ(num_normal_cdf(-40.0), 0.0);
    EXPECT_EQ(num_normal_cdf(40.0), 1.0);
}

TEST(SpecialFunctions, IncompleteBetaMatchesReferences) {
    for (auto &c : kIncBetaRef) {
        double I = 7, d = 7;
        ASSERT_EQ(num_incomplete_beta(c[0], c[1], c[2], &I, &d), 0);
        // The log density sums terms of size a + b: its rounding bounds the accuracy.
        double rel = 5e-14 + 2e-16 * (c[1] + c[2]);
        // The bound widens with the parameters: a + b = 1000 gives 5e-14 + 2e-13 = 2.5e-13.
        EXPECT_TRUE(Near(I, c[3], rel)) << "I " << c[0] << " " << c[1] << " " << c[2];
        EXPECT_TRUE(Near(d, c[4], rel)) << "dens " << c[0] << " " << c[1] << " " << c[2];
    }
}

TEST(SpecialFunctions, IncompleteBetaEdges) {
    double I = 7, d = 7;
    EXPECT_EQ(num_incomplete_beta(0.5, 3e9, 2, &I, &d), 1);
    EXPECT_EQ(I, 7);
    EXPECT_EQ(d, 7);
    EXPECT_EQ(num_incomplete_beta(1.5, 2, 2, &I, &d), -1);
    EXPECT_EQ(I, -1);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(num_incomplete_beta(0.0, 1, 3, &I, &d), 0);
    EXPECT_EQ(I, 0);
    EXPECT_EQ(d, 0);
    // With equal parameters the distribution is symmetric about 0.5, so the ratio there is one
    // half for small and large a alike.
    for (double a : {0.3, 2.0, 17.0, 400.0}) {
        ASSERT_EQ(num_incomplete_beta(0.5, a, a, &I, &d), 0);
        EXPECT_NEAR(I, 0.5, 8e-16) << a;
    }
    EXPECT_EQ(num_incomplete_beta(0.9852, 20000, 300, &I, &d), 0);  // Paulson if the fraction is slow
    // The mean is 20000 / 20300 = 0.98522, next to x, so the ratio must be near one half. The
    // bound is only wide enough to catch a gross failure.
    EXPECT_NEAR(I, 0.5, 0.1);
}

TEST(SpecialFunctions, IncompleteGammaMatchesReferences) {
    for (auto &c : kGammaRef) {
        double P, Q, d;
        ASSERT_EQ(num_gamma_cdf(c[0], c[1], &P, &Q, &d), 0);
        // The allowance grows with x and the shape: 100 for both gives 5e-14 + 8e-14 = 1.3e-13.
        double rel = 5e-14 + 4e-16 * (c[0] + c[1]);
        EXPECT_TRUE(Near(P, c[2], rel)) << "P " << c[0] << " " << c[1];
        EXPECT_TRUE(Near(Q, c[3], rel)) << "Q " << c[0] << " " << c[1];
        EXPECT_TRUE(Near(d, c[4], rel)) << "dens " << c[0] << " " << c[1];
    }
}

TEST(SpecialFunctions, IncompleteGammaEdges) {
    double P, Q, d;
    // Shape 1 is the exponential distribution, whose density at 0 is 1. Shape 0 below puts all the
    // mass at 0, so P is 1 at any positive x.
    ASSERT_EQ(num_gamma_cdf(0.0, 1.0, &P, &Q, &d), 0);
    EXPECT_EQ(P, 0);
    EXPECT_EQ(Q, 1);
    EXPECT_EQ(d, 1);
    ASSERT_EQ(num_gamma_cdf(3.0, 0.0, &P, &Q, &d), 0);
    EXPECT_EQ(P, 1);
    EXPECT_EQ(Q, 0);
    EXPECT_EQ(d, 0);
    ASSERT_EQ(num_gamma_cdf(1e9 + 100, 1e9, &P, &Q, &d), 0);
    EXPECT_EQ(P + Q, 1.0);
    // The standard deviation is about 31623, so x lies 0.00316 of one above the mean and P is near
    // 0.50126. Skewness moves the normal approximation by about 4e-6, inside the 1e-5 allowed.
    EXPECT_NEAR(P, num_normal_cdf(100 / std::sqrt(1e9)), 1e-5);
    EXPECT_EQ(num_gamma_cdf(-1.0, 1.0, &P, &Q, &d), 1);
    // A refused call also marks P with -2, which no probability can equal.
    EXPECT_EQ(P, -2);
}

TEST(SpecialFunctions, NanArgumentsRaiseInvalid) {
    FakeHost host;
    host.install(false);
    double I, d, P, Q;
    // The five calls report a NaN argument in their own ways, through a return code, a NaN or the
    // missing value, so each has its own check.
    EXPECT_EQ(num_incomplete_beta(num_missing, 2, 2, &I, &d), -1);
    EXPECT_EQ(num_gamma_cdf(1.0, NAN, &P, &Q, &d), 1);
    EXPECT_TRUE(std::isnan(num_normal_cdf(num_missing)));
    EXPECT_EQ(num_f_upper_tail(NAN, 1, 1), -1);
    EXPECT_TRUE(num_is_missing(num_probit(num_missing)));
    // The list must hold exactly one code per call. A routine that raised twice, or returned its
    // error value without raising, would change the count.
    EXPECT_EQ(fake_raised_codes(), std::vector<uint32_t>(5, kNumExcInvalid));
    host.uninstall();
}

}  // namespace
