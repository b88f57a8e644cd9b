// The model, random-effect, parameter and inference statements: what each leaves in its
// node, the events in statement order, and the lookup of statements by name.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/parse_fixture.h"

namespace {

// Parses short programs and checks the nodes, messages, symbols and events the statements leave.
// Node 0 is the procedure statement and later statements with a node follow in the order written.
// Variable lists go through two steps: the parser stores them as written, and
// hl_resolve_variable_lists then turns them into variable numbers by asking an InputVars, a set of
// callbacks that describes the data set. The tests supply small data sets of their own for this,
// so they can tell errors found by the parser from those found on resolving.
struct StatementCase {
    const char *text;     // one statement after "vantrel data=d;"
    // Longer names are cut at eight characters, so PARAMETERS and PARAMETER both give "PARAMETE".
    // The spelling typed is kept: PARM and PARMS are different names.
    const char *name;     // node name, blank padded
    // 0 stands for a statement that fires no event, such as PARMS, BOUNDS, RESTRICT or MCMC.
    int event;
    // Brackets tell the kinds of list apart: [ ] holds expressions or names with their data, { }
    // data set variables, ( ) numbers and < > pairs of integers.
    const char *expect;   // node_text of the statement's node
};

// Grouping brackets in an argument list are dropped: normal([m1, m2], [c11, c21, c22]) is stored
// as five arguments in a row. In PARMS, "a=1 to 3 by 0.5 b=-1, 2 c 4" gives a five values from 0,
// b two from 5 and c one from 7, all in the shared list. In "bounds 0 <= a b <= 1, c > 0" the
// marks 1,37 and 3,37 put <= before items 1 and 3, 4,-1 ends the chain before c, and 5,40 puts >
// before the last 0.
const StatementCase kStatementCases[] = {
    // MODEL: response, distribution code, argument expressions
    {"model y ~ normal(mu, s2);", "MODEL   ", 78, "s1=[y] s2=[mu s2] s4=0"},
    {"model y ~ n(mu, s2);", "MODEL   ", 78, "s1=[y] s2=[mu s2] s4=0"},
    {"model y ~ gaussian(mu, s2);", "MODEL   ", 78, "s1=[y] s2=[mu s2] s4=0"},
    {"model y ~ gauss(mu, s2);", "MODEL   ", 78, "s1=[y] s2=[mu s2] s4=0"},
    {"model y ~ t(m, v, 5);", "MODEL   ", 78, "s1=[y] s2=[m v 5] s4=1"},
    {"model y ~ tdist(m, v, df);", "MODEL   ", 78, "s1=[y] s2=[m v df] s4=1"},
    {"model y ~ binary(p);", "MODEL   ", 78, "s1=[y] s2=[p] s4=2"},
    {"model y ~ bern(p);", "MODEL   ", 78, "s1=[y] s2=[p] s4=2"},
    {"model y ~ bernoulli(p);", "MODEL   ", 78, "s1=[y] s2=[p] s4=2"},
    {"model y ~ binomial(n, p);", "MODEL   ", 78, "s1=[y] s2=[n p] s4=3"},
    {"model y ~ poisson(exp(eta));", "MODEL   ", 78, "s1=[y] s2=[exp(eta)] s4=4"},
    {"model y ~ general(ll);", "MODEL   ", 78, "s1=[y] s2=[ll] s4=5"},
    {"model y ~ negbin(k, p);", "MODEL   ", 78, "s1=[y] s2=[k p] s4=6"},
    {"model y ~ nb(k, p);", "MODEL   ", 78, "s1=[y] s2=[k p] s4=6"},
    {"model y ~ gamma(a, b);", "MODEL   ", 78, "s1=[y] s2=[a b] s4=7"},
    {"model y ~ gam(a, b);", "MODEL   ", 78, "s1=[y] s2=[a b] s4=7"},
    {"model y ~ gamdist(a, b);", "MODEL   ", 78, "s1=[y] s2=[a b] s4=7"},
    {"model y ~ normal(b0 + b1*x, exp(2*ls));", "MODEL   ", 78, "s1=[y] s2=[(b0 + (b1 * x)) exp((2 * ls))] s4=0"},
    {"model y ~ normal([m1, m2], [c11, c21, c22]);", "MODEL   ", 78, "s1=[y] s2=[m1 m2 c11 c21 c22] s4=0"},
    {"model time ~ normal(random, data);", "MODEL   ", 78, "s1=[time] s2=[random data] s4=0"},
    // RANDOM
    {"random u ~ normal(0, s2u) subject=id;", "RANDOM  ", 79, "s1=[u] s2=[0 s2u] s4=0 s5={id}"},
    {"random u1 u2 ~ normal([0, 0], [s11, s21, s22]) subject=id out=eb alpha=0.1 df=20 outp=pp outri=ri;",
     "RANDOM  ", 79,
     "s1=[u1 u2] s2=[0 0 s11 s21 s22] s4=0 s5={id} s6=ds:eb/2 s7=0.10000000000000001 s8=20 s9=ds:pp/2 s10=ds:ri/2"},
    {"random u ~ n(0, v) sub=id outeb=e outpp=p outrit=r;", "RANDOM  ", 79,
     "s1=[u] s2=[0 v] s4=0 s5={id} s6=ds:e/2 s9=ds:p/2 s10=ds:r/2"},
    {"random u ~ normal(0, v) s=id;", "RANDOM  ", 79, "s1=[u] s2=[0 v] s4=0 s5={id}"},
    {"random u ~ discrete([0, p1], [1, 1-p1]) subject=id;", "RANDOM  ", 79,
     "s1=[u] s2=[0 p1 1 (1 - p1)] s4=8 s5={id}"},
    {"random u ~ normal(0, v) subject=a(b c);", "RANDOM  ", 79, "s1=[u] s2=[0 v] s4=0 s5={a b c}"},
    {"random u ~ normal(0, v) subject=a(b* c*);", "RANDOM  ", 79, "s1=[u] s2=[0 v] s4=0 s5={a b c}"},
    // PARMS: names with their group's values (count:first), values in slot 2
    {"parms a b c = 1 2;", "PARMS   ", 0, "s1=[a:2@0 b:2@0 c:2@0] s2=(1 2)"},
    {"parms a=1 to 3 by 0.5 b=-1, 2 c 4;", "PARMS   ", 0, "s1=[a:5@0 b:2@5 c:1@7] s2=(1 1.5 2 2.5 3 -1 2 4)"},
    {"parms a = 1 to 3;", "PARMS   ", 0, "s1=[a:3@0] s2=(1 2 3)"},
    {"parms / data=pe bydata best=5;", "PARMS   ", 0, "f1 s3=ds:pe/1 s4=5"},
    {"parameters a=1 / pdata=x;", "PARAMETE", 0, "s1=[a:1@0] s2=(1) s3=ds:x/1"},
    {"parameter a=1;", "PARAMETE", 0, "s1=[a:1@0] s2=(1)"},
    {"parm a=1;", "PARM    ", 0, "s1=[a:1@0] s2=(1)"},
    // BOUNDS: items, then (position, operator) marks; "," ends a chain
    {"bounds 0 <= a b <= 1, c > 0;", "BOUNDS  ", 0, "s1=[0 a b 1 c 0] s2=<1,37,3,37,4,-1,5,40>"},
    {"bound a >= -5;", "BOUND   ", 0, "s1=[a -5] s2=<1,41>"},
    {"bounds 0 < a < 1;", "BOUNDS  ", 0, "s1=[0 a 1] s2=<1,36,2,36>"},
    // RESTRICT is accepted into a node of its own
    {"restrict a + 2*b >= 1, c = 0 print;", "RESTRICT", 0, "f1 s1=[a 2 b 1 c 0] s2=<1,1,3,41,4,-1,5,39>"},
    // CONTRAST, ESTIMATE, PREDICT
    {"contrast 'c1' a - b, b - c df=10;", "CONTRAST", 80, "s1=[(a - b) (b - c)] s4='c1' s6=10"},
    {"contrast 'c2' a;", "CONTRAST", 80, "s1=[a] s4='c2'"},
    {"estimate 'odds' exp(a) alpha=0.1 df=5 der;", "ESTIMATE", 81,
     "f1 s1=[exp(a)] s4='odds' s5=0.10000000000000001 s6=5"},
    {"estimate 'e' a derivs;", "ESTIMATE", 81, "f1 s1=[a] s4='e'"},
    {"estimate 'e' a*alpha derivatives;", "ESTIMATE", 81, "f1 s1=[(a * alpha)] s4='e'"},
    {"predict a*x out=pr alpha=0.05 df=3 derivatives;", "PREDICT ", 82,
     "f1 s1=[(a * x)] s4=ds:pr/2 s5=0.050000000000000003 s6=3"},
    // MCMC
    {"mcmc out=m nsamp=1000 nburn=100 lognote=10 adjscale=2 adjincr=0.5 maxbviol=3 covdata=cd nooptimize "
     "nointegrate single;",
     "MCMC    ", 0, "f1 f2 f3 s1=ds:m/2 s2=1000 s3=100 s5=10 s6=2 s7=0.5 s8=3 s9=ds:cd/1"},
    {"mcmc sample=5 burn=1;", "MCMC    ", 0, "s2=5 s3=1"},
    {"mcmc samples=5 burns=1;", "MCMC    ", 0, "s2=5 s3=1"},
    {"mcmc burnin=7;", "MCMC    ", 0, "s3=7"},
    // REPLICATE
    {"replicate rep;", "REPLICAT", 83, "s1={rep}"},
    // CMPTMODEL
    {"cmptmodel ncomps=2 admtype=oral parmtype=1 time=t dose=amt cl=clr vol=v ka=k;", "CMPTMODE", 77,
     "s1=2 s2=3 s3=1 s4=[t:10 amt:7 clr:12 v:11 k:14]"},
    {"cmptmodel admtype=ivb ptype=2;", "CMPTMODE", 77, "s2=1 s3=2"},
    {"cmptmodel admtype=inf durn=d rate=r;", "CMPTMODE", 77, "s2=2 s4=[d:24 r:25]"},
    {"cmptmodel dose0=a dose1=b dose2=c dose3=e pconc0=f pconc1=g pconc2=h pconc3=i pconc=j;", "CMPTMODE", 77,
     "s4=[a:6 b:7 c:8 e:9 f:32 g:4 h:28 i:31 j:4]"},
    {"cmptmodel vol1=a vol2=b vol3=c cl1=d cl2=e cl3=f k10=g ke=h k12=i k21=j k20=k;", "CMPTMODE", 77,
     "s4=[a:11 b:15 c:19 d:12 e:16 f:20 g:13 h:13 i:17 j:18 k:27]"},
    {"cmptmodel k13=a k31=b k30=c scale0=d scale1=e scale2=f scale3=g;", "CMPTMODE", 77,
     "s4=[a:21 b:22 c:30 d:5 e:23 f:26 g:29]"},
};

TEST(Statements, EachStatementFillsItsNode) {
    for (const StatementCase &c : kStatementCases) {
        auto p = parse_program(std::string("vantrel data=d;\n") + c.text);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(p->all_messages(), "");
        // Node 1 is the first after the procedure statement, so each row must hold a single
        // statement that opens a node.
        ParsedStatement *s = p->node(1);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s->name, 8), c.name);
        EXPECT_EQ(s->event, c.event);
        EXPECT_EQ(node_text(*p, s), c.expect);
        EXPECT_EQ(s->line, 2);
        EXPECT_EQ(s->column, 1);
    }
}

TEST(Statements, NumberRangeErrors) {
    struct {
        const char *text;
        // RANDOM without SUBJECT= and PREDICT without OUT= give syntax errors, so these options
        // are required. "3 to 1" counts upwards by default and so has no values, which makes it a
        // bad value and not a syntax error. An unknown distribution is reported with kMsgSkipped.
        int message;
    } cases[] = {
        {"cmptmodel ncomps=4;", kMsgRange}, {"cmptmodel parmtype=3;", kMsgRange},
        {"random u ~ normal(0,v) subject=id alpha=2;", kMsgRange}, {"parms / best=0;", kMsgRange},
        {"mcmc nsamp=-1;", kMsgRange}, {"parms a = 3 to 1;", kMsgBadValue},
        {"cmptmodel admtype=bolus;", kMsgSyntax}, {"random u ~ normal(0, v);", kMsgSyntax},
        {"predict a alpha=0.1;", kMsgSyntax}, {"model y ~ weibull(a, b);", kMsgSkipped},
    };
    for (const auto &c : cases) {
        auto p = parse_program(std::string("vantrel data=d;\n") + c.text);
        SCOPED_TRACE(c.text);
        // One message for each text: the parser must not report the rest of a bad statement again.
        ASSERT_EQ(p->msgs.size(), 1u) << p->all_messages();
        EXPECT_EQ(p->msgs[0].number, c.message) << p->msgs[0].text;
        EXPECT_EQ(p->msgs[0].line, 2);
        // Each kind of message listed here leaves the same status, kMsgSkipped included.
        EXPECT_EQ(p->res.status, 3000);
    }
}

TEST(Statements, ByAndIdFillTheProcedureStatement) {
    auto p = parse_program("vantrel data=d;\nby descending g1 notsorted h1-h3;\nid x _all_ f(x) a[2];\narray a{3} a1-a3;");
    EXPECT_EQ(p->msgs.size(), 1u) << p->all_messages();  // a[2] before its ARRAY statement
    EXPECT_EQ(p->msgs[0].number, kMsgNotArray);
    std::string t = node_text(*p, p->proc());
    // DESCENDING stays with g1 alone and NOTSORTED belongs to the whole list, although it is typed
    // in the middle. The range h1-h3 is already written out by the parser, as its names follow
    // from the spelling.
    EXPECT_NE(t.find("s0={g1(desc) h1 h2 h3 notsorted}"), std::string::npos) << t;
    // The entry a[2] stays in the list although it was reported, so the items after an error keep
    // their places.
    EXPECT_NE(t.find("s80=[x _kw1 f(x) a{2}]"), std::string::npos) << t;
    EXPECT_EQ(p->node(1), nullptr);  // BY and ID open no node of their own

    // Both BY statements would fill the same slot of the procedure statement, so the second is an
    // error.
    auto q = parse_program("vantrel data=d; by g; by h;");
    ASSERT_EQ(q->msgs.size(), 1u);
    EXPECT_EQ(q->msgs[0].number, kMsgDuplicate);
}

// An ID name only names an output column: by itself it is no use of the variable, so a name
// nothing else defines cannot turn into a parameter.
TEST(Statements, IdNamesAreMentionedNotUsed) {
    // w appears only in ID, v is also assigned and z is also read, so the three marks can be
    // compared after one parse.
    auto p = parse_program("vantrel data=d;\nid w v z;\nv = 1;\ny = z;");
    EXPECT_EQ(p->all_messages(), "");
    const SymbolTable &st = p->ses.ir.symbols;
    int32_t w = host_sym_find(&st, "w", 1), v = host_sym_find(&st, "v", 1), z = host_sym_find(&st, "z", 1);
    // An unknown name gives a negative index, which must not reach the entries below.
    ASSERT_TRUE(w >= 0 && v >= 0 && z >= 0);
    // The name does have an entry in the table; it is the empty set of marks that shows it as
    // mentioned only.
    EXPECT_EQ(st.entries[size_t(w)].marks, 0u);
    EXPECT_TRUE(st.entries[size_t(v)].marks & kSymAssigned);
    EXPECT_TRUE(st.entries[size_t(z)].marks & kSymReferenced);
    EXPECT_NE(node_text(*p, p->proc()).find("s80=[w v z]"), std::string::npos) << node_text(*p, p->proc());
}

TEST(Statements, NamesAreMarkedInOrderOfFirstAppearance) {
    auto p = parse_program(
        "vantrel data=d;\nmodel y ~ normal(b0 + u, s2);\nrandom u ~ normal(0, s2u) subject=id;\n"
        "estimate 'x' b1*b0;");
    EXPECT_EQ(p->all_messages(), "");
    const SymbolTable &st = p->ses.ir.symbols;
    std::vector<std::string> order;
    for (const SymbolEntry &e : st.entries) order.push_back(e.name);
    // A name seen again adds no entry: b0 comes back in ESTIMATE and u in RANDOM, yet each stands
    // once, at the place of its first use in MODEL. The SUBJECT= variable id is entered too, and
    // unlike a name in an ID statement it counts as referenced.
    EXPECT_EQ(order, (std::vector<std::string>{"y", "b0", "u", "s2", "s2u", "id", "b1"}));
    for (const SymbolEntry &e : st.entries) EXPECT_TRUE(e.marks & kSymReferenced) << e.name;
    // Entry 2 is u. MODEL created it before RANDOM was read, so the mark has to be added to an
    // existing entry. Entry 1, b0, stands beside it in MODEL and must not get it.
    EXPECT_TRUE(st.entries[2].marks & kSymEffect);
    EXPECT_FALSE(st.entries[1].marks & kSymEffect);
}

TEST(Statements, EventsFireInStatementOrderWithTheCurrentNode) {
    auto p = parse_program(
        "vantrel data=d;\ncmptmodel ncomps=1;\nx = 1;\nmodel y ~ normal(m, v);\nrandom u ~ normal(0, v) subject=id;\n"
        "contrast 'c' a;\nestimate 'e' a;\npredict a out=o;\nreplicate r;\nrandom w ~ normal(0, v) subject=id;");
    EXPECT_EQ(p->all_messages(), "");
    // Ten statements give eight events: neither the procedure statement nor the assignment fires
    // one.
    ASSERT_EQ(p->events.size(), 8u);
    const int expect[] = {77, 78, 79, 80, 81, 82, 83, 79};
    for (size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(p->events[k].event, expect[k]);
        // The assignment opens no node, so event k belongs to node k + 1 without a gap. The node
        // is already the current one when its event fires.
        EXPECT_EQ(p->events[k].current, p->node(int(k) + 1));
        // Bit 0x04 is set on a node whose event has fired; the procedure statement, which fires
        // none, must not have it.
        EXPECT_EQ(p->node(int(k) + 1)->marks & 0x04, 0x04u);
    }
    EXPECT_EQ(p->proc()->marks & 0x04, 0u);
}

TEST(Statements, FindStatementsByPrefix) {
    auto p = parse_program(
        "vantrel data=d;\nparms a=1;\nrandom u ~ normal(0, v) subject=id;\nrandom w ~ normal(0, v) subject=j;\n"
        "parameters b=2;\nrandom z ~ normal(0, v) subject=k;\nbounds a > 0;");
    EXPECT_EQ(p->all_messages(), "");
    ParsedStatement *node = nullptr;
    // The result is the number of matches and node receives the last of them: RANDOM stands at
    // nodes 2, 3 and 5, so node is 5.
    EXPECT_EQ(vt_find_statements(&p->res, "RANDOM", &node), 3);
    EXPECT_EQ(node, p->node(5));
    ParsedStatement *keep = p->node(0);
    node = keep;
    // With no match the caller's pointer is left as it was, so it cannot be used to tell whether
    // something was found.
    EXPECT_EQ(vt_find_statements(&p->res, "MCMC", &node), 0);
    EXPECT_EQ(node, keep);
    // Only the start of the name is compared: PARM matches "PARMS" but not "PARAMETE", whose
    // fourth letter is A, while PARAM matches only the latter.
    EXPECT_EQ(vt_find_statements(&p->res, "PARM", &node), 1);
    EXPECT_EQ(node, p->node(1));
    EXPECT_EQ(vt_find_statements(&p->res, "PARAM", &node), 1);
    EXPECT_EQ(node, p->node(4));
    EXPECT_EQ(vt_find_statements(&p->res, "BOUND", &node), 1);
    // A null prefix matches each node, the procedure statement included, so the count is 7 and the
    // last is node 6.
    EXPECT_EQ(vt_find_statements(&p->res, nullptr, &node), 7);
    EXPECT_EQ(node, p->node(6));
    EXPECT_EQ(vt_find_statements(&p->res, "random", &node), 0);  // node names are upper case
}

}  // namespace

namespace {

// An input data set of variables a, b, c, id, g, g2, Gx, in that order; id and Gx are
// character, the others numeric.
const char *const kAbcNames[] = {"a", "b", "c", "id", "g", "g2", "Gx"};
// Must equal the number of names above, as both callbacks use it as their limit. The expected
// numbers in the tests are positions in that list, so a name inserted there shifts them.
constexpr int kAbcCount = 7;

// Returns 0 and a number counted from 1 when the name is found, or 1 with the number left
// untouched. Case is ignored, so gx finds Gx, number 7.
int find_in_abc(void *, const char *name, size_t len, int32_t *number) {
    for (int k = 0; k < kAbcCount; ++k)
        if (host_sym_upper(name, len) == host_sym_upper(kAbcNames[k], std::strlen(kAbcNames[k]))) {
            *number = k + 1;
            return 0;
        }
    return 1;
}
const char *abc_name(void *, int32_t number, size_t *len) {
    // Numbers outside 1 to 7 give a null name and leave the length unset.
    if (number < 1 || number > kAbcCount) return nullptr;
    *len = std::strlen(kAbcNames[number - 1]);
    return kAbcNames[number - 1];
}
// 4 is id and 7 is Gx, the two character variables.
char abc_type(void *, int32_t number) { return number == 4 || number == 7 ? 'c' : 'n'; }
// The callbacks ignore their first argument, so nothing has to be supplied for it.
const InputVars kAbc{find_in_abc, abc_name, abc_type, nullptr};

// Reads the first count integers of the slot, which are variable numbers only once the lists have
// been resolved; before that the slot must not be read this way.
std::vector<int32_t> var_numbers(const OptionSlot &o) {
    return std::vector<int32_t>(static_cast<const int32_t *>(o.items), static_cast<const int32_t *>(o.items) + o.count);
}

TEST(Statements, VariableListsResolveAgainstTheInputDataSet) {
    auto p = parse_program("vantrel data=d;\nby g;\nrandom u ~ normal(0, v) subject=id(a c);\nreplicate zz;");
    EXPECT_EQ(p->all_messages(), "");
    // Parsing gave no message because the data set was not known then. Resolving returns 1 here
    // for the one unknown name and reports it itself.
    EXPECT_EQ(hl_resolve_variable_lists(&p->res, kAbc), 1);
    EXPECT_EQ(var_numbers(p->proc()->options[0]), (std::vector<int32_t>{5}));
    // The list in SUBJECT= is flat and in the order written: id(a c) gives id = 4, a = 1, c = 3.
    EXPECT_EQ(var_numbers(p->node(1)->options[5]), (std::vector<int32_t>{4, 1, 3}));
    // An unknown variable keeps its place with number 0, which cannot be a real one.
    EXPECT_EQ(var_numbers(p->node(2)->options[1]), (std::vector<int32_t>{0}));
    ASSERT_EQ(p->msgs.size(), 1u);
    EXPECT_EQ(p->msgs[0].number, kMsgUnknownVariable);
    EXPECT_EQ(p->msgs[0].text, "Variable zz is not in the input data set.");
    EXPECT_EQ(p->msgs[0].line, 4);
    EXPECT_EQ(p->res.status, 3000);
}

// The BY list's forms name the variables the data set has where they stand, in its order:
// each gives the numbers of the same variables named one by one.
TEST(Statements, ByListFormsNameTheVariablesInDataSetOrder) {
    const struct {
        const char *list;
        // "b--id" runs over positions 2 to 4. "g:" takes g, g2 and Gx because case is ignored.
        // "numeric c--gx" runs over 3 to 7 and drops id and Gx, leaving 3, 5 and 6. Entries of the
        // list keep the order typed, so "c g: a" ends with 1, and DESCENDING and NOTSORTED add no
        // number.
        std::vector<int32_t> numbers;
    } cases[] = {
        {"b--id", {2, 3, 4}},           {"a b--b g", {1, 2, 5}},  {"g:", {5, 6, 7}},
        {"c g: a", {3, 5, 6, 7, 1}},    {"_all_", {1, 2, 3, 4, 5, 6, 7}},
        {"_numeric_", {1, 2, 3, 5, 6}}, {"_character_", {4, 7}},  {"_char_ a", {4, 7, 1}},
        {"numeric c--gx", {3, 5, 6}},   {"character a--g", {4}},  {"char b--Gx", {4, 7}},
        {"descending a--c notsorted g2", {1, 2, 3, 6}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        auto p = parse_program(std::string("vantrel data=d;\nby ") + c.list + ";");
        EXPECT_EQ(p->all_messages(), "");
        hl_resolve_variable_lists(&p->res, kAbc);
        EXPECT_EQ(var_numbers(p->proc()->options[0]), c.numbers);
    }
    // A prefix is no name of the program: it becomes no symbol, so no parameter either.
    auto p = parse_program("vantrel data=d;\nby g:;");
    EXPECT_LT(host_sym_find(&p->ses.ir.symbols, "g", 1), 0);
}

// DESCENDING applies to the one variable after it: of a list or range, to its first.
TEST(Statements, DescendingMarksTheVariableAfterIt) {
    const struct {
        const char *list;
        // One flag for each variable after the forms are written out. "descending numeric a--g2
        // notsorted descending id" gives a, b, c, g, g2 and id, with a flag on a and on id.
        std::vector<int32_t> descending;
    } cases[] = {
        {"descending a b", {1, 0}},       {"a descending b c", {0, 1, 0}}, {"descending a--c g", {1, 0, 0, 0}},
        {"descending g: a", {1, 0, 0, 0}}, {"b descending g1-g3", {0, 1, 0, 0}},
        {"descending numeric a--g2 notsorted descending id", {1, 0, 0, 0, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        auto p = parse_program(std::string("vantrel data=d;\nby ") + c.list + ";");
        // The result is not checked: g1 and g3 are not in this data set, but they still count as
        // entries, so "b descending g1-g3" has four flags.
        hl_resolve_variable_lists(&p->res, kAbc);
        const OptionSlot &o = p->proc()->options[0];
        const auto *items = static_cast<const int32_t *>(o.items);
        // The flags are the third block of count integers in the slot, after the variable numbers
        // and one other block: with three variables they are items 6 to 8.
        EXPECT_EQ(std::vector<int32_t>(items + 2 * o.count, items + 3 * o.count), c.descending);
    }
}

// NUMERIC and CHARACTER take a numbered range as they take a name range: its variables of
// the type, in the range's order. A name the data set lacks, a range of none of the type
// and two names that make no numbered range are errors where the range is written.
const char *const kNumberedNames[] = {"x3", "x1", "x2", "h"};
// The names stand as x3, x1, x2, h, out of numeric order on purpose, so that x1-x3, which follows
// the digits, differs from x3--x2, which follows the data set. Number 3, x2, is the only character
// variable.
const InputVars kNumbered{
    [](void *, const char *name, size_t len, int32_t *number) {
        for (int k = 0; k < 4; ++k)
            if (host_sym_upper(name, len) == host_sym_upper(kNumberedNames[k], std::strlen(kNumberedNames[k]))) {
                *number = k + 1;
                return 0;
            }
        return 1;
    },
    [](void *, int32_t number, size_t *len) -> const char * {
        if (number < 1 || number > 4) return nullptr;
        *len = std::strlen(kNumberedNames[number - 1]);
        return kNumberedNames[number - 1];
    },
    [](void *, int32_t number) { return number == 3 ? 'c' : 'n'; }, nullptr};

TEST(Statements, TypedNumberedRangesNameTheirVariablesOfTheType) {
    const struct {
        const char *list;
        // "numeric x1-x3" visits x1, x2, x3, drops the character x2 and gives 2, 1. In the fourth
        // row "numeric x3--x2" gives 1, 2 by position, and x1 appears twice in the result:
        // repeated variables are not removed.
        std::vector<int32_t> numbers;
    } named[] = {
        {"numeric x1-x3", {2, 1}}, {"char x1-x3", {3}}, {"character x2-x2 h", {3, 4}},
        {"h numeric x1-x2 numeric x3--x2", {4, 2, 1, 2}}, {"x1-x3", {2, 3, 1}},
    };
    for (const auto &c : named) {
        SCOPED_TRACE(c.list);
        auto p = parse_program(std::string("vantrel data=d;\nby ") + c.list + ";");
        EXPECT_EQ(p->all_messages(), "");
        EXPECT_EQ(hl_resolve_variable_lists(&p->res, kNumbered), 0) << p->all_messages();
        EXPECT_EQ(var_numbers(p->proc()->options[0]), c.numbers);
    }
    const struct {
        const char *list;
        bool at_parse;   // found by the parser, before the data set is known
        // The type is written out in upper case in the message, so "char" is reported as
        // CHARACTER.
        const char *message;
    } errors[] = {
        {"numeric x1-x4", false, "Variable x4 is not in the input data set."},
        {"char x1-x1", false, "The range CHARACTER x1-x1 has no character variables."},
        {"numeric x3-x1", true, "'x3-x1' is not a numbered range of variables."},
        {"numeric x1-h", true, "'x1-h' is not a numbered range of variables."},
    };
    for (const auto &c : errors) {
        SCOPED_TRACE(c.list);
        auto p = parse_program(std::string("vantrel data=d;\nby ") + c.list + ";");
        // Reversed ends and names without matching digits can be seen from the spelling alone, so
        // those rows fail in the parser and are not resolved. The others must parse without a
        // message first.
        if (!c.at_parse) {
            EXPECT_EQ(p->all_messages(), "");
            EXPECT_EQ(hl_resolve_variable_lists(&p->res, kNumbered), 1);
        }
        ASSERT_EQ(p->msgs.size(), 1u) << p->all_messages();
        // The number is worked out from the row: an error of the parser is a bad value, and a
        // later one is an unknown variable if its text starts with "Variable" and otherwise a bad
        // value. A new message starting with V would need its own field.
        EXPECT_EQ(p->msgs[0].number, c.at_parse ? kMsgBadValue : c.message[0] == 'V' ? kMsgUnknownVariable : kMsgBadValue);
        EXPECT_EQ(p->msgs[0].text, c.message);
        EXPECT_EQ(p->msgs[0].line, 2);
    }
}

// A form that names no variable, or a range whose ends are reversed or unknown, is an
// error where it is written.
TEST(Statements, ByListFormsThatNameNothingAreErrors) {
    const struct {
        const char *list;
        int number;
        // For "c--a" both names exist, but c is number 3 and a number 1. For "a--zz" only the
        // unknown end is reported, not the range as well.
        const char *message;
    } cases[] = {
        {"c--a", kMsgBadValue, "The range c--a is reversed: c comes after a in the input data set."},
        {"a--zz", kMsgUnknownVariable, "Variable zz is not in the input data set."},
        {"x:", kMsgBadValue, "No variable of the input data set begins with x."},
        {"character a--c", kMsgBadValue, "The range CHARACTER a--c has no character variables."},
        {"numeric id--id", kMsgBadValue, "The range NUMERIC id--id has no numeric variables."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        auto p = parse_program(std::string("vantrel data=d;\nby ") + c.list + ";");
        // The parser accepts these lists, as the order, types and names of the variables are not
        // known until resolving.
        EXPECT_EQ(p->all_messages(), "");
        EXPECT_EQ(hl_resolve_variable_lists(&p->res, kAbc), 1);
        ASSERT_EQ(p->msgs.size(), 1u);
        EXPECT_EQ(p->msgs[0].number, c.number);
        EXPECT_EQ(p->msgs[0].text, c.message);
        EXPECT_EQ(p->msgs[0].line, 2);
        // Resolving sets the status of the parse result, which therefore has to be looked at again
        // after this step.
        EXPECT_EQ(p->res.status, 3000);
    }
    // Without variables of a type, the type's list names nothing.
    const InputVars all_numeric{find_in_abc, abc_name, [](void *, int32_t) { return 'n'; }, nullptr};
    // The data set here has the same names but reports all of them as numeric, so _character_
    // matches none and the message speaks of the data set instead of a range.
    auto p = parse_program("vantrel data=d;\nby _character_;");
    EXPECT_EQ(hl_resolve_variable_lists(&p->res, all_numeric), 1);
    ASSERT_EQ(p->msgs.size(), 1u);
    EXPECT_EQ(p->msgs[0].text, "The input data set has no character variables.");
}

}  // namespace
