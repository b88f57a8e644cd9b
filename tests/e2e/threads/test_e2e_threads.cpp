// NTHREADS$= through qal on a logistic regression without random effects: one worker
// prints exactly the listing of the main thread's fit, more workers (also more workers
// than observations) the same estimates to rounding; a program that stops in a worker ends
// the run with its message and status; with random effects or gradient records the run
// goes on unthreaded.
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
        double x = z(rng), p = 1.0 / (1.0 + std::exp(-(-0.4 + 1.1 * x)));
        rows.push_back({x, u(rng) < p ? 1 : 0, i % 7});
    }
    return write_csv(name, {"x", "y", "g"}, rows);
}

std::string program(const std::string &csv, const std::string &options, const std::string &extra = "") {
    return "proc vantrel data='" + csv + "' " + options + ";\n  parms b0=0 b1=0;\n" + extra +
           "  eta = b0 + b1*x;\n  p = 1/(1+exp(-eta));\n  model y ~ binary(p);\nrun;\n";
}

std::string estimates_table(const std::string &listing) {
    size_t a = listing.find("Parameter Estimates");
    return a == std::string::npos ? std::string() : listing.substr(a);
}

TEST(E2eThreads, WorkersGiveTheEstimatesOfOneThread) {
    const std::string csv = logistic_data("thr_logistic.csv", 400);
    QalRun base = run_qal(program(csv, ""), "thr_base.qal");
    ASSERT_EQ(base.status, 0) << base.log;
    auto est0 = estimates(base.listing);
    ASSERT_EQ(est0.size(), 2u) << base.listing;
    double m2ll0 = minus_two_ll(base.listing);

    // One worker sums in the main thread's order: the same table to the last digit.
    QalRun one = run_qal(program(csv, "nthreads=1"), "thr_1.qal");
    ASSERT_EQ(one.status, 0) << one.log;
    EXPECT_EQ(estimates_table(one.listing), estimates_table(base.listing));
    EXPECT_NE(one.listing.find("Number of Threads"), std::string::npos);

    for (int T : {2, 3, 8}) {
        SCOPED_TRACE(T);
        QalRun r = run_qal(program(csv, "nthreads=" + std::to_string(T)), "thr_n.qal");
        ASSERT_EQ(r.status, 0) << r.log;
        auto est = estimates(r.listing);
        for (auto &[name, v] : est0) EXPECT_NEAR(est[name], v, 1e-7 * (std::fabs(v) + 1)) << name;
        EXPECT_NEAR(minus_two_ll(r.listing), m2ll0, 1e-8 * m2ll0);
        // Repeated runs print the same listing: the sums are gathered in worker order.
        QalRun again = run_qal(program(csv, "nthreads=" + std::to_string(T)), "thr_n.qal");
        EXPECT_EQ(again.listing, r.listing);
    }
}

TEST(E2eThreads, MoreWorkersThanObservationsAndTheProcessorCount) {
    const std::string csv = logistic_data("thr_small.csv", 5);
    QalRun base = run_qal(program(csv, "maxiter=3"), "thr_small_base.qal");
    QalRun many = run_qal(program(csv, "maxiter=3 nthreads=8"), "thr_small_8.qal");
    EXPECT_EQ(many.status, base.status) << many.log;
    // Seven workers sum nothing and the last sums all five in order: the same iterations.
    size_t a = base.listing.find("Iteration History"), b = many.listing.find("Iteration History");
    ASSERT_NE(a, std::string::npos) << base.listing;
    EXPECT_EQ(many.listing.substr(b), base.listing.substr(a));

    QalRun cpus = run_qal(program(csv, "maxiter=3 nthreads=-1"), "thr_cpu.qal");
    EXPECT_NE(cpus.log.find("worker threads, one per processor"), std::string::npos) << cpus.log;
}

TEST(E2eThreads, ProgramStoppingInAWorkerEndsTheRun) {
    const std::string csv = logistic_data("thr_stop.csv", 60);
    QalRun stop = run_qal(program(csv, "nthreads=3", "  if g = 5 and b1 > 0.5 then abort;\n"), "thr_stop.qal");
    EXPECT_EQ(stop.status, 2) << stop.log;
    EXPECT_NE(stop.log.find("worker thread could not evaluate"), std::string::npos) << stop.log;
    EXPECT_NE(stop.log.find("status 1012"), std::string::npos) << stop.log;
}

// Gradient records are written on the main thread: the data set is the one a run without
// the option writes, and the run says that it went on without workers.
TEST(E2eThreads, SubgradientDataSetIsTheOneThreadOne) {
    const std::string csv = logistic_data("thr_sg.csv", 50);
    const std::string a = work_path("thr_sg_a.csv"), b = work_path("thr_sg_b.csv");
    QalRun plain = run_qal(program(csv, "subgradient='" + a + "'"), "thr_sg_a.qal");
    QalRun threaded = run_qal(program(csv, "nthreads=2 subgradient='" + b + "'"), "thr_sg_b.qal");
    ASSERT_EQ(plain.status, 0) << plain.log;
    EXPECT_EQ(threaded.status, 1) << threaded.log;
    EXPECT_NE(threaded.log.find("worker threads could not be prepared"), std::string::npos) << threaded.log;
    EXPECT_FALSE(read_file(a).empty());
    EXPECT_EQ(read_file(b), read_file(a));
}

TEST(E2eThreads, RandomEffectsRunOnTheMainThreadWithAWarning) {
    const std::string csv = logistic_data("thr_re.csv", 70);
    const std::string step = "proc vantrel data='" + csv + "' nthreads=2;\n  parms b0=0 b1=0 s2=1;\n"
                             "  eta = b0 + b1*x + u;\n  p = 1/(1+exp(-eta));\n  model y ~ binary(p);\n"
                             "  random u ~ normal(0, s2) subject=g;\nrun;\n";
    QalRun r = run_qal(step, "thr_re.qal");
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_NE(r.log.find("worker threads could not be prepared"), std::string::npos) << r.log;
}

}  // namespace
