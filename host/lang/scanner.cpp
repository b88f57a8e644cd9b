// Scanner: names, keywords (case-insensitive, hidden spellings without $), numbers,
// quoted strings with date, time, datetime and name-literal suffixes, missing values,
// operators and comments. Every token keeps its line and column.
#include "host/lang/scanner.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>


// Each keyword entry is a length byte followed by that many characters, and offsets are indexed by
// t - 1 because terminal numbers start at 1. A number outside 1..n_terminals gives an empty
// string.
std::string host_token_spelling(const GrammarDescriptor *g, uint16_t t) {
    if (t < 1 || t > g->n_terminals) return "";
    const uint8_t *p = g->keywords + g->keyword_offsets[t - 1];
    std::string w(reinterpret_cast<const char *>(p + 1), p[0]);
    // Only real keywords lose the trailing $. Token classes and the last terminal keep theirs, and
    // so does a spelling that is just "$".
    if (t > g->n_token_classes && t < g->n_terminals && w.size() > 1 && w.back() == '$') w.pop_back();
    return w;
}

// Rebuilds both vectors in step: sorted[i] and token[i] describe the same keyword, which
// find_exact relies on. The spellings keep their $ here. The binary search also needs
// keyword_order to list terminals by unsigned byte order of their spelling.
void host_scan_index(KeywordIndex *ix, const GrammarDescriptor *g) {
    ix->g = g;
    ix->sorted.clear();
    ix->token.clear();
    for (uint16_t i = 0; i < g->n_terminals; ++i) {
        uint16_t t = g->keyword_order[i];
        // Token classes and the end terminal stay out of the index, so source text that happens to
        // match their spelling is not taken for them.
        if (t <= g->n_token_classes || t >= g->n_terminals) continue;
        const uint8_t *p = g->keywords + g->keyword_offsets[t - 1];
        ix->sorted.emplace_back(reinterpret_cast<const char *>(p + 1), p[0]);
        ix->token.push_back(t);
    }
}

// Binary search that returns 0 for "not found", which cannot clash with a token because terminal
// numbers start at 1.
static uint16_t find_exact(const KeywordIndex *ix, const std::string &w) {
    auto it = std::lower_bound(ix->sorted.begin(), ix->sorted.end(), w, [](const std::string &a, const std::string &b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return (unsigned char)x < (unsigned char)y; });
    });
    if (it == ix->sorted.end() || *it != w) return 0;
    return ix->token[size_t(it - ix->sorted.begin())];
}

// The plain spelling is tried first, so it wins when both word and word$ exist. The index is
// searched byte for byte, so the caller must upper-case the word.
uint16_t host_scan_keyword(const KeywordIndex *ix, const std::string &u) {
    if (uint16_t t = find_exact(ix, u)) return t;
    return find_exact(ix, u + "$");
}

static int month_number(const std::string &m) {
    static const char *names[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    for (int i = 0; i < 12; ++i)
        if (host_sym_upper(m.data(), m.size()) == names[i]) return i + 1;
    return 0;
}

// Days from 1 January 1960 (the language's date origin) to y-m-d.
static long days_from_origin(long y, long m, long d) {
    // Counts days in years that start in March, so the leap day falls at the end and needs no
    // special case. For 1 January 1960, yy becomes 1959, era 4, yoe 359 and doy 306, giving
    // 715815. For 1 March 1960 the result is 60 higher: 31 days of January plus 29 of February.
    auto civil = [](long yy, long mm, long dd) {
        yy -= mm <= 2;
        long era = (yy >= 0 ? yy : yy - 399) / 400;
        long yoe = yy - era * 400;
        long doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
        long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe;
    };
    return civil(y, m, d) - civil(1960, 1, 1);
}

// Reads one or two day digits, a three-letter month and a two- or four-digit year from *pos. *pos
// and *out change only on success. Text after the year is left for the caller, which must check
// *pos to know whether the whole string was used.
static bool parse_date(const std::string &s, size_t *pos, double *out) {
    size_t i = *pos;
    size_t j = i;
    while (j < s.size() && std::isdigit((unsigned char)s[j])) ++j;
    if (j == i || j - i > 2) return false;
    long d = std::atol(s.substr(i, j - i).c_str());
    // The month needs three characters here; a shorter rest is refused before it is cut out.
    if (j + 3 > s.size()) return false;
    int m = month_number(s.substr(j, 3));
    if (!m) return false;
    j += 3;
    size_t k = j;
    while (k < s.size() && std::isdigit((unsigned char)s[k])) ++k;
    if (k - j != 2 && k - j != 4) return false;
    long y = std::atol(s.substr(j, k - j).c_str());
    // Two-digit years cover 1926 to 2025: 25 becomes 2025 and 26 becomes 1926. A year written with
    // four digits is taken as it stands.
    if (k - j == 2) y += y < 26 ? 2000 : 1900;
    // February is allowed 29 days here; the next check but one refuses the 29th outside leap
    // years, so 29feb2000 passes and 29feb1900 does not.
    static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (d < 1 || d > mdays[m - 1]) return false;
    if (m == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return false;
    *out = double(days_from_origin(y, m, d));
    *pos = k;
    return true;
}

// Reads hours, minutes and optional seconds into seconds: 9:05 gives 32700 and 9:05:30.5 gives
// 32730.5. A decimal point is accepted only in the third part. Hours have no upper limit, so 30:00
// gives 108000.
static bool parse_time(const std::string &s, size_t *pos, double *out) {
    double parts[3] = {0, 0, 0};
    size_t i = *pos;
    int n = 0;
    while (n < 3) {
        size_t j = i;
        while (j < s.size() && (std::isdigit((unsigned char)s[j]) || (n == 2 && s[j] == '.'))) ++j;
        if (j == i) return false;
        parts[n++] = std::strtod(s.substr(i, j - i).c_str(), nullptr);
        i = j;
        if (i < s.size() && s[i] == ':') ++i;
        else break;
    }
    // A lone number is not a time: at least hours and minutes are required.
    if (n < 2 || parts[1] >= 60 || parts[2] >= 60) return false;
    *out = parts[0] * 3600 + parts[1] * 60 + parts[2];
    *pos = i;
    return true;
}

namespace {
// State of one pass over the text. Each token method follows the same order: start() records the
// position, advance() moves past the characters, finish() measures and stores the token. src is a
// reference, so the text must outlive the scan.
struct Scan {
    LangSession *s;
    const KeywordIndex *ix;
    const std::string &src;
    size_t i = 0;
    int32_t line, col = 1;
    int32_t *errors;
    std::vector<Token> out;

    // Yields NUL past the end, so lookahead of one or more characters needs no bounds check of its
    // own.
    char at(size_t k) const { return k < src.size() ? src[k] : '\0'; }
    // All movement through the text goes through here, because line and col are kept right only by
    // seeing every newline that is passed, including those inside comments and strings.
    void advance(size_t n) {
        while (n-- && i < src.size()) {
            if (src[i] == '\n') { ++line; col = 1; }
            else ++col;
            ++i;
        }
    }
    // The position is passed in because some errors belong to where a construct began, not to
    // where the scan stands now.
    void error(int32_t l, int32_t c, const char *what) {
        ++*errors;
        host_lang_message(s, l, c, kMsgToken, "%s", what);
    }
    Token start(uint16_t type) {
        Token t{};
        t.type = type;
        t.line = line;
        t.column = col;
        t.offset = int32_t(i);
        return t;
    }
    // Call after advance(), since the length is the distance from the token's offset to i. The
    // token is moved into out, so the caller must not use it afterwards.
    void finish(Token &t) {
        t.length = int32_t(i) - t.offset;
        count_parentheses(t);
        out.push_back(std::move(t));
        // Polls for an interrupt once every 4096 tokens, which keeps long texts stoppable at
        // little cost.
        if ((out.size() & 4095) == 0) host_lang_stop_if_interrupted();
    }
    // Parentheses add no level to an expression's tree, yet the parser holds every open one:
    // more open at once than an expression may have levels is refused like such an expression.
    int32_t open_parens = 0;
    // Set after the first refusal, so one statement reports the depth error once however many more
    // parentheses it opens.
    bool parens_refused = false;
    void count_parentheses(const Token &t) {
        // The end of a statement clears the count, so unclosed parentheses in one statement do not
        // burden the next.
        if (t.type == kTokEnd) {
            open_parens = 0;
            parens_refused = false;
            return;
        }
        if (t.length != 1) return;
        // A surplus ')' is ignored here; letting the count go negative would allow extra depth
        // later in the statement.
        if (src[size_t(t.offset)] == ')' && open_parens > 0) --open_parens;
        if (src[size_t(t.offset)] != '(' || ++open_parens <= kIrMaxExprHeight || parens_refused) return;
        parens_refused = true;
        ++*errors;
        host_lang_message(s, t.line, t.column, kMsgTooDeep,
                          "The expression is nested too deeply: it has more than %d levels of "
                          "parentheses, calls or operators (a chain written flat, as a + b + c, counts as one).", int(kIrMaxExprHeight));
    }
    bool cut_short = false;
    // Comments store no token, so a * that follows one at the start of a statement still opens a
    // comment statement. Elsewhere * reaches op().
    bool at_statement_start() const { return out.empty() || out.back().type == kTokEnd; }

    void run() {
        while (i < src.size()) {
            char c = src[i];
            if (c == '\n' || c == ' ' || c == '\t' || c == '\r' || c == '\f') { advance(1); continue; }
            if (c == '/' && at(i + 1) == '*') {
                int32_t l = line, cc = col;
                size_t e = src.find("*/", i + 2);
                if (e == std::string::npos) {
                    error(l, cc, "The comment that starts here is not closed with */.");
                    cut_short = true;
                    advance(src.size() - i);
                    break;
                }
                advance(e + 2 - i);
                continue;
            }
            if (c == '*' && at_statement_start()) {  // comment statement: * text ;
                size_t e = src.find(';', i);
                advance((e == std::string::npos ? src.size() : e + 1) - i);
                continue;
            }
            if (std::isalpha((unsigned char)c) || c == '_') { word(); continue; }
            // Tested before missing(), so .5 is a number while . and .a are missing values.
            if (std::isdigit((unsigned char)c) || (c == '.' && std::isdigit((unsigned char)at(i + 1)))) { number(); continue; }
            if (c == '.') { missing(); continue; }
            if (c == '\'' || c == '"') { quoted(); continue; }
            if (c == ';') {
                Token t = start(kTokEnd);
                advance(1);
                finish(t);
                continue;
            }
            op();
        }
        // The end token skips finish(): it has no characters to measure and takes no part in the
        // parenthesis count.
        Token e = start(ix->g->n_terminals);
        e.length = 0;
        if (cut_short) e.flags |= kTokCutShort;
        out.push_back(e);
    }

    void word() {
        Token t = start(kTokName);
        size_t j = i;
        while (j < src.size() && (std::isalnum((unsigned char)src[j]) || src[j] == '_')) ++j;
        // A two-level name (library.member) has no blanks around its period.
        if (at(j) == '.' && (std::isalpha((unsigned char)at(j + 1)) || at(j + 1) == '_')) {
            size_t k = j + 1;
            while (k < src.size() && (std::isalnum((unsigned char)src[k]) || src[k] == '_')) ++k;
            // A two-level name returns before the keyword lookup, so neither half is taken for a
            // keyword.
            t.type = kTokCompound;
            t.text = src.substr(i, k - i);
            advance(k - i);
            finish(t);
            return;
        }
        t.text = src.substr(i, j - i);
        if (t.text.size() > 32) error(line, col, "The name is longer than 32 characters.");
        advance(j - i);
        // The lookup uses an upper-case copy; t.text keeps the spelling as written.
        if (uint16_t k = host_scan_keyword(ix, host_sym_upper(t.text.data(), t.text.size()))) {
            t.type = k;
            t.flags |= kTokWordLike;
        }
        finish(t);
    }

    void number() {
        Token t = start(kTokInt);
        size_t j = i;
        while (std::isdigit((unsigned char)at(j))) ++j;
        if (at(j) == '.') {
            t.type = kTokNumber;
            ++j;
            while (std::isdigit((unsigned char)at(j))) ++j;
        }
        // The exponent is taken only if a digit follows, directly or after a sign: 1.5e+3 reads as
        // 1500. In 1e the letter is left over and the check for a trailing name reports it.
        if ((at(j) == 'e' || at(j) == 'E') &&
            (std::isdigit((unsigned char)at(j + 1)) ||
             ((at(j + 1) == '+' || at(j + 1) == '-') && std::isdigit((unsigned char)at(j + 2))))) {
            t.type = kTokNumber;
            j += 2;
            while (std::isdigit((unsigned char)at(j))) ++j;
        }
        t.text = src.substr(i, j - i);
        t.value = std::strtod(t.text.c_str(), nullptr);
        if (!std::isfinite(t.value)) {
            error(line, col, "The number is too large.");
            // Later users of the value get a finite number even after the error.
            t.value = 0;
        }
        if (std::isalpha((unsigned char)at(j)) || at(j) == '_') {
            // Advancing first puts the error at the first letter. The letters are then swallowed
            // into the same token, so 12ab yields one token with value 12 rather than a number and
            // a name.
            advance(j - i);
            error(line, col, "A name cannot begin with a digit.");
            while (std::isalnum((unsigned char)at(i)) || at(i) == '_') advance(1);
            finish(t);
            return;
        }
        advance(j - i);
        finish(t);
    }

    void missing() {
        Token t = start(kTokMissing);
        t.missing_code = '.';
        char n = at(i + 1);
        // The letter counts only when it stands alone: .a is the code 'A', but .ab is a plain
        // missing value followed by the name ab.
        if ((std::isalpha((unsigned char)n) || n == '_') && !std::isalnum((unsigned char)at(i + 2)) && at(i + 2) != '_') {
            t.missing_code = char(std::toupper((unsigned char)n));
            advance(2);
        } else {
            advance(1);
        }
        t.text = src.substr(size_t(t.offset), i - size_t(t.offset));
        finish(t);
    }

    void quoted() {
        Token t = start(kTokString);
        char q = src[i];
        size_t j = i + 1;
        std::string text;
        for (;;) {
            if (j >= src.size()) {
                error(t.line, t.column, "The quoted string that starts here is not closed.");
                cut_short = true;
                advance(src.size() - i);
                // No token is stored for the unclosed string; i is now at the end, so run() stops
                // and marks the end token instead.
                return;
            }
            if (src[j] == q) {
                // A doubled quote stands for one, so 'it''s' holds it's. The other kind of quote
                // needs no doubling.
                if (at(j + 1) == q) { text.push_back(q); j += 2; continue; }
                ++j;
                break;
            }
            text.push_back(src[j++]);
        }
        // Names and texts are handed on as C strings, where a NUL would end them early:
        // data='a.csv<NUL>x' would read a.csv, a file other than the one named.
        if (text.find('\0') != std::string::npos)
            error(t.line, t.column, "The quoted string holds the byte 0x00 (NUL), which no name or text may hold.");
        // Suffix letters right after the quote: d, t, dt, n.
        auto suffix = [&](const char *sfx) {
            size_t n = std::strlen(sfx);
            for (size_t k = 0; k < n; ++k)
                if (std::toupper((unsigned char)at(j + k)) != sfx[k]) return false;
            // A suffix must end the word: in 'x'data the d is not a date suffix, and data is
            // scanned next as a word of its own.
            char after = at(j + n);
            return !(std::isalnum((unsigned char)after) || after == '_');
        };
        t.text = text;
        size_t p = 0;
        if (suffix("DT")) {
            double d, tm;
            // The steps share p, so their order matters: the date leaves it on the colon, ++p
            // steps over that, and the time must then reach the end. 02jan1960:01:00:00 gives 1 *
            // 86400 + 3600 = 90000.
            if (parse_date(text, &p, &d) && p < text.size() && text[p] == ':' && (++p, parse_time(text, &p, &tm)) &&
                p == text.size()) {
                t.type = kTokDateTime;
                t.value = d * 86400 + tm;
            } else {
                error(t.line, t.column, "The datetime constant is not valid (ddmmmyyyy:hh:mm:ss).");
            }
            // The suffix is consumed even when the constant is invalid; the token then stays a
            // plain string and its letters are not scanned again as a name.
            j += 2;
        } else if (suffix("D")) {
            if (parse_date(text, &p, &t.value) && p == text.size()) t.type = kTokDate;
            else error(t.line, t.column, "The date constant is not valid (ddmmmyyyy).");
            j += 1;
        } else if (suffix("T")) {
            if (parse_time(text, &p, &t.value) && p == text.size()) t.type = kTokTime;
            else error(t.line, t.column, "The time constant is not valid (hh:mm:ss).");
            j += 1;
        } else if (suffix("N")) {
            t.type = kTokNameLiteral;
            j += 1;
        }
        advance(j - i);
        finish(t);
    }

    void op() {
        // Longest operator spelling the keyword list knows.
        for (size_t n = 2; n >= 1; --n) {
            if (i + n > src.size()) continue;
            std::string w = src.substr(i, n);
            // Uses find_exact, not host_scan_keyword, so an operator character never matches a
            // hidden spelling with $ added.
            uint16_t k = find_exact(ix, w);
            if (!k) continue;
            Token t = start(k);
            t.text = w;
            advance(n);
            finish(t);
            return;
        }
        // A control or non-ASCII byte is shown by its code: printed as it is, a NUL would
        // end the message and others would not be seen.
        char msg[160];
        // Taken as unsigned so that bytes from 0x80 up compare and print as two hex digits instead
        // of as negative numbers.
        const unsigned char b = static_cast<unsigned char>(src[i]);
        if (b < 0x20 || b >= 0x7f)
            std::snprintf(msg, sizeof msg, "The byte 0x%02X is not valid here and is ignored.", b);
        else if (b == '#')   // a comment in other languages
            std::snprintf(msg, sizeof msg, "The character '#' is not valid here and is ignored: comments are written "
                                           "/* ... */ or as a statement * ... ;");
        else
            std::snprintf(msg, sizeof msg, "The character '%c' is not valid here and is ignored.", src[i]);
        error(line, col, msg);
        // The byte must be passed over, or run() would meet it again without end.
        advance(1);
    }
};
}  // namespace

std::vector<Token> host_scan(LangSession *s, const std::string &text, int32_t first_line, const KeywordIndex *ix,
                             int32_t *errors) {
    // The values follow the order in which Scan declares its fields; the fields after out keep
    // their default values.
    Scan sc{s, ix, text, 0, first_line, 1, errors, {}};
    sc.run();
    // A statement keyword directly followed by "=" is the target of an assignment.
    for (size_t k = 0; k + 1 < sc.out.size(); ++k) {
        Token &t = sc.out[k];
        // Only the first token of a statement qualifies, so an = after a keyword further on leaves
        // that keyword as it is.
        bool first = k == 0 || sc.out[k - 1].type == kTokEnd;
        if (first && (t.flags & kTokWordLike) && sc.out[k + 1].text == "=") t.type = kTokName;
    }
    // out is a member of sc, not a local variable, so without the move the whole vector would be
    // copied.
    return std::move(sc.out);
}
