// Writes the README's generated tables (see readme_tables.h): option and distribution tables
// from the grammar's alternatives with the notes' defaults and meanings, and the step
// statuses from the host's catalogue and qal's ranking.
#include "tools/readme_tables.h"

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/cli/host_cli.h"
#include "host/msg/host_msg.h"
#include "tools/grammar_reader.h"

namespace {

// A section of the notes: the marker it fills, the grammar rule (or "statuses") it
// documents, and its rows in the order they are to be shown.
struct NoteRow {
    // The middle cell is the default for an option rule and the argument list for a distribution
    // rule; option_table decides which by the rule's name.
    std::string name, second, meaning;
};
// The rows of a "statuses" section are read but not shown, since that table comes from the host
// alone.
struct Section {
    std::string marker, rule;
    std::vector<NoteRow> rows;
};

// The carriage return is dropped only at the end, so the last cell of a row with a CRLF line end
// does not carry it into the table.
std::string trim(const std::string &s) {
    const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Sections are appended to *out as they are met, so after a failure *out holds those read before
// the faulty line. The caller then gives up.
bool read_notes(const std::string &text, std::vector<Section> *out, std::string *why) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        // The test above has skipped empty lines, so front() and back() have a character to look
        // at.
        if (t.front() == '[' && t.back() == ']') {
            std::istringstream h(t.substr(1, t.size() - 2));
            Section s;
            // Extraction splits at blanks: both words must be there, and further words in the
            // brackets are ignored.
            if (!(h >> s.marker >> s.rule)) {
                *why = "notes line " + std::to_string(number) + ": a section is [marker rule]";
                return false;
            }
            out->push_back(s);
            continue;
        }
        std::vector<std::string> cells;
        size_t at = 0;
        // A bar separates cells only with a blank on both sides, so "a|b" stays within one cell.
        // An empty middle cell therefore needs two blanks: "A |  | text" gives three cells, while
        // "A | | text" gives two and is refused below.
        for (size_t bar; (bar = t.find(" | ", at)) != std::string::npos; at = bar + 3) cells.push_back(trim(t.substr(at, bar - at)));
        cells.push_back(trim(t.substr(at)));
        // The check for a section comes first because back() below needs one. The middle cell and
        // the meaning may be empty, the name may not.
        if (out->empty() || cells.size() != 3 || cells[0].empty()) {
            *why = "notes line " + std::to_string(number) + ": a row is NAME | default or arguments | meaning, in a section";
            return false;
        }
        out->back().rows.push_back({cells[0], cells[1], cells[2]});
    }
    return true;
}

// A '$' at the end of a spelling keeps it out of what the tables list; for several keywords joined
// by blanks only the last character counts.
bool hidden(const std::string &spelling) { return !spelling.empty() && spelling.back() == '$'; }
std::string bare(const std::string &spelling) { return hidden(spelling) ? spelling.substr(0, spelling.size() - 1) : spelling; }

// One alternative of an option or distribution rule as the tables show it.
struct Alternative {
    std::vector<std::string> spellings;   // those a user types, hidden ones left out
    std::vector<std::string> bare;        // every spelling, hidden ones without their '$'
    bool all_hidden = false;
    bool takes_value = false, value_optional = false;
    std::string value;                    // what follows the keyword, as a reader types it
};

// Answers questions about the grammar for the tables. It keeps a reference, and the productions it
// hands out are pointers into that grammar, so the grammar must outlive the view and stay
// unchanged meanwhile.
class GrammarView {
public:
    explicit GrammarView(const GrammarIn &g) : g_(g) {}

    // Gives -1 for an unknown name, which must be caught before the number is used as an index.
    int rule(const std::string &name) const {
        auto it = g_.nt_index.find(name);
        return it == g_.nt_index.end() ? -1 : it->second;
    }

    // Scans the whole production list at each call and keeps the grammar's order, which is the
    // order in which alternatives appear in a value.
    std::vector<const Production *> productions(int nt) const {
        std::vector<const Production *> out;
        for (const Production &p : g_.prods)
            if (p.lhs == nt) out.push_back(&p);
        return out;
    }

    // The alternatives of an option or distribution rule that begin with their keywords.
    std::vector<Alternative> alternatives(int nt) const {
        std::vector<Alternative> out;
        for (const Production *p : productions(nt)) {
            if (p->rhs.empty()) continue;
            Alternative a;
            std::vector<std::string> written = leading(p->rhs[0]);
            // An alternative that starts with an action, a token class or a named rule has no
            // keyword to be listed under and is passed over.
            if (written.empty()) continue;
            // True until a visible spelling turns up. The list is not empty here, so the flag
            // means that at least one spelling exists and all are hidden.
            a.all_hidden = true;
            for (const std::string &w : written) {
                a.bare.push_back(bare(w));
                if (hidden(w)) continue;
                a.all_hidden = false;
                a.spellings.push_back(w);
            }
            // Symbol 0 has been used up as the keyword, so the value starts at symbol 1.
            std::string v = trim(describe(p->rhs, 1));
            // The "=" moves from the value to the option's name: "= n >= 1" is kept as "n >= 1",
            // and option_cell puts the "=" after the name.
            if (v.rfind("= ", 0) == 0) {
                a.takes_value = true;
                v = v.substr(2);
            } else if (v.rfind("[= ", 0) == 0 && v.back() == ']') {
                // An optional value keeps its brackets and its "=", as in "[= n]". takes_value
                // stays false, so the name is shown without "=".
                a.value_optional = true;
            } else if (v.rfind("(", 0) == 0) {
                a.takes_value = true;   // a parenthesised argument list
            }
            a.value = v;
            out.push_back(a);
        }
        return out;
    }

private:
    static constexpr int kDepth = 4;   // rules an option's value is spelled through, at the most
    const GrammarIn &g_;

    bool anonymous(int nt) const { return g_.nt_names[size_t(nt)].find('.') != std::string::npos; }

    // The keyword spellings an alternative begins with: a keyword, or a group of keywords
    // (a group alternative of several keywords, as "^" "IN", is one spelling).
    std::vector<std::string> leading(const RSym &s) const {
        // Spellings are returned with their '$', so callers must test hidden() themselves.
        if (s.kind == 't') return {s.text};
        if (s.kind != 'n' || !anonymous(s.index)) return {};
        std::vector<std::string> out;
        // All or nothing: one group alternative that holds a class or a nonterminal, or that has
        // no keyword, means the group is not taken as a set of spellings.
        for (const Production *p : productions(s.index)) {
            std::string w;
            for (const RSym &x : p->rhs) {
                if (x.kind == 'a') continue;
                if (x.kind != 't') return {};
                w += (w.empty() ? "" : " ") + x.text;
            }
            if (w.empty()) return {};
            out.push_back(w);
        }
        return out;
    }

    // No bound gives "n", one bound {1} gives "n >= 1", and two bounds {0, 1} replace the letter
    // altogether: "0 to 1".
    static std::string number_text(const std::string &what, const std::vector<int> &range) {
        std::string v = what;
        if (range.size() == 1) v += " >= " + std::to_string(range[0]);
        if (range.size() == 2) v = std::to_string(range[0]) + " to " + std::to_string(range[1]);
        return v;
    }

    // What the symbols from `from` on take, as a reader types it: numbers with their range,
    // keywords, data sets, optional parts in brackets.
    std::string describe(const std::vector<RSym> &rhs, size_t from, int depth = 0) const {
        std::vector<std::string> parts;
        // The bounds of the latest range action, waiting for the number they belong to. The action
        // must stand before its number; keywords in between do not use it up.
        std::vector<int> range;
        for (size_t i = from; i < rhs.size(); ++i) {
            const RSym &s = rhs[i];
            if (s.kind == 'a') {
                if (s.action == "range") range = s.args;
                continue;
            }
            if (s.kind == 't') {
                parts.push_back(bare(s.text));
                continue;
            }
            if (s.kind == 'c') {
                const std::string cls = s.text;
                // Any class other than INT, NAMEX and QS is shown as a number x.
                parts.push_back(cls == "INT" ? number_text("n", range) : cls == "NAMEX" ? "name"
                                                                       : cls == "QS"  ? "'text'"
                                                                                      : number_text("x", range));
                range.clear();
                continue;
            }
            const std::string &name = g_.nt_names[size_t(s.index)];
            // These rules are named by what a user types instead of being spelled out through
            // their productions.
            if (name == "num" || name == "unum") parts.push_back(number_text("x", range));
            else if (name == "int" || name == "uint") parts.push_back(number_text("n", range));
            else if (name == "num_or_missing") parts.push_back(number_text("x", range) + " or .");
            else if (name == "in_ds" || name == "out_ds" || name == "dataset") parts.push_back("data set");
            else if (name == "expr") parts.push_back("expression");
            else parts.push_back(choices(s.index, depth + 1));
            // Bounds end with the next nonterminal even if it showed no number, so they cannot
            // reach a later one. They do not reach inside a group either, as choices starts a
            // fresh describe.
            if (s.kind == 'n') range.clear();
        }
        std::string out;
        for (const std::string &p : parts) {
            // A nonterminal that takes nothing leaves an empty part, which would otherwise add a
            // stray blank.
            if (p.empty()) continue;
            // No blank goes before a closing bracket or comma, nor after an opening one: the parts
            // "(", "n", ",", "x", ")" become "(n, x)".
            const bool glue = p == "]" || p == "," || p == ")" || (!out.empty() && (out.back() == '[' || out.back() == '('));
            out += (out.empty() || glue ? "" : " ") + p;
        }
        return out;
    }

    // A nonterminal's alternatives: a keyword alternative by its first spelling that is not
    // hidden, any other by what it takes; one that takes nothing makes the whole optional.
    std::string choices(int nt, int depth) const {
        // A rule that recurs (a repetition, an expression) is not an option's value.
        if (depth > kDepth) return "...";
        std::vector<std::string> alts;
        bool optional = false;
        for (const Production *p : productions(nt)) {
            std::string a;
            // An empty production has no symbol 0 to look at; it ends up as an empty text and
            // marks the whole as optional.
            std::vector<std::string> words = p->rhs.empty() ? std::vector<std::string>() : leading(p->rhs[0]);
            if (!words.empty()) {
                std::string first;
                for (const std::string &w : words)
                    if (!hidden(w)) {
                        first = w;
                        break;
                    }
                // A group of distinct values (VARDEF=) is not a keyword with its aliases.
                bool coded = false;
                // Only actions of this production itself count. A code here gives all the leading
                // spellings one value, so they are aliases and the first is enough; without it, a
                // group's spellings are all listed.
                for (const RSym &x : p->rhs) coded = coded || (x.kind == 'a' && x.action == "code");
                if (!coded && g_.nt_names[size_t(nt)].find(".grp") != std::string::npos) {
                    for (const std::string &w : words)
                        if (!hidden(w)) a += (a.empty() ? "" : ", ") + w;
                } else {
                    a = first;
                }
                // The depth is passed on unchanged, because only stepping into a nonterminal, in
                // describe, adds to it.
                const std::string rest = describe(p->rhs, 1, depth);
                if (!rest.empty() && !a.empty()) a += (a.back() == '[' || a.back() == '(' ? "" : " ") + rest;
            } else {
                a = describe(p->rhs, 0, depth);
            }
            if (a.empty()) optional = true;
            else alts.push_back(a);
        }
        std::string out;
        for (const std::string &a : alts) out += (out.empty() ? "" : ", ") + a;
        if (!optional || out.empty()) return out;
        // Text that already starts with a bracket is not wrapped again, while "A, B" with an empty
        // alternative beside it becomes "[A, B]".
        return out.front() == '[' ? out : "[" + out + "]";
    }
};

// A bare '|' would end the Markdown table cell, so "a|b" becomes "a\|b". The step of 2 passes the
// backslash and the bar; a smaller one would find the same bar again.
std::string cell(std::string s) {
    for (size_t at = 0; (at = s.find('|', at)) != std::string::npos; at += 2) s.replace(at, 1, "\\|");
    return s;
}

// The option as the note names it, then its other spellings a user types.
std::string option_cell(const Alternative &a, const std::string &name) {
    // An argument list in parentheses follows the name directly, so it gets no "=".
    std::string c = "`" + name + (a.takes_value && a.value.rfind("(", 0) != 0 ? "=" : "") + "`", others;
    for (const std::string &w : a.spellings)
        if (w != name) others += (others.empty() ? "" : ", ") + w;
    return others.empty() ? c : c + " (" + others + ")";
}

// Compares with the bare spellings, so a note may name an option by a hidden spelling, written
// without its '$'.
bool spelled(const Alternative &a, const std::string &name) {
    for (const std::string &w : a.bare)
        if (w == name) return true;
    return false;
}

// Rows come out in the order of the notes, not of the grammar. *table is set only once each row
// has found its alternative.
bool option_table(const GrammarView &v, const Section &s, int nt, std::string *table, std::string *why) {
    const std::vector<Alternative> alts = v.alternatives(nt);
    std::ostringstream o;
    // The rule's name alone selects the layout: it must end in "_dist" with something before it.
    const bool dist = s.rule.size() > 5 && s.rule.compare(s.rule.size() - 5, 5, "_dist") == 0;
    o << (dist ? "| Distribution | Arguments | Meaning |\n|---|---|---|\n"
               : "| Option | Value | Default | Meaning |\n|---|---|---|---|\n");
    for (const NoteRow &r : s.rows) {
        // Points into alts, which is not changed after this. There is no early exit, so the last
        // matching alternative is taken.
        const Alternative *found = nullptr;
        for (const Alternative &a : alts)
            if (spelled(a, r.name)) found = &a;
        if (!found) {
            *why = "the note " + r.name + " of [" + s.marker + " " + s.rule + "] is not an alternative of " + s.rule +
                   " in the grammar";
            return false;
        }
        // For a distribution the arguments are the note's own words; for an option the value comes
        // from the grammar and the note supplies the default.
        if (dist) o << "| " << option_cell(*found, r.name) << " | " << cell(r.second) << " | " << cell(r.meaning) << " |\n";
        else
            o << "| " << option_cell(*found, r.name) << " | " << cell(found->value) << " | " << cell(r.second) << " | "
              << cell(r.meaning) << " |\n";
    }
    *table = o.str();
    return true;
}

std::string status_table() {
    std::ostringstream o;
    o << "| Step status | Meaning | qal exits with |\n|---|---|---|\n";
    size_t n = 0;
    const HmStepStatus *st = hm_step_statuses(&n);
    for (size_t i = 0; i < n; ++i)
        o << "| " << st[i].status << " | " << cell(hm_step_status_meaning(st[i].status)) << " | "
          << host_status_rank(st[i].status) << " |\n";
    // One row stands for the negative statuses, with -1 as the sample passed to both host
    // functions.
    o << "| negative | " << cell(hm_step_status_meaning(-1)) << " | "
      << host_status_rank(-1) << " |\n";
    return o.str();
}

}  // namespace

// Works in three steps: build a table for each section, check that the notes cover the grammar,
// then copy the README with the tables put in. *out is written only at the very end, so a false
// return leaves it untouched.
bool readme_generate(const ReadmeSources &in, std::string *out, std::string *why) {
    std::vector<Section> sections;
    if (!read_notes(in.notes, &sections, why)) return false;
    const GrammarIn g = grammar_read(in.grammar);
    const GrammarView v(g);

    std::map<std::string, std::string> tables;
    std::map<std::string, std::set<std::string>> noted;   // rule -> option names with notes
    for (const Section &s : sections) {
        // This must come before the table is stored, since storing creates the entry being tested
        // for.
        if (tables.count(s.marker)) {
            *why = "two sections fill the marker " + s.marker;
            return false;
        }
        // Handled before the rule lookup, because "statuses" is a word of the notes and need not
        // be a grammar rule.
        if (s.rule == "statuses") {
            tables[s.marker] = status_table();
            continue;
        }
        const int nt = v.rule(s.rule);
        if (nt < 0) {
            *why = "the grammar has no rule " + s.rule;
            return false;
        }
        if (!option_table(v, s, nt, &tables[s.marker], why)) return false;
        // Names are pooled by rule, so several sections may share one rule's options between them,
        // each filling its own marker.
        for (const NoteRow &r : s.rows) noted[s.rule].insert(r.name);
    }
    // Every alternative a user can type has its note.
    for (const auto &[rule, names] : noted)
        for (const Alternative &a : v.alternatives(v.rule(rule))) {
            // An alternative with only hidden spellings needs no note. This also means that
            // spellings[0] in the message below exists whenever it is reached.
            bool found = a.all_hidden;
            // A note under any one of the spellings covers the alternative.
            for (const std::string &w : a.bare) found = found || names.count(w);
            if (!found) {
                *why = a.spellings[0] + " of " + rule + " has no note in tools/readme_notes.txt";
                return false;
            }
        }

    // The README, its tables written anew between their markers.
    std::istringstream lines(in.readme);
    // open holds the name of the table being replaced and is empty while ordinary text is copied.
    std::string line, result, open;
    std::set<std::string> filled;
    while (std::getline(lines, line)) {
        if (!open.empty()) {
            // The end line must match exactly, and until it comes the old table's lines are
            // dropped. The new table ends in a newline of its own, so the end marker lands on a
            // fresh line.
            if (line == "<!-- end: " + open + " -->") {
                result += tables[open] + line + "\n";
                open.clear();
            }
            continue;
        }
        // The start marker itself is copied here too, which lets the next run find it. A README
        // without a final newline gains one.
        result += line + "\n";
        const std::string start = "<!-- generated: ";
        if (line.rfind(start, 0) == 0) {
            const size_t end = line.find_first_of(" ", start.size());
            // The name runs to the first blank, so words after it in the marker line are free
            // text.
            open = line.substr(start.size(), end == std::string::npos ? std::string::npos : end - start.size());
            // Without this check, the lookup at the end marker would quietly put an empty table in
            // place of the old one.
            if (!tables.count(open)) {
                *why = "README.md marks a table " + open + " that no section of the notes fills";
                return false;
            }
            filled.insert(open);
        }
    }
    // Reaching the end with a table still open means that everything after its start marker was
    // dropped, so the result must not be used.
    if (!open.empty()) {
        *why = "README.md has no end marker for " + open;
        return false;
    }
    // The reverse check: a table that was built but has no place in the README is an error as
    // well.
    for (const auto &t : tables)
        if (!filled.count(t.first)) {
            *why = "the notes fill a table " + t.first + " that README.md does not mark";
            return false;
        }
    *out = result;
    return true;
}
