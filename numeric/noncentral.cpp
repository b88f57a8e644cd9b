// Noncentral chi-square: Poisson-weighted sums of central gamma terms, the density
// through log I_nu, integration of the density where the series is too long, and
// quantiles by bracketing secant searches on the log odds.
#include "numeric/noncentral.h"

#include <cmath>

#include "numeric/distributions.h"
#include "numeric/fp.h"
#include "numeric/quantile.h"
#include "numeric/root_search.h"
#include "numeric/special.h"
#include "numeric/trapezoid.h"

namespace {

// Start index of the Poisson sum: near the term that carries most of the mass.
int series_start(double x, double df, double lambda, double *k0) {
    // h is a cube-root normal score of x with its sign reversed, scaled by lambda's share of the
    // mean. A small x makes h positive and lowers the start below lambda/2; a large x makes it
    // negative, which shrinks the divisor and raises the start. With lambda = 200 and h capped at
    // 1, k = trunc(100 / 1.05) = 95.
    double xh = x / 2.0, nh = df / 2.0, lh = lambda / 2.0;
    double s = nh + lh;
    double l = (1.0 + lh / s) * 0.11111111111 / s;
    double h = -1.2 * (lh / s) * (num_pow(xh / s, 0.333333) - 1.0 + l) / std::sqrt(l);
    double k = std::trunc(lh / (1.0 + (0.5 / std::sqrt(lh)) * std::fmin(1.0, h)));
    // The negated test also catches NaN and the infinity from a zero divisor. A negative divisor
    // gives a negative k, which becomes 0.
    if (!(k <= 2147483647.0))
        return 1;
    *k0 = k < 0.0 ? 0.0 : k;
    return 0;
}

// Log of the Poisson weight e^-lh lh^j / j!. For j = 0 it is just -lh, and log(lh) is not
// evaluated.
inline double log_poisson(double j, double lh) {
    return -lh + (j > 0.0 ? j * std::log(lh) : 0.0) - num_lgamma(j + 1.0);
}

// log Bessel I by the power series, all terms positive: sum_k (x^2/4)^k / (k! Gamma(nu+k+1)).
int bessel_series(BesselRequest *r, int max_terms) {
    // The factor (x/2)^nu / Gamma(nu+1) is divided out of every term, so the sum starts at 1 and
    // the factor returns as logarithms at the end.
    double nu = r->order;
    double term = 1.0, sum = 1.0;
    int k = 1;
    for (; k <= max_terms; k++) {
        term *= r->half_x_sq / (k * (nu + k));
        sum += term;
        if (term < 1.110223024625157e-17 * sum)
            break;
        if (sum > 1e300) {  // keep the sum in range; the scale goes into the log
            return -1;
        }
    }
    // k passes max_terms only when the loop ran out without meeting the stop test.
    if (k > max_terms)
        return 1;
    r->log_i = nu * std::log(r->half_x) - num_lgamma(nu + 1.0) + std::log(sum);
    return 0;
}

// Running-scaled power series for large arguments: terms kept relative to the largest.
int bessel_series_scaled(BesselRequest *r, int max_terms) {
    double nu = r->order;
    double lt = 0.0;        // log of the current term relative to the first
    double lsum = 0.0;      // log of the sum so far
    for (int k = 1; k <= max_terms; k++) {
        // Terms rise while half_x_sq exceeds k (nu + k) and fall afterwards. The stop test cannot
        // fire during the rise, because the newest term is then the largest one in the sum. For nu
        // = 0 and x = 1000 the peak is near k = 500, well inside the 4000 terms the caller allows.
        lt += std::log(r->half_x_sq / (k * (nu + k)));
        lsum = num_log_add(lsum, lt);
        if (lt < lsum + std::log(1.110223024625157e-17)) {
            r->log_i = nu * std::log(r->half_x) - num_lgamma(nu + 1.0) + lsum;
            return 0;
        }
    }
    return 1;
}

// Hankel's large-argument expansion of e^-x I_nu(x) sqrt(2 pi x).
int bessel_hankel(BesselRequest *r) {
    double x = r->x, mu = 4.0 * r->order * r->order;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k <= 50; k++) {
        // For order 0.5, mu is 1, so the first correction is zero and the loop ends with the sum
        // exactly 1. A term larger than its predecessor is dropped before it is added.
        double t = -term * (mu - (2.0 * k - 1) * (2.0 * k - 1)) / (k * 8.0 * x);
        if (std::fabs(t) > std::fabs(term))
            break;  // the asymptotic series starts to diverge
        term = t;
        sum += term;
        if (std::fabs(term) < 1e-12 * std::fabs(sum))
            break;
    }
    r->log_i = x - 0.5 * std::log(2.0 * M_PI * x) + std::log(sum);
    return 0;
}

// Debye's uniform expansion for large orders (Abramowitz and Stegun 9.7.7, 9.3.9-10).
int bessel_debye(BesselRequest *r) {
    // Divides by the order, so it must not be zero. The dispatch in num_log_bessel_i comes here
    // only for x > 1000 with nu >= 1.348 sqrt(x), which means nu above 42.
    double nu = r->order, z = r->x / nu;
    double sq = std::sqrt(1.0 + z * z);
    double t = 1.0 / sq, t2 = t * t;
    double eta = sq + std::log(z / (1.0 + sq));
    double u1 = t * (3.0 - 5.0 * t2) / 24.0;
    double u2 = t2 * (81.0 - 462.0 * t2 + 385.0 * t2 * t2) / 1152.0;
    double u3 = t * t2 * (30375.0 - 369603.0 * t2 + 765765.0 * t2 * t2 - 425425.0 * t2 * t2 * t2) / 414720.0;
    double u4 = t2 * t2 *
                (4465125.0 - 94121676.0 * t2 + 349922430.0 * t2 * t2 - 446185740.0 * t2 * t2 * t2 +
                 185910725.0 * t2 * t2 * t2 * t2) / 39813120.0;
    double s = 1.0 + u1 / nu + u2 / (nu * nu) + u3 / (nu * nu * nu) + u4 / (nu * nu * nu * nu);
    // Half the log of sq is the log of (1 + z^2)^(1/4), the root that divides the leading term of
    // the expansion.
    r->log_i = nu * eta - 0.5 * std::log(2.0 * M_PI * nu) - 0.5 * std::log(sq) + std::log(s);
    return 0;
}

}  // namespace

int num_log_bessel_i(BesselRequest *r) {
    double nu = r->order, x = r->x;
    // The range test keeps the cast to int defined. An order outside it, or NaN, gets order_int 0
    // and leaves the whole order in order_frac.
    r->order_int = nu >= 0.0 && nu < 2147483647.0 ? (int)nu : 0;
    r->order_frac = nu - r->order_int;
    if (!(nu >= 0.0 && x >= 0.0)) {
        if (nu != nu || x != x)
            num_raise(kNumExcInvalid);
        r->log_i = -kNumBig;
        return r->status = 1;
    }
    if (x == 0.0) {
        // I_0(0) is 1, so its log is 0. Every positive order gives I = 0, whose log is reported as
        // a large finite negative number instead of minus infinity.
        r->log_i = nu == 0.0 ? 0.0 : -kNumSqrtBig;
        return r->status = 0;
    }
    r->half_x = x / 2.0;
    r->half_x_sq = r->half_x * r->half_x;
    int rc;
    // Either condition makes the first term ratio, half_x_sq / (nu + 1), less than 1, so the terms
    // shrink from the start and 100 usually suffice. Both failure codes of the plain series, no
    // convergence and a sum grown too large, lead to the logarithmic one.
    if (x < 2.0 || r->half_x_sq < nu + 1.0) {
        rc = bessel_series(r, 100);
        if (rc)
            rc = bessel_series_scaled(r, 4000);
    } else if (x >= 17.0 && nu < 1.348 * std::sqrt(x)) {
        // The bound on nu keeps mu / (8x) below 4 * 1.348^2 / 8 = 0.91, so the first correction is
        // smaller than the leading 1.
        rc = bessel_hankel(r);
    } else if (x <= 1000.0) {
        // The power series of positive terms, accumulated in logarithms, in place of
        // an upward recurrence in the order (unstable for I, whose values fall with it).
        rc = bessel_series_scaled(r, 4000);
    } else {
        rc = bessel_debye(r);
    }
    return r->status = rc;
}

namespace {

// Log density at x > 0 of the noncentral chi-square (lambda > 0).
int nc_log_density(const NoncentralChiSquare *d, double x, double *out) {
    double nu = d->df / 2.0 - 1.0;
    double lam = d->lambda;
    double z = std::sqrt(lam * x);
    double li;
    BesselRequest b{};
    b.x = z;
    // Orders passed to num_log_bessel_i must not be negative, and nu is negative when df < 2. For
    // df = 1, nu = -0.5 and the recurrence uses orders 1.5 and 0.5 with the factor 1/z.
    if (nu >= 0.0) {
        b.order = nu;
        if (num_log_bessel_i(&b))
            return 1;
        li = b.log_i;
    } else {
        // I_nu = I_{nu+2} + (2(nu + 1)/z) I_{nu+1}, both terms positive for nu > -1.
        b.order = nu + 2.0;
        if (num_log_bessel_i(&b))
            return 1;
        // Saved now because the next call on the same request overwrites log_i.
        double l2 = b.log_i;
        b.order = nu + 1.0;
        if (num_log_bessel_i(&b))
            return 1;
        li = num_log_add(l2, std::log(2.0 * (nu + 1.0) / z) + b.log_i);
    }
    // z + r^2/2 equals (lambda + x)/2, the exponent of the density. Taking z off li first cancels
    // two large, nearly equal numbers: at x = lambda = 100, z is 100 and r is 0.
    double r = std::sqrt(lam) - std::sqrt(x);
    *out = li - kNumLn2 - z - r * r / 2.0 + (nu / 2.0) * std::log(x / lam);
    return 0;
}

// Central case through the gamma object at (x/2, df/2).
int central_log_cdf(NoncentralChiSquare *d) {
    GammaDistribution g{};
    g.request = kDistLogCdf | kDistLogDensity;
    g.x = d->x / 2.0;
    g.a = d->df / 2.0;
    g.tolerance = d->tolerance;
    if (num_gamma_dist_eval(&g))
        return 1;
    d->log_p = g.log_p;
    d->log_q = g.log_q;
    // The gamma density is per unit of x/2; halving it, by subtracting log 2, gives the density
    // per unit of x.
    d->log_density = g.log_density - kNumLn2;
    return 0;
}

// Handed to the integrator as the callback's data, so that nc_integrand reaches both the
// distribution's parameters and the request whose scaling it updates.
struct NcIntegral {
    NoncentralChiSquare *dist;
    IntegralRequest *req;
    int failed_density;
};

int nc_integrand(double t, void *data, double *value) {
    auto *g = static_cast<NcIntegral *>(data);
    double ld;
    if (t <= 0.0) {
        *value = 0.0;
        // This path returns before num_density_scaled_value is called, so the exponent belonging
        // to the zero value is set here.
        g->req->term_exp = (int)g->dist->log_scale;
        return 0;
    }
    if (nc_log_density(g->dist, t, &ld))
        return 1;
    *value = num_density_scaled_value(g->req, &g->dist->log_scale, ld);
    return 0;
}

// One tail by integrating the density: [0, x] when far_lower, else [x, inf).
int nc_integrate(NoncentralChiSquare *d) {
    IntegralRequest r{};
    NcIntegral g{d, &r, 0};
    double ld;
    if (nc_log_density(d, d->x, &ld))
        return 1;
    // The log density at x sets the first scale, so the integrand is near 1 there even when the
    // density itself would underflow.
    d->log_scale = std::floor(ld);
    num_density_integral_setup(&r, d->tolerance, d->log_scale, &g, nc_integrand);
    if (d->far_lower) {
        r.mode = kIntegralInterval;
        r.lower = 0.0;
        r.upper = d->x;
        r.start = d->x * 0.9;
    } else {
        r.mode = kIntegralHalfLine;
        r.lower = d->x;
        r.start = std::fmax(d->x + 1.0, d->lambda);
    }
    double res;
    if (num_integrate_trapezoid(&r, &res) || !(res > 0.0))
        return 1;
    // The integral comes back scaled; adding scale_exp restores its true logarithm. Rounding can
    // push a probability slightly above 1, hence the cap at log 1 = 0.
    double lt = std::log(res) + r.scale_exp;
    if (lt > 0.0)
        lt = 0.0;
    // The other tail is the complement. An integrated tail of 0.01 gives log 0.99 = -0.01005 for
    // the other.
    double other = num_log1p(-num_exp(lt));
    d->log_p = d->far_lower ? lt : other;
    d->log_q = d->far_lower ? other : lt;
    return 0;
}

}  // namespace

int num_ncchisq_series(NoncentralChiSquare *d) {
    double k0;
    if (series_start(d->x, d->df, d->lambda, &k0))
        return 1;
    double lh = d->lambda / 2.0, nh = d->df / 2.0;
    double tol = d->tolerance > kNumEpsHalfTimes5 ? d->tolerance : kNumEpsHalfTimes5;
    GammaDistribution g{};
    g.request = kDistLogCdf;
    g.x = d->x / 2.0;
    g.tolerance = tol;
    // Sums relative to the logs of the start term; each direction ends once its
    // terms no longer matter to either tail.
    double ref_p = 0.0, ref_q = 0.0, sp = 0.0, sq = 0.0;
    int terms = 0;
    for (int dir = 0; dir < 2; dir++) {
        // The first pass runs up from k0 and the second down from k0 - 1: k0 = 95 gives 95, 96,
        // ... and then 94, 93, .... With k0 = 0 the second pass is empty. The limit of 999 terms
        // covers both passes together.
        for (double j = dir == 0 ? k0 : k0 - 1.0; j >= 0.0; j += dir == 0 ? 1.0 : -1.0) {
            if (++terms > 999)
                return -1;
            g.a = nh + j;
            if (num_gamma_dist_eval(&g))
                return -1;
            double lw = log_poisson(j, lh);
            double lp = lw + g.log_p, lq = lw + g.log_q;
            if (terms == 1) {
                // Dividing by the first term makes both sums start at 1, so tails too small for a
                // double still keep an accurate logarithm.
                ref_p = lp;
                ref_q = lq;
            }
            double tp = num_exp(std::fmax(lp - ref_p, -745.0)), tq = num_exp(std::fmax(lq - ref_q, -745.0));
            sp += tp;
            sq += tq;
            if (sp > kNumSqrtBig || sq > kNumSqrtBig)
                return -1;
            // Both tails must have settled, because with growing j the gamma P falls while Q
            // rises, and one sum can converge well before the other.
            if (terms > 1 && tp <= tol * sp && tq <= tol * sq && j != k0)
                break;
        }
    }
    double lp = ref_p + std::log(sp), lq = ref_q + std::log(sq);
    d->log_p = lp > 0.0 ? 0.0 : lp;
    d->log_q = lq > 0.0 ? 0.0 : lq;
    return 0;
}

int num_ncchisq_log_cdf(NoncentralChiSquare *d) {
    double x = d->x, df = d->df, lam = d->lambda;
    if (!(x > 0.0 && df >= 1e-8 && lam >= 0.0))
        return 1;
    if (lam == 0.0)
        return central_log_cdf(d);
    // Rough normal score of x, with m the mean. For df = 10 and lambda = 30, g is 0.00972: x = 20
    // scores -2.87 and counts as far lower, x = 30 scores -1.26 and does not. This must be set
    // before nc_integrate, which picks its tail by it.
    double m = df + lam;
    double g = (2.0 / 9.0) * (1.0 + lam / m) / m;
    d->far_lower = (std::sqrt(x / m) - 1.0 + g) / std::sqrt(g) <= -2.0;
    // At lambda = 500 the Poisson weights centre on 250 with a standard deviation near 16, so the
    // term limit leaves ample room. A failed series falls through to the integral.
    if (lam <= 500.0 && num_ncchisq_series(d) == 0)
        return 0;
    return nc_integrate(d);
}

int num_noncentral_chisq_cdf(double x, double df, double lambda, double *P, double *Q) {
    if (!(x >= 0.0 && df > 0.0 && lambda >= 0.0)) {
        if (x != x || df != df || lambda != lambda)
            num_raise(kNumExcInvalid);
        *P = *Q = num_missing;
        return 1;
    }
    if (x == 0.0) {
        *P = 0.0;
        *Q = 1.0;
        return 0;
    }
    double dens;
    if (lambda == 0.0)
        return num_gamma_cdf(x / 2.0, df / 2.0, P, Q, &dens);
    double k0;
    if (series_start(x, df, lambda, &k0))
        return -1;
    // Unlike num_ncchisq_series, this sums plain probabilities for the lower tail only and takes Q
    // as the complement.
    double lh = lambda / 2.0, sum = 0.0;
    int terms = 0;
    for (int dir = 0; dir < 2; dir++) {
        for (double j = dir == 0 ? k0 : k0 - 1.0; j >= 0.0; j += dir == 0 ? 1.0 : -1.0) {
            if (++terms > 999)
                return -1;
            double gp, gq;
            if (num_gamma_cdf(x / 2.0, df / 2.0 + j, &gp, &gq, &dens))
                return -1;
            double t = num_exp(log_poisson(j, lh)) * gp;
            sum += t;
            if (t < kNumEpsHalf * sum && j != k0)
                break;
            // While the sum is zero the relative test above cannot succeed, so the upward pass
            // gives up after 50 further terms.
            if (sum == 0.0 && dir == 0 && j > k0 + 50.0)
                break;
        }
    }
    *P = sum < 0.0 ? 0.0 : (sum > 1.0 ? 1.0 : sum);
    *Q = 1.0 - *P;
    return 0;
}

namespace {

int nc_tails_at(void *owner, double x, double *log_p, double *log_q) {
    auto *d = static_cast<NoncentralChiSquare *>(owner);
    // The trial point replaces d->x, so the caller must store the final quantile itself once the
    // search returns.
    d->x = x;
    if (num_ncchisq_log_cdf(d))
        return 1;
    *log_p = d->log_p;
    *log_q = d->log_q;
    return 0;
}

// Patnaik's central approximation: the central quantile for nu* = (df + lambda)/g,
// times g = (df + 2 lambda)/(df + lambda); from p (flag 4) or q (flag 8).
int patnaik_start(const NoncentralChiSquare *d, bool from_q, double *x0) {
    // The scaled central variable matches the mean and variance. For df = lambda = 4, g = 1.5 and
    // nus = 5.333: the mean is 5.333 * 1.5 = 8 and the variance 2 * 5.333 * 2.25 = 24.
    double g = (d->df + 2.0 * d->lambda) / (d->df + d->lambda);
    double nus = (d->df + d->lambda) / g;
    GammaDistribution c{};
    c.request = from_q ? kDistQuantileQ : kDistQuantileP;
    c.a = nus / 2.0;
    c.p = d->p;
    c.q = d->q;
    if (num_gamma_dist_eval(&c) == 0) {
        *x0 = 2.0 * c.x * g;
        return 0;
    }
    double z = num_probit(from_q ? 1.0 - d->q : d->p);
    if (num_is_missing(z))
        return 1;
    *x0 = std::fabs(1.0 - (2.0 / 9.0) * g + std::sqrt(2.0 * g) * z);
    return 0;
}

// Evaluates the search's trial point; the result reaches the search through d->log_q, whose
// address num_ncchisq_eval passed to it.
int nc_root_eval(RootSearch *s) {
    auto *d = static_cast<NoncentralChiSquare *>(s->owner);
    d->x = s->trial_x;
    return num_ncchisq_log_cdf(d);
}

int chisq_root_start(RootSearch *s) {
    auto *d = static_cast<NoncentralChiSquare *>(s->owner);
    double df = d->df;
    double z = num_probit(d->q);
    if (num_is_missing(z))
        return 1;
    // Wilson-Hilferty cube approximation; z is the lower-tail probit of q, hence the minus sign.
    // For q = 0.05 and df = 10, z = -1.645, w = 1.223 and the start is 18.29.
    double w = 1.0 - 2.0 / (9.0 * df) - z * std::sqrt(2.0 / (9.0 * df));
    double x0 = df * w * w * w;
    // Small df with a large q drives w to zero or below, where the cube is no use as a start. For
    // df = 0.1 and q = 0.9 the start becomes 0.9^20 = 0.12.
    if (x0 <= 0.0 || w <= 1e-8)
        x0 = num_pow(d->q, 2.0 / df);
    s->start_x = x0;
    // Near zero P grows like x^(df/2), so at df = 0.4 halving P divides x by 32. Small df
    // therefore needs wider bracket steps.
    s->up_factor = df < 0.5 ? 5.0 : 1.5;
    s->down_factor = df < 0.5 ? 0.2 : 0.7;
    return 0;
}

int nc_root_start(RootSearch *s) {
    auto *d = static_cast<NoncentralChiSquare *>(s->owner);
    double x0;
    if (patnaik_start(d, true, &x0))
        return 1;
    s->start_x = x0;
    s->up_factor = 1.5;
    s->down_factor = 0.7;
    return 0;
}

}  // namespace

int num_ncchisq_eval(NoncentralChiSquare *d) {
    int req = d->request;
    if (req <= 0 || req > kDistRequestBits)
        return 1;
    // Checks every input, including those the request does not use, so an unused p or q must still
    // hold a number.
    if (d->x != d->x || d->df != d->df || d->lambda != d->lambda || d->p != d->p || d->q != d->q) {
        num_raise(kNumExcInvalid);
        return 1;
    }
    // The negated comparison also replaces a NaN tolerance. The floor for x is derived from the
    // tolerance and has to follow it.
    if (!(d->tolerance >= kNumEpsTimes4))
        d->tolerance = kNumEpsTimes4;
    if (!(d->x_floor >= kNumMinNormal / d->tolerance))
        d->x_floor = kNumMinNormal / d->tolerance;
    d->nu = d->df / 2.0 - 1.0;
    d->half_nu = d->nu / 2.0;
    d->sqrt_lambda = d->lambda >= 0.0 ? std::sqrt(d->lambda) : 0.0;
    // mean and sd are computed once; a record reused with a different df or lambda keeps the old
    // ones until prepared is cleared.
    if (!d->prepared) {
        d->mean = d->df + d->lambda;
        d->sd = std::sqrt(2.0 * (d->df + 2.0 * d->lambda));
        d->prepared = 1;
    }
    int rc = 0;
    if (req & kDistQuantileQ) {
        if (!(d->df > 1e-8 && d->df <= 2147483647.0 && d->lambda >= 0.0 && d->q > 0.0 && d->q < 1.0)) {
            rc = 1;
        } else {
            rc = num_root_search_log_q(d, d->q, &d->log_q, d->lambda == 0.0 ? chisq_root_start : nc_root_start,
                                       nc_root_eval, &d->x);
        }
        if (rc)
            d->x = num_missing;
    } else if (req & kDistQuantileP) {
        double x0, x;
        // The order matters: the range check guards patnaik_start, which fills x0 for the search.
        // A failure at any step leaves the missing value in x.
        if (!(d->df > 1e-8 && d->df <= 2147483647.0 && d->lambda >= 0.0 && d->p > 0.0 && d->p <= kDistPMax) ||
            patnaik_start(d, false, &x0) ||
            num_log_secant_quantile(nc_tails_at, d, d->p, x0, 1.5, 0.7, 50, d->x_floor, &x)) {
            d->x = num_missing;
            rc = 1;
        } else {
            d->x = x;
        }
    } else {
        if (req & kDistLogCdf)
            rc = num_ncchisq_log_cdf(d);
        // The density is skipped when a distribution function asked for in the same request
        // failed.
        if (rc == 0 && (req & kDistLogDensity)) {
            if (!(d->x > 0.0 && d->lambda >= 0.0 && d->df > 0.0)) {
                rc = 1;
            } else if (d->lambda == 0.0) {
                rc = num_gamma_log_density(d->x / 2.0, d->df / 2.0, &d->log_density);
                d->log_density -= kNumLn2;
            } else {
                rc = nc_log_density(d, d->x, &d->log_density);
            }
        }
    }
    d->request = req;
    return rc;
}
