// A signal during a long phase other than the optimizer's iterations ends the step at the
// next unit of that phase's work, with a log line naming where it stopped: a starting grid
// of a million points, an MCMC chain of a hundred million samples, whose samples drawn
// so far are kept in OUT=, a data pass over a hundred thousand subjects, which ends the fit
// at its last iterate, and the passes before the first iterate, which end it without one.
// A stopped grid lists its best point and says where it stopped, as the listing of a grid's
// points stops where the signal came. The statements of a long program, and BY groups not
// yet read, end at once. The child is signalled once
// the log shows the phase has begun; the grid and the chain are timed by nothing but a
// generous safety limit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/bad_input/bad_program_kit.h"

namespace {

struct Stopped {
    int exit_status = -1;
    std::string log;
};

// Runs `program`, signals the child with SIGTERM once `marker` is in its log, and waits.
Stopped signal_when(const std::string &program, const std::string &name, const std::string &marker) {
    Stopped s;
    std::string listing, log;
    pid_t pid = start_qal(program, name, &listing, &log);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return s;
    const bool seen = wait_for_text(pid, log, marker, 300);
    EXPECT_TRUE(seen) << read_file(log);
    if (seen) kill(pid, SIGTERM);
    const int st = wait_child(pid, 300);
    s.log = read_file(log);
    if (st != -1 && WIFEXITED(st)) s.exit_status = WEXITSTATUS(st);
    return s;
}

TEST(InterruptPhases, StartingGridStopsAtTheNextPoint) {
    const std::string program =
        "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' lognote=1;\n"
        "  parms b1=1 to 1000000 b2=700 b3=350 s2u=1000 s2e=60;\n"
        "  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
        "  model circumference ~ normal(num / den, s2e);\n"
        "  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n";
    Stopped s = signal_when(program, "interrupt_grid.qal", "Evaluating the objective function at 1000000");
    EXPECT_EQ(s.exit_status, 143) << s.log;
    EXPECT_NE(s.log.find("The starting-value grid stopped after point"), std::string::npos) << s.log;
    EXPECT_NE(s.log.find("ended with status 1012"), std::string::npos) << s.log;
}

// Orange with a starting-value grid of a million points.
const std::string kMillionPointGrid =
    "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv';\n"
    "  parms b1=1 to 1000000 b2=700 b3=350 s2u=1000 s2e=60;\n"
    "  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
    "  model circumference ~ normal(num / den, s2e);\n"
    "  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n";

// A grid of millions of points ran for as long as its evaluations took without a word
// unless LOGNOTE was given: a note gives its size before its first point, a grid of a few
// points has none.
TEST(InterruptPhases, ALargeGridIsNotedBeforeItsFirstPoint) {
    const std::string program = kMillionPointGrid;
    Stopped s = signal_when(program, "large_grid_note.qal",
                            "NOTE: The starting-value grid has 1000000 points (the product of the parameters' numbers "
                            "of starting values), each an evaluation of the likelihood: at least 3.5e+07 runs of the "
                            "model program over 35 observations, which will take long.");
    EXPECT_EQ(s.exit_status, 143) << s.log;
    EXPECT_LT(s.log.find("The starting-value grid has"), s.log.find("The starting-value grid stopped")) << s.log;
    QalRun small = run_qal(orange("").replace(orange("").find("b1=190"), 6, "b1=180 190 200"), "small_grid.qal");
    EXPECT_EQ(small.status, 0) << small.log;
    EXPECT_EQ(small.log.find("The starting-value grid has"), std::string::npos) << small.log;
}

TEST(InterruptPhases, McmcStopsWithTheSamplesDrawn) {
    const std::string out = work_path("interrupt_mcmc_out.csv");
    const std::string program = orange("", "  mcmc nsamp=100000000 lognote=1000 out='" + out + "';\n");
    Stopped s = signal_when(program, "interrupt_mcmc.qal", "MCMC sample 1000.");
    EXPECT_EQ(s.exit_status, 143) << s.log;
    const size_t at = s.log.find("The MCMC sampler stopped at iteration");
    ASSERT_NE(at, std::string::npos) << s.log;
    // "...; the N samples drawn so far are kept for the OUT= data set, ..."
    const size_t the = s.log.find("; the ", at);
    ASSERT_NE(the, std::string::npos) << s.log;
    const long drawn = std::strtol(s.log.c_str() + the + 6, nullptr, 10);
    EXPECT_GE(drawn, 1000) << s.log;
    EXPECT_EQ(long(csv_rows(out).size()), drawn) << s.log;
}

std::string logistic_program(const std::string &data, const char *options) {
    return "proc vantrel data='" + data + "' qpoints=20 lognote=2" + options +
           ";\n"
           "  parms b0=0 b1=0 s2u=1;\n  eta = b0 + b1*x + u;\n  p = 1/(1+exp(-eta));\n"
           "  model y ~ binary(p);\n  random u ~ normal(0, s2u) subject=subject;\nrun;\n";
}

struct Timed {
    bool exited = false;
    int exit_status = -1;
    double stop = 0;   // seconds from the signal to the end of qal
    std::string log, listing;
};

// Runs `program`, signals it with SIGTERM 200 ms after `marker` is in its log (inside the
// pass that follows), and times the rest of the run.
Timed signal_after(const std::string &program, const std::string &marker) {
    Timed t;
    pid_t pid = start_qal(program, "interrupt_pass.qal", &t.listing, &t.log);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return t;
    const bool seen = wait_for_text(pid, t.log, marker, 600);
    EXPECT_TRUE(seen) << read_file(t.log);
    if (!seen) return t;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(kill(pid, SIGTERM), 0);
    const int st = wait_child(pid, 300);
    t.stop = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    t.log = read_file(t.log);
    t.listing = read_file(t.listing);
    t.exited = st != -1 && WIFEXITED(st);
    if (t.exited) t.exit_status = WEXITSTATUS(st);
    return t;
}

// A pass of 100,000 subjects x 10 observations at 20 points takes seconds; the signal comes
// inside the first iteration's passes (lognote=2 notes when it begins), and the step
// stops within the second asked of it, without and with workers, at the last iterate.
TEST(InterruptPhases, DataPassStopsWithinASecondAtTheLastIterate) {
    const std::string data = logistic_subjects();
    ASSERT_FALSE(data.empty());
    for (const char *threads : {"", " nthreads=4"}) {
        Timed t = signal_after(logistic_program(data, threads), "Iteration 1 begins.");
        const std::string &text = t.log, &out = t.listing;
        ASSERT_TRUE(t.exited) << text;
        EXPECT_EQ(t.exit_status, 143) << text;
        EXPECT_LT(t.stop, 1.0) << "seconds from the signal to the end of qal" << threads;
        EXPECT_NE(text.find("The optimization stopped at iteration"), std::string::npos) << text;
        EXPECT_NE(text.find("ended with status 1012"), std::string::npos) << text;
        // The last iterate's results, not a failed evaluation's.
        EXPECT_NE(out.find("The optimization stopped at the last iterate"), std::string::npos) << out;
        EXPECT_EQ(out.find("cannot be evaluated"), std::string::npos) << out;
        EXPECT_NE(out.find("Parameter Estimates"), std::string::npos) << out;
    }
}

// The start's pass over the same data (the note that one evaluation will take long comes just
// before it): the step ends within a second, before any iterate, without an estimates
// table, as an interrupted step.
TEST(InterruptPhases, StartPassStopsBeforeTheFirstIterate) {
    const std::string data = logistic_subjects();
    ASSERT_FALSE(data.empty());
    for (const char *threads : {"", " nthreads=4"}) {
        Timed t = signal_after(logistic_program(data, threads), "will take long");
        ASSERT_TRUE(t.exited) << t.log;
        EXPECT_EQ(t.exit_status, 143) << t.log;
        EXPECT_LT(t.stop, 1.0) << "seconds from the signal to the end of qal" << threads;
        EXPECT_NE(t.log.find("The fit stopped before its first iterate because the run was interrupted"),
                  std::string::npos)
            << t.log;
        EXPECT_NE(t.log.find("ended with status 1012"), std::string::npos) << t.log;
        EXPECT_EQ(t.log.find("Iteration 1 begins."), std::string::npos) << t.log;
        EXPECT_EQ(t.listing.find("Parameter Estimates"), std::string::npos) << t.listing;
        EXPECT_EQ(t.listing.find("Iteration History"), std::string::npos) << t.listing;
    }
}

// A grid of 1.7 million points stopped by a signal printed every point it had evaluated (80
// MB of listing, seconds) before the run could end. The Parameters table then holds the best
// point, from which the fit starts, and the listing says under it where the grid stopped.
// With BEST=, it listed every point it kept (400,000 rows, seconds): the list ends at the
// signal as a table being printed does, with the best point and a line (and a warning) that
// says where it stopped.
TEST(InterruptPhases, AStoppedGridListsItsBestPointAndWhereItStopped) {
    const struct {
        const char *what;
        std::string program, marker, told, under;
    } cases[] = {
        {"without BEST=",
         "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' lognote=1;\n"
         "  parms b1=150 to 250 by 0.25 b2=600 to 800 by 1 b3=300 to 400 by 5 s2u=400 s2e=60;\n"
         "  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
         "  model circumference ~ normal(num / den, s2e);\n"
         "  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n",
         "Evaluating the objective function at 1692621 starting points.", "", "The starting-value grid stopped after po"},
        {"with BEST=",
         "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' lognote=1;\n"
         "  parms b1=101 to 200 b2=601 to 700 b3=301 to 340 s2e=60 / best=400000;\n"
         "  model circumference ~ normal(b1 / (1 + exp(-(age - b2) / b3)), s2e);\nrun;\n",
         "Evaluating the objective function at 400000 starting points.",
         "WARNING: The list of the best starting points stopped after row 1 of ",
         "The list of the best starting points stopped after "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Timed t = signal_after(c.program, c.marker);
        ASSERT_TRUE(t.exited) << t.log;
        EXPECT_EQ(t.exit_status, 143) << t.log;
        EXPECT_NE(t.log.find("The starting-value grid stopped after point"), std::string::npos) << t.log;
        EXPECT_NE(t.log.find(c.told), std::string::npos) << t.log;
        // The header of the points, its rule, one point, then the line that says where it stopped.
        size_t at = t.listing.find("Negative Log Likelihood");
        for (int line = 0; line < 3 && at != std::string::npos; line++) at = t.listing.find('\n', at + 1);
        ASSERT_NE(at, std::string::npos) << t.listing.substr(0, 4000);
        EXPECT_EQ(t.listing.compare(at + 1, c.under.size(), c.under), 0) << t.listing.substr(0, 4000);
        EXPECT_NE(t.listing.find("The optimization stopped at the last iterate"), std::string::npos);
    }
}

// Theophylline with QPOINTS=300, two effects and RETAIN: the passes at the start values
// between the start's evaluation and the optimizer's first iterate (the gradient there) ran
// whole whatever came, seconds each. A signal cuts them as it cuts the start's: the fit ends
// before its first iterate, without estimates. (The extension's path: the module's own
// optimizer makes those passes before it notes the optimization's start.) A grid of two
// points, so that the start's pass is not the one that serves the optimizer's first asks.
TEST(InterruptPhases, ASignalBeforeTheFirstIterateCutsItsPasses) {
    const std::string program =
        "proc vantrel data='" E2E_SOURCE_DIR "/examples/theoph.csv' qpoints=300 lognote;\n"
        "  parms beta1=-3.22 -3.3 beta2=0.47 beta3=-2.45 s2b1=0.03 cb12=0 s2b2=0.4 s2=0.5;\n"
        "  retain calls 0;\n  calls = calls + 1;\n"
        "  cl = exp(beta1 + b1);\n  ka = exp(beta2 + b2);\n  ke = exp(beta3);\n  vol = cl / ke;\n"
        "  cmptmodel ncomps=1 admtype=oral parmtype=1 time=Time dose0=Dose ka=ka ke=ke scale1=vol pconc=pred;\n"
        "  model conc ~ normal(pred, s2);\n"
        "  random b1 b2 ~ normal([0, 0], [s2b1, cb12, s2b2]) subject=Subject;\nrun;\n";
    Timed t = signal_after(program, "Starting the optimization.");
    ASSERT_TRUE(t.exited) << t.log;
    EXPECT_EQ(t.exit_status, 143) << t.log;
    EXPECT_NE(t.log.find("The fit stopped before its first iterate because the run was interrupted"), std::string::npos)
        << t.log;
    EXPECT_NE(t.log.find("ended with status 1012"), std::string::npos) << t.log;
    EXPECT_EQ(t.log.find("stopped at iteration"), std::string::npos) << t.log;
    EXPECT_EQ(t.listing.find("Parameter Estimates"), std::string::npos) << t.listing;
}

// 20,000 BY groups of a linear fit stopped by SIGHUP in the 200th: each group after it was
// told as one "interrupted by a signal while the data were read", which it never was, with a
// listing banner of its own. Once is enough: the groups after the one the signal stopped are
// not read, and the log says so in one line.
TEST(InterruptPhases, TheBYGroupsAfterTheSignalAreNotRunAndToldOnce) {
    std::vector<CsvLine> rows;
    for (int g = 1; g <= 20000; g++)
        for (int k = 0; k < 3; k++) {
            const double x = std::sin(7.0 * g + k);
            rows.push_back({g, x, 1.0 + 0.5 * x + 0.1 * std::cos(3.0 * g + 11.0 * k)});
        }
    const std::string data = write_csv("many_groups.csv", {"g", "x", "y"}, rows);
    const std::string program = "proc vantrel data='" + data +
                                "';\n  by g;\n  parms b0=0 b1=0 s2e=1;\n  model y ~ normal(b0 + b1*x, s2e);\nrun;\n";
    std::string listing, log;
    const pid_t pid = start_qal(program, "many_groups.qal", &listing, &log);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for_text(pid, log, "The messages above are for the BY group g=200.", 300)) << read_file(log);
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    const int st = wait_child(pid, 120);
    const std::string text = read_file(log), out = read_file(listing);
    ASSERT_TRUE(st != -1 && WIFEXITED(st)) << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    EXPECT_EQ(WEXITSTATUS(st), 129);
    const std::string not_run = "ERROR: The BY groups from g=";
    const size_t at = text.find(not_run);
    ASSERT_NE(at, std::string::npos) << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    EXPECT_EQ(text.find(not_run, at + 1), std::string::npos);
    // The group the signal found (its reading, if the signal came then, is told as such), the
    // groups not run, and the run's end.
    int errors = 0;
    for (size_t k = text.find("ERROR"); k != std::string::npos; k = text.find("ERROR", k + 1)) errors++;
    EXPECT_LE(errors, 3) << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    // The first group not run has no banner on the listing, nor has any after it.
    const long first = std::strtol(text.c_str() + at + not_run.size(), nullptr, 10);
    EXPECT_GT(first, 200);
    EXPECT_EQ(out.find(" g=" + std::to_string(first) + " "), std::string::npos);
    EXPECT_EQ(out.find(" g=20000 "), std::string::npos);
}

// A step whose statements are many (100,000 assignments) is interrupted while they are read
// and compiled (LOGNOTE notes the procedure statement as it is read): it ends there, and its
// log said that the reading of the data was stopped, though no data were read yet.
TEST(InterruptPhases, ASignalWhileTheStatementsAreCompiledEndsTheStepThere) {
    std::string program = "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' lognote;\n"
                          "  parms b1=190 b2=700 b3=350 s2u=400 s2e=60 k=1 m=1;\n";
    for (int i = 0; i < 100000; i++) program += "  t" + std::to_string(i) + " = b1 * k + age / m - 0.5;\n";
    program += "  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
               "  model circumference ~ normal(num / den, s2e);\n"
               "  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n";
    Stopped s = signal_when(program, "many_statements.qal", "LOGNOTE is on");
    EXPECT_EQ(s.exit_status, 143) << s.log;
    EXPECT_NE(s.log.find("ERROR: The step was interrupted by SIGTERM while its statements were read and compiled"),
              std::string::npos)
        << s.log;
    for (const char *blamed : {"Reading the data.", "reading was stopped", "while the data were read"})
        EXPECT_EQ(s.log.find(blamed), std::string::npos) << blamed << "\n" << s.log;
}

// A grid of a million points without BEST= lists every point (94 MB of listing), which a
// signal during the printing waited for, and the log then said that the optimization could
// not be completed. The table ends at the signal with a line that says where, and the log
// says it too; the fit stops at the best point.
TEST(InterruptPhases, AGridsListingStopsAtTheSignal) {
    const std::string program = kMillionPointGrid;
    std::string listing, log;
    const pid_t pid = start_qal(program, "grid_listing.qal", &listing, &log);
    ASSERT_GT(pid, 0);
    // Once a megabyte of the points is on the listing.
    struct stat sb;
    for (int i = 0; i < 6000 && !(::stat(listing.c_str(), &sb) == 0 && sb.st_size > (1 << 20)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const int st = wait_child(pid, 300);
    const std::string text = read_file(log);
    ASSERT_TRUE(st != -1 && WIFEXITED(st)) << text;
    EXPECT_EQ(WEXITSTATUS(st), 143) << text;
    const std::string told = "WARNING: The listing of the table Parameters stopped after row ";
    const size_t at = text.find(told);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_LT(std::strtol(text.c_str() + at + told.size(), nullptr, 10), 1000000) << text;
    EXPECT_EQ(text.find("(549/"), std::string::npos) << text;
    EXPECT_NE(text.find("The optimization stopped at iteration 0 because"), std::string::npos) << text;
    const std::string out = read_file(listing);
    EXPECT_NE(out.find("The table stopped after row "), std::string::npos);
    EXPECT_NE(out.find("Parameter Estimates"), std::string::npos);
}

}  // namespace
