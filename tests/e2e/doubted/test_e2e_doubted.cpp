// Fits whose result the log itself doubts end with the warning status, the same on the
// extension's optimizer and on the module's own: the status counts what the log says,
// not which path wrote it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

namespace {

// Subjects with no variation between them (each subject's mean is exactly 10): the random
// intercept's variance has no support, and y sums two effects the data cannot tell apart.
// (Drawn without centring, these subjects' means vary enough for a variance of 0.0228,
// lmer's ML estimate, which the fit reaches.)
std::string flat_subjects() {
    std::mt19937_64 rng(20261213);
    std::normal_distribution<double> z(10.0, 1.0);
    std::vector<CsvLine> rows;
    for (int s = 1; s <= 12; ++s) {
        double y[5], mean = 0.0;
        for (double &v : y) mean += (v = z(rng)) / 5.0;
        for (double v : y) rows.push_back({s, v - mean + 10.0});
    }
    return write_csv("doubted_flat.csv", {"id", "y"}, rows);
}

struct DoubtedCase {
    const char *name;
    const char *statements;     // after PROC
    const char *warning;        // what both paths must write
    const char *also = nullptr; // and what they must write besides, if anything
};

TEST(E2eDoubted, EveryWarningRaisesTheStatusOnBothPaths) {
    const std::string data = flat_subjects();
    const DoubtedCase cases[] = {
        // The variance ends at 0, below which the model cannot be evaluated: the optimum
        // there, with a singular Hessian (the gradient's pull below 0 is no decrease to be
        // had, and only a note).
        {"variance_without_support",
         "  parms b0=10 s2u=0.5 s2e=1;\n  model y ~ normal(b0 + u, s2e);\n"
         "  random u ~ normal(0, s2u) subject=id;\n",
         "WARNING: The final Hessian matrix is singular"},
        // The warning names the parameters the Hessian's null direction moves, as the
        // Linear Dependencies table of the module's own optimizer does with PEIGVAL; it
        // named none, and the standard errors of both looked like any others. With a random
        // effect whose variance ends at 0 beside them, the variance is not among them.
        {"parameters_not_identified",
         "  parms b1=4 b2=5 s2e=1;\n  model y ~ normal(b1 + b2, s2e);\n",
         "WARNING: The final Hessian matrix is not positive definite",
         "WARNING: The parameters b1, b2 are linearly related at the estimates: "},
        {"parameters_not_identified_beside_a_variance_at_zero",
         "  parms b0=5 b00=5 s2u=0.5 s2e=1;\n  model y ~ normal(b0 + b00 + u, s2e);\n"
         "  random u ~ normal(0, s2u) subject=id;\n",
         "WARNING: The final Hessian matrix is not positive definite",
         "WARNING: The parameters b0, b00 are linearly related at the estimates: "},
    };
    for (const DoubtedCase &c : cases) {
        int status[2];
        for (int k = 0; k < 2; ++k) {
            const std::string tag = std::string(c.name) + (k ? "_own" : "_ext");
            QalRun r = run_qal("proc vantrel data='" + data + "'" + (k ? " znlp" : "") + ";\n" + c.statements +
                                   "run;\n",
                               "doubted_" + tag + ".qal");
            ASSERT_NE(r.log.find(c.warning), std::string::npos) << tag << "\n" << r.log;
            if (c.also) {
                EXPECT_NE(r.log.find(c.also), std::string::npos) << tag << "\n" << r.log;
            }
            status[k] = r.status;
            EXPECT_NE(r.status, 0) << tag << "\n" << r.log;
        }
        EXPECT_EQ(status[0], status[1]) << c.name;
    }
}

}  // namespace
