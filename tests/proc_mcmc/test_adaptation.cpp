// The factor by which an adaptation window rescales a proposal, at the rates where its
// two branches meet and at the ends of the range.
#include <gtest/gtest.h>

#include <cmath>

#include "proc/mcmc/vt_mcmc.h"

namespace {

TEST(McmcAdaptation, RateFactorByWindowAcceptance) {
    struct Case {
        double rate, factor;
    } cases[] = {
        {0.0, std::sqrt(0.1)}, {0.1, std::sqrt(0.46)}, {0.25, 1.0}, {0.5, 2.0}, {1.0, std::sqrt(10.0)},
    };
    for (const Case &c : cases) EXPECT_DOUBLE_EQ(vt_mcmc_rate_factor(c.rate), c.factor) << c.rate;
}

TEST(McmcAdaptation, RateFactorIsContinuousAndIncreasing) {
    EXPECT_NEAR(vt_mcmc_rate_factor(0.25 - 1e-12), vt_mcmc_rate_factor(0.25 + 1e-12), 1e-10);
    double prev = 0.0;
    for (int k = 0; k <= 100; k++) {
        double f = vt_mcmc_rate_factor(k / 100.0);
        EXPECT_GT(f, prev) << k;
        prev = f;
    }
}

}  // namespace
