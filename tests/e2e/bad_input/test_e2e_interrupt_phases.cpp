// A signal during a long phase other than the optimizer's iterations ends the step at the
// next unit of that phase's work, with a log line naming where it stopped: a starting grid
// of a million points, an MCMC chain of a hundred million samples, whose samples drawn
// so far are kept in OUT=, a data pass over a hundred thousand subjects, which ends the fit
// at its last iterate, and the passes before the first iterate, which end it without one.
// A stopped grid lists its best point and says where it stopped. The child is signalled once
// the log shows the phase has begun; the grid and the chain are timed by nothing but a
// generous safety limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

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
TEST(InterruptPhases, AStoppedGridListsItsBestPointAndWhereItStopped) {
    const std::string program =
        "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' lognote=1;\n"
        "  parms b1=150 to 250 by 0.25 b2=600 to 800 by 1 b3=300 to 400 by 5 s2u=400 s2e=60;\n"
        "  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
        "  model circumference ~ normal(num / den, s2e);\n"
        "  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n";
    Timed t = signal_after(program, "Evaluating the objective function at 1692621 starting points.");
    ASSERT_TRUE(t.exited) << t.log;
    EXPECT_EQ(t.exit_status, 143) << t.log;
    EXPECT_NE(t.log.find("The starting-value grid stopped after point"), std::string::npos) << t.log;
    // The header of the points, its rule, one point, then the line that says where it stopped.
    const size_t head = t.listing.find("Negative Log Likelihood");
    ASSERT_NE(head, std::string::npos) << t.listing.substr(0, 4000);
    size_t at = head;
    for (int line = 0; line < 3 && at != std::string::npos; line++) at = t.listing.find('\n', at + 1);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(t.listing.compare(at + 1, 40, "The starting-value grid stopped after po"), 0)
        << t.listing.substr(head, 2000);
    EXPECT_NE(t.listing.find("The optimization stopped at the last iterate"), std::string::npos);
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

}  // namespace
