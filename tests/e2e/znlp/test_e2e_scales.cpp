// A normal model whose response is multiplied by c is the same fit in other units: -2LL
// moves by 2n log c, a mean and its standard error by c, a variance and its standard error
// by c^2. Derivatives, standard errors and the end-of-fit judgement follow the units.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "tests/support/dyestuff.h"
#include "tests/support/e2e_kit.h"
#include "tests/support/orthodont.h"
#include "tests/support/sleepstudy.h"

namespace {

// A parameter's value at c = 1 (time in days), its standard error, and the powers of c and
// of the time unit that carry both to other units.
struct ScaledParm {
    const char *name;
    double estimate, std_error;
    int c_power, time_power;
};

// lme4's ML fit of sleepstudy's correlated random intercept and slope, with the standard
// errors of its fit in minutes, 6.632, 1.04322e-3, 265.27, 0.029775, 6.5454e-6, 77.186
// (-2LL 1751.939344).
const std::vector<ScaledParm> kSleepFit = {{"b0", 251.40510, 6.632, 1, 0},
                                           {"b1", 10.467286, 1.04322e-3 * 1440, 1, 1},
                                           {"s2u", 565.51537, 265.27, 2, 0},
                                           {"c12", 11.055429, 0.029775 * 1440, 2, 1},
                                           {"s2v", 32.682197, 6.5454e-6 * 1440 * 1440, 2, 2},
                                           {"s2e", 654.94103, 77.186, 2, 0}};

// lme4's sleepstudy with reactions times c and the time in days / unit (t = Days * unit),
// a correlated random intercept and slope per subject.
std::string sleep_scaled_program(double c, int unit, const std::string &options, const std::string &start) {
    char name[64];
    std::snprintf(name, sizeof name, "sleep_scaled_%g.csv", c);
    const std::string data = sleepstudy_csv(name, c, {"subject", "Days", "reaction"});
    return "proc vantrel data='" + data + "' " + options + ";\n  parms " + start + ";\n  t = Days * " +
           std::to_string(unit) +
           ";\n  model reaction ~ normal(b0 + u + (b1 + v) * t, s2e);\n"
           "  random u v ~ normal([0, 0], [s2u, c12, s2v]) subject=subject;\nrun;\n";
}

std::string scaled_start(const std::vector<ScaledParm> &parms, double c, int unit, double off) {
    std::string start;
    char cell[96];
    for (const ScaledParm &p : parms) {
        std::snprintf(cell, sizeof cell, "%s=%.12g ", p.name,
                      p.estimate * off * std::pow(c, p.c_power) / std::pow(unit, p.time_power));
        start += cell;
    }
    return start;
}

// From the scaled optimum and from 10% off it, on both optimizer paths and with one and
// three quadrature points: the optimum's -2LL, estimates and standard errors in the data's
// units, status 0 and no warning. The references: Dyestuff's closed-form ML fit (SE(b0) = sqrt((s2e + 5
// s2u) / 30)), and lme4's for sleepstudy (-2LL 1751.939344 and the standard errors of its
// ML fit in minutes, 6.632, 1.04322e-3, 265.27, 0.029775, 6.5454e-6, 77.186).
TEST(E2eScales, FitsInOtherUnitsAreTheSameFit) {
    const std::vector<ScaledParm> dyestuff = {{"b0", 1527.5, 17.694553, 1, 0},
                                              {"s2u", 1388.3333333, 1093.795, 2, 0},
                                              {"s2e", 2451.25, 707.615, 2, 0}};
    const std::vector<ScaledParm> &sleep = kSleepFit;
    struct Case {
        const char *what;
        bool is_sleep;
        double c;
        int unit;   // sleepstudy's time unit in days / unit
    };
    const Case cases[] = {
        {"Dyestuff / 1e6", false, 1e-6, 1},
        {"Dyestuff / 1e5", false, 1e-5, 1},
        {"Dyestuff", false, 1, 1},
        {"Dyestuff x 100", false, 1e2, 1},
        {"Dyestuff x 1e5", false, 1e5, 1},
        {"sleepstudy in minutes", true, 1, 1440},
        {"sleepstudy in seconds", true, 1, 86400},
        {"sleepstudy in minutes, reactions x 1000", true, 1e3, 1440},
        // G's variances in small units, the slope's far below 1e-12: as good a covariance
        // matrix as in any other units.
        {"sleepstudy in minutes, reactions / 1e4", true, 1e-4, 1440},
        {"sleepstudy in minutes, reactions / 1e6", true, 1e-6, 1440},
        {"sleepstudy in seconds, reactions / 100", true, 1e-2, 86400},
        {"sleepstudy in seconds, reactions / 1e6", true, 1e-6, 86400},
    };
    for (const Case &k : cases) {
        const std::vector<ScaledParm> &parms = k.is_sleep ? sleep : dyestuff;
        const double optimum = k.is_sleep ? 1751.939344 + 360 * std::log(k.c) : 327.3270599 + 60 * std::log(k.c);
        for (const char *options : {"qpoints=1", "qpoints=3", "znlp qpoints=1", "znlp qpoints=3"}) {
          // From 10% off a criterion is met within a hundredth of what the end's judgement
          // takes as immaterial (1e-8 of -log L): the estimates within a thousandth.
          for (double off : {1.0, 1.1}) {
            const std::string start = scaled_start(parms, k.c, k.unit, off);
            const std::string program = k.is_sleep
                                            ? sleep_scaled_program(k.c, k.unit, options, start)
                                            : "proc vantrel data='" + dyestuff_csv(k.c) + "' " + options + ";\n  parms " +
                                                  start + ";\n  model Yield ~ normal(b0 + u, s2e);\n"
                                                  "  random u ~ normal(0, s2u) subject=Batch;\nrun;\n";
            QalRun r = run_qal(program, "scales.qal");
            const std::string what = std::string(k.what) + ", " + options + (off == 1.0 ? "" : ", 10% off") + "\n" +
                                     r.log + r.listing;
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_EQ(r.log.find("WARNING"), std::string::npos) << what;
            EXPECT_NEAR(minus_two_ll(r.listing), optimum, (off == 1.0 ? 2e-6 : 1e-5) * std::fabs(optimum) + 1e-6) << what;
            const auto rows = estimate_rows(r.listing);
            for (const ScaledParm &p : parms) {
                ASSERT_TRUE(rows.count(p.name)) << what;
                const double unit = std::pow(k.c, p.c_power) / std::pow(k.unit, p.time_power);
                EXPECT_NEAR(rows.at(p.name).estimate / unit, p.estimate, (off == 1.0 ? 1e-5 : 1e-3) * std::fabs(p.estimate))
                    << p.name << what;
                EXPECT_NEAR(rows.at(p.name).std_error / unit, p.std_error, 1e-3 * p.std_error) << p.name << what;
            }
          }
        }
    }
}

// nlme's Orthodont with age in minutes (t = age * 525960), a correlated random intercept
// and slope per subject, from the starts parms.
std::string orthodont_minutes(const std::string &options, const std::string &parms) {
    return "proc vantrel data='" + orthodont_csv("orthodont.csv") + "' " + options + ";\n  parms " + parms +
           ";\n  t = age * 525960;\n  model distance ~ normal(b0 + u0 + (b1 + u1) * t, s2e);\n"
           "  random u0 u1 ~ normal([0, 0], [s2u, c12, s2v]) subject=Subject;\nrun;\n";
}

// A random slope whose variance is small in its units against the intercept's: nlme's
// Orthodont with age in minutes (s2v near 1.7e-13, below SINGVAR) and sleepstudy with the
// reactions / 1e6 and time times 1e6 (s2v near 3.3e-23). G's check took such a variance as
// zero, which its covariance made indefinite: no start could be evaluated. From c12 = 0 and
// s2v = 1.81e-13 the variance is the effect's own too, its covariance being a parameter
// (taken as none there, every point off c12 = 0 lay above the start and no line search went
// down from it). References: lme4's ML fit of Orthodont, -2LL 439.2116013, SE(b0) 0.7607555
// and SE(b1) 0.06992089 per year; sleepstudy's shifted by 360 log(1e-6), from its optimum in
// those units.
TEST(E2eScales, AVarianceSmallInItsUnitsFits) {
    const double minutes = 525960;   // per year of 365.25 days
    const std::vector<ScaledParm> &sleep = kSleepFit;
    for (const char *options : {"qpoints=1", "znlp qpoints=1", "qpoints=3", "znlp qpoints=3"}) {
        for (const char *start : {"b0=17 b1=1e-6 s2u=4 c12=-1e-7 s2v=1e-13 s2e=2",
                                  "b0=17 b1=1.14e-6 s2u=4 c12=0 s2v=1.81e-13 s2e=2"}) {
            QalRun r = run_qal(orthodont_minutes(options, start), "orthodont_minutes.qal");
            const std::string what =
                std::string("Orthodont in minutes, ") + options + " " + start + "\n" + r.log + r.listing;
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_NEAR(minus_two_ll(r.listing), 439.2116013, 1e-6) << what;
            const auto rows = estimate_rows(r.listing);
            ASSERT_TRUE(rows.count("b0") && rows.count("b1")) << what;
            EXPECT_NEAR(rows.at("b1").estimate * minutes, 0.6601851852, 1e-5) << what;
            EXPECT_NEAR(rows.at("b0").std_error, 0.7607555, 1e-3 * 0.7607555) << what;
            EXPECT_NEAR(rows.at("b1").std_error * minutes, 0.06992089, 1e-3 * 0.06992089) << what;
        }

        const double c = 1e-6;
        const int unit = 1000000;
        QalRun s = run_qal(sleep_scaled_program(c, unit, options, scaled_start(sleep, c, unit, 1.0)), "sleep_micro.qal");
        const std::string where = std::string("sleepstudy in microdays, ") + options + "\n" + s.log + s.listing;
        EXPECT_EQ(s.status, 0) << where;
        EXPECT_NEAR(minus_two_ll(s.listing), 1751.939344 + 360 * std::log(c), 1e-5) << where;
        const auto got = estimate_rows(s.listing);
        for (const ScaledParm &p : sleep) {
            ASSERT_TRUE(got.count(p.name)) << where;
            const double scale = std::pow(c, p.c_power) / std::pow(unit, p.time_power);
            EXPECT_NEAR(got.at(p.name).std_error / scale, p.std_error, 1e-3 * p.std_error) << p.name << where;
        }
    }
}

// Where the slope's variance is 3.6e9 (a point QUANEW's first line search from c12 = 0
// passes), the walk at the effects' means sums terms of 1e19: one step from it to the mode
// carried the value only to its rounding, -2LL -113,219.8, which QUANEW took (status 4 at
// -440,899.8). The marginal likelihood there in closed form, in 80 digits: 1807.2037089.
TEST(E2eScales, AValueFarFromTheModesIsTakenAtThem) {
    for (const char *path : {"", "znlp"}) {
        QalRun far = run_qal(orthodont_minutes(std::string("technique=none ") + path,
                                               "b0=16.974787137 b1=1172.4110035 s2u=3.997040311 c12=596.12445033 "
                                               "s2v=3576513788.1 s2e=1.9997829644"),
                             "orthodont_far.qal");
        EXPECT_NEAR(minus_two_ll(far.listing), 1807.2037089, 1e-6) << path << "\n" << far.log << far.listing;
    }
}

// Difference derivatives from a residual variance far from its optimum (sleepstudy from
// s2e = 1e-6 by forward differences; in units 1e-4, 1e-3 for the optimum's 6.5e-6, with a
// differenced Hessian on the module's own path). At the first, the walk's inner objective at
// the effects' means is many times the terms left at the mode, though far short of where
// one step from the means loses the value; a value searched for at the mode there follows
// that search's path as well as the parameters, and forward differences of it led QUANEW
// nowhere (stopped at MAXITER). At the second, QUANEW's restarts met the slope's variance at
// the edge of G beside its covariance, and the step along that edge held the covariance as
// well: 549/4 with no estimates. Both reach lme4's optimum.
TEST(E2eScales, DifferencesFromAFarResidualVarianceReachTheOptimum) {
    const struct {
        double c;
        const char *options, *start;
    } cases[] = {{1, "fd=forward", "b0=251 b1=10.5 s2u=566 c12=11.1 s2v=32.7 s2e=1e-6"},
                 {1e-4, "fdhessian=central znlp",
                  "b0=0.0251 b1=0.00105 s2u=5.66e-06 c12=1.11e-07 s2v=3.27e-07 s2e=1e-3"}};
    for (const auto &k : cases) {
        QalRun r = run_qal(sleep_scaled_program(k.c, 1, k.options, k.start), "sleep_far_s2e.qal");
        const std::string what = std::string(k.options) + " " + k.start + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_NEAR(minus_two_ll(r.listing), 1751.939344 + 360 * std::log(k.c), 1e-5) << what;
        const auto rows = estimate_rows(r.listing);
        ASSERT_TRUE(rows.count("s2e")) << what;
        EXPECT_NEAR(rows.at("s2e").estimate, 654.94103 * k.c * k.c, 1e-4 * 654.94103 * k.c * k.c) << what;
    }
}

// sleepstudy by TRUREG from s2e=1e-9 (1e-9 and 1e-15 of its optimum in units 1 and 1e4), the
// rest at lme4's values to three digits. The objective runs like 1/s2e there and each trust-region step
// gained 4/3 of its model's promise, so the region grew about 1.5 times an iteration and the
// fit stopped at MAXITER far from the optimum; on differenced gradients the steps measured
// where -log L was 5e13 then stalled it near the optimum, or (central differences) reached
// where the objective cannot be evaluated, which failed the run. With analytic and differenced
// derivatives, on both paths, it reaches lme4's optimum with status 0.
TEST(E2eScales, TruregFromAResidualVarianceFarBelowItsOptimum) {
    const struct {
        double c;
        const char *options;
    } cases[] = {{1, "technique=trureg"},
                 {1, "technique=trureg fd=forward"},
                 {1, "technique=trureg fd=central znlp"},
                 {1, "technique=trureg fdhessian=forward znlp"},
                 {1e4, "technique=trureg fd=forward znlp"},
                 {1e4, "technique=trureg fd=central"}};
    for (const auto &k : cases) {
        char start[160];
        std::snprintf(start, sizeof start, "b0=%.6g b1=%.6g s2u=%.6g c12=%.6g s2v=%.6g s2e=1e-9", 251 * k.c, 10.5 * k.c,
                      566 * k.c * k.c, 11.1 * k.c * k.c, 32.7 * k.c * k.c);
        QalRun r = run_qal(sleep_scaled_program(k.c, 1, k.options, start), "sleep_far_below.qal");
        const std::string what = std::string(k.options) + " " + start + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_NEAR(minus_two_ll(r.listing), 1751.939344 + 360 * std::log(k.c), 1e-5) << what;
        const auto rows = estimate_rows(r.listing);
        ASSERT_TRUE(rows.count("s2e")) << what;
        EXPECT_NEAR(rows.at("s2e").estimate, 654.94103 * k.c * k.c, 1e-4 * 654.94103 * k.c * k.c) << what;
        EXPECT_NEAR(rows.at("s2e").std_error, 77.186 * k.c * k.c, 1e-3 * 77.186 * k.c * k.c) << what;
    }
}

namespace {

// sleepstudy in units c from the other parameters at lme4's ML values (rounded) and s2e far
// below its optimum, on both paths: status 0, lme4's -2LL, estimates and standard errors.
void expect_sleep_from_far_below(double c, const char *options, const char *s2e, const char *file) {
    for (const char *path : {"", " znlp"}) {
        const std::string opts = std::string(options) + path;
        char start[160];
        std::snprintf(start, sizeof start, "b0=%.6g b1=%.6g s2u=%.6g c12=%.6g s2v=%.6g s2e=%s", 251 * c, 10.5 * c,
                      566 * c * c, 11.1 * c * c, 32.7 * c * c, s2e);
        QalRun r = run_qal(sleep_scaled_program(c, 1, opts, start), file);
        const std::string what = opts + " " + start + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_NEAR(minus_two_ll(r.listing), 1751.939344 + 360 * std::log(c), 1e-5) << what;
        const auto rows = estimate_rows(r.listing);
        for (const ScaledParm &p : kSleepFit) {
            ASSERT_TRUE(rows.count(p.name)) << what;
            const double at = p.estimate * std::pow(c, p.c_power), se = p.std_error * std::pow(c, p.c_power);
            EXPECT_NEAR(rows.at(p.name).estimate, at, 1e-3 * std::fabs(at)) << p.name << what;
            EXPECT_NEAR(rows.at(p.name).std_error, se, 1e-2 * se) << p.name << what;
        }
    }
}

}  // namespace

// sleepstudy from a residual variance 1e-9 to 1e-17 of its optimum's size, by the Newton
// techniques. Far below its optimum -log L falls like RSS / 2 s2e, the quadratic model
// underestimates every step's fall (rho 4/3 to 2), and each Newton step multiplies s2e by
// about 1.5: the runs stopped at MAXITER=50 with "cannot be completed" and no -2LL. The steps
// are now doubled while the objective keeps falling, and where NRRIDG's steps of the others
// next to s2e=1e-9 swing by hundreds of times their size, or stay small beside it (units
// 1e4), s2e goes on alone. NEWRAP's first steps on differenced Hessians moved the means
// many times their size by the coupling of a Hessian swamped by RSS / s2e (a difference
// quotient's rounding beside the means' own curvatures), a move that carried none of
// the slope: the runs ended at MAXITER with "cannot be completed", or short of the
// optimum. In units 1e4 NEWRAP on differences of the gradients crawled: each Newton step
// multiplied s2e by 1.5, and once it had grown, the variances' curvatures (1e-18) lay
// below the pivot tolerance, so that one absolute ridge left them next to no step until
// MAXITER. Both paths reach lme4's optimum with its standard errors.
TEST(E2eScales, NewtonTechniquesFromAResidualVarianceFarBelowItsOptimum) {
    const struct {
        double c;
        const char *options, *s2e;
    } cases[] = {{1, "technique=nrridg fdhessian=central", "1e-6"},
                 {1, "technique=newrap fdhessian=central", "1e-9"},
                 {1, "technique=nrridg", "1e-9"},
                 {1e4, "technique=nrridg", "1e-9"},
                 {1e4, "technique=nrridg fd=forward", "1e-6"},
                 {1, "technique=newrap fdhessian=forward", "1e-9"},
                 {1e4, "technique=newrap fdhessian=central", "1e-6"},
                 {1e4, "technique=newrap fdhessian=forward", "1e-9"},
                 {1e4, "technique=newrap fdhessian=forward", "1e-3"}};
    for (const auto &k : cases) expect_sleep_from_far_below(k.c, k.options, k.s2e, "sleep_far_below.qal");
}

// QUANEW on differenced gradients from a residual variance far below its optimum. From
// s2e=1e-9 in units 1 (central differences) the run crawled: its largest gradient stayed
// between 1e9 and 4e9 for a hundred iterations, and it stopped with "cannot be completed";
// a fresh start of its matrix after 50 iterations takes it to the optimum. In units 1e4
// from s2e=1e-6 the run's gradient was falling by orders when it reached 50 iterations,
// and a fresh start there threw away a matrix that was working: the run then stopped 146
// short in -log L (549/4). A run whose gradient still falls is not restarted.
TEST(E2eScales, QuanewOnDifferencesFromAResidualVarianceFarBelowItsOptimum) {
    const struct {
        double c;
        const char *options, *s2e;
    } cases[] = {{1, "fd=central", "1e-9"}, {1e4, "fd=central", "1e-6"}};
    for (const auto &k : cases) expect_sleep_from_far_below(k.c, k.options, k.s2e, "sleep_quanew_fd.qal");
}

// sleepstudy in units 1e-8 from s2e at 30 times its optimum: QUANEW's Newton check meets
// the intercept's variance at the edge of G (a determinant of 1e-33 beside the covariance),
// where its own share of the step with the edge's parameters held leaves the definite
// matrices alone. Held at its value, the step moved only the fixed effects, by next to
// nothing, for 200 iterations (stopped at MAXITER); with its share it reaches lme4's optimum.
TEST(E2eScales, AVarianceAtTheEdgeOfGMovesWithTheRest) {
    const char *start = "b0=2.51e-06 b1=1.05e-07 s2u=5.66e-14 c12=1.11e-15 s2v=3.27e-15 s2e=1.96e-12";
    for (const char *options : {"singvar=1e-40", "singvar=1e-40 znlp"}) {
        QalRun r = run_qal(sleep_scaled_program(1e-8, 1, options, start), "sleep_edge.qal");
        const std::string what = std::string(options) + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_NEAR(minus_two_ll(r.listing), 1751.939344 + 360 * std::log(1e-8), 1e-5) << what;
    }
}

// Dyestuff's response times 1e-8: the residual variance (2.5e-13) and the batches' (1.4e-13)
// are below SINGVAR, a floor the normal distribution and a one-effect RANDOM statement keep.
// The log names the variance and SINGVAR=; with SINGVAR=1e-20 the model fits its closed form
// in those units, on both optimizer paths.
TEST(E2eScales, AFloorThatRemainsIsNamed) {
    const double c = 1e-8;
    char start[128];
    std::snprintf(start, sizeof start, "b0=%.10g s2u=%.10g s2e=%.10g", 1527.5 * c, 1388.3333 * c * c, 2451.25 * c * c);
    const std::string model = ";\n  model Yield ~ normal(b0 + u, s2e);\n  random u ~ normal(0, s2u) subject=Batch;\nrun;\n";
    QalRun below = run_qal("proc vantrel data='" + dyestuff_csv(c) + "';\n  parms " + start + model, "floor_named.qal");
    EXPECT_EQ(below.status, 2) << below.log;
    EXPECT_NE(below.log.find("the variance s2e of the normal distribution is 2.45125e-13, below SINGVAR=1.11022e-12"),
              std::string::npos)
        << below.log;
    std::snprintf(start, sizeof start, "b0=%.10g s2u=1e-13 s2e=%.10g", 1527.5 * c, 2451.25 * c * c * 100);
    QalRun level = run_qal("proc vantrel data='" + dyestuff_csv(c) + "' technique=none;\n  parms " + start + model,
                           "floor_level.qal");
    EXPECT_NE(level.log.find("The variance of the random effect u is 1e-13 at the starting values, below "
                             "SINGVAR=1.11022e-12"),
              std::string::npos)
        << level.log;
    std::snprintf(start, sizeof start, "b0=%.10g s2u=%.10g s2e=%.10g", 1527.5 * c, 1388.3333 * c * c, 2451.25 * c * c);
    for (const char *options : {"singvar=1e-20", "znlp singvar=1e-20"}) {
        QalRun r = run_qal("proc vantrel data='" + dyestuff_csv(c) + "' " + options + ";\n  parms " + start + model,
                           "floor_lowered.qal");
        EXPECT_EQ(r.status, 0) << options << r.log;
        EXPECT_NEAR(minus_two_ll(r.listing), 327.3270599 + 60 * std::log(c), 1e-6) << options << r.listing;
        const auto rows = estimate_rows(r.listing);
        ASSERT_TRUE(rows.count("b0")) << options << r.listing;
        EXPECT_NEAR(rows.at("b0").std_error / c, 17.694553, 1e-3 * 17.694553) << options << r.listing;
    }
}

// sleepstudy in units 1e4 from s2e at 100 times its optimum, the rest at lme4's ML values:
// the absolute ABSGCONV is met at the start, and the Newton check does the fitting. Its
// direction without positive curvature took the random effects' variances to the edge of
// their definite matrices, from where it found nothing, and the fit ended 573 above the
// optimum. -log L is concave in s2e that far past its optimum; searched alone, s2e falls
// to it. Both paths reach lme4's optimum with status 0.
TEST(E2eScales, AResidualVarianceFarPastItsOptimumInLargeUnits) {
    const double c = 1e4;
    std::string start = scaled_start(kSleepFit, c, 1, 1.0);
    start.replace(start.find("s2e="), std::string::npos, "s2e=" + std::to_string(100 * 654.94103 * c * c));
    for (const char *options : {"", "znlp"}) {
        QalRun r = run_qal(sleep_scaled_program(c, 1, options, start), "sleep_far_past.qal");
        const std::string what = std::string(options) + " " + start + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_NEAR(minus_two_ll(r.listing), 1751.939344 + 360 * std::log(c), 1e-5) << what;
        const auto rows = estimate_rows(r.listing);
        ASSERT_TRUE(rows.count("s2e")) << what;
        EXPECT_NEAR(rows.at("s2e").estimate, 654.94103 * c * c, 1e-4 * 654.94103 * c * c) << what;
        EXPECT_NEAR(rows.at("s2e").std_error, 77.186 * c * c, 1e-3 * 77.186 * c * c) << what;
    }
}

// Dyestuff in units 1e-8 from ten times its residual variance: the optimum's s2e (2.45e-13)
// lies below SINGVAR, where the normal distribution's log-likelihood is not computed, and
// every technique ends with s2e on the floor, failing or short. The log says so and names
// SINGVAR=; with SINGVAR=1e-20 the same start fits (AFloorThatRemainsIsNamed).
TEST(E2eScales, ARunEndingOnTheFloorNamesIt) {
    const double c = 1e-8;
    char start[128];
    std::snprintf(start, sizeof start, "b0=%.10g s2u=%.10g s2e=%.10g", 1527.5 * c, 1388.3333 * c * c * 1e-3,
                  2451.25 * c * c * 10);
    const std::string model = ";\n  model Yield ~ normal(b0 + u, s2e);\n  random u ~ normal(0, s2u) subject=Batch;\nrun;\n";
    for (const char *options : {"", "znlp", "technique=congra", "technique=nrridg"}) {
        QalRun r = run_qal("proc vantrel data='" + dyestuff_csv(c) + "' " + options + ";\n  parms " + start + model,
                           "floor_at_end.qal");
        const std::string what = std::string(options) + "\n" + r.log;
        EXPECT_NE(r.status, 0) << what;
        EXPECT_NE(r.log.find("WARNING: The optimization ended with the variance s2e of the normal distribution at "
                             "1.110223"),
                  std::string::npos)
            << what;
        EXPECT_NE(r.log.find("on SINGVAR=1.11022e-12, below which the log-likelihood is not computed"),
                  std::string::npos)
            << what;
    }
}

// Dyestuff's one-point rule centred at each batch's mode but scaled by the prior (NOADSCALE):
// at the mode u = 5 s2u (ybar - b0) / (5 s2u + s2e) of a normal model the batch's -2 log
// likelihood is sum log(2 pi s2e) + (y - b0 - u)^2 / s2e, plus u^2 / s2u.
double dyestuff_one_point(double c, double b0, double s2u, double s2e) {
    const double pi = 3.14159265358979323846;
    double total = 0.0;
    for (const auto &batch : kDyestuff) {
        double dev = 0.0;
        for (double y : batch) dev += y * c - b0;
        const double u = dev * s2u / (5 * s2u + s2e);
        for (double y : batch) total += std::log(2 * pi * s2e) + (y * c - b0 - u) * (y * c - b0 - u) / s2e;
        total += u * u / s2u;
    }
    return total;
}

// The mode search in large units: a Newton step that rounding keeps above an absolute bound
// at the mode still ends there, at the same precision against the effects' spread as in
// any other units.
TEST(E2eScales, ModeSearchEndsInLargeUnits) {
    struct Case {
        double c, b0, s2u, s2e;
    };
    for (const Case &k : {Case{100, 152750, 13883334, 24512500}, Case{1e6, 1527.5e6, 1388.3333e12, 2451.25e12}}) {
        char start[160];
        std::snprintf(start, sizeof start, "b0=%.10g s2u=%.10g s2e=%.10g", k.b0, k.s2u, k.s2e);
        const std::string program = "proc vantrel data='" + dyestuff_csv(k.c) +
                                    "' noadscale qpoints=1 technique=none;\n  parms " + start +
                                    ";\n  model Yield ~ normal(b0 + u, s2e);\n"
                                    "  random u ~ normal(0, s2u) subject=Batch;\nrun;\n";
        QalRun r = run_qal(program, "scales_mode.qal");
        const std::string what = "Dyestuff x " + std::to_string(k.c) + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.log.find("ERROR"), std::string::npos) << what;
        EXPECT_NEAR(minus_two_ll(r.listing), dyestuff_one_point(k.c, k.b0, k.s2u, k.s2e), 1e-6) << what;
    }
}

// The derivatives of -log L by s2u, s2e and b0 of Dyestuff's one-way model at b0, s2u, s2e
// in the units of the yields times c: with V = s2e I + s2u 1 1' per batch, -log L is
// the sum of (log |V| + r'V^-1 r) / 2, r = y - b0.
std::map<std::string, double> dyestuff_gradient(double c, double b0, double s2u, double s2e) {
    std::map<std::string, double> g = {{"b0", 0.0}, {"s2u", 0.0}, {"s2e", 0.0}};
    for (const auto &batch : kDyestuff) {
        const int n = 5;
        double sum = 0.0, r[5];
        for (int j = 0; j < n; j++) sum += r[j] = batch[j] * c - b0;
        const double a = s2u / (s2e + n * s2u);   // V^-1 = (I - a 1 1') / s2e
        double vrvr = 0.0;
        for (int j = 0; j < n; j++) {
            const double vr = (r[j] - a * sum) / s2e;
            vrvr += vr * vr;
        }
        const double one_vr = (1 - n * a) * sum / s2e, one_v_one = n * (1 - n * a) / s2e;
        g["b0"] -= one_vr;
        g["s2u"] += 0.5 * (one_v_one - one_vr * one_vr);
        g["s2e"] += 0.5 * ((n - n * a) / s2e - vrvr);
    }
    return g;
}

// The Parameter Estimates table's Gradient column, by parameter.
std::map<std::string, double> gradient_column(const std::string &listing) {
    std::map<std::string, double> g;
    for (const auto &[name, cells] : table_values(listing, "Parameter Estimates"))
        if (!cells.empty()) g[name] = cells.back();
    return g;
}

// Dyestuff's variance zero or small against what the data say of it (s2u times 5 / s2e
// down to 1e-16), in the yields' units times 1e-4 to 1e8: the derivatives of the likelihood
// are those of its closed form. In the form with G^-1 the terms of s2u's derivative, of
// size 1 / s2u, cancelled to rounding: a wrong sign near the floor in the data's own units,
// 0 or worse in large ones. One point and three, both paths (SINGVAR= far below every
// variance, so that no floor stands in the way).
TEST(E2eScales, DerivativesOfASmallVarianceInAnyUnits) {
    for (double c : {1e-4, 1.0, 1e4, 1e8})
        for (double rel : {0.0, 1e-13, 1e-9, 1e-5, 1.0})
            for (const char *options : {"qpoints=1", "qpoints=3", "znlp qpoints=1"}) {
                // Three points at a variance 1e-13 of the yields' own spread lie closer
                // to the mode than b0 + u can tell in a double.
                if (rel == 1e-13 && std::string(options) == "qpoints=3") continue;
                const double b0 = 1536.3472767276077 * c, s2e = 3676.875 * c * c, s2u = rel * 2451.25 * c * c;
                char start[160];
                std::snprintf(start, sizeof start, "b0=%.17g s2u=%.17g s2e=%.17g", b0, s2u, s2e);
                QalRun r = run_qal("proc vantrel data='" + dyestuff_csv(c) + "' technique=none singvar=1e-40 " + options +
                                       ";\n  parms " + start +
                                       ";\n  model Yield ~ normal(b0 + u, s2e);\n"
                                       "  random u ~ normal(0, s2u) subject=Batch;\nrun;\n",
                                   "small_variance.qal");
                const std::string what = std::string(start) + " " + options + "\n" + r.log;
                EXPECT_EQ(r.status, 0) << what;
                const auto got = gradient_column(r.listing);
                for (const auto &[name, want] : dyestuff_gradient(c, b0, s2u, s2e)) {
                    ASSERT_TRUE(got.count(name)) << name << what << r.listing;
                    EXPECT_NEAR(got.at(name), want, 1e-5 * std::fabs(want)) << name << " " << what;
                }
            }
}

// Balanced one-way data (6 groups of 5) whose ML variance is eps times the residual's, in
// units c, with its closed-form ML fit: s2e = SSW / (a(n-1)), lambda = s2e + n s2u = n sum
// (mean_i - mean)^2 / a, and the standard errors from the observed information at the
// optimum, worked out here from the data as written.
struct OneWayFit {
    std::string data;
    double mean, s2u, s2e;
    std::map<std::string, double> std_errors;
};

OneWayFit one_way_closed_form(const char *name, const double (&y)[6][5]) {
    std::vector<CsvLine> rows;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 5; ++j) rows.push_back({std::string(1, static_cast<char>('A' + i)), y[i][j]});
    OneWayFit fit;
    fit.data = write_csv(name, {"g", "y"}, rows);
    const int a = 6, n = 5;
    double means[6], mean = 0.0, ssw = 0.0, ssb = 0.0;
    for (int i = 0; i < a; ++i) {
        means[i] = 0.0;
        for (int j = 0; j < n; ++j) means[i] += y[i][j] / n;
        mean += means[i] / a;
    }
    for (int i = 0; i < a; ++i) {
        for (int j = 0; j < n; ++j) ssw += (y[i][j] - means[i]) * (y[i][j] - means[i]);
        ssb += (means[i] - mean) * (means[i] - mean);
    }
    const double s2e = ssw / (a * (n - 1)), lambda = n * ssb / a, s2u = (lambda - s2e) / n;
    const double iee = 0.5 * (a * (n - 1) / (s2e * s2e) + a / (lambda * lambda));
    const double ieu = 0.5 * a * n / (lambda * lambda), iuu = 0.5 * a * n * n / (lambda * lambda);
    const double det = iee * iuu - ieu * ieu;
    fit.mean = mean;
    fit.s2u = s2u;
    fit.s2e = s2e;
    fit.std_errors = {{"mu", std::sqrt(lambda / (a * n))}, {"s2u", std::sqrt(iee / det)}, {"s2e", std::sqrt(iuu / det)}};
    return fit;
}

// The one-way data above in units c with variance eps times the residual's.
OneWayFit one_way_fit(double c, double eps) {
    const double offsets[5] = {-2, -1, 0, 1, 2};
    const double t = std::sqrt(0.5 * (1 + eps));
    double y[6][5];
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 5; ++j) y[i][j] = c * (100 + (i % 2 == 0 ? t : -t) + offsets[j]);
    char name[64];
    std::snprintf(name, sizeof name, "one_way_%g_%g.csv", c, eps);
    return one_way_closed_form(name, y);
}

// The one-way fit's program from a start, and its standard errors held against the closed
// form's, at status 0. settings: SINGVAR= far below the variances, or the default (empty).
void expect_one_way_std_errors(const OneWayFit &fit, const std::string &options, const char *format, double tol,
                               const std::string &settings = "singvar=1e-40 ") {
    char start[160];
    std::snprintf(start, sizeof start, format, fit.mean, fit.s2u, fit.s2e);
    QalRun r = run_qal("proc vantrel data='" + fit.data + "' " + settings + options + ";\n  parms " + start +
                           ";\n  model y ~ normal(mu + u, s2e);\n"
                           "  random u ~ normal(0, s2u) subject=g;\nrun;\n",
                       "small_variance_se.qal");
    const std::string what = std::string(start) + " " + options + "\n" + r.log + r.listing;
    EXPECT_EQ(r.status, 0) << what;
    const auto got = estimate_rows(r.listing);
    for (const auto &[parm, se] : fit.std_errors) {
        ASSERT_TRUE(got.count(parm)) << parm << what;
        EXPECT_NEAR(got.at(parm).std_error, se, tol * se) << parm << " " << what;
    }
}

// The one-way data with eps 1e-6 to 1e-14, in units 1, 1e-4 and 1e-8, evaluated at the
// closed-form optimum with SINGVAR=1e-40. In units 1e-8 a group's mode lies closer to 0 than
// EBTOL, and the differences of the covariance's Hessian, whose mode search left that step
// out, saw the mode off by much of its spread: SE(s2u) came out 2.9e-12 for 3.2e-17, or not
// at all.
TEST(E2eScales, StandardErrorsOfASmallVarianceInAnyUnits) {
    for (double c : {1.0, 1e-4, 1e-8})
        for (double eps : {1e-6, 1e-10, 1e-14}) {
            const OneWayFit fit = one_way_fit(c, eps);
            for (const char *options : {"technique=none qpoints=1", "technique=none znlp qpoints=1"})
                expect_one_way_std_errors(fit, options, "mu=%.17g s2u=%.17g s2e=%.17g", 1e-4);
        }
}

// The one-way data in units 1e-3 whose ML variance (5e-15) lies below the default
// SINGVAR, evaluated with s2u written inside the band that G's check takes as zero, up to
// its edge, and above it, where fits by several techniques end. The covariance's Hessian
// was differenced across the band's edge, from the form at 0 on one side to the regular
// form on the other: SE(s2u) came out 0.56 to 1.2 times the closed form's, at status 0.
// Just above the edge its steps went below it, where the likelihood takes the form at 0:
// SE(s2u) 1.10 times the closed form's at 1.05 of the edge, 1.2% off at 1.5. The
// variance's distance from the closed form's optimum moves its standard errors by less
// than 1e-5.
TEST(E2eScales, StandardErrorsOfAVarianceAtTheEdgeOfSingvarsBand) {
    const OneWayFit fit = one_way_fit(1e-3, 1e-8);
    const double singvar = 1.1102230246251565e-12;
    for (double at : {0.6, 0.84, 1.0, 1.05, 1.5, 4.0, 15.0}) {
        OneWayFit written = fit;
        written.s2u = at * singvar;
        for (const char *options : {"technique=none qpoints=1", "technique=none znlp qpoints=1"})
            expect_one_way_std_errors(written, options, "mu=%.17g s2u=%.17g s2e=%.17g", 1e-3, "");
    }
}

// Yields of six batches of five in units 1e-4, their batch means pulled towards the
// grand mean until the ML variance is 1e-14 of the residual's, fitted by NEWRAP from 1.5
// times the optimum in three digits (on the default path: the module's does not end).
// The fit ends with s2u 15 times SINGVAR's floor, where the covariance's Hessian, with
// steps as long as the variance's standard error makes them, stepped s2u below 0 and
// took the likelihood's form at 0 there: SE(s2u) 1% off at status 0.
TEST(E2eScales, StandardErrorsOfAVarianceWhoseDifferencesReachBelowZero) {
    const double y[6][5] = {
        {0.15560058704753382, 0.1451005870475338, 0.1451005870475338, 0.15310058704753382, 0.15910058704753383},
        {0.15397554251005482, 0.15547554251005483, 0.14897554251005482, 0.15597554251005483, 0.14947554251005482},
        {0.15771460323400072, 0.15321460323400074, 0.15871460323400072, 0.14921460323400074, 0.1542146032340007},
        {0.14594299190676654, 0.14544299190676654, 0.16094299190676656, 0.14794299190676655, 0.15594299190676655},
        {0.15595366395794663, 0.15945366395794663, 0.14795366395794662, 0.15995366395794663, 0.15895366395794663},
        {0.1548126113436975, 0.1483126113436975, 0.1478126113436975, 0.1508126113436975, 0.1473126113436975},
    };
    OneWayFit fit = one_way_closed_form("one_way_pulled_dyestuff.csv", y);
    fit.mean *= 1.5, fit.s2u = 3.76e-19, fit.s2e *= 1.5;
    expect_one_way_std_errors(fit, "technique=newrap", "mu=%.3g s2u=%.3g s2e=%.3g", 1e-3, "");
}

// The same in units 1e-8 after a fit from the optimum rounded to three digits, by the
// default technique and by NEWRAP, on both paths. The run's Newton check at the end takes
// the Hessian with the modes as the iterations place them; on the default path the
// covariance took that one as it was: SE(s2u) 1e5 times too large at status 0, or a
// warning where the fit was exact. With a variance as large as the residual's, in units 1,
// each mode is one step from the effects' means wherever it is evaluated, and the default
// path's covariance is served the values its Newton check had at the points it differences
// again.
TEST(E2eScales, StandardErrorsOfASmallVarianceAfterAFit) {
    for (const auto &[c, eps] : {std::pair{1e-8, 1e-6}, std::pair{1e-8, 1e-10}, std::pair{1.0, 1.0}}) {
        const OneWayFit fit = one_way_fit(c, eps);
        for (const char *options : {"", "znlp", "technique=newrap", "technique=newrap znlp"})
            expect_one_way_std_errors(fit, options, "mu=%.3g s2u=%.3g s2e=%.3g", 1e-3);
    }
}

// The one-way data in units 1e-8 with a variance 1e-14 of the residual's (SINGVAR=1e-40),
// fitted by NRRIDG from s2u = 0, on both paths. Near the optimum a group's mode lies within
// 1e-22 of 0, its posterior spread about 1e-15: a mode search whose exact step was below
// EBTOL, far above that spread, left it untaken, and the value and gradient it gave were
// off the likelihood's by more than their rounding. The fit stopped with an error (549/4)
// from this start. The closed form's -2LL: N log(2 pi) + a(n-1) log s2e + a log(s2e + n s2u) + N.
TEST(E2eScales, NrridgFromAZeroVarianceReachesAFarSmallerOneInSmallUnits) {
    const OneWayFit fit = one_way_fit(1e-8, 1e-14);
    const double m2ll = 30 * std::log(2 * M_PI) + 24 * std::log(fit.s2e) + 6 * std::log(fit.s2e + 5 * fit.s2u) + 30;
    char start[160];
    // The data's own centre and residual variance, 100 and 2.5 in units 1.
    std::snprintf(start, sizeof start, "mu=%.17g s2u=0 s2e=%.17g", 100 * 1e-8, 2.5 * 1e-8 * 1e-8);
    for (const char *options : {"technique=nrridg", "technique=nrridg znlp"}) {
        QalRun r = run_qal("proc vantrel data='" + fit.data + "' singvar=1e-40 " + options + ";\n  parms " + start +
                               ";\n  model y ~ normal(mu + u, s2e);\n  random u ~ normal(0, s2u) subject=g;\nrun;\n",
                           "small_variance_from_zero.qal");
        const std::string what = std::string(options) + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_NEAR(minus_two_ll(r.listing), m2ll, 1e-6 * std::fabs(m2ll)) << what;
        const auto got = estimate_rows(r.listing);
        ASSERT_TRUE(got.count("s2u") && got.count("s2e") && got.count("mu")) << what;
        EXPECT_NEAR(got.at("s2u").estimate, fit.s2u, 1e-3 * fit.std_errors.at("s2u")) << what;
        EXPECT_NEAR(got.at("s2e").estimate, fit.s2e, 1e-4 * fit.s2e) << what;
        for (const auto &[parm, se] : fit.std_errors) EXPECT_NEAR(got.at(parm).std_error, se, 1e-3 * se) << parm << what;
    }
}

// Variances that start at 0, in the yields' or distances' units times 1e-4 to 1e8, fit as in
// the data's own units: Dyestuff to its closed form (the variance 1388.3333, SE(b0) =
// sqrt((s2e + 5 s2u) / 30) = 17.694553 times the units), and nlme's Orthodont with a random
// intercept to lme4's ML fit (-2LL 443.3895421, SE(b0) 0.7945636, SE(b1) 0.06122445). With
// the other parameters written in full and rounded, on both paths, by four techniques. In
// large units the fit ended where the variance had reached about 1e-6, its derivative
// there lost to rounding, short by 5 or more and at status 0.
TEST(E2eScales, ZeroVarianceStartsFitInAnyUnits) {
    for (double c : {1e-4, 1.0, 1e4, 1e8})
        for (const char *technique : {"quanew", "nrridg", "newrap", "trureg"})
            for (const char *path : {"", "znlp "})
                for (bool full : {true, false}) {
                    // NRRIDG on this path meets FCONV there at a row without a step, which
                    // the end's own test decides.
                    if (c == 1e8 && std::string(technique) == "nrridg" && std::string(path) == "znlp ") continue;
                    char start[160];
                    std::snprintf(start, sizeof start, full ? "b0=%.17g s2u=0 s2e=%.17g" : "b0=%.4g s2u=0 s2e=%.4g",
                                  1536.3472767276077 * c, 3676.87500003087 * c * c);
                    const std::string options = std::string(path) + "singvar=1e-30 technique=" + technique;
                    QalRun r = run_qal("proc vantrel data='" + dyestuff_csv(c) + "' " + options + ";\n  parms " + start +
                                           ";\n  model Yield ~ normal(b0 + u, s2e);\n"
                                           "  random u ~ normal(0, s2u) subject=Batch;\nrun;\n",
                                       "zero_start_units.qal");
                    const std::string what = std::string(start) + " " + options + "\n" + r.log;
                    EXPECT_EQ(r.status, 0) << what;
                    EXPECT_NEAR(minus_two_ll(r.listing), 327.3270599 + 60 * std::log(c), 2e-6) << what;
                    const auto rows = estimate_rows(r.listing);
                    if (!rows.count("s2u") || !rows.count("b0")) {
                        ADD_FAILURE() << what << r.listing;
                        continue;
                    }
                    // From a start this far off a criterion is met within a thousandth.
                    EXPECT_NEAR(rows.at("s2u").estimate / (c * c), 1388.3333, 1e-3 * 1388.3333) << what;
                    EXPECT_NEAR(rows.at("b0").std_error / c, 17.694553, 1e-3 * 17.694553) << what;
                }
    for (double c : {1.0, 1e8}) {
        std::vector<CsvLine> rows;
        for (int s = 0; s < 27; s++)
            for (int k = 0; k < 4; k++) rows.push_back({kOrthodont[s][k] * c, 8 + 2 * k, s});
        char name[64];
        std::snprintf(name, sizeof name, "orthodont_%g.csv", c);
        const std::string data = write_csv(name, {"distance", "age", "Subject"}, rows);
        for (const char *options : {"", "znlp", "technique=nrridg"}) {
            char start[160];
            std::snprintf(start, sizeof start, "b0=%.17g b1=%.17g s2u=0 s2e=%.17g", 17.158392888944285 * c,
                          0.6907974110455818 * c, 3.03623113847286 * c * c);
            QalRun r = run_qal("proc vantrel data='" + data + "' " + options + ";\n  parms " + start +
                                   ";\n  model distance ~ normal(b0 + b1 * age + u, s2e);\n"
                                   "  random u ~ normal(0, s2u) subject=Subject;\nrun;\n",
                               "orthodont_zero.qal");
            const std::string what = std::string(start) + " " + options + "\n" + r.log;
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_NEAR(minus_two_ll(r.listing), 443.3895421 + 216 * std::log(c), 2e-6) << what;
            const auto got = estimate_rows(r.listing);
            if (!got.count("b0") || !got.count("b1")) {
                ADD_FAILURE() << what << r.listing;
                continue;
            }
            EXPECT_NEAR(got.at("b0").std_error / c, 0.7945636, 1e-3 * 0.7945636) << what;
            EXPECT_NEAR(got.at("b1").std_error / c, 0.06122445, 1e-3 * 0.06122445) << what;
        }
    }
}

// The derivatives of -log L of sleepstudy's linear model (reactions times c, t = Days) at
// b0, b1, G and s2e, in closed form: per subject V = s2e I + Z G Z' with Z = [1 t], r = y - b0
// - b1 t, -log L the sum of (log |V| + r'V^-1 r) / 2. By name as sleep_scaled_program's.
std::map<std::string, double> sleep_gradient(double c, double b0, double b1, double s2u, double c12, double s2v,
                                             double s2e) {
    std::map<std::string, double> g = {{"b0", 0.0}, {"b1", 0.0}, {"s2u", 0.0}, {"c12", 0.0}, {"s2v", 0.0}, {"s2e", 0.0}};
    for (const SleepSubject &subject : kSleep) {
        const int n = 10;
        double V[10][10], L[10][10] = {}, r[10];
        for (int i = 0; i < n; i++) {
            r[i] = subject.reaction[i] * c - b0 - b1 * i;
            for (int j = 0; j < n; j++) V[i][j] = (i == j ? s2e : 0.0) + s2u + c12 * (i + j) + s2v * i * j;
        }
        for (int i = 0; i < n; i++)   // V = L L'
            for (int j = 0; j <= i; j++) {
                double t = V[i][j];
                for (int k = 0; k < j; k++) t -= L[i][k] * L[j][k];
                L[i][j] = i == j ? std::sqrt(t) : t / L[j][j];
            }
        // Columns of V^-1 [r 1 t] and the whole V^-1 (for its trace), by two triangular solves.
        auto solve = [&](const double *b, double *x) {
            double y[10];
            for (int i = 0; i < n; i++) {
                double t = b[i];
                for (int k = 0; k < i; k++) t -= L[i][k] * y[k];
                y[i] = t / L[i][i];
            }
            for (int i = n - 1; i >= 0; i--) {
                double t = y[i];
                for (int k = i + 1; k < n; k++) t -= L[k][i] * x[k];
                x[i] = t / L[i][i];
            }
        };
        double vr[10], v1[10], vt[10], one[10], days[10], trace = 0.0;
        for (int i = 0; i < n; i++) one[i] = 1.0, days[i] = i;
        solve(r, vr);
        solve(one, v1);
        solve(days, vt);
        for (int i = 0; i < n; i++) {
            double e[10] = {}, col[10];
            e[i] = 1.0;
            solve(e, col);
            trace += col[i];
        }
        double p0 = 0.0, p1 = 0.0, m00 = 0.0, m01 = 0.0, m11 = 0.0, vrvr = 0.0;
        for (int i = 0; i < n; i++) {
            p0 += vr[i], p1 += i * vr[i];
            m00 += v1[i], m01 += i * v1[i], m11 += i * vt[i];
            vrvr += vr[i] * vr[i];
        }
        g["b0"] -= p0;
        g["b1"] -= p1;
        g["s2u"] += 0.5 * (m00 - p0 * p0);
        g["c12"] += m01 - p0 * p1;
        g["s2v"] += 0.5 * (m11 - p1 * p1);
        g["s2e"] += 0.5 * (trace - vrvr);
    }
    return g;
}

// Where G is singular (all of it zero, or the slope's variance zero beside the intercept's),
// the derivatives are those of the closed form in the reactions' units times 1e-2 to 1e8:
// the variances that move G off its null space were differenced with a step of 6e-6 in any
// units, lost to rounding in large ones; the one point of a one-point rule does not move
// with G's factor, and its derivatives are analytic. A SINGVAR= of 1 or 1e-14 changes no
// derivative: it took the floor for a tolerance on cancellation and dropped s2e's share of
// the log-determinant. The listing prints six digits of a number in E notation.
TEST(E2eScales, DerivativesAtASingularGInAnyUnits) {
    struct Case {
        double c;
        const char *options;
        double s2u;   // in the reactions' own units
    };
    const Case cases[] = {{1e-2, "qpoints=3", 0},          {1, "qpoints=1", 500},
                          {1, "singvar=1 qpoints=1", 500}, {1, "singvar=1e-14 qpoints=3", 0},
                          {100, "znlp qpoints=3", 0},      {1e4, "qpoints=1", 500},
                          {1e4, "qpoints=3", 0},           {1e8, "qpoints=1", 0},
                          {1e8, "znlp qpoints=1", 500},    {1e8, "qpoints=3", 0}};
    for (const Case &k : cases) {
        const double c = k.c;
        char start[200];
        std::snprintf(start, sizeof start, "b0=%.17g b1=%.17g s2u=%.17g c12=0 s2v=0 s2e=%.17g", 250 * c, 10 * c,
                      k.s2u * c * c, 600 * c * c);
        QalRun r =
            run_qal(sleep_scaled_program(c, 1, std::string("technique=none ") + k.options, start), "singular_g.qal");
        const std::string what = std::string(start) + " " + k.options + "\n" + r.log;
        const auto got = gradient_column(r.listing);
        for (const auto &[name, want] : sleep_gradient(c, 250 * c, 10 * c, k.s2u * c * c, 0, 0, 600 * c * c)) {
            ASSERT_TRUE(got.count(name)) << name << what << r.listing;
            EXPECT_NEAR(got.at(name), want, 1e-5 * std::fabs(want)) << name << " " << what;
        }
    }
}

// SINGVAR= is a floor for variances, which moves no derivative: examples/orange.qal with
// SINGVAR=1 or 10 (below both variances) fits as with the default, -2LL 263.14377, on both
// paths. With SINGVAR=1 the gradient had been about 1e-10 at -2LL 263.52727, status 0.
TEST(E2eScales, SingvarMovesNoDerivative) {
    const std::string model = ";\n  parms b1=190 b2=700 b3=350 s2u=400 s2e=60;\n  num = b1 + u1;\n"
                              "  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
                              "  model circumference ~ normal(num / den, s2e);\n"
                              "  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n";
    for (const char *path : {"", "znlp "}) {
        QalRun base = run_qal("proc vantrel data='examples/orange.csv' " + std::string(path) + model, "orange_sv.qal");
        ASSERT_EQ(base.status, 0) << base.log;
        ASSERT_NEAR(minus_two_ll(base.listing), 263.14377, 1e-5) << base.listing;
        for (const char *singvar : {"singvar=1", "singvar=10"}) {
            QalRun r = run_qal("proc vantrel data='examples/orange.csv' " + std::string(path) + singvar + model,
                               "orange_sv.qal");
            const std::string what = std::string(path) + singvar + "\n" + r.log;
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_NEAR(minus_two_ll(r.listing), 263.14377, 1e-5) << what;
            const auto want = estimates(base.listing), got = estimates(r.listing);
            for (const auto &[name, value] : want)
                EXPECT_NEAR(got.count(name) ? got.at(name) : NAN, value, 1e-7 * std::fabs(value)) << name << " " << what;
        }
    }
}

// Dyestuff in units c with its batch means drawn in towards the grand mean so that the ML
// between-batch variance is rel times the residual's, with its closed-form ML fit: the
// balanced one-way -2LL, b0 the grand mean, SE(b0) = sqrt((s2e + 5 s2u) / 30).
struct DrawnInDyestuff {
    std::string data;
    double optimum, b0, se_b0, s2e;
    double yields[6][5];
};

DrawnInDyestuff drawn_in_dyestuff(double c, double rel) {
    double grand = 0.0, means[6], ssw = 0.0, ssb = 0.0;
    for (int b = 0; b < 6; ++b) {
        means[b] = 0.0;
        for (int k = 0; k < 5; ++k) means[b] += kDyestuff[b][k] / 5;
        grand += means[b] / 6;
    }
    for (int b = 0; b < 6; ++b) {
        ssb += 5 * (means[b] - grand) * (means[b] - grand);
        for (int k = 0; k < 5; ++k) ssw += (kDyestuff[b][k] - means[b]) * (kDyestuff[b][k] - means[b]);
    }
    const double s2e = ssw / 24;
    // Batch means shrunk so that SSB / 6 = s2e + 5 rel s2e: the ML s2u is rel s2e.
    const double shrink = std::sqrt(6 * s2e * (1 + 5 * rel) / ssb);
    double y[30];
    std::vector<CsvLine> rows;
    for (int b = 0; b < 6; ++b)
        for (int k = 0; k < 5; ++k) {
            y[b * 5 + k] = c * (grand + shrink * (means[b] - grand) + kDyestuff[b][k] - means[b]);
            rows.push_back({std::string(1, static_cast<char>('A' + b)), y[b * 5 + k]});
        }
    char name[64];
    std::snprintf(name, sizeof name, "dyestuff_drawn_in_%g_%g.csv", c, rel);
    DrawnInDyestuff d{write_csv(name, {"Batch", "Yield"}, rows), one_way_ml_deviance(y, 6, 5), c * grand,
                      c * std::sqrt(s2e * (1 + 5 * rel) / 30), s2e * c * c, {}};
    for (int b = 0; b < 6; ++b)
        for (int k = 0; k < 5; ++k) d.yields[b][k] = y[b * 5 + k];
    return d;
}

// The drawn-in Dyestuff fitted by a technique from `times` (ten unless given) times every start of
// the ML fit, on both optimizer paths: the closed form's -2LL, b0 and SE(b0), and s2e, at status 0
// with no warning.
void expect_drawn_in_fit(double c, double rel, const std::string &technique,
                         std::initializer_list<const char *> paths = {"", " znlp"}, double times = 10) {
    const DrawnInDyestuff d = drawn_in_dyestuff(c, rel);
    char start[160];
    std::snprintf(start, sizeof start, "b0=%.17g s2u=%.17g s2e=%.17g", times * d.b0, times * rel * d.s2e,
                  times * d.s2e);
    for (const char *path : paths) {
        QalRun r = run_qal("proc vantrel data='" + d.data + "' technique=" + technique + path + ";\n  parms " + start +
                               ";\n  model Yield ~ normal(b0 + u, s2e);\n  random u ~ normal(0, s2u) subject=Batch;\nrun;\n",
                           "drawn_in_small_units.qal");
        const std::string what = technique + path + " from " + start + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.log.find("WARNING"), std::string::npos) << what;
        EXPECT_NEAR(minus_two_ll(r.listing), d.optimum, 1e-6 * std::fabs(d.optimum)) << what;
        const auto est = estimate_rows(r.listing);
        ASSERT_TRUE(est.count("b0") && est.count("s2e")) << what;
        EXPECT_NEAR(est.at("b0").estimate, d.b0, 1e-6 * d.b0) << what;
        EXPECT_NEAR(est.at("b0").std_error, d.se_b0, 1e-3 * d.se_b0) << what;
        EXPECT_NEAR(est.at("s2e").estimate, d.s2e, 1e-4 * d.s2e) << what;
    }
}

// The drawn-in Dyestuff in units 1e-8 with a between-batch variance 1e-14 or 1e-12 of the
// residual and SINGVAR=1e-40, started at the closed-form optimum in full digits, by six
// techniques on both paths. They stopped at iteration 0 with "cannot be completed" and no
// estimates: the fall a first trial could show lies far below the objective's rounding, and
// the Newton check's Hessian, differenced with the modes where the run's searches leave
// them, gave s2u a negative curvature (-2.6e27 for 1.25e27). With the searches taken to
// their ends the check finds the optimum where the fit stands, and the covariance gives the
// closed form's standard errors.
TEST(E2eScales, FitsStartedAtASmallVarianceOptimumEndThere) {
    for (double rel : {1e-14, 1e-12}) {
        const DrawnInDyestuff d = drawn_in_dyestuff(1e-8, rel);
        char name[64];
        std::snprintf(name, sizeof name, "dyestuff_drawn_in_one_way_%g.csv", rel);
        const OneWayFit fit = one_way_closed_form(name, d.yields);
        for (const char *technique : {"quanew", "nrridg", "newrap", "trureg", "dbldog", "congra"})
            for (const char *path : {"", " znlp"})
                expect_one_way_std_errors(fit, std::string("technique=") + technique + path,
                                          "mu=%.17g s2u=%.17g s2e=%.17g", 1e-3);
    }
}

// A between-batch variance 1e-10 of the residual in units 1e-4, from ten times every
// start: the variances' curvature is 1e8 times the mean's, and NRRIDG's ridge sized for
// the variances left the mean a step of next to nothing for the rest of the iterations
// (MAXITER=50 ended both paths with "cannot be completed").
TEST(E2eScales, NrridgReachesASmallVarianceInSmallUnits) { expect_drawn_in_fit(1e-4, 1e-10, "nrridg"); }

// The drawn-in Dyestuff in units 1e-8 with SINGVAR=1e-40 and a between-batch variance
// 1e-14 of the residual, from five times every start, by NRRIDG: each Newton step took the
// variance through 0, where the likelihood cannot be evaluated, and the only answer was a
// larger ridge, which held the mean and the residual variance back as well. MAXITER=50
// ended both paths with "cannot be completed", 0.05 and 0.3 above the optimum.
TEST(E2eScales, NrridgFromAVarianceThatItsStepsTakeThroughZero) {
    expect_drawn_in_fit(1e-8, 1e-14, "nrridg singvar=1e-40", {"", " znlp"}, 5);
}

// The drawn-in Dyestuff in units 1e-8 with SINGVAR=1e-40, its between-batch variance as large
// as the residual's, from ten times every start: the mean 90 residual SDs off makes the
// Hessian indefinite with a negative curvature of the variances' size (1e25), and the ridge
// that covered it left the mean (curvature 1e13) next to no step, while the variances took
// up the residuals. MAXITER=50 ended both paths with "cannot be completed". The ridge now
// measures each parameter against its own curvature once it has swamped the smallest one.
TEST(E2eScales, NrridgFromAMeanFarOffInSmallUnits) { expect_drawn_in_fit(1e-8, 1.0, "nrridg singvar=1e-40"); }

// The same negative binomial fit twice, its random intercept in the linear predictor as u
// and as 10000 u, by NRRIDG from s2u=0 with s2u bounded below by 0: the two are one model,
// with s2u 1e8 times smaller in the second. There the variance's curvature is 1e10 beside
// the others' 1 when it leaves its bound. Taken in unit-curvature coordinates after that
// release, the steps crawled from iteration 18 to MAXITER=50 and the fit ended with
// "cannot be completed"; with bounds the system stays in the parameters' own units, and
// the fit ends at the first's -2LL, and its s2u and standard error rescaled.
TEST(E2eScales, NrridgReleasesABoundedVarianceInLargeUnits) {
    auto fit = [](const char *scale) {
        return run_qal(std::string("proc vantrel data='" E2E_SOURCE_DIR "/tests/e2e/fits/nb.csv' qpoints=11 "
                                   "technique=nrridg;\n  parms b0=1.1 b1=0.46 theta=2.1 s2u=0;\n"
                                   "  bounds s2u >= 0, theta > 0;\n  mu = exp(b0 + b1*x + ") +
                           scale + "u);\n  model y ~ negbin(theta, theta/(theta + mu));\n"
                                   "  random u ~ normal(0, s2u) subject=id;\nrun;\n",
                       "nrridg_bounded_large_units.qal");
    };
    const QalRun unit = fit(""), large = fit("10000.0*");
    ASSERT_EQ(unit.status, 0) << unit.log << unit.listing;
    EXPECT_EQ(large.status, 0) << large.log << large.listing;
    EXPECT_NEAR(minus_two_ll(large.listing), minus_two_ll(unit.listing), 1e-8 * minus_two_ll(unit.listing))
        << large.listing;
    const auto u = estimate_rows(unit.listing), l = estimate_rows(large.listing);
    ASSERT_TRUE(u.count("s2u") && l.count("s2u")) << large.listing;
    EXPECT_NEAR(l.at("s2u").estimate * 1e8, u.at("s2u").estimate, 1e-4 * u.at("s2u").estimate) << large.listing;
    EXPECT_NEAR(l.at("s2u").std_error * 1e8, u.at("s2u").std_error, 1e-3 * u.at("s2u").std_error) << large.listing;
}

// TRUREG measured its radius in the parameters' own units, where the variances' curvature
// set it: the mean moved by next to nothing at every iteration and MAXITER=50 ended both
// paths with "cannot be completed". It now takes its steps in the Hessian's diagonal scale
// once the unscaled ones have stalled.
TEST(E2eScales, TruregReachesTheOptimumInSmallUnits) { expect_drawn_in_fit(1e-4, 1e-2, "trureg"); }

// The same in units 1e-4 with the between-batch variance at 1e-14 of the residual, from 1.5
// times the optimum: the roots of the Hessian's diagonal spread only about 300 to 3,000 times,
// below where TRUREG took on its own scale, and the mean crept towards its optimum until
// MAXITER=50 ended both paths with "cannot be completed".
TEST(E2eScales, TruregReachesABoundaryVarianceInSmallUnits) {
    expect_drawn_in_fit(1e-4, 1e-14, "trureg", {"", " znlp"}, 1.5);
}

// The same in units 1e-4 with the between-batch variance at 1e-10 of the residual, from ten
// times every start: the Hessian is indefinite from the first step on and the roots of its
// diagonal spread about 1e4 times, and the radius set by the residual variance moved the mean a
// thousandth of its way at an iteration until the wide spread took the scale on at iteration 20.
// The fits took 40 to 46 iterations, and at MAXITER=50 some of the same shape ended with "cannot
// be completed" a few steps short; with the scale taken on after the first step they take about
// 20, which MAXITER=30 leaves room for.
TEST(E2eScales, TruregFromTenTimesTheOptimumInSmallUnits) { expect_drawn_in_fit(1e-4, 1e-10, "trureg maxiter=30"); }

// The drawn-in Dyestuff in units 1e-8 with a variance 1e-8 of the residual and SINGVAR=1e-40, by
// NEWRAP: the variances' curvature is 1e16 times the mean's, and a ridge sized by the
// variances left the mean without a step until MAXITER=50 ended the fit with "cannot be
// completed". The module's own optimizer differences its exact gradients forward for the
// Hessian, and was held to the unscaled ridge after the default path had left it.
TEST(E2eScales, NewrapReachesASmallVarianceInSmallUnits) { expect_drawn_in_fit(1e-8, 1e-8, "newrap singvar=1e-40"); }

// A quadratic growth curve with a 3x3 G (100 subjects of 8; tests/e2e/znlp/quad3.csv in
// units 1) whose response is multiplied by c. The exact ML fit in units 1 (the marginal
// likelihood polished by Newton steps from lme4's ML fit, which it equals): -2LL
// 2949.60085132103, and each estimate with its standard error below.
const std::vector<ScaledParm> kQuad3Fit = {
    {"b0", 9.8663234139869314, 0.227782742210896, 1, 0},   {"b1", 2.0058327087606913, 0.183252471680903, 1, 0},
    {"b2", -0.61477140008746944, 0.151050997700154, 1, 0}, {"g11", 4.8311862010971431, 0.734112300578194, 2, 0},
    {"g21", 1.7294138781443029, 0.439390702712575, 2, 0},  {"g22", 2.7215917828499316, 0.476617053751346, 2, 0},
    {"g31", -0.69761156639852695, 0.349536013082628, 2, 0}, {"g32", 0.83079273721648761, 0.284824377859377, 2, 0},
    {"g33", 2.2335984997595846, 0.322686982004073, 2, 0},  {"s2e", 0.50443985483071152, 0.0319035776392902, 2, 0}};

QalRun quad3_fit(double c, const std::string &options, const std::string &parms, const std::string &name) {
    const CsvData d = read_csv(E2E_SOURCE_DIR "/tests/e2e/znlp/quad3.csv");
    const std::vector<double> t = d.numbers("t"), y = d.numbers("y");
    std::vector<CsvLine> rows;
    for (size_t k = 0; k < y.size(); ++k) rows.push_back({d.rows[k][0], t[k], y[k] * c});
    const std::string data = write_csv(name + ".csv", {"id", "t", "y"}, rows);
    return run_qal("proc vantrel data='" + data + "' " + options + ";\n  parms " + parms +
                       ";\n  m = b0 + u0 + (b1 + u1)*t + (b2 + u2)*t*t;\n  model y ~ normal(m, s2e);\n"
                       "  random u0 u1 u2 ~ normal([0, 0, 0], [g11, g21, g22, g31, g32, g33]) subject=id;\nrun;\n",
                   name + ".qal");
}

// QUANEW from one variance started 10 or 30 times its optimum, in units 1e-8, 1e4 and 1e8:
// the Newton check at the met criterion judged what the Hessian still promised against a
// hundredth of 1e-8 |f|, and |f| carries 800 log c, so the fits stopped at status 0 with a
// Newton decrement of 7e-7 to 1.5e-6, an estimate 1.1 to 1.6 thousandths of its standard
// error off, where in units 1 the same fit goes on. Every estimate is now within 1e-3 of its
// standard error of the exact fit rescaled, on both paths.
TEST(E2eScales, A3x3GReachesTheOptimumInAnyUnits) {
    struct Case {
        double c;
        const char *options, *parms;
    };
    const Case cases[] = {
        {1e-8, "singvar=1e-40",
         "b0=9.866323413986931e-08 b1=2.0058327087606912e-08 b2=-6.1477140008746944e-09 g11=4.831186201097144e-15 "
         "g21=1.7294138781443032e-16 g22=2.7215917828499319e-16 g31=-6.9761156639852705e-17 "
         "g32=8.3079273721648764e-17 g33=2.233598499759585e-16 s2e=5.0443985483071157e-17"},
        {1e4, "",
         "b0=9.87e+04 b1=2.01e+04 b2=-6.15e+03 g11=4.83e+08 g21=1.73e+08 g22=2.72e+08 g31=-6.98e+07 g32=8.31e+07 "
         "g33=2.23e+08 s2e=1.51e+09"},
        {1e8, "",
         "b0=986632341.39869308 b1=200583270.87606913 b2=-61477140.008746944 g11=48311862010971432 "
         "g21=17294138781443030 g22=27215917828499316 g31=-6976115663985269 g32=8307927372164876 "
         "g33=6.7007954992787533e+17 s2e=5044398548307115"}};
    for (const Case &k : cases)
        for (const char *path : {"", " znlp"}) {
            const QalRun r = quad3_fit(k.c, std::string(k.options) + path, k.parms, "quad3_units");
            const std::string what = std::to_string(k.c) + path + "\n" + r.log + r.listing;
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_NEAR(minus_two_ll(r.listing), 2949.60085132103 + 1600.0 * std::log(k.c), 1e-5) << what;
            const auto rows = estimate_rows(r.listing);
            for (const ScaledParm &q : kQuad3Fit) {
                ASSERT_TRUE(rows.count(q.name)) << q.name << what;
                const double scale = std::pow(k.c, q.c_power), se = q.std_error * scale;
                EXPECT_NEAR(rows.at(q.name).estimate, q.estimate * scale, 1e-3 * se) << q.name << what;
                EXPECT_NEAR(rows.at(q.name).std_error, se, 1e-3 * se) << q.name << what;
            }
        }
}

// In units 1e-8 from g33 at 10 or 30 times its optimum, QUANEW stalls at the edge of the
// definite G (its smallest eigenvalue 1e-7 of the largest), 110 to 190 short in -2LL, where no
// Hessian can be differenced. The fit ended with only warnings that the Hessian and the
// covariance could not be computed; the end now says it stopped short, by a fall along the
// gradient that it evaluated, which the gap to the exact optimum bounds: on the module's
// path at the run's end, and on the default path, whose notes wait for the covariance's
// Hessian, where that Hessian fails. Since a Hessian column first taken stands where its
// longer retake cannot be evaluated (the test below), the end's Newton step leaves that edge
// and these starts reach the optimum; a stall there must still say it is short.
TEST(E2eScales, A3x3GStalledAtTheEdgeOfGSaysItIsShort) {
    const char *const starts[] = {
        "b0=9.87e-08 b1=2.01e-08 b2=-6.15e-09 g11=4.83e-16 g21=1.73e-16 g22=2.72e-16 g31=-6.98e-17 g32=8.31e-17 "
        "g33=2.23e-15 s2e=5.04e-17",
        "b0=9.866323413986931e-08 b1=2.0058327087606912e-08 b2=-6.1477140008746944e-09 g11=4.8311862010971438e-16 "
        "g21=1.7294138781443032e-16 g22=2.7215917828499319e-16 g31=-6.9761156639852705e-17 "
        "g32=8.3079273721648764e-17 g33=6.7007954992787551e-15 s2e=5.0443985483071157e-17"};
    const double optimum = 2949.60085132103 + 1600.0 * std::log(1e-8);
    for (const char *parms : starts)
        for (const char *path : {"", " znlp"}) {
            const QalRun r = quad3_fit(1e-8, std::string("singvar=1e-40") + path, parms, "quad3_edge");
            const std::string what = std::string(path) + "\n" + r.log + r.listing;
            const double gap = minus_two_ll(r.listing) - optimum;
            if (!(gap > 0.01)) {
                // Reached after all: then at status 0 on the optimum.
                EXPECT_EQ(r.status, 0) << what;
                EXPECT_NEAR(gap, 0.0, 1e-5) << what;
                continue;
            }
            EXPECT_NE(r.status, 0) << what;
            const std::string falls = "still falls by at least ";
            const size_t at = r.log.find(falls);
            ASSERT_NE(at, std::string::npos) << what;
            const double fall = std::stod(r.log.substr(at + falls.size()));
            EXPECT_GT(fall, 0.01) << what;
            EXPECT_LE(fall, gap) << what;
        }
}

// In units 1e-8 from s2e at 100 times its optimum, or g33 at 10 or 30 times: QUANEW's initial
// diagonal misses the variances' curvature by some thirty orders, and its run ends beside the
// edge of the definite G, far from the optimum. The check of that end needs the Hessian,
// whose column for a covariance of 1e-16 the scale's rules took again at the unit's step,
// outside G's edge at every length down to that scale's floor: the matrix failed, and the
// fit ended with "cannot be completed" (549/4) from s2e, or 100 to 190 short with "the
// Hessian could not be computed" from g33. With the column first taken standing, the
// check's Newton step leaves the edge, and the fits reach the exact optimum on both paths.
TEST(E2eScales, A3x3GFromAVarianceFarAboveItsOptimumReachesIt) {
    const char *const starts[] = {
        "b0=9.866323413986931e-08 b1=2.0058327087606912e-08 b2=-6.1477140008746944e-09 g11=4.8311862010971438e-16 "
        "g21=1.7294138781443032e-16 g22=2.7215917828499319e-16 g31=-6.9761156639852705e-17 "
        "g32=8.3079273721648764e-17 g33=2.233598499759585e-16 s2e=5.0443985483071155e-15",
        "b0=9.87e-08 b1=2.01e-08 b2=-6.15e-09 g11=4.83e-16 g21=1.73e-16 g22=2.72e-16 g31=-6.98e-17 g32=8.31e-17 "
        "g33=2.23e-15 s2e=5.04e-17",
        "b0=9.866323413986931e-08 b1=2.0058327087606912e-08 b2=-6.1477140008746944e-09 g11=4.8311862010971438e-16 "
        "g21=1.7294138781443032e-16 g22=2.7215917828499319e-16 g31=-6.9761156639852705e-17 "
        "g32=8.3079273721648764e-17 g33=6.7007954992787551e-15 s2e=5.0443985483071157e-17"};
    for (const char *parms : starts)
        for (const char *path : {"", " znlp"}) {
            const QalRun r = quad3_fit(1e-8, std::string("singvar=1e-40") + path, parms, "quad3_far");
            const std::string what = std::string(parms) + path + "\n" + r.log + r.listing;
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_NEAR(minus_two_ll(r.listing), 2949.60085132103 + 1600.0 * std::log(1e-8), 1e-5) << what;
            const auto rows = estimate_rows(r.listing);
            for (const ScaledParm &q : kQuad3Fit) {
                ASSERT_TRUE(rows.count(q.name)) << q.name << what;
                const double scale = std::pow(1e-8, q.c_power), se = q.std_error * scale;
                EXPECT_NEAR(rows.at(q.name).estimate, q.estimate * scale, 1e-3 * se) << q.name << what;
                EXPECT_NEAR(rows.at(q.name).std_error, se, 1e-3 * se) << q.name << what;
            }
        }
}

// The drawn-in Dyestuff in units 1e-4 with a variance 1e-14 of the residual, below the
// default SINGVAR, by NEWRAP from 1.5 and 0.1 times every start: where a line search left the
// variance inside the band the likelihood takes as 0, the module's forward-difference
// Hessian took its column at a step that stayed in the band, a zero curvature; the ridge put
// in its place cut every later step until MAXITER=50 ended the fit with "cannot be completed".
TEST(E2eScales, NewrapReachesAVarianceBelowSingvarInSmallUnits) {
    for (double times : {1.5, 0.1}) expect_drawn_in_fit(1e-4, 1e-14, "newrap", {"", " znlp"}, times);
}

// A random intercept whose variance depends on the subject's type (s2a for type 1, s2b for
// type 2; 40 subjects, 221 observations in tests/e2e/znlp/gtype.csv) with the response in
// units 1e4, by NEWRAP from every variance at a tenth of its optimum. The variances'
// curvatures (5e-14 to 1e-11) lie below the Hessian's absolute pivot tolerance, 1e-8, and
// the means' (1e-6 to 1e-5) above it: the variances counted as zero pivots, the ridge put in
// their place left them next to no step, and MAXITER=50 ended the fit 857 above the
// optimum with "cannot be completed". Both paths now reach lme4's ML fit (`lmer(y ~ z +
// (0 + t1 | g) + (0 + t2 | g), REML = FALSE)` with t1, t2 the type's indicators: -2LL
// 762.986780541292, b0 1.888652681, b1 0.627677456, s2a 1.24911103, s2b 5.81744427, s2e
// 1.15403155 in units 1) at status 0.
TEST(E2eScales, NewrapReachesVariancesBelowThePivotToleranceInLargeUnits) {
    const double c = 1e4;
    const CsvData d = read_csv(E2E_SOURCE_DIR "/tests/e2e/znlp/gtype.csv");
    const std::vector<double> type = d.numbers("type"), z = d.numbers("z"), y = d.numbers("y");
    std::vector<CsvLine> rows;
    for (size_t k = 0; k < y.size(); ++k) rows.push_back({d.rows[k][0], type[k], z[k], y[k] * c});
    const std::string data = write_csv("gtype_large.csv", {"g", "type", "z", "y"}, rows);
    const std::vector<std::pair<const char *, double>> fit = {{"b0", 1.888652681 * c}, {"b1", 0.627677456 * c},
                                                             {"s2a", 1.24911103 * c * c}, {"s2b", 5.81744427 * c * c},
                                                             {"s2e", 1.15403155 * c * c}};
    for (const char *path : {"", " znlp"}) {
        const QalRun r = run_qal("proc vantrel data='" + data + "' technique=newrap" + path +
                                     ";\n  parms b0=1.89e+04 b1=6.28e+03 s2a=1.25e+07 s2b=5.82e+07 s2e=1.15e+07;\n"
                                     "  vu = s2a*(type = 1) + s2b*(type = 2);\n  model y ~ normal(b0 + b1*z + u, s2e);\n"
                                     "  random u ~ normal(0, vu) subject=g;\nrun;\n",
                                 "gtype_large.qal");
        const std::string what = std::string(path) + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_NEAR(minus_two_ll(r.listing), 762.986780541292 + 442.0 * std::log(c), 1e-5) << what;
        const auto est = estimate_rows(r.listing);
        for (const auto &[name, value] : fit) {
            ASSERT_TRUE(est.count(name)) << name << what;
            EXPECT_NEAR(est.at(name).estimate, value, 1e-4 * std::fabs(value)) << name << what;
        }
    }
}

}  // namespace
