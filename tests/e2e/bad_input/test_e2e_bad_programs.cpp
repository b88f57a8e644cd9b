// Bad programming statements: nesting deeper than the compiler walks, runaway array
// dimensions, runs that stop, and errors in MODEL arguments; each ends with a numbered
// message that says what and where, and the exit status of its kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/bad_input/bad_program_kit.h"
#include "tests/support/dyestuff.h"

namespace {

// The compiler's walkers recurse; without a limit these crashed by stack overflow. They
// must be refused quickly, with the language's message 111.
TEST(BadPrograms, DeepNestingIsRefused) {
    run_cases({
        {"long_power", orange("", "  z = " + repeat("b1 ** ", 30000) + "b1;\n"), 3, "(111)"},
        {"nested_calls", orange("", "  z = " + repeat("exp(", 1001) + "b1" + repeat(")", 1001) + ";\n"), 3,
         "more than 1000 levels of parentheses, calls or operators (a chain written flat, as a + b + c, counts as one). (111)"},
        {"nested_products", orange("", "  z = " + repeat("b1 * (", 1001) + "b1" + repeat(")", 1001) + ";\n"), 3,
         "more than 1000 levels of parentheses, calls or operators (a chain written flat, as a + b + c, counts as one). (111)"},
        {"unary_minus", orange("", "  z = " + repeat("- ", 100000) + "b1;\n"), 3, "(111)"},
        {"nested_if", orange("", "  " + repeat("if b1 > 0 then ", 10000) + "z = 1;\n"), 3, "(111)"},
        {"else_if_chain", orange("", "  z = 0;\n" + repeat("  if b1 > 0 then z = 1; else\n", 10000) + "  z = 2;\n"), 3,
         "(111)"},
        {"nested_do", orange("", repeat("  do;\n", 10000) + "  z = 1;\n" + repeat("  end;\n", 10000)), 3, "(111)"},
        {"nested_then_do", orange("", repeat("  if b1 > 0 then do;\n", 10000) + "  z = 1;\n" + repeat("  end;\n", 10000)),
         3, "(111)"},
        {"nested_parentheses", orange("", "  y = " + repeat("(", 100000) + "b1" + repeat(")", 100000) + ";\n"), 3,
         "more than 1000 levels of parentheses, calls or operators (a chain written flat, as a + b + c, counts as one). (111)"},
    });
    // Within the limits the same shapes still compile and the fit runs.
    QalRun ok = run_qal(orange("", "  z = " + repeat("b1 + ", 500) + "b1;\n" + repeat("  do;\n", 200) + "  w = 1;\n" +
                                       repeat("  end;\n", 200) + "  y = " + repeat("(", 1000) + "b1" +
                                       repeat(")", 1000) + ";\n"),
                        "nesting_within_limits.qal");
    EXPECT_EQ(ok.status, 0) << ok.log;
}

// A flat chain is no nesting: a mean written as a sum of 1,200 terms, most of them fixed
// numbers, fits as the compact program does, to the last digit of every table. Before, more
// than 1,000 terms were refused as too deeply nested.
TEST(BadPrograms, LongFlatSumFitsAsTheCompactForm) {
    std::string terms;
    for (int k = 0; k < 1200; k++) terms += k == 400 ? " + b1" : (k == 800 ? " + u1" : (k % 2 ? " - 0*age" : " + 0*age"));
    std::string program = orange("");
    const std::string compact = "num = b1 + u1;";
    ASSERT_NE(program.find(compact), std::string::npos);
    program.replace(program.find(compact), compact.size(), "num = 0" + terms + ";");
    QalRun want = run_qal(orange(""), "compact_sum.qal");
    QalRun got = run_qal(program, "long_sum.qal");
    ASSERT_EQ(want.status, 0) << want.log;
    ASSERT_EQ(got.status, 0) << got.log;
    EXPECT_EQ(estimates(want.listing).size(), 5u);
    EXPECT_EQ(estimates(got.listing), estimates(want.listing));
    EXPECT_EQ(minus_two_ll(got.listing), minus_two_ll(want.listing));
    EXPECT_EQ(got.listing, want.listing);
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
// unknown function is reported once, at the user's statement.
TEST(BadPrograms, UnknownFunctionInModelReportedOnce) {
    std::string program = orange("");
    program.replace(program.find("normal(num / den"), 16, "normal(foo(num) / den");
    QalRun r = run_qal(program, "unknown_function.qal");
    EXPECT_EQ(r.status, 2) << r.log;
    const std::string what = "The function FOO is unknown.";
    const size_t first = r.log.find(what);
    ASSERT_NE(first, std::string::npos) << r.log;
    EXPECT_EQ(r.log.find(what, first + 1), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Line 6, column 3: " + what), std::string::npos) << r.log;
}

// A mistake in an argument of MODEL is compiled inside the statements the distribution
// generates, whose lines continue the program's numbering: it was reported twice, at the
// lines of the generated text (the RANDOM statement, a blank line, a line past the end).
// It is the MODEL statement's, once; the same mistake in RANDOM or in a programming
// statement keeps its own place.
TEST(BadPrograms, ErrorsInGeneratedStatementsNameTheUsersStatementOnce) {
    std::vector<CsvLine> rows;
    for (int k = 0; k < 12; k++) rows.push_back({std::string(1, char('A' + k / 4)), k % 2 ? "a" : "b", 60.0 + k % 5});
    const std::string data = write_csv("text_column.csv", {"batch", "cask", "strength"}, rows);
    const std::string head = "proc vantrel data='" + data + "';\n  parms mu=60 s2e=1 s2u=1;\n";
    const std::string random = "  random u ~ normal(0, s2u) subject=batch;\n";
    const std::string mixed = "Character and numeric values are mixed in one operation. (120)";
    const struct {
        const char *name;
        std::string program, place;
    } cases[] = {
        {"model_line_4_of_6", head + "  m = mu + u;\n  model strength ~ normal(m, s2e*cask);\n" + random + "run;\n",
         "Line 4, column 3: "},
        {"model_between_blank_lines",
         head + "\n  model strength ~ normal(mu + u, s2e*cask);\n\n" + random + "run;\n", "Line 4, column 3: "},
        {"model_mean", head + "  model strength ~ normal(mu + u*cask, s2e);\n" + random + "run;\n", "Line 3, column 3: "},
        {"random_argument",
         head + "  model strength ~ normal(mu + u, s2e);\n  random u ~ normal(0, s2u*cask) subject=batch;\nrun;\n",
         "Line 4, column 24: "},
        {"programming_statement", head + "  v = s2e*cask;\n  model strength ~ normal(mu + u, v);\n" + random + "run;\n",
         "Line 3, column 7: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QalRun r = run_qal(c.program, std::string("generated_place_") + c.name + ".qal");
        EXPECT_EQ(r.status, 2) << r.log;
        EXPECT_NE(r.log.find("ERROR: " + c.place + mixed), std::string::npos) << r.log;
        size_t errors = 0;
        for (size_t at = r.log.find("ERROR"); at != std::string::npos; at = r.log.find("ERROR", at + 1)) errors++;
        EXPECT_EQ(errors, 1u) << r.log;
    }
}

// Words that fit the case. Without BY groups a message speaks of the input data set, not of
// "this BY group". A misspelt statement keyword, read as the name an assignment starts
// with and followed by a word no assignment takes, is said to be no statement of the
// procedure, where the parser said it expected '(', '[', '{' or '='. No line of the log ends
// in blanks: a message kept in a blank-padded field (the singular Hessian's) carried
// 165 of them.
TEST(BadPrograms, WordsFitTheCase) {
    auto replaced = [](std::string program, const std::string &what, const std::string &with) {
        return program.replace(program.find(what), what.size(), with);
    };
    std::vector<QalRun> runs;
    QalRun no_valid = run_qal(replaced(orange(""), "normal(num / den", "normal(log(-1) + num / den"), "no_valid_obs.qal");
    EXPECT_EQ(no_valid.status, 2) << no_valid.log;
    EXPECT_NE(no_valid.log.find("ERROR: No valid observations are available in the input data set. (503/2060)"),
              std::string::npos)
        << no_valid.log;
    EXPECT_EQ(no_valid.log.find("BY group"), std::string::npos) << no_valid.log;
    runs.push_back(no_valid);
    const struct {
        const char *keyword, *typo, *place;
    } typos[] = {
        {"model circumference", "modle circumference", "Line 6, column 3: "},
        {"parms b1", "parmz b1", "Line 2, column 3: "},
        {"random u1", "randon u1", "Line 7, column 3: "},
    };
    for (const auto &t : typos) {
        SCOPED_TRACE(t.typo);
        QalRun r = run_qal(replaced(orange(""), t.keyword, t.typo), "misspelt_keyword.qal");
        EXPECT_EQ(r.status, 3) << r.log;
        const std::string word = std::string(t.typo).substr(0, std::string(t.typo).find(' '));
        EXPECT_NE(r.log.find(std::string("ERROR: ") + t.place + "'" + word +
                             "' is not a statement of the procedure. The statement is ignored. (112)"),
                  std::string::npos)
            << r.log;
        EXPECT_EQ(r.log.find("expected"), std::string::npos) << r.log;
        runs.push_back(r);
    }
    // An assignment that lacks its '=' is still said to lack it.
    QalRun no_equals = run_qal(orange("", "  z 2*b1;\n"), "assignment_without_equals.qal");
    EXPECT_NE(no_equals.log.find("expected"), std::string::npos) << no_equals.log;
    EXPECT_EQ(no_equals.log.find("is not a statement of the procedure"), std::string::npos) << no_equals.log;
    // Dyestuff from a start far from its optimum ends where the Hessian is singular.
    runs.push_back(run_qal("proc vantrel data='" + dyestuff_csv(1) +
                               "';\n  parms b0=1500 s2u=50000 s2e=2500;\n  model Yield ~ normal(b0 + u, s2e);\n"
                               "  random u ~ normal(0, s2u) subject=Batch;\nrun;\n",
                           "singular_hessian.qal"));
    for (const QalRun &r : runs) {
        size_t from = 0;
        for (size_t end = r.log.find('\n'); end != std::string::npos; from = end + 1, end = r.log.find('\n', from))
            EXPECT_FALSE(end > from && r.log[end - 1] == ' ') << r.log.substr(from, end - from);
    }
}

// Errors found while the statements are set up point at the statement (or the item of it)
// they are about, as the parser's errors do, and carry their number; before, they said
// what went wrong but not where.
TEST(BadPrograms, SetUpErrorsNameTheirPlace) {
    // "Line L, column C: " of `token` (the n-th on its line) in the program's text.
    auto place = [](const std::string &program, const std::string &token, int nth = 1) {
        size_t at = std::string::npos;
        for (int k = 0; k < nth; k++) at = program.find(token, at == std::string::npos ? 0 : at + 1);
        const size_t line_start = program.rfind('\n', at) + 1;   // npos + 1 == 0 on line 1
        const long line = 1 + std::count(program.begin(), program.begin() + long(at), '\n');
        return "Line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1) + ": ";
    };
    auto replaced = [](std::string program, const std::string &what, const std::string &with) {
        return program.replace(program.find(what), what.size(), with);
    };
    const std::string poisson = replaced(orange("method=firo"), "normal(num / den, s2e)", "poisson(num)");
    const struct {
        const char *name;
        std::string program;
        std::string token;   // where the message must point
        int nth;
        const char *number;
    } cases[] = {
        {"proc_option", orange("qtol=1e-300"), "vantrel", 1, "(503/134)"},
        {"model_twice", orange("", "  model circumference ~ normal(num, s2e);\n"), "model", 2, "(503/12)"},
        {"deferred_model_error", poisson, "model", 1, "(503/19)"},
        {"parameter_twice", replaced(orange(""), "s2e=60;", "s2e=60 b1=3;"), "b1=3", 1, "(503/237)"},
        {"response_unknown", replaced(orange(""), "model circumference", "model girth"), "girth", 1, "(503/5)"},
        {"random_expression_count", replaced(orange(""), "normal(0, s2u)", "normal([0, 1], [s2u])"), "random", 1,
         "(503/15)"},
        {"effect_unused", replaced(orange(""), "num = b1 + u1;", "num = b1;"), "u1 ~", 1, "(503/10)"},
        {"bounds_not_a_parameter", orange("", "  bounds num > 0;\n"), "num > 0", 1, "(503/252)"},
        // A misspelt name that nothing else uses: no new parameter, but the error.
        {"bounds_misspelt", orange("", "  bounds s2uu >= 0;\n"), "s2uu", 1, "(503/252)"},
        // A value no bound can take, written as a name, was made a parameter and the
        // statement read as relating two parameters (503/251).
        {"bounds_nan", orange("", "  bounds s2u >= nan;\n"), "nan;", 1, "(503/255)"},
        {"bounds_infinity", orange("", "  bounds INF >= s2e, s2u > 0;\n"), "INF", 1, "(503/255)"},
        {"estimate_uses_data", orange("", "  estimate 'e' b1 * age;\n"), "estimate", 1, "(503/38)"},
        {"cmptmodel_keyword", orange("", "  cmptmodel ncomps=1 parmtype=1;\n"), "cmptmodel", 1, "(503/902)"},
    };
    for (const auto &c : cases) {
        QalRun r = run_qal(c.program, std::string("setup_place_") + c.name + ".qal");
        EXPECT_GE(r.status, 2) << c.name << "\n" << r.log;
        const std::string where = place(c.program, c.token, c.nth);
        const size_t at = r.log.find("ERROR: " + where);
        if (at == std::string::npos) {
            ADD_FAILURE() << c.name << ": no error at " << where << "\n" << r.log;
            continue;
        }
        const std::string line = r.log.substr(at, r.log.find('\n', at) - at);
        EXPECT_NE(line.find(c.number), std::string::npos) << c.name << "\n" << line;
    }
    // A name the statements use without defining it is a parameter that BOUNDS may bound.
    QalRun implicit = run_qal(replaced(orange("", "  bounds s2e > 0;\n"), " s2e=60;", ";"), "setup_place_implicit.qal");
    EXPECT_LE(implicit.status, 1) << implicit.log;
    EXPECT_NE(implicit.log.find("The name s2e is used but not defined"), std::string::npos) << implicit.log;
    EXPECT_EQ(implicit.log.find("503/252"), std::string::npos) << implicit.log;
}

// Crossed random effects (lme4's Penicillin: every sample on every plate) are refused with
// the message that RANDOM statements must nest; it invited SUBJECT=sample(plate), which fits
// another model without a word of it. The message says that nesting is no way to write them.
TEST(BadPrograms, CrossedEffectsAreNotWrittenAsNested) {
    std::vector<CsvLine> rows;
    for (int p = 0; p < 4; p++)
        for (int k = 0; k < 3; k++) rows.push_back({std::string(1, char('a' + p)), std::string(1, char('A' + k)), 20 + p + k});
    const std::string data = write_csv("crossed.csv", {"plate", "sample", "diameter"}, rows);
    QalRun r = run_qal("proc vantrel data='" + data + "';\n  parms b0=22 s2p=1 s2s=1 s2e=1;\n"
                       "  model diameter ~ normal(b0 + up + us, s2e);\n"
                       "  random up ~ normal(0, s2p) subject=plate;\n  random us ~ normal(0, s2s) subject=sample;\nrun;\n",
                       "crossed.qal");
    EXPECT_EQ(r.status, 3) << r.log;
    EXPECT_NE(r.log.find("The SUBJECT= variables of the RANDOM statements do not nest"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Crossed random effects are not fitted, and nesting is no way to write them: with "
                         "SUBJECT=b(a) each b within each a is a subject of its own, which is another model. (503/504)"),
              std::string::npos)
        << r.log;
}

}  // namespace
