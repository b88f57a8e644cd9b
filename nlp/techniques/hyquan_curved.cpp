// HYQUAN's curved least-squares step: a bracketing line search with a sufficient-decrease
// and a slope test, which shrinks the bracket to the minimiser of the quartic residual
// model when the decrease fails and extrapolates or interpolates by polynomials otherwise.
#include <cmath>
#include <cstring>
#include <utility>

#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

namespace {

constexpr double kFlat = kNumMinNormal;
constexpr double kEps = 1.110223024625157e-16;
constexpr double kSqrtEps = 1.053671212772351e-08;
constexpr double kBracketFloor = 1.110223024625157e-14;
// An upper end that has no value yet.
constexpr double kUnevaluated = kNumBig;
// After this many failed trials with values equal to f(x0) within kFlat, a further one
// means the path is flat.
constexpr int kFlatRepeats = 2;

// Minimiser of the cubic with values and slopes (fa, ga) at a and (fb, gb) at b, as a
// fraction of b - a kept within [mu, 1 - mu]. A degenerate fit takes the midpoint.
double cubic_fraction(double fa, double ga, double fb, double gb, double W, double mu) {
    const double theta = ga + gb + 3.0 * (fa - fb) / W;
    const double disc = theta * theta - ga * gb;
    const double gamma = disc > 0.0 ? std::sqrt(disc) : 0.0;
    double r;
    if (ga < -theta) {
        r = ga / (ga + theta - gamma);
    } else {
        const double den = (ga + theta - gamma) + (theta + gb + gamma);
        r = den != 0.0 ? (gamma + ga + theta) / den : 0.5;
    }
    if (!std::isfinite(r)) r = 0.5;
    return r > 1.0 - mu ? 1.0 - mu : std::fmax(mu, r);
}

struct Search {
    NlpProblem *p;
    int n, m;
    double fx0, mpg0, mu;
    double *blk0, *blk1, *blk2;

    void set_x(double t) const {
        nlp_point_along(p, p->x0, t, p->direction, p->x);
    }
    // Back to the start point with its value, gradient and residuals.
    int restore(int code) const {
        p->f = fx0;
        p->step = 0.0;
        p->max_proj_grad = mpg0;
        std::memcpy(p->x, p->x0, static_cast<size_t>(n) * sizeof(double));
        std::memcpy(p->gradient, p->step_vec, static_cast<size_t>(n) * sizeof(double));
        std::memcpy(p->residuals, blk0, static_cast<size_t>(m) * sizeof(double));
        return code;
    }
    int finish(double t, double ft) const {
        if (t <= kNlpTiny304) return restore(0);
        if (!(ft <= fx0)) return restore(-5);
        if (p->line_searches == 5) p->instep = 1.0;
        p->step = t;
        return 0;
    }
    double slope_here() const {
        return nlp_reduced_dot(p, p->ls_reduced_dir, p->proj_gradient, p->direction, p->gradient);
    }
    // Giving up: the best point seen, when it lowered f, is evaluated again and taken.
    int give_up(int code, double d, double fd) const {
        if (!(d > kNlpTiny304 && fd <= fx0)) return restore(code);
        set_x(d);
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return restore(-1);
        const double fv = p->f;
        if (!nlp_call(p, p->gradient_fn, kNlpEvalGradient)) return restore(-1);
        p->f = fv;
        nlp_projected_gradient(p, 0, nullptr);
        return finish(d, fv);
    }
};

}  // namespace

int nlp_hyquan_curved_step(NlpProblem *p) {
    const int n = p->n, m = p->m;
    const double rho = p->ls_precision;
    Search s{p, n, m, p->prev_f, p->max_proj_grad, rho < 0.2 ? 0.5 * rho : 0.1, p->residual_work,
             p->residual_work + m, p->residual_work + 2 * m};
    const double mu = s.mu;
    p->line_searches += 1;
    const double R = p->max_feasible_step;
    if (R <= kNlpTiny304) {
        s.mpg0 = 0.0;
        return s.restore(0);
    }
    const double g0 = nlp_reduced_dot(p, p->ls_reduced_dir, p->proj_gradient, p->direction, p->step_vec);
    if (p->absgconv >= p->max_proj_grad) return s.restore(0);
    if (!(g0 <= kNlpTiny304)) return s.restore(-1);   // uphill, or no slope at all
    if (g0 > -kNlpTiny304) return s.restore(0);

    // The bracket [e, u] with the values and slopes known at its ends, the best point d.
    double e = 0.0, fe = s.fx0, ge = g0;
    double u = R, fu = kUnevaluated, gu = 0.0;
    double d = 0.0, fd = s.fx0;
    int flat = 0;
    double c = nlp_initial_step_length(p, g0);
    for (;;) {
        const bool small = c - e <= kBracketFloor * std::fmax(1.0, c);
        s.set_x(c);
        double rel = 0.0;
        for (int i = 0; i < n; ++i) {
            const double den = std::fmax(1.0, std::fmax(std::fabs(p->x[i]), std::fabs(p->x0[i])));
            rel = std::fmax(rel, std::fabs(p->x0[i] - p->x[i]) / den);
        }
        // A point where the model cannot be evaluated becomes the upper end, without a
        // value, and the next trial halves the way to it.
        auto shrink_to_failure = [&]() {
            u = c;
            fu = kUnevaluated;
            gu = 0.0;
            c = e + 0.5 * (c - e);
        };
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) {
            if (small) return s.give_up(-3, d, fd);
            shrink_to_failure();
            continue;
        }
        const double fc = p->f;
        if (fc <= fd) {
            fd = fc;
            d = c;
        }
        if (rel <= kEps || small) return s.give_up(-5, d, fd);
        const bool same = std::fabs(fc - s.fx0) <= kFlat;
        if (same && flat >= kFlatRepeats) return s.give_up(-5, d, fd);

        // Sufficient decrease fails (a value that is not a number fails it too): the
        // bracket closes at c and the quartic model fitted through c picks the next trial.
        if (!(fc - s.fx0 <= mu * g0 * c)) {
            u = c;
            fu = fc;
            gu = 0.0;
            for (int i = 0; i < m; ++i) s.blk2[i] = ((p->residuals[i] - s.blk0[i]) / c - s.blk1[i]) / c;
            double ta, va, tb, vb;
            nlp_quartic_path_minimize(p, e, c, fc > fe ? e : c, &ta, &va, &tb, &vb, s.blk1);
            if (tb != ta && vb < va) {
                std::swap(ta, tb);
                std::swap(va, vb);
            }
            double z;
            if (e < ta && ta < c) z = ta;
            else if (e < tb && tb < c) z = tb;
            else z = 0.5 * (c + e);
            c = std::fmin(c - mu * (c - e), std::fmax(e + mu * (c - e), z));
            if (same) flat += 1;
            continue;
        }

        flat = 0;
        if (!nlp_call(p, p->gradient_fn, kNlpEvalGradient)) {
            if (small) return s.give_up(-3, d, fd);
            shrink_to_failure();
            continue;
        }
        p->f = fc;
        nlp_projected_gradient(p, 0, nullptr);
        const double gc = s.slope_here();
        if (gc >= rho * g0) {
            if (rho < 0.1 && gc > -rho * g0) {
                // The slope turned strongly positive: a minimum lies inside [e, c].
                const double W = c - e;
                u = c;
                fu = fc;
                gu = gc;
                c = e + cubic_fraction(fe, ge, fc, gc, W, mu) * W;
                continue;
            }
            return s.finish(c, fc);
        }
        // Still descending steeply: the lower end moves up to c.
        if (u <= c + kNlpTiny304) {
            // The bracket has closed on c without the slope test holding: no step can be
            // taken along this direction, which is a failure of the search (the best point
            // is taken when there is one).
            return s.give_up(-5, d, fd);
        }
        const double W = u - c;
        e = c;
        fe = fc;
        ge = gc;
        double X;
        if (gu > 0.0) {
            X = c + cubic_fraction(fc, gc, fu, gu, W, mu) * W;
        } else if (fu != kUnevaluated) {
            const double den = 1.0 + (fc - fu) / (gc * W);
            double q = den != 0.0 ? 0.5 / den : 0.5;
            if (!std::isfinite(q)) q = 0.5;
            if (q > 0.8) X = c + 0.8 * W;
            else if (W <= kSqrtEps) X = c + 0.6 * W;
            else X = c + std::fmax(0.2, q) * W;
        } else {
            const double U = g0 - 4.0 * (fc - s.fx0) / c + 3.0 * gc;
            X = U > 0.0 ? c + std::fmin(c * std::fmax(1.0, -gc / U), 9.0 * c) : c + 9.0 * c;
        }
        c = std::fmin(u - mu * W, X);
    }
}
