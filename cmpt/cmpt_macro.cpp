// The dosing-record macro of a one-compartment model and its call: a select over each
// observation's event code that sums, by superposition, the amounts left by the doses the
// observation's dosing history records (bolus, infusion, oral, and steady-state doses).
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
    string merr;            // the macro's error flag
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

// Amounts in the host's syntax. k is _1cmpt_k10; rk the factor R/k; T the infusion's
// duration, t the time since the dose's start, tau the dosing interval.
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

// Two pieces of an infusion split at its end (a time equal to the duration is still
// running). `test` is the split condition; sums add to the prediction inside do-groups.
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

// A negative rate makes the prediction missing; the pieces follow in the else group.
void guarded(Macro &m, const string &cond, const string &test, const string &during, const string &after, bool sum) {
    line(m, "if " + cond + " then do;");
    line(m, "$P = . ;");
    line(m, "end;");
    line(m, "else do;");
    split(m, test, during, after, sum);
    line(m, "end;");
}

// The rate of dose j from its rate code R into X: positive, the recorded rate; -1 RATE=;
// -2 the dose over DURN=; in the infusion macro's bolus-or-oral groups 0 the statement's
// setting. Any other code (0 elsewhere, or missing) is not a rate: the ERROR block.
void rate_select(Macro &m, const string &R, const string &X, const string &D, bool zero_arm) {
    line(m, "select;");
    if (zero_arm) {
        line(m, "when (" + R + " = 0) do;");
        line(m, "if _1cmpt_rate ne . and _1cmpt_rate eq -101 then do;");
        line(m, X + " = " + D + "/_1cmpt_durn;");
        line(m, "end;");
        line(m, "else do;");
        line(m, X + " = _1cmpt_rate;");
        line(m, "end;");
        line(m, "end;");
    }
    line(m, "when (" + R + " > 0)");
    line(m, X + " = " + R + ";");
    line(m, "when (" + R + " = -1) do;");
    line(m, "if (_1cmpt_rate ne . and _1cmpt_rate eq -101) then do;");
    error_block(m, kPutRate);
    line(m, "end;");
    line(m, "else do;");
    line(m, X + " = _1cmpt_rate;");
    line(m, "end;");
    line(m, "end;");
    line(m, "when (" + R + " = -2) do;");
    line(m, "if (_1cmpt_durn ne . and _1cmpt_durn eq -101) then do;");
    error_block(m, kPutDurn);
    line(m, "end;");
    line(m, "else do;");
    line(m, X + " = " + D + "/_1cmpt_durn;");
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
    line(m, "if _1cmpt_rate ne . and _1cmpt_rate eq -101 then do;");
    line(m, X + " = " + D + "/_1cmpt_durn;");
    line(m, "end;");
    line(m, "else do;");
    line(m, X + " = _1cmpt_rate;");
    line(m, "end;");
}

// A latest-dose group that needs RATE= or DURN=: the ERROR block when it was not given.
void setting_check(Macro &m, const char *var, const char *put) {
    line(m, string("if ") + var + " ne . and " + var + " eq -101 then do;");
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
    const string rk = "(" + X + "/" + kK + ")";
    const string test = string(a.time) + " le " + a.dose + "/" + X;
    const string cond = "(" + X + " ne . and " + X + " < 0)";
    if (steady)
        guarded(m, cond, test, "(" + ss_inf_during(rk, T, a.time, "&_ii_mvr&j") + ")",
                "(" + ss_inf_after(rk, T, a.time, "&_ii_mvr&j") + ")", true);
    else
        guarded(m, cond, test, inf_during(rk, a.time), inf_after(rk, T, a.time), true);
}

void inf_sum(Macro &m, bool zero, bool zero_arm) {
    superpose(m, kDoses, zero, [&] {
        rate_select(m, kDoses.rate, "_1cmpt_mrate", kDoses.dose, zero_arm);
        inf_sum_term(m, kDoses, "_1cmpt_mrate", false);
    });
}

void ss_inf_sum(Macro &m) {
    superpose(m, kSsDoses, true, [&] {
        rate_select(m, kSsDoses.rate, "_1cmpt_smrate", kSsDoses.dose, false);
        inf_sum_term(m, kSsDoses, "_1cmpt_smrate", true);
    });
}

// Steady-state doses at the statement's setting: each dose's own rate (RATE=, else the
// dose over DURN=), so that every dose runs for DURN= when the statement gives a duration.
void ss_inf_setting_sum(Macro &m) {
    superpose(m, kSsDoses, true, [&] {
        setting_rate(m, "_1cmpt_smrate", kSsDoses.dose);
        inf_sum_term(m, kSsDoses, "_1cmpt_smrate", true);
    });
}

void bolus_sum(Macro &m, bool zero) {
    superpose(m, kDoses, zero, [&] { line(m, " $P = $P + " + bolus_amount(kDoses.dose, kDoses.time) + ";"); });
}
void ss_bolus_sum(Macro &m) {
    superpose(m, kSsDoses, true,
              [&] { line(m, " $P = $P + " + ss_bolus_amount(kSsDoses.dose, kSsDoses.time, "&_ii_mvr&j") + ";"); });
}
void oral_sum(Macro &m, bool zero) {
    superpose(m, kDoses, zero, [&] { line(m, " $P = $P + " + oral_amount(kDoses.dose, kDoses.time) + ";"); });
}
void ss_oral_sum(Macro &m) {
    superpose(m, kSsDoses, true,
              [&] { line(m, " $P = $P + " + ss_oral_amount(kSsDoses.dose, kSsDoses.time, "&_ii_mvr&j") + ";"); });
}

// The latest steady-state dose as an infusion at rate R (text) for T.
void ss_inf_latest(Macro &m, const string &rk, const string &T, const string &test) {
    split(m, test, ss_inf_during(rk, T, "&_ssdtime_mvr._", "&_ii_mvr._"),
          ss_inf_after(rk, T, "&_ssdtime_mvr._", "&_ii_mvr._"), false);
}

void ss_inf_setting_latest(Macro &m) {
    setting_rate(m, "_1cmpt_tsrate", "&_ssdose_mvr._");
    line(m, "if (_1cmpt_tsrate < 0) then do;");
    line(m, "$P = . ;");
    line(m, "end;");
    line(m, "else do;");
    ss_inf_latest(m, "(_1cmpt_tsrate/" + kK + ")", "(&_ssdose_mvr._/_1cmpt_tsrate)",
                  "&_ssdtime_mvr._ le (&_ssdose_mvr._/_1cmpt_tsrate)");
    line(m, "end;");
}

void retains(Macro &m, const char *letters) {
    for (const char *p = letters; *p; ++p) line(m, retain_line(*p));
}

void group(Macro &m, const Group &gr) {
    line(m, string("when (") + gr.when + ") do;");
    retains(m, gr.retain);
    const bool inf_macro = m.route == kCmptInf;
    const string test_sep = m.route == kCmptIvb ? "  le " : " le ";
    switch (gr.kind) {
        case kNoPrediction: line(m, "$P = . ;"); break;
        case kBolus: line(m, "$P = " + bolus_amount("&_dose_mvr._", "&_dtime_mvr._") + ";"); break;
        case kBolusSum: bolus_sum(m, true); break;
        case kInfDataRate:
            guarded(m, "(&_rate_mvr._ < 0)", "&_dtime_mvr._" + test_sep + "&_dose_mvr._/&_rate_mvr._",
                    inf_during("(&_rate_mvr._/" + kK + ")", "&_dtime_mvr._"),
                    inf_after("(&_rate_mvr._/" + kK + ")", "(&_dose_mvr._/&_rate_mvr._)", "&_dtime_mvr._"), false);
            break;
        case kInfSum: inf_sum(m, true, inf_macro); break;
        case kInfDurn:
            setting_check(m, "_1cmpt_durn", kPutDurn);
            guarded(m, "(_1cmpt_durn < 0)", "&_dtime_mvr._ le _1cmpt_durn",
                    inf_during("(&_dose_mvr._/(_1cmpt_durn*" + kK + "))", "&_dtime_mvr._"),
                    inf_after("(&_dose_mvr._/(_1cmpt_durn*" + kK + "))", "_1cmpt_durn", "&_dtime_mvr._"), false);
            break;
        case kInfRate:
            setting_check(m, "_1cmpt_rate", kPutRate);
            guarded(m, "(_1cmpt_rate < 0)", "&_dtime_mvr._ le (&_dose_mvr._/_1cmpt_rate)",
                    inf_during("(_1cmpt_rate/" + kK + ")", "&_dtime_mvr._"),
                    inf_after("(_1cmpt_rate/" + kK + ")", "(&_dose_mvr._/_1cmpt_rate)", "&_dtime_mvr._"), false);
            break;
        case kInfSetting:
            setting_rate(m, "_1cmpt_trate", "&_dose_mvr._");
            guarded(m, "(_1cmpt_trate < 0)", "&_dtime_mvr._ le (&_dose_mvr._/_1cmpt_trate)",
                    inf_during("(_1cmpt_trate/" + kK + ")", "&_dtime_mvr._"),
                    inf_after("(_1cmpt_trate/" + kK + ")", "(&_dose_mvr._/_1cmpt_trate)", "&_dtime_mvr._"), false);
            break;
        case kOralError: error_block(m, kPutOral); break;
        case kOral: line(m, "$P = " + oral_amount("&_dose_mvr._", "&_dtime_mvr._") + ";"); break;
        case kOralSum: oral_sum(m, true); break;
        case kSsBolus:
            line(m, "$P = " + ss_bolus_amount("&_ssdose_mvr._", "&_ssdtime_mvr._", "&_ii_mvr._") + ";");
            break;
        case kSsBolusSum: ss_bolus_sum(m); break;
        case kSsBolusThenSum:
            line(m, "$P = " + ss_bolus_amount("&_ssdose_mvr._", "&_ssdtime_mvr._", "&_ii_mvr._") + ";");
            bolus_sum(m, false);
            break;
        case kSsBolusSumThenSum:
            ss_bolus_sum(m);
            bolus_sum(m, false);
            break;
        case kSsOral: line(m, "$P = " + ss_oral_amount("&_ssdose_mvr._", "&_ssdtime_mvr._", "&_ii_mvr._") + ";"); break;
        case kSsOralSum: ss_oral_sum(m); break;
        case kSsOralThenSum:
            line(m, "$P = " + ss_oral_amount("&_ssdose_mvr._", "&_ssdtime_mvr._", "&_ii_mvr._") + ";");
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
            ss_inf_latest(m, "(&_ssrate_mvr._/" + kK + ")", "(&_ssdose_mvr._/&_ssrate_mvr._)",
                          "&_ssdtime_mvr._" + test_sep + "&_ssdose_mvr._/&_ssrate_mvr._");
            line(m, "end;");
            break;
        case kSsInfDurn:
            setting_check(m, "_1cmpt_durn", kPutDurn);
            line(m, "if (_1cmpt_durn < 0) then do;");
            line(m, "$P = . ;");
            line(m, "end;");
            line(m, "else do;");
            ss_inf_latest(m, "(&_ssdose_mvr._/(_1cmpt_durn*" + kK + "))", "_1cmpt_durn",
                          "&_ssdtime_mvr._ le _1cmpt_durn");
            line(m, "end;");
            break;
        case kSsInfRate:
            setting_check(m, "_1cmpt_rate", kPutRate);
            line(m, "if (_1cmpt_rate < 0) then do;");
            line(m, "$P = . ;");
            line(m, "end;");
            line(m, "else do;");
            ss_inf_latest(m, "(_1cmpt_rate/" + kK + ")", "(&_ssdose_mvr._/_1cmpt_rate)",
                          "&_ssdtime_mvr._ le (&_ssdose_mvr._/_1cmpt_rate)");
            line(m, "end;");
            break;
        case kSsInfSetting: ss_inf_setting_latest(m); break;
        case kSsInfSelectThenSum:
            rate_select(m, "&_ssrate_mvr._", "_1cmpt_ssrate", "&_ssdose_mvr._", false);
            line(m, "if (_1cmpt_ssrate ne . and _1cmpt_ssrate < 0) then do;");
            line(m, "$P = . ;");
            line(m, "end;");
            line(m, "else do;");
            ss_inf_latest(m, "(_1cmpt_ssrate/" + kK + ")", "(&_ssdose_mvr._/_1cmpt_ssrate)",
                          "&_ssdtime_mvr._ le (&_ssdose_mvr._/_1cmpt_ssrate)");
            line(m, "end;");
            retains(m, gr.retain2);
            inf_sum(m, false, false);
            break;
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
    Macro m{g, route, string("_1cmpt_") + flag + "_merr"};
    const string name = string("_CMPT_1Comp_") + word + "_MD";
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
    const Group *groups = route == kCmptIvb ? kBolusGroups : route == kCmptInf ? kInfusionGroups : kOralGroups;
    const size_t n = route == kCmptIvb ? std::size(kBolusGroups)
                     : route == kCmptInf ? std::size(kInfusionGroups) : std::size(kOralGroups);
    for (size_t k = 0; k < n; ++k) group(m, groups[k]);
    // An event code that no group lists has no prediction.
    line(m, "otherwise do;");
    line(m, "$P = . ;");
    line(m, "end;");
    line(m, "end;");
    line(m, "if " + m.merr + " ne 0 then do;");
    line(m, "$P = . ;");
    line(m, "end;");
    line(m, "%mend;");

    line(m, string("if _1cmpt_") + flag + "_err eq 0 then do;");
    const int counts[2] = {g->st->n_dtime, g->st->n_ssdtime};
    cmpt_line(g, ("%" + name +
                  "(_dose_mvr=_CMPT_DOSE, _maxcnt_mvr=_CMPT_DOSE_CNT_, _maxdata_mvr= #, _dtime_mvr=_CMPT_DTIME, "
                  "_rate_mvr=_CMPT_RATE, _ssdose_mvr=_CMPT_SSDOSE, _maxscnt_mvr=_CMPT_SSDOSE_CNT_, _maxsdata_mvr= #, "
                  "_ssdtime_mvr=_CMPT_SSDTIME, _ssrate_mvr=_CMPT_SSRATE, _ii_mvr=_CMPT_II);")
                     .c_str(),
              counts);
    line(m, "$P = $P/_1cmpt_scale1;");
    line(m, "end;");
    line(m, "else do; $P = . ;");
    line(m, "end;");
}
