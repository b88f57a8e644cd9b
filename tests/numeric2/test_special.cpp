// Special functions, incomplete ratios, tails and quantiles against 60-digit decimal
// references (reference_values.inc, made by make_fixtures.py), and their edge cases.
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/fp.h"
#include "numeric/quantile.h"
#include "numeric/special.h"
#include "tests/numeric2/raise_recorder.h"

namespace {
#include "tests/numeric2/reference_values.inc"

// Relative error against a reference, with an absolute floor for values near 0.
::testing::AssertionResult Near(double got, double want, double rel, double abs_floor = 0) {
    // A NaN in got makes err NaN, and both comparisons below are then false, so it is reported as
    // a failure. When want is 0 the relative test accepts only an exact 0, which is why some
    // callers pass a floor.
    double err = std::fabs(got - want);
    if (err <= rel * std::fabs(want) || err <= abs_floor)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << " want " << want << " rel err "
                                         << err / std::fabs(want);
}

// The logarithms pass through zero, for instance at lgamma(1) and lgamma(2), where relative error
// loses meaning; the absolute floors cover those neighbourhoods.
TEST(SpecialFunctions, LogGammaAndLogBetaMatchReferences) {
    for (auto &c : kLgammaRef)
        EXPECT_TRUE(Near(num_lgamma(c[0]), c[1], 2e-15, 2e-16)) << "lgamma " << c[0];
    for (auto &c : kLogBetaRef)
        EXPECT_TRUE(Near(num_log_beta(c[0], c[1]), c[2], 5e-15, 5e-15)) << "lbeta " << c[0] << "," << c[1];
}

// Arguments at or below zero give the marker -99 from num_lgamma and +99 from num_log_beta instead
// of an infinity or NaN.
TEST(SpecialFunctions, LogGammaEdges) {
    EXPECT_EQ(num_lgamma(0.0), -99.0);
    EXPECT_EQ(num_lgamma(-3.5), -99.0);
    EXPECT_EQ(num_lgamma(1.0), 0.0);
    EXPECT_EQ(num_lgamma(std::nextafter(1.0, 0.0)), 0.0);
    EXPECT_EQ(num_lgamma(2.0), 0.0);
    // Follows the recurrence Gamma(2.5) = 1.5 * Gamma(1.5), and the constant is the log of
    // Gamma(1.5). Equality is exact, so a change in how this range is reduced can fail here even
    // if it stays accurate.
    EXPECT_EQ(num_lgamma(2.5), std::log(1.5) - 0.12078223763524522);
    EXPECT_NEAR(num_lgamma(14.999), std::lgamma(14.999), 4e-15 * std::lgamma(14.999));
    EXPECT_NEAR(num_lgamma(15.0), std::lgamma(15.0), 4e-15 * std::lgamma(15.0));
    EXPECT_EQ(num_log_beta(0.0, 1.0), 99.0);
    double m;
    ASSERT_EQ(log_multivariate_gamma(3.0, 2, &m), 0);
    // Gamma_2(x) = pi^(1/2) Gamma(x) Gamma(x - 1/2)
    EXPECT_NEAR(m, 0.5 * std::log(M_PI) + std::lgamma(3.0) + std::lgamma(2.5), 1e-14);
    ASSERT_EQ(log_multivariate_gamma(5.0, 4, &m), 0);
    // For dimension 4 the power of pi is 4 * 3 / 4 = 3, and the gamma arguments step down by one
    // half from 5.
    EXPECT_NEAR(m, 3 * std::log(M_PI) + std::lgamma(5.0) + std::lgamma(4.5) + std::lgamma(4.0) + std::lgamma(3.5),
                1e-13);
    // Dimension 3 needs x above (3 - 1) / 2 = 1. At x = 1 the last factor would be Gamma(0), so
    // the call fails and stores the missing value.
    EXPECT_EQ(log_multivariate_gamma(1.0, 3, &m), 1);
    EXPECT_TRUE(num_is_missing(m));
}

TEST(SpecialFunctions, ErrorFunctionFamilyMatchesReferences) {
    for (auto &c : kErfRef)
        EXPECT_TRUE(Near(num_erf(c[0]), c[1], 4e-16)) << "erf " << c[0];
    // Far-tail erfc carries the rounding of z*z, about z^2 ulp relative.
    for (auto &c : kErfcRef)
        EXPECT_TRUE(Near(num_erfc(c[0]), c[1], 4e-16 * std::fmax(8.0, c[0] * c[0]))) << "erfc " << c[0];
    // The tail behaves like exp(-x * x / 2), so a rounding error in the exponent becomes a
    // relative error that grows with it. At x = -10 the allowance is 50 * 4.5e-16.
    for (auto &c : kNormalCdfRef)
        EXPECT_TRUE(Near(num_normal_cdf(c[0]), c[1], 4.5e-16 * std::fmax(8.0, c[0] * c[0] / 2))) << "Phi " << c[0];
    EXPECT_EQ(num_normal_cdf(0.0), 0.5);
    // The true value is near 1e-349, below the smallest subnormal double, so it is exactly 0.
    EXPECT_EQ(num_normal_cdf(-40.0), 0.0);
    EXPECT_EQ(num_normal_cdf(40.0), 1.0);
}

TEST(SpecialFunctions, IncompleteBetaMatchesReferences) {
    for (auto &c : kIncBetaRef) {
        double I = 7, d = 7;
        ASSERT_EQ(num_incomplete_beta(c[0], c[1], c[2], &I, &d), 0);
        // The log density sums terms of size a + b: its rounding bounds the accuracy.
        double rel = 5e-14 + 2e-16 * (c[1] + c[2]);
        EXPECT_TRUE(Near(I, c[3], rel)) << "I " << c[0] << " " << c[1] << " " << c[2];
        EXPECT_TRUE(Near(d, c[4], rel)) << "dens " << c[0] << " " << c[1] << " " << c[2];
    }
}

// The status tells the cases apart: 1 for a parameter that is too large leaves both outputs alone,
// so the 7s survive, while -1 for x outside [0, 1] writes -1 and 0.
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
    // With equal parameters the distribution is symmetric about one half, so the ratio there is
    // 0.5 whatever the parameter.
    for (double a : {0.3, 2.0, 17.0, 400.0}) {
        ASSERT_EQ(num_incomplete_beta(0.5, a, a, &I, &d), 0);
        EXPECT_NEAR(I, 0.5, 8e-16) << a;
    }
    EXPECT_EQ(num_incomplete_beta(0.9852, 20000, 300, &I, &d), 0);  // Paulson if the fraction is slow
    // The mean is 20000 / 20300 = 0.98522, close to x, so the ratio must be near one half; the
    // wide tolerance asks for no more than that.
    EXPECT_NEAR(I, 0.5, 0.1);
}

TEST(SpecialFunctions, IncompleteGammaMatchesReferences) {
    for (auto &c : kGammaRef) {
        double P, Q, d;
        ASSERT_EQ(num_gamma_cdf(c[0], c[1], &P, &Q, &d), 0);
        double rel = 5e-14 + 4e-16 * (c[0] + c[1]);
        EXPECT_TRUE(Near(P, c[2], rel)) << "P " << c[0] << " " << c[1];
        EXPECT_TRUE(Near(Q, c[3], rel)) << "Q " << c[0] << " " << c[1];
        EXPECT_TRUE(Near(d, c[4], rel)) << "dens " << c[0] << " " << c[1];
    }
}

// With shape 0 all mass sits at zero, so P is 1 at any positive x. For shape 1e9 the distribution
// is nearly normal with mean and variance 1e9, which gives the reference 100 / sqrt(1e9). A
// negative x returns 1 with -2 in P.
TEST(SpecialFunctions, IncompleteGammaEdges) {
    double P, Q, d;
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
    EXPECT_NEAR(P, num_normal_cdf(100 / std::sqrt(1e9)), 1e-5);
    EXPECT_EQ(num_gamma_cdf(-1.0, 1.0, &P, &Q, &d), 1);
    EXPECT_EQ(P, -2);
}

TEST(SpecialFunctions, NanArgumentsRaiseInvalid) {
    // Must exist before the calls: it installs the session whose raise entry records and returns,
    // and its destructor puts the old one back.
    RaiseRecorder rec;
    double I, d, P, Q;
    EXPECT_EQ(num_incomplete_beta(num_missing, 2, 2, &I, &d), -1);
    EXPECT_EQ(num_gamma_cdf(1.0, NAN, &P, &Q, &d), 1);
    EXPECT_TRUE(std::isnan(num_normal_cdf(num_missing)));
    EXPECT_EQ(num_f_upper_tail(NAN, 1, 1), -1);
    EXPECT_TRUE(num_is_missing(num_probit(num_missing)));
    // Five calls and five records: each function raises exactly once for a NaN argument.
    EXPECT_EQ(RaiseRecorder::codes(), std::vector<uint32_t>(5, kNumExcInvalid));
}

TEST(Quantiles, TailProbabilitiesMatchReferences) {
    for (auto &c : kFUpperRef)
        EXPECT_TRUE(Near(num_f_upper_tail(c[0], c[1], c[2]), c[3], 5e-14)) << c[0] << " " << c[1] << " " << c[2];
    // t two-sided p is the F(1, df) tail at t^2.
    EXPECT_TRUE(Near(num_t_two_sided_p(4.96, 10), kFUpperRef[1][3], 5e-14));
    EXPECT_EQ(num_f_upper_tail(0, 3, 4), 1.0);
    // Refused arguments yield negative numbers that no probability can equal: -1 from the F tail
    // and -2 from the t function.
    EXPECT_EQ(num_f_upper_tail(1, 0, 4), -1.0);
    EXPECT_EQ(num_t_two_sided_p(-1, 4), -2.0);
}

TEST(Quantiles, QuantilesMatchReferencesAndRoundTrip) {
    for (auto &c : kTQuantileRef) {
        double t;
        ASSERT_EQ(num_t_quantile(c[0], c[1], &t), 0) << c[0];
        EXPECT_TRUE(Near(t, c[2], 2e-6)) << "t " << c[0] << " " << c[1];
    }
    for (auto &c : kBetaQuantileRef) {
        double x;
        ASSERT_EQ(num_beta_quantile(c[0], c[1], c[2], &x), 0);
        EXPECT_TRUE(Near(x, c[3], 1e-6)) << "beta " << c[0] << " " << c[1] << " " << c[2];
        double I, d;
        // Feeding the quantile back through the forward function checks it independently of the
        // table.
        num_incomplete_beta(x, c[1], c[2], &I, &d);
        EXPECT_TRUE(Near(I, c[0], 1e-7));
    }
    for (auto &c : kChisqQuantileRef) {
        double x;
        ASSERT_EQ(num_chisq_quantile(c[0], c[1], &x), 0) << c[0] << " " << c[1];
        EXPECT_TRUE(Near(x, c[2], 1e-6)) << "chisq " << c[0] << " " << c[1];
        double P, Q, d;
        // A chi-square variable with c[1] degrees of freedom is twice a gamma variable of half
        // that shape, so both arguments are halved.
        num_gamma_cdf(x / 2, c[1] / 2, &P, &Q, &d);
        EXPECT_TRUE(Near(P, c[0], 1e-7));
    }
}

TEST(Quantiles, QuantileEdges) {
    double t = 9;
    ASSERT_EQ(num_t_quantile(0.5, 10, &t), 0);
    EXPECT_EQ(t, 0);
    ASSERT_EQ(num_t_quantile(0.5, 0.5, &t), 0);
    EXPECT_EQ(t, 0);
    // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(t));
    // The 9 here and the 5 below are markers: a refused quantile returns 1 and must leave the
    // output as it was.
    t = 9;
    EXPECT_EQ(num_t_quantile(1.0, 3, &t), 1);
    EXPECT_EQ(t, 9);
    double x;
    // Beta(1, 1) is uniform, so its quantile is the probability itself.
    ASSERT_EQ(num_beta_quantile(0.3, 1, 1, &x), 0);
    EXPECT_DOUBLE_EQ(x, 0.3);
    ASSERT_EQ(num_chisq_quantile(0.95, 1, &x), 0);
    EXPECT_NEAR(x, 3.841458820694124, 1e-6);
    x = 5;
    EXPECT_EQ(num_chisq_quantile(0.9999999999999, 1, &x), 1);
    EXPECT_EQ(num_chisq_quantile(0.5, 1e14, &x), 1);
    EXPECT_EQ(x, 5);
}

TEST(Quantiles, ProbitMatchesReferencesAndRoundTrips) {
    for (auto &c : kProbitRef) {
        double z = num_probit(c[0]);
        EXPECT_TRUE(Near(z, c[1], 2e-15, 1e-16)) << "probit " << c[0];
        if (c[0] > 1e-300 && c[0] != 0.5) {
            // In the tail a relative error in z is magnified by about z * z in the probability,
            // hence the scaling.
            EXPECT_TRUE(Near(num_normal_cdf(z), c[0], 1.5e-15 * std::fmax(8.0, z * z))) << "round trip " << c[0];
        }
    }
    EXPECT_EQ(num_probit(0.5), 0.0);
    EXPECT_NEAR(num_probit(1e-20), -9.262340089798408, 1e-9);
    // Probabilities of exactly 0 and 1 are accepted and give finite values rather than infinities;
    // only arguments beyond them are refused.
    EXPECT_EQ(num_probit(0.0), -37.64030867301702);
    EXPECT_EQ(num_probit(1.0), 7.941345326170997);
}

TEST(Quantiles, ProbitRefusesArgumentsOutsideTheUnitInterval) {
    RaiseRecorder rec;
    EXPECT_TRUE(num_is_missing(num_probit(-0.1)));
    EXPECT_TRUE(num_is_missing(num_probit(1.5)));
    EXPECT_EQ(RaiseRecorder::codes(), std::vector<uint32_t>(2, kNumExcInvalid));
}

TEST(Quantiles, NormalLogTailsAndMillsRatio) {
    for (auto &c : kNormalLogQRef) {
        double lp, lq, ld;
        ASSERT_EQ(num_normal_log_tails(c[0], &lp, &lq, &ld), 0);
        EXPECT_TRUE(Near(lq, c[1], 1e-14)) << "log Q " << c[0];
        double lp2, lq2, ld2;
        // Negating the argument swaps the two tails and keeps the density, and the match must be
        // exact, not merely close.
        num_normal_log_tails(-c[0], &lp2, &lq2, &ld2);
        EXPECT_EQ(lp2, lq);
        EXPECT_EQ(ld2, ld);
    }
    double lp, lq, ld;
    num_normal_log_tails(0, &lp, &lq, &ld);
    EXPECT_NEAR(lp, std::log(0.5), 1e-16);
    EXPECT_NEAR(lq, std::log(0.5), 1e-16);
    double r5, r4;
    EXPECT_EQ(num_mills_ratio(5.0, &r5), 0);
    EXPECT_EQ(num_mills_ratio(4.999, &r4), 0);
    // The ratio falls as its argument grows, by about 4e-5 over this step of 0.001, so the two
    // values must be ordered and close.
    EXPECT_GT(r4, r5);
    EXPECT_NEAR(r4, r5, 2e-4);
}

}  // namespace
