// The tables a run writes around its technique: the notes, InputOpts and
// ProblemDescription at the start, and at the end IterStop, ConvergenceStatus and
// the log messages that explain the termination code.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "module/module.h"
#include "nlp/diagnostics/nlp_diagnostics.h"
#include "nlp/run/run_internal.h"


namespace {

// A member of the missing-value family other than "." itself: the listing shows it blank,
// so a row with it is a label without a value.
constexpr uint64_t kBlankValueBits = 0xFFFFD20000000000ull;

void *label(int number) { return host_label_text(kNlpMsgs, number); }

// Notes, centred: the full form, or the short form without kOutKeyFullForm.
void note(ModTableWriter &w, void *text, bool full) { mod_output_note(w, {.text = text, .full = full, .align = 'c'}); }

// A factoid table on the output object; false when the request failed.
bool create_factoid(ModTableWriter &w, const char *tmpl, const char *name, int lab, bool label_twice) {
    return mod_table_create(w, {.name = name, .label = lab, .cls = "factoid", .create_option = true,
                                .template_path = tmpl, .caption = label_twice});
}

// The release request goes out only when the table ended without failure. The history and
// ConvergenceStatus tables do not come through here; they are ended and then published.
void end_and_release(ModTableWriter &w) {
    if (mod_table_end(w)) mod_table_fixed(w, kOutFixedRelease, 0, nullptr);
}

// Gives the catalogue number of the note that names the technique. QUADAS is the one case that
// looks beyond the technique code, at conset_mode. VMCWD shares the note that QUANEW gets as a
// second note when there are nonlinear constraints.
int technique_note(const NlpProblem *p) {
    switch (p->technique) {
    case kNlpTrureg: return kNlpMsgTechTrureg;
    case kNlpNewrap: return kNlpMsgTechNewrap;
    case kNlpNrridg: return kNlpMsgTechNrridg;
    case kNlpNrlins: return kNlpMsgTechNrlins;
    case kNlpOldrap: return kNlpMsgTechOldrap;
    case kNlpGaunew: return kNlpMsgTechGaunew;
    case kNlpLevmar: return kNlpMsgTechLevmar;
    case kNlpDbldog: return kNlpMsgTechDbldog;
    case kNlpQuanew10: return kNlpMsgTechQuanew;
    case kNlpQuanew: return kNlpMsgTechQuanewDual;
    case kNlpHyquan: return kNlpMsgTechHyquan;
    case kNlpCongra: return kNlpMsgTechCongra;
    case kNlpNmsimp: return kNlpMsgTechNmsimp;
    case kNlpNmsim2: return kNlpMsgTechNmsim2;
    case kNlpQuadas: return p->conset_mode == kNlpConsetRange ? kNlpMsgTechQuadasConset2 : kNlpMsgTechQuadas;
    case kNlpVmcwd: return kNlpMsgQuanewNlc;
    }
    // A code without a case still yields a valid message number, so the result can go straight to
    // label.
    return kNlpMsgNoTechnique;
}

// The notes chosen by an option's code are runs of the catalogue in the code's order.
static_assert(kNlpMsgUpdateDfp == kNlpMsgUpdateBfgs + 1 && kNlpMsgUpdateDualDfp == kNlpMsgUpdateDualBfgs + 1);
// CONGRA's update code counts from 1 and is added to kNlpMsgUpdatePb less one: update 3 gives
// kNlpMsgUpdatePb + 2, which is kNlpMsgUpdatePr. Reordering the catalogue would print the wrong
// update, so the build stops instead.
static_assert(kNlpMsgUpdateFr == kNlpMsgUpdatePb + 1 && kNlpMsgUpdatePr == kNlpMsgUpdatePb + 2 &&
              kNlpMsgUpdateCd == kNlpMsgUpdatePb + 3);
// Unlike the update codes, hescal counts from 0 and is added as it stands: 0 gives the None note
// and 2 the Dennis note.
static_assert(kNlpMsgHescalMore == kNlpMsgHescalNone + 1 && kNlpMsgHescalDennis == kNlpMsgHescalNone + 2 &&
              kNlpMsgHescalDiagonal == kNlpMsgHescalNone + 3);
// fdint counts from 1, so 1 gives the Start note and 3 the Restart note; nlp_input_tables checks
// that range before it adds.
static_assert(kNlpMsgFdintEvery == kNlpMsgFdintStart + 1 && kNlpMsgFdintRestart == kNlpMsgFdintStart + 2);

// The derivative code the tables show: fd_code, or a forward-difference gradient where the
// problem's caller differences the values itself.
int shown_fd_code(const NlpProblem *p) {
    // A nonzero fd_code wins; the job's flag matters only when fd_code is 0, and a run without a
    // job then shows 0. The result feeds both the digits rows of InputOpts and the
    // finite-difference notes, so the two agree.
    return p->fd_code != 0 ? p->fd_code : p->job && p->job->gradient_differenced ? 1 : 0;
}

// Lists the options in force, written for a print level of 4 or more. Rows appear in the order of
// the calls, and those that do not apply to the technique or the problem are left out. If the
// table cannot be created nothing is written.
void input_opts(NlpProblem *p, ModTableWriter &w) {
    if (!create_factoid(w, "Lume.NLP.InputOpts", "InputOpts", kNlpMsgTableInputOpts, false)) return;
    const int tech = p->technique, fd = shown_fd_code(p);
    // Integer options travel as doubles too; the flag changes only the two layout numbers, 10 and
    // 0 for an integer against 12 and 99 for a real value.
    auto row = [&](int lab, double v, bool integer) {
        mod_factoid_item(w, {0, lab, mod_attr_double(kOutKeyValue, v), integer ? 10 : 12, integer ? 0 : 99});
    };
    row(kNlpMsgOptMiniter, p->min_iter, true);
    row(kNlpMsgOptMaxiter, p->max_iter, true);
    row(kNlpMsgOptMaxfunc, p->max_func, true);
    if (p->has_nonlinear) row(kNlpMsgOptMaxiterSub, p->aux_limit, true);
    // A limit at or above kNumBig stands for no limit and gets no row; MAXSTEP is treated the same
    // way further down.
    if (p->max_time < kNumBig) row(kNlpMsgOptMaxtime, p->max_time, false);
    // The simplex techniques keep no gradient, so the gradient criteria would mean nothing for
    // them.
    if (tech != kNlpNmsimp && tech != kNlpNmsim2) {
        row(kNlpMsgOptAbsgconv, p->absgconv, false);
        row(kNlpMsgOptGconv, p->gconv, false);
    }
    // A range over the technique codes, so it depends on their numeric order: a technique added or
    // renumbered between TRUREG and LEVMAR gains or loses this row.
    if (tech >= kNlpTrureg && tech <= kNlpLevmar) row(kNlpMsgOptGconv2, p->gconv2, false);
    row(kNlpMsgOptAbsfconv, p->absfconv, false);
    row(kNlpMsgOptFconv, p->fconv, false);
    row(kNlpMsgOptFconv2, p->fconv2, false);
    row(kNlpMsgOptFsize, p->fsize, false);
    row(kNlpMsgOptAbsxconv, p->absxconv, false);
    row(kNlpMsgOptXconv, p->xconv, false);
    row(kNlpMsgOptXsize, p->xsize, false);
    row(kNlpMsgOptAbsconv, p->absconv, false);
    // The simplex techniques take this short branch and skip everything in the other one,
    // including the constraint tolerances, even when the problem has bounds.
    if (tech == kNlpNmsimp || tech == kNlpNmsim2) {
        row(kNlpMsgOptInstepSimplex, p->instep, false);
        row(kNlpMsgOptSinghess, p->hess_sing_tol, false);
    } else {
        // The field instep is shown under three labels: a simplex step above, a line search value
        // here, and a radius for TRUREG, LEVMAR and DBLDOG below. The field is shared, so its
        // meaning follows from the technique.
        if (tech == kNlpNewrap || tech == kNlpGaunew || tech == kNlpQuanew10 || tech == kNlpQuanew ||
            tech == kNlpHyquan || tech == kNlpCongra) {
            row(kNlpMsgOptLinesearch, p->line_search, true);
            row(kNlpMsgOptLsAlpha, p->instep, false);
            row(kNlpMsgOptLsprecision, p->ls_precision, false);
            row(kNlpMsgOptDampstep, p->damp_step, false);
            if (p->max_step < kNumBig) row(kNlpMsgOptMaxstep, p->max_step, false);
        }
        // DBLDOG is taken by this first test, so the INHESSIAN row in the range that follows goes
        // to the later techniques up to CONGRA, and only when a usable value is present.
        if (tech == kNlpTrureg || tech == kNlpLevmar || tech == kNlpDbldog) row(kNlpMsgOptInstepRadius, p->instep, false);
        else if (tech >= kNlpDbldog && tech <= kNlpCongra && !nlp_is_missing_or_inf(p->inhessian))
            row(kNlpMsgOptInhessian, p->inhessian, false);
        // fd comes from shown_fd_code, so the digits are also listed when fd_code is 0 but the job
        // differences the objective's values itself.
        if (fd != 0) {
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
    end_and_release(w);
}

// Describes the size and structure of the problem. The bound counts come from the caller, which
// has already compared the limits with kNumBig; the other figures are read from the problem.
void problem_description(NlpProblem *p, ModTableWriter &w, int n_lower, int n_upper) {
    if (!create_factoid(w, "Lume.NLP.ProblemDescription", "ProblemDescription", kNlpMsgTableProblem, false)) return;
    auto row = [&](int lab, OutputAttr value) { mod_factoid_item(w, {1, lab, value, 12, 0}); };
    row(kNlpMsgItemParameters, mod_attr_int(kOutKeyNone, p->n));
    if (p->m > 1) row(kNlpMsgItemFunctions, mod_attr_int(kOutKeyNone, p->m));
    // Both rows appear as soon as the problem has bounds, a zero count included: three parameters
    // with only lower bounds show 3 and 0.
    if (p->has_bounds) {
        row(kNlpMsgItemLowerBounds, mod_attr_int(kOutKeyNone, n_lower));
        row(kNlpMsgItemUpperBounds, mod_attr_int(kOutKeyNone, n_upper));
    }
    if (p->n_lin != 0) row(kNlpMsgItemLinear, mod_attr_int(kOutKeyNone, p->n_lin));
    if (p->n_nlc != 0) {
        row(kNlpMsgItemNonlinear, mod_attr_int(kOutKeyNone, p->n_nlc));
        if (p->n_nlc_eq != 0) row(kNlpMsgItemNonlinearEq, mod_attr_int(kOutKeyNone, p->n_nlc_eq));
    }
    // Dense storage is not mentioned. The other two are a label alone, which is why they carry the
    // blank missing value and not a number.
    if (p->hess_storage == kNlpHessSparse || p->hess_storage == kNlpHessDiagonal)
        row(p->hess_storage == kNlpHessSparse ? kNlpMsgItemSparseHessian : kNlpMsgItemDiagonalHessian, mod_attr_double(kOutKeyNone, num_from_bits(kBlankValueBits)));
    end_and_release(w);
}

// The order is that of the criterion codes, 1 for ABSCONV to 9 for GCONV2, and a new entry must
// keep it. Each name is padded to eight characters.
const char *const kCriterionNames[] = {"ABSCONV ", "ABSFCONV", "ABSGCONV", "ABSXCONV", "FCONV   ",
                                       "GCONV   ", "XCONV   ", "FCONV2  ", "GCONV2  "};
// Code 6 reads entry 5, GCONV. A code outside 1 to 9 gives eight blanks, so the message is still
// handed a string of the usual length.
const char *criterion_name(int h) { return h >= 1 && h <= 9 ? kCriterionNames[h - 1] : "        "; }

// Converting a double outside the range of int is undefined in C++, so the value is limited first:
// 3e9 becomes 2147483647. NaN fails the comparison with itself and becomes 0. A fraction is cut
// toward zero, 2.9 to 2.
int clamp_int(double v) {
    if (!(v == v)) return 0;
    if (v > 2147483647.0) return 2147483647;
    if (v < -2147483647.0) return -2147483647;
    return static_cast<int>(v);
}

// IterStop rows for the technique's row set S.
void iter_stop(NlpProblem *p, ModTableWriter &w, int S) {
    if (!create_factoid(w, "Lume.NLP.IterStop", "IterStop", kNlpMsgTableIterStop, true)) return;
    // k counts the rows written, and the first field of the items alternates 1, 2, 1, 2 with it.
    // Adding or dropping a row therefore shifts the side of every row after it.
    int k = 0;
    // The layout follows the type of the attribute, not the label: the iteration count is passed
    // as a double and so gets 12, while the call counts passed as ints get 8.
    auto row = [&](int lab, OutputAttr value, int d) {
        bool integer = value.type != kAttrDouble;
        mod_factoid_item(w, {(k++ % 2) + 1, lab, value, integer ? 8 : 12, d});
    };
    auto in = [S](std::initializer_list<int> set) {
        for (int v : set)
            if (v == S) return true;
        return false;
    };
    // A maximised objective is held with its sign reversed, so it is turned back for display: a
    // stored -12.5 shows as 12.5. A missing or infinite value shows as 0.
    double fuser = nlp_is_missing_or_inf(p->f) ? 0.0 : (p->maximize ? -p->f : p->f);
    row(kNlpMsgItemIterations, mod_attr_double(kOutKeyNone, p->iteration), 0);
    row(kNlpMsgItemFuncCalls, mod_attr_int(kOutKeyNone, p->func_calls), 0);
    if (in({12, 19, 25, 35})) row(kNlpMsgItemHessCallsLsq, mod_attr_int(kOutKeyNone, p->hess_calls), 0);
    if (in({14, 22, 25, 36, 259})) row(kNlpMsgItemGradCalls, mod_attr_int(kOutKeyNone, p->grad_calls), 0);
    if (in({17, 32, 34})) row(kNlpMsgItemHessCalls, mod_attr_int(kOutKeyNone, p->hess_calls), 0);
    if (in({27, 30})) row(kNlpMsgItemRestarts, mod_attr_int(kOutKeyNone, p->restarts), 0);
    // The count adds active constraints and active bounds. The label that says one was released is
    // used when last_released is positive, except in set 36, which keeps the plain label.
    if (in({12, 14, 17, 19, 22, 25, 27, 32, 34, 35, 36, 259}))
        row(p->last_released > 0 && S != 36 ? kNlpMsgItemActiveReleased : kNlpMsgItemActive, mod_attr_int(kOutKeyNone, p->n_active + p->n_active_bounds), 0);
    if (in({12, 14, 17, 19, 22, 25, 27, 32, 34, 35, 259})) row(kNlpMsgItemObjective, mod_attr_double(kOutKeyNone, fuser), 78);
    if (in({12, 14, 17, 19, 22, 25, 32, 34, 35})) row(kNlpMsgItemMaxGrad, mod_attr_double(kOutKeyNone, p->max_proj_grad), 76);
    // Sets 30 and 36 are absent from the objective row's list above, so the objective is still
    // written once; here it stands next to the constraint violation.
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
    // dir_measure holds a different quantity by technique: the simplex size in set 30, its
    // standard deviation in set 27, and the slope, shown with its sign reversed, in the sets
    // listed further down.
    if (S == 30) row(kNlpMsgItemSize, mod_attr_double(kOutKeyNone, p->dir_measure), 78);
    if (S == 27) {
        row(kNlpMsgItemSimplexSd, mod_attr_double(kOutKeyNone, p->dir_measure), 76);
        row(kNlpMsgItemStep, mod_attr_double(kOutKeyNone, p->step), 76);
        row(kNlpMsgItemSimplexGrad, mod_attr_double(kOutKeyNone, p->max_proj_grad), 76);
    }
    if (in({14, 22, 25, 34, 35, 36, 259})) row(kNlpMsgItemSlope, mod_attr_double(kOutKeyNone, -p->dir_measure), 76);
    if (in({17, 19, 34, 35})) row(kNlpMsgItemRidge, mod_attr_double(kOutKeyNone, p->ridge), 74);
    // Sets 12 and 32 get both this row and the next one; 17, 19 and 34 get only this, and 14 only
    // the next.
    if (in({12, 17, 19, 32, 34})) row(kNlpMsgItemTrustRadius, mod_attr_double(kOutKeyNone, p->radius), 74);
    if (in({12, 14, 32})) row(kNlpMsgItemRadius, mod_attr_double(kOutKeyNone, p->step_stat1), 74);
    end_and_release(w);
}

// Turns the technique into the key that iter_stop tests in its lists. The key also depends on
// least squares, nonlinear constraints or conset_mode: TRUREG gives 12 for least squares and 32
// otherwise, QUANEW 36 with nonlinear constraints and 22 without. A new key must be added to the
// lists there or it gets only the first two rows.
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
    // Zero means no row set, and the caller then writes no IterStop table.
    return 0;
}

}  // namespace

// Names are padded to eight characters. nlp_termination_tables compares the result with the padded
// NONE string, so the fallback and that comparison must change together.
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

// Writes in a fixed order: the technique notes, InputOpts at higher print levels, the notes on
// update, scaling and derivatives, and last ProblemDescription. At print level 0 nothing is
// requested at all.
void nlp_input_tables(NlpProblem *p) {
    if (p->print_level == 0.0) return;
    int n_lower = 0, n_upper = 0;
    if (p->has_bounds)
        for (int i = 0; i < p->n; ++i) {
            // A bound at or beyond kNumBig in size means no bound on that side, so it is not
            // counted. The arrays are read only when has_bounds is set.
            if (p->lower[i] > -kNumBig) ++n_lower;
            if (p->upper[i] < kNumBig) ++n_upper;
        }
    ModTableWriter w = nlp_table_writer(p);
    mod_output_request(w, p->output, kOutAccept, 0, nullptr);
    const int tech = p->technique;
    const bool nlc = p->has_nonlinear != 0;
    note(w, label(technique_note(p)), true);
    // With nonlinear constraints a second note follows for NMSIMP and QUANEW alone; QUANEW10 and
    // NMSIM2 do not get it.
    if (nlc && (tech == kNlpNmsimp || tech == kNlpQuanew))
        note(w, label(tech == kNlpNmsimp ? kNlpMsgNmsimpNlc : kNlpMsgQuanewNlc), true);
    // InputOpts needs a level of 4 or more, so 3.5 does not bring it. The technique notes given in
    // full above are then repeated in their short form after the table.
    if (p->print_level == 4.0 || p->print_level > 4) {
        input_opts(p, w);
        note(w, label(technique_note(p)), false);
        if (nlc && (tech == kNlpNmsimp || tech == kNlpQuanew))
            note(w, label(tech == kNlpNmsimp ? kNlpMsgNmsimpNlc : kNlpMsgQuanewNlc), false);
    }
    // Update codes count from 1 within each technique's family of updates.
    if (tech == kNlpQuanew10)
        note(w, label(kNlpMsgUpdateBfgs + (p->update - 1)), true);
    else if (tech == kNlpDbldog || tech == kNlpQuanew || tech == kNlpHyquan)
        note(w, label(kNlpMsgUpdateDualBfgs + (p->update - 1)), true);
    else if (tech == kNlpCongra)
        note(w, label(kNlpMsgUpdatePb + (p->update - 1)), true);
    if (tech == kNlpHyquan) note(w, host_message_object(kNlpMsgs, kNlpMsgHybridVersion, p->version), false);
    // Version 1 has its own note and every other value takes the second one.
    if ((tech == kNlpQuanew10 || tech == kNlpQuanew) && nlc)
        note(w, label(p->version == 1 ? kNlpMsgLagrangeVersion1 : kNlpMsgLagrangeVersion2), false);
    // hescal is added without a check, so it must lie within 0 to 3, the run of messages asserted
    // above.
    if (tech == kNlpTrureg || tech == kNlpNewrap || tech == kNlpNrridg || tech == kNlpGaunew || tech == kNlpLevmar || tech == kNlpDbldog)
        note(w, label(kNlpMsgHescalNone + p->hescal), true);
    const int d = p->deriv_level, fd = shown_fd_code(p);
    // The gradient note needs any derivative level above 0. The three tests after it each ask for
    // a single level, so at most one of them adds a note.
    if (d > 0 && nlp_fd_digit(fd, kNlpFdGradient) != 0) note(w, label(kNlpMsgFdGradient), false);
    if (d == 2 && nlp_fd_digit(fd, kNlpFdJacobian) != 0) note(w, label(kNlpMsgFdHessian), false);
    if (d == 3 && nlp_fd_digit(fd, kNlpFdCrossproduct) != 0) note(w, label(kNlpMsgFdSecond), false);
    // Only digits 1 to 4 count as a differenced Hessian here, where the other tests take any
    // nonzero digit. The text is the same as for the crossproduct at level 3.
    if (d == 4 && nlp_fd_digit(fd, kNlpFdHessian) >= 1 && nlp_fd_digit(fd, kNlpFdHessian) <= 4) note(w, label(kNlpMsgFdSecond), false);
    if (nlc && nlp_fd_digit(fd, kNlpFdNlcJacobian) != 0) note(w, label(kNlpMsgFdJacobianNlc), false);
    // The range check keeps the sum inside the three asserted messages; an fdint of 0 adds no
    // note.
    if (fd != 0 && p->fdint >= 1 && p->fdint <= 3) note(w, label(kNlpMsgFdintStart + (p->fdint - 1)), false);
    problem_description(p, w, n_lower, n_upper);
}


// Closes the history, writes IterStop, opens ConvergenceStatus, settles status and reason from the
// code, then writes that table's one row. Log messages go out whether or not anything is printed,
// unless the job is silent. A nonzero flag leaves out IterStop, and the result is always 0.
int nlp_termination_tables(NlpProblem *p, int code, int flag) {
    // One writer for every table and note of the termination: after a failed request
    // the rest of the output is skipped.
    ModTableWriter w = nlp_history_writer(p);
    const bool print = p->print_level != 0.0;
    // 1. close the iteration history
    if (p->history_table) {
        // This is done at any print level, because the table exists only if the history opened it.
        // The pointer is cleared even when the end fails, so the table is not closed twice.
        if (mod_table_end(w)) mod_table_publish(w);
        p->history_table = nullptr;
    }
    const char *name = nlp_technique_name(p->technique);
    const bool named = std::strcmp(name, "NONE    ") != 0;
    const int S = row_set(p);
    if (print && flag == 0 && named && S != 0) iter_stop(p, w, S);

    // 4. ConvergenceStatus with its two bound columns
    double status = 0.0;
    void *reason = nullptr;
    // The columns are bound to the addresses of status and reason, whose values are set only
    // afterwards. Both must stay in scope until the row is written below. When printing is off or
    // a request fails, table is false and the row is skipped.
    const bool table = print &&
                       mod_table_create(w, {.name = "ConvergenceStatus", .label = kNlpMsgTableConvergence,
                                            .create_option = true}) &&
                       mod_table_column(w, {kOutTypeDouble, "Status", &status}) &&
                       mod_table_column(w, {kOutTypeText, "Reason", &reason}) && mod_table_columns_end(w);

    // 5. status, reason and log message
    const int lev = p->iter_msg_level;
    // The limits are held as doubles but the messages take ints; one too large for an int is shown
    // as 2147483647.
    const int maxit = clamp_int(p->max_iter), maxfn = clamp_int(p->max_func);
    // A run a signal stopped did not fail: the lines below say where it stopped and what
    // it kept.
    const bool interrupted = code == kNlpTermMaxTime && nlp_interrupted(p);
    if (code < 0 && p->technique != kNlpNone && !interrupted) {
        // The variant is 3 for no decrease before the minimum number of iterations, iter_msg_level
        // for an iteration limit, and 1 otherwise.
        int v = code == kNlpTermNoDecrease ? (p->iteration < p->min_iter ? 3 : 1)
                                           : (code == kNlpTermMaxIter ? lev : 1);
        // A limit or a step too small leaves estimates the caller keeps with a warning: the
        // line must not read as an error.
        const int m = code == kNlpTermMaxIter || code == kNlpTermStepTooSmall ? kNlpMsgLevelIncompleteWarning
                                                                              : kNlpMsgLevelIncomplete;
        if (print) mod_output_note(w, {host_message_object(kNlpMsgs, m, v, name), 1, true, 'l'});
        nlp_log_note(p, m, v, name);
    }
    // The order of this chain matters: the interrupted case shares its code with the time limit
    // and must come before it, and specific negative codes must come before the general negative
    // branch. Status 0 is a met criterion or nothing to optimise, 1 a stall, general failure or
    // all parameters fixed, 2 an infeasible start, interruption or limit, 3 a failed evaluation.
    if (code == kNlpTermInfeasible) {
        status = 2;
        if (print) reason = label(kNlpMsgFailInfeasibleStart);
        nlp_log_note(p, kNlpMsgFailInfeasibleStart);
    } else if (interrupted) {
        // This message belongs to another catalogue, so the log line cannot go through
        // nlp_log_note and the job's noprint is tested by hand.
        status = 2;
        if (print) reason = host_label_text(kVtMsgs, kVtMsgStopInterrupted);
        // Before its first iterate the run has nothing to keep, and its caller says so.
        if (!(p->job && p->job->noprint) && p->last_iterate >= 0)
            host_message(kVtMsgs, kVtMsgStopInterruptedLog, static_cast<int>(p->iteration));
    } else if (code == kNlpTermMaxTime) {
        status = 2;
        // The plural ending is passed to the message as text: empty for a limit of exactly 1, "s"
        // for the rest.
        const char *s = p->max_time == 1 ? "" : "s";
        if (print) reason = lev == 3 ? host_message_object(kNlpMsgs, kNlpMsgMaxtimeReason, p->max_time, s) : host_message_object(kNlpMsgs, kNlpMsgMaxtimeLevelReason, lev, p->max_time, s);
        nlp_log_note(p, kNlpMsgStopMaxtime, p->max_time, s);
    } else if (code == kNlpTermMaxIter) {
        status = 2;
        // At message level 3 the reason is the text without a level; at other levels the level is
        // part of it. The log line below always carries the level.
        if (print) reason = lev == 3 ? host_message_object(kNlpMsgs, kNlpMsgMaxiterReason, name, maxit, maxfn) : host_message_object(kNlpMsgs, kNlpMsgMaxiterLevel, lev, name, maxit, maxfn);
        nlp_log_note(p, kNlpMsgMaxiterLevel, lev, name, maxit, maxfn);
    } else if (code == kNlpTermNoProgress && p->newton_code == kNlpTermNoProgress) {
        // The Newton check's moves did not converge, and the technique made nothing of them.
        status = 1;
        // This case needs newton_code to agree with the code, and it stands before the plain
        // no-progress branch so that the log can give the number of moves the check made.
        void *text = host_message_object(kNlpMsgs, kNlpMsgStopNewtonMoves, p->newton_moves, p->newton_mid_q);
        if (print) reason = text;
        nlp_log_note(p, kNlpMsgStopNewtonMoves, p->newton_moves, p->newton_mid_q);
    } else if (code == kNlpTermStepTooSmall || code == kNlpTermNoProgress) {
        status = 1;
        int m = code == kNlpTermStepTooSmall ? kNlpMsgStopStepSmall : kNlpMsgStopLineSearch;
        if (print) reason = label(m);
        nlp_log_note(p, m);
    } else if (code >= kNlpTermFinalDerivs && code <= kNlpTermStartValues) {
        status = 3;
        // The failures from the start values on have their messages in the same order.
        static_assert(kNlpMsgFailDerivatives == kNlpMsgFailObjective + (kNlpTermStartValues - kNlpTermStartDerivs) &&
                      kNlpMsgFailFinalObjective == kNlpMsgFailObjective + (kNlpTermStartValues - kNlpTermFinalValues) &&
                      kNlpMsgFailFinalDerivatives == kNlpMsgFailObjective + (kNlpTermStartValues - kNlpTermFinalDerivs));
        // The codes run downward as the messages run upward: kNlpTermStartValues gives offset 0,
        // the objective message, and kNlpTermFinalDerivs, the lowest code in the range, gives the
        // last one.
        const int m = kNlpMsgFailObjective + (kNlpTermStartValues - code);
        if (print) reason = label(m);
        nlp_log_note(p, m);
    } else if (code < 0) {
        status = 1;
        // A run stopped short of its minimum iterations says so instead of calling itself
        // incomplete. The log uses the reason's text when tables are printed and a message of its
        // own when they are not.
        if (p->iteration < p->min_iter) {
            if (print) {
                reason = label(kNlpMsgMiniterReason);
                nlp_log_note(p, kNlpMsgMiniterReason);
            } else {
                nlp_log_note(p, kNlpMsgMiniter);
            }
        } else {
            if (print) reason = label(kNlpMsgIncomplete);
            nlp_log_note(p, kNlpMsgIncomplete);
        }
    } else if (code >= 1 && code <= 9) {
        status = 0;
        if (print) reason = host_message_object(kNlpMsgs, kNlpMsgConvergedReason, criterion_name(code));
        nlp_log_note(p, kNlpMsgConverged, criterion_name(code));
    } else if (code >= nlp_term_unsustained(kNlpTermAbsconv) && code <= nlp_term_unsustained(kNlpTermFconv2)) {
        // Taking off the base leaves the criterion's own code, counted from 1, which picks both
        // the name and the entry of crit_runs. Without that array the run count is given as 0.
        int h = code - kNlpTermUnsustainedBase;
        int runs = p->crit_runs ? p->crit_runs[h - 1] : 0;
        status = 0;
        if (print) reason = host_message_object(kNlpMsgs, kNlpMsgConvergedRunsReason, criterion_name(h), runs);
        nlp_log_note(p, kNlpMsgConvergedRuns, criterion_name(h), runs);
    } else if (code == 10) {
        status = 1;
        if (print) reason = label(kNlpMsgAllFixedReason);
        nlp_log_note(p, kNlpMsgAllFixed);
    } else if (p->iteration >= 1) {
        // Iterations were made but the code names neither a failure nor a criterion, so the status
        // is left missing rather than claiming success or failure.
        status = num_missing;
        if (print) reason = label(kNlpMsgNoCriterion);
        nlp_log_note(p, kNlpMsgNoCriterion);
    } else {
        status = 0;
        if (print) reason = label(kNlpMsgNoTechnique);
        nlp_log_note(p, kNlpMsgNotOptimized);
    }
    // Each step runs only if the one before succeeded, so a table that failed on the way is not
    // published. The row takes the values that status and reason hold at this moment.
    if (table && mod_table_template(w, "Lume.NLP.ConvergenceStatus") && mod_table_row(w) && mod_table_end(w))
        mod_table_publish(w);

    // 6. tolerance notes
    if (p->tol_exp != 0) {
        // tol_exp is the number of times the tolerance is multiplied by ten: with LCEPS 1e-8 and
        // tol_exp 3 the note gives 1e-5. fmax keeps the start at kNlpTiny304 or more, and also
        // takes that value for a NaN tolerance. From 10 on the note gives no figure.
        if (p->tol_exp < 10) {
            double t = std::fmax(p->feas_tol, kNlpTiny304);
            for (int k = 0; k < p->tol_exp; ++k) t *= 10.0;
            nlp_log_note(p, kNlpMsgConstraintsRelaxedTol, t);
            if (print) note(w, host_message_object(kNlpMsgs, kNlpMsgConstraintsRelaxedTol, t), true);
        } else {
            nlp_log_note(p, kNlpMsgConstraintsRelaxed);
            if (print) note(w, label(kNlpMsgConstraintsRelaxed), true);
        }
    }
    // 8, 9: the notes on the result follow the final derivatives (nlp_result_notes).
    return 0;
}
