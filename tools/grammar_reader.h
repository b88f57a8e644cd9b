// The statement language's grammar as the build-time tools read it: the rules with their
// alternatives, terminals, token classes and inline actions (the notation is explained at
// the top of proc/parse/grammar/vantrel.grammar). The parse-table generator and the
// README's table writer read the one grammar through this reader.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The token classes of the grammar, in the order of their codes (code = index + 1).
extern const char *const kClassNames[19];

// A symbol of a production: terminals by spelling, nonterminals by index, actions by index.
struct RSym {
    char kind;          // 't' terminal spelling, 'c' token class index, 'n' nonterminal, 'a' action
    std::string text;   // terminal spelling; for an action the name written after its data, if any
    int index;
    std::string action = {};       // action spelling ('a')
    std::vector<int> args = {};    // action data as written ('a')
};

struct Production {
    int lhs;
    std::vector<RSym> rhs;
    int line;
};

// A grammar as read. Groups ( ), options [ ] and repetitions * become nonterminals of
// their own, named after their rule with a '.' ("proc_opt.grp12"), whose productions are
// the group's alternatives (an option and a repetition have an empty one besides).
struct GrammarIn {
    std::vector<std::string> nt_names;
    std::vector<std::string> nt_labels;
    std::map<std::string, int> nt_index;
    std::vector<int> nt_defined_line;
    std::vector<Production> prods;
    std::vector<std::pair<int, std::vector<int>>> actions;  // type, data
    std::map<std::pair<int, std::vector<int>>, int> action_index;
    std::set<std::string> keywords;
};

// Reads the grammar's text; a fault of the grammar ends the program with a message.
GrammarIn grammar_read(const std::string &text);

// The program's name in the messages of grammar_die; each tool sets it.
extern const char *grammar_tool;
// Ends the program with a message on standard error.
[[noreturn]] void grammar_die(const std::string &msg);
