// A signal during a long phase other than the optimizer's iterations ends the step at the
// next unit of that phase's work, with a log line naming where it stopped: a starting grid
// of a million points, and an MCMC chain of a hundred million samples, whose samples drawn
// so far are kept in OUT=. The child is signalled once the log shows the phase has begun,
// and nothing is timed but a generous safety limit.
#include <gtest/gtest.h>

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
    // "...; the N samples drawn so far are written to the OUT= data set."
    const size_t the = s.log.find("; the ", at);
    ASSERT_NE(the, std::string::npos) << s.log;
    const long drawn = std::strtol(s.log.c_str() + the + 6, nullptr, 10);
    EXPECT_GE(drawn, 1000) << s.log;
    EXPECT_EQ(long(csv_rows(out).size()), drawn) << s.log;
}

}  // namespace
