// Whole fits with random effects on worker threads against the main thread's: the
// examples (one level and nested levels) and every integration a worker runs (adaptive
// and non-adaptive Gauss-Hermite, importance sampling, a discrete level, the empirical
// covariance's outer products). Too long for the ThreadSanitizer run, which has its own
// quick threaded fits.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

namespace {

std::string logistic_data(const std::string &name, int n) {
    std::mt19937_64 rng(4242);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<CsvLine> rows;
    for (int i = 0; i < n; i++) {
        double x = z(rng), p = 1.0 / (1.0 + std::exp(-(-0.4 + 1.1 * x + 0.6 * ((i % 7) - 3) / 3.0)));
        rows.push_back({x, u(rng) < p ? 1 : 0, i % 7});
    }
    return write_csv(name, {"x", "y", "g"}, rows);
}

std::string with_option(std::string program, const std::string &option) {
    const std::string head = "proc vantrel ";
    program.insert(program.find(head) + head.size(), option + " ");
    return program;
}

// Everything after the dimensions: the iterations, the fit and the estimates (the
// dimensions name the thread count).
std::string from_iterations(const std::string &listing) {
    size_t a = listing.find("Iteration History");
    return a == std::string::npos ? std::string() : listing.substr(a);
}

// Subjects with random effects are integrated by the workers with the main thread's
// routines: one worker prints the main thread's listing to the last digit, more workers
// the same estimates and standard errors to rounding, and no warning is given.
TEST(E2eThreadFits, RandomEffectModelsOnWorkersGiveTheMainThreadsFit) {
    const std::string binary = logistic_data("thr_re.csv", 300);
    const std::string re_head = "proc vantrel data='" + binary + "' ";
    const std::string re_body = ";\n  parms b0=0 b1=0 s2=1;\n  eta = b0 + b1*x + u;\n  p = 1/(1+exp(-eta));\n"
                                "  model y ~ binary(p);\n  random u ~ normal(0, s2) subject=g;\nrun;\n";
    // se_rel: a gradient differenced from objective values changes with the order of
    // the sums in its last bits times 1/h, and the Hessian differenced from it more: the
    // standard errors then agree to the differences' accuracy only.
    struct Case {
        const char *name;
        std::string program;
        double se_rel = 1e-5;
    };
    const Case cases[] = {
        {"orange", read_file("examples/orange.qal")},
        {"clinics", read_file("examples/clinics.qal")},
        {"seizures", read_file("examples/seizures.qal")},
        {"non-adaptive", re_head + "noad qpoints=5" + re_body, 1e-2},
        {"importance sampling", re_head + "method=isamp qpoints=50 seed=7" + re_body},
        {"empirical covariance", re_head + "empirical" + re_body},
        {"discrete", re_head + "technique=nrridg;\n  parms b0=0 b1=1 d=1 p=0.4;\n  bounds 0 < p < 1;\n"
                     "  eta = b0 + b1*x + u;\n  p1 = 1/(1+exp(-eta));\n  model y ~ binary(p1);\n"
                     "  random u ~ discrete([d, p]) subject=g;\nrun;\n"},
        {"nested", read_file("examples/schools.qal")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QalRun base = run_qal(c.program, "thr_re_base.qal");
        ASSERT_EQ(base.status, 0) << base.log;
        auto want = estimate_rows(base.listing);
        ASSERT_FALSE(want.empty()) << base.listing;
        QalRun one = run_qal(with_option(c.program, "nthreads=1"), "thr_re_1.qal");
        ASSERT_EQ(one.status, 0) << one.log;
        EXPECT_EQ(from_iterations(one.listing), from_iterations(base.listing));
        for (int T : {2, 8}) {
            SCOPED_TRACE(T);
            QalRun r = run_qal(with_option(c.program, "nthreads=" + std::to_string(T)), "thr_re_n.qal");
            ASSERT_EQ(r.status, 0) << r.log;
            auto got = estimate_rows(r.listing);
            ASSERT_EQ(got.size(), want.size());
            for (auto &[name, row] : want) {
                expect_rel(got[name].estimate, row.estimate, 1e-6, name);
                expect_rel(got[name].std_error, row.std_error, c.se_rel, name + " standard error");
            }
            expect_rel(minus_two_ll(r.listing), minus_two_ll(base.listing), 1e-9, "-2 log likelihood");
        }
    }
}

}  // namespace
