// METHOD=FIRO and METHOD=HARDY end to end through qal: a growth model whose random
// asymptote enters the mean linearly (the first-order likelihood is then the exact one)
// against its closed-form maximum likelihood, and random-intercept models integrated by
// HARDY against the closed form (normal) and a long-double trapezoid reference (logistic).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include "tests/e2e/fits/fit_reference.h"

namespace {

struct QalRun {
    int status = -1;
    std::string listing;
};

QalRun run_qal(const std::string &program) {
    std::string path = std::string(E2E_WORK_DIR) + "/e2e_firo_hardy.qal";
    std::ofstream(path) << program;
    QalRun r;
    FILE *p = popen((std::string(QAL_PATH) + " " + path + " 2>/dev/null").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.listing.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Estimates of the ParameterEstimates table by parameter name.
std::map<std::string, double> estimates(const std::string &listing) {
    std::map<std::string, double> out;
    size_t at = listing.find("Parameter Estimates");
    if (at == std::string::npos) return out;
    std::istringstream in(listing.substr(at));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string name, value;
        if (!(ls >> name >> value)) {
            if (!out.empty()) break;
            continue;
        }
        char *end = nullptr;
        double v = std::strtod(value.c_str(), &end);
        if (end && *end == 0)
            out[name] = v;
        else if (!out.empty())
            break;
    }
    return out;
}

double minus_two_ll(const std::string &listing) {
    size_t at = listing.find("-2 Log Likelihood");
    return at == std::string::npos ? NAN : std::strtod(listing.c_str() + at + 17, nullptr);
}

void expect_close(const std::map<std::string, double> &got, const std::vector<const char *> &names,
                  const std::vector<long double> &want, double rel) {
    for (size_t i = 0; i < names.size(); i++) {
        auto g = got.find(names[i]);
        ASSERT_NE(g, got.end()) << names[i];
        EXPECT_NEAR(g->second, double(want[i]), rel * std::fabs(double(want[i]))) << names[i];
    }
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
                              " technique=nrridg;\n"
                              "  parms b1=190 b2=700 b3=350 s2u=1000 s2e=60;\n"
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
        expect_close(got, names, ref, 1e-4);
        EXPECT_NEAR(minus_two_ll(r.listing), double(2 * ref_neg_log_likelihood(kRefGrowth, d, ref.data())), 1e-6)
            << method;
    }
}

TEST(E2eHardy, NormalRandomInterceptMatchesTheClosedForm) {
    std::mt19937_64 rng(2024);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<RefObs> d;
    const std::string csv_path = std::string(E2E_WORK_DIR) + "/e2e_hardy_oneway.csv";
    std::ofstream csv(csv_path);
    csv << "subject,y\n";
    for (int s = 1; s <= 30; ++s) {
        double u = 1.2 * z(rng);
        for (int j = 0; j < 5; ++j) {
            double y = 4.0 + u + 0.9 * z(rng);
            d.push_back({s, 0.0L, static_cast<long double>(y)});
            csv << s << "," << y << "\n";
        }
    }
    csv.close();
    // The csv holds the values as printed: read them back for the reference.
    d = ref_read_csv(csv_path, 0, -1, 1);
    QalRun r = run_qal("proc vantrel data='" + csv_path + "' method=hardy qtol=1e-8 technique=nrridg;\n"
                       "  parms mu=3 s2u=1 s2e=1;\n  model y ~ normal(mu + u, s2e);\n"
                       "  random u ~ normal(0, s2u) subject=subject;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.listing;
    auto closed = ref_one_way_ml(d);
    expect_close(estimates(r.listing), {"mu", "s2u", "s2e"}, closed, 1e-4);
}

TEST(E2eHardy, LogisticExampleMatchesTheReferenceIntegration) {
    std::ifstream in("examples/clinics.qal");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string program = ss.str();
    program.insert(program.find("technique="), "method=hardy ");
    QalRun r = run_qal(program);
    ASSERT_EQ(r.status, 0) << r.listing;
    auto got = estimates(r.listing);
    std::vector<const char *> names = {"b0", "b1", "s2u"};
    auto ref = ref_fit(kRefLogistic, ref_read_csv("examples/clinics.csv", 0, 1, 2), start_from(got, names, {0, 0, 1}));
    expect_close(got, names, ref, 1e-4);
}

}  // namespace
