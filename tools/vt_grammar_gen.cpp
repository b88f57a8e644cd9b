// Build-time generator of the statement language's parse tables: reads the grammar
// with its inline actions, computes FIRST and FOLLOW, packs the LL(1) rows, the repair
// costs and cheapest strings, and writes them as constant C++ tables; then names the
// statements' slots, flags, option codes and parse events in a header (the naming rules
// are at write_names).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "module/services/lang_records.h"
#include "tools/grammar_reader.h"

namespace {

[[noreturn]] void die(const std::string &msg) { grammar_die(msg); }

// ---------------------------------------------------------------------------
// Table construction.
struct Tables {
    int n_terms = 0;                 // including "$$$"
    int first_nt = 0;
    int n_nt = 0;
    std::vector<std::string> words;  // 1-based token spellings
    std::map<std::string, int> keyword_token;
    std::vector<std::vector<int>> rhs;   // encoded symbols, first to last
    std::vector<int> lhs;
};

std::string sym_text(const Tables &t, const GrammarIn &g, int s) {
    if (s < 0) return "{" + std::to_string(g.actions[size_t(-s - 1)].first) + "}";
    if (s <= 19) return t.words[size_t(s)];
    if (s <= t.n_terms) return "\"" + t.words[size_t(s)] + "\"";
    return g.nt_names[size_t(s - t.first_nt)];
}
std::string prod_text(const Tables &t, const GrammarIn &g, int p) {
    std::string out = g.nt_names[size_t(t.lhs[size_t(p)])] + " :";
    for (int s : t.rhs[size_t(p)])
        if (s > 0) out += " " + sym_text(t, g, s);
    if (t.rhs[size_t(p)].empty() || std::all_of(t.rhs[size_t(p)].begin(), t.rhs[size_t(p)].end(), [](int s) { return s < 0; }))
        out += " (empty)";
    return out + "   [grammar line " + std::to_string(g.prods[size_t(p)].line) + "]";
}

void emit_array(std::ostream &o, const char *type, const char *name, const std::vector<long> &v) {
    o << "extern const " << type << " " << name << "[" << (v.size() + 1) << "] = {";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i % 16 == 0) o << "\n   ";
        o << " " << v[i] << ",";
    }
    o << " 0};\n";
}

// ---------------------------------------------------------------------------
// The names header. Each statement (an alternative of `statement`, the programming
// statements aside) gets enums of its option slots, its flags and the codes of each slot
// that codes are stored in; the parse events get one enum. A number is named by the
// nearest keyword before its action, looking back along the production and then outward
// through the groups and rules that lead to it: "QPOINTS" "=" {slot 6} names slot 6
// Qpoints. A code's value is named so, and its slot by the next keyword further out:
// "METHOD" "=" method_kw with ("GAUSS" | ...) {code 5 0} gives Method, value Gauss. A
// statement's own keyword names nothing (it names the statement), except in a statement
// without {open}, whose lists go to the procedure statement's node (BY, ID). A name written
// after an action's data overrides: {slot 75 maxiter_count}. A number keeps its first name;
// one name for two numbers of one kind stops the generator, as does a number left unnamed.
struct NameTables {
    // scope (statement) -> kind ("Slot", "Flag", or a code slot's name) -> number -> name
    std::map<std::string, std::map<std::string, std::map<int, std::string>>> names;
    std::vector<std::string> scope_order;
    std::map<std::string, std::string> scope_keyword;   // scope -> the statement's keyword
    std::map<int, std::string> events;
};

std::string camel(const std::string &word) {
    std::string out;
    bool up = true;
    for (char c : word) {
        if (c == '_' || c == '$' || c == '-') {
            up = true;
            continue;
        }
        out += up ? char(std::toupper((unsigned char)c)) : char(std::tolower((unsigned char)c));
        up = false;
    }
    return out;
}

bool is_word(const RSym &s) { return s.kind == 't' && !s.text.empty() && std::isalpha((unsigned char)s.text[0]); }

struct Namer {
    const GrammarIn &g;
    NameTables &out;
    std::vector<std::vector<int>> prods_of;   // nonterminal -> its productions
    std::vector<char> relevant;               // nonterminal leads to a naming action
    std::string scope;                        // statement being named
    bool statement_opens = true;              // the statement opens a node of its own
    std::string statement_keyword;
    // The path from the statement rule: (production, position of the symbol followed).
    std::vector<std::pair<int, size_t>> path;
    std::set<int> on_path;

    bool anonymous(int nt) const { return g.nt_names[size_t(nt)].find('.') != std::string::npos; }

    // The first keyword of a group's first production (a leading group names its option).
    std::string lead_word(int nt, int depth = 0) const {
        if (depth > 20 || prods_of[size_t(nt)].empty()) return "";
        const Production &p = g.prods[size_t(prods_of[size_t(nt)][0])];
        for (const RSym &s : p.rhs) {
            if (s.kind == 'a') continue;
            if (is_word(s)) return s.text;
            if (s.kind == 'n' && anonymous(s.index)) return lead_word(s.index, depth + 1);
            return "";
        }
        return "";
    }

    // The nearest keyword before position `at` of production `prod`, then outward along the
    // path from level `level` (the production at path[level]); the statement's own keyword
    // counts only for a statement without a node of its own. Returns the word and where it
    // was found (level, position) so that a code's slot can be named by the next one out.
    bool word_before(int level, size_t at, std::string *word, int *found_level, size_t *found_at) const {
        for (int lv = level; lv >= 0; --lv) {
            const Production &p = g.prods[size_t(path[size_t(lv)].first)];
            size_t i = lv == level ? at : path[size_t(lv)].second;
            while (i-- > 0) {
                const RSym &s = p.rhs[i];
                std::string w;
                if (is_word(s)) w = s.text;
                else if (s.kind == 'n' && anonymous(s.index)) w = lead_word(s.index);
                if (w.empty()) continue;
                if (lv == 0 && w == statement_keyword && statement_opens) return false;
                *word = w;
                *found_level = lv;
                *found_at = i;
                return true;
            }
        }
        return false;
    }

    void add(const std::string &kind, int number, const std::string &name, const std::string &where) {
        auto &table = out.names[scope][kind];
        if (table.count(number)) return;
        // In messages: "slot 5", "flag 2", "Method code 3".
        const std::string what = kind == "Slot" ? "slot" : kind == "Flag" ? "flag" : kind + " code";
        if (name.empty())
            die("the " + what + " " + std::to_string(number) + " of the " + scope + " statement needs a name (" +
                where + ")");
        for (const auto &[n, nm] : table)
            if (nm == name)
                die("the name " + name + " is given to " + what + " " + std::to_string(n) + " and " + what + " " +
                    std::to_string(number) + " of the " + scope +
                    " statement; write a name after one of the actions (" + where + ")");
        table[number] = name;
        if (std::find(out.scope_order.begin(), out.scope_order.end(), scope) == out.scope_order.end())
            out.scope_order.push_back(scope);
    }

    void action(const RSym &a, int level, size_t at) {
        const std::string where = "grammar line " + std::to_string(g.prods[size_t(path[size_t(level)].first)].line);
        std::string word;
        int wl = 0;
        size_t wa = 0;
        const bool found = word_before(level, at, &word, &wl, &wa);
        const std::string given = camel(a.text);
        if (a.action == "event") {
            out.events[a.args[0]] = camel(scope);
        } else if (a.action == "slot" || a.action == "dataset" || a.action == "listbegin" || a.action == "varbegin" ||
                   a.action == "wordsbegin") {
            add("Slot", a.args[0], !given.empty() ? given : found ? camel(word) : "", where);
        } else if (a.action == "flag") {
            add("Flag", a.args[0], !given.empty() ? given : found ? camel(word) : "", where);
        } else if (a.action == "code") {
            if (!found) die("a code of the " + scope + " statement has no keyword (" + where + ")");
            std::string slot = given;
            if (slot.empty()) {
                std::string outer;
                int ol = 0;
                size_t oa = 0;
                if (word_before(wl, wa, &outer, &ol, &oa)) slot = camel(outer);
            }
            add("Slot", a.args[0], slot, where);
            const std::string slot_name = out.names[scope]["Slot"][a.args[0]];
            add(slot_name, a.args[1], camel(word), where);
        } else if (a.action == "parmsend") {
            // The PARMS groups are closed into slots 1 (names) and 2 (their values).
            add("Slot", 1, "Names", where);
            add("Slot", 2, "Values", where);
        }
    }

    void walk(int nt) {
        if (!relevant[size_t(nt)] || on_path.count(nt)) return;
        on_path.insert(nt);
        for (int pi : prods_of[size_t(nt)]) {
            const Production &p = g.prods[size_t(pi)];
            path.push_back({pi, 0});
            const int level = int(path.size()) - 1;
            for (size_t i = 0; i < p.rhs.size(); ++i) {
                path[size_t(level)].second = i;
                const RSym &s = p.rhs[i];
                if (s.kind == 'a') action(s, level, i);
                else if (s.kind == 'n') walk(s.index);
            }
            path.pop_back();
        }
        on_path.erase(nt);
    }
};

const char *const kNamedActions[] = {"slot", "dataset", "listbegin", "varbegin", "wordsbegin", "flag",
                                     "code", "event", "parmsend"};

void write_names(const GrammarIn &g, const char *path) {
    NameTables t;
    Namer nm{g, t, {}, {}, "", true, "", {}, {}};
    nm.prods_of.resize(g.nt_names.size());
    for (size_t p = 0; p < g.prods.size(); ++p) nm.prods_of[size_t(g.prods[p].lhs)].push_back(int(p));
    // Which nonterminals lead to a naming action.
    nm.relevant.assign(g.nt_names.size(), 0);
    for (bool changed = true; changed;) {
        changed = false;
        for (const Production &p : g.prods) {
            if (nm.relevant[size_t(p.lhs)]) continue;
            for (const RSym &s : p.rhs) {
                bool r = false;
                if (s.kind == 'a')
                    for (const char *a : kNamedActions) r = r || s.action == a;
                if (s.kind == 'n') r = nm.relevant[size_t(s.index)] != 0;
                if (r) {
                    nm.relevant[size_t(p.lhs)] = 1;
                    changed = true;
                    break;
                }
            }
        }
    }
    auto it = g.nt_index.find("statement");
    if (it == g.nt_index.end()) die("the grammar has no rule `statement`");
    for (int pi : nm.prods_of[size_t(it->second)]) {
        const Production &p = g.prods[size_t(pi)];
        if (p.rhs.size() != 1 || p.rhs[0].kind != 'n') continue;
        const int stmt = p.rhs[0].index;
        std::string rule = g.nt_names[size_t(stmt)];
        if (rule == "prog_stmt") continue;
        const std::string base =
            rule.size() > 5 && rule.compare(rule.size() - 5, 5, "_stmt") == 0 ? rule.substr(0, rule.size() - 5) : rule;
        bool opens = false;
        for (int q : nm.prods_of[size_t(stmt)])
            for (const RSym &s : g.prods[size_t(q)].rhs) opens = opens || (s.kind == 'a' && s.action == "open");
        nm.statement_opens = opens;
        nm.statement_keyword = nm.lead_word(stmt);
        nm.scope = opens ? camel(base) : "Proc";
        if (opens) t.scope_keyword[nm.scope] = nm.statement_keyword;
        nm.walk(stmt);
    }

    std::ofstream o(path);
    o << "// Generated by tools/vt_grammar_gen from proc/parse/grammar/vantrel.grammar; do not edit.\n";
    o << "// The statements' option slots, flags and option codes, and the parse events, by name.\n";
    o << "#pragma once\n\n";
    o << "// The events the parser passes to the module's event callback.\nenum VtGrammarEvent {";
    for (const auto &[n, name] : t.events) o << "\n    kVtEvent" << name << " = " << n << ",";
    o << "\n};\n";
    for (const std::string &scope : t.scope_order) {
        const auto &kinds = t.names.at(scope);
        if (scope == "Proc")
            o << "\n// The procedure statement (the BY and ID statements' lists are kept in its node too).\n";
        else
            o << "\n// The " << t.scope_keyword[scope] << " statement.\n";
        auto emit = [&](const std::string &kind, const std::string &label) {
            auto k = kinds.find(kind);
            if (k == kinds.end()) return;
            o << "// " << label << "\nenum Vt" << scope << kind << " {";
            for (const auto &[n, name] : k->second) o << "\n    kVt" << scope << kind << name << " = " << n << ",";
            o << "\n};\n";
        };
        emit("Slot", "Option slots.");
        emit("Flag", "Flags.");
        for (const auto &[kind, table] : kinds)
            if (kind != "Slot" && kind != "Flag") emit(kind, "Codes stored in slot " + kind + ".");
    }
    if (!o) die(std::string("cannot write ") + path);
}

// Terminals (token classes, keywords in byte order, then "$$$") and the productions
// encoded over them.
Tables number_symbols(const GrammarIn &g) {
    Tables t;
    t.words.push_back("");
    for (const char *c : kClassNames) t.words.push_back(c);
    std::vector<std::string> kw(g.keywords.begin(), g.keywords.end());
    std::sort(kw.begin(), kw.end(), [](const std::string &a, const std::string &b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return (unsigned char)x < (unsigned char)y; });
    });
    for (const std::string &w : kw) {
        if (w.size() > 255) die("keyword too long: " + w);
        t.keyword_token[w] = int(t.words.size());
        t.words.push_back(w);
    }
    t.words.push_back("$$$");
    t.n_terms = int(t.words.size()) - 1;
    t.keyword_token["$$$"] = t.n_terms;
    t.first_nt = t.n_terms + 1;
    t.n_nt = int(g.nt_names.size());

    for (const Production &p : g.prods) {
        std::vector<int> enc;
        for (const RSym &s : p.rhs) {
            if (s.kind == 't') enc.push_back(t.keyword_token.at(s.text));
            else if (s.kind == 'c') enc.push_back(s.index);
            else if (s.kind == 'n') enc.push_back(t.first_nt + s.index);
            else enc.push_back(-s.index);
        }
        t.rhs.push_back(enc);
        t.lhs.push_back(p.lhs);
    }
    return t;
}

// Nullable, FIRST and FOLLOW of each nonterminal (actions are transparent).
struct Sets {
    const Tables &t;
    std::vector<char> nullable;
    std::vector<std::set<int>> first, follow;

    bool is_nt(int s) const { return s >= t.first_nt; }
    // FIRST of rhs[from..]; *tail_nullable: whether that tail derives the empty string.
    std::set<int> first_of_tail(const std::vector<int> &rhs, size_t from, bool *tail_nullable) const {
        std::set<int> out;
        *tail_nullable = true;
        for (size_t i = from; i < rhs.size(); ++i) {
            int s = rhs[i];
            if (s < 0) continue;
            if (!is_nt(s)) { out.insert(s); *tail_nullable = false; break; }
            out.insert(first[size_t(s - t.first_nt)].begin(), first[size_t(s - t.first_nt)].end());
            if (!nullable[size_t(s - t.first_nt)]) { *tail_nullable = false; break; }
        }
        return out;
    }
};

Sets first_and_follow(const Tables &t) {
    Sets z{t, std::vector<char>(size_t(t.n_nt), 0), std::vector<std::set<int>>(size_t(t.n_nt)),
           std::vector<std::set<int>>(size_t(t.n_nt))};
    const int np = int(t.rhs.size());
    for (bool changed = true; changed;) {
        changed = false;
        for (int p = 0; p < np; ++p) {
            int A = t.lhs[size_t(p)];
            bool all = true;
            for (int s : t.rhs[size_t(p)]) {
                if (s < 0) continue;
                if (!z.is_nt(s)) {
                    changed |= z.first[size_t(A)].insert(s).second;
                    all = false;
                    break;
                }
                for (int x : z.first[size_t(s - t.first_nt)]) changed |= z.first[size_t(A)].insert(x).second;
                if (!z.nullable[size_t(s - t.first_nt)]) { all = false; break; }
            }
            if (all && !z.nullable[size_t(A)]) { z.nullable[size_t(A)] = 1; changed = true; }
        }
    }
    for (bool changed = true; changed;) {
        changed = false;
        for (int p = 0; p < np; ++p) {
            const auto &rhs = t.rhs[size_t(p)];
            for (size_t i = 0; i < rhs.size(); ++i) {
                if (rhs[i] < 0 || !z.is_nt(rhs[i])) continue;
                int B = rhs[i] - t.first_nt;
                bool tn;
                for (int x : z.first_of_tail(rhs, i + 1, &tn)) changed |= z.follow[size_t(B)].insert(x).second;
                if (tn)
                    for (int x : std::set<int>(z.follow[size_t(t.lhs[size_t(p)])]))
                        changed |= z.follow[size_t(B)].insert(x).second;
            }
        }
    }
    return z;
}

// The LL(1) cells of each nonterminal: production p+1 where it starts with the token,
// -(p+1) where the token follows its empty derivation. Every conflict is reported.
std::vector<std::map<int, int>> ll1_rows(const Tables &t, const GrammarIn &g, const Sets &z) {
    const int np = int(t.rhs.size());
    std::vector<std::map<int, int>> rows(size_t(t.n_nt));
    int conflicts = 0;
    for (int p = 0; p < np; ++p) {
        int A = t.lhs[size_t(p)];
        bool tn;
        std::set<int> f = z.first_of_tail(t.rhs[size_t(p)], 0, &tn);
        for (int x : f) {
            auto [it, fresh] = rows[size_t(A)].emplace(x, p + 1);
            if (!fresh) {
                ++conflicts;
                std::fprintf(stderr, "LL(1) conflict on %s between\n  %s\n  %s\n", sym_text(t, g, x).c_str(),
                             prod_text(t, g, std::abs(it->second) - 1).c_str(), prod_text(t, g, p).c_str());
            }
        }
    }
    for (int p = 0; p < np; ++p) {
        int A = t.lhs[size_t(p)];
        bool tn;
        z.first_of_tail(t.rhs[size_t(p)], 0, &tn);
        if (!tn) continue;
        for (int x : z.follow[size_t(A)]) {
            auto [it, fresh] = rows[size_t(A)].emplace(x, -(p + 1));
            if (fresh || it->second == -(p + 1)) continue;
            ++conflicts;
            if (it->second == p + 1)
                std::fprintf(stderr, "LL(1) conflict on %s: it both starts and, after an empty derivation, follows\n  %s\n",
                             sym_text(t, g, x).c_str(), prod_text(t, g, p).c_str());
            else
                std::fprintf(stderr, "LL(1) conflict on %s between\n  %s\n  %s\n", sym_text(t, g, x).c_str(),
                             prod_text(t, g, std::abs(it->second) - 1).c_str(), prod_text(t, g, p).c_str());
        }
    }
    if (conflicts) die(std::to_string(conflicts) + " LL(1) conflict(s)");
    return rows;
}

// Row displacement of the LL(1) rows into one table: densest rows first, each at the first
// base where none of its cells meets a used one.
void displace_rows(const std::vector<std::map<int, int>> &rows, std::vector<long> *table, std::vector<long> *base) {
    const int n = int(rows.size());
    std::vector<int> order(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) order[size_t(k)] = k;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return rows[size_t(a)].size() > rows[size_t(b)].size(); });
    std::vector<char> used;
    base->assign(size_t(n), 0);
    for (int A : order) {
        const auto &row = rows[size_t(A)];
        if (row.empty()) { (*base)[size_t(A)] = 0; continue; }
        int lo = row.begin()->first;
        for (long b = -lo;; ++b) {
            bool ok = true;
            for (const auto &[x, v] : row) {
                long c = b + x;
                if (c < long(used.size()) && used[size_t(c)]) { ok = false; break; }
            }
            if (!ok) continue;
            for (const auto &[x, v] : row) {
                size_t c = size_t(b + x);
                if (c >= used.size()) { used.resize(c + 1, 0); table->resize(c + 1, 0); }
                used[c] = 1;
                (*table)[c] = v;
            }
            (*base)[size_t(A)] = b;
            break;
        }
    }
    if (table->size() > 32767) die("parse table too large");
}

// The error repair's costs: deleting and inserting each terminal, inserting each
// nonterminal (its cheapest derivation's), and the cheapest string of each nonterminal.
struct Repair {
    std::vector<long> del, ins, cheap_words{0}, cheap_index;
};

Repair repair_costs(const Tables &t, const GrammarIn &g, const Sets &z) {
    const int T = t.n_terms, np = int(t.rhs.size());
    Repair r;
    auto cls = [&](int w) { return w >= 1 && w <= 19 ? std::string(kClassNames[w - 1]) : std::string(); };
    r.del.assign(static_cast<size_t>(T), 0);
    r.ins.assign(static_cast<size_t>(T + t.n_nt), 0);
    for (int w = 1; w <= T; ++w) {
        std::string c = cls(w);
        int d = 10, i = 10;
        if (c == "NAMEX" || c == "QS" || c == "INT" || c == "NBR" || c == "COMPOUND" || c == "FMT" || c == "DATE" ||
            c == "TIME" || c == "DATETIME" || c == "MISSING")
            d = 50;
        if (c == "NAMEX") i = 1;
        else if (c == "QS" || c == "INT") i = 2;
        else if (c == "NBR") i = 4;
        else if (c == "COMPOUND") i = 5;
        else if (c == "FMT") i = 3;
        else if (c == "DATE" || c == "TIME" || c == "DATETIME" || c == "MISSING") i = 50;
        if (w == T) d = i = 127;
        r.del[size_t(w - 1)] = d;
        r.ins[size_t(w - 1)] = i;
    }
    const long kInf = 1L << 30;
    std::vector<long> ntcost(size_t(t.n_nt), kInf);
    std::vector<int> best(size_t(t.n_nt), -1);
    for (bool changed = true; changed;) {
        changed = false;
        for (int p = 0; p < np; ++p) {
            long c = 0;
            for (int s : t.rhs[size_t(p)]) {
                if (s < 0) continue;
                c += z.is_nt(s) ? ntcost[size_t(s - t.first_nt)] : r.ins[size_t(s - 1)];
                if (c >= kInf) break;
            }
            int A = t.lhs[size_t(p)];
            if (c < ntcost[size_t(A)]) { ntcost[size_t(A)] = c; best[size_t(A)] = p; changed = true; }
        }
    }
    for (int A = 0; A < t.n_nt; ++A)
        if (best[size_t(A)] < 0) die("nonterminal " + g.nt_names[size_t(A)] + " derives no terminal string");
    r.cheap_index.assign(size_t(t.n_nt), 0);
    std::function<void(int, std::vector<int> &, int)> expand = [&](int A, std::vector<int> &out, int depth) {
        if (depth > 200) die("cheapest string does not terminate for " + g.nt_names[size_t(A)]);
        for (int s : t.rhs[size_t(best[size_t(A)])]) {
            if (s < 0) continue;
            if (z.is_nt(s)) expand(s - t.first_nt, out, depth + 1);
            else out.push_back(s);
        }
    };
    for (int A = 0; A < t.n_nt; ++A) {
        r.ins[size_t(T + A)] = A == 0 ? 127 : std::min<long>(ntcost[size_t(A)], 127);
        if (A == 0) continue;
        std::vector<int> s;
        expand(A, s, 0);
        if (s.empty()) continue;
        r.cheap_index[size_t(A)] = long(r.cheap_words.size());
        r.cheap_words.push_back(long(s.size()));
        for (int x : s) r.cheap_words.push_back(x);
    }
    return r;
}

// Labels: the rule's own, else that of the first nonterminal its first production starts
// with; as offsets into one text of NUL-ended labels.
void label_table(const Tables &t, const GrammarIn &g, std::vector<long> *offsets, std::string *text) {
    const int np = int(t.rhs.size());
    std::vector<std::string> labels = g.nt_labels;
    for (int pass = 0; pass < 3; ++pass)
        for (int A = 0; A < t.n_nt; ++A) {
            if (!labels[size_t(A)].empty()) continue;
            for (int p = 0; p < np; ++p) {
                if (t.lhs[size_t(p)] != A) continue;
                for (int s : t.rhs[size_t(p)]) {
                    if (s < 0) continue;
                    if (s >= t.first_nt) labels[size_t(A)] = labels[size_t(s - t.first_nt)];
                    break;
                }
                break;
            }
        }
    offsets->assign(size_t(t.n_nt), 0xFFFF);
    for (int A = 0; A < t.n_nt; ++A) {
        if (labels[size_t(A)].empty()) continue;
        (*offsets)[size_t(A)] = long(text->size());
        *text += labels[size_t(A)];
        text->push_back('\0');
    }
}

// The parser's tables as C++ definitions.
void write_tables(const Tables &t, const GrammarIn &g, const char *path) {
    const int np = int(t.rhs.size()), T = t.n_terms;
    std::vector<long> table, base;
    const Sets z = first_and_follow(t);
    displace_rows(ll1_rows(t, g, z), &table, &base);
    const Repair r = repair_costs(t, g, z);

    // Production bodies: count, then symbols last to first.
    std::vector<long> prod_words, prod_offsets, prod_lhs;
    for (int p = 0; p < np; ++p) {
        prod_offsets.push_back(long(prod_words.size()));
        prod_lhs.push_back(t.lhs[size_t(p)]);
        const auto &rhs = t.rhs[size_t(p)];
        prod_words.push_back(long(rhs.size()));
        for (size_t i = rhs.size(); i-- > 0;) prod_words.push_back(rhs[i]);
    }

    // Actions.
    std::vector<long> act_types, act_index, act_data;
    act_data.push_back(0);  // word 0 is never a list
    for (const auto &[type, data] : g.actions) {
        act_types.push_back(type);
        if (data.empty()) { act_index.push_back(0xFFFF); continue; }
        if (data.size() > 7) die("action data longer than 7 words");
        act_index.push_back(long(act_data.size()));
        act_data.push_back(long(data.size()));
        for (int d : data) act_data.push_back(d);
    }

    // Keyword list.
    std::vector<long> kw_bytes, kw_offsets, kw_order;
    for (int w = 1; w <= T; ++w) {
        kw_offsets.push_back(long(kw_bytes.size()));
        kw_bytes.push_back(long(t.words[size_t(w)].size()));
        for (char c : t.words[size_t(w)]) kw_bytes.push_back((unsigned char)c);
        kw_order.push_back(w);
    }

    std::vector<long> label_offsets;
    std::string label_text;
    label_table(t, g, &label_offsets, &label_text);

    std::ofstream o(path);
    o << "// Generated by tools/vt_grammar_gen from proc/parse/grammar/vantrel.grammar; do not edit.\n";
    o << "#include \"proc/parse/grammar/vt_grammar_tables.h\"\n\n";
    o << "extern const uint16_t vt_gt_n_terminals = " << T << ";\n";
    o << "extern const uint16_t vt_gt_first_nonterminal = " << t.first_nt << ";\n";
    o << "extern const uint16_t vt_gt_n_nonterminals = " << t.n_nt << ";\n";
    o << "extern const uint16_t vt_gt_n_productions = " << np << ";\n";
    o << "extern const uint16_t vt_gt_n_cells = " << table.size() << ";\n";
    o << "extern const uint16_t vt_gt_n_actions = " << g.actions.size() << ";\n";
    o << "extern const uint16_t vt_gt_n_cheapest_words = " << r.cheap_words.size() << ";\n";
    emit_array(o, "int16_t", "vt_gt_productions", prod_words);
    emit_array(o, "uint16_t", "vt_gt_production_offsets", prod_offsets);
    emit_array(o, "uint16_t", "vt_gt_production_lhs", prod_lhs);
    emit_array(o, "int16_t", "vt_gt_parse_table", table);
    emit_array(o, "int16_t", "vt_gt_parse_row_base", base);
    emit_array(o, "uint16_t", "vt_gt_action_types", act_types);
    emit_array(o, "uint16_t", "vt_gt_action_data_index", act_index);
    emit_array(o, "int16_t", "vt_gt_action_data", act_data);
    emit_array(o, "uint8_t", "vt_gt_keywords", kw_bytes);
    emit_array(o, "uint16_t", "vt_gt_keyword_offsets", kw_offsets);
    emit_array(o, "uint16_t", "vt_gt_keyword_order", kw_order);
    emit_array(o, "uint8_t", "vt_gt_delete_costs", r.del);
    emit_array(o, "uint8_t", "vt_gt_insert_costs", r.ins);
    emit_array(o, "uint16_t", "vt_gt_cheapest_index", r.cheap_index);
    emit_array(o, "uint16_t", "vt_gt_cheapest_strings", r.cheap_words);
    emit_array(o, "uint16_t", "vt_gt_label_offsets", label_offsets);
    o << "extern const char vt_gt_labels[] = \"";
    for (char c : label_text) {
        if (c == '\0') o << "\\0";
        else if (c == '"' || c == '\\') o << '\\' << c;
        else o << c;
    }
    o << "\";\n";
    if (!o) die(std::string("cannot write ") + path);
}

}  // namespace

int main(int argc, char **argv) {
    grammar_tool = "vt_grammar_gen";
    if (argc < 4) die("usage: vt_grammar_gen grammar-file output.cpp names.h [listing]");
    std::ifstream in(argv[1]);
    if (!in) die(std::string("cannot read ") + argv[1]);
    std::stringstream buf;
    buf << in.rdbuf();

    const GrammarIn g = grammar_read(buf.str());
    const Tables t = number_symbols(g);
    write_tables(t, g, argv[2]);
    write_names(g, argv[3]);

    if (argc > 4) {
        std::ofstream l(argv[4]);
        for (int p = 0; p < int(t.rhs.size()); ++p) l << p << ": " << prod_text(t, g, p) << "\n";
        for (int w = 1; w <= t.n_terms; ++w) l << "token " << w << " " << t.words[size_t(w)] << "\n";
    }
    return 0;
}
