// The tables a run writes around its technique: the notes, InputOpts and
// ProblemDescription at the start, and at the end IterStop, ConvergenceStatus and
// the log messages that explain the termination code.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "nlp/run/run_internal.h"


namespace {

// A member of the missing-value family other than "." itself: the listing shows it blank,
// so a row with it is a label without a value.
constexpr uint64_t kBlankValueBits = 0xFFFFD20000000000ull;

void *make_string(const char *s) { return host_make_string(s, static_cast<int64_t>(std::strlen(s))); }
void *label(int number) { return host_label_text(549, number); }

// Notes: full form {577, 371, 273}, short form without 371.
void note(NlpProblem *p, NlpOut &out, void *text, bool full) {
    OutputAttr a[3] = {mod_attr_text(577, text), mod_attr_char(273, 'c'), mod_attr_int(371, 1)};
    out.call(p->output, 358, full ? 3 : 2, a);
}

// A factoid table on the output object; null when the request failed.
void *create_factoid(NlpProblem *p, NlpOut &out, const char *tmpl, const char *name, int lab, bool label_twice) {
    OutputAttr a[8] = {mod_attr_counted(143, "rvx", 3),   mod_attr_counted(146, "factoid", 7),
                       mod_attr_object(144, nullptr),       mod_attr_int(148, -1),
                       mod_attr_text(339, make_string(tmpl)), mod_attr_text(138, make_string(name)),
                       mod_attr_text(296, label(lab)),      mod_attr_text(267, label(lab))};
    if (out.call(p->output, 147, label_twice ? 8 : 7, a) < 0) return nullptr;
    return a[2].value.p;
}

void end_and_release(NlpOut &out, void *table) {
    if (out.call(table, 299, 0, nullptr) >= 0) nlp_fixed_entry(table, 4, 0, nullptr);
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
    void *t = create_factoid(p, out, "Lume.NLP.InputOpts", "InputOpts", 712, false);
    if (!t) return;
    const int tech = p->technique;
    auto row = [&](int lab, double v, bool integer) {
        OutputAttr a[4] = {mod_attr_text(296, label(lab)), mod_attr_double(287, v),
                           mod_attr_int(272, integer ? 10 : 12), mod_attr_int(270, integer ? 0 : 99)};
        out.call(t, 164, 4, a);
    };
    row(301, p->min_iter, true);
    row(302, p->max_iter, true);
    row(303, p->max_func, true);
    if (p->has_nonlinear) row(304, p->aux_limit, true);
    if (p->max_time < kNumBig) row(305, p->max_time, false);
    if (tech != kNlpNmsimp && tech != kNlpNmsim2) {
        row(306, p->absgconv, false);
        row(307, p->gconv, false);
    }
    if (tech >= kNlpTrureg && tech <= kNlpLevmar) row(308, p->gconv2, false);
    row(309, p->absfconv, false);
    row(310, p->fconv, false);
    row(311, p->fconv2, false);
    row(312, p->fsize, false);
    row(313, p->absxconv, false);
    row(314, p->xconv, false);
    row(315, p->xsize, false);
    row(316, p->absconv, false);
    if (tech == kNlpNmsimp || tech == kNlpNmsim2) {
        row(317, p->instep, false);
        row(318, p->hess_sing_tol, false);
    } else {
        if (tech == kNlpNewrap || tech == kNlpGaunew || tech == kNlpQuanew10 || tech == kNlpQuanew ||
            tech == kNlpHyquan || tech == kNlpCongra) {
            row(319, p->line_search, true);
            row(320, p->instep, false);
            row(321, p->ls_precision, false);
            row(322, p->damp_step, false);
            if (p->max_step < kNumBig) row(323, p->max_step, false);
        }
        if (tech == kNlpTrureg || tech == kNlpLevmar || tech == kNlpDbldog) row(324, p->instep, false);
        else if (tech >= kNlpDbldog && tech <= kNlpCongra && !nlp_is_missing_or_inf(p->inhessian))
            row(325, p->inhessian, false);
        if (p->fd_code != 0) {
            row(326, p->fdigits, false);
            if (p->has_nonlinear) row(327, p->cdigits, false);
        }
        row(318, p->hess_sing_tol, false);
        if (p->has_bounds || p->has_linear || p->has_nonlinear) {
            row(329, p->feas_tol, false);
            row(330, p->lin_sing_tol, false);
            row(331, p->release_tol, false);
        }
    }
    end_and_release(out, t);
}

void problem_description(NlpProblem *p, NlpOut &out, int n_lower, int n_upper) {
    void *t = create_factoid(p, out, "Lume.NLP.ProblemDescription", "ProblemDescription", 713, false);
    if (!t) return;
    auto row = [&](int lab, OutputAttr value) {
        value.key = 287;
        OutputAttr a[5] = {mod_attr_int(376, 1), mod_attr_text(296, label(lab)), value, mod_attr_int(272, 12),
                           mod_attr_int(270, 0)};
        out.call(t, 164, 5, a);
    };
    row(620, mod_attr_int(0, p->n));
    if (p->m > 1) row(621, mod_attr_int(0, p->m));
    if (p->has_bounds) {
        row(622, mod_attr_int(0, n_lower));
        row(623, mod_attr_int(0, n_upper));
    }
    if (p->n_lin != 0) row(624, mod_attr_int(0, p->n_lin));
    if (p->n_nlc != 0) {
        row(625, mod_attr_int(0, p->n_nlc));
        if (p->n_nlc_eq != 0) row(626, mod_attr_int(0, p->n_nlc_eq));
    }
    if (p->hess_storage == kNlpHessSparse || p->hess_storage == kNlpHessDiagonal)
        row(p->hess_storage == kNlpHessSparse ? 627 : 628, mod_attr_double(0, num_from_bits(kBlankValueBits)));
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
    void *t = create_factoid(p, out, "Lume.NLP.IterStop", "IterStop", 569, true);
    if (!t) return;
    int k = 0;
    auto row = [&](int lab, OutputAttr value, int d) {
        value.key = 287;
        bool integer = value.type != kAttrDouble;
        OutputAttr a[5] = {mod_attr_int(376, (k++ % 2) + 1), mod_attr_text(296, label(lab)), value,
                           mod_attr_int(272, integer ? 8 : 12), mod_attr_int(270, d)};
        out.call(t, 164, 5, a);
    };
    auto in = [S](std::initializer_list<int> set) {
        for (int v : set)
            if (v == S) return true;
        return false;
    };
    double fuser = nlp_is_missing_or_inf(p->f) ? 0.0 : (p->maximize ? -p->f : p->f);
    row(570, mod_attr_double(0, p->iteration), 0);
    row(571, mod_attr_int(0, p->func_calls), 0);
    if (in({12, 19, 25, 35})) row(572, mod_attr_int(0, p->hess_calls), 0);
    if (in({14, 22, 25, 36, 259})) row(573, mod_attr_int(0, p->grad_calls), 0);
    if (in({17, 32, 34})) row(574, mod_attr_int(0, p->hess_calls), 0);
    if (in({27, 30})) row(575, mod_attr_int(0, p->restarts), 0);
    if (in({12, 14, 17, 19, 22, 25, 27, 32, 34, 35, 36, 259}))
        row(p->last_released > 0 && S != 36 ? 553 : 552, mod_attr_int(0, p->n_active + p->n_active_bounds), 0);
    if (in({12, 14, 17, 19, 22, 25, 27, 32, 34, 35, 259})) row(554, mod_attr_double(0, fuser), 78);
    if (in({12, 14, 17, 19, 22, 25, 32, 34, 35})) row(555, mod_attr_double(0, p->max_proj_grad), 76);
    if (in({30, 36})) {
        row(554, mod_attr_double(0, fuser), 78);
        row(558, mod_attr_double(0, p->max_violation), 78);
    }
    if (S == 36) {
        row(581, mod_attr_double(0, p->max_proj_grad), 76);
        row(582, mod_attr_double(0, p->lagrangian), 78);
        row(559, mod_attr_double(0, p->nlc_stat), 76);
    }
    if (in({12, 32})) row(584, mod_attr_double(0, p->step_stat2), 74);
    if (S == 30) row(585, mod_attr_double(0, p->dir_measure), 78);
    if (S == 27) {
        row(586, mod_attr_double(0, p->dir_measure), 76);
        row(587, mod_attr_double(0, p->step), 76);
        row(588, mod_attr_double(0, p->max_proj_grad), 76);
    }
    if (in({14, 22, 25, 34, 35, 36, 259})) row(589, mod_attr_double(0, -p->dir_measure), 76);
    if (in({17, 19, 34, 35})) row(590, mod_attr_double(0, p->ridge), 74);
    if (in({12, 17, 19, 32, 34})) row(591, mod_attr_double(0, p->radius), 74);
    if (in({12, 14, 32})) row(556, mod_attr_double(0, p->step_stat1), 74);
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
    out.call(p->output, 435, 0, nullptr);
    const int tech = p->technique;
    const bool nlc = p->has_nonlinear != 0;
    note(p, out, label(technique_note(p)), true);
    if (nlc && (tech == kNlpNmsimp || tech == kNlpQuanew))
        note(p, out, label(tech == kNlpNmsimp ? 55 : 56), true);
    if (p->print_level == 4.0 || p->print_level > 4) {
        input_opts(p, out);
        note(p, out, label(technique_note(p)), false);
        if (nlc && (tech == kNlpNmsimp || tech == kNlpQuanew))
            note(p, out, label(tech == kNlpNmsimp ? 55 : 56), false);
    }
    if (tech == kNlpQuanew10) note(p, out, label(75 + p->update), true);
    else if (tech == kNlpDbldog || tech == kNlpQuanew || tech == kNlpHyquan) note(p, out, label(77 + p->update), true);
    else if (tech == kNlpCongra) note(p, out, label(79 + p->update), true);
    if (tech == kNlpHyquan) note(p, out, host_message_object(549, 89, p->version), false);
    if ((tech == kNlpQuanew10 || tech == kNlpQuanew) && nlc) note(p, out, label(p->version == 1 ? 98 : 99), false);
    if (tech == kNlpTrureg || tech == kNlpNewrap || tech == kNlpNrridg || tech == kNlpGaunew || tech == kNlpLevmar || tech == kNlpDbldog)
        note(p, out, label(90 + p->hescal), true);
    const int d = p->deriv_level, fd = p->fd_code;
    if (d > 0 && fd % 10 != 0) note(p, out, label(125), false);
    if (d == 2 && (fd / 10) % 10 != 0) note(p, out, label(126), false);
    if (d == 3 && (fd / 100) % 10 != 0) note(p, out, label(127), false);
    if (d == 4 && (fd / 1000) % 10 >= 1 && (fd / 1000) % 10 <= 4) note(p, out, label(127), false);
    if (nlc && (fd / 10000) % 10 != 0) note(p, out, label(180), false);
    if (fd != 0 && p->fdint >= 1 && p->fdint <= 3) note(p, out, label(206 + p->fdint), false);
    problem_description(p, out, n_lower, n_upper);
}

// A log note of the termination; a run whose job asks for no printed output (a search
// nested inside another run's objective) leaves the log alone.
namespace {

template <typename... A>
void log_note(const NlpProblem *p, int number, A... args) {
    if (p->job && p->job->noprint) return;
    host_message(549, number, args...);
}

}  // namespace


int nlp_termination_tables(NlpProblem *p, int code, int flag) {
    NlpOut out;
    const bool print = p->print_level != 0.0;
    // 1. close the iteration history
    if (p->history_table) {
        if (out.call(p->history_table, 299, 0, nullptr) >= 0) {
            OutputAttr h = mod_attr_object(0, p->history_object);
            out.call(p->output, 428, 1, &h);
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
        OutputAttr c[7] = {mod_attr_counted(143, "rvx", 3), mod_attr_counted(146, "data", 4),
                           mod_attr_object(144, nullptr),     mod_attr_int(148, -1),
                           mod_attr_text(138, make_string("ConvergenceStatus")),
                           mod_attr_text(296, label(600)),    mod_attr_int(0, 0)};
        if (out.call(p->output, 147, 6, c) >= 0) {
            table = c[2].value.p;
            OutputAttr s[3] = {mod_attr_int(103, 5), mod_attr_text(138, make_string("Status")),
                               mod_attr_storage(285, &status)};
            OutputAttr r[3] = {mod_attr_int(103, 66), mod_attr_text(138, make_string("Reason")),
                               mod_attr_storage(285, &reason)};
            if (out.call(table, 338, 3, s) < 0 || out.call(table, 338, 3, r) < 0 || out.call(table, 298, 0, nullptr) < 0)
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
            OutputAttr a[4] = {mod_attr_text(577, host_message_object(549, 4, v, name)), mod_attr_int(280, 1),
                               mod_attr_int(371, 1), mod_attr_char(273, 'l')};
            out.call(p->output, 358, 4, a);
        }
        log_note(p, 4, v, name);
    }
    if (code == kNlpTermInfeasible) {
        status = 2;
        if (print) reason = label(130);
        log_note(p, 130);
    } else if (code == kNlpTermMaxTime) {
        status = 2;
        if (print) reason = lev == 3 ? host_message_object(549, 604, p->max_time) : host_message_object(549, 603, lev, p->max_time);
        log_note(p, 2, p->max_time);
    } else if (code == kNlpTermMaxIter) {
        status = 2;
        if (print) reason = lev == 3 ? host_message_object(549, 606, name, maxit, maxfn) : host_message_object(549, 605, lev, name, maxit, maxfn);
        log_note(p, 605, lev, name, maxit, maxfn);
    } else if (code == kNlpTermStepTooSmall || code == kNlpTermNoProgress) {
        status = 1;
        int m = code == kNlpTermStepTooSmall ? 9 : 8;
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
                reason = label(602);
                log_note(p, 602);
            } else {
                log_note(p, 601);
            }
        } else {
            if (print) reason = label(6);
            log_note(p, 6);
        }
    } else if (code >= 1 && code <= 9) {
        status = 0;
        if (print) reason = host_message_object(549, 608, criterion_name(code));
        log_note(p, 607, criterion_name(code));
    } else if (code >= 101 && code <= 108) {
        int h = code - 100;
        int runs = p->crit_runs ? p->crit_runs[h - 1] : 0;
        status = 0;
        if (print) reason = host_message_object(549, 612, criterion_name(h), runs);
        log_note(p, 611, criterion_name(h), runs);
    } else if (code == 10) {
        status = 1;
        if (print) reason = label(610);
        log_note(p, 609);
    } else if (p->iteration >= 1) {
        status = num_missing;
        if (print) reason = label(614);
        log_note(p, 614);
    } else {
        status = 0;
        if (print) reason = label(59);
        log_note(p, 613);
    }
    if (table) {
        OutputAttr a[3] = {mod_attr_object(0, nullptr), mod_attr_object(0, table),
                           mod_attr_text(339, make_string("Lume.NLP.ConvergenceStatus"))};
        if (out.call(p->output, 422, 3, a) >= 0 && out.call(table, 329, 0, nullptr) >= 0 &&
            out.call(table, 299, 0, nullptr) >= 0) {
            OutputAttr h = mod_attr_object(0, a[0].value.p);
            out.call(p->output, 428, 1, &h);
        }
    }

    // 6. tolerance notes
    if (p->tol_exp != 0) {
        if (p->tol_exp < 10) {
            double t = std::fmax(p->feas_tol, kNlpTiny304);
            for (int k = 0; k < p->tol_exp; ++k) t *= 10.0;
            log_note(p, 137, t);
            if (print) note(p, out, host_message_object(549, 137, t), true);
        } else {
            log_note(p, 253);
            if (print) note(p, out, label(253), true);
        }
    }
    if (flag != 0) return 0;
    // 8, 9.
    if (p->max_proj_grad > 0.001 && code >= 0) {
        log_note(p, 136);
        if (print) note(p, out, label(136), true);
    }
    if (p->last_released != 0) log_note(p, 138);
    return 0;
}
