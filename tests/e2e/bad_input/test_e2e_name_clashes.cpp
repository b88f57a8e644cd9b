// A PARMS name that is also a variable of the input data set: the value and the
// derivatives of the fit must mean the same symbol on every path. The parameter wins and a
// warning names the clash. Before, the likelihood read the data column while the gradient
// treated the name as the parameter, and the module's own optimizer reported the last
// observation's value as the estimate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

namespace {

// The paste strengths of ten batches (A-J), two samples from each of three casks per batch
// (Davies and Goldsmith's Pastes data), with the cask numbered 1-3.
std::string pastes_csv() {
    static const double strength[60] = {
        62.8, 62.6, 60.1, 62.3, 62.7, 63.1, 60,   61.4, 57.5, 56.9, 61.1, 58.9, 58.7, 57.5, 63.9,
        63.1, 65.4, 63.7, 57.1, 56.4, 56.9, 58.6, 64.7, 64.5, 55.1, 55.1, 54.7, 54.2, 58.8, 57.5,
        63.4, 64.9, 59.3, 58.1, 60.5, 60,   62.5, 62.6, 61,   58.7, 56.9, 57.7, 59.2, 59.4, 65.2,
        66,   64.8, 64.1, 54.8, 54.8, 64,   64,   57.7, 56.8, 58.3, 59.3, 59.2, 59.2, 58.9, 56.6};
    std::vector<CsvLine> rows;
    for (int k = 0; k < 60; k++)
        rows.push_back({strength[k], std::string(1, char('A' + k / 6)), 1 + (k % 6) / 2});
    return write_csv("pastes.csv", {"strength", "batch", "cask"}, rows);
}

// The marginal likelihood of y = mu + u_batch + e is closed: per batch of n, the normal
// with covariance s2e I + s2u J. Its maximum for balanced batches: mu the grand mean,
// s2e the within-batch mean square, s2u = (SSB/a - s2e)/n. Values from that closed form.
constexpr double kNllAt60 = 268.1730055946999;     // mu 60, s2e 1, s2u 1
constexpr double kNllAt65 = 373.0301484518427;     // mu 65, s2e 1, s2u 1
constexpr double kMinus2LL = 302.59913073992203;
constexpr double kMean = 60.05333333333333, kS2e = 7.424933333333337, kS2u = 2.8858888888888914;

TEST(NameClashes, ParmsNameThatIsADataVariableIsTheParameterOnEveryPath) {
    const std::string data = pastes_csv();
    const std::string warning = "The parameter cask is also a variable of the input data set";
    // The name as an offset of the mean, at two starting values: the likelihood at the
    // start follows the parameter, not the data column.
    for (const char *path : {"", "znlp"}) {
        for (int start : {0, 5}) {
            const std::string what = std::string(*path ? "own optimizer" : "extension") + ", cask=" + std::to_string(start);
            QalRun r = run_qal("proc vantrel data='" + data + "' " + path + ";\n  parms b0=60 cask=" +
                                   std::to_string(start) +
                                   " s2e=1 s2u=1;\n  mu = b0 + cask + uc;\n"
                                   "  model strength ~ normal(mu, s2e);\n  random uc ~ normal(0, s2u) subject=batch;\nrun;\n",
                               "clash_offset.qal");
            EXPECT_EQ(r.status, 1) << what << "\n" << r.log;
            EXPECT_NE(r.log.find("WARNING: Line 2, column 15: " + warning), std::string::npos) << what << "\n" << r.log;
            auto start_row = table_values(r.listing, "Parameters");
            ASSERT_EQ(start_row.size(), 1u) << what << "\n" << r.listing;
            ASSERT_EQ(start_row.begin()->second.size(), 4u) << what;
            expect_rel(start_row.begin()->second[3], start ? kNllAt65 : kNllAt60, 1e-10, what + " start");
            // b0 and cask only enter as their sum; the sum is the grand mean.
            auto est = estimates(r.listing);
            expect_rel(est["b0"] + est["cask"], kMean, 1e-5, what + " b0 + cask");
            expect_rel(minus_two_ll(r.listing), kMinus2LL, 1e-9, what + " -2 log likelihood");
        }
    }
    // The name as the residual variance, which the data column (1 to 3) would replace.
    for (const char *path : {"", "znlp"}) {
        const std::string what = *path ? "own optimizer" : "extension";
        QalRun r = run_qal("proc vantrel data='" + data + "' " + path +
                               ";\n  parms b0=60 s2u=1 cask=1;\n  mu = b0 + uc;\n"
                               "  model strength ~ normal(mu, cask);\n  random uc ~ normal(0, s2u) subject=batch;\nrun;\n",
                           "clash_variance.qal");
        EXPECT_EQ(r.status, 1) << what << "\n" << r.log;
        EXPECT_NE(r.log.find(warning), std::string::npos) << what << "\n" << r.log;
        expect_close(estimates(r.listing), {{"b0", kMean}, {"cask", kS2e}, {"s2u", kS2u}}, 1e-4);
        expect_rel(minus_two_ll(r.listing), kMinus2LL, 1e-9, what + " -2 log likelihood");
    }
}

// The statements the MODEL distribution generates assign variables of their own (_ll and,
// by distribution, _resid, _var, _df, _lc, _x, _a, _b, _r, _p, _m, _n, _lambda). A variable
// of the input data set with one of those names was overwritten by them: an offset _lambda
// gave the Owls' Poisson fit -2 log likelihood 5418.1 instead of glmer's 5206.4, a
// covariate _lc moved a t fit, and _ll with normal found no quadrature rule. The step now
// refuses, naming the variable; a name the distribution does not assign stays the user's.
TEST(NameClashes, DataVariableWithAGeneratedNameIsRefused) {
    std::vector<CsvLine> rows;
    for (int i = 0; i < 12; i++) rows.push_back({1.0 + (i % 5), 0.1 * i, i % 3, 0.5});
    struct Case {
        const char *column, *model, *distribution;
    } cases[] = {
        {"_ll", "normal(mu, s2)", "normal"},         {"_resid", "normal(mu, s2)", "normal"},
        {"_var", "normal(mu, s2)", "normal"},        {"_lc", "t(mu, s2, 4)", "t"},
        {"_df", "t(mu, s2, 4)", "t"},                {"_r", "binary(0.5 + 0*mu)", "binary"},
        {"_m", "binomial(8, 0.5 + 0*mu)", "binomial"}, {"_lambda", "poisson(exp(mu))", "poisson"},
        {"_ll", "general(-mu*mu)", "general"},       {"_n", "negbin(3, 0.5 + 0*mu)", "negbin"},
        {"_x", "gamma(2 + 0*mu, s2)", "gamma"},      {"_a", "gamma(2 + 0*mu, s2)", "gamma"},
        {"_B", "gamma(2 + 0*mu, s2)", "gamma"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.column) + " with " + c.model);
        const std::string csv = write_csv("clash_generated.csv", {"y", "x", "g", c.column}, rows);
        QalRun r = run_qal("proc vantrel data='" + csv + "';\n  parms b0=1 b1=0 s2=1 s2u=1;\n  mu = b0 + b1*x + u;\n"
                           "  model y ~ " + c.model + ";\n  random u ~ normal(0, s2u) subject=g;\nrun;\n",
                           "clash_generated.qal");
        EXPECT_EQ(r.status, 3) << r.log;
        const std::string name = c.column[1] == 'B' ? "_b" : c.column;
        EXPECT_NE(r.log.find("ERROR: Line 4, column 3: The input data set has a variable " + name +
                             ", a name that the statements of the " + c.distribution + " distribution assign"),
                  std::string::npos)
            << r.log;
    }
    // _lambda is the Poisson's, not the normal's: the pastes' offset of that name is the
    // data's, and the fit is the closed form's.
    std::vector<CsvLine> pastes;
    const CsvData d = read_csv(pastes_csv());
    for (const std::vector<std::string> &row : d.rows) pastes.push_back({row[0], row[1], row[2], 0.0});
    const std::string data = write_csv("clash_offset_name.csv", {"strength", "batch", "cask", "_lambda"}, pastes);
    QalRun r = run_qal("proc vantrel data='" + data + "';\n  parms b0=60 s2e=1 s2u=1;\n  mu = b0 + _lambda + uc;\n"
                       "  model strength ~ normal(mu, s2e);\n  random uc ~ normal(0, s2u) subject=batch;\nrun;\n",
                       "clash_offset_name.qal");
    EXPECT_EQ(r.status, 0) << r.log;
    expect_close(estimates(r.listing), {{"b0", kMean}, {"s2e", kS2e}, {"s2u", kS2u}}, 1e-4);
    expect_rel(minus_two_ll(r.listing), kMinus2LL, 1e-9, "-2 log likelihood");
}

}  // namespace
