// The end of a fit on both optimizer paths: a criterion met where a limit leaves no room
// for the Newton check's move stands, a criterion the statement gives ends the run where
// it holds (the end's judgement saying how far short it is), a move is a row of the
// Iteration History of its own, PEIGVAL tables a singular Hessian's eigenvalues, and a
// criterion met at the starts beside a variance that fell to its floor is no end; a saddle
// far past the variances' optimum is left along its direction without positive curvature.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/dyestuff.h"
#include "tests/support/e2e_kit.h"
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

// Each of these meets ABSGCONV on its last allowed iteration, close to the optimum: the
// run ends with the criterion met, its fit statistics and standard errors, not as stopped
// at the limit.
TEST(E2eFitEnd, ACriterionMetAtALimitStands) {
    const std::vector<std::string> cases = {"technique=nrridg maxiter=5", "technique=trureg maxiter=7",
                                            "znlp technique=nrridg maxiter=5", "znlp technique=trureg maxiter=7"};
    for (const std::string &options : cases) {
        const QalRun r = run_qal(orange_with(options), "fit_end_limits.qal");
        const std::string what = options + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_NE(r.log.find("convergence criterion satisfied"), std::string::npos) << what;
        EXPECT_EQ(r.log.find("MAXITER"), std::string::npos) << what;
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
// the warning says that the optimum is at least some way lower, never more than it is.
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
        const std::string words = "puts the optimum at least ";
        const size_t at = r.log.find(words);
        ASSERT_NE(at, std::string::npos) << what;
        const double figure = std::stod(r.log.substr(at + words.size()));
        EXPECT_GT(figure, 0.0) << what;
        EXPECT_LE(figure, gap) << what;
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

}  // namespace
