// The step splitter and the exit-status ranking of qal.
#include <gtest/gtest.h>

#include "host/cli/host_cli.h"

namespace {

TEST(ProgramSteps, FindsStepsAcrossCommentsAndQuotes) {
    const char *program =
        "/* header; with a semicolon */\n"
        "* a comment statement;\n"
        "proc vantrel data='a;b.csv';\n"
        "  model y ~ normal(m, s); /* ; */\n"
        "run;\n"
        "PROC other; RUN;\n"
        "proc VANTREL; parms a=1;\n";
    ProgramSplit s = host_split_program(program);
    ASSERT_EQ(s.steps.size(), 3u);
    EXPECT_EQ(s.steps[0].proc_name, "VANTREL");
    EXPECT_EQ(s.steps[0].first_line, 3);
    EXPECT_TRUE(s.steps[0].ended_by_run);
    EXPECT_EQ(s.steps[0].text, "proc vantrel data='a;b.csv';\n  model y ~ normal(m, s); /* ; */\n");
    EXPECT_EQ(s.steps[1].proc_name, "OTHER");
    EXPECT_EQ(s.steps[2].first_line, 7);
    EXPECT_FALSE(s.steps[2].ended_by_run);
    EXPECT_TRUE(s.problems.empty());
}

TEST(ProgramSteps, ReportsUnterminatedTextAndStrayStatements) {
    EXPECT_FALSE(host_split_program("x = 1;").problems.empty());
    EXPECT_FALSE(host_split_program("proc vantrel data='open;\nrun;").problems.empty());
    EXPECT_FALSE(host_split_program("/* never closed").problems.empty());
}

// The step that unclosed text cuts short is not run, as its message says; the steps before it are.
TEST(ProgramSteps, StepCutShortIsNotRun) {
    EXPECT_TRUE(host_split_program("proc vantrel data='open;\nrun;").steps.empty());
    ProgramSplit s = host_split_program("proc vantrel; run;\nproc vantrel; x = 1; /* open");
    ASSERT_EQ(s.steps.size(), 1u);
    EXPECT_TRUE(s.steps[0].ended_by_run);
}

// The exit-status rule as the command documents it: 0 success, 1 warning (4), 2 errors
// (120, 1008, 1012, 1016, 1020), 3 statement errors (3000), 4 internal (9999, a negative
// host status such as 0x80008001, anything else).
TEST(ProgramSteps, StatusRanks) {
    const struct {
        int status, rank;
    } cases[] = {{0, 0}, {4, 1}, {120, 2}, {1008, 2}, {1012, 2}, {1016, 2}, {1020, 2},
                 {3000, 3}, {9999, 4}, {-2147450879, 4}, {17, 4}};
    for (auto c : cases) EXPECT_EQ(host_status_rank(c.status), c.rank) << c.status;
}

}  // namespace
