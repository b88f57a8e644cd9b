// The macro processor on the constructs the generated text uses.
#include <gtest/gtest.h>

#include "host/lang/macro.h"

static std::string squash(const std::string &s) {
    std::string r;
    for (char c : s) {
        // Newlines and tabs become blanks before the test for a run, so "1;\n\t a" shrinks to "1;
        // a"; c is a copy, and the string passed in keeps its text.
        if (c == '\n' || c == '\t') c = ' ';
        if (c == ' ' && !r.empty() && r.back() == ' ') continue;
        r += c;
    }
    while (!r.empty() && r.back() == ' ') r.pop_back();
    while (!r.empty() && r.front() == ' ') r.erase(0, 1);
    return r;
}

// Only the expansion goes through squash, so want must be written already squashed: single blanks,
// none at either end.
struct MacroCase {
    const char *in;
    const char *want;
};

// A dot after a parameter ends its name and is dropped: with p=_X, &p.1 gives _X1, and &p._ gives
// _X_. In "y = a1 + 2; ;" the second semicolon is the one written after the call.
static const MacroCase kCases[] = {
    {"x = 1;", "x = 1;"},
    {"if a & b then y = 1;", "if a & b then y = 1;"},
    {"%macro m(v=, n=2); y = &v + &n; %mend; %m(v= a1 );", "y = a1 + 2; ;"},
    {"%macro m(p=); retain &p._ .; retain &p.1 - &p&n .; %mend;", ""},
    {"%macro m(p=, n=); retain &p._ .; retain &p.1 - &p&n. .; %mend; %m(p=_X, n=3)", "retain _X_ .; retain _X1 - _X3 .;"},
    {"%macro m(n=); %do i = 1 %to &n; a&i = &i; %end; %mend; %m(n=3)", "a1 = 1; a2 = 2; a3 = 3;"},
    {"%macro m(n=); %do i = 1 %to &n; when (&i) do; s = 0; %do j = 1 %to &i; s = s + d&j; %end; end; %end; %mend; %m(n=2)",
     "when (1) do; s = 0; s = s + d1; end; when (2) do; s = 0; s = s + d1; s = s + d2; end;"},
    {"%macro in(x=); z = &x; %mend; %macro out(y=); %in(x=&y.b) %mend; %out(y=a)", "z = ab;"},
    {"%MACRO Up(A=); q = &a; %MEND; %up(a=7);", "q = 7; ;"},
    {"%macro m(t=); put('&t'); put(\"&t\"); %mend; %m(t=v)", "put('&t'); put(\"v\");"},
};

TEST(LangMacro, Expansion) {
    for (const MacroCase &c : kCases) {
        std::string out;
        std::vector<MacroError> errs;
        EXPECT_EQ(host_lang_macro_expand(c.in, &out, &errs), 0) << c.in << ": " << (errs.empty() ? "" : errs[0].text);
        EXPECT_EQ(squash(out), c.want) << c.in;
    }
}

TEST(LangMacro, PiecesShareDefinitionsAndLines) {
    std::vector<std::string> in{"%macro m(v=); y = &v; %mend;\n", "x = 1;\n%m(v=2)\n", "%m(v=3)\n%nosuch()\n"}, out;
    std::vector<MacroError> errs;
    EXPECT_EQ(host_lang_macro_expand_pieces(in, &out, &errs), 1);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(squash(out[1]), "x = 1; y = 2;");
    EXPECT_EQ(squash(out[2]), "y = 3;");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].line, 5);
}

TEST(LangMacro, ErrorsNameTheMacroAndLine) {
    // macro is empty for an error outside a definition, and upper case otherwise. line is the
    // place in the body, not the call: &b is reported at 2 though %m stands on 4.
    struct E { const char *in; const char *macro; int line; };
    const E cases[] = {
        {"x = 1;\n%nosuch(a=1);", "", 2},
        {"%macro m(a=);\n y = &b;\n%mend;\n%m(a=1)", "M", 2},
        {"%macro m(a=); y = &a; %mend; %m(c=1)", "M", 1},
        {"%macro m(a=);\n%do i = 1 %to x; %end;\n%mend;\n%m()", "M", 2},
        {"%macro m(a=); y = 1;", "M", 1},
        {"%end;", "", 1},
    };
    for (const E &c : cases) {
        std::string out;
        std::vector<MacroError> errs;
        EXPECT_GT(host_lang_macro_expand(c.in, &out, &errs), 0) << c.in;
        // Stops the test here, as errs[0] is read next.
        ASSERT_FALSE(errs.empty());
        EXPECT_EQ(errs[0].macro, c.macro) << c.in;
        EXPECT_EQ(errs[0].line, c.line) << c.in;
    }
}
