// The relative gradient at a run's result, g'H^-1g with the Hessian there: twice the
// decrease a Newton step from the result would promise, by which the end of a run is
// judged whatever curvature its technique kept.
#include <cmath>
#include <vector>

#include "nlp/diagnostics/diag_internal.h"

#include "numeric/numeric.h"

bool nlp_held_at_bound(const NlpProblem *p, const double *g, int i) {
    if (!p->has_bounds) return false;
    const double gi = p->maximize ? -g[i] : g[i];
    return (p->lower && p->x[i] <= p->lower[i] && gi > 0.0) || (p->upper && p->x[i] >= p->upper[i] && gi < 0.0);
}

double nlp_result_relative_gradient(NlpProblem *p, const double *g, const double *H) {
    if (!H) return kNumBig;
    const int n = p->n;
    std::vector<int> free;
    for (int i = 0; i < n; ++i) {
        if (nlp_is_missing_or_inf(g[i])) return kNumBig;
        if (!nlp_held_at_bound(p, g, i)) free.push_back(i);
    }
    const int k = static_cast<int>(free.size());
    std::vector<double> a(static_cast<size_t>(k) * (k + 1) / 2 + 1), d(static_cast<size_t>(k) + 1);
    for (int i = 0, at = 0; i < k; ++i) {
        d[i] = g[free[i]];
        for (int j = 0; j <= i; ++j) {
            const double v = H[num_packed_index(free[i], free[j])];
            if (nlp_is_missing_or_inf(v)) return kNumBig;
            // A maximisation's Hessian is negative definite at its optimum.
            a[at++] = p->maximize ? -v : v;
        }
    }
    // The covariance step's test and inverse: a well-conditioned Hessian passes at any
    // scale of the parameters, and a direction the objective does not depend on (a zero
    // eigenvalue) takes no part.
    DeterminantInertia inertia;
    const int r = nlp_cov_packed_inverse(p, k, a.data(), &inertia, true);
    if (!(r == kNlpCovPositiveDefinite || (r == kNlpCovSingular && inertia.negative == 0))) return kNumBig;
    double q = 0.0;
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) q += d[i] * a[num_packed_index(i > j ? i : j, i > j ? j : i)] * d[j];
    return q < 0.0 ? 0.0 : q;
}
