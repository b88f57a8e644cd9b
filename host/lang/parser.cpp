// The LL(1) driver: expands nonterminals from the packed table, matches terminals, runs
// actions when they reach the top, and repairs errors by the cheapest deletion of
// lookahead tokens plus insertion of expected strings that lets the parse go on.
#include "host/lang/parser.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kValidateTokens = 8;   // real tokens a repair must let through (or a ";")

struct Driver {
    LangSession *s;
    const GrammarDescriptor *g;
    std::vector<Token> &toks;
    const ParserHooks *hooks;
    ParserStats *stats;
    int T, N0;
    std::vector<int> stack;
    size_t pos = 0;
    std::vector<Token> pending;      // synthetic tokens inserted by a repair, consumed first
    const Token *last = nullptr;
    Token last_copy{}, prev_copy{};
    size_t stmt_start = 0;           // the current statement's first token
    std::vector<uint16_t> scanned;   // each token's type as scanned, before a keyword serves as a name

    bool is_nt(int x) const { return x >= N0; }
    const Token &look() const { return pending.empty() ? toks[pos] : pending.back(); }
    void consume() {
        prev_copy = last_copy;
        if (!pending.empty()) { last_copy = pending.back(); pending.pop_back(); }
        else last_copy = toks[pos++];
        last = &last_copy;
    }
    bool word_like(const Token &t) const { return (t.flags & kTokWordLike) != 0; }

    // Production for A on token tk, demoting a keyword to a name where only a name fits.
    int expand_on(int A, Token &tk) const {
        int p = host_ll_lookup(g, A, tk.type);
        if (p < 0 && word_like(tk) && host_ll_lookup(g, A, kTokName) >= 0) {
            tk.type = kTokName;
            p = host_ll_lookup(g, A, kTokName);
        }
        return p;
    }
    int expand_type(int A, int t, uint8_t flags) const {
        int p = host_ll_lookup(g, A, t);
        if (p < 0 && (flags & kTokWordLike)) p = host_ll_lookup(g, A, kTokName);
        return p;
    }
    bool terminal_matches(int X, int t, uint8_t flags) const {
        return X == t || (X == kTokName && (flags & kTokWordLike));
    }

    void push_production(int p) {
        const int16_t *body = g->productions + g->production_offsets[p];
        int n = body[0];
        for (int i = 1; i <= n; ++i) stack.push_back(body[i]);
    }
    const uint16_t *cheapest(int A) const {
        uint16_t k = g->cheapest_index[A];
        return k ? g->cheapest_strings + k : nullptr;
    }

    // Simulates the parse (no actions) on the inserted tokens and then the real ones from
    // `from`; returns how many real tokens were accepted, -1 when an inserted one fails.
    // reached_end: the parse got through a real ";" or to the end of the text.
    int simulate(std::vector<int> st, const std::vector<uint16_t> &ins, size_t from, bool *reached_end) const {
        size_t k = 0, r = from;
        int accepted = 0;
        *reached_end = false;
        for (int guard = 0; guard < 100000; ++guard) {
            bool synthetic = k < ins.size();
            int t = synthetic ? ins[k] : toks[r].type;
            uint8_t fl = synthetic ? 0 : toks[r].flags;
            if (!synthetic && accepted >= kValidateTokens) return accepted;
            if (st.empty()) return accepted;
            int X = st.back();
            if (X < 0) { st.pop_back(); continue; }
            if (X == T) {  // statement complete
                if (t == T) { *reached_end = true; return accepted; }
                st.assign(1, N0);
                continue;
            }
            if (!is_nt(X)) {
                if (!terminal_matches(X, t, fl)) return synthetic ? -1 : accepted;
                st.pop_back();
                if (synthetic) {
                    ++k;
                } else {
                    ++r;
                    ++accepted;
                    if (t == kTokEnd) { *reached_end = true; return accepted; }
                }
                continue;
            }
            int p = expand_type(X - N0, t, fl);
            if (p < 0) return synthetic ? -1 : accepted;
            st.pop_back();
            const int16_t *body = g->productions + g->production_offsets[p];
            for (int i = 1; i <= body[0]; ++i) st.push_back(body[i]);
        }
        return accepted;
    }

    std::string describe_terminal(int t) const {
        switch (t) {
        case kTokEnd: return "';'";
        case kTokName: return "a name";
        case kTokString: return "a quoted string";
        case kTokInt: return "an integer";
        case kTokNumber: return "a number";
        case kTokCompound: return "a two-level name";
        case kTokMissing: return "a missing value";
        case kTokNameLiteral: return "a name literal";
        default: break;
        }
        if (t == T) return "the end of the statements";
        return "'" + host_token_spelling(g, uint16_t(t)) + "'";
    }
    std::string describe_nonterminal(int A) const {
        uint16_t off = g->nonterminal_label_offsets ? g->nonterminal_label_offsets[A] : 0xFFFF;
        if (off != 0xFFFF && g->nonterminal_labels) return g->nonterminal_labels + off;
        std::string out;
        int shown = 0;
        for (int t = 1; t < T && shown < 6; ++t) {
            if (host_ll_lookup(g, A, t) < 0 || g->parse_table[g->parse_row_base[A] + t] < 0) continue;
            out += (shown ? ", " : "") + describe_terminal(t);
            ++shown;
        }
        return out;
    }
    // What the parser could accept at the error: the symbols from the top down to the
    // first one that cannot derive the empty string.
    std::string expected() const {
        std::vector<std::string> parts;
        for (size_t k = stack.size(); k-- > 0;) {
            int X = stack[k];
            if (X < 0) continue;
            if (X == T) break;
            std::string d = is_nt(X) ? describe_nonterminal(X - N0) : describe_terminal(X);
            if (!d.empty() && d != "-") {
                bool dup = false;
                for (auto &p : parts) dup |= p == d;
                if (!dup) parts.push_back(d);
            }
            if (!is_nt(X) || cheapest(X - N0) || g->insert_costs[X - 1] > 0) break;
        }
        std::string out;
        for (size_t k = 0; k < parts.size(); ++k) {
            if (k) out += k + 1 == parts.size() ? " or " : ", ";
            out += parts[k];
        }
        return out;
    }
    std::string found(const Token &t) const {
        if (t.type == T) return "the end of the statements";
        if (t.type == kTokEnd) return "';'";
        if (t.type == kTokString) return "the quoted string '" + t.text + "'";
        std::string w = t.text.empty() ? host_token_spelling(g, t.type) : t.text;
        return "'" + w + "'";
    }

    // A keyword that begins a statement, first on a line after the statement's first line
    // and taken into the statement before the error: the statement before it most likely
    // lacks its ';' (a PARMS list that reads the next line's BOUNDS as a name). The
    // message says so, as the error itself is found only later in that line.
    std::string missing_end_hint() const {
        if (!pending.empty()) return "";
        for (size_t k = stmt_start + 1; k < pos && k < toks.size(); ++k) {
            const Token &t = toks[k];
            if (t.line == toks[k - 1].line || t.line == toks[stmt_start].line) continue;
            const uint16_t type = scanned[k];
            if (type == kTokName || !(t.flags & kTokWordLike) || host_ll_lookup(g, 0, type) < 0) continue;
            char text[160];
            std::snprintf(text, sizeof text, " The statement on line %d may lack its ';': '%.80s' on line %d begins a statement.",
                          toks[stmt_start].line, t.text.c_str(), t.line);
            return text;
        }
        return "";
    }

    void report(const Token &bad, bool skipped) {
        ++stats->syntax_errors;
        // The statement lost its end to an unclosed quote or comment, which the scanner has
        // reported at its start: what the parser misses there says nothing more.
        if (bad.type == T && (bad.flags & kTokCutShort)) return;
        std::string exp = expected();
        // x^2 stops after the '^', which is the language's NOT and needs IN after an
        // operand: the writer almost always meant a power.
        const Token &before = prev_copy;
        const bool after_operand = before.type == kTokName || before.type == kTokInt || before.type == kTokNumber ||
                                   before.type == kTokMissing || before.text == ")" || before.text == "]" ||
                                   before.text == "}";
        const bool caret = last && !(last->flags & kTokSynthetic) && last->text == "^" && after_operand;
        host_lang_message(s, bad.line, bad.column, skipped ? kMsgSkipped : kMsgSyntax,
                          "Syntax error: found %s, expected %s.%s%s%s", found(bad).c_str(),
                          exp.empty() ? "something else" : exp.c_str(),
                          caret ? " The power operator is **; ^ means NOT." : "", missing_end_hint().c_str(),
                          skipped ? " The statement is ignored." : "");
    }

    // A word no statement begins with, taken for an assignment's target, and then a word
    // where the assignment needs its '=' (`modle y ~ ...`, `parmz b0=1`), or the word alone
    // (`rnu;`): a misspelt statement keyword, which a repair would only make into a wrong
    // assignment. One message names the word; the statement is ignored.
    bool not_a_statement(const Token &bad) {
        if (pos != stmt_start + 1 || toks[stmt_start].type != kTokName ||
            !(bad.type == kTokName || word_like(bad) || bad.type == kTokEnd))
            return false;
        ++stats->syntax_errors;
        const Token &word = toks[stmt_start];
        host_lang_message(s, word.line, word.column, kMsgNotStatement,
                          "%s is not a statement of the procedure. The statement is ignored.", found(word).c_str());
        return true;
    }

    struct Candidate {
        int cost = 1 << 30;
        size_t deletions = 0;
        std::vector<uint16_t> insert;
        int accepted = -1;
        bool valid = false;
    };

    // Chooses and applies a repair; returns false when the statement must be skipped.
    bool repair() {
        const int max_cost = g->max_cost ? g->max_cost : 127;
        const int ins_limit = g->cost_limit ? g->cost_limit : 63;
        Candidate best;
        int del_cost = 0;
        for (size_t d = 0; pos + d < toks.size(); ++d) {
            if (d > 0) {
                const Token &gone = toks[pos + d - 1];
                if (gone.type == kTokEnd || gone.type == T) break;  // never merge statements
                del_cost += g->delete_costs[gone.type - 1];
                if (del_cost > max_cost) break;
            }
            const Token &tk = toks[pos + d];
            std::vector<uint16_t> ins;
            int ins_cost = 0;
            for (size_t k = stack.size(); k-- > 0;) {
                int X = stack[k];
                if (X < 0) continue;
                bool accepts;
                if (X == T) accepts = tk.type == T || expand_type(0, tk.type, tk.flags) >= 0;
                else if (is_nt(X)) accepts = expand_type(X - N0, tk.type, tk.flags) >= 0;
                else accepts = terminal_matches(X, tk.type, tk.flags);
                if (accepts) {
                    int cost = del_cost + ins_cost;
                    if (cost > max_cost) break;
                    bool end = false;
                    std::vector<uint16_t> rev(ins.begin(), ins.end());
                    int acc = simulate(stack, rev, pos + d, &end);
                    bool valid = acc >= kValidateTokens || (acc >= 0 && end);
                    bool better = false;
                    if (valid != best.valid) better = valid;
                    else if (valid) better = cost < best.cost;
                    else better = acc > best.accepted || (acc == best.accepted && cost < best.cost);
                    if (acc >= 0 && (d > 0 || !ins.empty()) && better) {
                        best.cost = cost;
                        best.deletions = d;
                        best.insert = rev;
                        best.accepted = acc;
                        best.valid = valid;
                    }
                    // A deeper position may still give a better repair: go on inserting.
                }
                if (X == T) break;
                if (is_nt(X)) {
                    if (const uint16_t *c = cheapest(X - N0))
                        for (int i = 1; i <= c[0]; ++i) ins.push_back(c[i]);
                    ins_cost += g->insert_costs[X - 1];
                } else {
                    ins.push_back(uint16_t(X));
                    ins_cost += g->insert_costs[X - 1];
                }
                if (ins_cost > ins_limit) break;
            }
        }
        // Without a repair that carries the parse through the statement, the statement is
        // skipped: one message instead of a cascade.
        if (!best.valid) return false;
        pos += best.deletions;
        // Inserted tokens sit at the position of the token they precede.
        const Token &at = toks[pos];
        for (size_t k = best.insert.size(); k-- > 0;) {
            Token t{};
            t.type = best.insert[k];
            t.flags = kTokSynthetic;
            t.line = at.line;
            t.column = at.column;
            t.offset = at.offset;
            pending.push_back(t);
        }
        return true;
    }

    void skip_statement() {
        hooks->statement_skipped(hooks->user);
        pending.clear();
        while (toks[pos].type != kTokEnd && toks[pos].type != T) ++pos;
        if (toks[pos].type == kTokEnd) ++pos;
        stack.assign(1, T);  // statement done
    }

    void run() {
        T = g->n_terminals;
        N0 = g->first_nonterminal;
        while (toks[pos].type != T) {
            host_lang_stop_if_interrupted();
            stack.assign(1, N0);
            ++stats->statements;
            stmt_start = pos;
            hooks->statement_begin(hooks->user, &toks[pos]);
            while (!stack.empty()) {
                int X = stack.back();
                if (X == T) { stack.pop_back(); break; }
                if (X < 0) {
                    stack.pop_back();
                    int k = -X - 1;
                    uint16_t di = g->action_data_index[k];
                    const int16_t *data = di == 0xFFFF ? nullptr : g->action_data + di + 1;
                    int n = di == 0xFFFF ? 0 : g->action_data[di];
                    if (hooks->action(hooks->user, g->action_types[k], data, n, last, last ? &prev_copy : nullptr) == 1) {
                        pending.clear();
                        while (toks[pos].type != kTokEnd && toks[pos].type != T) ++pos;
                    }
                    continue;
                }
                Token &tk = pending.empty() ? toks[pos] : pending.back();
                if (!is_nt(X)) {
                    if (terminal_matches(X, tk.type, tk.flags)) {
                        if (X == kTokName) tk.type = kTokName;
                        stack.pop_back();
                        consume();
                        continue;
                    }
                } else {
                    int p = expand_on(X - N0, tk);
                    if (p >= 0) {
                        stack.pop_back();
                        push_production(p);
                        continue;
                    }
                }
                // Syntax error at tk. An inserted token that fails means the repair was
                // wrong (its error is already reported): give up on the statement.
                Token bad = tk;
                if (!pending.empty()) {
                    skip_statement();
                    continue;
                }
                if (not_a_statement(bad)) {
                    skip_statement();
                    continue;
                }
                if (repair()) {
                    report(bad, false);
                    continue;
                }
                report(bad, true);
                skip_statement();
            }
        }
    }
};

}  // namespace

int host_ll_lookup(const GrammarDescriptor *g, int A, int t) {
    if (t < 1 || t > g->n_terminals) return -1;
    int c = g->parse_row_base[A] + t;
    if (c < 0 || c >= g->n_cells) return -1;
    int v = g->parse_table[c];
    if (v == 0) return -1;
    int p = (v > 0 ? v : -v) - 1;
    return g->production_lhs[p] == A ? p : -1;
}

void host_ll_parse(LangSession *s, const GrammarDescriptor *g, std::vector<Token> &toks, const ParserHooks *hooks,
                   ParserStats *stats) {
    Driver d{s, g, toks, hooks, stats, 0, 0, {}, 0, {}, nullptr, {}, {}, 0, {}};
    d.scanned.reserve(toks.size());
    for (const Token &t : toks) d.scanned.push_back(t.type);
    d.run();
}
