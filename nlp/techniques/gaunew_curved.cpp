// GAUNEW's curved least-squares step: the residuals along the direction are modelled as
// p + t v + t^2 w with w fitted at a trial step, the quartic model's minimiser is tried,
// then extended by parabolas through the last three points while they promise a large
// gain, or backtracked by quarters when the model point does not decrease f enough.
#include <cmath>
#include <cstring>

#include "nlp/core/nlp_core.h"
#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

namespace {

constexpr double kEps = 1.110223024625157e-16;
constexpr double kSqrtEps = 1.053671212772351e-08;
constexpr double kNoChange = 1.110223024625157e-14;
constexpr int kTrialAttempts = 11;

// Failures of the curved step; the technique reads only that the step failed.
enum CurvedFailure : int {
    kUphill = -1,              // the direction does not descend
    kTrialFailed = -1,         // the objective failed at a trial point
    kStepVanished = -1,        // the shrunken step no longer moves any parameter
    kTooShort = -2,            // the step fell below its smallest length
    kNoTrialPoint = -3,        // no first trial point could be evaluated
    kExtensionFailed = -11,    // the objective failed while extending the step
};

struct Curved {
    NlpProblem *p;
    int n, m;
    double fx0, R, lo, delta, snorm;
    double *blk0, *blk1, *blk2;

    bool evaluate(double t) const {
        nlp_point_along(p, p->x0, t, p->direction, p->x);
        return nlp_call(p, p->objective_fn, kNlpEvalValue);
    }
    void save_residuals() const { std::memcpy(blk0, p->residuals, static_cast<size_t>(m) * sizeof(double)); }
    int accept(double t, double ft) const {
        p->step = t;
        p->f = ft;
        nlp_point_along(p, p->x0, t, p->direction, p->x);
        std::memcpy(p->residuals, blk0, static_cast<size_t>(m) * sizeof(double));
        if (p->line_searches == 5) p->instep = 1.0;
        return 0;
    }
    int fail(int code) const {
        p->step = 0.0;
        std::memcpy(p->x, p->x0, static_cast<size_t>(n) * sizeof(double));
        return code;
    }
    // w from the residuals at step t: the curve through r(x0) and r(x0 + t s).
    void fit(double t) const {
        for (int i = 0; i < m; ++i) blk2[i] = ((p->residuals[i] - blk0[i]) / t - blk1[i]) / t;
    }
    // The model's candidate from t0: the first minimiser, or the second when it is lower
    // and not beyond `limit`.
    void candidate(double t0, double limit, double *tq, double *fq) const {
        double sa, va, sb, vb;
        nlp_quartic_path_minimize(p, lo, R, t0, &sa, &va, &sb, &vb, blk1);
        *tq = sa;
        *fq = va;
        if (sb != sa && vb < va && sb <= limit) {
            *tq = sb;
            *fq = vb;
        }
    }
    // Vertex of the parabola through three (step, value) points, clipped to [lo, R], and
    // the parabola's value there; collinear or coincident points give the newest.
    void three_point(double a, double ya, double b, double yb, double c, double yc, double *tn, double *fp) const {
        *tn = c;
        *fp = yc;
        if (std::fabs(a - c) < delta && std::fabs(b - c) < delta && std::fabs(b - a) < delta) return;
        const double N = (b - c) * (b - c) * (ya - yc) - (a - c) * (a - c) * (yb - yc);
        const double Dd = (b - c) * (ya - yc) - (a - c) * (yb - yc);
        if (Dd == 0.0 || a == b || a == c || b == c) return;
        double t = c + N / (2.0 * Dd);
        t = std::fmin(R, std::fmax(lo, t));
        if (!std::isfinite(t)) return;
        *tn = t;
        *fp = ya * (t - b) * (t - c) / ((a - b) * (a - c)) + yb * (t - a) * (t - c) / ((b - a) * (b - c)) +
              yc * (t - a) * (t - b) / ((c - a) * (c - b));
    }
    int extend(double to, double fo, double tc, double fc, double tn, double fp) const {
        for (;;) {
            if (!(fc - fp > 0.3 * (fx0 - fc) || 0.2 * fc > m * kSqrtEps + fp)) {
                save_residuals();
                return accept(tc, fc);
            }
            save_residuals();
            if (!evaluate(tn)) return fail(kExtensionFailed);
            const double fn = p->f;
            if (fc - fn > 0.3 * (fx0 - fc) || fn < 0.2 * fc) {
                double tnext, fnext;
                three_point(to, fo, tc, fc, tn, fn, &tnext, &fnext);
                to = tc;
                fo = fc;
                tc = tn;
                fc = fn;
                tn = tnext;
                fp = fnext;
                continue;
            }
            if (fn < fc) {
                save_residuals();
                return accept(tn, fn);
            }
            return accept(tc, fc);
        }
    }
};

}  // namespace

int nlp_gaunew_curved_step(NlpProblem *p) {
    const int n = p->n, m = p->m;
    Curved c{p, n, m, p->prev_f, p->max_feasible_step, 0, 0, 0, p->residual_work, p->residual_work + m,
             p->residual_work + 2 * m};
    // 1, 2. Keep the residuals at x0; the slope along the direction.
    p->line_searches += 1;
    c.save_residuals();
    c.snorm = num_norm2(n, 1, p->direction);
    c.lo = std::fmin(kEps, kEps * c.R);
    c.delta = c.snorm > 0.0 ? kSqrtEps / c.snorm : kNumBig;
    double g = 0.0;
    for (int i = 0; i < n; ++i) g += p->direction[i] * p->step_vec[i];
    // 3. Uphill fails; a flat direction or no room to move takes the zero step.
    if (g > kNlpTiny304) return c.fail(kUphill);
    if (g > -kNlpTiny304 || c.R <= kNlpTiny304) {
        std::memcpy(p->x, p->x0, static_cast<size_t>(n) * sizeof(double));
        return c.accept(0.0, c.fx0);
    }
    // 4. The first trial point, shrunk until the objective can be evaluated.
    double tA = std::fmax(c.lo, std::fmin(nlp_initial_step_length(p, g), c.R));
    for (int attempt = 1; !c.evaluate(tA); ++attempt) {
        if (attempt == kTrialAttempts) return c.fail(kNoTrialPoint);
        tA *= 0.25;
        if (tA < kNlpTiny304) return c.fail(kTooShort);
    }
    const double fA = p->f;
    // 5, 6. The curve through the first trial, and the model's candidate on it.
    c.fit(tA);
    double tq, fq;
    c.candidate(fA > c.fx0 ? 0.0 : tA, tA, &tq, &fq);
    // 7. Enough decrease at the first trial: extend from it.
    if (fA <= c.fx0 + 0.25 * tA * g || fA < 0.4 * c.fx0) return c.extend(0.0, c.fx0, tA, fA, tq, fq);
    // 8. The fitted candidate: extend from it, or shrink towards x0.
    if (!c.evaluate(tq)) return c.fail(kTrialFailed);
    const double fB = p->f;
    if (fB <= c.fx0 + 0.25 * tq * g || fB < 0.4 * c.fx0) {
        if (fA >= c.fx0) {
            c.fit(tq);
            double tn, fn;
            c.candidate(tq, tq, &tn, &fn);
            return c.extend(0.0, c.fx0, tq, fB, tn, fn);
        }
        double tn, fn;
        c.three_point(0.0, c.fx0, tA, fA, tq, fB, &tn, &fn);
        return c.extend(tA, fA, tq, fB, tn, fn);
    }
    double t = tq;
    if (c.snorm * t < kSqrtEps) return c.fail(kTooShort);
    for (;;) {
        if (t <= c.lo) return c.fail(kTooShort);
        t *= 0.25;
        double big = -1.0;
        int k = 0;
        nlp_point_along(p, p->x0, t, p->direction, p->x);
        for (int i = 0; i < n; ++i) {
            const double a = std::fabs(t * p->direction[i]);
            if (a > big) {
                big = a;
                k = i;
            }
        }
        if (big <= std::fmin(std::fabs(p->x0[k]), 1.0) * kNoChange) return c.fail(kStepVanished);
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return c.fail(kTrialFailed);
        if (p->f < c.fx0) {
            c.save_residuals();
            return c.accept(t, p->f);
        }
        if (c.snorm * t < kSqrtEps) return c.fail(kTooShort);
    }
}
