// Pieces every line search shares: trial points x0 + t d, the evaluation rule of the
// callbacks, the step cap, slopes along the direction, and the cubic fraction of the
// interpolating methods.
#pragma once

#include <cmath>
#include <cstring>

#include "nlp/core/nlp_internal.h"
#include "nlp/core/nlp_line_search.h"
#include "nlp/linalg/nlp_linalg.h"

// x := x0 + t d over all n components.
inline void nlp_ls_point(NlpProblem *p, double t) { nlp_point_along(p, p->x0, t, p->direction, p->x); }
inline void nlp_ls_restore_x(NlpProblem *p) {
    if (p->n > 0) std::memcpy(p->x, p->x0, sizeof(double) * static_cast<size_t>(p->n));
}
// Objective at x; true on success. Once the run has spent its evaluations or its time no
// further evaluation is made and the trial fails: every search then ends within a few
// steps, and the technique reports the limit (nlp_limits_spent).
inline bool nlp_ls_value(NlpProblem *p) {
    if (nlp_limits_spent(p)) return false;
    return nlp_call(p, p->objective_fn, kNlpEvalValue);
}
// Objective at x0 + t d; true on success (f then holds f(t)).
inline bool nlp_ls_trial(NlpProblem *p, double t) {
    nlp_ls_point(p, t);
    return nlp_ls_value(p);
}
inline bool nlp_ls_gradient(NlpProblem *p) { return nlp_call(p, p->gradient_fn, kNlpEvalGradient); }
// Directional derivative of g along the search direction in the reduced space.
inline double nlp_ls_slope(NlpProblem *p, const double *g) {
    return nlp_reduced_dot(p, p->ls_reduced_dir, p->proj_gradient, p->direction, g);
}
// Step cap: the largest feasible step, and MAXSTEP while its window lasts.
inline double nlp_ls_cap(const NlpProblem *p) {
    double b = p->max_feasible_step;
    if (p->line_searches <= p->max_step_iters) b = std::fmin(p->max_step, p->max_feasible_step);
    return b;
}
// Position of the minimiser of the cubic through (0, fa, ga) and (K, fb, gb), as a
// fraction of K.
inline double nlp_ls_cubic_fraction(double fa, double ga, double fb, double gb, double K) {
    double z = ga + gb + 3.0 * (fa - fb) / K;
    double s = z * z - ga * gb;
    double w = s > 0.0 ? std::sqrt(s) : 0.0;
    if (ga >= -z) return (w + (ga + z)) / ((ga + z - w) + (gb + z + w));
    return ga / (ga + z - w);
}
// Clamps an interpolation fraction to [lo, 1 - lo]: 1 - lo above it, else max(lo, r).
inline double nlp_ls_clamp(double r, double lo) { return r > 1.0 - lo ? 1.0 - lo : std::fmax(lo, r); }
