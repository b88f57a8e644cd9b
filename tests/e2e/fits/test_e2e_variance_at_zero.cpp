// A variance without a bound whose optimum is 0 ends just below it, where the likelihood
// takes it as 0 and nothing lower can be evaluated. The other parameters' standard errors
// are those with it held at 0, as `bounds s2u >= 0` holds it, on both paths: through the
// Hessian's pivot across that boundary they came out 18 to 33% too small.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"
#include "tests/support/lme4_batches.h"

namespace {

constexpr const char *kHeldNote = "ended at 0, where -2 log likelihood rises as it grows";

struct Case {
    const char *name, *program;
    std::map<std::string, double> se;   // R's standard errors with the variance at 0
};

// infert (R's datasets): glmer(case ~ spontaneous + induced + (1|stratum), binomial,
// nAGQ = 7), whose variance is 0. The normal data: 20 groups of 5 drawn without a group
// effect; lmer(y ~ x + (1|g), REML = FALSE), and for s2e the information of a normal
// variance at the ML fit, sqrt(2 s2e^2 / n).
const Case kCases[] = {
    {"infert",
     "proc vantrel data='tests/e2e/fits/infert.csv' qpoints=7 @;\n  parms b0=0 b1=0 b2=0 s2u=1;@\n"
     "  p = logistic(b0 + b1*spontaneous + b2*induced + u);\n  model case ~ binary(p);\n"
     "  random u ~ normal(0, s2u) subject=stratum;\nrun;\n",
     {{"b0", 0.2677094}, {"b1", 0.2116432}, {"b2", 0.2056274}}},
    {"normal",
     "proc vantrel data='tests/e2e/fits/zero_variance_normal.csv' @;\n  parms b0=1 b1=0.5 s2u=0.5 s2e=1;@\n"
     "  model y ~ normal(b0 + b1*x + u, s2e);\n  random u ~ normal(0, s2u) subject=g;\nrun;\n",
     {{"b0", 0.09541166109}, {"b1", 0.09897163445}, {"s2e", 0.1260764841}}},
};

// The program with its two places (@) filled: the options, and the bound or nothing.
std::string program(const Case &c, const char *options, bool bounded) {
    std::string text = c.program;
    text.replace(text.find('@'), 1, options);
    text.replace(text.find('@'), 1, bounded ? "\n  bounds s2u >= 0;" : "");
    return text;
}

TEST(E2eVarianceAtZero, TheOtherStandardErrorsAreThoseWithTheVarianceHeldAtZero) {
    for (const Case &c : kCases)
        for (const char *options : {"", "znlp"}) {
            const std::string what = std::string(c.name) + " " + options;
            const QalRun r = run_qal(program(c, options, false), "variance_at_zero.qal");
            EXPECT_EQ(r.status, 0) << what << r.log;
            EXPECT_NE(r.log.find(kHeldNote), std::string::npos) << what << r.log;
            EXPECT_EQ(r.log.find("Hessian matrix is singular"), std::string::npos) << what << r.log;
            const auto rows = estimate_rows(r.listing);
            ASSERT_TRUE(rows.count("s2u")) << what << r.listing;
            EXPECT_LT(std::fabs(rows.at("s2u").estimate), 1e-10) << what;
            EXPECT_TRUE(std::isnan(rows.at("s2u").std_error)) << what << r.listing;
            for (const auto &[name, se] : c.se) {
                ASSERT_TRUE(rows.count(name)) << what << name;
                EXPECT_NEAR(rows.at(name).std_error, se, 1e-4 * se) << what << " " << name;
            }
            // The fit with the bound gives the same errors and needs no note.
            const QalRun b = run_qal(program(c, options, true), "variance_at_zero_bounded.qal");
            EXPECT_EQ(b.log.find(kHeldNote), std::string::npos) << what << b.log;
            const auto bounded = estimate_rows(b.listing);
            for (const auto &[name, se] : c.se) EXPECT_NEAR(bounded.at(name).std_error, se, 1e-4 * se) << what << name;
        }
}

}  // namespace

namespace {

// Data in units 1e-4 whose ML between-group variance is 0: the fit ends inside SINGVAR's band
// just below 0 (-1.1e-12 beside a residual of 1e-8 to 1e-7), where the likelihood takes the
// variance as 0 and its gradient (5e7 to 7e8) is the one at 0. The errors of the others are
// those with it held there: lmer(REML = FALSE)'s, and for s2e that of a normal sample of n,
// s2e sqrt(2 / n). Through the Hessian's pivot SE(s2e) came out 0.4% and 7.6% large and s2u
// had one, at status 0. lme4's Dyestuff2, and 18 groups of 10 with a slope.
struct BandCase {
    const char *name, *program;
    double s2e, n;
    std::map<std::string, double> se;   // lmer's
    std::vector<const char *> techniques;
};
const BandCase kBandCases[] = {
    {"Dyestuff2",
     "proc vantrel data='tests/e2e/fits/dyestuff2_units_1e-4.csv'@;\n  parms mu=0.000567 s2u=1.33e-10 s2e=1.33e-07;\n"
     "  model y ~ normal(mu + u, s2e);\n  random u ~ normal(0, s2u) subject=batch;\nrun;\n",
     1.334609931e-07, 30, {{"mu", 6.669857396e-05}}, {"", " technique=newrap", " technique=congra"}},
    {"slope",
     "proc vantrel data='tests/e2e/fits/zero_variance_units_1e-4.csv'@;\n  parms b0=0 b1=0 s2u=0 s2e=1e-08;\n"
     "  model y ~ normal(b0 + b1*x + u, s2e);\n  random u ~ normal(0, s2u) subject=g;\nrun;\n",
     1.203365834e-08, 180, {{"b0", 1.603027064e-05}, {"b1", 5.447421466e-06}},
     {"", " technique=dbldog", " technique=congra"}},
};

TEST(E2eVarianceAtZero, AVarianceInsideSingvarsBandInSmallUnitsIsHeldAtZero) {
    for (const BandCase &c : kBandCases)
        for (const char *technique : c.techniques)
            for (const char *path : {"", " znlp"}) {
                const std::string what = std::string(c.name) + technique + path;
                std::string text = c.program;
                text.replace(text.find('@'), 1, std::string(technique) + path);
                const QalRun r = run_qal(text, "variance_at_zero_in_band.qal");
                EXPECT_EQ(r.status, 0) << what << r.log;
                EXPECT_NE(r.log.find(kHeldNote), std::string::npos) << what << r.log;
                const auto rows = estimate_rows(r.listing);
                ASSERT_TRUE(rows.count("s2u") && rows.count("s2e")) << what << r.listing;
                EXPECT_LE(std::fabs(rows.at("s2u").estimate), 1.2e-12) << what;
                EXPECT_TRUE(std::isnan(rows.at("s2u").std_error)) << what << r.listing;
                const double se_s2e = c.s2e * std::sqrt(2.0 / c.n);
                EXPECT_NEAR(rows.at("s2e").estimate, c.s2e, 1e-3 * se_s2e) << what;
                EXPECT_NEAR(rows.at("s2e").std_error, se_s2e, 1e-4 * se_s2e) << what;
                for (const auto &[name, se] : c.se) {
                    ASSERT_TRUE(rows.count(name)) << what << name;
                    EXPECT_NEAR(rows.at(name).std_error, se, 1e-4 * se) << what << " " << name;
                }
            }
}

}  // namespace

namespace {

// The slope data above in units 1 (y times 1e4), by FD=CENTRAL and TRUREG from s2u=1e-6:
// the fit ends with s2u a little above 0 (5e-9 to 3e-8), where the variance's steps for the
// result's Hessian reach below 0. Its mixed differences failed there and shortened the means'
// steps with its own, down to 1e-8, where their second differences are rounding: SE(b0) came
// out 0.037 and 0.153 at status 0. The references are lm's with the ML residual variance
// (the variance held at 0), and s2e sqrt(2 / n).
TEST(E2eVarianceAtZero, DifferencedHessianBesideAVarianceJustAboveZero) {
    const std::string data = read_file("tests/e2e/fits/zero_variance_units_1e-4.csv");
    ASSERT_FALSE(data.empty());
    std::string scaled = "g,x,y\n";
    size_t at = data.find('\n') + 1;
    while (at < data.size()) {
        const size_t end = data.find('\n', at);
        const std::string line = data.substr(at, end - at);
        at = end == std::string::npos ? data.size() : end + 1;
        if (line.empty()) continue;
        const size_t last = line.rfind(',');
        char y[40];
        std::snprintf(y, sizeof y, "%.17g", std::strtod(line.c_str() + last + 1, nullptr) * 1e4);
        scaled += line.substr(0, last + 1) + y + "\n";
    }
    const std::string path = write_work_file("zero_variance_units_1.csv", scaled);
    ASSERT_FALSE(path.empty());
    const std::map<std::string, double> se = {
        {"b0", 0.1603027064}, {"b1", 0.05447421466}, {"s2e", 1.203365834 * std::sqrt(2.0 / 180.0)}};
    for (const char *path_option : {"", " znlp"}) {
        const std::string what = std::string("fd=central trureg") + path_option;
        const QalRun r = run_qal("proc vantrel data='" + path + "' fd=central technique=trureg" + path_option +
                                     ";\n  parms b0=2 b1=1 s2u=1e-6 s2e=0.5;\n"
                                     "  model y ~ normal(b0 + b1*x + u, s2e);\n"
                                     "  random u ~ normal(0, s2u) subject=g;\nrun;\n",
                                 "variance_just_above_zero.qal");
        EXPECT_EQ(r.status, 0) << what << r.log;
        EXPECT_NE(r.log.find(kHeldNote), std::string::npos) << what << r.log;
        const auto rows = estimate_rows(r.listing);
        for (const auto &[name, want] : se) {
            ASSERT_TRUE(rows.count(name)) << what << " " << name << r.listing;
            EXPECT_NEAR(rows.at(name).std_error, want, 3e-4 * want) << what << " " << name;
        }
    }
}

}  // namespace

namespace {

// lme4's Dyestuff2 in its own units, whose ML variance between batches is 0: from some
// starts TRUREG and DBLDOG stopped with it at 1.8e-6 to 4.5e-6, where putting it at 0 lowers
// -log L by more than the covariance takes as the same value, and SE(s2e) came out 0.41%
// large (3.4602 for 3.4459) at status 0. The closed form at the boundary: s2e the sample's
// ML variance, SE(s2e) = s2e sqrt(2 / 30), SE(mu) = sqrt(s2e / 30).
TEST(E2eVarianceAtZero, AVarianceLeftJustAboveItsBoundaryOptimumEndsAtZero) {
    std::vector<CsvLine> rows;
    double sum = 0.0, sum2 = 0.0;
    for (int b = 0; b < 6; ++b)
        for (int k = 0; k < 5; ++k) {
            rows.push_back({std::to_string(b + 1), kDyestuff2[b][k]});
            sum += kDyestuff2[b][k];
        }
    for (int b = 0; b < 6; ++b)
        for (int k = 0; k < 5; ++k) sum2 += (kDyestuff2[b][k] - sum / 30) * (kDyestuff2[b][k] - sum / 30);
    const double s2e = sum2 / 30, se_s2e = s2e * std::sqrt(2.0 / 30), se_mu = std::sqrt(s2e / 30);
    const std::string data = write_csv("dyestuff2_units_1.csv", {"g", "y"}, rows);
    const char *starts[][3] = {{"trureg", "0.1", "13"}, {"dbldog", "10", "1"}, {"dbldog", "10", "13"}};
    for (const auto &start : starts)
        for (const char *path : {"", " znlp"}) {
            const std::string what = std::string(start[0]) + " s2u=" + start[1] + " s2e=" + start[2] + path;
            const QalRun r = run_qal("proc vantrel data='" + data + "' technique=" + start[0] + path +
                                         ";\n  parms mu=5.6 s2u=" + start[1] + " s2e=" + start[2] +
                                         ";\n  model y ~ normal(mu + u, s2e);\n"
                                         "  random u ~ normal(0, s2u) subject=g;\nrun;\n",
                                     "dyestuff2_above_zero.qal");
            EXPECT_EQ(r.status, 0) << what << r.log;
            EXPECT_NEAR(minus_two_ll(r.listing), one_way_ml_deviance(&kDyestuff2[0][0], 6, 5), 1e-6) << what;
            const auto est = estimate_rows(r.listing);
            ASSERT_TRUE(est.count("s2u") && est.count("s2e") && est.count("mu")) << what << r.listing;
            // At 0, or close enough that the value there is the same: either way held there.
            EXPECT_NE(r.log.find(kHeldNote), std::string::npos) << what << r.log;
            EXPECT_TRUE(std::isnan(est.at("s2u").std_error)) << what << r.listing;
            EXPECT_NEAR(est.at("s2e").estimate, s2e, 1e-3 * se_s2e) << what;
            EXPECT_NEAR(est.at("s2e").std_error, se_s2e, 1e-4 * se_s2e) << what << r.listing;
            EXPECT_NEAR(est.at("mu").std_error, se_mu, 1e-4 * se_mu) << what << r.listing;
        }
}

}  // namespace

namespace {

// Balanced one-way data in units 1e-8 (Dyestuff's design, its between-group variance a
// 1e-12th of the residual) started at s2u = 0 with SINGVAR=1e-40: the optimum lies within
// a hundred-billionth of a standard error of 0. The closed form of balanced one-way ML:
// s2e = SSW / (a (n - 1)), tau = s2e + n s2u = SSB / a, and the observed information of
// (mu, s2u, s2e) at the optimum. The fits failed at their first iteration: next to 0 the
// modes stayed where the last evaluation had left them, so that the value and gradient
// at s2u = 0 and just above it were not the likelihood's.
struct OneWay {
    double neg2ll, mu, s2u, s2e, se_mu, se_s2u, se_s2e;
};

OneWay one_way_ml(const std::string &path) {
    const std::vector<CsvRow> rows = csv_rows(path);
    std::map<std::string, std::vector<long double>> groups;
    for (const CsvRow &r : rows) groups[r.at("g")].push_back(csv_number(r, "y"));
    const long double a = groups.size(), n = groups.begin()->second.size(), N = a * n;
    long double grand = 0.0L;
    for (const auto &[g, ys] : groups)
        for (long double y : ys) grand += y;
    grand /= N;
    long double ssw = 0.0L, ssb = 0.0L;
    for (const auto &[g, ys] : groups) {
        long double mean = 0.0L;
        for (long double y : ys) mean += y;
        mean /= n;
        for (long double y : ys) ssw += (y - mean) * (y - mean);
        ssb += n * (mean - grand) * (mean - grand);
    }
    const long double s2e = ssw / (a * (n - 1)), tau = ssb / a, s2u = (tau - s2e) / n;
    const long double log2pi = std::log(2.0L * 3.14159265358979323846264338327950288L);
    const long double neg2ll = N * log2pi + a * (n - 1) * std::log(s2e) + a * std::log(tau) + ssw / s2e + ssb / tau;
    // Information of (s2u, s2e); mu's is a n / tau and independent of them.
    const long double huu = 0.5L * a * n * n / (tau * tau), hue = 0.5L * a * n / (tau * tau),
                      hee = 0.5L * (a * (n - 1) / (s2e * s2e) + a / (tau * tau)), det = huu * hee - hue * hue;
    return {double(neg2ll), double(grand), double(s2u), double(s2e), double(std::sqrt(tau / (a * n))),
            double(std::sqrt(hee / det)), double(std::sqrt(huu / det))};
}

TEST(E2eVarianceAtZero, AZeroStartInSmallUnitsReachesTheClosedFormOptimum) {
    const char *data = "tests/e2e/fits/dyestuff_units_1e-8.csv";
    const OneWay want = one_way_ml(data);
    ASSERT_LT(want.s2u, 1e-6 * want.se_s2u);
    char parms[160];
    std::snprintf(parms, sizeof parms, "  parms mu=%.17g s2u=0 s2e=%.17g;\n", want.mu, want.s2e);
    for (const char *technique : {"trureg", "dbldog", "congra", "quanew", "newrap"})
        for (const char *path : {"", " znlp"}) {
            const std::string what = std::string(technique) + path;
            const std::string text = std::string("proc vantrel data='") + data + "' singvar=1e-40 technique=" + technique +
                                     path + ";\n" + parms +
                                     "  model y ~ normal(mu + u, s2e);\n  random u ~ normal(0, s2u) subject=g;\nrun;\n";
            const QalRun r = run_qal(text, "zero_start_units_1e-8.qal");
            EXPECT_EQ(r.status, 0) << what << r.log;
            EXPECT_NEAR(minus_two_ll(r.listing), want.neg2ll, 1e-7 * std::fabs(want.neg2ll)) << what;
            const auto rows = estimate_rows(r.listing);
            ASSERT_TRUE(rows.count("mu") && rows.count("s2u") && rows.count("s2e")) << what << r.listing;
            EXPECT_NEAR(rows.at("mu").estimate, want.mu, 1e-3 * want.se_mu) << what;
            EXPECT_NEAR(rows.at("s2u").estimate, want.s2u, 1e-3 * want.se_s2u) << what;
            EXPECT_NEAR(rows.at("s2e").estimate, want.s2e, 1e-3 * want.se_s2e) << what;
            EXPECT_NEAR(rows.at("mu").std_error, want.se_mu, 1e-4 * want.se_mu) << what;
            EXPECT_NEAR(rows.at("s2u").std_error, want.se_s2u, 1e-4 * want.se_s2u) << what;
            EXPECT_NEAR(rows.at("s2e").std_error, want.se_s2e, 1e-4 * want.se_s2e) << what;
        }
}

}  // namespace
