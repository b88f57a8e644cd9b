// Normal mixture (log probabilities by log-sum-exp over the components, quantiles by
// Newton steps from a component quantile or inside a bracket of neighbouring means),
// the inverse Gaussian distribution function and the normal interval probability.
#include "numeric/normal_family.h"

#include <cmath>

#include "numeric/distributions.h"
#include "numeric/fp.h"
#include "numeric/quantile.h"
#include "numeric/special.h"

namespace {

constexpr double kLogZero = -9007199254740992.0;
constexpr double kSdFloor = kNumSqrtEpsHalf;

int prepare(NormalMixture *m) {
    int n = m->count;
    if (n <= 0 || !m->weights || !m->means || !m->sds)
        return 1;
    double wmax = 0.0;
    for (int k = 0; k < n; k++) {
        double w = m->weights[k];
        if (!(w >= 0.0)) {
            if (w != w)
                num_raise(kNumExcInvalid);
            return n + k;
        }
        if (w > wmax)
            wmax = w;
    }
    double pre = wmax >= kNumBig / n ? 1.0 / wmax : 1.0;
    double sum = 0.0;
    for (int k = 0; k < n; k++) {
        double s = m->sds[k];
        if (!(s >= 0.0)) {
            if (s != s)
                num_raise(kNumExcInvalid);
            return 2 * n + k;
        }
        sum += m->weights[k] * pre;
    }
    if (!(sum > 0.0))
        return 10 * n;
    // The weights are scaled here, not in the caller's array, which stays as given.
    m->weight_scale = pre / sum;
    m->prepared |= 1;
    return 0;
}

// Log P, log Q and log density at x.
int log_cdf_at(NormalMixture *m, double x, double *lp, double *lq, double *ld) {
    double sp = kLogZero, sq = kLogZero, sd = kLogZero;
    for (int k = 0; k < m->count; k++) {
        double w = m->weights[k] * m->weight_scale;
        if (!(w > 0.0))
            continue;
        double s = std::fmax(m->sds[k], kSdFloor);
        double z = (x - m->means[k]) / s;
        double a, b, c;
        if (num_normal_log_tails(z, &a, &b, &c)) {
            *lp = *lq = *ld = num_missing;
            return 1;
        }
        double lw = std::log(w);
        sp = num_log_add(sp, lw + a);
        sq = num_log_add(sq, lw + b);
        sd = num_log_add(sd, lw + c - std::log(s));
    }
    *lp = sp > 0.0 ? 0.0 : sp;
    *lq = sq > 0.0 ? 0.0 : sq;
    *ld = sd;
    return 0;
}

// Index of the component with the smallest mean above `after` (strictly), ties by
// index; -1 when none. Walking by selection keeps the caller's order untouched.
int next_by_mean(const NormalMixture *m, double after, int after_k) {
    int best = -1;
    for (int k = 0; k < m->count; k++) {
        double mu = m->means[k];
        bool later = mu > after || (mu == after && k > after_k);
        if (!later)
            continue;
        if (best < 0 || mu < m->means[best] || (mu == m->means[best] && k < best))
            best = k;
    }
    return best;
}

}  // namespace

int num_normal_mixture_log_cdf(NormalMixture *m) {
    if (m->x != m->x) {
        num_raise(kNumExcInvalid);
        m->log_p = m->log_q = m->log_density = num_missing;
        return 1;
    }
    return log_cdf_at(m, m->x, &m->log_p, &m->log_q, &m->log_density);
}

int num_normal_mixture_quantile(NormalMixture *m) {
    double target, lp, lq, ld;
    bool from_p = m->mode == kMixtureQuantileP;
    if (m->mode == kMixtureQuantileP) {
        if (!(m->p > 0.0 && m->p < 1.0))
            return 1;
        target = std::log(m->p);
    } else if (m->mode == kMixtureQuantileQ) {
        if (!(m->q > 0.0 && m->q < 1.0))
            return 1;
        target = num_log1p(-m->q);
    } else {
        return 1;
    }
    double target_c = from_p ? num_log1p(-m->p) : std::log(m->q);
    m->target = target;
    // Walk the components by increasing mean until log P at a mean exceeds the target.
    int first = next_by_mean(m, -INFINITY, -1), prev = -1, k = first;
    while (k >= 0) {
        if (log_cdf_at(m, m->means[k], &lp, &lq, &ld))
            return 1;
        if (lp > target)
            break;
        prev = k;
        k = next_by_mean(m, m->means[k], k);
    }
    double lo = -INFINITY, hi = INFINITY, x;
    bool on_q = false;
    if (k < 0 || prev < 0) {
        // Outside all means: start at the component quantile of the outermost one.
        int c = k < 0 ? prev : first;
        double z = from_p ? num_probit(m->p) : -num_probit(m->q);
        if (num_is_missing(z))
            return 1;
        x = m->means[c] + m->sds[c] * z;
        on_q = k < 0;
        if (k < 0)
            lo = m->means[c];
        else
            hi = m->means[c];
    } else {
        lo = m->means[prev];
        hi = m->means[k];
        x = 0.5 * (lo + hi);
    }
    // Newton steps on log P (log Q above the last mean), kept inside the bracket.
    m->phase = 1;
    for (int it = 0; it < 30; it++) {
        if (log_cdf_at(m, x, &lp, &lq, &ld))
            return 1;
        if (lp > target)
            hi = std::fmin(hi, x);
        else
            lo = std::fmax(lo, x);
        double xn = on_q ? x + num_exp(lq - ld) * (lq - target_c) : x + num_exp(lp - ld) * (target - lp);
        if (!(xn > lo && xn < hi))
            xn = std::isfinite(lo) && std::isfinite(hi) ? 0.5 * (lo + hi) : xn;
        if (!(xn == xn) || std::isinf(xn))
            break;
        bool done = std::fabs(xn - x) < 1e-7 * std::fmax(std::fabs(x), 0.001);
        x = xn;
        if (done) {
            m->x = x;
            return 0;
        }
    }
    // Safeguarded secant and bisection on a finite bracket.
    m->phase = 2;
    if (!std::isfinite(lo) || !std::isfinite(hi))
        return 1;
    double flo, fhi, t1, t2;
    if (log_cdf_at(m, lo, &flo, &t1, &t2) || log_cdf_at(m, hi, &fhi, &t1, &t2))
        return 1;
    for (int it = 0; it < 40; it++) {
        double xs = fhi != flo ? lo + (target - flo) * (hi - lo) / (fhi - flo) : 0.5 * (lo + hi);
        if (!(xs > lo && xs < hi) || it % 2)
            xs = 0.5 * (lo + hi);
        double fs;
        if (log_cdf_at(m, xs, &fs, &t1, &t2))
            return 1;
        if (std::fabs(fs - target) < 1e-5 || hi - lo < 1e-5) {
            m->x = xs;
            return 0;
        }
        if (fs > target)
            hi = xs, fhi = fs;
        else
            lo = xs, flo = fs;
    }
    return 1;
}

int num_normal_mixture_eval(NormalMixture *m) {
    if (!(m->prepared & 1)) {
        int rc = prepare(m);
        if (rc)
            return rc;
    }
    if (m->mode == kMixtureQuantileP || m->mode == kMixtureQuantileQ)
        return num_normal_mixture_quantile(m);
    return num_normal_mixture_log_cdf(m);
}

double num_inverse_gaussian_cdf(double x, double lambda) {
    if (!(x > 0.0 && lambda > 0.0)) {
        if (x != x || lambda != lambda) {
            num_raise(kNumExcInvalid);
            return num_missing;
        }
        return 0.0;
    }
    double sx = std::sqrt(x), sl = std::sqrt(lambda);
    double first = num_normal_cdf(sl * (sx - 1.0 / sx));
    double d = (sx + 1.0 / sx) * std::sqrt(lambda / 2.0);
    double second;
    if (d > 4.0) {
        // exp(2 lambda) Phi(-sqrt(2) d) = exp(2 lambda - d^2) erfcx(d) / 2: no overflow.
        double e = 2.0 * lambda - d * d;
        second = e < kNumExpUnderflow ? 0.0 : 0.5 * num_exp(e) * num_erfcx_large(d);
    } else {
        second = num_exp(2.0 * lambda) * num_normal_cdf(-sl * (sx + 1.0 / sx));
    }
    return first + second;
}

double num_normal_interval(double u, double l, double c) {
    if (std::fabs(u - l) < 1e-4) {
        // Taylor series of the integral of phi over [l, l + c] about l.
        double l2 = l * l;
        return kNumInvSqrt2Pi * c * num_exp(-l2 / 2.0) *
               (1.0 + c * (-l / 2.0 + c * ((l2 - 1.0) / 6.0 +
                c * (l * (1.0 / 8.0 - l2 / 24.0) + c * (l2 * l2 / 120.0 - l2 / 20.0 + 1.0 / 40.0)))));
    }
    if (u > 0.0 && l > 0.0)
        return num_normal_cdf(-l) - num_normal_cdf(-u);
    return num_normal_cdf(u) - num_normal_cdf(l);
}
