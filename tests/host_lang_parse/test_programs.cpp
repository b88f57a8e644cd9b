// Programming statements: expression trees with the language's precedence, and the
// statement IR with its blocks (IF/ELSE pairing, DO loops, SELECT), lists and positions.
#include <gtest/gtest.h>

#include "tests/support/parse_fixture.h"

namespace {

// Turns the parsed program back into a compact text and compares it with the text expected.
// chain_text follows the links between statements and calls stmt_text on each one; stmt_text calls
// itself or chain_text for nested bodies, which is why it is declared ahead, and items_text for
// lists. Statements, expressions and DO specifications refer to each other by index into the
// vectors of ProgramIR, a negative index meaning there is none. The other tests check positions,
// symbol marks, and statements added to a program that has already been parsed.
std::string stmt_text(const ProgramIR &ir, int32_t s);

// Prints a statement and those linked after it, with one blank between them. A negative start,
// such as the body of an empty DO, gives an empty text.
std::string chain_text(const ProgramIR &ir, int32_t s) {
    std::string out;
    for (; s >= 0; s = ir.stmts[size_t(s)].next) out += (out.empty() ? "" : " ") + stmt_text(ir, s);
    return out;
}

// The items of a statement lie side by side in ir.items, n_items of them from first_item on, so
// they are read by counting and not by following links.
std::string items_text(const ProgramIR &ir, const StmtNode &n) {
    std::string out;
    for (int32_t i = 0; i < n.n_items; ++i) {
        const IrItem &it = ir.items[size_t(n.first_item + i)];
        // Dimensions, texts and other items without a name carry a negative symbol, so the index
        // is tested before the table is read.
        std::string sym = it.symbol >= 0 ? ir.symbols.entries[size_t(it.symbol)].name : "";
        std::string w;
        switch (it.kind) {
        case kItemSymbol:
            // "length a b $ 8" gives "a$:8 b$:8": the type and length that follow a group of names
            // are stored on each name. A length of 0 means none was given and is left out.
            w = sym + (it.is_char ? "$" : "") + (it.length ? ":" + std::to_string(it.length) : "");
            break;
        // An initial value is an item of its own after the names: "retain a b 0" prints "a b =0".
        case kItemInitial: w = "=" + expr_text(ir, it.expr); break;
        case kItemPutExpr: w = expr_text(ir, it.expr); break;
        case kItemPutNamed: w = sym + "="; break;
        case kItemPutText: w = expr_text(ir, it.expr); break;
        case kItemPutNewline: w = "/"; break;
        case kItemPutColumn: w = "@" + expr_text(ir, it.expr); break;
        case kItemPutSkip: w = "+" + expr_text(ir, it.expr); break;
        // A dimension written as * has an upper bound of -1, so "array c{*}" prints 1:-1.
        case kItemArrayDim: w = std::to_string(it.lo) + ":" + std::to_string(it.hi); break;
        case kItemAll: w = "_all_"; break;
        case kItemDefaultLength: w = "default:" + std::to_string(it.length); break;
        // An unknown kind prints a mark that no expected text contains, so it fails the comparison
        // instead of vanishing.
        default: w = "?";
        }
        out += (i ? " " : "") + w;
    }
    return out;
}

std::string stmt_text(const ProgramIR &ir, int32_t s) {
    const StmtNode &n = ir.stmts[size_t(s)];
    auto e = [&](int32_t k) { return expr_text(ir, k); };
    switch (n.kind) {
    case kStmtNull: return "null;";
    case kStmtAssign: return e(n.target) + "=" + e(n.value) + ";";
    case kStmtIf:
        // The braces show which IF owns an ELSE. For "if a then if b then x = 1; else x = 2;" the
        // else stands inside the outer then{...}, so it belongs to the inner IF.
        return "if " + e(n.value) + " then{" + (n.body >= 0 ? stmt_text(ir, n.body) : "") + "}" +
               (n.else_body >= 0 ? " else{" + stmt_text(ir, n.else_body) + "}" : "");
    case kStmtDo: return "do{" + chain_text(ir, n.body) + "}";
    // DO WHILE and DO UNTIL without an index variable have this kind as well; their target is
    // negative and no "name=" is printed.
    case kStmtDoIter: {
        std::string out = "do";
        if (n.target >= 0) out += " " + e(n.target) + "=";
        // The specifications of one loop are linked in the order written and printed with commas:
        // "do i = 1, 3, 5 to 9" has three, and only the last has a TO.
        for (int32_t k = n.do_spec; k >= 0; k = ir.do_specs[size_t(k)].next) {
            const DoSpec &sp = ir.do_specs[size_t(k)];
            out += (k == n.do_spec ? "" : ",") + e(sp.start);
            if (sp.to >= 0) out += " to " + e(sp.to);
            if (sp.by >= 0) out += " by " + e(sp.by);
        }
        // No parentheses are added here: those in "while(x < 3)" come from expr_text, which puts
        // them round each operation.
        if (n.value >= 0) out += " while" + e(n.value);
        if (n.until >= 0) out += " until" + e(n.until);
        return out + "{" + chain_text(ir, n.body) + "}";
    }
    // The WHEN branches are the body chain, while OTHERWISE is kept apart in else_body. A SELECT
    // without an operand has a negative value.
    case kStmtSelect:
        return "select" + (n.value >= 0 ? "(" + e(n.value) + ")" : std::string()) + "{" + chain_text(ir, n.body) +
               (n.else_body >= 0 ? " otherwise{" + stmt_text(ir, n.else_body) + "}" : "") + "}";
    case kStmtWhen: {
        std::string out = "when(";
        // The parentheses round the list are printed in addition to those of an expression, so
        // "when(a > 1)" comes out as "when((a > 1))".
        for (int32_t i = 0; i < n.n_args; ++i) out += (i ? "," : "") + e(ir.args[size_t(n.first_arg + i)]);
        return out + "){" + (n.body >= 0 ? stmt_text(ir, n.body) : "") + "}";
    }
    case kStmtLeave: return "leave;";
    case kStmtContinue: return "continue;";
    case kStmtStop: return "stop;";
    // ABEND and RETURN do not appear in the text; "abort abend 3" prints as "abort 3", so these
    // cases check only the code.
    case kStmtAbort: return "abort" + (n.value >= 0 ? " " + e(n.value) : std::string()) + ";";
    case kStmtRetain: return "retain " + items_text(ir, n) + ";";
    case kStmtLength: return "length " + items_text(ir, n) + ";";
    case kStmtPut: return "put " + items_text(ir, n) + ";";
    case kStmtFile: return n.file_target == kFileLog ? "file log;" : "file print;";
    // After the name come $ and the element length, "temp", the number of dimensions, and in
    // brackets the bounds, elements and initial values: "array arr{3} a1-a3 (1 2 3)" gives "arr
    // 1[1:3 a1 a2 a3 =1 =2 =3]".
    case kStmtArray:
        return "array " + ir.symbols.entries[size_t(n.symbol)].name + (n.array_char ? "$" : "") +
               (n.element_length ? std::to_string(n.element_length) : "") + (n.array_temporary ? " temp" : "") + " " +
               std::to_string(n.n_dims) + "[" + items_text(ir, n) + "];";
    default: return "?";
    }
}

struct ProgramCase {
    const char *text;
    const char *expect;   // the top-level statement chain
};

// Each operation is printed in its own parentheses, so the grouping can be read off: "-a**2" gives
// (- (a ** 2)) because the power binds tighter than the sign, and a ** b ** c groups from the
// right. Spellings of one operator print alike: eq as =, & as and, !! as ||. Date and time
// literals print as their numbers, so '1:30't is 5400.
const ProgramCase kPrograms[] = {
    // precedence and associativity
    {"x = -a**2 + b*c/d - e;", "x=(((- (a ** 2)) + ((b * c) / d)) - e);"},
    {"x = a ** b ** c;", "x=(a ** (b ** c));"},
    {"x = 2**-1;", "x=(2 ** (- 1));"},
    {"x = a >< b <> c;", "x=(a >< (b <> c));"},
    {"x = a < b and not c in (1, 2 3) or d;", "x=(((a < b) and (not (c in (1,2,3)))) or d);"},
    {"x = a not in (-1, -2);", "x=(not (a in (-1,-2)));"},
    {"x = a ^= b & c eq 'u' | d ge 2;", "x=(((a ^= b) and (c = 'u')) or (d >= 2));"},
    {"x = a || 'b' !! c;", "x=((a || 'b') || c);"},
    {"x = (a + b) * c;", "x=((a + b) * c);"},
    {"x = max(a, b, 3) + ranuni();", "x=(max(a,b,3) + ranuni());"},
    {"x = .; y = .a; z = ._;", "x=.; y=.A; z=._;"},
    {"x = 1.5e3 + .25 + 1E-2;", "x=((1500 + 0.25) + 0.01);"},
    {"x = '01jan1960'd + '02jan1960'd + '1:30't + '01jan1960:00:01:00'dt;", "x=(((0 + 1) + 5400) + 60);"},
    {"x = 'it''s';", "x='it's';"},
    // keywords used as names where a name is expected
    {"time = data + random + model;", "time=((data + random) + model);"},
    {"model = 1; by = n * p;", "model=1; by=(n * p);"},
    // IF/ELSE pairing
    {"if a then x = 1; else x = 2;", "if a then{x=1;} else{x=2;}"},
    {"if a then if b then x = 1; else x = 2;", "if a then{if b then{x=1;} else{x=2;}}"},
    {"if a then do; x = 1; y = 2; end; else do; x = 3; end;", "if a then{do{x=1; y=2;}} else{do{x=3;}}"},
    {"if a then x = 1; else if b then x = 2; else x = 3;", "if a then{x=1;} else{if b then{x=2;} else{x=3;}}"},
    {"if a then; else x = 1;", "if a then{null;} else{x=1;}"},
    // DO loops
    {"do i = 1 to n by 2 while(x < 5); x = x + i; end;", "do i=1 to n by 2 while(x < 5){x=(x + i);}"},
    {"do while(x < 3); x = x + 1; end;", "do while(x < 3){x=(x + 1);}"},
    {"do until(x > 5); leave; continue; end;", "do until(x > 5){leave; continue;}"},
    {"do i = 1, 3, 5 to 9; end;", "do i=1,3,5 to 9{}"},
    {"do; do j = 1 to 2; s = s + j; end; stop; end;", "do{do j=1 to 2{s=(s + j);} stop;}"},
    // SELECT
    {"select(k); when(1, 2) x = 1; when(3) do; x = 3; end; otherwise x = 0; end;",
     "select(k){when(1,2){x=1;} when(3){do{x=3;}} otherwise{x=0;}}"},
    {"select; when(a > 1) x = 1; end;", "select{when((a > 1)){x=1;}}"},
    // other statements
    {"abort; abort abend 3; abort return 4;", "abort; abort 3; abort 4;"},
    {"retain a b 0 c 1 d1-d3 'x' e .;", "retain a b =0 c =1 d1 d2 d3 ='x' e =.;"},
    {"retain _all_; retain z -1;", "retain _all_; retain z =-1;"},
    {"length a b $ 8 c 4 default=8;", "length a$:8 b$:8 c:4 default:8;"},
    // DEFAULT= among the names names no variable: the lengths and $ after it skip it
    {"length default=8 x 3;", "length default:8 x:3;"},
    {"length x 3 default=8 y 4;", "length x:3 default:8 y:4;"},
    {"length x $ 5 default=8 y $ 4;", "length x$:5 default:8 y$:4;"},
    {"array arr{3} a1-a3 (1 2 3); x = arr{2} + arr(1) + arr[3];",
     "array arr 1[1:3 a1 a2 a3 =1 =2 =3]; x=((arr{2} + arr{1}) + arr{3});"},
    {"array t{2, 0:3} _temporary_; array c{*} $ 8 c1 c2;", "array t temp 2[1:2 0:3]; array c$8 1[1:-1 c1 c2];"},
    {"file log; put 'text' x= y / @10 z +2 w; file print;", "file log; put 'text' x= y / @10 z +2 w; file print;"},
    // PUT items in parentheses, as the generated error blocks write them
    {"put('ERROR: stop.');", "put 'ERROR: stop.';"},
    {"put ('a' x= / @3 y) 'b';", "put 'a' x= / @3 y 'b';"},
    {"put();", "put ;"},
    // IN lists with ranges, alone and mixed with single values
    {"x = a in (1:3);", "x=(a in (1:3));"},
    {"x = a in (1, 3:5, 7);", "x=(a in (1,3:5,7));"},
    {"x = a in (-2:-1 0.5:1.5 .);", "x=(a in (-2:-1,0.5:1.5,.));"},
    {"x = a not in (1:2, 'u');", "x=(not (a in (1:2,'u')));"},
    // the generated compartment-model forms
    {"select; when (r < 0 and not r in (-1,-2) ) do; file log; abort; end; end;",
     "select{when(((r < 0) and (not (r in (-1,-2))))){do{file log; abort;}}}"},
    {"retain c1 - c3 .; retain d_ t_ .;", "retain c1 c2 c3 =.; retain d_ t_ =.;"},
    {"; x = 1;;", "null; x=1; null;"},
    {"* a comment statement; x = 1; /* inline ; comment */ y = 2;", "x=1; y=2;"},
};

TEST(Programs, StatementsAndExpressionsBuildTheirIR) {
    for (const ProgramCase &c : kPrograms) {
        auto p = parse_program(std::string("vantrel data=d;\n") + c.text);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(p->all_messages(), "");
        // The chain holds programming statements only; the procedure statement on the first line
        // is not part of it.
        EXPECT_EQ(chain_text(p->ses.ir, p->ses.ir.first_stmt), c.expect);
    }
}

TEST(Programs, PositionsAndSymbolMarks) {
    // The assignment is split over two lines so that a statement and an operand inside it have
    // different positions.
    auto p = parse_program("vantrel data=d;\n  x = a +\n    b;\nretain r;\narray v{2} v1 v2;\nlength s $ 4;");
    EXPECT_EQ(p->all_messages(), "");
    const ProgramIR &ir = p->ses.ir;
    const StmtNode &s = ir.stmts[size_t(ir.first_stmt)];
    EXPECT_EQ(s.line, 2);
    EXPECT_EQ(s.column, 3);
    // The operand on the third line must keep its own position, not that of the statement or the
    // operator.
    const ExprNode &b = ir.exprs[size_t(ir.exprs[size_t(s.value)].b)];
    EXPECT_EQ(b.line, 3);
    EXPECT_EQ(b.column, 5);
    // The index found is used without a test, and an unknown name gives a negative one, so ask
    // only for names that occur in the text.
    auto marks = [&](const char *n) { return ir.symbols.entries[size_t(host_sym_find(&ir.symbols, n, std::strlen(n)))].marks; };
    EXPECT_TRUE(marks("x") & kSymAssigned);
    // The count goes up with assignments, not with mentions; x is assigned once here.
    EXPECT_EQ(ir.symbols.entries[size_t(host_sym_find(&ir.symbols, "x", 1))].assign_count, 1);
    EXPECT_FALSE(marks("a") & kSymAssigned);
    EXPECT_TRUE(marks("v") & kSymArray);
    EXPECT_TRUE(marks("s") & kSymCharacter);
    EXPECT_TRUE(marks("s") & kSymLength);
    // Symbols ignore case: both spellings must lead to the same entry.
    EXPECT_EQ(host_sym_find(&ir.symbols, "X", 1), host_sym_find(&ir.symbols, "x", 1));
}

}  // namespace

namespace {

TEST(Programs, GeneratedStatementsFollowTheUsersStatements) {
    auto p = parse_program("vantrel data=d;\nm = b0 + b1*x;\nmodel y ~ normal(m, s2);");
    EXPECT_EQ(p->all_messages(), "");
    // The descriptor is allocated for the caller, who releases it with std::free at the end of the
    // test.
    GrammarDescriptor *g = vt_grammar_descriptor();
    // Uses the same session as the first parse, so the new statements are linked behind the
    // user's. Minus signs stay operations of their own, which is why -1e10 prints as (-
    // 10000000000).
    EXPECT_EQ(hl_parse_generated(&p->ses, g, "_ll = -0.5*(y - m)**2 / s2;\nif _ll < -1e10 then _ll = .;", 1), 0);
    EXPECT_EQ(chain_text(p->ses.ir, p->ses.ir.first_stmt),
              "m=(b0 + (b1 * x)); _ll=(((- 0.5) * ((y - m) ** 2)) / s2); if (_ll < (- 10000000000)) then{_ll=.;}");
    EXPECT_EQ(hl_parse_generated(&p->ses, g, "x = 1;\nrandom u ~ normal(0, v) subject=id;", 7), 3000);
    ASSERT_EQ(p->msgs.size(), 1u);
    EXPECT_EQ(p->msgs[0].line, 8);
    EXPECT_EQ(p->msgs[0].text, "Only programming statements can be generated; RANDOM is not one.");
    std::free(g);
}

}  // namespace
