// The log and the listing of whole runs as a reader meets them: every line says its thing
// once, without the blanks that pad a name to its field, and as it ranks (a line that says
// ERROR is an error); the step's last line says what its status means; and a parameter the
// objective function does not depend on, in the statements or at the estimates, is named.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"
#include "tests/support/orthodont.h"

namespace {

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Lines of the listing that hold the text alone (a title, centred).
size_t title_lines(const std::string &listing, const std::string &title) {
    size_t n = 0, at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        const std::string line = listing.substr(at, end - at);
        const size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos && line.compare(first, std::string::npos, title) == 0) ++n;
        at = end + 1;
    }
    return n;
}

// The orange trees' fit with options on its PROC statement and its RANDOM statement's
// variance as given.
std::string orange(const std::string &options, const std::string &variance = "s2u",
                   const std::string &parms = "b1=190 b2=700 b3=350 s2u=400 s2e=60", const std::string &extra = "") {
    return "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' " + options + ";\n  parms " + parms +
           ";\n  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n" + extra +
           "  model circumference ~ normal(num / den, s2e);\n  random u1 ~ normal(0, " + variance +
           ") subject=tree;\nrun;\n";
}

TEST(E2eLog, AStopAtTheIterationLimitIsSaidOnceAndAsAWarning) {
    const QalRun r = run_qal(orange("lognote=2 maxiter=3"), "log_maxiter.qal");
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_EQ(count(r.log, "Starting the optimization."), 1u) << r.log;
    for (const char *k : {"1", "2", "3"})
        EXPECT_EQ(count(r.log, std::string("NOTE: Iteration ") + k + " begins."), 1u) << k << "\n" << r.log;
    // The run stops after iteration 3: no fourth begins.
    EXPECT_EQ(count(r.log, "Iteration 4"), 0u) << r.log;
    EXPECT_EQ(count(r.log, "ERROR"), 0u) << r.log;
    EXPECT_NE(r.log.find("WARNING: Level 1: the QUANEW optimization cannot be completed.\n"), std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("WARNING: Level 1: the QUANEW optimization stopped at MAXITER=3 or MAXFUNC=500.\n"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("NOTE: The PROC VANTREL step on line 1 ended with status 4 (warnings were issued).\n"),
              std::string::npos)
        << r.log;
    // The Convergence Status says why in the user's words, not the optimizer's inner ones.
    EXPECT_NE(r.listing.find("The optimization stopped: the iteration limit MAXITER=3 or the function-call limit "
                             "MAXFUNC=500 was reached."),
              std::string::npos)
        << r.listing;
}

// The Iteration History's rows as (iteration, calls).
std::vector<std::pair<int, int>> history_rows(const std::string &listing) {
    std::vector<std::pair<int, int>> rows;
    for (const std::vector<std::string> &f : table_lines(listing, "Iteration History"))
        if (f.size() >= 2) rows.emplace_back(std::stoi(f[0]), std::stoi(f[f[1] == "*" && f.size() > 2 ? 2 : 1]));
    return rows;
}

// A line search that finds MAXFUNC= spent ends the run there. It evaluated the point once
// more and asked again, past the limit, with a second row of the last iteration: QUANEW one
// call past it; NEWRAP (after a Newton move) its Hessian again, 72 calls for MAXFUNC=60;
// CONGRA reported the limit as a failure of the technique, an error. Each stops at the
// limit with its warning, on both paths, and no call of its history is past it.
TEST(E2eLog, ALineSearchStopsAtMaxfuncWithoutCallsPastIt) {
    const struct {
        const char *options;
        int maxfunc;
    } cases[] = {{"technique=quanew maxfunc=20", 20}, {"technique=newrap maxfunc=60", 60},
                 {"technique=congra maxfunc=40", 40}};
    for (const auto &c : cases)
        for (const char *path : {"", " znlp"}) {
            const std::string what = std::string(c.options) + path;
            const QalRun r = run_qal(orange(what), "log_maxfunc.qal");
            EXPECT_EQ(r.status, 1) << what << "\n" << r.log;
            EXPECT_NE(r.log.find("optimization stopped at MAXITER="), std::string::npos) << what << "\n" << r.log;
            EXPECT_EQ(count(r.log, "ERROR"), 0u) << what << "\n" << r.log;
            const auto rows = history_rows(r.listing);
            ASSERT_FALSE(rows.empty()) << what << "\n" << r.listing;
            for (size_t i = 0; i < rows.size(); ++i) {
                EXPECT_LE(rows[i].second, c.maxfunc) << what << " iteration " << rows[i].first;
                if (i > 0) {
                    EXPECT_GT(rows[i].first, rows[i - 1].first) << what << "\n" << r.listing;
                }
            }
        }
}

// LOGNOTE=3 numbers the objective's calls as the Iteration History counts them: the notes
// of an iteration's calls have the numbers after the last count up to its own, each once.
// On the extension's optimizer every call was counted twice (1, 3, 5, ...), and the
// gradient NEWRAP asks for at each new point, which the history does not count as a call,
// had a note and a number of its own (13 notes for an iteration of 12 calls). (A Newton
// check at convergence makes calls past the count of the row it follows, the first of them
// a look at the point that needs no evaluation: the first iterations show the rule whole.)
TEST(E2eLog, ObjectiveCallNotesNumberTheCallsTheHistoryCounts) {
    for (const char *options : {"lognote=3", "lognote=3 technique=newrap", "lognote=3 znlp technique=newrap"}) {
        const QalRun r = run_qal(orange(options), "log_calls.qal");
        ASSERT_EQ(r.status, 0) << options << "\n" << r.log;
        std::vector<int> since;   // the numbers noted since the last count
        int counted = 0, iterations = 0;
        std::istringstream lines(r.log);
        for (std::string line; std::getline(lines, line);) {
            int k = 0, it = 0, calls = 0;
            if (std::sscanf(line.c_str(), "NOTE: Objective call %d:", &k) == 1) {
                since.push_back(k);
                continue;
            }
            // The start's count takes in the evaluation at the start of the run, before the
            // technique starts its count.
            if (std::sscanf(line.c_str(), "NOTE: Starting the iteration history: %d function call", &calls) == 1) {
                counted = calls;
                since.clear();
                continue;
            }
            if (std::sscanf(line.c_str(), "NOTE: Iteration %d: %d function call", &it, &calls) != 2) continue;
            if (it <= 3) {
                std::vector<int> want;
                for (int c = counted + 1; c <= calls; ++c) want.push_back(c);
                EXPECT_EQ(since, want) << options << ": the notes of iteration " << it;
            }
            counted = calls;
            since.clear();
            ++iterations;
        }
        EXPECT_GE(iterations, 4) << options << "\n" << r.log;
    }
}

TEST(E2eLog, NamesAndTitlesShowOnceWithoutPadding) {
    const QalRun r = run_qal(orange("cov corr"), "log_titles.qal");
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("NOTE: GCONV convergence criterion satisfied.\n"), std::string::npos) << r.log;
    EXPECT_NE(r.listing.find("GCONV convergence criterion satisfied."), std::string::npos) << r.listing;
    EXPECT_EQ(r.listing.find("GCONV  "), std::string::npos) << r.listing;
    for (const char *title : {"Parameter Estimates", "Covariance Matrix of the Parameter Estimates",
                              "Correlation Matrix of the Parameter Estimates"})
        EXPECT_EQ(title_lines(r.listing, title), 1u) << title << "\n" << r.listing;
    EXPECT_EQ(count(r.listing, "Matrix of Parameter Estimates"), 0u) << r.listing;
    EXPECT_NE(r.log.find("ended with status 0 (success).\n"), std::string::npos) << r.log;
}

TEST(E2eLog, StepStatusLineSaysWhatTheStatusMeans) {
    struct Case {
        const char *what;
        std::string program;
        int exit_status;
        const char *line;
    } cases[] = {
        {"statement errors", "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv';\n  parms b1=1;\nrun;\n", 3,
         "ended with status 3000 (the procedure's statements have errors)."},
        {"errors", "proc vantrel data='no_such_file.csv';\n  parms b1=1;\n  model y ~ normal(b1, 1);\nrun;\n", 2,
         "ended with status 1012 (errors were found)."},
    };
    for (const Case &c : cases) {
        const QalRun r = run_qal(c.program, "log_status.qal");
        EXPECT_EQ(r.status, c.exit_status) << c.what << "\n" << r.log;
        EXPECT_NE(r.log.find(c.line), std::string::npos) << c.what << "\n" << r.log;
    }
}

// LISTCODE asks for the code while the program is compiled, before the code exists: the
// listing printed nothing. It prints the code once the compile ends, at the head of the
// listing as LIST and LISTDER do, and the fit's listing after it is the one without it. A
// conditional jump shows the truth that takes it, not a cell of the program.
TEST(E2eLog, ListcodePrintsTheCompiledCode) {
    const QalRun plain = run_qal(orange(""), "log_nocode.qal");
    ASSERT_EQ(plain.status, 0) << plain.log;
    EXPECT_EQ(count(plain.listing, "Code Listing"), 0u) << plain.listing;
    for (const char *options : {"listcode", "listall"}) {
        const QalRun r = run_qal(orange(options), "log_listcode.qal");
        EXPECT_EQ(r.status, 0) << options << "\n" << r.log;
        EXPECT_EQ(title_lines(r.listing, "Code Listing"), 1u) << options << "\n" << r.listing;
        const size_t code = r.listing.find("Code of the values and derivatives (");
        ASSERT_NE(code, std::string::npos) << options << "\n" << r.listing;
        EXPECT_NE(r.listing.find("jfn1      EXP      ex ", code), std::string::npos) << r.listing;
        EXPECT_NE(r.listing.find("jgt       true     -  ", code), std::string::npos) << r.listing;
        EXPECT_LT(code, r.listing.find("Specifications")) << r.listing;
        const size_t fit = r.listing.find("Specifications");
        ASSERT_NE(fit, std::string::npos) << r.listing;
        EXPECT_EQ(r.listing.substr(fit), plain.listing.substr(plain.listing.find("Specifications"))) << options;
    }
}

// The Orthodont fit with a random intercept per subject and an indicator of a level of Sex.
std::string orthodont(const std::string &options, const std::string &level) {
    return "proc vantrel data='" + orthodont_csv("log_orthodont.csv") + "' qpoints=1 " + options +
           ";\n  parms b0=15 b1=0.6 bm=2 s2u=3 s2e=2;\n  mu = b0 + b1*age + bm*(Sex = '" + level +
           "') + u;\n  model distance ~ normal(mu, s2e);\n  random u ~ normal(0, s2u) subject=Subject;\nrun;\n";
}

// A PARMS parameter the model never uses leaves the Hessian singular; the log names it, and
// names no parameter the objective reaches, also through a RANDOM statement. One the
// statements use but whose derivative is 0 at every observation (a condition, a level
// spelt otherwise than in the data) left only the general warning of a singular Hessian
// (bm at its start with standard error 0): it is named too, on both optimizer paths.
TEST(E2eLog, ParametersTheObjectiveDoesNotDependOnAreNamed) {
    // Forty unused parameters with long names: more than the line holds.
    std::string many = "b1=190 b2=700 b3=350 s2u=400 s2e=60";
    for (int i = 10; i < 50; ++i) many += " a_parameter_nobody_uses_" + std::to_string(i) + "=1";
    struct Case {
        const char *what;
        std::string program;
        const char *named;   // nullptr: no such warning
    } cases[] = {
        {"more than the line holds", orange("", "s2u", many),
         "the parameters a_parameter_nobody_uses_10, a_parameter_nobody_uses_11, "},
        {"a variance typed differently", orange("", "s2"), "the parameter s2u:"},
        {"two unused", orange("", "s2u", "b1=190 b2=700 b3=350 s2u=400 s2e=60 c1=1 c2=2"), "the parameters c1, c2:"},
        {"used through a RANDOM statement", orange(""), nullptr},
        {"used only in a condition", orange("", "s2u", "b1=190 b2=700 b3=350 s2u=400 s2e=60 k=0",
                                            "  if k > 1 then num = 2 * num;\n"),
         "the parameter k at the estimates:"},
        {"a level the data spell otherwise", orthodont("", "male"), "the parameter bm at the estimates:"},
        {"a level the data spell otherwise, own optimizer", orthodont("znlp", "male"),
         "the parameter bm at the estimates:"},
        {"a level as the data spell it", orthodont("", "Male"), nullptr},
    };
    for (const Case &c : cases) {
        const QalRun r = run_qal(c.program, "log_unused.qal");
        const size_t at = r.log.find("WARNING: The objective function does not depend on ");
        if (!c.named) {
            EXPECT_EQ(at, std::string::npos) << c.what << "\n" << r.log;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << c.what << "\n" << r.log;
        EXPECT_EQ(r.log.find(c.named, at), at + 51) << c.what << "\n" << r.log;
        // Names that do not fit are one mark.
        const std::string line = r.log.substr(at, r.log.find('\n', at) - at);
        EXPECT_LE(count(line, "..."), 1u) << line;
        EXPECT_GE(r.status, 1) << c.what;
    }
    // Each parameter is named once, by the first warning that applies to it.
    const QalRun both = run_qal(orange("", "s2u", "b1=190 b2=700 b3=350 s2u=400 s2e=60 k=0 c1=1",
                                       "  if k > 1 then num = 2 * num;\n"),
                                "log_unused_and_flat.qal");
    EXPECT_EQ(count(both.log, "WARNING: The objective function does not depend on the parameter c1: "), 1u) << both.log;
    EXPECT_EQ(count(both.log, "WARNING: The objective function does not depend on the parameter k at the "), 1u)
        << both.log;
    EXPECT_EQ(count(both.log, "WARNING: The objective function does not depend on "), 2u) << both.log;
}

}  // namespace
