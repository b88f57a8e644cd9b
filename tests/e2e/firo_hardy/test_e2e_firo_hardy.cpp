// METHOD=FIRO and METHOD=HARDY end to end through qal: a growth model whose random
// asymptote enters the mean linearly (the first-order likelihood is then the exact one)
// against its closed-form maximum likelihood, and random-intercept models integrated by
// HARDY against the closed form (normal) and a long-double trapezoid reference (logistic).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>

#include "tests/support/e2e_kit.h"
#include "tests/support/fit_reference.h"

namespace {

// The reference values by parameter name.
std::map<std::string, long double> by_name(const std::vector<const char *> &names, const std::vector<long double> &values) {
    std::map<std::string, long double> out;
    for (size_t i = 0; i < names.size(); i++) out[names[i]] = values[i];
    return out;
}

std::vector<long double> start_from(const std::map<std::string, double> &got, const std::vector<const char *> &names,
                                    std::vector<long double> start) {
    for (size_t i = 0; i < names.size(); i++)
        if (got.count(names[i])) start[i] = got.at(names[i]);
    return start;
}

TEST(E2eFiro, GrowthModelMatchesTheExactLikelihood) {
    // Linearised at the means or (LB) at each subject's mode: exact either way.
    for (const char *method : {"method=firo", "method=firo lb"}) {
        std::string program = std::string("proc vantrel data='examples/orange.csv' ") + method +
                              " technique=nrridg gconv=1e-14 absgconv=1e-9;\n"
                              "  parms b1=190 b2=700 b3=350 s2u=400 s2e=60;\n"
                              "  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
                              "  model circumference ~ normal(num / den, s2e);\n"
                              "  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n";
        QalRun r = run_qal(program);
        ASSERT_EQ(r.status, 0) << r.listing;
        for (const char *t : {"Specifications", "Dimensions", "Parameters", "Convergence Status", "Fit Statistics",
                              "Parameter Estimates"})
            EXPECT_NE(r.listing.find(t), std::string::npos) << t;
        auto got = estimates(r.listing);
        std::vector<const char *> names = {"b1", "b2", "b3", "s2u", "s2e"};
        auto d = ref_read_csv("examples/orange.csv", 0, 1, 2);
        auto ref = ref_fit(kRefGrowth, d, start_from(got, names, {190, 700, 350, 1000, 60}));
        expect_close(got, by_name(names, ref), 1e-4);
        EXPECT_NEAR(minus_two_ll(r.listing), double(2 * ref_neg_log_likelihood(kRefGrowth, d, ref.data())), 1e-6)
            << method;
    }
}

TEST(E2eHardy, NormalRandomInterceptMatchesTheClosedForm) {
    std::mt19937_64 rng(2024);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<CsvLine> rows;
    for (int s = 1; s <= 30; ++s) {
        double u = 1.2 * z(rng);
        for (int j = 0; j < 5; ++j) rows.push_back({s, 4.0 + u + 0.9 * z(rng)});
    }
    const std::string csv_path = write_csv("e2e_hardy_oneway.csv", {"subject", "y"}, rows);
    // The reference reads the values as the procedure does.
    std::vector<RefObs> d = ref_read_csv(csv_path, 0, -1, 1);
    QalRun r = run_qal("proc vantrel data='" + csv_path + "' method=hardy qtol=1e-8 technique=nrridg;\n"
                       "  parms mu=3 s2u=1 s2e=1;\n  model y ~ normal(mu + u, s2e);\n"
                       "  random u ~ normal(0, s2u) subject=subject;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.listing;
    auto closed = ref_one_way_ml(d);
    expect_close(estimates(r.listing), by_name({"mu", "s2u", "s2e"}, closed), 1e-4);
}

TEST(E2eHardy, LogisticExampleMatchesTheReferenceIntegration) {
    std::string program = read_file("examples/clinics.qal");
    program.insert(program.find("technique="), "method=hardy ");
    QalRun r = run_qal(program);
    ASSERT_EQ(r.status, 0) << r.listing;
    auto got = estimates(r.listing);
    std::vector<const char *> names = {"b0", "b1", "s2u"};
    auto ref = ref_fit(kRefLogistic, ref_read_csv("examples/clinics.csv", 0, 1, 2), start_from(got, names, {0, 0, 1}));
    expect_close(got, by_name(names, ref), 1e-4);
}

// Starting values far out made HARDY run for minutes. With b3 at 1e30 or the largest double
// the growth curve is flat, the fit drives the variance of the random asymptote towards
// zero, and each subject's density narrows far below the grid's step of 1: the fit ends at
// the likelihood of one mean for all observations, whose maximum has a closed form. From a
// residual variance of 1e12 the fit reaches the optimum it reaches from the example's
// starts; at 1e100 the likelihood is below what a double holds at every node, and the
// starting point is skipped with the subject named.
TEST(E2eHardy, FitsFromFarStartingValuesEnd) {
    const std::string example = read_file("examples/orange.qal");
    const CsvData data = read_csv("examples/orange.csv");
    const std::vector<double> y = data.numbers("circumference");
    ASSERT_EQ(y.size(), 35u);
    long double mean = 0, ss = 0;
    for (double v : y) mean += v;
    mean /= y.size();
    for (double v : y) ss += (v - mean) * (v - mean);
    const long double s2 = ss / y.size(), m2ll = y.size() * (std::log(2 * M_PIl * s2) + 1);
    struct Case {
        const char *start, *far;
        int status;
        bool flat;                // the fit ends at the closed form
        const char *log_text;     // for a start that is skipped
    } cases[] = {
        {"b3=350", "b3=1e30", 1, true, nullptr},
        {"b3=350", "b3=1.7976931348623157e308", 1, true, nullptr},
        {"s2e=60", "s2e=1e12", 0, false, nullptr},
        {"s2e=60", "s2e=1e100", 2, false,
         "Point 1 of the starting values is skipped: the likelihood of tree=1 is too small for a double at every "
         "node of the HARDY integration"},
    };
    std::string at_example = example;
    at_example.insert(at_example.find(";"), " method=hardy");
    const double hardy_optimum = minus_two_ll(run_qal(at_example, "hardy_example.qal", 300).listing);
    {
        // The asymptote's effect enters the mean linearly: the marginal likelihood is normal,
        // and HARDY's optimum is its closed form's to the listing's digits (the sweeps cut
        // at QTOL/3 left it 7.5e-6 above).
        auto d = ref_read_csv("examples/orange.csv", 0, 1, 2);
        auto ref = ref_fit(kRefGrowth, d, {192, 728, 348, 1000, 61.5});
        const double exact = double(2 * ref_neg_log_likelihood(kRefGrowth, d, ref.data()));
        EXPECT_NEAR(hardy_optimum, exact, 1e-10 * exact);
    }
    for (const Case &c : cases) {
        std::string program = example;
        program.replace(program.find(c.start), std::string(c.start).size(), c.far);
        program.insert(program.find(";"), " method=hardy");
        QalRun r = run_qal(program, "hardy_far.qal", 300);
        ASSERT_EQ(r.status, c.status) << c.far << r.log;
        if (c.log_text) {
            EXPECT_NE(r.log.find(c.log_text), std::string::npos) << c.far << r.log;
            continue;
        }
        const auto got = estimates(r.listing);
        ASSERT_TRUE(got.count("b1")) << c.far << r.listing;
        if (!c.flat) {
            if (c.status == 0) {
                EXPECT_NEAR(minus_two_ll(r.listing), hardy_optimum, 1e-7 * hardy_optimum) << c.far;
            }
            continue;
        }
        EXPECT_NEAR(minus_two_ll(r.listing), double(m2ll), 1e-8 * double(m2ll)) << c.far << r.listing;
        EXPECT_NEAR(got.at("b1"), double(2 * mean), 1e-6 * double(2 * mean)) << c.far << r.listing;
    }
}

// Poisson counts with a random intercept (150 subjects of 5, an offset lt, subject variance
// 0.5). Subjects' integrals stopped where two coarse halvings agreed by chance, and the
// objective jumped where the parameters moved one to the next halving: NRRIDG's difference
// Hessian read those jumps, and the fit ended at status 0 0.101 above the optimum in
// -2 log L with SE(s2u) 23% small. Reference: the exact marginal likelihood by R's integrate
// (rel.tol 1e-13 about each subject's mode), maximised by nlminb, SEs from optimHess.
TEST(E2eHardy, PoissonFitReachesTheExactOptimum) {
    QalRun r = run_qal("proc vantrel data='" E2E_SOURCE_DIR "/tests/e2e/firo_hardy/pois_v05.csv' method=hardy "
                       "technique=nrridg;\n  parms b0=0.47 b1=0.69 s2u=0.58;\n  bounds s2u >= 0;\n"
                       "  model y ~ poisson(exp(lt + b0 + b1*x + u));\n  random u ~ normal(0, s2u) subject=id;\nrun;\n",
                       "hardy_poisson.qal");
    ASSERT_EQ(r.status, 0) << r.log;
    expect_rel(minus_two_ll(r.listing), 3564.3752081748L, 1e-10, "-2 log L");
    const auto rows = estimate_rows(r.listing);
    const struct {
        const char *name;
        long double estimate, std_error;
    } want[] = {{"b0", 0.4700939052L, 0.072454394L}, {"b1", 0.6904886975L, 0.057851407L}, {"s2u", 0.5767206288L, 0.0741905L}};
    for (const auto &w : want) {
        ASSERT_TRUE(rows.count(w.name)) << w.name;
        expect_rel(rows.at(w.name).estimate, w.estimate, 1e-6, w.name);
        expect_rel(rows.at(w.name).std_error, w.std_error, 1e-4, std::string("SE ") + w.name);
    }
}

}  // namespace
