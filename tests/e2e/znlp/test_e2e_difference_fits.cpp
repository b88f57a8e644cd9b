// Fits whose derivatives are all differenced (FD=): a Newton technique's whole run within
// the default limits, and variances that start or end at 0, against lme4's and R's fits.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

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

// lme4's cbpp: herd, incidence, size and the dummies of periods 2 to 4.
constexpr int kCbpp[56][6] = {
    {1,2,14,0,0,0}, {1,3,12,1,0,0}, {1,4,9,0,1,0}, {1,0,5,0,0,1}, {2,3,22,0,0,0}, {2,1,18,1,0,0},
    {2,1,21,0,1,0}, {3,8,22,0,0,0}, {3,2,16,1,0,0}, {3,0,16,0,1,0}, {3,2,20,0,0,1}, {4,2,10,0,0,0},
    {4,0,10,1,0,0}, {4,2,9,0,1,0}, {4,0,6,0,0,1}, {5,5,18,0,0,0}, {5,0,25,1,0,0}, {5,0,24,0,1,0},
    {5,1,4,0,0,1}, {6,3,17,0,0,0}, {6,0,17,1,0,0}, {6,0,18,0,1,0}, {6,1,20,0,0,1}, {7,8,16,0,0,0},
    {7,1,10,1,0,0}, {7,3,9,0,1,0}, {7,0,5,0,0,1}, {8,12,34,0,0,0}, {9,2,9,0,0,0}, {9,0,6,1,0,0},
    {9,0,8,0,1,0}, {9,0,6,0,0,1}, {10,1,22,0,0,0}, {10,1,22,1,0,0}, {10,0,18,0,1,0}, {10,2,22,0,0,1},
    {11,0,25,0,0,0}, {11,5,27,1,0,0}, {11,3,22,0,1,0}, {11,1,22,0,0,1}, {12,2,10,0,0,0}, {12,1,8,1,0,0},
    {12,0,6,0,1,0}, {12,0,5,0,0,1}, {13,1,21,0,0,0}, {13,2,24,1,0,0}, {13,0,19,0,1,0}, {13,0,23,0,0,1},
    {14,11,19,0,0,0}, {14,0,2,1,0,0}, {14,0,3,0,1,0}, {14,0,2,0,0,1}, {15,1,19,0,0,0}, {15,1,15,1,0,0},
    {15,1,15,0,1,0}, {15,0,15,0,0,1},
};

std::string cbpp_csv() {
    std::vector<CsvLine> rows;
    for (const auto &r : kCbpp) rows.push_back({r[0], r[1], r[2], r[3], r[4], r[5]});
    return write_csv("fd_cbpp.csv", {"herd", "incidence", "size", "p2", "p3", "p4"}, rows);
}

std::string cbpp_program(const std::string &options, const char *s2u) {
    return "proc vantrel data='" + cbpp_csv() + "' qpoints=1 " + options +
           ";\n  parms b0=-1.4 b2=-0.99 b3=-1.1 b4=-1.6 s2u=" + s2u +
           ";\n  bounds s2u >= 0;\n  p = logistic(b0 + b2*p2 + b3*p3 + b4*p4 + u);\n"
           "  model incidence ~ binomial(size, p);\n  random u ~ normal(0, s2u) subject=herd;\nrun;\n";
}

// A variance that starts below SINGVAR, which the likelihood takes as zero, has no slope
// its differences can see: steps relative to it change nothing. With FD= it moves inside
// first (and says so), where both difference rules, both paths and both techniques
// reach the fit of the analytic path, glmer's Laplace fit (-2LL 184.0531, variance 0.41225;
// its Laplace form differs from ours in the fourth decimal). They ended with status 0 at
// 198.058 with the variance held at 0.
TEST(E2eDifferenceFits, AVarianceStartBelowSingvarMovesInsideWithDifferenceGradients) {
    const QalRun analytic = run_qal(cbpp_program("technique=nrridg", "1e-12"), "fd_cbpp.qal");
    ASSERT_EQ(analytic.status, 0) << analytic.log;
    const double m2ll = minus_two_ll(analytic.listing), s2u = estimates(analytic.listing).at("s2u");
    EXPECT_NEAR(m2ll, 184.0531, 1e-3);
    EXPECT_NEAR(s2u, 0.41225, 2e-3);
    for (const char *options : {"fd=central technique=nrridg", "fd=forward technique=nrridg", "fd=central",
                                "fd=central technique=nrridg znlp", "fd=forward znlp"}) {
        const QalRun r = run_qal(cbpp_program(options, "1e-12"), "fd_cbpp.qal");
        EXPECT_EQ(r.status, 0) << options << r.log;
        EXPECT_NE(r.log.find("the derivatives are differenced (FD=)"), std::string::npos) << options << r.log;
        EXPECT_NEAR(minus_two_ll(r.listing), m2ll, 1e-6) << options << r.log;
        const auto rows = estimate_rows(r.listing);
        ASSERT_TRUE(rows.count("s2u")) << options << r.listing;
        EXPECT_NEAR(rows.at("s2u").estimate, s2u, 1e-3 * s2u) << options;
        EXPECT_TRUE(std::isfinite(rows.at("s2u").std_error)) << options;
    }
}

// Binary data whose random-intercept variance is 0 (glm's fit is the optimum: -2LL
// 658.81384696, SE(x) 0.17038463). The variance has no bound and ends at about -SINGVAR,
// where nothing below it can be evaluated. FD=CENTRAL from s2u=0: the Hessian's steps of
// the variance are taken on the side that can be, and the fit ends at glm's optimum with
// glm's standard errors with the variance held at 0 (its mixed steps with the intercept,
// which failed below 0, shortened both parameters' steps to rounding, and SE(b0) and
// SE(s2u) were lost beside a false "does not depend on s2u"). FD from
// s2u=1: just above SINGVAR a forward step of a part in 1e8 of the variance changed the
// objective by less than its rounding and showed a slope of -2,866 (1.44 is the
// objective's), and the fit stopped 0.017 above the optimum.
TEST(E2eDifferenceFits, AVarianceWithoutABoundAtZeroReachesTheOptimum) {
    struct Case {
        const char *fd, *s2u;
        double estimate_tol;
    };
    for (const Case c : {Case{"central", "0", 1e-5}, Case{"forward", "1", 5e-5}}) {
        const QalRun r = run_qal(std::string("proc vantrel data='tests/e2e/znlp/zero_variance_binary.csv' qpoints=5 fd=") +
                                     c.fd + ";\n  parms b0=0 b1=0 s2u=" + c.s2u +
                                     ";\n  p = logistic(b0 + b1*x + u);\n  model y ~ binary(p);\n"
                                     "  random u ~ normal(0, s2u) subject=g;\nrun;\n",
                                 "fd_zero_variance.qal");
        EXPECT_NEAR(minus_two_ll(r.listing), 658.81384696, 1e-6) << c.fd << r.log;
        const auto rows = estimate_rows(r.listing);
        ASSERT_TRUE(rows.count("b1")) << r.listing;
        EXPECT_NEAR(rows.at("b0").estimate, -0.2758059, c.estimate_tol) << c.fd << r.listing;
        EXPECT_NEAR(rows.at("b1").estimate, 0.8632003, c.estimate_tol) << c.fd << r.listing;
        EXPECT_NEAR(rows.at("b1").std_error, 0.17038463, 1e-2 * 0.17038463) << c.fd << r.listing;
        if (std::string(c.fd) != "central") continue;
        EXPECT_EQ(r.status, 0) << r.log;
        EXPECT_NEAR(rows.at("b0").std_error, 0.09311816, 1e-3 * 0.09311816) << r.listing;
        EXPECT_NEAR(rows.at("b1").std_error, 0.17038463, 1e-3 * 0.17038463) << r.listing;
        EXPECT_NE(r.log.find("The estimate of s2u ended at 0"), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("does not depend on the parameter"), std::string::npos) << r.log;
    }
}


// sleepstudy with the reactions in units of 1e-4 (times 1e4): lme4's fit with -2LL moved by
// 360 log(1e4), means and their standard errors times 1e4, variances and theirs times 1e8.
// From three starts far from the optimum, with differenced derivatives, on both paths:
// - the residual variance at 1e-9, where an observation's log-likelihood is about -1e21 with
//   the effects at 0: a value, not the failure the built-in distributions mark (the start
//   was refused as out of the normal distribution's range);
// - the intercept's variance at 1e-6 with the covariance at 0 and central differences
//   throughout: the objective's rounding hid the covariance's curvature, the steps grown to
//   see it left the definite matrices, and the run stopped at its first Hessian;
// - the covariance at 1e-15: its second differences of values were a tenth rounding, and
//   its standard error came out 2% off at status 0;
// - the residual variance at 1e-3 by NEWRAP on forward differences: each Newton step
//   multiplied it by 1.5 while the intercept's steps, differences at the rounding of an
//   objective of 5e15, threw it to -4e9, and the run stopped without estimates;
// - the residual variance at 1e-6 by NEWRAP on central differences: the variances' step
//   scales grown for the rounding of the start's objective (5e18) were kept while it fell
//   by orders, because a scale grown later for another parameter renewed the objective
//   they were measured at; G's columns were differenced far past G, and the run stopped.
TEST(E2eDifferenceFits, FarStartsInLargeUnitsReachTheOptimumWithItsStandardErrors) {
    const std::string data = sleepstudy_csv("fd_sleep_1e4.csv", 1e4);
    const double m2ll = kSleepM2ll + 360 * std::log(1e4);
    struct Case {
        const char *options, *parms;
    };
    const Case cases[] = {
        {"fdhessian=forward", "b0=2.51e6 b1=1.05e5 g11=5.66e10 g21=1.11e9 g22=3.27e9 s2e=1e-9"},
        {"fd=central technique=newrap", "b0=2.51e6 b1=1.05e5 g11=1e-6 g21=0 g22=3.27e9 s2e=6.55e10"},
        {"fd=central", "b0=2.51e6 b1=1.05e5 g11=5.66e10 g21=1e-15 g22=3.27e9 s2e=6.55e10"},
        {"fd=forward technique=newrap", "b0=2.51e6 b1=1.05e5 g11=5.66e10 g21=1.11e9 g22=3.27e9 s2e=1e-3"},
        {"fd=central technique=newrap", "b0=2.51e6 b1=1.05e5 g11=5.66e10 g21=1.11e9 g22=3.27e9 s2e=1e-6"},
    };
    for (const Case &c : cases)
        for (const char *path : {"", " znlp"}) {
            const std::string what = std::string(c.options) + path + " from " + c.parms;
            const QalRun r = run_qal(sleep_program(data, c.options + std::string(path), c.parms), "fd_sleep_1e4.qal");
            EXPECT_EQ(r.status, 0) << what << r.log;
            EXPECT_NEAR(minus_two_ll(r.listing), m2ll, 1e-5) << what << r.log;
            const auto rows = estimate_rows(r.listing);
            for (const auto &[name, se] : kSleepSe) {
                ASSERT_TRUE(rows.count(name)) << what << r.listing;
                const double unit = name[0] == 'b' ? 1e4 : 1e8;
                EXPECT_NEAR(rows.at(name).std_error, se * unit, 1e-2 * se * unit) << name << " " << what;
            }
        }
}

// NRRIDG on differences from the residual variance at 1e-9 (-log L 4.7e13): the first step
// multiplied s2e by 1.5, as the Newton step of RSS / 2 s2e does, and the fall it gave was
// twice the model's, while the means' steps, differences at the rounding of so large an
// objective, threw b1 from 10.5 to 866 (forward) or from 54 to 21866 (central). The runs
// wandered and stopped at MAXITER, or with no step left, far from the optimum. In units
// 1e-4 from s2e=1e-3 the run leaves the edge of G only by stepping g22 from 2.5e-11 to
// thousands of times that: a ridge grown against every step past ten times a parameter's
// size held it there and it stopped without estimates.
TEST(E2eDifferenceFits, ARidgedNewtonStepOnDifferencesThrowsNoMeanFarFromAVarianceAtRounding) {
    struct Case {
        double units;
        const char *fd, *parms;
    };
    const Case cases[] = {
        {1.0, "fd=forward", "b0=251 b1=10.5 g11=566 g21=11.1 g22=32.7 s2e=1e-9"},
        {1.0, "fd=central", "b0=251 b1=10.5 g11=566 g21=11.1 g22=32.7 s2e=1e-9"},
        {1e-4, "fd=central", "b0=0.0251 b1=0.00105 g11=5.66e-06 g21=1.11e-07 g22=3.27e-07 s2e=1e-3"},
    };
    for (const Case &c : cases) {
        const std::string data = sleepstudy_csv(c.units == 1.0 ? "fd_sleep_nrridg.csv" : "fd_sleep_nrridg_1e-4.csv", c.units);
        for (const char *path : {"", " znlp"}) {
            const std::string what = std::string(c.fd) + path + " from " + c.parms;
            const QalRun r = run_qal(sleep_program(data, std::string(c.fd) + " technique=nrridg" + path, c.parms),
                                     "fd_sleep_nrridg.qal");
            EXPECT_EQ(r.status, 0) << what << r.log;
            EXPECT_NEAR(minus_two_ll(r.listing), kSleepM2ll + 360 * std::log(c.units), 1e-5) << what << r.log;
            const auto rows = estimate_rows(r.listing);
            for (const auto &[name, se] : kSleepSe) {
                ASSERT_TRUE(rows.count(name)) << what << r.listing;
                const double unit = name[0] == 'b' ? c.units : c.units * c.units;
                EXPECT_NEAR(rows.at(name).std_error, se * unit, 1e-2 * se * unit) << name << " " << what;
            }
        }
    }
}

// sleepstudy in units 1e-4 by TRUREG on forward differences from g11 at 1e-3 (177 times its
// optimum) and g21 at 0: an early Hessian of values found no difference at all in g21's column,
// and the step scale it grew for g21 by 1e4 (to 9e-3, for a covariance of 1.1e-7) was kept to
// the end, where the covariance's Hessian took g21's column at half the covariance's size:
// SE(g21) 1.7% off lme4's at status 0. The scale shrinks back where the rounding shows the
// step far longer than it needs, and the standard errors are lme4's within 2e-3.
TEST(E2eDifferenceFits, AStepScaleGrownAtAFarPointServesNoLaterDifference) {
    const std::string data = sleepstudy_csv("fd_sleep_1e-4.csv", 1e-4);
    const std::string parms = "b0=0.0251 b1=0.00105 g11=1e-3 g21=0 g22=3.27e-07 s2e=6.55e-06";
    for (const char *path : {"", " znlp"}) {
        const QalRun r = run_qal(sleep_program(data, std::string("fd=forward technique=trureg") + path, parms),
                                 "fd_sleep_1e-4.qal");
        EXPECT_EQ(r.status, 0) << path << r.log;
        EXPECT_NEAR(minus_two_ll(r.listing), kSleepM2ll + 360 * std::log(1e-4), 1e-5) << path << r.log;
        const auto rows = estimate_rows(r.listing);
        for (const auto &[name, se] : kSleepSe) {
            ASSERT_TRUE(rows.count(name)) << path << r.listing;
            const double unit = name[0] == 'b' ? 1e-4 : 1e-8;
            EXPECT_NEAR(rows.at(name).std_error, se * unit, 2e-3 * se * unit) << name << " " << path;
        }
    }
}

// Quasi-Newton fits on difference gradients from a variance or the residual far below its
// optimum run into the edge of the definite covariance matrices (a correlation of 1),
// where the objective loses digits to G's inverse and the differences see rounding for
// slopes: they met their criterion 16 to 200 short of lme4's optimum with only a Hessian
// warning, or at status 0. The points near the result show the fall: the run goes on from
// the lowest of them and reaches the optimum with its standard errors, and where its moves
// are spent the end says the result is no minimum, with a fall that lme4's optimum bounds.
TEST(E2eDifferenceFits, QuasiNewtonAtTheEdgeOfTheDefiniteMatricesReachesTheOptimumOrSaysItIsShort) {
    struct Case {
        double units;
        const char *options, *parms;
        bool reaches;
    };
    const Case cases[] = {
        {1.0, "fd=central", "b0=251 b1=10.5 g11=1e-6 g21=0 g22=32.7 s2e=655", true},
        {1.0, "fd=central", "b0=251 b1=10.5 g11=1e-9 g21=0 g22=32.7 s2e=655", true},
        {1.0, "fd=central", "b0=251 b1=10.5 g11=566 g21=11.1 g22=32.7 s2e=1e-6", true},
        {1e4, "fd=forward", "b0=2.51e+06 b1=1.05e+05 g11=5.66e+10 g21=1.11e+09 g22=3.27e+09 s2e=1e-3", false},
    };
    for (const Case &c : cases)
        for (const char *path : {"", " znlp"}) {
            const std::string what = std::string(c.options) + path + " from " + c.parms;
            const std::string data = sleepstudy_csv(c.units == 1.0 ? "edge_sleep.csv" : "edge_sleep_1e4.csv", c.units);
            const QalRun r = run_qal(sleep_program(data, c.options + std::string(path), c.parms), "edge_sleep.qal");
            const double gap = minus_two_ll(r.listing) - (kSleepM2ll + 360 * std::log(c.units));
            if (c.reaches || gap < 1e-2) {
                EXPECT_EQ(r.status, 0) << what << r.log;
                EXPECT_NEAR(gap, 0.0, 1e-5 * kSleepM2ll) << what << r.log;
                const auto rows = estimate_rows(r.listing);
                for (const auto &[name, se] : kSleepSe) {
                    ASSERT_TRUE(rows.count(name)) << what << r.listing;
                    const double unit = name[0] == 'b' ? c.units : c.units * c.units;
                    EXPECT_NEAR(rows.at(name).std_error, se * unit, 1e-2 * se * unit) << name << " " << what;
                }
                continue;
            }
            EXPECT_NE(r.status, 0) << what << r.log;
            const std::string key = "not a minimum: at a point near it -2 log likelihood is at least ";
            const size_t at = r.log.find(key);
            ASSERT_NE(at, std::string::npos) << what << " gap " << gap << r.log;
            const double fall = std::stod(r.log.substr(at + key.size()));
            EXPECT_GT(fall, 1e-2) << what;
            EXPECT_LE(fall, gap * (1 + 1e-6)) << what << " gap " << gap;
        }
}

}  // namespace
