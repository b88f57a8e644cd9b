// Scanner: token classes, keywords by case-insensitive lookup (hidden spellings without
// their $), numbers, strings, date and time literals, comments, and positions.
#include <gtest/gtest.h>

#include "host/lang/scanner.h"
#include "tests/support/parse_fixture.h"

namespace {

// Runs host_scan on short texts and checks the type, value, text and position of the tokens it
// returns. Before each test the fixture builds the grammar descriptor, then the keyword index from
// it, and sends messages to sink_owner; the descriptor is released afterwards. scan starts the
// error count afresh for each text, so a test can scan several in turn. The token list ends with
// an end token, so expected sizes are one more than the number of tokens written.
class Scanner : public ::testing::Test {
protected:
    void SetUp() override {
        parse_fixture::ensure_root();
        g = vt_grammar_descriptor();
        host_scan_index(&ix, g);
        ses.sink = parse_fixture::sink;
        ses.sink_user = &sink_owner;
    }
    void TearDown() override { std::free(g); }
    std::vector<Token> scan(const std::string &text) {
        errors = 0;
        return host_scan(&ses, text, 1, &ix, &errors);
    }
    uint16_t kw(const char *w) { return host_scan_keyword(&ix, w); }

    GrammarDescriptor *g = nullptr;
    KeywordIndex ix;
    LangSession ses;
    Parsed sink_owner;
    int32_t errors = 0;
};

TEST_F(Scanner, KeywordsIgnoreCaseAndHiddenSpellingsDropTheirDollar) {
    auto t = scan("Model MODEL model znlp ZNLP nthreads tech qs xyz");
    ASSERT_EQ(t.size(), 10u);
    EXPECT_EQ(t[0].type, kw("MODEL"));
    EXPECT_EQ(t[1].type, kw("MODEL"));
    EXPECT_EQ(t[2].type, kw("MODEL"));
    EXPECT_EQ(t[3].type, kw("ZNLP$"));
    EXPECT_EQ(t[4].type, kw("ZNLP$"));
    EXPECT_EQ(t[5].type, kw("NTHREADS$"));
    EXPECT_EQ(t[6].type, kw("TECH$"));
    // Keyword types and token classes share one number space, so a short keyword must not be taken
    // for a class.
    EXPECT_NE(t[7].type, kTokString);      // the keyword QS, not the token class
    EXPECT_EQ(t[8].type, kTokName);
    EXPECT_EQ(t[8].text, "xyz");
    EXPECT_EQ(t[9].type, g->n_terminals);  // "$$$" ends the text
    EXPECT_TRUE(t[0].flags & kTokWordLike);
    EXPECT_EQ(t[0].text, "Model");         // spelling as written
    // A result of 0 means no such keyword: the end marker cannot be reached by typing it.
    EXPECT_EQ(host_scan_keyword(&ix, "$$$"), 0);
    EXPECT_EQ(host_token_spelling(g, kw("ZNLP$")), "ZNLP");
}

TEST_F(Scanner, NumbersStringsAndMissingValues) {
    auto t = scan("12 1.5 .25 1e3 2E-2 3. . .a ._ 'it''s' \"q\" 'v 1'n work.data");
    ASSERT_EQ(t.size(), 14u);
    EXPECT_EQ(t[0].type, kTokInt);
    EXPECT_EQ(t[0].value, 12);
    EXPECT_EQ(t[1].type, kTokNumber);
    EXPECT_EQ(t[1].value, 1.5);
    EXPECT_EQ(t[2].value, 0.25);
    // An exponent or a trailing point makes a kTokNumber even when the value is whole, as in 1e3
    // and "3."; plain digits give kTokInt.
    EXPECT_EQ(t[3].type, kTokNumber);
    EXPECT_EQ(t[3].value, 1000);
    EXPECT_EQ(t[4].value, 0.02);
    EXPECT_EQ(t[5].type, kTokNumber);
    EXPECT_EQ(t[6].type, kTokMissing);
    EXPECT_EQ(t[6].missing_code, '.');
    // The letter of a special missing value is stored in upper case, however it was typed.
    EXPECT_EQ(t[7].missing_code, 'A');
    EXPECT_EQ(t[8].missing_code, '_');
    EXPECT_EQ(t[9].type, kTokString);
    // The text of a string has no outer quotes, and a doubled quote inside counts as one.
    EXPECT_EQ(t[9].text, "it's");
    EXPECT_EQ(t[10].text, "q");
    EXPECT_EQ(t[11].type, kTokNameLiteral);
    EXPECT_EQ(t[11].text, "v 1");
    EXPECT_EQ(t[12].type, kTokCompound);
    EXPECT_EQ(t[12].text, "work.data");
    EXPECT_EQ(errors, 0);
}

TEST_F(Scanner, DateAndTimeLiteralsCountFromTheFirstOfJanuary1960) {
    struct {
        const char *text;
        uint16_t type;
        // Days for dates, seconds for times and datetimes. 01jan2000 is 40 * 365 + 10 leap days =
        // 14610, and 29feb2000 is 59 days later. 1mar60 is 31 + 29 = 60, the year read as 1960.
        // 02JAN1960:01:00 is 86400 + 3600 = 90000.
        double value;
    } cases[] = {
        {"'01jan1960'd", kTokDate, 0},        {"'31dec1959'd", kTokDate, -1},
        {"'01jan2000'd", kTokDate, 14610},    {"'29feb2000'd", kTokDate, 14669},
        {"'1mar60'd", kTokDate, 60},          {"'12:00't", kTokTime, 43200},
        {"'1:30:15't", kTokTime, 5415},       {"'01jan1960:00:00:01'dt", kTokDateTime, 1},
        {"'02JAN1960:01:00'DT", kTokDateTime, 90000},
    };
    for (const auto &c : cases) {
        auto t = scan(c.text);
        SCOPED_TRACE(c.text);
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(t[0].type, c.type);
        EXPECT_EQ(t[0].value, c.value);
        EXPECT_EQ(errors, 0);
    }
    // 1900 was not a leap year, although 2000 was, so this day does not exist and counts as one
    // error.
    scan("'29feb1900'd");
    EXPECT_EQ(errors, 1);
}

TEST_F(Scanner, OperatorsTakeTheLongestSpelling) {
    // (Not at a statement start, where "*" opens a comment statement.)
    auto t = scan("x ** <= >= ^= ~= <> >< || !! < = -");
    const char *ops[] = {"**", "<=", ">=", "^=", "~=", "<>", "><", "||", "!!", "<", "=", "-"};
    ASSERT_EQ(t.size(), 14u);
    // The x at the front takes the first place, so operator k is token k + 1.
    for (int k = 0; k < 12; ++k) EXPECT_EQ(host_token_spelling(g, t[size_t(k) + 1].type), ops[k]);
}

TEST_F(Scanner, CommentsPositionsAndStatementStartNames) {
    auto t = scan("/* a\ncomment */ x = 1;\n* comment statement;\n  model = 2;\nmodel y");
    ASSERT_EQ(t.size(), 11u);
    EXPECT_EQ(t[0].text, "x");
    EXPECT_EQ(t[0].line, 2);
    EXPECT_EQ(t[0].column, 12);
    EXPECT_EQ(t[4].type, kTokName);  // "model" followed by "=" at a statement start
    EXPECT_EQ(t[4].line, 4);
    EXPECT_EQ(t[4].column, 3);
    // The same word with no "=" after it is the keyword again.
    EXPECT_EQ(t[8].type, kw("MODEL"));
    EXPECT_EQ(t[8].line, 5);
}

}  // namespace
