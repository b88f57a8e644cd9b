// Syntax errors: one clear message with line and column per error, status 3000, and a
// repair that lets the parse go on to find later, independent errors.
#include <gtest/gtest.h>

#include "tests/support/parse_fixture.h"

namespace {

TEST(SyntaxErrors, MissingSemicolonIsInsertedAndTheNextStatementParsed) {
    auto p = parse_program(
        "vantrel data=d;\n"
        "model y ~ normal(m, s2)\n"
        "random u ~ normal(0, s2u) subject=id;\n"
        "parms m=1 s2=2 s2u=1;\n"
        "estimate 'e' m alpha=5;\n");
    ASSERT_EQ(p->msgs.size(), 2u) << p->all_messages();
    EXPECT_EQ(p->msgs[0].number, kMsgSyntax);
    EXPECT_EQ(p->msgs[0].line, 3);
    EXPECT_EQ(p->msgs[0].column, 1);
    EXPECT_EQ(p->msgs[0].text, "Syntax error: found 'random', expected ';'.");
    // The later, independent error is found too.
    EXPECT_EQ(p->msgs[1].number, kMsgRange);
    EXPECT_EQ(p->msgs[1].line, 5);
    EXPECT_EQ(p->msgs[1].column, 22);
    EXPECT_EQ(p->res.status, 3000);
    EXPECT_EQ(node_text(*p, p->node(1)), "s1=[y] s2=[m s2] s4=0");
    EXPECT_EQ(node_text(*p, p->node(2)), "s1=[u] s2=[0 s2u] s4=0 s5={id}");
    EXPECT_EQ(std::string(p->node(3)->name, 8), "PARMS   ");
    ASSERT_EQ(p->events.size(), 3u);
    EXPECT_EQ(p->events[0].event, 78);
    EXPECT_EQ(p->events[1].event, 79);
}

// Messages that named the place but not the cause: a PARMS list that lacks its ';' read the
// next line's BOUNDS as names and failed only at its '>=' ("expected a parameter name"); a
// word alone was "expected '(', '[', '{' or '='"; a word where a starting value belongs
// (b1=NaN, a=b) was taken as a parameter name, giving the name before it the next value.
TEST(SyntaxErrors, MessagesSayTheCause) {
    const struct {
        const char *what, *statements;
        int number, line, column;
        const char *text;
    } cases[] = {
        {"PARMS without its ';'", "parms b1=1 s2u=2\nbounds s2u >= 0;\n", kMsgSyntax, 4, 12,
         "Syntax error: found '>=', expected a parameter name or a starting value, '/' or ';'. The statement on line 3 "
         "may lack its ';': 'bounds' on line 4 begins a statement."},
        {"a word alone", "rnu;\n", kMsgNotStatement, 3, 1,
         "'rnu' is not a statement of the procedure. The statement is ignored."},
        {"NaN as a starting value", "parms b1=NaN b2=700;\n", kMsgBadValue, 3, 10,
         "'NaN' stands where the starting value of b1 belongs: a starting value is a number."},
        {"a name as a starting value", "parms a=b c=1;\n", kMsgBadValue, 3, 9,
         "'b' stands where the starting value of a belongs: a starting value is a number."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto p = parse_program(std::string("vantrel data=d;\nmodel y ~ normal(m, v);\n") + c.statements);
        ASSERT_EQ(p->msgs.size(), 1u) << p->all_messages();
        EXPECT_EQ(p->msgs[0].number, c.number);
        EXPECT_EQ(p->msgs[0].line, c.line);
        EXPECT_EQ(p->msgs[0].column, c.column);
        EXPECT_EQ(p->msgs[0].text, c.text);
        EXPECT_EQ(p->res.status, 3000);
    }
    // Names that share their values, and a statement that goes on over lines, are no fault.
    auto fine = parse_program("vantrel data=d;\nmodel y ~ normal(m, v);\nparms a b = 1 c=2\n  d=3;\nrandom u ~ normal(0,\n"
                              "  s2u) subject=id;\n");
    EXPECT_TRUE(fine->msgs.empty()) << fine->all_messages();
}

TEST(SyntaxErrors, MisspeltOptionIsReportedAndSkipped) {
    auto p = parse_program("vantrel data=d qpoint=5 tech=newrap;\nmodel y ~ normal(m, v);\nx = (a + ;\n");
    ASSERT_EQ(p->msgs.size(), 2u) << p->all_messages();
    EXPECT_EQ(p->msgs[0].line, 1);
    EXPECT_EQ(p->msgs[0].column, 16);
    EXPECT_EQ(p->msgs[0].text,
              "Syntax error: found 'qpoint', expected an option of the VANTREL statement or ';'.");
    // The options after the bad one are still read.
    EXPECT_EQ(node_text(*p, p->proc()), "s1=ds:d/1 s11=3");
    EXPECT_EQ(p->msgs[1].line, 3);
    EXPECT_EQ(p->msgs[1].column, 10);
    EXPECT_EQ(p->msgs[1].text, "Syntax error: found ';', expected an operand.");
    EXPECT_EQ(p->res.status, 3000);
    EXPECT_EQ(p->res.n_syntax_errors, 2u);
}

// A misspelt option names the statement it is in: PREDICT's were said to be ESTIMATE's.
TEST(SyntaxErrors, AMisspeltOptionNamesItsOwnStatement) {
    const struct {
        const char *statement, *expected;
    } cases[] = {
        {"predict m out=p alhpa=0.1;", "expected an option of the PREDICT statement or ';'."},
        {"estimate 'e' m alhpa=0.1;", "expected an option of the ESTIMATE statement or ';'."},
    };
    for (const auto &c : cases) {
        auto p = parse_program(std::string("vantrel data=d;\nmodel y ~ normal(m, v);\n") + c.statement + "\n");
        ASSERT_EQ(p->msgs.size(), 1u) << p->all_messages();
        EXPECT_EQ(p->msgs[0].text, std::string("Syntax error: found 'alhpa', ") + c.expected) << c.statement;
    }
}

TEST(SyntaxErrors, IndependentErrorsInSeveralStatementsAreAllReported) {
    auto p = parse_program(
        "vantrel data=d qpoints=0;\n"       // out of range
        "model y ~ normal(m v);\n"          // missing comma
        "random u ~ normal(0, s) subjet=id;\n"  // misspelt option
        "x = 1 y = 2;\n"                     // missing semicolon
        "estimate 'e' m df=3;\n");
    ASSERT_EQ(p->msgs.size(), 4u) << p->all_messages();
    int lines[] = {1, 2, 3, 4};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(p->msgs[size_t(k)].line, lines[k]) << p->msgs[size_t(k)].text;
    EXPECT_EQ(p->msgs[0].number, kMsgRange);
    EXPECT_EQ(p->msgs[1].column, 20);
    EXPECT_EQ(p->msgs[1].text, "Syntax error: found 'v', expected ',' or ')'.");
    EXPECT_EQ(p->msgs[2].column, 25);
    EXPECT_EQ(p->msgs[3].column, 7);
    EXPECT_EQ(p->msgs[3].text, "Syntax error: found 'y', expected ';'.");
    // The last statement is intact.
    ParsedStatement *e = nullptr;
    EXPECT_EQ(vt_find_statements(&p->res, "ESTIMATE", &e), 1);
    EXPECT_EQ(node_text(*p, e), "s1=[m] s4='e' s6=3");
}

TEST(SyntaxErrors, UnrepairableStatementIsIgnoredWithOneMessage) {
    auto p = parse_program("vantrel data=d;\nmodel y ~ weibull(a, b);\nrandom u ~ normal(0, v) subject=id;");
    ASSERT_EQ(p->msgs.size(), 1u) << p->all_messages();
    EXPECT_EQ(p->msgs[0].number, kMsgSkipped);
    EXPECT_EQ(p->msgs[0].text, "Syntax error: found 'weibull', expected a distribution. The statement is ignored.");
    EXPECT_EQ(p->node(1)->marks & 0x100, 0x100u);
    EXPECT_EQ(node_text(*p, p->node(2)), "s1=[u] s2=[0 v] s4=0 s5={id}");
}

TEST(SyntaxErrors, EndOfTextWithoutSemicolon) {
    auto p = parse_program("vantrel data=d");
    ASSERT_EQ(p->msgs.size(), 1u) << p->all_messages();
    EXPECT_EQ(p->msgs[0].text, "Syntax error: found the end of the statements, expected an option of the VANTREL "
                               "statement or ';'.");
    EXPECT_EQ(node_text(*p, p->proc()), "s1=ds:d/1");
}

TEST(SyntaxErrors, ScannerErrorsNameTheirPlace) {
    struct {
        const char *text;
        int line, column;
        const char *message;
    } cases[] = {
        {"vantrel data=d;\nx = 'abc;\n", 2, 5, "The quoted string that starts here is not closed."},
        {"vantrel data=d;\n/* open\n", 2, 1, "The comment that starts here is not closed with */."},
        {"vantrel data=d;\nx = 1 # 2;\n", 2, 7,
         "The character '#' is not valid here and is ignored: comments are written /* ... */ or as a statement * ... ;"},
        {"vantrel data=d;\nx = 1 ` 2;\n", 2, 7, "The character '`' is not valid here and is ignored."},
        {"vantrel data=d;\nx = '31feb2020'd;\n", 2, 5, "The date constant is not valid (ddmmmyyyy)."},
        {"vantrel data=d;\nabcdefghijabcdefghijabcdefghijabc = 1;\n", 2, 1, "The name is longer than 32 characters."},
    };
    for (const auto &c : cases) {
        auto p = parse_program(c.text);
        SCOPED_TRACE(c.text);
        ASSERT_GE(p->msgs.size(), 1u);
        EXPECT_EQ(p->msgs[0].number, kMsgToken);
        EXPECT_EQ(p->msgs[0].line, c.line);
        EXPECT_EQ(p->msgs[0].column, c.column);
        EXPECT_EQ(p->msgs[0].text, c.message);
        EXPECT_EQ(p->res.status, 3000);
    }
    // A NUL byte is named by its code: printed as a character it ended the message.
    auto p = parse_program(std::string("vantrel data=d;\nx = 1 \0 2;\n", 27));
    ASSERT_GE(p->msgs.size(), 1u);
    EXPECT_EQ(p->msgs[0].number, kMsgToken);
    EXPECT_EQ(p->msgs[0].column, 7);
    EXPECT_EQ(p->msgs[0].text, "The byte 0x00 is not valid here and is ignored.");
    // Inside quotes a NUL would cut the name short where it is handed on (data='a.csv<NUL>x'
    // read a.csv): it is refused as well, at the quote.
    auto q = parse_program(std::string("vantrel data='a.csv\0x';\nput 'a\0';\n", 34));
    ASSERT_EQ(q->msgs.size(), 2u) << q->all_messages();
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(q->msgs[size_t(k)].number, kMsgToken);
        EXPECT_EQ(q->msgs[size_t(k)].line, k + 1);
        EXPECT_EQ(q->msgs[size_t(k)].column, k ? 5 : 14);
        EXPECT_EQ(q->msgs[size_t(k)].text, "The quoted string holds the byte 0x00 (NUL), which no name or text may hold.");
    }
    EXPECT_EQ(q->res.status, 3000);
}

// Text cut short by an unclosed quote or comment is told once, at its start: the statement it
// took the end of is not reported again (two to four errors before).
TEST(SyntaxErrors, TextCutShortIsOneError) {
    for (const char *text : {"vantrel data='abc;\nmodel y ~ normal(m, s);", "vantrel data=d;\nx = 'abc;",
                             "vantrel data=d;\nx = 1 + /* open"}) {
        auto p = parse_program(text);
        ASSERT_EQ(p->msgs.size(), 1u) << text << "\n" << p->all_messages();
        EXPECT_EQ(p->msgs[0].number, kMsgToken) << text;
        EXPECT_EQ(p->res.status, 3000) << text;
    }
}

// '^' is the language's NOT: after it the parser wants IN or an operand, and x^2 meant a power.
TEST(SyntaxErrors, CaretSaysHowPowersAreWritten) {
    const char *kHint = " The power operator is **; ^ means NOT.";
    const struct {
        const char *text;
        bool hint;
    } cases[] = {{"z = x^2;", true}, {"z = (a + b) ^ y;", true}, {"z = ^;", false}, {"z = x ** ;", false}};
    for (const auto &c : cases) {
        auto p = parse_program(std::string("vantrel data=d;\n") + c.text);
        ASSERT_GE(p->msgs.size(), 1u) << c.text;
        EXPECT_EQ(p->msgs[0].text.find(kHint) != std::string::npos, c.hint) << c.text << "\n" << p->all_messages();
    }
}

TEST(SyntaxErrors, StructureAndUnsupportedStatements) {
    struct {
        const char *text;
        int number;
        const char *message;
    } cases[] = {
        {"else x = 1;", kMsgStructure, "ELSE does not follow an IF-THEN statement."},
        {"end;", kMsgStructure, "END does not close a DO or SELECT group."},
        {"do i = 1 to 3; x = i;", kMsgStructure, "The DO group has no END."},
        {"when(1) x = 1;", kMsgStructure, "WHEN is not inside a SELECT group."},
        {"select; x = 1; end;", kMsgStructure, "Only WHEN, OTHERWISE or END may follow SELECT."},
        {"goto here;", kMsgUnsupported, "The GOTO statement is not supported in this procedure."},
        {"link sub;", kMsgUnsupported, "The LINK statement is not supported in this procedure."},
        {"file 'out.txt';", kMsgUnsupported, "FILE with a path is not supported; only FILE LOG and FILE PRINT are."},
        {"x = a[1];", kMsgNotArray, "'a' is not an array: declare it with ARRAY before using subscripts."},
        {"array t{2} $ 66666666666666666666666666666666666666666666666666666;", kMsgBadValue,
         "A character length must be a whole number from 1 to 32767."},
        {"length c $ 40000;", kMsgBadValue, "A character length must be a whole number from 1 to 32767."},
        {"length default=0;", kMsgBadValue, "A character length must be a whole number from 1 to 32767."},
    };
    for (const auto &c : cases) {
        auto p = parse_program(std::string("vantrel data=d;\n") + c.text + "\ny = 2;");
        SCOPED_TRACE(c.text);
        ASSERT_EQ(p->msgs.size(), 1u) << p->all_messages();
        EXPECT_EQ(p->msgs[0].number, c.number);
        EXPECT_EQ(p->msgs[0].text, c.message);
        EXPECT_EQ(p->msgs[0].line, 2);
        EXPECT_EQ(p->res.status, 3000);
    }
}

TEST(SyntaxErrors, EmptyTextAndNullStatements) {
    auto p = parse_program("");
    EXPECT_EQ(p->all_messages(), "");
    EXPECT_EQ(p->res.first, nullptr);
    auto q = parse_program("vantrel data=d;;\n;");
    EXPECT_EQ(q->all_messages(), "");
    EXPECT_EQ(q->res.status, 0);
    EXPECT_EQ(q->res.n_statements, 3u);
}

}  // namespace

namespace {

// Every prefix of a valid program, and the program with each single token removed, parses
// without a crash or a hang, and a broken one always reports an error with status 3000.
TEST(SyntaxErrors, EveryTruncationAndDeletionIsHandled) {
    const std::string prog =
        "vantrel data=lib.d(keep=a) qpoints=5 tech=quanew fconv=1e-8[2] cov=j;\n"
        "parms b0=1 b1=0 to 1 by 0.5 / best=2;\n"
        "bounds 0 <= b1 <= 1, b0 > -5;\n"
        "array w{2} w1-w2 (1 2); retain r 0;\n"
        "if b0 > 0 then do; eta = b0 + b1*x + u; end; else eta = -b0**2;\n"
        "select(k); when(1, 2) p = 1/(1+exp(-eta)); otherwise p = 0.5; end;\n"
        "do i = 1 to 3 by 1 while(i < 5); r = r + w{1}; end;\n"
        "model y ~ binomial(n, p);\n"
        "random u ~ normal(0, s2u) subject=id(c) out=eb;\n"
        "estimate 'odds' exp(b1) alpha=0.1 der;\n"
        "by g; id x;\n";
    for (size_t cut = 0; cut <= prog.size(); ++cut) {
        auto p = parse_program(prog.substr(0, cut));
        EXPECT_TRUE(p->res.status == 0 || p->res.status == 3000);
        if (p->res.status) {
            EXPECT_FALSE(p->msgs.empty());
        }
    }
    // Remove each blank-separated word in turn.
    for (size_t at = 0; at < prog.size();) {
        size_t end = prog.find_first_of(" \n", at);
        if (end == std::string::npos) break;
        auto p = parse_program(prog.substr(0, at) + prog.substr(end));
        if (p->res.status) {
            EXPECT_FALSE(p->msgs.empty());
        }
        for (const ParseMsg &m : p->msgs) EXPECT_GE(m.line, 1) << m.text;
        at = end + 1;
    }
}

TEST(SyntaxErrors, GarbageTextIsHandled) {
    const char *pieces[] = {"(", ")", "[", "]", "{", "}", ",", ";", "=", "~", "*", "**", "-", "+", "/", "<", ">=",
                            "a", "1", "2.5", "'s'", ".", "if", "then", "else", "do", "end", "select", "when",
                            "otherwise", "model", "random", "parms", "bounds", "vantrel", "data", "normal", "array",
                            "retain", "put", "@", "$", "in", "not", "to", "by", "while", "_all_", "subject", "out"};
    const size_t n = sizeof pieces / sizeof pieces[0];
    uint32_t state = 12345;
    for (int round = 0; round < 300; ++round) {
        std::string text;
        for (int k = 0; k < 40; ++k) {
            state = state * 1664525u + 1013904223u;
            text += pieces[(state >> 8) % n];
            text += ' ';
        }
        auto p = parse_program(text);
        EXPECT_TRUE(p->res.status == 0 || p->res.status == 3000) << text;
        if (p->res.status) {
            EXPECT_FALSE(p->msgs.empty()) << text;
        }
    }
}

}  // namespace

namespace {

// Ranges in IN lists and parenthesised PUT items: a broken form gets one syntax message at
// the offending token, and the next statement is still read.
TEST(SyntaxErrors, InRangesAndPutGroups) {
    const char *kInValue =
        "Syntax error: found ':', expected a quoted string, an integer, a number, a missing value, ',', '-' or ')'.";
    struct {
        const char *text;
        int column;
        const char *message;
    } cases[] = {
        {"x = a in (1:);", 13, "Syntax error: found ')', expected a number."},
        {"x = a in ('a':'b');", 14, kInValue},
        {"x = a in (1:b);", 13, "Syntax error: found 'b', expected a number."},
        {"x = a in (1:2:3);", 14, kInValue},
        {"put('a';", 8, "Syntax error: found ';', expected a PUT item or ')'."},
        {"put(('a'));", 5, "Syntax error: found '(', expected a PUT item or ')'."},
    };
    for (const auto &c : cases) {
        auto p = parse_program(std::string("vantrel data=d;\n") + c.text + "\ny = 2;");
        SCOPED_TRACE(c.text);
        ASSERT_EQ(p->msgs.size(), 1u) << p->all_messages();
        EXPECT_EQ(p->msgs[0].number, kMsgSyntax);
        EXPECT_EQ(p->msgs[0].text, c.message);
        EXPECT_EQ(p->msgs[0].line, 2);
        EXPECT_EQ(p->msgs[0].column, c.column);
        EXPECT_EQ(p->res.status, 3000);
    }
}

}  // namespace
