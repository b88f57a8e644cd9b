// Bad programming statements: nesting deeper than the compiler walks and runaway array
// dimensions end with a numbered message that says what and where, and the exit status of
// their kind.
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

}  // namespace
