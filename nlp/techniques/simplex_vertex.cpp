// Vertex routines of the simplex techniques: a trial point snapped onto the bounds it
// lies on or beyond before it is evaluated, the bound status of a point, the simplex size
// and the collinearity test, and how far a scaled step still moves a point.
#include <cmath>

#include "nlp/core/nlp_core.h"
#include "nlp/techniques/simplex_internal.h"
#include "numeric/numeric.h"

namespace {

// The on-bound rule for one coordinate: 1 lower, -1 upper, 0 free; v moved onto the bound.
int snap_one(const NlpProblem *p, int i, double b, double *v) {
    if (p->lower) {
        const double l = p->lower[i];
        if (l > -kNumBig && *v - l <= b * (std::fabs(l) + 1.0)) {
            *v = l;
            return kNlpBoundLower;
        }
    }
    if (p->upper) {
        const double u = p->upper[i];
        if (u < kNumBig && u - *v <= b * (std::fabs(u) + 1.0)) {
            *v = u;
            return kNlpBoundUpper;
        }
    }
    return kNlpBoundFree;
}

bool has_status(const NlpProblem *p) { return p->has_bounds && p->status; }

}  // namespace

double simplex_bound_tol(const NlpProblem *p) {
    double b = p->feas_tol;
    for (int k = 0; k < p->tol_exp; ++k) b *= 10.0;
    return b;
}

int snap_x_and_evaluate(NlpProblem *p) {
    int count = 0;
    if (has_status(p)) {
        const double b = simplex_bound_tol(p);
        for (int i = 0; i < p->n; ++i)
            if (p->status[i] != kNlpBoundFixed && snap_one(p, i, b, &p->x[i]) != kNlpBoundFree) ++count;
    }
    if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return kNlpTermFinalValues;
    return count;
}

int snap_and_set_status(NlpProblem *p, double *pt) {
    p->ws_changes = 0;
    if (!has_status(p)) return 0;
    const double b = simplex_bound_tol(p);
    int count = 0;
    for (int i = 0; i < p->n; ++i) {
        if (p->status[i] == kNlpBoundFixed) continue;
        const int s = snap_one(p, i, b, &pt[i]);
        if (s != kNlpBoundFree) ++count;
        if (s != p->status[i]) ++p->ws_changes;
        p->status[i] = s;
    }
    return count;
}

double max_scaled_difference(int n, double t, const double *a, const double *b) {
    double m = 0.0;
    for (int i = 0; i < n; ++i) {
        const double d = std::fabs((a[i] + t * b[i]) - a[i]);
        if (d > m) m = d;
    }
    return m;
}

int simplex_fixed_count(const NlpProblem *p) {
    if (!has_status(p)) return 0;
    int k = 0;
    for (int i = 0; i < p->n; ++i)
        if (p->status[i] == kNlpBoundFixed) ++k;
    return k;
}

double simplex_size_term(double diff, double s) {
    const double as = std::fabs(s), ad = std::fabs(diff);
    if (as <= kSimplexTinyEdge) return 0.0;
    if (as <= 1.0 && ad >= kNumBig * as) return 0.0;
    return ad / as;
}

bool simplex_collinear(const NlpProblem *p, const double *u, const double *v, const double *centre) {
    const bool bounds = has_status(p);
    double uu = 0.0, vv = 0.0, uv = 0.0;
    for (int i = 0; i < p->n; ++i) {
        if (bounds && p->status[i] == kNlpBoundFixed) continue;
        const double a = u[i] - centre[i], e = v[i] - centre[i];
        uu += a * a;
        vv += e * e;
        uv += a * e;
    }
    const double q = std::sqrt(uu) * std::sqrt(vv);
    double angle = 0.0;
    if (q > kNumMinNormal) {
        // The clamp keeps rounding from handing the arc cosine a value past 1.
        const double g = uv < -q ? -q : (uv > q ? q : uv);
        angle = num_acos(g / q);
    }
    return std::fabs(angle * 180.0 / 3.141592653589793) < kSimplexCollinearDegrees;
}
