// Fits whose result the log itself doubts end with the warning status, the same on the
// extension's optimizer and on the module's own: the status counts what the log says,
// not which path wrote it.
#include <gtest/gtest.h>

#include <cmath>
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

// The variance ends at 0, below which the model cannot be evaluated: the optimum there,
// where the others' standard errors are those with it held at 0, as a bound would hold
// it: those of the mean and the variance of a normal sample of 60, sqrt(s2e / 60) and
// s2e sqrt(2 / 60). It is not doubted: the gradient's pull below 0 is no decrease to be
// had, and the log says how the errors were formed. (It ended with the warning of a
// singular Hessian, whose pivot across the boundary took the errors from.)
TEST(E2eDoubted, AVarianceWithoutSupportIsHeldAtZeroForTheStandardErrors) {
    const std::string data = flat_subjects();
    for (const char *path : {"", " znlp"}) {
        const QalRun r = run_qal("proc vantrel data='" + data + "'" + path +
                                     ";\n  parms b0=10 s2u=0.5 s2e=1;\n  model y ~ normal(b0 + u, s2e);\n"
                                     "  random u ~ normal(0, s2u) subject=id;\nrun;\n",
                                 "doubted_variance_at_zero.qal");
        EXPECT_EQ(r.status, 0) << path << "\n" << r.log;
        EXPECT_NE(r.log.find("The estimate of s2u ended at 0"), std::string::npos) << path << "\n" << r.log;
        const auto rows = estimate_rows(r.listing);
        ASSERT_TRUE(rows.count("s2e") && rows.count("b0") && rows.count("s2u")) << r.listing;
        const double s2e = rows.at("s2e").estimate;
        EXPECT_NEAR(rows.at("b0").std_error, std::sqrt(s2e / 60.0), 1e-5 * std::sqrt(s2e / 60.0)) << path;
        EXPECT_NEAR(rows.at("s2e").std_error, s2e * std::sqrt(2.0 / 60.0), 1e-4 * s2e) << path;
        EXPECT_TRUE(std::isnan(rows.at("s2u").std_error)) << path << r.listing;
    }
}

// The orange trees' logistic curve with its asymptote and its scale each written as a sum
// of parameters, those of `fixed` fixed at 0: every sum of two or three is one linear
// dependency at the estimates.
std::string summed_orange(const std::string &options, const std::vector<std::string> &sum1,
                          const std::vector<std::string> &fixed) {
    const std::vector<std::pair<std::string, std::string>> starts = {
        {"b1", "90"}, {"b4", "100"}, {"b6", "10"}, {"b2", "700"}, {"b3", "300"}, {"b5", "50"}};
    auto is_fixed = [&](const std::string &p) {
        for (const std::string &f : fixed)
            if (f == p) return true;
        return false;
    };
    auto term = [&](const std::string &p) { return is_fixed(p) ? std::string("0") : p; };
    std::string parms, asymptote;
    for (const auto &[p, v] : starts) {
        bool used = p != "b6";
        for (const std::string &q : sum1) used = used || q == p;
        if (used && !is_fixed(p)) parms += p + "=" + v + " ";
    }
    for (const std::string &q : sum1) asymptote += term(q) + " + ";
    return "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' " + options + ";\n  parms " + parms +
           "s2u=400 s2e=60;\n  num = " + asymptote + "u1;\n  model circumference ~ normal(num/(1 + exp(-(age - " +
           term("b2") + ")/(" + term("b3") + " + " + term("b5") + "))), s2e);\n" +
           "  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n";
}

// The warnings of linearly related parameters in a log, in order: the names each lists,
// and the parameter it says to remove (empty where it says "one of them").
std::vector<std::pair<std::string, std::string>> related_warnings(const std::string &log) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string head = "WARNING: The parameters ";
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        const size_t end = line.find(" are linearly related at the estimates");
        if (end == std::string::npos) continue;
        std::string removed;
        const size_t r = line.find(". Remove ");
        if (r != std::string::npos && line.compare(r + 9, 12, "one of them,") != 0)
            removed = line.substr(r + 9, line.find(',', r) - r - 9);
        out.emplace_back(line.substr(head.size(), end - head.size()), removed);
    }
    return out;
}

// Two sums of two are two dependencies, each named with its own parameters: one warning
// named all four as one direction that moves them together, and its advice to remove one
// of them mended neither. A sum of three is two directions in itself. The parameters the
// warnings say to remove, removed, leave a fit without such a warning, on both paths.
TEST(E2eDoubted, EachLinearDependencyIsNamedWithItsOwnParameters) {
    struct Case {
        const char *what;
        std::vector<std::string> sum;
        std::vector<std::string> named;   // the names of each warning, in order
    } cases[] = {
        {"two sums", {"b1", "b4"}, {"b1, b4", "b3, b5"}},
        {"a sum of three and one of two", {"b1", "b4", "b6"}, {"b1, b4", "b1, b6", "b3, b5"}},
    };
    for (const Case &c : cases) {
        for (const char *path : {"", "znlp"}) {
            const std::string what = std::string(c.what) + " " + path;
            const QalRun r = run_qal(summed_orange(path, c.sum, {}), "doubted_sums.qal");
            EXPECT_EQ(r.status, 1) << what << "\n" << r.log;
            const auto warnings = related_warnings(r.log);
            ASSERT_EQ(warnings.size(), c.named.size()) << what << "\n" << r.log;
            const std::string directions = "in one of " + std::to_string(c.named.size()) + " directions";
            std::vector<std::string> removed;
            for (size_t i = 0; i < warnings.size(); ++i) {
                EXPECT_EQ(warnings[i].first, c.named[i]) << what << "\n" << r.log;
                EXPECT_NE(r.log.find(directions), std::string::npos) << what << "\n" << r.log;
                ASSERT_FALSE(warnings[i].second.empty()) << what << "\n" << r.log;
                EXPECT_NE(warnings[i].first.find(warnings[i].second), std::string::npos) << what;
                removed.push_back(warnings[i].second);
            }
            const QalRun mended = run_qal(summed_orange(path, c.sum, removed), "doubted_sums_mended.qal");
            EXPECT_EQ(mended.status, 0) << what << "\n" << mended.log;
            EXPECT_TRUE(related_warnings(mended.log).empty()) << what << "\n" << mended.log;
        }
    }
    // One dependency keeps the advice to remove either.
    const QalRun one = run_qal(summed_orange("", {"b1", "b4"}, {"b5"}), "doubted_sums_one.qal");
    const auto warnings = related_warnings(one.log);
    ASSERT_EQ(warnings.size(), 1u) << one.log;
    EXPECT_EQ(warnings[0].first, "b1, b4");
    EXPECT_EQ(warnings[0].second, "");
}

}  // namespace
