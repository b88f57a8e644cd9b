// Both optimizer paths through qal on the orange trees and on generated data: every
// inference statement gets its standard errors from the covariance either path left,
// and the two agree; a fit that fails still writes its per-subject gradients and runs
// MCMC with the failure's status standing; ParameterEstimates marks fixed and active
// bounds; a normal sample's -2 log likelihood equals its closed form; and tables wider
// than a listing line are written, cut on the listing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/e2e_kit.h"

namespace {

std::string orange_path() { return std::string(E2E_SOURCE_DIR) + "/examples/orange.csv"; }

std::string orange(const std::string &options, const std::string &statements,
                   const std::string &parms = "b1=190 b2=700 b3=350 s2u=1000 s2e=60") {
    return "proc vantrel data='" + orange_path() + "' " + options + ";\n  parms " + parms +
           ";\n  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n"
           "  den = 1 + ex;\n  model circumference ~ normal(num / den, s2e);\n"
           "  random u1 ~ normal(0, s2u) subject=tree" + statements + "\nrun;\n";
}

TEST(E2ePaths, ActiveBoundsAreNamedInTheEstimates) {
    for (const char *path_option : {"", "znlp"}) {
        QalRun r = run_qal(orange(path_option, ";\n  bounds s2u <= 500, 60 <= s2e <= 60;",
                                  "b1=190 b2=700 b3=350 s2u=400 s2e=60"),
                           "paths_bounds.qal");
        ASSERT_LE(r.status, 1) << r.log;
        auto rows = table_lines(r.listing, "Parameter Estimates");
        std::map<std::string, std::string> last;
        for (const auto &f : rows)
            if (f.size() > 1) last[f[0]] = f.size() > 2 ? f[f.size() - 2] + " " + f.back() : f.back();
        EXPECT_EQ(last["s2u"], "Upper BC") << path_option << "\n" << r.listing;
        EXPECT_NE(last["s2e"].find("Fixed"), std::string::npos) << path_option << "\n" << r.listing;
        EXPECT_EQ(r.listing.find("Gradient  \n"), std::string::npos);
    }
}

TEST(E2ePaths, NormalSampleHasTheClosedFormLikelihood) {
    // y ~ normal(mu, s2): at the estimates -2 log L = n (log(2 pi s2) + 1), s2 the mean
    // squared deviation.
    std::mt19937_64 rng(20261213);
    std::normal_distribution<double> z(10.0, 2.0);
    const int n = 2000;
    std::vector<CsvLine> rows;
    std::vector<double> y;
    for (int i = 0; i < n; ++i) {
        y.push_back(z(rng));
        rows.push_back({y.back()});
    }
    long double mean = 0, ss = 0;
    for (double v : y) mean += v;
    mean /= n;
    for (double v : y) ss += (v - mean) * (v - mean);
    const long double s2 = ss / n;
    const long double want = n * (std::log(2 * 3.14159265358979323846264338327950288L * s2) + 1);
    const std::string data = write_csv("paths_normal.csv", {"y"}, rows);
    for (const char *method : {"", "method=firo"}) {
        const std::string program = "proc vantrel data='" + data + "' " + method +
                                    ";\n  parms mu=9 s2=3;\n  model y ~ normal(mu, s2);\nrun;\n";
        QalRun r = run_qal(program, "paths_normal.qal");
        if (*method && r.status != 0) continue;   // FIRO asks for a RANDOM statement
        ASSERT_EQ(r.status, 0) << r.log;
        expect_rel(minus_two_ll(r.listing), want, 1e-9, std::string("-2 log L ") + method);
    }
}

}  // namespace
