// Requests that would take the machine's resources without bound: a thread count beyond
// any machine, a Gauss-Hermite rule beyond what double precision holds, a starting grid
// whose table outgrows memory. The first two are refused where the option is written; a
// thread count the machine or the data cannot use is cut with a note, and the fit is the
// one the smaller count gives.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "tests/e2e/bad_input/bad_program_kit.h"

namespace {

TEST(ResourceLimits, AbsurdCountsAreRefusedWhereWritten) {
    const std::string grid = orange("");
    const std::string start = "parms b1=190 b2=700 b3=350 s2u=400";
    run_cases({
        {"nthreads_1025", orange("nthreads=1025"), 3, "The value 1025 of NTHREADS= must be a whole number from -1 to 1024"},
        {"nthreads_1e9", orange("nthreads=1e9"), 3, "The value 1000000000 of NTHREADS= must be a whole number from -1 to 1024"},
        {"qpoints_729", orange("qpoints=729"), 3, "The value 729 of QPOINTS= must be a whole number from 1 to 728"},
        {"qpoints_1e6", orange("qpoints=1000000"), 3, "The value 1000000 of QPOINTS= must be a whole number from 1 to 728"},
        // Without BEST= the Parameters table keeps a row per point: 2e9 points of six
        // values need 96 GB, refused before the first evaluation.
        {"grid_memory",
         std::string(grid).replace(grid.find(start), start.size(),
                                   "parms b1=1 to 1000 b2=1 to 1000 b3=1 to 1000 s2u=1 to 2"),
         2, "The starting-value grid has 2000000000 points"},
    });
}

TEST(ResourceLimits, TheLargestRuleStillFits) {
    QalRun r = run_qal(orange("qpoints=728 noad"), "qpoints_728.qal");
    EXPECT_LE(r.status, 1) << r.log;
    EXPECT_EQ(r.log.find("must be a whole number"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("Gauss-Hermite weights are nonzero"), std::string::npos) << r.log;
}

// The choice of the points keeps to the same limit: a step past it tries the largest rule
// instead (here 411 and 728 agree, and 411 is kept), so no weight underflows on the way.
TEST(ResourceLimits, TheChoiceOfPointsBuildsNoLargerRule) {
    QalRun r = run_qal(orange("noad qmax=1000 qtol=2e-15 qfac=400"), "qpoints_choice.qal");
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("The choice of quadrature points tries 728 points rather than 811"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("Gauss-Hermite weights are nonzero"), std::string::npos) << r.log;
    const size_t at = r.listing.find("Quadrature Points");
    ASSERT_NE(at, std::string::npos) << r.listing;
    EXPECT_EQ(std::atoi(r.listing.c_str() + at + 17), 411) << r.listing;
}

// The limit is the rule's: FIRO and HARDY build none, nor does a model without RANDOM or
// with a DISCRETE level (its support is its own rule); they take any count and fit as
// without one (HARDY's grid is its own).
TEST(ResourceLimits, FitsWithoutARuleTakeAnyQpoints) {
    std::string fixed = orange("%s");
    for (const char *cut : {"  random u1 ~ normal(0, s2u) subject=tree;\n", " + u1", " s2u=400"})
        fixed.erase(fixed.find(cut), std::string(cut).size());
    std::string discrete = orange("%s");
    discrete.replace(discrete.find("normal(0, s2u)"), 14, "discrete([d, 0.5])").replace(discrete.find("s2u=400"), 7, "d=30");
    const struct {
        const char *name;
        std::string program;   // %s stands for the options
    } cases[] = {
        {"firo", orange("method=firo %s")}, {"hardy", orange("method=hardy %s")},
        {"no_random", fixed}, {"discrete", discrete},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto with = [&](const std::string &options) {
            std::string p = c.program;
            return p.replace(p.find("%s"), 2, options);
        };
        QalRun plain = run_qal(with(""), std::string(c.name) + "_plain.qal");
        QalRun many = run_qal(with("qpoints=1000"), std::string(c.name) + "_1000.qal");
        EXPECT_LE(many.status, 1) << many.log;
        EXPECT_EQ(many.log.find("must be a whole number"), std::string::npos) << many.log;
        const double a = minus_two_ll(plain.listing), b = minus_two_ll(many.listing);
        EXPECT_TRUE(std::isfinite(a)) << plain.listing;
        EXPECT_EQ(a, b) << many.listing;
    }
}

// Runs `program` with the host's processor count set; the listing and log.
QalRun run_with_cpus(const std::string &program, const std::string &name, int cpus) {
    QalRun r;
    std::string listing, log;
    pid_t pid = start_qal(program, name, &listing, &log, {"host.cpucount=" + std::to_string(cpus)});
    const int st = wait_child(pid, 300);
    r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.listing = read_file(listing);
    r.log = read_file(log);
    return r;
}

TEST(ResourceLimits, ThreadsBeyondProcessorsOrSubjectsAreCut) {
    // Beyond the processors: the pool has as many workers as processors.
    QalRun cpus = run_with_cpus(orange("nthreads=100"), "threads_cpus.qal", 4);
    EXPECT_EQ(cpus.status, 0) << cpus.log;
    EXPECT_NE(cpus.log.find("NTHREADS=100 asks for more worker threads than the machine has processors: the "
                            "procedure uses 4."),
              std::string::npos)
        << cpus.log;
    // Beyond the five trees: five workers share them, each tree where a request of five
    // puts it, so that the sums and the fit are those of five workers to the last digit.
    QalRun eight = run_with_cpus(orange("nthreads=8"), "threads_eight.qal", 16);
    QalRun five = run_with_cpus(orange("nthreads=5"), "threads_five.qal", 16);
    EXPECT_EQ(eight.status, 0) << eight.log;
    EXPECT_NE(eight.log.find("uses 5 worker threads, one per subject"), std::string::npos)
        << eight.log;
    EXPECT_EQ(five.log.find("worker threads, one per"), std::string::npos) << five.log;
    const auto a = estimate_rows(eight.listing), b = estimate_rows(five.listing);
    ASSERT_EQ(a.size(), 5u) << eight.listing;
    for (const auto &[name, row] : b) EXPECT_EQ(a.at(name).estimate, row.estimate) << name;
    // Without RANDOM the workers take observations: 35 of them.
    const std::string fixed = "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' nthreads=64;\n"
                              "  parms b1=190 b2=700 b3=350 s2e=60;\n"
                              "  model circumference ~ normal(b1 / (1 + exp(-(age - b2) / b3)), s2e);\nrun;\n";
    QalRun obs = run_with_cpus(fixed, "threads_obs.qal", 64);
    EXPECT_EQ(obs.status, 0) << obs.log;
    EXPECT_NE(obs.log.find("uses 35 worker threads, one per observation"), std::string::npos)
        << obs.log;
}

}  // namespace

namespace {

// PARMS and BOUNDS with very many names are read in time linear in their length. The
// fit's matrices of the parameters' size are refused before they are taken, with their
// size: 70005 parameters would need packed matrices of 2.45e9 entries each, more than a
// matrix can index whatever the machine's memory.
TEST(ResourceLimits, ManyParametersAreReadAndTheirMatricesBudgeted) {
    std::string names;
    for (int i = 0; i < 70000; i++) names += " p" + std::to_string(i) + "=1";
    const std::string base = orange("");
    const std::string start = "parms b1=190 b2=700 b3=350 s2u=400 s2e=60";
    run_cases({{"parms_70000", std::string(base).replace(base.find(start), start.size(), start + names), 2,
                "The optimization of 70005 parameters would need"}});

    // 100000 BOUNDS entries on the five parameters, none of them active at the estimates:
    // the fit reaches the plain one's optimum. With bounds the quasi-Newton technique takes
    // a path of its own (even with every bound at -1e6 its steps differ from the first
    // iteration), so the estimates agree to what the convergence criteria leave.
    std::string bounds = "  bounds ";
    const char *params[] = {"b1", "b2", "b3", "s2u", "s2e"};
    for (int i = 0; i < 100000; i++)
        bounds += std::string(i ? ", " : "") + params[i % 5] + " >= " + std::to_string(-1 - i);
    QalRun plain = run_qal(orange(""), "bounds_plain.qal");
    QalRun r = run_qal(orange("", bounds + ";\n"), "bounds_100000.qal");
    EXPECT_EQ(r.status, plain.status) << r.log;
    EXPECT_EQ(r.log.find("ERROR"), std::string::npos) << r.log;
    for (const char *name : params) {
        const std::string row = std::string("\n") + name + " ";
        const size_t a = r.listing.rfind(row), b = plain.listing.rfind(row);
        ASSERT_NE(a, std::string::npos) << r.listing;
        ASSERT_NE(b, std::string::npos) << plain.listing;
        const size_t skip = std::string(row).size();
        EXPECT_NEAR(std::stod(r.listing.substr(a + skip, 30)), std::stod(plain.listing.substr(b + skip, 30)),
                    1e-3 * std::fabs(std::stod(plain.listing.substr(b + skip, 30))))
            << name;
    }
}

// A singular Hessian prints the covariance and correlation matrices unasked: with 1,000
// unused parameters two tables of a million cells, which the host once held whole (some
// 75 bytes a cell, 160 MB at its peak). It now holds a row of them at a time: the peak is
// what the fit's own matrices take, and the tables are on the listing all the same.
TEST(ResourceLimits, TablesOfEveryParameterAreWrittenRowByRow) {
    std::string names;
    for (int i = 1; i <= 1000; i++) names += " z" + std::to_string(i) + "=0";
    const std::string base = orange("technique=none");
    const std::string start = "parms b1=190 b2=700 b3=350 s2u=400 s2e=60";
    std::string listing, log;
    const pid_t pid = start_qal(std::string(base).replace(base.find(start), start.size(), start + names),
                                "many_parameters.qal", &listing, &log);
    int st = 0;
    struct rusage use {};
    ASSERT_EQ(wait4(pid, &st, 0, &use), pid);
    ASSERT_TRUE(WIFEXITED(st)) << read_file(log);
    EXPECT_LE(WEXITSTATUS(st), 1) << read_file(log);
    const std::string text = read_file(listing);
    for (const char *title : {"Covariance Matrix of the Parameter Estimates", "Correlation Matrix of the Parameter Estimates"})
        EXPECT_NE(text.find(title), std::string::npos) << title;
    // The last parameter's row closes the correlation matrix.
    EXPECT_NE(text.rfind("\n1005  z1000 "), std::string::npos);
    EXPECT_LT(use.ru_maxrss, 120 * 1024) << "peak resident memory in KB";
}

}  // namespace
