// Beta and gamma distribution objects under the request protocol: log probabilities
// with the smaller tail computed directly, log densities, and quantiles by Newton or
// Halley steps, secant searches on the log odds, or the bracketing root search.
#include "numeric/distributions.h"

#include <cmath>

#include "numeric/fp.h"
#include "numeric/quantile.h"
#include "numeric/root_search.h"
#include "numeric/special.h"
#include "numeric/trapezoid.h"

namespace {

// Floor for the tolerance in both records. The evaluators test it with a negated >=, so a NaN
// tolerance is replaced by this value as well.
constexpr double kMinTol = kNumEpsTimes4;
constexpr double kFracTol = kNumEpsHalfTimes5;
constexpr double kQuantTol = kNumSqrtEpsHalf;

// log(1 - exp(v)) for a log probability v. Callers clamp v to at most 0 first, since a larger v
// would make the argument of the logarithm negative.
inline double log1m_exp(double v) { return num_log1p(-num_exp(v)); }

}  // namespace

// Works in two phases: geometric steps from x0 until two neighbouring points enclose the target,
// then secant steps from that pair. The returned x is the last secant estimate, which is not
// itself evaluated, so the owner still holds the tails of the point before it.
int num_log_secant_quantile(LogTailsFn tails, void *owner, double p, double x0, double up, double down,
                            int max_expand, double x_floor, double *x) {
    double lp_target = std::log(p);
    // The target as log odds, log(p / (1 - p)): p = 0.5 gives 0 and p = 0.9 gives log 9, about
    // 2.197.
    double T = lp_target - num_log1p(-p);
    double lp, lq;
    if (tails(owner, x0, &lp, &lq))
        return 1;
    double xc = x0, Lc = lp - lq;
    // The side of the target at x0 fixes the direction for the whole expansion, and a change of
    // side ends it.
    bool below = lp < lp_target;
    double xf = xc, Lf = Lc;
    int k = 0;
    for (; k < max_expand; k++) {
        // The previous point is kept before each step so that xf and xc enclose the crossing when
        // the loop breaks. From x0 = 4 with up = 1.5 the points are 4, 6, 9.
        xf = xc;
        Lf = Lc;
        xc = below ? xc * up : xc * down;
        if (tails(owner, xc, &lp, &lq))
            return 1;
        Lc = lp - lq;
        if ((lp < lp_target) != below)
            break;
    }
    if (k == max_expand)
        return 1;
    for (int it = 0; it < 70; it++) {
        // Equal log odds would divide by zero in the secant step; leaving the loop reports
        // failure.
        if (Lf == Lc)
            break;
        // Linear interpolation in log x. With xf = 1, Lf = -1, xc = 4, Lc = 1 and T = 0 the ratio
        // is 0.5, so xn = 4 * exp(-0.5 * log 4) = 2, the geometric mean.
        double xn = xc * num_exp((std::log(xf) - std::log(xc)) * (T - Lc) / (Lf - Lc));
        // Written as a negation so that a NaN estimate fails here along with one that is too
        // small.
        if (!(xn >= kNumTiny))
            return 1;
        if (std::fabs(xc - xn) < kQuantTol * std::fmax(std::fabs(xn), x_floor)) {
            *x = xn;
            return 0;
        }
        if (tails(owner, xn, &lp, &lq))
            return 1;
        // The older point is dropped whatever side the new one falls on, so after the first step
        // the pair need not enclose the target.
        xf = xc;
        Lf = Lc;
        xc = xn;
        Lc = lp - lq;
    }
    return 1;
}

void num_density_integral_setup(IntegralRequest *r, double tolerance, double log_scale, void *data,
                                IntegrandFn integrand) {
    r->tol = tolerance > 1e-12 ? tolerance : 1e-12;
    r->step = 0.5;
    r->max_levels = 20;
    r->log_scaled = 1;
    r->base = 2.718281828459045;
    // The exponent is an integer, so callers pass a log_scale that has already been floored; a
    // fraction would be cut off here and the scaling would no longer match.
    r->term_exp = (int)log_scale;
    r->data = data;
    r->integrand = integrand;
}

double num_density_scaled_value(IntegralRequest *r, double *log_scale, double ld) {
    // Keeps the scaled exponent at 1 or less. With M = -3 and ld = -1.5 the scale rises to -2 and
    // the result is exp(0.5); ld = -2.5 leaves M alone and gives exp(0.5) too.
    if (ld > *log_scale + 1.0)
        *log_scale = std::floor(ld);
    r->term_exp = (int)*log_scale;
    double s = ld - *log_scale;
    return s < kNumExpUnderflow ? 0.0 : num_exp(s);
}

double num_log_add(double u, double v) {
    // With the larger term first the exponent v - u is never positive, so the exponential stays
    // within 1.
    if (u < v) {
        double t = u;
        u = v;
        v = t;
    }
    return u + num_log1p(num_exp(v - u));
}

double num_log_sub(double u, double v) { return u + num_log1p(-num_exp(v - u)); }

// ---------------------------------------------------------------------------
// Gamma object.

int num_gamma_log_density(double x, double a, double *out) {
    // The negated test also catches NaN, which raises the invalid flag; a merely out-of-range
    // argument returns 1 silently. Neither case writes out.
    if (!(x >= 0.0 && a > 0.0)) {
        if (x != x || a != a)
            num_raise(kNumExcInvalid);
        return 1;
    }
    // The missing value for a != 1 comes with status 0, so callers have to look at the value as
    // well as the status.
    if (x == 0.0) {
        *out = a == 1.0 ? 0.0 : num_missing;
        return 0;
    }
    *out = num_gamma_log_density_kernel(x, a);
    return 0;
}

// One tail is computed as a factor times the density, in logs, and the other is its complement.
// Shapes below 1 are worked at a + 1 and then stepped back.
int num_gamma_log_cdf(GammaDistribution *d) {
    double x = d->x, a = d->a;
    double tol = d->tolerance > kFracTol ? d->tolerance : kFracTol;
    double t = a < 1.0 ? a + 1.0 : a;
    double v = num_gamma_log_density_kernel(x, t);
    double lt;
    int lower;
    // For huge shapes near the centre the cube root of x / t is close to normal. At x = t = 1e9, z
    // is 1 / sqrt(9e9), about 1.05e-5. Here t equals a, so v is already the wanted log density.
    if (t >= 1e9 && std::fabs(x - t) <= 0.7 * std::sqrt(t) + 0.02 * t) {
        double z = (std::cbrt(x / t) - 1.0 + 1.0 / (9.0 * t)) * std::sqrt(9.0 * t);
        double ld;
        if (num_normal_log_tails(z, &d->log_p, &d->log_q, &ld))
            return 1;
        d->log_density = v;
        d->method = kGammaByNormal;
        return 0;
    }
    double w;
    if (num_gamma_tail_factor(x, t, tol, &w, &lower, &d->method) || !(w > 0.0))
        return 1;
    lt = std::log(w) + v;
    double ld = v;
    if (a < 1.0) {
        // Back from shape a + 1 to a: the lower tail gains the density, the upper loses it.
        lt = lower ? num_log_add(lt, v) : num_log_sub(lt, v);
        // The density at shape a is the density at a + 1 times a / x.
        ld = v + std::log(a / x);
    }
    // Rounding can lift a tail near 1 slightly above it; without the clamp the complement would
    // take the log of a negative number.
    if (lt > 0.0)
        lt = 0.0;
    double other = log1m_exp(lt);
    d->log_p = lower ? lt : other;
    d->log_q = lower ? other : lt;
    d->log_density = ld;
    return 0;
}

namespace {

// Integrand data of the upper-tail integral: the object and the request.
struct GammaIntegral {
    GammaDistribution *dist;
    // The integrand needs the request because raising the scale also rewrites the request's
    // term_exp while the integration runs.
    IntegralRequest *req;
    double lg;  // log Gamma(a)
};

int gamma_tail_integrand(double x, void *data, double *value) {
    auto *g = static_cast<GammaIntegral *>(data);
    double e = g->dist->shape_m1 * std::log(x) - x - g->lg;
    *value = num_density_scaled_value(g->req, &g->dist->log_scale, e);
    return 0;
}

}  // namespace

// Integrates the density from x to infinity for the upper tail and takes the lower one as the
// complement. It sets shape_m1 and log_scale before the integration because the integrand reads
// both.
int num_gamma_log_integral(GammaDistribution *d) {
    if (!(d->x > 0.0) || !(d->a > 0.0))
        return 1;
    IntegralRequest r{};
    GammaIntegral g{d, &r, num_lgamma(d->a)};
    d->shape_m1 = d->a - 1.0;
    double e0 = d->shape_m1 * std::log(d->x) - d->x - g.lg;
    d->log_scale = std::floor(e0);
    num_density_integral_setup(&r, d->tolerance, d->log_scale, &g, gamma_tail_integrand);
    r.mode = kIntegralHalfLine;
    r.lower = d->x;
    r.start = std::fmax(d->x + 1.0, d->a);
    double res;
    if (num_integrate_trapezoid(&r, &res) || !(res > 0.0))
        return 1;
    // The integral comes back scaled; as the base is e, adding the exponent to its log undoes the
    // scaling.
    double lq = std::log(res) + r.scale_exp;
    if (lq > 0.0)
        lq = 0.0;
    d->log_q = lq;
    d->log_p = log1m_exp(lq);
    d->log_density = e0;
    return 0;
}

namespace {

// Flag 1 of the gamma object.
int gamma_flag1(GammaDistribution *d) {
    double x = d->x, a = d->a;
    if (!(x >= 0.0 && a > 1e-9))
        return 1;
    if (x == 0.0) {
        d->log_p = -kNumBig;
        d->log_q = 0.0;
        d->log_density = a > 1.0 ? -kNumBig : (a < 1.0 ? kNumBig : 0.0);
        return 0;
    }
    int rc;
    // Far in the upper tail the series is short. For a = 2 and x = 200 the first term is 1/200 and
    // the second is 0, so S = 0.005 and the loop stops.
    if (x / a >= 100.0 && a >= 0.5) {
        // Asymptotic series of the upper tail: S = sum_k prod_{j<=k} (a - j) / x^k.
        double term = 1.0, S = 0.0;
        int k = 1;
        for (; k <= 100; k++) {
            term *= (a - k) / x;
            S += term;
            if (std::fabs(term) <= 1e-12 * std::fabs(S))
                break;
        }
        // Stopping at term 99 or 100 counts as no convergence, just like running through the loop,
        // and the integral takes over.
        if (k >= 99) {
            rc = num_gamma_log_integral(d);
        } else {
            double lq = S == -1.0 ? -kNumSqrtBig
                                  : (a - 1.0) * std::log(x) - x - num_lgamma(a) + num_log1p(S);
            d->log_q = lq;
            d->log_p = log1m_exp(lq);
            d->log_density = num_gamma_log_density_kernel(x, a);
            d->method = kGammaByUpperFraction;
            rc = 0;
        }
    } else {
        rc = num_gamma_log_cdf(d);
        if (rc)
            rc = num_gamma_log_integral(d);
    }
    if (rc || d->log_p > 0.0 || d->log_q > 0.0)
        return 1;
    return 0;
}

// The root search is given the address of log_q, which each evaluation here refreshes for the
// trial x.
int gamma_root_eval(RootSearch *s) {
    auto *d = static_cast<GammaDistribution *>(s->owner);
    d->x = s->trial_x;
    return gamma_flag1(d);
}

int gamma_root_start(RootSearch *s) {
    auto *d = static_cast<GammaDistribution *>(s->owner);
    double z = num_probit(d->q);
    if (num_is_missing(z))
        return 1;
    // Normal approximation, with a minus because q is an upper tail: a = 100 and q = 0.025 give z
    // = -1.96 and x0 = 119.6. The step factor exceeds 1.5 only when a * x0 is below 2.
    double x0 = std::fmax(1.0, d->a - z * std::sqrt(d->a));
    double up = std::fmax(1.5, 1.0 + 1.0 / (d->a * x0));
    s->start_x = x0;
    s->up_factor = up;
    s->down_factor = std::fmin(0.9, 1.0 / up);
    return 0;
}

int gamma_log_tails_at(void *owner, double x, double *log_p, double *log_q) {
    auto *d = static_cast<GammaDistribution *>(owner);
    d->x = x;
    if (gamma_flag1(d))
        return 1;
    *log_p = d->log_p;
    *log_q = d->log_q;
    return 0;
}

// Quantile from p: bracket log P against log p, then secant steps in log x on the log odds.
int gamma_quantile_p(GammaDistribution *d) {
    double p = d->p, a = d->a;
    if (!(a > 1e-9 && p > 0.0 && p <= kDistPMax))
        return 1;
    double z = num_probit(p);
    double x0 = std::fmax(1.0, z * std::sqrt(a) + a);
    double up = std::fmin(3.0, std::fmax(1.5, 1.0 + 1.0 / (a * x0)));
    d->up = up;
    d->down = std::fmin(0.9, 1.0 / up);
    double x;
    if (num_log_secant_quantile(gamma_log_tails_at, d, p, x0, d->up, d->down, 50, d->x_floor, &x))
        return 1;
    // The search leaves x at its last evaluated point, so the result has to be stored over it.
    d->x = x;
    return 0;
}

}  // namespace

int num_gamma_dist_eval(GammaDistribution *d) {
    int req = d->request;
    // A word that is zero, negative or above 15 is refused outright, whereas the beta evaluator
    // masks the extra bits off.
    if (req <= 0 || req > kDistRequestBits)
        return 1;
    if (d->a != d->a || d->x != d->x || d->p != d->p || d->q != d->q) {
        num_raise(kNumExcInvalid);
        return 1;
    }
    if (!(d->tolerance >= kMinTol))
        d->tolerance = kMinTol;
    if (!(d->x_floor >= 2.225073858507202e-305 / d->tolerance))
        d->x_floor = 2.225073858507202e-305 / d->tolerance;
    d->shape_m1 = d->a - 1.0;
    int rc = 0;
    // A quantile request takes precedence over the other flags, and p over q; the tail and density
    // flags are then ignored.
    if (req & kDistQuantileP) {
        rc = gamma_quantile_p(d);
        if (rc)
            d->x = num_missing;
    } else if (req & kDistQuantileQ) {
        if (!(d->a > 1e-9 && d->q > 0.0 && d->q < 1.0)) {
            d->x = num_missing;
            rc = 1;
        } else {
            rc = num_root_search_log_q(d, d->q, &d->log_q, gamma_root_start, gamma_root_eval, &d->x);
            if (rc)
                d->x = num_missing;
        }
    } else {
        if (req & kDistLogCdf)
            rc = gamma_flag1(d);
        // Runs after the tails, so at x = 0 it replaces the kNumBig density stored there by 0 or
        // the missing value.
        if (rc == 0 && (req & kDistLogDensity)) {
            if (d->x > 0.0 || d->x == 0.0)
                rc = num_gamma_log_density(d->x, d->a, &d->log_density);
            else
                rc = 1;
        }
    }
    d->request = req;
    return rc;
}

// ---------------------------------------------------------------------------
// Beta object.

int num_beta_log_cdf(BetaDistribution *d) {
    double x = d->x, a = d->a, b = d->b;
    if (a > 2147483647.0 || b > 2147483647.0 || !(x >= 0.0 && x <= 1.0))
        return 1;
    // An endpoint is answered only where the density there is finite and nonzero: x = 0 needs a =
    // 1 and x = 1 needs b = 1.
    if (x == 0.0 || x == 1.0) {
        if ((x == 0.0 && a != 1.0) || (x == 1.0 && b != 1.0))
            return 1;
        d->log_p = x == 0.0 ? -kNumBig : 0.0;
        d->log_q = x == 0.0 ? 0.0 : -kNumBig;
        d->log_density = x == 0.0 ? std::log(b) : std::log(a);
        return 0;
    }
    double tol = d->tolerance > kFracTol ? d->tolerance : kFracTol;
    double ld = (a - 1.0) * std::log(x) + (b - 1.0) * num_log1p(-x) - num_log_beta(a, b);
    // s is the standard deviation times a + b, so the first test below means x > mean + 2 sd and
    // the second x > (a + 3) / (a + b + 6). For a = 2, b = 3 these limits are 0.8 and 5/11, and x
    // = 0.6 swaps.
    double s = std::sqrt(a * b / (a + b + 1.0));
    bool swap = x * (a + b) > a + 2.0 * s || 6.0 * x + x * (a + b) > 3.0 + a;
    double p = swap ? b : a, q = swap ? a : b, y = swap ? 1.0 - x : x;
    // A tiny working first parameter makes the direct tail poor; the other tail is
    // then computed directly instead.
    if (p < 0.1) {
        swap = !swap;
        p = swap ? b : a;
        q = swap ? a : b;
        y = swap ? 1.0 - x : x;
    }
    double pp = p < 1.0 ? p + 1.0 : p;
    double F;
    if (num_beta_fraction(y, pp, q, tol, &F))
        return 1;
    // For p < 1 the fraction was taken at p + 1; this form steps back to p, and pp - 1 is p again.
    double P = p >= 1.0 ? F / p : ((1.0 - y) + (pp + q - 1.0) * y * F / pp) / (pp - 1.0);
    // ld serves either orientation, because exchanging a with b and x with 1 - x leaves the
    // density unchanged.
    double lt = std::log(y) + std::log(P) + ld;
    if (lt > 0.0)
        lt = 0.0;
    double other = log1m_exp(lt);
    d->log_p = swap ? other : lt;
    d->log_q = swap ? lt : other;
    d->log_density = ld;
    return 0;
}

// Searches in y = -log(-log x), which maps every real y into 0..1; x = 0.5 is y = 0.3665. The
// caller must have set target and both bounds.
int num_beta_quantile_secant(BetaDistribution *d) {
    double a = d->a, b = d->b;
    double lp = d->target;
    double p = num_exp(lp);
    if (!(a >= 1e-12 && b >= 0.001 && p > 0.0 && p <= kDistPMax))
        return 1;
    double T = lp - num_log1p(-p);
    auto odds_at = [d](double y, double *L, double *xo) {
        double x = num_exp(-num_exp(-y));
        if (x < d->lower_bound)
            x = d->lower_bound;
        if (x > d->upper_bound)
            x = d->upper_bound;
        // Each evaluation moves the record's x, so on success the stored log probabilities belong
        // to the returned x.
        d->x = x;
        *xo = x;
        if (num_beta_log_cdf(d))
            return 1;
        *L = d->log_p - d->log_q;
        return 0;
    };
    double x0 = d->start > 0.0 && d->start < 1.0 ? d->start : 0.5;
    double y0 = -std::log(-std::log(x0)), L0, xo;
    if (odds_at(y0, &L0, &xo))
        return 1;
    double y1 = y0, L1 = L0;
    int k = 0;
    // Unit steps in y, sliding the pair along until the target lies between its ends.
    for (; k < 30; k++) {
        y1 = L0 < T ? y0 + 1.0 : y0 - 1.0;
        if (odds_at(y1, &L1, &xo))
            return 1;
        if ((L1 < T) != (L0 < T))
            break;
        y0 = y1;
        L0 = L1;
    }
    if (k == 30)
        return 1;
    for (int it = 0; it < 30; it++) {
        if (L1 == L0)
            break;
        double yn = y1 + (T - L1) * (y1 - y0) / (L1 - L0);
        double Ln;
        if (odds_at(yn, &Ln, &xo))
            return 1;
        if (std::fabs(yn - y1) < 1e-7 * std::fabs(yn)) {
            d->x = xo;
            return 0;
        }
        y0 = y1;
        L0 = L1;
        y1 = yn;
        L1 = Ln;
    }
    return 1;
}

namespace {

int beta_quantile(BetaDistribution *d, bool from_q) {
    double prob = from_q ? d->q : d->p;
    if (!(prob >= 0.0 && prob <= 1.0))
        return 1;
    if (prob == 0.0 || prob == 1.0) {
        // p = 0 and q = 1 give x = 0; p = 1 and q = 0 give x = 1.
        d->x = (prob == 0.0) != from_q ? 0.0 : 1.0;
        return 0;
    }
    d->lower_bound = 2.225073858507202e-293;
    d->upper_bound = 0.999999999999889;
    // The lower-tail target log(1 - q) or log p.
    d->target = from_q ? num_log1p(-prob) : std::log(prob);
    double keep_x = d->x;
    d->x = d->lower_bound;
    if (num_beta_log_cdf(d))
        return 1;
    d->log_p_lower = d->log_p;
    d->x = d->upper_bound;
    if (num_beta_log_cdf(d))
        return 1;
    d->log_p_upper = d->log_p;
    d->x = keep_x;
    // A target outside the log P values at the two bounds has no solution between them, so it
    // fails before any search.
    if (!(d->log_p_lower <= d->target && d->target <= d->log_p_upper))
        return 1;
    // The upper tail is inverted on the mirrored distribution, which keeps a small q exact.
    double x;
    int rc = from_q ? num_beta_quantile(prob, d->b, d->a, &x) : num_beta_quantile(prob, d->a, d->b, &x);
    if (rc == 0) {
        d->x = from_q ? 1.0 - x : x;
        return 0;
    }
    // The secant search is the fallback and starts from the mean.
    d->start = d->a / (d->a + d->b);
    return num_beta_quantile_secant(d);
}

}  // namespace

int num_beta_dist_eval(BetaDistribution *d) {
    int req0 = d->request;
    int req = req0 & kDistRequestBits;
    if (req == 0)
        req = kDistLogCdf;
    if (d->a != d->a || d->b != d->b || d->x != d->x || d->p != d->p || d->q != d->q) {
        num_raise(kNumExcInvalid);
        return 1;
    }
    if (!(d->a > 0.0 && d->b > 0.0))
        return 1;
    if (!(d->tolerance >= kMinTol))
        d->tolerance = kMinTol;
    if (!d->stats_ready) {
        double s = d->a + d->b;
        d->mean = d->a / s;
        d->sd = std::sqrt(d->a * d->b / (s * s * (s + 1.0)));
        d->stats_ready = 1;
    }
    int rc;
    // Only one request is served per call: tails first, then a quantile, then the density. The
    // tail branch fills log_density too.
    if (req & kDistLogCdf) {
        rc = num_beta_log_cdf(d);
    } else if (req & (kDistQuantileP | kDistQuantileQ)) {
        rc = beta_quantile(d, (req & kDistQuantileQ) != 0);
        if (rc)
            d->x = num_missing;
    } else {
        double x = d->x, a = d->a, b = d->b;
        rc = 0;
        if (!(x >= 0.0 && x <= 1.0))
            rc = 1;
        else if (x == 0.0)
            d->log_density = a == 1.0 ? std::log(b) : num_missing;
        else if (x == 1.0)
            d->log_density = b == 1.0 ? std::log(a) : num_missing;
        else
            d->log_density = (a - 1.0) * std::log(x) + (b - 1.0) * num_log1p(-x) - num_log_beta(a, b);
    }
    d->request = req0;
    return rc;
}
