// Statements and values: missing values and domain errors as a table of cases, constants
// computed once, control flow, character values, retained state, failures, ABORT and PUT
// output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/lang/missing_values.h"
#include "host/lang/listing.h"
#include "module/data_records.h"
#include "tests/support/lang_fixture.h"

namespace {

// Defined ahead of the tables that use it, because objects at namespace scope in one file are
// initialised in the order they are defined.
const double M = lang_missing();

struct ValueCase {
    const char *program;
    double x;           // value of x before the run
    double want;        // M: missing expected
    // With -1 the row demands more than silence about one kind: the count of every kind must be
    // zero after the run.
    int note;           // note counted, or -1
};

// Arithmetic on a missing operand gives missing and a note, even for 0 * . where zero might seem
// the answer. Comparisons, logic, min and max take a missing value without a note: it is below
// every number and counts as false, and min and max skip it unless nothing else is left. The row
// "not x in (-1, -2)" with x = 3 wants 1, which holds only if NOT applies to the whole IN test;
// (not 3) is 0 and is not in the list, so the other reading would give 0.
const ValueCase kValueCases[] = {
    {"y = . + 1;", 0, M, kNoteMissingOperand},
    {"y = x * 2;", M, M, kNoteMissingOperand},
    {"y = 0 * .;", 0, M, kNoteMissingOperand},
    {"y = -x;", M, M, kNoteMissingOperand},
    {"y = 1/0;", 0, M, kNoteDivZero},
    {"y = x/x;", 0, M, kNoteDivZero},
    {"y = log(0);", 0, M, kNoteDomain},
    {"y = log(-1);", 0, M, kNoteDomain},
    {"y = sqrt(-1);", 0, M, kNoteDomain},
    {"y = exp(1000);", 0, M, kNoteOverflow},
    {"y = 1e300*1e300;", 0, M, kNoteOverflow},
    {"y = (-8)**(1/3);", 0, M, kNoteDomain},
    {"y = 0**(-1);", 0, M, kNoteDomain},
    {"y = (-2)**3;", 0, -8, -1},
    {"y = mod(5, 0);", 0, M, kNoteDivZero},
    {"y = arsin(2);", 0, M, kNoteDomain},
    {"y = lgamma(0);", 0, M, kNoteDomain},
    {"y = lgamma(-2);", 0, M, kNoteDomain},
    {"y = probit(1);", 0, M, kNoteDomain},
    {"y = gamma(200);", 0, M, kNoteOverflow},
    {"y = (. < -1e300);", 0, 1, -1},
    {"y = (x < 0);", M, 1, -1},
    {"y = (x = .);", M, 1, -1},
    {"y = (.A > .);", 0, 1, -1},
    {"y = (._ < .);", 0, 1, -1},
    {"y = (.Z > .A);", 0, 1, -1},
    {"y = (.A = .);", 0, 0, -1},
    {"y = min(., 3, 5);", 0, 3, -1},
    {"y = max(x, -2);", M, -2, -1},
    {"y = max(., .);", 0, M, -1},
    {"y = (. >< 2);", 0, M, -1},
    {"y = (. <> 2);", 0, 2, -1},
    {"y = (x and 1);", M, 0, -1},
    {"y = (0 or x);", M, 0, -1},
    {"y = (1 and 2);", 0, 1, -1},
    {"y = not x;", M, 1, -1},
    {"y = (x in (1, 2.5, 7));", 2.5, 1, -1},
    {"y = (x in (1, 2.5, 7));", 7, 1, -1},
    {"y = (x in (1, 2.5, 7));", 4, 0, -1},
    {"y = (x in (., 1));", M, 1, -1},
    {"y = not x in (-1, -2);", -2, 0, -1},
    {"y = not x in (-1, -2);", 3, 1, -1},
    {"if x then y = 1; else y = 2;", M, 2, -1},
    {"y = floor(-1.5) + ceil(1.2) + int(-1.7) + round(2.5) + round(1.234, 0.01);", 0, -2 + 2 - 1 + 3 + 1.23, -1},
    {"y = abs(x) + sign(x);", -3, 2, -1},
    {"y = 2**10 - 1;", 0, 1023, -1},
    {"y = x eq 2 and x ne 3 and x lt 4 and x le 2 and x gt 1 and x ge 2;", 2, 1, -1},
};

class MissingTable : public ::testing::TestWithParam<ValueCase> {};

TEST_P(MissingTable, Value) {
    const ValueCase &c = GetParam();
    // Both run modes must agree on value and notes. A new fixture for each mode starts the note
    // counts afresh, so a count left by mode 0 can't satisfy the check for mode 1.
    for (int mode = 0; mode < 2; mode++) {
        LangFixture fx;
        ASSERT_TRUE(fx.parse(c.program)) << fx.error;
        // Many rows never mention x, yet the request and the set below name it in every case.
        fx.sym("x");
        // Derivatives are requested although the test reads only y, so the value and the notes are
        // checked in a program that carries derivative work as well.
        fx.request_all("y", {"x"}, 2);
        ASSERT_TRUE(fx.compile()) << fx.error;
        fx.set("x", c.x);
        int failure = 0;
        EXPECT_EQ(fx.run(mode, &failure), 0);
        EXPECT_EQ(failure, 0);
        double y = fx.get("y");
        if (lang_is_missing(c.want)) {
            // Comparing bits demands the one ordinary missing pattern. Some other missing value,
            // or a NaN left over from the arithmetic, would fail here.
            EXPECT_EQ(num_bits(y), kNumMissingBits) << c.program << " gave " << y;
        } else {
            EXPECT_NEAR(y, c.want, 1e-12) << c.program;
        }
        // A row that names a note requires at least one of that kind and leaves the other kinds
        // unchecked, since one bad operand may set off more than one. A row without a note checks
        // every counter.
        if (c.note >= 0) EXPECT_GT(fx.inst.notes[c.note], 0) << c.program;
        else for (long n : fx.inst.notes) EXPECT_EQ(n, 0) << c.program;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingTable, ::testing::ValuesIn(kValueCases));

// The wrap-up's summary names the statement of each kind's first note: the first counted,
// not the last, in either mode.
TEST(Notes, FirstOfEachKindKeepsItsStatement) {
    for (int mode = 0; mode < 2; mode++) {
        LangFixture fx;
        ASSERT_TRUE(fx.parse("a = 1;\n  y = log(x) + 1/x;\n  z = log(x - 1) + (y + 1) + 1/x;"));
        fx.sym("x");
        fx.request_all("z", {"x"}, 1);
        ASSERT_TRUE(fx.compile()) << fx.error;
        // The second run uses the same instance, so counts add up and the remembered statement has
        // to survive a later run as well as a later line.
        for (int run = 0; run < 2; run++) {
            fx.set("x", 0);
            fx.run(mode);
        }
        // Line 1 of the fixture's text is its procedure statement; line 4 notes every kind
        // of line 3 again.
        for (int k : {kNoteDomain, kNoteDivZero, kNoteMissingOperand}) {
            EXPECT_GE(fx.inst.notes[k], 2) << mode << " kind " << k;
            EXPECT_EQ(fx.inst.note_line[k], 3) << mode << " kind " << k;
            EXPECT_EQ(fx.inst.note_column[k], 3) << mode << " kind " << k;
        }
        EXPECT_EQ(fx.inst.notes[kNoteOverflow], 0) << mode;
    }
}

struct RunCase {
    const char *program;
    double want_y;
};

// Every row runs with x = 3. LEAVE at 4 gives 1+2+3 = 6, CONTINUE at 2 gives 1+3+4+5 = 13, and 10
// to 1 by -3 gives 10+7+4+1 = 22. UNTIL is tested after the body and WHILE before it, so a false
// WHILE leaves y at 0. A SELECT with no matching WHEN and no OTHERWISE changes nothing. Rows that
// read z without assigning it rely on it being missing, so z = . is true and z > 1 is false.
const RunCase kFlowCases[] = {
    {"y = 5; select (x); when (1) y = 1; when (2, 4) y = 2; end;", 5},
    {"y = 5; select (x); when (1) y = 1; when (4, 3) y = 2; end;", 2},
    {"select; when (x > 2) y = 1; otherwise y = 9; end;", 1},
    {"y = 0; do i = 1 to 10; if i = 4 then leave; y = y + i; end;", 6},
    {"y = 0; do i = 1 to 5; if i = 2 then continue; y = y + i; end;", 13},
    {"y = 0; do i = 10 to 1 by -3; y = y + i; end;", 22},
    {"y = 0; do i = 1, 5, 7; y = y + i; end;", 13},
    {"y = 0; do i = 1 to 3, 10; y = y + i; end;", 16},
    {"y = 0; do until (y >= 3); y = y + 1; end;", 3},
    {"y = 0; do while (y < 0); y = y + 1; end;", 0},
    {"y = 0; do i = 1 to 5 while (y < 3); y = y + i; end;", 3},
    {"y = 0; do i = 1 to 0; y = 1; end; z = i;", 0},
    {"y = 0; do; y = 4; end;", 4},
    {"array a{3} (10, 20, 30); y = a{2} + a{3};", 50},
    {"array b{0:2} b0-b2; do k = 0 to 2; b{k} = k*k; end; y = b2;", 4},
    {"if x > 2 then y = 1; else if x > 1 then y = 2; else y = 3;", 1},
    {";;; y = 7;", 7},
    {"if x > 1 and x < 5 then y = 1; else y = 2;", 1},
    {"if x > 1 and x < 2 then y = 1; else y = 2;", 2},
    {"if x < 1 or z = . then y = 1; else y = 2;", 1},
    {"if x < 1 or x > 4 then y = 1; else y = 2;", 2},
    {"if not (x > 1) then y = 1; else y = 2;", 2},
    {"if not (z > 1 or x < 1) then y = 1; else y = 2;", 1},
    {"y = 0; do while (y < 5 and x > 0); y = y + 1; end;", 5},
    {"y = 0; do until (y >= 2 or x < 0); y = y + 1; end;", 2},
    {"select; when (x < 1 or x > 2) y = 1; otherwise y = 9; end;", 1},
};

class FlowTable : public ::testing::TestWithParam<RunCase> {};

TEST_P(FlowTable, Result) {
    LangFixture fx;
    ASSERT_TRUE(fx.parse(GetParam().program)) << fx.error;
    // Rows such as ";;; y = 7;" never name x, but every row sets it before the run.
    fx.sym("x");
    ASSERT_TRUE(fx.compile()) << fx.error;
    fx.set("x", 3);
    int failure = 0;
    fx.run(0, &failure);
    EXPECT_EQ(failure, 0);
    EXPECT_DOUBLE_EQ(fx.get("y"), GetParam().want_y) << GetParam().program;
}

INSTANTIATE_TEST_SUITE_P(Cases, FlowTable, ::testing::ValuesIn(kFlowCases));

// Each comparison as a branch condition and as a value, against the order written out by hand:
// missing below every number, ._ < . < .A < .Z, and a signed zero equal to zero.
TEST(LangExec, ComparisonsInBranchesAndValuesFollowTheMissingOrder) {
    // The order is -1, 0 or 1 as x sorts below, equal to or above w. It is written by hand so that
    // the expected result doesn't come from the comparison under test.
    struct Pair { double x, w; int order; };
    const Pair pairs[] = {
        {1, 2, -1}, {2, 1, 1}, {2, 2, 0}, {-0.0, 0.0, 0}, {-1e300, 1e300, -1},
        {M, 5, -1}, {5, M, 1}, {M, -1e300, -1}, {M, M, 0},
        {lang_special_missing('A'), M, 1}, {lang_special_missing('_'), M, -1},
        {lang_special_missing('Z'), lang_special_missing('A'), 1}, {lang_special_missing('B'), 7, -1},
    };
    // For each operator, the three flags give its truth when x sorts below, equal to and above w.
    // Thus "<=" is true, true, false.
    struct Op { const char *text; bool lt, eq, gt; };
    const Op ops[] = {{"=", false, true, false}, {"ne", true, false, true}, {"<", true, false, false},
                      {"<=", true, true, false}, {">", false, false, true}, {">=", false, true, true}};
    for (const Op &op : ops) {
        std::string cond = std::string("x ") + op.text + " w";
        LangFixture fx;
        // The same condition is compiled as a branch, as a stored value and as a negated branch.
        // These can take different routes through the compiler, so each has its own variable to
        // check.
        ASSERT_TRUE(fx.parse("if " + cond + " then y = 1; else y = 0; z = (" + cond + "); "
                             "if not (" + cond + ") then v = 1; else v = 0;")) << fx.error;
        fx.sym("x");
        fx.sym("w");
        ASSERT_TRUE(fx.compile()) << fx.error;
        // One compiled program serves all pairs in both modes. That works because y, z and v are
        // each assigned on every path, so nothing from the previous pair can show through.
        for (const Pair &pr : pairs)
            for (int mode = 0; mode < 2; mode++) {
                fx.set("x", pr.x);
                fx.set("w", pr.w);
                fx.run(mode);
                // For example, missing against 5 has order -1, so "ne" takes its first flag and
                // wants 1. Then y and z must be 1 and v must be 0.
                double want = (pr.order < 0 ? op.lt : (pr.order == 0 ? op.eq : op.gt)) ? 1 : 0;
                EXPECT_EQ(fx.get("y"), want) << cond << " with " << pr.x << ", " << pr.w;
                EXPECT_EQ(fx.get("z"), want) << cond << " with " << pr.x << ", " << pr.w;
                EXPECT_EQ(fx.get("v"), 1 - want) << cond << " with " << pr.x << ", " << pr.w;
            }
    }
}

// IN lists mix ranges lo:hi (bounds included) with single values.
TEST(LangExec, InRanges) {
    // 1 and 3 are the bounds of the range and 2.5 shows that a range takes fractions too. 4 falls
    // between the range and the single value 7, and 0.5 and -3 lie just outside their neighbours.
    const struct { double x, want; } cases[] = {{2.5, 1}, {1, 1}, {3, 1}, {7, 1}, {4, 0}, {0.5, 0}, {-2, 1}, {-3, 0}};
    for (auto c : cases) {
        LangFixture fx;
        ASSERT_TRUE(fx.parse("y = (x in (-2, 1:3, 7));")) << fx.error;
        ASSERT_TRUE(fx.compile()) << fx.error;
        fx.set("x", c.x);
        fx.run(0);
        EXPECT_EQ(fx.get("y"), c.want) << c.x;
    }
}

TEST(LangExec, CharacterValues) {
    LangFixture fx;
    // A character variable is filled with blanks to its length, so s holds "ab" and three blanks,
    // and t gets those blanks before the c. Comparisons, IN and WHEN ignore the difference in
    // trailing blanks, so s still equals 'ab'.
    ASSERT_TRUE(fx.parse("length s $ 5 t $ 8; s = 'ab'; t = s || 'c'; y = (s = 'ab'); z = (t = 'ab   c');"
                         "w = (s in ('x', 'ab')); v = (s < 'b'); select (s); when ('zz') q = 1; when ('ab') q = 2; end;"))
        << fx.error;
    ASSERT_TRUE(fx.compile()) << fx.error;
    fx.run(0);
    int32_t len;
    char *t = host_lang_char_addr(&fx.inst, fx.sym("t"), &len);
    // The six characters of the concatenation are followed by two blanks to fill the declared
    // length of 8.
    EXPECT_EQ(std::string(t, size_t(len)), "ab   c  ");
    EXPECT_EQ(fx.get("y"), 1);
    EXPECT_EQ(fx.get("z"), 1);
    EXPECT_EQ(fx.get("w"), 1);
    EXPECT_EQ(fx.get("v"), 1);
    EXPECT_EQ(fx.get("q"), 2);
}

TEST(LangExec, TypeErrorsAreCompileErrors) {
    // In turn: a character operand in arithmetic, an unknown function, too many arguments, LEAVE
    // outside a loop, and a number assigned to a character variable. Each must get through the
    // parser and be refused by the compile step with a message.
    const char *bad[] = {"length s $ 4; s = 'a'; y = s + 1;", "y = nosuch(1);", "y = exp(1, 2);", "leave;",
                         "length s $ 4; s = 1;"};
    for (const char *b : bad) {
        LangFixture fx;
        ASSERT_TRUE(fx.parse(b)) << fx.error;
        EXPECT_FALSE(fx.compile()) << b;
        EXPECT_FALSE(fx.prog.messages.empty());
    }
}

TEST(LangExec, NonRetainedValuesResetEveryRun) {
    LangFixture fx;
    ASSERT_TRUE(fx.parse("if x > 0 then y = 1;")) << fx.error;
    ASSERT_TRUE(fx.compile());
    fx.set("x", 1);
    fx.run(0);
    EXPECT_EQ(fx.get("y"), 1);
    // The condition is now false, so y isn't assigned in this run. If the 1 from the run before
    // were kept, the last check would see it.
    fx.set("x", -1);
    fx.run(0);
    EXPECT_TRUE(lang_is_missing(fx.get("y")));
}

TEST(LangExec, RetainedStateAcrossRunsAndPasses) {
    LangFixture fx;
    // After two runs with a = 2, n goes 0, 1, 2 and s1 goes 5, 10, 20. s2 is retained but never
    // assigned, so it must keep its initial 5.
    ASSERT_TRUE(fx.parse("retain n 0 s1-s2 5; n = n + 1; s1 = s1 * a; y = n;")) << fx.error;
    fx.request_all("s1", {"a"}, 2);
    ASSERT_TRUE(fx.compile()) << fx.error;
    EXPECT_TRUE(fx.prog.keeps_state);
    fx.set("a", 2);
    fx.run(1);
    fx.run(1);
    EXPECT_EQ(fx.get("n"), 2);
    EXPECT_EQ(fx.get("s1"), 20);
    EXPECT_EQ(fx.get("s2"), 5);
    // d s1 / d a = 5 * 2a carried in the retained derivative cells.
    int32_t r = fx.prog.results[0].order == 1 ? 0 : 1;
    EXPECT_DOUBLE_EQ(*host_lang_result_addr(&fx.inst, r), 20.0);
    // The saved state holds n = 2 and s1 = 20. One more run moves n on to 3, and the restore must
    // bring both values back.
    host_lang_state_save(&fx.inst);
    fx.run(1);
    EXPECT_EQ(fx.get("n"), 3);
    host_lang_state_restore(&fx.inst);
    EXPECT_EQ(fx.get("n"), 2);
    EXPECT_EQ(fx.get("s1"), 20);
    // Starting a pass discards what was accumulated and puts the RETAIN initial values back,
    // unlike the restore above, which returns to the saved point.
    host_lang_begin_pass(&fx.inst);
    EXPECT_EQ(fx.get("n"), 0);
    EXPECT_EQ(fx.get("s1"), 5);
}

TEST(LangExec, SubscriptOutOfRangeSetsFailure) {
    LangFixture fx;
    ASSERT_TRUE(fx.parse("array a{3} a1-a3; a{x} = 1; y = 2;")) << fx.error;
    ASSERT_TRUE(fx.compile());
    // Subscript 4 is past the three elements. The run still returns 0 and reports the trouble
    // through the failure argument; y stays missing because the statements after the bad subscript
    // aren't reached.
    fx.set("x", 4);
    int failure = 0;
    EXPECT_EQ(fx.run(0, &failure), 0);
    EXPECT_NE(failure, 0);
    EXPECT_TRUE(lang_is_missing(fx.get("y")));
    // The same instance must work again after a failure. The variable still holds the nonzero code
    // here, so this also requires the run to write zero on success.
    fx.set("x", 2);
    fx.run(0, &failure);
    EXPECT_EQ(failure, 0);
    EXPECT_EQ(fx.get("a2"), 1);
}

TEST(LangExec, AbortStopAndRunawayLoop) {
    LangFixture fx;
    ASSERT_TRUE(fx.parse("y = 1; if x > 0 then abort; y = 2;")) << fx.error;
    ASSERT_TRUE(fx.compile());
    fx.set("x", 1);
    // ABORT shows in the return value, not in the failure argument. Values assigned before it are
    // kept, so y is 1 and not 2.
    EXPECT_GE(fx.run(0), 3);
    EXPECT_EQ(fx.get("y"), 1);
    fx.set("x", 0);
    EXPECT_EQ(fx.run(0), 0);
    EXPECT_EQ(fx.get("y"), 2);

    // STOP ends the run early like ABORT but counts as a normal finish, so the return value is 0.
    LangFixture st;
    ASSERT_TRUE(st.parse("y = 1; stop; y = 2;"));
    ASSERT_TRUE(st.compile());
    EXPECT_EQ(st.run(0), 0);
    EXPECT_EQ(st.get("y"), 1);

    // The loop condition is always true, so only the executor's own limit can end this run, and it
    // must report that as a failure. Without such a limit the test would hang.
    LangFixture lp;
    ASSERT_TRUE(lp.parse("y = 0; do while (1); y = 1; end;"));
    ASSERT_TRUE(lp.compile());
    int failure = 0;
    lp.run(0, &failure);
    EXPECT_NE(failure, 0);
}

struct Captured {
    std::vector<std::pair<int, std::string>> lines;
};
// The sink gets a pointer and a length, so the text is copied by length and outlives the call
// without relying on a terminating null.
void capture(int target, const char *text, size_t len, void *arg) {
    static_cast<Captured *>(arg)->lines.push_back({target, std::string(text, len)});
}

TEST(LangExec, PutGoesToTheSelectedFile) {
    LangFixture fx;
    // The slash ends a line, so the first PUT makes two lines and the second one more. A named
    // item is written as name=value, and the blank that pads s to length 3 isn't printed. Target 1
    // is the log and 2 the print file.
    ASSERT_TRUE(fx.parse("length s $ 3; s = 'ab'; file log; put 'x is' x s= / 'next'; file print; put x=;")) << fx.error;
    ASSERT_TRUE(fx.compile()) << fx.error;
    Captured cap;
    fx.inst.put_sink = capture;
    fx.inst.put_arg = &cap;
    fx.set("x", 2.5);
    fx.run(0);
    ASSERT_EQ(cap.lines.size(), 3u);
    EXPECT_EQ(cap.lines[0], (std::pair<int, std::string>{1, "x is 2.5 s=ab"}));
    EXPECT_EQ(cap.lines[1], (std::pair<int, std::string>{1, "next"}));
    EXPECT_EQ(cap.lines[2], (std::pair<int, std::string>{2, "x=2.5"}));
}

TEST(LangExec, HiddenExpressionsFollowThePurpose) {
    LangFixture fx;
    ASSERT_TRUE(fx.parse("y = x * 2;")) << fx.error;
    int32_t e0 = host_lang_hidden_expr(&fx.prog, fx.prog.ir.exprs.size() ? int32_t(fx.prog.ir.exprs.size()) - 1 : 0, 0);
    (void)e0;
    ProgramIR &ir = fx.prog.ir;
    // A node that refers to y is built by hand and appended to the expressions, with -1 in the
    // link fields it doesn't use. Its index is therefore the last one, size - 1.
    ExprNode n{};
    n.kind = kExprSymbol;
    n.a = n.b = n.first_arg = n.text_at = -1;
    n.symbol = fx.sym("y");
    ir.exprs.push_back(n);
    // The same expression is registered under purposes 1 and 2 before the compile, so that each
    // run can show which of the two was evaluated.
    int32_t h1 = host_lang_hidden_expr(&fx.prog, int32_t(ir.exprs.size() - 1), 1);
    int32_t h2 = host_lang_hidden_expr(&fx.prog, int32_t(ir.exprs.size() - 1), 2);
    ASSERT_TRUE(fx.compile()) << fx.error;
    fx.set("x", 3);
    int f;
    // The third argument selects the purpose. With x = 3 the hidden expression sees y after the
    // statements have run, so it gives 6, and the one for the other purpose is missing.
    host_lang_run(&fx.inst, 0, 1, &f);
    EXPECT_EQ(*host_lang_value_addr(&fx.inst, h1), 6);
    EXPECT_TRUE(lang_is_missing(*host_lang_value_addr(&fx.inst, h2)));
    // Switching purpose on the same instance must also clear h1, which held 6 after the run
    // before.
    host_lang_run(&fx.inst, 0, 2, &f);
    EXPECT_TRUE(lang_is_missing(*host_lang_value_addr(&fx.inst, h1)));
    EXPECT_EQ(*host_lang_value_addr(&fx.inst, h2), 6);
}

TEST(LangExec, OverflowAndInvalidGiveMissing) {
    LangFixture fx;
    ASSERT_TRUE(fx.parse("y = exp(x) * 1e308; z = y - y;"));
    ASSERT_TRUE(fx.compile());
    // exp(700) is about 1e304 and still finite, so it's the multiplication by 1e308 that
    // overflows. The missing y then makes z missing, although y - y looks like zero.
    fx.set("x", 700);
    fx.run(0);
    EXPECT_TRUE(lang_is_missing(fx.get("y")));
    EXPECT_TRUE(lang_is_missing(fx.get("z")));
}

// Worker instances: a program rebuilt from its saved form gives the same values and
// derivatives, and instances of one program share nothing writable.
TEST(LangInstances, SavedProgramAndIndependentInstances) {
    LangFixture fx;
    ASSERT_TRUE(fx.parse("retain n 0; n = n + 1; y = exp(a*x) * n; length s $ 3; s = 'ab';")) << fx.error;
    fx.sym("x");
    std::string saved;
    // The program is saved before anything is requested or compiled, so the loaded copy has to
    // make its own requests and be finalised before an instance can use it.
    host_lang_program_save(&fx.prog, &saved);
    std::vector<int32_t> r1 = fx.request_all("y", {"a"}, 2);
    ASSERT_TRUE(fx.compile());

    LangProgram worker;
    ASSERT_EQ(host_lang_program_load(saved, &worker), 0);
    int32_t ys = host_sym_find(&worker.ir.symbols, "y", 1), as = host_sym_find(&worker.ir.symbols, "a", 1);
    // An item starting with 0 names a symbol, and one starting with 1 names an earlier result. The
    // second request differentiates the result of the first, which gives the second derivative.
    LangItem f{0, ys};
    LangRequestOut o1, o2;
    host_lang_request(&worker, &f, 1, &as, 1, &o1);
    LangItem f2{1, o1.results[0]};
    host_lang_request(&worker, &f2, 1, &as, 1, &o2);
    ASSERT_EQ(host_lang_finalize(&worker), 0);
    LangInstance w1, w2;
    host_lang_instance_init(&w1, &worker);
    host_lang_instance_init(&w2, &worker);
    for (LangInstance *w : {&w1, &w2}) {
        *host_lang_value_addr(w, as) = 0.5;
        *host_lang_value_addr(w, host_sym_find(&worker.ir.symbols, "x", 1)) = 2;
    }
    fx.set("a", 0.5);
    fx.set("x", 2);
    int f0;
    fx.run(1);
    host_lang_run(&w1, 1, 0, &f0);
    // Exact equality is intended: the worker must do the same arithmetic as the original program,
    // not merely come close.
    EXPECT_EQ(*host_lang_value_addr(&w1, ys), fx.get("y"));
    EXPECT_EQ(*host_lang_result_addr(&w1, o1.results[0]), *host_lang_result_addr(&fx.inst, r1[0]));
    // The second derivative of exp(a*x)*n by a is x²·exp(a*x)*n. With a = 0.5, x = 2 and n = 1 on
    // the first run, that is 4e.
    EXPECT_EQ(*host_lang_result_addr(&w1, o2.results[0]), 4 * std::exp(1.0));
    host_lang_run(&w1, 1, 0, &f0);
    EXPECT_EQ(*host_lang_value_addr(&w1, host_sym_find(&worker.ir.symbols, "n", 1)), 2);
    // Two runs of w1 have taken its n to 2, while w2 has only had its inputs set. A y that isn't
    // missing here, or an n other than 1 after the first run of w2, would mean the instances share
    // storage.
    EXPECT_TRUE(lang_is_missing(*host_lang_value_addr(&w2, ys)));
    host_lang_run(&w2, 1, 0, &f0);
    EXPECT_EQ(*host_lang_value_addr(&w2, host_sym_find(&worker.ir.symbols, "n", 1)), 1);

    // A damaged saved form is refused, never read past its end.
    LangProgram bad;
    EXPECT_NE(host_lang_program_load(saved.substr(0, saved.size() / 2), &bad), 0);
    // The two kinds of damage are tried apart: the cut copy has an intact start, and this one has
    // its full length but a wrong first byte.
    std::string flipped = saved;
    flipped[0] = 'X';
    EXPECT_NE(host_lang_program_load(flipped, &bad), 0);
}

}  // namespace

namespace {

void collect(const char *text, size_t len, void *arg) { static_cast<std::vector<std::string> *>(arg)->emplace_back(text, len); }

TEST(LangListings, ProgramCodeAndDerivatives) {
    LangFixture fx;
    ASSERT_TRUE(fx.parse("if x > 0 then y = exp(a*x); else do; y = 0; end;")) << fx.error;
    LangRequestOut out;
    int32_t a = fx.sym("a");
    LangItem f{0, fx.sym("y")};
    host_lang_request(&fx.prog, &f, 1, &a, 1, &out);
    ASSERT_TRUE(fx.compile());
    std::vector<std::string> lines;
    host_lang_list_program(&fx.prog, collect, &lines);
    // The listing is rebuilt from the parsed program, so operators gain parentheses and each level
    // of nesting is indented by three blanks, whatever the spacing of the source.
    EXPECT_EQ(lines, (std::vector<std::string>{"if (x > 0) then", "   y = exp((a*x));", "else", "   do;", "      y = 0;", "   end;"}));
    lines.clear();
    host_lang_list_code(&fx.prog, 1, collect, &lines);
    bool has_exp = false;
    for (const std::string &l : lines) has_exp = has_exp || l.find("jfn1      EXP") != std::string::npos;
    EXPECT_TRUE(has_exp);
    lines.clear();
    host_lang_list_derivatives(&fx.prog, collect, &lines);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[1].find("y"), std::string::npos);
    lines.clear();
    // The number 101 is simply passed in and appears in the heading. The listing takes the request
    // output as well, to describe each result by its function and variable.
    host_lang_list_results(&fx.prog, out, 101, collect, &lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"Derivative request 101: 1 result", "     1  dy/d(a)  function 0, variable 0"}));
}

}  // namespace

namespace {

// A chain written flat (y = a + b - c ...) is a tree as deep as the chain is long. It
// compiles at any length and runs left to right, so its value is the left-to-right value to
// the last bit, in a condition as in a value, in both run modes; its listing is its text.
struct ChainCase {
    const char *name;
    std::vector<std::string> ops;       // the operators in turn
    std::vector<double> xs;             // x1 .. x7
    std::vector<const char *> consts;   // every fourth operand, in turn
};

// The seven factors multiply to 0.9999, so even 100,000 of them neither overflow nor vanish. The
// "or" operands are all false and the "and" operands all true, so no operand settles the answer
// before the end of the chain.
const ChainCase kChainCases[] = {
    {"sum", {"+"}, {0.1, 1e-3, 3.7, -2.25, 1e5, 0.3, -7.1}, {"0.1", "3", "0.0025"}},
    {"difference", {"-"}, {0.1, 1e-3, 3.7, -2.25, 1e5, 0.3, -7.1}, {"0.7", "0.003"}},
    {"plus_minus", {"+", "-", "-"}, {0.1, 1e-3, 3.7, -2.25, 1e5, 0.3, -7.1}, {"0.1", "3"}},
    {"product", {"*"}, {1.25, 0.8, 1.1, 0.9, 4.0 / 3, 0.75, 1.01}, {"1.0001", "0.9999"}},
    {"quotient", {"/"}, {1.25, 0.8, 1.1, 0.9, 4.0 / 3, 0.75, 1.01}, {"1.0001", "0.9999"}},
    {"times_divide", {"*", "/"}, {1.25, 0.8, 1.1, 0.9, 4.0 / 3, 0.75, 1.01}, {"1.0001", "0.9999"}},
    {"or", {"or"}, {0, 0, lang_missing(), 0, 0, 0, 0}, {"0"}},
    {"and", {"and"}, {1, 2, 1, -1, 3, 1, 0.5}, {"0.5"}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const ChainCase &c, std::ostream *os) { *os << c.name; }

// Operands run x1, x2, x3, first constant, x5, x6, x7, second constant, x2 and so on. The
// constants keep constant folding and variables mixed along the whole chain.
std::string chain_operand(const ChainCase &c, int k) {
    return k % 4 == 3 ? c.consts[size_t(k / 4) % c.consts.size()] : "x" + std::to_string(k % 7 + 1);
}

// This must choose operands by the same rule as chain_operand, since the expected value is built
// from one and the program text from the other.
double chain_value(const ChainCase &c, int k) {
    return k % 4 == 3 ? std::strtod(c.consts[size_t(k / 4) % c.consts.size()], nullptr) : c.xs[size_t(k % 7)];
}

// Missing and zero are false and anything else is true, negative numbers included.
bool truth(double v) { return !lang_is_missing(v) && v != 0; }

double apply(const std::string &op, double a, double b) {
    if (op == "+") return a + b;
    if (op == "-") return a - b;
    if (op == "*") return a * b;
    if (op == "/") return a / b;
    if (op == "or") return truth(a) || truth(b) ? 1 : 0;
    return truth(a) && truth(b) ? 1 : 0;
}

class FlatChains : public ::testing::TestWithParam<ChainCase> {};

TEST_P(FlatChains, RunLeftToRight) {
    const ChainCase &c = GetParam();
    for (int n : {5000, 100000}) {
        std::string chain = chain_operand(c, 0), listed = chain;
        double want = chain_value(c, 0);
        for (int k = 1; k < n; k++) {
            const std::string &op = c.ops[size_t(k - 1) % c.ops.size()];
            chain += " " + op + " " + chain_operand(c, k);
            const bool spaced = op != "*" && op != "/";
            // Each operator closes one parenthesis, and the n - 1 opening ones are put in front
            // after the loop: x1 + x2 + x3 is listed as ((x1 + x2) + x3). The listing sets * and /
            // without blanks.
            listed += (spaced ? " " : "") + op + (spaced ? " " : "") + chain_operand(c, k) + ")";
            // Folding from the left in double precision rounds at the same steps as the program
            // should, which is what allows the comparison to the last bit.
            want = apply(op, want, chain_value(c, k));
        }
        listed = "y = " + std::string(size_t(n - 1), '(') + listed + ";";
        for (bool condition : {false, true}) {
            for (int mode = 0; mode < 2; mode++) {
                LangFixture fx;
                ASSERT_TRUE(fx.parse(condition ? "if " + chain + " then y = 1; else y = 2;" : "y = " + chain + ";"))
                    << c.name << " " << n << ": " << fx.error;
                fx.request_all("y", {"x1", "x2"}, 2);
                ASSERT_TRUE(fx.compile()) << c.name << " " << n << ": " << fx.error;
                for (int j = 0; j < 7; j++) fx.set(("x" + std::to_string(j + 1)).c_str(), c.xs[size_t(j)]);
                int failure = 0;
                EXPECT_EQ(fx.run(mode, &failure), 0);
                EXPECT_EQ(failure, 0);
                if (condition) {
                    EXPECT_EQ(fx.get("y"), truth(want) ? 1 : 2) << c.name << " " << n;
                    continue;
                }
                EXPECT_EQ(num_bits(fx.get("y")), num_bits(want)) << c.name << " " << n << " mode " << mode << ": "
                                                                 << fx.get("y") << " vs " << want;
                // The listing doesn't depend on the run mode, so it is compared once, at the
                // greater depth. The message shows only the first 200 characters because the line
                // is very long.
                if (mode == 1 && n == 100000) {
                    std::vector<std::string> lines;
                    host_lang_list_program(&fx.prog, collect, &lines);
                    ASSERT_EQ(lines.size(), 1u);
                    EXPECT_TRUE(lines[0] == listed) << c.name << ": " << lines[0].substr(0, 200);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Operators, FlatChains, ::testing::ValuesIn(kChainCases),
                         [](const ::testing::TestParamInfo<ChainCase> &i) { return std::string(i.param.name); });

// A flat concatenation keeps its operands in order up to the longest value a variable holds.
TEST(FlatChains, ConcatenationKeepsItsOrder) {
    const char *pieces[] = {"ab", "c", "de f", "g"};
    for (int n : {5000, 100000}) {
        std::string chain = "'ab'", want = "ab";
        for (int k = 1; k < n; k++) {
            chain += std::string(" || '") + pieces[k % 4] + "'";
            want += pieces[k % 4];
        }
        // Four pieces make 8 characters, so 5000 pieces give 10,000, which are padded with blanks,
        // and 100,000 give 200,000, which are cut. resize does both, as the assignment to s must.
        want.resize(size_t(kVarMaxLength), ' ');
        LangFixture fx;
        ASSERT_TRUE(fx.parse("length s $ 32767; s = " + chain + ";")) << n << ": " << fx.error;
        ASSERT_TRUE(fx.compile()) << n << ": " << fx.error;
        EXPECT_EQ(fx.run(0), 0);
        int32_t len = 0;
        char *s = host_lang_char_addr(&fx.inst, fx.sym("s"), &len);
        ASSERT_EQ(len, kVarMaxLength);
        EXPECT_TRUE(std::string(s, size_t(len)) == want) << n;
    }
}

// An expression of constants alone (zz = 1+1+...+1, 10,000 terms) ran its every operation
// at every run: seconds on the executor, and too many instructions for native code. It is
// computed once when the program is compiled, to the same double as each run made of it;
// one the run would note (a division by zero, an overflow: see the table above) is left to
// the run. Constants in a chain with a variable after them are taken together too.
TEST(Constants, AreComputedOnceToTheRunsValue) {
    std::string ones = "1";
    for (int k = 1; k < 10000; k++) ones += "+1";
    const double third = 1.0 / 3.0;
    // An operation on x that remains can write y directly and so replaces the move in y = 7. That
    // is why -(2*3) + x adds none. In 2*3*4 + x - 24 the product folds to 24, leaving an addition
    // and a subtraction, one more than the baseline.
    const struct {
        std::string program;
        double want;
        size_t operations;   // instructions beyond those of y = 7; (whose move the last operation makes)
    } cases[] = {
        {"y = " + ones + ";", 10000, 0},
        {"y = 0.1 + 0.2 + 0.3;", (0.1 + 0.2) + 0.3, 0},
        {"y = 1/3*3 - 1;", third * 3 - 1, 0},
        {"y = -(2*3) + x;", -6 + 2.5, 0},
        {"y = 2*3*4 + x - 24;", 2.5, 1},
    };
    // The baseline and the cases go through the same steps, with the same symbol and the same
    // request, so their instruction counts differ only by the expression.
    auto compiled = [](LangFixture &fx, const std::string &program) {
        if (!fx.parse(program)) return false;
        fx.sym("x");
        fx.request_all("y", {"x"}, 1);
        return fx.compile();
    };
    LangFixture one;
    ASSERT_TRUE(compiled(one, "y = 7;")) << one.error;
    for (const auto &c : cases) {
        for (int mode = 0; mode < 2; mode++) {
            LangFixture fx;
            ASSERT_TRUE(compiled(fx, c.program)) << fx.error;
            EXPECT_EQ(fx.prog.value_code.instrs.size(), one.prog.value_code.instrs.size() + c.operations)
                << c.program.substr(0, 40);
            fx.set("x", 2.5);
            EXPECT_EQ(fx.run(mode), 0);
            EXPECT_EQ(num_bits(fx.get("y")), num_bits(c.want)) << c.program.substr(0, 40) << " gave " << fx.get("y");
            for (long n : fx.inst.notes) EXPECT_EQ(n, 0) << c.program.substr(0, 40);
        }
    }
}

}  // namespace
