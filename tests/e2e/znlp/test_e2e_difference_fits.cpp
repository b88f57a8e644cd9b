// Fits whose derivatives are all differenced (FD=): a Newton technique's whole run within
// the default limits, and variances that start or end at 0, against lme4's and R's fits.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/support/e2e_kit.h"
#include "tests/support/sleepstudy.h"

namespace {

// lme4's ML fit of sleepstudy with a correlated random intercept and slope: -2LL, and the
// estimates' standard errors from the observed information on these parameters.
constexpr double kSleepM2ll = 1751.9393444632;
const std::map<std::string, double> kSleepSe = {{"b0", 6.63227681416762},  {"b1", 1.50223678570572},
                                                {"g11", 265.266092044142}, {"g21", 42.8757199534232},
                                                {"g22", 13.5725763355729}, {"s2e", 77.1855402171703}};

std::string sleep_program(const std::string &data, const std::string &options, const std::string &parms) {
    return "proc vantrel data='" + data + "' " + options + ";\n  parms " + parms +
           ";\n  mean = b0 + u0 + (b1 + u1)*Days;\n  model Reaction ~ normal(mean, s2e);\n"
           "  random u0 u1 ~ normal([0,0],[g11,g21,g22]) subject=Subject;\nrun;\n";
}

// A Newton technique on difference gradients differences its Hessian from 2n gradients of
// 2n + 1 values each at every iteration: the default MAXFUNC leaves room for the 46
// iterations NRRIDG needs from this start (it stopped at the fifteenth, without estimates,
// when the default allowed a hundred calls an iteration).
TEST(E2eDifferenceFits, ANewtonTechniqueOnDifferenceGradientsEndsWithinTheDefaultLimits) {
    const QalRun r = run_qal(sleep_program(sleepstudy_csv("fd_sleepstudy.csv"), "technique=nrridg fd",
                                           "b0=250 b1=10 g11=5000 g21=0 g22=300 s2e=6000"),
                             "fd_nrridg.qal");
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_NEAR(minus_two_ll(r.listing), kSleepM2ll, 1e-5) << r.log;
    const auto rows = estimate_rows(r.listing);
    for (const auto &[name, se] : kSleepSe) {
        ASSERT_TRUE(rows.count(name)) << name << r.listing;
        EXPECT_NEAR(rows.at(name).std_error, se, 2e-3 * se) << name;
    }
}

}  // namespace
