// A run stopped by SIGTERM or SIGINT while the optimizer iterates: the step ends at the
// next iteration with the results of the last iterate and a status that is not a success,
// later steps are not run, qal exits with 128 + the signal, and the log tells the stop, not
// a failure.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/bad_input/bad_program_kit.h"

namespace {

TEST(Interrupt, SignalEndsTheStepWithTheLastIterate) {
    // A busy loop in the model program makes each evaluation take a good part of a second,
    // and a start far from the estimates makes the fit take some thirty iterations; a
    // second step must not run after the signal.
    const std::string step =
        "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' lognote=2;\n"
        "  parms b1=100 b2=400 b3=200 s2u=300 s2e=200;\n"
        "  do k = 1 to 300000; end;\n"
        "  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
        "  model circumference ~ normal(num / den, s2e);\n"
        "  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n";
    for (int sig : {SIGTERM, SIGINT}) {
        std::string listing, log;
        pid_t pid = start_qal(step + step, "interrupt_" + std::to_string(sig) + ".qal", &listing, &log);
        ASSERT_GT(pid, 0);
        // The listing's tables are written when the step ends, so the log's note that the
        // first iteration begins (LOGNOTE=2) shows the optimizer at work: the fit takes some
        // ten seconds of iterations, and the signal comes early in them, whatever the load.
        ASSERT_TRUE(wait_for_text(pid, log, "Iteration 1 begins.", 120)) << read_file(log);
        ASSERT_EQ(kill(pid, sig), 0);
        const int st = wait_child(pid, 120);
        const std::string text = read_file(log), out = read_file(listing);
        ASSERT_TRUE(st != -1 && WIFEXITED(st)) << "qal did not end after the signal\n" << text;
        EXPECT_EQ(WEXITSTATUS(st), 128 + sig) << text;
        EXPECT_NE(text.find("The optimization stopped at iteration"), std::string::npos) << text;
        EXPECT_NE(text.find("ended with status 1012"), std::string::npos) << text;
        EXPECT_NE(text.find("the steps after it are not run"), std::string::npos) << text;
        // What is known is written, once: the stop and the estimates of the last iterate.
        EXPECT_NE(out.find("The optimization stopped at the last iterate"), std::string::npos) << out;
        const size_t first = out.find("Parameter Estimates");
        EXPECT_NE(first, std::string::npos) << out;
        EXPECT_EQ(out.find("Specifications", out.find("Specifications") + 1), std::string::npos) << out;
    }
}

// What a run a signal stopped tells: that it was interrupted, at which iteration, and the
// last iterate's results with their gradient, once; never a failure of the optimization or
// of its derivatives, nor a row of the Iteration History twice. The signal comes at a fixed
// objective call (LOGNOTE=3 notes each one): in the Newton check at the criterion met, on
// both optimizer paths (the module's own notes the check's calls after the iteration's
// row), amid NRRIDG's Hessian at a point it has just accepted (no iterate yet: the run goes
// back to the one before), and in a line search.
TEST(Interrupt, TheLogTellsTheStopAndNoFailure) {
    const std::string data = logistic_subjects();
    ASSERT_FALSE(data.empty());
    struct Case {
        const char *what, *options, *marker;
        int iteration;   // the last iterate's
    };
    const Case cases[] = {
        {"QUANEW, in the Newton check", "", "Objective call 28:", 10},
        {"QUANEW on the module's own optimizer, in the Newton check", " znlp", "Objective call 25:", 10},
        {"NRRIDG, in the Hessian at a point just accepted", " technique=nrridg", "Objective call 34:", 1},
        {"QUANEW, in a line search", "", "Iteration 3 begins.", 2},
    };
    for (const Case &c : cases) {
        const std::string program = "proc vantrel data='" + data + "' qpoints=1 lognote=3" + c.options +
                                    ";\n  parms b0=0 b1=0 s2u=1;\n  eta = b0 + b1*x + u;\n  p = 1/(1+exp(-eta));\n"
                                    "  model y ~ binary(p);\n  random u ~ normal(0, s2u) subject=subject;\nrun;\n";
        std::string listing, log;
        const pid_t pid = start_qal(program, "interrupt_log.qal", &listing, &log);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_for_text(pid, log, c.marker, 300)) << c.what << read_file(log);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        const int st = wait_child(pid, 120);
        const std::string text = read_file(log), out = read_file(listing);
        ASSERT_TRUE(st != -1 && WIFEXITED(st)) << c.what << text;
        EXPECT_EQ(WEXITSTATUS(st), 143) << c.what << text;
        EXPECT_NE(text.find("The optimization stopped at iteration " + std::to_string(c.iteration) + " because"),
                  std::string::npos)
            << c.what << text;
        for (const char *failure : {"(549/", "cannot be completed", "cannot be evaluated", "failed"})
            EXPECT_EQ(text.find(failure), std::string::npos) << c.what << ": " << failure << "\n" << text;
        // One row per iteration, the last the iterate the run stopped at.
        const auto rows = table_lines(out, "Iteration History");
        ASSERT_FALSE(rows.empty()) << c.what << out;
        for (size_t k = 0; k < rows.size(); k++) EXPECT_EQ(rows[k][0], std::to_string(k + 1)) << c.what << out;
        EXPECT_EQ(rows.back()[0], std::to_string(c.iteration)) << c.what << out;
        // The estimates of that iterate with its gradient (the table's last column).
        const auto estimates = table_lines(out, "Parameter Estimates");
        ASSERT_EQ(estimates.size(), 3u) << c.what << out;
        for (const auto &row : estimates) EXPECT_NE(row.back(), ".") << c.what << out;
    }
}

}  // namespace
