// Runs of the model program that stop during the fit: a subscript goes out of range for
// one subject once a parameter passes a value the optimizer moves through. The starting
// values run cleanly; after the fit one warning names the statement, the reason, the first
// observation and how often, however the fit ended. Before, the log showed FCONV and
// Hessian warnings, or 549/4 alone, and nothing of why.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "tests/support/dyestuff.h"
#include "tests/support/e2e_kit.h"

namespace {

// Orange trees 1 to 3 (seven observations each): tree 3 starts at observation 15.
std::string three_trees() {
    const CsvData d = read_csv(E2E_SOURCE_DIR "/examples/orange.csv");
    std::vector<CsvLine> rows;
    for (const std::vector<std::string> &r : d.rows)
        if (csv_number(r[size_t(d.col("tree"))]) <= 3) rows.push_back({r[0], r[1], r[2]});
    return write_csv("fit_run_failures.csv", d.names, rows);
}

// The residual variance p starts far below its estimate; above `limit` tree 3 indexes
// past the array (line 4, column 18).
std::string logistic(const std::string &csv, const std::string &options, const char *limit, bool random) {
    return "proc vantrel data='" + csv + "' " + options + ";\n" +
           (random ? "  parms b1=190 b2=700 b3=350 s2u=1000 p=1;\n" : "  parms b1=190 b2=700 b3=350 p=1;\n") +
           "  array a[2] _temporary_;\n"
           "  if p > " + limit + " then a[tree] = 1;\n" +
           (random ? "  num = b1 + u1;\n" : "  num = b1;\n") +
           "  den = 1 + exp(-(age - b2) / b3);\n"
           "  model circumference ~ normal(num / den, p);\n" +
           (random ? "  random u1 ~ normal(0, s2u) subject=tree;\n" : "") + "run;\n";
}

// The log's lines that report failed runs of the fit.
std::vector<std::string> failure_warnings(const std::string &log) {
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = log.find("The model program stopped", at)) != std::string::npos) {
        const size_t start = log.rfind('\n', at) + 1, end = log.find('\n', at);
        lines.push_back(log.substr(start, end - start));
        at = end;
    }
    return lines;
}

long count_of(const std::string &warning) {
    std::smatch m;
    return std::regex_search(warning, m, std::regex("stopped in (\\d+) of its runs")) ? std::stol(m[1]) : -1;
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

const char *const kWarning = "WARNING: Line 4, column 18: The model program stopped in ";
const char *const kFirst = " of its runs during the fit, first at observation 15: an array subscript is out of range or missing.";

// One level: the same warning, count and first observation with one worker and with three
// (tree 3 is in the second worker's share, whose counts reach the report only by the merge);
// the count is that of the failures ITDETAILS notes one by one. The workers take the array
// of variables: a temporary array carries its values between observations, which keeps
// the workers out.
TEST(FitRunFailures, OneLevelReportsTheSameWithWorkers) {
    const std::string csv = three_trees();
    std::vector<std::string> seen;
    std::vector<int> statuses;
    for (const char *threads : {"nthreads=1", "nthreads=3"}) {
        std::string program = logistic(csv, threads, "30", true);
        const std::string temporary = "array a[2] _temporary_;";
        program.replace(program.find(temporary), temporary.size(), "array a[2] a1 a2;");
        QalRun r = run_qal(program, "fit_fail_one_level.qal");
        EXPECT_GE(r.status, 1) << threads << "\n" << r.log;
        EXPECT_EQ(r.log.find("NTHREADS does not apply"), std::string::npos) << r.log;
        statuses.push_back(r.status);
        const std::vector<std::string> w = failure_warnings(r.log);
        ASSERT_EQ(w.size(), 1u) << threads << "\n" << r.log;
        EXPECT_EQ(w[0].rfind(kWarning, 0), 0u) << w[0];
        EXPECT_NE(w[0].find(kFirst), std::string::npos) << w[0];
        EXPECT_GT(count_of(w[0]), 1) << w[0];
        seen.push_back(w[0]);
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(statuses[0], statuses[1]);
    QalRun each = run_qal(logistic(csv, "itdetails", "30", true), "fit_fail_itdetails.qal");
    const std::vector<std::string> w = failure_warnings(each.log);
    ASSERT_EQ(w.size(), 1u) << each.log;
    EXPECT_EQ(long(occurrences(each.log, "The model program failed at observation 15 in iteration")), count_of(w[0]));
}

// Two kinds, each told once: between 30 and 38 tree 3 indexes past the array (line 4); from
// 38 on tree 2 meets a DO loop with BY 0 (line 5), and its warning comes first, as its
// first observation (8) comes before tree 3's.
TEST(FitRunFailures, OneWarningPerKindInOrderOfFirstObservation) {
    std::string program = logistic(three_trees(), "", "30", true);
    const std::string guard = "  if p > 30 then a[tree] = 1;\n";
    program.replace(program.find(guard), guard.size(),
                    "  if p > 30 and p < 38 then a[tree] = 1;\n  if p >= 38 then do i = 1 to 2 by tree - 2; end;\n");
    QalRun r = run_qal(program, "fit_fail_two_kinds.qal");
    EXPECT_EQ(r.status, 1) << r.log;
    const std::vector<std::string> w = failure_warnings(r.log);
    ASSERT_EQ(w.size(), 2u) << r.log;
    EXPECT_EQ(w[0].rfind("WARNING: Line 5, column 22: The model program stopped in ", 0), 0u) << w[0];
    EXPECT_NE(w[0].find(" of its runs during the fit, first at observation 8: a DO loop has BY 0."), std::string::npos)
        << w[0];
    EXPECT_EQ(w[1].rfind("WARNING: Line 4, column 29: The model program stopped in ", 0), 0u) << w[1];
    EXPECT_NE(w[1].find(kFirst), std::string::npos) << w[1];
}

// Without RANDOM statements the fit ends with 549/4 and no estimates; the warning still
// comes, with either optimizer.
TEST(FitRunFailures, ReportedWhenTheOptimizationFails) {
    const std::string csv = three_trees();
    QalRun r = run_qal(logistic(csv, "", "10", false), "fit_fail_no_random.qal");
    EXPECT_EQ(r.status, 2) << r.log;
    ASSERT_NE(r.log.find("(549/4)"), std::string::npos) << "the fixture no longer ends the optimization\n" << r.log;
    std::vector<std::string> w = failure_warnings(r.log);
    ASSERT_EQ(w.size(), 1u) << r.log;
    EXPECT_EQ(w[0].rfind(kWarning, 0), 0u) << w[0];
    EXPECT_NE(w[0].find(kFirst), std::string::npos) << w[0];

    QalRun own = run_qal(logistic(csv, "znlp", "30", true), "fit_fail_znlp.qal");
    w = failure_warnings(own.log);
    ASSERT_EQ(w.size(), 1u) << own.log;
    EXPECT_EQ(w[0].rfind(kWarning, 0), 0u) << w[0];
    EXPECT_NE(w[0].find(kFirst), std::string::npos) << w[0];
}

// Two nested levels: school 20 (from observation 381) indexes past the array once the
// residual variance passes 14 on its way to about 16.6.
TEST(FitRunFailures, NestedLevels) {
    QalRun r = run_qal("proc vantrel data='" E2E_SOURCE_DIR "/examples/schools.csv' gconv=1e-12;\n"
                       "  parms b0=40 b1=1 s2s=5 s2c=5 s2e=10;\n"
                       "  bounds s2s >= 0, s2c >= 0;\n"
                       "  array a[19] _temporary_;\n"
                       "  if s2e > 14 then a[school] = 1;\n"
                       "  mean = b0 + b1*hours + us + uc;\n"
                       "  model score ~ normal(mean, s2e);\n"
                       "  random us ~ normal(0, s2s) subject=school;\n"
                       "  random uc ~ normal(0, s2c) subject=class(school);\n"
                       "run;\n",
                       "fit_fail_nested.qal");
    EXPECT_EQ(r.status, 1) << r.log;
    const std::vector<std::string> w = failure_warnings(r.log);
    ASSERT_EQ(w.size(), 1u) << r.log;
    EXPECT_EQ(w[0].rfind("WARNING: Line 5, column 20: The model program stopped in ", 0), 0u) << w[0];
    EXPECT_NE(w[0].find(" of its runs during the fit, first at observation 381: an array subscript is out of range or missing."),
              std::string::npos)
        << w[0];
}

}  // namespace

namespace {

// A fit whose likelihood cannot be evaluated where it ends (a mode search that does not
// converge there) has no result: Dyestuff times 100 at its optimum with one point about
// the modes scaled by G, where the searches' steps meet EBTOL only by the rounding of the
// effects. Whichever way the searches go, the run either gives a likelihood (at the start,
// with TECHNIQUE=NONE, the unscaled data's moved by exactly 60 log 100) or fails with an
// ERROR line that says so; never the failure value as -2 log likelihood with status 0, nor
// status 1012 without a word in the log, nor that value in any table.
TEST(E2eFitRunFailures, AResultWithoutLikelihoodIsAFailureWithItsError) {
    const std::string start = "b0=152750 s2u=13883334 s2e=24512500";
    const QalRun unscaled =
        run_qal(dyestuff_program(1, "noadscale qpoints=1 technique=none", "b0=1527.5 s2u=1388.3334 s2e=2451.25"),
                "unevaluated_1.qal");
    ASSERT_EQ(unscaled.status, 0) << unscaled.log;
    const double at_start = minus_two_ll(unscaled.listing) + 60 * std::log(100.0);
    for (const char *options : {"noadscale qpoints=1 technique=none", "noadscale qpoints=1",
                                "noadscale qpoints=1 znlp technique=none", "noadscale qpoints=1 znlp"}) {
        SCOPED_TRACE(options);
        const QalRun r = run_qal(dyestuff_program(100, options, start), "unevaluated_100.qal");
        const double m2ll = minus_two_ll(r.listing);
        // Not in the Iteration History either: the failure value is no objective.
        EXPECT_EQ(r.listing.find("E+77"), std::string::npos) << r.listing;
        if (r.status >= 2) {
            EXPECT_NE(r.log.find("ERROR: "), std::string::npos) << r.log;
            EXPECT_TRUE(std::isnan(m2ll)) << r.listing;
        } else if (std::string(options).find("technique=none") != std::string::npos) {
            EXPECT_NEAR(m2ll, at_start, 1e-6) << r.listing;
        } else {
            // An optimization may end where it starts (its absolute gradient bound met at
            // once in these units), never above it.
            EXPECT_LE(m2ll, at_start + 1e-6) << r.listing;
        }
    }
}

}  // namespace
