// The first trial step of every line search and the selection of the method that the
// LINESEARCH value installs in the line-search slot.
#include "nlp/core/nlp_line_search_internal.h"

double nlp_initial_step_length(NlpProblem *p, double slope) {
    double b;
    const double g = std::fabs(slope);
    if (!nlp_is_missing_or_inf(p->damp_step)) {
        b = p->iter_since_restart == 0 ? 1.0 : std::fmin(1.0, p->damp_step * p->step);
    } else {
        double c = std::isfinite(p->f_decrease) ? std::fabs(p->f_decrease) : 0.0;
        double e = g < std::fmax(100.0 * c, 1.0) * kNlpRelEps16 ? 1.0 : 2.5 * c / g;
        b = std::fmin(10.0, std::fmax(0.1, e));
    }
    if (p->iter_since_restart <= 1 || p->line_searches <= 5) b = std::fmin(b, p->instep);
    if (p->line_searches <= p->max_step_iters) b = std::fmin(b, p->max_step);

    // A step that would move no coordinate by a relative 1e-8 is stretched until one moves.
    bool moves = false;
    double least = kNlpBig;   // also when no coordinate is considered
    for (int i = 0; i < p->n; ++i) {
        double e = std::fmax(std::fabs(p->x0[i]), 1.0);
        double di = std::fabs(p->direction[i]);
        if (!(di > e * kNlpTinyNormal)) continue;
        if (b * di >= 1e-8 * e) {
            moves = true;
            break;
        }
        least = std::fmin(least, 1e-8 * e / di);
    }
    if (!moves) b = least;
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
