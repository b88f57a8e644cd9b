// Problems of the program text found by the step splitter: each has a number, a line and
// column, and a rank that reaches qal's exit status.
#include <gtest/gtest.h>

#include "host/cli/host_cli.h"

namespace {

TEST(ProgramProblems, NumberPositionAndRank) {
    const struct {
        const char *program;
        int line, column, number, rank;
    } cases[] = {
        {"proc vantrel; run;\n  /* open", 2, 3, kProgUnclosed, 3},
        {"proc vantrel data='x.csv\n;run;", 1, 19, kProgUnclosed, 3},
        {"proc vantrel; run;\n data a; run;", 2, 2, kProgStepUnsupported, 2},
        {"x = 1;\nproc vantrel; run;", 1, 1, kProgStrayStatement, 1},
    };
    for (const auto &c : cases) {
        ProgramSplit s = host_split_program(c.program);
        ASSERT_EQ(s.problems.size(), 1u) << c.program;
        const ProgramProblem &p = s.problems[0];
        EXPECT_EQ(p.line, c.line) << c.program;
        EXPECT_EQ(p.column, c.column) << c.program;
        EXPECT_EQ(p.number, c.number) << c.program;
        EXPECT_EQ(p.rank, c.rank) << c.program;
    }
}

}  // namespace
