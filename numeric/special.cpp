// Special functions and the incomplete beta and gamma ratios. Every exponential
// goes through num_exp with its argument guarded first, so no path here overflows;
// a NaN argument is refused with an explicit invalid raise, since traps are masked.
#include "numeric/special.h"

#include <cmath>

#include "numeric/fp.h"

namespace {


// Refuses a NaN argument: raises invalid once and tells the caller to fail.
inline bool nan_refused(bool any_nan) {
    // Callers pass tests such as x != x, which hold just for NaN, and choose their own failure
    // result afterwards.
    if (any_nan)
        num_raise(kNumExcInvalid);
    return any_nan;
}

// log Gamma on [1, 2] after the argument reduction; the half-integer test is of x.
double lgamma_reduced(double x) {
    // Both loops keep Gamma(x) = a * Gamma(b) while moving b by whole steps into [1, 2]. For x =
    // 3.5, b goes 2.5, 1.5 and a becomes 2.5 * 1.5 = 3.75.
    double a = 1.0, b = x;
    while (b < 1.0) {
        a = a / b;
        b = b + 1.0;
    }
    while (b > 2.0) {
        b = b - 1.0;
        a = a * b;
    }
    // A half-integer x always reduces to b = 1.5, so the constant log Gamma(1.5) replaces the
    // rational approximation.
    if (std::fabs(x - 0.5 - std::trunc(x)) < kNumEpsHalf)
        return std::log(a) - 0.12078223763524522;
    double r;
    // Each branch expands about a zero of log Gamma, at 1 or at 2. The factor c makes r vanish
    // exactly there, which keeps the relative accuracy close to the zeros.
    if (b < 1.5) {
        double c = b - 1.0;
        double n = -0.5772156649015329 + c * (-0.8017986934675778 + c * (0.2079812846119617 +
                   c * (0.7494577256954738 + c * (0.36252537533106266 + c * (0.05692342633165193 +
                   c * 0.002126546376940967)))));
        double d = 1.0 + c * (2.8139668163177345 + c * (2.9550965510668346 + c * (1.4276752135116328 +
                   c * (0.31469269123782706 + c * (0.026724016735058816 + c * 0.0005124543681927987)))));
        r = c * n / d;
    } else {
        double c = b - 2.0;
        double n = 0.42278433509846713 + c * (0.9712118746069075 + c * (0.8058203645027399 +
                   c * (0.3098673634213962 + c * (0.05678875296955259 + c * (0.004410493669232917 +
                   c * 9.627912858833401e-05)))));
        double d = 1.0 + c * (1.5344580849517535 + c * (0.8949255863507323 + c * (0.24611091348667924 +
                   c * (0.03194668377437606 + c * (0.0016767266689027731 + c * 2.1326962979603636e-05)))));
        r = c * n / d;
    }
    return std::log(a) + r;
}

// Cody's coefficient sets for erf and erfc.
constexpr double kA[5] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                          3.20937758913846947e03, 1.85777706184603153e-1};
constexpr double kB[4] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                          2.84423683343917062e03};
// The sets are not stored in order of degree: the last entry of kA, kC and kP is the leading
// coefficient that starts the Horner loop, and the entry before it is added after the loop.
// Reordering a table means changing the loops too.
constexpr double kC[9] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                          2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                          2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
constexpr double kD[8] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                          1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                          3.43936767414372164e03, 1.23033935480374942e03};
constexpr double kP[6] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                          1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
constexpr double kQ[5] = {2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
                          6.05183413124413191e-2, 2.33520497626869185e-3};
constexpr double kInvSqrtPi = 5.6418958354775628695e-1;
constexpr double kErfSmall = 0.46875;
constexpr double kErfcZero = 1003.7843389117924;

// erf(z) for |z| <= 0.46875.
double erf_small(double z) {
    double y = std::fabs(z);
    // For tiny z the square is dropped, which avoids a needless underflow; the quotient is then
    // kA[3] / kB[3], about 1.1284 or 2/sqrt(pi), the slope of erf at 0.
    double s = y > 4.2e-16 ? z * z : 0.0;
    double num = kA[4] * s, den = s;
    for (int i = 0; i < 3; i++) {
        num = (num + kA[i]) * s;
        den = (den + kB[i]) * s;
    }
    return z * (num + kA[3]) / (den + kB[3]);
}

// exp(y^2) erfc(y) for y > 4: the asymptotic factor of the third range.
double erfcx_far(double y) {
    // The leading term is 1/(y sqrt(pi)), and r is its correction as a rational function of 1/y^2.
    // The factor exp(-y^2) is left out, so the result stays usable where erfc itself underflows.
    double w = 1.0 / (y * y);
    double num = kP[5] * w, den = w;
    for (int i = 0; i < 4; i++) {
        num = (num + kP[i]) * w;
        den = (den + kQ[i]) * w;
    }
    double r = w * (num + kP[4]) / (den + kQ[4]);
    return (kInvSqrtPi - r) / y;
}

// erfc(y) for y > 0.46875.
double erfc_large(double y) {
    // Testing y first keeps the square below from overflowing, even for an infinite y. The second
    // test then keeps num_exp away from arguments that underflow.
    if (y > kErfcZero)
        return 0.0;
    double e = -y * y;
    if (e < kNumExpUnderflow)
        return 0.0;
    double r;
    if (y <= 4.0) {
        double num = kC[8] * y, den = y;
        for (int i = 0; i < 7; i++) {
            num = (num + kC[i]) * y;
            den = (den + kD[i]) * y;
        }
        r = (num + kC[7]) / (den + kD[7]);
    } else {
        r = erfcx_far(y);
    }
    return num_exp(e) * r;
}

}  // namespace

double num_erfcx_large(double y) { return erfcx_far(y); }

double num_log1p(double x) {
    // The negated comparison is true for NaN as well, so a single test on the fast path covers
    // both cases.
    if (!(std::fabs(x) <= 0.03125)) {
        if (nan_refused(x != x))
            return x;
        return std::log(1.0 + x);
    }
    // With y = x/(1 + x/2), log(1 + x) equals 2 atanh(y/2) = y + y^3/12 + ..., and the quotient
    // approximates the factor of y^3. For x = 0.02, y is 0.0198020 and the cubic term adds about
    // 6.5e-7.
    double y = x / (1.0 + x / 2.0);
    double y2 = y * y;
    return y + y * y2 * (0.08333333333333427 - 0.0023812878804825234 * y2) / (1.0 - 0.178575454351365 * y2);
}

double num_expm1(double x) {
    if (!(std::fabs(x) <= 0.01))
        return num_exp(x) - 1.0;
    // This is the Taylor series through x^6/720 in nested form. At |x| = 0.01 the first omitted
    // term is about 2e-16 of the result.
    return x * (1.0 + x / 2.0 * (1.0 + x / 3.0 * (1.0 + x / 4.0 * (1.0 + x / 5.0 * (1.0 + x / 6.0)))));
}

double stirling_correction(double x) {
    double w = 1.0 / (x * x);
    return (1.0 / x) * (0.08333333333333333 + w * (-0.002777777777777778 + w * (0.0007936507936507937 +
           w * (-0.0005952380952380953 + w * (0.0008417508417508417 + w * -0.0019175269175269176)))));
}

double num_lgamma(double x) {
    // Written as a negation so that NaN enters this branch, where it is told apart from a merely
    // out-of-range x.
    if (!(x > kNumMinNormal)) {
        if (nan_refused(x != x))
            return x;
        return kNumLgammaOutOfRange;
    }
    if (std::fabs(x - 1.0) < kNumEpsHalf || std::fabs(x - 2.0) < kNumEpsHalf)
        return 0.0;
    // Below 15 the reduction takes at most 13 downward steps; from 15 on, Stirling's series is
    // used instead.
    if (x >= 15.0)
        return kNumHalfLog2Pi - x + (x - 0.5) * std::log(x) + stirling_correction(x);
    return lgamma_reduced(x);
}

double num_log_beta(double a, double b) {
    if (!(a > 0.0 && b > 0.0)) {
        if (nan_refused(a != a || b != b))
            return num_missing;
        return kNumLogBetaOutOfRange;
    }
    double p = a < b ? a : b;
    double q = a < b ? b : a;
    // For large q the log-gammas of q and p + q nearly cancel, so their Stirling forms are
    // subtracted on paper and only the small remainders are computed. Since p is the smaller
    // argument, -p/(p + q) lies between -1/2 and 0, away from the singularity of log1p at -1.
    if (q < 15.0)
        return num_lgamma(q) + num_lgamma(p) - num_lgamma(p + q);
    return (p + q - 0.5) * num_log1p(-p / (p + q)) + p - p * std::log(q) + num_lgamma(p) +
           stirling_correction(q) - stirling_correction(p + q);
}

int log_multivariate_gamma(double x, int p, double *out) {
    // y is the smallest of the p arguments y, y + 1/2, ..., x of the product, so if it is positive
    // they all are.
    double y = x - (p - 1) / 2.0;
    if (!(y > 0.0) || p <= 0) {
        nan_refused(x != x);
        *out = num_missing;
        return 1;
    }
    double g0 = num_lgamma(y);
    if (g0 == kNumLgammaOutOfRange) {
        *out = num_missing;
        return 1;
    }
    // The constant is log(pi)/4, from the factor pi^(p(p-1)/4) of the multivariate gamma function.
    double sum = 0.28618247146235004 * p * (p - 1) + g0;
    if (p != 1) {
        double g1 = num_lgamma(y + 0.5);
        if (g1 == kNumLgammaOutOfRange) {
            *out = num_missing;
            return 1;
        }
        sum += g1;
        // Running terms log Gamma(z) for z = y, y + 1/2 advance alternately by one.
        double z[2] = {y, y + 0.5};
        // Only two log-gamma evaluations are needed, since log Gamma(z + 1) = log Gamma(z) + log
        // z. For p = 4, k = 2 turns g[0] into log Gamma(y + 1) and k = 3 turns g[1] into log
        // Gamma(y + 3/2).
        double g[2] = {g0, g1};
        for (int k = 2; k < p; k++) {
            int i = k & 1;
            g[i] += std::log(z[i]);
            z[i] += 1.0;
            sum += g[i];
        }
    }
    *out = sum;
    return 0;
}

double num_erf(double x) {
    double y = std::fabs(x);
    // NaN fails this comparison and reaches the refusal below, so the small range pays nothing for
    // the check.
    if (y <= kErfSmall)
        return erf_small(x);
    if (nan_refused(x != x))
        return x;
    double c = erfc_large(y);
    return x > 0 ? (0.5 - c) + 0.5 : (c - 0.5) - 0.5;
}

double num_erfc(double x) {
    double y = std::fabs(x);
    if (y <= kErfSmall)
        return 1.0 - erf_small(x);
    if (nan_refused(x != x))
        return x;
    double c = erfc_large(y);
    return x > 0 ? c : 2.0 - c;
}

double num_normal_cdf(double x) {
    double z = x * kNumInvSqrt2;
    double y = std::fabs(z);
    if (y <= kErfSmall)
        return num_ldexp(1.0 + erf_small(z), -1);
    if (nan_refused(x != x))
        return x;
    double c = erfc_large(y);
    if (c == 0.0)
        return z > 0 ? 1.0 : 0.0;
    // The lower tail is half of c itself, not a difference from 1, so it keeps its relative
    // accuracy far out. For x = 1, c is about 0.3173 and the result (2 - 0.3173)/2 = 0.8413.
    return z > 0 ? num_ldexp(2.0 - c, -1) : num_ldexp(c, -1);
}

int num_beta_fraction(double y, double pp, double q, double tol, double *F) {
    // F = 1/(1 + d1/(1 + d2/(1 + ...))) by the forward recurrences, two partial
    // fractions per pass; odd terms d_{2m+1}, even terms d_{2m}, both scaled by y/(1-y).
    double ratio = y / (1.0 - y);
    // The a values are numerators and the b values denominators of successive convergents,
    // starting from 0/1 and 1/1.
    double a0 = 0.0, a1 = 1.0, b0 = 1.0, b1 = 1.0;
    double f = 1.0, f_prev = 0.0;
    for (int pass = 0; pass < 399; pass++) {
        if (tol * f > std::fabs(f - f_prev)) {
            *F = f;
            return 0;
        }
        double m = pass;
        // For an integer q this coefficient becomes zero at m = q - 1 and the fraction ends
        // exactly; q = 1 gives F = 1 after one pass.
        double d_odd = -(pp + m) * (q - m - 1.0) / ((pp + 2.0 * m) * (pp + 2.0 * m + 1.0)) * ratio;
        double a2 = a1 + d_odd * a0, b2 = b1 + d_odd * b0;
        double m1 = m + 1.0;
        double d_even = m1 * (pp + q + m1 - 1.0) / ((pp + 2.0 * m1 - 1.0) * (pp + 2.0 * m1)) * ratio;
        double a3 = a2 + d_even * a1, b3 = b2 + d_even * b1;
        a0 = a2;
        a1 = a3;
        b0 = b2;
        b1 = b3;
        f_prev = a0 / b0;
        f = a1 / b1;
        int e;
        std::frexp(b1, &e);
        if (e > 354 || e < -354) {
            // A power of two common to all four values leaves the quotients unchanged and adds no
            // rounding in the normal range, while the recurrences stay in range.
            double s = std::ldexp(1.0, -e);
            a0 *= s;
            a1 *= s;
            b0 *= s;
            b1 *= s;
        }
    }
    // The loop tests at the top of each pass, so the values of the last pass still have to be
    // tested here.
    if (tol * f > std::fabs(f - f_prev)) {
        *F = f;
        return 0;
    }
    return 1;
}

int num_incomplete_beta(double x, double a, double b, double *I, double *density) {
    // NaN compares false here and passes on to the argument check, which reports it with -1.
    if (a > 2147483647.0 || b > 2147483647.0)
        return 1;
    if (!(x >= 0.0 && x <= 1.0 && a > 0.0 && b > 0.0)) {
        nan_refused(x != x || a != a || b != b);
        *I = -1.0;
        *density = 0.0;
        return -1;
    }
    if (x == 0.0 || x == 1.0) {
        *I = x;
        *density = 0.0;
        return 0;
    }
    double v = (a - 1.0) * std::log(x) + (b - 1.0) * num_log1p(-x) - num_log_beta(a, b);
    if (v < kNumExpUnderflow) {
        *density = 0.0;
        *I = x > a / (a + b) ? 1.0 : 0.0;
        return 0;
    }
    double dens = num_exp(v);
    double s = std::sqrt(a * b / (a + b + 1.0));
    // On the far side of the mean the complement I_x(a, b) = 1 - I_{1-x}(b, a) is computed
    // instead; the density is the same for both. For x = 0.9, a = 2, b = 3, s is 1 and 4.5 > 4, so
    // the search continues with p = 3, q = 2, y = 0.1.
    bool swap = x * (a + b) > a + 2.0 * s || 6.0 * x + x * (a + b) > 3.0 + a;
    double p = swap ? b : a, q = swap ? a : b, y = swap ? 1.0 - x : x;
    double pp = p < 1.0 ? p + 1.0 : p;
    double F;
    if (num_beta_fraction(y, pp, q, kNumEpsTimes4, &F) == 0) {
        // When p < 1 the fraction was evaluated for p + 1, and the recurrence I_y(p, q) = I_y(p +
        // 1, q) + y^p (1 - y)^q / (p B(p, q)) leads back to p. Here pp - 1 is the original p, and
        // the common factor y * dens is applied afterwards.
        double P = p >= 1.0 ? F / p : ((1.0 - y) + (pp + q - 1.0) * y * F / pp) / (pp - 1.0);
        double r = y * dens * P;
        if (swap)
            r = 1.0 - r;
        *I = r < 0.0 ? 0.0 : (r > 1.0 ? 1.0 : r);
        *density = dens;
        return 0;
    }
    // Reached only when the fraction did not converge; smaller parameters than these report
    // failure instead.
    if ((a > 5000.0 && b > 100.0) || (b > 5000.0 && a > 100.0)) {
        // Paulson's normal approximation for parameters where the fraction is too slow.
        double u = std::cbrt(b * x / (a * (1.0 - x)));
        double z = ((1.0 - 1.0 / (9.0 * b)) * u - 1.0 + 1.0 / (9.0 * a)) /
                   std::sqrt(1.0 / (9.0 * a) + u * u / (9.0 * b));
        *I = num_normal_cdf(z);
        *density = dens;
        return 0;
    }
    *I = -1.0;
    *density = 0.0;
    return -1;
}

double num_gamma_log_density_kernel(double x, double t) {
    // Near the mode of a large shape, t log x and log Gamma(t) are big and nearly cancel, so the
    // other form works with log(x/t) and t - x, which stay small. At x = t = 100 both vanish and
    // the result is about -3.222.
    if (t < 10.0 || std::fabs(x / t - 1.0) > 0.3)
        return (t - 1.0) * std::log(x) - x - num_lgamma(t);
    return (t - 1.0) * std::log(x / t) + t - x - 0.5 * std::log(t) - kNumHalfLog2Pi - stirling_correction(t);
}

namespace {

// Forward recurrence of 1/(1 + c1/(1 + c2/(1 + ...))) with coefficients from next(k);
// rescales by the older numerator's exponent to stay in range.
template <typename Coef>
int gamma_fraction(Coef next, double tol, double *w) {
    double a0 = 0.0, a1 = 1.0, b0 = 1.0, b1 = 1.0;
    double f = 1.0, f_prev = 0.0;
    for (int k = 1; k <= 1000; k++) {
        double c = next(k);
        double a2 = a1 + c * a0, b2 = b1 + c * b0;
        a0 = a1;
        a1 = a2;
        b0 = b1;
        b1 = b2;
        f_prev = f;
        // Convergence is tested after every coefficient, on the change between neighbouring
        // convergents. If the first coefficient is 0, f stays at 1 and the loop ends at once.
        f = a1 / b1;
        if (tol * std::fabs(f) > std::fabs(f - f_prev)) {
            *w = f;
            return 0;
        }
        double m = std::fabs(a0);
        if (m > kNumSqrtBig || (m < kNumSqrtTiny && m != 0.0)) {
            int e;
            std::frexp(a0, &e);
            double s = std::ldexp(1.0, -e);
            a0 *= s;
            a1 *= s;
            b0 *= s;
            b1 *= s;
        }
    }
    return 1;
}

}  // namespace

int num_gamma_tail_factor(double x, double t, double tol, double *w, int *lower, int *method) {
    *lower = x <= t || x <= 1.0;
    // The series is 1/t + x/(t(t+1)) + x^2/(t(t+1)(t+2)) + ..., whose terms are all positive. For
    // x = t = 1 it sums to e - 1, and times the density 1/e this gives P = 0.632.
    if (*lower && t < 1e9) {
        double term = 1.0 / t, sum = term;
        for (int k = 1;; k++) {
            // On this failure lower is already set, but w and method are not, so a caller must
            // look at the return value first.
            if (k > 2000)
                return 1;
            term = term * x / (t + k);
            sum += term;
            if (term / sum <= tol)
                break;
        }
        *w = x * sum;
        *method = kGammaBySeries;
        return 0;
    }
    if (*lower) {
        // d1 = -x/(t+1), d2k = k x/((t+2k-1)(t+2k)), d2k+1 = -(t+k) x/((t+2k)(t+2k+1)).
        auto coef = [x, t](int j) {
            if (j == 1)
                return -x / (t + 1.0);
            if (j % 2 == 0) {
                double k = j / 2;
                return k * x / ((t + 2.0 * k - 1.0) * (t + 2.0 * k));
            }
            double k = (j - 1) / 2;
            return -(t + k) * x / ((t + 2.0 * k) * (t + 2.0 * k + 1.0));
        };
        double f;
        if (gamma_fraction(coef, tol, &f))
            return 1;
        *w = (x / t) * f;
        *method = kGammaByLowerFraction;
        return 0;
    }
    // Legendre's fraction: C_{2k} = (k + 1 - t)/x, C_{2k+1} = (k + 1)/x.
    auto coef = [x, t](int j) {
        // gamma_fraction counts from 1 and the formula from 0, so the coefficients run (1 - t)/x,
        // 1/x, (2 - t)/x, 2/x. For t = 1 the first is 0 and w = 1, the exact exponential tail.
        int i = j - 1;
        double k = i / 2;
        return i % 2 == 0 ? (k + 1.0 - t) / x : (k + 1.0) / x;
    };
    double f;
    if (gamma_fraction(coef, tol, &f))
        return 1;
    *w = f;
    *method = kGammaByUpperFraction;
    return 0;
}

int num_gamma_cdf(double x, double a, double *P, double *Q, double *density) {
    if (!(a >= 0.0 && x >= 0.0)) {
        nan_refused(x != x || a != a);
        *P = *Q = -2.0;
        *density = 0.0;
        return 1;
    }
    // Shape 0 is treated as all mass at zero, which gives P = 1 even at x = 0; this test must
    // therefore come before the one for x.
    if (a == 0.0) {
        *P = 1.0;
        *Q = 0.0;
        *density = 0.0;
        return 0;
    }
    if (x == 0.0) {
        *P = 0.0;
        *Q = 1.0;
        *density = a == 1.0 ? 1.0 : 0.0;
        return 0;
    }
    constexpr double tol = kNumEpsHalfTimes5;
    // A shape below 1 is computed as a + 1 and brought back at the end, so v and the tail factor
    // belong to t, not to a.
    double t = a < 1.0 ? a + 1.0 : a;
    double v = num_gamma_log_density_kernel(x, t);
    int lower = x <= t || x <= 1.0;
    double tail, dens;
    if (t >= 1e9 && std::fabs(x - t) <= 0.7 * std::sqrt(t) + 0.02 * t) {
        // Corrected Wilson-Hilferty; t >= 1e9 so the shift for a < 1 never applies.
        dens = num_exp(v);
        double u = x / t;
        double p, qq;
        if (u > 1000.0) {
            p = 1.0;
            qq = 0.0;
        } else if (u < 0.001) {
            p = 0.0;
            qq = 1.0;
        } else {
            double z = (std::cbrt(u) - 1.0 + 1.0 / (9.0 * t)) * std::sqrt(9.0 * t);
            double z2 = z * z;
            double phi = kNumInvSqrt2Pi * num_exp(-z2 / 2.0);
            double D = phi * ((z2 / 3.0 - 1.0) * z / 4.0 - (7.0 - z2 * (4.0 + z2)) / (15.0 * std::sqrt(9.0 * t))) /
                       (9.0 * t);
            // tz is the smaller tail of the normal approximation and D its correction. The other
            // tail is formed by subtraction, so the small one keeps its digits.
            double tz = num_normal_cdf(-std::fabs(z));
            if (z > 0) {
                qq = tz - D;
                p = 1.0 - qq;
            } else {
                p = tz + D;
                qq = 1.0 - p;
            }
        }
        // lower now names the smaller tail, because the final step stores that one directly and
        // derives the other as its complement.
        lower = p <= qq;
        tail = lower ? p : qq;
    } else {
        double w;
        int method;
        if (num_gamma_tail_factor(x, t, tol, &w, &lower, &method)) {
            *P = *Q = -2.0;
            *density = 0.0;
            return 1;
        }
        // The product w * density is formed as a sum of logs, so a density that underflows alone
        // does not wipe out a representable tail.
        double lt = w > 0.0 ? std::log(w) + v : 0.0;
        tail = w > 0.0 && lt >= kNumExpUnderflow ? num_exp(lt) : 0.0;
        dens = v < -kNumLogBig ? 0.0 : (v > kNumLogBig ? kNumBig : num_exp(v));
        // Uses P(a, x) = P(a + 1, x) + x^a e^-x / Gamma(a + 1), where the last term is dens for
        // shape t; the upper tail loses what the lower gains. For a = x = 0.5 this is 0.1987 +
        // 0.4839 = 0.6827. The tail must be adjusted before dens is rescaled to shape a.
        if (a < 1.0) {
            tail += lower ? dens : -dens;
            dens = dens * a / x;
        }
    }
    // Rounding, or the subtraction for a < 1, can push the tail slightly outside [0, 1].
    if (tail < 0.0)
        tail = 0.0;
    if (tail > 1.0)
        tail = 1.0;
    *P = lower ? tail : 1.0 - tail;
    *Q = lower ? 1.0 - tail : tail;
    *density = dens;
    return 0;
}
