// The two- and three-compartment models: a central compartment that exchanges with one or
// two peripheral ones, dosed by bolus, infusion or absorption from a depot, with rate
// constants or clearances and volumes: closed forms of doses at time 0, or the dosing macro.
//
// Every response is a sum over the exponents lambda_k (the decay rates of the system) of
// N(lambda_k)*G_k*exp(-lambda_k*t), G_k = 1/prod(lambda_l - lambda_k), with N the numerator
// of the transfer function between the two compartments. The exponents are kept apart by a
// relative 1e-6 (double roots are split symmetrically, which changes the sum by terms of the
// second order only) and the smallest above 1e-9 of the largest, so that no term is 0/0.
#include <string>

#include "cmpt/cmpt_internal.h"
#include "module/module.h"

namespace {

using std::string;

struct Multi {
    CmptGen *g;
    int n;          // compartments (2 or 3), and so exponents
    string pre;     // prefix of the generated variables ("_2cmpt_")
    string err;     // the route's error flag
    string v(const char *name) const { return pre + name; }
    string v(const char *name, int k) const { return pre + name + std::to_string(k); }
    string lam(int k) const { return n == 2 ? v("lmb", k) : v("lmbd", k); }
};

bool dosing(const Multi &x) { return x.g->st->dosing; }
void L(Multi &x, const string &s) { cmpt_line(x.g, s.c_str()); }
bool check(Multi &x, int code, int mode) { return cmpt_keyword_check(x.g, code, mode); }
bool given(const Multi &x, int code) { return x.g->given[code]; }
string kw(int code) { return string("${") + cmpt_keyword_name(code) + "}"; }

// A copy line: the keyword's text when it was given, else the default.
bool copy(Multi &x, int code, int mode, const char *var, const char *dflt) {
    if (!check(x, code, mode)) return false;
    L(x, x.v(var) + " = " + (given(x, code) ? kw(code) : string(dflt)) + ";");
    return true;
}

// Numerator of the transfer from compartment j into compartment i, at exponent k.
string numerator(const Multi &x, int i, int j, int k) {
    const string l = x.lam(k);
    auto E = [&](int c) { return "(" + x.v("E", c) + "-" + l + ")"; };
    auto K = [&](const char *ab) { return x.v(ab); };
    if (x.n == 2) {
        if (i == j) return E(3 - i);
        return i == 1 ? K("k21") : K("k12");
    }
    switch (i * 10 + j) {
        case 11: return E(2) + "*" + E(3);
        case 12: return K("k21") + "*" + E(3);
        case 13: return K("k31") + "*" + E(2);
        case 21: return K("k12") + "*" + E(3);
        case 22: return "(" + E(1) + "*" + E(3) + "-" + K("k13") + "*" + K("k31") + ")";
        case 23: return K("k12") + "*" + K("k31");
        case 31: return K("k13") + "*" + E(2);
        case 32: return K("k13") + "*" + K("k21");
        default: return "(" + E(1) + "*" + E(2) + "-" + K("k12") + "*" + K("k21") + ")";
    }
}

// Rate constants from KE, K12, K21 (K13, K31), or from CL, VOL, CL2, VOL2 (CL3, VOL3) with
// the central volume dividing every clearance out of it; their sign checks.
bool rate_constants(Multi &x) {
    static const int kRates[] = {kCmptKe, kCmptK12, kCmptK21, kCmptK13, kCmptK31};
    static const int kClearances[] = {kCmptCl, kCmptVol, kCmptCl2, kCmptVol2, kCmptCl3, kCmptVol3};
    const bool three = x.n == 3, p1 = x.g->parmtype == 1;
    const int n_rates = three ? 5 : 3, n_clear = three ? 6 : 4;
    const int *need = p1 ? kRates : kClearances, *other = p1 ? kClearances : kRates;
    const int n_need = p1 ? n_rates : n_clear, n_other = p1 ? n_clear : n_rates;
    for (int i = 0; i < n_need; ++i)
        if (!check(x, need[i], kCmptRequired)) return false;
    if (p1) {
        L(x, x.v("k10") + " = ${KE}; " + x.v("k12") + " = ${K12};" + (three ? " " + x.v("k13") + " = ${K13};" : ""));
        L(x, x.v("k21") + " = ${K21};" + (three ? " " + x.v("k31") + " = ${K31};" : ""));
        static const char *const kNames[] = {"k10", "k12", "k21", "k13", "k31"};
        for (int i = 0; i < n_rates; ++i) L(x, "if " + x.v(kNames[i]) + " < 0 then " + x.err + " = 1;");
    } else {
        L(x, x.v("k10") + " = ${CL}/${VOL}; " + x.v("k12") + " = ${CL2}/${VOL};" +
                 (three ? " " + x.v("k13") + " = ${CL3}/${VOL};" : ""));
        L(x, x.v("k21") + " = ${CL2}/${VOL2};" + (three ? " " + x.v("k31") + " = ${CL3}/${VOL3};" : ""));
        for (int i = 0; i < n_clear; ++i) L(x, "if " + kw(need[i]) + " le 0 then " + x.err + " = 1;");
    }
    for (int i = 0; i < n_other; ++i)
        if (!check(x, other[i], kCmptUnused)) return false;
    return true;
}

// Exit rates, the exponents and the coefficients G_k and C_k (the central compartment's
// response to a unit bolus into it). K20 and K30 serve bolus and oral models without
// dosing records only.
bool exponents(Multi &x) {
    const bool three = x.n == 3, extra = x.g->admtype != kCmptInf;
    const int mode = dosing(x) ? kCmptDosingIgnored : kCmptOptional;
    L(x, x.v("E1") + " = " + x.v("k10") + "+" + x.v("k12") + (three ? "+" + x.v("k13") : "") + ";");
    if (extra && !check(x, kCmptK20, mode)) return false;
    const bool k20 = extra && !dosing(x) && given(x, kCmptK20);
    L(x, x.v("E2") + " = " + (k20 ? "${K20}+" : "") + x.v("k21") + ";");
    if (three) {
        if (extra && !check(x, kCmptK30, mode)) return false;
        const bool k30 = extra && !dosing(x) && given(x, kCmptK30);
        L(x, x.v("E3") + " = " + (k30 ? "${K30}+" : "") + x.v("k31") + ";");
    }
    const string E1 = x.v("E1"), E2 = x.v("E2"), E3 = x.v("E3");
    if (!three) {
        // The discriminant as a sum of squares, never negative for valid constants; the
        // smaller exponent as the product over the larger, exact when nothing is eliminated.
        const string t1 = x.v("trm1"), t2 = x.v("trm2");
        L(x, t1 + " = " + E1 + "+" + E2 + ";");
        L(x, t2 + " = sqrt(max((" + E1 + "-" + E2 + ")**2+4*" + x.v("k12") + "*" + x.v("k21") + ", (1e-6*" + t1 +
                 "+1e-30)**2));");
        L(x, x.lam(1) + " = 0.5*(" + t1 + "+" + t2 + ");");
        L(x, x.lam(2) + " = max((" + x.v("k10") + "*" + E2 + "+" + x.v("k12") + "*(" + E2 + "-" + x.v("k21") + "))/" +
                 x.lam(1) + ", 1e-9*" + x.lam(1) + ");");
    } else {
        // The roots of x**3 - a*x**2 + b*x - c by the trigonometric form. A double root
        // makes Q zero (or positive by rounding): alpha's floor splits it.
        auto V = [&](const char *s) { return x.v(s); };
        L(x, V("a") + " = " + E1 + "+" + E2 + "+" + E3 + ";");
        L(x, V("b") + " = (" + E1 + "*" + E2 + ")+(" + E3 + "*(" + E1 + "+" + E2 + "))-(" + V("k12") + "*" + V("k21") +
                 ")-(" + V("k13") + "*" + V("k31") + ");");
        L(x, V("c") + " = " + V("k10") + "*" + E2 + "*" + E3 + "+" + V("k12") + "*" + E3 + "*(" + E2 + "-" + V("k21") +
                 ")+" + V("k13") + "*" + E2 + "*(" + E3 + "-" + V("k31") + ");");
        L(x, V("m") + " = (3*" + V("b") + " - " + V("a") + "**2)/3.0;");
        L(x, V("n") + " = (2*" + V("a") + "**3 - 9*" + V("a") + "*" + V("b") + " + 27*" + V("c") + ")/27.0;");
        L(x, V("Q") + " = (" + V("n") + "**2/4.0)+(" + V("m") + "**3/27.0);");
        L(x, V("beta") + " = -1.0*(" + V("n") + "/2.0);");
        L(x, V("alpha") + " = sqrt(max(-1*" + V("Q") + ", (1e-6*abs(" + V("beta") + ")+(1e-6*" + V("a") +
                 ")**3+1e-30)**2));");
        L(x, V("gamma") + " = sqrt(" + V("beta") + "**2+" + V("alpha") + "**2);");
        L(x, V("theta") + " = atan2(" + V("alpha") + "," + V("beta") + ");");
        const string r = V("gamma") + "**(1.0/3.0)", th = V("theta") + "/3.0";
        L(x, x.lam(1) + " = (" + V("a") + "/3.0) + " + r + "*(cos(" + th + ") + sqrt(3.0)*sin(" + th + "));");
        L(x, x.lam(2) + " = (" + V("a") + "/3.0) + " + r + "*(cos(" + th + ") - sqrt(3.0)*sin(" + th + "));");
        L(x, x.lam(3) + " = (" + V("a") + "/3.0) - (2*" + r + "*cos(" + th + "));");
        // The smallest root from the product of the three, free of the cancellation above.
        L(x, "if " + x.lam(2) + " > 0 then " + x.lam(3) + " = " + V("c") + "/(" + x.lam(1) + "*" + x.lam(2) + ");");
        L(x, x.lam(3) + " = max(" + x.lam(3) + ", 1e-9*" + x.lam(1) + ");");
    }
    for (int k = 1; k <= x.n; ++k) {
        string den;
        for (int l = 1; l <= x.n; ++l)
            if (l != k) den += (den.empty() ? "" : "*") + string("(") + x.lam(l) + "-" + x.lam(k) + ")";
        L(x, x.v("G", k) + " = 1/(" + den + ");");
    }
    for (int k = 1; k <= x.n; ++k) L(x, x.v("C", k) + " = " + numerator(x, 1, 1, k) + "*" + x.v("G", k) + ";");
    return true;
}

// ---------------------------------------------------------------------------
// Closed forms of the doses placed at time 0.

// The oral dose's quotients (exp(-lambda_k*t)-exp(-ka*t))/(ka-lambda_k), at their limit
// where ka meets an exponent.
void oral_quotients(Multi &x) {
    const string ka = x.v("ka");
    for (int k = 1; k <= x.n; ++k) {
        const string l = x.lam(k), ot = x.v("ot", k);
        L(x, "if abs(" + ka + "-" + l + ") <= 1e-5*(" + ka + "+" + l + ") then");
        L(x, ot + " = $T*exp(-(0.5*(" + ka + "+" + l + "))*$T);");
        L(x, "else " + ot + " = (exp(-" + l + "*$T)-exp(-" + ka + "*$T))/(" + ka + "-" + l + ");");
    }
}

// The amount in compartment i from the doses in the compartments (and the depot).
void compartment(Multi &x, int i, const string &target, const char *scale, bool oral) {
    for (int k = 1; k <= x.n; ++k) {
        string s;
        for (int j = 1; j <= x.n; ++j) s += (j > 1 ? " + " : "") + x.v("dose", j) + "*" + numerator(x, i, j, k);
        L(x, x.v("r", k) + " = " + x.v("G", k) + "*(" + s + ");");
        if (oral) L(x, x.v("s", k) + " = " + x.v("G", k) + "*" + numerator(x, i, 1, k) + ";");
    }
    string sum, depot;
    for (int k = 1; k <= x.n; ++k) {
        sum += (k > 1 ? " + " : "") + x.v("r", k) + "*" + x.v("ex", k);
        depot += (k > 1 ? " + " : "") + x.v("s", k) + "*" + x.v("ot", k);
    }
    if (oral) sum += " + " + x.v("dose0") + "*" + x.v("ka") + "*(" + depot + ")";
    L(x, target + " = (" + sum + ")/" + x.v(scale) + ";");
}

// Without dosing records: every prediction asked for at TIME; on an error all of them are
// missing.
bool closed_form(Multi &x, bool oral) {
    L(x, "if " + x.err + " eq 0 then do;");
    for (int k = 1; k <= x.n; ++k) L(x, x.v("ex", k) + " = exp(-" + x.lam(k) + "*$T);");
    if (oral) oral_quotients(x);
    compartment(x, 1, "$P", "scale1", oral);
    if (x.n == 2 && !check(x, kCmptPconc2, kCmptOptional)) return false;
    const bool c2 = given(x, kCmptPconc2), c3 = x.n == 3 && given(x, kCmptPconc3);
    if (c2) compartment(x, 2, "${PCONC2}", "scale2", oral);
    if (c3) compartment(x, 3, "${PCONC3}", "scale3", oral);
    if (oral && !check(x, kCmptPconc0, kCmptOptional)) return false;
    const bool c0 = oral && given(x, kCmptPconc0);
    if (c0) L(x, "${PCONC0} = " + x.v("dose0") + "*exp(-" + x.v("ka") + "*$T)/" + x.v("scale0") + ";");
    L(x, "end;");
    L(x, "else do; $P = . ;");
    if (c2) L(x, "${PCONC2} = . ;");
    if (c3) L(x, "${PCONC3} = . ;");
    if (c0) L(x, "${PCONC0} = . ;");
    L(x, "end;");
    return true;
}

// One infusion from time 0 at _rate for _durn.
void infusion_closed_form(Multi &x) {
    L(x, "if " + x.err + " eq 0 then do;");
    L(x, "if $T <= " + x.v("durn") + " then do;");
    for (int k = 1; k <= x.n; ++k)
        L(x, x.v("inf_t", k) + " = (" + x.v("C", k) + "*(1-exp(-1*" + x.lam(k) + "*$T)))/" + x.lam(k) + ";");
    L(x, "end;");
    L(x, "else do;");
    for (int k = 1; k <= x.n; ++k)
        L(x, x.v("inf_t", k) + " = (" + x.v("C", k) + "*(1-exp(-1*" + x.lam(k) + "*" + x.v("durn") + "))*exp(-1*" +
                 x.lam(k) + "*($T-" + x.v("durn") + ")))/" + x.lam(k) + ";");
    L(x, "end;");
    string terms;
    for (int k = 1; k <= x.n; ++k) terms += (k > 1 ? "+" : "") + x.v("inf_t", k);
    L(x, "$P = (" + x.v("rate") + "*(" + terms + "))/" + x.v("scale1") + ";");
    L(x, "end;");
    L(x, "else do; $P = . ;");
    L(x, "end;");
}

// The statement's infusion settings as the macro reads them: the keyword's text, or -101.
bool dosing_settings(Multi &x, int mode) {
    if (!copy(x, kCmptRate, mode, "rate", "-101")) return false;
    return copy(x, kCmptDurn, mode, "durn", "-101");
}

bool checks(Multi &x, std::initializer_list<int> codes, int mode) {
    for (int code : codes)
        if (!check(x, code, mode)) return false;
    return true;
}

// ---------------------------------------------------------------------------
// The three routes.

bool bolus(Multi &x) {
    const bool three = x.n == 3;
    if (!copy(x, kCmptDose1, dosing(x) ? kCmptDosingData : kCmptOptional, "dose1", "1")) return false;
    if (!copy(x, kCmptDose2, kCmptOptional, "dose2", "0")) return false;
    if (three && !copy(x, kCmptDose3, kCmptOptional, "dose3", "0")) return false;
    if (!rate_constants(x) || !exponents(x)) return false;
    if (!dosing(x)) {
        if (!closed_form(x, false)) return false;
    } else {
        if (!dosing_settings(x, kCmptDosingSetting)) return false;
        cmpt_dosing_macro(x.g, kCmptIvb);
    }
    if (!check(x, kCmptKa, kCmptUnused)) return false;
    if (!dosing(x) && !checks(x, {kCmptRate, kCmptDurn}, kCmptUnused)) return false;
    return checks(x, {kCmptDose0, kCmptScale0}, kCmptUnused) && check(x, kCmptPconc0, kCmptNotAllowed);
}

bool infusion(Multi &x) {
    const bool three = x.n == 3;
    if (!copy(x, kCmptDose1, dosing(x) ? kCmptDosingData : kCmptOptional, "dose1", "1")) return false;
    if (!check(x, kCmptRate, kCmptOptional) || !check(x, kCmptDurn, kCmptOptional)) return false;
    const bool rate = given(x, kCmptRate), durn = given(x, kCmptDurn);
    if (!rate && !durn) cmpt_message(x.g, kVtMsgCmptInfusionSetting, 0, kStatusStatements);
    if (!dosing(x)) {
        if (rate) {
            L(x, x.v("rate") + " = ${RATE};");
            L(x, x.v("durn") + " = " + x.v("dose1") + "/" + x.v("rate") + ";");
            if (durn) cmpt_message(x.g, kVtMsgCmptRateAndDurn, 0, 0);
        } else if (durn) {
            L(x, x.v("durn") + " = ${DURN};");
            L(x, x.v("rate") + " = " + x.v("dose1") + "/" + x.v("durn") + ";");
        }
        L(x, "if " + x.v("rate") + " < 0 or " + x.v("durn") + " < 0 then " + x.err + " = 1;");
    }
    if (!rate_constants(x) || !exponents(x)) return false;
    if (!dosing(x)) infusion_closed_form(x);
    else {
        if (!dosing_settings(x, kCmptOptional)) return false;
        cmpt_dosing_macro(x.g, kCmptInf);
    }
    if (!dosing(x)) {
        if (!(three ? checks(x, {kCmptDose2, kCmptDose3, kCmptScale2, kCmptScale3}, kCmptUnused)
                    : checks(x, {kCmptDose2, kCmptScale2}, kCmptUnused)))
            return false;
    }
    if (!checks(x, {kCmptKa, kCmptDose0, kCmptScale0, kCmptK20}, kCmptUnused)) return false;
    if (three && !check(x, kCmptK30, kCmptUnused)) return false;
    if (!check(x, kCmptPconc2, kCmptNotAllowed)) return false;
    if (three && !check(x, kCmptPconc3, kCmptNotAllowed)) return false;
    return check(x, kCmptPconc0, kCmptNotAllowed);
}

bool oral(Multi &x) {
    const bool three = x.n == 3;
    if (!copy(x, kCmptDose0, dosing(x) ? kCmptDosingData : kCmptOptional, "dose0", "1")) return false;
    if (!copy(x, kCmptDose1, kCmptOptional, "dose1", "0")) return false;
    if (!copy(x, kCmptDose2, kCmptOptional, "dose2", "0")) return false;
    if (three && !copy(x, kCmptDose3, kCmptOptional, "dose3", "0")) return false;
    if (!copy(x, kCmptScale0, kCmptOptional, "scale0", "1")) return false;
    if (!copy(x, kCmptKa, kCmptRequired, "ka", "")) return false;
    L(x, "if " + x.v("ka") + " < 0 then " + x.err + " = 1;");
    if (!rate_constants(x) || !exponents(x)) return false;
    if (!dosing(x)) return closed_form(x, true) && checks(x, {kCmptRate, kCmptDurn}, kCmptUnused);
    if (!dosing_settings(x, kCmptDosingSetting)) return false;
    cmpt_dosing_macro(x.g, kCmptOral);
    return check(x, kCmptPconc0, kCmptNotWithDosing) && checks(x, {kCmptDose1, kCmptScale0}, kCmptDosingIgnored);
}

// The keywords of the models with more compartments, or of the dosing records, that every
// family of a group ends with.
void common_tail(Multi &x) {
    if (x.n == 2) {
        if (!checks(x, {kCmptCl3, kCmptVol3, kCmptK13, kCmptK31, kCmptK30, kCmptDose3, kCmptScale3}, kCmptUnused))
            return;
        // PCONC3 is a statement error, yet the checks after it still report what they find.
        if (!check(x, kCmptPconc3, kCmptNotAllowed)) x.g->stop = false;
        if (dosing(x) && check(x, kCmptPconc2, kCmptNotWithDosing))
            checks(x, {kCmptDose2, kCmptScale2}, kCmptDosingIgnored);
        return;
    }
    if (dosing(x) && checks(x, {kCmptPconc2, kCmptPconc3}, kCmptNotWithDosing))
        checks(x, {kCmptDose2, kCmptDose3, kCmptScale2, kCmptScale3}, kCmptDosingIgnored);
}

}  // namespace

void cmpt_multi_compartment(CmptGen *g) {
    VT_ASSERT(g->ncomps == 2 || g->ncomps == 3);
    const string pre = "_" + std::to_string(g->ncomps) + "cmpt_";
    const char *flag = g->admtype == kCmptIvb ? "ivb_err" : g->admtype == kCmptInf ? "inf_err" : "oral_err";
    Multi x{g, g->ncomps, pre, pre + flag};
    L(x, pre + "ivb_err = 0;");
    L(x, pre + "inf_err = 0;");
    L(x, pre + "oral_err = 0;");
    if (!check(x, kCmptTime, dosing(x) ? kCmptDosingData : kCmptRequired)) return;
    if (!check(x, kCmptPconc, kCmptRequired)) return;
    if (!dosing(x)) {
        L(x, "if $T < 0 then do;");
        L(x, pre + "ivb_err = 1; " + pre + "inf_err = 1; " + pre + "oral_err = 1;");
        L(x, "end;");
    }
    if (!copy(x, kCmptScale1, kCmptOptional, "scale1", "1")) return;
    if (g->admtype != kCmptInf) {
        if (!copy(x, kCmptScale2, kCmptOptional, "scale2", "1")) return;
        if (x.n == 3) {
            if (!copy(x, kCmptScale3, kCmptOptional, "scale3", "1")) return;
            if (!checks(x, {kCmptPconc2, kCmptPconc3}, kCmptOptional)) return;
        }
    }
    bool done;
    switch (g->admtype) {
        case kCmptIvb: done = bolus(x); break;
        case kCmptInf: done = infusion(x); break;
        default: done = oral(x); break;
    }
    if (done) common_tail(x);
}
