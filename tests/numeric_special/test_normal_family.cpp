// Normal mixture, inverse Gaussian and normal interval against 60-digit references;
// the mixture leaves the caller's arrays alone and finds quantiles in any component order.
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/numeric.h"

namespace {
#include "tests/numeric_special/reference_values.inc"

struct Mix {
    double w[3] = {2, 1, 1};
    double mu[3] = {3, -1, 0};
    double sd[3] = {1, 0.5, 2};
    NormalMixture m{};
    Mix() {
        m.count = 3;
        m.weights = w;
        m.means = mu;
        m.sds = sd;
    }
};

TEST(NormalMixture, LogProbabilitiesMatchReferences) {
    Mix a;
    for (auto &c : kMixtureRef) {
        a.m.mode = 0;
        a.m.x = c[0];
        ASSERT_EQ(num_normal_mixture_eval(&a.m), 0);
        EXPECT_NEAR(a.m.log_p, c[1], 1e-13 * std::fmax(1, std::fabs(c[1]))) << c[0];
        EXPECT_NEAR(a.m.log_q, c[2], 1e-13 * std::fmax(1, std::fabs(c[2]))) << c[0];
    }
    // The caller's arrays are read, never rewritten.
    EXPECT_EQ(a.w[0], 2);
    EXPECT_EQ(a.mu[0], 3);
    EXPECT_EQ(a.mu[1], -1);
}

TEST(NormalMixture, QuantileAfterALogCdfCallWithUnsortedComponents) {
    Mix a;
    a.m.mode = 0;
    a.m.x = 0.5;
    ASSERT_EQ(num_normal_mixture_eval(&a.m), 0);
    double lp_at = a.m.log_p;
    for (auto &c : kMixtureRef) {
        Mix b;
        b.m.mode = 0;
        b.m.x = 1;
        ASSERT_EQ(num_normal_mixture_eval(&b.m), 0);  // prepared by a log-CDF request
        b.m.mode = 2;
        b.m.p = std::exp(c[1]);
        ASSERT_EQ(num_normal_mixture_eval(&b.m), 0) << c[0];
        EXPECT_NEAR(b.m.x, c[0], 1e-5 * std::fmax(1, std::fabs(c[0]))) << c[0];
        b.m.mode = 4;
        b.m.q = std::exp(c[2]);
        ASSERT_EQ(num_normal_mixture_eval(&b.m), 0) << c[0];
        EXPECT_NEAR(b.m.x, c[0], 1e-5 * std::fmax(1, std::fabs(c[0]))) << "from q " << c[0];
    }
    a.m.mode = 2;
    a.m.p = std::exp(lp_at);
    ASSERT_EQ(num_normal_mixture_eval(&a.m), 0);
    EXPECT_NEAR(a.m.x, 0.5, 1e-6);
}

TEST(NormalMixture, PreparationErrorsAndOneComponent) {
    double w[2] = {1, -1}, mu[2] = {0, 1}, sd[2] = {1, 1};
    NormalMixture m{};
    m.count = 2;
    m.weights = w;
    m.means = mu;
    m.sds = sd;
    EXPECT_EQ(num_normal_mixture_eval(&m), 3);   // n + k: weight 1 is negative
    w[1] = 0;
    w[0] = 0;
    EXPECT_EQ(num_normal_mixture_eval(&m), 20);  // 10 n: the weights sum to 0
    w[0] = 1;
    sd[1] = -1;
    EXPECT_EQ(num_normal_mixture_eval(&m), 5);   // 2 n + k: standard deviation 1 is negative
    double w1 = 1, m1 = 2, s1 = 3;
    NormalMixture one{};
    one.count = 1;
    one.weights = &w1;
    one.means = &m1;
    one.sds = &s1;
    one.x = 0.5;
    ASSERT_EQ(num_normal_mixture_eval(&one), 0);
    EXPECT_NEAR(one.log_p, std::log(num_normal_cdf(-0.5)), 1e-15);
    // N(2, 9) at 0.5: z = -1/2, log phi(z) - log 3 with log sqrt(2 pi) = 0.9189385332046728.
    EXPECT_NEAR(one.log_density, -0.125 - 0.9189385332046728 - std::log(3.0), 1e-15);
}

TEST(NormalFamily, InverseGaussianAndNormalInterval) {
    for (auto &c : kInvGaussRef)
        EXPECT_NEAR(num_inverse_gaussian_cdf(c[0], c[1]), c[2], 2e-14 * std::fmax(1e-300, c[2]) + 1e-16)
            << c[0] << " " << c[1];
    EXPECT_EQ(num_inverse_gaussian_cdf(0.0, 2.0), 0.0);
    EXPECT_EQ(num_normal_interval(0.7, 0.7, 0.0), 0.0);
    // Narrow interval: the Taylor series about l against the difference of two tails.
    double l = 1.3, c = 5e-5;
    double want = num_normal_cdf(-l) - num_normal_cdf(-(l + c));
    EXPECT_NEAR(num_normal_interval(l + c, l, c), want, 1e-16);  // a wrong c^2 term shows at 1e-14
    EXPECT_NEAR(num_normal_interval(2.0, -1.0, 3.0), num_normal_cdf(2.0) - num_normal_cdf(-1.0), 1e-16);
    // Phi(-8) - Phi(-9) from the published normal tail values.
    EXPECT_NEAR(num_normal_interval(9.0, 8.0, 1.0), 6.22096057427178e-16 - 1.1285884059538324e-19, 1e-28);
}

}  // namespace
