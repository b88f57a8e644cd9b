// The one-compartment models: the common preamble, then bolus, infusion or oral dosing,
// each with rate constants (KE) or clearance and volume (CL/VOL): closed forms of one dose
// at time 0, or the dosing-record macro, and the checks of the keywords the model ignores.
#include "cmpt/cmpt_internal.h"
#include "module/module.h"

namespace {

// Splits every route in two: without dosing records the closed form is written as program lines,
// with them cmpt_dosing_macro does the work.
bool dosing(const CmptGen *g) { return g->st->dosing; }

// Keywords of the other parameterisation, checked once they are known not to apply.
bool check_other_parms(CmptGen *g) {
    // A parmtype of 1 means KE was used, so CL and VOL are the ones to check; any other value
    // means CL/VOL. The && leaves VOL unchecked once the check of CL returns false.
    if (g->parmtype == 1) return cmpt_keyword_check(g, kCmptCl, kCmptUnused) && cmpt_keyword_check(g, kCmptVol, kCmptUnused);
    return cmpt_keyword_check(g, kCmptKe, kCmptUnused);
}

// The keywords of the two- and three-compartment models, which every one-compartment
// family ends with.
void common_tail(CmptGen *g) {
    static const int kUnused[] = {kCmptCl2, kCmptVol2, kCmptK12, kCmptK21, kCmptCl3,   kCmptVol3,  kCmptK13,
                                  kCmptK31, kCmptK20,  kCmptK30, kCmptDose2, kCmptDose3, kCmptScale2, kCmptScale3};
    // The first check that returns false ends the walk, so the order of the table decides which
    // keywords are still looked at.
    for (int code : kUnused)
        if (!cmpt_keyword_check(g, code, kCmptUnused)) return;
    if (cmpt_keyword_check(g, kCmptPconc2, kCmptNotAllowed)) cmpt_keyword_check(g, kCmptPconc3, kCmptNotAllowed);
}

// The elimination constant with its sign checks; `err` names the route's error flag.
// Returns false when a required keyword is missing.
bool elimination(CmptGen *g, const char *err_ke, const char *err_cl, const char *err_vol) {
    // The sign tests are written into the generated program and act when it runs; only a failed
    // keyword check makes this function return false. KE may be 0, but CL and VOL must be above 0,
    // since the formulas divide by both.
    if (g->parmtype == 1) {
        if (!cmpt_keyword_check(g, kCmptKe, kCmptRequired)) return false;
        cmpt_line(g, err_ke);
        if (dosing(g)) cmpt_line(g, "_1cmpt_k10 = $K;");
        return true;
    }
    if (!cmpt_keyword_check(g, kCmptCl, kCmptRequired) || !cmpt_keyword_check(g, kCmptVol, kCmptRequired))
        return false;
    cmpt_line(g, err_cl);
    cmpt_line(g, err_vol);
    // The macro path takes its rate constant from this variable, while the closed forms spell out
    // $C/$V themselves. CL = 5 and VOL = 50 give 0.1.
    if (dosing(g)) cmpt_line(g, "_1cmpt_k10 = $C/$V;");
    return true;
}

// The statement's infusion settings as the macro reads them: the keyword's text, or -101.
void dosing_settings(CmptGen *g, int mode) {
    // Must run before cmpt_dosing_macro, so that both settings are assigned ahead of the macro's
    // lines. The caller picks the mode: infusion treats RATE and DURN as optional, bolus and oral
    // as dosing settings.
    if (!cmpt_keyword_check(g, kCmptRate, mode)) return;
    cmpt_line(g, g->given[kCmptRate] ? "_1cmpt_rate = $R;" : "_1cmpt_rate = -101;");
    if (!cmpt_keyword_check(g, kCmptDurn, mode)) return;
    cmpt_line(g, g->given[kCmptDurn] ? "_1cmpt_durn = $U;" : "_1cmpt_durn = -101;");
}

void bolus(CmptGen *g) {
    if (!cmpt_keyword_check(g, kCmptDose1, dosing(g) ? kCmptDosingData : kCmptOptional)) return;
    // Without DOSE1 the prediction is that of a unit dose.
    cmpt_line(g, g->given[kCmptDose1] ? "_1cmpt_dose1 = $D;" : "_1cmpt_dose1 = 1;");
    if (!elimination(g, "if $K < 0 then _1cmpt_ivb_err = 1;", "if $C le 0 then _1cmpt_ivb_err = 1;",
                     "if $V le 0 then _1cmpt_ivb_err = 1;"))
        return;
    // The lines from elimination have to come first, because this block opens by testing the flag
    // they set. Dose 100, KE 0.1, time 10 and scale 1 give 100*exp(-1), about 36.8. When the flag
    // is set the prediction becomes missing.
    if (!dosing(g)) {
        cmpt_line(g, "if _1cmpt_ivb_err eq 0 then do;");
        cmpt_line(g, g->parmtype == 1 ? "$P = _1cmpt_dose1*exp(-$K*$T)/_1cmpt_scale1;"
                                      : "$P = (_1cmpt_dose1*(exp(-($C/$V)*$T)))/_1cmpt_scale1;");
        cmpt_line(g, "end;");
        cmpt_line(g, "else do; $P = . ;");
        cmpt_line(g, "end;");
    }
    if (!check_other_parms(g)) return;
    if (dosing(g)) {
        dosing_settings(g, kCmptDosingSetting);
        cmpt_dosing_macro(g, kCmptIvb);
    }
    if (!cmpt_keyword_check(g, kCmptKa, kCmptUnused)) return;
    // With dosing records RATE and DURN were already checked in dosing_settings, under another
    // mode, so they are reported as unused only on the closed-form path.
    if (!dosing(g) && !(cmpt_keyword_check(g, kCmptRate, kCmptUnused) && cmpt_keyword_check(g, kCmptDurn, kCmptUnused)))
        return;
    if (cmpt_keyword_check(g, kCmptDose0, kCmptUnused) && cmpt_keyword_check(g, kCmptScale0, kCmptUnused) &&
        cmpt_keyword_check(g, kCmptPconc0, kCmptNotAllowed))
        common_tail(g);
}

// One infusion from time 0 at rate _1cmpt_rate for _1cmpt_durn. With KE = 0 nothing is
// eliminated: the amount grows as rate times time, which the general form reaches only as
// a limit (0/0), so that case has its own lines.
void infusion_closed_form(CmptGen *g) {
    cmpt_line(g, "if _1cmpt_inf_err eq 0 then do;");
    if (g->parmtype == 1) {
        cmpt_line(g, "if $K = 0 then do;");
        cmpt_line(g, "if $T <= _1cmpt_durn then $P = (_1cmpt_rate*$T)/_1cmpt_scale1;");
        cmpt_line(g, "else $P = (_1cmpt_rate*_1cmpt_durn)/_1cmpt_scale1;");
        cmpt_line(g, "end;");
        cmpt_line(g, "else do;");
        // During the infusion the amount climbs towards rate/KE; afterwards the amount reached at
        // the end decays over the time since then. Rate 10, duration 2 and KE 0.5 give
        // 20*(1-exp(-0.5)), about 7.87, at time 1 and 20*(1-exp(-1))*exp(-1), about 4.65, at time
        // 4. At time 2 both forms agree.
        cmpt_line(g, "if $T <= _1cmpt_durn then");
        cmpt_line(g, "$P = ((_1cmpt_rate/$K)*(1-exp(-$K*$T)))/_1cmpt_scale1;");
        cmpt_line(g, "else");
        cmpt_line(g, "$P = ((_1cmpt_rate/$K)*(1-exp(-$K*_1cmpt_durn))*exp(-$K*($T-_1cmpt_durn)))/_1cmpt_scale1;");
        cmpt_line(g, "end;");
    } else {
        // No zero case is needed here: CL le 0 has already set the error flag, so this branch is
        // not reached with a zero divisor. The factor $V/$C is one over the rate constant.
        cmpt_line(g, "if $T <= _1cmpt_durn then");
        cmpt_line(g, "$P = (_1cmpt_rate*$V/$C)*(1.0/_1cmpt_scale1)*(1-exp(-($C/$V)*$T));");
        cmpt_line(g, "else");
        cmpt_line(g, "$P = (_1cmpt_rate*$V/$C)*(1.0/_1cmpt_scale1)*(1-exp(-($C/$V)*_1cmpt_durn))*exp(-($C/$V)*($T-_1cmpt_durn));");
    }
    cmpt_line(g, "end;");
    cmpt_line(g, "else do; $P = . ;");
    cmpt_line(g, "end;");
}

void infusion(CmptGen *g) {
    if (!cmpt_keyword_check(g, kCmptDose1, dosing(g) ? kCmptDosingData : kCmptOptional)) return;
    cmpt_line(g, g->given[kCmptDose1] ? "_1cmpt_dose1 = $D;" : "_1cmpt_dose1 = 1;");
    if (!cmpt_keyword_check(g, kCmptRate, kCmptOptional) || !cmpt_keyword_check(g, kCmptDurn, kCmptOptional)) return;
    const bool rate = g->given[kCmptRate], durn = g->given[kCmptDurn];
    // This applies with dosing records too. The message carries the statement-error status, but
    // generation goes on.
    if (!rate && !durn) cmpt_message(g, kVtMsgCmptInfusionSetting, 0, kStatusStatements);
    if (!dosing(g)) {
        // RATE wins when both are given: the duration is then derived from dose and rate, DURN's
        // value is not used and a message says so. Dose 100 at rate 25 lasts 4; with DURN = 5
        // alone the rate is 20.
        if (rate) {
            cmpt_line(g, "_1cmpt_rate = $R;");
            cmpt_line(g, "_1cmpt_durn = _1cmpt_dose1/_1cmpt_rate;");
            if (durn) cmpt_message(g, kVtMsgCmptRateAndDurn, 0, 0);
        } else if (durn) {
            cmpt_line(g, "_1cmpt_durn = $U;");
            cmpt_line(g, "_1cmpt_rate = _1cmpt_dose1/_1cmpt_durn;");
        }
        cmpt_line(g, "if _1cmpt_rate < 0 or _1cmpt_durn < 0 then _1cmpt_inf_err = 1;");
    }
    if (!elimination(g, "if $K < 0 then _1cmpt_inf_err = 1;", "if $C le 0 then _1cmpt_inf_err = 1;",
                     "if $V le 0 then _1cmpt_inf_err = 1;"))
        return;
    if (!dosing(g)) infusion_closed_form(g);
    if (!check_other_parms(g)) return;
    if (dosing(g)) {
        // The block that assigns rate and duration above is skipped with dosing records, so this
        // is where the macro gets them.
        dosing_settings(g, kCmptOptional);
        cmpt_dosing_macro(g, kCmptInf);
    }
    if (cmpt_keyword_check(g, kCmptDose0, kCmptUnused) && cmpt_keyword_check(g, kCmptKa, kCmptUnused) &&
        cmpt_keyword_check(g, kCmptScale0, kCmptUnused) && cmpt_keyword_check(g, kCmptPconc0, kCmptNotAllowed))
        common_tail(g);
}

// One oral dose DOSE0 into the depot at time 0, and DOSE1 (when given) into the central
// compartment. With KA equal to the elimination constant the general form is 0/0; its
// limit D0*ka*t*exp(-k*t) has its own line.
void oral_closed_form(CmptGen *g) {
    const bool d1 = g->given[kCmptDose1];
    cmpt_line(g, "if _1cmpt_oral_err eq 0 then do;");
    if (g->parmtype == 1) {
        // The comparison is exact, so nearly equal constants still take the general form. Dose
        // 100, both constants 0.5 and time 2 give 100*0.5*2*exp(-1), about 36.8.
        cmpt_line(g, "if $A = $K then");
        cmpt_line(g, d1 ? "$P = ((_1cmpt_dose0*$A*$T*exp(-$K*$T))/_1cmpt_scale1) + (_1cmpt_dose1*exp(-$K*$T)/_1cmpt_scale1);"
                        : "$P = (_1cmpt_dose0*$A*$T*exp(-$K*$T))/_1cmpt_scale1;");
        cmpt_line(g, "else");
        // Dose 100, KA 1, KE 0.5 and time 2 give 100*(exp(-1)-exp(-2))/0.5, about 46.5. If KA is
        // below KE, the difference of exponentials and the divisor are both negative, so the
        // result stays positive.
        cmpt_line(g, d1 ? "$P = ((_1cmpt_dose0*$A*(exp(-$K*$T) - exp(-$A*$T)))/(_1cmpt_scale1*($A-$K))) + "
                          "(_1cmpt_dose1*exp(-$K*$T)/_1cmpt_scale1);"
                        : "$P = (_1cmpt_dose0*$A*(exp(-$K*$T) - exp(-$A*$T)))/(_1cmpt_scale1*($A-$K));");
    } else {
        cmpt_line(g, "if $A = ($C/$V) then");
        cmpt_line(g, d1 ? "$P = ((_1cmpt_dose0*$A*$T*exp(-($C/$V)*$T))/_1cmpt_scale1) + "
                          "(_1cmpt_dose1*exp(-($C/$V)*$T)/_1cmpt_scale1);"
                        : "$P = (_1cmpt_dose0*$A*$T*exp(-($C/$V)*$T))/_1cmpt_scale1;");
        cmpt_line(g, "else");
        cmpt_line(g, d1 ? "$P = ((_1cmpt_dose0*$A*(exp(-($C/$V)*$T) - exp(-$A*$T)))/(_1cmpt_scale1*($A-($C/$V)))) + "
                          "(_1cmpt_dose1*exp(-($C/$V)*$T)/_1cmpt_scale1);"
                        : "$P = (_1cmpt_dose0*$A*(exp(-($C/$V)*$T) - exp(-$A*$T)))/(_1cmpt_scale1*($A-($C/$V)));");
    }
    cmpt_line(g, "end;");
    cmpt_line(g, "else do; $P = . ;");
    cmpt_line(g, "end;");
}

void oral(CmptGen *g) {
    if (!cmpt_keyword_check(g, kCmptKa, kCmptRequired)) return;
    cmpt_line(g, "if $A < 0 then _1cmpt_oral_err = 1;");
    if (!cmpt_keyword_check(g, kCmptDose0, dosing(g) ? kCmptDosingData : kCmptOptional)) return;
    cmpt_line(g, g->given[kCmptDose0] ? "_1cmpt_dose0 = $O;" : "_1cmpt_dose0 = 1;");
    if (!cmpt_keyword_check(g, kCmptDose1, kCmptOptional)) return;
    // The default is 0, unlike DOSE0's 1: an oral model has no central dose unless one is asked
    // for.
    cmpt_line(g, g->given[kCmptDose1] ? "_1cmpt_dose1 = $D;" : "_1cmpt_dose1 = 0;");
    if (!cmpt_keyword_check(g, kCmptScale0, kCmptOptional)) return;
    cmpt_line(g, g->given[kCmptScale0] ? "_1cmpt_scale0 = $Z;" : "_1cmpt_scale0 = 1;");
    if (!elimination(g, "if $K < 0 then _1cmpt_oral_err = 1;", "if $C le 0 then _1cmpt_oral_err = 1;",
                     "if $V le 0 then _1cmpt_oral_err = 1;"))
        return;
    if (!dosing(g)) oral_closed_form(g);
    if (!check_other_parms(g)) return;
    if (!dosing(g)) {
        if (!cmpt_keyword_check(g, kCmptPconc0, kCmptOptional)) return;
        if (g->given[kCmptPconc0]) {
            // The depot's prediction is set (to missing) on both branches, like PCONC.
            cmpt_line(g, "if _1cmpt_oral_err eq 0 then do;");
            // The depot only loses drug, at rate KA, and has its own scale.
            cmpt_line(g, "$Q = _1cmpt_dose0*exp(-1*$A*$T)/_1cmpt_scale0;");
            cmpt_line(g, "end;");
            cmpt_line(g, "else do; $Q = . ;");
            cmpt_line(g, "end;");
        }
        if (!cmpt_keyword_check(g, kCmptRate, kCmptUnused) || !cmpt_keyword_check(g, kCmptDurn, kCmptUnused)) return;
    } else {
        if (!cmpt_keyword_check(g, kCmptPconc0, kCmptNotWithDosing)) return;
        dosing_settings(g, kCmptDosingSetting);
        cmpt_dosing_macro(g, kCmptOral);
        // Both keywords were accepted as optional above, before the paths split; this second check
        // handles them as ignored with dosing records.
        if (!cmpt_keyword_check(g, kCmptDose1, kCmptDosingIgnored) ||
            !cmpt_keyword_check(g, kCmptScale0, kCmptDosingIgnored))
            return;
    }
    common_tail(g);
}

}  // namespace

// Writes the lines shared by all routes, then hands over to one route. The flags are cleared first
// because the later tests only set them to 1. A negative time sets all three, so whichever route
// follows yields a missing prediction; with dosing records that test is left out.
void cmpt_one_compartment(CmptGen *g) {
    cmpt_line(g, "_1cmpt_ivb_err = 0;");
    cmpt_line(g, "_1cmpt_inf_err = 0;");
    cmpt_line(g, "_1cmpt_oral_err = 0;");
    if (!cmpt_keyword_check(g, kCmptTime, dosing(g) ? kCmptDosingData : kCmptRequired)) return;
    if (!cmpt_keyword_check(g, kCmptPconc, kCmptRequired)) return;
    if (!dosing(g)) {
        cmpt_line(g, "if $T < 0 then do;");
        cmpt_line(g, "_1cmpt_ivb_err = 1; _1cmpt_inf_err = 1; _1cmpt_oral_err = 1;");
        cmpt_line(g, "end;");
    }
    if (!cmpt_keyword_check(g, kCmptScale1, kCmptOptional)) return;
    cmpt_line(g, g->given[kCmptScale1] ? "_1cmpt_scale1 = $S;" : "_1cmpt_scale1 = 1;");
    // Any admtype other than bolus or infusion is treated as oral.
    switch (g->admtype) {
        case kCmptIvb: bolus(g); break;
        case kCmptInf: infusion(g); break;
        default: oral(g); break;
    }
}
