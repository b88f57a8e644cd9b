// A parameter whose estimate grows without bound: the objective falls toward a limit as
// the parameter's magnitude grows, which no finite value reaches (a negative binomial's
// theta on counts without overdispersion, a t's degrees of freedom on normal data).
#include <algorithm>
#include <cmath>
#include <vector>

#include "module/module.h"
#include "nlp/run/run_internal.h"

namespace {

// The parameter is doubled again and again from where it stands, the others held: each
// fall of the objective at most kRatio of the one before, until what a geometric tail of
// such falls can still bring is immaterial, the falls together material. kDoublings
// bounds the evaluations; a parameter whose curvature at the point puts its spread below
// kSpread times its magnitude (the objective rises by more than about kSpread^-2 / 2
// where it doubles) is not looked at.
constexpr double kRatio = 0.75;
// A fall below kRatioLow of the one before collapses faster than a power of the parameter
// falls: another term (the log of a variance held far below what the other estimates'
// residuals ask) is about to take over and turn it into a rise, so it settles nothing.
constexpr double kRatioLow = 0.2;
constexpr int kDoublings = 40;
constexpr double kSpread = 1.0;

}  // namespace

NlpUnbounded nlp_unbounded_along(NlpProblem *p, int i, double f0, double immaterial) {
    NlpUnbounded u;
    const double x0 = p->x[i];
    if (!(x0 != 0.0) || !std::isfinite(x0) || !std::isfinite(f0)) return u;
    if (p->has_bounds && p->status && p->status[i] != kNlpBoundFree) return u;
    const double sense = p->maximize ? -1.0 : 1.0;
    double prev_f = f0, prev_fall = 0.0, prev_ratio = kRatio, v = x0;
    for (int k = 1; k <= kDoublings && !nlp_limits_spent(p); ++k) {
        v *= 2.0;
        // A bound in the way holds the parameter: it is the bound's to say.
        if (!std::isfinite(v) || (p->has_bounds && p->upper && v > p->upper[i]) ||
            (p->has_bounds && p->lower && v < p->lower[i]))
            break;
        p->x[i] = v;
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue) || nlp_is_missing_or_inf(p->f) || !(p->f < kNlpFailValue))
            break;
        double fall = sense * (prev_f - p->f);
        // A rise, or no change at all: an optimum at a finite value, or nothing to tell.
        if (!(fall > 0.0)) break;
        if (k >= 2 && !(fall <= kRatio * prev_fall)) {
            // Where the falls have come down to the objective's rounding (that of the mode
            // searches, with a negative binomial's theta at 1e7), a fall that differs by no
            // more than is immaterial from the one the falls before it foretell is that one.
            if (!(k >= 3 && std::fabs(fall - prev_ratio * prev_fall) <= immaterial)) break;
            fall = prev_ratio * prev_fall;
        }
        const double r = k >= 2 ? fall / prev_fall : kRatio;
        const double tail = fall * r / (1.0 - r);
        if (k >= 2 && tail <= immaterial && r >= kRatioLow) {
            // Falls that are immaterial from the start say nothing: an estimate at its
            // optimum that its curvature leaves wide open shows its rounding so.
            if (!(sense * (f0 - p->f) > immaterial)) break;
            u.found = true;
            u.to = v;
            u.f_to = p->f;
            u.fall = sense * (f0 - p->f) + tail;
            break;
        }
        prev_f = p->f;
        prev_fall = fall;
        prev_ratio = r;
    }
    p->x[i] = x0;
    return u;
}

int nlp_unbounded_candidate(const NlpProblem *p, const double *g, const double *H) {
    if (!g || !H) return -1;
    const double sense = p->maximize ? -1.0 : 1.0;
    int best = -1;
    double widest = 0.0;
    for (int i = 0; i < p->n; ++i) {
        const double x = p->x[i], h = sense * H[num_packed_index(i, i)];
        if (!(x != 0.0) || !std::isfinite(x) || !std::isfinite(h)) continue;
        if (p->has_bounds && p->status && p->status[i] != kNlpBoundFree) continue;
        // The objective falls as the parameter's magnitude grows.
        if (!(sense * g[i] * x < 0.0)) continue;
        // Its spread sqrt(1/h) is as large as the parameter itself, or no curvature holds it.
        const double spread_share = h > 0.0 ? 1.0 / (std::sqrt(h) * std::fabs(x)) : kNumBig;
        if (!(spread_share >= kSpread) || !(spread_share > widest)) continue;
        widest = spread_share;
        best = i;
    }
    return best;
}

int nlp_unbounded_differenced_candidate(const NlpProblem *p, int from) {
    if (p->fd_code == 0 || !p->has_bounds || !p->lower || !p->upper) return -1;
    for (int i = std::max(from, 0); i < p->n; ++i) {
        const double x = p->x[i], lo = p->lower[i], hi = p->upper[i];
        if (!(x != 0.0) || !std::isfinite(x)) continue;
        if (p->status && p->status[i] != kNlpBoundFree) continue;
        // Bounded on the side of 0 only, and standing off that bound: doubling moves it away.
        const bool up = x > 0.0 && lo > -kNumBig && !(hi < kNumBig) && x > lo;
        const bool down = x < 0.0 && hi < kNumBig && !(lo > -kNumBig) && x < hi;
        if (up || down) return i;
    }
    return -1;
}

void nlp_unbounded_note(const NlpProblem *p, double immaterial) {
    const int i = p->unbounded_param - 1;
    if (i < 0 || i >= p->n) return;
    int len = 0;
    const char *text = "";
    if (p->param_names) len = p->param_names[i].len, text = p->param_names[i].text;
    if (p->fd_code != 0 && p->unbounded_fall > immaterial)
        nlp_log_note(p, kNlpMsgEndUnboundedShort, len, text, 2.0 * p->unbounded_fall, 2.0 * immaterial, len, text);
    else
        nlp_log_note(p, kNlpMsgEndUnbounded, len, text, 2.0 * p->unbounded_fall, len, text);
}
