// The generated grammar tables and descriptor: record layout, construction rules of the
// parse table, keyword list and repair costs, and the generator's conflict report.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "module/module.h"
#include "proc/parse/grammar/vt_grammar.h"
#include "tests/proc_parse/session_chain.h"

namespace {

void *mem_alloc(HostMemory *, size_t size, uint32_t flags) {
    EXPECT_EQ(flags, 8196u);
    return std::calloc(1, size);
}
int mem_free(HostMemory *, void *block, int64_t, uint32_t) {
    std::free(block);
    return 0;
}
const HostMemoryOps kOps{mem_alloc, mem_free};

class GrammarTables : public ::testing::Test {
protected:
    void SetUp() override {
        static HostMemory memory{&kOps};
        static HostRoot root{};
        root.memory = &memory;
        mod_root = &root;
        g = vt_grammar_descriptor();
        T = g->n_terminals;
    }
    void TearDown() override { std::free(g); }

    std::string word(int t) const {
        const uint8_t *p = g->keywords + g->keyword_offsets[t - 1];
        return std::string(reinterpret_cast<const char *>(p + 1), p[0]);
    }
    int token(const char *w) const {
        for (int t = 1; t <= T; ++t)
            if (word(t) == w) return t;
        return 0;
    }
    // Production for nonterminal A on terminal t, or -1 (the host's lookup rule).
    int lookup(int A, int t) const {
        int c = g->parse_row_base[A] + t;
        if (c < 0 || c >= g->n_cells || g->parse_table[c] == 0) return -1;
        int p = std::abs(g->parse_table[c]) - 1;
        return g->production_lhs[p] == A ? p : -1;
    }
    const int16_t *body(int p) const { return g->productions + g->production_offsets[p]; }

    GrammarDescriptor *g = nullptr;
    int T = 0;
};

TEST_F(GrammarTables, DescriptorRecord) {
    EXPECT_EQ(g->format, 1);
    EXPECT_EQ(g->first_nonterminal, g->n_terminals + 1);
    EXPECT_EQ(g->max_cost, 127);
    EXPECT_EQ(g->cost_limit, 63);
    EXPECT_EQ(g->n_token_classes, 19u);
    EXPECT_EQ(g->reserved0, 0);
    GrammarDescriptor *h = vt_grammar_descriptor();
    EXPECT_NE(h, g);
    EXPECT_EQ(std::memcmp(h, g, sizeof *g), 0);
    std::free(h);
}

TEST_F(GrammarTables, KeywordListOrder) {
    const char *classes[] = {"ENDJB", "NAMEX", "QS", "INT", "NBR", "COMPOUND", "FMT", "DATE", "TIME", "DATETIME",
                             "MISSING", "VLITERAL", "CATNAME", "QALDS", "RESERVED1", "RESERVED2", "RESERVED3",
                             "RESERVED4", "RESERVED5"};
    for (int t = 1; t <= 19; ++t) EXPECT_EQ(word(t), classes[t - 1]);
    for (int t = 21; t < T; ++t) EXPECT_LT(std::memcmp(word(t - 1).c_str(), word(t).c_str(), std::max(word(t - 1).size(), word(t).size()) + 1), 0) << word(t);
    EXPECT_EQ(word(T), "$$$");
    for (int i = 0; i < T; ++i) EXPECT_EQ(g->keyword_order[i], i + 1);
    EXPECT_EQ(token("$$$"), T);  // only as the last token
    EXPECT_NE(token("ZNLP$"), 0);
    EXPECT_EQ(token("ZNLP"), 0);
}

TEST_F(GrammarTables, StartSymbolAndStatementKeywords) {
    // An empty statement ("$$$" at once) is an error; a lone ";" is a null statement.
    EXPECT_EQ(lookup(0, T), -1);
    EXPECT_GE(lookup(0, 1), 0);
    // Follow the leftmost expansions from the start symbol on a statement keyword: they
    // must reach the production that begins with that keyword and raises its event.
    struct {
        const char *kw;
        int event;
    } cases[] = {{"RANDOM", 79}, {"MODEL", 78}, {"CMPTMODEL", 77}, {"CONTRAST", 80},
                 {"ESTIMATE", 81}, {"PREDICT", 82}, {"REPLICATE", 83}, {"VANTREL", 0}};
    for (const auto &c : cases) {
        int t = token(c.kw);
        ASSERT_NE(t, 0) << c.kw;
        int A = 0, p = -1;
        for (int depth = 0; depth < 10; ++depth) {
            p = lookup(A, t);
            ASSERT_GE(p, 0) << c.kw;
            const int16_t *b = body(p);
            int first = 0;
            for (int i = b[0]; i >= 1; --i)  // stored last to first
                if (b[i] > 0) { first = b[i]; break; }
            if (first == t) break;
            ASSERT_GT(first, T) << c.kw;
            A = first - g->first_nonterminal;
        }
        bool has_event = false;
        for (int i = 1; i <= body(p)[0]; ++i)
            if (body(p)[i] < 0 && g->action_types[-body(p)[i] - 1] == c.event) has_event = true;
        EXPECT_EQ(has_event, c.event != 0) << c.kw;
    }
}

TEST_F(GrammarTables, CellsProductionsAndActions) {
    int n_nt = g->n_nonterminals;
    for (int p = 0; p < g->n_productions; ++p) {
        ASSERT_LT(g->production_lhs[p], n_nt);
        if (p > 0) {
            EXPECT_EQ(g->production_offsets[p], g->production_offsets[p - 1] + body(p - 1)[0] + 1);
        }
        for (int i = 1; i <= body(p)[0]; ++i) {
            int s = body(p)[i];
            EXPECT_TRUE(s != 0 && s < g->first_nonterminal + n_nt && -s <= g->n_actions);
        }
    }
    // Every cell belongs to its own production's row; FOLLOW cells select empty-deriving ones.
    int used = 0;
    for (int A = 0; A < n_nt; ++A)
        for (int t = 1; t <= T; ++t) {
            int p = lookup(A, t);
            if (p < 0) continue;
            ++used;
            // A FOLLOW cell selects a production that derives the empty string.
            if (g->parse_table[g->parse_row_base[A] + t] > 0) continue;
            for (int i = 1; i <= body(p)[0]; ++i) {
                int s = body(p)[i];
                EXPECT_TRUE(s < 0 || (s >= g->first_nonterminal && g->insert_costs[s - 1] == 0)) << p;
            }
        }
    EXPECT_GT(used, 0);
    for (int k = 0; k < g->n_actions; ++k) {
        int type = g->action_types[k];
        EXPECT_TRUE(type >= 1 && type <= 83) << type;
        if (g->action_data_index[k] != 0xFFFF) {
            EXPECT_LE(g->action_data[g->action_data_index[k]], 7);
        }
    }
    for (int ev = 77; ev <= 83; ++ev) {
        int n = 0;
        for (int k = 0; k < g->n_actions; ++k) n += g->action_types[k] == ev;
        EXPECT_EQ(n, 1) << ev;
    }
}

TEST_F(GrammarTables, RepairCosts) {
    for (int t = 1; t <= T; ++t) {
        std::string w = word(t);
        bool heavy = t >= 2 && t <= 11;
        EXPECT_EQ(g->delete_costs[t - 1], t == T ? 127 : heavy ? 50 : 10) << w;
    }
    EXPECT_EQ(g->insert_costs[0], 10);   // ENDJB
    EXPECT_EQ(g->insert_costs[1], 1);    // NAMEX
    EXPECT_EQ(g->insert_costs[2], 2);    // QS
    EXPECT_EQ(g->insert_costs[3], 2);    // INT
    EXPECT_EQ(g->insert_costs[4], 4);    // NBR
    EXPECT_EQ(g->insert_costs[5], 5);    // COMPOUND
    EXPECT_EQ(g->insert_costs[6], 3);    // FMT
    EXPECT_EQ(g->insert_costs[7], 50);   // DATE
    EXPECT_EQ(g->insert_costs[10], 50);  // MISSING
    EXPECT_EQ(g->insert_costs[T - 1], 127);
    EXPECT_EQ(g->insert_costs[token("=") - 1], 10);
    // A nonterminal costs the sum over its cheapest string; the start symbol 127.
    EXPECT_EQ(g->insert_costs[T + 0], 127);
    EXPECT_EQ(g->cheapest_index[0], 0);
    for (int A = 1; A < g->n_nonterminals; ++A) {
        int sum = 0;
        if (uint16_t k = g->cheapest_index[A])
            for (int i = 1; i <= g->cheapest_strings[k]; ++i) sum += g->insert_costs[g->cheapest_strings[k + i] - 1];
        EXPECT_EQ(g->insert_costs[T + A], std::min(sum, 127)) << A;
    }
}

TEST(GrammarGenerator, ReportsEveryConflictWithBothProductions) {
    const char *grammar =
        "start : unit \"$$$\" ;\n"
        "unit : stmt ENDJB ;\n"
        "stmt : \"A\" NAMEX | \"A\" INT | opt NAMEX ;\n"
        "opt : [ NAMEX ] ;\n";
    std::string dir = ::testing::TempDir();
    std::string in = dir + "/conflict.grammar", out = dir + "/conflict.cpp", err = dir + "/conflict.err";
    std::ofstream(in) << grammar;
    std::string cmd = std::string(VT_GRAMMAR_GEN) + " " + in + " " + out + " " + dir + "/conflict.h 2> " + err;
    EXPECT_NE(std::system(cmd.c_str()), 0);
    std::ifstream e(err);
    std::string text((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("LL(1) conflict on \"A\" between\n  stmt : \"A\" NAMEX   [grammar line 3]\n  stmt : \"A\" INT"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("LL(1) conflict on NAMEX: it both starts and, after an empty derivation, follows\n  opt :"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("3 LL(1) conflict(s)"), std::string::npos) << text;
}

// Runs the generator on a grammar; its exit status, the names header and what it reported.
struct Generated {
    int status;
    std::string names, errors;
};
Generated generate(const std::string &stem, const char *grammar) {
    std::string dir = ::testing::TempDir(), in = dir + "/" + stem + ".grammar", h = dir + "/" + stem + ".h",
                err = dir + "/" + stem + ".err";
    std::ofstream(in) << grammar;
    std::string cmd = std::string(VT_GRAMMAR_GEN) + " " + in + " " + dir + "/" + stem + ".cpp " + h + " 2> " + err;
    Generated g{std::system(cmd.c_str()), "", ""};
    std::ifstream n(h), e(err);
    g.names.assign((std::istreambuf_iterator<char>(n)), std::istreambuf_iterator<char>());
    g.errors.assign((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    return g;
}

// The names header: the keyword before a slot or flag names it (the first spelling of a
// group), a code's keyword names the value and the keyword before names its slot, a name
// written in the action wins, and a statement's event takes the statement's name.
TEST(GrammarGenerator, NamesSlotsFlagsCodesAndEventsFromTheKeywords) {
    Generated g =
        generate("names",
                 "start : unit \"$$$\" ;\n"
                 "unit : statement ENDJB ;\n"
                 "statement : opts_stmt ;\n"
                 "opts_stmt : \"OPTS\" {open 9} opt* {event 78} ;\n"
                 "opt : (\"ALPHA\" | \"AL$\") \"=\" {slot 3} INT {optnum}\n"
                 "    | \"FAST\" {flag 2}\n"
                 "    | \"KIND\" \"=\" kind\n"
                 "    | \"MAXIT\" \"=\" {slot 4} INT {optnum} [ \"[\" {slot 5 maxit_count} INT {optnum} \"]\" ] ;\n"
                 "kind : \"ONE\" {code 6 1} | \"TWO\" {code 6 2} ;\n");
    ASSERT_EQ(g.status, 0) << g.errors;
    for (const char *want : {"kVtEventOpts = 78,", "kVtOptsSlotAlpha = 3,", "kVtOptsSlotMaxit = 4,",
                             "kVtOptsSlotMaxitCount = 5,", "kVtOptsSlotKind = 6,", "kVtOptsFlagFast = 2,",
                             "kVtOptsKindOne = 1,", "kVtOptsKindTwo = 2,", "// The OPTS statement."})
        EXPECT_NE(g.names.find(want), std::string::npos) << want << "\n" << g.names;
}

// One name for two numbers stops the generator with a request for a name in the action.
TEST(GrammarGenerator, OneNameForTwoSlotsIsRefused) {
    Generated g = generate("clash",
                           "start : unit \"$$$\" ;\n"
                           "unit : statement ENDJB ;\n"
                           "statement : opts_stmt ;\n"
                           "opts_stmt : \"OPTS\" {open 9} opt* ;\n"
                           "opt : \"MAXIT\" \"=\" {slot 4} INT {optnum} [ \"[\" {slot 5} INT {optnum} \"]\" ] ;\n");
    EXPECT_NE(g.status, 0);
    EXPECT_NE(g.errors.find("the name Maxit is given to slot 4 and slot 5 of the Opts statement"), std::string::npos)
        << g.errors;
}

}  // namespace

namespace {

ParsedStatement make_node(const char *name, ParsedStatement *next) {
    ParsedStatement s{};
    std::memset(s.name, ' ', 8);
    std::memcpy(s.name, name, std::strlen(name));
    s.next = next;
    return s;
}

TEST(FindStatements, ThroughTheSessionRecords) {
    ParsedStatement r3 = make_node("RANDOM", nullptr), r2 = make_node("RANDOM", &r3), m = make_node("MODEL", &r2),
                    r1 = make_node("RANDOM", &m), p = make_node("VANTREL", &r1);
    ParseResult res{};
    res.first = &p;
    SessionChain chain;
    chain.ps.startup_record = &res;
    ParsedStatement *node = nullptr;
    EXPECT_EQ(vt_find_statements("RANDOM", &node), 3);
    EXPECT_EQ(node, &r3);
    ParsedStatement *keep = &m;
    node = keep;
    EXPECT_EQ(vt_find_statements("MCMC", &node), 0);
    EXPECT_EQ(node, keep);
    EXPECT_EQ(vt_find_statements("RANDOMXYZ", &node), 0);  // longer than a node name
    EXPECT_EQ(vt_find_statements(nullptr, &node), 5);
    EXPECT_EQ(node, &r3);
}

}  // namespace
