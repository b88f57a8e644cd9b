// Starts on the boundary of the random effects' covariance matrices: a variance at zero
// while a covariance of its effect is a parameter, which cannot move from there. The fit
// reaches lme4's optimum with every technique on both optimizer paths; a technique with
// derivatives starts inside, where a note says, and the same data in other units start at
// the same place in those units.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include "tests/support/e2e_kit.h"
#include "tests/support/sleepstudy.h"

namespace {

// lme4's ML fit of the correlated random intercept and slope: -2LL 1751.939344.
constexpr double kSleepOptimum = 1751.939344;

// sleepstudy with the reactions times c and t = Days * unit.
std::string zero_start_program(const std::string &options, const std::string &start, double c = 1, int unit = 1) {
    char name[64];
    std::snprintf(name, sizeof name, "zero_start_%g.csv", c);
    return "proc vantrel data='" + sleepstudy_csv(name, c) + "' " + options + ";\n  parms " + start +
           ";\n  bounds s2v >= 0, s2u >= 0;\n  t = Days * " + std::to_string(unit) +
           ";\n  model Reaction ~ normal(b0 + u + (b1 + v) * t, s2e);\n"
           "  random u v ~ normal([0, 0], [s2u, c12, s2v]) subject=Subject;\nrun;\n";
}

// The moved variances of the note that says where the fit starts, by name.
std::map<std::string, double> moved_start(const std::string &log) {
    std::map<std::string, double> moved;
    const std::string head = "The fit starts with ";
    size_t at = log.find(head);
    if (at == std::string::npos) return moved;
    at += head.size();
    const size_t end = log.find(" instead", at);
    while (at < end) {
        const size_t eq = log.find('=', at);
        char *stop = nullptr;
        moved[log.substr(at, eq - at)] = std::strtod(log.c_str() + eq + 1, &stop);
        at = size_t(stop - log.c_str());
        if (log.compare(at, 2, ", ") == 0) at += 2;
        else break;
    }
    return moved;
}

// The two starts: the slope's variance at zero (its covariance cannot move), and
// both variances at zero. TECHNIQUE=NRRIDG and TRUREG failed on the first (the Hessian's
// differences of the covariance left G indefinite), every technique with derivatives on
// the second; the simplex moves by values alone and starts where it is given.
TEST(E2eZeroVariances, EveryTechniqueFitsFromAZeroVariance) {
    const struct {
        const char *start;
        std::vector<std::string> moved;
    } starts[] = {{"b0=250 b1=10 s2u=500 c12=0 s2v=0 s2e=600", {"s2v"}},
                  {"b0=250 b1=10 s2u=0 c12=0 s2v=0 s2e=600", {"s2u", "s2v"}}};
    const char *techniques[] = {"trureg", "newrap", "nrridg", "nrlins", "dbldog",
                                "quanew", "duquan", "congra", "nmsimp"};
    for (const auto &s : starts)
        for (const char *technique : techniques)
            for (const char *path : {"", "znlp "}) {
                QalRun r = run_qal(zero_start_program(std::string(path) + "technique=" + technique, s.start),
                                   "zero_start.qal");
                const std::string what = std::string(s.start) + " " + path + technique + "\n" + r.log;
                EXPECT_EQ(r.status, 0) << what << r.listing;
                EXPECT_NEAR(minus_two_ll(r.listing), kSleepOptimum, 1e-5) << what;
                const auto moved = moved_start(r.log);
                if (std::string(technique) == "nmsimp") {
                    EXPECT_TRUE(moved.empty()) << what;
                    continue;
                }
                ASSERT_EQ(moved.size(), s.moved.size()) << what;
                for (const std::string &name : s.moved) EXPECT_GT(moved.count(name) ? moved.at(name) : 0.0, 0.0) << what;
            }
}

// The start a technique with derivatives moves to is found on the objective, by ratios to
// its slopes: in minutes and with the reactions per second it is the same start in those
// units (variances times 1e-6, the slope's by 1440^-2 too), and workers find the one the
// main thread finds. A start that can move stays.
TEST(E2eZeroVariances, TheStartMovesToTheSamePlaceInAnyUnits) {
    const std::string start = "b0=250 b1=10 s2u=0 c12=0 s2v=0 s2e=600";
    QalRun base = run_qal(zero_start_program("technique=quanew", start), "zero_units.qal");
    ASSERT_EQ(base.status, 0) << base.log;
    const auto want = moved_start(base.log);
    ASSERT_EQ(want.size(), 2u) << base.log;
    QalRun scaled = run_qal(zero_start_program("technique=quanew", "b0=0.25 b1=6.944444444e-06 s2u=0 c12=0 s2v=0 s2e=6e-4",
                                               1e-3, 1440),
                            "zero_units.qal");
    ASSERT_EQ(scaled.status, 0) << scaled.log;
    EXPECT_NEAR(minus_two_ll(scaled.listing), kSleepOptimum + 360 * std::log(1e-3), 1e-5) << scaled.log;
    const auto got = moved_start(scaled.log);
    ASSERT_EQ(got.size(), 2u) << scaled.log;
    EXPECT_NEAR(got.at("s2u") / 1e-6, want.at("s2u"), 1e-4 * want.at("s2u")) << scaled.log;
    EXPECT_NEAR(got.at("s2v") / 1e-6 * 1440 * 1440, want.at("s2v"), 1e-4 * want.at("s2v")) << scaled.log;
    QalRun threaded = run_qal(zero_start_program("technique=quanew nthreads=3", start), "zero_threads.qal");
    ASSERT_EQ(threaded.status, 0) << threaded.log;
    EXPECT_EQ(moved_start(threaded.log), want) << threaded.log;
    EXPECT_EQ(estimates(threaded.listing), estimates(base.listing));
    // Where nothing holds a covariance (a diagonal G) or the technique makes no iteration,
    // the start is the one given.
    QalRun diagonal = run_qal("proc vantrel data='" + sleepstudy_csv("zero_diag.csv") +
                                  "' technique=nrridg;\n  parms b0=250 b1=10 s2u=0 s2v=0 s2e=600;\n"
                                  "  bounds s2v >= 0, s2u >= 0;\n"
                                  "  model Reaction ~ normal(b0 + u + (b1 + v) * Days, s2e);\n"
                                  "  random u v ~ normal([0, 0], [s2u, 0, s2v]) subject=Subject;\nrun;\n",
                              "zero_diag.qal");
    EXPECT_EQ(diagonal.status, 0) << diagonal.log;
    EXPECT_TRUE(moved_start(diagonal.log).empty()) << diagonal.log;
    QalRun none = run_qal(zero_start_program("technique=nrridg maxiter=0", "b0=250 b1=10 s2u=500 c12=0 s2v=0 s2e=600"),
                          "zero_none.qal");
    EXPECT_TRUE(moved_start(none.log).empty()) << none.log;
    EXPECT_EQ(estimates(none.listing).at("s2v"), 0.0) << none.listing;
}

// The whole G at zero, without bounds, in the reactions' units times c: in large units, and
// under a SINGVAR= far below the variances' scale, the first steps of the slopes' search
// changed the objective by less than its rounding, no slope was found, nothing moved and
// the fit failed at its start. Every technique with derivatives reaches lme4's optimum
// (shifted by 360 log c) on both paths, from the same moved start in every unit, with the
// fixed effects and the residual variance written in full or rounded. (NRLINS, which
// misses lme4's optimum from starts ten times off it as well, is left out.)
TEST(E2eZeroVariances, TheWholeGAtZeroFitsInAnyUnits) {
    struct Case {
        double c;
        const char *singvar;
    };
    const Case cases[] = {{1, ""}, {1, "singvar=1e-14 "}, {1, "singvar=1e-30 "}, {100, ""}, {1e4, ""}, {1e8, ""}};
    const char *techniques[] = {"quanew", "nrridg", "trureg", "dbldog", "congra"};
    std::map<std::string, double> reference;   // the moved start at c = 1, in those units
    for (const Case &k : cases)
        for (const char *technique : techniques)
            for (const char *path : {"", "znlp "})
                for (bool full : {true, false}) {
                    if (!full && std::string(technique) != "quanew") continue;
                    char start[256], name[64];
                    const char *form = full ? "b0=%.17g b1=%.17g s2u0=0 c01=0 s2u1=0 s2e=%.17g"
                                            : "b0=%.5g b1=%.4g s2u0=0 c01=0 s2u1=0 s2e=%.4g";
                    std::snprintf(start, sizeof start, form, 254.7201 * k.c, 11.2173 * k.c, 982.41 * k.c * k.c);
                    std::snprintf(name, sizeof name, "whole_g_%g.csv", k.c);
                    const std::string program = "proc vantrel data='" + sleepstudy_csv(name, k.c) + "' " + k.singvar +
                                                path + "technique=" + technique + ";\n  parms " + start +
                                                ";\n  model Reaction ~ normal(b0 + u0 + (b1 + u1) * Days, s2e);\n"
                                                "  random u0 u1 ~ normal([0, 0], [s2u0, c01, s2u1]) subject=Subject;\nrun;\n";
                    QalRun r = run_qal(program, "whole_g.qal");
                    const std::string what = std::string(start) + " " + k.singvar + path + technique + "\n" + r.log;
                    EXPECT_EQ(r.status, 0) << what << r.listing;
                    // Within what the end's judgement takes as immaterial, 1e-8 of -log L.
                    const double optimum = kSleepOptimum + 360 * std::log(k.c);
                    EXPECT_NEAR(minus_two_ll(r.listing), optimum, 1e-5 + 1e-8 * optimum) << what;
                    const auto moved = moved_start(r.log);
                    EXPECT_EQ(moved.size(), 2u) << what;
                    for (const auto &[parm, value] : moved) {
                        const double in_c1 = value / (k.c * k.c);
                        if (!reference.count(parm)) reference[parm] = in_c1;
                        EXPECT_NEAR(in_c1, reference.at(parm), 1e-3 * reference.at(parm)) << parm << " " << what;
                    }
                }
}

}  // namespace
