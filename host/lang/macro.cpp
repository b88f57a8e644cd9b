// Macro processor for the generated statement stream. Definitions are collected as they
// appear; calls expand their body with the parameters as local variables; loops and
// references are resolved inside macro bodies only, so open text passes through unchanged.
#include "host/lang/macro.h"

#include <cctype>
#include <cstdlib>
#include <map>

#include "host/lang/symbols.h"

namespace {

// Expands macro definitions, calls and %do loops in a text that comes in one or more pieces. All
// pieces share one MacroRun, so a macro defined in one piece can be called in later ones, and the
// budget covers the whole run. The function expand copies plain text, stores definitions and calls
// itself for loop bodies and, through call_macro, for macro bodies. Its Locals pointer is null in
// open text, where & references stay as they are. Errors are collected in a list; a malformed
// construct ends only the text being expanded, while an exceeded budget stops further calls and
// loop rounds.
struct MacroDef {
    std::string name;
    std::vector<std::pair<std::string, std::string>> params;   // upper-case name, default
    std::string body;
    int line;
};

// The state that all nested expansions share. Only depth goes down again; over_budget stays set,
// so every open level runs out without starting new calls or rounds.
struct MacroRun {
    std::map<std::string, MacroDef> defs;
    std::vector<MacroError> *errors;
    int depth = 0;
    // Nesting is limited, but calls that each call twice grow exponentially within it:
    // the whole expansion has a budget of calls and loop rounds, of output text, and of
    // the text of call arguments (one that names its parameter twice doubles at every
    // level without adding to the output).
    long steps = 0;
    size_t arg_text = 0;
    bool over_budget = false;
};

constexpr long kMacroMaxSteps = 100000;
constexpr size_t kMacroMaxOutput = size_t(256) << 20;
constexpr size_t kMacroMaxArgText = size_t(4) << 20;

typedef std::map<std::string, std::string> Locals;

std::string upper(const std::string &s) { return host_sym_upper(s.data(), s.size()); }
// The cast matters: the character functions are undefined for negative values, which a plain char
// can have for non-ASCII text.
bool name_char(char c) { return std::isalnum((unsigned char)c) || c == '_'; }
bool name_start(char c) { return std::isalpha((unsigned char)c) || c == '_'; }

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    // When a is npos the text is blank or empty; otherwise b is valid as well.
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Keyword at position i ("%do", "%to", ...), case ignored, not followed by a name character.
bool keyword_at(const std::string &t, size_t i, const char *kw) {
    // The keyword is passed without its percent sign and i is the position after that sign. The
    // check at the end keeps "to" from matching in %total.
    size_t n = std::char_traits<char>::length(kw);
    if (i + n > t.size()) return false;
    for (size_t k = 0; k < n; k++)
        if (std::toupper((unsigned char)t[i + k]) != std::toupper((unsigned char)kw[k])) return false;
    return i + n == t.size() || !name_char(t[i + n]);
}

int line_at(const std::string &t, size_t i, int base) {
    int l = base;
    for (size_t k = 0; k < i && k < t.size(); k++)
        if (t[k] == '\n') l++;
    return l;
}

void error(MacroRun &R, const std::string &macro, int line, const std::string &text) {
    R.errors->push_back(MacroError{macro, line, text});
}

// One more call or loop round; false (reported once) when the expansion is over its budget.
bool within_budget(MacroRun &R, const std::string &macro, int line, const std::string &out) {
    // Once the budget is exceeded the first test fails, so nothing more is counted and the message
    // is not repeated.
    if (!R.over_budget &&
        (++R.steps > kMacroMaxSteps || out.size() > kMacroMaxOutput || R.arg_text > kMacroMaxArgText)) {
        R.over_budget = true;
        error(R, macro, line,
              "The macro expansion is too large: more than " + std::to_string(kMacroMaxSteps) +
                  " macro calls and %do rounds, more than " + std::to_string(kMacroMaxOutput >> 20) +
                  " MB of text, or more than " + std::to_string(kMacroMaxArgText >> 20) + " MB of call arguments.");
    }
    return !R.over_budget;
}

// Resolves &name references (with the period rule) in text using locals.
std::string resolve_refs(MacroRun &R, const std::string &t, const Locals &L, const std::string &macro, int line) {
    std::string out;
    bool in_single = false;
    for (size_t i = 0; i < t.size();) {
        char c = t[i];
        // Text in single quotes keeps its references. A doubled quote switches twice and so leaves
        // the state unchanged.
        if (c == '\'') in_single = !in_single;
        if (c == '\n') line++;
        if (c == '&' && !in_single && i + 1 < t.size() && name_start(t[i + 1])) {
            size_t j = i + 1;
            while (j < t.size() && name_char(t[j])) j++;
            std::string nm = upper(t.substr(i + 1, j - i - 1));
            auto it = L.find(nm);
            if (it == L.end()) {
                error(R, macro, line, "The reference &" + t.substr(i + 1, j - i - 1) + " is not resolved.");
                // An unresolved reference is reported and stays in the text under its own name.
                out.append(t, i, j - i);
            } else {
                // The value is not scanned again, so a & inside it stays as it is.
                out += it->second;
            }
            // One period ends the name and is dropped. With v = 3, "&v.x" gives "3x" and "&v..x"
            // gives "3.x".
            if (j < t.size() && t[j] == '.') j++;
            i = j;
            continue;
        }
        out += c;
        i++;
    }
    return out;
}

// Declared ahead because call_macro and expand call each other.
void expand(MacroRun &R, const std::string &t, Locals *L, const std::string &macro, int base_line, std::string *out);

// Parses "(k1=v1, k2=v2)" at t[i] == '('; returns the position after ')', or npos.
size_t parse_call_args(const std::string &t, size_t i, std::vector<std::pair<std::string, std::string>> *args) {
    int depth = 0;
    size_t start = i + 1;
    bool quote = false;
    for (size_t k = i; k < t.size(); k++) {
        char c = t[k];
        if (c == '\'') quote = !quote;
        if (quote) continue;
        if (c == '(') depth++;
        else if (c == ')' || (c == ',' && depth == 1)) {
            if (c == ')') depth--;
            if (depth == 0 || c == ',') {
                std::string part = t.substr(start, k - start);
                size_t eq = part.find('=');
                // Blank parts are skipped, so "()" gives no arguments. A part without an equals
                // sign gets an empty name, which the callers report as an error.
                if (!trim(part).empty()) {
                    if (eq == std::string::npos) args->push_back({"", trim(part)});
                    else args->push_back({upper(trim(part.substr(0, eq))), trim(part.substr(eq + 1))});
                }
                start = k + 1;
                if (c == ')' && depth == 0) return k + 1;
            }
        }
    }
    return std::string::npos;
}

void call_macro(MacroRun &R, const MacroDef &d, const std::vector<std::pair<std::string, std::string>> &args,
                const std::string &caller, int line, std::string *out) {
    if (R.over_budget) return;
    // The outermost call sees depth 0, so 51 calls can be open at once and the 52nd is refused.
    if (R.depth > 50) {
        // Endless recursion: one message, and the rest of the expansion stops with it.
        error(R, d.name, line, "Macro calls are nested too deeply.");
        R.over_budget = true;
        return;
    }
    if (!within_budget(R, d.name, line, *out)) return;
    Locals L;
    // Defaults go in first and the arguments overwrite them. The map starts empty, so the body
    // does not see the variables of its caller.
    for (auto &p : d.params) L[p.first] = p.second;
    for (auto &a : args) {
        bool known = false;
        for (auto &p : d.params) known = known || p.first == a.first;
        if (!known) {
            error(R, caller.empty() ? d.name : caller, line,
                  a.first.empty() ? "Macro " + d.name + " takes keyword parameters only."
                                  : "Macro " + d.name + " has no parameter " + a.first + ".");
            // An unknown or unnamed argument is reported and left out; the call still goes ahead
            // with the others.
            continue;
        }
        L[a.first] = a.second;
    }
    R.depth++;
    // d.line is the line on which the body starts, so errors inside it are reported at the
    // definition, not at the call.
    expand(R, d.body, &L, d.name, d.line, out);
    R.depth--;
}

// Finds the %end matching a %do whose body starts at i; returns its position or npos.
size_t matching_end(const std::string &t, size_t i) {
    // Starts at 1 for the %do already read. In "%do ...; %end; %end;" the inner pair takes depth
    // to 2 and back, and the second %end is the match.
    int depth = 1;
    for (size_t k = i; k < t.size(); k++) {
        if (t[k] != '%') continue;
        if (keyword_at(t, k + 1, "do")) depth++;
        else if (keyword_at(t, k + 1, "end")) {
            if (--depth == 0) return k;
        }
    }
    return std::string::npos;
}

// Reads t once from left to right. Each branch that handles a construct flushes the pending
// literal text first, which keeps the output in source order, and then moves i behind the
// construct.
void expand(MacroRun &R, const std::string &t, Locals *L, const std::string &macro, int base_line, std::string *out) {
    std::string lit;   // pending literal text, references resolved when flushed
    size_t lit_at = 0;
    auto flush = [&](size_t at) {
        // Resolved values go straight to the output, so a %name inside a value is not expanded as
        // a call.
        if (L) *out += resolve_refs(R, lit, *L, macro, line_at(t, lit_at, base_line));
        else *out += lit;
        lit.clear();
        lit_at = at;
    };
    bool quote = false;
    for (size_t i = 0; i < t.size();) {
        char c = t[i];
        if (c == '\'') quote = !quote;
        // A percent sign is plain text inside single quotes, at the end of the text, or when no
        // name follows it, as in "5 % 3".
        if (c != '%' || quote || i + 1 >= t.size() || !name_start(t[i + 1])) {
            if (lit.empty()) lit_at = i;
            lit += c;
            i++;
            continue;
        }
        int line = line_at(t, i, base_line);
        if (keyword_at(t, i + 1, "macro")) {
            flush(i);
            size_t j = i + 6;
            while (j < t.size() && std::isspace((unsigned char)t[j])) j++;
            size_t ns = j;
            while (j < t.size() && name_char(t[j])) j++;
            MacroDef d;
            d.name = upper(t.substr(ns, j - ns));
            d.line = line;
            std::vector<std::pair<std::string, std::string>> params;
            while (j < t.size() && std::isspace((unsigned char)t[j])) j++;
            if (j < t.size() && t[j] == '(') {
                size_t after = parse_call_args(t, j, &params);
                if (after == std::string::npos) {
                    error(R, d.name, line, "The parameter list of macro " + d.name + " is not closed.");
                    return;
                }
                j = after;
            }
            for (auto &p : params) {
                if (p.first.empty()) error(R, d.name, line, "Macro " + d.name + " parameters must be keyword parameters.");
                else d.params.push_back(p);
            }
            while (j < t.size() && t[j] != ';') j++;
            size_t body = j + 1, k = body, end = std::string::npos;
            // The first %mend ends the body, so definitions do not nest.
            for (; k < t.size(); k++)
                if (t[k] == '%' && keyword_at(t, k + 1, "mend")) { end = k; break; }
            if (d.name.empty() || end == std::string::npos) {
                error(R, d.name, line, "Macro " + d.name + " has no %mend.");
                return;
            }
            d.body = t.substr(body, end - body);
            // Replaces the line of %macro, kept until here for error messages, with the line on
            // which the body starts; call_macro passes it on as the base line.
            d.line = line_at(t, body, base_line);
            // A later definition with the same name replaces the earlier one.
            R.defs[d.name] = d;
            // Skips the 5 characters of %mend and then everything up to and including the
            // semicolon, so a name after %mend is dropped.
            i = end + 5;
            while (i < t.size() && t[i] != ';') i++;
            i++;
            continue;
        }
        if (keyword_at(t, i + 1, "do")) {
            flush(i);
            // %do var = a %to b; body %end;
            size_t semi = t.find(';', i);
            if (semi == std::string::npos) { error(R, macro, line, "%do has no ';'."); return; }
            // The head is resolved before it is taken apart, so bounds may be parameters: with n =
            // 3, "%do i = 1 %to &n;" runs to 3.
            std::string head = L ? resolve_refs(R, t.substr(i + 3, semi - i - 3), *L, macro, line) : t.substr(i + 3, semi - i - 3);
            size_t eq = head.find('=');
            size_t to = std::string::npos;
            for (size_t k = 0; k + 3 < head.size(); k++)
                if (head[k] == '%' && keyword_at(head, k + 1, "to")) { to = k; break; }
            size_t end = matching_end(t, semi + 1);
            if (eq == std::string::npos || to == std::string::npos || to < eq || end == std::string::npos) {
                error(R, macro, line, "The %do loop is not of the form %do name = from %to to; ... %end;");
                return;
            }
            std::string var = upper(trim(head.substr(0, eq)));
            std::string a = trim(head.substr(eq + 1, to - eq - 1)), b = trim(head.substr(to + 3));
            char *ea, *eb;
            long from = std::strtol(a.c_str(), &ea, 10), upto = std::strtol(b.c_str(), &eb, 10);
            // strtol stops at the first character that is not part of a number, so a bound like
            // "3x" leaves a rest and is refused.
            if (a.empty() || b.empty() || *ea || *eb) {
                error(R, macro, line, "The bounds of the %do loop are not integers: " + a + ", " + b + ".");
                return;
            }
            // The difference is taken unsigned because a signed one could overflow for bounds far
            // apart. From -5 to 5 it is still 10.
            if (upto > from && static_cast<unsigned long>(upto) - static_cast<unsigned long>(from) > 100000) {
                error(R, macro, line, "The %do loop has too many iterations.");
                return;
            }
            // A loop in open text gets a map of its own that holds just the loop variables, so
            // other references in its body are reported as unresolved.
            Locals none;
            Locals *loc = L ? L : &none;
            std::string body = t.substr(semi + 1, end - semi - 1);
            int body_line = line_at(t, semi + 1, base_line);
            // An upper bound below the lower one gives no rounds. Inside a macro the variable is
            // set in the macro's own map and keeps its last value after the loop.
            for (long v = from; v <= upto; v++) {
                // Rounds are counted here too, so nested loops with small bounds still run into
                // the shared limit.
                if (!within_budget(R, macro, line, *out)) return;
                (*loc)[var] = std::to_string(v);
                expand(R, body, loc, macro, body_line, out);
            }
            i = end + 4;
            while (i < t.size() && t[i] != ';') i++;
            i++;
            continue;
        }
        // Matched closing words are consumed by the branches above, so one that turns up here is
        // stray. It is reported and dropped up to its semicolon.
        if (keyword_at(t, i + 1, "end") || keyword_at(t, i + 1, "mend") || keyword_at(t, i + 1, "to")) {
            flush(i);
            error(R, macro, line, "A %" + upper(t.substr(i + 1, t.find_first_of(" ;\n", i + 1) - i - 1)) + " has no matching opening.");
            i++;
            while (i < t.size() && t[i] != ';') i++;
            i++;
            continue;
        }
        // A macro call.
        size_t j = i + 1;
        while (j < t.size() && name_char(t[j])) j++;
        std::string nm = upper(t.substr(i + 1, j - i - 1));
        // The lookup happens when the call is expanded. A body may therefore name a macro defined
        // further down, as long as the definition has been read before the outer call.
        auto it = R.defs.find(nm);
        if (it == R.defs.end()) {
            flush(i);
            error(R, macro, line, "The macro %" + t.substr(i + 1, j - i - 1) + " is not defined.");
            // Its argument list goes with it.
            size_t k = j;
            while (k < t.size() && std::isspace((unsigned char)t[k])) k++;
            if (k < t.size() && t[k] == '(') {
                std::vector<std::pair<std::string, std::string>> ignored;
                size_t after = parse_call_args(t, k, &ignored);
                // When the list is not closed, the rest of the text is dropped with it.
                j = after == std::string::npos ? t.size() : after;
            }
            i = j;
            continue;
        }
        flush(i);
        std::vector<std::pair<std::string, std::string>> args;
        size_t k = j;
        while (k < t.size() && std::isspace((unsigned char)t[k])) k++;
        if (k < t.size() && t[k] == '(') {
            size_t after = parse_call_args(t, k, &args);
            if (after == std::string::npos) {
                error(R, macro, line, "The call of macro " + nm + " is not closed.");
                return;
            }
            if (L)
                for (auto &a : args) {
                    // Arguments are resolved with the caller's variables now, because the called
                    // body sees only its own. Their size counts towards the budget.
                    a.second = resolve_refs(R, a.second, *L, macro, line);
                    R.arg_text += a.second.size();
                }
            j = after;
        }
        call_macro(R, it->second, args, macro, line, out);
        // Only the name and the argument list are consumed. The semicolon after a call stays in
        // the text, and so do blanks after a name without a list.
        i = j;
    }
    flush(t.size());
}

}  // namespace

int host_lang_macro_expand(const std::string &text, std::string *out, std::vector<MacroError> *errors) {
    std::vector<std::string> pieces{text}, outs;
    int n = host_lang_macro_expand_pieces(pieces, &outs, errors);
    *out = outs.empty() ? std::string() : outs[0];
    return n;
}

int host_lang_macro_expand_pieces(const std::vector<std::string> &pieces, std::vector<std::string> *out,
                                  std::vector<MacroError> *errors) {
    MacroRun R;
    R.errors = errors;
    // The list may already hold errors from earlier runs; only the new ones are counted in the
    // result.
    size_t before = errors->size();
    out->assign(pieces.size(), std::string());
    int line = 1;
    for (size_t k = 0; k < pieces.size(); k++) {
        expand(R, pieces[k], nullptr, "", line, &(*out)[k]);
        line = line_at(pieces[k], pieces[k].size(), line);
    }
    return int(errors->size() - before);
}
