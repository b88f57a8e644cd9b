// Tail probabilities and quantiles (F and t tails, t, beta and chi-square quantiles, the
// probit, the normal log tails and the Mills ratio) against 60-digit decimal references
// (reference_values.inc), round trips through the distribution functions, and edges.
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/numeric.h"
#include "tests/support/fake_host.h"
#include "tests/numeric_special/reference_check.h"

namespace {
#include "tests/numeric_special/reference_values.inc"

TEST(Quantiles, TailProbabilitiesMatchReferences) {
    for (auto &c : kFUpperRef)
        EXPECT_TRUE(Near(num_f_upper_tail(c[0], c[1], c[2]), c[3], 5e-14)) << c[0] << " " << c[1] << " " << c[2];
    // t two-sided p is the F(1, df) tail at t^2.
    EXPECT_TRUE(Near(num_t_two_sided_p(4.96, 10), kFUpperRef[1][3], 5e-14));
    // A statistic of 0 leaves the whole distribution above it. Refusals are told by the returned
    // value, -1 from the F tail and -2 from the t probability, neither of which can be a
    // probability.
    EXPECT_EQ(num_f_upper_tail(0, 3, 4), 1.0);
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
        // Feeding the quantile back must return the probability to 1e-7, a check that does not
        // depend on the reference x.
        num_incomplete_beta(x, c[1], c[2], &I, &d);
        EXPECT_TRUE(Near(I, c[0], 1e-7));
    }
    for (auto &c : kChisqQuantileRef) {
        double x;
        ASSERT_EQ(num_chisq_quantile(c[0], c[1], &x), 0) << c[0] << " " << c[1];
        EXPECT_TRUE(Near(x, c[2], 1e-6)) << "chisq " << c[0] << " " << c[1];
        double P, Q, d;
        // A chi-square with k degrees of freedom is a gamma in x / 2 with shape k / 2, hence both
        // halvings.
        num_gamma_cdf(x / 2, c[1] / 2, &P, &Q, &d);
        EXPECT_TRUE(Near(P, c[0], 1e-7));
    }
}

TEST(Quantiles, QuantileEdges) {
    // The 9 is a marker: the median must overwrite it with 0, while the refusal at p = 1 below
    // must leave it in place.
    double t = 9;
    ASSERT_EQ(num_t_quantile(0.5, 10, &t), 0);
    EXPECT_EQ(t, 0);
    // For df 0.5 the median comes back as negative zero. EXPECT_EQ treats it as equal to 0, so the
    // sign needs its own check.
    ASSERT_EQ(num_t_quantile(0.5, 0.5, &t), 0);
    EXPECT_EQ(t, 0);
    EXPECT_TRUE(std::signbit(t));
    t = 9;
    EXPECT_EQ(num_t_quantile(1.0, 3, &t), 1);
    EXPECT_EQ(t, 9);
    double x;
    // Beta(1, 1) is the uniform distribution, whose quantile is p itself.
    ASSERT_EQ(num_beta_quantile(0.3, 1, 1, &x), 0);
    EXPECT_DOUBLE_EQ(x, 0.3);
    ASSERT_EQ(num_chisq_quantile(0.95, 1, &x), 0);
    EXPECT_NEAR(x, 3.841458820694124, 1e-6);  // the square of the normal quantile 1.959963984540054
    // Both refusals, a p too close to 1 and a very large df, must leave x at 5.
    x = 5;
    EXPECT_EQ(num_chisq_quantile(0.9999999999999, 1, &x), 1);
    EXPECT_EQ(num_chisq_quantile(0.5, 1e14, &x), 1);
    EXPECT_EQ(x, 5);
}

TEST(Quantiles, ProbitMatchesReferencesAndRoundTrips) {
    for (auto &c : kProbitRef) {
        double z = num_probit(c[0]);
        // The absolute floor matters at p = 0.5, where the reference is 0 and a relative bound
        // would allow nothing.
        EXPECT_TRUE(Near(z, c[1], 2e-15, 1e-16)) << "probit " << c[0];
        if (c[0] > 1e-300 && c[0] != 0.5) {
            // In the tail a relative error in z grows by about z^2 in the probability, so z = -10
            // is allowed 1.5e-13. Below |z| of about 2.8 the factor stays at 8.
            EXPECT_TRUE(Near(num_normal_cdf(z), c[0], 1.5e-15 * std::fmax(8.0, z * z))) << "round trip " << c[0];
        }
    }
    EXPECT_EQ(num_probit(0.5), 0.0);
    EXPECT_NEAR(num_probit(1e-20), -9.262340089798408, 1e-9);  // published normal quantile at 1e-20
    // The ends are the values the routine is defined to give (numeric/quantile.h).
    EXPECT_EQ(num_probit(0.0), -37.64030867301702);
    EXPECT_EQ(num_probit(1.0), 7.941345326170997);
}

TEST(Quantiles, ProbitRefusesArgumentsOutsideTheUnitInterval) {
    // The host records the codes raised, one for each refused call. The checks are all EXPECT,
    // which do not end the test, so the host is uninstalled even when one fails.
    FakeHost host;
    host.install(false);
    EXPECT_TRUE(num_is_missing(num_probit(-0.1)));
    EXPECT_TRUE(num_is_missing(num_probit(1.5)));
    EXPECT_EQ(fake_raised_codes(), std::vector<uint32_t>(2, kNumExcInvalid));
    host.uninstall();
}

TEST(Quantiles, NormalLogTailsAndMillsRatio) {
    for (auto &c : kNormalLogQRef) {
        double lp, lq, ld;
        ASSERT_EQ(num_normal_log_tails(c[0], &lp, &lq, &ld), 0);
        EXPECT_TRUE(Near(lq, c[1], 1e-14)) << "log Q " << c[0];
        // By symmetry the lower tail at -x is the upper tail at x, and the densities match.
        // Equality is exact, so both signs must give identical bits.
        double lp2, lq2, ld2;
        num_normal_log_tails(-c[0], &lp2, &lq2, &ld2);
        EXPECT_EQ(lp2, lq);
        EXPECT_EQ(ld2, ld);
    }
    double lp, lq, ld;
    num_normal_log_tails(0, &lp, &lq, &ld);
    EXPECT_NEAR(lp, std::log(0.5), 1e-16);
    EXPECT_NEAR(lq, std::log(0.5), 1e-16);
    double r5, r4;
    // The two arguments sit on either side of 5. The ratio falls by about 3.6e-5 between them, so
    // a jump where they meet would break the order or the 2e-4 bound.
    EXPECT_EQ(num_mills_ratio(5.0, &r5), 0);
    EXPECT_EQ(num_mills_ratio(4.999, &r4), 0);
    EXPECT_GT(r4, r5);
    EXPECT_NEAR(r4, r5, 2e-4);
}

}  // namespace
