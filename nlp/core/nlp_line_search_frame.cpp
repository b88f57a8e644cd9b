// The first trial step of every line search and the selection of the method that the
// LINESEARCH value installs in the line-search slot.
#include "nlp/core/nlp_line_search_internal.h"

#include "module/module.h"

double nlp_initial_step_length(NlpProblem *p, double slope) {
    double b;
    const double g = std::fabs(slope);
    // CONGRA's directions are built from the gradient, not from a model of the curvature:
    // their natural step is not near 1 but carries the units of x over those of the
    // gradient (1e-35 for variances in units 1e-8). There the estimate from the last
    // decrease is used as it is, without the floor of 0.1 and without the stretch to a
    // move of 1e-8 below (both absolute, and both put each line search tens of orders of
    // magnitude away from its step, to be walked back one trial at a time).
    bool from_decrease = false;
    if (!nlp_is_missing_or_inf(p->damp_step)) {
        b = p->iter_since_restart == 0 ? 1.0 : std::fmin(1.0, p->damp_step * p->step);
    } else {
        double c = std::isfinite(p->f_decrease) ? std::fabs(p->f_decrease) : 0.0;
        double e = g < std::fmax(100.0 * c, 1.0) * kNumEpsHalf ? 1.0 : 2.5 * c / g;
        from_decrease = p->technique == kNlpCongra && c > 0.0 && e > 0.0 && e < 0.1;
        b = from_decrease ? e : std::fmin(10.0, std::fmax(0.1, e));
    }
    if (p->iter_since_restart <= 1 || p->line_searches <= 5) b = std::fmin(b, p->instep);
    if (p->line_searches <= p->max_step_iters) b = std::fmin(b, p->max_step);

    // A step that would move no coordinate by a relative 1e-8 is stretched until one moves.
    bool moves = false;
    double least = kNumBig;   // also when no coordinate is considered
    for (int i = 0; i < p->n; ++i) {
        double e = std::fmax(std::fabs(p->x0[i]), 1.0);
        double di = std::fabs(p->direction[i]);
        if (!(di > e * kNumMinNormal)) continue;
        if (b * di >= 1e-8 * e) {
            moves = true;
            break;
        }
        least = std::fmin(least, 1e-8 * e / di);
    }
    if (!moves && !from_decrease) b = least;
    return std::fmin(p->max_feasible_step, b);
}

NlpEvalFn nlp_line_search_routine(int line_search) {
    switch (line_search) {
    case 1: return &nlp_line_search_1;
    case 3: return &nlp_line_search_3;
    case 4: return &nlp_line_search_4;
    case 5: return &nlp_line_search_5;
    case 6: return &nlp_line_search_6;
    case 7: return &nlp_line_search_7;
    case 8: return &nlp_line_search_8;
    default: return &nlp_line_search_2;
    }
}

void nlp_line_search_install(NlpProblem *p) { p->line_search_fn = nlp_line_search_routine(p->line_search); }

void nlp_line_search_defaults(NlpProblem *p) {
    const int t = p->technique;
    if (p->line_search < 1 || p->line_search > 8) {
        if (t == kNlpNewrap || t == kNlpQuanew10 || t == kNlpQuanew || t == kNlpCongra) p->line_search = 2;
        else if (t == kNlpGaunew) p->line_search = 11;
        else if (t == kNlpHyquan) p->line_search = 12;
        else p->line_search = 0;
    }
    if (p->line_search != 0 && (t == kNlpNone || t == kNlpTrureg || t == kNlpOldrap || t == kNlpLevmar ||
                                t == kNlpDbldog || t == kNlpQuadas || t == kNlpQuadForm))
        host_message(kOptMsgs, kOptMsgLinesearchIgnored);
    if (p->max_step_iters == 0 || nlp_is_missing_or_inf(p->max_step) || !(p->max_step > 0.0)) p->max_step = kNumBig;
    if (nlp_is_missing_or_inf(p->instep) || !(p->instep > 0.0))
        p->instep = t == kNlpNmsimp && p->has_nonlinear ? 0.5 : 1.0;
    if (!nlp_is_missing_or_inf(p->damp_step) && !(p->damp_step > 0.0)) p->damp_step = num_missing;
    if (nlp_is_missing_or_inf(p->damp_step) && t == kNlpNewrap) p->damp_step = 4.0;
    const double lsp = p->ls_precision;
    if (nlp_is_missing_or_inf(lsp) || !(lsp > 0.0) || !(lsp < 1.0)) {
        if (t == kNlpNewrap) p->ls_precision = 0.9;
        else if (p->update == 2 && (t == kNlpQuanew10 || t == kNlpQuanew || t == kNlpHyquan)) p->ls_precision = 0.06;
        else if (p->update == 1 && (t == kNlpQuanew10 || t == kNlpQuanew)) p->ls_precision = 0.4;
        else p->ls_precision = 0.1;
    }
    nlp_line_search_install(p);
}
