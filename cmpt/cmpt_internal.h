// The generator's state for one CMPTMODEL statement and the helpers its files share:
// keyword codes and modes, the keyword check, and line emission with keyword texts.
#pragma once

#include <string>

#include "cmpt/cmpt.h"

// Keyword codes: the statement's keyword = variable options, by the slot numbers the
// model tables use. The grammar's role numbers are the same codes.
enum CmptKeyword {
    kCmptPconc = 4, kCmptScale0, kCmptDose0, kCmptDose1, kCmptDose2, kCmptDose3, kCmptTime, kCmptVol, kCmptCl,
    kCmptKe, kCmptKa, kCmptVol2, kCmptCl2, kCmptK12, kCmptK21, kCmptVol3, kCmptCl3, kCmptK13, kCmptK31,
    kCmptScale1, kCmptDurn, kCmptRate, kCmptScale2, kCmptK20, kCmptPconc2, kCmptScale3, kCmptK30, kCmptPconc3,
    kCmptPconc0,
    kCmptKeywordEnd
};

// What a model makes of a keyword (the mode of its check).
enum CmptMode {
    kCmptNotWithDosing = -2,   // not allowed with dosing records: statement error
    kCmptNotAllowed = -1,      // not allowed with this model: statement error
    kCmptUnused = 0,           // does not apply: warning, value ignored
    kCmptRequired = 1,         // missing: statement error
    kCmptOptional = 2,         // never a message
    kCmptDosingSetting = 3,    // infusion setting that the dosing records use: note
    kCmptDosingIgnored = 4,    // ignored with dosing records: warning
    kCmptDosingData = 5,       // given by the dosing records instead: note
};

enum CmptRoute { kCmptIvb = 1, kCmptInf = 2, kCmptOral = 3 };

inline constexpr int kCmptNotGiven = -100;
inline constexpr int kCmptTextSize = 256;   // bytes of one keyword's text
inline constexpr int kCmptLineSize = 512;   // bytes of one generated line

struct CmptGen {
    // Per call: the statement and where its text goes.
    const CmptStatement *st;
    const CmptSink *sink;
    int ncomps, admtype, parmtype;
    // Per call, growing: the worst status so far, and whether generation has stopped.
    int status;
    bool stop;
    // Per keyword, filled by its check: given, and its source text.
    bool given[kCmptKeywordEnd];
    int len[kCmptKeywordEnd];
    char text[kCmptKeywordEnd][kCmptTextSize];
};

// Name of a keyword code ("" outside 4..32) and of a route ("" outside 1..3).
const char *cmpt_keyword_name(int code);
const char *cmpt_route_name(int admtype);

// Consults a keyword with the model's mode: issues the mode's message and fills the
// keyword's text when it was given. False once the generation has stopped (this check's
// statement error, or an earlier one).
bool cmpt_keyword_check(CmptGen *g, int code, int mode);

// Issues message 503/number with the statement's model and, when code is a keyword, its
// name; raises the status to `status`.
void cmpt_message(CmptGen *g, int number, int code, int status);

// Appends one line. In `tmpl`, $ and a letter stand for a keyword's text (P PCONC,
// Q PCONC0, T TIME, K KE, A KA, C CL, V VOL, D DOSE1, O DOSE0, S SCALE1, Z SCALE0, R RATE,
// U DURN), ${NAME} for the keyword of that name ("${K12}"), or E the event variable; # stands
// for the next of `numbers`. Nothing happens once the generation has stopped.
void cmpt_line(CmptGen *g, const char *tmpl, const int *numbers = nullptr);

// The one-compartment families, the two- and three-compartment families, and the
// dosing-record macro with its call (the model's rate constants written before it).
void cmpt_one_compartment(CmptGen *g);
void cmpt_multi_compartment(CmptGen *g);
void cmpt_dosing_macro(CmptGen *g, int route);
// The dosing records before the macro reads them: every event code one the route's macro
// lists, and the latest-dose variables each code's group reads present in the data set. A
// statement error (its message names the observation and the value, or the variable) and
// false at the first record that fails.
bool cmpt_check_records(CmptGen *g);
