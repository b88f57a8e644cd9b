// Line search 7: the two Goldstein tests on the decrease against the linear model
// f0 + t g; a step that is too short is enlarged by fourfold increments, one that is too
// long is bisected against the last step that was too short.
#include "nlp/core/nlp_line_search_internal.h"

int nlp_line_search_7(NlpProblem *p) {
    const double f0 = p->f;
    p->line_searches += 1;
    const double smax = nlp_ls_cap(p);
    if (!(smax > kNlpTiny304)) {
        p->step = 0.0;
        return 0;
    }
    nlp_projected_gradient(p, 0, nullptr);
    const double mpg = p->max_proj_grad;
    auto fail = [&]() {
        p->f = f0;
        p->step = 0.0;
        nlp_ls_restore_x(p);
        p->max_proj_grad = mpg;
        return 1;
    };
    const double g = nlp_ls_slope(p, p->gradient);
    if (g > kNlpTiny304) return fail();
    if (g > -kNlpTiny304) {
        p->step = 0.0;
        return 0;
    }
    const double sigma = p->ls_precision < 0.2 ? 0.5 * p->ls_precision : 0.1;
    const double a = nlp_initial_step_length(p, g);
    double t = a, inc = a, prev = 0.0;
    // G > 0: too short; A < 0: too long.
    auto too_short = [&](double tt) { return (f0 - p->f) + (1.0 - sigma) * g * tt; };
    auto enough = [&](double tt) { return (f0 - p->f) + sigma * g * tt; };
    if (!nlp_ls_trial(p, t)) return fail();
    for (;;) {
        double G = too_short(t);
        if (G == 0.0) break;
        if (G > 0.0) {
            // The expansion ends at the step cap and, as in the other methods, at the
            // step length from which steps are reported as too large.
            if (t >= smax || t >= p->step_warn) break;
            inc *= 4.0;
            prev = t;
            t = std::fmin(smax, t + inc);
            if (!nlp_ls_trial(p, t)) return fail();
            continue;
        }
        if (enough(t) >= 0.0) break;
        // Bisection between the previous trial (too short) and t (too long).
        double lo = prev, hi = t;
        int k = 0;
        for (;;) {
            t = (lo + hi) * 0.5;
            k += 1;
            if (!nlp_ls_trial(p, t)) return fail();
            double Gt = too_short(t), At = enough(t);
            if (At >= 0.0 && !(Gt > 0.0)) break;
            if (!(p->f > f0) && (!(hi - lo > 0.001 * a) || k > 8)) break;
            // No further halving is possible: the interval has collapsed.
            if (t == lo || t == hi) return fail();
            if (Gt < 0.0) hi = t;
            else lo = t;
        }
        break;
    }
    if (p->f > f0) return fail();
    if (!nlp_ls_gradient(p)) return fail();
    nlp_projected_gradient(p, 0, nullptr);
    (void)nlp_ls_slope(p, p->gradient);
    p->step = t;
    if (p->line_searches >= 5) p->instep = 1.0;
    return 0;
}
