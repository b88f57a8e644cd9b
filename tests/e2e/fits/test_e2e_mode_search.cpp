// The search for the random effects' mode from starts where the program computes the
// log-likelihood's value with less precision than its gradient: a probability next to 1,
// whose complement has lost its digits, in a logistic or negative binomial model. The
// joint density is log-concave in the effects there and the mode plain in the gradient;
// the fits from such starts reach the optimum of glmmTMB's Laplace fit (polished by
// nlminb to rel.tol 1e-15, standard errors from the Hessian of its objective, by the
// delta method on the variances).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/support/e2e_kit.h"

namespace {

struct Reference {
    const char *name;
    long double estimate, std_error;
};

void expect_fit(const QalRun &r, long double m2ll, std::initializer_list<Reference> want) {
    ASSERT_EQ(r.status, 0) << r.log;
    expect_rel(minus_two_ll(r.listing), m2ll, 1e-9, "-2 log L");
    const auto rows = estimate_rows(r.listing);
    for (const Reference &w : want) {
        const auto got = rows.find(w.name);
        ASSERT_NE(got, rows.end()) << w.name;
        expect_rel(got->second.estimate, w.estimate, 1e-5, w.name);
        expect_rel(got->second.std_error, w.std_error, 1e-5, std::string("SE ") + w.name);
    }
}

// A slope of 8 puts the clinics' probabilities within 1e-12 of 1 at the start (the
// optimum's is 0.81): the values of log(1 - p) there carry relative errors of 1e-4,
// which made the value-halving search refuse the steps to the mode (status 1012 at the
// start).
TEST(E2eModeSearch, ALogisticFitFromAFarSlopeReachesTheOptimum) {
    QalRun r = run_qal("proc vantrel data='" E2E_SOURCE_DIR "/examples/clinics.csv' qpoints=1 technique=nrridg;\n"
                       "  parms b0=0 b1=8 s2u=1;\n  p = logistic(b0 + b1*dose + u);\n  model response ~ binary(p);\n"
                       "  random u ~ normal(0, s2u) subject=clinic;\nrun;\n",
                       "mode_logistic.qal");
    expect_fit(r, 1244.4538881695L,
               {{"b0", -1.042345383L, 0.17279085L}, {"b1", 0.8148787894L, 0.088852262L}, {"s2u", 0.7550040414L, 0.20242551L}});
}

// theta = 200 beside means of 1e-3 (b1 = 3 at x = -2.4): 1 - p rounds at 1e-11 of itself,
// in the gradient's terms as well, so that no Newton step gets below EBTOL; the search
// ends where the slope along its step changes sign between neighbouring doubles.
TEST(E2eModeSearch, ANegativeBinomialFitFromAFarStartReachesTheOptimum) {
    QalRun r = run_qal("proc vantrel data='" E2E_SOURCE_DIR "/tests/e2e/fits/nb.csv' qpoints=1;\n"
                       "  parms b0=1 b1=3 theta=200 s2u=1;\n  bounds theta > 0;\n  mu = exp(b0 + b1*x + u);\n"
                       "  model y ~ negbin(theta, theta/(theta + mu));\n  random u ~ normal(0, s2u) subject=id;\nrun;\n",
                       "mode_negbin.qal");
    expect_fit(r, 2300.6892548366L,
               {{"b0", 1.07957678L, 0.064495131L},
                {"b1", 0.4618078112L, 0.045998158L},
                {"theta", 2.117482478L, 0.27429473L},
                {"s2u", 0.2203147804L, 0.057725115L}});
}

// One subject of six binary observations at the given values: the posterior of u is
// strictly log-concave with its mode at -0.3723774 (the log-likelihood in log space). The
// Laplace value there, 39.8825759129 in -log L, is what the fit statistics give, but for
// the rounding of log(1 - p) at x = 3.7 in the program's own value (p = 1 - 1.3e-12, so
// that 1 - p is off by up to 8.7e-5 of itself, and -2 log L by up to 1.7e-4).
TEST(E2eModeSearch, TheModeOfALogConcavePosteriorIsFoundWhereTheValueIsRounded) {
    const std::string csv = write_csv("mode_one_subject.csv", {"x", "y", "g"},
                                      {{0.394, 0, 1}, {-0.561, 1, 1}, {0.0085, 0, 1}, {0.869, 1, 1}, {3.7, 0, 1}, {-0.548, 1, 1}});
    QalRun r = run_qal("proc vantrel data='" + csv + "' technique=none;\n  parms b0=0 b1=7.5 s2u=1;\n"
                       "  p = logistic(b0 + b1*x + u);\n  model y ~ binary(p);\n  random u ~ normal(0, s2u) subject=g;\nrun;\n",
                       "mode_one_subject.qal");
    EXPECT_EQ(r.log.find("does not converge"), std::string::npos) << r.log;
    EXPECT_NEAR(minus_two_ll(r.listing), 2.0 * 39.8825759129, 3e-4) << r.listing;
}

}  // namespace
