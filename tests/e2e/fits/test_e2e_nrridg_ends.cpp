// Where NRRIDG ends on Poisson random-intercept data (150 subjects of 5 observations,
// an offset lt): at a variance whose optimum is 0 without a BOUNDS statement, where no
// ridge finds a lower point because every step it tries takes the variance below 0,
// where the model cannot be evaluated. References: R's glm and glmer (nAGQ=1) of the
// same model.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/support/e2e_kit.h"

namespace {

const std::string kPoisZero = E2E_SOURCE_DIR "/tests/e2e/fits/pois_v0.csv";

// The data's subject variance is 0: glmer's fit is singular, its fixed effects glm's
// (b0 0.3221539587, b1 0.6824933811; -2 log L 3032.78624973). NRRIDG ended with 549/4
// and no estimates on both paths.
TEST(E2eNrridgEnds, AtAZeroVarianceWithoutBoundsTheFitEndsAtTheOptimum) {
    for (const char *path : {"", " znlp"}) {
        SCOPED_TRACE(path);
        QalRun r = run_qal("proc vantrel data='" + kPoisZero + "' qpoints=1 technique=nrridg" + path +
                               ";\n  parms b0=0.32 b1=0.68 s2u=0.1;\n  model y ~ poisson(exp(lt + b0 + b1*x + u));\n"
                               "  random u ~ normal(0, s2u) subject=id;\nrun;\n",
                           "nrridg_zero.qal");
        ASSERT_EQ(r.status, 0) << r.log;
        expect_rel(minus_two_ll(r.listing), 3032.78624973L, 1e-10, "-2 log L");
        const auto est = estimates(r.listing);
        expect_close(est, {{"b0", 0.3221539587L}, {"b1", 0.6824933811L}}, 1e-7);
        EXPECT_LT(std::fabs(est.at("s2u")), 1e-9);
        // Its last iteration tried ridge after ridge, each step crossing 0 and held short of
        // it at a change of rounding: 938 evaluations for nothing, 1,085 in all.
        const auto history = table_lines(r.listing, "Iteration History");
        ASSERT_FALSE(history.empty()) << r.listing;
        EXPECT_LT(std::stod(history.back().at(1)), 400) << r.listing;
    }
}

}  // namespace
