// The end of a fit on both optimizer paths: a criterion met where a limit leaves no room
// for the Newton check's move stands, a criterion the statement gives ends the run where
// it holds (the end's judgement saying how far short it is), a move is a row of the
// Iteration History of its own, PEIGVAL tables a singular Hessian's eigenvalues, and a
// criterion met at the starts beside a variance that fell to its floor is no end; a saddle
// far past the variances' optimum is left along its direction without positive curvature.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/dyestuff.h"
#include "tests/support/e2e_kit.h"
#include "tests/support/lme4_batches.h"
#include "tests/support/orthodont.h"
#include "tests/support/sleepstudy.h"

namespace {

// examples/orange.qal with options on the PROC statement, and more parameters.
std::string orange_with(const std::string &options, const std::string &more_parms = "") {
    return "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' " + options +
           ";\n  parms b1=190 b2=700 b3=350 s2u=400 s2e=60" + more_parms +
           ";\n  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
           "  model circumference ~ normal(num / den, s2e);\n  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n";
}

// Orange's -2LL at its optimum (adaptive quadrature of the per-tree integrals, exact here).
constexpr double kOrangeOptimum = 263.14377020;

const char *const kPaths[] = {"", "znlp "};

// A one-way normal fit of batches of j values each (y row by batch) with the given options
// and starts; *optimum receives the closed form's -2LL at the ML fit.
QalRun one_way_fit(const double *y, int batches, int j, const std::string &name, const std::string &options,
                   const std::string &parms, double *optimum) {
    std::vector<CsvLine> rows;
    for (int b = 0; b < batches; ++b)
        for (int k = 0; k < j; ++k) rows.push_back({b + 1, y[b * j + k]});
    const std::string data = write_csv(name + ".csv", {"g", "y"}, rows);
    *optimum = one_way_ml_deviance(y, batches, j);
    return run_qal("proc vantrel data='" + data + "' " + options + ";\n  parms " + parms +
                       ";\n  model y ~ normal(mu + u, s2e);\n  random u ~ normal(0, s2u) subject=g;\nrun;\n",
                   name + ".qal");
}

// Each of these meets ABSGCONV on its last allowed iteration, close to the optimum: the
// run ends with the criterion met, its fit statistics and standard errors, not as stopped
// at the limit. Where no move is left, the end says whether it stopped short by more than
// the Newton check allows: NRRIDG at MAXITER=5 has s2u 1.4e-3 of its standard error from
// the optimum (1000.60 for 1001.49, SE 649) and SE(s2u) 1.7e-3 small, 1.9e-6 short in
// -2LL, and warns; TRUREG at MAXITER=7 is within 2e-4 of a standard error, and does not.
TEST(E2eFitEnd, ACriterionMetAtALimitStands) {
    const struct {
        const char *options;
        int status;
    } cases[] = {{"technique=nrridg maxiter=5", 1},
                 {"technique=trureg maxiter=7", 0},
                 {"znlp technique=nrridg maxiter=5", 1},
                 {"znlp technique=trureg maxiter=7", 0}};
    for (const auto &c : cases) {
        const QalRun r = run_qal(orange_with(c.options), "fit_end_limits.qal");
        const std::string what = std::string(c.options) + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.log.find("puts the optimum at least") != std::string::npos, c.status != 0) << what;
        EXPECT_NE(r.log.find("convergence criterion satisfied"), std::string::npos) << what;
        EXPECT_EQ(r.log.find("stopped at MAXITER"), std::string::npos) << what;
        // The limit left the check no iteration for its move: more room is what takes the fit
        // further, not tighter criteria or the technique it already uses.
        EXPECT_EQ(r.log.find("a larger MAXITER= or MAXFUNC= takes it further") != std::string::npos, c.status != 0)
            << what;
        EXPECT_EQ(r.log.find("TECHNIQUE=NRRIDG"), std::string::npos) << what;
        EXPECT_NEAR(minus_two_ll(r.listing), kOrangeOptimum, 1e-5) << what;
        const auto rows = estimate_rows(r.listing);
        ASSERT_TRUE(rows.count("b2")) << what;
        EXPECT_NEAR(rows.at("b2").std_error, 35.248646, 1e-3 * 35.248646) << what;
    }
}

// A call is an evaluation of the objective the run makes, on both optimizer paths: the
// differences of the Hessians the techniques and the Newton check take count, and so does
// the check's look at the point the technique left. Orange by QUANEW meets GCONV at its
// 29th call, and with the check's Hessian and the run's last evaluation it makes 42: both
// paths count them alike, in the totals and in the Iteration History, whose last row is
// the iteration's (29 calls, before the check). A MAXFUNC= that leaves no room for the
// check's Hessian leaves the criterion to stand at 30 calls; NEWRAP's first Hessian takes
// more than seven calls, on both paths.
TEST(E2eFitEnd, OneMeaningOfACallOnBothPaths) {
    auto calls = [](const QalRun &r) {
        const std::string words = "Function Calls";
        const size_t at = r.listing.find(words);
        return at == std::string::npos ? -1 : std::stoi(r.listing.substr(at + words.size()));
    };
    std::vector<std::vector<std::vector<std::string>>> histories;
    for (const char *path : kPaths) {
        const QalRun r = run_qal(orange_with(std::string(path) + "phistory"), "fit_end_calls.qal");
        EXPECT_EQ(calls(r), 42) << path << r.listing;
        histories.push_back(table_lines(run_qal(orange_with(path), "fit_end_calls.qal").listing, "Iteration History"));
        ASSERT_FALSE(histories.back().empty()) << path;
        EXPECT_EQ(histories.back().back()[1], "29") << path;
        const QalRun limited = run_qal(orange_with(std::string(path) + "phistory maxfunc=41"), "fit_end_calls.qal");
        EXPECT_EQ(limited.status, 0) << path << limited.log;
        EXPECT_EQ(calls(limited), 30) << path << limited.listing;
        EXPECT_NE(limited.log.find("GCONV convergence criterion satisfied"), std::string::npos) << path << limited.log;
        const QalRun newton = run_qal(orange_with(std::string(path) + "technique=newrap maxfunc=7"), "fit_end_calls.qal");
        EXPECT_EQ(newton.status, 1) << path << newton.log;
        EXPECT_NE(newton.log.find("MAXFUNC=7"), std::string::npos) << path << newton.log;
    }
    EXPECT_EQ(histories[0], histories[1]);
}

// GCONV=0.01 and FCONV=1E-3 given in the statement end the run after a few iterations,
// 1.4 short of the optimum in -2LL: the criterion met is the reason, and the end's
// judgement warns how much lower the optimum is.
TEST(E2eFitEnd, ACriterionTheStatementGivesEndsTheRunWhereItHolds) {
    for (const char *path : kPaths)
        for (const char *option : {"gconv=0.01", "fconv=1e-3"}) {
            const QalRun r = run_qal(orange_with(std::string(path) + option), "fit_end_criteria.qal");
            const std::string what = std::string(path) + option + "\n" + r.log;
            const std::string name = std::string(option).substr(0, 5);
            EXPECT_NE(r.log.find(name == "gconv" ? "GCONV convergence" : "FCONV convergence"), std::string::npos) << what;
            EXPECT_NE(r.log.find("lower in -2 log likelihood"), std::string::npos) << what;
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_GT(minus_two_ll(r.listing), kOrangeOptimum + 1.0) << what;
        }
}

// NRRIDG meets ABSGCONV at iteration 5, where the Hessian still promises a decrease: the
// check's move is iteration 6, a row of its own. Every row comes from one point: its Diff
// is the change from the row before it, and row 5 is the point the technique left.
TEST(E2eFitEnd, AMoveIsARowOfItsOwnOnBothPaths) {
    for (const char *path : kPaths) {
        const QalRun r = run_qal(orange_with(std::string(path) + "technique=nrridg"), "fit_end_rows.qal");
        const std::string what = std::string(path) + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, 0) << what;
        const auto lines = table_lines(r.listing, "Iteration History");
        ASSERT_GE(lines.size(), 7u) << what;
        double previous = NAN;
        for (const auto &line : lines) {
            ASSERT_GE(line.size(), 5u) << what;
            const double f = std::atof(line[2].c_str()), diff = std::atof(line[3].c_str());
            if (!std::isnan(previous)) {
                EXPECT_NEAR(diff, previous - f, 1e-8) << line[0] << what;
            }
            previous = f;
        }
        EXPECT_NEAR(std::atof(lines[4][2].c_str()), 131.57188604, 1e-8) << what;
        EXPECT_NEAR(std::atof(lines[5][3].c_str()), 9.444e-7, 1e-9) << what;
        EXPECT_LT(std::atof(lines[5][4].c_str()), 1e-8) << what;
    }
}

// An unused parameter makes the Hessian singular: with PEIGVAL both paths table its
// eigenvalues, the zero one marked, before the note on the Moore-Penrose inverse.
TEST(E2eFitEnd, PeigvalTablesTheEigenvaluesOnBothPaths) {
    for (const char *path : kPaths) {
        const QalRun r = run_qal(orange_with(std::string(path) + "peigval", " zz=1"), "fit_end_peigval.qal");
        const std::string what = std::string(path) + "\n" + r.log + r.listing;
        const size_t table = r.listing.find("Eigenvalues");
        const size_t note = r.listing.find("the Moore-Penrose inverse");
        ASSERT_NE(table, std::string::npos) << what;
        ASSERT_NE(note, std::string::npos) << what;
        EXPECT_LT(table, note) << what;
        const auto values = table_values(r.listing, "Eigenvalues");
        for (const char *number : {"1", "2", "3", "4", "5", "6"}) EXPECT_TRUE(values.count(number)) << number << what;
        EXPECT_FALSE(values.count("7")) << what;
    }
}

// nlme's Orthodont with age in days from starts ten times off lme4's ML estimates: the
// slope's variance falls towards its floor at once, where quasi-Newton curvature met FCONV
// with the other parameters at their starts, 153 short in -2LL, the covariance at the edge
// of the definite matrices. The fit goes on to lme4's optimum, -2LL 439.2116013, on both
// paths, from the starts written to a few digits and in full.
TEST(E2eFitEnd, ACriterionMetAtTheStartsBesideAVarianceAtItsFloorIsNoEnd) {
    for (const char *path : kPaths)
        for (const char *starts : {"b1=0.0016427 s2u=40 c12=0 s2v=3.748e-6",
                                   "b1=0.0016427104722792608 s2u=40 c12=0 s2v=3.7479134662999336e-06"}) {
            const std::string program = "proc vantrel data='" + orthodont_csv("fit_end_orthodont.csv") + "' " +
                                        path + "qpoints=1;\n  parms b0=17 " + starts +
                                        " s2e=20;\n  t = age * 365.25;\n"
                                        "  model distance ~ normal(b0 + u0 + (b1 + u1) * t, s2e);\n"
                                        "  random u0 u1 ~ normal([0, 0], [s2u, c12, s2v]) subject=Subject;\nrun;\n";
            const QalRun r = run_qal(program, "fit_end_orthodont.qal");
            const std::string what = std::string(path) + " " + starts + "\n" + r.log + r.listing;
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_NEAR(minus_two_ll(r.listing), 439.2116013, 1e-6) << what;
        }
}

// Where a criterion the program gives ends a fit far from the optimum, the Hessian's
// figure of how far it is is a lower bound: sleepstudy from starts ten times lme4's ML
// estimates with ABSFCONV=1e-3 ends about 224 above its optimum (-2LL 1751.9393445), and
// the warning says that the optimum is at least some way lower, never more than it is:
// by the fall along the Newton step, or along a direction without positive curvature
// where the Hessian there has one.
TEST(E2eFitEnd, HowFarTheOptimumIsIsALowerBound) {
    for (const char *path : kPaths) {
        const std::string program = "proc vantrel data='" + sleepstudy_csv("fit_end_sleep.csv") + "' " + path +
                                    "absfconv=1e-3;\n  parms b0=2514.05 b1=104.67 s2u=5655.15 c12=110.55 "
                                    "s2v=326.82 s2e=6549.41;\n  model Reaction ~ normal(b0 + u + (b1 + v) * Days, s2e);\n"
                                    "  random u v ~ normal([0, 0], [s2u, c12, s2v]) subject=Subject;\nrun;\n";
        const QalRun r = run_qal(program, "fit_end_sleep.qal");
        const std::string what = std::string(path) + "\n" + r.log;
        EXPECT_EQ(r.status, 1) << what;
        const double gap = minus_two_ll(r.listing) - 1751.9393445;
        ASSERT_GT(gap, 100.0) << what;
        double figure = 0.0;
        bool said = false;
        for (const std::string words : {"puts the optimum at least ", "no positive curvature -2 log likelihood still falls by "}) {
            const size_t at = r.log.find(words);
            if (at == std::string::npos) continue;
            figure = std::stod(r.log.substr(at + words.size()));
            said = true;
        }
        ASSERT_TRUE(said) << what;
        EXPECT_GT(figure, 0.0) << what;
        EXPECT_LE(figure, gap) << what;
    }
}

// The figure of a shortfall is a lower bound only where the run evaluated a point that
// low; the local model's promise is an estimate, and far from the optimum it can be off
// by orders of magnitude. Rail pulled to a batch variance of 1e-10 times the residual's,
// in units 1e-4, by the default technique from the variances' starts rounded to three
// digits: it ends 3.7 above the closed form, where the Hessian promises 3.3e8; that is
// the model's estimate, and no figure above the gap is a bound.
TEST(E2eFitEnd, OnlyAFallTheRunEvaluatedIsALowerBound) {
    const double y[6][3] = {{0.0066224121327123769, 0.0064224121327123773, 0.0065224121327123775},
                            {0.0057277884764918227, 0.006827788476491823, 0.0063277884764918226},
                            {0.0061687610337913456, 0.0074687610337913456, 0.0068687610337913457},
                            {0.0065511073667987915, 0.0073511073667987918, 0.0069511073667987916},
                            {0.0063815840151803371, 0.0065815840151803376, 0.0064815840151803373},
                            {0.006548346975025327, 0.0070483469750253266, 0.0068483469750253269}};
    for (const char *path : kPaths) {
        double optimum = 0.0;
        const QalRun r = one_way_fit(&y[0][0], 6, 3, "rail_pulled", path, "mu=0.0665 s2u=1.62e-16 s2e=1.62e-06",
                                     &optimum);
        const std::string what = std::string(path) + "\n" + r.log;
        const double gap = minus_two_ll(r.listing) - optimum;
        ASSERT_GT(gap, 1.0) << what << r.listing;
        EXPECT_EQ(r.status, 1) << what;
        const std::string bound = "puts the optimum at least ", estimate = "puts the optimum about ";
        const size_t at = r.log.find(bound), about = r.log.find(estimate);
        EXPECT_TRUE(at != std::string::npos || about != std::string::npos) << what;
        if (at != std::string::npos) {
            EXPECT_LE(std::stod(r.log.substr(at + bound.size())), gap) << what;
        }
        if (about != std::string::npos) {
            EXPECT_NE(r.log.find("local model's estimate", about), std::string::npos) << what;
        }
    }
}

// Dyestuff in units 1e-8 with its between-batch variance 1e-14 of the residual, whose
// residual variance (2.45e-13) lies below SINGVAR: from the residual variance at 10 times
// it, DBLDOG held it at SINGVAR, where the objective is concave in it and in the batches'
// variance beside it (at 1.02, far past its optimum), and ended 195 short with only a
// note that what the Hessian promised was immaterial, every trial along the direction
// without positive curvature taking the residual variance below SINGVAR. The end says the
// result is not a minimum, by a fall it evaluated, which the closed form bounds. NRRIDG
// on the extension's path from about where DBLDOG ended (the batches' variance at 1.02,
// the residual variance just above SINGVAR) ends so too: the warning's advice names other
// starts, and NRRIDG only to the other technique.
TEST(E2eFitEnd, AVarianceHeldAtSingvarIsNoMinimum) {
    const double y[6][5] = {
        {1.5560058704753379e-05, 1.4510058704753381e-05, 1.4510058704753381e-05, 1.531005870475338e-05, 1.5910058704753381e-05},
        {1.5397554251005482e-05, 1.5547554251005482e-05, 1.4897554251005482e-05, 1.559755425100548e-05, 1.4947554251005481e-05},
        {1.5771460323400073e-05, 1.5321460323400072e-05, 1.5871460323400072e-05, 1.4921460323400073e-05, 1.5421460323400071e-05},
        {1.4594299190676655e-05, 1.4544299190676655e-05, 1.6094299190676654e-05, 1.4794299190676655e-05, 1.5594299190676655e-05},
        {1.5595366395794664e-05, 1.5945366395794663e-05, 1.4795366395794663e-05, 1.5995366395794664e-05, 1.5895366395794665e-05},
        {1.548126113436975e-05, 1.4831261134369749e-05, 1.4781261134369749e-05, 1.508126113436975e-05, 1.473126113436975e-05}};
    const struct {
        const char *technique, *parms;
        bool both_paths;
    } fits[] = {
        {"technique=dbldog ", "mu=0.00015275000000000003 s2u=2.483965218359922e-26 s2e=2.4512499999999989e-12", true},
        {"technique=nrridg ", "mu=0.000153 s2u=1.02 s2e=1.2e-12", false}};
    for (const auto &fit : fits)
        for (const char *path : kPaths) {
            if (!fit.both_paths && std::string(path) != kPaths[0]) continue;
            double optimum = 0.0;
            const QalRun r = one_way_fit(&y[0][0], 6, 5, "dye_small", std::string(fit.technique) + path, fit.parms, &optimum);
            const std::string what = std::string(fit.technique) + path + "\n" + r.log;
            const bool by_nrridg = std::string(fit.technique) == "technique=nrridg ";
            EXPECT_EQ(r.log.find("Other starting values, or TECHNIQUE=NRRIDG, take") == std::string::npos, by_nrridg)
                << what;
            EXPECT_EQ(r.log.find("Other starting values take") != std::string::npos, by_nrridg) << what;
            const double gap = minus_two_ll(r.listing) - optimum;
            ASSERT_GT(gap, 1.0) << what << r.listing;
            EXPECT_EQ(r.status, 1) << what;
            const std::string falls = "no positive curvature -2 log likelihood still falls by ";
            const size_t at = r.log.find(falls);
            ASSERT_NE(at, std::string::npos) << what;
            const double fall = std::stod(r.log.substr(at + falls.size()));
            EXPECT_GT(fall, 1.0) << what;
            EXPECT_LE(fall, gap) << what;
        }
}

// A variance without bounds whose ML estimate is 0, in units 1e-4 (15 subjects of 6, the
// residual variance 1.05e-8), ends at lm's ML fit: -2LL -1397.68803952, b0 1.812915593e-4,
// b1 5.489598553e-5, s2e 1.054362767e-8. With SINGVAR=1e-20 QUANEW stopped 4.3 short, the
// Newton check's step with the variance held at 0 moving it by 1e-17 (its rounding) past
// the band where it counts as 0, so that no trial could be evaluated; DBLDOG reached the
// optimum with the variance at -1.1e-12 and the warning put it 0.0063 lower, the promise
// of a step that takes the variance below the band, which no point can show.
TEST(E2eFitEnd, AZeroVarianceInSmallUnitsEndsAtItsOptimum) {
    const double x[] = {
    3.1971, 1.1161, 3.6824, 0.4347, 2.1096, 2.5268, 0.1327, 2.7247, 1.1022, 0.0325, 4.0291, 0.7774, 4.7861, 0.4836,
    4.2375, 3.6487, 2.6811, 2.7602, 4.147, 2.8868, 3.5229, 1.4469, 0.399, 1.3899, 3.1784, 1.0475, 1.3349, 3.0457,
    0.8557, 1.8973, 4.9476, 3.4231, 4.2143, 0.1605, 1.5773, 4.7145, 4.3818, 1.9782, 4.5727, 1.2331, 2.8068, 4.4891,
    1.997, 2.5476, 0.4545, 3.1372, 3.9604, 1.9081, 4.9806, 4.3039, 0.0574, 2.6849, 1.3341, 2.1738, 2.2686, 1.3169,
    2.5029, 4.3526, 1.4922, 0.7642, 3.8126, 2.6518, 0.0029, 4.6455, 4.3936, 0.2896, 4.39, 2.43, 0.3461, 0.642,
    2.3764, 4.3622, 2.1157, 3.6497, 1.0058, 3.2494, 2.1905, 1.1235, 1.6904, 1.1011, 0.355, 4.5271, 4.2982, 3.3449,
    1.0712, 2.8552, 2.3634, 0.952, 0.4847, 2.3351};
    const double y[] = {
    0.0004390710000000001, 0.000268355, 0.000290313, 3.2668000000000006e-05, 0.000374498, 0.00033941300000000005,
    0.00025240900000000004, 0.000473693, 0.00010092300000000001, 0.000104769, 0.00037226, 0.00015246700000000002,
    0.00041646500000000003, 0.000261929, 0.000267635, 0.000272388, 0.00043020600000000003, 0.00032161300000000005,
    0.000261087, 0.000209525, 0.000445104, 0.00029277000000000003, 0.00022492800000000003, 0.00031537000000000004,
    0.000295406, 0.00032457300000000004, 0.000399963, 0.000296271, 0.00023497300000000003, 0.00023564200000000002,
    0.000366046, 0.000272837, 0.00042244400000000006, 0.000136856, 0.000271205, 0.0005041430000000001,
    0.00036138800000000003, 0.00043299700000000007, 0.000352794, 0.000281714, 0.000329742, 0.000556582, 0.000366249,
    0.000667563, 0.000268826, 0.00037092200000000004, 0.000366036, 0.00031242700000000005, 0.00018727000000000001,
    0.00036677, 0.00017519100000000002, 0.000185482, 0.000235931, 0.000271029, 0.00050916, 0.0002074, 0.000420846,
    0.0006166100000000001, 0.000186565, 0.000133199, 0.00022225600000000002, 0.00029005700000000003, 0.000191232,
    0.000449994, 0.000461764, 0.000139793, 0.00045949200000000004, 0.000307651, 0.000228646, 6.2081e-05, 0.000244151,
    0.00039394800000000003, 0.000335382, 0.000503412, 0.000126846, 0.000664686, 0.000259046, 0.00025057700000000004,
    0.00022305100000000004, 0.00021695400000000002, 0.00016875100000000002, 0.000373448, 0.00048145300000000007,
    0.000398997, 0.00041135000000000005, 0.000515759, 0.00035734300000000004, 7.0351e-05, 0.00012896200000000002,
    0.00036082100000000005};
    std::vector<CsvLine> rows;
    for (int i = 0; i < 90; ++i) rows.push_back({i / 6 + 1, x[i], y[i]});
    const std::string data = write_csv("zero_variance_small.csv", {"g", "x", "y"}, rows);
    for (const char *options : {"singvar=1e-20", "technique=dbldog"})
        for (const char *path : kPaths) {
            const QalRun r = run_qal("proc vantrel data='" + data + "' " + options + " " + path +
                                         ";\n  parms b0=0 b1=0 s2u=1e-08 s2e=1e-08;\n"
                                         "  model y ~ normal(b0 + b1*x + u, s2e);\n"
                                         "  random u ~ normal(0, s2u) subject=g;\nrun;\n",
                                     "zero_variance_small.qal");
            const std::string what = std::string(options) + " " + path + "\n" + r.log + r.listing;
            EXPECT_EQ(r.log.find("lower in -2 log likelihood"), std::string::npos) << what;
            EXPECT_NEAR(minus_two_ll(r.listing), -1397.68803952, 1e-6) << what;
            const auto est = estimate_rows(r.listing);
            ASSERT_TRUE(est.count("b0") && est.count("b1") && est.count("s2e")) << what;
            EXPECT_NEAR(est.at("b0").estimate, 1.812915593e-4, 1e-4 * 1.812915593e-4) << what;
            EXPECT_NEAR(est.at("b1").estimate, 5.489598553e-5, 1e-4 * 5.489598553e-5) << what;
            EXPECT_NEAR(est.at("s2e").estimate, 1.054362767e-8, 1e-4 * 1.054362767e-8) << what;
        }
}

// Dyestuff in units c from starts ten times its ML estimates: far past the variances'
// optimum -log L is concave in them, and in large units their gradients are so small that
// the first line search meets GCONV with b0 at the mean. The Newton step on b0 promises
// nothing there; the check moves along the direction without positive curvature, and the
// fit ends at the closed form: -2LL 327.3270599 + 60 log c, s2u = 1388.3333 c^2 and
// s2e = 2451.25 c^2 with SE(s2u) = sqrt(2 lam^2 / 6 + 2 s2e^2 / 24) / 5 (lam = s2e + 5 s2u)
// and SE(s2e) = sqrt(2 s2e^2 / 24).
TEST(E2eFitEnd, ASaddleFarPastTheVariancesIsLeftInAnyUnits) {
    const double s2u = 8330.0 / 6.0, s2e = 2451.25, lam = s2e + 5.0 * s2u;
    const double se_u = std::sqrt(2.0 * lam * lam / 6.0 + 2.0 * s2e * s2e / 24.0) / 5.0,
                 se_e = std::sqrt(2.0 * s2e * s2e / 24.0);
    for (const double c : {1.0, 1e4, 1e6})
        for (const char *path : kPaths) {
            const std::string start = "b0=" + std::to_string(15275.0 * c) + " s2u=" + std::to_string(10.0 * s2u * c * c) +
                                      " s2e=" + std::to_string(10.0 * s2e * c * c);
            const std::string program = "proc vantrel data='" + dyestuff_csv(c) + "' " + path + ";\n  parms " + start +
                                        ";\n  model Yield ~ normal(b0 + u, s2e);\n"
                                        "  random u ~ normal(0, s2u) subject=Batch;\nrun;\n";
            const QalRun r = run_qal(program, "fit_end_saddle.qal");
            const std::string what = std::string(path) + start + "\n" + r.log;
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_NEAR(minus_two_ll(r.listing), 327.3270599 + 60.0 * std::log(c), 1e-6) << what;
            auto rows = estimate_rows(r.listing);
            EXPECT_NEAR(rows["s2u"].estimate / (c * c), s2u, 1e-4 * s2u) << what;
            EXPECT_NEAR(rows["s2u"].std_error / (c * c), se_u, 1e-4 * se_u) << what;
            EXPECT_NEAR(rows["s2e"].std_error / (c * c), se_e, 1e-4 * se_e) << what;
        }
}

// Dyestuff2, whose ML batch variance is 0, in units 1e4 and 1e8 from that variance at a
// thousandth of the residual's, the others at their ML values: the variance's slope there
// (5e-9 in units 1e4) passes every criterion, and the fit stayed at its start, 0.0143 above
// the optimum in -2LL, at status 0. It ends at the closed form with the variance at 0:
// s2e = (SSW + SSB) / 30 and SE(mu) = sqrt(s2e / 30).
TEST(E2eFitEnd, AVarianceAboveItsOptimumAtZeroGoesThereInLargeUnits) {
    double s2e = 0.0, mean = 0.0;
    for (const auto &batch : kDyestuff2)
        for (const double v : batch) mean += v / 30.0;
    for (const auto &batch : kDyestuff2)
        for (const double v : batch) s2e += (v - mean) * (v - mean) / 30.0;
    for (const double c : {1e4, 1e8})
        for (const char *technique : {"", "technique=trureg "})
            for (const char *path : kPaths) {
                double y[6][5];
                for (int b = 0; b < 6; ++b)
                    for (int j = 0; j < 5; ++j) y[b][j] = kDyestuff2[b][j] * c;
                char parms[160];
                std::snprintf(parms, sizeof parms, "mu=%.17g s2u=%.17g s2e=%.17g", mean * c, 1e-3 * s2e * c * c,
                              s2e * c * c);
                double optimum = 0.0;
                const QalRun r =
                    one_way_fit(&y[0][0], 6, 5, "dyestuff2_large", std::string(technique) + path, parms, &optimum);
                const std::string what = std::to_string(c) + " " + technique + path + "\n" + r.log + r.listing;
                EXPECT_EQ(r.status, 0) << what;
                EXPECT_NEAR(minus_two_ll(r.listing), optimum, 1e-6) << what;
                auto rows = estimate_rows(r.listing);
                EXPECT_LE(std::fabs(rows["s2u"].estimate), 1e-6 * s2e * c * c) << what;
                EXPECT_NEAR(rows["s2e"].estimate / (c * c), s2e, 1e-6 * s2e) << what;
                EXPECT_NEAR(rows["mu"].std_error / c, std::sqrt(s2e / 30.0), 1e-4 * std::sqrt(s2e / 30.0)) << what;
            }
}

// Rail pulled to a batch variance of 1e-10 and 1e-6 times the residual's, in units 1e-8
// with SINGVAR=1e-40: DBLDOG spent the Newton check's moves, each cut short by the variance
// near 0, and TRUREG met GCONV one iteration before MAXITER, where no move fits; both ended
// at status 0 with the batch variance 1.3e-3 and 1.8e-3 of its standard error from the
// closed form, the shortfall in -2LL (2.5e-6 and 4.4e-6) below the end's share of |f|. At
// status 0 every estimate is within a thousandth of its standard error of the closed form
// (s2e = SSW / 12, s2u = (SSB / 6 - s2e) / 3); otherwise a warning says how far short it is.
TEST(E2eFitEnd, AStatusZeroBesideAVarianceNearZeroMeansTheOptimum) {
    struct RailCase {
        const char *technique, *parms;
        double y[6][3];
    };
    const RailCase cases[] = {
        {"technique=dbldog singvar=1e-40 ", "mu=6.6500000000000007e-08 s2u=1.6166659011805221e-26 s2e=1.616666666666666e-16",
         {{6.6224121327123772e-07, 6.422412132712377e-07, 6.5224121327123771e-07},
          {5.7277884764918233e-07, 6.8277884764918233e-07, 6.3277884764918228e-07},
          {6.1687610337913459e-07, 7.4687610337913451e-07, 6.8687610337913456e-07},
          {6.5511073667987922e-07, 7.3511073667987919e-07, 6.9511073667987915e-07},
          {6.3815840151803377e-07, 6.5815840151803369e-07, 6.4815840151803368e-07},
          {6.5483469750253262e-07, 7.0483469750253267e-07, 6.8483469750253265e-07}}},
        {"technique=trureg singvar=1e-40 ", "mu=6.65e-06 s2u=1.62e-20 s2e=1.62e-14",
         {{6.6224119413498573e-07, 6.4224119413498571e-07, 6.5224119413498572e-07},
          {5.727787943228269e-07, 6.8277879432282691e-07, 6.3277879432282686e-07},
          {6.1687613119048733e-07, 7.4687613119048736e-07, 6.868761311904874e-07},
          {6.5511078184143376e-07, 7.3511078184143374e-07, 6.951107818414337e-07},
          {6.3815837625818123e-07, 6.5815837625818125e-07, 6.4815837625818124e-07},
          {6.5483472225208508e-07, 7.0483472225208502e-07, 6.84834722252085e-07}}},
    };
    for (const RailCase &c : cases)
        for (const char *path : kPaths) {
            double mean = 0.0, ssw = 0.0, ssb = 0.0;
            for (const auto &batch : c.y)
                for (const double v : batch) mean += v / 18.0;
            for (const auto &batch : c.y) {
                const double m = (batch[0] + batch[1] + batch[2]) / 3.0;
                for (const double v : batch) ssw += (v - m) * (v - m);
                ssb += 3.0 * (m - mean) * (m - mean);
            }
            const double s2e = ssw / 12.0, s2u = (ssb / 6.0 - s2e) / 3.0;
            double optimum = 0.0;
            const QalRun r = one_way_fit(&c.y[0][0], 6, 3, "rail_near_zero", std::string(c.technique) + path, c.parms,
                                         &optimum);
            const std::string what = std::string(c.technique) + path + "\n" + r.log + r.listing;
            auto rows = estimate_rows(r.listing);
            ASSERT_TRUE(rows.count("s2u") && rows.count("s2e") && rows.count("mu")) << what;
            if (r.status == 0) {
                EXPECT_NEAR(rows["s2u"].estimate, s2u, 1e-3 * rows["s2u"].std_error) << what;
                EXPECT_NEAR(rows["s2e"].estimate, s2e, 1e-3 * rows["s2e"].std_error) << what;
                EXPECT_NEAR(rows["mu"].estimate, mean, 1e-3 * rows["mu"].std_error) << what;
            } else {
                EXPECT_EQ(r.status, 1) << what;
                EXPECT_NE(r.log.find("lower in -2 log likelihood"), std::string::npos) << what;
            }
        }
}

// Rail pulled to a batch variance of 1e-12 times the residual's, in units 1e-8, by TRUREG
// from the starts rounded to three digits (SINGVAR=1e-40): the batch variance fell to 1e-29,
// and the Newton step from there, which needs it at 0 and s2e 0.2% lower, took it to -1e-26.
// With it held at 0 the step came out with a share for it of -4e-22 (the rounding of the
// others' scale), no trial of that step could be evaluated either, and the fit ended 2.9e-5
// short in -2LL with a warning. It reaches the closed form on both paths, at status 0.
TEST(E2eFitEnd, AVarianceHeldAtZeroIsNotSentBelowItByTheOthersRounding) {
    const double y[6][3] = {{6.6224121327313232e-07, 6.422412132731323e-07, 6.5224121327313231e-07},
                            {5.7277884765446199e-07, 6.82778847654462e-07, 6.3277884765446205e-07},
                            {6.1687610337638089e-07, 7.4687610337638092e-07, 6.8687610337638096e-07},
                            {6.5511073667540773e-07, 7.3511073667540771e-07, 6.9511073667540777e-07},
                            {6.3815840152053474e-07, 6.5815840152053466e-07, 6.4815840152053465e-07},
                            {6.5483469750008215e-07, 7.048346975000821e-07, 6.8483469750008218e-07}};
    double mean = 0.0, ssw = 0.0, ssb = 0.0;
    for (const auto &batch : y)
        for (const double v : batch) mean += v / 18.0;
    for (const auto &batch : y) {
        const double m = (batch[0] + batch[1] + batch[2]) / 3.0;
        for (const double v : batch) ssw += (v - m) * (v - m);
        ssb += 3.0 * (m - mean) * (m - mean);
    }
    const double s2e = ssw / 12.0, s2u = (ssb / 6.0 - s2e) / 3.0;
    for (const char *path : kPaths) {
        double optimum = 0.0;
        const QalRun r = one_way_fit(&y[0][0], 6, 3, "rail_held_at_zero", std::string("technique=trureg singvar=1e-40 ") + path,
                                     "mu=6.65e-07 s2u=1.62e-27 s2e=1.62e-15", &optimum);
        const std::string what = std::string(path) + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_NEAR(minus_two_ll(r.listing), optimum, 1e-6) << what;
        auto rows = estimate_rows(r.listing);
        ASSERT_TRUE(rows.count("s2u") && rows.count("s2e") && rows.count("mu")) << what;
        EXPECT_NEAR(rows["s2u"].estimate, s2u, 1e-3 * rows["s2u"].std_error) << what;
        EXPECT_NEAR(rows["s2e"].estimate, s2e, 1e-3 * rows["s2e"].std_error) << what;
        EXPECT_NEAR(rows["mu"].estimate, mean, 1e-3 * rows["mu"].std_error) << what;
    }
}

// Random intercepts and slopes whose ML optimum has corr(u0, u1) = +1 (20 subjects of 8,
// tests/e2e/znlp/corr_edge.csv; -2LL 539.9081537086 and the estimates below from the exact
// likelihood, whose per-subject covariance holds for a singular G, maximised over the
// Cholesky factor with L22 >= 0). With G's elements as parameters the run stalls just inside
// the edge, about 10 above the optimum, and goes on from there in the coordinates of G's
// factor, where it reaches the optimum (with variances bounded at 0 too, as users write
// them). With EMPIRICAL the run cannot go on so, and the log says why it stopped short. The
// same model with G through its Cholesky factor reaches the optimum and draws no warning,
// nor does sleepstudy's interior optimum (corr 0.08) from lme4's ML estimates.
constexpr const char *kEdgeErrors = "on its edge, where the random effect u1 is a linear combination of the others";

TEST(E2eFitEnd, AGSingularThroughItsCovarianceIsReached) {
    constexpr double kOptimum = 539.9081537086;
    const struct {
        const char *name;
        double value;
    } exact[] = {{"b0", 9.864360821}, {"b1", 0.991254878}, {"g11", 4.833717756},
                 {"g21", 1.270084824}, {"g22", 0.3337214834}, {"s2e", 0.8962854924}};
    const std::string head = "proc vantrel data='" E2E_SOURCE_DIR "/tests/e2e/znlp/corr_edge.csv' ";
    const std::string model = ";\n  m = b0 + u0 + (b1 + u1)*x;\n  model y ~ normal(m, s2e);\n  random u0 u1 ~ normal([0, 0], ";
    const std::string start = "parms b0=9.86436 b1=0.991255 g11=18.8635 g21=0 g22=0.188635 s2e=2.90328";
    const char *const warning = "WARNING: The fit ended with the covariance matrix G of the random effects of subject "
                                "Subject singular, or nearly so, through its covariances: all but ";
    const char *const note = "NOTE: The fit continues from iteration ";
    for (const char *path : kPaths) {
        std::map<std::string, double> own_errors;
        for (const char *bounds : {"", "  bounds g11 >= 0, g22 >= 0;\n"}) {
            const QalRun r = run_qal(head + path + ";\n  " + start + model + "[g11, g21, g22]) subject=Subject;\n" +
                                         bounds + "run;\n",
                                     "corr_edge.qal");
            const std::string what = std::string(path) + bounds + "\n" + r.log + r.listing;
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_NE(r.log.find(note), std::string::npos) << what;
            EXPECT_EQ(r.log.find(warning), std::string::npos) << what;
            EXPECT_NEAR(minus_two_ll(r.listing), kOptimum, 1e-6) << what;
            auto rows = estimate_rows(r.listing);
            for (const auto &x : exact) {
                ASSERT_TRUE(rows.count(x.name)) << x.name << what;
                EXPECT_NEAR(rows[x.name].estimate, x.value, 1e-4 * std::fabs(x.value)) << x.name << what;
                // On the edge G's covariance is that with G held there: finite, and positive.
                EXPECT_GT(rows[x.name].std_error, 0.0) << x.name << what;
                if (!*bounds) own_errors[x.name] = rows[x.name].std_error;
            }
        }

        // Differenced derivatives reach the optimum too, with the errors of the likelihood's
        // own derivatives on the edge (those of the fixed effects and the residual variance).
        for (const char *fd_kind : {"fd=forward ", "fd=central "}) {
            const QalRun fd = run_qal(head + fd_kind + path + ";\n  " + start + model +
                                          "[g11, g21, g22]) subject=Subject;\nrun;\n",
                                      "corr_edge_fd.qal");
            const std::string fd_what = std::string(fd_kind) + path + "\n" + fd.log + fd.listing;
            EXPECT_NEAR(minus_two_ll(fd.listing), kOptimum, 1e-6) << fd_what;
            EXPECT_EQ(fd.log.find(kEdgeErrors), std::string::npos) << fd_what;
            EXPECT_EQ(fd.status, 0) << fd_what;
            auto fd_rows = estimate_rows(fd.listing);
            for (const char *name : {"b0", "b1", "s2e"}) {
                ASSERT_TRUE(fd_rows.count(name) && own_errors.count(name)) << name << fd_what;
                EXPECT_NEAR(fd_rows[name].std_error, own_errors[name], 1e-3 * own_errors[name]) << name << fd_what;
            }
        }

        const QalRun stuck = run_qal(head + "empirical " + path + ";\n  " + start + model +
                                     "[g11, g21, g22]) subject=Subject;\nrun;\n",
                                     "corr_edge_empirical.qal");
        std::string what = std::string(path) + "\n" + stuck.log;
        EXPECT_NE(stuck.status, 0) << what;
        EXPECT_GT(minus_two_ll(stuck.listing) - kOptimum, 1.0) << what;
        EXPECT_EQ(stuck.log.find(note), std::string::npos) << what;
        const size_t at = stuck.log.find(warning);
        ASSERT_NE(at, std::string::npos) << what;
        EXPECT_NE(stuck.log.find("of the random effect u1 is explained by u0, and its correlation with u0 is +", at),
                  std::string::npos)
            << what;
        EXPECT_NE(stuck.log.find("the estimates may not be at the optimum", at), std::string::npos) << what;

        const QalRun chol = run_qal(head + path + ";\n  parms b0=9.86436 b1=0.991255 l11=4.34 l21=0 l22=0.434 "
                                    "s2e=2.90328" + model + "[l11*l11, l11*l21, l21*l21 + l22*l22]) subject=Subject;\nrun;\n",
                                    "corr_edge_chol.qal");
        what = std::string(path) + "\n" + chol.log;
        EXPECT_NEAR(minus_two_ll(chol.listing), kOptimum, 1e-4) << what;
        EXPECT_EQ(chol.log.find(warning), std::string::npos) << what;

        const QalRun sleep = run_qal("proc vantrel data='" + sleepstudy_csv("corr_edge_sleep.csv") + "' " + path +
                                     ";\n  parms b0=251.405 b1=10.467 s2u=565.52 c12=11.06 s2v=32.68 s2e=654.94;\n"
                                     "  model Reaction ~ normal(b0 + u + (b1 + v) * Days, s2e);\n"
                                     "  random u v ~ normal([0, 0], [s2u, c12, s2v]) subject=Subject;\nrun;\n",
                                     "corr_edge_sleep.qal");
        what = std::string(path) + "\n" + sleep.log;
        EXPECT_EQ(sleep.status, 0) << what;
        EXPECT_NEAR(minus_two_ll(sleep.listing), 1751.9393445, 1e-5) << what;
        EXPECT_EQ(sleep.log.find("through its covariances"), std::string::npos) << what;
    }
}

// A binary intercept and slope whose optimum (9 points per effect) has corr(u0, u1) = -1,
// computed outside the procedure (corr_edge_binary.README; the fixed effects' standard errors
// from the Hessian over the free parameters of the factor with its pivot at 0): the
// continuation reaches it with those errors and status 0, with the likelihood's own
// derivatives from a start inside, and with differences from a start on the edge. With the
// run's own digits the covariance's difference steps (9e-7 for b0) were within the noise the
// modes' starting points put in the objective, and SE(b0) came out a third too small.
TEST(E2eFitEnd, ABinaryFitOnGsEdgeIsReachedWithItsErrors) {
    const struct {
        const char *name;
        double value;
    } exact[] = {{"b0", -0.1435656853}, {"b1", 0.8198761102}, {"g11", 1.752864811}, {"g21", -0.9582177584},
                 {"g22", 0.5238175052}};
    const struct {
        const char *options, *start;
    } cases[] = {{"", "b0=-0.14 b1=0.82 g11=1 g21=0 g22=0.5"},
                 {"fd=forward ", "b0=-0.1435656853 b1=0.8198761102 g11=1.752864811 g21=-0.9582177584 g22=0.523818"}};
    for (const auto &c : cases)
        for (const char *path : kPaths) {
            const QalRun r = run_qal(std::string("proc vantrel data='" E2E_SOURCE_DIR
                                                 "/tests/e2e/znlp/corr_edge_binary.csv' qpoints=9 ") +
                                         c.options + path + ";\n  parms " + c.start +
                                         ";\n  p = 1/(1+exp(-(b0 + u0 + (b1 + u1)*x)));\n  model y ~ binary(p);\n"
                                         "  random u0 u1 ~ normal([0, 0], [g11, g21, g22]) subject=Subject;\nrun;\n",
                                     "corr_edge_binary.qal");
            const std::string what = std::string(c.options) + path + "\n" + r.log + r.listing;
            EXPECT_NE(r.log.find("NOTE: The fit continues from iteration "), std::string::npos) << what;
            EXPECT_EQ(r.log.find(kEdgeErrors), std::string::npos) << what;
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_NEAR(minus_two_ll(r.listing), 341.0662155258, 1e-5) << what;
            auto rows = estimate_rows(r.listing);
            for (const auto &x : exact) {
                ASSERT_TRUE(rows.count(x.name)) << x.name << what;
                EXPECT_NEAR(rows[x.name].estimate, x.value, 1e-4 * std::fabs(x.value) + 1e-6) << x.name << what;
            }
            EXPECT_NEAR(rows["b0"].std_error, 0.2916660, 1e-3 * 0.2916660) << what;
            EXPECT_NEAR(rows["b1"].std_error, 0.1999801, 1e-3 * 0.1999801) << what;
        }
}

// Runs that crawl toward G's edge, their steps cut at each crossing, and use up MAXITER with
// |corr(u0, u1)| between 0.96 and 0.999: they go on in the coordinates of G's factor and
// reach the optimum on the edge, where they stopped without a result before (references in
// corr_edge_cov.README, from the closed form or the 9-point rule outside the procedure).
TEST(E2eFitEnd, ARunThatSpentItsIterationsNearGsEdgeGoesOn) {
    const std::string cov = "proc vantrel data='" E2E_SOURCE_DIR "/tests/e2e/znlp/corr_edge_cov.csv' ";
    const std::string cov_model = ";\n  parms b0=9.61814 b1=0.762099 b2=0.900069 b3=-1.75996 g11=6.49309 g21=0 "
                                  "g22=0.0649309 s2e=2.00442;\n  m = b0 + u0 + (b1 + u1)*x + b2*w1 + b3*w2;\n"
                                  "  model y ~ normal(m, s2e);\n"
                                  "  random u0 u1 ~ normal([0, 0], [g11, g21, g22]) subject=Subject;\nrun;\n";
    const std::string bin = "proc vantrel data='" E2E_SOURCE_DIR "/tests/e2e/znlp/corr_edge_binary_neg.csv' qpoints=9 ";
    const std::string bin_model = ";\n  parms b0=0.0666914 b1=0 g11=1 g21=0 g22=0.1;\n"
                                  "  p = 1/(1+exp(-(b0 + u0 + (b1 + u1)*x)));\n  model y ~ binary(p);\n"
                                  "  random u0 u1 ~ normal([0, 0], [g11, g21, g22]) subject=Subject;\nrun;\n";
    struct Exact {
        const char *name;
        double value;
    };
    const std::vector<Exact> cov_exact = {{"b0", 9.409975433}, {"b1", 0.7712070861}, {"b2", 0.9182679802},
                                          {"b3", -1.406799643}, {"g11", 1.703731647}, {"g21", 0.6034083572},
                                          {"g22", 0.2137083303}, {"s2e", 1.255016959}};
    const std::vector<Exact> bin_exact = {{"b0", 0.03697796451}, {"b1", 0.7793975393}, {"g11", 1.087432129},
                                          {"g21", -0.7452570922}, {"g22", 0.5107519986}};
    const struct {
        std::string program;
        double optimum;
        const std::vector<Exact> *exact;
    } cases[] = {{cov + "technique=nrridg znlp" + cov_model, 547.1170984014, &cov_exact},
                 {bin + "technique=trureg" + bin_model, 348.9290515658, &bin_exact},
                 {bin + "technique=trureg znlp" + bin_model, 348.9290515658, &bin_exact}};
    for (const auto &c : cases) {
        const QalRun r = run_qal(c.program, "corr_edge_limit.qal");
        const std::string what = c.program + "\n" + r.log;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_NE(r.log.find("NOTE: The fit continues from iteration "), std::string::npos) << what;
        EXPECT_EQ(r.log.find("cannot be completed"), std::string::npos) << what;
        EXPECT_NEAR(minus_two_ll(r.listing), c.optimum, 1e-6) << what;
        auto rows = estimate_rows(r.listing);
        for (const auto &x : *c.exact) {
            ASSERT_TRUE(rows.count(x.name)) << x.name << what;
            EXPECT_NEAR(rows[x.name].estimate, x.value, 1e-4 * std::fabs(x.value)) << x.name << what;
        }
    }
}

// TRUREG from near the edge on the extension's path: an iteration whose trials ended in a
// step too small to move any parameter stood, after its assessment had taken back its best
// trial, at that trial's point with the value of the iteration's start, 6.8e-4 higher in
// -2LL. Whatever the end, the listing's -2LL is that of its own estimates, which the
// procedure evaluates at them without optimizing. (The module's own path reaches the edge
// from here, where the printed estimates round G to indefinite.)
TEST(E2eFitEnd, TheListedLikelihoodIsThatOfTheEstimates) {
    const std::string head = "proc vantrel data='" E2E_SOURCE_DIR "/tests/e2e/znlp/corr_edge_cov.csv' ";
    const std::string model = ";\n  m = b0 + u0 + (b1 + u1)*x + b2*w1 + b3*w2;\n  model y ~ normal(m, s2e);\n"
                              "  random u0 u1 ~ normal([0, 0], [g11, g21, g22]) subject=Subject;\nrun;\n";
    {
        const char *const path = "";
        const QalRun r = run_qal(head + "technique=trureg " + path +
                                     ";\n  parms b0=9.50408 b1=0.763495 b2=0.927451 b3=-1.39273 g11=2.04448 "
                                     "g21=0.543068 g22=0.235079 s2e=1.38052" + model,
                                 "corr_edge_trureg.qal");
        std::string what = std::string(path) + "\n" + r.log + r.listing;
        auto rows = estimate_rows(r.listing);
        std::string parms;
        for (const char *name : {"b0", "b1", "b2", "b3", "g11", "g21", "g22", "s2e"}) {
            ASSERT_TRUE(rows.count(name)) << name << what;
            char text[64];
            std::snprintf(text, sizeof text, " %s=%.17g", name, rows[name].estimate);
            parms += text;
        }
        const QalRun at = run_qal(head + "technique=none " + path + ";\n  parms" + parms + model, "corr_edge_at.qal");
        what += at.log;
        EXPECT_NEAR(minus_two_ll(r.listing), minus_two_ll(at.listing), 1e-6) << what;
        EXPECT_GT(minus_two_ll(r.listing), 547.1170984014 - 1e-6) << what;
    }
}

// Sleepstudy in units 1e4 from a residual variance of 1e-9, with QUANEW and central
// differences: the run meets GCONV with G on its edge at -2LL 5645.008, and goes on in the
// coordinates of G's factor, which lower it to 5644.644 before the technique finds no lower
// point. The fit keeps that point with the first run's end and a warning that it stopped,
// rather than ending without a result.
TEST(E2eFitEnd, AContinuationThatStopsKeepsItsPointWithAWarning) {
    const std::string data = sleepstudy_csv("corr_edge_stop_1e4.csv", 1e4, {"Subject", "Days", "y"});
    for (const char *path : kPaths) {
        const QalRun r = run_qal("proc vantrel data='" + data + "' fd=central " + path +
                                     ";\n  parms b0=2.51e+06 b1=1.05e+05 g11=5.66e+10 g21=1.11e+09 g22=3.27e+09 s2e=1e-9;\n"
                                     "  m = b0 + u0 + (b1 + u1)*Days;\n  model y ~ normal(m, s2e);\n"
                                     "  random u0 u1 ~ normal([0, 0], [g11, g21, g22]) subject=Subject;\nrun;\n",
                                 "corr_edge_stop.qal");
        const std::string what = std::string(path) + "\n" + r.log;
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.log.find("cannot be completed"), std::string::npos) << what;
        EXPECT_NE(r.log.find("NOTE: The fit continues from iteration "), std::string::npos) << what;
        EXPECT_NE(r.log.find("WARNING: The optimization stopped in the coordinates of the Cholesky factor of G"),
                  std::string::npos)
            << what;
        EXPECT_LT(minus_two_ll(r.listing), 5645.0) << what;
    }
}

// The model of AGSingularThroughItsCovarianceIsReached with G written through its Cholesky
// factor, as users are told to write it. The runs walk to the edge in the factor's own
// coordinates and end with the pivot l22 a hair from 0, where G^-1's terms cancel: each must
// end at the optimum with the -2LL of its estimates and the standard errors of the fixed
// effects there. The references are the exact likelihood's (as in that test) and the inverse
// of its Hessian in (b0, b1, l11, l21, s2e) with l22 = 0, where the objective is even in l22
// and its block stands apart.
TEST(E2eFitEnd, AGThroughItsCholeskyFactorEndsOnTheEdgeOptimum) {
    constexpr double kOptimum = 539.9081537086;
    const struct {
        const char *name;
        double value, std_error;
    } exact[] = {{"b0", 9.864360821, 0.5102533706}, {"b1", 0.991254878, 0.1332406871},
                 {"l11", 2.198571755, 0.3736022701}, {"l21", 0.5776865039, 0.09702395256},
                 {"s2e", 0.8962854924, 0.1071266067}};
    const std::string program = "proc vantrel data='" E2E_SOURCE_DIR "/tests/e2e/znlp/corr_edge.csv' ";
    const std::string body = ";\n  parms b0=9.86436 b1=0.991255 l11=4.34 l21=0 l22=0.434 s2e=2.90328;\n"
                             "  m = b0 + u0 + (b1 + u1)*x;\n  model y ~ normal(m, s2e);\n"
                             "  random u0 u1 ~ normal([0, 0], [l11*l11, l11*l21, l21*l21 + l22*l22]) subject=Subject;\n"
                             "run;\n";
    for (const char *path : kPaths) {
        for (const char *how : {"", "technique=newrap ", "technique=nrridg ", "technique=trureg ", "fd=central "}) {
            const QalRun r = run_qal(program + how + path + body, "corr_edge_chol_end.qal");
            const std::string what = std::string(how) + path + "\n" + r.log + r.listing;
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_NEAR(minus_two_ll(r.listing), kOptimum, 1e-6) << what;
            auto rows = estimate_rows(r.listing);
            const double se_tol = how[0] == 'f' ? 1e-2 : 1e-3;
            for (const auto &x : exact) {
                ASSERT_TRUE(rows.count(x.name)) << x.name << what;
                EXPECT_NEAR(rows[x.name].estimate, x.value, 1e-4 * std::fabs(x.value)) << x.name << what;
                // The factor's own SEs by central differences are left out: the run ends with
                // l22 a few differences' steps from 0, and those of l11 and l21 with l22 are
                // 3 to 6% off there. The fixed effects' are not.
                if (how[0] == 'f' && x.name[0] == 'l') continue;
                EXPECT_NEAR(rows[x.name].std_error, x.std_error, se_tol * x.std_error) << x.name << what;
            }
        }
    }
}

// A Poisson intercept and slope whose optimum has corr(u0, u1) = +1, G written through its
// Cholesky factor (corr_edge_poisson.README). The runs end with l22 at 1e-8 of its scale
// or below, where l22^2 is a few roundings of G's element, and TECHNIQUE=NONE at the
// optimum written with l22 = 0 puts G on the edge by rounding alone: the standard errors
// must be those of the likelihood at l22 = 0, computed outside the procedure.
TEST(E2eFitEnd, APoissonFitThroughItsCholeskyFactorEndsOnTheEdgeWithItsErrors) {
    const struct {
        const char *name;
        double value, std_error;
    } exact[] = {{"b0", 0.6623870095, 0.1676981680}, {"b1", 0.3603251215, 0.1016485931},
                 {"l11", 0.7842779173, 0.1261200444}, {"l21", 0.3582659240, 0.0781168034}};
    const std::string program = "proc vantrel data='" E2E_SOURCE_DIR "/tests/e2e/znlp/corr_edge_poisson.csv' qpoints=9 ";
    const std::string model = "  lam = exp(b0 + u0 + (b1 + u1)*x);\n  model y ~ poisson(lam);\n"
                              "  random u0 u1 ~ normal([0, 0], [l11*l11, l11*l21, l21*l21 + l22*l22]) subject=Subject;\n"
                              "run;\n";
    const char *start = "  parms b0=1.10194 b1=0 l11=0.707107 l21=0 l22=0.223607;\n";
    const char *optimum = "  parms b0=0.6623870095 b1=0.3603251215 l11=0.7842779173 l21=0.3582659240 l22=0;\n";
    for (const char *path : kPaths) {
        for (const char *how : {"", "technique=newrap ", "technique=nrridg ", "technique=trureg ", "technique=none "}) {
            const std::string parms = std::string(how) == "technique=none " ? optimum : start;
            const QalRun r = run_qal(program + how + path + ";\n" + parms + model, "corr_edge_poisson_chol.qal");
            const std::string what = std::string(how) + path + "\n" + r.log + r.listing;
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_NEAR(minus_two_ll(r.listing), 733.0495951979, 1e-6) << what;
            auto rows = estimate_rows(r.listing);
            for (const auto &x : exact) {
                ASSERT_TRUE(rows.count(x.name)) << x.name << what;
                EXPECT_NEAR(rows[x.name].estimate, x.value, 1e-4 * std::fabs(x.value)) << x.name << what;
                EXPECT_NEAR(rows[x.name].std_error, x.std_error, 1e-3 * x.std_error) << x.name << what;
            }
            ASSERT_TRUE(rows.count("l22")) << what;
            EXPECT_LT(std::fabs(rows["l22"].estimate), 1e-4) << what;
        }
    }
}

}  // namespace
