// A PARMS name that is also a variable of the input data set: the value and the
// derivatives of the fit must mean the same symbol on every path. The parameter wins and a
// warning names the clash. Before, the likelihood read the data column while the gradient
// treated the name as the parameter, and the module's own optimizer reported the last
// observation's value as the estimate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"
#include "tests/support/sleepstudy.h"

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

// A random effect named like a variable of the input data set: the effect is the name on
// every path (the passes, the mode searches, RANDOM OUT= and PREDICT), the fit is the one
// without the column, and a warning names the clash. Before, loading an observation wrote
// the column's value into the effect. References: lmer's sleepstudy fit (REML=FALSE,
// -2LL 1794.078643) and glmer's cbpp estimates with 25 adaptive points.
TEST(NameClashes, RandomEffectNamedLikeADataVariableIsTheEffectOnEveryPath) {
    const std::string warning = "WARNING: Line 5, column 10: The random effect u is also a variable of the input data set";
    std::vector<CsvLine> noisy, constant, plain;
    uint64_t seed = 5;
    for (const SleepSubject &s : kSleep)
        for (int day = 0; day < 10; ++day) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            // Noise for most paths; for HARDY's a value constant within each subject.
            noisy.push_back({s.subject, day, s.reaction[day], double(seed >> 40) / double(1 << 24) * 60 - 30});
            constant.push_back({s.subject, day, s.reaction[day], s.subject % 7 * 9.0});
            plain.push_back({s.subject, day, s.reaction[day]});
        }
    const std::string re = work_path("clash_re.csv"), pred = work_path("clash_pred.csv");
    const std::string program = "proc vantrel data='" + work_path("clash_sleep.csv") +
                                "' %s;\n  parms b0=250 b1=10 s2u=1000 s2e=900;\n  mean = b0 + b1 * Days + u;\n"
                                "  model Reaction ~ normal(mean, s2e);\n  random u ~ normal(0, s2u) subject=Subject out='" +
                                re + "';\n  predict mean out='" + pred + "';\nrun;\n";
    for (const char *options : {"", "qpoints=3", "method=firo", "method=hardy", "nthreads=2"}) {
        SCOPED_TRACE(options);
        std::string text = program;
        text.replace(text.find("%s"), 2, options);
        const bool hardy = std::string(options) == "method=hardy";
        write_csv("clash_sleep.csv", {"Subject", "Days", "Reaction", "u"}, hardy ? constant : noisy);
        QalRun clash = run_qal(text, "clash_effect.qal");
        const std::string clash_re = read_file(re);
        const std::vector<double> clash_pred = read_csv(pred).numbers("Pred");
        write_csv("clash_sleep.csv", {"Subject", "Days", "Reaction"}, plain);
        QalRun alone = run_qal(text, "clash_effect_plain.qal");
        EXPECT_EQ(clash.status, 1) << clash.log;
        EXPECT_NE(clash.log.find(warning), std::string::npos) << clash.log;
        EXPECT_EQ(alone.status, 0) << alone.log;
        EXPECT_EQ(clash.listing, alone.listing);
        EXPECT_EQ(clash_re, read_file(re));
        EXPECT_EQ(clash_pred.size(), 180u);
        EXPECT_EQ(clash_pred, read_csv(pred).numbers("Pred"));
        expect_rel(minus_two_ll(clash.listing), 1794.078643, 1e-8, "-2 log likelihood");
    }

    // A binomial model whose data have a column u.
    static const int cbpp[][4] = {
        {1, 2, 14, 1},  {1, 3, 12, 2},  {1, 4, 9, 3},   {1, 0, 5, 4},   {2, 3, 22, 1},   {2, 1, 18, 2},  {2, 1, 21, 3},
        {3, 8, 22, 1},  {3, 2, 16, 2},  {3, 0, 16, 3},  {3, 2, 20, 4},  {4, 2, 10, 1},   {4, 0, 10, 2},  {4, 2, 9, 3},
        {4, 0, 6, 4},   {5, 5, 18, 1},  {5, 0, 25, 2},  {5, 0, 24, 3},  {5, 1, 4, 4},    {6, 3, 17, 1},  {6, 0, 17, 2},
        {6, 0, 18, 3},  {6, 1, 20, 4},  {7, 8, 16, 1},  {7, 1, 10, 2},  {7, 3, 9, 3},    {7, 0, 5, 4},   {8, 12, 34, 1},
        {9, 2, 9, 1},   {9, 0, 6, 2},   {9, 0, 8, 3},   {9, 0, 6, 4},   {10, 1, 22, 1},  {10, 1, 22, 2}, {10, 0, 18, 3},
        {10, 2, 22, 4}, {11, 0, 25, 1}, {11, 5, 27, 2}, {11, 3, 22, 3}, {11, 1, 22, 4},  {12, 2, 10, 1}, {12, 1, 8, 2},
        {12, 0, 6, 3},  {12, 0, 5, 4},  {13, 1, 21, 1}, {13, 2, 24, 2}, {13, 0, 19, 3},  {13, 0, 23, 4}, {14, 11, 19, 1},
        {14, 0, 2, 2},  {14, 0, 3, 3},  {14, 0, 2, 4},  {15, 1, 19, 1}, {15, 1, 15, 2},  {15, 1, 15, 3}, {15, 0, 15, 4}};
    std::vector<CsvLine> rows, rows_plain;
    for (const auto &c : cbpp) {
        rows.push_back({c[0], c[1], c[2], c[3] == 2, c[3] == 3, c[3] == 4, c[0] % 3 - 1});
        rows_plain.push_back({c[0], c[1], c[2], c[3] == 2, c[3] == 3, c[3] == 4});
    }
    const std::string herds = "proc vantrel data='" + work_path("clash_cbpp.csv") +
                              "' qpoints=25;\n  parms b0=-1 b2=0 b3=0 b4=0 s2u=0.5;\n"
                              "  eta = b0 + b2 * p2 + b3 * p3 + b4 * p4 + u;\n  p = 1 / (1 + exp(-eta));\n"
                              "  model incidence ~ binomial(size, p);\n  random u ~ normal(0, s2u) subject=herd;\nrun;\n";
    write_csv("clash_cbpp.csv", {"herd", "incidence", "size", "p2", "p3", "p4", "u"}, rows);
    QalRun r = run_qal(herds, "clash_cbpp.qal");
    write_csv("clash_cbpp.csv", {"herd", "incidence", "size", "p2", "p3", "p4"}, rows_plain);
    QalRun alone = run_qal(herds, "clash_cbpp_plain.qal");
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_NE(r.log.find("WARNING: Line 6, column 10: The random effect u is also a variable"), std::string::npos) << r.log;
    EXPECT_EQ(r.listing, alone.listing);
    expect_close(estimates(r.listing), {{"b0", -1.399223727829}, {"b4", -1.579480950705}, {"s2u", 0.419282039703}}, 1e-4);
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

// A parameter or a random effect named like a variable the MODEL distribution's statements
// assign took the distribution's value at every run: the fit warned that the user's program
// assigned it and then failed (503/232, 503/270) or estimated nothing. The step refuses,
// naming the clash where the name stands; the Poisson's _lambda stays a name a normal model
// may give its effect.
TEST(NameClashes, ParameterOrEffectWithAGeneratedNameIsRefused) {
    const struct {
        const char *parms, *statements, *random, *said;
    } cases[] = {
        {"b0=0 b1=0 s2u=1 _lambda=1", "  lambda = exp(b0 + b1*week + u);\n  model count ~ poisson(lambda);\n",
         "u ~ normal(0, s2u)",
         "ERROR: Line 2, column 25: The parameter _lambda has a name that the statements of the poisson distribution "
         "assign"},
        {"b0=0 b1=0 s2u=1 s2e=1", "  model count ~ normal(b0 + b1*week + _LL, s2e);\n", "_LL ~ normal(0, s2u)",
         "ERROR: Line 4, column 10: The random effect _LL has a name that the statements of the normal distribution "
         "assign"},
        {"b0=0 _resid=0 s2u=1 s2e=1", "  model count ~ normal(b0 + _resid*week + u, s2e);\n", "u ~ normal(0, s2u)",
         "ERROR: Line 2, column 14: The parameter _resid has a name that the statements of the normal distribution "
         "assign"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        QalRun r = run_qal(std::string("proc vantrel data='examples/seizures.csv';\n  parms ") + c.parms + ";\n" +
                               c.statements + "  random " + c.random + " subject=patient;\nrun;\n",
                           "clash_generated_param.qal");
        EXPECT_EQ(r.status, 3) << r.log;
        EXPECT_NE(r.log.find(c.said), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("is assigned a value in the programming statements"), std::string::npos) << r.log;
    }
    QalRun r = run_qal("proc vantrel data='" + pastes_csv() + "';\n  parms b0=60 s2e=1 s2u=1;\n"
                       "  model strength ~ normal(b0 + _lambda, s2e);\n  random _lambda ~ normal(0, s2u) subject=batch;\nrun;\n",
                       "clash_effect_name.qal");
    EXPECT_EQ(r.status, 0) << r.log;
    expect_close(estimates(r.listing), {{"b0", kMean}, {"s2e", kS2e}, {"s2u", kS2u}}, 1e-4);
}

// A name that is both a parameter and a random effect: the program reads one value under
// it, so that the fit estimated neither (Oats' ub listed with an estimate and no standard
// error, Rail's and Indometh's fits failing at every starting point) without a word. It is
// an error that names it, before any data pass; where the program writes it in other
// letter case (A1 in PARMS, a1 in RANDOM) the error says that names are not case-sensitive.
TEST(NameClashes, NameThatIsBothAParameterAndARandomEffectIsRefused) {
    const std::string data = pastes_csv();
    const std::string parms_data = write_csv("clash_effect_parms.csv", {"Parameter", "Estimate"},
                                             {{"b0", 60}, {"uc", 0}, {"s2e", 1}, {"s2u", 1}});
    const struct {
        const char *what;
        std::string parms, mean, effect;
        const char *said;
    } cases[] = {
        {"listed", "parms b0=60 uc=0 s2e=1 s2u=1;", "b0 + uc", "uc",
         "ERROR: Line 4, column 10: The name uc is both a parameter and a random effect: a name is one or the other. "
         "Rename the parameter or the random effect. (503/2300)"},
        {"another case", "parms b0=60 UC=0 s2e=1 s2u=1;", "b0 + UC", "uc",
         "ERROR: Line 4, column 10: The name UC is both a parameter and a random effect: names are not "
         "case-sensitive, and the program writes this one in more than one letter case"},
        {"from a PARMS data set", "parms / data='" + parms_data + "';", "b0 + uc", "uc",
         "ERROR: Line 4, column 10: The name uc is both a parameter and a random effect"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QalRun r = run_qal("proc vantrel data='" + data + "';\n  " + c.parms + "\n  model strength ~ normal(" + c.mean +
                               ", s2e);\n  random " + c.effect + " ~ normal(0, s2u) subject=batch;\nrun;\n",
                           "clash_param_effect.qal");
        EXPECT_EQ(r.status, 3) << r.log;
        EXPECT_NE(r.log.find(c.said), std::string::npos) << r.log;
        EXPECT_EQ(r.listing.find("Parameter Estimates"), std::string::npos) << r.listing;
    }
}

}  // namespace
