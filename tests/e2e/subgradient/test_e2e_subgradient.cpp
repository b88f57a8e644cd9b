// SUBGRADIENT= through qal: the data set's rows (one per subject at its last usable
// observation, or one per observation without RANDOM) and their gradient columns
// against per-subject and per-observation gradients written out in closed form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

namespace {

using LD = long double;

TEST(E2eSubgradient, RandomInterceptRowsPerSubjectMatchClosedFormGradients) {
    // 12 subjects named by text, 5 observations each; subject S03's observations are
    // split (two of them come after S04's), and the last observation of S05 has no
    // response, so its row sits at its fourth observation.
    std::mt19937_64 rng(2718);
    std::normal_distribution<double> z(0.0, 1.0);
    struct Obs {
        std::string subject;
        double y;
        bool has_y;
    };
    std::vector<Obs> data;
    std::vector<std::string> names;
    for (int s = 1; s <= 12; s++) {
        char name[8];
        std::snprintf(name, sizeof name, "S%02d", s);
        names.push_back(name);
        double u = 1.2 * z(rng);
        for (int j = 0; j < 5; j++) data.push_back({name, 4.0 + u + 0.7 * z(rng), !(s == 5 && j == 4)});
    }
    // Move S03's last two observations behind S04's.
    std::rotate(data.begin() + 13, data.begin() + 15, data.begin() + 20);
    std::vector<CsvLine> rows;
    for (const Obs &o : data) rows.push_back({o.subject, o.has_y ? o.y : NAN});
    const std::string csv = write_csv("sg_intercept.csv", {"subj", "y"}, rows), out_path = work_path("sg_intercept_out.csv");
    std::remove(out_path.c_str());
    QalRun r = run_qal("proc vantrel data='" + csv + "' qpoints=1 subgradient='" + out_path + "';\n  parms mu=3 s2u=1 s2e=1;\n  m = mu + u;\n"
                       "  model y ~ normal(m, s2e);\n  random u ~ normal(0, s2u) subject=subj;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.listing << r.log;
    auto est = estimates(r.listing);
    ASSERT_EQ(est.size(), 3u) << r.listing;
    const LD mu = est["mu"], s2u = est["s2u"], s2e = est["s2e"];

    // Rows are due at each subject's last usable observation, in data order.
    std::vector<std::string> due;
    for (size_t i = 0; i < data.size(); i++) {
        if (!data[i].has_y) continue;
        bool later = false;
        for (size_t j = i + 1; j < data.size(); j++) later = later || (data[j].subject == data[i].subject && data[j].has_y);
        if (!later) due.push_back(data[i].subject);
    }
    CsvData out = read_csv(out_path);
    const int cs = out.col("subj"), c0 = out.col("mu"), c1 = out.col("s2u"), c2 = out.col("s2e");
    ASSERT_TRUE(cs >= 0 && c0 >= 0 && c1 >= 0 && c2 >= 0) << "columns of the data set";
    ASSERT_EQ(out.rows.size(), due.size());
    LD sum[3] = {};
    for (size_t k = 0; k < due.size(); k++) {
        const std::vector<std::string> &row = out.rows[k];
        EXPECT_EQ(row[size_t(cs)], due[k]);
        // The subject's negative log-likelihood with m observations, residual sum s and
        // within sum of squares W, lambda = s2e + m s2u:
        //   (m log 2pi + (m - 1) log s2e + log lambda + W / s2e + s^2 / (m lambda)) / 2.
        LD m = 0, s = 0, ss = 0;
        for (const Obs &o : data)
            if (o.subject == due[k] && o.has_y) {
                m += 1;
                s += o.y - mu;
                ss += (o.y - mu) * (o.y - mu);
            }
        const LD W = ss - s * s / m, lam = s2e + m * s2u, l2 = lam * lam;
        const LD g[3] = {-s / lam, 0.5L * (m / lam - s * s / l2),
                         0.5L * ((m - 1) / s2e + 1 / lam - W / (s2e * s2e) - s * s / (m * l2))};
        const int cols[3] = {c0, c1, c2};
        for (int i = 0; i < 3; i++) {
            ASSERT_FALSE(csv_missing(row[size_t(cols[i])])) << due[k] << " " << i;
            const double got = std::stod(row[size_t(cols[i])]);
            // The reference is taken at the printed estimates.
            EXPECT_NEAR(got, double(g[i]), 2e-5 * std::max(1.0, std::fabs(double(g[i])))) << due[k] << " " << i;
            sum[i] += got;
        }
    }
    // The records sum to the objective's gradient, which vanishes at the solution.
    for (int i = 0; i < 3; i++) EXPECT_NEAR(double(sum[i]), 0.0, 1e-3) << i;
}

TEST(E2eSubgradient, WithoutRandomEffectsOneRowPerObservationAndByGroup) {
    // Two BY groups of a normal regression; the third observation of the first group has
    // no response and gets a row of missing gradients.
    std::mt19937_64 rng(99);
    std::normal_distribution<double> z(0.0, 1.0);
    struct Obs {
        int g;
        double x, y;
        bool has_y;
    };
    std::vector<Obs> data;
    for (int g = 1; g <= 2; g++)
        for (int j = 0; j < 8; j++) {
            double x = 0.5 * j;
            data.push_back({g, x, 1.0 + g * 0.5 * x + 0.3 * z(rng), !(g == 1 && j == 2)});
        }
    std::vector<CsvLine> rows;
    for (const Obs &o : data) rows.push_back({o.g, o.x, o.has_y ? o.y : NAN});
    const std::string csv = write_csv("sg_plain.csv", {"g", "x", "y"}, rows), out_path = work_path("sg_plain_out.csv");
    std::remove(out_path.c_str());
    QalRun r = run_qal("proc vantrel data='" + csv + "' subgradient='" + out_path + "';\n  by g;\n  parms b0=0 b1=0 s2=1;\n"
                       "  model y ~ normal(b0 + b1 * x, s2);\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.listing << r.log;
    // The estimates of each group, in order of the listing.
    std::vector<std::map<std::string, double>> est;
    for (size_t at = r.listing.find("Parameter Estimates"); at != std::string::npos;
         at = r.listing.find("Parameter Estimates", at + 1))
        est.push_back(estimates(r.listing.substr(at)));
    ASSERT_EQ(est.size(), 2u) << r.listing;
    CsvData out = read_csv(out_path);
    const int cg = out.col("g"), co = out.col("Observation"), c0 = out.col("b0"), c1 = out.col("b1"), c2 = out.col("s2");
    ASSERT_TRUE(cg >= 0 && co >= 0 && c0 >= 0 && c1 >= 0 && c2 >= 0) << "columns of the data set";
    ASSERT_EQ(out.rows.size(), data.size());
    for (size_t k = 0; k < data.size(); k++) {
        const Obs &o = data[k];
        const std::vector<std::string> &row = out.rows[k];
        SCOPED_TRACE(testing::Message() << "row " << k);
        EXPECT_EQ(std::stoi(row[size_t(cg)]), o.g);
        EXPECT_EQ(std::stoi(row[size_t(co)]), int(k % 8) + 1);
        if (!o.has_y) {
            for (int c : {c0, c1, c2}) EXPECT_TRUE(row[size_t(c)].empty() || row[size_t(c)] == ".") << row[size_t(c)];
            continue;
        }
        const auto &e = est[size_t(o.g - 1)];
        const LD b0 = e.at("b0"), b1 = e.at("b1"), s2 = e.at("s2");
        const LD res = o.y - b0 - b1 * o.x;
        // The observation's negative log-likelihood (log 2pi + log s2 + res^2 / s2) / 2.
        const LD g[3] = {-res / s2, -res * o.x / s2, 0.5L / s2 - 0.5L * res * res / (s2 * s2)};
        const int cols[3] = {c0, c1, c2};
        for (int i = 0; i < 3; i++) {
            ASSERT_FALSE(csv_missing(row[size_t(cols[i])]));
            EXPECT_NEAR(std::stod(row[size_t(cols[i])]), double(g[i]), 2e-5 * std::max(1.0, std::fabs(double(g[i])))) << i;
        }
    }
}

}  // namespace
