// A parameter shifted by a constant is the same fit: every standard error stays, and the
// shifted estimate moves by the constant. With the data's units rescaled as well, this
// gives an exact reference for a parameter that ends anywhere, at 0 included, in any
// units: its differences must be taken at its own scale, not at where it sits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/dyestuff.h"
#include "tests/support/e2e_kit.h"
#include "tests/support/sleepstudy.h"

namespace {

struct RefParm {
    const char *name;
    double estimate, std_error;
    int power;   // of the scale c that carries the estimate and its standard error
};

// Maximum likelihood fits of linear mixed models from their exact log-likelihood (the
// observed information in closed form, at the optimum found by Newton's method on it):
// lme4's Dyestuff (-2LL 327.3270598811) and sleepstudy's correlated random intercept and
// slope (-2LL 1751.9393444632). Orange's logistic growth model from adaptive Gauss-Hermite
// quadrature of its per-tree integrals (the conditional model is linear in the effect, so
// one point is exact) with the Hessian by Richardson-extrapolated differences:
// -2LL 263.14377020.
const std::vector<RefParm> kDyeRefs = {
    {"b0", 1527.5, 17.69455346, 1}, {"s2u", 1388.33333333, 1093.794863, 2}, {"s2e", 2451.25, 707.6149237, 2}};
const std::vector<RefParm> kSleep = {{"b0", 251.405104848, 6.632276807, 1},   {"b1", 10.4672859596, 1.502236782, 1},
                                     {"s2u", 565.515366803, 265.2660909, 2},  {"c12", 11.0554290226, 42.87571955, 2},
                                     {"s2v", 32.6821971864, 13.57257619, 2},  {"s2e", 654.941027072, 77.18554025, 2}};
const std::vector<RefParm> kOrange = {{"b1", 192.053152, 15.657667, 0},  {"b2", 727.906327, 35.248646, 1},
                                      {"b3", 348.073044, 27.079788, 1},  {"s2u", 1001.48855, 649.4742, 0},
                                      {"s2e", 61.512837, 15.882563, 0}};

enum Model { kDye, kSleepCov, kOrangeInflection };

struct Shifted {
    std::string program;
    const std::vector<RefParm> *refs;
    const char *shifted;   // the parameter that ends at k standard errors from 0
};

std::string num(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// The model with its data in units c and one parameter shifted so that it ends at k of its
// standard errors from 0; every parameter starts at its optimum in these units.
Shifted shifted_fit(Model m, double c, double k, const std::string &options) {
    auto start = [&](const std::vector<RefParm> &refs, const char *shifted, double at) {
        std::string s;
        for (const RefParm &r : refs)
            s += std::string(r.name) + "=" + num(r.name == std::string(shifted) ? at : r.estimate * std::pow(c, r.power)) + " ";
        return s;
    };
    if (m == kDye) {
        const RefParm &b0 = kDyeRefs[0];
        const double K = b0.estimate - k * b0.std_error;   // in the data's own units
        std::vector<CsvLine> rows;
        for (int b = 0; b < 6; ++b)
            for (int j = 0; j < 5; ++j) rows.push_back({std::string(1, static_cast<char>('A' + b)), kDyestuff[b][j]});
        const std::string data = write_csv("dyestuff_shifts.csv", {"Batch", "Yield"}, rows);
        return {"proc vantrel data='" + data + "' " + options + ";\n  parms " +
                    start(kDyeRefs, "b0", k * b0.std_error * c) + ";\n  Yield = (Yield - " + num(K) + ") * " + num(c) +
                    ";\n  model Yield ~ normal(b0 + u, s2e);\n  random u ~ normal(0, s2u) subject=Batch;\nrun;\n",
                &kDyeRefs, "b0"};
    }
    if (m == kSleepCov) {
        const RefParm &c12 = kSleep[3];
        const double K = (c12.estimate - k * c12.std_error) * c * c;
        return {"proc vantrel data='" + sleepstudy_csv("sleep_shifts.csv") + "' " + options + ";\n  parms " +
                    start(kSleep, "c12", k * c12.std_error * c * c) + ";\n  y = Reaction * " + num(c) +
                    ";\n  model y ~ normal(b0 + u + (b1 + v) * Days, s2e);\n"
                    "  random u v ~ normal([0, 0], [s2u, c12 + " + num(K) + ", s2v]) subject=Subject;\nrun;\n",
                &kSleep, "c12"};
    }
    const RefParm &b2 = kOrange[1];
    const double K = b2.estimate - k * b2.std_error;   // in days
    return {"proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' " + options + ";\n  parms " +
                start(kOrange, "b2", k * b2.std_error * c) + ";\n  t = (age - " + num(K) + ") * " + num(c) +
                ";\n  num = b1 + u1;\n  den = 1 + exp(-(t - b2) / b3);\n"
                "  model circumference ~ normal(num / den, s2e);\n  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n",
            &kOrange, "b2"};
}

// Shifts (in standard errors of the shifted estimate: at 0, a hair off it, and a whole
// standard error) by the data's units, on both optimizer paths with one and three
// quadrature points: status 0 without a warning, and every standard error that of the
// unshifted fit in these units.
void shift_table(Model m) {
    for (double c : {1e-6, 1e-3, 1.0, 1e3, 1e6})
        for (double k : {0.0, 1e-12, -1e-12, 1e-6, -1e-6, 1.0, -1.0})
            for (const char *options : {"qpoints=1", "qpoints=3", "znlp qpoints=1", "znlp qpoints=3"}) {
                const Shifted s = shifted_fit(m, c, k, options);
                const QalRun r = run_qal(s.program, "shifts.qal");
                const std::string what = "units " + num(c) + ", " + num(k) + " SE from 0, " + options + "\n" + r.log + r.listing;
                EXPECT_EQ(r.status, 0) << what;
                EXPECT_EQ(r.log.find("WARNING"), std::string::npos) << what;
                const auto rows = estimate_rows(r.listing);
                for (const RefParm &p : *s.refs) {
                    ASSERT_TRUE(rows.count(p.name)) << p.name << " " << what;
                    const double unit = std::pow(c, p.power);
                    EXPECT_NEAR(rows.at(p.name).std_error / unit, p.std_error, 1e-3 * p.std_error) << p.name << " " << what;
                }
                const RefParm &p = (*s.refs)[m == kDye ? 0 : m == kSleepCov ? 3 : 1];
                const double unit = std::pow(c, p.power);
                EXPECT_NEAR(rows.at(s.shifted).estimate / unit, k * p.std_error, 1e-3 * p.std_error) << what;
            }
}

TEST(E2eShifts, DyestuffMeanAtZeroInAnyUnits) { shift_table(kDye); }
TEST(E2eShifts, SleepstudyCovarianceAtZeroInAnyUnits) { shift_table(kSleepCov); }
TEST(E2eShifts, OrangeInflectionAtZeroInAnyUnits) { shift_table(kOrangeInflection); }

// The three fits of the report as written: Dyestuff centred and in hundreds (SE(b0) the
// closed form's sqrt((s2e + 5 s2u) / 30) = 0.176946), sleepstudy in seconds of reaction
// and hours of a time shifted to put the covariance at 0 (started at the optimum, whose
// standard errors are those of the canonical fit carried over exactly), and Orange with
// the age in seconds from the inflection, on the module's own optimizer.
TEST(E2eShifts, TheReportsFitsHaveTheirStandardErrors) {
    struct Case {
        const char *what, *program;
        std::vector<std::pair<const char *, double>> se;
    };
    const std::string dye = dyestuff_csv(1), sleep = sleepstudy_csv("sleep_report.csv");
    const std::string programs[3] = {
        "proc vantrel data='" + dye + "';\n  parms b0=0 s2u=0.1 s2e=0.2;\n  Yield = (Yield - 1527.5) / 100;\n"
        "  model Yield ~ normal(b0 + u, s2e);\n  random u ~ normal(0, s2u) subject=Batch;\nrun;\n",
        "proc vantrel data='" + sleep + "';\n  parms b0=0.247864324 b1=0.000436136917 s2u=0.000561775643 c12=0 "
        "s2v=5.67399253e-08 s2e=0.00065494103;\n  y = Reaction / 1000;\n  t = (Days + 0.33827070173817453) * 24;\n"
        "  model y ~ normal(b0 + u + (b1 + v) * t, s2e);\n"
        "  random u v ~ normal([0, 0], [s2u, c12, s2v]) subject=Subject;\nrun;\n",
        "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' znlp;\n"
        "  parms b1=190 b2=0 b3=30240000 s2u=400 s2e=60;\n  age = (age - 727.90647313) * 86400;\n"
        "  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
        "  model circumference ~ normal(num / den, s2e);\n  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n"};
    const Case cases[] = {
        {"Dyestuff centred", programs[0].c_str(), {{"b0", 0.176946}}},
        {"sleepstudy with the covariance at 0", programs[1].c_str(),
         {{"b0", 0.00672105}, {"b1", 6.25932e-5}, {"s2u", 2.72649e-4}, {"c12", 1.83399e-6}, {"s2v", 2.35635e-8},
          {"s2e", 7.71855e-5}}},
        {"Orange in seconds from its inflection", programs[2].c_str(),
         {{"b2", 3.04548e6}, {"b3", 27.079788 * 86400}}},
    };
    for (const Case &c : cases) {
        const QalRun r = run_qal(c.program, "shifts_report.qal");
        const std::string what = std::string(c.what) + "\n" + r.log + r.listing;
        EXPECT_EQ(r.status, 0) << what;
        const auto rows = estimate_rows(r.listing);
        for (const auto &[name, se] : c.se) {
            ASSERT_TRUE(rows.count(name)) << name << " " << what;
            EXPECT_NEAR(rows.at(name).std_error, se, 1e-4 * se) << name << " " << what;
        }
    }
}

}  // namespace
