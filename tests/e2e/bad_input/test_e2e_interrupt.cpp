// A run stopped by SIGTERM or SIGINT while the optimizer iterates: the step ends at the
// next iteration with the results of the last iterate and a status that is not a success,
// later steps are not run, and qal exits with 128 + the signal.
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

}  // namespace
