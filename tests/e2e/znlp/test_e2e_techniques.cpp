// Fits of the examples with TECHNIQUE= NEWRAP, TRUREG, DBLDOG, CONGRA and NRLINS on
// both optimizer paths (the host's extension and the module's own optimizer) reach the
// estimates of the ridged Newton technique; the simplex techniques reach those of the
// default quasi-Newton technique within a small share of each standard error.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "tests/support/dyestuff.h"
#include "tests/support/e2e_kit.h"
#include "tests/support/lme4_batches.h"
#include "tests/support/sleepstudy.h"

namespace {

std::string with_option(std::string program, const std::string &option) {
    const std::string head = "proc vantrel ";
    program.insert(program.find(head) + head.size(), option + " ");
    return program;
}

// The examples name a technique of their own; it goes first so that the one under test is
// the only one on the statement (a second TECHNIQUE= would not say which one ran).
std::string with_technique(std::string program, const std::string &technique) {
    const std::string head = "proc vantrel ";
    const std::size_t start = program.find(head);
    const std::size_t end = program.find(';', start);
    const std::size_t at = program.find("technique=", start);
    if (at != std::string::npos && at < end) {
        std::size_t stop = program.find_first_of(" ;\n", at);
        while (stop < end && program[stop] == ' ') ++stop;
        program.erase(at, stop - at);
    }
    return with_option(program, "technique=" + technique);
}

TEST(E2eTechniques, EveryTechniqueReachesTheNewtonEstimates) {
    const char *examples[] = {"examples/orange.qal", "examples/clinics.qal", "examples/seizures.qal"};
    // The reference is the ridged Newton fit with tight criteria: it has the lowest -2 log
    // likelihood. On orange, whose likelihood is nearly flat in s2u (standard error 650), a
    // gradient of 1e-5 there, which meets the default ABSGCONV, leaves s2u about 1 short of the
    // optimum, within what the end-of-fit judgement calls immaterial; GCONV is measured with
    // each technique's own curvature, which the first-order techniques meet with 4e-6 left in
    // s2u. Tighter GCONV and ABSGCONV (and FCONV for CONGRA, whose small steps there meet it
    // first) take them to the estimates to five digits. NRLINS's default GCONV test is met
    // one iteration before the others' (s2e of orange is 1e-4 short).
    struct Technique {
        const char *options;
        const char *not_reached;   // example whose optimum the technique does not reach yet
    };
    const Technique techniques[] = {
        {"newrap absgconv=1e-9", nullptr},
        {"trureg absgconv=1e-9", nullptr},
        {"dbldog gconv=1e-14 absgconv=1e-9", nullptr},
        // CONGRA's Powell-Beale directions take the line search's default precision of 0.1:
        // on clinics, once g'g is below 0.1 the three-term directions pass its descent test
        // (an absolute slope bound of -0.01) while nearly orthogonal to the gradient, so
        // the run zig-zags and ends on FCONV 6e-5 short in b1. A line search to 0.01 takes
        // it to the optimum in 9 iterations.
        {"congra gconv=1e-14 absgconv=1e-9 fconv=1e-15 lsprecision=0.01", nullptr},
        {"nrlins gconv=1e-12 absgconv=1e-9", nullptr},
    };
    for (const char *example : examples) {
        const std::string program = read_file(example);
        QalRun reference = run_qal(with_technique(program, "nrridg gconv=1e-14 absgconv=1e-9"), "tech_ref.qal");
        ASSERT_EQ(reference.status, 0) << example << reference.listing;
        auto want = estimate_rows(reference.listing);
        ASSERT_FALSE(want.empty()) << example;
        for (const Technique &technique : techniques) {
            if (technique.not_reached && std::string(technique.not_reached) == example) continue;
            for (const char *path : {"", "znlp"}) {
                std::string what =
                    std::string(example) + " " + technique.options + (*path ? " own optimizer" : " extension");
                std::string p = with_technique(program, technique.options);
                if (*path) p = with_option(p, path);
                QalRun r = run_qal(p, "tech_run.qal");
                EXPECT_EQ(r.status, 0) << what << r.listing;
                auto got = estimate_rows(r.listing);
                EXPECT_EQ(got.size(), want.size()) << what;
                if (got.size() != want.size()) continue;
                for (const auto &w : want) {
                    EXPECT_EQ(got.count(w.first), 1u) << what << " " << w.first;
                    if (got.count(w.first) != 1u) continue;
                    expect_rel(got[w.first].estimate, w.second.estimate, 1e-5, what + " " + w.first);
                }
            }
        }
    }
}

TEST(E2eTechniques, SimplexTechniquesReachTheQuasiNewtonEstimates) {
    for (const char *example : {"examples/orange.qal", "examples/clinics.qal"}) {
        std::string program = read_file(example);
        const std::string own = " technique=nrridg";
        if (program.find(own) != std::string::npos) program.erase(program.find(own), own.size());
        QalRun reference = run_qal(with_option(program, "technique=quanew"), "simplex_ref.qal");
        ASSERT_EQ(reference.status, 0) << example << reference.listing;
        auto want = estimate_rows(reference.listing);
        ASSERT_FALSE(want.empty()) << example;
        for (const char *technique : {"nmsimp", "nmsim2"}) {
            std::map<std::string, EstimateRow> extension;
            for (const char *path : {"", "znlp"}) {
                std::string what = std::string(example) + " " + technique + (*path ? " own optimizer" : " extension");
                std::string p = with_option(program, std::string("technique=") + technique);
                if (*path) p = with_option(p, path);
                QalRun r = run_qal(p, "simplex_run.qal");
                // Function values only: the check of the gradient at the end may doubt
                // the result with a warning.
                EXPECT_LE(r.status, 1) << what << r.log;
                auto got = estimate_rows(r.listing);
                ASSERT_EQ(got.size(), want.size()) << what;
                for (const auto &w : want) {
                    ASSERT_EQ(got.count(w.first), 1u) << what << " " << w.first;
                    EXPECT_NEAR(got[w.first].estimate, w.second.estimate, 0.05 * w.second.std_error)
                        << what << " " << w.first;
                }
                // Both paths take the same steps to the same point.
                if (!*path) extension = got;
                else
                    for (const auto &e : extension)
                        expect_rel(got[e.first].estimate, e.second.estimate, 1e-9, what + " " + e.first);
            }
        }
    }
}

// The Newton techniques of the module's own optimizer leave a variance's bound at 0. On
// examples/schools.qal (two levels: the gradient and Hessian come from differences of
// values) a Hessian taken with s2s at or near 0 evaluated below the bound, so its s2s
// diagonal was the failure value over a squared step (about 1e82), and every Newton step
// in s2s was of the order 1e-82: NEWRAP stalled at s2s = 0 and ended with 549/4, NRLINS
// at -2LL 2576.30. With central differences both reach the extension's optimum (its
// quasi-Newton fit prints 2356.2172732); with the default forward differences NRLINS
// reaches it within the noise of the differenced inner searches. NEWRAP's differences,
// forward because the procedure chose them for want of a gradient, turn central near the
// optimum: its last step no longer rests on a forward gradient's bias (about 1e-3 in b0),
// and it ends within 2e-6 of the quasi-Newton print (2356.2172750; NRRIDG and DBLDOG reach
// 2356.2172717).
TEST(E2eTechniques, NewtonTechniquesLeaveAVarianceBoundWithDifferencedDerivatives) {
    const std::string program = read_file("examples/schools.qal");
    struct Run {
        const char *options;
        double tolerance;
    };
    for (const Run &run : {Run{"newrap fd=central", 1e-5}, Run{"nrlins fd=central", 1e-5}, Run{"nrlins", 3e-5},
                          Run{"newrap", 2e-6}}) {
        QalRun r = run_qal(with_option(with_technique(program, run.options), "znlp"), "schools_newton.qal");
        EXPECT_EQ(r.status, 0) << run.options << r.log;
        EXPECT_EQ(r.log.find("549/4"), std::string::npos) << run.options << r.log;
        EXPECT_NEAR(minus_two_ll(r.listing), 2356.2172732, run.tolerance) << run.options << r.listing;
        auto est = estimates(r.listing);
        EXPECT_NEAR(est["s2s"], 10.93, 0.05) << run.options << r.listing;
    }
}

}  // namespace

namespace {

// The end of a fit judges its gradient on the problem's scale: the largest component may
// pass 0.001 at a converged optimum of many observations (a note), and a simplex that
// stops against a region where the model fails has a gradient that is large on any scale
// (a warning that raises the status), on both optimizer paths.
TEST(E2eTechniques, EndGradientIsJudgedOnTheProblemsScale) {
    // 400 subjects of 50 observations with a subject effect of variance about 1 and
    // residuals of variance about 4.
    std::vector<CsvLine> rows;
    for (int s = 0; s < 400; ++s)
        for (int j = 0; j < 50; ++j) {
            const double x = j % 10 * 0.1, u = ((s * 37) % 11 - 5) / 3.2, e = ((s * 50 + j) * 7919 % 13 - 6) / 1.9;
            rows.push_back({s, 1 + u + 2 * x + e, x});
        }
    const std::string data = write_csv("end_gradient.csv", {"s", "y", "x"}, rows);
    const std::string note = "NOTE: The projected gradient is still larger than 0.001 at the end";
    const std::string warning = "WARNING: The projected gradient is still larger than 0.001 at the end";
    for (const char *path : {"", " znlp"}) {
        // 20,000 observations: where the relative gradient falls below GCONV the largest
        // gradient component is still above 0.001. GCONV= is given (at its default value):
        // by default QUANEW goes on until its own model promises no more than 1e-7, and
        // there the gradient is below 0.001 too.
        QalRun big = run_qal("proc vantrel data='" + data + "' gconv=1e-8" + path +
                                 ";\n  parms b0=0 b1=0 s2u=1 s2=1;\n  m = b0 + b1 * x + u;\n  model y ~ normal(m, s2);\n"
                                 "  random u ~ normal(0, s2u) subject=s;\nrun;\n",
                             "end_gradient_converged.qal");
        EXPECT_EQ(big.status, 0) << path << big.log;
        EXPECT_NE(big.log.find(note), std::string::npos) << path << big.log;
        EXPECT_EQ(big.log.find(warning), std::string::npos) << path << big.log;
        // The slope's optimum lies near 0.67 on the scale of 3x, beyond 0.6 where the
        // model cannot be evaluated: the simplex closes in on 0.6 and meets a function
        // criterion there with a gradient that is large on any scale.
        for (const char *technique : {"nmsimp", "nmsim2"}) {
            QalRun edge = run_qal(std::string("proc vantrel data='") + data + "' technique=" + technique + path +
                                      ";\n  parms b0=0 b1=0.3 s2=4;\n  c = log(0.6 - b1);\n  m = b0 + 3 * b1 * x + 0 * c;\n"
                                      "  model y ~ normal(m, s2);\nrun;\n",
                                  "end_gradient_edge.qal");
            EXPECT_EQ(edge.status, 1) << technique << path << edge.log;
            EXPECT_NE(edge.log.find(warning), std::string::npos) << technique << path << edge.log;
        }
    }
}

// The data with the reactions divided by scale, and the model with a correlated random
// intercept and slope per subject.
std::string sleep_program(double scale, const std::string &options, const std::string &start) {
    const std::string data = sleepstudy_csv(scale == 1 ? "sleep_ms.csv" : "sleep_s.csv", 1.0 / scale);
    return "proc vantrel data='" + data + "' " + options + ";\n  parms " + start +
           ";\n  bounds s2a > 0, s2b > 0, s2e > 0;\n  mean = b0 + a + (b1 + b) * Days;\n"
           "  model Reaction ~ normal(mean, s2e);\n  random a b ~ normal([0, 0], [s2a, cab, s2b]) subject=Subject;\nrun;\n";
}

// A criterion met is checked by the Hessian at the point, on both optimizer paths: a
// technique that stops on its own curvature short of the optimum is taken on to it, and
// one that stops at the optimum with a gradient component above 0.001 left (the variances
// on a scale of 1e-4) is not warned about, however tight its GCONV. The references are
// lmer's (lme4, REML=FALSE): -2LL 1751.93934449 with s2a 565.477, and with the reactions
// in seconds -734.852555945.
TEST(E2eTechniques, EndOfAFitIsJudgedByTheHessianAtItsResult) {
    const std::string note = "NOTE: The projected gradient is still larger than 0.001 at the end";
    const std::string warning = "WARNING: The projected gradient is still larger than 0.001 at the end";
    const std::string start = "b0=0 b1=0 s2a=1 cab=0 s2b=1 s2e=1";
    for (const char *path : {"", "znlp "}) {
        // The default quasi-Newton technique meets GCONV by its update's curvature at
        // 1752.17 (s2a 453), where the Hessian promises a decrease of 0.1.
        QalRun short_fit = run_qal(sleep_program(1, path, start), "sleep_short.qal");
        EXPECT_NEAR(minus_two_ll(short_fit.listing), 1751.93934449, 1e-4) << path << short_fit.listing;
        EXPECT_NEAR(estimates(short_fit.listing)["s2a"], 565.477, 0.5) << path << short_fit.listing;
        EXPECT_EQ(short_fit.status, 0) << path << short_fit.log;
        EXPECT_EQ(short_fit.log.find(warning), std::string::npos) << path << short_fit.log;

        QalRun newton = run_qal(sleep_program(1, std::string(path) + "technique=nrridg", start), "sleep_newton.qal");
        EXPECT_EQ(newton.status, 0) << path << newton.log;
        EXPECT_NEAR(minus_two_ll(newton.listing), 1751.93934449, 1e-6) << path << newton.listing;
        EXPECT_NEAR(estimates(newton.listing)["s2a"], 565.477, 0.1) << path << newton.listing;

        // With GCONV=0 the double dogleg ends on FCONV, at the optimum.
        QalRun tight = run_qal(sleep_program(1000, std::string(path) + "technique=dbldog gconv=0",
                                             "b0=0 b1=0 s2a=0.001 cab=0 s2b=0.001 s2e=0.001"),
                               "sleep_seconds.qal");
        EXPECT_EQ(tight.status, 0) << path << tight.log;
        EXPECT_NE(tight.log.find("NOTE: FCONV "), std::string::npos) << path << tight.log;
        EXPECT_NE(tight.log.find(note), std::string::npos) << path << tight.log;
        EXPECT_NEAR(minus_two_ll(tight.listing), -734.852555945, 1e-6) << path << tight.listing;
    }
}

}  // namespace

namespace {

// Orange's circumferences times scale, with the model of examples/orange.qal.
std::string orange_program(double scale, const std::string &options, const std::string &start) {
    const CsvData d = read_csv("examples/orange.csv");
    std::vector<CsvLine> rows;
    const std::vector<double> tree = d.numbers("tree"), age = d.numbers("age"), c = d.numbers("circumference");
    for (size_t i = 0; i < tree.size(); ++i) rows.push_back({tree[i], age[i], c[i] * scale});
    const std::string data = write_csv("orange_" + std::to_string(static_cast<int>(scale)) + ".csv",
                                       {"tree", "age", "circumference"}, rows);
    return "proc vantrel data='" + data + "' " + options + ";\n  parms " + start +
           ";\n  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
           "  model circumference ~ normal(num / den, s2e);\n  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n";
}

const std::string kShortOfOptimum = "WARNING: The Hessian at the result puts the optimum ";

// A run whose criterion is met short of the optimum is taken on to it by the Newton step
// of the Hessian at that point, on both paths; two levels no longer loosen what counts as
// immaterial (1e-8 of the objective, where 1e-6 was taken). On examples/schools.qal
// without its GCONV= the quasi-Newton run met GCONV at 2356.2279742, 0.0107 above lmer's
// 2356.217272 (lme4, REML=FALSE).
TEST(E2eTechniques, AShortRunIsTakenToTheOptimum) {
    std::string example = read_file("examples/schools.qal");
    example.erase(example.find(" gconv=1e-12"), std::string(" gconv=1e-12").size());
    for (const char *path : {"", "znlp "}) {
        QalRun r = run_qal(with_option(with_technique(example, "quanew"), path), "schools_quanew.qal");
        EXPECT_EQ(r.status, 0) << path << r.log;
        EXPECT_EQ(r.log.find("WARNING"), std::string::npos) << path << r.log;
        EXPECT_NEAR(minus_two_ll(r.listing), 2356.217272, 1e-5) << path << r.listing;
    }
}

// Variances on the data's scale have small gradients and small curvature: these runs met
// a criterion with every gradient component below 0.001, short of the optimum by far more
// than 1e-8 of the objective, and now end at it, on both paths. The optima: lmer's ML fits
// (REML=FALSE) of Dyestuff, 327.3270599, and sleepstudy with correlated intercept and
// slope, 1751.939344, plus 2n log(scale); orange's exact marginal likelihood, 263.1437702,
// plus 70 log(10). The bound is the end's judgement's immaterial decrease, 1e-8 of the
// objective, in -2 log likelihood.
TEST(E2eTechniques, RunsWithSmallGradientsEndAtTheOptimum) {
    struct Case {
        const char *name;
        std::string program;
        double optimum;   // -2 log likelihood
    };
    const Case cases[] = {
        {"Dyestuff", dyestuff_program(1, "", "b0=1500 s2u=1000 s2e=2000"), 327.3270599},
        {"Dyestuff x3, DBLDOG", dyestuff_program(3, "technique=dbldog", "b0=4500 s2u=9000 s2e=18000"),
         327.3270599 + 60 * std::log(3.0)},
        {"sleepstudy x5", sleep_program(0.2, "", "b0=1250 b1=50 s2a=12500 cab=0 s2b=750 s2e=15000"),
         1751.939344 + 360 * std::log(5.0)},
        {"Orange x10", orange_program(10, "", "b1=1900 b2=700 b3=350 s2u=100000 s2e=6000"),
         263.1437702 + 70 * std::log(10.0)},
    };
    for (const Case &c : cases) {
        for (const char *path : {"", "znlp"}) {
            QalRun r = run_qal(with_option(c.program, path), "small_gradients.qal");
            const std::string what = std::string(c.name) + " " + path + "\n" + r.log;
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_EQ(r.log.find(kShortOfOptimum), std::string::npos) << what;
            EXPECT_NEAR(minus_two_ll(r.listing), c.optimum, 2e-8 * c.optimum) << what << r.listing;
        }
    }
}

// A start at the optimum with the yields in millionths: the variances' curvatures are near
// 1e18, the quasi-Newton technique's first step cannot be matched to them and its line
// search finds nothing lower, and the Hessian there confirms the optimum (GCONV by its own
// measure) rather than the run failing, on both paths. The closed form: 327.3270599 +
// 60 log(1e-6), SE(s2u) 1093.795e-12.
TEST(E2eTechniques, AStartAtTheOptimumIsConfirmedByTheHessian) {
    for (const char *path : {"", "znlp "}) {
        // Without BOUNDS: a strict bound moves 0 inward by LCEPS=1e-8, above these variances.
        const std::string program = "proc vantrel data='" + dyestuff_csv(1e-6) + "' qpoints=1 " + path +
                                    ";\n  parms b0=0.0015275 s2u=1.388333333e-09 s2e=2.45125e-09;\n"
                                    "  model Yield ~ normal(b0 + u, s2e);\n"
                                    "  random u ~ normal(0, s2u) subject=Batch;\nrun;\n";
        QalRun r = run_qal(program, "dyestuff_micro.qal");
        EXPECT_EQ(r.status, 0) << path << r.log;
        EXPECT_EQ(r.log.find("WARNING"), std::string::npos) << path << r.log;
        EXPECT_NEAR(minus_two_ll(r.listing), 327.3270599 + 60 * std::log(1e-6), 1e-6) << path << r.listing;
        EXPECT_NEAR(estimates(r.listing)["s2u"], 1.3883333e-9, 1e-15) << path << r.listing;
    }
}

// The final Hessian's positive definiteness and its inverse follow one rule on both
// optimizer paths, the covariance step's: on the matrix scaled to a unit diagonal, so a
// well-conditioned Hessian passes at any scale of the parameters (responses x5 and x10
// put the variances' curvature near 1e-9), and a singular one (a parameter the objective
// does not depend on) gives the generalized inverse and the others' standard errors.
TEST(E2eTechniques, TheFinalHessianIsJudgedAlikeOnBothPaths) {
    const std::string orange = "b1=1900 b2=700 b3=350 s2u=100000 s2e=6000";
    const std::string sleep = "b0=1250 b1=50 s2a=12500 cab=0 s2b=750 s2e=15000";
    struct Case {
        const char *name;
        std::string program;
        int status;
    };
    const Case cases[] = {
        {"Orange x10", orange_program(10, "technique=nrridg", orange), 0},
        // ABSGCONV's 1e-5 would stop NRRIDG 9e-5 short of the optimum on this scale.
        {"Dyestuff x10", dyestuff_program(10, "technique=nrridg absgconv=0", "b0=15000 s2u=100000 s2e=200000"), 0},
        {"sleepstudy x5", sleep_program(0.2, "technique=nrridg", sleep), 0},
        // zz takes no part: its row of the Hessian is zero, and both paths warn of that.
        {"Orange with zz", orange_program(1, "", "b1=190 b2=700 b3=350 s2u=400 s2e=60 zz=1"), 1},
    };
    for (const Case &c : cases) {
        QalRun def = run_qal(c.program, "hessian_default.qal");
        QalRun own = run_qal(with_option(c.program, "znlp"), "hessian_znlp.qal");
        for (const QalRun *r : {&def, &own}) {
            EXPECT_EQ(r->status, c.status) << c.name << r->log;
            EXPECT_EQ(r->log.find("could not be computed at the solution"), std::string::npos) << c.name << r->log;
        }
        const auto a = estimate_rows(def.listing), b = estimate_rows(own.listing);
        ASSERT_EQ(a.size(), b.size()) << c.name << def.listing;
        for (const auto &[name, row] : b) {
            ASSERT_TRUE(a.count(name)) << c.name << name;
            // zz's variance is zero in the generalized inverse, which the covariance table
            // leaves out: its standard error is missing on both paths.
            const bool none = name == "zz";
            EXPECT_EQ(std::isnan(a.at(name).std_error), none) << c.name << name << def.listing;
            EXPECT_EQ(std::isnan(row.std_error), none) << c.name << name << own.listing;
            if (!none) {
                EXPECT_NEAR(a.at(name).std_error, row.std_error, 1e-3 * std::fabs(row.std_error) + 1e-9)
                    << c.name << name << def.listing << own.listing;
            }
        }
    }
    // The figures for Orange x10: s2u 100149 with a standard error of 64947.
    QalRun r = run_qal(orange_program(10, "technique=nrridg", orange), "orange_x10.qal");
    EXPECT_NEAR(estimate_rows(r.listing)["s2u"].estimate, 100149, 1);
    EXPECT_NEAR(estimate_rows(r.listing)["s2u"].std_error, 64947, 1);
}

// A technique whose run its iteration hook ended (here NRLINS at MAXFUNC, from a start
// far from sleepstudy's optimum) ends with that stop on both paths: one status table, the
// limit's, and no convergence in the listing or the log.
TEST(E2eTechniques, ARunEndedByItsLimitIsNotCalledConverged) {
    for (const char *options : {"technique=nrlins znlp", "technique=nrlins maxfunc=30"}) {
        QalRun r = run_qal(sleep_program(1, options, "b0=0 b1=0 s2a=1 cab=0 s2b=1 s2e=1"), "nrlins_limit.qal");
        EXPECT_EQ(r.status, 1) << options << r.log;
        EXPECT_EQ(table_lines(r.listing, "Convergence Status").size(), 1u) << options << r.listing;
        size_t tables = 0;
        for (size_t at = r.listing.find("Convergence Status"); at != std::string::npos;
             at = r.listing.find("Convergence Status", at + 1))
            ++tables;
        EXPECT_EQ(tables, 1u) << options << r.listing;
        EXPECT_EQ(r.listing.find("convergence criterion satisfied"), std::string::npos) << options << r.listing;
        EXPECT_EQ(r.log.find("convergence criterion satisfied"), std::string::npos) << options << r.log;
        EXPECT_NE(r.log.find("optimization stopped at MAXITER=50 or MAXFUNC="), std::string::npos) << options << r.log;
    }
}

const std::string kNotMinimum = "WARNING: The result is not a minimum: ";

// The figure a warning quotes after the given words.
double quoted_after(const std::string &log, const std::string &warning, const std::string &words) {
    const size_t at = log.find(warning);
    if (at == std::string::npos) return -1.0;
    const size_t figure = log.find(words, at);
    return figure == std::string::npos ? -1.0 : std::stod(log.substr(figure + words.size()));
}

// Where the Hessian at the result has a direction without positive curvature and the
// gradient along it is not negligible, the run is told that its result is not a minimum
// and how far -2 log likelihood still falls along that direction, on both paths. Dyestuff
// from s2u=50000 (lme4's optimum puts it at 1388), where -log L is concave in s2u: with a
// GCONV the program gives, the quasi-Newton run ends where it holds, with s2u hardly
// moved; x10^4 from a start as poor likewise with an ABSGCONV. With the default criteria the check at the
// met criterion follows that direction to the optimum. The optimum is the closed form's; a
// run that starts there is told nothing.
TEST(E2eTechniques, AResultThatIsNotAMinimumIsToldSo) {
    const double optimum = one_way_ml_deviance(&kDyestuff[0][0], 6, 5);
    struct Case {
        const char *name;
        std::string program;
        double optimum;
        const char *given;   // the criterion the program gives
    };
    const Case cases[] = {
        {"Dyestuff", dyestuff_program(1, "", "b0=1500 s2u=50000 s2e=2500"), optimum, "gconv=1e-6"},
        {"Dyestuff x10^4", dyestuff_program(1e4, "", "b0=15000000 s2u=5e12 s2e=2.5e11"),
         optimum + 60 * std::log(1e4), "absgconv=1e-5"},
    };
    for (const Case &c : cases) {
        for (const char *path : {"", "znlp"}) {
            QalRun reached = run_qal(with_option(c.program, path), "not_a_minimum.qal");
            EXPECT_EQ(reached.status, 0) << c.name << " " << path << reached.log;
            EXPECT_NEAR(minus_two_ll(reached.listing), c.optimum, 1e-6) << c.name << " " << path << reached.listing;
            QalRun r = run_qal(with_option(with_option(c.program, path), c.given), "not_a_minimum.qal");
            const std::string what = std::string(c.name) + " " + path + "\n" + r.log;
            EXPECT_EQ(r.status, 1) << what;
            const double gap = minus_two_ll(r.listing) - c.optimum;
            ASSERT_GT(gap, 1.0) << what;
            const double fall = quoted_after(r.log, kNotMinimum, "-2 log likelihood still falls by ");
            EXPECT_GT(fall, 0.5 * gap) << what;
            EXPECT_LT(fall, gap + 1e-6) << what;
        }
    }
    for (const char *path : {"", "znlp"}) {
        QalRun r = run_qal(with_option(dyestuff_program(1, "", "b0=1527.5 s2u=1388.3333333 s2e=2451.25"), path),
                           "a_minimum.qal");
        EXPECT_EQ(r.status, 0) << path << r.log;
        EXPECT_EQ(r.log.find("WARNING"), std::string::npos) << path << r.log;
        EXPECT_NEAR(minus_two_ll(r.listing), optimum, 1e-6) << path << r.listing;
    }
}

// Dyestuff2, whose likelihood is largest with the batches' variance on its bound of 0.
std::string dyestuff2_program(const std::string &options) {
    std::vector<CsvLine> rows;
    for (int b = 0; b < 6; ++b)
        for (int k = 0; k < 5; ++k) rows.push_back({std::string(1, static_cast<char>('A' + b)), kDyestuff2[b][k]});
    const std::string data = write_csv("dyestuff2.csv", {"Batch", "Yield"}, rows);
    return "proc vantrel data='" + data + "' " + options +
           ";\n  parms b0=5 s2b=1 s2e=10;\n  bounds s2b >= 0;\n  model Yield ~ normal(b0 + u, s2e);\n"
           "  random u ~ normal(0, s2b) subject=Batch;\nrun;\n";
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// At bounds the end is judged by the Newton step that respects them: a parameter the step
// would take past its bound is held there. Orange by the simplex with s2u bounded above
// at 500 ends 0.012 below the bound; the unbounded step promised 0.78, where the bounded
// optimum (264.56641703, every gradient technique) is 1.2e-4 lower. Dyestuff2 by NRLINS
// reaches the closed form's optimum with the batches' variance on its bound, on both
// paths: no warning, and one Convergence Status.
TEST(E2eTechniques, AtBoundsTheEndIsJudgedByTheStepThatRespectsThem) {
    std::string orange = with_technique(read_file("examples/orange.qal"), "nmsimp");
    orange.insert(orange.find("  num = "), "  bounds s2u <= 500, b1 >= 150;\n");
    for (const char *path : {"", "znlp"}) {
        QalRun r = run_qal(with_option(orange, path), "orange_bounded.qal");
        const double gap = minus_two_ll(r.listing) - 264.56641703;
        EXPECT_EQ(r.log.find(kNotMinimum), std::string::npos) << path << r.log;
        const double lower = quoted_after(r.log, kShortOfOptimum, kShortOfOptimum + "at least ");
        if (lower >= 0.0) {
            EXPECT_NEAR(lower, gap, 0.2 * gap + 1e-6) << path << r.log;
        }
        EXPECT_LT(gap, 1e-3) << path << r.listing;
    }
    const double optimum = one_way_ml_deviance(&kDyestuff2[0][0], 6, 5);
    for (const char *path : {"", "znlp"}) {
        QalRun r = run_qal(dyestuff2_program(std::string("technique=nrlins ") + path), "dyestuff2.qal");
        EXPECT_EQ(r.status, 0) << path << r.log;
        EXPECT_EQ(r.log.find("WARNING"), std::string::npos) << path << r.log;
        EXPECT_NEAR(minus_two_ll(r.listing), optimum, 1e-6) << path << r.listing;
        EXPECT_EQ(occurrences(r.listing, "Convergence Status"), 1u) << path << r.listing;
    }
}

}  // namespace

namespace {

// Nested fits end where the Hessian at the result puts them, whatever criterion stopped
// the run and whatever GCONV= says, on both optimizer paths. examples/schools.qal without
// its GCONV=: the first-order techniques met their own GCONV short of lmer's optimum
// (-2LL 2356.217272, lme4 REML=FALSE), by 0.01 to 0.05, and are taken on to it. 300
// deterministic schools with GCONV=1e-12: FCONV stops at lmer's 25154.845916 with a
// gradient component above 0.001, which the tight GCONV alone would call not optimal.
TEST(E2eTechniques, NestedFitsAreJudgedByTheHessianAtTheirResult) {
    std::string example = read_file("examples/schools.qal");
    example.erase(example.find(" gconv=1e-12"), std::string(" gconv=1e-12").size());
    std::vector<CsvLine> rows;
    for (int s = 0; s < 300; ++s)
        for (int c = 0; c < 4; ++c)
            for (int j = 0; j < 5; ++j) {
                const int k = (s * 4 + c) * 5 + j;
                const double us = ((s * 37) % 11 - 5) / 2.5, uc = ((s * 4 + c) * 53 % 7 - 3) / 2.0;
                const double h = (k * 7919 % 101) / 10.0, e = (k * 104729 % 13 - 6) / 2.0;
                rows.push_back({s, c, h, 40 + 1.2 * h + us + uc + e});
            }
    const std::string data = write_csv("schools_300.csv", {"school", "class", "hours", "score"}, rows);
    std::string tight = read_file("examples/schools.qal");
    tight.replace(tight.find("examples/schools.csv"), std::string("examples/schools.csv").size(), data);
    const std::string warning = "WARNING: The projected gradient is still larger than 0.001 at the end";
    for (const char *path : {"", "znlp "}) {
        for (const char *technique : {"congra", "quanew", "dbldog"}) {
            QalRun r = run_qal(with_option(with_technique(example, technique), path), "schools_short.qal");
            EXPECT_NEAR(minus_two_ll(r.listing), 2356.217272, 1e-4) << technique << path << r.listing;
            EXPECT_EQ(r.status, 0) << technique << path << r.log;
            EXPECT_EQ(r.log.find("WARNING"), std::string::npos) << technique << path << r.log;
        }
        QalRun r = run_qal(with_option(tight, path), "schools_tight.qal");
        EXPECT_NE(r.log.find("NOTE: FCONV "), std::string::npos) << path << r.log;
        EXPECT_NEAR(minus_two_ll(r.listing), 25154.845916, 1e-4) << path << r.listing;
        EXPECT_EQ(r.status, 0) << path << r.log;
        EXPECT_EQ(r.log.find(warning), std::string::npos) << path << r.log;
    }
}

// The iteration count the log quotes is the optimizer's on both paths: LOGNOTE's notes
// number the iterations, and ITDETAILS's messages from the likelihood name the iteration
// in progress. On orange the model below fails for the two oldest ages once b1 passes 191,
// which the default technique reaches in its sixth iteration.
TEST(E2eTechniques, TheLogCountsTheOptimizersIterations) {
    const std::string orange = read_file("examples/orange.qal");
    std::string failing = orange;
    failing.replace(failing.find("den = 1 + ex;"), std::string("den = 1 + ex;").size(),
                    "den = 1 + ex; if b1 > 191 and age > 1500 then den = 0;");
    for (const char *path : {"", "znlp"}) {
        QalRun notes = run_qal(with_option(orange, std::string("lognote=1 ") + path), "orange_lognote.qal");
        EXPECT_EQ(notes.status, 0) << path << notes.log;
        for (int i = 1; i <= 7; ++i)
            EXPECT_NE(notes.log.find("NOTE: Iteration " + std::to_string(i) + " begins."), std::string::npos)
                << i << path << notes.log;
        EXPECT_EQ(notes.log.find("Iteration 0 begins."), std::string::npos) << path << notes.log;

        QalRun details = run_qal(with_option(failing, std::string("itdetails ") + path), "orange_itdetails.qal");
        const std::string zero = "for every quadrature point of tree=1.";
        EXPECT_NE(details.log.find("NOTE: Iteration 6: the integral is zero " + zero), std::string::npos)
            << path << details.log;
        EXPECT_EQ(details.log.find("NOTE: Iteration 0: the integral is zero"), std::string::npos) << path << details.log;
        EXPECT_EQ(details.log.find("Iteration -1"), std::string::npos) << path << details.log;
    }
}

}  // namespace
