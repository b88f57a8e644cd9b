// Fits whose likelihood's supremum is a limit of the model, reached as one parameter grows
// without bound, on both optimizer paths: a negative binomial's theta on counts without
// overdispersion (the Poisson limit, against glmer's Poisson fit) and a t's degrees of
// freedom on data the normal model fits (the normal limit, examples/orange.qal's own fit).
// The end names the parameter and warns; the other estimates and their standard errors are
// the limit's. A variance started far below its optimum is no such parameter.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_kit.h"

namespace {

const char *const kPaths[] = {"", " znlp"};

std::string seizures_negbin(const std::string &options) {
    return "proc vantrel data='" E2E_SOURCE_DIR "/examples/seizures.csv' qpoints=5" + options +
           ";\n  parms b0=1 b1=0 s2u=0.5 theta=5;\n  bounds theta > 0;\n  mu = exp(b0 + b1*week + u);\n"
           "  model count ~ negbin(theta, theta/(theta + mu));\n  random u ~ normal(0, s2u) subject=patient;\nrun;\n";
}

std::string orange(const std::string &options, const std::string &parms, const std::string &model) {
    return "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv'" + options + ";\n  parms " + parms +
           ";\n  bounds nu > 2;\n  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n  model circumference ~ " +
           model + ";\n  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n";
}

bool warns_unbounded(const QalRun &r, const std::string &name) {
    return r.log.find("WARNING: The estimate of " + name + " grows without bound") != std::string::npos;
}

// The mode searches of this fit stand at their modes to within the rounding of 1 - p, p
// next to 1, where theta is 1e5 and more: they went back and forth between two points
// until their steps ran out, and the run failed with the point it tried (549/134). glmer's
// Poisson fit (nAGQ=5): b0 0.5758367424 (SE 0.10638490704), b1 0.1309415891 (SE
// 0.01182097725), the patients' variance 0.3927415214; the Poisson fit's -2LL 1599.9450608
// is the supremum, which the fit approaches from above.
TEST(E2eUnbounded, NegativeBinomialThetaToThePoissonLimit) {
    for (const char *path : kPaths) {
        const QalRun r = run_qal(seizures_negbin(path), "unbounded_negbin.qal");
        const std::string what = std::string(path) + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_TRUE(warns_unbounded(r, "theta")) << what;
        const double m2ll = minus_two_ll(r.listing);
        EXPECT_GE(m2ll, 1599.9450608 - 1e-6) << what;
        EXPECT_LE(m2ll, 1599.9450608 + 1e-4) << what;
        const auto rows = estimate_rows(r.listing);
        ASSERT_TRUE(rows.count("b0") && rows.count("b1") && rows.count("s2u")) << what;
        expect_rel(rows.at("b0").estimate, 0.5758367424L, 1e-4, what);
        expect_rel(rows.at("b1").estimate, 0.1309415891L, 1e-4, what);
        expect_rel(rows.at("s2u").estimate, 0.3927415214L, 1e-3, what);
        expect_rel(rows.at("b0").std_error, 0.10638490704L, 1e-3, what);
        expect_rel(rows.at("b1").std_error, 0.01182097725L, 1e-3, what);
    }
}

// With forward differences from a variance of 0, NRRIDG stopped at theta 4377 with status 0,
// 0.03 above the Poisson limit: theta's true gradient there (-3.4e-6) is as small as the
// rounding of its differences, whose sign said the objective rises. The end names theta as
// growing without bound, says how far -2LL still falls, and the limit it names is glmer's.
TEST(E2eUnbounded, DifferencedThetaShortOfThePoissonLimitIsNamed) {
    for (const char *path : kPaths) {
        std::string program = seizures_negbin(std::string(" fd=forward technique=nrridg") + path);
        program.replace(program.find("s2u=0.5"), 7, "s2u=0");
        const QalRun r = run_qal(program, "unbounded_negbin_fd.qal");
        const std::string what = std::string(path) + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_TRUE(warns_unbounded(r, "theta")) << what;
        const double m2ll = minus_two_ll(r.listing);
        EXPECT_GE(m2ll, 1599.9450608 - 1e-6) << what;
        const size_t at = r.log.find("toward a limit, which no finite value reaches, about ");
        ASSERT_NE(at, std::string::npos) << what;
        const double fall = std::stod(r.log.substr(at + 53));
        EXPECT_NEAR(m2ll - fall, 1599.9450608, 1e-3) << what;
        const auto rows = estimate_rows(r.listing);
        ASSERT_TRUE(rows.count("b0") && rows.count("b1")) << what;
        expect_rel(rows.at("b0").estimate, 0.5758367424L, 1e-3, what);
        expect_rel(rows.at("b1").estimate, 0.1309415891L, 1e-3, what);
    }
}

// The degrees of freedom of a t went up a share of themselves at each Newton step of the
// run's checks, to 6e8, where the Hessian could not be taken and every standard error was
// lost. examples/orange.qal's normal fit: -2LL 263.14377021, SE(b1) 15.6579432114,
// SE(b2) 35.2486969585, SE(s2e) 15.882527195.
TEST(E2eUnbounded, DegreesOfFreedomToTheNormalLimit) {
    for (const char *path : kPaths) {
        const QalRun r = run_qal(orange(path, "b1=190 b2=700 b3=350 s2u=400 s2e=60 nu=10", "t(num / den, s2e, nu)"),
                                 "unbounded_t.qal");
        const std::string what = std::string(path) + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_TRUE(warns_unbounded(r, "nu")) << what;
        EXPECT_NEAR(minus_two_ll(r.listing), 263.14377021, 1e-4) << what;
        const auto rows = estimate_rows(r.listing);
        ASSERT_TRUE(rows.count("b1") && rows.count("b2") && rows.count("s2e")) << what;
        expect_rel(rows.at("b1").std_error, 15.6579432114L, 1e-3, what);
        expect_rel(rows.at("b2").std_error, 35.2486969585L, 1e-3, what);
        expect_rel(rows.at("s2e").std_error, 15.882527195L, 1e-3, what);
    }
}

// A variance started at a hundredth of its optimum falls like 1/s2u at first, as a
// parameter without bound does, until it rises past the optimum: the fit reaches
// examples/orange.qal's optimum with no warning.
TEST(E2eUnbounded, AVarianceFarBelowItsOptimumIsNoneOfThem) {
    for (const char *path : kPaths) {
        const std::string program = "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv'" + std::string(path) +
                                    ";\n  parms b1=190 b2=700 b3=350 s2u=10 s2e=60;\n  num = b1 + u1;\n"
                                    "  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
                                    "  model circumference ~ normal(num / den, s2e);\n"
                                    "  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n";
        const QalRun r = run_qal(program, "unbounded_variance.qal");
        const std::string what = std::string(path) + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.log.find("grows without bound"), std::string::npos) << what;
        EXPECT_NEAR(minus_two_ll(r.listing), 263.14377021, 1e-5) << what;
    }
}

}  // namespace
