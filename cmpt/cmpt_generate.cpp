// The generator's frame apart from the host: the three model options, the keyword check
// with its messages, line emission with keyword texts, and the dispatch to a family.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cmpt/cmpt_internal.h"
#include "module/module.h"
#include "proc/parse/grammar/vt_grammar.h"

namespace {

// Indexed by keyword code, so the order must match the kCmpt constants: an entry out of place
// would send messages and ${NAME} placeholders to another keyword. The first four entries are
// empty because keyword codes start at kCmptPconc.
const char *const kKeywordNames[kCmptKeywordEnd] = {
    "", "", "", "", "PCONC", "SCALE0", "DOSE0", "DOSE1", "DOSE2", "DOSE3", "TIME", "VOL", "CL", "KE", "KA", "VOL2",
    "CL2", "K12", "K21", "VOL3", "CL3", "K13", "K31", "SCALE1", "DURN", "RATE", "SCALE2", "K20", "PCONC2", "SCALE3",
    "K30", "PCONC3", "PCONC0"};

// One of the three model options: its value truncated toward zero, kCmptNotGiven when the
// slot is empty (or holds that very value), 0 for a value no integer holds.
int option_value(const CmptStatement *st, int slot) {
    if (slot >= st->n_options || !st->options[slot].present || st->options[slot].kind != kSlotNumber)
        return kCmptNotGiven;
    double v = st->options[slot].number;
    // A value that is not a whole number is out of range (0) rather than cut to one.
    if (!(std::fabs(v) < 1e6) || v != std::floor(v)) return 0;
    // Here v is whole and below 1e6 in size, so the conversion is exact; the negated comparison
    // has already turned NaN away. 2.0 gives 2, while 2.5 and 1e7 gave 0, which cmpt_generate
    // reports as out of range and not as missing.
    return static_cast<int>(v);
}

// Returns the first item with this code, as a pointer into the statement's own list, or null when
// the list or the keyword is absent.
const SlotItem *find_keyword(const CmptStatement *st, int code) {
    if (kVtCmptSlotRoles >= st->n_options) return nullptr;
    const OptionSlot &s = st->options[kVtCmptSlotRoles];
    if (!s.present || s.kind != kSlotItems) return nullptr;
    const auto *items = static_cast<const SlotItem *>(s.items);
    for (int32_t k = 0; k < s.count; ++k)
        if (items[k].aux == code) return &items[k];
    return nullptr;
}

// A name or an unsigned number stands alone in any expression; anything else is
// parenthesised, so that "exp(-$K*$T)" keeps its meaning whatever KE= holds.
bool stands_alone(const char *t, int n) {
    if (n == 0) return false;
    for (int i = 0; i < n; ++i) {
        char c = t[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
            return false;
    }
    return true;
}

// Once stop is set, cmpt_line and cmpt_keyword_check return at once, so no line follows the failed
// one. Lines already appended stay in the stream.
void stop_on_text_failure(CmptGen *g) {
    cmpt_message(g, kVtMsgCmptTextFailed, 0, kStatusStatements);
    g->stop = true;
}

// Letters for the $ placeholders of cmpt_line. E and { are handled there before this lookup, so
// neither can serve as a letter here; keywords without a letter are written as ${NAME}.
int substitute_code(char c) {
    switch (c) {
        case 'P': return kCmptPconc;
        case 'Q': return kCmptPconc0;
        case 'T': return kCmptTime;
        case 'K': return kCmptKe;
        case 'A': return kCmptKa;
        case 'C': return kCmptCl;
        case 'V': return kCmptVol;
        case 'D': return kCmptDose1;
        case 'O': return kCmptDose0;
        case 'S': return kCmptScale1;
        case 'Z': return kCmptScale0;
        case 'R': return kCmptRate;
        case 'U': return kCmptDurn;
        default: return 0;
    }
}

// The length is compared first, so "VOL" does not match "VOL2" and memcmp stays within both names.
// Starting at kCmptPconc keeps the empty entries from matching, which leaves 0 free to mean not
// found.
int keyword_code(const char *name, int len) {
    for (int code = kCmptPconc; code < kCmptKeywordEnd; ++code)
        if (static_cast<int>(std::strlen(kKeywordNames[code])) == len && std::memcmp(kKeywordNames[code], name, static_cast<size_t>(len)) == 0)
            return code;
    return 0;
}

}  // namespace

// An unknown code gives an empty string, not null, because cmpt_message takes its length; code 0
// is used there for messages about no keyword.
const char *cmpt_keyword_name(int code) { return code >= 0 && code < kCmptKeywordEnd ? kKeywordNames[code] : ""; }

const char *cmpt_route_name(int admtype) {
    switch (admtype) {
        case kCmptIvb: return "IVB";
        case kCmptInf: return "INF";
        case kCmptOral: return "ORAL";
        default: return "";
    }
}

void cmpt_message(CmptGen *g, int number, int code, int status) {
    const char *kw = cmpt_keyword_name(code);
    const char *route = cmpt_route_name(g->admtype);
    CmptMessageArgs a{kw, static_cast<int32_t>(std::strlen(kw)), g->ncomps, route,
                      static_cast<int32_t>(std::strlen(route)), g->parmtype, 0, nullptr, 0, nullptr};
    g->sink->message(g->sink->user, number, &a);
    // The status only rises, so a note with status 0 leaves an earlier warning or error in place.
    if (status > g->status) g->status = status;
}

// Checks one keyword against its mode and stores the text that cmpt_line substitutes, so it has to
// run before a template uses the keyword. True does not mean the keyword was given: an absent one
// passes in every mode but kCmptRequired, with given false and empty text. False means generation
// has stopped. Modes that only warn or note still go on to fetch the text.
bool cmpt_keyword_check(CmptGen *g, int code, int mode) {
    if (g->stop) return false;
    VT_ASSERT(code >= kCmptPconc && code < kCmptKeywordEnd);
    const SlotItem *item = find_keyword(g->st, code);
    g->given[code] = item != nullptr;
    g->len[code] = 0;
    g->text[code][0] = 0;
    if (!item) {
        if (mode == kCmptRequired) {
            cmpt_message(g, kVtMsgCmptKeywordRequired, code, kStatusStatements);
            g->stop = true;
            return false;
        }
        return true;
    }
    switch (mode) {
        case kCmptUnused: cmpt_message(g, kVtMsgCmptKeywordUnused, code, kStatusWarning); break;
        case kCmptNotAllowed:
            cmpt_message(g, kVtMsgCmptKeywordForbidden, code, kStatusStatements);
            g->stop = true;
            return false;
        case kCmptNotWithDosing:
            cmpt_message(g, kVtMsgCmptKeywordDosingForbidden, code, kStatusStatements);
            g->stop = true;
            return false;
        case kCmptDosingSetting: cmpt_message(g, kVtMsgCmptKeywordDosingSetting, code, 0); break;
        case kCmptDosingIgnored: cmpt_message(g, kVtMsgCmptKeywordDosingIgnored, code, kStatusWarning); break;
        case kCmptDosingData: cmpt_message(g, kVtMsgCmptKeywordDosingData, code, 0); break;
        default: break;
    }
    char raw[kCmptTextSize];
    int n = g->sink->text(g->sink->user, item, raw, kCmptTextSize);
    if (n < 0 || n >= kCmptTextSize) {
        stop_on_text_failure(g);
        return false;
    }
    if (stands_alone(raw, n)) {
        std::memcpy(g->text[code], raw, static_cast<size_t>(n) + 1);
        g->len[code] = n;
    } else {
        // The two parentheses and the terminator must fit as well, so n may be at most
        // kCmptTextSize - 3.
        if (n + 2 >= kCmptTextSize) {
            stop_on_text_failure(g);
            return false;
        }
        g->text[code][0] = '(';
        std::memcpy(g->text[code] + 1, raw, static_cast<size_t>(n));
        g->text[code][n + 1] = ')';
        g->text[code][n + 2] = 0;
        g->len[code] = n + 2;
    }
    return true;
}

// Expands a template and appends it as one line. Each # takes the next entry of numbers, which
// must hold one for every #; without numbers a # stays as it is. With VOL=v and numbers {2}, "x# =
// $V;" becomes "x2 = v;".
void cmpt_line(CmptGen *g, const char *tmpl, const int *numbers) {
    if (g->stop) return;
    char line[kCmptLineSize];
    int n = 0, k = 0;
    for (const char *p = tmpl; *p; ++p) {
        const char *piece = p;
        int len = 1;
        char num[16];
        if (p[0] == '$' && p[1]) {
            ++p;
            if (*p == 'E') {
                piece = g->st->event_text ? g->st->event_text : "";
                len = g->st->event_text ? g->st->event_len : 0;
            } else if (*p == '{') {
                // ${NAME}: the text of the keyword of that name.
                const char *end = std::strchr(p, '}');
                VT_ASSERT(end != nullptr);
                const int code = keyword_code(p + 1, static_cast<int>(end - p - 1));
                VT_ASSERT(code != 0);
                piece = g->text[code];
                len = g->len[code];
                // Leaves p on the closing brace, which the loop's own increment then steps over.
                p = end;
            } else {
                int code = substitute_code(*p);
                VT_ASSERT(code != 0);
                piece = g->text[code];
                len = g->len[code];
            }
        } else if (p[0] == '#' && numbers) {
            len = std::snprintf(num, sizeof num, "%d", numbers[k++]);
            piece = num;
        }
        // Keeps one byte for the terminator. A line that does not fit is dropped whole, never sent
        // cut short.
        if (n + len >= kCmptLineSize) {
            stop_on_text_failure(g);
            return;
        }
        std::memcpy(line + n, piece, static_cast<size_t>(len));
        n += len;
    }
    line[n] = 0;
    if (g->sink->line(g->sink->user, line, n) != 0) stop_on_text_failure(g);
}

int cmpt_generate(const CmptStatement *st, const CmptSink *sink) {
    CmptGen gen{};
    CmptGen *g = &gen;
    g->st = st;
    g->sink = sink;
    g->ncomps = option_value(st, kVtCmptSlotNcomps);
    g->admtype = option_value(st, kVtCmptSlotAdmtype);
    g->parmtype = option_value(st, kVtCmptSlotParmtype);
    // All three options are required; PARMTYPE has no family beyond 2.
    int number = 0;
    // The options are tested in turn and only the first bad one is reported. NCOMPS=4 gives the
    // range message, an empty slot the missing one.
    if (g->ncomps < 1 || g->ncomps > 3) number = g->ncomps == kCmptNotGiven ? kVtMsgCmptNcompsMissing : kVtMsgCmptNcompsRange;
    else if (g->admtype < 1 || g->admtype > 3)
        number = g->admtype == kCmptNotGiven ? kVtMsgCmptAdmtypeMissing : kVtMsgCmptAdmtypeRange;
    else if (g->parmtype < 1 || g->parmtype > 2)
        number = g->parmtype == kCmptNotGiven ? kVtMsgCmptParmtypeMissing : kVtMsgCmptParmtypeRange;
    if (number) cmpt_message(g, number, 0, kStatusStatements);
    else {
        // The records are checked before the first line is written, so bad dosing data leaves no
        // generated text behind.
        if (st->dosing && !cmpt_check_records(g)) return g->status;
        if (st->dosing) {
            cmpt_line(g, "_cmpt_file_log = 0;");
            for (int32_t k = 0; k < st->n_file_log; ++k) cmpt_line(g, "_cmpt_file_log = 1;");
        }
        if (g->ncomps == 1) cmpt_one_compartment(g);
        else cmpt_multi_compartment(g);
    }
    return g->status;
}

// Counts names longer than the stem whose remainder is all digits: _CMPT_DTIME1, _CMPT_DTIME2 and
// _CMPT_DTIMEX give 2. With no match the result is 1, so a bound taken from it is never zero.
int32_t cmpt_numbered_count(const char *const *names, const int32_t *lens, int32_t n, const char *stem) {
    const int32_t sl = static_cast<int32_t>(std::strlen(stem));
    int32_t count = 0;
    for (int32_t k = 0; k < n; ++k) {
        if (lens[k] <= sl || std::memcmp(names[k], stem, static_cast<size_t>(sl)) != 0) continue;
        bool digits = true;
        for (int32_t i = sl; i < lens[k]; ++i) digits = digits && names[k][i] >= '0' && names[k][i] <= '9';
        count += digits;
    }
    return count > 0 ? count : 1;
}
