// The dosing-record macro of a compartment model and its call: a select over each
// observation's event code that sums, by superposition, the amounts left by the doses the
// observation's dosing history records (bolus, infusion, oral, and steady-state doses).
#include <cctype>
#include <cstring>
#include <iterator>
#include <string>

#include "cmpt/cmpt_internal.h"
#include "module/module.h"

namespace {

using std::string;

// What a group of event codes computes.
enum GroupKind {
    kNoPrediction,
    kBolus, kBolusSum,                      // latest dose; doses 1..count
    kInfDataRate, kInfSum, kInfDurn, kInfRate, kInfSetting,
    kOralError,
    kOral, kOralSum,
    kSsBolus, kSsBolusSum, kSsBolusThenSum, kSsBolusSumThenSum,
    kSsOral, kSsOralSum, kSsOralThenSum, kSsOralSumThenSum,
    kSsInfDataRate, kSsInfDurn, kSsInfRate, kSsInfSetting,
    kSsInfSelectThenSum,                    // latest steady-state infusion (rate by code), then the infusion sum
    kSsInfSum, kSsInfSumThenSum,            // steady-state infusions by their rate codes
    kSsInfSettingThenSum, kSsInfSettingSum, kSsInfSettingSumThenSum,
};

struct Group {
    const char *when;       // the code list as the when line shows it
    const char *retain;     // retain lines (letters) after the when line
    const char *retain2;    // retain lines before the dose-array sum of a two-part group
    GroupKind kind;
};

const Group kBolusGroups[] = {
    {"'NDCMPT', 'NODOSE', 'MSBnO', 'MSBnR'", "", "", kNoPrediction},
    {"'MSB', 'MSBO', 'SSB' ,'SSBO'", "a", "", kBolus},
    {"'MCB', 'MCBO'", "bc", "", kBolusSum},
    {"'MSR', 'SSR'", "e", "", kInfDataRate},
    {"'MCR', 'MCD', 'MCRP'", "bcd", "", kInfSum},
    {"'MSD','SSD'", "a", "", kInfDurn},
    {"'MSRP','SSRP'", "a", "", kInfRate},
    {"'MSO', 'MCO', 'SSO','SSOS','MSOS','MCOS','MSOSC','MCOSC'", "", "", kOralError},
    {"'SSBS', 'SSBOS', 'MSBS' ,'MSBOS'", "f", "", kSsBolus},
    {"'MSBSC', 'MSBOSC'", "ghi", "", kSsBolusSum},
    {"'MCBS', 'MCBOS'", "bcf", "", kSsBolusThenSum},
    {"'MCBSC', 'MCBOSC'", "ghibc", "", kSsBolusSumThenSum},
    {"'MSRS', 'SSRS'", "j", "", kSsInfDataRate},
    {"'MSDS','SSDS'", "f", "", kSsInfDurn},
    {"'MSRPS','SSRPS'", "f", "", kSsInfRate},
    {"'MCRS', 'MCDS', 'MCRPS'", "j", "bcd", kSsInfSelectThenSum},
    {"'MSRSC', 'MSDSC', 'MSRPSC'", "ghk", "", kSsInfSum},
    {"'MCRSC', 'MCDSC', 'MCRPSC'", "ghk", "bcd", kSsInfSumThenSum},
};

const Group kInfusionGroups[] = {
    {"'NDCMPT', 'NODOSE', 'MSBnO', 'MSBnR'", "", "", kNoPrediction},
    {"'MSB', 'SSB'", "a", "", kBolus},
    {"'MCB'", "bc", "", kBolusSum},
    {"'MSR', 'SSR'", "e", "", kInfDataRate},
    {"'MCR', 'MCD', 'MCRP', 'MCBO'", "bcd", "", kInfSum},
    {"'MSD','SSD'", "a", "", kInfDurn},
    {"'MSRP','SSRP'", "a", "", kInfRate},
    {"'MSBO' ,'SSBO'", "a", "", kInfSetting},
    {"'MSO', 'MCO', 'SSO','SSOS','MSOS','MCOS','MSOSC','MCOSC'", "", "", kOralError},
    {"'SSBS', 'MSBS'", "f", "", kSsBolus},
    {"'MSBSC'", "ghi", "", kSsBolusSum},
    {"'MCBS'", "bcf", "", kSsBolusThenSum},
    {"'MCBSC'", "ghibc", "", kSsBolusSumThenSum},
    {"'MSBOS','SSBOS'", "f", "", kSsInfSetting},
    {"'MSRS', 'SSRS'", "j", "", kSsInfDataRate},
    {"'MSDS','SSDS'", "f", "", kSsInfDurn},
    {"'MSRPS','SSRPS'", "f", "", kSsInfRate},
    {"'MCBOS'", "f", "bcd", kSsInfSettingThenSum},
    {"'MCRS', 'MCDS', 'MCRPS'", "j", "bcd", kSsInfSelectThenSum},
    {"'MSBOSC'", "gh", "", kSsInfSettingSum},
    {"'MSRSC', 'MSDSC', 'MSRPSC'", "ghk", "", kSsInfSum},
    {"'MCBOSC'", "gh", "bcd", kSsInfSettingSumThenSum},
    {"'MCRSC', 'MCDSC', 'MCRPSC'", "ghk", "bcd", kSsInfSumThenSum},
};

const Group kOralGroups[] = {
    {"'NDCMPT', 'NODOSE', 'MSBnO', 'MSBnR'", "", "", kNoPrediction},
    {"'MSB', 'SSB'", "a", "", kBolus},
    {"'MCB'", "bc", "", kBolusSum},
    {"'MSR', 'SSR'", "e", "", kInfDataRate},
    {"'MCR', 'MCD', 'MCRP'", "bcd", "", kInfSum},
    {"'MSD','SSD'", "a", "", kInfDurn},
    {"'MSRP','SSRP'", "a", "", kInfRate},
    {"'MSO', 'MSBO', 'SSO', 'SSBO'", "a", "", kOral},
    {"'MCO', 'MCBO'", "bc", "", kOralSum},
    {"'SSBS', 'MSBS'", "f", "", kSsBolus},
    {"'MSBSC'", "ghi", "", kSsBolusSum},
    {"'MCBS'", "bcf", "", kSsBolusThenSum},
    {"'MCBSC'", "ghibc", "", kSsBolusSumThenSum},
    {"'SSOS', 'SSBOS', 'MSOS', 'MSBOS'", "f", "", kSsOral},
    {"'MSOSC', 'MSBOSC'", "ghi", "", kSsOralSum},
    {"'MCOS', 'MCBOS'", "fbc", "", kSsOralThenSum},
    {"'MCOSC', 'MCBOSC'", "ghibc", "", kSsOralSumThenSum},
    {"'MSRS', 'SSRS'", "j", "", kSsInfDataRate},
    {"'MSDS','SSDS'", "f", "", kSsInfDurn},
    {"'MSRPS','SSRPS'", "f", "", kSsInfRate},
    {"'MCRS', 'MCDS', 'MCRPS'", "j", "bcd", kSsInfSelectThenSum},
    {"'MSRSC', 'MSDSC', 'MSRPSC'", "ghk", "", kSsInfSum},
    {"'MCRSC', 'MCDSC', 'MCRPSC'", "ghk", "bcd", kSsInfSumThenSum},
};

// The groups of a route's macro.
struct Groups {
    const Group *first;
    size_t count;
};
Groups route_groups(int route) {
    if (route == kCmptIvb) return {kBolusGroups, std::size(kBolusGroups)};
    if (route == kCmptInf) return {kInfusionGroups, std::size(kInfusionGroups)};
    return {kOralGroups, std::size(kOralGroups)};
}

// Whether the when line's list of quoted codes holds the code.
bool lists_code(const char *when, const char *code, size_t len) {
    for (const char *p = std::strchr(when, '\''); p; p = std::strchr(p, '\'')) {
        const char *end = std::strchr(p + 1, '\'');
        if (!end) break;
        if (static_cast<size_t>(end - p - 1) == len && std::memcmp(p + 1, code, len) == 0) return true;
        p = end + 1;
    }
    return false;
}

// Bits of kCmptLatestVars that a retain letter's line reads.
uint32_t latest_vars_of(char letter) {
    switch (letter) {
        case 'a': return 0x3;    // dose, time since it
        case 'e': return 0x7;    // and its rate
        case 'f': return 0x38;   // steady-state dose, time since it, interval
        case 'j': return 0x78;   // and its rate
        default: return 0;       // numbered arrays, bounded by the variables that exist
    }
}

const char *retain_line(char letter) {
    switch (letter) {
        case 'a': return "retain &_dose_mvr._ &_dtime_mvr._ .;";
        case 'b': return "retain &_dose_mvr.1 - &_dose_mvr&_maxdata_mvr. .;";
        case 'c': return "retain &_dtime_mvr.1 - &_dtime_mvr&_maxdata_mvr. .;";
        case 'd': return "retain &_rate_mvr.1 - &_rate_mvr&_maxdata_mvr. .;";
        case 'e': return "retain &_rate_mvr._ &_dose_mvr._ &_dtime_mvr._ .;";
        case 'f': return "retain &_ssdose_mvr._ &_ssdtime_mvr._ &_ii_mvr._ .;";
        case 'g': return "retain &_ssdose_mvr.1 - &_ssdose_mvr&_maxsdata_mvr. .;";
        case 'h': return "retain &_ssdtime_mvr.1 - &_ssdtime_mvr&_maxsdata_mvr. .;";
        case 'i': return "retain &_ii_mvr.1 - &_ii_mvr&_maxsdata_mvr. .;";
        case 'j': return "retain &_ssrate_mvr._ &_ssdose_mvr._ &_ssdtime_mvr._ &_ii_mvr._ .;";
        default: return "retain &_ssrate_mvr.1 - &_ssrate_mvr&_maxsdata_mvr. .;";
    }
}

const char *const kPutRate =
    "put('ERROR: The input data set indicates an infusion type of dosing. You must specify the RATE= option in the "
    "CMPTMODEL statement. The procedure will exit.');";
const char *const kPutDurn =
    "put('ERROR: The input data set indicates an infusion type of dosing. You must specify the DURN= option in the "
    "CMPTMODEL statement. The procedure will exit.');";
const char *const kPutBadRate = "put('ERROR: Values for the RATE variable must be positive. The procedure will exit.');";
const char *const kPutOral =
    "put('ERROR: The input data set indicates an oral dosing. You must specify the ADMTYPE= ORAL option in the "
    "CMPTMODEL statement to fit an oral dose model. The procedure will exit.');";


// The macro of one route being written.
struct Macro {
    CmptGen *g;
    int route;
    int n;                  // compartments: the exponents of a dose's response in the central one
    string pre;             // prefix of the generated variables ("_1cmpt_")
    string merr;            // the macro's error flag
    string v(const char *name) const { return pre + name; }
    string v(const char *name, int k) const { return pre + name + std::to_string(k); }
};

void line(Macro &m, const string &s) { cmpt_line(m.g, s.c_str()); }

void error_block(Macro &m, const char *put) {
    line(m, "File log;");
    line(m, put);
    line(m, "if (_cmpt_file_log eq 0) then File print;");
    line(m, "ABORT;");
}

// Dose arrays (the numbered doses) or steady-state arrays (the numbered steady-state doses).
struct Arrays {
    const char *count, *bound, *dose, *time, *rate;
};
const Arrays kDoses = {"&_maxcnt_mvr", "&_maxdata_mvr", "&_dose_mvr&j", "&_dtime_mvr&j", "&_rate_mvr&j"};
const Arrays kSsDoses = {"&_maxscnt_mvr", "&_maxsdata_mvr", "&_ssdose_mvr&j", "&_ssdtime_mvr&j", "&_ssrate_mvr&j"};

// One-compartment amounts in the host's syntax. k is _1cmpt_k10; rk the factor R/k; T the
// infusion's duration, t the time since the dose's start, tau the dosing interval.
const string kK = "_1cmpt_k10";
string bolus_amount(const string &d, const string &t) { return d + "*exp(-" + kK + "*" + t + ")"; }
string ss_bolus_amount(const string &d, const string &t, const string &tau) {
    return d + "*exp(-" + kK + "*" + t + ")/(1-exp(-" + kK + "*" + tau + "))";
}
string inf_during(const string &rk, const string &t) { return rk + "*(1-exp(-" + kK + "*" + t + "))"; }
string inf_after(const string &rk, const string &T, const string &t) {
    return rk + "*(1-exp(-" + kK + "*" + T + "))*exp(-" + kK + "*(" + t + "-" + T + "))";
}
string ss_inf_during(const string &rk, const string &T, const string &t, const string &tau) {
    return rk + "*((1-exp(-" + kK + "*" + t + ")) + (exp(-" + kK + "*" + tau + ")*(((1-exp(-" + kK + "*" + T +
           "))*exp(-" + kK + "*(" + t + "-" + T + ")))/(1-exp(-" + kK + "*" + tau + ")))))";
}
string ss_inf_after(const string &rk, const string &T, const string &t, const string &tau) {
    return rk + "*(((1-exp(-" + kK + "*" + T + "))*exp(-" + kK + "*(" + t + "-" + T + ")))/(1-exp(-" + kK + "*" +
           tau + ")))";
}
string oral_amount(const string &d, const string &t) {
    return "(" + d + "*$A/($A-" + kK + "))*(exp(-" + kK + "*" + t + ")-exp(-$A*" + t + "))";
}
string ss_oral_amount(const string &d, const string &t, const string &tau) {
    return "(" + d + "*$A/($A-" + kK + "))*((exp(-" + kK + "*" + t + ")/(1-exp(-" + kK + "*" + tau +
           ")))-(exp(-$A*" + t + ")/(1-exp(-$A*" + tau + "))))";
}

// ---------------------------------------------------------------------------
// Amounts of the two- and three-compartment models: sums over the exponents lambda_k of the
// central compartment's unit-bolus response C_k*exp(-lambda_k*t) (C_k and lambda_k written
// before the macro; the family keeps the exponents apart).

string lambda(const Macro &m, int k) { return m.n == 2 ? m.v("lmb", k) : m.v("lmbd", k); }

// The steady-state factor of exponent x over the interval tau ("" for a single dose).
string accumulate(const string &x, const string &tau) {
    return tau.empty() ? "" : "/(1-exp(-" + x + "*" + tau + "))";
}

// The part of a latest dose or of dose j: assigned, or added to the prediction.
string lead(bool sum) { return sum ? " $P = $P + " : "$P = "; }

void bolus(Macro &m, const string &d, const string &t, const string &tau, bool sum) {
    if (m.n == 1) {
        line(m, lead(sum) + (tau.empty() ? bolus_amount(d, t) : ss_bolus_amount(d, t, tau)) + ";");
        return;
    }
    string s;
    for (int k = 1; k <= m.n; ++k)
        s += (k > 1 ? " + " : "") + m.v("C", k) + "*exp(-" + lambda(m, k) + "*" + t + ")" + accumulate(lambda(m, k), tau);
    line(m, lead(sum) + d + "*(" + s + ");");
}

// An oral dose: absorption at ka into the central compartment convolves each exponential
// of its response, giving (exp(-lambda*t)-exp(-ka*t))/(ka-lambda). Where ka meets lambda
// that quotient is taken at its limit (its value at the midpoint of the two), never 0/0.
void oral(Macro &m, const string &d, const string &t, const string &tau, bool sum) {
    if (m.n == 1) {
        line(m, lead(sum) + (tau.empty() ? oral_amount(d, t) : ss_oral_amount(d, t, tau)) + ";");
        return;
    }
    const string ka = m.v("ka");
    string s;
    for (int k = 1; k <= m.n; ++k) {
        const string lk = lambda(m, k), ot = m.v("ot", k), mid = "(0.5*(" + ka + "+" + lk + "))";
        line(m, "if abs(" + ka + "-" + lk + ") <= 1e-5*(" + ka + "+" + lk + ") then");
        if (tau.empty()) {
            line(m, ot + " = " + t + "*exp(-" + mid + "*" + t + ");");
            line(m, "else " + ot + " = (exp(-" + lk + "*" + t + ")-exp(-" + ka + "*" + t + "))/(" + ka + "-" + lk + ");");
        } else {
            const string q = "exp(-" + mid + "*" + tau + ")";
            line(m, ot + " = exp(-" + mid + "*" + t + ")*(" + t + "*(1-" + q + ") + " + tau + "*" + q + ")/(1-" + q + ")**2;");
            line(m, "else " + ot + " = (exp(-" + lk + "*" + t + ")" + accumulate(lk, tau) + "-exp(-" + ka + "*" + t + ")" +
                        accumulate(ka, tau) + ")/(" + ka + "-" + lk + ");");
        }
        s += (k > 1 ? " + " : "") + m.v("C", k) + "*" + ot;
    }
    line(m, lead(sum) + d + "*" + ka + "*(" + s + ");");
}

// An infusion at rate R (rk: R over k10 for one compartment) for the duration T, t after
// its start, split at its end (a time equal to the duration is still running); tau the
// interval of a steady state, or "".
struct Infusion {
    string R, rk, T, t, tau, test;
    bool sum;
};

// Two pieces of a one-compartment infusion; sums add to the prediction inside do-groups.
void split(Macro &m, const string &test, const string &during, const string &after, bool sum) {
    if (sum) {
        line(m, "if " + test + " then do;");
        line(m, "$P = $P + " + during + ";");
        line(m, "end;");
        line(m, "else do;");
        line(m, "$P = $P + " + after + ";");
        line(m, "end;");
    } else {
        line(m, "if " + test + " then");
        line(m, "$P = " + during + ";");
        line(m, "else");
        line(m, "$P = " + after + ";");
    }
}

void infusion(Macro &m, const Infusion &f) {
    if (m.n == 1) {
        const bool ss = !f.tau.empty();
        string during = ss ? ss_inf_during(f.rk, f.T, f.t, f.tau) : inf_during(f.rk, f.t);
        string after = ss ? ss_inf_after(f.rk, f.T, f.t, f.tau) : inf_after(f.rk, f.T, f.t);
        if (ss && f.sum) {
            during = "(" + during + ")";
            after = "(" + after + ")";
        }
        split(m, f.test, during, after, f.sum);
        return;
    }
    string terms;
    for (int k = 1; k <= m.n; ++k) terms += (k > 1 ? "+" : "") + m.v("inf_t", k);
    const string assign = (f.sum ? "$P = $P + " : "$P = ") + f.R + "*(" + terms + ");";
    for (int piece = 0; piece < 2; ++piece) {
        line(m, piece == 0 ? "if " + f.test + " then do;" : "else do;");
        for (int k = 1; k <= m.n; ++k) {
            const string l = lambda(m, k), c = m.v("C", k);
            const string rest = "exp(-1*" + l + "*(" + f.t + "-" + f.T + "))";
            const string ended = "(1-exp(-1*" + l + "*" + f.T + "))*" + rest;
            string amount;
            if (f.tau.empty())
                amount = piece == 0 ? "(1-exp(-1*" + l + "*" + f.t + "))" : ended;
            else {
                const string acc = "(1-exp(-1*" + l + "*" + f.tau + "))";
                amount = piece == 0 ? "((1-exp(-1*" + l + "*" + f.t + ")) + ((exp(-1*" + l + "*" + f.tau + ")*" + ended +
                                          ")/" + acc + "))"
                                    : "(" + ended + "/" + acc + ")";
            }
            line(m, m.v("inf_t", k) + " = (" + c + "*" + amount + ")/" + l + ";");
        }
        line(m, assign);
        line(m, "end;");
    }
}

// A negative rate makes the prediction missing; the infusion follows in the else group.
void guarded(Macro &m, const string &cond, const Infusion &f) {
    line(m, "if " + cond + " then do;");
    line(m, "$P = . ;");
    line(m, "end;");
    line(m, "else do;");
    infusion(m, f);
    line(m, "end;");
}

// R over k10, the factor of the one-compartment infusion amounts.
string rk_of(const string &R) { return "(" + R + "/" + kK + ")"; }

// The rate of dose j from its rate code R into X: positive, the recorded rate; -1 RATE=;
// -2 the dose over DURN=; in the infusion macro's bolus-or-oral groups 0 the statement's
// setting. Any other code (0 elsewhere, or missing) is not a rate: the ERROR block.
void rate_select(Macro &m, const string &R, const string &X, const string &D, bool zero_arm) {
    const string rate = m.v("rate"), durn = m.v("durn");
    line(m, "select;");
    if (zero_arm) {
        line(m, "when (" + R + " = 0) do;");
        line(m, "if " + rate + " ne . and " + rate + " eq -101 then do;");
        line(m, X + " = " + D + "/" + durn + ";");
        line(m, "end;");
        line(m, "else do;");
        line(m, X + " = " + rate + ";");
        line(m, "end;");
        line(m, "end;");
    }
    line(m, "when (" + R + " > 0)");
    line(m, X + " = " + R + ";");
    line(m, "when (" + R + " = -1) do;");
    line(m, "if (" + rate + " ne . and " + rate + " eq -101) then do;");
    error_block(m, kPutRate);
    line(m, "end;");
    line(m, "else do;");
    line(m, X + " = " + rate + ";");
    line(m, "end;");
    line(m, "end;");
    line(m, "when (" + R + " = -2) do;");
    line(m, "if (" + durn + " ne . and " + durn + " eq -101) then do;");
    error_block(m, kPutDurn);
    line(m, "end;");
    line(m, "else do;");
    line(m, X + " = " + D + "/" + durn + ";");
    line(m, "end;");
    line(m, "end;");
    line(m, "when (" + R + " < 0 and not " + R + " in (-1,-2) ) do;");
    error_block(m, kPutBadRate);
    line(m, "end;");
    line(m, "otherwise do;");
    error_block(m, kPutBadRate);
    line(m, "end;");
    line(m, "end;");
}

// The statement's setting when the data name none: RATE=, else the dose over DURN=.
void setting_rate(Macro &m, const string &X, const string &D) {
    const string rate = m.v("rate");
    line(m, "if " + rate + " ne . and " + rate + " eq -101 then do;");
    line(m, X + " = " + D + "/" + m.v("durn") + ";");
    line(m, "end;");
    line(m, "else do;");
    line(m, X + " = " + rate + ";");
    line(m, "end;");
}

// A latest-dose group that needs RATE= or DURN=: the ERROR block when it was not given.
void setting_check(Macro &m, const string &var, const char *put) {
    line(m, "if " + var + " ne . and " + var + " eq -101 then do;");
    error_block(m, put);
    line(m, "end;");
}

// Superposition over doses 1..count; a count outside 1..bound names doses the macro cannot
// sum, and the prediction is missing.
template <class Body>
void superpose(Macro &m, const Arrays &a, bool zero, Body body) {
    line(m, string("select(") + a.count + ");");
    line(m, string("%do i = 1 %to ") + a.bound + ";");
    line(m, "when (&i) do;");
    if (zero) line(m, " $P = 0.0;");
    line(m, "%do j = 1 %to &i;");
    body();
    line(m, "%end;");
    line(m, "end;");
    line(m, "%end;");
    line(m, "otherwise do;");
    line(m, "$P = . ;");
    line(m, "end;");
    line(m, "end;");
}

// Dose j of an array as an infusion at the working rate X.
void inf_sum_term(Macro &m, const Arrays &a, const string &X, bool steady) {
    const string T = string("(") + a.dose + "/" + X + ")";
    const string test = string(a.time) + " le " + a.dose + "/" + X;
    const string cond = "(" + X + " ne . and " + X + " < 0)";
    guarded(m, cond, Infusion{X, rk_of(X), T, a.time, steady ? "&_ii_mvr&j" : "", test, true});
}

void inf_sum(Macro &m, bool zero, bool zero_arm) {
    superpose(m, kDoses, zero, [&] {
        rate_select(m, kDoses.rate, m.v("mrate"), kDoses.dose, zero_arm);
        inf_sum_term(m, kDoses, m.v("mrate"), false);
    });
}

void ss_inf_sum(Macro &m) {
    superpose(m, kSsDoses, true, [&] {
        rate_select(m, kSsDoses.rate, m.v("smrate"), kSsDoses.dose, false);
        inf_sum_term(m, kSsDoses, m.v("smrate"), true);
    });
}

// Steady-state doses at the statement's setting: each dose's own rate (RATE=, else the
// dose over DURN=), so that every dose runs for DURN= when the statement gives a duration.
void ss_inf_setting_sum(Macro &m) {
    superpose(m, kSsDoses, true, [&] {
        setting_rate(m, m.v("smrate"), kSsDoses.dose);
        inf_sum_term(m, kSsDoses, m.v("smrate"), true);
    });
}

void bolus_sum(Macro &m, bool zero) {
    superpose(m, kDoses, zero, [&] { bolus(m, kDoses.dose, kDoses.time, "", true); });
}
void ss_bolus_sum(Macro &m) {
    superpose(m, kSsDoses, true, [&] { bolus(m, kSsDoses.dose, kSsDoses.time, "&_ii_mvr&j", true); });
}
void oral_sum(Macro &m, bool zero) {
    superpose(m, kDoses, zero, [&] { oral(m, kDoses.dose, kDoses.time, "", true); });
}
void ss_oral_sum(Macro &m) {
    superpose(m, kSsDoses, true, [&] { oral(m, kSsDoses.dose, kSsDoses.time, "&_ii_mvr&j", true); });
}

// The latest steady-state dose as an infusion at rate R for T.
void ss_inf_latest(Macro &m, const string &R, const string &rk, const string &T, const string &test) {
    infusion(m, Infusion{R, rk, T, "&_ssdtime_mvr._", "&_ii_mvr._", test, false});
}

// A latest steady-state dose whose rate X is set before: missing when X is negative.
void ss_inf_rate_latest(Macro &m, const string &cond, const string &X) {
    line(m, "if " + cond + " then do;");
    line(m, "$P = . ;");
    line(m, "end;");
    line(m, "else do;");
    ss_inf_latest(m, X, rk_of(X), "(&_ssdose_mvr._/" + X + ")", "&_ssdtime_mvr._ le (&_ssdose_mvr._/" + X + ")");
    line(m, "end;");
}

void ss_inf_setting_latest(Macro &m) {
    setting_rate(m, m.v("tsrate"), "&_ssdose_mvr._");
    ss_inf_rate_latest(m, "(" + m.v("tsrate") + " < 0)", m.v("tsrate"));
}

void retains(Macro &m, const char *letters) {
    for (const char *p = letters; *p; ++p) line(m, retain_line(*p));
}

void group(Macro &m, const Group &gr) {
    line(m, string("when (") + gr.when + ") do;");
    retains(m, gr.retain);
    const bool inf_macro = m.route == kCmptInf;
    const string test_sep = m.route == kCmptIvb && m.n == 1 ? "  le " : " le ";
    const string rate = m.v("rate"), durn = m.v("durn");
    switch (gr.kind) {
        case kNoPrediction: line(m, "$P = . ;"); break;
        case kBolus: bolus(m, "&_dose_mvr._", "&_dtime_mvr._", "", false); break;
        case kBolusSum: bolus_sum(m, true); break;
        case kInfDataRate:
            guarded(m, "(&_rate_mvr._ < 0)",
                    Infusion{"&_rate_mvr._", rk_of("&_rate_mvr._"), "(&_dose_mvr._/&_rate_mvr._)", "&_dtime_mvr._", "",
                             "&_dtime_mvr._" + test_sep + "&_dose_mvr._/&_rate_mvr._", false});
            break;
        case kInfSum: inf_sum(m, true, inf_macro); break;
        case kInfDurn:
            setting_check(m, durn, kPutDurn);
            guarded(m, "(" + durn + " < 0)",
                    Infusion{"(&_dose_mvr._/" + durn + ")", "(&_dose_mvr._/(" + durn + "*" + kK + "))", durn,
                             "&_dtime_mvr._", "", "&_dtime_mvr._ le " + durn, false});
            break;
        case kInfRate:
            setting_check(m, rate, kPutRate);
            guarded(m, "(" + rate + " < 0)",
                    Infusion{rate, rk_of(rate), "(&_dose_mvr._/" + rate + ")", "&_dtime_mvr._", "",
                             "&_dtime_mvr._ le (&_dose_mvr._/" + rate + ")", false});
            break;
        case kInfSetting: {
            const string trate = m.v("trate");
            setting_rate(m, trate, "&_dose_mvr._");
            guarded(m, "(" + trate + " < 0)",
                    Infusion{trate, rk_of(trate), "(&_dose_mvr._/" + trate + ")", "&_dtime_mvr._", "",
                             "&_dtime_mvr._ le (&_dose_mvr._/" + trate + ")", false});
            break;
        }
        case kOralError: error_block(m, kPutOral); break;
        case kOral: oral(m, "&_dose_mvr._", "&_dtime_mvr._", "", false); break;
        case kOralSum: oral_sum(m, true); break;
        case kSsBolus: bolus(m, "&_ssdose_mvr._", "&_ssdtime_mvr._", "&_ii_mvr._", false); break;
        case kSsBolusSum: ss_bolus_sum(m); break;
        case kSsBolusThenSum:
            bolus(m, "&_ssdose_mvr._", "&_ssdtime_mvr._", "&_ii_mvr._", false);
            bolus_sum(m, false);
            break;
        case kSsBolusSumThenSum:
            ss_bolus_sum(m);
            bolus_sum(m, false);
            break;
        case kSsOral: oral(m, "&_ssdose_mvr._", "&_ssdtime_mvr._", "&_ii_mvr._", false); break;
        case kSsOralSum: ss_oral_sum(m); break;
        case kSsOralThenSum:
            oral(m, "&_ssdose_mvr._", "&_ssdtime_mvr._", "&_ii_mvr._", false);
            oral_sum(m, false);
            break;
        case kSsOralSumThenSum:
            ss_oral_sum(m);
            oral_sum(m, false);
            break;
        case kSsInfDataRate:
            line(m, "if (&_ssrate_mvr._ < 0) then do;");
            line(m, "$P = . ;");
            line(m, "end;");
            line(m, "else do;");
            ss_inf_latest(m, "&_ssrate_mvr._", rk_of("&_ssrate_mvr._"), "(&_ssdose_mvr._/&_ssrate_mvr._)",
                          "&_ssdtime_mvr._" + test_sep + "&_ssdose_mvr._/&_ssrate_mvr._");
            line(m, "end;");
            break;
        case kSsInfDurn:
            setting_check(m, durn, kPutDurn);
            line(m, "if (" + durn + " < 0) then do;");
            line(m, "$P = . ;");
            line(m, "end;");
            line(m, "else do;");
            ss_inf_latest(m, "(&_ssdose_mvr._/" + durn + ")", "(&_ssdose_mvr._/(" + durn + "*" + kK + "))", durn,
                          "&_ssdtime_mvr._ le " + durn);
            line(m, "end;");
            break;
        case kSsInfRate:
            setting_check(m, rate, kPutRate);
            ss_inf_rate_latest(m, "(" + rate + " < 0)", rate);
            break;
        case kSsInfSetting: ss_inf_setting_latest(m); break;
        case kSsInfSelectThenSum: {
            const string ssrate = m.v("ssrate");
            rate_select(m, "&_ssrate_mvr._", ssrate, "&_ssdose_mvr._", false);
            ss_inf_rate_latest(m, "(" + ssrate + " ne . and " + ssrate + " < 0)", ssrate);
            retains(m, gr.retain2);
            inf_sum(m, false, false);
            break;
        }
        case kSsInfSum: ss_inf_sum(m); break;
        case kSsInfSumThenSum:
            ss_inf_sum(m);
            retains(m, gr.retain2);
            inf_sum(m, false, false);
            break;
        case kSsInfSettingThenSum:
            ss_inf_setting_latest(m);
            retains(m, gr.retain2);
            inf_sum(m, false, true);
            break;
        case kSsInfSettingSum: ss_inf_setting_sum(m); break;
        case kSsInfSettingSumThenSum:
            ss_inf_setting_sum(m);
            retains(m, gr.retain2);
            inf_sum(m, false, true);
            break;
    }
    line(m, "end;");
}

}  // namespace

void cmpt_dosing_macro(CmptGen *g, int route) {
    const char *word = route == kCmptIvb ? "IVB" : route == kCmptInf ? "INF" : "ORAL";
    const char *flag = route == kCmptIvb ? "ivb" : route == kCmptInf ? "inf" : "oral";
    VT_ASSERT(g->ncomps >= 1 && g->ncomps <= 3);
    const string pre = "_" + std::to_string(g->ncomps) + "cmpt_";
    Macro m{g, route, g->ncomps, pre, pre + flag + "_merr"};
    const string name = "_CMPT_" + std::to_string(g->ncomps) + "Comp_" + word + "_MD";
    line(m, "%macro " + name +
                "(_dose_mvr=, _maxcnt_mvr=, _maxdata_mvr=, _dtime_mvr=, _rate_mvr=, _ssdose_mvr=, _maxscnt_mvr=, "
                "_maxsdata_mvr=, _ssdtime_mvr=, _ssrate_mvr=, _ii_mvr= );");
    line(m, "$P = . ;");
    line(m, "retain &_maxcnt_mvr .;");
    line(m, "retain &_dtime_mvr._ .;");
    line(m, "retain &_dtime_mvr.1 - &_dtime_mvr&_maxdata_mvr. .;");
    line(m, "retain &_maxscnt_mvr .;");
    line(m, "retain &_ssdtime_mvr._ .;");
    line(m, "retain &_ssdtime_mvr.1 - &_ssdtime_mvr&_maxsdata_mvr. .;");
    line(m, "retain &_ii_mvr._ .;");
    // Negative times since a dose, steady-state doses included, make the prediction missing.
    line(m, m.merr + " = 0;");
    line(m, "if &_dtime_mvr._ ne . and &_dtime_mvr._ < 0 then " + m.merr + " = 1;");
    line(m, "%do i = 1 %to &_maxdata_mvr;");
    line(m, "if &_dtime_mvr&i ne . and &_dtime_mvr&i < 0 then " + m.merr + " = 1;");
    line(m, "%end;");
    line(m, "if &_ssdtime_mvr._ ne . and &_ssdtime_mvr._ < 0 then " + m.merr + " = 1;");
    line(m, "%do i = 1 %to &_maxsdata_mvr;");
    line(m, "if &_ssdtime_mvr&i ne . and &_ssdtime_mvr&i < 0 then " + m.merr + " = 1;");
    line(m, "%end;");
    line(m, "select ($E);");
    const Groups groups = route_groups(route);
    for (size_t k = 0; k < groups.count; ++k) group(m, groups.first[k]);
    // An event code that no group lists has no prediction.
    line(m, "otherwise do;");
    line(m, "$P = . ;");
    line(m, "end;");
    line(m, "end;");
    line(m, "if " + m.merr + " ne 0 then do;");
    line(m, "$P = . ;");
    line(m, "end;");
    line(m, "%mend;");

    line(m, "if " + pre + flag + "_err eq 0 then do;");
    const int counts[2] = {g->st->n_dtime, g->st->n_ssdtime};
    cmpt_line(g, ("%" + name +
                  "(_dose_mvr=_CMPT_DOSE, _maxcnt_mvr=_CMPT_DOSE_CNT_, _maxdata_mvr= #, _dtime_mvr=_CMPT_DTIME, "
                  "_rate_mvr=_CMPT_RATE, _ssdose_mvr=_CMPT_SSDOSE, _maxscnt_mvr=_CMPT_SSDOSE_CNT_, _maxsdata_mvr= #, "
                  "_ssdtime_mvr=_CMPT_SSDTIME, _ssrate_mvr=_CMPT_SSRATE, _ii_mvr=_CMPT_II);")
                     .c_str(),
              counts);
    line(m, "$P = $P/" + pre + "scale1;");
    line(m, "end;");
    line(m, "else do; $P = . ;");
    line(m, "end;");
}

const char *const kCmptLatestVars[kCmptLatestVarCount] = {"_CMPT_DOSE_",   "_CMPT_DTIME_",  "_CMPT_RATE_", "_CMPT_SSDOSE_",
                                                           "_CMPT_SSDTIME_", "_CMPT_II_", "_CMPT_SSRATE_"};

bool cmpt_numeric_dosing_variable(const char *name, int32_t len, int32_t n_dtime, int32_t n_ssdtime) {
    auto is = [&](const char *what, size_t at) {
        const size_t n = std::strlen(what);
        if (at + n > static_cast<size_t>(len)) return false;
        for (size_t i = 0; i < n; ++i)
            if (std::toupper(static_cast<unsigned char>(name[at + i])) != what[i]) return false;
        return true;
    };
    if (!is("_CMPT_", 0)) return false;
    for (const char *v : kCmptLatestVars)
        if (is(v, 0) && static_cast<int32_t>(std::strlen(v)) == len) return true;
    for (const char *v : {"_CMPT_DOSE_CNT_", "_CMPT_SSDOSE_CNT_"})
        if (is(v, 0) && static_cast<int32_t>(std::strlen(v)) == len) return true;
    // Numbered variables: a stem, then the number of a dose the loops reach.
    static const struct {
        const char *stem;
        bool steady;
    } kNumbered[] = {{"_CMPT_DOSE", false},   {"_CMPT_DTIME", false},   {"_CMPT_RATE", false},
                     {"_CMPT_SSDOSE", true},  {"_CMPT_SSDTIME", true},  {"_CMPT_SSRATE", true},
                     {"_CMPT_II", true}};
    for (const auto &s : kNumbered) {
        const int32_t sl = static_cast<int32_t>(std::strlen(s.stem));
        if (len <= sl || len > sl + 9 || !is(s.stem, 0)) continue;
        int32_t k = 0;
        bool digits = true;
        for (int32_t i = sl; i < len && digits; ++i) {
            digits = name[i] >= '0' && name[i] <= '9';
            k = k * 10 + (name[i] - '0');
        }
        if (digits && k >= 1 && k <= (s.steady ? n_ssdtime : n_dtime)) return true;
    }
    return false;
}

bool cmpt_check_records(CmptGen *g) {
    const CmptStatement *st = g->st;
    const char *route = cmpt_route_name(g->admtype);
    CmptMessageArgs a{"", 0, g->ncomps, route, static_cast<int32_t>(std::strlen(route)), g->parmtype, 0, nullptr, 0, nullptr};
    auto fail = [&](int number) {
        g->sink->message(g->sink->user, number, &a);
        g->status = kStatusStatements;
        g->stop = true;
        return false;
    };
    if (st->events_numeric) return fail(kVtMsgCmptEventNumeric);
    // Text where the macro computes with numbers fails in every line that reads it.
    if (st->text_var) {
        a.variable = st->text_var;
        a.obs = st->text_obs;
        a.value = st->text_value;
        a.value_len = st->text_value_len;
        return fail(kVtMsgCmptDosingText);
    }
    const Groups groups = route_groups(g->admtype);
    uint32_t reported = 0;   // a variable is asked for once, at the first record that needs it
    for (int64_t r = 0; r < st->n_records; ++r) {
        // The code as the select compares it: trailing blanks pad, a leading blank is part of it.
        const char *v = st->events + r * st->event_stride;
        size_t len = static_cast<size_t>(st->event_length);
        while (len > 0 && v[len - 1] == ' ') --len;
        a.obs = static_cast<int32_t>(r + 1);
        a.value = v;
        a.value_len = static_cast<int32_t>(len);
        if (a.value_len == 0) return fail(kVtMsgCmptEventEmpty);
        const Group *found = nullptr;
        for (size_t k = 0; k < groups.count && !found; ++k)
            if (lists_code(groups.first[k].when, a.value, len)) found = &groups.first[k];
        if (!found) return fail(kVtMsgCmptEventUnknown);
        uint32_t need = 0;
        for (const char *c = found->retain; *c; ++c) need |= latest_vars_of(*c);
        for (const char *c = found->retain2; *c; ++c) need |= latest_vars_of(*c);
        const uint32_t missing = need & ~st->latest_vars & ~reported;
        for (int k = 0; k < kCmptLatestVarCount; ++k) {
            if (!(missing & (1u << k))) continue;
            a.variable = kCmptLatestVars[k];
            return fail(kVtMsgCmptEventVariable);
        }
        reported |= need;
    }
    return true;
}
