// The tables a run writes around its technique: the notes, InputOpts and
// ProblemDescription at the start, and at the end IterStop, ConvergenceStatus and
// the log messages that explain the termination code.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "module/message_numbers.h"
#include "module/output_methods.h"
#include "nlp/run/run_internal.h"


namespace {

// A member of the missing-value family other than "." itself: the listing shows it blank,
// so a row with it is a label without a value.
constexpr uint64_t kBlankValueBits = 0xFFFFD20000000000ull;

void *make_string(const char *s) { return host_make_string(s, static_cast<int64_t>(std::strlen(s))); }
void *label(int number) { return host_label_text(kNlpMsgs, number); }

// Notes: full form {577, 371, 273}, short form without 371.
void note(NlpProblem *p, NlpOut &out, void *text, bool full) {
    OutputAttr a[3] = {mod_attr_text(kOutKeyNote, text), mod_attr_char(kOutKeyAlign, 'c'), mod_attr_int(kOutKeyFullForm, 1)};
    out.call(p->output, kOutNote, full ? 3 : 2, a);
}

// A factoid table on the output object; null when the request failed.
void *create_factoid(NlpProblem *p, NlpOut &out, const char *tmpl, const char *name, int lab, bool label_twice) {
    OutputAttr a[8] = {mod_attr_counted(kOutKeyKind, "rvx", 3),   mod_attr_counted(kOutKeyClass, "factoid", 7),
                       mod_attr_object(kOutKeyCreated, nullptr),       mod_attr_int(kOutKeyCreateOption, -1),
                       mod_attr_text(kOutKeyTemplate, make_string(tmpl)), mod_attr_text(kOutKeyName, make_string(name)),
                       mod_attr_text(kOutKeyLabel, label(lab)),      mod_attr_text(kOutKeyCaption, label(lab))};
    if (out.call(p->output, kOutCreate, label_twice ? 8 : 7, a) < 0) return nullptr;
    return a[2].value.p;
}

void end_and_release(NlpOut &out, void *table) {
    if (out.call(table, kOutEnd, 0, nullptr) >= 0) nlp_fixed_entry(table, kOutFixedRelease, 0, nullptr);
}

int technique_note(const NlpProblem *p) {
    switch (p->technique) {
    case kNlpTrureg: return 60;
    case kNlpNewrap: return 62;
    case kNlpNrridg: return 61;
    case kNlpNrlins: return 74;
    case kNlpOldrap: return 63;
    case kNlpGaunew: return 65;
    case kNlpLevmar: return 64;
    case kNlpDbldog: return 66;
    case kNlpQuanew10: return 68;
    case kNlpQuanew: return 69;
    case kNlpHyquan: return 67;
    case kNlpCongra: return 70;
    case kNlpNmsimp: return 71;
    case kNlpNmsim2: return 72;
    case kNlpQuadas: return p->conset_mode == kNlpConsetRange ? 75 : 73;
    case kNlpVmcwd: return 56;
    }
    return 59;
}

void input_opts(NlpProblem *p, NlpOut &out) {
    void *t = create_factoid(p, out, "Lume.NLP.InputOpts", "InputOpts", kNlpMsgTableInputOpts, false);
    if (!t) return;
    const int tech = p->technique;
    auto row = [&](int lab, double v, bool integer) {
        OutputAttr a[4] = {mod_attr_text(kOutKeyLabel, label(lab)), mod_attr_double(kOutKeyValue, v),
                           mod_attr_int(kOutKeyItemWidth, integer ? 10 : 12), mod_attr_int(kOutKeyFormat, integer ? 0 : 99)};
        out.call(t, kOutFactoidItem, 4, a);
    };
    row(kNlpMsgOptMiniter, p->min_iter, true);
    row(kNlpMsgOptMaxiter, p->max_iter, true);
    row(kNlpMsgOptMaxfunc, p->max_func, true);
    if (p->has_nonlinear) row(kNlpMsgOptMaxiterSub, p->aux_limit, true);
    if (p->max_time < kNumBig) row(kNlpMsgOptMaxtime, p->max_time, false);
    if (tech != kNlpNmsimp && tech != kNlpNmsim2) {
        row(kNlpMsgOptAbsgconv, p->absgconv, false);
        row(kNlpMsgOptGconv, p->gconv, false);
    }
    if (tech >= kNlpTrureg && tech <= kNlpLevmar) row(kNlpMsgOptGconv2, p->gconv2, false);
    row(kNlpMsgOptAbsfconv, p->absfconv, false);
    row(kNlpMsgOptFconv, p->fconv, false);
    row(kNlpMsgOptFconv2, p->fconv2, false);
    row(kNlpMsgOptFsize, p->fsize, false);
    row(kNlpMsgOptAbsxconv, p->absxconv, false);
    row(kNlpMsgOptXconv, p->xconv, false);
    row(kNlpMsgOptXsize, p->xsize, false);
    row(kNlpMsgOptAbsconv, p->absconv, false);
    if (tech == kNlpNmsimp || tech == kNlpNmsim2) {
        row(kNlpMsgOptInstepSimplex, p->instep, false);
        row(kNlpMsgOptSinghess, p->hess_sing_tol, false);
    } else {
        if (tech == kNlpNewrap || tech == kNlpGaunew || tech == kNlpQuanew10 || tech == kNlpQuanew ||
            tech == kNlpHyquan || tech == kNlpCongra) {
            row(kNlpMsgOptLinesearch, p->line_search, true);
            row(kNlpMsgOptLsAlpha, p->instep, false);
            row(kNlpMsgOptLsprecision, p->ls_precision, false);
            row(kNlpMsgOptDampstep, p->damp_step, false);
            if (p->max_step < kNumBig) row(kNlpMsgOptMaxstep, p->max_step, false);
        }
        if (tech == kNlpTrureg || tech == kNlpLevmar || tech == kNlpDbldog) row(kNlpMsgOptInstepRadius, p->instep, false);
        else if (tech >= kNlpDbldog && tech <= kNlpCongra && !nlp_is_missing_or_inf(p->inhessian))
            row(kNlpMsgOptInhessian, p->inhessian, false);
        if (p->fd_code != 0) {
            row(kNlpMsgOptFdigits, p->fdigits, false);
            if (p->has_nonlinear) row(kNlpMsgOptCdigits, p->cdigits, false);
        }
        row(kNlpMsgOptSinghess, p->hess_sing_tol, false);
        if (p->has_bounds || p->has_linear || p->has_nonlinear) {
            row(kNlpMsgOptLceps, p->feas_tol, false);
            row(kNlpMsgOptLcsingular, p->lin_sing_tol, false);
            row(kNlpMsgOptLcdeact, p->release_tol, false);
        }
    }
    end_and_release(out, t);
}

void problem_description(NlpProblem *p, NlpOut &out, int n_lower, int n_upper) {
    void *t = create_factoid(p, out, "Lume.NLP.ProblemDescription", "ProblemDescription", kNlpMsgTableProblem, false);
    if (!t) return;
    auto row = [&](int lab, OutputAttr value) {
        value.key = kOutKeyValue;
        OutputAttr a[5] = {mod_attr_int(kOutKeyPlace, 1), mod_attr_text(kOutKeyLabel, label(lab)), value, mod_attr_int(kOutKeyItemWidth, 12),
                           mod_attr_int(kOutKeyFormat, 0)};
        out.call(t, kOutFactoidItem, 5, a);
    };
    row(kNlpMsgItemParameters, mod_attr_int(kOutKeyNone, p->n));
    if (p->m > 1) row(kNlpMsgItemFunctions, mod_attr_int(kOutKeyNone, p->m));
    if (p->has_bounds) {
        row(kNlpMsgItemLowerBounds, mod_attr_int(kOutKeyNone, n_lower));
        row(kNlpMsgItemUpperBounds, mod_attr_int(kOutKeyNone, n_upper));
    }
    if (p->n_lin != 0) row(kNlpMsgItemLinear, mod_attr_int(kOutKeyNone, p->n_lin));
    if (p->n_nlc != 0) {
        row(kNlpMsgItemNonlinear, mod_attr_int(kOutKeyNone, p->n_nlc));
        if (p->n_nlc_eq != 0) row(kNlpMsgItemNonlinearEq, mod_attr_int(kOutKeyNone, p->n_nlc_eq));
    }
    if (p->hess_storage == kNlpHessSparse || p->hess_storage == kNlpHessDiagonal)
        row(p->hess_storage == kNlpHessSparse ? kNlpMsgItemSparseHessian : kNlpMsgItemDiagonalHessian, mod_attr_double(kOutKeyNone, num_from_bits(kBlankValueBits)));
    end_and_release(out, t);
}

const char *const kCriterionNames[] = {"ABSCONV ", "ABSFCONV", "ABSGCONV", "ABSXCONV", "FCONV   ",
                                       "GCONV   ", "XCONV   ", "FCONV2  ", "GCONV2  "};
const char *criterion_name(int h) { return h >= 1 && h <= 9 ? kCriterionNames[h - 1] : "        "; }

int clamp_int(double v) {
    if (!(v == v)) return 0;
    if (v > 2147483647.0) return 2147483647;
    if (v < -2147483647.0) return -2147483647;
    return static_cast<int>(v);
}

// IterStop rows for the technique's row set S.
void iter_stop(NlpProblem *p, NlpOut &out, int S) {
    void *t = create_factoid(p, out, "Lume.NLP.IterStop", "IterStop", kNlpMsgTableIterStop, true);
    if (!t) return;
    int k = 0;
    auto row = [&](int lab, OutputAttr value, int d) {
        value.key = kOutKeyValue;
        bool integer = value.type != kAttrDouble;
        OutputAttr a[5] = {mod_attr_int(kOutKeyPlace, (k++ % 2) + 1), mod_attr_text(kOutKeyLabel, label(lab)), value,
                           mod_attr_int(kOutKeyItemWidth, integer ? 8 : 12), mod_attr_int(kOutKeyFormat, d)};
        out.call(t, kOutFactoidItem, 5, a);
    };
    auto in = [S](std::initializer_list<int> set) {
        for (int v : set)
            if (v == S) return true;
        return false;
    };
    double fuser = nlp_is_missing_or_inf(p->f) ? 0.0 : (p->maximize ? -p->f : p->f);
    row(kNlpMsgItemIterations, mod_attr_double(kOutKeyNone, p->iteration), 0);
    row(kNlpMsgItemFuncCalls, mod_attr_int(kOutKeyNone, p->func_calls), 0);
    if (in({12, 19, 25, 35})) row(kNlpMsgItemHessCallsLsq, mod_attr_int(kOutKeyNone, p->hess_calls), 0);
    if (in({14, 22, 25, 36, 259})) row(kNlpMsgItemGradCalls, mod_attr_int(kOutKeyNone, p->grad_calls), 0);
    if (in({17, 32, 34})) row(kNlpMsgItemHessCalls, mod_attr_int(kOutKeyNone, p->hess_calls), 0);
    if (in({27, 30})) row(kNlpMsgItemRestarts, mod_attr_int(kOutKeyNone, p->restarts), 0);
    if (in({12, 14, 17, 19, 22, 25, 27, 32, 34, 35, 36, 259}))
        row(p->last_released > 0 && S != 36 ? kNlpMsgItemActiveReleased : kNlpMsgItemActive, mod_attr_int(kOutKeyNone, p->n_active + p->n_active_bounds), 0);
    if (in({12, 14, 17, 19, 22, 25, 27, 32, 34, 35, 259})) row(kNlpMsgItemObjective, mod_attr_double(kOutKeyNone, fuser), 78);
    if (in({12, 14, 17, 19, 22, 25, 32, 34, 35})) row(kNlpMsgItemMaxGrad, mod_attr_double(kOutKeyNone, p->max_proj_grad), 76);
    if (in({30, 36})) {
        row(kNlpMsgItemObjective, mod_attr_double(kOutKeyNone, fuser), 78);
        row(kNlpMsgItemMaxViolation, mod_attr_double(kOutKeyNone, p->max_violation), 78);
    }
    if (S == 36) {
        row(kNlpMsgItemMaxProjGrad, mod_attr_double(kOutKeyNone, p->max_proj_grad), 76);
        row(kNlpMsgItemLagrangian, mod_attr_double(kOutKeyNone, p->lagrangian), 78);
        row(kNlpMsgItemMaxLagGrad, mod_attr_double(kOutKeyNone, p->nlc_stat), 76);
    }
    if (in({12, 32})) row(kNlpMsgItemPredRatio, mod_attr_double(kOutKeyNone, p->step_stat2), 74);
    if (S == 30) row(kNlpMsgItemSize, mod_attr_double(kOutKeyNone, p->dir_measure), 78);
    if (S == 27) {
        row(kNlpMsgItemSimplexSd, mod_attr_double(kOutKeyNone, p->dir_measure), 76);
        row(kNlpMsgItemStep, mod_attr_double(kOutKeyNone, p->step), 76);
        row(kNlpMsgItemSimplexGrad, mod_attr_double(kOutKeyNone, p->max_proj_grad), 76);
    }
    if (in({14, 22, 25, 34, 35, 36, 259})) row(kNlpMsgItemSlope, mod_attr_double(kOutKeyNone, -p->dir_measure), 76);
    if (in({17, 19, 34, 35})) row(kNlpMsgItemRidge, mod_attr_double(kOutKeyNone, p->ridge), 74);
    if (in({12, 17, 19, 32, 34})) row(kNlpMsgItemTrustRadius, mod_attr_double(kOutKeyNone, p->radius), 74);
    if (in({12, 14, 32})) row(kNlpMsgItemRadius, mod_attr_double(kOutKeyNone, p->step_stat1), 74);
    end_and_release(out, t);
}

int row_set(const NlpProblem *p) {
    const bool ls = p->least_squares != 0;
    switch (p->technique) {
    case kNlpTrureg: return ls ? 12 : 32;
    case kNlpNewrap: case kNlpGaunew: return ls ? 35 : 34;
    case kNlpNrridg: case kNlpNrlins: case kNlpOldrap: return ls ? 19 : 17;
    case kNlpLevmar: return 12;
    case kNlpDbldog: return 14;
    case kNlpQuanew10: case kNlpQuanew: return p->has_nonlinear ? 36 : 22;
    case kNlpHyquan: return 25;
    case kNlpCongra: case kNlpQuadas: return p->conset_mode == kNlpConsetRange ? 259 : 22;
    case kNlpNmsimp: case kNlpNmsim2: return p->has_nonlinear ? 30 : 27;
    }
    return 0;
}

}  // namespace

const char *nlp_technique_name(int technique) {
    switch (technique) {
    case kNlpTrureg: return "TRUREG  ";
    case kNlpNewrap: return "NEWRAP  ";
    case kNlpNrridg: return "NRRIDG  ";
    case kNlpNrlins: return "NRLINS  ";
    case kNlpOldrap: return "OLDRAP  ";
    case kNlpGaunew: return "GAUNEW  ";
    case kNlpLevmar: return "LEVMAR  ";
    case kNlpDbldog: return "DBLDOG  ";
    case kNlpQuanew10: case kNlpQuanew: return "QUANEW  ";
    case kNlpHyquan: return "HYQUAN  ";
    case kNlpCongra: return "CONGRA  ";
    case kNlpNmsimp: return "NMSIMP  ";
    case kNlpNmsim2: return "NMSIM2  ";
    case kNlpQuadas: return "QUADAS  ";
    case kNlpVmcwd: return "VMCWD   ";
    }
    return "NONE    ";
}

void nlp_input_tables(NlpProblem *p) {
    if (p->print_level == 0.0) return;
    int n_lower = 0, n_upper = 0;
    if (p->has_bounds)
        for (int i = 0; i < p->n; ++i) {
            if (p->lower[i] > -kNumBig) ++n_lower;
            if (p->upper[i] < kNumBig) ++n_upper;
        }
    NlpOut out;
    out.call(p->output, kOutAccept, 0, nullptr);
    const int tech = p->technique;
    const bool nlc = p->has_nonlinear != 0;
    note(p, out, label(technique_note(p)), true);
    if (nlc && (tech == kNlpNmsimp || tech == kNlpQuanew))
        note(p, out, label(tech == kNlpNmsimp ? kNlpMsgNmsimpNlc : kNlpMsgQuanewNlc), true);
    if (p->print_level == 4.0 || p->print_level > 4) {
        input_opts(p, out);
        note(p, out, label(technique_note(p)), false);
        if (nlc && (tech == kNlpNmsimp || tech == kNlpQuanew))
            note(p, out, label(tech == kNlpNmsimp ? kNlpMsgNmsimpNlc : kNlpMsgQuanewNlc), false);
    }
    if (tech == kNlpQuanew10) note(p, out, label(75 + p->update), true);
    else if (tech == kNlpDbldog || tech == kNlpQuanew || tech == kNlpHyquan) note(p, out, label(77 + p->update), true);
    else if (tech == kNlpCongra) note(p, out, label(79 + p->update), true);
    if (tech == kNlpHyquan) note(p, out, host_message_object(kNlpMsgs, kNlpMsgHybridVersion, p->version), false);
    if ((tech == kNlpQuanew10 || tech == kNlpQuanew) && nlc) note(p, out, label(p->version == 1 ? kNlpMsgLagrangeVersion1 : kNlpMsgLagrangeVersion2), false);
    if (tech == kNlpTrureg || tech == kNlpNewrap || tech == kNlpNrridg || tech == kNlpGaunew || tech == kNlpLevmar || tech == kNlpDbldog)
        note(p, out, label(90 + p->hescal), true);
    const int d = p->deriv_level, fd = p->fd_code;
    if (d > 0 && fd % 10 != 0) note(p, out, label(kNlpMsgFdGradient), false);
    if (d == 2 && (fd / 10) % 10 != 0) note(p, out, label(kNlpMsgFdHessian), false);
    if (d == 3 && (fd / 100) % 10 != 0) note(p, out, label(kNlpMsgFdSecond), false);
    if (d == 4 && (fd / 1000) % 10 >= 1 && (fd / 1000) % 10 <= 4) note(p, out, label(kNlpMsgFdSecond), false);
    if (nlc && (fd / 10000) % 10 != 0) note(p, out, label(kNlpMsgFdJacobianNlc), false);
    if (fd != 0 && p->fdint >= 1 && p->fdint <= 3) note(p, out, label(206 + p->fdint), false);
    problem_description(p, out, n_lower, n_upper);
}

// A log note of the termination; a run whose job asks for no printed output (a search
// nested inside another run's objective) leaves the log alone.
namespace {

template <typename... A>
void log_note(const NlpProblem *p, int number, A... args) {
    if (p->job && p->job->noprint) return;
    host_message(kNlpMsgs, number, args...);
}

}  // namespace


int nlp_termination_tables(NlpProblem *p, int code, int flag) {
    NlpOut out;
    const bool print = p->print_level != 0.0;
    // 1. close the iteration history
    if (p->history_table) {
        if (out.call(p->history_table, kOutEnd, 0, nullptr) >= 0) {
            OutputAttr h = mod_attr_object(kOutKeyNone, p->history_object);
            out.call(p->output, kOutPublish, 1, &h);
        }
        p->history_table = nullptr;
    }
    const char *name = nlp_technique_name(p->technique);
    const bool named = std::strcmp(name, "NONE    ") != 0;
    const int S = row_set(p);
    if (print && flag == 0 && named && S != 0) iter_stop(p, out, S);

    // 4. ConvergenceStatus with its two bound columns
    double status = 0.0;
    void *reason = nullptr;
    void *table = nullptr;
    if (print) {
        OutputAttr c[7] = {mod_attr_counted(kOutKeyKind, "rvx", 3), mod_attr_counted(kOutKeyClass, "data", 4),
                           mod_attr_object(kOutKeyCreated, nullptr),     mod_attr_int(kOutKeyCreateOption, -1),
                           mod_attr_text(kOutKeyName, make_string("ConvergenceStatus")),
                           mod_attr_text(kOutKeyLabel, label(kNlpMsgTableConvergence)),    mod_attr_int(kOutKeyNone, 0)};
        if (out.call(p->output, kOutCreate, 6, c) >= 0) {
            table = c[2].value.p;
            OutputAttr s[3] = {mod_attr_int(kOutKeyColumnType, 5), mod_attr_text(kOutKeyName, make_string("Status")),
                               mod_attr_storage(kOutKeyStorage, &status)};
            OutputAttr r[3] = {mod_attr_int(kOutKeyColumnType, 66), mod_attr_text(kOutKeyName, make_string("Reason")),
                               mod_attr_storage(kOutKeyStorage, &reason)};
            if (out.call(table, kOutColumn, 3, s) < 0 || out.call(table, kOutColumn, 3, r) < 0 || out.call(table, kOutColumnsEnd, 0, nullptr) < 0)
                table = nullptr;
        }
    }

    // 5. status, reason and log message
    const int lev = p->iter_msg_level;
    const int maxit = clamp_int(p->max_iter), maxfn = clamp_int(p->max_func);
    if (code < 0 && p->technique != kNlpNone) {
        int v = code == kNlpTermNoDecrease ? (p->iteration < p->min_iter ? 3 : 1)
                                           : (code == kNlpTermMaxIter ? lev : 1);
        if (print) {
            OutputAttr a[4] = {mod_attr_text(kOutKeyNote, host_message_object(kNlpMsgs, kNlpMsgLevelIncomplete, v, name)), mod_attr_int(kOutKeyLayout, 1),
                               mod_attr_int(kOutKeyFullForm, 1), mod_attr_char(kOutKeyAlign, 'l')};
            out.call(p->output, kOutNote, 4, a);
        }
        log_note(p, kNlpMsgLevelIncomplete, v, name);
    }
    if (code == kNlpTermInfeasible) {
        status = 2;
        if (print) reason = label(kNlpMsgFailInfeasibleStart);
        log_note(p, kNlpMsgFailInfeasibleStart);
    } else if (code == kNlpTermMaxTime) {
        status = 2;
        if (print) reason = lev == 3 ? host_message_object(kNlpMsgs, kNlpMsgMaxtimeReason, p->max_time) : host_message_object(kNlpMsgs, kNlpMsgMaxtimeLevelReason, lev, p->max_time);
        log_note(p, kNlpMsgStopMaxtime, p->max_time);
    } else if (code == kNlpTermMaxIter) {
        status = 2;
        if (print) reason = lev == 3 ? host_message_object(kNlpMsgs, kNlpMsgMaxiterReason, name, maxit, maxfn) : host_message_object(kNlpMsgs, kNlpMsgMaxiterLevel, lev, name, maxit, maxfn);
        log_note(p, kNlpMsgMaxiterLevel, lev, name, maxit, maxfn);
    } else if (code == kNlpTermStepTooSmall || code == kNlpTermNoProgress) {
        status = 1;
        int m = code == kNlpTermStepTooSmall ? kNlpMsgStopStepSmall : kNlpMsgStopLineSearch;
        if (print) reason = label(m);
        log_note(p, m);
    } else if (code >= kNlpTermFinalDerivs && code <= kNlpTermStartValues) {
        status = 3;
        if (print) reason = label(130 - code);
        log_note(p, 130 - code);
    } else if (code < 0) {
        status = 1;
        if (p->iteration < p->min_iter) {
            if (print) {
                reason = label(kNlpMsgMiniterReason);
                log_note(p, kNlpMsgMiniterReason);
            } else {
                log_note(p, kNlpMsgMiniter);
            }
        } else {
            if (print) reason = label(kNlpMsgIncomplete);
            log_note(p, kNlpMsgIncomplete);
        }
    } else if (code >= 1 && code <= 9) {
        status = 0;
        if (print) reason = host_message_object(kNlpMsgs, kNlpMsgConvergedReason, criterion_name(code));
        log_note(p, kNlpMsgConverged, criterion_name(code));
    } else if (code >= 101 && code <= 108) {
        int h = code - 100;
        int runs = p->crit_runs ? p->crit_runs[h - 1] : 0;
        status = 0;
        if (print) reason = host_message_object(kNlpMsgs, kNlpMsgConvergedRunsReason, criterion_name(h), runs);
        log_note(p, kNlpMsgConvergedRuns, criterion_name(h), runs);
    } else if (code == 10) {
        status = 1;
        if (print) reason = label(kNlpMsgAllFixedReason);
        log_note(p, kNlpMsgAllFixed);
    } else if (p->iteration >= 1) {
        status = num_missing;
        if (print) reason = label(kNlpMsgNoCriterion);
        log_note(p, kNlpMsgNoCriterion);
    } else {
        status = 0;
        if (print) reason = label(kNlpMsgNoTechnique);
        log_note(p, kNlpMsgNotOptimized);
    }
    if (table) {
        OutputAttr a[3] = {mod_attr_object(kOutKeyNone, nullptr), mod_attr_object(kOutKeyNone, table),
                           mod_attr_text(kOutKeyTemplate, make_string("Lume.NLP.ConvergenceStatus"))};
        if (out.call(p->output, kOutTemplate, 3, a) >= 0 && out.call(table, kOutAddRow, 0, nullptr) >= 0 &&
            out.call(table, kOutEnd, 0, nullptr) >= 0) {
            OutputAttr h = mod_attr_object(kOutKeyNone, a[0].value.p);
            out.call(p->output, kOutPublish, 1, &h);
        }
    }

    // 6. tolerance notes
    if (p->tol_exp != 0) {
        if (p->tol_exp < 10) {
            double t = std::fmax(p->feas_tol, kNlpTiny304);
            for (int k = 0; k < p->tol_exp; ++k) t *= 10.0;
            log_note(p, kNlpMsgConstraintsRelaxedTol, t);
            if (print) note(p, out, host_message_object(kNlpMsgs, kNlpMsgConstraintsRelaxedTol, t), true);
        } else {
            log_note(p, kNlpMsgConstraintsRelaxed);
            if (print) note(p, out, label(kNlpMsgConstraintsRelaxed), true);
        }
    }
    if (flag != 0) return 0;
    // 8, 9.
    if (p->max_proj_grad > 0.001 && code >= 0) {
        log_note(p, kNlpMsgProjGradLarge);
        if (print) note(p, out, label(kNlpMsgProjGradLarge), true);
    }
    if (p->last_released != 0) log_note(p, kNlpMsgConstraintReleased);
    return 0;
}
