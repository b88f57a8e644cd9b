// Beta and gamma distribution objects: log tails against 60-digit references, the
// request protocol, and quantiles that round-trip through the log tails.
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/numeric.h"

namespace {
#include "tests/numeric_special/reference_values.inc"

// The bound is relative once |want| passes 1 and absolute below that, so a log tail close to 0 is
// not held to digits it cannot have. With rel 1e-13, want -50 allows 5e-12, while want -1e-9 still
// allows 1e-13.
void expect_log_near(double got, double want, double rel, const char *what, double x, double a) {
    EXPECT_NEAR(got, want, rel * std::fmax(1.0, std::fabs(want)) + 1e-300) << what << " x=" << x << " a=" << a;
}

// Value initialization leaves tolerance, p and q at 0, so a test that needs one of them sets it
// after this call. For a quantile request x is an output, and callers pass 0 for it.
GammaDistribution gamma_at(double x, double a, int request) {
    GammaDistribution d{};
    d.request = request;
    d.x = x;
    d.a = a;
    return d;
}

TEST(GammaObject, LogTailsMatchReferences) {
    for (auto &c : kGammaLogTailRef) {
        GammaDistribution d = gamma_at(c[0], c[1], kDistLogCdf | kDistLogDensity);
        ASSERT_EQ(num_gamma_dist_eval(&d), 0) << c[0] << " " << c[1];
        expect_log_near(d.log_p, c[2], 1e-13, "log P", c[0], c[1]);
        expect_log_near(d.log_q, c[3], 1e-13, "log Q", c[0], c[1]);
        // Evaluation must leave both request bits as the caller set them.
        EXPECT_EQ(d.request, kDistLogCdf | kDistLogDensity);
    }
    // This table stores the plain density in column 4, so the reference is logged here, unlike the
    // log tail table above.
    for (auto &c : kGammaRef) {
        GammaDistribution d = gamma_at(c[0], c[1], kDistLogDensity);
        ASSERT_EQ(num_gamma_dist_eval(&d), 0);
        expect_log_near(d.log_density, std::log(c[4]), 1e-13, "log density", c[0], c[1]);
    }
}

TEST(GammaObject, TheUpperTailIntegralAgreesWithTheFractions) {
    for (auto &c : kGammaLogTailRef) {
        if (c[0] < 1)
            continue;
        GammaDistribution d = gamma_at(c[0], c[1], kDistLogCdf);
        // The integral is called directly instead of through num_gamma_dist_eval, and gamma_at
        // left the tolerance at 0, so it is set by hand. The check at 1e-9 is looser than this
        // 1e-12.
        d.tolerance = 1e-12;
        ASSERT_EQ(num_gamma_log_integral(&d), 0) << c[0] << " " << c[1];
        expect_log_near(d.log_q, c[3], 1e-9, "integral log Q", c[0], c[1]);
    }
}

TEST(GammaObject, RequestProtocolEdges) {
    // Here x and a are valid, so the two refusals come from the request alone: 0 asks for nothing
    // and 16 is not accepted. The beta object differs, since there 0 means both log tails.
    GammaDistribution d = gamma_at(1.0, 2.0, 0);
    EXPECT_EQ(num_gamma_dist_eval(&d), 1);
    d.request = 16;
    EXPECT_EQ(num_gamma_dist_eval(&d), 1);
    // At x = 0 all the mass lies above. P is 0 and its log is reported as -kNumBig, not as an
    // infinity, and log Q is exactly 0.
    d = gamma_at(0.0, 2.5, kDistLogCdf);
    ASSERT_EQ(num_gamma_dist_eval(&d), 0);
    EXPECT_EQ(d.log_p, -kNumBig);
    EXPECT_EQ(d.log_q, 0.0);
    double v;
    // The density at 0 is 1 for shape 1, so its log is 0. For shape 2 it is 0, and the call
    // succeeds with the missing value as its log. Only the negative x is an error.
    EXPECT_EQ(num_gamma_log_density(0.0, 1.0, &v), 0);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(num_gamma_log_density(0.0, 2.0, &v), 0);
    EXPECT_TRUE(num_is_missing(v));
    EXPECT_EQ(num_gamma_log_density(-1.0, 2.0, &v), 1);
}

TEST(GammaObject, QuantilesRoundTrip) {
    for (double a : {0.3, 1.0, 4.5, 200.0}) {
        for (double p : {1e-12, 0.01, 0.5, 0.99}) {
            GammaDistribution d = gamma_at(0, a, kDistQuantileP);
            d.p = p;
            if (a < 1 && p < 1e-10) {
                // The quantile (about 1e-40) lies beyond 50 bracket expansions from 1:
                // an honest failure, not a wrong value.
                EXPECT_EQ(num_gamma_dist_eval(&d), 1);
                EXPECT_TRUE(num_is_missing(d.x));
                continue;
            }
            ASSERT_EQ(num_gamma_dist_eval(&d), 0) << a << " " << p;
            // A fresh object evaluates the log tail at the quantile found, so nothing left in d
            // can affect the check.
            GammaDistribution e = gamma_at(d.x, a, kDistLogCdf);
            ASSERT_EQ(num_gamma_dist_eval(&e), 0);
            // The allowance grows with |log p|: p = 1e-12 has log -27.6 and gets 2.8e-6, while p =
            // 0.5 gets 1e-7.
            EXPECT_NEAR(e.log_p, std::log(p), 1e-7 * std::fmax(1, -std::log(p))) << a << " " << p;
        }
        // A tail of 1e-30 can only be requested through q, because 1 - 1e-30 rounds to 1 in a
        // double, and p = 1 is refused below.
        for (double q : {1e-30, 0.05, 0.5}) {
            GammaDistribution d = gamma_at(0, a, kDistQuantileQ);
            d.q = q;
            ASSERT_EQ(num_gamma_dist_eval(&d), 0) << a << " " << q;
            GammaDistribution e = gamma_at(d.x, a, kDistLogCdf);
            ASSERT_EQ(num_gamma_dist_eval(&e), 0);
            EXPECT_NEAR(e.log_q, std::log(q), 1e-7 * std::fmax(1, -std::log(q))) << a << " " << q;
        }
    }
    // Chi-square 0.95 with 1 df through the object: x / 2 with shape 1/2.
    GammaDistribution d = gamma_at(0, 0.5, kDistQuantileP);
    d.p = 0.95;
    ASSERT_EQ(num_gamma_dist_eval(&d), 0);
    // This relies on the first row of kChisqQuantileRef being p = 0.95 with 1 degree of freedom,
    // so reordering that table breaks the check.
    EXPECT_NEAR(2 * d.x, kChisqQuantileRef[0][2], 1e-7);
    d = gamma_at(0, 2.0, kDistQuantileP);
    // The quantile at p = 1 is infinite, so the call fails and marks x as missing.
    d.p = 1.0;
    EXPECT_EQ(num_gamma_dist_eval(&d), 1);
    EXPECT_TRUE(num_is_missing(d.x));
}

BetaDistribution beta_at(double x, double a, double b, int request) {
    BetaDistribution d{};
    d.request = request;
    d.x = x;
    d.a = a;
    d.b = b;
    return d;
}

TEST(BetaObject, LogTailsMatchReferences) {
    for (auto &c : kBetaLogTailRef) {
        BetaDistribution d = beta_at(c[0], c[1], c[2], 0);  // 0 means log P and log Q
        ASSERT_EQ(num_beta_dist_eval(&d), 0);
        expect_log_near(d.log_p, c[3], 1e-13, "log P", c[0], c[1]);
        expect_log_near(d.log_q, c[4], 1e-13, "log Q", c[0], c[1]);
    }
    for (auto &c : kIncBetaRef) {
        BetaDistribution d = beta_at(c[0], c[1], c[2], kDistLogDensity);
        ASSERT_EQ(num_beta_dist_eval(&d), 0);
        expect_log_near(d.log_density, std::log(c[4]), 1e-12, "log density", c[0], c[1]);
    }
}

TEST(BetaObject, DensityAtTheEndsAndQuantileEnds) {
    // Beta(1, 3) has density 3 (1 - x)^2, which is 3 at x = 0. Beta(2, 3) has 12 x (1 - x)^2,
    // which is 0 there, so its log is missing although the call succeeds.
    BetaDistribution d = beta_at(0.0, 1.0, 3.0, kDistLogDensity);
    ASSERT_EQ(num_beta_dist_eval(&d), 0);
    EXPECT_EQ(d.log_density, std::log(3.0));
    d = beta_at(0.0, 2.0, 3.0, kDistLogDensity);
    ASSERT_EQ(num_beta_dist_eval(&d), 0);
    EXPECT_TRUE(num_is_missing(d.log_density));
    // Starting x at 0.5 shows that the quantile call really writes the end point, 0 for p = 0 and
    // 1 for q = 0 below.
    d = beta_at(0.5, 2.0, 3.0, kDistQuantileP);
    d.p = 0;
    ASSERT_EQ(num_beta_dist_eval(&d), 0);
    EXPECT_EQ(d.x, 0.0);
    d = beta_at(0.5, 2.0, 3.0, kDistQuantileQ);
    d.q = 0;
    ASSERT_EQ(num_beta_dist_eval(&d), 0);
    EXPECT_EQ(d.x, 1.0);
    d = beta_at(0.5, 0.0, 3.0, kDistLogCdf);
    EXPECT_EQ(num_beta_dist_eval(&d), 1);
}

TEST(BetaObject, QuantilesMatchReferencesAndRoundTrip) {
    for (auto &c : kBetaQuantileRef) {
        BetaDistribution d = beta_at(0, c[1], c[2], kDistQuantileP);
        d.p = c[0];
        ASSERT_EQ(num_beta_dist_eval(&d), 0);
        EXPECT_NEAR(d.x, c[3], 1e-6 * c[3]) << c[0] << " " << c[1] << " " << c[2];
        BetaDistribution u = beta_at(0, c[1], c[2], kDistQuantileQ);
        // The same point is requested from the other side, so both quantile requests must land on
        // one reference x.
        u.q = 1 - c[0];
        ASSERT_EQ(num_beta_dist_eval(&u), 0);
        EXPECT_NEAR(u.x, c[3], 1e-6 * c[3]) << "from q " << c[0];
    }
    // For Beta(3, 4) the upper tail near 1 is about 15 (1 - x)^4, so q = 1e-25 puts x about 2.9e-7
    // below 1. Doubles still resolve that distance well enough for the 1e-4 allowed on log q.
    BetaDistribution d = beta_at(0, 3, 4, kDistQuantileQ);
    d.q = 1e-25;
    ASSERT_EQ(num_beta_dist_eval(&d), 0);
    BetaDistribution e = beta_at(d.x, 3, 4, kDistLogCdf);
    ASSERT_EQ(num_beta_dist_eval(&e), 0);
    EXPECT_NEAR(e.log_q, std::log(1e-25), 1e-4);
}

}  // namespace
