// Reading the statement language's grammar: lexemes, rules, groups and actions (see
// grammar_reader.h), shared by the build-time tools.
#include "tools/grammar_reader.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "module/services/lang_records.h"

// Turns the grammar's text into numbered nonterminals, productions and actions in a GrammarIn.
// lex_grammar cuts the text into lexemes, and Reader walks them by recursive descent: rules calls
// alts, alts calls seq, seq calls primary, and primary calls alts again for bracketed parts.
// Repetitions, options and groups become nonterminals of their own, so the productions are flat
// sequences. A nonterminal gets its number at its first mention, used or defined, and grammar_read
// checks at the end that each named one has a rule.
const char *const kClassNames[19] = {"ENDJB", "NAMEX", "QS", "INT", "NBR", "COMPOUND", "FMT",
                                     "DATE", "TIME", "DATETIME", "MISSING", "VLITERAL", "CATNAME",
                                     "QALDS", "RESERVED1", "RESERVED2", "RESERVED3", "RESERVED4",
                                     "RESERVED5"};

const char *grammar_tool = "grammar";

// Ends the process with status 1, so callers need no error path and a build step running the tool
// fails.
void grammar_die(const std::string &msg) {
    std::fprintf(stderr, "%s: %s\n", grammar_tool, msg.c_str());
    std::exit(1);
}

namespace {

// Action spelling in the grammar -> type; `fixed` >= 0 is the single datum of an action
// written without data, otherwise the grammar gives between min_args and max_args words.
struct ActionSpec {
    const char *name;
    int type;
    // Only the numeric words count towards these bounds, not the optional name after them.
    int min_args, max_args;
    int fixed;
};
// Several spellings can share a type and differ in their first datum: listname, listeffect,
// roleitem, listkeyword and listmention are all kActListName with 0 to 4. The 3 of listkeyword is
// put in by Reader::action, since that spelling also takes a word of its own.
const ActionSpec kActions[] = {
    {"optnum", kActOptNumber, 0, 0, -1},      {"optmissing", kActOptMissing, 0, 0, -1},
    {"open", kActOpen, 1, 1, -1},             {"optkeytext", kActOptKeyText, 0, 0, -1},
    {"flag", kActFlag, 1, 1, -1},             {"slot", kActSlot, 1, 2, -1},
    {"optlabel", kActOptLabel, 0, 0, -1},     {"negate", kActNegate, 0, 0, -1},
    {"enum", kActExprNumber, 0, 0, -1},       {"estr", kActExprString, 0, 0, -1},
    {"emissing", kActExprMissing, 0, 0, -1},  {"ename", kActExprName, 0, 0, -1},
    {"esym", kActExprSymbol, 0, 0, -1},       {"ecall", kActExprCall, 0, 0, -1},
    {"dataset", kActDataSet, 2, 2, -1},       {"eelem", kActExprElem, 0, 0, -1},
    {"mark", kActMark, 0, 0, -1},             {"range", kActRange, 1, 2, -1},
    {"ebinary", kActExprBinary, 1, 1, -1},    {"eunary", kActExprUnary, 1, 1, -1},
    {"ein", kActExprIn, 0, 0, -1},            {"eparen", kActExprParen, 0, 0, -1},
    {"assign", kActAssign, 0, 0, -1},         {"if", kActIf, 0, 0, -1},
    {"else", kActElse, 0, 0, -1},             {"do", kActDo, 1, 1, -1},
    {"dospec", kActDoSpec, 1, 1, -1},         {"code", kActCode, 2, 2, -1},
    {"docond", kActDoCond, 1, 1, -1},         {"end", kActEnd, 0, 0, -1},
    {"select", kActSelect, 1, 1, -1},         {"when", kActWhen, 0, 0, -1},
    {"otherwise", kActOtherwise, 0, 0, -1},   {"simple", kActSimple, 1, 1, -1},
    {"abort", kActAbort, 1, 1, -1},           {"listitem", kActListItem, 1, 1, -1},
    {"liststmt", kActListStmt, 1, 1, -1},     {"file", kActFile, 1, 1, -1},
    {"refuse", kActRefuse, 0, 0, -1},         {"varform", kActVarForm, 1, 1, -1},         {"array", kActArray, 0, 0, -1},
    {"arraydim", kActArrayDim, 1, 1, -1},     {"arraychar", kActArrayAttr, 0, 0, 1},
    {"arraylen", kActArrayAttr, 0, 0, 2},     {"arraytemp", kActArrayAttr, 0, 0, 3},
    {"listbegin", kActListBegin, 1, 1, -1},   {"listname", kActListName, 0, 0, 0},
    {"listeffect", kActListName, 0, 0, 1},    {"roleitem", kActListName, 0, 0, 2},
    {"listkeyword", kActListName, 1, 1, -1},   {"listexpr", kActListExpr, 0, 0, -1},
    {"listmention", kActListName, 0, 0, 4},
    {"listnum", kActListNumber, 0, 0, -1},    {"listend", kActListEnd, 0, 0, -1},
    {"role", kActRole, 1, 1, -1},             {"varbegin", kActVarBegin, 1, 1, -1},
    {"diag", kActDiag, 1, 1, -1},             {"varname", kActVarName, 0, 0, -1},
    {"varrange", kActVarRange, 0, 0, -1},     {"parmsname", kActParmsName, 0, 0, -1},
    {"parmsvalue", kActParmsValue, 0, 0, -1}, {"parmsto", kActParmsTo, 1, 1, -1},
    {"parmsend", kActParmsEnd, 0, 0, -1},     {"numconst", kActNumConst, 0, 0, -1},
    {"stmtend", kActStmtEnd, 0, 0, -1},       {"dsname", kActDsName, 1, 1, -1},
    {"dsopt_begin", kActDsOption, 0, 0, 0},   {"dsopt_end", kActDsOption, 0, 0, 1},
    {"byorder", kActByOrder, 1, 1, -1},       {"wordsbegin", kActWordsBegin, 1, 1, -1},
    {"wordsend", kActWordsEnd, 0, 0, -1},     {"rel", kActRelation, 1, 1, -1},
    {"event", 0, 1, 1, -1},
};

[[noreturn]] void die(const std::string &msg) { grammar_die(msg); }

// ---------------------------------------------------------------------------
// Grammar reading.
struct Lexeme {
    char kind;          // 'i' identifier, 's' quoted, 'a' action, or the punctuation itself
    std::string text;
    int line;
};

std::vector<Lexeme> lex_grammar(const std::string &src) {
    std::vector<Lexeme> out;
    int line = 1;
    size_t i = 0;
    while (i < src.size()) {
        char c = src[i];
        if (c == '\n') { ++line; ++i; continue; }
        if (c == ' ' || c == '\t' || c == '\r') { ++i; continue; }
        // Stops at the newline without consuming it, so that the newline branch still counts the
        // line.
        if (c == '#') { while (i < src.size() && src[i] != '\n') ++i; continue; }
        if (std::isalpha((unsigned char)c) || c == '_') {
            size_t j = i;
            while (j < src.size() && (std::isalnum((unsigned char)src[j]) || src[j] == '_')) ++j;
            out.push_back({'i', src.substr(i, j - i), line});
            i = j;
            continue;
        }
        if (c == '"') {
            // There are no escapes: the text ends at the next quote and cannot contain one.
            size_t j = src.find('"', i + 1);
            if (j == std::string::npos) die("unterminated quote at line " + std::to_string(line));
            out.push_back({'s', src.substr(i + 1, j - i - 1), line});
            i = j + 1;
            continue;
        }
        if (c == '{') {
            // The body is kept as raw text up to the first closing brace; Reader::action splits it
            // into words later.
            size_t j = src.find('}', i + 1);
            if (j == std::string::npos) die("unterminated action at line " + std::to_string(line));
            out.push_back({'a', src.substr(i + 1, j - i - 1), line});
            i = j + 1;
            continue;
        }
        if (std::strchr(":|;()[]*", c)) {
            out.push_back({c, std::string(1, c), line});
            ++i;
            continue;
        }
        die("unexpected character '" + std::string(1, c) + "' at line " + std::to_string(line));
    }
    return out;
}




// g is borrowed and must be set before rules runs. pos only moves forward, and one lexeme of
// lookahead is enough for each decision.
struct Reader {
    std::vector<Lexeme> lx;
    size_t pos = 0;
    GrammarIn *g;
    int current_rule = 0;

    const Lexeme &peek() {
        // The end is given as kind '$', which lex_grammar cannot produce because it rejects that
        // character outside quotes, actions and comments. Loops can therefore test for the end
        // without a bounds check.
        static Lexeme eof{'$', "", 0};
        return pos < lx.size() ? lx[pos] : eof;
    }
    Lexeme next() {
        if (pos >= lx.size()) die("unexpected end of grammar");
        return lx[pos++];
    }
    int nonterminal(const std::string &name) {
        auto it = g->nt_index.find(name);
        if (it != g->nt_index.end()) return it->second;
        // The three vectors run in parallel and must grow together. A defined line of 0 means the
        // name has been mentioned but has no rule yet.
        int k = int(g->nt_names.size());
        g->nt_names.push_back(name);
        g->nt_labels.push_back("");
        g->nt_defined_line.push_back(0);
        g->nt_index[name] = k;
        return k;
    }
    int anon(const char *what) {
        // The dot cannot occur in an identifier of the grammar, so these names never clash with a
        // written rule, and the current count makes each one new. With 12 names so far, a
        // repetition in stmt is called "stmt.rep12".
        std::string name = g->nt_names[size_t(current_rule)] + "." + what +
                           std::to_string(g->nt_names.size());
        return nonterminal(name);
    }
    // An action: its spelling, its data words, and optionally a name after the data that
    // the generated names header uses for what the action numbers (see write_names).
    RSym action(const std::string &text, int line) {
        std::istringstream in(text);
        std::string name;
        in >> name;
        std::vector<int> args;
        std::string a, given;
        while (in >> a) {
            // A word that starts with a letter is the name and must come last: {slot 6 points}
            // gives the datum 6 and the name points.
            if (std::isalpha((unsigned char)a[0]) || a[0] == '_') {
                if (!given.empty()) die("two names in {" + text + "} at line " + std::to_string(line));
                given = a;
                continue;
            }
            if (!given.empty()) die("data after the name in {" + text + "} at line " + std::to_string(line));
            args.push_back(std::atoi(a.c_str()));
        }
        const ActionSpec *spec = nullptr;
        for (const ActionSpec &s : kActions)
            if (name == s.name) spec = &s;
        if (!spec) die("unknown action {" + text + "} at line " + std::to_string(line));
        int type = spec->type;
        std::vector<int> data;
        if (int(args.size()) < spec->min_args || int(args.size()) > spec->max_args)
            die("wrong data count in {" + text + "} at line " + std::to_string(line));
        if (spec->fixed >= 0) data.push_back(spec->fixed);
        else data = args;
        if (name == "event") {
            // For an event the number itself is the action's type, which is why its table entry
            // has type 0, and no data remain.
            if (args[0] < kActEventFirst || args[0] > kActEventLast) die("bad event at line " + std::to_string(line));
            type = args[0];
            data.clear();
        }
        // Some actions carry fixed data around the written words: {dataset 3 1} becomes 3, 1, 0,
        // 2, 2, 0, 0, and {rel 5} becomes 2, 1, 5.
        if (name == "dataset") data = {args[0], args[1], 0, 2, 2, 0, 0};
        if (name == "rel") data = {2, 1, args[0]};
        if (name == "listkeyword") data = {3, args[0]};
        // Actions with equal type and data share one number however often they are written. The
        // name and the words as written stay out of the key and travel in the returned symbol.
        auto key = std::make_pair(type, data);
        auto it = g->action_index.find(key);
        int k;
        if (it != g->action_index.end()) {
            k = it->second;
        } else {
            // Numbers start at 1, so action k is found at g->actions[k - 1].
            k = int(g->actions.size()) + 1;
            g->actions.push_back(key);
            g->action_index[key] = k;
        }
        return RSym{'a', given, k, name, args};
    }

    // alts := seq ('|' seq)*
    std::vector<std::vector<RSym>> alts(char closer) {
        // The closing character is left in place for the caller, which checks it and reports its
        // absence.
        std::vector<std::vector<RSym>> out;
        out.push_back(seq(closer));
        while (peek().kind == '|') {
            next();
            out.push_back(seq(closer));
        }
        return out;
    }
    std::vector<RSym> seq(char closer) {
        std::vector<RSym> out;
        for (;;) {
            char k = peek().kind;
            // Stopping at once yields an empty sequence, so an alternative may be empty. The test
            // for '$' ends the loop when a closer is missing.
            if (k == '|' || k == closer || k == '$') break;
            std::vector<RSym> item = primary();
            if (peek().kind == '*') {
                next();
                // x* becomes a new nonterminal r with two productions, r : x r and r : nothing,
                // and only r stays in the sequence.
                int r = anon("rep");
                std::vector<RSym> body = item;
                body.push_back({'n', "", r});
                g->prods.push_back({r, body, peek().line});
                g->prods.push_back({r, {}, peek().line});
                out.push_back({'n', "", r});
            } else {
                out.insert(out.end(), item.begin(), item.end());
            }
        }
        return out;
    }
    std::vector<RSym> group_nonterminal(const std::vector<std::vector<RSym>> &as, bool optional, int line) {
        int k = anon(optional ? "opt" : "grp");
        for (const auto &a : as) g->prods.push_back({k, a, line});
        // The empty production is all that sets [ ] apart from a group in ( ).
        if (optional) g->prods.push_back({k, {}, line});
        return {{'n', "", k}};
    }
    std::vector<RSym> primary() {
        Lexeme l = next();
        switch (l.kind) {
        case 's':
            // "$$$" is still a terminal of the production but is not entered among the keywords.
            if (l.text != "$$$") g->keywords.insert(l.text);
            return {{'t', l.text, 0}};
        case 'i':
            // Class names are tried before rules, so a rule with such a name could not be referred
            // to. Classes are numbered from 1 in the order of kClassNames: ENDJB is 1, INT is 4.
            for (int c = 0; c < 19; ++c)
                if (l.text == kClassNames[c]) return {{'c', l.text, c + 1}};
            return {{'n', "", nonterminal(l.text)}};
        case 'a':
            return {action(l.text, l.line)};
        case '(': {
            auto as = alts(')');
            if (next().kind != ')') die("expected ) at line " + std::to_string(l.line));
            // Brackets around a single alternative only group, so their symbols are spliced into
            // the surrounding sequence. Several alternatives, or a star after the bracket, need a
            // nonterminal to stand for the whole.
            if (as.size() == 1 && peek().kind != '*') return as[0];
            return group_nonterminal(as, false, l.line);
        }
        case '[': {
            auto as = alts(']');
            if (next().kind != ']') die("expected ] at line " + std::to_string(l.line));
            return group_nonterminal(as, true, l.line);
        }
        default:
            die("unexpected '" + l.text + "' at line " + std::to_string(l.line));
        }
    }
    void rules() {
        while (pos < lx.size()) {
            Lexeme name = next();
            if (name.kind != 'i') die("expected a rule name at line " + std::to_string(name.line));
            int k = nonterminal(name.text);
            // Lines count from 1, so a nonzero value means an earlier definition. A mere use
            // before the definition leaves 0 and is allowed.
            if (g->nt_defined_line[size_t(k)]) die("rule " + name.text + " defined twice");
            g->nt_defined_line[size_t(k)] = name.line;
            // Set before the body is read, because anon builds its names from the current rule.
            current_rule = k;
            // A quoted text between the name and the colon is the rule's label, as in proc_opt "an
            // option" :.
            if (peek().kind == 's') g->nt_labels[size_t(k)] = next().text;
            if (next().kind != ':') die("expected : after " + name.text);
            auto as = alts(';');
            if (next().kind != ';') die("expected ; ending rule " + name.text);
            // Each alternative becomes a production of its own. Those of nested groups and
            // repetitions are already in the list, as they were added while the body was read.
            for (auto &a : as) g->prods.push_back({k, a, name.line});
        }
    }
};

}  // namespace

GrammarIn grammar_read(const std::string &text) {
    GrammarIn g;
    Reader r;
    r.lx = lex_grammar(text);
    r.g = &g;
    r.rules();
    // Can only run after the last rule, since rules may refer to later ones. Names with a dot are
    // skipped: anon made them, and their defined line stays 0.
    for (size_t k = 0; k < g.nt_names.size(); ++k)
        if (!g.nt_defined_line[k] && g.nt_names[k].find('.') == std::string::npos)
            die("nonterminal " + g.nt_names[k] + " is used but never defined");
    return g;
}
