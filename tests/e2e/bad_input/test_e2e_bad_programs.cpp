// Bad programming statements: nesting deeper than the compiler walks, runaway array
// dimensions, runs that stop, and errors in MODEL arguments; each ends with a numbered
// message that says what and where, and the exit status of its kind.
#include <gtest/gtest.h>

#include "tests/e2e/bad_input/bad_program_kit.h"

namespace {

// The compiler's walkers recurse; without a limit these crashed by stack overflow. They
// must be refused quickly, with the language's message 111.
TEST(BadPrograms, DeepNestingIsRefused) {
    run_cases({
        {"long_sum", orange("", "  z = " + repeat("b1 + ", 30000) + "b1;\n"), 3, "(111)"},
        {"unary_minus", orange("", "  z = " + repeat("- ", 100000) + "b1;\n"), 3, "(111)"},
        {"nested_if", orange("", "  " + repeat("if b1 > 0 then ", 10000) + "z = 1;\n"), 3, "(111)"},
        {"else_if_chain", orange("", "  z = 0;\n" + repeat("  if b1 > 0 then z = 1; else\n", 10000) + "  z = 2;\n"), 3,
         "(111)"},
        {"nested_do", orange("", repeat("  do;\n", 10000) + "  z = 1;\n" + repeat("  end;\n", 10000)), 3, "(111)"},
        {"nested_then_do", orange("", repeat("  if b1 > 0 then do;\n", 10000) + "  z = 1;\n" + repeat("  end;\n", 10000)),
         3, "(111)"},
    });
    // Within the limits the same shapes still compile and the fit runs; parentheses alone
    // add no level.
    QalRun ok = run_qal(orange("", "  z = " + repeat("b1 + ", 500) + "b1;\n" + repeat("  do;\n", 200) + "  w = 1;\n" +
                                       repeat("  end;\n", 200) + "  y = " + repeat("(", 20000) + "b1" +
                                       repeat(")", 20000) + ";\n"),
                        "nesting_within_limits.qal");
    EXPECT_EQ(ok.status, 0) << ok.log;
}

// Every array element is a variable of the program: a dimension of two billion interned
// symbols until memory ran out.
TEST(BadPrograms, ArrayDimensionsAreLimited) {
    run_cases({
        {"array_huge", orange("", "  array big[2000000000] _temporary_;\n"), 3, "at most 100000 elements"},
        {"array_fraction", orange("", "  array big[1.5];\n"), 3, "expected a dimension"},
    });
}

// A run of the programming statements that stops names the statement and the reason; the
// log said only "The model program failed at observation 1."
TEST(BadPrograms, FailedRunNamesStatementAndReason) {
    run_cases({
        {"subscript", orange("", "  array a[3] _temporary_;\n  a[age] = 1;\n"), 2,
         "Line 9, column 3: an array subscript is out of range"},
        {"do_by_zero", orange("", "  do i = 1 to 3 by b1 - 190;\n  end;\n"), 2, "Line 8, column 6: a DO loop has BY 0"},
    });
}

// A MODEL argument is compiled twice (as written and inside the generated statements): its
// unknown function is reported once, at the user's line.
TEST(BadPrograms, UnknownFunctionInModelReportedOnce) {
    std::string program = orange("");
    program.replace(program.find("normal(num / den"), 16, "normal(foo(num) / den");
    QalRun r = run_qal(program, "unknown_function.qal");
    EXPECT_EQ(r.status, 2) << r.log;
    const std::string what = "The function FOO is unknown.";
    const size_t first = r.log.find(what);
    ASSERT_NE(first, std::string::npos) << r.log;
    EXPECT_EQ(r.log.find(what, first + 1), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Line 6, column 10: " + what), std::string::npos) << r.log;
}

}  // namespace
