// Tail probabilities and quantiles: thin layers over the incomplete beta and gamma
// ratios, with Newton or Halley iterations for the quantiles and a rational
// approximation (Newton on log Phi in the far tail) for the probit.
#include "numeric/quantile.h"

#include <cmath>

#include "numeric/fp.h"
#include "numeric/special.h"

namespace {

// Normal deviate of Abramowitz and Stegun 26.2.22 for s = sqrt(-2 log p).
inline double as_deviate(double s) {
    // The result is the upper-tail deviate, near 0 for p = 0.5 (s about 1.1774). It serves only as
    // a starting value that the iterations below refine.
    return s - (0.27061 * s + 2.30753) / ((0.04481 * s + 0.99229) * s + 1.0);
}

}  // namespace

// The upper tail is the incomplete beta ratio at df2 / (f * df1 + df2) with the shapes swapped,
// which gives a small tail directly instead of by subtraction from 1. Bad arguments return -1 and
// a failed beta evaluation -2, so callers must test the sign.
double num_f_upper_tail(double f, double df1, double df2) {
    // Written as a negated condition so that a NaN, which fails every comparison, is caught too.
    if (!(f >= 0.0 && df2 > 0.0 && df1 > 0.0)) {
        if (f != f || df1 != df1 || df2 != df2)
            num_raise(kNumExcInvalid);
        return -1.0;
    }
    if (f == 0.0)
        return 1.0;
    double x = df2 / (f * df1 + df2);
    if (x == 0.0)
        return 0.0;
    double I, dens;
    if (num_incomplete_beta(x, df2 / 2.0, df1 / 2.0, &I, &dens) != 0)
        return -2.0;
    return I;
}

// x is the square of the t statistic: x = 1 with df = 1 evaluates the ratio at 0.5 and gives p =
// 0.5. A failed evaluation returns -2.
double num_t_two_sided_p(double x, int df) {
    double d = df;
    double I, dens;
    if (num_incomplete_beta(d / (x + d), d / 2.0, 0.5, &I, &dens) != 0)
        return -2.0;
    return I;
}

int num_t_quantile(double p, double df, double *t) {
    if (!(p > 0.0 && p < 1.0 && df > 0.0)) {
        if (p != p || df != df)
            num_raise(kNumExcInvalid);
        return 1;
    }
    *t = 0.0;
    // Near the median the general path below would take 1 - x with x close to 1 and lose digits,
    // so this range is handled apart.
    if (std::fabs(p - 0.5) < 0.001 && df >= 1.0) {
        // c is the distance from the median divided by the t density at 0, the first-order
        // quantile.
        double c = (p - 0.5) * num_exp(num_log_beta(0.5, df / 2.0) + 0.5 * std::log(df));
        if (std::fabs(c) < kNumSqrtEpsHalf) {
            *t = c;
            return 0;
        }
        // Newton on the first terms of the series of the t distribution about 0.
        double h = 1.0 / df;
        double tn = c;
        for (int it = 0; it < 50; it++) {  // converges in a few steps; the cap bounds a NaN
            double t2 = tn * tn;
            double g = tn * (1.0 - ((1.0 - h * h) * t2 / 40.0 + (1.0 + h) / 6.0) * t2);
            double gp = 1.0 - t2 * (0.125 * (1.0 - h * h) * t2 + 0.5 * (1.0 + h));
            double to = tn;
            tn = to - (g - c) / gp;
            if (std::fabs(to - tn) <= std::fabs(1e-7 * tn))
                break;
        }
        *t = tn;
        return 0;
    }
    double x;
    // This inverts num_t_two_sided_p: the beta quantile x equals df / (df + t * t), and the side
    // of p gives the sign. For p = 0.75 and df = 1, the two-sided probability 0.5 gives x = 0.5
    // and t = 1.
    if (num_beta_quantile(2.0 * std::fmin(p, 1.0 - p), df / 2.0, 0.5, &x) != 0)
        return 1;
    double r = std::sqrt(df * (1.0 - x) / x);
    *t = p <= 0.5 ? -r : r;
    return 0;
}

int num_beta_quantile(double p, double a, double b, double *x) {
    if (!(p >= 0.0 && p <= 1.0 && a > 0.0 && b > 0.0)) {
        if (p != p || a != a || b != b)
            num_raise(kNumExcInvalid);
        *x = -1.0;
        return 1;
    }
    if (p == 0.0 || p == 1.0) {
        *x = p;
        return 0;
    }
    // By the reflection I_x(a, b) = 1 - I_(1-x)(b, a) the search works on the smaller tail, which
    // makes tau relative to that tail: p = 0.9 is searched as 0.1. The result is reflected back on
    // acceptance.
    bool swap = p > 0.5;
    if (swap) {
        p = 1.0 - p;
        double s = a;
        a = b;
        b = s;
    }
    double z = as_deviate(std::sqrt(-2.0 * std::log(p)));
    double x0;
    bool halley = a > 1.0 && b > 1.0;
    if (halley) {
        double lam = (z * z - 3.0) / 6.0;
        double h = 2.0 / (1.0 / (2.0 * b - 1.0) + 1.0 / (2.0 * a - 1.0));
        double w = z * std::sqrt(h + lam) / h - (1.0 / (2.0 * b - 1.0) - 1.0 / (2.0 * a - 1.0)) * (0.8333 + lam - 0.6666 / h);
        x0 = a / (a + b * num_exp(2.0 * w));
    } else {
        // Starts z standard deviations below the mean. If that is at or near zero or negative, the
        // leading behaviour x^a of the ratio gives p^(1/a) instead.
        x0 = a / (a + b) - z * std::sqrt(a * b / ((a + b) * (a + b) * (a + b + 1.0)));
        if (x0 < 1e-9)
            x0 = num_exp(std::log(p) / a);
    }
    *x = -1.0;
    double tau = 1e-7 * p;
    for (int it = 0; it < 30; it++) {
        double I, dens;
        if (num_incomplete_beta(x0, a, b, &I, &dens) != 0)
            return 1;
        double d = I - p;
        double prop;
        // The density is too small to divide by, so only the direction is kept; the bounds below
        // turn it into a halving step. From x0 = 0.4 a proposal of 1 gives 0.7 and a proposal of 0
        // gives 0.2.
        if (dens < 5.562684646268004e-305)
            prop = I > p ? 0.0 : 1.0;
        else if (halley)
            prop = x0 - d / (dens + ((a - 1.0) / x0 - (b - 1.0) / (1.0 - x0)) * 0.5 * (-d));
        else
            prop = x0 - d / dens;
        if (prop >= 1.0)
            prop = (x0 + 1.0) / 2.0;
        else if (prop <= 0.0)
            prop = x0 / 2.0;
        // The step is applied before the test on d, so the accepted value already includes the
        // correction from the last evaluation.
        x0 = prop;
        if (std::fabs(d) < tau) {
            *x = swap ? 1.0 - x0 : x0;
            return 0;
        }
    }
    // After 30 evaluations without acceptance, *x still holds -1.
    return 1;
}

int num_chisq_quantile(double p, double df, double *x) {
    if (!(p >= 0.0 && p < 0.9999999999999 && df > 0.0 && df < 1e14)) {
        if (p != p || df != df)
            num_raise(kNumExcInvalid);
        return 1;
    }
    if (p == 0.0) {
        *x = 0.0;
        return 0;
    }
    double c = std::fmin(p, 1.0 - p);
    if (c <= 0.0)
        return 1;
    double tau = 1e-7 * c;
    double s2 = -2.0 * std::log(c);
    if (s2 <= 0.0)
        return 1;
    double z = as_deviate(std::sqrt(s2));
    if (p < 0.5)
        z = -z;
    // The search runs on the gamma law with shape b = df / 2 and unit scale, so y is half the
    // chi-square quantile and is doubled on return.
    double b = df / 2.0;
    // Wilson-Hilferty start: the cube root of y / b is nearly normal with mean 1 - 1/(9b) and
    // variance 1/(9b). Where w is not positive, the leading term of the gamma ratio is inverted
    // instead.
    double w = 1.0 - 1.0 / (9.0 * b) + z / std::sqrt(9.0 * b);
    double y = w > 0.0 ? b * w * w * w : 0.0;
    if (y <= 0.0)
        y = num_exp((num_lgamma(b) + std::log(b * p)) / b);
    if (y <= kNumMinNormal)
        y = b;
    for (int eval = 0; eval < 11; eval++) {
        if (y <= kNumMinNormal)
            return 1;
        double P, Q, dens;
        if (num_gamma_cdf(y, b, &P, &Q, &dens) != 0)
            return 1;
        // y lies too far out for a usable step, so it is halved; the P == 0 case doubles it. Both
        // use up one of the 11 evaluations.
        if (Q == 0.0 || dens == 0.0) {
            y = y / 2.0;
            continue;
        }
        if (P == 0.0) {
            y = 2.0 * y;
            continue;
        }
        if (P == 1.0)
            return 1;
        // Each range has its own step: Newton on log P against log y in the lower tail, which
        // keeps y positive; Newton on log(1 - P) in the upper tail; Halley in the middle.
        if (p < 0.2)
            y = y * num_pow(p / P, P / (y * dens));
        else if (p > 0.8)
            y = y - num_log1p(-(p - P) / (1.0 - P)) * (1.0 - P) / dens;
        else
            y = y + (p - P) / (dens + (std::fmax(b - 1.0, 0.0) / y - 1.0) * 0.5 * (p - P));
        if (std::fabs(p - P) <= tau) {
            *x = 2.0 * y;
            return 0;
        }
    }
    return 1;
}

double num_probit(double p) {
    if (!(p >= 0.0 && p <= 1.0)) {
        num_raise(kNumExcInvalid);
        return num_missing;
    }
    // The ends give finite values rather than infinities, and the two are not mirror images of
    // each other.
    if (p == 0.0)
        return -37.64030867301702;
    if (p == 1.0)
        return 7.941345326170997;
    if (p < 1e-16) {
        double l = std::log(p);
        // Since log Phi(z) is roughly -z * z / 2 far out, this is a close start. The derivative of
        // log Phi is exp(ld - lp), hence the factor exp(lp - ld) in the step.
        double z = -std::sqrt(-2.0 * l);
        double tau = 1e-12 * std::fabs(l);
        for (int eval = 1; eval < 30; eval++) {
            double lp, lq, ld;
            if (num_normal_log_tails(z, &lp, &lq, &ld) != 0)
                break;
            double r = lp - l;
            // The step is taken also on acceptance: it costs no evaluation and,
            // Newton being quadratic here, makes the result good to the last bits.
            z = z - num_exp(lp - ld) * r;
            if (std::fabs(r) < tau)
                return z;
        }
        return num_missing;
    }
    double q = std::fmin(p, 1.0 - p);
    // The constant is sqrt(2 ln 2), so d and with it z are 0 at q = 0.5. The central fit is a
    // ratio of polynomials in d, the tail fit one in 1 / d.
    double d = std::sqrt(-2.0 * std::log(q)) - 1.1774100225154747;
    double z;
    if (q > 0.01) {
        double n = 1.4756646266356057 + d * (3.827787912267809 + d * (3.926527220876258 + d * (2.0524292014826053 +
                   d * (0.5906175347671243 + d * (0.09433047102597236 + d * (0.007748014532123519 +
                   d * 0.00023850990628812184))))));
        double m = 1.0 + d * (2.757985744718407 + d * (3.0193046324086072 + d * (1.6853868285749263 +
                   d * (0.5155497927835685 + d * (0.08675117268832777 + d * (0.007472090148248392 +
                   d * 0.00023846672191006805))))));
        z = d * n / m;
    } else {
        double e = 1.0 / d;
        double n = 1.3896718225467155e-05 + e * (0.0009933095513250212 + e * (0.021322238814693088 +
                   e * (0.1971184884114817 + e * (0.9208235553699621 + e * (2.302486886454419 +
                   e * (2.9349133839409465 + e * (1.4756630668977935 + e * 2.2366406817573622e-07)))))));
        double m = 1.389640654034189e-05 + e * (0.000977052221781334 + e * (0.020255719894916695 +
                   e * (0.1775558927085442 + e * (0.7785719242838022 + e * (1.8195065884540687 +
                   e * (2.152916059924272 + e * 1.0))))));
        z = d * n / m;
    }
    // z is the positive deviate of the smaller tail q, so the side of p decides the sign.
    return p > 0.5 ? z : -z;
}

int num_normal_log_tails(double x, double *log_p, double *log_q, double *log_density) {
    double ax = std::fabs(x);
    double ld = -x * x / 2.0 - kNumHalfLog2Pi;
    double T;
    // Far out the tail itself would underflow, so its log is built as log R plus the log density.
    // A NaN fails this comparison and is caught in the other branch.
    if (ax >= 5.0) {
        double R;
        if (num_mills_ratio(ax, &R) != 0)
            return 1;
        T = std::log(R) + ld;
    } else {
        if (x != x) {
            num_raise(kNumExcInvalid);
            return 1;
        }
        T = std::log(num_erfc(ax * kNumInvSqrt2) / 2.0);
    }
    // T is the log of the smaller tail, the one beyond |x|; log1p keeps the larger one accurate
    // when its log is close to 0.
    double other = num_log1p(-num_exp(T));
    *log_density = ld;
    if (x <= 0.0) {
        *log_p = T;
        *log_q = other;
    } else {
        *log_q = T;
        *log_p = other;
    }
    return 0;
}

int num_mills_ratio(double x, double *R) {
    if (!(x >= 5.0)) {
        if (x != x) {
            num_raise(kNumExcInvalid);
            return 1;
        }
        // This is the reciprocal of the density at x. Below -10 the upper tail is 1 to double
        // precision, so the multiplication is left out.
        double r = num_exp(x * x / 2.0 + kNumHalfLog2Pi);
        if (x >= -10.0)
            r *= num_normal_cdf(-x);
        *R = r;
        return 0;
    }
    // Laplace's fraction 1/(x + 1/(x + 2/(x + ...))) by forward recurrences in w = 1/x^2.
    double w = 1.0 / (x * x);
    double a0 = 0.0, a1 = 1.0 / x, b0 = 1.0, b1 = 1.0;
    double r = a1 / b1;
    // a1 / b1 is the current convergent. For x = 5 it starts at 0.2, and k = 1 gives 0.2 / 1.04 =
    // 0.1923, which is 1 / (5 + 1/5).
    for (int k = 1; k <= 101; k++) {
        double a2 = a1 + k * w * a0, b2 = b1 + k * w * b0;
        a0 = a1;
        a1 = a2;
        b0 = b1;
        b1 = b2;
        double rn = a1 / b1;
        bool done = std::fabs(rn - r) <= kNumEpsHalfTimes5 * rn;
        r = rn;
        // Reaching the last step counts as failure, although the latest convergent is still stored
        // in *R.
        if (k == 101) {
            *R = r;
            return 1;
        }
        if (done)
            break;
    }
    *R = r;
    return 0;
}
