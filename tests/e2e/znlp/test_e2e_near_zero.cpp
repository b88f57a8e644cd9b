// A variance that ends just above 0, and parameters that start or end next to 0: their
// differences are taken at their own scale, whatever the rounding of the gradient beside
// the floor or of a step relative to a tiny value, and the fits end with the standard
// errors of the closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"
#include "tests/support/lme4_batches.h"

namespace {

// lme4's Dyestuff with each batch mean pulled toward the grand mean so that the ML estimate
// of the batch variance is rel times the residual variance, in units c. The balanced
// one-way model's ML fit and observed information in closed form: s2e = SSW / 24,
// lam = s2e + 5 s2u = SSB / 6, SE(s2u) = sqrt(2 lam^2 / 6 + 2 s2e^2 / 24) / 5,
// SE(s2e) = sqrt(2 s2e^2 / 24), -2LL = 30 log(2 pi) + 24 log s2e + 6 log lam + 30.
struct Pulled {
    std::string data;
    double b0, s2u, s2e, se_s2u, se_s2e, m2ll;
};

Pulled pulled_dyestuff(double rel, double c, double shift = 0.0) {
    double mean = 0.0, gm[6];
    for (int b = 0; b < 6; ++b) {
        gm[b] = 0.0;
        for (int j = 0; j < 5; ++j) gm[b] += kDyestuff[b][j] / 5.0;
        mean += gm[b] / 6.0;
    }
    double ssw = 0.0, ssb = 0.0;
    for (int b = 0; b < 6; ++b) {
        ssb += 5.0 * (gm[b] - mean) * (gm[b] - mean);
        for (int j = 0; j < 5; ++j) ssw += (kDyestuff[b][j] - gm[b]) * (kDyestuff[b][j] - gm[b]);
    }
    const double s2e = ssw / 24.0, lam = s2e * (1.0 + 5.0 * rel), k = std::sqrt(6.0 * lam / ssb);
    std::vector<CsvLine> rows;
    for (int b = 0; b < 6; ++b)
        for (int j = 0; j < 5; ++j)
            rows.push_back({std::string(1, static_cast<char>('A' + b)),
                            (mean + k * (gm[b] - mean) + (kDyestuff[b][j] - gm[b])) * c + shift});
    char name[64];
    std::snprintf(name, sizeof name, "pulled_%g_%g_%g.csv", rel, c, shift);
    const double c2 = c * c;
    return {write_csv(name, {"g", "y"}, rows),
            mean * c + shift,
            rel * s2e * c2,
            s2e * c2,
            std::sqrt(2.0 * lam * lam / 6.0 + 2.0 * s2e * s2e / 24.0) / 5.0 * c2,
            std::sqrt(2.0 * s2e * s2e / 24.0) * c2,
            30.0 * std::log(2.0 * M_PI) + 24.0 * std::log(s2e * c2) + 6.0 * std::log(lam * c2) + 30.0};
}

// The one-way model on the pulled data from starts written in full or to four digits, with
// the statements before MODEL (a BOUNDS statement, or none).
std::string pulled_program(const Pulled &d, const char *path, bool rounded, double b0, double s2u, double s2e,
                           const char *before) {
    auto written = [&](double v) {
        char b[40];
        std::snprintf(b, sizeof b, rounded ? "%.4g" : "%.17g", v);
        return std::string(b);
    };
    return "proc vantrel data='" + d.data + "' " + path + ";\n  parms b0=" + written(b0) + " s2u=" + written(s2u) +
           " s2e=" + written(s2e) + ";\n" + before + "  model y ~ normal(b0 + u, s2e);\n" +
           "  random u ~ normal(0, s2u) subject=g;\nrun;\n";
}

// The fit's -2LL and the variances' standard errors (with s2u's estimate where asked)
// against the closed form.
void expect_closed_form(const QalRun &r, const Pulled &d, bool s2u_estimate, const char *what) {
    EXPECT_NEAR(minus_two_ll(r.listing), d.m2ll, 1e-9 * std::fabs(d.m2ll) + 1e-7) << what;
    const auto rows = estimate_rows(r.listing);
    if (!rows.count("s2u") || !rows.count("s2e")) {
        ADD_FAILURE() << what << r.listing;
        return;
    }
    if (s2u_estimate) {
        EXPECT_NEAR(rows.at("s2u").estimate, d.s2u, 1e-3 * d.se_s2u) << what;
    }
    EXPECT_NEAR(rows.at("s2u").std_error, d.se_s2u, 1e-3 * d.se_s2u) << what;
    EXPECT_NEAR(rows.at("s2e").std_error, d.se_s2e, 1e-3 * d.se_s2e) << what;
}

// Every start at the optimum, written in full or to four digits, or half as far again;
// the default technique on both paths; status 0, the closed form's -2LL and both standard
// errors. The rounded starts of the smallest variances are not the optimum's own.
TEST(E2eNearZero, AVarianceJustAboveZeroHasItsStandardErrorInAnyUnits) {
    for (double c : {1e-4, 1.0, 1e4, 1e8})
        for (double rel : {1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-6})
            for (const char *start : {"optimum", "rounded", "1.5 times"})
                for (const char *path : {"", "znlp"}) {
                    const Pulled d = pulled_dyestuff(rel, c);
                    const double k = start[0] == '1' ? 1.5 : 1.0;
                    const std::string program =
                        pulled_program(d, path, start[0] == 'r', k * d.b0, k * d.s2u, k * d.s2e, "");
                    char what[96];
                    std::snprintf(what, sizeof what, "c %g, rel %g, %s, %s", c, rel, start, path);
                    const QalRun r = run_qal(program, "near_zero.qal");
                    EXPECT_EQ(r.status, 0) << what << r.log;
                    expect_closed_form(r, d, false, what);
                }
}

bool shown_active(const QalRun &r) {
    bool active = false;
    for (const auto &f : table_lines(r.listing, "Parameter Estimates"))
        if (!f.empty() && f[0] == "s2u") active = f.back() == "BC";
    return active;
}

// The fit of the model pulled past 0: s2u on its bound and shown there, s2e = (SSW + 6 lam)
// / 30 (to 1e-5 of itself where close, else to 1e-3 of its standard error) and that
// standard error, sqrt(2 s2e^2 / 30), the one of a model without s2u.
void expect_on_bound(const QalRun &r, double s2e0, bool close, const char *what) {
    const auto rows = estimate_rows(r.listing);
    if (!rows.count("s2u") || !rows.count("s2e")) {
        ADD_FAILURE() << what << r.listing;
        return;
    }
    EXPECT_EQ(rows.at("s2u").estimate, 0.0) << what;
    EXPECT_TRUE(shown_active(r)) << what << r.listing;
    const double se0 = std::sqrt(2.0 * s2e0 * s2e0 / 30.0);
    EXPECT_NEAR(rows.at("s2e").estimate, s2e0, close ? 1e-5 * s2e0 : 1e-3 * se0) << what;
    EXPECT_NEAR(rows.at("s2e").std_error, se0, 1e-3 * se0) << what;
}

// The same data with the variance bounded at 0, over units 1e-8 to 1e8, the data shifted
// or not, and every start (the optimum in full or to four digits, the variances 0.1 or 10
// times theirs, or s2u at its bound): where the estimate is far below LCEPS (1e-8) yet many
// of its own standard errors above 0, it stands, with its standard error, and no bound is
// shown active. Pulled past 0 (rel < 0), the ML variance is 0 in every unit: s2u on its
// bound, s2e = (SSW + 6 lam) / 30. Below units 1e-5 the program gives the smaller SINGVAR=
// the README advises for data that small.
TEST(E2eNearZero, ABoundedVarianceBelowTheBoundsToleranceIsAnEstimate) {
    for (double c : {1e-8, 1e-6, 1e-5, 1e-4, 1e-2, 1.0, 1e4, 1e8})
        for (double shift : {0.0, 1e4 * c})
            for (double rel : {1e-3, 1e-2, 0.5, -0.1})
                for (const char *start : {"optimum", "rounded", "0.1x", "10x", "zero"})
                    for (const char *path : {"", "znlp"}) {
                        const bool at_bound = rel < 0.0;
                        const Pulled d = pulled_dyestuff(rel, c, shift);
                        const double lam = d.s2e * (1.0 + 5.0 * rel), s2e0 = (24.0 * d.s2e + 6.0 * lam) / 30.0;
                        // The one pulled past 0 starts inside, but for the start at the bound.
                        const double s2u = at_bound ? 0.1 * d.s2e : d.s2u, s2e = at_bound ? s2e0 : d.s2e;
                        const double k = start[0] == '0' ? 0.1 : start[1] == '0' ? 10.0 : 1.0;
                        const std::string options = std::string(path) + (c < 1e-5 ? " singvar=1e-40" : "");
                        const std::string program = pulled_program(d, options.c_str(), start[0] == 'r', d.b0,
                                                                   start[0] == 'z' ? 0.0 : k * s2u, k * s2e,
                                                                   "  bounds s2u >= 0;\n");
                        char what[128];
                        std::snprintf(what, sizeof what, "c %g, shift %g, rel %g, %s, %s", c, shift, rel, start, path);
                        const QalRun r = run_qal(program, "near_zero_bounded.qal");
                        EXPECT_EQ(r.status, 0) << what << r.log;
                        const double m2ll = at_bound ? 30.0 * std::log(2.0 * M_PI * s2e0) + 30.0 : d.m2ll;
                        EXPECT_NEAR(minus_two_ll(r.listing), m2ll, 1e-9 * std::fabs(m2ll) + 1e-7) << what;
                        const auto rows = estimate_rows(r.listing);
                        if (!rows.count("s2u") || !rows.count("s2e")) {
                            ADD_FAILURE() << what << r.listing;
                            continue;
                        }
                        if (at_bound) {
                            // From the optimum in units 1e-5 to 1, unshifted, s2e to 1e-5 of itself;
                            // elsewhere, as the estimates above, to 1e-3 of its standard error.
                            const bool near_start = (start[0] == 'o' || start[0] == 'r') && shift == 0.0 && c >= 1e-5 && c <= 1.0;
                            expect_on_bound(r, s2e0, near_start, what);
                            continue;
                        }
                        EXPECT_FALSE(shown_active(r)) << what << r.listing;
                        EXPECT_NEAR(rows.at("s2u").estimate, d.s2u, 1e-3 * d.se_s2u) << what;
                        EXPECT_NEAR(rows.at("s2u").std_error, d.se_s2u, 1e-3 * d.se_s2u) << what;
                        EXPECT_NEAR(rows.at("s2e").std_error, d.se_s2e, 1e-3 * d.se_s2e) << what;
                    }
}

// The same bound where the optimum lies inside it by a sliver of its standard error (rel
// 1e-8 to 1e-4): putting s2u on 0 costs nothing material, yet the bound does not hold it.
// Held there (LCEPS is absolute, so in units 1e-4 a variance of 1.6e-11 is within it, in
// units 1 not), the estimates put it on 0 with no standard error and gave s2e the one of
// a model without s2u, 18% below the closed form's, at status 0; also where the fit
// itself stopped on the bound (TRUREG ends on it), and with no optimization at the
// optimum's own estimates, in full or as the listing prints them.
TEST(E2eNearZero, ABoundThatHoldsNothingAtTheOptimumLeavesTheStandardErrorsOfAFreeVariance) {
    const struct {
        const char *name, *options;
        bool six_digits;   // the start written to six digits, as the listing prints it
        double k, k_s2u;   // the start: k times the optimum, s2u k_s2u times its own
    } starts[] = {{"none at the optimum", " technique=none", false, 1.0, 1.0},
                  {"none at six digits", " technique=none", true, 1.0, 1.0},
                  {"1.5 times", "", false, 1.5, 1.5},
                  {"s2u zero", "", false, 1.0, 0.0},
                  {"TRUREG from s2u zero", " technique=trureg", false, 1.0, 0.0}};
    auto written = [](double v, bool six) {
        if (!six) return v;
        char b[32];
        std::snprintf(b, sizeof b, "%.6g", v);
        return std::strtod(b, nullptr);
    };
    for (double c : {1e-4, 1.0})
        for (double rel : {1e-8, 1e-6, 1e-4})
            for (const auto &s : starts)
                for (const char *path : {"", "znlp"}) {
                    const Pulled d = pulled_dyestuff(rel, c);
                    const std::string options = std::string(path) + s.options;
                    const std::string program =
                        pulled_program(d, options.c_str(), false, written(s.k * d.b0, s.six_digits),
                                       written(s.k_s2u * d.s2u, s.six_digits), written(s.k * d.s2e, s.six_digits),
                                       "  bounds s2u >= 0;\n");
                    char what[96];
                    std::snprintf(what, sizeof what, "c %g, rel %g, %s, %s", c, rel, s.name, path);
                    const QalRun r = run_qal(program, "bound_holds_nothing.qal");
                    EXPECT_EQ(r.status, 0) << what << r.log;
                    EXPECT_FALSE(shown_active(r)) << what << r.listing;
                    expect_closed_form(r, d, true, what);
                }
}

// A step cut at the bound lands on it in any units: in large ones the rounding of x + t d
// is far above LCEPS (a variance of 2e11 cut at 0 came to 3e-5 and stayed free, with the
// standard errors of a free variance). The model pulled past 0, every technique that cuts
// its steps at bounds, from variances 10 and 0.1 times theirs; NEWRAP from 0.1 times in
// units 1e2 meets an indefinite Hessian and stops at MAXITER, with its warning.
TEST(E2eNearZero, AStepCutAtABoundLandsOnItInAnyUnits) {
    for (double c : {1e2, 1e4, 1e6, 1e8})
        for (double shift : {0.0, 1e4 * c})
            for (double k : {10.0, 0.1})
                for (const char *technique : {"quanew update=bfgs", "congra", "nrridg", "newrap", "trureg", "dbldog"}) {
                    if (k < 1.0 && c == 1e2 && std::string(technique) == "newrap") continue;
                    const Pulled d = pulled_dyestuff(-0.1, c, shift);
                    const double lam = d.s2e * 0.5, s2e0 = (24.0 * d.s2e + 6.0 * lam) / 30.0;
                    const std::string options = std::string("technique=") + technique;
                    const std::string program =
                        pulled_program(d, options.c_str(), false, d.b0, k * 0.1 * d.s2e, k * s2e0, "  bounds s2u >= 0;\n");
                    char what[128];
                    std::snprintf(what, sizeof what, "c %g, shift %g, %gx, %s", c, shift, k, technique);
                    const QalRun r = run_qal(program, "step_cut_at_bound.qal");
                    EXPECT_EQ(r.status, 0) << what << r.log;
                    EXPECT_NEAR(minus_two_ll(r.listing), 30.0 * std::log(2.0 * M_PI * s2e0) + 30.0,
                                1e-9 * std::fabs(30.0 * std::log(2.0 * M_PI * s2e0) + 30.0) + 1e-7) << what;
                    expect_on_bound(r, s2e0, false, what);
                }
}

// DBLDOG from a zero variance in units 1e-4 (SINGVAR=1e-40): the first quasi-Newton
// matrix, the identity, is 1e11 away from the curvature beside 0, and no radius of it
// lowers the objective by more than its rounding. The variance at 0 kept the relative step
// whole, so the radius was halved into the subnormal numbers until the step came out NaN,
// and the fit ended with no estimates (549/4). It now gives up on that matrix and ends at
// the closed form's optimum, on both paths. From 11 rounding units below the residual
// variance's optimum the radius itself shrank; from the optimum itself (rel 1e-8) each
// retry first probed a step of length 1, which set the radius back, and only the step
// shrank. Where a trial below 0 was the last one, the run went on from there and ended
// with "the derivatives cannot be evaluated at the result" (549/134).
TEST(E2eNearZero, DbldogFromAZeroVarianceInSmallUnitsEndsAtTheOptimum) {
    struct Case {
        double rel, s2e_start;
    } cases[] = {{1e-10, 2.4512499999999962e-05}, {1e-8, 0.0}};
    for (const Case &c : cases) {
        const Pulled d = pulled_dyestuff(c.rel, 1e-4);
        const double s2e_start = c.s2e_start != 0.0 ? c.s2e_start : d.s2e;
        ASSERT_NEAR(s2e_start, d.s2e, 1e-14 * d.s2e);
        for (const char *path : {"", " znlp"}) {
            const std::string options = std::string("singvar=1e-40 technique=dbldog") + path;
            const QalRun r =
                run_qal(pulled_program(d, options.c_str(), false, d.b0, 0.0, s2e_start, ""), "dbldog_zero.qal");
            ASSERT_EQ(r.status, 0) << c.rel << path << r.log;
            EXPECT_NEAR(minus_two_ll(r.listing), d.m2ll, 1e-9 * std::fabs(d.m2ll)) << c.rel << path;
            const auto rows = estimate_rows(r.listing);
            ASSERT_TRUE(rows.count("s2u") && rows.count("s2e")) << c.rel << path << r.listing;
            EXPECT_NEAR(rows.at("s2u").estimate, d.s2u, 1e-3 * d.se_s2u) << c.rel << path;
            EXPECT_NEAR(rows.at("s2e").estimate, d.s2e, 1e-3 * d.se_s2e) << c.rel << path;
            EXPECT_NEAR(rows.at("s2u").std_error, d.se_s2u, 1e-3 * d.se_s2u) << c.rel << path;
            EXPECT_NEAR(rows.at("s2e").std_error, d.se_s2e, 1e-3 * d.se_s2e) << c.rel << path;
        }
    }
}

// CONGRA on the pulled Dyestuff in units 1e-8 (SINGVAR=1e-40) from ten times the optimum:
// the conjugate gradients crawl (curvatures 1e16 for the mean, 1e27 for the variances) and
// leave the rest to the end's Newton moves, whose step takes the batch variance, 1e-10 of
// the residual at the optimum, below 0. Cut short there, each move brought a fraction of
// what it promised, and the run ended 0.0004 short with a warning. With the variance held
// where it is the residual variance and the mean reach their optimum; the fit ends at the
// closed form's, on both paths.
TEST(E2eNearZero, CongraInSmallUnitsReachesTheOptimumWhereTheNewtonStepCrossesZero) {
    for (double rel : {1e-10, 1e-8}) {
        const Pulled d = pulled_dyestuff(rel, 1e-8);
        for (const char *path : {"", " znlp"}) {
            const std::string options = std::string("singvar=1e-40 technique=congra") + path;
            const QalRun r = run_qal(
                pulled_program(d, options.c_str(), false, 10.0 * d.b0, 10.0 * d.s2u, 10.0 * d.s2e, ""),
                "congra_small.qal");
            ASSERT_EQ(r.status, 0) << rel << path << r.log;
            EXPECT_NEAR(minus_two_ll(r.listing), d.m2ll, 1e-9 * std::fabs(d.m2ll)) << rel << path;
            const auto rows = estimate_rows(r.listing);
            ASSERT_TRUE(rows.count("b0") && rows.count("s2u") && rows.count("s2e")) << rel << path << r.listing;
            EXPECT_NEAR(rows.at("s2u").estimate, d.s2u, 1e-3 * d.se_s2u) << rel << path;
            EXPECT_NEAR(rows.at("s2e").estimate, d.s2e, 1e-3 * d.se_s2e) << rel << path;
            EXPECT_NEAR(rows.at("s2u").std_error, d.se_s2u, 1e-3 * d.se_s2u) << rel << path;
            EXPECT_NEAR(rows.at("s2e").std_error, d.se_s2e, 1e-3 * d.se_s2e) << rel << path;
        }
    }
}

// TRUREG on the pulled Dyestuff in units 1e-8 whose residual variance, 2.45e-13 at the
// optimum, lies below SINGVAR, where the normal distribution's log-likelihood is not
// computed: from ten times the optimum the trust region creeps down to the floor and the
// run stops at MAXITER with the residual variance a few thousandths above SINGVAR, its
// slope still downward. No fit exists under that SINGVAR; the log names SINGVAR= as the
// setting the data need, as it does where a run ends on the floor itself.
TEST(E2eNearZero, TruregStoppedAboveTheFloorNamesSingvar) {
    const Pulled d = pulled_dyestuff(1.0, 1e-8);
    for (bool rounded : {false, true})
        for (const char *path : {"", " znlp"}) {
            const std::string options = std::string("technique=trureg") + path;
            const QalRun r = run_qal(
                pulled_program(d, options.c_str(), rounded, 10.0 * d.b0, 10.0 * d.s2u, 10.0 * d.s2e, ""),
                "trureg_floor.qal");
            const std::string what = std::string(rounded ? "rounded" : "full") + path + "\n" + r.log;
            EXPECT_NE(r.status, 0) << what;
            EXPECT_NE(r.log.find("WARNING: The optimization "), std::string::npos) << what;
            EXPECT_NE(r.log.find("SINGVAR=1.11022e-12, below which the log-likelihood is not computed"),
                      std::string::npos)
                << what;
        }
}

// NEWRAP from ten times the optimum on the pulled Dyestuff in units 1e-4, whose batch
// variance's optimum (2.5e-17 and 2.5e-15) lies below SINGVAR: each Newton step aims the
// variance past -SINGVAR, where the likelihood fails, the line search takes about a quarter
// of it, and the variance falls by a steady share per iteration until MAXITER stops the run
// with no result and, before, no word of SINGVAR=. The log names it as the setting the data
// need; with SINGVAR=1e-40 the same start reaches the closed form's optimum.
TEST(E2eNearZero, NewrapCreepingTowardTheBandNamesSingvar) {
    struct Case {
        double rel;
        bool rounded;
        const char *path;
    };
    for (const Case k : {Case{1e-12, true, " znlp"}, Case{1e-10, false, ""}}) {
        const Pulled d = pulled_dyestuff(k.rel, 1e-4);
        char what[64];
        std::snprintf(what, sizeof what, "rel %g%s\n", k.rel, k.path);
        for (const char *singvar : {"", " singvar=1e-40"}) {
            const std::string options = std::string("technique=newrap") + k.path + singvar;
            const QalRun r = run_qal(pulled_program(d, options.c_str(), k.rounded, 10.0 * d.b0, 10.0 * d.s2u,
                                                    10.0 * d.s2e, ""),
                                     "newrap_toward_band.qal");
            if (singvar[0] == '\0') {
                EXPECT_NE(r.status, 0) << what << r.log;
                EXPECT_NE(r.log.find("WARNING: The optimization stopped without a result with the variance s2u of "
                                     "the random effect u"),
                          std::string::npos)
                    << what << r.log;
                EXPECT_NE(r.log.find("give SINGVAR= a value"), std::string::npos) << what << r.log;
                continue;
            }
            EXPECT_EQ(r.status, 0) << what << r.log;
            expect_closed_form(r, d, true, what);
        }
    }
}

// NRRIDG from ten times the optimum with the batch variance far below SINGVAR, where the
// likelihood takes it as 0 and is flat in it: the first step, set in that variance by the
// ridge alone and in the mean by its curvature without the batch effect, threw the mean
// from 1.5 to 4e4 and the variance to 1e6 for a fall ten orders below the model's, and from
// there only the residual variance moved until MAXITER. In units 1e-4 (rel 1e-14) the fit
// ends at the closed form's optimum, s2u at 0 within its standard error; in units 1e-8
// (rel 1e-4) the residual variance's optimum lies below SINGVAR as well, and the log names
// SINGVAR= as the setting the data need.
TEST(E2eNearZero, NrridgFromTenTimesTheOptimumWithTheBatchVarianceBelowSingvar) {
    struct Case {
        double rel, c;
        bool reachable;
    };
    for (const Case k : {Case{1e-14, 1e-4, true}, Case{1e-4, 1e-8, false}})
        for (bool rounded : {false, true}) {
            const Pulled d = pulled_dyestuff(k.rel, k.c);
            const QalRun r = run_qal(pulled_program(d, "technique=nrridg", rounded, 10.0 * d.b0, 10.0 * d.s2u,
                                                    10.0 * d.s2e, ""),
                                     "nrridg_below_singvar.qal");
            char what[96];
            std::snprintf(what, sizeof what, "rel %g, c %g, %s\n", k.rel, k.c, rounded ? "rounded" : "full");
            if (!k.reachable) {
                EXPECT_NE(r.status, 0) << what << r.log;
                EXPECT_NE(r.log.find("SINGVAR=1.11022e-12, below which the log-likelihood is not computed"),
                          std::string::npos)
                    << what << r.log;
                continue;
            }
            EXPECT_EQ(r.status, 0) << what << r.log;
            EXPECT_NEAR(minus_two_ll(r.listing), d.m2ll, 1e-9 * std::fabs(d.m2ll) + 1e-7) << what;
            const auto rows = estimate_rows(r.listing);
            if (!rows.count("b0") || !rows.count("s2u") || !rows.count("s2e")) {
                ADD_FAILURE() << what << r.listing;
                continue;
            }
            EXPECT_NEAR(rows.at("b0").estimate, d.b0, 1e-6 * d.b0) << what;
            EXPECT_NEAR(rows.at("s2u").estimate, d.s2u, 1e-3 * d.se_s2u) << what;
            EXPECT_NEAR(rows.at("s2e").estimate, d.s2e, 1e-5 * d.s2e) << what;
            EXPECT_NEAR(rows.at("s2e").std_error, d.se_s2e, 1e-3 * d.se_s2e) << what;
        }
}

// R's set.seed(1); x <- runif(50, 0, 10); y <- 2 + 0.5 * x + rnorm(50): lm's fit, -2LL
// 132.5677 at ML.
const double kLine[50][2] = {
    {2.6550866314209998, 3.271414576181499}, {3.7212389963679016, 3.7048239914786216},
    {5.7285336335189641, 3.3935144328602078}, {9.0820778999477625, 6.0628888948652611},
    {2.016819310374558, 3.4263512153869815}, {8.9838968496769667, 7.8506279763675275},
    {9.4467526860535145, 6.6205886156837614}, {6.6079779248684645, 5.6916605739936017},
    {6.2911404389888048, 5.0917651789114977}, {0.61786270467564464, 0.93187179550921573},
    {2.0597457489930093, 2.6148783111968248}, {1.7655675252899528, 2.4884938089346269},
    {6.8702284665778279, 5.3758008365777279}, {3.8410371821373701, 5.0205439630525683},
    {7.6984141999855638, 6.6123828484503262}, {4.9769924208521843, 4.3239726141725052},
    {7.1761850826442242, 5.3347308611856041}, {9.919060948304832, 7.6564938495571537},
    {3.8003517943434417, 4.4568390958453783}, {7.7744522131979465, 5.1984704120494536},
    {9.3470523110590875, 5.9660309985674242}, {2.1214252128265798, 3.4252945685501204},
    {6.5167376608587801, 6.0269017549448058}, {1.2555509596131742, 2.515429267656359},
    {2.6722066872753203, 4.2172110700918752}, {3.861140925437212, 4.3286763430856743},
    {0.13390333158895373, 1.4549252725437056}, {3.8238795707002282, 4.2530594767745384},
    {8.6969084572046995, 5.219091132521557}, {3.4034899668768048, 5.1347686851394396},
    {4.8208011547103524, 6.3908004758610364}, {5.9956582542508841, 4.6306076506589333},
    {4.9354130704887211, 3.4235719089278298}, {1.862176014110446, 3.5008076344976358},
    {8.273733186069876, 6.0018119891541133}, {6.6846673819236457, 7.7439514514665992},
    {7.9423986072652042, 5.9319593008994325}, {1.0794362588785589, 3.2294574918900563},
    {7.2371094604022801, 5.6465568889818059}, {4.1127442964352667, 3.3130989393352279},
    {8.2094629411585629, 6.293523770093624}, {6.4706019381992519, 3.430342340208588},
    {7.8293276228941977, 7.3802186730099848}, {5.5303631164133549, 4.9184348964185753},
    {5.2971958019770682, 6.8212095713506873}, {7.8935623168945312, 6.4222906873469281},
    {0.23331202333793044, 1.4067095807471506}, {4.7723006503656507, 4.9968766786718799},
    {7.3231373867020011, 4.7274710617067495}, {6.9273155648261309, 4.2100243821739634},};

// x <- rep(seq(-2, 2, by = 0.5), 4); set.seed(3); y <- 5 + x^2 + rnorm(36), less its
// least-squares slope: the slope ends at 0. ML standard errors (lm's times sqrt(34 / 36)):
// 0.3011635072 and 0.2332802495, and sqrt(2 s2^2 / 36) = 0.769610422 for s2 = 3.26518049.
const double kSymmetric[36][2] = {
    {-2, 7.9740222540952574}, {-1.5, 6.9094410296328892},
    {-1, 6.2267660512488225}, {-0.5, 4.0818570315886529},
    {0, 5.1957828262863757}, {0.5, 5.2961350270978462},
    {1, 6.1174398966047008}, {1.5, 8.4146434602039104},
    {2, 7.8451869144068711}, {-2, 10.20332439210503},
    {-1.5, 6.457185156376215}, {-1, 4.8367592641718344},
    {-0.5, 4.5176304274708077}, {0, 5.2526523696462153},
    {0.5, 5.4180567891518105}, {1, 5.7243657353140094},
    {1.5, 6.3450159165805218}, {2, 8.4158015185363872},
    {-2, 10.160269294295727}, {-1.5, 7.4017783604943252},
    {-1, 5.3894941131475989}, {-0.5, 4.2916881840262455},
    {0, 4.7962718203380055}, {0.5, 3.5995362424660553},
    {1, 5.5475670558414381}, {1.5, 6.5569605867670484},
    {2, 10.224660109226194}, {-2, 9.9480227949493756},
    {-1.5, 7.1298882784247963}, {-1, 4.8311955369082487},
    {-0.5, 6.1346136464864554}, {0, 5.8517704470922212},
    {0.5, 5.993726256650695}, {1, 6.7685243106810384},
    {1.5, 6.9459036305429525}, {2, 9.7695598434703719},};

std::string xy_csv(const char *name, const double (*rows)[2], int n) {
    std::vector<CsvLine> lines;
    for (int k = 0; k < n; ++k) lines.push_back({rows[k][0], rows[k][1]});
    return write_csv(name, {"x", "y"}, lines);
}

// Difference gradients from starts a step relative to which rounding swallows (1e-9, 1e-300),
// or of 0, reach the optimum; a slope that ends at 0 keeps its standard error, with either
// difference rule.
TEST(E2eNearZero, DifferenceGradientsFromStartsNextToZero) {
    const std::string line = xy_csv("near_zero_line.csv", kLine, 50);
    for (const char *fd : {"forward", "central"})
        for (const char *start : {"b0=1e-9 b1=1e-9", "b0=1e-300 b1=1e-300", "b0=0 b1=0", "b0=1e-6 b1=-1e-6"}) {
            const QalRun r = run_qal("proc vantrel data='" + line + "' fd=" + fd + ";\n  parms " + start +
                                         " s2=1;\n  model y ~ normal(b0 + b1 * x, s2);\nrun;\n",
                                     "near_zero_line.qal");
            EXPECT_EQ(r.status, 0) << fd << " " << start << r.log;
            EXPECT_NEAR(minus_two_ll(r.listing), 132.5676688, 1e-6) << fd << " " << start << r.log;
        }
    const std::string sym = xy_csv("near_zero_symmetric.csv", kSymmetric, 36);
    for (const char *fd : {"forward", "central"}) {
        const QalRun r = run_qal("proc vantrel data='" + sym + "' fd=" + fd +
                                     ";\n  parms b0=1 b1=0.3 s2=1;\n  model y ~ normal(b0 + b1 * x, s2);\nrun;\n",
                                 "near_zero_symmetric.qal");
        EXPECT_EQ(r.status, 0) << fd << r.log;
        EXPECT_NEAR(minus_two_ll(r.listing), 144.7629159, 1e-6) << fd;
        const auto rows = estimate_rows(r.listing);
        ASSERT_TRUE(rows.count("b1")) << fd << r.listing;
        EXPECT_NEAR(rows.at("b0").std_error, 0.3011635072, 1e-3 * 0.3011635072) << fd;
        EXPECT_NEAR(rows.at("b1").std_error, 0.2332802495, 1e-3 * 0.2332802495) << fd;
        EXPECT_NEAR(rows.at("s2").std_error, 0.769610422, 1e-3 * 0.769610422) << fd;
    }
}

}  // namespace
