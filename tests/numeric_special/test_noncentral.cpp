// Noncentral chi-square and log I_nu against 60-digit references; the object's
// request protocol and quantile round trips.
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/numeric.h"

namespace {
#include "tests/numeric_special/reference_values.inc"

TEST(Bessel, LogIMatchesReferences) {
    for (auto &c : kBesselRef) {
        // Each row holds the order, x and log I. Comparing logs suits a function that grows like
        // e^x and would overflow a double for x in the hundreds.
        BesselRequest r{};
        r.order = c[0];
        r.x = c[1];
        ASSERT_EQ(num_log_bessel_i(&r), 0) << c[0] << " " << c[1];
        EXPECT_NEAR(r.log_i, c[2], 1e-12 * std::fmax(1, std::fabs(c[2]))) << c[0] << " " << c[1];
    }
    // A zeroed request means order 0 at x = 0, where I_0 is 1 and its log exactly 0.
    BesselRequest z{};
    EXPECT_EQ(num_log_bessel_i(&z), 0);
    EXPECT_EQ(z.log_i, 0.0);
    // A negative order is refused, and log_i is still written, as -kNumBig.
    BesselRequest neg{};
    neg.order = -0.5;
    neg.x = 1;
    EXPECT_EQ(num_log_bessel_i(&neg), 1);
    EXPECT_EQ(neg.log_i, -kNumBig);
}

TEST(NoncentralChiSquare, DistributionFunctionMatchesReferences) {
    for (auto &c : kNcChisqRef) {
        double P, Q;
        ASSERT_EQ(num_noncentral_chisq_cdf(c[0], c[1], c[2], &P, &Q), 0);
        EXPECT_NEAR(P, c[3], 1e-14) << c[0] << " " << c[1] << " " << c[2];
        EXPECT_NEAR(Q, c[4], 1e-14);
    }
    double P, Q, Pc, Qc, d;
    // With lambda 0 the distribution is the central chi-square, a gamma with both arguments
    // halved: x = 3 and df = 4 become 1.5 and 2. The comparison is exact, so the two routes may
    // not differ even in the last bit.
    ASSERT_EQ(num_noncentral_chisq_cdf(3.0, 4.0, 0.0, &P, &Q), 0);
    num_gamma_cdf(1.5, 2.0, &Pc, &Qc, &d);
    EXPECT_EQ(P, Pc);
    EXPECT_EQ(Q, Qc);
    ASSERT_EQ(num_noncentral_chisq_cdf(0.0, 4.0, 2.0, &P, &Q), 0);
    EXPECT_EQ(P, 0);
    EXPECT_EQ(Q, 1);
    // A negative lambda fails and marks both outputs as missing, so no earlier P or Q survives the
    // call.
    EXPECT_EQ(num_noncentral_chisq_cdf(1.0, 4.0, -1.0, &P, &Q), 1);
    EXPECT_TRUE(num_is_missing(P));
    EXPECT_TRUE(num_is_missing(Q));
}

NoncentralChiSquare nc(double x, double df, double lam, int request) {
    NoncentralChiSquare d{};
    d.request = request;
    d.x = x;
    d.df = df;
    d.lambda = lam;
    return d;
}

TEST(NoncentralChiSquare, ObjectLogTailsAndDensity) {
    for (auto &c : kNcChisqRef) {
        NoncentralChiSquare d = nc(c[0], c[1], c[2], kDistLogCdf | kDistLogDensity);
        ASSERT_EQ(num_ncchisq_eval(&d), 0);
        EXPECT_NEAR(d.log_p, std::log(c[3]), 1e-12 * std::fmax(1, -std::log(c[3])));
        EXPECT_NEAR(d.log_q, std::log(c[4]), 1e-12 * std::fmax(1, -std::log(c[4])));
        // The density is the slope of P.
        double h = 1e-5 * c[0], P1, Q1, P2, Q2;
        // The central difference divides the errors of P by 2h. At x = 10, h is 1e-4, so errors of
        // 1e-14 in the two values shift the slope by at most 1e-10, well inside the 1e-7 allowed.
        num_noncentral_chisq_cdf(c[0] + h, c[1], c[2], &P1, &Q1);
        num_noncentral_chisq_cdf(c[0] - h, c[1], c[2], &P2, &Q2);
        EXPECT_NEAR(std::exp(d.log_density), (P1 - P2) / (2 * h), 1e-7);
    }
    // An empty request is an error here, as for the gamma object.
    NoncentralChiSquare z = nc(1, 2, 1, 0);
    EXPECT_EQ(num_ncchisq_eval(&z), 1);
}

TEST(NoncentralChiSquare, IntegratedTailsAgreeWithTheSeries) {
    // lambda above 500 takes the integral of the density; check it against the series.
    NoncentralChiSquare d = nc(700, 10, 600, kDistLogCdf);
    ASSERT_EQ(num_ncchisq_eval(&d), 0);
    NoncentralChiSquare s = nc(700, 10, 600, kDistLogCdf);
    // The direct call bypasses num_ncchisq_eval, so the fields the series works from are set by
    // hand.
    s.tolerance = 1e-15;
    s.far_lower = 0;
    ASSERT_EQ(num_ncchisq_series(&s), 0);
    EXPECT_NEAR(d.log_q, s.log_q, 1e-8 * std::fabs(s.log_q));
}

TEST(NoncentralChiSquare, QuantilesRoundTrip) {
    for (double lam : {0.0, 2.0, 25.0}) {
        for (double p : {0.01, 0.5, 0.95}) {
            NoncentralChiSquare d = nc(0, 3, lam, kDistQuantileP);
            d.p = p;
            ASSERT_EQ(num_ncchisq_eval(&d), 0) << lam << " " << p;
            double P, Q;
            // The round trip goes through the plain distribution function, not the object that
            // found the quantile.
            num_noncentral_chisq_cdf(d.x, 3, lam, &P, &Q);
            EXPECT_NEAR(P, p, 1e-7) << lam << " " << p;
            NoncentralChiSquare u = nc(0, 3, lam, kDistQuantileQ);
            // The complementary tail must lead to the same x, which tests the two quantile
            // requests against each other without a reference table. The lambda 0 rows cover the
            // central case.
            u.q = 1 - p;
            ASSERT_EQ(num_ncchisq_eval(&u), 0) << lam << " " << p;
            EXPECT_NEAR(u.x, d.x, 1e-6 * d.x) << lam << " " << p;
        }
    }
    NoncentralChiSquare c = nc(0, 1, 0, kDistQuantileP);
    c.p = 0.95;
    ASSERT_EQ(num_ncchisq_eval(&c), 0);
    // With lambda 0 this must reproduce the first row of the chi-square table, which has to stay p
    // = 0.95 with 1 degree of freedom.
    EXPECT_NEAR(c.x, kChisqQuantileRef[0][2], 1e-7);
}

}  // namespace
